// The disk-lease work of the cluster configurations: the one "Disk lease
// thread" that renews leases on members and watches members on the leader,
// the lease request and its reply, the check of every disk transfer, and
// switching leases on and off.
//
// The thread holds its work mutex only while it sleeps. gpdMutex is released
// while a request is sent and while quorum loss starts (locks:
// cfgmgr/ClusterLocks.h).

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cluster/CCMsgs.h"
#include "cfgmgr/cluster/DiskLease.h"
#include "cfgmgr/cluster/Pinger.h"
#include "classes/basic/Catalog.h"
#include "classes/basic/Console.h"
#include "classes/basic/ErrnoConv.h"
#include "classes/zvcomm/MsgTable.h"
#include "classes/zvcomm/RpcContext.h"
#include "classes/zvcomm/ZvcRpc.h"
#include "logger/ErrorLog.h"
#include "tasking/threads/Thread.h"

namespace {

constexpr int FAILED_LIST_MAX = 4096;

LeaseWorkMutex workMutex;
StaticThCond workCond;
TickTime threadWake;          // when the lease thread next wakes, under workMutex
std::atomic<bool> threadStarted{false};
StaticThCond leaseWaitConds[MAX_CLUSTERS];  // each bound to its configuration's gpdMutex

void setNextCheck(MyLeaseState* ls, TickTime when) {
  ls->nextLeaseCheck = when;
  wakeLeaseThread(when);
}

void cancelPing(IpAddr ip) {
  if (pingerP != nullptr) pingerP->cancel(ip);
}

}  // namespace

void wakeLeaseThread(TickTime when) {
  if (!threadStarted) return;
  ThMutexHolder h(&workMutex);
  if (when < threadWake) workCond.broadcast(0);
}

// ---- set-up

void bindLeaseWaits() {
  for (int i = 0; i < nClusters; i++) {
    ClusterConfiguration* cc = ClusterTablePP[i];
    if (cc == nullptr || cc->leaseState == nullptr) continue;
    leaseWaitConds[i].init(&cc->gpdMutex, CondvarNameLeaseWait);
    cc->leaseState->changedCond = &leaseWaitConds[i];
  }
}

Errno ClusterConfiguration::diskLeaseInit() {
  workMutex.init(MutexNameDiskLeaseWork);
  workCond.init(&workMutex, CondvarNameStartDiskLease);
  bindLeaseWaits();
  threadWake = TickTime::now();
  threadStarted = true;
  if (newThread(ThNameDiskLease, RunLeaseChecks, nullptr, ThPoolDaemonStartup) == nullptr)
    return E_NOMEM;
  return E_OK;
}

bool ClusterConfiguration::leasesEnabled() const {
  return leaseState != nullptr && leaseState->useDiskLease;
}

// ---- the lease thread

void ClusterConfiguration::RunLeaseChecks(void*) {
  TickTime lastNow;
  int stuck = 0;
  double lastSleep = 0;
  for (;;) {
    const TickTime now = TickTime::now();
    TickTime wake = tickPlus(now, 5);
    // A wake-up for a moved check comes before the previous wake time; only a
    // tick counter that has not moved at all since the last pass is stuck.
    if (now != lastNow || lastSleep == 0) {
      stuck = 0;
      for (int i = 0; i < nClusters; i++) {
        ClusterConfiguration* cc = ClusterTablePP[i];
        if (cc == nullptr || cc->leaseState == nullptr) continue;
        cc->gpdMutex.acquire();
        const bool due = !(cc->leaseState->nextLeaseCheck > now);
        cc->gpdMutex.release();
        if (due) cc->checkAndRenewLease(now);
        ThMutexHolder g(&cc->gpdMutex);
        if (cc->leaseState->nextLeaseCheck < wake) wake = cc->leaseState->nextLeaseCheck;
      }
    } else if (++stuck >= 3) {
      consprintf(stderr, CatGets(1, 336, "Tick value hasn't changed for nearly %d seconds\n"),
                 int((stuck - 1) * lastSleep));
    }
    lastNow = now;
    leaveIdleRemoteClusters();
    ThMutexHolder h(&workMutex);
    threadWake = wake;
    const TickTime t = TickTime::now();
    if (wake > t) {
      lastSleep = tickSeconds(wake, t);
      HiResTime left(lastSleep);
      workCond.waitTimed(0, "RunLeaseChecks waiting for next check time", &left);
    } else {
      lastSleep = 0;
    }
  }
}

void ClusterConfiguration::checkAndRenewLease(TickTime now) {
  ThMutexHolder g(&gpdMutex);
  MyLeaseState* ls = leaseState;
  const NodeAddr leader = groupLeader.load();
  if (iAmGroupLeader) {
    ls->nextLeaseCheck = checkForLeaseRenewalTimeoutsM(now);
  } else if (leader != NODE_NONE && joined) {
    renewLeaseM(leader, now);
  } else if (fsStillMounted) {
    retryRemountM();
  } else {
    ls->nextLeaseCheck = LEASE_NEVER;
  }
}

