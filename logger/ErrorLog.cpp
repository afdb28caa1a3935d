#include "logger/ErrorLog.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {
char assertData[453];
}

void logAssertFailed(uint32_t, const char* fileName, uint32_t lineNumber, int32_t returnCode,
                     int32_t reasonCode, uint32_t, const char* dataText, const char* exprText) {
  fprintf(stderr, "logAssertFailed: %s at %s:%u rc %d reason %d%s%s\n", exprText, fileName,
          lineNumber, returnCode, reasonCode, dataText ? " " : "", dataText ? dataText : "");
  abort();
}

const char* logAssertData(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vsnprintf(assertData, sizeof assertData, format, ap);
  va_end(ap);
  return assertData;
}
