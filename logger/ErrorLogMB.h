#pragma once
// Parameter records of the kernel's error-log requests: the fields that
// follow the common mailbox header. The kernel module fills them; the daemon
// sets only the result. Text fields are not trusted to be terminated.

#include <cstddef>
#include <cstdint>

#include "classes/basic/Errno.h"

constexpr uint32_t MB_ELOG_GEN = 10;   // request type of MBELogGenParms
constexpr uint32_t MB_ELOG_SPEC = 19;  // request type of MBELogSpecParms
constexpr int MB_ELOG_CLASS = 4;       // allocation class of both

constexpr int ELOG_MB_FILENAME_SIZE = 36;  // the last 32 characters of the source path
constexpr int ELOG_MB_TEXT_SIZE = 227;     // at most 226 characters
constexpr int ELOG_MB_DATA_SIZE = 1024;

// Request type 10: a generic entry of the kernel.
struct MBELogGenParms {
  uint32_t flags;  // not used by the daemon
  char fileName[ELOG_MB_FILENAME_SIZE];
  int32_t lineNumber;
  int32_t returnCode;
  int32_t reasonCode;
  uint32_t tag;
  char dataText[ELOG_MB_TEXT_SIZE];
  char exprText[ELOG_MB_TEXT_SIZE];
  Errno result;  // set by the daemon: 5 when the entry could not be written
};
static_assert(offsetof(MBELogGenParms, fileName) == 4);
static_assert(offsetof(MBELogGenParms, lineNumber) == 40);
static_assert(offsetof(MBELogGenParms, returnCode) == 44);
static_assert(offsetof(MBELogGenParms, reasonCode) == 48);
static_assert(offsetof(MBELogGenParms, tag) == 52);
static_assert(offsetof(MBELogGenParms, dataText) == 56);
static_assert(offsetof(MBELogGenParms, exprText) == 283);
static_assert(offsetof(MBELogGenParms, result) == 512);
static_assert(sizeof(MBELogGenParms) == 516);

// Request type 19: a specific entry of the kernel. data holds the arguments in
// the order of the entry's format: d as 4 bytes in host order, s of width N as
// N bytes of blank-padded text (64 without a width), h of width N as N bytes.
struct MBELogSpecParms {
  uint32_t flags;  // not used by the daemon
  uint32_t errorId;
  uint32_t tag;
  uint32_t dataLength;  // bytes used in data
  uint8_t data[ELOG_MB_DATA_SIZE];
  Errno result;
};
static_assert(offsetof(MBELogSpecParms, errorId) == 4);
static_assert(offsetof(MBELogSpecParms, tag) == 8);
static_assert(offsetof(MBELogSpecParms, dataLength) == 12);
static_assert(offsetof(MBELogSpecParms, data) == 16);
static_assert(offsetof(MBELogSpecParms, result) == 1040);
static_assert(sizeof(MBELogSpecParms) == 1044);
