// A node's file cache cut by its token domain's share while more files
// than the new limit are held locked there: the trim to the limit cannot
// take them, gives up after its passes and says so in the daemon's log,
// and the change returns; once the locks go, the next cut takes the cache
// down to its limit.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "cluster/Fs1ClusterTest.h"

namespace {

constexpr int Nodes = 3;
constexpr int FilesToCache = 20;
constexpr int LockedFiles = 24;

class ClusterFileCacheTrimTest : public Fs1ClusterTest {
 protected:
  void SetUp() override {
    RealClusterTest::SetUp();
    if (IsSkipped()) return;
    const std::string config = "maxFilesToCache " + std::to_string(FilesToCache) + "\n";
    ASSERT_NO_FATAL_FAILURE(startWithLaidOutFs1(Nodes, 3, config));
  }
  std::string test(const std::string& line) { return vlexadm(0, {"test", line}); }
  // Node 0's file-cache line, after fs1's share pct when given (> 0).
  std::string fileCache(int pct = 0) {
    return test("filecache fs1" + (pct > 0 ? " " + std::to_string(pct) : std::string()));
  }
  // A number of the file-cache line.
  static int field(const std::string& out, const char* name) {
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(std::string(" ") + name + " (-?\\d+)"))) return -1;
    return std::stoi(m[1].str());
  }
};

TEST_F(ClusterFileCacheTrimTest, ATrimThatCannotTakeLockedFilesEndsAfterItsPassesAndSaysSo) {
  // fs1 kept open on node 0 with its token domain by a held token, its
  // log group installed; the files, made in the root directory, each
  // cached and held locked in ro.
  ASSERT_NE(test("token fs1 7 xw hold").find("err 0"), std::string::npos);
  const std::string maps = test("qvsopen fs1 3 log 1 maps");
  ASSERT_NE(maps.find("maps: err 0\n"), std::string::npos) << maps << oc.log(0);
  std::string line = "qvsopen fs1 3";
  for (int i = 0; i < LockedFiles; i++) line += " create held" + std::to_string(i) + " 42";
  const std::string made = test(line);
  std::vector<int> inodes;
  const std::regex created("create held\\d+: err 0 inode (\\d+) ");
  for (std::sregex_iterator i(made.begin(), made.end(), created), e; i != e; ++i)
    inodes.push_back(std::stoi((*i)[1].str()));
  ASSERT_EQ(int(inodes.size()), LockedFiles) << made;
  for (int ino : inodes) {
    const std::string n = std::to_string(ino);
    ASSERT_NE(test("inode fs1 " + n).find("inode " + n + ": err 0"), std::string::npos);
    const std::string locked = test("lockfile fs1 " + n + " 1");
    ASSERT_NE(locked.find("LockFile returned lock rc 0 "), std::string::npos) << locked;
  }
  const std::string full = fileCache();
  ASSERT_EQ(field(full, "limit"), FilesToCache) << full;
  ASSERT_GE(field(full, "cached"), LockedFiles) << full;

  // At the lowest share the limit is 10: the locked files stay, and the
  // change returns once the trim's passes are over.
  const std::string cut = fileCache(10);
  EXPECT_NE(cut.find("changeMaxFilesToCache returns 0, "), std::string::npos) << cut;
  EXPECT_EQ(field(cut, "limit"), 10) << cut;
  EXPECT_GE(field(cut, "cached"), LockedFiles) << cut;
  EXPECT_NE(fx.runLog(0, "vlexstart").find(" files cached stay above the limit 10 after 100 passes\n"),
            std::string::npos)
      << fx.runLog(0, "vlexstart");
  // The daemon serves on.
  EXPECT_NE(test("inode fs1 3").find("inode 3: err 0"), std::string::npos);

  // Without the locks the next cut takes the files down to the limit.
  for (int ino : inodes) {
    const std::string unlocked = test("unlockfile fs1 " + std::to_string(ino) + " 1");
    EXPECT_EQ(unlocked.find("no lock"), std::string::npos) << unlocked;
  }
  EXPECT_EQ(field(fileCache(100), "limit"), FilesToCache);
  const std::string again = fileCache(10);
  EXPECT_NE(again.find("changeMaxFilesToCache returns 0, "), std::string::npos) << again;
  EXPECT_LE(field(again, "cached"), 10) << again;
}

}  // namespace
