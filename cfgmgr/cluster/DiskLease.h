#pragma once
// Disk leases: the lease this node holds in one cluster, how it is renewed
// from the group leader, how the leader's own lease follows from the quorum
// nodes that vouch for it, and the leader's watch over members that stop
// renewing. One MyLeaseState per ClusterConfiguration; the configuration's
// gpdMutex guards all of it (the leader's watch also holds ccMutex).
//
// Times are TickTime values; 0 means none and LEASE_NEVER never (or an
// unlimited lease).

#include <atomic>
#include <cstdint>
#include <vector>

#include "classes/basic/Errno.h"
#include "classes/basic/Histogram.h"
#include "classes/basic/IpAddr.h"
#include "classes/basic/NodeAddr.h"
#include "classes/basic/TickTime.h"
#include "classes/zvcomm/NodeDirectory.h"
#include "classes/zvcomm/ZvcRpc.h"

class StaticThCond;

constexpr int32_t FAILED_LEASE_AGE_NONE = 0x7FFFFFFF;

inline constexpr TickTime LEASE_NEVER{0xFFFFFFFFu, 0x7FFFFFFFu};

// Clock ticks in s seconds (ticks per second from the tick clock; 100 before
// it is set up).
int64_t leaseTicks(double s);
TickTime tickPlus(TickTime t, double s);
// (a - b) in seconds.
double tickSeconds(TickTime a, TickTime b);

// The times that follow from the lease settings.
struct LeaseTimes {
  int leaseDuration;   // at least 5
  int recoveryWait;
  int dmsTimeout;      // grace of the dead-man switch after expiry
  int renewInterval;   // after the lease start, when it is renewed
  int renewJitter;
  int waitInterval;    // after a refused request or with no leader
  int checkInterval;   // the leader's watch
  int retryInterval;   // while a request is pending
  int pingPeriod;
  int maxMissedPings;
  int maxPingsSent;
};
LeaseTimes deriveLeaseTimes(int leaseDuration, int recoveryWait, int leaseDMSTimeout,
                            int pingPeriod, int totalPingTimeout, int minMissedPingTimeout,
                            int maxMissedPingTimeout);

class ClusterConfiguration;

// One lease request in flight; its reply callback frees it.
struct LeaseRequest {
  ClusterConfiguration* cc;
  NodeAddr dest;
  ZvcReply reply;
  int32_t secs;
};

// A configuration's next check moved: the lease thread wakes when it sleeps
// past it.
void wakeLeaseThread(TickTime when);
// Binds the lease waits of every configuration of the table that has a
// lease state to its gpdMutex (part of the start of the lease checks).
void bindLeaseWaits();

// Recovery acts for failed nodes only once every lease they may still hold
// has run out (MyLeaseState::failedLeaseDeadline): waits for that, saying so
// with the nodes' names. False when the wait ended first: this node stopped
// leading the group, a further node failed (the leave protocol starts again)
// or quorum is being lost; recovery must not start then.
// Caller holds cc's gpdMutex, which the wait gives up.
bool waitForFailedLeasesM(ClusterConfiguration* cc, const char* nodes);

class MyLeaseState {
 public:
  // The configured settings; clusterIndex names the dead-man switch.
  explicit MyLeaseState(int clusterIndex);
  MyLeaseState(const MyLeaseState&) = delete;
  MyLeaseState& operator=(const MyLeaseState&) = delete;

  void setLeaseCfg(bool use, int leaseDuration, int recoveryWait, int leaseDMSTimeout);
  // No lease at all (quorum loss).
  void reset();

