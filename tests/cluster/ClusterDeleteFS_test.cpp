// zvdelfs on a cluster: while another node has fs1 open (it is on the
// manager's list of the nodes that have it open), the deletion is refused
// and the disks keep their file system; once that node has left the list,
// the deletion overwrites the descriptor sectors of every disk.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "cluster/Fs1ClusterTest.h"

namespace {

constexpr int Nodes = 3;
constexpr int Disks = 3;
constexpr int DescSector = 8;

std::string sectorOf(const std::string& path, int sector) {
  std::string s(512, '\0');
  const int fd = open(path.c_str(), O_RDONLY);
  const bool read = fd >= 0 && pread(fd, s.data(), s.size(), off_t(sector) * 512) == 512;
  if (fd >= 0) close(fd);
  return read ? s : std::string();
}

class ClusterDeleteFSTest : public Fs1ClusterTest {
 protected:
  void SetUp() override {
    RealClusterTest::SetUp();
    if (IsSkipped()) return;
    startWithFs1(Nodes, Disks);
  }
  int zvdelfs(int node, const std::vector<std::string>& args, std::string* out) {
    std::vector<std::string> argv = {std::string(ORVO_BUILD_DIR) + "/cfgmgr/cmds/zvdelfs"};
    argv.insert(argv.end(), args.begin(), args.end());
    return fx.runInNode(node, argv, out);
  }
};

TEST_F(ClusterDeleteFSTest, ANodeThatHasItOpenKeepsItUntilItLeaves) {
  std::string out;
  // A command that names fs1 makes its manager (refused for its arguments).
  ASSERT_EQ(zvdelfs(0, {"fs1", "more"}, &out), 22) << out;
  const int mgr = fs1Manager(Nodes);
  ASSERT_NE(mgr, -1);
  const int other = (mgr + 1) % Nodes;
  const std::string opened = vlexadm(other, {"test", "openfs fs1 for 4"});
  ASSERT_NE(opened.find(": err 0\n"), std::string::npos) << opened << oc.log(other);

  EXPECT_EQ(zvdelfs(0, {"fs1"}, &out), 16) << out;
  EXPECT_NE(out.find("fs1 is still in use.\n"), std::string::npos) << out;
  for (const std::string& d : disks_)
    EXPECT_NE(sectorOf(d, DescSector).rfind("Disk invalidated by ORVO ", 0), 0u) << d;

  EXPECT_NE(vlexadm(other, {"test", "closefs fs1"}).find("closefs fs1: err 0"), std::string::npos);
  EXPECT_EQ(zvdelfs(0, {"fs1"}, &out), 0) << out;
  EXPECT_NE(out.find("Completed deletion of file system fs1.\n"), std::string::npos) << out;
  for (const std::string& d : disks_)
    EXPECT_EQ(sectorOf(d, DescSector).rfind("Disk invalidated by ORVO ", 0), 0u) << d;
}

}  // namespace
