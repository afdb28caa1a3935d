#pragma once
// The records of service 8, the allocation service between the nodes that
// mount a file system and its allocation manager: messages 3 to 18. A
// message body is the file system's 8-byte id, then records laid end to end,
// each starting with an allocMsgHeader; a reply is one reply record per
// request record, each starting with the header and an error at 16.
//
// Records travel in the sender's byte order and are described by field
// tables (classes/basic/WireRecord.h). A receiver converts each record in
// place before it uses it: the fields swapped when the sender's order
// differs, counts bounded before entries are touched (a record whose counts
// run past its end is refused with 22, nothing read beyond it), booleans
// made 0 or 1, node addresses given the connection's cluster index, and the
// replier's error numbers mapped to this host's. AllocFlags, DiskAddr96 and
// RepDiskAddr travel big-endian and are never converted.

#include <cstddef>
#include <cstdint>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/Errno.h"

struct NodeChar;

constexpr uint32_t AllocService = 8;
enum AllocMsgType : uint32_t {
  allocMsgTypeRequestRegion = 3,
  allocMsgTypeQueryRegion = 4,
  allocMsgTypeUpdateRegion = 5,
  allocMsgTypeRecoverRegion = 6,
  allocMsgTypeRelinquishRegion = 7,
  allocMsgTypeRequestFreeSpace = 8,
  allocMsgTypeRequestOwnership = 9,
  allocMsgTypeUpdateISegment = 10,
  allocMsgTypeBeginRecovery = 11,
  allocMsgTypeReduceRegions = 12,
  allocMsgTypeRevokeOwnership = 13,
  allocMsgTypeAllocBlock = 14,
  allocMsgTypeDeallocBlock = 15,
  allocMsgTypeOpenCursor = 16,
  allocMsgTypeCloseCursor = 17,
  allocMsgTypeFlushDealloc = 18,
};
// The wire type of message number n.
constexpr uint32_t allocWireType(uint32_t n) { return n * 256 + AllocService; }
// The name the message is registered under; null outside 0..18.
const char* allocMsgName(uint32_t n);

constexpr int AllocMaxRegionsPerMsg = 128;
constexpr int AllocMaxDeallocElems = 576;
constexpr int AllocMsgFsIdBytes = 8;
constexpr uint32_t AllocNoNode = 0xFFFFFFFF;
// Node addresses from here up are special and never get a cluster index.
constexpr uint32_t AllocSpecialNodeBase = 0xFF800000;

#pragma pack(push, 4)

struct allocMsgHeader {
  uint32_t type;
  uint32_t length;   // header included
  uint64_t amTime;
};
static_assert(sizeof(allocMsgHeader) == 16 && offsetof(allocMsgHeader, amTime) == 8);

struct allocReplyGeneric {
  allocMsgHeader hdr;
  int32_t err;
  uint32_t pad;
};
static_assert(offsetof(allocReplyGeneric, err) == 16 && sizeof(allocReplyGeneric) == 24);
constexpr int AllocReplyHeadBytes = 20;

struct freeInfoPerDisk {
  int64_t fullBlocks;
  int64_t subblocks;
};
static_assert(sizeof(freeInfoPerDisk) == 16);

// A region's status word: big-endian in memory as on the wire.
using AllocFlags = uint32_t;
// The word as a host value, and back.
inline uint32_t amStatusBits(AllocFlags f) { return fromBE32(f); }
inline AllocFlags amStatus(uint32_t v) { return toBE32(v); }
// Its text, "%c..%1d" of 14 characters.
void allocFlagsText(AllocFlags f, char out[16]);
constexpr uint32_t AllocFlagF = 0x400, AllocFlagA = 0x800, AllocFlagD = 0x1000,
                   AllocFlagC = 0x2000, AllocFlagP = 0x4000, AllocFlagB = 0x8000,
                   AllocFlagS = 0x10000, AllocFlagR = 0x100000, AllocFlagQ = 0x200000;

struct AllocRegionInfo {
  uint32_t region;
  uint32_t owner;        // NodeAddr; AllocNoNode for none
  int64_t freeData;
  int64_t freeMeta;
  AllocFlags status;     // big-endian
  uint32_t dataFgMask;
  uint32_t metaFgMask;
  uint32_t zero;
};
static_assert(offsetof(AllocRegionInfo, owner) == 4 && offsetof(AllocRegionInfo, freeMeta) == 16);
static_assert(offsetof(AllocRegionInfo, status) == 24 && offsetof(AllocRegionInfo, metaFgMask) == 32);
static_assert(sizeof(AllocRegionInfo) == 40);

