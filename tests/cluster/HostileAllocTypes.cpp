// Service 8 (the allocation service) for the hostile peer: for fs1's uid,
// the segment-ownership messages 0 to 2 and, in one record each, the
// requests to the manager 3 to 10, the manager's orders 11 to 13, the
// shipped allocation and frees 14 and 15, the flush of queued frees 18 and
// the cursor messages 16 and 17 to the manager. The peer is neither manager
// nor a node that mounts fs1: the orders are refused, its requests answered
// as any node's.
//
// Its loops, after --join: "allocshiploop" ships COUNT allocations of one
// full block, one after another and on each disk in turn, and frees what
// it was given with shipped frees (message 15) outside the timed replies,
// every FreeBatch blocks and at the end: "ops N answered A allocated B
// freed F refused R" (B the replies that carried an address; R those that
// did not, the first one's error after them). "allocpingloop" sends COUNT
// messages 14 carrying the uid alone, the baseline beside it: the same
// handler finds the file system, its map's client and the sender up and
// answers with an empty reply at once, so that the two differ only by the
// allocation record's work: "ops N replies R". The ship loop needs --alloc-map,
// the block map's geometry as the descriptor holds it: "TYPE,REGIONS,SPB,
// SPS" (0 scatter or 1 cluster, the regions, subblocks per block, sectors
// per subblock), then "BITS,ALIGN" for each disk (its bits per region and
// its sectors past the device boundary).

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "classes/zvcomm/ZvcMsgHeader.h"
#include "cluster/HostileTypes.h"
#include "fs/fsDiskAddr.h"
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

// ---- The loops.

struct MapGeometry {
  int64_t type = -1, regions = 0, spb = 0, sps = 0;
  std::vector<std::pair<int64_t, int64_t>> disks;  // bits per region, alignment sectors
};

bool parseGeometry(const std::string& text, MapGeometry* g) {
  std::vector<int64_t> n;
  for (const char* p = text.c_str(); *p != '\0';) {
    char* e = nullptr;
    n.push_back(strtoll(p, &e, 10));
    if (e == p || (*e != ',' && *e != '\0')) return false;
    p = *e == ',' ? e + 1 : e;
  }
  if (n.size() < 6 || n.size() % 2 != 0) return false;
  g->type = n[0];
  g->regions = n[1];
  g->spb = n[2];
  g->sps = n[3];
  for (size_t k = 4; k < n.size(); k += 2) g->disks.push_back({n[k], n[k + 1]});
  return (g->type == 0 || g->type == 1) && g->regions > 0 && g->spb > 0 && g->spb <= 1024 &&
         g->sps > 0;
}

// The region of sector on disk index d and the subblock in that region, as
// the map's layout converts them (fs/AllocMapLayout.h), from the geometry
// alone.
bool regionOf(const MapGeometry& g, int d, uint64_t sector, uint32_t* region, uint32_t* subblock) {
  if (d < 0 || size_t(d) >= g.disks.size()) return false;
  const int64_t t = (int64_t(sector) + g.disks[size_t(d)].second) / g.sps, block = t / g.spb;
  const int64_t per = g.type == 0 ? g.regions : g.disks[size_t(d)].first / g.spb;
  if (per <= 0) return false;
  *region = uint32_t(g.type == 0 ? block % per : block / per);
  *subblock = uint32_t((g.type == 0 ? block / per : block % per) * g.spb + t % g.spb);
  return true;
}

// Blocks shipped before the peer frees them: few enough that the owner's
// regions keep space, as many as one free record of a region holds.
constexpr long FreeBatch = AllocMaxDeallocElems;

int32_t wordAt(const std::vector<char>& b, size_t at) {
  int32_t w = 0;
  memcpy(&w, b.data() + at, 4);
  return w;
}

