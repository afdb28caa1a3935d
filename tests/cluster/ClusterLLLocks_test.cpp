// The manager's record locks of fs1's inode file on three real daemons: a
// range or set set on the manager is held on every node that has fs1 open,
// a record writer there waits until it is released, a reader of a
// migrating block until the migration ends; a node that opens the inode
// file later copies the manager's lock; a node recovery waits while a
// range is locked, and a migrate lock that loses a node is set again once
// the node has been recovered. The manager's repair of the inode file moves
// its blocks off a disk and every node's cached tree and record addresses
// follow.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cluster/Fs1ClusterTest.h"

namespace {

using namespace std::chrono_literals;

constexpr int Nodes = 3;
constexpr int Disks = 3;
// Failed nodes are recovered within seconds.
const char* const QuickFailure =
    "useDiskLease yes\nleaseDuration 5\nleaseRecoveryWait 10\npingPeriod 2\ntotalPingTimeout 10\n";

class ClusterLLLocksTest : public Fs1ClusterTest {
 protected:
  void SetUp() override {
    RealClusterTest::SetUp();
    if (IsSkipped()) return;
    startWithFs1(Nodes, Disks, QuickFailure);
    if (!openThird_) {
      // The third node, not the manager, leaves fs1 unopened for the test.
      ASSERT_NO_FATAL_FAILURE(hold(0));
      mgr_ = fs1Manager(Nodes);
      ASSERT_GE(mgr_, 0);
      other_ = mgr_ == 0 ? 1 : 0;
      third_ = Nodes - mgr_ - other_;
      if (other_ != 0) {
        ASSERT_NO_FATAL_FAILURE(hold(other_));
      }
      return;
    }
    for (int i = 0; i < Nodes; i++) ASSERT_NO_FATAL_FAILURE(hold(i));
    mgr_ = fs1Manager(Nodes);
    ASSERT_GE(mgr_, 0);
    other_ = (mgr_ + 1) % Nodes;
    third_ = (mgr_ + 2) % Nodes;
  }
  // A held token keeps fs1 in use on the node: its inode file stays open.
  void hold(int i) {
    const std::string held = vlexadm(i, {"test", "token fs1 " + std::to_string(7 + i) + " xw hold"});
    ASSERT_NE(held.find("err 0"), std::string::npos) << held;
    const std::string out = vlexadm(i, {"test", "openfs", "fs1"});
    ASSERT_NE(out.find("openfs fs1: err 0\n"), std::string::npos) << out << oc.log(i);
  }
  std::string ops(int node, const std::string& line) {
    return vlexadm(node, {"test", "llfile fs1 0 " + line});
  }
  // The live inode file's lock line in the node's dump.
  std::string lockLine(int node) {
    const std::string dump = vlexadm(node, {"dump", "llfile"});
    std::smatch m;
    return std::regex_search(dump, m, std::regex(" lockRangeNode [^\n]*\n")) ? m[0].str() : dump;
  }
  std::string dumpLine(int node, const char* re) {
    const std::string dump = vlexadm(node, {"dump", "llfile"});
    std::smatch m;
    return std::regex_search(dump, m, std::regex(re)) ? m[0].str() : "";
  }
  bool waits(int node, const std::string& reason) {
    return vlexadm(node, {"dump", "waiters"}).find(reason) != std::string::npos;
  }
  // The text none names in the lock line of a node with no lock.
  std::string noneLine(int node) { return lockLine(node); }
  int recordsPerBlock(int node) {
    std::smatch m;
    const std::string dump = vlexadm(node, {"dump", "llfile"});
    return std::regex_search(dump, m, std::regex("recordsPerBlock (\\d+)")) ? std::stoi(m[1]) : 0;
  }
  // A command run on a thread of the test; its output once joined.
  struct Background {
    std::thread t;
    std::string out;
    std::atomic<bool> done{false};
  };
  void start(Background* b, int node, const std::string& line) {
    b->t = std::thread([this, b, node, line] {
      b->out = ops(node, line);
      b->done = true;
    });
  }
  void noAsserts() {
    for (int i = 0; i < Nodes; i++) EXPECT_EQ(oc.log(i).find("*** Assert"), std::string::npos) << oc.log(i);
  }

