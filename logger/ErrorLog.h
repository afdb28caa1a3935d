#pragma once
// Error log and assertions. PROVISIONAL: the assertion forms every component
// uses; the error-log work makes them log, trace back and stop the daemon.

#include <cstdint>

[[noreturn]] void logAssertFailed(uint32_t flags, const char* fileName, uint32_t lineNumber,
                                  int32_t returnCode, int32_t reasonCode, uint32_t tag,
                                  const char* dataText, const char* exprText);

// Formats into one buffer owned by the logger, for logAssertFailed.
const char* logAssertData(const char* format, ...) __attribute__((format(printf, 1, 2)));

#define LOGASSERT(expr) \
  ((expr) ? (void)0 : logAssertFailed(2, __FILE__, __LINE__, 0, 0, 0, nullptr, #expr))
#define LOGASSERT_RC(expr, rc, reason) \
  ((expr) ? (void)0 : logAssertFailed(2, __FILE__, __LINE__, (rc), (reason), 0, nullptr, #expr))
#define LOGASSERT_DATA(expr, ...)                                                        \
  ((expr) ? (void)0                                                                      \
          : logAssertFailed(2, __FILE__, __LINE__, 0, 0, 0, logAssertData(__VA_ARGS__), \
                            #expr))
