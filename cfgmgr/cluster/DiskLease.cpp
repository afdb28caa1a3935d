// The lease state of one cluster configuration: arithmetic of the settings,
// renewal on the member side, the leader's own lease from the renewals of
// the other quorum nodes, and the leases failed nodes may still hold.
// The caller holds the configuration's gpdMutex throughout.

#include "cfgmgr/cluster/DiskLease.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "cfgmgr/cluster/Pinger.h"
#include "classes/basic/Catalog.h"
#include "classes/basic/Console.h"
#include "classes/basic/DumpOutput.h"
#include "logger/ErrorLog.h"
#include "tasking/config/ConfigKeys.h"
#include "tasking/linux/kxCalls.h"

// The dead-man switch is reached through these two pointers, and updateMyLease alone calls them
// here: it restarts the switch with a time in milliseconds for each finite lease and stops it for
// an unlimited one.
int (*MyLeaseState::startDMSP)(int, int) = kxStartDMS;
int (*MyLeaseState::stopDMSP)(int) = kxStopDMS;

// The cast truncates toward zero, so half a tick is added away from zero first: at 100 ticks a
// second, 0.018 s gives 2 ticks and -0.018 s gives -2.
int64_t leaseTicks(double s) {
  const unsigned perSecond = TickTime::ticksPerSecond != 0 ? TickTime::ticksPerSecond : 100;
  return int64_t(s * perSecond + (s >= 0 ? 0.5 : -0.5));
}

// LEASE_NEVER absorbs any offset, so an unlimited lease stays unlimited. Other results are held
// between 0 and LEASE_NEVER, and a large negative offset cannot wrap round to a far future time.
TickTime tickPlus(TickTime t, double s) {
  if (t == LEASE_NEVER) return t;
  TickTime r;
  const int64_t v = int64_t(t.value) + leaseTicks(s);
  r.value = v < 0 ? 0 : uint64_t(v);
  return r >= LEASE_NEVER ? LEASE_NEVER : r;
}

// The unsigned difference is read as signed, so the result is negative when a is the earlier time:
// 500 and 700 at 100 ticks a second give -2.0.
double tickSeconds(TickTime a, TickTime b) {
  const unsigned perSecond = TickTime::ticksPerSecond != 0 ? TickTime::ticksPerSecond : 100;
  return (double(int64_t(a.value - b.value))) / perSecond;
}

// Derives the working intervals in whole seconds. With leaseDuration 35, recoveryWait 35 and
// leaseDMSTimeout -1, dmsTimeout is 23, renewInterval 30, renewJitter 3, and waitInterval and
// checkInterval 7. The floor of 5 on leaseDuration keeps renewInterval at 2 or more.
LeaseTimes deriveLeaseTimes(int leaseDuration, int recoveryWait, int leaseDMSTimeout,
                            int pingPeriod, int totalPingTimeout, int minMissedPingTimeout,
                            int maxMissedPingTimeout) {
  LeaseTimes t{};
  t.leaseDuration = std::max(leaseDuration, 5);
  t.recoveryWait = recoveryWait;
  const int w = recoveryWait, d = leaseDMSTimeout;
  // A negative setting means two thirds of recoveryWait, and one that is too large is cut to
  // recoveryWait - 1. From a recoveryWait of 2 up, dmsTimeout thus stays below it, which
  // failedLeaseDeadline counts on. A setting of 0 is kept and leaves the switch unarmed.
  if (d >= 0 && d < w)
    t.dmsTimeout = d;
  else if (d < 0)
    t.dmsTimeout = std::max(w * 2 / 3, 1);
  else
    t.dmsTimeout = std::max(w - 1, 1);
  t.renewInterval = t.leaseDuration <= 9 ? t.leaseDuration / 2 : t.leaseDuration - 5;
  t.renewJitter = std::max(t.renewInterval / 10, 1);
  t.waitInterval = std::max(t.renewInterval / 4, 1);
  t.checkInterval = std::max(t.leaseDuration / 5, 1);
  t.retryInterval = 2;
  t.pingPeriod = std::max(pingPeriod, 1);
  // Missed pings may last at most recoveryWait less one check interval, but the configured minimum
  // wins over both upper bounds. With 35 - 7 = 28 s inside the bounds and a ping every 2 s, 14
  // pings may be missed.
  int missed = std::min(w - t.checkInterval, maxMissedPingTimeout);
  if (missed < minMissedPingTimeout) missed = minMissedPingTimeout;
  t.maxMissedPings = missed / t.pingPeriod;
  t.maxPingsSent = totalPingTimeout / t.pingPeriod;
  return t;
}

