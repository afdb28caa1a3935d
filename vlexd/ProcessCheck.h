#pragma once
// Process ids that the daemon reads from a file or an old segment header
// are signalled only once the process is shown to be the one meant: pids
// are reused, and a file another user could plant must never make root
// signal an arbitrary process.

#include "classes/basic/Errno.h"

// The mount helper's pid file: only a regular file owned by root, not
// writable by group or others, opened without following a symbolic link,
// is read. Returns the pid it holds (at most 8 bytes of decimal text), or
// -1 when the file does not qualify.
int readPidFile(const char* path);

// Signals pid when the process still runs the program named programName
// (the executable's file name; null accepts any) and, when wantPgrp is
// positive, belongs to that process group. The check and the signal go
// through one process handle, so a pid reused in between is never hit.
// ESRCH when the process is gone or is not the one meant.
Errno signalVerified(int pid, int sig, const char* programName, int wantPgrp);