  // The leader: q quorum nodes (this one included) must vouch for its lease.
  void quorumChanged(int q, TickTime now);
  // The node's renewal time placed in the renewal list; the time as of which
  // a quorum vouched for this node, or 0.
  TickTime updateRenewalList(NodeInfo* ni);
  // The quorum nodes that answered a group-protocol round sent at sent each
  // renewed as of then; the leader's lease follows.
  void updateRenewalList(const std::vector<NodeInfo*>& answered, TickTime sent, TickTime now);
  // A lease request of ni, which asked secs seconds after its last reply.
  void processLeaseRequest(NodeInfo* ni, bool quorumNode, int secs, TickTime now);
  // The node's renewal time from its request; prints message 328 on drift.
  void leaseRequestReceived(NodeInfo* ni, int secs, TickTime now);
  // Ends the pings to an overdue node.
  void stopPing(NodeInfo* ni);
  // The leader's lease record of a node starts at t0: always for a joining
  // node (its pings end), for a member only when it was never started.
  void startLeaseRecord(NodeInfo* ni, TickTime t0, bool joining);

  // Member side: what renewLease decided.
  enum Renewal { RenewLater, RenewNow };
  Renewal renewLease(bool leaderKnown, TickTime now);
  // The reply to the pending request; returns the next check time.
  TickTime leaseReplyReceived(bool granted, TickTime now);
  TickTime newLeader(TickTime now);
  TickTime phase1JoinReceived(TickTime now);

  // The lease starts at start; arms the dead-man switch. Broadcasts waitCond.
  void updateMyLease(TickTime start, TickTime now);
  bool leaseValid(TickTime now) const { return lastLeaseObtained != TickTime() && now <= leaseExpiry; }
  // 0 while valid, else 714 (the first refusal after a lease prints 304).
  Errno checkLeaseForIO(TickTime now);

  // Leases of failed nodes.
  int calcFailedLeaseAge(TickTime now) const;
  void updateFailedLeaseGranted(int age, TickTime now);
  void nodeFailed(const NodeInfo* ni);
  void leaseTakeover(TickTime now);
  // When every lease a failed node may still hold has run out and its
  // transfers are stopped: lastFailedLeaseGranted + the longest lease
  // duration + recoveryWait. 0 when there is nothing to wait for (no failed
  // lease, or no disk leases).
  TickTime failedLeaseDeadline() const;

  void dump(bool full, TickTime now);
  // The lease columns of a node's line in the leader's dump (32 columns).
  static char* sdump(const NodeLeaseState& s, char* buf);

  // How the lease reaches the kernel's dead-man switch (milliseconds);
  // tests replace them.
  static int (*startDMSP)(int index, int ms);
  static int (*stopDMSP)(int index);
  // Where the threads that wait for this lease wait (bound to the
  // configuration's gpdMutex by the lease thread's start); broadcast on
  // every lease change.
  StaticThCond* changedCond = nullptr;

  int clusterIndex;
  IpAddr selfIp;

  TickTime lastLeaseObtained;
  TickTime leaseRequestSent;
  TickTime lastLeaseReplyReceived = LEASE_NEVER;
  TickTime joinLeaseTime;
  int leaseQuorum = 0;
  std::vector<NodeInfo*> renewalList;  // newest renewal first
  TickTime lastFailedLeaseGranted;
  TickTime leaseExpiry;
  bool needRedriveIO = false;
  Histogram rttHistogram{1.0};

  // Set again when a join takes the group's settings; every transfer's
  // lease check reads it without the mutex.
  std::atomic<bool> useDiskLease{false};
  LeaseTimes t{};
  // The longest lease duration given out in this group: the group's, as
  // this node took it on joining, and any this node gave joiners since. A
  // node that failed may hold a lease of any of them.
  int longestLease = 0;

  // When the lease thread next looks at this configuration.
  TickTime nextLeaseCheck;
  bool leasingSuspended = false;

  int nTemporaryLeaseLoss = 0, nSuspendIO = 0, nLeaseOverdue = 0, nTakeover = 0, nPinging = 0;

 private:
  bool suspendNoted = false;  // message 304 printed since the lease was last applied
  TickTime renewalDue(TickTime now) const;
  void dropFromList(NodeInfo* ni);
};