  int mgr_ = -1, other_ = -1, third_ = -1;
  bool openThird_ = true;
};

TEST_F(ClusterLLLocksTest, ARangeLockIsHeldOnEveryNodeAndAWriterThereWaitsUntilItsRelease) {
  const std::string unlocked = lockLine(other_);
  ASSERT_NE(unlocked.find("lockFrom 0 lockTo 0"), std::string::npos) << unlocked;
  // Only the manager locks.
  EXPECT_NE(ops(other_, "lockrange 10 20").find("lockrange 10 20: err 231"), std::string::npos);
  EXPECT_EQ(lockLine(other_), unlocked);
  const std::string out = ops(mgr_, "lockrange 10 20 lockrange 10 20");
  EXPECT_NE(out.find("lockrange 10 20: err 0\nlockrange 10 20: err 0\n"), std::string::npos) << out;
  // Another range is not taken while one is held.
  EXPECT_NE(ops(mgr_, "lockrange 10 21").find("lockrange 10 21: err 22"), std::string::npos);
  const std::string held = lockLine(mgr_);
  ASSERT_NE(held.find("lockFrom 10 lockTo 20"), std::string::npos) << held;
  for (int i = 0; i < Nodes; i++) EXPECT_EQ(lockLine(i), held) << i;
  EXPECT_EQ(dumpLine(mgr_, "  llLockSync: [^\n]*\n"), "  llLockSync: recovery none, ll lock locked\n");
  // Records outside the range are written at once.
  EXPECT_NE(ops(other_, "wrec 9 wrec 20").find("wrec 9: err 0\nwrec 20: err 0\n"), std::string::npos);
  Background w;
  start(&w, other_, "wrec 15");
  ASSERT_TRUE(eventually([&] { return waits(other_, "write waiting for lock release"); }, 120000ms))
      << vlexadm(other_, {"dump", "waiters"});
  EXPECT_FALSE(w.done);
  // Only the holder's exact range is released.
  EXPECT_NE(ops(mgr_, "unlockrange 10 19").find("unlockrange 10 19: err 22"), std::string::npos);
  EXPECT_NE(ops(mgr_, "unlockrange 10 20").find("unlockrange 10 20: err 0"), std::string::npos);
  w.t.join();
  EXPECT_NE(w.out.find("wrec 15: err 0"), std::string::npos) << w.out;
  for (int i = 0; i < Nodes; i++) EXPECT_EQ(lockLine(i), unlocked) << i;
  noAsserts();
}

TEST_F(ClusterLLLocksTest, ASetLockIsHeldEverywhereAndOnlyTheManagerClearsIt) {
  const struct Case {
    const char* lock;
    const char* lockedLine;  // in every node's dump
    const char* setLine;     // the set's record numbers, or "" for none
  } cases[] = {
      {"lockset 3 5 6 7", "lockSetSize 3", " lockSet 5 6 7\n"},
      {"lockset 0", "lockSetSize 0", ""},
  };
  const std::string unlocked = lockLine(other_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lock);
    // A repeat by the holder changes nothing.
    const std::string out = ops(mgr_, std::string(c.lock) + " " + c.lock);
    EXPECT_EQ(out.find("err 0\n", out.find("err 0\n") + 1) != std::string::npos, true) << out;
    const std::string held = lockLine(mgr_);
    EXPECT_NE(held.find(c.lockedLine), std::string::npos) << held;
    EXPECT_EQ(held.find("lockSetNode " + unlocked.substr(unlocked.find("lockSetNode ") + 12, 4)),
              std::string::npos)
        << held << unlocked;
    for (int i = 0; i < Nodes; i++) {
      EXPECT_EQ(lockLine(i), held) << i;
      if (*c.setLine != '\0') {
        EXPECT_EQ(dumpLine(i, " lockSet [^\n]*\n"), c.setLine) << i;
      }
    }
    // A node that is not the manager asks in vain: the set stays.
    EXPECT_NE(ops(other_, "clearset").find("clearset: err 231"), std::string::npos);
    EXPECT_EQ(lockLine(other_), held);
    EXPECT_NE(ops(other_, "unlockset").find("unlockset: err 22"), std::string::npos);
    EXPECT_NE(ops(mgr_, "unlockset").find("unlockset: err 0"), std::string::npos);
    for (int i = 0; i < Nodes; i++) EXPECT_EQ(lockLine(i), unlocked) << i;
  }
  // The manager's own takeover release drops its set.
  EXPECT_NE(ops(mgr_, "lockset 1 8 clearset").find("clearset: err 0"), std::string::npos);
  EXPECT_EQ(lockLine(mgr_), unlocked);
  EXPECT_NE(ops(mgr_, "lockset 1 8").find("lockset 1: err 0"), std::string::npos);
  noAsserts();
}

