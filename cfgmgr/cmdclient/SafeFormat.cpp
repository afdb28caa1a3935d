/*
 * Prints a message piece by piece from arguments that were read beforehand. safeFormat copies the
 * literal text, rebuilds each conversion and gives it to snprintf with one argument, refusing any
 * mismatch in kind or number.
 */
#include "cfgmgr/cmdclient/SafeFormat.h"

#include <cstdio>
#include <cstring>

namespace {

// Kinds that print as one 32-bit value.
bool sameShape(CmdArgKind a, CmdArgKind b) {
  // A local text may thus say %ld where the daemon's says %d. LongLong, Double and String match
  // only themselves.
  const auto small = [](CmdArgKind k) {
    return k == CmdArgKind::Int || k == CmdArgKind::Long || k == CmdArgKind::Char;
  };
  return a == b || (small(a) && small(b));
}

// Literal text between conversions, with "%%" as one '%'.
void appendLiteral(std::string* out, const char* from, const char* to) {
  // "100%% of" comes out as "100% of".
  for (const char* p = from; p < to; p++) {
    out->push_back(*p);
    if (*p == '%' && p + 1 < to && p[1] == '%') p++;
  }
}

template <typename T>
void appendOne(std::string* out, const std::string& spec, T value) {
  char small[256];
  const int n = snprintf(small, sizeof small, spec.c_str(), value);
  if (n < 0) return;
  // n leaves out the NUL, so 255 characters still fit. From 256 on, as with a width of 400, the
  // value is printed again into a buffer of n + 1 bytes.
  if (static_cast<size_t>(n) < sizeof small) {
    out->append(small, static_cast<size_t>(n));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  snprintf(big.data(), big.size(), spec.c_str(), value);
  out->append(big.data(), static_cast<size_t>(n));
}

}  // namespace

bool safeFormat(const char* text, const std::vector<CmdArgValue>& args, std::string* out) {
  out->clear();
  CmdFormatScanner scan(text);
  CmdConversion c;
  const char* literal = text;
  size_t next = 0;
  int r;
  while ((r = scan.next(&c)) == 1) {
    if (!c.plain || next >= args.size() || !sameShape(c.kind, args[next].kind)) return false;
    appendLiteral(out, literal, c.spec);
    literal = c.spec + c.specLength;
    // The conversion again from its flags, width and precision alone.
    std::string spec = "%";
    // "%-5ld" becomes "%-5d", which matches the int passed below. LongLong gets its "ll" back,
    // because its argument is passed as long long.
    for (const char* p = c.spec + 1; p < c.spec + c.specLength - 1; p++)
      if (*p != 'h' && *p != 'l') spec.push_back(*p);
    const CmdArgValue& a = args[next++];
    if (c.kind == CmdArgKind::LongLong) spec += "ll";
    spec.push_back(c.letter);
    switch (c.kind) {
      case CmdArgKind::Int:
      case CmdArgKind::Long:
      case CmdArgKind::Char:
        appendOne(out, spec, static_cast<int>(static_cast<int32_t>(a.integer)));
        break;
      case CmdArgKind::LongLong:
        appendOne(out, spec, static_cast<long long>(a.integer));
        break;
      case CmdArgKind::Double:
        appendOne(out, spec, a.real);
        break;
      case CmdArgKind::String:
        appendOne(out, spec, a.text.c_str());
        break;
    }
  }
  // Arguments left over count as a mismatch too.
  if (r < 0 || next != args.size()) return false;
  appendLiteral(out, literal, literal + strlen(literal));
  return true;
}
