// A file's inode on real nodes: the root's inode read on one node, read
// again after a steal into the stat cache (whose entry keeps no header
// under the read's ro token), then read on
// another node, which finds the first the metanode, is refused the inode
// (no metanode service carries it) and takes the role over; a steal
// without the stat cache read from disk; a damaged replica read from the
// other, and both refused.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "cluster/Fs1ClusterTest.h"
#include "fs/InodeFormat.h"
#include "fs/inodcksm.h"
#include "tests/fs/InodeReplicas.h"

namespace {

constexpr int InodeSize = 512;
constexpr int RootInode = 3;

using inodereplicas::Replica;

class ClusterInodeReadTest : public Fs1ClusterTest {
 protected:
  void SetUp() override {
    RealClusterTest::SetUp();
    if (IsSkipped()) return;
    startWithFs1(3, 3);
  }
  std::string inode(int node) { return vlexadm(node, {"test", "inode fs1 3"}); }
  std::string steal(int node, bool statCache) {
    return vlexadm(node, {"test", statCache ? "steal fs1 3 statcache" : "steal fs1 3"});
  }
  // The root's record on the replicas of the inode file's block 0, as
  // node 3 shows the file while a held token keeps fs1 in use there.
  std::vector<Replica> rootReplicas() {
    const std::string held = vlexadm(2, {"test", "token fs1 7 xw hold"});
    EXPECT_NE(held.find("err 0"), std::string::npos) << held;
    EXPECT_NE(vlexadm(2, {"test", "openfs", "fs1"}).find("openfs fs1: err 0\n"), std::string::npos);
    return inodereplicas::inodeFileBlock0(vlexadm(2, {"dump", "llfile"}),
                                          [this](int k) { return disks_[size_t(k - 1)]; }, RootInode);
  }
  static std::string get(const Replica& r) { return inodereplicas::get(r, InodeSize); }
  static void put(const Replica& r, const std::string& s) { inodereplicas::put(r, s); }
};

TEST_F(ClusterInodeReadTest, TheRootInodeIsReadOnEachNodeAndFromTheStatCache) {
  const char* root = "  replicas metadata 2/2 data 2/2 mode 040755 nlink 2 gen 0x00000001\n";
  std::string out = inode(1);
  EXPECT_NE(out.find("inode 3: err 0 from inode file\n"), std::string::npos) << out << oc.log(1);
  EXPECT_NE(out.find(root), std::string::npos) << out;
  // The root's block, on two disks.
  const size_t at = out.find("  pointers ");
  const std::string pointers = at == std::string::npos ? "" : out.substr(at, out.find('\n', at) + 1 - at);
  EXPECT_TRUE(std::regex_match(pointers, std::regex("  pointers \\d+:\\d+ \\d+:\\d+ NULL NULL\n"))) << out;
  // The read's ro token does not keep attributes stable on a cluster: the
  // stat-cache entry keeps no header, and the inode is read again, with its
  // pointers.
  EXPECT_NE(steal(1, true).find("StealOpenFile returns 0."), std::string::npos);
  out = inode(1);
  EXPECT_NE(out.find("inode 3: err 0 from inode file\n"), std::string::npos) << out << oc.log(1);
  EXPECT_NE(out.find(pointers), std::string::npos) << out;
  // Node 1 is the metanode; node 2 is refused by it, takes the role and
  // reads the inode with its pointers.
  out = inode(2);
  EXPECT_NE(out.find("inode 3: err 0 from inode file\n"), std::string::npos) << out << oc.log(2);
  EXPECT_NE(out.find(root), std::string::npos) << out;
  EXPECT_NE(out.find(pointers), std::string::npos) << out;
  // Out of the cache altogether: read again.
  EXPECT_NE(steal(2, false).find("StealOpenFile returns 0."), std::string::npos);
  out = inode(2);
  EXPECT_NE(out.find("inode 3: err 0 from inode file\n"), std::string::npos) << out;
  for (int i = 0; i < 3; i++) EXPECT_TRUE(OrvoCluster::ready(fx, i)) << oc.log(i);
}

TEST_F(ClusterInodeReadTest, ADamagedReplicaIsReadFromTheOtherAndBothAreRefused) {
  const auto reps = rootReplicas();
  ASSERT_EQ(reps.size(), 2u);
  const std::string good[2] = {get(reps[0]), get(reps[1])};
  for (int both = 0; both < 2; both++) {
    for (int k = 0; k <= both; k++) {
      std::string s = good[k];
      s[70] ^= 0x5A;  // the mode: the checksum no longer holds
      put(reps[size_t(k)], s);
    }
    EXPECT_NE(steal(0, false).find("StealOpenFile returns 0."), std::string::npos);
    const std::string out = inode(0);
    EXPECT_NE(out.find(both ? "inode 3: err 214 from no source\n" : "inode 3: err 0 from inode file\n"),
              std::string::npos)
        << out << oc.log(0);
    for (int k = 0; k < 2; k++) put(reps[size_t(k)], good[k]);
  }
  EXPECT_NE(inode(0).find("inode 3: err 0 from inode file\n"), std::string::npos);
  EXPECT_TRUE(OrvoCluster::ready(fx, 0)) << oc.log(0);
}

}  // namespace