TEST_F(ClusterLLLocksTest, AMigrateLockMakesReadersOfItsBlocksWaitOnEveryNode) {
  const int r = recordsPerBlock(mgr_);
  ASSERT_GT(r, 0);
  // Records [0, 2r + 2) lie in blocks 0 to 2.
  const std::string range = "0 " + std::to_string(2 * r + 2);
  EXPECT_NE(ops(mgr_, "lockrange " + range + " migrate").find("err 0"), std::string::npos);
  for (int i = 0; i < Nodes; i++) {
    EXPECT_EQ(dumpLine(i, " migratingBlockBgn [^\n]*\n"), " migratingBlockBgn 0x0 migratingBlockEnd 0x3-1\n") << i;
    // The first block past the range does not wait.
    EXPECT_NE(ops(i, "wmig 3").find("wmig 3: err 0"), std::string::npos) << i;
  }
  Background rd;
  start(&rd, other_, "wmig 2");
  ASSERT_TRUE(eventually([&] { return waits(other_, "Waiting for ll block migrate"); }, 120000ms));
  EXPECT_FALSE(rd.done);
  EXPECT_NE(ops(mgr_, "unlockrange " + range).find("err 0"), std::string::npos);
  rd.t.join();
  EXPECT_NE(rd.out.find("wmig 2: err 0"), std::string::npos) << rd.out;
  for (int i = 0; i < Nodes; i++)
    EXPECT_EQ(dumpLine(i, " migratingBlockBgn [^\n]*\n"), " migratingBlockBgn 0x0 migratingBlockEnd 0x0-1\n") << i;
  // Records [r, 2r + 1): blocks 1 and 2; the block before them does not wait.
  const std::string later = std::to_string(r) + " " + std::to_string(2 * r + 1);
  EXPECT_NE(ops(mgr_, "lockrange " + later + " migrate").find("err 0"), std::string::npos);
  EXPECT_EQ(dumpLine(other_, " migratingBlockBgn [^\n]*\n"), " migratingBlockBgn 0x1 migratingBlockEnd 0x3-1\n");
  EXPECT_NE(ops(other_, "wmig 0 wmig 3").find("wmig 0: err 0\nwmig 3: err 0\n"), std::string::npos);
  EXPECT_NE(ops(mgr_, "unlockrange " + later).find("err 0"), std::string::npos);
  noAsserts();
}

TEST_F(ClusterLLLocksTest, ANodeRecoveryWaitsWhileARangeIsLocked) {
  EXPECT_NE(ops(mgr_, "lockrange 30 40").find("err 0"), std::string::npos);
  ASSERT_EQ(fx.killNode(third_), E_OK);
  ASSERT_TRUE(eventually([&] {
    return dumpLine(mgr_, "  llLockSync: [^\n]*\n") == "  llLockSync: recovery waiting, ll lock locked\n";
  }, 300000ms)) << vlexadm(mgr_, {"dump", "llfile"});
  EXPECT_TRUE(waits(mgr_, "Log recovery waiting for ll range lock release"));
  EXPECT_NE(ops(mgr_, "unlockrange 30 40").find("err 0"), std::string::npos);
  ASSERT_TRUE(eventually([&] { return oc.log(mgr_).find("Recovered 1 nodes.") != std::string::npos; },
                         300000ms)) << oc.log(mgr_);
  EXPECT_EQ(dumpLine(mgr_, "  llLockSync: [^\n]*\n"), "  llLockSync: recovery none, ll lock none\n");
  EXPECT_NE(lockLine(other_).find("lockFrom 0 lockTo 0"), std::string::npos);
  noAsserts();
}

