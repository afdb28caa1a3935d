#pragma once
// Printing a daemon's message in the program: the format (or the local
// catalogue's text for it) is walked conversion by conversion and each
// conversion is printed alone with the argument read for it, rebuilt from
// its flags, width and precision. A text is never handed to the C
// library's printf whole, so a conversion the text names but no argument
// backs ("%n", "%*d", a string where a number came) is refused, never run.

#include <cstdint>
#include <string>
#include <vector>

#include "cfgmgr/cmdproto/CmdFormat.h"

struct CmdArgValue {
  CmdArgKind kind = CmdArgKind::Int;
  int64_t integer = 0;  // Int, Long (its low 32 bits print), LongLong, Char
  double real = 0;
  std::string text;
};

// False when text's conversions are not plain or do not take args in
// number and kind; *out is then unspecified.
bool safeFormat(const char* text, const std::vector<CmdArgValue>& args, std::string* out);
