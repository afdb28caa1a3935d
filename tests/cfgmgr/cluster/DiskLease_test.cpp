// Disk-lease state on a fake tick clock: the arithmetic of the settings, the
// leader's lease from its quorum's renewals, renewal and replies, the check
// of transfers, timer drift, and the leases of failed nodes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cluster/DiskLease.h"
#include "tasking/config/ConfigKeys.h"

namespace {

// Tick zero, `TickTime()`, doubles as the "not set" value in these checks, so events are placed at
// positive seconds: `at(0)` could not be told from no lease.
TickTime at(double seconds) { return tickPlus(TickTime(), seconds); }

struct DmsCall {
  int index, ms;  // ms -1: stopped
};
// Global because the start and stop hooks are static function pointers, which cannot carry a
// fixture's state. `SetUp` clears it, so each `DiskLease` test sees only its own calls.
std::vector<DmsCall> dmsCalls;
int fakeStart(int index, int ms) {
  dmsCalls.push_back({index, ms});
  return 0;
}
int fakeStop(int index) {
  dmsCalls.push_back({index, -1});
  return 0;
}

class DiskLease : public testing::Test {
 protected:
  void SetUp() override {
    // At 100 ticks a second the fractional times used below are whole ticks: 51.5 s is tick 5150.
    TickTime::ticksPerSecond = 100;
    dmsCalls.clear();
    MyLeaseState::startDMSP = fakeStart;
    MyLeaseState::stopDMSP = fakeStop;
    ls.setLeaseCfg(true, 5, 5, -1);
    ls.selfIp = IpAddr(0x0100000Au);  // 10.0.0.1
  }
  NodeInfo* node(int i, bool quorum = true) {
    NodeInfo* ni = cc.addNode(NodeAddr(uint32_t(i)), IpAddr(uint32_t(0x0A | (i + 1) << 24)), nullptr);
    ni->quorum = quorum;
    return ni;
  }
  ClusterConfiguration cc;
  MyLeaseState ls{3};
};

// Rows are filled by position: the inputs first, then the results in the order in which the test
// compares them.
struct ArithmeticCase {
  const char* what;
  int duration, recoveryWait, dms, pingPeriod, totalPing;
  int renew, jitter, wait, check, grace, maxMissed, maxSent;
};

// The rows show integer arithmetic with lower bounds. An unset grace (-1) is two thirds of the
// recovery wait, 35 * 2 / 3 = 23, and at least 1. The missed pings cover the recovery wait less
// the check interval, (35 - 7) / 2 = 14, with that time held between 8 and 60 seconds: a wait of 5
// gives 8 / 2 = 4 pings, a wait of 300 gives 60 / 5 = 12.
TEST(LeaseArithmetic, SettingsGiveTheDerivedTimes) {
  const ArithmeticCase cases[] = {
      {"defaults", 35, 35, -1, 2, 120, 30, 3, 7, 7, 23, 14, 60},
      {"shortest lease", 5, 35, -1, 2, 120, 2, 1, 1, 1, 23, 17, 60},
      {"below the shortest becomes 5", 3, 35, -1, 2, 120, 2, 1, 1, 1, 23, 17, 60},
      {"lease of 9 renews at half", 9, 35, -1, 2, 120, 4, 1, 1, 1, 23, 17, 60},
      {"grace at or above the wait is cut below it", 35, 35, 50, 2, 120, 30, 3, 7, 7, 34, 14, 60},
      {"grace below the wait is kept", 35, 35, 10, 2, 120, 30, 3, 7, 7, 10, 14, 60},
      {"a short wait pings for the least missed time", 5, 5, -1, 2, 10, 2, 1, 1, 1, 3, 4, 5},
      {"a long wait pings for the most missed time", 35, 300, -1, 5, 120, 30, 3, 7, 7, 200, 12, 24},
      {"no grace below one second", 5, 1, -1, 1, 0, 2, 1, 1, 1, 1, 8, 0},
  };
  for (const ArithmeticCase& c : cases) {
    SCOPED_TRACE(c.what);
    const LeaseTimes t = deriveLeaseTimes(c.duration, c.recoveryWait, c.dms, c.pingPeriod,
                                          c.totalPing, 8, 60);
    EXPECT_EQ(t.renewInterval, c.renew);
    EXPECT_EQ(t.renewJitter, c.jitter);
    EXPECT_EQ(t.waitInterval, c.wait);
    EXPECT_EQ(t.checkInterval, c.check);
    EXPECT_EQ(t.dmsTimeout, c.grace);
    EXPECT_EQ(t.maxMissedPings, c.maxMissed);
    EXPECT_EQ(t.maxPingsSent, c.maxSent);
  }
}

// The leader counts itself, so a quorum of 3 needs two renewals from others, and the lease can
// start no later than the older of those two. With 101 and 103 it starts at 101; when 102 arrives,
// 101 leaves the list and the start moves to 102.
TEST_F(DiskLease, LeaderLeaseStartsAtTheOlderOfTheTwoNewestRenewals) {
  NodeInfo* a = node(1);
  NodeInfo* b = node(2);
  NodeInfo* c = node(3);
  ls.quorumChanged(3, at(100));
  EXPECT_EQ(ls.lastLeaseObtained, TickTime());
  a->leaseState.renewalTime = at(101);
  EXPECT_EQ(ls.updateRenewalList(a), TickTime()) << "one renewal is not a quorum of 3";
  b->leaseState.renewalTime = at(103);
  EXPECT_EQ(ls.updateRenewalList(b), at(101));
  c->leaseState.renewalTime = at(102);
  EXPECT_EQ(ls.updateRenewalList(c), at(102)) << "the oldest renewal drops out";
  EXPECT_FALSE(a->leaseState.listed);
  a->leaseState.renewalTime = at(100);
  EXPECT_EQ(ls.updateRenewalList(a), at(102)) << "a renewal older than every listed one";
  EXPECT_FALSE(a->leaseState.listed);

  // Through requests: each node's second request sets its renewal time.
  ls.processLeaseRequest(a, true, 0, at(104));
  // The first request pairs the sender's clock 0 with 104 here, so its clock 1 means 105. The two
  // newest renewals are then 105 and 103, which puts the start at 103 and the expiry 5 seconds
  // later.
  ls.processLeaseRequest(a, true, 1, at(105));
  EXPECT_EQ(a->leaseState.renewalTime, at(105));
  EXPECT_EQ(ls.lastLeaseObtained, at(103));
  EXPECT_EQ(ls.leaseExpiry, at(108));
}

TEST_F(DiskLease, QuorumNodesAnsweringAGroupRoundRenewTheLeadersLease) {
  NodeInfo* a = node(1);
  NodeInfo* b = node(2);
  ls.quorumChanged(3, at(100));
  ls.updateRenewalList({a}, at(101), at(101));
  EXPECT_EQ(ls.lastLeaseObtained, TickTime()) << "one answer is not a quorum of 3";
  // The round was sent at 102 and its answers were in at 103. Counting from 103 would let the
  // leader believe in its lease longer than the answers support.
  ls.updateRenewalList({a, b}, at(102), at(103));
  EXPECT_EQ(a->leaseState.renewalTime, at(102));
  EXPECT_EQ(ls.lastLeaseObtained, at(102)) << "the lease starts when the round was sent";
  EXPECT_EQ(ls.leaseExpiry, at(107));
  ls.updateRenewalList({}, at(110), at(110));
  EXPECT_EQ(ls.lastLeaseObtained, at(102)) << "a round nobody answered renews nothing";
}

TEST_F(DiskLease, QuorumOfOneHoldsAnUnlimitedLeaseUntilTheQuorumGrows) {
  ls.quorumChanged(1, at(10));
  EXPECT_EQ(ls.lastLeaseObtained, LEASE_NEVER);
  EXPECT_EQ(ls.checkLeaseForIO(at(100000)), E_OK);
  ASSERT_FALSE(dmsCalls.empty());
  EXPECT_EQ(dmsCalls.back().ms, -1) << "an unlimited lease disarms the switch";
  // The unlimited lease must not outlive the quorum of one. Growth to 2 replaces it with an
  // ordinary lease that starts at the change, so it runs out at 25 unless renewed.
  ls.quorumChanged(2, at(20));
  EXPECT_EQ(ls.lastLeaseObtained, at(20));
  EXPECT_EQ(ls.leaseExpiry, at(25));
}

TEST_F(DiskLease, GrantedReplyStartsTheLeaseAtTheRequestAndArmsTheSwitch) {
  ls.lastLeaseObtained = TickTime();
  EXPECT_EQ(ls.renewLease(false, at(50)), MyLeaseState::RenewLater);
  EXPECT_EQ(ls.nextLeaseCheck, at(51)) << "no leader: wait";
  EXPECT_EQ(ls.renewLease(true, at(51)), MyLeaseState::RenewNow);
  // A pending request holds back a second one, which would move the send time from which a granted
  // lease is counted.
  EXPECT_EQ(ls.renewLease(true, at(51.5)), MyLeaseState::RenewLater) << "one is pending";
  EXPECT_EQ(ls.nextLeaseCheck, at(53.5));
  const TickTime next = ls.leaseReplyReceived(true, at(52));
  EXPECT_EQ(ls.lastLeaseObtained, at(51));
  EXPECT_EQ(ls.leaseExpiry, at(56));
  // Renewal falls due 2 seconds after the lease start, at 53, and the jitter may bring it forward
  // by up to 1 second, hence a range instead of one value.
  EXPECT_GT(next, at(52));
  EXPECT_LE(next, at(53));
  ASSERT_EQ(dmsCalls.size(), 1u);
  EXPECT_EQ(dmsCalls[0].index, 3);
  // The lease runs to 56 and the reply came at 52, which leaves 4 seconds; the grace for a
  // recovery wait of 5 is 5 * 2 / 3 = 3.
  EXPECT_EQ(dmsCalls[0].ms, (4 + 3) * 1000) << "seconds left plus the grace";
  EXPECT_EQ(ls.renewLease(true, at(51.9)), MyLeaseState::RenewLater) << "not yet due";
  EXPECT_EQ(ls.nextLeaseCheck, at(53));

  EXPECT_EQ(ls.renewLease(true, at(53)), MyLeaseState::RenewNow);
  // A refusal costs nothing already held: the lease from 51 stands, the pending mark is cleared so
  // that another request can go out, and the next try comes one wait interval later.
  EXPECT_EQ(ls.leaseReplyReceived(false, at(54)), at(55)) << "refused: wait";
  EXPECT_EQ(ls.lastLeaseObtained, at(51));
  EXPECT_EQ(ls.leaseRequestSent, TickTime());
}

TEST_F(DiskLease, ExpiredLeaseRefusesTransfersAndSaysSoOnce) {
  EXPECT_EQ(ls.checkLeaseForIO(at(1)), E_LEASE_EXPIRED) << "no lease yet";
  ls.updateMyLease(at(10), at(10));
  // The expiry itself, 10 + 5, still counts as inside the lease; refusal begins after it.
  EXPECT_EQ(ls.checkLeaseForIO(at(15)), E_OK);
  testing::internal::CaptureStderr();
  EXPECT_EQ(ls.checkLeaseForIO(at(15.5)), E_LEASE_EXPIRED);
  EXPECT_EQ(ls.checkLeaseForIO(at(16)), E_LEASE_EXPIRED);
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string msg = "Suspending I/Os due to lost disk lease\n";
  EXPECT_NE(err.find(msg), std::string::npos) << err;
  // Equal first and last positions mean a single occurrence, but only together with the check
  // above, since both searches also agree when the text is absent.
  EXPECT_EQ(err.find(msg), err.rfind(msg)) << err;
  EXPECT_EQ(ls.nSuspendIO, 1);
  EXPECT_TRUE(ls.needRedriveIO);
  // This renewal comes after the expiry at 15, so it ends a loss and is counted; the first grant
  // at 10 is not.
  ls.updateMyLease(at(16), at(16));
  EXPECT_EQ(ls.nTemporaryLeaseLoss, 1);
}

TEST_F(DiskLease, FastSenderClockIsReportedAsDrift) {
  NodeInfo* a = node(1);
  testing::internal::CaptureStderr();
  ls.leaseRequestReceived(a, 0, at(200));
  ls.leaseRequestReceived(a, 2, at(202));     // on time
  ls.leaseRequestReceived(a, 5, at(204));     // 3 s fast, over 5 / 5
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Attention: excessive timer drift between 10.0.0.1 and 10.0.0.2 (3.00 over "
                     "2.00 sec).\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("drift"), err.rfind("drift")) << err;
  // The sender's clock 5 maps to 200 + 5 = 205, one second ahead of the receipt at 204. Without
  // the cut a fast clock would stretch the leader's lease.
  EXPECT_EQ(a->leaseState.renewalTime, at(204)) << "a time in the future counts as now";
}

// Nodes do not share a tick clock, so an age is sent instead of a time, and the receiver subtracts
// it from its own now: 1000 - 3 = 997. A negative age is a time still to come. Of several failed
// nodes the latest grant counts, whatever the order of failure.
TEST_F(DiskLease, FailedLeaseAgeTravelsBothWays) {
  EXPECT_EQ(ls.calcFailedLeaseAge(at(10)), FAILED_LEASE_AGE_NONE);
  NodeInfo* a = node(1);
  NodeInfo* b = node(2);
  a->leaseState.lastLeaseGranted = at(40);
  b->leaseState.lastLeaseGranted = at(30);
  ls.nodeFailed(a);
  ls.nodeFailed(b);
  EXPECT_EQ(ls.lastFailedLeaseGranted, at(40));
  EXPECT_EQ(ls.calcFailedLeaseAge(at(43)), 3);

  MyLeaseState other(0);
  other.setLeaseCfg(true, 5, 5, -1);
  other.updateFailedLeaseGranted(FAILED_LEASE_AGE_NONE, at(1000));
  EXPECT_EQ(other.lastFailedLeaseGranted, TickTime());
  other.updateFailedLeaseGranted(3, at(1000));
  EXPECT_EQ(other.lastFailedLeaseGranted, at(997));
  other.updateFailedLeaseGranted(-2, at(1000));
  EXPECT_EQ(other.lastFailedLeaseGranted, at(1002));
  other.updateFailedLeaseGranted(-100000, at(1000));
  EXPECT_EQ(other.lastFailedLeaseGranted, at(1005)) << "a peer's far future is cut to one lease";
  other.leaseTakeover(at(2000));
  // The old leader may grant until one lease after the takeover, 2005, which is 5 seconds ahead.
  EXPECT_EQ(other.calcFailedLeaseAge(at(2000)), -5);
}

// A lease granted at g runs out at g + leaseDuration at the latest (it
// started when its request was sent), and a transfer still in flight then
// is stopped by the dead-man switch dmsTimeout seconds later, which is less
// than leaseRecoveryWait. Recovery waits until g + leaseDuration +
// leaseRecoveryWait; after a takeover the old leader could grant leases
// until its own ran out, leaseDuration after the takeover.
TEST_F(DiskLease, RecoveryWaitsUntilEveryLeaseAFailedNodeMayHoldHasRunOut) {
  ls.setLeaseCfg(true, 5, 10, -1);
  EXPECT_EQ(ls.failedLeaseDeadline(), TickTime()) << "no failed node: no wait";
  NodeInfo* a = node(1);
  a->leaseState.lastLeaseGranted = at(40);
  ls.nodeFailed(a);
  // 40 + 5 for the lease + 10 for the recovery wait.
  EXPECT_EQ(ls.failedLeaseDeadline(), at(55));
  EXPECT_GT(tickSeconds(ls.failedLeaseDeadline(), at(40 + 5)), ls.t.dmsTimeout)
      << "past the dead-man grace";
  ls.leaseTakeover(at(100));
  EXPECT_EQ(ls.failedLeaseDeadline(), at(120)) << "the old leader's grants run to 105";
  MyLeaseState member(0);
  member.setLeaseCfg(true, 5, 10, -1);
  // The age sent is 101 - 105 = -4, which the member turns back into 105, within its limit of one
  // lease ahead; 105 + 5 + 10 = 120.
  member.updateFailedLeaseGranted(ls.calcFailedLeaseAge(at(101)), at(101));
  EXPECT_EQ(member.failedLeaseDeadline(), at(120)) << "a member learns it from the leave message";
  // The longest lease given out replaces the member's own 5 seconds: 105 + 30 + 10 = 145.
  member.longestLease = 30;
  EXPECT_EQ(member.failedLeaseDeadline(), at(145)) << "a lease of 30 s given out in the group";
  ls.setLeaseCfg(false, 5, 10, -1);
  EXPECT_EQ(ls.failedLeaseDeadline(), TickTime()) << "without disk leases I/O does not wait for one";
}

// Replies as the transport completes them, good and bad.
class LeaseReply : public testing::Test {
 protected:
  void SetUp() override {
    TickTime::ticksPerSecond = 100;
    MyLeaseState::startDMSP = fakeStart;
    MyLeaseState::stopDMSP = fakeStop;
    cc.initLocks();
    cc.leaseState = &ls;
    ls.setLeaseCfg(false, 5, 5, -1);
    cc.groupLeader = leader;
  }
  // `ls` is declared after `cc` and so destroyed first; the link is cut before `cc` could be left
  // pointing at a dead object.
  void TearDown() override { cc.leaseState = nullptr; }
  void reply(ZvcMsgStatus status, Errno err, const void* data, int len, NodeAddr to) {
    ls.leaseRequestSent = TickTime::now();
    // The request and its reply buffer are on the heap and pass to the callback; nothing here
    // touches or frees them after the call.
    LeaseRequest* rq = new LeaseRequest{&cc, to, ZvcReply{}, 0};
    rq->reply.status = status;
    rq->reply.error = err;
    if (data != nullptr) {
      rq->reply.replyP = static_cast<char*>(malloc(size_t(len)));
      memcpy(rq->reply.replyP, data, size_t(len));
      rq->reply.replyLen = len;
    }
    ClusterConfiguration::CCHandleLeaseReply(rq, &cc, 1, &rq->dest, &rq->reply);
  }
  const NodeAddr leader = NodeAddr(7u);
  ClusterConfiguration cc;
  MyLeaseState ls{0};
};

// Only a successful four-byte reply holding 0, from the present leader, is a grant. The short
// reply also consists of zero bytes, so it is the length that must refuse it.
TEST_F(LeaseReply, OnlyAGrantFromTheCurrentLeaderGivesALease) {
  struct Case {
    const char* what;
    ZvcMsgStatus status;
    Errno error;
    int len;          // reply bytes: 4, 2 or none (0)
    uint32_t word;
    bool toLeader;
    bool granted;
  };
  const Case cases[] = {
      {"granted", zvc_success, 0, 4, 0, true, true},
      {"leader without a lease", zvc_success, 0, 4, 668, true, false},
      {"error reply", zvc_handler_error, 248, 0, 0, true, false},
      {"short reply data", zvc_success, 0, 2, 0, true, false},
      {"no reply data", zvc_success, 0, 0, 0, true, false},
      {"status the transport never gives a callback", zvc_pending, 0, 0, 0, true, false},
      {"receive failed", zvc_recv_failed, 5, 0, 0, true, false},
      {"from a node that is no longer the leader", zvc_success, 0, 4, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without the reset the lease from the first case would still be set in the refused ones.
    ls.reset();
    reply(c.status, c.error, c.len > 0 ? &c.word : nullptr, c.len, c.toLeader ? leader : NodeAddr(9u));
    EXPECT_EQ(ls.lastLeaseObtained != TickTime(), c.granted);
    // For the other node the test makes no claim about the pending mark.
    if (c.toLeader) {
      EXPECT_EQ(ls.leaseRequestSent, TickTime());
    }
  }
}

TEST_F(LeaseReply, FailedLeaderEndsTheRequestWithoutAReply) {
  reply(zvc_node_failed, 233, nullptr, 0, leader);
  EXPECT_EQ(ls.leaseRequestSent, TickTime());
  EXPECT_EQ(ls.lastLeaseReplyReceived, LEASE_NEVER);
}

}  // namespace