TEST_F(ClusterLLLocksTest, AMigrateLockThatLosesANodeIsSetAgainAfterItsRecovery) {
  // A stopped node answers no broadcast: it is failed, recovered, and the
  // lock taken again without it.
  ASSERT_EQ(fx.pauseNode(third_), E_OK);
  const std::string out = ops(mgr_, "lockrange 0 8 migrate");
  EXPECT_NE(out.find("lockrange 0 8 migrate: err 0"), std::string::npos) << out << oc.log(mgr_);
  EXPECT_NE(oc.log(mgr_).find("Record range lock of system file 0 lost a node: set again after its recovery"),
            std::string::npos)
      << oc.log(mgr_);
  // The recovery's own end is logged after the lock is set again.
  EXPECT_TRUE(eventually([&] { return oc.log(mgr_).find("Recovered 1 nodes.") != std::string::npos; },
                         300000ms))
      << oc.log(mgr_);
  const std::string held = lockLine(mgr_);
  EXPECT_NE(held.find("lockFrom 0 lockTo 8"), std::string::npos) << held;
  EXPECT_EQ(lockLine(other_), held);
  EXPECT_EQ(dumpLine(mgr_, "  llLockSync: [^\n]*\n"), "  llLockSync: recovery none, ll lock locked\n");
  EXPECT_NE(ops(mgr_, "unlockrange 0 8").find("err 0"), std::string::npos);
  ASSERT_EQ(fx.killNode(third_), E_OK);
  noAsserts();
}

// Messages of the manager that would break the lock a node holds are
// refused there with 22 and change nothing; the daemons stay up.
TEST_F(ClusterLLLocksTest, AManagersLockThatBreaksTheHeldOneIsRefusedAndChangesNothing) {
  const std::string unlocked = lockLine(other_);
  // Holder 99 stands for another node than the manager.
  const struct Row {
    const char* ops;
    const char* answer;
  } rows[] = {
      {"rawlock 7 -1 0 0 0 8", "errs 22 22"},           // no such operation
      {"rawlock 0 3 1 0 1 2 3", "errs 22 22"},          // migrate with a set
      {"rawlock 0 -1 1 0 9 9", "errs 22 22"},           // an empty migrate range
      {"rawlock 1 -1 0 0 70 80", "errs 0 0"},           // unlock of no range: applied
      {"rawlock 0 -1 0 99 50 60", "errs 0 0"},          // a range of another holder
      {"rawlock 1 -1 0 0 50 60", "errs 22 22"},         // ... unlocked by this one
      {"rawlock 0 -1 0 0 50 60", "errs 22 22"},         // ... locked by this one
      {"rawlock 0 -1 1 0 50 60", "errs 22 22"},         // ... migrated by this one
      {"rawlock 1 -1 0 99 50 61", "errs 22 22"},        // ... unlocked by its holder, other bounds
      {"rawlock 0 -1 0 99 50 61", "errs 22 22"},        // ... locked again, other bounds
      {"rawlock 1 -1 0 99 50 60", "errs 0 0"},          // ... released by its holder
      {"rawlock 0 2 0 99 5 6", "errs 0 0"},             // a set of another holder
      {"rawlock 1 0 0 0", "errs 22 22"},                // ... unlocked by this one
      {"rawlock 0 2 0 99 5 7", "errs 22 22"},           // ... repeated with other records
      {"rawlock 0 3 0 99 5 6 7", "errs 22 22"},         // ... repeated with another size
      {"rawlock 0 2 0 0 5 6", "errs 22 22"},            // ... locked by this one
      {"rawlock 0 2 0 99 5 6", "errs 0 0"},             // ... repeated alike
      {"rawlock 1 0 0 99", "errs 0 0"},                 // ... released by its holder
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.ops);
    const std::string out = ops(mgr_, r.ops);
    EXPECT_NE(out.find(std::string("rawlock: n 2 ") + r.answer + "\n"), std::string::npos) << out;
  }
  for (int i = 0; i < Nodes; i++) EXPECT_EQ(lockLine(i), unlocked) << i;
  noAsserts();
  for (int i = 0; i < Nodes; i++)
    EXPECT_NE(vlexadm(i, {"test", "openfs", "fs1"}).find("openfs fs1: err 0\n"), std::string::npos);
}

