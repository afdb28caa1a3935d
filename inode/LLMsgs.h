#pragma once
// The messages of service 5 ("ll"), which keeps every mount node's cache of
// the system files' inodes, indirect blocks and record addresses in step
// with the file system's manager. Wire id of type t: (t << 8) | 5.
//
// Every integer travels in the sender's byte order; the receiver converts
// the fields marked "cnv" when the sender's NodeChar says the order
// differs. Disk addresses (RepDiskAddr) and inode images are big-endian in
// every node's memory and never converted; the file system's uid never is.
//
// LLMsgHdr (types 0, 1, 2, 5, 6), 24 bytes:
//    0  8  sgId        the file system's DiskUID
//    8  4  snapId      u32 cnv, 0 = the live file system
//   12  4  (reserved)  not set, not read
//   16  8  inodeNum    i64 cnv, the system file (0, 1, 2); low 32 bits used
//
// LLAddrUpdate, 32 bytes: 0 u32 slot cnv, 4 RepDiskAddr addr (28).
//
//   0 llMsgIndBlockUpdate   52: hdr, 24 i64 nFullBlocks, 32 u32
//                           indirectionLevel, 36 i32 indLevel (-1 none), 40
//                           i64 indIndex, 48 u32 nEntries; then nEntries x
//                           LLAddrUpdate
//   1 llMsgInodeStatUpdate  32: hdr, 24 u8 statFlags, 26 u16
//                           currentMetadataReplicas, 28 u16
//                           currentDataReplicas
//   2 llMsgFailureUpdate    40: hdr, 24 i64 indIndex, 32 u32 nUpdates, 36 u32
//                           inodeLength; then the inode image, nUpdates x
//                           LLAddrUpdate and, from senders above protocol
//                           version 810, a u32 updateFlags
//   3 llMsgLockRangeOrSet   40: 0 sgId, 8 i64 iNum, 16 u32 snapId, 20 u32
//                           LockNode, 24 u32 op, 28 i32 setSize, 32 u32
//                           migrate, 36 u32 outOfBandUpdates; then k u32
//                           words (k = setSize, or 2 for a range)
//   4 llMsgQueryLlLock      20: 0 sgId, 8 i64 inodeNum, 16 u32 snapId;
//                           reply 20: lockRangeNode, lockSetNode, i32
//                           lockSetSize, lockFrom, lockTo; then lockSetSize
//                           u32 record numbers
//   5 llMsgCopyInodeBlock   32: hdr, 24 i64 targetInode (low 32 bits used)
//   6 llMsgCheckInodeAddr   32: as type 5
//
// Every length is exact: a body shorter or longer than its counts announce
// is refused with 22.

#include <cstddef>
#include <cstdint>

#include "classes/basic/Errno.h"
#include "fs/fsDiskAddr.h"

constexpr uint16_t LL_SERVICE = 5;
constexpr uint16_t LL_VERSION = 1;

enum LLMsgType : uint8_t {
  llMsgIndBlockUpdate = 0,
  llMsgInodeStatUpdate = 1,
  llMsgFailureUpdate = 2,
  llMsgLockRangeOrSet = 3,
  llMsgQueryLlLock = 4,
  llMsgCopyInodeBlock = 5,
  llMsgCheckInodeAddr = 6,
  LL_NTYPES
};

constexpr uint32_t llWireId(uint8_t type) { return uint32_t(type) << 8 | LL_SERVICE; }
static_assert(llWireId(llMsgCheckInodeAddr) == 1541);

// Senders above this protocol version end a type 2 message with updateFlags.
constexpr int32_t LLFailureTrailerVersion = 810;

// updateFlags of type 2.
enum : uint32_t { LLUpdListsAddrs = 1, LLUpdKeepRangeLock = 2 };

// statFlags of type 1.
enum : uint8_t { LLStatExposed = 1, LLStatIllReplicated = 2, LLStatUnbalanced = 4 };

// LockNode values from here up are kept whole when the cluster byte is set.
constexpr uint32_t LLLockNodeSpecial = 0xFF800000u;

// The most lock words a type 3 message or a type 4 reply may carry: no
// lock set is larger than the node-to-node layer's largest message allows.
constexpr int32_t LLMaxLockWords = 1 << 20;

#pragma pack(push, 4)

struct LLMsgHdr {
  uint32_t sgId[2];
  uint32_t snapId;
  uint32_t reserved;
  int64_t inodeNum;
};
static_assert(sizeof(LLMsgHdr) == 24);
static_assert(offsetof(LLMsgHdr, snapId) == 8);
static_assert(offsetof(LLMsgHdr, inodeNum) == 16);

struct LLAddrUpdate {
  uint32_t slot;
  RepDiskAddr addr;
};
static_assert(sizeof(RepDiskAddr) == 28);
static_assert(sizeof(LLAddrUpdate) == 32);
static_assert(offsetof(LLAddrUpdate, addr) == 4);

