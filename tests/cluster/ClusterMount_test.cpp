// fs1 mounted through FUSE on every node of a real cluster, by the mount
// call of each node's device (mountcall): the statistics of the mount
// point (statfs, as df reads them) show the same file system on each node, the unmount ends each mount, and a node
// killed while mounted leaves the other nodes' mounts serving.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/cluster/Fs1ClusterTest.h"

namespace {

constexpr int Nodes = 3;
const char* const Point = "/tmp/fs1";

class ClusterMountTest : public Fs1ClusterTest {
 protected:
  // The layout tool's fs1, with a log group ready for each node: of the
  // three log files zvcrfs makes, the first node to mount takes two and the
  // second the last, and the third finds none (224, which the mount call
  // gives as 116).
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(startWithLaidOutFs1(Nodes, 3)); }

  std::string mountcall(int node, const std::vector<std::string>& args, int* rc) {
    std::vector<std::string> argv = {std::string(ORVO_BUILD_DIR) + "/tests/cluster/mountcall"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    *rc = fx.runInNode(node, argv, &out);
    return out;
  }
  int mountFs1(int node) {
    int rc = -1;
    std::string out;
    if (fx.runInNode(node, {"/bin/mkdir", "-p", Point}, &out) != 0) return -2;
    out = mountcall(node, {"mount", "/dev/fs1", Point}, &rc);
    EXPECT_NE(out.find("mount: rc " + std::to_string(rc)), std::string::npos) << out;
    return rc;
  }
  int unmountFs1(int node) {
    int rc = -1;
    (void)mountcall(node, {"unmount", Point}, &rc);
    return rc;
  }
  // The statistics of the mount point in node, as "stat -f" reads them
  // (statfs alone): "blocks free available block-size inodes", or "" when
  // the call fails.
  std::string dfLine(int node) {
    dfOut = "";
    if (fx.runInNode(node, {"/usr/bin/stat", "-f", "-c", "%b %f %a %S %c", Point}, &dfOut) != 0)
      return "";
    std::smatch m;
    if (!std::regex_search(dfOut, m, std::regex("^(\\d+ \\d+ \\d+ \\d+ \\d+)\n"))) return "";
    return m[1].str();
  }
  std::string dfOut;  // the output of the latest dfLine
};

TEST_F(ClusterMountTest, EveryNodeMountsFs1ItsStatisticsShowItAndTheUnmountEndsEach) {
  for (int i = 0; i < Nodes; i++) ASSERT_EQ(mountFs1(i), 0) << oc.log(i);
  const std::string first = dfLine(0);
  ASSERT_NE(first, "") << dfOut << oc.log(0);
  // fs1's 256 KiB blocks, as the layout tool makes them.
  EXPECT_NE(first.find(" 262144 "), std::string::npos) << first;
  for (int i = 1; i < Nodes; i++) EXPECT_EQ(dfLine(i), first) << oc.log(i);
  for (int i = 0; i < Nodes; i++) {
    EXPECT_EQ(unmountFs1(i), 0) << oc.log(i);
    EXPECT_EQ(dfLine(i).find(" 262144 "), std::string::npos) << dfOut;
  }
}

TEST_F(ClusterMountTest, ANodeKilledWhileMountedLeavesTheOthersMountsServing) {
  for (int i = 0; i < Nodes; i++) ASSERT_EQ(mountFs1(i), 0) << oc.log(i);
  const std::string first = dfLine(0);
  ASSERT_NE(first, "") << dfOut << oc.log(0);
  ASSERT_EQ(fx.killNode(Nodes - 1), E_OK);
  for (int i = 0; i < Nodes - 1; i++) EXPECT_EQ(dfLine(i), first) << oc.log(i);
  for (int i = 0; i < Nodes - 1; i++) EXPECT_EQ(unmountFs1(i), 0) << oc.log(i);
}

}  // namespace