// A node that did not take part in a lock copies the manager's state when
// it asks for it (message 4), as an open does.
TEST_F(ClusterLLLocksTest, ANodeThatAsksCopiesTheManagersLockState) {
  const std::string unlocked = lockLine(third_);
  // Off the manager's list, the node gets no broadcast.
  ASSERT_NE(vlexadm(third_, {"test", "closefs", "fs1"}).find("closefs fs1: err 0\n"), std::string::npos);
  EXPECT_NE(ops(mgr_, "lockset 2 5 6 lockrange 20 30").find("lockrange 20 30: err 0"), std::string::npos);
  const std::string held = lockLine(mgr_);
  EXPECT_EQ(lockLine(other_), held);
  EXPECT_EQ(lockLine(third_), unlocked);
  EXPECT_NE(ops(third_, "query").find("query: err 0"), std::string::npos);
  EXPECT_EQ(lockLine(third_), held);
  EXPECT_EQ(dumpLine(third_, " lockSet [^\n]*\n"), " lockSet 5 6\n");
  // A range being prepared for migration is no range to copy; after the
  // release nothing is held.
  EXPECT_NE(ops(mgr_, "unlockset unlockrange 20 30").find("unlockrange 20 30: err 0"), std::string::npos);
  EXPECT_NE(ops(third_, "query").find("query: err 0"), std::string::npos);
  EXPECT_EQ(lockLine(third_), unlocked);
  // The manager asks nobody.
  EXPECT_NE(ops(mgr_, "query").find("query: err 0"), std::string::npos);
  noAsserts();
}

class ClusterLLLocksOpenTest : public ClusterLLLocksTest {
 protected:
  ClusterLLLocksOpenTest() { openThird_ = false; }
};

// A node on the manager's list whose inode file is not open yet counts the
// manager's lock it is sent (message 3), and its open of the file then asks
// the manager for the lock state (message 4) and holds what it copied; the
// release reaches it as it reaches the others.
TEST_F(ClusterLLLocksOpenTest, AnOpenAfterALockCameForItsUnopenedFileCopiesTheLock) {
  const std::string unlocked = lockLine(other_);
  // The token keeps fs1 in use here once opened; the inode file is not open.
  const std::string token = vlexadm(third_, {"test", "token fs1 " + std::to_string(7 + third_) + " xw hold"});
  ASSERT_NE(token.find("err 0"), std::string::npos) << token;
  ASSERT_EQ(dumpLine(third_, " lockRangeNode [^\n]*\n"), "");
  std::string out;
  std::thread opener([&] { out = vlexadm(third_, {"test", "openfs fs1 hold"}); });
  ASSERT_TRUE(eventually(
      [&] { return vlexadm(third_, {"test", "openfs fs1 held"}).find("openfs fs1: held 1\n") != std::string::npos; },
      120000ms));
  EXPECT_NE(ops(mgr_, "lockset 2 5 6").find("lockset 2: err 0"), std::string::npos);
  const std::string held = lockLine(mgr_);
  ASSERT_NE(held, unlocked);
  EXPECT_EQ(lockLine(other_), held);
  EXPECT_NE(vlexadm(third_, {"test", "openfs fs1 release"}).find("openfs fs1: release 1\n"), std::string::npos);
  opener.join();
  ASSERT_NE(out.find("openfs fs1: err 0\n"), std::string::npos) << out << oc.log(third_);
  EXPECT_EQ(lockLine(third_), held);
  EXPECT_EQ(dumpLine(third_, " lockSet [^\n]*\n"), " lockSet 5 6\n");
  EXPECT_NE(ops(mgr_, "unlockset").find("unlockset: err 0"), std::string::npos);
  for (int i = 0; i < Nodes; i++) EXPECT_EQ(lockLine(i), unlocked) << i;
  noAsserts();
}

