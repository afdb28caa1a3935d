// Record locks of processes on different nodes of a real cluster, taken
// through each node's device (reclocktool) on one file of fs1: a lock held
// on one node holds against every other node through the file's Fcntl
// token, whose revoke the holder decides against its local locks.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "cluster/Fs1ClusterTest.h"
#include "cluster/RangeTrees.h"
#include "tests/support/Eventually.h"

namespace {

constexpr int Nodes = 3;
constexpr int Disks = 3;
constexpr unsigned File = 9;

class ClusterRecLockTest : public Fs1ClusterTest {
 protected:
  void SetUp() override {
    RealClusterTest::SetUp();
    if (IsSkipped()) return;
    startWithFs1(Nodes, Disks);
    if (mountsNode1()) {
      ASSERT_EQ(mountFs1At(1, MountPoint), 0) << oc.log(1);
    }
    for (int i = 0; i < Nodes; i++) {
      ASSERT_NE(vlexadm(i, {"test", "openfs", "fs1"}).find("openfs fs1: err 0\n"), std::string::npos);
      fs1Address(i, &sg_[i], &uid_);
    }
  }

  std::vector<std::string> tool(int node, const std::vector<std::string>& steps) {
    std::vector<std::string> argv = {std::string(ORVO_BUILD_DIR) + "/tests/cluster/reclocktool", sg_[node], uid_,
                                     std::to_string(File)};
    argv.insert(argv.end(), steps.begin(), steps.end());
    return argv;
  }
  // The steps run to their end in node; the output.
  std::string locks(int node, const std::vector<std::string>& steps) {
    std::string out;
    EXPECT_EQ(fx.runInNode(node, tool(node, steps), &out), 0) << out;
    return out;
  }
  // The steps left running in node under name.
  void lockInBackground(int node, const std::string& name, const std::vector<std::string>& steps) {
    NodeProgram p;
    p.name = name;
    p.argv = tool(node, steps);
    ASSERT_EQ(fx.startProgram(node, p), E_OK);
  }
  bool logHas(int node, const std::string& name, const std::string& text) {
    return fx.readLog(node, name).find(text) != std::string::npos;
  }
  void waitFor(int node, const std::string& name, const std::string& text) {
    ASSERT_TRUE(eventually([&] { return logHas(node, name, text); }))
        << fx.readLog(node, name) << oc.log(node);
  }

  // Service 10's answers of node, from its reclock dump.
  struct Answers {
    int sentFlock = -1, sentRetry = -1, handedFlock = -1, handedRetry = -1, proxies = -1, resetPasses = -1;
    bool operator==(const Answers&) const = default;
  };
  Answers answers(int node) {
    const std::string d = vlexadm(node, {"dump", "reclock"});
    std::smatch m;
    Answers a;
    if (!std::regex_search(d, m,
                           std::regex("answers sent: flock (\\d+) retry (\\d+); handed to the kernel: flock "
                                      "(\\d+) retry (\\d+); proxy sleepers (\\d+); reset passes (\\d+)\n"))) {
      ADD_FAILURE() << d;
      return a;
    }
    a = {std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4]), std::stoi(m[5]), std::stoi(m[6])};
    return a;
  }

  // What each program printed and each node's record-lock dump.
  std::string everyLogAndDump(const std::vector<std::pair<int, std::string>>& procs) {
    std::string out;
    for (const auto& [i, name] : procs) out += "===== node " + std::to_string(i) + " " + name + "\n" + fx.readLog(i, name);
    for (int i = 0; i < Nodes; i++)
      out += "===== node " + std::to_string(i) + " reclock\n" + vlexadm(i, {"dump", "reclock"});
    return out;
  }

  // Node 1 write-locks [0, 10] of eleven files from first on and holds its
  // revoke lock ("holder", waiting to thaw it); node 2's processes r0 to
  // r10 lock the same: ten revokes wait in node 1's workers, the eleventh
  // in its queue.
  void elevenRevokesBehindTheRevokeLock(int first) {
    constexpr int Files = 11;
    std::vector<std::string> held;
    for (int i = 0; i < Files; i++) {
      held.push_back("file:" + std::to_string(first + i));
      held.push_back("setlk:w:0:10");
    }
    held.push_back("freeze");
    held.push_back("wait");
    held.push_back("thaw");
    held.push_back("wait");
    lockInBackground(1, "holder", held);
    waitFor(1, "holder", "freeze: rc 0\n");
    if (HasFatalFailure()) return;
    for (int i = 0; i < Files; i++)
      lockInBackground(2, "r" + std::to_string(i), {"file:" + std::to_string(first + i), "setlk:w:0:10"});
    const std::regex full(
        "revoke requests: ready 1 \\(highest \\d+\\) processing 10\nrevoke workers: 10 \\(highest 10, max 10\\)\n");
    ASSERT_TRUE(eventually([&] { return std::regex_search(vlexadm(1, {"dump", "reclock"}), full); }))
        << vlexadm(1, {"dump", "reclock"});
  }

  virtual bool mountsNode1() const { return false; }
  static constexpr const char* MountPoint = "/tmp/fs1";

  std::string sg_[Nodes];
  std::string uid_;
};