// The fixed part and room for one entry: the tree changes record what they
// made in one, and a sender sends its first 52 + 32 bytes.
struct LLMsgIndBlockUpdate {
  LLMsgHdr hdr{};
  int64_t nFullBlocks = 0;
  uint32_t indirectionLevel = 0;
  int32_t indLevel = -1;
  int64_t indIndex = 0;
  uint32_t nEntries = 0;
  LLAddrUpdate entries[1] = {};
};
constexpr int LLMsgIndBlockUpdateBytes = 52;
static_assert(offsetof(LLMsgIndBlockUpdate, nFullBlocks) == 24);
static_assert(offsetof(LLMsgIndBlockUpdate, indirectionLevel) == 32);
static_assert(offsetof(LLMsgIndBlockUpdate, indLevel) == 36);
static_assert(offsetof(LLMsgIndBlockUpdate, indIndex) == 40);
static_assert(offsetof(LLMsgIndBlockUpdate, nEntries) == 48);
static_assert(offsetof(LLMsgIndBlockUpdate, entries) == LLMsgIndBlockUpdateBytes);
static_assert(sizeof(LLMsgIndBlockUpdate) == LLMsgIndBlockUpdateBytes + sizeof(LLAddrUpdate));

struct LLMsgInodeStatUpdate {
  LLMsgHdr hdr;
  uint8_t statFlags;
  uint8_t reserved1;
  uint16_t currentMetadataReplicas;
  uint16_t currentDataReplicas;
  uint16_t reserved2;
};
static_assert(sizeof(LLMsgInodeStatUpdate) == 32);
static_assert(offsetof(LLMsgInodeStatUpdate, statFlags) == 24);
static_assert(offsetof(LLMsgInodeStatUpdate, currentMetadataReplicas) == 26);
static_assert(offsetof(LLMsgInodeStatUpdate, currentDataReplicas) == 28);

struct LLMsgFailureUpdate {
  LLMsgHdr hdr;
  int64_t indIndex;
  uint32_t nUpdates;
  uint32_t inodeLength;
};
static_assert(sizeof(LLMsgFailureUpdate) == 40);
static_assert(offsetof(LLMsgFailureUpdate, indIndex) == 24);
static_assert(offsetof(LLMsgFailureUpdate, nUpdates) == 32);
static_assert(offsetof(LLMsgFailureUpdate, inodeLength) == 36);

struct LLMsgLockRangeOrSet {
  uint32_t sgId[2];
  int64_t iNum;
  uint32_t snapId;
  uint32_t LockNode;
  uint32_t op;
  int32_t setSize;
  uint32_t migrate;
  uint32_t outOfBandUpdates;
};
static_assert(sizeof(LLMsgLockRangeOrSet) == 40);
static_assert(offsetof(LLMsgLockRangeOrSet, iNum) == 8);
static_assert(offsetof(LLMsgLockRangeOrSet, snapId) == 16);
static_assert(offsetof(LLMsgLockRangeOrSet, LockNode) == 20);
static_assert(offsetof(LLMsgLockRangeOrSet, op) == 24);
static_assert(offsetof(LLMsgLockRangeOrSet, setSize) == 28);
static_assert(offsetof(LLMsgLockRangeOrSet, migrate) == 32);
static_assert(offsetof(LLMsgLockRangeOrSet, outOfBandUpdates) == 36);

struct LLMsgQueryLlLock {
  uint32_t sgId[2];
  int64_t inodeNum;
  uint32_t snapId;
};
static_assert(sizeof(LLMsgQueryLlLock) == 20);
static_assert(offsetof(LLMsgQueryLlLock, inodeNum) == 8);
static_assert(offsetof(LLMsgQueryLlLock, snapId) == 16);

struct LLReplyQueryLlLock {
  uint32_t lockRangeNode;
  uint32_t lockSetNode;
  int32_t lockSetSize;
  uint32_t lockFrom;
  uint32_t lockTo;
};
static_assert(sizeof(LLReplyQueryLlLock) == 20);
static_assert(offsetof(LLReplyQueryLlLock, lockTo) == 16);

struct LLMsgSnapshotUpdate {
  LLMsgHdr hdr;
  int64_t targetInode;
};
static_assert(sizeof(LLMsgSnapshotUpdate) == 32);
static_assert(offsetof(LLMsgSnapshotUpdate, targetInode) == 24);

#pragma pack(pop)

// What the receiver knows of the sender, for the conversions.
struct LLPeer {
  bool swap = false;         // the sender's integers have the other order
  int32_t version = 0;       // its protocol version
  int32_t clusterIndex = -1; // its cluster's index, or -1
};

// A message of type `type` as it was received (len bytes at body) checked
// against every length and count it announces, the body left unchanged:
// 0, or 22 when it is malformed or of a type past the table.
Errno llCheckMsgLength(uint8_t type, const char* body, int len, const LLPeer& peer);
// The same check, then the message converted in place to this node's
// order; 22 leaves the body as it came. *updateFlags (may be
// null) gets a type 2 message's trailer, 0 without one.
Errno llImportMsg(uint8_t type, char* body, int len, const LLPeer& peer, uint32_t* updateFlags);
// The type 4 reply as received (len bytes at body), as llImportMsg.
Errno llImportQueryReply(char* body, int len, const LLPeer& peer);

// The exact length of a message of type `type` whose fixed part (in this
// node's order) lies at body; -1 when its counts overflow what a message
// holds. trailer: a type 2 message ends with updateFlags.
int64_t llMsgLength(uint8_t type, const char* body, bool trailer);
// The fixed part's bytes of a type, or 0 past the table.
int llMsgFixedBytes(uint8_t type);

// LockNode as the receiver names the node: the sender's cluster index in
// its high byte, unless the index is unknown or the value is special.
uint32_t llLockNodeForCluster(uint32_t lockNode, int32_t clusterIndex);