// A lock and its release that both come while the node's inode file is not
// open leave no count behind: the open that follows holds nothing and the
// node counts no lock.
TEST_F(ClusterLLLocksOpenTest, ALockReleasedBeforeTheOpenLeavesNoCount) {
  const std::string unlocked = lockLine(other_);
  const std::string token = vlexadm(third_, {"test", "token fs1 " + std::to_string(7 + third_) + " xw hold"});
  ASSERT_NE(token.find("err 0"), std::string::npos) << token;
  std::string out;
  std::thread opener([&] { out = vlexadm(third_, {"test", "openfs fs1 hold"}); });
  ASSERT_TRUE(eventually(
      [&] { return vlexadm(third_, {"test", "openfs fs1 held"}).find("openfs fs1: held 1\n") != std::string::npos; },
      120000ms));
  for (const char* op : {"lockset 2 5 6", "unlockset", "lockrange 20 30", "unlockrange 20 30"})
    EXPECT_NE(ops(mgr_, op).find(": err 0"), std::string::npos) << op;
  EXPECT_NE(vlexadm(third_, {"test", "openfs fs1 release"}).find("openfs fs1: release 1\n"), std::string::npos);
  opener.join();
  ASSERT_NE(out.find("openfs fs1: err 0\n"), std::string::npos) << out << oc.log(third_);
  EXPECT_EQ(lockLine(third_), unlocked);
  EXPECT_EQ(dumpLine(third_, "  llLockMask [^\n]*\n"), "  llLockMask 0\n");
  noAsserts();
}

// The manager's re-read of the inode file, sent to every node with the
// inode (message 2), ends the range lock the others hold unless it says
// they keep it; with addresses listed it re-points them as well. The
// migrating block range shows while a migrate lock is held.
TEST_F(ClusterLLLocksTest, TheManagersReReadEndsOrKeepsTheOtherNodesRange) {
  const std::string unlocked = lockLine(other_);
  const std::string size = dumpLine(other_, " file size [^\n]*\n");
  ASSERT_NE(size, "");
  const struct Row {
    const char* update;
    bool kept;
  } rows[] = {
      {"invalidate 0 0 0", false},
      {"invalidate 2 0 0", true},
      {"invalidate 1 0 1", false},
      {"invalidate 3 0 2", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.update);
    // A range the manager's message sets on the others only.
    EXPECT_NE(ops(mgr_, "rawlock 0 -1 0 0 0 8").find("rawlock: n 2 errs 0 0"), std::string::npos);
    const std::string held = lockLine(other_);
    ASSERT_NE(held.find("lockFrom 0 lockTo 8"), std::string::npos) << held;
    const std::string out = ops(mgr_, r.update);
    EXPECT_NE(out.find(std::string(r.update) + ": err 0"), std::string::npos) << out << oc.log(mgr_);
    for (int i : {other_, third_}) {
      EXPECT_EQ(lockLine(i), r.kept ? held : unlocked) << i;
      EXPECT_EQ(dumpLine(i, " file size [^\n]*\n"), size) << i;
    }
    EXPECT_EQ(lockLine(mgr_), unlocked);
    if (r.kept) {
      EXPECT_NE(ops(mgr_, "rawlock 1 -1 0 0 0 8").find("rawlock: n 2 errs 0 0"), std::string::npos);
    }
  }
  // No addresses, or a whole block's worth, are not a list.
  EXPECT_NE(ops(mgr_, "invalidate 1 0 0").find("err 22"), std::string::npos);
  EXPECT_NE(ops(other_, "invalidate 0 0 0").find("err 22"), std::string::npos);
  const int r = recordsPerBlock(mgr_);
  ASSERT_GT(r, 0);
  const std::string range = "0 " + std::to_string(2 * r + 2);
  const std::string out = ops(mgr_, "migrange lockrange " + range + " migrate migrange unlockrange " + range + " migrange");
  EXPECT_NE(out.find("migrange: 0 0 0\nlockrange " + range + " migrate: err 0\nmigrange: 1 0 3\n"),
            std::string::npos) << out;
  EXPECT_NE(out.find("err 0\nmigrange: 0 0 0\n"), std::string::npos) << out;
  noAsserts();
  for (int i = 0; i < Nodes; i++) EXPECT_EQ(oc.log(i).find("anic"), std::string::npos) << oc.log(i);
}

