// The "test log" command on the in-process file-system layer: its texts and
// refusals, random writes from three threads replayed by the checking
// routines, rounds of "loop", a variable record longer than the replay
// routine takes, and "compound", which stops in the middle of a compound
// record and leaves a log whose replay applies the two complete ones.

#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>
#include <utility>
#include <vector>
#include <string>

#include "classes/basic/LogAssert.h"
#include "classes/basic/RandomInteger.h"
#include "log/LogRecovery.h"
#include "log/LogWorld.h"
#include "log/TestLog.h"
#include "log/TestLogHelp.h"

namespace {

using namespace logtest;


// The deliberate assertion of "compound" ends only the thread that runs the
// command, which leaves the log as the stopped daemon leaves it.
std::atomic<bool> abortedOnPurpose{false};

void endThreadOnDeliberateAbort(uint32_t flags, const char* file, uint32_t line, int32_t rc,
                                int32_t reason, uint32_t tag, const char* data, const char* expr) {
  if (expr != nullptr && strcmp(expr, "Deliberate abort in TestCompoundLogWrites") == 0) {
    abortedOnPurpose = true;
    pthread_exit(nullptr);
  }
  logAssertToConsole(flags, file, line, rc, reason, tag, data, expr);
}

class TestLogTest : public LogWorld {
 protected:
  static void SetUpTestSuite() {
    LogConfig::classInit();
    RandomInteger::classInit();
  }
  void SetUp() override {
    LogWorld::SetUp();
    sg_ = makeLogFS("fs1", 2);
    ASSERT_NE(sg_, nullptr);
    // Its disks are open: the command finds the file system open.
    sg_->setOpen(true);
    rda_ = makeLog(sg_, 200000, {0, 1});
    const DiskAddr96 &a = rda_.addrs[0], &b = rda_.addrs[1];
    where_ = " fs1 " + std::to_string(a.getDiskNum()) + " " + std::to_string(a.getSector()) + " " +
             std::to_string(b.getDiskNum()) + " " + std::to_string(b.getSector());
  }
  static std::string run(const std::string& args) {
    return captured([&] { TestLog(args.c_str()); });
  }
  LogFile::RecoveryNeed need() {
    LogFile::RecoveryNeed n;
    Errno rc;
    recoverLog(sg_, rda_, &n, &rc, 0);
    EXPECT_EQ(rc, E_OK);
    return n;
  }