struct allocCStatus {
  uint32_t nFreeRegions;
  uint32_t nActiveRegions;
  uint32_t dataFgMask;
  uint32_t metaFgMask;
};
static_assert(sizeof(allocCStatus) == 16);

struct allocMStatus {
  uint32_t usableRegions;
  uint32_t freeRegions;
  uint32_t unassignedRegions;
  uint32_t activeRegions;
  uint32_t allocNodes;
  uint32_t activeNodes;
  uint32_t shipNodes;
  uint32_t dataFgMask;
  uint32_t metaFgMask;
  uint32_t freeInodes;
  int64_t freeData;
  int64_t freeMeta;
};
static_assert(offsetof(allocMStatus, freeInodes) == 36 && offsetof(allocMStatus, freeData) == 40);
static_assert(sizeof(allocMStatus) == 56);

struct InodeSegmentInfo {
  uint32_t region;
  uint32_t segment;
  uint32_t freeInodes;
  uint32_t seconds;
  uint32_t nanoseconds;
};
static_assert(sizeof(InodeSegmentInfo) == 20);

struct deallocFuncshipElement {
  uint32_t diskIndex;
  uint32_t nSubblocks;
  uint32_t firstSubblock;
};
static_assert(sizeof(deallocFuncshipElement) == 12);
void cnvdeallocFuncshipElement(deallocFuncshipElement* e);

// 3
struct allocMsgRequestRegion {
  allocMsgHeader hdr;
  uint32_t cursor;
  uint16_t allocType;
  uint16_t size;
  uint32_t fgMask;
  uint32_t maxRegions;
  int32_t diskIndex;
  uint32_t lastShipNode;
};
static_assert(offsetof(allocMsgRequestRegion, allocType) == 20 && offsetof(allocMsgRequestRegion, size) == 22);
static_assert(offsetof(allocMsgRequestRegion, lastShipNode) == 36 && sizeof(allocMsgRequestRegion) == 40);
struct allocReplyRequestRegion {
  allocMsgHeader hdr;
  int32_t err;
  uint32_t cursor;
  uint32_t shipTarget;
  int32_t n;
  AllocRegionInfo regions[AllocMaxRegionsPerMsg];
};
static_assert(offsetof(allocReplyRequestRegion, n) == 28 && offsetof(allocReplyRequestRegion, regions) == 32);
static_assert(sizeof(allocReplyRequestRegion) == 5152);
constexpr int allocReplyRequestRegionLen(int n) { return 5152 - (128 - n) * 40; }

// 4
struct allocMsgQueryRegion {
  allocMsgHeader hdr;
  uint32_t n;
  uint32_t regions[AllocMaxRegionsPerMsg];
};
static_assert(offsetof(allocMsgQueryRegion, regions) == 20 && sizeof(allocMsgQueryRegion) == 532);
constexpr int allocMsgQueryRegionLen(int n) { return 532 - (128 - n) * 4; }
struct allocReplyQueryRegion {
  allocMsgHeader hdr;
  int32_t err;
  uint32_t n;
  AllocRegionInfo regions[AllocMaxRegionsPerMsg];
};
static_assert(offsetof(allocReplyQueryRegion, regions) == 24 && sizeof(allocReplyQueryRegion) == 5144);

// 5, 6, 7: entries of 48 + 16 d bytes follow the fixed fields.
struct allocMsgUpdateRegion {
  allocMsgHeader hdr;
  allocCStatus status;
  int32_t n;
  uint32_t nDisks;
};
static_assert(offsetof(allocMsgUpdateRegion, n) == 32 && sizeof(allocMsgUpdateRegion) == 40);
struct allocMsgUpdateRegionData {
  AllocRegionInfo region;
  int32_t d;
  uint32_t zero;
  // d freeInfoPerDisk follow
};
static_assert(offsetof(allocMsgUpdateRegionData, d) == 40 && sizeof(allocMsgUpdateRegionData) == 48);
constexpr int allocUpdateEntryLen(int d) { return 48 + 16 * d; }
struct allocReplyUpdateRegion {
  allocMsgHeader hdr;
  int32_t err;
  uint32_t n;
  allocMStatus mstatus;
  int32_t errs[AllocMaxRegionsPerMsg];
};
static_assert(offsetof(allocReplyUpdateRegion, mstatus) == 24 && offsetof(allocReplyUpdateRegion, errs) == 80);
static_assert(sizeof(allocReplyUpdateRegion) == 592);

// 8
struct allocMsgRequestFreeSpace {
  allocMsgHeader hdr;
  uint32_t cachedOk;
  uint32_t zero;
};
static_assert(sizeof(allocMsgRequestFreeSpace) == 24);
struct allocReplyRequestFreeSpace {
  allocMsgHeader hdr;
  int32_t err;
  uint32_t nBroken;
  uint32_t completed;   // AMRealTime
  uint32_t nDisks;
  // nDisks freeInfoPerDisk follow
};
static_assert(sizeof(allocReplyRequestFreeSpace) == 32);

