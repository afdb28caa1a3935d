// The client's choice of server and its retries, with the sends replaced by
// a table of what each server answers.

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "cfgmgr/ClusterConfiguration.h"
#include "classes/zvcomm/RpcContext.h"
#include "nsd/NsdClient.h"
#include "nsd/NsdDiskConfig.h"
#include "nsd/NsdServer.h"
#include "tests/support/SyncFixture.h"

namespace {

class NsdClientLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    synctest::syncTestSetUp();
    cc.clusterIndex = 0;
    for (uint32_t i = 1; i <= 3; i++) {
      NodeInfo* ni = cc.addNode(NodeAddr(i), IpAddr(i << 24 | 10u), nullptr);
      ni->status = NodeUp;
    }
    myNodeAddr = NodeAddr(3);
    nsdRetryPauseNs = 1000;
    Errno err;
    cfg = new NsdDiskConfig("disk1", NsdId::fromWords(1, 1), &cc, "", "generic", nullptr, &err);
    cfg->nServers = 2;
    cfg->servers[0] = NodeAddr(1);
    cfg->servers[1] = NodeAddr(2);
    NsdClientDisk::classInit();
    // The client disk keeps a hold of its own.
    cfg->hold();
    client = new NsdClientDisk(cfg);
  }
  void TearDown() override {
    delete client;
    NsdDiskConfig::release(cfg);
    myNodeAddr = NodeAddr(0xFFFFFFFDu);
    nsdRetryPauseNs = 500000000;
  }
  void setStatus(uint32_t node, NodeStatus s) { cc.addr2NodeInfo(NodeAddr(node))->status = s; }

  ClusterConfiguration cc;
  NsdDiskConfig* cfg = nullptr;
  NsdClientDisk* client = nullptr;
  std::vector<uint32_t> tried;
};

TEST_F(NsdClientLoop, ServerChoiceAndRetries) {
  // Primary before backup.
  EXPECT_EQ(client->attemptLoop(true, [&](NodeAddr s, bool) {
              tried.push_back(s);
              return E_OK;
            }),
            E_OK);
  EXPECT_EQ(tried, (std::vector<uint32_t>{1}));
  EXPECT_EQ(client->activeServer.get().addr, 1u);

  // The active server went down: the first up one in order, the backup.
  setStatus(1, NodeDown);
  tried.clear();
  EXPECT_EQ(client->attemptLoop(true, [&](NodeAddr s, bool) {
              tried.push_back(s);
              return E_OK;
            }),
            E_OK);
  EXPECT_EQ(tried, (std::vector<uint32_t>{2}));
  EXPECT_EQ(client->pauses, 0);

  // A server that fails mid-request (233) is chosen again while it is up:
  // the repeat comes after a pause.
  tried.clear();
  int n = 0;
  EXPECT_EQ(client->attemptLoop(true, [&](NodeAddr s, bool) {
              tried.push_back(s);
              return ++n < 3 ? Errno(E_NODE_FAILED) : E_OK;
            }),
            E_OK);
  EXPECT_EQ(tried, (std::vector<uint32_t>{2, 2, 2}));
  EXPECT_EQ(client->pauses, 2);

  // Other errors are the result at once.
  EXPECT_EQ(client->attemptLoop(true, [&](NodeAddr, bool) { return Errno(E_IO); }), E_IO);

  // 1000 attempts at most, then 19.
  n = 0;
  EXPECT_EQ(client->attemptLoop(true, [&](NodeAddr, bool) {
              n++;
              return Errno(E_NODE_FAILED);
            }),
            E_NODEV);
  EXPECT_EQ(n, NSD_MAX_ATTEMPTS);

  // No server up: 19 without an attempt.
  setStatus(2, NodeDown);
  n = 0;
  EXPECT_EQ(client->attemptLoop(true, [&](NodeAddr, bool) {
              n++;
              return E_OK;
            }),
            E_NODEV);
  EXPECT_EQ(n, 0);
}

TEST_F(NsdClientLoop, ThisNodeAsServerIsTheLocalShortcut) {
  cfg->servers[0] = NodeAddr(3);
  bool local = false;
  EXPECT_EQ(client->attemptLoop(true, [&](NodeAddr, bool l) {
              local = l;
              return E_OK;
            }),
            E_OK);
  EXPECT_TRUE(local);
  EXPECT_EQ(client->messagesSent, 0);
  // GetInfo always goes by message.
  EXPECT_EQ(client->attemptLoop(false, [&](NodeAddr, bool l) {
              local = l;
              return E_OK;
            }),
            E_OK);
  EXPECT_FALSE(local);
}

TEST(NsdServerThreads, WorkersFollowTheServedDisks) {
  struct Case {
    int disks, want;
  };
  for (const Case& c : {Case{5, 15}, Case{20, 32}, Case{1, 8}, Case{0, 8}, Case{11, 32}}) {
    SCOPED_TRACE(c.disks);
    EXPECT_EQ(nsdDesiredThreads(c.disks, 3, 8, 32), c.want);
  }
  // A minimum above the maximum raises the maximum.
  EXPECT_EQ(nsdDesiredThreads(20, 3, 40, 32), 40);
}

}  // namespace