// fs1 mounted on node 1 before it is opened on every node.
class ClusterRecLockMountTest : public ClusterRecLockTest {
 protected:
  bool mountsNode1() const override { return true; }
};

// A write lock held on node 1: node 2's test finds it with node 1's host
// id (one RecLockFlock), a test beside it finds nothing and nothing is
// sent; a set in conflict is 11 (one RecLockRetry); a waiting set leaves
// one proxy sleeper on node 1 and nothing is sent until node 1 lets go,
// then one RecLockRetry 0 and the waiter holds; read locks of two nodes
// stand together, node 1's ro revoke keeping the reader's range ro, so that
// a write lock from the third is 11 against it, over the whole file too.
TEST_F(ClusterRecLockTest, ALockOnOneNodeHoldsAgainstTheOthers) {
  lockInBackground(1, "holder", {"setlk:w:0:100", "wait"});
  waitFor(1, "holder", "setlk:w:0:100: rc 0\n");
  if (HasFatalFailure()) return;
  const Answers none{0, 0, 0, 0, 0, 0};
  EXPECT_EQ(answers(1), none);

  const std::string found = locks(2, {"getlk:w:0:0"});
  EXPECT_NE(found.find("getlk:w:0:0: rc 0 type 1 sysid " + std::to_string(fx.hostId(1)) + " start 0 len 100\n"),
            std::string::npos)
      << found;
  EXPECT_EQ(answers(1), (Answers{1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(answers(2), (Answers{0, 0, 1, 0, 0, 0}));
  const std::string free = locks(2, {"getlk:w:200:100"});
  EXPECT_NE(free.find("getlk:w:200:100: rc 0 type 2 "), std::string::npos) << free;
  EXPECT_EQ(answers(1), (Answers{1, 0, 0, 0, 0, 0}));
  const std::string busy = locks(2, {"setlk:w:50:10"});
  EXPECT_NE(busy.find("setlk:w:50:10: rc 11\n"), std::string::npos) << busy;
  EXPECT_EQ(answers(1), (Answers{1, 1, 0, 0, 0, 0}));
  EXPECT_EQ(answers(2), (Answers{0, 0, 1, 1, 0, 0}));

  lockInBackground(2, "waiter", {"setlkw:w:0:10", "wait"});
  ASSERT_TRUE(eventually([&] { return answers(1).proxies == 1; })) << vlexadm(1, {"dump", "reclock"});
  EXPECT_EQ(answers(1), (Answers{1, 1, 0, 0, 1, 0}));
  EXPECT_FALSE(logHas(2, "waiter", "rc ")) << fx.readLog(2, "waiter");
  ASSERT_EQ(fx.signalProgram(1, "holder", SIGUSR1), E_OK);
  waitFor(1, "holder", "done\n");
  waitFor(2, "waiter", "setlkw:w:0:10: rc 0\n");
  if (HasFatalFailure()) return;
  EXPECT_EQ(answers(1), (Answers{1, 2, 0, 0, 0, 0}));
  EXPECT_EQ(answers(2), (Answers{0, 0, 1, 2, 0, 0}));
  // The waiter holds now: node 1 meets it.
  const std::string back = locks(1, {"setlk:w:0:100", "getlk:r:5:1"});
  EXPECT_NE(back.find("setlk:w:0:100: rc 11\n"), std::string::npos) << back;
  EXPECT_NE(back.find("getlk:r:5:1: rc 0 type 1 sysid " + std::to_string(fx.hostId(2))), std::string::npos)
      << back;
  ASSERT_EQ(fx.signalProgram(2, "waiter", SIGUSR1), E_OK);
  waitFor(2, "waiter", "done\n");
  if (HasFatalFailure()) return;

  lockInBackground(0, "reader", {"setlk:r:1000:100", "wait"});
  waitFor(0, "reader", "setlk:r:1000:100: rc 0\n");
  if (HasFatalFailure()) return;
  const std::string shared = locks(1, {"setlk:r:1000:100", "setlk:u:1000:100"});
  EXPECT_NE(shared.find("setlk:r:1000:100: rc 0\n"), std::string::npos) << shared;
  // Node 0 kept its range ro: the writer's revoke meets the reader there.
  const std::string writer = locks(2, {"setlk:w:1050:1", "setlk:w:0:0"});
  EXPECT_NE(writer.find("setlk:w:1050:1: rc 11\n"), std::string::npos) << writer;
  EXPECT_NE(writer.find("setlk:w:0:0: rc 11\n"), std::string::npos) << writer;
  ASSERT_EQ(fx.signalProgram(0, "reader", SIGUSR1), E_OK);
  waitFor(0, "reader", "done\n");
}

// A file whose record lock node 1 holds stays in node 1's cache: the test
// steal is 16 while the lock and its Fcntl range are there. Once the lock
// is gone and node 2's whole-file lock has taken the range back, the steal
// takes the file.
TEST_F(ClusterRecLockTest, AFileWithARecordLockIsNotStolenUntilItsRangeGoes) {
  const auto steal = [&] { return vlexadm(1, {"test", "steal fs1 " + std::to_string(File)}); };
  lockInBackground(1, "holder", {"setlk:w:0:100", "wait"});
  waitFor(1, "holder", "setlk:w:0:100: rc 0\n");
  if (HasFatalFailure()) return;
  const std::string held = steal();
  EXPECT_NE(held.find("StealOpenFile returns 16.\n"), std::string::npos) << held << oc.log(1);
  // Still held: node 2 meets it.
  EXPECT_NE(locks(2, {"setlk:w:0:0"}).find("setlk:w:0:0: rc 11\n"), std::string::npos);

  ASSERT_EQ(fx.signalProgram(1, "holder", SIGUSR1), E_OK);
  waitFor(1, "holder", "done\n");
  if (HasFatalFailure()) return;
  const std::string whole = locks(2, {"setlk:w:0:0", "setlk:u:0:0"});
  ASSERT_NE(whole.find("setlk:w:0:0: rc 0\n"), std::string::npos) << whole;
  // The revoke's answer reaches node 2 as node 1 ends its revoke.
  std::string last;
  EXPECT_TRUE(eventually([&] { return (last = steal()).find("StealOpenFile returns 0.\n") != std::string::npos; }))
      << last << oc.log(1);
}

// A local panic of fs1 clears the record locks of its files, one owner per
// pass, and gives their Fcntl ranges up: three processes' locks take three
// passes, and another node then locks the whole file.
TEST_F(ClusterRecLockTest, APanicClearsEveryOwnersLocksOnePerPass) {
  const char* owners[] = {"r1", "r2", "r3"};
  for (int i = 0; i < 3; i++)
    lockInBackground(1, owners[i], {"setlk:r:" + std::to_string(i * 20) + ":10", "wait"});
  for (int i = 0; i < 3; i++) waitFor(1, owners[i], "rc 0\n");
  if (HasFatalFailure()) return;
  EXPECT_NE(locks(2, {"setlk:w:0:0"}).find("setlk:w:0:0: rc 11\n"), std::string::npos);
  vlexadm(1, {"test", "panic fs1"});
  ASSERT_TRUE(eventually([&] { return answers(1).resetPasses == 3; })) << vlexadm(1, {"dump", "reclock"});
  const std::string whole = locks(2, {"setlk:w:0:0"});
  EXPECT_NE(whole.find("setlk:w:0:0: rc 0\n"), std::string::npos) << whole;
  for (const char* o : owners) EXPECT_EQ(fx.signalProgram(1, o, SIGUSR1), E_OK);
}

// A panic of fs1 on its manager, whose token service the other nodes use,
// while they keep fs1 open: the manager's domain goes on serving them, so
// that another node, once the panic has cleared the manager's locks, locks
// the whole file.
TEST_F(ClusterRecLockTest, APanicOfTheManagerLeavesItsTokenServiceToTheOthers) {
  const int mgr = fs1Manager(Nodes);
  ASSERT_NE(mgr, -1);
  const int other = (mgr + 1) % Nodes;
  lockInBackground(mgr, "r1", {"setlk:r:0:10", "wait"});
  waitFor(mgr, "r1", "rc 0\n");
  if (HasFatalFailure()) return;
  EXPECT_NE(locks(other, {"setlk:w:0:0"}).find("setlk:w:0:0: rc 11\n"), std::string::npos);
  vlexadm(mgr, {"test", "panic fs1"});
  ASSERT_TRUE(eventually([&] { return answers(mgr).resetPasses == 1; })) << vlexadm(mgr, {"dump", "reclock"});
  const std::string whole = locks(other, {"setlk:w:0:0"});
  EXPECT_NE(whole.find("setlk:w:0:0: rc 0\n"), std::string::npos)
      << whole << vlexadm(other, {"saferdump", "tokenmgr"}) << oc.log(mgr);
  EXPECT_EQ(fx.signalProgram(mgr, "r1", SIGUSR1), E_OK);
}

// A forced unmount of fs1 on node 1 resets the record locks its processes
// hold, one pass per owner, which a lock from node 2 then takes, while an
// unforced one leaves a held lock in place.
TEST_F(ClusterRecLockMountTest, AForcedUnmountClearsTheLocksOfItsNodeAnUnforcedOneKeepsThem) {
  const std::string point = MountPoint;
  lockInBackground(1, "kept", {"setlk:w:0:10", "wait"});
  waitFor(1, "kept", "rc 0\n");
  if (HasFatalFailure()) return;
  ASSERT_EQ(unmountFs1At(1, point), 0);
  EXPECT_EQ(answers(1).resetPasses, 0) << vlexadm(1, {"dump", "reclock"});
  EXPECT_NE(locks(2, {"setlk:w:0:0"}).find("setlk:w:0:0: rc 11\n"), std::string::npos);
  EXPECT_EQ(fx.signalProgram(1, "kept", SIGUSR1), E_OK);

  ASSERT_EQ(mountFs1At(1, point), 0);
  const char* owners[] = {"r1", "r2"};
  for (int i = 0; i < 2; i++)
    lockInBackground(1, owners[i], {"setlk:r:" + std::to_string(i * 20) + ":10", "wait"});
  for (const char* o : owners) waitFor(1, o, "rc 0\n");
  if (HasFatalFailure()) return;
  EXPECT_NE(locks(2, {"setlk:w:0:0"}).find("setlk:w:0:0: rc 11\n"), std::string::npos);
  const int before = answers(1).resetPasses;
  std::string out;
  ASSERT_EQ(oc.unmountFileSystem(1, point, true, &out), 0) << out;
  EXPECT_EQ(answers(1).resetPasses, before + 2) << vlexadm(1, {"dump", "reclock"});
  const std::string whole = locks(2, {"setlk:w:0:0"});
  EXPECT_NE(whole.find("setlk:w:0:0: rc 0\n"), std::string::npos) << whole << oc.log(1);
  for (const char* o : owners) EXPECT_EQ(fx.signalProgram(1, o, SIGUSR1), E_OK);
}

// A lock taken on node 1 while a process there has the file open through
// the mount goes with the file's last close on node 1: till then node 2
// meets it, after it node 2 takes the whole file.
TEST_F(ClusterRecLockMountTest, TheLastCloseOfAFileDropsTheLocksTakenWhileItWasOpen) {
  const std::string path = std::string(MountPoint) + "/held";
  std::string out;
  ASSERT_EQ(fx.runInNode(1, {"/bin/sh", "-c", ": > " + path + " && stat -c %i " + path}, &out), 0)
      << out << oc.log(1);
  const std::string file = "file:" + std::to_string(std::stoul(out));
  NodeProgram opener;
  opener.name = "opener";
  opener.argv = {"/bin/sh", "-c", "exec 3<" + path + " && echo opened && exec sleep 1000000"};
  ASSERT_EQ(fx.startProgram(1, opener), E_OK);
  waitFor(1, "opener", "opened\n");
  lockInBackground(1, "holder", {file, "setlk:w:0:10", "wait"});
  waitFor(1, "holder", "setlk:w:0:10: rc 0\n");
  if (HasFatalFailure()) return;
  const std::string met = locks(2, {file, "setlk:w:0:0"});
  EXPECT_NE(met.find("setlk:w:0:0: rc 11\n"), std::string::npos) << met;

  ASSERT_EQ(fx.signalProgram(1, "opener", SIGKILL), E_OK);
  std::string last;
  EXPECT_TRUE(eventually(
      [&] {
        last.clear();
        EXPECT_EQ(fx.runInNode(2, tool(2, {file, "setlk:w:0:0"}), &last), 0) << last;
        return last.find("setlk:w:0:0: rc 0\n") != std::string::npos;
      },
      std::chrono::minutes(10)))
      << last << everyLogAndDump({{1, "holder"}}) << oc.log(1);
  EXPECT_EQ(fx.signalProgram(1, "holder", SIGUSR1), E_OK);
}

// Ten fcntl revoke workers at most: with the holder's revoke lock held
// (as a revoke holds it), ten revokes of ten files wait in their workers
// and an eleventh waits in the queue; once the lock goes every requester
// meets the holder's lock, and the workers end down to one.
TEST_F(ClusterRecLockTest, TenWorkersBusyAnEleventhWaitsInTheQueue) {
  constexpr int Files = 11;
  elevenRevokesBehindTheRevokeLock(20);
  if (HasFatalFailure()) return;
  for (int i = 0; i < Files; i++) EXPECT_FALSE(logHas(2, "r" + std::to_string(i), "rc "));
  ASSERT_EQ(fx.signalProgram(1, "holder", SIGUSR1), E_OK);
  waitFor(1, "holder", "thaw: rc 0\n");
  for (int i = 0; i < Files; i++) waitFor(2, "r" + std::to_string(i), "setlk:w:0:10: rc 11\n");
  if (HasFatalFailure()) return;
  EXPECT_TRUE(eventually([&] {
    return vlexadm(1, {"dump", "reclock"}).find("processing 0\nrevoke workers: 1 (highest 10, max 10)\n") !=
           std::string::npos;
  })) << vlexadm(1, {"dump", "reclock"});
  ASSERT_EQ(fx.signalProgram(1, "holder", SIGUSR1), E_OK);
  waitFor(1, "holder", "done\n");
}

// The same eleven revokes held back while the holder's file system is
// closed there: the queued one holds a use of it, as a running one does,
// so that each is served on a file system still in place (the sanitizer
// builds watch the holder), every requester meets the holder's lock once
// the revoke lock goes, and the holder opens fs1 again.
TEST_F(ClusterRecLockTest, AQueuedRevokeOutlastsACloseOfItsFileSystem) {
  constexpr int Files = 11;
  elevenRevokesBehindTheRevokeLock(60);
  if (HasFatalFailure()) return;
  const std::string closed = vlexadm(1, {"test", "closefs", "fs1"});
  EXPECT_NE(closed.find("closefs fs1: err "), std::string::npos) << closed;
  ASSERT_EQ(fx.signalProgram(1, "holder", SIGUSR1), E_OK);
  waitFor(1, "holder", "thaw: rc 0\n");
  for (int i = 0; i < Files; i++) waitFor(2, "r" + std::to_string(i), "setlk:w:0:10: rc ");
  if (HasFatalFailure()) return;
  EXPECT_TRUE(eventually([&] {
    return vlexadm(1, {"dump", "reclock"}).find("Pending revoke requests:\n  (none)\n") != std::string::npos;
  })) << vlexadm(1, {"dump", "reclock"});
  ASSERT_EQ(fx.signalProgram(1, "holder", SIGUSR1), E_OK);
  waitFor(1, "holder", "done\n");
  EXPECT_EQ(oc.log(1).find("*** Assert"), std::string::npos) << oc.log(1);
  EXPECT_NE(vlexadm(1, {"test", "openfs", "fs1"}).find("openfs fs1: err 0\n"), std::string::npos);
}

// kill -9 of the node holding a lock that a process of another node waits
// for (F_SETLKW): the failure's recovery has the waiter ask again, the dead
// node's Fcntl ranges are gone from the server, and the waiter holds; the
// third node then meets the waiter's lock, not the dead node's.
TEST_F(ClusterRecLockTest, AKilledHoldersNodeLetsTheWaiterOfAnotherNodeHold) {
  const int mgr = fs1Manager(Nodes);
  ASSERT_NE(mgr, -1);
  const int holder = (mgr + 1) % Nodes, waiter = (mgr + 2) % Nodes;
  lockInBackground(holder, "holder", {"setlk:w:0:100", "wait"});
  waitFor(holder, "holder", "setlk:w:0:100: rc 0\n");
  if (HasFatalFailure()) return;
  lockInBackground(waiter, "waiter", {"setlkw:w:50:10", "wait"});
  ASSERT_TRUE(eventually([&] { return answers(holder).proxies == 1; })) << vlexadm(holder, {"dump", "reclock"});
  ASSERT_EQ(fx.killNode(holder), E_OK);

  ASSERT_TRUE(eventually([&] { return logHas(waiter, "waiter", "setlkw:w:50:10: rc "); }, std::chrono::minutes(4)))
      << "the waiter still waits for the killed node's lock\n"
      << fx.readLog(waiter, "waiter") << vlexadm(waiter, {"dump", "reclock"}) << vlexadm(mgr, {"saferdump", "tokenmgr"});
  EXPECT_TRUE(logHas(waiter, "waiter", "setlkw:w:50:10: rc 0\n")) << fx.readLog(waiter, "waiter");
  const std::string met = locks(mgr, {"getlk:w:0:0", "setlk:w:0:10"});
  EXPECT_NE(met.find("getlk:w:0:0: rc 0 type 1 sysid " + std::to_string(fx.hostId(waiter)) + " start 50 len 10\n"),
            std::string::npos)
      << met;
  EXPECT_NE(met.find("setlk:w:0:10: rc 0\n"), std::string::npos) << met;
  ASSERT_EQ(fx.signalProgram(waiter, "waiter", SIGUSR1), E_OK);
  waitFor(waiter, "waiter", "done\n");
}

// Seeded random read and write locks, F_SETLK and F_SETLKW, of two
// processes on every node at once on one file: no two processes ever hold
// conflicting locks at the same time (each prints the locks it held with
// when it held them, checked pairwise). After each round, while the
// processes still have the file, the nodes' Fcntl trees and the server's
// agree: where two nodes' ranges overlap both are ro, and the server's tree
// covers each node's; once they end no lock is left.
TEST_F(ClusterRecLockTest, RandomLocksOfEveryNodeNeverConflictAndTheTreesAgree) {
  constexpr int Rounds = 5, PerNode = 2, Ops = 40;
  struct Hold {
    std::string who;
    bool write;
    uint64_t start, end, from, to;
  };
  const std::regex heldLine("held (r|w) (\\d+) (\\d+) (\\d+) (\\d+)\n");
  const std::regex summary("random ops (\\d+) held (\\d+) busy (\\d+)\n");
  long granted = 0, busy = 0;
  for (int round = 0; round < Rounds; round++) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    std::vector<std::pair<int, std::string>> procs;
    for (int i = 0; i < Nodes; i++)
      for (int k = 0; k < PerNode; k++) {
        const int seed = 1000 * round + 10 * i + k;
        const std::string name = "random" + std::to_string(seed);
        lockInBackground(i, name, {"random:" + std::to_string(seed) + ":" + std::to_string(Ops), "wait"});
        procs.push_back({i, name});
      }
    if (HasFatalFailure()) return;
    // Each has let its locks go and waits; one that never gets there shows
    // every process's steps and every node's record-lock state.
    for (const auto& [i, name] : procs)
      ASSERT_TRUE(eventually([&, i = i, name = name] { return logHas(i, name, "waiting\n") || fx.exitStatus(i, name) != -1; },
                             std::chrono::minutes(2)))
          << "node " << i << " " << name << " still locks\n" << everyLogAndDump(procs);
    std::vector<Hold> holds;
    for (const auto& [i, name] : procs) {
      const std::string log = fx.readLog(i, name);
      const std::string who = "node " + std::to_string(i) + " " + name;
      EXPECT_EQ(fx.exitStatus(i, name), -1) << who << "\n" << log;
      // Every set granted or 11, every unlock done.
      EXPECT_EQ(log.find(" rc "), std::string::npos) << who << "\n" << log;
      std::smatch m;
      if (std::regex_search(log, m, summary)) {
        granted += std::stol(m[2]);
        busy += std::stol(m[3]);
      } else {
        ADD_FAILURE() << who << "\n" << log;
      }
      for (auto it = std::sregex_iterator(log.begin(), log.end(), heldLine); it != std::sregex_iterator(); ++it)
        holds.push_back({who, (*it)[1] == "w", std::stoull((*it)[2]), std::stoull((*it)[3]), std::stoull((*it)[4]),
                         std::stoull((*it)[5])});
    }
    for (size_t a = 0; a < holds.size(); a++)
      for (size_t b = a + 1; b < holds.size(); b++) {
        const Hold& x = holds[a];
        const Hold& y = holds[b];
        if (x.who == y.who || !(x.write || y.write) || x.end < y.start || y.end < x.start) continue;
        EXPECT_TRUE(x.to < y.from || y.to < x.from)
            << x.who << " held " << (x.write ? "w" : "r") << " [" << x.start << ", " << x.end << "] while " << y.who
            << " held " << (y.write ? "w" : "r") << " [" << y.start << ", " << y.end << "]";
      }
    // The ranges the processes' file still caches agree.
    const int mgr = fs1Manager(Nodes);
    ASSERT_NE(mgr, -1);
    std::vector<rangetrees::Trees> trees;
    std::vector<int> ids;
    std::string dumps;
    for (int i = 0; i < Nodes; i++) {
      const std::string d = vlexadm(i, {"saferdump", "lock", "File"});
      trees.push_back(rangetrees::clientTrees(d, "Fcntl"));
      ids.push_back(nodeId(i));
      dumps += "===== node " + std::to_string(i) + "\n" + d;
    }
    const std::string server = vlexadm(mgr, {"saferdump", "tokenmgr"});
    rangetrees::expectCoherent(trees, ids, rangetrees::serverTrees(server, 8), dumps + "===== server\n" + server);
    // The check saw ranges: some node caches some under its id.
    size_t cached = 0;
    for (int i = 0; i < Nodes; i++)
      if (trees[i].count(File))
        for (const rangetrees::TreeRange& r : trees[i].at(File).second) cached += r.modes.count(ids[i]);
    EXPECT_GT(cached, 0u) << dumps;
    for (const auto& [i, name] : procs) {
      EXPECT_EQ(fx.signalProgram(i, name, SIGUSR1), E_OK);
      waitFor(i, name, "done\n");
    }
    // Nothing is left locked.
    for (int i = 0; i < Nodes; i++) {
      const std::string none = locks(i, {"getlk:w:0:0"});
      EXPECT_NE(none.find("getlk:w:0:0: rc 0 type 2 "), std::string::npos) << "node " << i << "\n" << none;
    }
  }
  // The work was done: locks were granted, and met each other.
  EXPECT_GT(granted, Rounds * Nodes * PerNode);
  EXPECT_GT(busy, 0);
}

}  // namespace