void ClusterConfiguration::retryRemountM() {
  // No file system of this cluster stays mounted here without its group.
  leaseState->nextLeaseCheck = LEASE_NEVER;
  fsStillMounted = false;
}

// ---- member side: requests and replies

void ClusterConfiguration::renewLeaseM(NodeAddr leader, TickTime now) {
  MyLeaseState* ls = leaseState;
  if (ls->renewLease(leader != NODE_NONE, now) != MyLeaseState::RenewNow) return;
  LeaseRequest* rq = new (std::nothrow) LeaseRequest;
  if (rq == nullptr) {
    ls->leaseRequestSent = TickTime();
    ls->nextLeaseCheck = tickPlus(now, ls->t.waitInterval);
    return;
  }
  rq->cc = this;
  rq->dest = leader;
  rq->secs = ls->lastLeaseReplyReceived == LEASE_NEVER
                 ? 0
                 : int32_t(tickSeconds(now, ls->lastLeaseReplyReceived));
  gpdMutex.release();
  zvcSendWithCallback(this, zvcServiceVersion(CC_SERVICE, 1), ccMsgDiskLease, 1, &rq->dest,
                      &rq->reply, CCHandleLeaseReply, rq, 4, &rq->secs, -1);
  gpdMutex.acquire();
}

// A reply is a peer's input: a status or a length this node does not expect
// counts as a refusal, to be retried, never as a reason to stop.
void ClusterConfiguration::CCHandleLeaseReply(void* arg, NodeDirectory*, int, NodeAddr*,
                                              ZvcReply*) {
  LeaseRequest* rq = static_cast<LeaseRequest*>(arg);
  ClusterConfiguration* cc = rq->cc;
  const ZvcReply& r = rq->reply;
  Errno result;
  if (r.status == zvc_handler_error) {
    result = r.error != 0 ? r.error : E_INVAL;
  } else if (r.status == zvc_success) {
    if (r.replyLen == 4 && r.replyP != nullptr) {
      uint32_t v;
      memcpy(&v, r.replyP, 4);
      const bool swap = r.replierP != nullptr && r.replierP->swap != 0;
      result = Errno(sw32(v, swap));
      if (r.replierP == nullptr || r.replierP->osType == 0) result = UlmoToLinuxErrno(result);
    } else {
      result = zvcRefuseReply(rq->dest, CC_SERVICE, ccMsgDiskLease,
                              "lease reply of unexpected length", r.replyLen);
    }
  } else if (r.status == zvc_node_failed) {
    result = E_NODE_FAILED;
  } else {
    zvcRefuseReply(rq->dest, CC_SERVICE, ccMsgDiskLease, "lease reply of unexpected status",
                   r.status);
    result = r.error != 0 ? r.error : E_INVAL;
  }
  {
    ThMutexHolder g(&cc->gpdMutex);
    MyLeaseState* ls = cc->leaseState;
    if (rq->dest == cc->groupLeader.load() && result != E_NODE_FAILED) {
      setNextCheck(ls, ls->leaseReplyReceived(result == E_OK, TickTime::now()));
    } else if (rq->dest == cc->groupLeader.load()) {
      // The leader failed: the request is over; a new leader restarts renewals.
      ls->leaseRequestSent = TickTime();
    }
  }
  zvcFreeReplyData(1, &rq->reply);
  delete rq;
}

// ---- granting

Errno ClusterConfiguration::CCHandleDiskLease(RpcContext* ctx, char* data) {
  ClusterConfiguration* cc = static_cast<ClusterConfiguration*>(ctx->ccP);
  if (cc == nullptr || cc->leaseState == nullptr) return E_CANCELED;
  if (data == nullptr || ctx->hdr.msg_len < 4) return zvcRefuse(ctx, "no lease age");
  const int secs = int32_t(sw32(rd32(data), ctx->nodeChar.swap != 0));
  const Errno rc = cc->processLeaseRequest(ctx, secs);
  if (rc == E_NOT_A_MEMBER) return rc;
  const uint32_t out = uint32_t(rc);
  zvcSendReplyVa(ctx, nullptr, 4, &out, -1);
  return E_OK;
}

