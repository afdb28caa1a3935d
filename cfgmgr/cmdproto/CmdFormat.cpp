/*
 * Walks a printf-style format one conversion at a time, so that a caller learns what kind of
 * argument each takes and, through cmdArgBytes, how many bytes it counts for. next returns 1 with
 * the conversion filled in, 0 at the end of the format, and -1 when the end or another % cuts a
 * conversion off.
 */
#include "cfgmgr/cmdproto/CmdFormat.h"

#include <cstring>

namespace {

constexpr int MaxFieldDigits = 3;

bool isFlag(char ch) { return strchr("-+ #0", ch) != nullptr; }
bool isDigit(char ch) { return ch >= '0' && ch <= '9'; }

// Flags, width, '.', precision and size letters in that order, with bounded
// digit runs.
bool isPlain(const char* from, const char* to) {
  const char* p = from;
  while (p < to && isFlag(*p)) p++;
  // A fourth digit stops the run short of to, which makes the result false: %123d is plain, %1234d
  // is not.
  int digits = 0;
  while (p < to && isDigit(*p) && ++digits <= MaxFieldDigits) p++;
  if (p < to && *p == '.') {
    p++;
    digits = 0;
    while (p < to && isDigit(*p) && ++digits <= MaxFieldDigits) p++;
  }
  while (p < to && (*p == 'h' || *p == 'l')) p++;
  return p == to;
}

}  // namespace

int cmdArgBytes(CmdArgKind kind) {
  switch (kind) {
    case CmdArgKind::Long:
    case CmdArgKind::LongLong:
    case CmdArgKind::Double:
      return 8;
    case CmdArgKind::Int:
    case CmdArgKind::Char:
    case CmdArgKind::String:
      return 4;
  }
  return 4;
}

int CmdFormatScanner::next(CmdConversion* c) {
  for (;;) {
    while (*p_ != '\0' && *p_ != '%') p_++;
    if (*p_ == '\0') return 0;
    const char* start = p_++;
    if (*p_ == '%') {
      p_++;
      continue;
    }
    int longs = 0;
    bool isShort = false;
    for (;; p_++) {
      const char ch = *p_;
      // Tested before the strchr calls below, which would find a NUL in any set of letters.
      if (ch == '\0' || ch == '%') return -1;
      if (ch == 'h') {
        isShort = true;
        continue;
      }
      if (ch == 'l') {
        longs++;
        continue;
      }
      if (strchr("eEfgG", ch) != nullptr) {
        c->kind = CmdArgKind::Double;
      } else if (strchr("diouxX", ch) != nullptr) {
        c->kind = longs >= 2 ? CmdArgKind::LongLong
                  : longs == 1 && !isShort ? CmdArgKind::Long
                                           : CmdArgKind::Int;
      } else if (ch == 'c') {
        c->kind = CmdArgKind::Char;
      } else if (ch == 's') {
        c->kind = CmdArgKind::String;
      } else {
        // Other characters are stepped over until a known letter comes, and isPlain judges them
        // afterwards: %*d is an Int but not plain.
        continue;
      }
      c->letter = ch;
      c->spec = start;
      c->specLength = static_cast<int>(p_ - start) + 1;
      c->plain = isPlain(start + 1, p_);
      p_++;
      return 1;
    }
  }
}
