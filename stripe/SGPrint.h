#pragma once
// Catalogue messages of the file-system descriptor code, printed to a print
// target: -1 prints nothing, 1 and 2 are the daemon's console (standard output
// and standard error, with the time prefix), any other target is a command
// connection. The command connection layer installs its printer at start-up;
// the built-in one knows only the console.

#include <cstdarg>

#include "classes/basic/Errno.h"

// Messages of file-system descriptors, opening and mounting.
constexpr int SGDescMsgSet = 28;

using SGMsgPrinter = Errno (*)(int target, int set, int number, const char* format,
                               va_list arguments);
// Null restores the built-in printer.
void setSGMsgPrinter(SGMsgPrinter printer);

// The catalogue text of (set, number), defaultText when the catalogue has
// none, formatted with the arguments.
Errno sgEprintf(int target, int set, int number, const char* defaultText, ...)
    __attribute__((format(printf, 4, 5)));
