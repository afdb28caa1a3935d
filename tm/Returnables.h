#pragma once
// The replies of the token service (returnables): a ReturnableObject head
// and the records derived from it. In memory each derived record starts
// with the head's members; on the wire its own fields follow the head's 12
// bytes at once. Every field is converted on import when the replier's byte
// order differs (classes/basic/WireRecord.h); its error code is renumbered unless the replier
// uses this node's numbering, and a node address gets the replier's
// cluster index.
//
// ReturnableObject (12 bytes on the wire):
//    0  4  err         result code
//    4  2  mode        granted mode, or the holder's new mode in a revoke reply
//    6  2  retObjType  kind of the record (RetObjType)
//    8  4  node        NodeAddr, -1 for none
// Derived records, their fields from byte 12:
//   ReturnableRange       28  range (ByteRangeData)
//   ReturnableRangeRevoke 36  range, seqNum s64
//   ReturnableSeq         61  seqNum[6] s64, releaseRow u8
//   ReturnableMultiAcquire 108 six multiEntry {seqNum s64, mode u8, 7 spare}
//   Copyset        17 + 32 n  csCount u32, conflictMode u8, n CopysetEntry
//   CopysetRevoke  17 + 56 n  csCount u32, spare u8, n CopysetRevokeEntry
//
// Importers take the replier's NodeChar, the bytes and their length, and
// give the bytes consumed. Every count and length from the replier is
// checked against the bytes before anything is read: a record that does
// not fit, a count above 4096 or a node id outside 0 to 4095 (0xFFFF, a
// deleted entry, aside) is refused with 74.

#include <cstddef>
#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/NodeAddr.h"
#include "tm/TmMsgs.h"

struct NodeChar;

enum RetObjType : int16_t {
  RETURNABLE_OBJECT = 0,
  COPYSET_OBJECT = 1,
  RETURNABLE_RANGE = 2,
  RETURNABLE_HOLDERSET = 3,
  RETURNABLE_MULTIACQUIRE = 4,
  RETURNABLE_MNODE = 5,
  RETURNABLE_SEQ = 6,
  COPYSET_REVOKE_OBJECT = 7,
  RETURNABLE_RANGE_REVOKE = 8,
  RetObjTypes = 9,
};

constexpr int RoWireBytes = 12;
constexpr int RoShortBytes = 4;  // a reply of the error code alone

struct ReturnableObject {
  Errno err = 0;
  int16_t mode = 0;
  int16_t retObjType = RETURNABLE_OBJECT;
  NodeAddr node = NODE_NONE;

  int roExport(char* out) const;
  // Fewer than 12 bytes: err alone (4 bytes consumed), the other fields as
  // they were.
  Errno roImport(const NodeChar* nc, const char* in, int len, int* consumed);
};

struct ReturnableRange : ReturnableObject {
  ByteRangeData range{};
  static constexpr int WireBytes = 28;
  int rrExport(char* out) const;
  Errno rrImport(const NodeChar* nc, const char* in, int len, int* consumed);
};

struct ReturnableRangeRevoke : ReturnableObject {
  ByteRangeData range{};
  int64_t seqNum = 0;
  static constexpr int WireBytes = 36;
  int rrrExport(char* out) const;
  Errno rrrImport(const NodeChar* nc, const char* in, int len, int* consumed);
};

struct ReturnableSeq : ReturnableObject {
  int64_t seqNum[6] = {};
  uint8_t releaseRow = 0;
  static constexpr int WireBytes = 61;
  int rsExport(char* out) const;
  Errno rsImport(const NodeChar* nc, const char* in, int len, int* consumed);
};

struct multiEntry {
  int64_t seqNum;
  uint8_t mode;
  uint8_t spare[7];
};
static_assert(sizeof(multiEntry) == 16);

struct ReturnableMultiAcquire : ReturnableObject {
  multiEntry entries[6] = {};
  static constexpr int WireBytes = 108;
  // Sets retObjType to 4 first.
  int rmaExport(char* out);
  Errno rmaImport(const NodeChar* nc, const char* in, int len, int* consumed);
};

// The head's field table, and the error and address fix-ups of an import.
extern const WireLayout<4> ReturnableObjectLayout;
// err in this node's numbering unless the replier already uses it.
void remapReturnableObject(const NodeChar* nc, ReturnableObject* ro);
// A node address below 0xFF800000 gets the replier's cluster index (when
// that index is not negative) in its high byte.
void setciReturnableObject(const NodeChar* nc, ReturnableObject* ro);
