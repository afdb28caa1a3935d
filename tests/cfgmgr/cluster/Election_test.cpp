// Ballots: their order, the gate's test of a group message's ballot, and the
// ballot counter file.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "cfgmgr/ClusterConfiguration.h"
#include "classes/zvcomm/RpcContext.h"
#include "tests/support/Eventually.h"

namespace {

TEST(Election, HigherCounterWinsThenHigherNodeNumber) {
  EXPECT_TRUE((BallotNum{5, 11}) < (BallotNum{7, 12}));
  EXPECT_TRUE((BallotNum{9, 11}) < (BallotNum{1, 12}));
  EXPECT_TRUE((BallotNum{1, 12}) < (BallotNum{2, 12}));  // equal counters: higher node
  EXPECT_FALSE((BallotNum{2, 12}) < (BallotNum{2, 12}));
  char b[32];
  EXPECT_STREQ(BallotNum{}.tostring(b), "<-1:0>");
}

TEST(Election, GateAcceptsOnlyTheLatestElectedBallot) {
  struct Case {
    const char* what;
    BallotNum gid, maxGid, in;
    bool accepted;
    BallotNum gidAfter;
  };
  const Case cases[] = {
      {"the current ballot", {3, 4}, {3, 4}, {3, 4}, true, {3, 4}},
      {"an older ballot is refused", {7, 12}, {7, 12}, {5, 11}, false, {7, 12}},
      {"a newer one is joined", {3, 4}, {3, 4}, {2, 5}, true, {2, 5}},
      {"the current one while an election runs", {3, 4}, {6, 9}, {3, 4}, false, {3, 4}},
      {"newer, but below the running proposal", {3, 4}, {6, 9}, {4, 8}, false, {3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GroupLeader gl;
    gl.initLocks();
    gl.gid = c.gid;
    gl.maxGid = c.maxGid;
    gl.joined = true;
    bool lost = true;
    EXPECT_EQ(gl.latestElectedGid(c.in, &lost, true), c.accepted);
    EXPECT_TRUE(gl.gid == c.gidAfter);
  }
}

TEST(Election, ALeaderMeetingANewerBallotLosesItsGroup) {
  MyNodeNumber = 4;
  GroupLeader gl;
  gl.initLocks();
  gl.join(BallotNum{4, 10}, true);
  EXPECT_TRUE(gl.getWonGid() == (BallotNum{4, 10}));
  bool lost = false;
  EXPECT_TRUE(gl.latestElectedGid(BallotNum{6, 10}, &lost, true));
  EXPECT_TRUE(lost);
  MyNodeNumber = -1;
}

// A candidate counts an acceptance only from a node its proposal went to:
// one from any other node would count toward its quorum and past the list
// it sends the join to.
TEST(Election, AnAcceptanceNobodyAskedForIsNotCounted) {
  GroupLeader gl;
  gl.initLocks();
  gl.maxGid = BallotNum{4, 10};
  gl.acceptNodes = new NodeArray;
  RpcContext ctx;
  ctx.hdr.sender_addr = 9;
  gl.acceptHandler(&ctx, BallotNum{4, 10});
  EXPECT_EQ(gl.acceptNodes->count, 0);
  delete gl.acceptNodes;
}

// Giving the disk leadership up runs a Disk Paxos instance of this node's
// own: never beside an election or a change of the disk set, each of which
// may have stopped the challenge thread by the time it ends.
TEST(Election, GivingUpTheDiskLeadershipWaitsForAnElectionOrADiskSetChange) {
  struct Case {
    const char* what;
    std::atomic<bool> GroupLeader::*busy;
  } cases[] = {
      {"an election", &GroupLeader::diskElectRunning},
      {"a change of the disk set", &GroupLeader::quorumChangePending},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GroupLeader gl;
    gl.initLocks();
    gl.chgRunning = true;
    gl.*c.busy = true;
    std::atomic<bool> done{false};
    std::thread t([&] {
      gl.stopChgThread();
      done = true;
    });
    const bool waited = eventually([&] {
      ThMutexHolder h(&gl.paxosThMutex);
      return gl.paxosThCond.waitCount > 0;
    });
    EXPECT_TRUE(waited) << "ran beside it";
    EXPECT_FALSE(done);
    {
      // It lost, and stopped the challenge thread: nothing is left to give up.
      ThMutexHolder h(&gl.paxosThMutex);
      gl.chgRunning = false;
      gl.*c.busy = false;
      gl.paxosThCond.broadcast(0);
    }
    t.join();
    EXPECT_FALSE(gl.diskElectRunning);
  }
}

class BallotFile : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ballotXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/BallotNum";
  }
  void TearDown() override {
    unlink(path.c_str());
    rmdir(dir.c_str());
  }
  std::string contents() {
    char buf[32] = {};
    int fd = open(path.c_str(), O_RDONLY);
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    return std::string(buf, size_t(n > 0 ? n : 0));
  }
  void put(const std::string& bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    close(fd);
  }
  std::string dir, path;
};

TEST_F(BallotFile, CountersKeepFourCharactersWhileTheyFitAndGrowWholeAfter) {
  struct Step {
    const char* what;
    const char* before;  // null: no file
    uint32_t seqIn;
    bool increment;
    uint32_t seqOut;
    std::string after;
  };
  const Step steps[] = {
      {"missing file is created", nullptr, 0, true, 1, std::string("1\0\0\0", 4)},
      {"the file raises the ballot", "42\0\0", 3, true, 43, std::string("43\0\0", 4)},
      {"a higher ballot raises the file", "42\0\0", 50, false, 50, std::string("50\0\0", 4)},
      {"9999 becomes 10000 without loss", "9999", 0, true, 10000, "10000"},
      {"a long counter reads back whole", "123456", 0, true, 123457, "123457"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    unlink(path.c_str());
    if (s.before != nullptr) put(std::string(s.before, 4 + (strlen(s.before) > 4 ? strlen(s.before) - 4 : 0)));
    BallotNum b{1, s.seqIn};
    ASSERT_EQ(NextDiskBallotAt(path.c_str(), b, s.increment), E_OK);
    EXPECT_EQ(b.seq, s.seqOut);
    EXPECT_EQ(contents(), s.after);
  }
}

}  // namespace
