// Service 2 (file-system manager) for the hostile peer: a node's mount
// registration, and the configuration manager's appointment and quiesce,
// each naming fs1; a node's report of failed disks and the manager's
// descriptor update, each for a file system's uid.

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "cfgmgr/cluster/SGMService.h"
#include "cluster/HostileTypes.h"

namespace {

// The words in the peer's own order, then the name with its NUL.
std::vector<char> wordsAndName(std::vector<uint32_t> before, std::vector<uint32_t> after) {
  std::vector<char> b;
  auto put = [&](uint32_t w) {
    const size_t at = b.size();
    b.resize(at + 4);
    memcpy(b.data() + at, &w, 4);
  };
  for (uint32_t w : before) put(w);
  const std::string name = "fs1";
  b.insert(b.end(), name.c_str(), name.c_str() + name.size() + 1);
  for (uint32_t w : after) put(w);
  return b;
}

// A file system's uid (two words as stored), then the words.
std::vector<char> uidAndWords(std::vector<uint32_t> words) {
  std::vector<char> b(8, 0);
  b[0] = 0x0A;
  b[1] = 0x5B;
  for (uint32_t w : words) {
    const size_t at = b.size();
    b.resize(at + 4);
    memcpy(b.data() + at, &w, 4);
  }
  return b;
}

const HostileService sgmTypes(
    SGM_SERVICE, SGM_NTYPES,
    {
        {sgmMsgSGMount, [](const PeerView&) { return wordsAndName({0}, {}); }},
        // An unmount that keeps the log: the manager's list unchanged.
        {sgmMsgSGUmount, [](const PeerView&) { return uidAndWords({0}); }},
        // Not suspended, two disks: slots 0 and 1.
        {sgmMsgSGDiskFailed, [](const PeerView&) { return uidAndWords({0, 2, 0, 1}); }},
        // No update flags, then descriptor bytes that start as a replica's.
        {sgmMsgSGDescUpdate,
         [](const PeerView&) { return uidAndWords({0, 0x4F52564Fu, 1, 0, 64}); }},
        {sgmMsgManage, [](const PeerView&) { return wordsAndName({2}, {1}); }},
        {sgmMsgQuiesce, [](const PeerView&) { return wordsAndName({}, {}); }},
        // A token recovery phase: block, one failed node.
        {sgmMsgExeTMPhase, [](const PeerView&) { return uidAndWords({0, 1, 1}); }},
    });

// Token recovery phases in the domain of the file system whose id is fsId
// (word 0 in the high half, as its dump shows it), from the peer: a block,
// which only the manager may send; phase 3, which is no manager's; a
// transfer to a server other than the sender.
std::vector<char> tmPhase(int64_t fsId, uint32_t phase, std::vector<uint32_t> nodes) {
  std::vector<char> b(8);
  const uint32_t w0 = htonl(uint32_t(uint64_t(fsId) >> 32)), w1 = htonl(uint32_t(fsId));
  memcpy(b.data(), &w0, 4);
  memcpy(b.data() + 4, &w1, 4);
  std::vector<uint32_t> words = {phase, uint32_t(nodes.size())};
  words.insert(words.end(), nodes.begin(), nodes.end());
  for (uint32_t w : words) {
    const size_t at = b.size();
    b.resize(at + 4);
    memcpy(b.data() + at, &w, 4);
  }
  return b;
}

const HostileStepList sgmSteps({
    // The peer registered as mounting fs1 with its manager.
    {"sgmount", SGM_SERVICE, sgmMsgSGMount, [](const PeerView&, int64_t) { return wordsAndName({0}, {}); }},
    {"tmphase0", SGM_SERVICE, sgmMsgExeTMPhase,
     [](const PeerView&, int64_t fsId) { return tmPhase(fsId, 0, {1}); }},
    {"tmphase3", SGM_SERVICE, sgmMsgExeTMPhase,
     [](const PeerView&, int64_t fsId) { return tmPhase(fsId, 3, {1}); }},
    {"tmphase6", SGM_SERVICE, sgmMsgExeTMPhase,
     [](const PeerView&, int64_t fsId) { return tmPhase(fsId, 6, {}); }},
    {"tmtransferother", SGM_SERVICE, sgmMsgExeTMPhase,
     [](const PeerView&, int64_t fsId) { return tmPhase(fsId, 2, {1}); }},
});

}  // namespace