MyLeaseState::MyLeaseState(int index) : clusterIndex(index) {
  setLeaseCfg(cfgValues.useDiskLease != 0, cfgValues.leaseDuration, cfgValues.leaseRecoveryWait,
              cfgValues.leaseDMSTimeout);
}

// Only the settings change here. The present leaseExpiry and the armed switch keep their old times
// until the next updateMyLease.
void MyLeaseState::setLeaseCfg(bool use, int leaseDuration, int recoveryWait,
                               int leaseDMSTimeout) {
  useDiskLease = use;
  t = deriveLeaseTimes(leaseDuration, recoveryWait, leaseDMSTimeout, cfgValues.pingPeriod,
                       cfgValues.totalPingTimeout, cfgValues.minMissedPingTimeout,
                       cfgValues.maxMissedPingTimeout);
}

void MyLeaseState::reset() {
  lastLeaseObtained = leaseRequestSent = TickTime();
  // LEASE_NEVER stands for "no reply yet" in this field, unlike the other times, where TickTime()
  // means none; dump tests for it.
  lastLeaseReplyReceived = LEASE_NEVER;
  joinLeaseTime = TickTime();
  // The listed flag must mirror membership of renewalList, so it is cleared while the nodes can
  // still be reached through the list.
  for (NodeInfo* ni : renewalList) ni->leaseState.listed = false;
  renewalList.clear();
  lastFailedLeaseGranted = leaseExpiry = TickTime();
  needRedriveIO = false;
}

// ---- the leader's own lease

void MyLeaseState::dropFromList(NodeInfo* ni) {
  auto it = std::find(renewalList.begin(), renewalList.end(), ni);
  if (it != renewalList.end()) renewalList.erase(it);
  ni->leaseState.listed = false;
}

// Keeps the newest leaseQuorum - 1 renewals, newest first. Together with this node they make a
// quorum, so the oldest of them is the moment from which the leader may count its own lease. With
// leaseQuorum 3 and renewals at 50 and 40 the result is 40; a third node at 60 pushes out 40 and
// the result is 50. A list that is still short gives TickTime().
TickTime MyLeaseState::updateRenewalList(NodeInfo* ni) {
  // A quorum of one needs no other node; past this point the full list has at least one entry, so
  // back() is valid.
  if (leaseQuorum < 2) return TickTime();
  // The node's renewalTime may have changed, so it is taken out and sorted in afresh; otherwise it
  // could count twice toward the quorum.
  if (ni->leaseState.listed) dropFromList(ni);
  const TickTime mine = ni->leaseState.renewalTime;
  if (mine != TickTime()) {
    auto it = std::find_if(renewalList.begin(), renewalList.end(),
                           [&](NodeInfo* o) { return !(o->leaseState.renewalTime > mine); });
    // A renewal older than every listed one is only added to a short list.
    if (it != renewalList.end() || int(renewalList.size()) < leaseQuorum - 1) {
      renewalList.insert(it, ni);
      ni->leaseState.listed = true;
    }
  }
  while (int(renewalList.size()) > leaseQuorum - 1) {
    renewalList.back()->leaseState.listed = false;
    renewalList.pop_back();
  }
  if (int(renewalList.size()) == leaseQuorum - 1)
    return renewalList.back()->leaseState.renewalTime;
  return TickTime();
}

void MyLeaseState::updateRenewalList(const std::vector<NodeInfo*>& answered, TickTime sent,
                                     TickTime now) {
  TickTime l;
  for (NodeInfo* ni : answered) {
    // The time of sending is used, not that of the answer, so the leader's lease never counts from
    // later than the moment it asked.
    ni->leaseState.renewalTime = sent;
    l = updateRenewalList(ni);
  }
  if (l > lastLeaseObtained) updateMyLease(l, now);
}

void MyLeaseState::quorumChanged(int q, TickTime now) {
  if (q == leaseQuorum) return;
  leaseQuorum = q;
  while (!renewalList.empty() && int(renewalList.size()) > std::max(q - 1, 0)) {
    renewalList.back()->leaseState.listed = false;
    renewalList.pop_back();
  }
  // With a quorum of one the lease has no end. When the quorum grows again, a finite lease starts
  // now, giving the other nodes one leaseDuration to renew it.
  if (q <= 1) {
    updateMyLease(LEASE_NEVER, now);
  } else if (lastLeaseObtained == LEASE_NEVER) {
    updateMyLease(now, now);
  } else if (int(renewalList.size()) == q - 1 &&
             renewalList.back()->leaseState.renewalTime > lastLeaseObtained) {
    updateMyLease(renewalList.back()->leaseState.renewalTime, now);
  }
}

