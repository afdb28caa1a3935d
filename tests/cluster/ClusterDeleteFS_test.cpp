// zvdelfs on a cluster: while another node has fs1 open (it is on the
// manager's list of the nodes that have it open), by a command's open or
// by a mount, the deletion is refused and the disks keep their file
// system; once that node has left the list (closed, unmounted), the
// deletion overwrites the descriptor sectors of every disk.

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

// How the other node holds fs1 and lets it go.
enum class Hold { Opened, Mounted };

struct HoldCase {
  const char* name;
  Hold hold;
};

const HoldCase HoldCases[] = {{"Opened", Hold::Opened}, {"Mounted", Hold::Mounted}};

const char* const Point = "/tmp/fs1";

class ClusterDeleteFSTest : public Fs1ClusterTest, public ::testing::WithParamInterface<HoldCase> {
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

TEST_P(ClusterDeleteFSTest, ANodeThatHasItOpenKeepsItUntilItLeaves) {
  std::string out;
  // A command that names fs1 makes its manager (refused for its arguments).
  ASSERT_EQ(zvdelfs(0, {"fs1", "more"}, &out), 22) << out;
  const int mgr = fs1Manager(Nodes);
  ASSERT_NE(mgr, -1);
  const int other = (mgr + 1) % Nodes;
  if (GetParam().hold == Hold::Opened) {
    // A held token keeps the open in use past the command.
    ASSERT_NO_FATAL_FAILURE(holdAndOpenFs1At(other));
  } else {
    ASSERT_EQ(mountFs1At(other, Point), 0) << oc.log(other);
  }

  EXPECT_EQ(zvdelfs(0, {"fs1"}, &out), 16) << out;
  EXPECT_NE(out.find("fs1 is still in use.\n"), std::string::npos) << out;
  for (const std::string& d : disks_)
    EXPECT_NE(sectorOf(d, DescSector).rfind("Disk invalidated by ORVO ", 0), 0u) << d;

  if (GetParam().hold == Hold::Opened)
    EXPECT_NE(vlexadm(other, {"test", "closefs fs1"}).find("closefs fs1: err 0"), std::string::npos);
  else
    EXPECT_EQ(unmountFs1At(other, Point), 0) << oc.log(other);
  EXPECT_EQ(zvdelfs(0, {"fs1"}, &out), 0) << out;
  EXPECT_NE(out.find("Completed deletion of file system fs1.\n"), std::string::npos) << out;
  for (const std::string& d : disks_)
    EXPECT_EQ(sectorOf(d, DescSector).rfind("Disk invalidated by ORVO ", 0), 0u) << d;
}

INSTANTIATE_TEST_SUITE_P(Holds, ClusterDeleteFSTest, ::testing::ValuesIn(HoldCases),
                         [](const ::testing::TestParamInfo<HoldCase>& i) { return std::string(i.param.name); });

}  // namespace