// The manager killed with -9 while its log holds the begin record of a
// two-replica data write of inode 50 and no done record: the new manager's
// replay lists the inode, whose record its recovery locks as a set on
// every survivor while it rewrites the inode; a writer of the record waits
// until the set is released, and the recovery ends.
TEST_F(ClusterLLLocksTest, AManagerTakeoversRecoveryHoldsTheListedInodesRecordsOnTheSurvivors) {
  const std::string unlocked = lockLine(other_);
  // The survivors' recoveries keep their set until the console lets go.
  for (int i : {other_, third_}) EXPECT_NE(ops(i, "rechold").find("rechold: err 0"), std::string::npos) << i;
  // The flag's force makes the manager the inode's metanode and writes it.
  std::atomic<bool> ended{false};
  std::string out;
  std::thread writer([&] {
    fx.runInNode(mgr_, {std::string(ORVO_BUILD_DIR) + "/cfgmgr/vlexadm/vlexadm", "test",
                        "inodewrite fs1 50 init 1 flag 0x02 log begin 1 20000 stay"},
                 &out);
    ended = true;
  });
  const bool staying =
      eventually([&] { return ended || waits(mgr_, "inodewrite staying with its log"); }, 120000ms) && !ended;
  if (!staying) ADD_FAILURE() << out << vlexadm(mgr_, {"dump", "waiters"}) << oc.log(mgr_);
  ASSERT_EQ(fx.killNode(mgr_), E_OK);
  writer.join();
  ASSERT_TRUE(staying);
  int next = -1;
  ASSERT_TRUE(eventually([&] {
    for (int i : {other_, third_})
      if (waits(i, "Log recovery holding the inode record lock set")) next = i;
    return next >= 0;
  }, 300000ms)) << oc.log(other_) << oc.log(third_);
  const int survivor = next == other_ ? third_ : other_;
  const std::string held = lockLine(next);
  EXPECT_NE(held.find("lockSetSize 1"), std::string::npos) << held;
  for (int i : {next, survivor}) {
    EXPECT_EQ(lockLine(i), held) << i;
    EXPECT_EQ(dumpLine(i, " lockSet [^\n]*\n"), " lockSet 50\n") << i;
  }
  Background w;
  start(&w, survivor, "wrec 50");
  ASSERT_TRUE(eventually([&] { return waits(survivor, "write waiting for lock release"); }, 120000ms))
      << vlexadm(survivor, {"dump", "waiters"});
  EXPECT_FALSE(w.done);
  EXPECT_EQ(oc.log(next).find("Recovered 1 nodes."), std::string::npos);
  for (int i : {next, survivor})
    EXPECT_NE(ops(i, "recrelease").find("recrelease: err 0"), std::string::npos) << i;
  ASSERT_TRUE(eventually([&] { return oc.log(next).find("Recovered 1 nodes.") != std::string::npos; },
                         300000ms)) << oc.log(next);
  w.t.join();
  EXPECT_NE(w.out.find("wrec 50: err 0"), std::string::npos) << w.out;
  for (int i : {next, survivor}) EXPECT_EQ(lockLine(i), unlocked) << i;
  noAsserts();
}

// The inode file's pointers and the record addresses cached into its
// blocks, as a node's dump shows them.
std::string inodeFileSection(const std::string& dump) {
  const size_t at = dump.find("InodeNum:0 (Inode File):  snapId 0\n");
  if (at == std::string::npos) return "";
  const size_t end = dump.find("InodeNum:", at + 1);
  return dump.substr(at, end == std::string::npos ? std::string::npos : end - at);
}
std::string pointers(const std::string& section) {
  std::string out;
  const std::regex ptr("    \\[\\d+\\] [^\n]*\n");
  for (std::sregex_iterator i(section.begin(), section.end(), ptr), e; i != e; ++i) out += (*i)[0].str();
  return out;
}

