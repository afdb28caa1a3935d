#pragma once
// The shared vocabulary of command-line errors (printCLEM) and the
// explanation of an Errno to the user (printErrnoMsg), printed through the
// command connection (or the console for descriptors 1 and 2).

#include <cstdarg>

#include "classes/basic/Errno.h"

class StripeGroup;

// Catalogue set 1; the arguments follow the code (see the table in
// CmdLineErr.cpp).
enum CmdLineErrMsg : int {
  CLEM_TOO_MANY_VALUES = 0,
  CLEM_VALUE_MISSING = 1,
  CLEM_DUP_OPT = 2,
  CLEM_BAD_ARG = 3,
  CLEM_BAD_VALUE = 4,
  CLEM_BAD_KEYWORD = 5,
  CLEM_VALUE_RANGE = 6,
  CLEM_OPT_CHOICE_ERR = 7,
  CLEM_TOO_FEW_ARGS = 8,
  CLEM_TOO_MANY_ARGS = 9,
  CLEM_BAD_DEVICE = 10,
  CLEM_VALUE_EXCEEDS = 12,
  CLEM_REQUIRED_OPT = 13,
  CLEM_NO_DEVICE = 14,
  CLEM_BAD_DISK = 15,
  CLEM_DUP_DISK = 16,
  CLEM_KWD_CHOICE_ERR = 17,
  CLEM_DESC_READ = 20,
  CLEM_DESC_UPDATE = 21,
  CLEM_NO_IO_BUFFER = 22,
  CLEM_SEND_FAILED = 23,
  CLEM_NO_FS_MANAGER = 24,
  CLEM_NO_FSTAB_ENTRY = 25,
  CLEM_OPEN_FILE = 26,
  CLEM_ATTENTION = 27,
  CLEM_VALUE_RANGE64 = 29,
  CLEM_NOT_READY = 30,
  CLEM_NOT_READY_QUORUM = 31,
  CLEM_NOT_MOUNTED = 32,
  CLEM_VALUE_RANGE_FLOAT = 33,
};

// The arguments by code:
//   0, 1, 2, 13, 3 option or argument; 4 value, option; 10 device;
//   15, 16 disk; 26 file name; 25 device (the fstab file is added); 32
//   file-system name; 6 value, option, int min, int max; 29 the same with
//   long long limits; 33 with double limits; 12 name, int, name, int;
//   20, 21, 24 Errno, StripeGroup*; 23 IpAddr (uint32_t), Errno,
//   StripeGroup*; 7, 17 option or keyword, then the valid words ending with
//   a null; 5, 8, 9, 14, 22, 27, 30, 31 none.
Errno printCLEM(int fd, CmdLineErrMsg code, ...);
// Codes 7 and 17: the lead text with name, then firstWord and moreWords.
Errno va_printCLEM(int fd, CmdLineErrMsg code, const char* name, const char* firstWord,
                   va_list moreWords);

// Explains err (fs may be null); fd -1 prints nothing.
Errno printErrnoMsg(int fd, Errno err, StripeGroup* fs);
