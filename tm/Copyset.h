#pragma once
// The set of holders a token request conflicts with, as the token server
// collects them and the requester revokes from them: entries of node, mode,
// sequence number and range, with a holder bitmap of their nodes for
// membership tests. This is the record in memory; its wire form and its
// reply header belong to the token manager's messages.

#include <cstddef>
#include <cstdint>

#include "lockmgr/ClientToken.h"
#include "lockmgr/HolderBitmap.h"

constexpr int CopysetMaxEntries = 4096;
constexpr int16_t CopysetDeletedNode = -1;  // 0xFFFF

struct CopysetEntry {
  int16_t node;
  uint8_t mode;
  uint8_t spare[5];
  int64_t seqNum;
  ByteRange range;
};
static_assert(sizeof(CopysetEntry) == 32 && offsetof(CopysetEntry, seqNum) == 8);

class Copyset {
 public:
  // A copyset of full size, or null without memory.
  static Copyset* csNew();
  static void operator delete(void* p);
  Copyset();
  Copyset(const Copyset&) = delete;
  Copyset& operator=(const Copyset&) = delete;

  // A node not yet in it joins with mode 0 and sequence number -1; more
  // than the room is fatal.
  void csAdd(int16_t node);
  // Every entry of node is marked deleted; the count does not shrink.
  void csDel(int16_t node);

  int32_t csCount;
  uint8_t conflictMode;
  HolderBitmap csBitmap;
  CopysetEntry entries[CopysetMaxEntries];
};
