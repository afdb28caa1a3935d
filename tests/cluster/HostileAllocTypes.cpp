// Service 8 (the allocation service) for the hostile peer: for fs1's uid,
// the segment-ownership messages 0 to 2 and, in one record each, the
// manager's orders 11 to 13, the shipped allocation and frees 14 and 15
// and the flush of queued frees 18. The peer is neither manager nor a node
// that mounts fs1, so each is refused or answered, never carried out.

#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "cluster/HostileTypes.h"
#include "fs/allocmgr/AlmMsgs.h"
#include "fs/allocmgr/AllocService.h"

namespace {

constexpr int64_t Fs1Id = 0x0A5B000000000001ll;

// The uid, then bytes words (in this host's order) after it.
std::vector<char> uidThen(std::vector<uint32_t> words) {
  std::vector<char> b(8 + 4 * words.size(), 0);
  const uint32_t uid[2] = {htonl(uint32_t(uint64_t(Fs1Id) >> 32)), htonl(uint32_t(Fs1Id))};
  memcpy(b.data(), uid, 8);
  memcpy(b.data() + 8, words.data(), 4 * words.size());
  return b;
}

// One record of type t: header (type, length, AMTime 1) and payload words.
std::vector<char> oneRecord(uint32_t t, std::vector<uint32_t> payload) {
  std::vector<uint32_t> w = {t, uint32_t(16 + 4 * payload.size()), 1, 0};
  w.insert(w.end(), payload.begin(), payload.end());
  return uidThen(w);
}

const HostileService allocTypes(
    AllocService, ALLOC_NTYPES,
    {
        {almMsgServerSegments,
         [](const PeerView&) { return uidThen({1, 0, 1, 2, 1, 0, 0, 1, 0, 0, 0, 0, 1, 2, 3}); }},
        {almMsgOwnerDealloc, [](const PeerView&) { return uidThen({0, 0, 0, 1, 1, 8, 0}); }},
        {almMsgDeallocFuncship, [](const PeerView&) { return uidThen({}); }},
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
         [](const PeerView&) {
           std::vector<uint32_t> p(16, 0);
           p[1] = 1;
           p[3] = 0xFFFFFFFFu;
           p[4] = 8;
           return oneRecord(allocMsgTypeAllocBlock, p);
         }},
        {allocMsgTypeDeallocBlock,
         [](const PeerView&) { return oneRecord(allocMsgTypeDeallocBlock, {3, 2, 0, 8, 0, 1, 8, 64}); }},
        {allocMsgTyepFlushDealloc,
         [](const PeerView&) { return oneRecord(allocMsgTypeFlushDealloc, {0x12, 0}); }},
    });

}  // namespace
