// The checks a join message passes before it changes anything: the group's
// cluster id, the node records' clusters and the record lengths. A local
// cluster admits nodes of other clusters only as such; a remote cluster's
// group is of another cluster than this one, and always of the same one.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cluster/CCMsgs.h"
#include "cfgmgr/cluster/ClusterMgmt.h"
#include "cfgmgr/cluster/DiskLease.h"
#include "classes/zvcomm/RpcContext.h"

namespace {

constexpr uint64_t HomeId = 4242, OtherId = 77;

struct Rec {
  uint64_t id;
  uint32_t flags;
  uint32_t index = 0;  // the record's node index; 0: its place in the list, from 1
  uint32_t ip = 0;     // host-order address; 0: one of its own
};

// A phase-0 message of a group of `groupId` listing one node per record,
// with one cluster record per id in `clusters`.
std::vector<char> phase0(uint64_t groupId, const std::vector<uint64_t>& clusters,
                         const std::vector<Rec>& nodes) {
  GroupChange gc{};
  gc.phase = 0;
  gc.nChange = int32_t(nodes.size());
  char settings[64] = {};
  wr32(settings, uint32_t(groupId >> 32));
  wr32(settings + 4, uint32_t(groupId));
  wr32(settings + 16, 35);  // leaseDuration, leaseRecoveryWait, leaseDMSTimeout
  wr32(settings + 20, 35);
  wr32(settings + 24, uint32_t(-1));
  memcpy(settings + SETTINGS_FIXED + 1, "EMPTY", 5);
  const uint32_t l1 = 40;
  std::vector<char> crecs;
  for (uint64_t id : clusters) {
    char rec[CLUSTER_REC_FIXED + 68];
    const int n = encodeClusterRec(rec, id, 1191, id == HomeId ? "home" : "other");
    crecs.insert(crecs.end(), rec, rec + n);
  }
  std::vector<char> nrecs;
  for (size_t i = 0; i < nodes.size(); i++) {
    NodeInfo ni;
    ni.iaddr = IpAddr(htonl(nodes[i].ip != 0 ? nodes[i].ip : 0x0A000010u + uint32_t(i)));
    ni.clusterId = nodes[i].id;
    ni.nodeNumber = int32_t(i + 5);
    snprintf(ni.name, sizeof ni.name, "n%zu", i);
    char rec[256];
    const int n = encodeNodeRec(rec, &ni, NodeAddr(nodes[i].index != 0 ? nodes[i].index : uint32_t(i + 1)),
                                nodes[i].flags);
    nrecs.insert(nrecs.end(), rec, rec + n);
  }
  std::vector<char> m(reinterpret_cast<char*>(&gc), reinterpret_cast<char*>(&gc) + sizeof gc);
  // resize and memcpy, not insert: GCC 12 warns falsely on inserting a few bytes.
  auto piece = [&m](const char* p, uint32_t n) {
    const size_t at = m.size();
    m.resize(at + 4 + n);
    memcpy(m.data() + at, &n, 4);
    if (n != 0) memcpy(m.data() + at + 4, p, n);
  };
  piece(settings, l1);
  piece(crecs.data(), uint32_t(crecs.size()));
  piece(nrecs.data(), uint32_t(nrecs.size()));
  return m;
}

class JoinRecordChecks : public testing::Test {
 protected:
  void SetUp() override {
    local.initLocks();
    local.clusterIndex = 0;
    local.clusterId = HomeId;
    snprintf(local.clusterName, sizeof local.clusterName, "home");
    remote.initLocks();
    remote.clusterIndex = 1;
    snprintf(remote.clusterName, sizeof remote.clusterName, "other");
    ClusterTablePP[0] = &local;
    ClusterTablePP[1] = &remote;
    nClusters = 2;
    myClusterCfg = &local;
  }
  void TearDown() override {
    ClusterTablePP[0] = ClusterTablePP[1] = nullptr;
    nClusters = 0;
    myClusterCfg = nullptr;
  }
  // The listed leader: node number 5 at index 9.
  NodeInfo* addLeader() {
    NodeInfo* leader = local.addNode(NodeAddr(9u), IpAddr(htonl(0x0A000009u)), "leader");
    leader->nodeNumber = 5;
    leader->local = 1;
    return leader;
  }
  // The leader's join of one local node, with its ballot <5:1>, from sender.
  Errno joinFrom(uint32_t sender) {
    std::vector<char> m = phase0(HomeId, {HomeId}, {{HomeId, JNIF_LOCAL}});
    reinterpret_cast<GroupChange*>(m.data())->ballot = BallotNum{5, 1};
    RpcContext ctx;
    ctx.ccP = &local;
    ctx.hdr.msg_len = uint32_t(m.size());
    ctx.hdr.sender_addr = sender;
    ctx.nodeChar.clusterIndex = 0;
    return ClusterConfiguration::CCHandleGroupJoinPhase0(&ctx, m.data());
  }
  Errno handle(ClusterConfiguration* cc, std::vector<char> m) {
    RpcContext ctx;
    ctx.ccP = cc;
    ctx.hdr.msg_len = uint32_t(m.size());
    ctx.nodeChar.clusterIndex = cc->clusterIndex;
    return ClusterConfiguration::CCHandleGroupJoinPhase0(&ctx, m.data());
  }
  ClusterConfiguration local, remote;
};

TEST_F(JoinRecordChecks, RefusedBeforeAnythingChanges) {
  constexpr uint32_t L = JNIF_LOCAL;
  struct Case {
    const char* what;
    ClusterConfiguration* cc;
    uint64_t learntId;  // the remote cluster's id as this node knows it
    uint64_t groupId;
    std::vector<uint64_t> clusters;
    std::vector<Rec> nodes;
  } cases[] = {
      {"another cluster's group in the local cluster", &local, 0, OtherId, {OtherId}, {{OtherId, L}}},
      {"a listed node of another cluster's id", &local, 0, HomeId, {HomeId}, {{OtherId, L}}},
      {"a foreign node of no cluster the message names", &local, 0, HomeId, {HomeId}, {{OtherId, 0}}},
      {"a foreign node with the group's own id", &local, 0, HomeId, {HomeId}, {{HomeId, 0}}},
      {"a remote group with this cluster's id", &remote, 0, HomeId, {HomeId}, {{HomeId, L}}},
      {"a remote group without an id", &remote, 0, 0, {0}, {{0, L}}},
      {"a remote group other than the one joined", &remote, OtherId, OtherId + 1, {OtherId + 1},
       {{OtherId + 1, L}}},
  };
  for (const Case& c : cases) {
    remote.clusterId = c.learntId;
    EXPECT_EQ(handle(c.cc, phase0(c.groupId, c.clusters, c.nodes)), Errno(215)) << c.what;
    EXPECT_EQ(local.nodeList, nullptr) << c.what;
    EXPECT_EQ(remote.nodeList, nullptr) << c.what;
    EXPECT_EQ(remote.clusterId, c.learntId) << c.what;
  }
}

TEST_F(JoinRecordChecks, MalformedRecordsAreRefusedWith22) {
  std::vector<char> m = phase0(HomeId, {HomeId, OtherId}, {{HomeId, JNIF_LOCAL}, {OtherId, 0}});
  // The second cluster record claims more bytes than its piece holds.
  const size_t crecAt = sizeof(GroupChange) + 4 + 40 + 4;
  uint32_t first;
  memcpy(&first, m.data() + crecAt, 4);
  wr32(m.data() + crecAt + first, 4096);
  EXPECT_EQ(handle(&local, m), E_INVAL);
  // A node count beyond the records sent.
  m = phase0(HomeId, {HomeId}, {{HomeId, JNIF_LOCAL}});
  reinterpret_cast<GroupChange*>(m.data())->nChange = 3;
  EXPECT_EQ(handle(&local, m), E_INVAL);
  EXPECT_EQ(local.nodeList, nullptr);
}

// A message that claims a phase the records are not for, or gives one index
// or one address to two nodes, is refused before anything changes.
TEST_F(JoinRecordChecks, RecordsThatContradictThemselvesAreRefused) {
  constexpr uint32_t L = JNIF_LOCAL;
  std::vector<char> m = phase0(HomeId, {HomeId}, {{HomeId, L}});
  for (int32_t phase : {1, 2, 4, -1, INT32_MAX}) {
    reinterpret_cast<GroupChange*>(m.data())->phase = phase;
    EXPECT_EQ(handle(&local, m), E_INVAL) << "phase " << phase;
  }
  struct Case {
    const char* what;
    std::vector<Rec> nodes;
  } cases[] = {
      {"one index, two addresses", {{HomeId, L, 3}, {HomeId, L, 3}}},
      {"one address, two indexes", {{HomeId, L, 3, 0x0A000020u}, {HomeId, L, 4, 0x0A000020u}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(handle(&local, phase0(HomeId, {HomeId}, c.nodes)), E_INVAL) << c.what;
    EXPECT_EQ(local.nodeList, nullptr) << c.what;
  }
}

// Nodes this configuration does not know take provisional slots; once all
// are held, the leader's join is refused with 12 and this node goes on.
TEST_F(JoinRecordChecks, AJoinBeyondTheFreeSlotsIsRefused) {
  NodeInfo* leader = addLeader();
  NodeInfo held;
  for (auto& slot : local.newNodesPP) slot = &held;
  MyLeaseState lease(0);
  lease.setLeaseCfg(true, 7, 9, -1);
  local.leaseState = &lease;
  EXPECT_EQ(joinFrom(9), E_NOMEM);
  EXPECT_EQ(local.nNodes, 1);
  EXPECT_EQ(local.nodeList, leader);
  // Nor did it take the group's settings or clusters.
  EXPECT_EQ(lease.t.leaseDuration, 7);
  EXPECT_EQ(lease.t.recoveryWait, 9);
  EXPECT_EQ(lease.joinLeaseTime, TickTime());
  EXPECT_EQ(local.clusterInfoList.find(HomeId), nullptr);
  local.leaseState = nullptr;
  for (auto& slot : local.newNodesPP) slot = nullptr;
}

// A member while a recovery is in its second phase: a join from a node its
// ballot does not name is refused at once, not held off with the leader's.
TEST_F(JoinRecordChecks, AJoinOfAnotherNodeIsRefusedBeforeItWaitsForARecovery) {
  addLeader();
  NodeInfo* other = local.addNode(NodeAddr(8u), IpAddr(htonl(0x0A000008u)), "other");
  other->nodeNumber = 6;
  other->local = 1;
  local.joined = true;
  const auto saved = fsClusterHooks.phase2RecoveryPending;
  fsClusterHooks.phase2RecoveryPending = [](ClusterConfiguration*) { return true; };
  EXPECT_EQ(joinFrom(8), E_NOT_LEADER);
  fsClusterHooks.phase2RecoveryPending = saved;
  local.joined = false;
}

}  // namespace
