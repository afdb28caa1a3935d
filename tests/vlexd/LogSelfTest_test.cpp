// The log self-test on a running node: fs1 laid out with its logs on three
// disk files and opened as a command that names it opens it. "vlexadm test
// log" writes one of its log groups from three threads and replays it,
// loops over both, and "compound" stops the daemon in its third compound
// record; the daemon started again replays that log with "recover".

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "cfgmgr/cmds/CmdRun.h"
#include "log/LogFormat.h"
#include "log/TestLogHelp.h"
#include "vlexd/VlexdNode.h"

namespace {

constexpr int ReadyMs = 60000;
constexpr int Sector = 512;
constexpr int64_t DiskBytes = 16 << 20;


struct Replica {
  int disk = 0;  // 1-based, as the descriptor numbers disks
  int64_t sector = 0;
};

class LogSelfTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(node.startKernel());
    std::string why;
    const VlexdNode::Fs1 made = node.layOutFs1(DiskBytes, &disks_, &why);
    if (made == VlexdNode::Fs1::NoDeviceFiles) GTEST_SKIP() << why;
    ASSERT_EQ(made, VlexdNode::Fs1::Made) << why;
    start();
    findGroup0();
  }

  void start() {
    node.startDaemon();
    ASSERT_TRUE(node.waitForLog("vlexd ready", ReadyMs)) << node.log();
    const ProgramRun r = adm("test openfs fs1");
    ASSERT_NE(r.out.find("openfs fs1: err 0\n"), std::string::npos) << r.out << node.log();
  }

  // Log group 0 as the descriptor lists it: its two replicas.
  void findGroup0() {
    const ProgramRun r = adm("test readdesc " + disks_[0]);
    const std::regex row("group +0, addr (\\d+):(\\d+),");
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), row);
         it != std::sregex_iterator() && nReplicas_ < 2; ++it)
      group0_[nReplicas_++] = Replica{std::stoi((*it)[1].str()), std::stoll((*it)[2].str())};
    ASSERT_EQ(nReplicas_, 2) << r.out;
    where_ = " fs1";
    for (const Replica& x : group0_)
      where_ += " " + std::to_string(x.disk) + " " + std::to_string(x.sector);
  }

  ProgramRun adm(const std::string& line) { return node.vlexadm(line); }
  std::string testLog(const std::string& line) { return adm("test log " + line).out; }

  // The status in descriptor copy 0 of each replica of group 0, read from
  // the disk files: it follows the one-sector inode copy of block 0. Both
  // replicas agree, or 0.
  int32_t status() {
    int32_t seen[2] = {};
    for (int i = 0; i < 2; i++) {
      const Replica& x = group0_[i];
      char sector[Sector];
      const int fd = open(disks_[size_t(x.disk - 1)].c_str(), O_RDONLY);
      EXPECT_GE(fd, 0);
      const bool read = pread(fd, sector, Sector, off_t(x.sector + 1) * Sector) == Sector;
      close(fd);
      LogFileDescriptor d;
      if (!read || readLogDescSector(sector, Sector, &d) != E_OK) return 0;
      seen[i] = d.getStatus();
    }
    return seen[0] == seen[1] ? seen[0] : 0;
  }

  VlexdNode node;
  std::vector<std::string> disks_;
  Replica group0_[2];
  int nReplicas_ = 0;
  std::string where_;
};

