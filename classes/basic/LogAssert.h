#pragma once
// Assertions: our own invariants, checked where they are relied on. A failed
// one goes to the assertion handler, which ends the process with SIGABRT: the
// error log's handler (it logs and prints a traceback first) once the logger
// has installed it when the program starts, else the C library's report.

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

// Never returns.
using LogAssertHandler = void (*)(uint32_t flags, const char* fileName, uint32_t lineNumber,
                                  int32_t returnCode, int32_t reasonCode, uint32_t tag,
                                  const char* dataText, const char* exprText);
// Set once, before main; logAssertToConsole until then.
extern LogAssertHandler logAssertHandlerP;
void logAssertToConsole(uint32_t flags, const char* fileName, uint32_t lineNumber,
                        int32_t returnCode, int32_t reasonCode, uint32_t tag, const char* dataText,
                        const char* exprText);

// Inlined into the failing function, so that a traceback the handler prints
// starts at that function's frame.
[[noreturn]] __attribute__((always_inline)) inline void logAssertFailed(
    uint32_t flags, const char* fileName, uint32_t lineNumber, int32_t returnCode,
    int32_t reasonCode, uint32_t tag, const char* dataText, const char* exprText) {
  logAssertHandlerP(flags, fileName, lineNumber, returnCode, reasonCode, tag, dataText, exprText);
  abort();  // not reached: a handler does not return
}

// The text of the report: the expression, then the data and a newline after
// each when there are data; each part keeps only its last 226 characters.
char* logAssertText(char* buf, size_t size, const char* exprText, const char* dataText);
constexpr size_t LOG_ASSERT_TEXT_SIZE = 2 * 226 + 3;
// Raises SIGABRT through the C library's assertion report.
[[noreturn]] void logAssertReport(const char* text, const char* fileName, uint32_t lineNumber);

// Formats into one buffer owned by this file, for logAssertFailed; or
// through the formatter a program installs before main (the module's own,
// in its process).
const char* logAssertData(const char* format, ...) __attribute__((format(printf, 1, 2)));
using LogAssertFormatter = const char* (*)(const char* format, va_list ap);
extern LogAssertFormatter logAssertFormatterP;

#define LOGASSERT(expr) \
  ((expr) ? (void)0 : logAssertFailed(2, __FILE__, __LINE__, 0, 0, 0, nullptr, #expr))
#define LOGASSERT_RC(expr, rc, reason) \
  ((expr) ? (void)0 : logAssertFailed(2, __FILE__, __LINE__, (rc), (reason), 0, nullptr, #expr))
#define LOGASSERT_DATA(expr, ...)                                                        \
  ((expr) ? (void)0                                                                      \
          : logAssertFailed(2, __FILE__, __LINE__, 0, 0, 0, logAssertData(__VA_ARGS__), \
                            #expr))