Errno ClusterConfiguration::processLeaseRequest(RpcContext* ctx, int secs) {
  NodeInfo* ni = addr2NodeInfo(ctx->hdr.sender_addr);
  bool member;
  {
    ThMutexHolder c(&ccMutex);
    member = ni != nullptr &&
             (ni->gpnStatus == NodeInfo::gpsJoining || ni->gpnStatus == NodeInfo::gpsJoined);
  }
  if (!member) return E_NOT_A_MEMBER;
  ThMutexHolder g(&gpdMutex);
  const TickTime now = TickTime::now();
  MyLeaseState* ls = leaseState;
  // With tiebreaker disks the leader's own lease comes from the disks.
  if (iAmGroupLeader && !minQ) ls->quorumChanged(quorumNeeded(), now);
  ls->processLeaseRequest(ni, ni->quorum != 0 && !ni->newNode && !minQ, secs, now);
  if (ls->leaseExpiry != TickTime() && !(now > ls->leaseExpiry)) {
    ni->leaseState.lastLeaseGranted = now;
    return E_OK;
  }
  return E_NO_QUORUM;
}

// ---- the leader's watch

TickTime ClusterConfiguration::checkForLeaseRenewalTimeoutsM(TickTime now) {
  MyLeaseState* ls = leaseState;
  if (!minQ) ls->quorumChanged(quorumNeeded(), now);
  // The watch starts once the leader itself has joined its group.
  if (!joined) return tickPlus(now, ls->t.checkInterval);
  // The quorum-loss thread ends the group; checks until then find it lost
  // again, and at once would keep this thread from sleeping.
  if (quorumLossInProgress) return tickPlus(now, ls->t.checkInterval);
  if (minQ ? !ls->leaseValid(now) && !electState.chgRunning && !quorumLossInProgress
           : !isNodeQuorumJoined(nullptr)) {
    StartQuorumLossShutdownM();
    return now;
  }
  NodeAddr* failed = nullptr;
  int nFailed = 0;
  bool pinged = false;
  {
    ThMutexHolder c(&ccMutex);
    for (NodeInfo* ni = nodeList; ni != nullptr; ni = ni->next) {
      NodeLeaseState& s = ni->leaseState;
      if (ni == myNodeInfoP || ni->gpnTrans != NodeInfo::TransNone) continue;
      if (ni->gpnStatus != NodeInfo::gpsJoining && ni->gpnStatus != NodeInfo::gpsJoined) continue;
      if (s.lastRequestReceived == TickTime()) continue;
      if (!(int64_t(tickSeconds(now, s.lastRequestReceived)) > ls->t.leaseDuration)) continue;
      if (s.pingsSent == 0) {
        ls->nPinging++;
        s.pingsMissed = 0;
      } else if (pingerP != nullptr && pingerP->receive(ni->iaddr)) {
        s.pingsMissed = 0;
      } else {
        s.pingsMissed++;
      }
      if (s.pingsSent < ls->t.maxPingsSent && s.pingsMissed < ls->t.maxMissedPings) {
        if (pingerP != nullptr) pingerP->send(ni->iaddr);
        s.pingsSent++;
        pinged = true;
        continue;
      }
      cancelPing(ni->iaddr);
      s.pingsSent = s.pingsMissed = 0;
      if (failed == nullptr) {
        failed = new (std::nothrow) NodeAddr[FAILED_LIST_MAX];
        if (failed == nullptr) logShutdownCalled(1, __FILE__, __LINE__, E_NOMEM, 0, 0);
      }
      if (nFailed < FAILED_LIST_MAX) failed[nFailed++] = ni->naddr;
    }
  }
  if (nFailed > 0) {
    NodeFailedM(seq, nFailed, failed);
    delete[] failed;
    if (!minQ && !isNodeQuorumJoined(nullptr)) {
      StartQuorumLossShutdownM();
      return now;
    }
  }
  return tickPlus(now, pinged ? ls->t.pingPeriod : ls->t.checkInterval);
}

// ---- the check of every disk transfer

Errno ClusterConfiguration::checkLeaseForIO(uint32_t wait) {
  if (!leasesEnabled()) return E_OK;
  ThMutexHolder g(&gpdMutex);
  for (;;) {
    const TickTime now = TickTime::now();
    if (leaseState->leaseValid(now)) return E_OK;
    if (!wait) return leaseState->checkLeaseForIO(now);
    if (quorumLossInProgress) return E_NO_QUORUM;
    HiResTime step(1u, 0u);
    leaseWaitConds[clusterIndex].waitTimed(0, "Waiting to acquire disklease", &step);
  }
}

// ---- the wait of recovery for the leases of failed nodes

bool waitForFailedLeasesM(ClusterConfiguration* cc, const char* nodes) {
  MyLeaseState* ls = cc->leaseState;
  if (ls == nullptr) return true;
  const TickTime deadline = ls->failedLeaseDeadline();
  bool told = false;
  for (;;) {
    if (!cc->iAmGroupLeader || cc->gpdLeaveRestart || cc->quorumLossInProgress) return false;
    const TickTime now = TickTime::now();
    if (deadline == TickTime() || !(deadline > now)) return true;
    if (!told) {
      consprintf(stdout, "Waiting %d seconds for the disk leases of %s to expire\n",
                 int(tickSeconds(deadline, now) + 0.999), nodes);
      told = true;
    }
    // Woken by lease changes, and in steps so that a new failure or a lost
    // quorum ends the wait soon.
    const double left = tickSeconds(deadline, now);
    HiResTime step(left < 1 ? left : 1.0);
    leaseWaitConds[cc->clusterIndex].waitTimed(0, "waiting for the disk leases of failed nodes",
                                               &step);
  }
}