  StripeGroup* sg_ = nullptr;
  RepDiskAddr rda_;
  std::string where_;
};

TEST_F(TestLogTest, TextsAndRefusals) {
  const struct {
    std::string args;
    std::string out;
  } cases[] = {
      {"help", TestLogHelp},
      {"?", TestLogHelp},
      {"  \thelp", TestLogHelp},
      {"", "Unknown test log command\n"},
      {"frob fs1", "Unknown test log command\n"},
      {"Write" + where_ + " 1", "Unknown test log command\n"},
      {"write nosuchfs 1 0 2 0 5", "Unknown stripe group nosuchfs\n"},
      {"write fs1 1 0 2 0", "Missing or invalid arguments for test log write\n"},
      {"write fs1 1 x 2 0 5", "Missing or invalid arguments for test log write\n"},
      {"write fs1 1 0 2 0 -1", "Missing or invalid arguments for test log write\n"},
      {"loop" + where_ + " 0", "Missing or invalid arguments for test log loop\n"},
      {"recover" + where_ + " 7", "Missing or invalid arguments for test log recover\n"},
      {"compound fs1 0 0 2 0", "Missing or invalid arguments for test log compound\n"},
      {"create fs1 1", "Missing or invalid arguments for test log create\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.args), c.out) << c.args;
}

TEST_F(TestLogTest, WrittenRecordsReplayInOrder) {
  EXPECT_EQ(run("write" + where_ + " 60"), "RC from openForAppend = 0\nLog write test done\n");
  EXPECT_EQ(sg_->lfP, nullptr) << "the test's log is gone with the test";
  EXPECT_EQ(run("recover" + where_), "RC from recovery = 0\nLog recovery test done\n");
  EXPECT_NE(need(), LogFile::logDirty) << "the replayed log is available";
  EXPECT_EQ(run("recover" + where_), "RC from recovery = 0\nLog recovery test done\n");
}

TEST_F(TestLogTest, NoIterationsAppendNothing) {
  EXPECT_EQ(run("write" + where_ + " 0"), "RC from openForAppend = 0\nLog write test done\n");
  EXPECT_NE(need(), LogFile::logDirty);
}

TEST_F(TestLogTest, AFileSystemWithItsOwnLogOpenIsRefused) {
  LogFile* own = openLog(sg_, makeLog(sg_, 60000, {0}));
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(run("write" + where_ + " 5"), "RC from openForAppend = 16\nLog write test done\n");
  EXPECT_EQ(sg_->lfP, own);
}

TEST_F(TestLogTest, LoopRunsTenRounds) {
  const std::string out = run("loop" + where_ + " 3");
  const std::regex round(
      "Testing log write/recovery with [0-2] write iterations:\n"
      "RC from openForAppend = 0\n"
      "RC from recovery = 0\n");
  std::string expected;
  auto it = std::sregex_iterator(out.begin(), out.end(), round);
  int rounds = 0;
  for (; it != std::sregex_iterator(); ++it) rounds++;
  EXPECT_EQ(rounds, 10) << out;
  EXPECT_TRUE(out.size() > 32 && out.substr(out.size() - 33) == "Log write/recover loop test done\n")
      << out;
}

TEST_F(TestLogTest, AVariableRecordLongerThanTheRoutineTakesEndsTheReplay) {
  // The command registers its types; the write leaves an empty log, which
  // opens again once replayed.
  ASSERT_EQ(run("write" + where_ + " 0"), "RC from openForAppend = 0\nLog write test done\n");
  ASSERT_EQ(run("recover" + where_), "RC from recovery = 0\nLog recovery test done\n");
  LogFile* lf = openLog(sg_, rda_, 0);
  ASSERT_NE(lf, nullptr);
  const std::string data(1100, 'v');
  ASSERT_EQ(lf->reserve(2, 1100, 1), E_OK);
  int64_t lsn;
  ASSERT_EQ(lf->append(2, singleRecord, 0, 1100, &lsn, "24v", 1, 2u, 1100, data.data()), E_OK);
  ASSERT_EQ(force(lf, lsn), E_OK);
  closeLog(sg_);
  EXPECT_EQ(run("recover" + where_), "RC from recovery = 214\nLog recovery test done\n");
  EXPECT_EQ(need(), LogFile::logDirty) << "a failed replay leaves the log to replay";
}

// The manager replays logs one after another without the command: a log
// that ends inside a compound record leaves pass 1 there and pass 2 applies
// nothing, and the next log's replay still starts from a complete record.
TEST_F(TestLogTest, EveryReplayStartsTheCheckAfresh) {
  ASSERT_EQ(run("recover" + where_), "RC from recovery = 0\nLog recovery test done\n");
  auto replay = [&](const RepDiskAddr& rda) {
    LogRecovery r(sg_, nullptr);
    unsigned needed = 0;
    EXPECT_EQ(r.open(0, rda, &needed), E_OK);
    EXPECT_EQ(needed, 1u);
    return r.recover(4);
  };
  LogFile* lf = openLog(sg_, rda_, 0);
  ASSERT_NE(lf, nullptr);
  int64_t lsn;
  ASSERT_EQ(lf->reserve(14, 0, 1), E_OK);
  ASSERT_EQ(lf->reserve(15, 0, 1), E_OK);
  ASSERT_EQ(lf->append(14, beginCompound, 0, 0, &lsn, "24", 1, 0u), E_OK);
  ASSERT_EQ(lf->append(15, continueCompound, 0, 0, &lsn, "24", 1, 0u), E_OK);
  ASSERT_EQ(force(lf, lsn), E_OK);
  closeLog(sg_);
  EXPECT_EQ(replay(rda_), E_OK);

  const RepDiskAddr other = makeLog(sg_, 200000, {0, 1});
  lf = openLog(sg_, other, 0);
  ASSERT_NE(lf, nullptr);
  const DiskAddr96 da = DiskAddr96::make(7, 44);
  RepDiskAddr rda;
  rda.append(DiskAddr96::make(7, 42));
  ASSERT_EQ(lf->append(1, singleRecord, 0, 0, &lsn, "248dr", 2, 5u, int64_t(1), &da, &rda), E_OK);
  ASSERT_EQ(force(lf, lsn), E_OK);
  closeLog(sg_);
  EXPECT_EQ(replay(other), E_OK);
}

// Last: the command of "compound" never returns, so no command runs after it.
TEST_F(TestLogTest, CompoundStopsInTheThirdRecordAndReplayAppliesTheFirstTwo) {
  const LogAssertHandler saved = logAssertHandlerP;
  logAssertHandlerP = endThreadOnDeliberateAbort;
  std::thread command([&] { TestLog(("compound" + where_).c_str()); });
  command.join();
  logAssertHandlerP = saved;
  ASSERT_TRUE(abortedOnPurpose);
  ASSERT_EQ(need(), LogFile::logDirty) << "the forced records wait for replay";
  {
    LogFile::RecoveryNeed n;
    Errno rc;
    LogFile* r = recoverLog(sg_, rda_, &n, &rc, 0);
    std::vector<std::pair<int, int>> recs;
    for (;;) {
      CompoundLogRecordKind kind;
      LogRecordType type;
      int64_t lsn;
      unsigned eol = 0;
      if (r->getNextRecordKindAndType(&kind, &type, &lsn, &eol) != E_OK || eol) break;
      int16_t p;
      uint32_t i;
      if (r->getNextRecord(type, &eol, "24", &p, &i) != E_OK || eol) break;
      recs.push_back({kind, type});
      EXPECT_EQ(p, 1) << "every part carries the writer's number";
      EXPECT_EQ(int(i), int(recs.size() - 1) / 3);
    }
    const std::vector<std::pair<int, int>> expected = {
        {beginCompound, 14}, {continueCompound, 15}, {endCompound, 16}, {beginCompound, 14},
        {continueCompound, 15}, {endCompound, 16}, {beginCompound, 14}, {continueCompound, 15}};
    EXPECT_EQ(recs, expected);
  }
  // The command's replay, as "recover" runs it once the daemon is back.
  LogRecovery replay(sg_, nullptr);
  unsigned needed = 0;
  ASSERT_EQ(replay.open(0, rda_, &needed), E_OK);
  ASSERT_EQ(needed, 1u);
  EXPECT_EQ(replay.recover(4), E_OK);
}

}  // namespace
