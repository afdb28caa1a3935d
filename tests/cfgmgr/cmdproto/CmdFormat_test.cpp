// The conversions of a print record's format as both ends walk them, and
// the program's printing of a text with the arguments that came for it.

#include "cfgmgr/cmdproto/CmdFormat.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cfgmgr/cmdclient/SafeFormat.h"

namespace {

// Conversions found before a malformed one still count, so kinds can be filled in a malformed row:
// "%d then %" yields Int and then fails.
struct ScanCase {
  const char* format;
  std::vector<CmdArgKind> kinds;  // of the conversions found
  bool malformed;
};

TEST(CmdFormatScanner, ConversionsAndTheirSizes) {
  using K = CmdArgKind;
  // A doubled percent sign yields no conversion. %hd counts as Int, because a short is promoted to
  // int in a variable argument list, while l and ll are kinds of their own.
  const ScanCase cases[] = {
      {"plain text", {}, false},
      {"100%% done", {}, false},
      {"%d %i %u %x %X %o", {K::Int, K::Int, K::Int, K::Int, K::Int, K::Int}, false},
      {"%hd %ld %lld %lu", {K::Int, K::Long, K::LongLong, K::Long}, false},
      {"%c %s %e %f %g %G %E", {K::Char, K::String, K::Double, K::Double, K::Double, K::Double,
                                K::Double},
       false},
      {"%-10.3s|%+05d", {K::String, K::Int}, false},
      {"%", {}, true},
      {"tail %", {}, true},
      {"%5%", {}, true},
      {"%d then %", {K::Int}, true},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.format);
    CmdFormatScanner scan(c.format);
    CmdConversion conv;
    std::vector<CmdArgKind> kinds;
    // 1 for each conversion, 0 at the end of the text, -1 at a malformed conversion; the last two
    // end the loop.
    int r;
    while ((r = scan.next(&conv)) == 1) kinds.push_back(conv.kind);
    EXPECT_EQ(r, c.malformed ? -1 : 0);
    EXPECT_EQ(kinds, c.kinds);
  }
}

// Char, Long and LongLong values also travel in the integer field; only the kind tells them apart.
CmdArgValue num(int64_t v, CmdArgKind k = CmdArgKind::Int) {
  CmdArgValue a;
  a.kind = k;
  a.integer = v;
  return a;
}
CmdArgValue str(const char* s) {
  CmdArgValue a;
  a.kind = CmdArgKind::String;
  a.text = s;
  return a;
}

struct FormatCase {
  const char* text;
  std::vector<CmdArgValue> args;
  const char* shown;  // null: refused
};

TEST(SafeFormat, PrintsOnlyWhatTheArgumentsBack) {
  // A null row is refused for %n, a width taken from an argument, a numbered argument, a width of
  // 1000, a kind that does not match, or too few or too many arguments. A Long prints only its low
  // 32 bits, so 0x100000005 shows as 5, while a LongLong prints whole.
  const FormatCase cases[] = {
      {"%s has %d%%\n", {str("fs1"), num(42)}, "fs1 has 42%\n"},
      {"[%5s|%-3d|%03x]", {str("ab"), num(7), num(255)}, "[   ab|7  |0ff]"},
      {"%ld", {num(int64_t(0x100000005), CmdArgKind::Long)}, "5"},
      {"%lld", {num(int64_t(1) << 40, CmdArgKind::LongLong)}, "1099511627776"},
      {"%c", {num('Q', CmdArgKind::Char)}, "Q"},
      {"%d", {num('Q', CmdArgKind::Char)}, "81"},
      {"%nd", {num(1)}, nullptr},
      {"%*d", {num(1)}, nullptr},
      {"%1$d", {num(1)}, nullptr},
      {"%1000d", {num(1)}, nullptr},
      {"%s", {num(1)}, nullptr},
      {"%d", {str("x")}, nullptr},
      {"%d %d", {num(1)}, nullptr},
      {"%d", {num(1), num(2)}, nullptr},
      {"no args", {}, "no args"},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out;
    const bool ok = safeFormat(c.text, c.args, &out);
    EXPECT_EQ(ok, c.shown != nullptr);
    if (c.shown != nullptr) {
      EXPECT_EQ(out, c.shown);
    }
  }
}

}  // namespace