// The disk left is one that holds a replica of inode 0: the repair moves
// that too, and writes and sends the descriptor that names its new place,
// with the disk's metadata role as the file system has it (the console's
// setting is this node's only).
TEST_F(ClusterLLLocksTest, ARepairMovesTheInodeFileOffADiskOnEveryNodesTree) {
  const std::string desc = vlexadm(mgr_, {"test", "readdesc", disks_[0]});
  std::smatch inode0;
  ASSERT_TRUE(std::regex_search(desc, inode0, std::regex("inode 0: (\\d+):\\d+ "))) << desc;
  const int disk = std::stoi(inode0[1].str());
  const std::string on = " " + std::to_string(disk) + ":";
  const std::string nometa = " nometa " + std::to_string(disk - 1);
  const std::string before = pointers(inodeFileSection(vlexadm(mgr_, {"dump", "llfile"})));
  ASSERT_NE(before.find(on), std::string::npos) << before;
  // Only the manager repairs.
  EXPECT_NE(ops(other_, "iflags 16" + nometa + " repair 8 0 1 -1").find("repair 8: err 231"), std::string::npos);
  // A settled file system: the allocation manager's recovery started by a
  // request and complete (its sync periods run on by the console), so that
  // the new replicas' regions are handed out as on a running system.
  std::string am = vlexadm(mgr_, {"test", "allocblocks fs1 freespace 0"});
  ASSERT_TRUE(eventually([&] {
    am = vlexadm(mgr_, {"test", "allocblocks fs1 amsync 60"});
    return am.find("state RecoveryComplete") != std::string::npos;
  }, 300000ms)) << am << vlexadm(mgr_, {"dump", "allocmgr all"});
  // A new replica whose one possible disk has no region free here (other
  // nodes hold them) ends a pass with 220 and the flags kept: the next
  // pass, as a restripe run again, finishes the file.
  std::string out;
  ASSERT_TRUE(eventually([&] {
    out = ops(mgr_, "iflags 24" + nometa + " repair 24 0 1 -1");
    EXPECT_TRUE(out.find("repair 24: err 0 ") != std::string::npos ||
                out.find("repair 24: err 220 ") != std::string::npos)
        << out;
    return out.find("repair 24: err 0 flagsok 1 broken 0 pct -1 flags 0 meta 2 data 2 ") != std::string::npos;
  }, 300000ms)) << out << oc.log(mgr_);
  const std::string after = pointers(inodeFileSection(vlexadm(mgr_, {"dump", "llfile"})));
  EXPECT_EQ(after.find(on), std::string::npos) << after;
  EXPECT_NE(after, before);
  for (int i : {other_, third_}) {
    const std::string section = inodeFileSection(vlexadm(i, {"dump", "llfile"}));
    EXPECT_EQ(pointers(section), after) << i << "\n" << section;
    // No cached record address names the disk the blocks left.
    const std::regex rec("rec \\d+ nSec \\d+ oobu \\d+((?: \\d+:\\d+)+)\n");
    for (std::sregex_iterator k(section.begin(), section.end(), rec), e; k != e; ++k)
      EXPECT_EQ((*k)[1].str().find(on), std::string::npos) << i << "\n" << section;
    // Every node reads every block of the file where its tree now says.
    const std::string opened = vlexadm(i, {"test", "openfs", "fs1"});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(opened, m, std::regex("  inode file: (\\d+) blocks of "))) << opened;
    const int blocks = std::stoi(m[1].str());
    std::string reads;
    for (int b = 0; b < blocks; b++) reads += " iread " + std::to_string(b);
    const std::string got = vlexadm(i, {"test", "llfile fs1 7" + reads});
    int good = 0;
    for (size_t at = got.find(": err 0\n"); at != std::string::npos; at = got.find(": err 0\n", at + 1)) good++;
    EXPECT_EQ(good, blocks) << got;
  }
  // The batches' range locks are gone everywhere.
  for (int i = 0; i < Nodes; i++) EXPECT_NE(lockLine(i).find("lockFrom 0 lockTo 0"), std::string::npos) << i;
  // Inode 0 left the disk; the stored descriptor still has the disk hold
  // metadata.
  const std::string moved = vlexadm(mgr_, {"test", "readdesc", disks_[0]});
  ASSERT_TRUE(std::regex_search(moved, inode0, std::regex("inode 0: [^\n]*\n"))) << moved;
  EXPECT_EQ((" " + inode0[0].str()).find(on), std::string::npos) << moved;
  auto metadataDisks = [](const std::string& d) {
    int n = 0;
    for (size_t at = d.find(" holds data and metadata\n"); at != std::string::npos;
         at = d.find(" holds data and metadata\n", at + 1))
      n++;
    return n;
  };
  EXPECT_EQ(metadataDisks(desc), int(disks_.size())) << desc;
  EXPECT_EQ(metadataDisks(moved), int(disks_.size())) << moved;
  noAsserts();
  for (int i = 0; i < Nodes; i++) EXPECT_EQ(oc.log(i).find("anic"), std::string::npos) << oc.log(i);
}

}  // namespace
