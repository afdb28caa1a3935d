// Deleting fs1 with zvdelfs on a running daemon: the descriptor sectors of
// each of its disks are overwritten, after which the disks open as no file
// system; a disk that cannot be written is named and the others still
// overwritten; a second use of the file system refuses the deletion and
// leaves the disks as they were.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cfgmgr/cmds/CmdRun.h"
#include "tests/support/Eventually.h"
#include "tests/support/ProcessWait.h"
#include "tests/vlexd/Fs1Node.h"

namespace {

constexpr int SectorBytes = 512;
const char* const InvalidText = "Disk invalidated by ORVO ";

std::string sectorOf(const std::string& path, int sector) {
  std::string s(SectorBytes, '\0');
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return "";
  const ssize_t n = pread(fd, s.data(), s.size(), off_t(sector) * SectorBytes);
  close(fd);
  return n == SectorBytes ? s : "";
}

// A sector as the invalidation leaves one: the text and the time as ctime
// gives it, its zero byte, then 0x69 to the end.
bool invalidated(const std::string& s) {
  if (s.rfind(InvalidText, 0) != 0) return false;
  const size_t end = s.find('\0');
  if (end == std::string::npos || end < 2 || s[end - 1] != '\n') return false;
  return s.find_first_not_of('\x69', end + 1) == std::string::npos;
}

class DeleteFS : public Fs1Node {
 protected:
  // This node made fs1's manager by a command that names it (one refused
  // for its arguments), and the helpers the role starts done: the role's
  // use is the only one left.
  void settle() {
    ASSERT_EQ(zvdelfs({"fs1", "more"}).status, 22);
    // The refused run's use of fs1 ends after its reply.
    ASSERT_TRUE(eventuallyEvery(std::chrono::milliseconds(20), [&] {
      return adm("dump stripe").out.find("; use count 1,") != std::string::npos;
    }, std::chrono::milliseconds(ProcessStartMs))) << adm("dump stripe").out;
  }
  ProgramRun zvdelfs(const std::vector<std::string>& args) {
    ProgramOptions o;
    o.ipcOf = node.daemon();
    return runProgram(thinProgram("zvdelfs"), args, node.root(), o);
  }
  std::vector<std::string> disks() const {
    std::vector<std::string> d;
    for (int k = 1; k <= 3; k++) d.push_back(node.root() + "/disks/fs1.d" + std::to_string(k));
    return d;
  }
};

TEST_F(DeleteFS, EveryDiskLosesItsDescriptorSectorsAndTheFileSystemIsGone) {
  ASSERT_NO_FATAL_FAILURE(settle());
  const ProgramRun r = zvdelfs({"fs1"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::string listing = "All data on following disks of :fs1 will be destroyed:\n";
  for (const std::string& d : disks()) listing += "    " + d + "\n";
  EXPECT_NE(r.out.find(listing), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Completed deletion of file system fs1.\n"), std::string::npos) << r.out;
  for (const std::string& d : disks())
    for (int sector : {1, 8}) EXPECT_TRUE(invalidated(sectorOf(d, sector))) << d << " sector " << sector;
  // The disks hold no file system the daemon can open.
  EXPECT_EQ(adm("test openfs fs1").out.find("openfs fs1: err 0"), std::string::npos);
  EXPECT_EQ(node.log().find("Assert"), std::string::npos) << node.log();
}

// A disk that fails every write from before the command on: it is named,
// keeps its label and descriptor, and the other disks are invalidated all
// the same, the deletion completing.
TEST_F(DeleteFS, ADiskThatCannotBeWrittenIsNamedAndTheOthersAreInvalidated) {
  ASSERT_NO_FATAL_FAILURE(settle());
  const std::string bad = disks()[1];
  struct stat st {};
  ASSERT_EQ(stat(bad.c_str(), &st), 0) << bad;
  const std::string rule = "ioerror write 0 " + std::to_string(st.st_size / SectorBytes) +
                           " dev=" + std::to_string(st.st_ino);
  ASSERT_EQ(adm("test diskfault add " + rule).out, "diskfault add: ok\n");
  const std::string label = sectorOf(bad, 1), desc = sectorOf(bad, 8);
  const ProgramRun r = zvdelfs({"fs1"});
  adm("test diskfault clear");
  EXPECT_EQ(r.status, 0) << r.out << r.err << node.log();
  EXPECT_NE(r.err.find("Could not invalidate disk " + bad + " of :fs1.\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Could not invalidate disk", r.err.find("Could not invalidate disk") + 1), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("Unable to clear descriptor areas"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("Completed deletion of file system fs1.\n"), std::string::npos) << r.out;
  for (const std::string& d : disks())
    for (int sector : {1, 8}) EXPECT_EQ(invalidated(sectorOf(d, sector)), d != bad) << d << " sector " << sector;
  EXPECT_EQ(sectorOf(bad, 1), label);
  EXPECT_EQ(sectorOf(bad, 8), desc);
  // One descriptor left of three opens no file system.
  EXPECT_EQ(adm("test openfs fs1").out.find("openfs fs1: err 0"), std::string::npos);
  EXPECT_EQ(node.log().find("Assert"), std::string::npos) << node.log();
}

// The File table's count of one kind of entry ("regular" or "compacted").
int fileEntries(const std::string& dump, const std::string& kind) {
  const std::string at = "  " + kind + " entries: ";
  const size_t p = dump.find(at);
  return p == std::string::npos ? -1 : atoi(dump.c_str() + p + at.size());
}

TEST_F(DeleteFS, TheFilesCachedForTheFileSystemGoWithIt) {
  ASSERT_NO_FATAL_FAILURE(settle());
  // The root stays cached past the command's use; inode 7 leaves a stat
  // entry.
  ASSERT_NE(adm("test inode fs1 3").out.find("inode 3: err 0"), std::string::npos) << node.log();
  ASSERT_EQ(adm("test steal fs1 7 statcache").out, "StealOpenFile returns 0.\n");
  std::string d = adm("dump lock File").out;
  ASSERT_GT(fileEntries(d, "regular"), 0) << d;
  ASSERT_EQ(fileEntries(d, "compacted"), 1) << d;

  const ProgramRun r = zvdelfs({"fs1"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Nothing cached is left to point at the file system's object, which is
  // gone: a steal over the cache finds nothing of it.
  d = adm("dump lock File").out;
  EXPECT_EQ(fileEntries(d, "regular"), 0) << d;
  EXPECT_EQ(fileEntries(d, "compacted"), 0) << d;
  // The name finds only the deleted disks now.
  const std::string steal = adm("test steal fs1 3").out;
  EXPECT_NE(steal.find("StealOpenFile returns "), std::string::npos) << steal;
  EXPECT_EQ(steal.find("StealOpenFile returns 0."), std::string::npos) << steal;
  EXPECT_EQ(adm("dump lock File").status, 0);
  EXPECT_EQ(node.log().find("Assert"), std::string::npos) << node.log();
}

TEST_F(DeleteFS, WrongArgumentsAreRefusedWithTheUsage) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* first;
  };
  const Case cases[] = {
      {{}, 19, "Device argument is missing.\n"},
      {{"fs1", "more"}, 22, "Too many arguments specified.\n"},
  };
  for (const Case& c : cases) {
    const ProgramRun r = zvdelfs(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(r.err.rfind(c.first, 0), 0u) << r.err;
    EXPECT_NE(r.err.find("Usage: zvdelfs Device\n"), std::string::npos) << r.err;
  }
  for (const std::string& d : disks()) EXPECT_FALSE(invalidated(sectorOf(d, 8))) << d;
}

TEST_F(DeleteFS, AnotherUseOfTheFileSystemKeepsItAndItsDisks) {
  ASSERT_NO_FATAL_FAILURE(settle());
  // A console command holds fs1 open until it is released.
  std::thread holder([this] { adm("test openfs fs1 hold"); });
  ASSERT_TRUE(eventuallyEvery(std::chrono::milliseconds(100), [&] {
    return adm("test openfs fs1 held").out.find("held 1") != std::string::npos;
  }, std::chrono::milliseconds(ProcessStartMs)));
  const ProgramRun r = zvdelfs({"fs1"});
  EXPECT_EQ(r.status, 16) << r.out << r.err;
  EXPECT_NE(r.err.find(":fs1 is still in use.\n"), std::string::npos) << r.err;
  adm("test openfs fs1 release");
  holder.join();
  for (const std::string& d : disks()) EXPECT_FALSE(invalidated(sectorOf(d, 8))) << d;
  EXPECT_NE(adm("test openfs fs1").out.find("openfs fs1: err 0"), std::string::npos);
}

}  // namespace
