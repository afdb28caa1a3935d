#pragma once
// The set of holders a token request conflicts with, as the token server
// collects them and the requester revokes from them: a reply record
// (Returnables.h) of entries of node, mode, sequence number and range, with
// a holder bitmap of their nodes for membership tests; and the requester's
// record of what each holder kept after the revoke (CopysetRevoke), sent
// back with its second request. Both are allocated at their full size.
//
// CopysetEntry (32 bytes): node s16 at 0 (0xFFFF deleted), mode at 2, spare
// 3-7, seqNum s64 at 8, range at 16 (start, end). CopysetRevokeEntry (56):
// node s16 at 0, mode at 2, releaseRow at 3, spare 4-7, seqNum[6] s64 at 8.
// Deleted entries travel; an importer leaves them out of the bitmap.

#include <cstddef>
#include <cstdint>

#include "lockmgr/ClientToken.h"
#include "lockmgr/HolderBitmap.h"
#include "tm/Returnables.h"

struct ClientNode;

constexpr int CopysetMaxEntries = 4096;
constexpr int16_t CopysetDeletedNode = -1;  // 0xFFFF
constexpr int CopysetHeadBytes = RoWireBytes + 5;

struct CopysetEntry {
  int16_t node;
  uint8_t mode;
  uint8_t spare[5];
  int64_t seqNum;
  ByteRange range;
};
static_assert(sizeof(CopysetEntry) == 32 && offsetof(CopysetEntry, seqNum) == 8 &&
              offsetof(CopysetEntry, range) == 16);

struct CopysetRevokeEntry {
  int16_t node;
  uint8_t mode;
  uint8_t releaseRow;
  uint8_t spare[4];
  int64_t seqNum[6];
};
static_assert(sizeof(CopysetRevokeEntry) == 56 && offsetof(CopysetRevokeEntry, seqNum) == 8);

class Copyset : public ReturnableObject {
 public:
  static constexpr int EntryBytes = 32;
  // A copyset of full size, or null without memory.
  static Copyset* csNew();
  static void operator delete(void* p);
  Copyset();
  Copyset(const Copyset&) = delete;
  Copyset& operator=(const Copyset&) = delete;

  // A node not yet in it joins with mode 0 and sequence number -1. With no
  // room left (deleted entries keep their room) the node is refused and
  // logged: 28.
  Errno csAdd(int16_t node);
  // The client's mode and sequence number of the sub-token of type; no
  // test for duplicates. 28 and logged when there is no room.
  Errno csAddClient(const ClientNode* client, int type);
  // Every entry of node is marked deleted; the count does not shrink.
  void csDel(int16_t node);

  // The wire form, deleted entries included; its length.
  int csExport(char* out) const;
  int csWireBytes() const { return CopysetHeadBytes + csCount * EntryBytes; }
  Errno csImport(const NodeChar* nc, const char* in, int len, int* consumed);

  int32_t csCount;
  uint8_t conflictMode;
  HolderBitmap csBitmap;
  CopysetEntry entries[CopysetMaxEntries];
};

class CopysetRevoke : public ReturnableObject {
 public:
  static constexpr int EntryBytes = 56;
  static CopysetRevoke* csrNew();
  static void operator delete(void* p);
  CopysetRevoke();
  CopysetRevoke(const CopysetRevoke&) = delete;
  CopysetRevoke& operator=(const CopysetRevoke&) = delete;

  int csrExport(char* out) const;
  int csrWireBytes() const { return CopysetHeadBytes + csCount * EntryBytes; }
  Errno csrImport(const NodeChar* nc, const char* in, int len, int* consumed);
  // A Copyset's wire form: per entry its node, its mode, release row 0 and
  // its sequence number as the first of the six; the range is dropped.
  Errno csrImportCopyset(const NodeChar* nc, const char* in, int len, int* consumed);

  int32_t csCount;
  uint8_t spare;
  CopysetRevokeEntry entries[CopysetMaxEntries];
};
