#pragma once
// The 8-byte identifier stamped on disks and file systems when they are
// created: the creating node's IPv4 address and a creation sequence number.
// Both words are big-endian everywhere (disk, wire, memory) and are never
// converted.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "tasking/sync/LockRanks.h"

class DiskUID {
 public:
  // Once at start-up.
  static void DiskUIDInit();
  // Always 0. The sequence number is the time in seconds, kept strictly
  // above every number this process issued before.
  static Errno generate(DiskUID* out);

  // "%08X:%08X"; 1 when len < 27 (nothing written), else 0.
  int asString(char* buf, int len) const;
  // "node %u.%u.%u.%u, <ctime of the sequence number>"; 1 when len < 50.
  int info(char* buf, int len) const;
  // The "%08X:%08X" form; *err 0, or 1 for any other text.
  static DiskUID parse(const char* text, int* err);

  bool operator==(const DiskUID&) const = default;

  // The system host identifier (as gethostid gives it); tests replace it.
  static uint32_t (*hostIdSourceP)();

  static uint32_t lastSeqNum;
  static RankedMutex<RankDiskUID> UIDLock;

  uint32_t words[2] = {0, 0};  // [0] address in network order, [1] sequence number
};
static_assert(sizeof(DiskUID) == 8);