std::string shipLoop(const PeerView& v, int64_t fsId, long count, const HostileRoundTrip& send) {
  MapGeometry g;
  if (!parseGeometry(v.allocMap, &g)) return "no --alloc-map";
  // Each on the next disk in turn, as a file's blocks are striped.
  std::vector<std::vector<char>> requests;
  for (size_t d = 0; d < g.disks.size(); d++) {
    std::vector<uint32_t> p = allocBlockPayload();
    p[3] = uint32_t(d);
    p[4] = uint32_t(g.spb);
    requests.push_back(oneRecord(allocMsgTypeAllocBlock, p, fsId));
  }
  long answered = 0, allocated = 0, freed = 0, refused = 0;
  int32_t firstError = 0;  // the first refused record's
  std::map<uint32_t, std::vector<uint32_t>> held;  // region: its elements' words
  bool lost = false;
  // Every held block freed, one region's record per message.
  auto freeHeld = [&] {
    for (auto& [region, elems] : held)
      for (size_t at = 0; at < elems.size() && !lost; at += 3 * AllocMaxDeallocElems) {
        const size_t n = std::min(elems.size() - at, size_t(3 * AllocMaxDeallocElems)) / 3;
        std::vector<uint32_t> w = {region, uint32_t(n)};
        w.insert(w.end(), elems.begin() + long(at), elems.begin() + long(at + 3 * n));
        uint8_t type = 0;
        std::vector<char> reply;
        const std::vector<char> record = oneRecord(allocMsgTypeDeallocBlock, w, fsId);
        if (!send(AllocService, allocMsgTypeDeallocBlock, record, false, &type, &reply)) {
          lost = true;
          break;
        }
        if (type == MSGT_REPLY && reply.size() >= sizeof(allocReplyGeneric) &&
            wordAt(reply, 16) == 0)
          freed += long(n);
      }
    held.clear();
  };
  for (long i = 0; i < count && !lost; i++) {
    uint8_t type = 0;
    std::vector<char> reply;
    const std::vector<char>& request = requests[size_t(i) % requests.size()];
    if (!send(AllocService, allocMsgTypeAllocBlock, request, true, &type, &reply)) {
      lost = true;
      break;
    }
    uint32_t region = 0, subblock = 0;
    DiskAddr96 a{};
    const bool whole = type == MSGT_REPLY && reply.size() >= sizeof(allocReplyAllocBlock);
    if (whole) {
      answered++;
      memcpy(a.b, reply.data() + offsetof(allocReplyAllocBlock, addr), sizeof a.b);
    }
    if (whole && wordAt(reply, 16) == 0 && !a.isSpecial() && a.getDiskNum() >= 1 &&
        regionOf(g, a.getDiskNum() - 1, a.getSector(), &region, &subblock)) {
      allocated++;
      std::vector<uint32_t>& elems = held[region];
      elems.insert(elems.end(), {uint32_t(a.getDiskNum() - 1), uint32_t(g.spb), subblock});
    } else {
      if (refused++ == 0) firstError = whole ? wordAt(reply, 16) : -1;
    }
    if ((i + 1) % FreeBatch == 0) freeHeld();
  }
  freeHeld();
  return "ops " + std::to_string(count) + " answered " + std::to_string(answered) + " allocated " +
         std::to_string(allocated) + " freed " + std::to_string(freed) + " refused " +
         std::to_string(refused) +
         (refused > 0 ? " first error " + std::to_string(firstError) : "") +
         (lost ? " connection lost" : "");
}

std::string pingLoop(const PeerView&, int64_t fsId, long count, const HostileRoundTrip& send) {
  const std::vector<char> request = uidThen({}, fsId);
  long replies = 0;
  for (long i = 0; i < count; i++) {
    uint8_t type = 0;
    std::vector<char> reply;
    if (!send(AllocService, allocMsgTypeAllocBlock, request, true, &type, &reply)) break;
    if (type == MSGT_REPLY && reply.empty()) replies++;
  }
  return "ops " + std::to_string(count) + " replies " + std::to_string(replies);
}

const HostileLoopList allocLoops({{"allocshiploop", shipLoop}, {"allocpingloop", pingLoop}});

}  // namespace
