#include "classes/basic/Console.h"

#include <cstdarg>
#include <cstring>

#include "classes/basic/ParkDeferral.h"
#include "classes/basic/Trace.h"

namespace {

time_t realClock() { return time(nullptr); }

ConsoleClock consoleClock = realClock;

constexpr uint32_t TRC_CONSOLE_LINE = 0x30700809;

// A line out holds the stream's lock: no park inside it.
using LineOpen = ParkDeferral::Region;

}  // namespace

void setConsoleClock(ConsoleClock clock) { consoleClock = clock ? clock : realClock; }

char* consoleTime(char* buffer) {
  time_t now = consoleClock();
  if (ctime_r(&now, buffer) == nullptr) {
    buffer[0] = '\0';
    return buffer;
  }
  buffer[24] = '\0';  // ctime's newline
  return buffer;
}

int consprintf(FILE* stream, const char* format, ...) {
  LineOpen line;
  char when[26];
  fprintf(stream, "%s: ", consoleTime(when));
  va_list ap;
  va_start(ap, format);
  if (traceOn(TRC_BASIC, 1)) {
    char text[2048];
    va_list copy;
    va_copy(copy, ap);
    vsnprintf(text, sizeof text, format, copy);
    va_end(copy);
    size_t len = strlen(text);
    if (len > 0 && text[len - 1] == '\n') text[len - 1] = '\0';
    _STrace(TRC_CONSOLE_LINE, 0, 0, text);
  }
  int rc = vfprintf(stream, format, ap);
  va_end(ap);
  return rc;
}

int consprintf_notrace(FILE* stream, const char* format, ...) {
  LineOpen line;
  char when[26];
  fprintf(stream, "%s: ", consoleTime(when));
  va_list ap;
  va_start(ap, format);
  int rc = vfprintf(stream, format, ap);
  va_end(ap);
  return rc;
}