// Estimates when the request was due as the previous arrival plus secs. With a previous arrival at
// 100 and secs 30, arrival at 130.4 records a renewal at 130 and a delay of 0.4. A first request
// has nothing to compare with and is only noted.
void MyLeaseState::leaseRequestReceived(NodeInfo* ni, int secs, TickTime now) {
  NodeLeaseState& s = ni->leaseState;
  if (s.prevRequestReceived != TickTime()) {
    const TickTime e = tickPlus(s.prevRequestReceived, secs);
    rttHistogram.increment(tickSeconds(now, e), 1.0);
    // Only a request that comes too early shows drift, since a late one may just have been
    // delayed. With leaseDuration 35 the limit is 7 s.
    if (tickSeconds(e, now) > t.leaseDuration / 5) {
      char me[IPADDR_STRLEN], other[IPADDR_STRLEN];
      consprintf(stderr,
                 CatGets(1, 328,
                         "Attention: excessive timer drift between %s and %s (%.2f over %.2f sec).\n"),
                 IpAddr::tostring(selfIp, me), IpAddr::tostring(ni->iaddr, other),
                 tickSeconds(e, now), tickSeconds(now, s.prevRequestReceived));
    }
    // The earlier of the estimate and now is taken, so a renewal is never dated in the future, and
    // it never moves back.
    const TickTime candidate = e > now ? now : e;
    if (candidate > s.renewalTime) s.renewalTime = candidate;
  }
  s.prevRequestReceived = now;
}

void MyLeaseState::stopPing(NodeInfo* ni) {
  NodeLeaseState& s = ni->leaseState;
  // pingsSent is 0 when no ping is under way, so the pinger is asked to cancel only what was
  // started.
  if (s.pingsSent == 0) return;
  if (pingerP != nullptr) pingerP->cancel(ni->iaddr);
  s.pingsSent = s.pingsMissed = 0;
}

void MyLeaseState::startLeaseRecord(NodeInfo* ni, TickTime t0, bool joining) {
  NodeLeaseState& s = ni->leaseState;
  // Without a join an existing record is kept; a joining node starts over at t0, and pings for its
  // earlier life end.
  if (!joining && s.lastRequestReceived != TickTime()) return;
  s.lastRequestReceived = t0;
  if (joining) stopPing(ni);
}

void MyLeaseState::processLeaseRequest(NodeInfo* ni, bool quorumNode, int secs, TickTime now) {
  ni->leaseState.lastRequestReceived = now;
  stopPing(ni);
  // This sets the renewalTime by which updateRenewalList sorts, so it must come first. Requests of
  // other than quorum nodes never extend the leader's lease.
  leaseRequestReceived(ni, secs, now);
  if (!quorumNode) return;
  const TickTime l = updateRenewalList(ni);
  if (l > lastLeaseObtained) updateMyLease(l, now);
}

// ---- the member side

TickTime MyLeaseState::renewalDue(TickTime) const {
  // Spreads the members' requests over the last renewJitter seconds: with interval 30 and jitter 3
  // a renewal falls 27.01 to 30 s after the lease began. That is never before the point from which
  // renewLease agrees to send.
  const double r = double(random() % (t.renewJitter * 100)) * 0.01;
  return tickPlus(lastLeaseObtained, t.renewInterval - r);
}

MyLeaseState::Renewal MyLeaseState::renewLease(bool leaderKnown, TickTime now) {
  // A nonzero leaseRequestSent marks a request in flight, and only one may be; leaseReplyReceived
  // or newLeader clears it.
  if (leaseRequestSent != TickTime()) {
    nextLeaseCheck = tickPlus(now, t.retryInterval);
    return RenewLater;
  }
  const TickTime due = tickPlus(lastLeaseObtained, t.renewInterval);
  if (lastLeaseObtained != TickTime() && now < tickPlus(due, -t.renewJitter)) {
    nextLeaseCheck = due;
    return RenewLater;
  }
  if (!leaderKnown) {
    nextLeaseCheck = tickPlus(now, t.waitInterval);
    return RenewLater;
  }
  // Noted before the caller sends, because a granted lease counts from this moment.
  leaseRequestSent = now;
  nextLeaseCheck = tickPlus(now, t.retryInterval);
  return RenewNow;
}