// The layout as the descriptor holds it: two replicas by default, the maps'
// geometry laid out from three 16 MiB disks (64 blocks each, 17 regions of
// 4 blocks per disk), and each disk's first log block taken by the
// format-time map from the chunk below the middle of the disk: chunk 31 of
// the chunks 1 to 63 past the descriptor area.
TEST_F(LogSelfTest, ReaddescShowsTheLayoutOfTheDisks) {
  const std::string out = adm("test readdesc " + disks_[0]).out;
  EXPECT_NE(out.find("    default replication factors: metadata 2 (max 2), data 2 (max 2)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("    alloc map: type 'cluster', regns 17, segmnts per regn 1, segmnt size 2048 bytes\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("    ialloc map: type 'cluster'"), std::string::npos) << out;
  EXPECT_NE(out.find("    inodes per ialloc subsegment 64,"), std::string::npos) << out;
  for (int offset : {48, 152, 256})
    EXPECT_NE(out.find("alloc region: no of bits 128, seg num 0, offset " + std::to_string(offset) +
                       ", len 104\n"),
              std::string::npos)
        << offset << "\n"
        << out;
  const int64_t chunkSectors = 32 * 8192 / Sector;
  EXPECT_EQ(group0_[0].disk, 1);
  EXPECT_EQ(group0_[0].sector, 31 * chunkSectors) << out;
  EXPECT_EQ(group0_[1].disk, 2);
  EXPECT_EQ(group0_[1].sector, 31 * chunkSectors) << out;
}

TEST_F(LogSelfTest, HelpAndUnknownCommands) {
  EXPECT_EQ(testLog("help"), logtest::TestLogHelp);
  EXPECT_EQ(testLog("?"), logtest::TestLogHelp);
  EXPECT_EQ(testLog("frob" + where_), "Unknown test log command\n");
  EXPECT_EQ(testLog("write nosuchfs 1 512 2 512 5"), "Unknown stripe group nosuchfs\n");
  EXPECT_EQ(testLog("loop" + where_ + " 0"), "Missing or invalid arguments for test log loop\n");
}

TEST_F(LogSelfTest, WrittenRecordsWaitForReplayAndReplayInOrder) {
  EXPECT_EQ(status(), LogAvailable) << "the layout leaves an empty log";
  EXPECT_EQ(testLog("write" + where_ + " 300"), "RC from openForAppend = 0\nLog write test done\n")
      << node.log();
  EXPECT_EQ(status(), LogNeedsRecovery);
  EXPECT_EQ(testLog("recover" + where_), "RC from recovery = 0\nLog recovery test done\n")
      << node.log();
  EXPECT_EQ(status(), LogAvailable);
  // Nothing is left to replay.
  EXPECT_EQ(testLog("recover" + where_), "RC from recovery = 0\nLog recovery test done\n");
}

TEST_F(LogSelfTest, LoopRunsTenRoundsOfWritesAndReplays) {
  // Few writes a round: the rounds are what is tested, and each costs
  // durable log writes that a loaded machine makes slowly.
  const std::string out = testLog("loop" + where_ + " 20");
  const std::regex round(
      "Testing log write/recovery with \\d+ write iterations:\n"
      "RC from openForAppend = 0\n"
      "RC from recovery = 0\n");
  int rounds = 0;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), round); it != std::sregex_iterator();
       ++it)
    rounds++;
  EXPECT_EQ(rounds, 10) << out << node.log();
  EXPECT_EQ(out.find("Error"), std::string::npos) << out;
  EXPECT_TRUE(out.size() > 33 && out.substr(out.size() - 33) == "Log write/recover loop test done\n")
      << out;
  EXPECT_EQ(status(), LogAvailable);
}

TEST_F(LogSelfTest, CompoundStopsTheDaemonAndRecoverReplaysAfterTheRestart) {
  const std::string out = testLog("compound" + where_);
  EXPECT_EQ(out.find("Log write test done"), std::string::npos) << out;
  // The daemon's fault handler ends it after the failed assertion.
  EXPECT_GT(node.waitDaemon(ReadyMs), 0) << node.log();
  EXPECT_NE(node.log().find("Deliberate abort in TestCompoundLogWrites"), std::string::npos)
      << node.log();
  EXPECT_EQ(status(), LogNeedsRecovery) << "the forced records wait for replay";

  start();
  EXPECT_EQ(testLog("recover" + where_), "RC from recovery = 0\nLog recovery test done\n")
      << node.log();
  EXPECT_EQ(status(), LogAvailable);
  // The replayed log takes new records.
  EXPECT_EQ(testLog("write" + where_ + " 20"), "RC from openForAppend = 0\nLog write test done\n");
}

}  // namespace
