/*
 * Prints console lines behind a time prefix, along two paths that share the replaceable clock. The
 * stream path asks the C library for local time and records the UTC offset it finds. The unlocked
 * path does its own calendar arithmetic with that recorded offset and writes straight to a
 * descriptor. Until an offset has been recorded it is 0, so the unlocked path shows UTC.
 */
#include "classes/basic/Console.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "classes/basic/ParkDeferral.h"
#include "classes/basic/Trace.h"

namespace {

time_t realClock() { return time(nullptr); }

ConsoleClock consoleClock = realClock;

// Seconds east of UTC, as the last look at local time found them.
std::atomic<long> localOffset{0};

void noteOffset(const tm& local) { localOffset.store(local.tm_gmtoff, std::memory_order_relaxed); }

// A line out holds the stream's lock: no park inside it.
using LineOpen = ParkDeferral::Region;

}  // namespace

void setConsoleClock(ConsoleClock clock) { consoleClock = clock ? clock : realClock; }

char* consoleTime(char* buffer) {
  time_t now = consoleClock();
  tm local;
  // A time that cannot be converted gives an empty string, so the line then starts with just the
  // colon.
  if (localtime_r(&now, &local) == nullptr || asctime_r(&local, buffer) == nullptr) {
    buffer[0] = '\0';
    return buffer;
  }
  noteOffset(local);
  buffer[24] = '\0';  // ctime's newline
  return buffer;
}

void consoleClockRefresh() {
  const time_t now = consoleClock();
  tm local;
  if (localtime_r(&now, &local) != nullptr) noteOffset(local);
}

void ctimeUnlocked(time_t t, char out[26]) {
  static const char days[] = "SunMonTueWedThuFriSat";
  static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const long long s = static_cast<long long>(t) + localOffset.load(std::memory_order_relaxed);
  // Division rounds toward minus infinity, so secs stays within 0 to 86399 before 1970 too: s = -1
  // gives day -1 and secs 86399, which is 23:59:59.
  long long day = s >= 0 ? s / 86400 : (s - 86399) / 86400;
  const long long secs = s - day * 86400;
  // Adding 11 keeps the value positive for negative days; day 0 gives 11 % 7 = 4, the fifth name
  // in days.
  const int weekday = static_cast<int>(((day % 7) + 11) % 7);  // day 0 was a Thursday
  // Civil date from the day count (proleptic Gregorian calendar).
  day += 719468;
  // The shifted count starts at 1 March of year 0, which puts a leap day at the end of its year;
  // an era is 400 years or 146097 days. Day 0 becomes 719468: era 4, doe 135080, yoe 369, doy 306,
  // mp 10, hence 1 January.
  const long long era = (day >= 0 ? day : day - 146096) / 146097;
  const long long doe = day - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const int mday = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close a year that began in March, so they belong to the next civil year:
  // 369 + 1600 + 1 = 1970.
  const long long year = yoe + era * 400 + (month <= 2);
  // A year of four digits keeps the text within its 26 bytes.
  const unsigned y = static_cast<unsigned>(year) % 10000u;
  snprintf(out, 26, "%.3s %.3s %2u %02u:%02u:%02u %04u\n", days + 3 * weekday,
           months + 3 * (month - 1), static_cast<unsigned>(mday) % 100u,
           static_cast<unsigned>(secs / 3600) % 100u, static_cast<unsigned>(secs / 60 % 60),
           static_cast<unsigned>(secs % 60), y);
}

int consprintfUnlocked(int fd, const char* format, ...) {
  // Restored at the end, so that code interrupted by a signal handler printing here finds its
  // errno unchanged.
  const int saved = errno;
  char text[1024];
  ctimeUnlocked(consoleClock(), text);
  size_t len = 24;  // without the newline
  text[len++] = ':';
  text[len++] = ' ';
  va_list ap;
  va_start(ap, format);
  const int n = vsnprintf(text + len, sizeof text - len, format, ap);
  va_end(ap);
  // vsnprintf returns the length the whole message would have had, so len is capped at the 997
  // characters that fit after the 26-byte prefix.
  if (n > 0) len += static_cast<size_t>(n) < sizeof text - len ? static_cast<size_t>(n)
                                                                : sizeof text - len - 1;
  if (traceOn(TRC_BASIC, 1)) {
    char line[1024];
    const size_t body = len - 26;
    memcpy(line, text + 26, body);
    line[body > 0 && line[body - 1] == '\n' ? body - 1 : body] = '\0';
    _STrace(TRC_CONSOLE_LINE, 0, 0, line);
  }
  // A short write continues with the rest and an interrupted one is retried; any other failure
  // drops what remains. The return value is still the formatted length.
  for (const char* p = text; len > 0;) {
    const ssize_t w = write(fd, p, len);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    p += w;
    len -= static_cast<size_t>(w);
  }
  errno = saved;
  return n;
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
    // Formatting uses up an argument list, so the trace works on a copy and leaves ap for the
    // vfprintf below.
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
