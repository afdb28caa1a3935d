#include "fs/fserrlog.h"

#include <cstdio>
#include <cstring>

#include "classes/basic/Trace.h"
#include "fs/fsDiskAddr.h"
#include "logger/ErrorLog.h"
#include "logger/ErrorLogEntry.h"

namespace {

constexpr int CodeBytes = 2;
// The record as the trace shows it: code, volume and the sense bytes used.
constexpr uint32_t TrcFSErrorRecord = 0x3070C002;

// The sense buffer written front to back.
class SensePacker {
 public:
  explicit SensePacker(uint8_t* sense) : p_(sense) {}
  int used() const { return at_; }
  int left() const { return FSErrorSenseBytes - at_; }
  bool put(const void* v, int n) {
    if (n > left()) return false;
    memcpy(p_ + at_, v, size_t(n));
    at_ += n;
    return true;
  }
  // An export form written in place; false when it does not fit.
  template <typename Addr>
  bool putExport(const Addr* a) {
    const int n = a->exportDA(p_ + at_, left(), WIDEDASIZE);
    at_ += n;
    return n > 0;
  }
  // A length and what of the bytes still fits.
  bool putVar(const void* v, uint32_t len) {
    if (!put(&len, 4)) return false;
    const int n = len < uint32_t(left()) ? int(len) : left();
    if (n > 0) put(v, n);
    return true;
  }

 private:
  uint8_t* p_;
  int at_ = 0;
};

// One field of letter c; false when it did not fit. A letter outside the
// table consumes nothing and fits.
bool packField(SensePacker& s, char c, va_list& args) {
  switch (c) {
    case '2': {
      const uint16_t v = uint16_t(va_arg(args, int));
      return s.put(&v, 2);
    }
    case '4': {
      const uint32_t v = va_arg(args, uint32_t);
      return s.put(&v, 4);
    }
    case '8': {
      const uint64_t v = va_arg(args, uint64_t);
      return s.put(&v, 8);
    }
    case 'd':
      return s.put(va_arg(args, const DiskAddr96*)->b, WIDEDASIZE);
    case 'r':
      return s.putExport(va_arg(args, const RepDiskAddr*));
    case 'f':
      return s.putExport(va_arg(args, const fsDiskAddr*));
    case 'v': {
      const void* p = va_arg(args, const void*);
      return s.putVar(p, va_arg(args, uint32_t));
    }
    default:
      return true;
  }
}

}  // namespace

int FSErrorPackSense(uint8_t* sense, int code, const char* format, va_list args) {
  memset(sense, 0, FSErrorSenseBytes);
  SensePacker s(sense);
  const uint16_t c = uint16_t(code);
  s.put(&c, CodeBytes);
  va_list ap;
  va_copy(ap, args);
  for (const char* f = format; *f != '\0'; f++)
    if (!packField(s, *f, ap)) break;
  va_end(ap);
  return s.used();
}

int32_t LogFSError(int code, const char* volume, const char* format, ...) {
  uint8_t sense[FSErrorSenseBytes];
  va_list args;
  va_start(args, format);
  const int used = FSErrorPackSense(sense, code, format, args);
  va_end(args);
  if (traceOn(TRC_ERRLOG, 1)) {
    char hex[2 * FSErrorSenseBytes + 1];
    for (int i = 0; i < used; i++) snprintf(hex + 2 * i, 3, "%02X", sense[i]);
    hex[2 * used] = '\0';
    _XTrace(TrcFSErrorRecord, "LogFSError code %d volume %s sense %s", code,
            volume != nullptr ? volume : "", hex);
  }
  return LOGSPECIFIC(1, ELOG_ID_FSSTRUCT, logGetTag(), FSErrorEventText, code,
                     volume != nullptr ? volume : "", sense);
}
