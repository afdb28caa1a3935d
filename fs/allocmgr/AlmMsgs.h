#pragma once
// The segment-ownership messages of service 8 (types 0 to 2) and the
// inode-segment report records. A body is the file system's 8-byte uid,
// then:
//
//   0 almMsgServerSegments   the 40-byte header below (uid included), then
//                            nDisks x freeInfoPerDisk (16), nDeallocs x
//                            deallocFuncshipElement (12), nISegs x
//                            sent_iclient_info (24)
//   1 almMsgOwnerDealloc     three u32, u32 count n, n x deallocFuncshipElement
//   2 almMsgDeallocFuncship  nothing further
//
// Every integer travels in the sender's byte order; the receiver converts
// (cnv*) when the sender's order differs. The two booleans of message 0 are
// made 0 or 1 on conversion.

#include <cstddef>
#include <cstdint>

#include "classes/basic/Errno.h"
#include "fs/AllocMsgs.h"

enum AlmMsgType : uint8_t {
  almMsgServerSegments = 0,
  almMsgOwnerDealloc = 1,
  almMsgDeallocFuncship = 2,
};

// The most disk entries message 0 may carry: its handler's buffer holds the
// header and that many freeInfoPerDisk.
constexpr int AlmMaxDisks = 2048;
constexpr int AlmServerSegmentsBufBytes = 32808;

#pragma pack(push, 4)

// Offset  Field
//   0     uid (8 bytes, as the sender holds it)
//   8     u32 boolean
//  12     u32 boolean
//  16     u32 value
//  20     u32 value
//  24     u32 number of dealloc elements
//  28     u32 number of segment records
//  32     u32 number of inode-segment entries
//  36     u32 number of disks d (at most 2048)
struct almServerSegmentsHdr {
  uint32_t uid[2];
  uint32_t flag1;
  uint32_t flag2;
  uint32_t value1;
  uint32_t value2;
  uint32_t nDeallocs;
  uint32_t nSegments;
  uint32_t nISegs;
  uint32_t nDisks;
};
static_assert(sizeof(almServerSegmentsHdr) == 40);
static_assert(offsetof(almServerSegmentsHdr, nDisks) == 36);
static_assert(AlmServerSegmentsBufBytes ==
              int(sizeof(almServerSegmentsHdr)) + AlmMaxDisks * int(sizeof(freeInfoPerDisk)));

// Offset 0 uid, 8 three u32, 20 u32 count n.
struct almOwnerDeallocHdr {
  uint32_t uid[2];
  uint32_t words[3];
  uint32_t count;
};
static_assert(sizeof(almOwnerDeallocHdr) == 24);

// An inode-segment pair: segment number, then region number.
struct imodified_segs {
  uint32_t segNo;
  uint32_t regNo;
};
static_assert(sizeof(imodified_segs) == 8);

// Offset 0 the pair, 8 i64 free inodes, 16 the time (seconds, nanoseconds).
struct sent_iclient_info {
  imodified_segs seg;
  int64_t freeInodes;
  uint32_t seconds;
  uint32_t nanoseconds;
};
static_assert(sizeof(sent_iclient_info) == 24);
static_assert(offsetof(sent_iclient_info, freeInodes) == 8);

// The reply to message 0. Offset 0 u32 boolean, 4 u32, 8 i64 free data, 16
// i64 free metadata, 24 i64 whose low word is the free-inode count, 32 u32.
struct AMreply {
  uint32_t flag;
  uint32_t value;
  int64_t freeData;
  int64_t freeMeta;
  int64_t freeInodes;
  uint32_t last;
};
static_assert(sizeof(AMreply) == 36);
static_assert(offsetof(AMreply, freeInodes) == 24 && offsetof(AMreply, last) == 32);

#pragma pack(pop)

void cnvimodified_segs(imodified_segs* p);
void cnvsent_iclient_info(sent_iclient_info* p);
void cnvfreeInfoPerDisk(freeInfoPerDisk* p);
void cnvAMreply(AMreply* p);
// The header's eight words swapped, the booleans made 0 or 1.
void cnvAlmServerSegmentsHdr(almServerSegmentsHdr* p);
void cnvAlmOwnerDeallocHdr(almOwnerDeallocHdr* p);

// Message 0's body of len bytes checked and copied into buf (room for
// AlmServerSegmentsBufBytes), converted when swap: the header and its d
// disk entries. 22 when the body is shorter than its counts say or its
// disk count is beyond AlmMaxDisks.
Errno almImportServerSegments(const char* body, int len, bool swap, char* buf);
// Message 1's body checked and converted in place: 22 when its count runs
// past the body.
Errno almImportOwnerDealloc(char* body, int len, bool swap);
