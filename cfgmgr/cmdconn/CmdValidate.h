#pragma once
// Checks of command-line option values that every command handler shares:
// 22 for an invalid value, 34 for one out of range; the message is printed
// to fd only when asked.

#include "classes/basic/Errno.h"

Errno validate_and_cvt_int(int fd, const char* option, const char* value, int* result,
                           unsigned suffixes, unsigned rangeCheck, int min, int max,
                           unsigned printErrors);
Errno validate_and_cvt_int64(int fd, const char* option, const char* value, long long* result,
                             unsigned suffixes, unsigned rangeCheck, long long min,
                             long long max, unsigned printErrors);
// The words (at most 10) end with a null; *index is the matching word's
// position, -1 when none matches (the choices are then printed).
Errno validate_and_cvt_str_choice(int fd, const char* option, const char* value, int* index,
                                  const char* word, ...);
// The program's locale words for no and yes, then "no" and "yes": 0 or 1.
Errno validate_and_cvt_no_yes(int fd, const char* option, const char* value, int* result);
// An option given twice, or one without its value, calls usage(fd, usageArg).
Errno dup_opt_chk(int fd, unsigned* seen, const char* option, void (*usage)(int fd, char* arg),
                  char* usageArg, int argsLeft);
