#pragma once
// The conversions of a print record's format, walked the same way by the
// daemon that encodes the arguments and by the program that reads and
// prints them. After a '%': 'h' makes the value short, 'l' long and a second
// 'l' long long; one of "eEfgGdiouxXcs" ends the conversion; "%%" is a
// literal; a '%' or the end of the text before the letter makes the format
// malformed; anything else in between (flags, width, precision) is passed
// over and takes no argument.
//
// On the stream (big-endian): d i o u x X: 4 bytes, or 8 with "l" (the
// 32-bit value widened with its sign) or "ll"; c: 4 bytes; e E f g G: the
// 8-byte IEEE double; s: a 4-byte length (text and NUL), then the text and
// its NUL. The string texts count as string bytes, everything else as
// argument bytes.

#include <cstdint>

enum class CmdArgKind : uint8_t { Int, Long, LongLong, Char, Double, String };

// Argument bytes of one conversion of the kind (a string's length word).
int cmdArgBytes(CmdArgKind kind);

struct CmdConversion {
  CmdArgKind kind = CmdArgKind::Int;
  char letter = 0;
  const char* spec = nullptr;  // the '%'
  int specLength = 0;          // up to and including the letter
  // Only flags ("-+ #0"), at most three digits of width and of precision,
  // and the size letters stand between the '%' and the letter.
  bool plain = false;
};

class CmdFormatScanner {
 public:
  explicit CmdFormatScanner(const char* format) : p_(format) {}
  // 1: *c is the next conversion; 0: the format's end; -1: malformed.
  int next(CmdConversion* c);

 private:
  const char* p_;
};