TickTime MyLeaseState::leaseReplyReceived(bool granted, TickTime now) {
  lastLeaseReplyReceived = now;
  TickTime next;
  if (granted && leaseRequestSent != TickTime()) {
    // The lease runs from the request, not the reply: sent at 100 and answered at 102, a 35 s
    // lease ends at 135. A grant with no request in flight renews nothing.
    updateMyLease(leaseRequestSent, now);
    next = renewalDue(now);
  } else {
    next = tickPlus(now, t.waitInterval);
  }
  if (leaseRequestSent != TickTime()) rttHistogram.increment(tickSeconds(now, leaseRequestSent), 1.0);
  leaseRequestSent = TickTime();
  return next;
}

TickTime MyLeaseState::newLeader(TickTime now) {
  // Forgetting the old leader's request lets renewLease ask the new one without waiting for a
  // reply that may not come.
  leaseRequestSent = TickTime();
  lastLeaseReplyReceived = now;
  return tickPlus(now, t.waitInterval);
}

TickTime MyLeaseState::phase1JoinReceived(TickTime now) {
  updateMyLease(joinLeaseTime != TickTime() ? joinLeaseTime : now, now);
  return renewalDue(now);
}

// ---- applying and checking the lease

void MyLeaseState::updateMyLease(TickTime start, TickTime now) {
  if (leasingSuspended) return;
  if (lastLeaseObtained != TickTime() && leaseExpiry != TickTime() && now > leaseExpiry)
    nTemporaryLeaseLoss++;
  lastLeaseObtained = start;
  suspendNoted = false;
  if (start != LEASE_NEVER) {
    leaseExpiry = tickPlus(start, t.leaseDuration);
    // The switch is set to fire dmsTimeout after expiry: a 35 s lease begun at 100 and applied at
    // 102 has 33 s left, and with dmsTimeout 23 it is armed for 56000 ms.
    const int secondsLeft = int(tickSeconds(leaseExpiry, now));
    if (useDiskLease && t.dmsTimeout > 0 && secondsLeft + t.dmsTimeout > 0)
      startDMSP(clusterIndex, (secondsLeft + t.dmsTimeout) * 1000);
  } else {
    if (useDiskLease) stopDMSP(clusterIndex);
    leaseExpiry = LEASE_NEVER;
  }
  if (changedCond != nullptr) changedCond->broadcast(0);
}

Errno MyLeaseState::checkLeaseForIO(TickTime now) {
  if (leaseValid(now)) return E_OK;
  // The message and the count come once per lost lease, until updateMyLease clears suspendNoted. A
  // node that never had a lease is refused silently.
  if (lastLeaseObtained != TickTime() && !suspendNoted) {
    suspendNoted = true;
    consprintf(stderr, "%s", CatGets(1, 304, "Suspending I/Os due to lost disk lease\n"));
    nSuspendIO++;
  }
  needRedriveIO = true;
  return E_LEASE_EXPIRED;
}

// ---- leases of failed nodes

int MyLeaseState::calcFailedLeaseAge(TickTime now) const {
  if (lastFailedLeaseGranted == TickTime()) return FAILED_LEASE_AGE_NONE;
  const double age = tickSeconds(now, lastFailedLeaseGranted);
  LOGASSERT(age >= -t.leaseDuration - 1);
  return int(age);
}

void MyLeaseState::updateFailedLeaseGranted(int age, TickTime now) {
  if (age == FAILED_LEASE_AGE_NONE) return;
  // A peer's age is outside input: a future beyond one lease is cut to it.
  if (age < -t.leaseDuration) age = -t.leaseDuration;
  const TickTime when = tickPlus(now, -age);
  // Only the latest possible grant matters, so the time just moves forward; nodeFailed keeps the
  // same rule.
  if (when > lastFailedLeaseGranted) lastFailedLeaseGranted = when;
}

void MyLeaseState::nodeFailed(const NodeInfo* ni) {
  if (ni->leaseState.lastLeaseGranted > lastFailedLeaseGranted)
    lastFailedLeaseGranted = ni->leaseState.lastLeaseGranted;
}

void MyLeaseState::leaseTakeover(TickTime now) {
  lastFailedLeaseGranted = tickPlus(now, t.leaseDuration);
  nTakeover++;
}

