// A file's inode flag forced on a node of a cluster that is not the file's
// metanode while no node is: it takes the metanode role and rewrites the
// flag byte of the stored record itself, which every node then reads.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "cluster/Fs1ClusterTest.h"

namespace {

class ClusterInodeWriteTest : public Fs1ClusterTest {
 protected:
  void SetUp() override {
    RealClusterTest::SetUp();
    if (IsSkipped()) return;
    startWithFs1(3, 3);
  }
  std::string inodewrite(int node, const std::vector<std::string>& ops) {
    std::vector<std::string> args{"test", "inodewrite", "fs1", "50"};
    args.insert(args.end(), ops.begin(), ops.end());
    return vlexadm(node, args);
  }
};

TEST_F(ClusterInodeWriteTest, WithNoMetanodeTheNodeBecomesItAndForcesTheFlagByte) {
  const std::string out = inodewrite(1, {"init", "1", "mnode", "flag", "0x02", "mnode", "disk"});
  const size_t forced = out.find("flag 0x02: err 0 cached 0x08 assigned 0x02 committed 0x02");
  ASSERT_NE(forced, std::string::npos) << out;
  EXPECT_LT(out.find("mnode: not mnode\n"), forced) << out;
  EXPECT_NE(out.find("mnode: becoming mnode\n", forced), std::string::npos) << out;
  // The stored record, of the generation the file system gave inode 50.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("disk: err 0 gen (0x[0-9A-Fa-f]{8}) flags 0x08 "))) << out;
  // Another node reads the forced flag from disk.
  const std::string other = inodewrite(2, {"disk"});
  EXPECT_NE(other.find("disk: err 0 gen " + m[1].str() + " flags 0x08 "), std::string::npos) << other;
}

}  // namespace