// ---- switching leases

Errno ClusterConfiguration::CCHandleChangeDiskLease(RpcContext* ctx, char* data) {
  ClusterConfiguration* cc = static_cast<ClusterConfiguration*>(ctx->ccP);
  if (cc == nullptr || cc->leaseState == nullptr) return E_CANCELED;
  if (data == nullptr || ctx->hdr.msg_len < 4) return zvcRefuse(ctx, "no value");
  // The setting is the group's: it comes from a member that is up, where the
  // command ran, or from this node itself.
  bool member;
  {
    ThMutexHolder c(&cc->ccMutex);
    const NodeAddr sender = ctx->hdr.sender_addr;
    const NodeInfo* ni = cc->addr2NodeInfo(sender);
    member = sender == cc->myAddr ||
             (ni != nullptr && ni->gpnStatus == NodeInfo::gpsJoined && ni->status == NodeUp);
  }
  if (!member) return zvcRefuse(ctx, "lease setting from a node that is not a member", E_NOT_A_MEMBER);
  cc->setUseDiskLease(sw32(rd32(data), ctx->nodeChar.swap != 0));
  const uint32_t ok = 0;
  zvcSendReplyVa(ctx, nullptr, 4, &ok, -1);
  return E_OK;
}

void ClusterConfiguration::setUseDiskLease(uint32_t value) {
  {
    ThMutexHolder g(&gpdMutex);
    leaseState->useDiskLease = value != 0;
    if (value == 0) MyLeaseState::stopDMSP(clusterIndex);
  }
  consprintf(stderr, "useDiskLease new value: %s\n", value != 0 ? "yes" : "no");
}

int ClusterConfiguration::propagateUseDiskLease(uint32_t value) {
  NodeAddr* dests = new (std::nothrow) NodeAddr[MAX_NODES];
  if (dests == nullptr) return 0x10000;
  int n = 0;
  getBcastDests(dests, &n, true);
  ZvcReply* replies = new (std::nothrow) ZvcReply[size_t(n > 0 ? n : 1)];
  if (replies == nullptr) {
    delete[] dests;
    return 0x10000;
  }
  TickTime before;
  {
    ThMutexHolder g(&gpdMutex);
    before = leaseState->lastLeaseObtained;
  }
  const int rc = zvcSendVa(this, zvcServiceVersion(CC_SERVICE, 1), ccMsgChangeDiskLease, n, dests,
                           replies, nullptr, 4, &value, -1);
  zvcFreeReplyData(n, replies);
  delete[] replies;
  delete[] dests;
  if (rc >= 0x10000) {
    consprintf(stderr, "Error in propagating useDiskLease variable rc %d\n", rc);
  } else if (value != 0) {
    for (int i = 0; i < 12; i++) {
      ThMutexHolder g(&gpdMutex);
      if (leaseState->lastLeaseObtained != before) break;
      HiResTime step(10u, 0u);
      leaseWaitConds[clusterIndex].waitTimed(0, "disklease start wait for goodToGo4IO", &step);
    }
  }
  return rc;
}

// ---- administrator options

void ClusterConfiguration::changeLease(int option) {
  ThMutexHolder g(&gpdMutex);
  if (quorumNeeded() <= 1) return;
  MyLeaseState* ls = leaseState;
  const TickTime now = TickTime::now();
  switch (option) {
    case 1:
      ls->nextLeaseCheck = LEASE_NEVER;
      ls->updateMyLease(LEASE_NEVER, now);
      ls->leasingSuspended = true;
      break;
    case 2:
      setNextCheck(ls, TickTime());
      ls->leasingSuspended = false;
      ls->updateMyLease(now, now);
      break;
    case 3:
      ls->updateMyLease(tickPlus(now, -600), now);
      break;
    default:
      break;
  }
}

void ClusterConfiguration::changeLeases(int option, int index) {
  for (int i = 0; i < nClusters; i++) {
    ClusterConfiguration* cc = ClusterTablePP[i];
    if (cc == nullptr || cc->leaseState == nullptr || (index != -1 && index != i)) continue;
    cc->changeLease(option);
  }
}

void ClusterConfiguration::quorumChangedM(int q) {
  if (!iAmGroupLeader || leaseState == nullptr) return;
  if (!minQ) leaseState->quorumChanged(q, TickTime::now());
  StartGroupProtocolM();
}
