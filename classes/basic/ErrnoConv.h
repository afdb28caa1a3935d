#pragma once
// Error numbers between this host's errno numbering and the Ulmo numbering in
// which they travel between nodes and to command programs, and the errno a
// command reports for one of the system's own codes.

#include "classes/basic/Errno.h"

// Values of 200 and above, negative values and values without an entry pass
// unchanged.
Errno UlmoToLinuxErrno(Errno e);
Errno LinuxToUlmoErrno(Errno e);

// The errno to report for a system code; codes without an entry (and every
// value below 200) pass unchanged.
Errno VorleToUlmoErrno(int code);