// lastFailedLeaseGranted is a moment of grant: nodeFailed takes a failed
// node's last one, leaseTakeover the last moment the old leader could still
// grant one (its own lease runs out by then). A lease granted then has run
// out leaseDuration later, and a transfer still in flight is stopped by the
// dead-man switch within dmsTimeout, which is below recoveryWait.
TickTime MyLeaseState::failedLeaseDeadline() const {
  if (!useDiskLease || lastFailedLeaseGranted == TickTime()) return TickTime();
  // Takes the longer of longestLease and this node's own setting: a grant at 100 with 35 s for
  // both lease and recoveryWait gives 170.
  return tickPlus(lastFailedLeaseGranted, std::max(longestLease, t.leaseDuration) + t.recoveryWait);
}

// ---- dumps

namespace {

// "(never)" for the never value, "" for none, else seconds since boot
// modulo 100000.
char* stamp(char* buf, TickTime t) {
  if (t == TickTime())
    buf[0] = 0;
  else if (t == LEASE_NEVER)
    snprintf(buf, 16, "(never)");
  else
    snprintf(buf, 16, "%08.2f", fmod(tickSeconds(t, TickTime()), 100000.0));
  return buf;
}

double sinceBoot(TickTime t) { return tickSeconds(t, TickTime()); }

}  // namespace

// buf must hold 64 bytes. The text is padded to at least 32 characters, and pings appear as
// missed/sent only when there are some.
char* MyLeaseState::sdump(const NodeLeaseState& s, char* buf) {
  char a[16], b[16], c[16];
  int n = snprintf(buf, 64, "%-8s %-8s %-8s", stamp(a, s.renewalTime), stamp(b, s.prevRequestReceived),
                   stamp(c, s.lastRequestReceived));
  if (s.pingsMissed != 0 || s.pingsSent != 0)
    n += snprintf(buf + n, size_t(64 - n), " %d/%d", s.pingsMissed, s.pingsSent);
  while (n < 32) buf[n++] = ' ';
  buf[n] = 0;
  return buf;
}

void MyLeaseState::dump(bool full, TickTime now) {
  dprintf("useDiskLease %s, leaseDuration %d recoveryWait %d dmsTimeout %d\n",
          useDiskLease.load() ? "yes" : "no", t.leaseDuration, t.recoveryWait, t.dmsTimeout);
  const double ago = tickSeconds(now, lastFailedLeaseGranted);
  if (lastFailedLeaseGranted != TickTime() && ago < 3600)
    dprintf("lastFailedLeaseGranted: %.2f (%d seconds ago)\n", sinceBoot(lastFailedLeaseGranted),
            int(ago));
  else
    dprintf("lastFailedLeaseGranted: %.2f\n", sinceBoot(lastFailedLeaseGranted));
  if (lastLeaseObtained == TickTime())
    dprintf("no lease yet\n");
  else if (lastLeaseObtained == LEASE_NEVER)
    dprintf("holding unlimited lease\n");
  else
    dprintf("lastLeaseObtained      %.2f, %.2f sec left (%s)\n", sinceBoot(lastLeaseObtained),
            tickSeconds(leaseExpiry, now), now <= leaseExpiry ? "ok" : "expired");
  if (lastLeaseReplyReceived != LEASE_NEVER)
    dprintf("lastLeaseReplyReceived %.2f = %.2f sec after request\n",
            sinceBoot(lastLeaseReplyReceived),
            lastLeaseObtained == LEASE_NEVER ? 0.0 : tickSeconds(lastLeaseReplyReceived, lastLeaseObtained));
  if (full) {
    dprintf("leaseQuorum %d needRedriveIO %d\n", leaseQuorum, needRedriveIO ? 1 : 0);
    dprintf("renewalList %d of %d:", int(renewalList.size()), leaseQuorum - 1);
    for (const NodeInfo* ni : renewalList) {
      char b[16];
      dprintf(" (%d %s)", ni->naddr.isProvisional() ? -1 : int(ni->naddr.nodeNumber()),
              stamp(b, ni->leaseState.renewalTime));
    }
    dprintf("\n");
    dprintf("ping timeouts: period %d max missed %d max sent %d\n", t.pingPeriod, t.maxMissedPings,
            t.maxPingsSent);
  }
  dprintf("stats: nTemporaryLeaseLoss %d nSupendIO %d nLeaseOverdue %d nTakeover %d nPinging %d\n",
          nTemporaryLeaseLoss, nSuspendIO, nLeaseOverdue, nTakeover, nPinging);
  // Holds samples from both roles: a member's reply times and a leader's request delays, which are
  // negative for early requests.
  rttHistogram.dsummarize("lease renewal round-trip times");
}
