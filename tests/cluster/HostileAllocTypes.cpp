// Service 8 (the allocation service) for the hostile peer: for fs1's uid,
// the segment-ownership messages 0 to 2 and, in one record each, the
// requests to the manager 3 to 10, the manager's orders 11 to 13, the
// shipped allocation and frees 14 and 15, the flush of queued frees 18 and
// the cursor messages 16 and 17 to the manager. The peer is neither manager
// nor a node that mounts fs1: the orders are refused, its requests answered
// as any node's.

#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "cluster/HostileTypes.h"
#include "fs/allocmgr/AlmMsgs.h"
#include "fs/allocmgr/AllocService.h"

namespace {

constexpr int64_t Fs1Id = 0x0A5B000000000001ll;

// The uid of fsId, then words (in this host's order) after it.
std::vector<char> uidThen(std::vector<uint32_t> words, int64_t fsId = Fs1Id) {
  std::vector<char> b(8 + 4 * words.size(), 0);
  const uint32_t uid[2] = {htonl(uint32_t(uint64_t(fsId) >> 32)), htonl(uint32_t(fsId))};
  memcpy(b.data(), uid, 8);
  if (!words.empty()) memcpy(b.data() + 8, words.data(), 4 * words.size());
  return b;
}

// One record of type t: header (type, length, AMTime 1) and payload words.
std::vector<char> oneRecord(uint32_t t, std::vector<uint32_t> payload, int64_t fsId = Fs1Id) {
  std::vector<uint32_t> w = {t, uint32_t(16 + 4 * payload.size()), 1, 0};
  w.insert(w.end(), payload.begin(), payload.end());
  return uidThen(w, fsId);
}

// A region request: open a cursor, data in full blocks, every group, four
// regions, any disk, no node tried.
std::vector<uint32_t> regionRequestPayload() {
  const uint16_t kindSize[2] = {1, 1};
  uint32_t w;
  memcpy(&w, kindSize, 4);
  return {0xFFFFFFFFu, w, 0xFFFFFFFFu, 4, 0xFFFFFFFFu, 0xFFFFFFFFu};
}

// One region update entry: region 0 given up, with one disk's record.
std::vector<uint32_t> updatePayload() {
  return {0, 0, 0, 0, 1, 1,                      // status, n, disks
          0, 0xFFFFFFFFu, 8, 0, 8, 0, 0x07000000u, 1, 1, 0,  // the region
          1, 0,                                  // d, zero
          2, 0, 6, 0};                           // its disk's free space
}

// Two inode segments' free counts.
std::vector<uint32_t> iSegmentPayload() { return {2, 0, 0, 5, 0, 0, 0, 1, 7, 0, 0}; }

std::vector<uint32_t> allocBlockPayload() {
  std::vector<uint32_t> p(16, 0);
  p[1] = 1;
  p[3] = 0xFFFFFFFFu;
  p[4] = 8;
  return p;
}

const HostileService allocTypes(
    AllocService, ALLOC_NTYPES,
    {
        {almMsgServerSegments,
         [](const PeerView&) { return uidThen({1, 0, 1, 2, 1, 0, 0, 1, 0, 0, 0, 0, 1, 2, 3}); }},
        {almMsgOwnerDealloc, [](const PeerView&) { return uidThen({0, 0, 0, 1, 1, 8, 0}); }},
        {almMsgDeallocFuncship, [](const PeerView&) { return uidThen({}); }},
        {allocMsgTypeRequestRegion,
         [](const PeerView&) { return oneRecord(allocMsgTypeRequestRegion, regionRequestPayload()); }},
        {allocMsgTypeQueryRegion,
         [](const PeerView&) { return oneRecord(allocMsgTypeQueryRegion, {3, 0, 1, 99}); }},
        {allocMsgTypeUpdateRegion,
         [](const PeerView&) { return oneRecord(allocMsgTypeUpdateRegion, updatePayload()); }},
        {allocMsgTypeRecoverRegion,
         [](const PeerView&) { return oneRecord(allocMsgTypeRecoverRegion, updatePayload()); }},
        {allocMsgTypeRelinquishRegion,
         [](const PeerView&) { return oneRecord(allocMsgTypeRelinquishRegion, updatePayload()); }},
        {allocMsgTypeRequestFreeSpace,
         [](const PeerView&) { return oneRecord(allocMsgTypeRequestFreeSpace, {1, 0}); }},
        {allocMsgTypeRequestOwnership,
         [](const PeerView&) { return oneRecord(allocMsgTypeRequestOwnership, {0, 1}); }},
        {allocMsgTypeUpdateISegment,
         [](const PeerView&) { return oneRecord(allocMsgTypeUpdateISegment, iSegmentPayload()); }},
        {allocMsgTypeBeginRecovery,
         [](const PeerView&) {
           std::vector<uint32_t> p(18, 0);
           p[0] = 1;
           p[4] = 200;
           return oneRecord(allocMsgTypeBeginRecovery, p);
         }},
        {allocMsgTypeReduceRegions,
         [](const PeerView&) { return oneRecord(allocMsgTypeReduceRegions, std::vector<uint32_t>(14, 2)); }},
        {allocMsgTypeRevokeOwnership,
         [](const PeerView&) { return oneRecord(allocMsgTypeRevokeOwnership, {3}); }},
        {allocMsgTypeAllocBlock,
         [](const PeerView&) { return oneRecord(allocMsgTypeAllocBlock, allocBlockPayload()); }},
        {allocMsgTypeDeallocBlock,
         [](const PeerView&) { return oneRecord(allocMsgTypeDeallocBlock, {3, 2, 0, 8, 0, 1, 8, 64}); }},
        {allocMsgTyepFlushDealloc,
         [](const PeerView&) { return oneRecord(allocMsgTypeFlushDealloc, {0x12, 0}); }},
        {allocMsgTypeOpenCursor,
         [](const PeerView&) { return oneRecord(allocMsgTypeOpenCursor, {0xFFFFFFFFu, 0}); }},
        {allocMsgTypeCloseCursor,
         [](const PeerView&) { return oneRecord(allocMsgTypeCloseCursor, {0x10005, 1}); }},
    });

// As steps, for the file system named: the segments a server names, a shipped allocation, a revoke
// from a node that is no manager, a region request to the manager's side,
// a query of a region and of one past the count, a region given up that
// the peer does not own, the ownership of a region past the count, inode
// segments' counts, a close of a cursor the
// manager never gave, the uid alone cut short, and
// a file system no node knows.
const HostileStepList allocSteps({
    {"allocsegments", AllocService, almMsgServerSegments,
     [](const PeerView&, int64_t fsId) { return uidThen({1, 0, 1, 2, 1, 0, 0, 1, 0, 0, 0, 0, 1, 2, 3}, fsId); }},
    {"allocship", AllocService, allocMsgTypeAllocBlock,
     [](const PeerView&, int64_t fsId) { return oneRecord(allocMsgTypeAllocBlock, allocBlockPayload(), fsId); }},
    {"allocrevoke", AllocService, allocMsgTypeRevokeOwnership,
     [](const PeerView&, int64_t fsId) { return oneRecord(allocMsgTypeRevokeOwnership, {3}, fsId); }},
    {"allocregion", AllocService, allocMsgTypeRequestRegion,
     [](const PeerView&, int64_t fsId) { return oneRecord(allocMsgTypeRequestRegion, std::vector<uint32_t>(6, 0), fsId); }},
    {"allocshort", AllocService, allocMsgTypeDeallocBlock,
     [](const PeerView&, int64_t fsId) {
       std::vector<char> b = uidThen({}, fsId);
       b.resize(6);
       return b;
     }},
    {"allocquery", AllocService, allocMsgTypeQueryRegion,
     [](const PeerView&, int64_t fsId) { return oneRecord(allocMsgTypeQueryRegion, {2, 1, 99}, fsId); }},
    {"allocupdate", AllocService, allocMsgTypeRelinquishRegion,
     [](const PeerView&, int64_t fsId) { return oneRecord(allocMsgTypeRelinquishRegion, updatePayload(), fsId); }},
    {"allocowner", AllocService, allocMsgTypeRequestOwnership,
     [](const PeerView&, int64_t fsId) { return oneRecord(allocMsgTypeRequestOwnership, {99999, 0}, fsId); }},
    {"allocisegment", AllocService, allocMsgTypeUpdateISegment,
     [](const PeerView&, int64_t fsId) { return oneRecord(allocMsgTypeUpdateISegment, iSegmentPayload(), fsId); }},
    {"allocclose", AllocService, allocMsgTypeCloseCursor,
     [](const PeerView&, int64_t fsId) { return oneRecord(allocMsgTypeCloseCursor, {0x10005, 0}, fsId); }},
    {"allocunknown", AllocService, allocMsgTypeAllocBlock,
     [](const PeerView&, int64_t) { return oneRecord(allocMsgTypeAllocBlock, allocBlockPayload(), 0x0BAD0BAD0BAD0BADll); }},
});

}  // namespace
