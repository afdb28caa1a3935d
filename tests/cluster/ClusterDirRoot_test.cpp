// fs1's root directory on real nodes: block 0 of inode 3, as the layout tool
// formats it, read on every node through its own buffer cache, holds exactly
// "..", naming the root itself (inode 3, generation 1); the name looked up
// on every node as internal callers look names up, and a name it lacks.

#include <gtest/gtest.h>

#include <string>

#include "cluster/Fs1ClusterTest.h"

namespace {

class ClusterDirRootTest : public Fs1ClusterTest {
 protected:
  void SetUp() override {
    RealClusterTest::SetUp();
    if (IsSkipped()) return;
    startWithFs1(3, 3);
  }
};

TEST_F(ClusterDirRootTest, EveryNodeReadsTheRootsFirstBlock) {
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    const std::string read = vlexadm(i, {"test", "dir fs1 3 read 0"});
    EXPECT_EQ(read, "read 0: err 0 level 0 entries 1\n  \"..\" inode 3 gen 1 snap 0\n") << oc.log(i);
    EXPECT_EQ(vlexadm(i, {"test", "dir fs1 3 lookup .. lookup absent"}),
              "lookup ..: err 0 inode 3 gen 1 snap 0\nlookup absent: err 2\n")
        << oc.log(i);
  }
  for (int i = 0; i < 3; i++) EXPECT_TRUE(OrvoCluster::ready(fx, i)) << oc.log(i);
}

}  // namespace