// 9
struct allocMsgRequestOwnership {
  allocMsgHeader hdr;
  uint32_t region;
  uint32_t wait;
};
static_assert(sizeof(allocMsgRequestOwnership) == 24);
struct allocReplyRequestOwnership {
  allocMsgHeader hdr;
  int32_t err;
  uint32_t pad;
  AllocRegionInfo region;
};
static_assert(offsetof(allocReplyRequestOwnership, region) == 24 && sizeof(allocReplyRequestOwnership) == 64);

// 10
struct allocMsgUpdateISegment {
  allocMsgHeader hdr;
  uint32_t n;
  InodeSegmentInfo segs[AllocMaxRegionsPerMsg];
};
static_assert(offsetof(allocMsgUpdateISegment, segs) == 20 && sizeof(allocMsgUpdateISegment) == 2580);

// 11
struct allocMsgBeginRecovery {
  allocMsgHeader hdr;
  uint32_t initial;
  uint32_t collectFree;
  uint32_t startTime;   // AMRealTime
  uint32_t pad;
  allocMStatus mstatus;
};
static_assert(offsetof(allocMsgBeginRecovery, mstatus) == 32 && sizeof(allocMsgBeginRecovery) == 88);
struct allocReplyBeginRecovery {
  allocMsgHeader hdr;
  int32_t err;
  uint32_t pad;
  allocCStatus cstatus;
};
static_assert(offsetof(allocReplyBeginRecovery, cstatus) == 24 && sizeof(allocReplyBeginRecovery) == 40);

// 12
struct allocMsgReduceRegions {
  allocMsgHeader hdr;
  allocMStatus mstatus;
};
static_assert(sizeof(allocMsgReduceRegions) == 72);
using allocReplyReduceRegions = allocReplyBeginRecovery;

// 13
struct allocMsgRevokeOwnership {
  allocMsgHeader hdr;
  uint32_t region;
};
static_assert(sizeof(allocMsgRevokeOwnership) == 20);
constexpr int AllocReplyRevokeLen = 20;

// 14
struct allocMsgAllocBlock {
  allocMsgHeader hdr;
  uint32_t cursor;
  int32_t allocType;
  uint32_t fgMask;
  int32_t diskIndex;
  int32_t amount;
  uint32_t operand;
  uint32_t replica;
  uint8_t refAddr[30];  // RepDiskAddr, big-endian
  uint8_t unused[6];
};
static_assert(offsetof(allocMsgAllocBlock, replica) == 40 && offsetof(allocMsgAllocBlock, refAddr) == 44);
static_assert(offsetof(allocMsgAllocBlock, refAddr) - sizeof(allocMsgHeader) == 28);
static_assert(sizeof(allocMsgAllocBlock) == 80);
struct allocReplyAllocBlock {
  allocMsgHeader hdr;
  int32_t err;
  uint8_t addr[12];     // DiskAddr96, big-endian
};
static_assert(offsetof(allocReplyAllocBlock, addr) == 20 && sizeof(allocReplyAllocBlock) == 32);

// 15
struct allocMsgDeallocBlock {
  allocMsgHeader hdr;
  uint32_t region;
  int32_t n;
  deallocFuncshipElement elems[AllocMaxDeallocElems];
};
static_assert(offsetof(allocMsgDeallocBlock, elems) == 24 && sizeof(allocMsgDeallocBlock) == 24 + 12 * 576);

// 17
struct allocMsgCloseCursor {
  allocMsgHeader hdr;
  uint32_t cursor;
  uint32_t keepAccess;
};
static_assert(sizeof(allocMsgCloseCursor) == 24);

// 18
struct allocMsgFlushDealloc {
  allocMsgHeader hdr;
  uint32_t flags;
  uint32_t zero;
};
static_assert(sizeof(allocMsgFlushDealloc) == 24);

#pragma pack(pop)

// A received request record at rec (avail bytes to the end of the message),
// converted in place. 0, or 22 for a record that is too short, of a type
// this service does not serve, or whose counts run past its end (its
// header is converted all the same, for the 22 reply).
Errno allocImportRecord(const NodeChar* nc, char* rec, int avail);
// A received reply record to a request of type reqType, likewise.
Errno allocImportReply(const NodeChar* nc, uint32_t reqType, char* rec, int avail);
// The cluster index rule for one received node address.
uint32_t allocNodeWithIndex(uint32_t node, int clusterIndex);
