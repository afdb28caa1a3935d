/*
 * Carries a failed assertion from its macro to the C library's report, which ends the process with
 * SIGABRT. Data for the message, if any, is formatted first into one static buffer, and the
 * pointer to it travels through the handler to logAssertText. The default handler joins it with
 * the expression on its own stack and passes the result on. Handler and formatter are plain
 * pointers, read without a lock, so they have to be in place before other threads can fail an
 * assertion.
 */
#include "classes/basic/LogAssert.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

// The C library's assertion report (declared by assert.h only without NDEBUG).
extern "C" [[noreturn]] void __assert_fail(const char* assertion, const char* file,
                                           unsigned int line, const char* function) noexcept;

namespace {

constexpr size_t AssertPartMax = 226;  // characters kept of each part of an assertion text
// Two parts of 226 characters, two newlines and the terminating NUL make 455 bytes, so the
// two-part text fits whole.
static_assert(LOG_ASSERT_TEXT_SIZE == 2 * AssertPartMax + 3);

char assertData[453];

// The last AssertPartMax characters of text.
const char* lastPart(const char* text) {
  size_t n = strlen(text);
  return n > AssertPartMax ? text + (n - AssertPartMax) : text;
}

}  // namespace

LogAssertHandler logAssertHandlerP = logAssertToConsole;
LogAssertFormatter logAssertFormatterP = nullptr;

char* logAssertText(char* buf, size_t size, const char* exprText, const char* dataText) {
  if (dataText != nullptr)
    snprintf(buf, size, "%s\n%s\n", lastPart(exprText), lastPart(dataText));
  else
    snprintf(buf, size, "%s", exprText);
  return buf;
}

void logAssertReport(const char* text, const char* fileName, uint32_t lineNumber) {
  __assert_fail(text, fileName, lineNumber,
                "void logAssertFailed(unsigned int, char*, unsigned int, int, int, unsigned int, "
                "char*, char*)");
}

void logAssertToConsole(uint32_t, const char* fileName, uint32_t lineNumber, int32_t, int32_t,
                        uint32_t, const char* dataText, const char* exprText) {
  char text[LOG_ASSERT_TEXT_SIZE];
  // A null expression becomes an empty string because the text is measured and printed, while null
  // data stays null: that is what selects the form without a data part.
  logAssertText(text, sizeof text, exprText != nullptr ? exprText : "", dataText);
  logAssertReport(text, fileName != nullptr ? fileName : "", lineNumber);
}

const char* logAssertData(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const char* text = assertData;
  // Just one of the two branches consumes ap, since a va_list cannot be walked twice without a
  // copy.
  if (logAssertFormatterP != nullptr)
    text = logAssertFormatterP(format, ap);
  else
    vsnprintf(assertData, sizeof assertData, format, ap);
  va_end(ap);
  return text;
}
