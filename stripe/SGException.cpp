// File-system exceptions: work that must not run on the thread that notices
// it is marked needed on the file system, with a use taken for it, and done
// by a thread of its kind. A kind's threads drain every file system that
// needs it, one at a time; one file system's exception of a kind runs on one
// thread at a time. Also the handlers of the kinds this layer serves.
//
// SGTableMutex guards the needed and running flags and the thread counts;
// it is released while a handler runs.

#include <cstdint>
#include <vector>

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cluster/ClusterMgmt.h"
#include "classes/basic/Console.h"
#include "classes/basic/LogAssert.h"
#include "classes/zvcomm/RpcContext.h"
#include "disk/Disk.h"
#include "logger/ErrorLog.h"
#include "stripe/StripeGroup.h"
#include "tasking/threads/Thread.h"

namespace {

constexpr int MaxBlockedNodes = 4096;  // the nodes of a file system

struct SGExceptionEntry {
  int32_t nThreads;    // started and not yet ended
  int32_t maxThreads;  // 0: no limit
  ThreadName threadName;
  void (StripeGroup::*handler)();
};

// Thread names 183 to 191 and 237 of the thread-name table.
SGExceptionEntry SGExceptionTab[sgExceptionMax] = {
    {0, 0, 184, &StripeGroup::handleLocalSGPanic},       // "SG Exception LocalPanic"
    {0, 0, 185, &StripeGroup::handleForceUnmount},       // "SG Exception ForcedUnmount"
    {0, 0, 186, &StripeGroup::handleNodeFailureOrPanic}, // "SG Exception RemoteFailure"
    {0, 0, 187, &StripeGroup::handleQuiesceResign},      // "SG Exception QuiesceResign"
    {0, 0, 188, &StripeGroup::handleQuiesceQuota},       // "SG Exception QuiesceQuota"
    {0, 0, 189, &StripeGroup::EndUse},                   // "SG Exception EndUse"
    {0, 0, 190, &StripeGroup::handleLogAlmostFull},      // "SG Exception LogAlmostFull"
    {0, 0, 191, &StripeGroup::handleLogBufferFull},      // "SG Exception LogBufferFull"
    {0, 1, 237, &StripeGroup::handlePhase3Recovery},     // "VLEX group recovery phase 3"
    {0, 0, 183, &StripeGroup::handleRedriveOnLease},     // "SG Exception RedriveOnLease"
};

bool matches(StripeGroup* sg, ClusterConfiguration* cc, StripeGroup* only) {
  return (only == nullptr || sg == only) && (cc == nullptr || sg->ccP == cc);
}

}  // namespace

void StripeGroup::SGRaiseException(SGException kind) {
  ThMutexHolder h(&StripeGroupCfg::SGTableMutex);
  raiseException(kind);
}

void StripeGroup::raiseException(SGException kind) {
  LOGASSERT(kind >= 0 && kind < sgExceptionMax);
  if (exceptionNeeded[kind]) return;
  exceptionNeeded[kind] = 1;
  incrUseCount();
  // A running handler finds the flag again before it ends.
  if (exceptionRunning[kind]) return;
  SGExceptionEntry& e = SGExceptionTab[kind];
  if (e.maxThreads != 0 && e.nThreads >= e.maxThreads) return;
  const ThreadPoolName pool = e.nThreads == 0 ? ThPoolSGException : ThPoolNonCritical;
  void* arg = reinterpret_cast<void*>(static_cast<intptr_t>(kind));
  if (newThread(e.threadName, StripeGroupCfg::exceptionHandlerBody, arg, pool) != nullptr) {
    e.nThreads++;
  } else if (e.nThreads == 0) {
    // Nothing would ever handle the kind.
    logShutdownCalled(1, __FILE__, __LINE__, E_NOMEM, kind, 0);
  }
}

int StripeGroupCfg::nSGExceptionPendingM(SGException kind, ClusterConfiguration* cc,
                                         StripeGroup* sg) {
  int n = 0;
  for (int i = 0; i < nStripeGroups; i++) {
    StripeGroup* s = stripeGroupP[i];
    if (matches(s, cc, sg) && (s->exceptionNeeded[kind] || s->exceptionRunning[kind])) n++;
  }
  return n;
}

bool StripeGroupCfg::isSGExceptionPending(SGException kind, ClusterConfiguration* cc,
                                          StripeGroup* sg) {
  ThMutexHolder h(&SGTableMutex);
  return nSGExceptionPendingM(kind, cc, sg) > 0;
}

void StripeGroupCfg::exceptionHandlerBody(void* arg) {
  const int kind = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  LOGASSERT(kind >= 0 && kind < sgExceptionMax);
  SGExceptionEntry& e = SGExceptionTab[kind];
  SGTableMutex.acquire();
  for (;;) {
    StripeGroup* sg = nullptr;
    for (int i = 0; i < nStripeGroups && sg == nullptr; i++)
      if (stripeGroupP[i]->exceptionNeeded[kind] && !stripeGroupP[i]->exceptionRunning[kind])
        sg = stripeGroupP[i];
    if (sg == nullptr) break;
    sg->exceptionRunning[kind] = 1;
    sg->exceptionNeeded[kind] = 0;
    SGTableMutex.release();
    (sg->*e.handler)();
    SGTableMutex.acquire();
    sg->exceptionRunning[kind] = 0;
    // The exception's use; the last one may free the object.
    sg->endUseInternal();
  }
  // Under the mutex: a raise from now on starts a thread of its own.
  e.nThreads--;
  SGTableMutex.release();
}

// ---- Handlers

// The file system panicked here: its disks refuse all I/O with 666, and a
// manager role goes to another node.
void StripeGroup::handleLocalSGPanic() {
  LOGASSERT(isPanicked());
  if (sgUpperHooks.stopInodePrefetches != nullptr) sgUpperHooks.stopInodePrefetches(this);
  // Lock broadcasts waiting for a recovery that will not come here.
  llLockSync.wakeupWaitersOnPanic();
  Disk* toClose[SGMaxDisks];
  int n = 0;
  {
    ThMutexHolder h(&descMutex);
    for (Disk* d : disks)
      if (d != nullptr) toClose[n++] = d;
  }
  // Not under descMutex: a close waits for transfers that may be reporting
  // their disk failed, which takes it.
  for (int i = 0; i < n; i++) toClose[i]->devClose(0, E_PANIC);
  if (sgUpperHooks.localPanicFiles != nullptr) sgUpperHooks.localPanicFiles(this);
  if (sgMgrData.isMgr()) {
    const Errno reason = __atomic_load_n(&panicReason, __ATOMIC_RELAXED);
    bool takeover, othersMount;
    {
      ThMutexHolder h(&ccP->ccMutex);
      takeover = sgMgrData.mgrTakeover == takeoverInProgress;
      othersMount = sgMgrData.mounts.getN(myAddr) > 0;
    }
    // Another node takes the role when this one was taking it over, when
    // others mount the file system, or when the panic came from a
    // configuration that differs between nodes.
    const bool successor =
        takeover || othersMount || reason == E_CONFIG_INVALID ||
        reason == E_SGDESC_BLOCK_SIZE;
    sgMgrData.sg_resign_mgr(reason, successor ? 1 : 0);
  }
}

// The kernel's mount of the file system is dropped; this node's kernel
// holds none.
void StripeGroup::handleForceUnmount() {}

// Data shipping and allocation messages of a failed node end with the
// file system's open state, which this node does not hold.
void StripeGroup::handleNodeFailureOrPanic() {}

// The manager's quiesce levels drain the file system's operations before a
// resignation; no operation of the manager runs here.
void StripeGroup::handleQuiesceResign() {}
void StripeGroup::handleQuiesceQuota() {}

// The recovery log raises these while it is open here; the last use that
// closes the log waits for their uses, so lfP stays set meanwhile.
void StripeGroup::handleLogAlmostFull() {
  if (lfP != nullptr && sgUpperHooks.logAlmostFull != nullptr) sgUpperHooks.logAlmostFull(lfP);
}
void StripeGroup::handleLogBufferFull() {
  if (lfP != nullptr && sgUpperHooks.logBufferFull != nullptr) sgUpperHooks.logBufferFull(lfP);
}

void StripeGroup::handleRedriveOnLease() {
  ThMutexHolder h(&descMutex);
  for (Disk* d : disks)
    if (d != nullptr && d->isOnline()) d->redriveOnLease();
}

// Recovery on the manager after node failures: the file system is opened
// (a manager appointed in place of a failed one has no descriptor yet, so
// it would know no disk to fence and no log to replay), the failed nodes
// are fenced off the disks, so that none of their writes lands after this,
// then their logs are replayed; when it is the last of its kind, the
// node-failure messages held back meanwhile are answered.
void StripeGroup::handlePhase3Recovery() {
  // The failed nodes' tokens stay blocked while their logs are replayed:
  // nobody gets what they held before their updates are on disk.
  std::vector<NodeAddr> blocked(MaxBlockedNodes, NODE_NONE);
  int nBlocked = 0;
  // The failures this replay covers: those seen before it starts.
  const uint32_t seen = failuresSeen.load(std::memory_order_acquire);
  auto replayed = [&] {
    uint32_t was = failuresReplayed.load(std::memory_order_acquire);
    // Never back: a later run may have covered more already.
    while (int32_t(seen - was) > 0 &&
           !failuresReplayed.compare_exchange_weak(was, seen, std::memory_order_acq_rel)) {
    }
  };
  const Errno open = SGMgrInit(-1);
  if (open == E_NOT_LEADER) {
    // Resigned meanwhile: the next manager recovers.
    replayed();
  } else if (open != E_OK) {
    SGPanic("stripe/recovery", __LINE__, open, 0, PanicMsgNone);
  } else if (Errno rc = sgUpperHooks.blockTokens != nullptr
                            ? sgUpperHooks.blockTokens(this, blocked.data(), &nBlocked)
                            : Errno(E_OK)) {
    SGPanic("tm/recovery", __LINE__, rc, 4, PanicMsgNone);
  } else if (Errno rc = fenceFailedNodes()) {
    SGPanic("disk/fencing", __LINE__, rc, 0, PanicMsgNone);
  } else if (Errno rc = (waitAtReplayGate(), recoverFailedLogsSynced())) {
    SGPanic("log/recovery", __LINE__, rc, 0, PanicMsgNone);
  } else if (Errno rc = sgUpperHooks.unblockTokens != nullptr
                            ? sgUpperHooks.unblockTokens(this, blocked.data(), nBlocked)
                            : Errno(E_OK)) {
    SGPanic("tm/recovery", __LINE__, rc, 7, PanicMsgNone);
  } else if (Errno rc = (replayed(), notifyRecoveredNodes(blocked.data(), nBlocked))) {
    SGPanic("stripe/recovery", __LINE__, rc, 10, PanicMsgNone);
  }
  int recovered = 0;
  SGLeaveMsg* held = nullptr;
  {
    ThMutexHolder h(&StripeGroupCfg::SGTableMutex);
    if (StripeGroupCfg::nSGExceptionPendingM(sgExceptionPhase2Recovery, nullptr, nullptr) == 1 &&
        !exceptionNeeded[sgExceptionPhase2Recovery])
      held = StripeGroupCfg::takeDeferredM(&recovered);
  }
  StripeGroupCfg::replyDeferred(held);
  if (recovered != 0) RecoveryDoneMsg(recovered);
}

FailedLogReplayGate failedLogReplayGate;

void StripeGroup::waitAtReplayGate() {
  if (!failedLogReplayGate.closed.load(std::memory_order_acquire)) return;
  failedLogReplayGate.waiting.fetch_add(1);
  consprintf(stderr, "vlexd test: replay of failed nodes' logs of %s held\n", volumeName());
  while (failedLogReplayGate.closed.load(std::memory_order_acquire) && !isPanicked())
    Thread::delayFor(HiResTime(0u, 10000000u), 0, "waiting at the test's replay gate");
  failedLogReplayGate.waiting.fetch_sub(1);
}

// The failed nodes' logs replayed with no system-file range lock held.
Errno StripeGroup::recoverFailedLogsSynced() {
  if (sgUpperHooks.recoverFailedLogs == nullptr) return E_OK;
  llLockSync.nodeRecoveryBegin();
  const Errno rc = sgUpperHooks.recoverFailedLogs(this);
  llLockSync.nodeRecoveryEnd();
  return rc;
}

// The allocation manager reclaims the regions of the nodes whose logs were
// just replayed.
Errno StripeGroup::notifyRecoveredNodes(const NodeAddr* nodes, int n) {
  if (sgUpperHooks.notifyAllocManager == nullptr || n <= 0) return E_OK;
  std::vector<uint32_t> addrs;
  for (int i = 0; i < n; i++)
    if (uint32_t(nodes[i]) != NODE_NONE) addrs.push_back(uint32_t(nodes[i]));
  if (addrs.empty()) return E_OK;
  return sgUpperHooks.notifyAllocManager(this, int(addrs.size()), addrs.data());
}

SGLeaveMsg* StripeGroupCfg::takeDeferredM(int* nFailures) {
  *nFailures = nFailuresPending;
  nFailuresPending = 0;
  SGLeaveMsg* list = SGLeaveMsgP;
  SGLeaveMsgP = nullptr;
  return list;
}

void StripeGroupCfg::replyDeferred(SGLeaveMsg* list) {
  while (SGLeaveMsg* m = list) {
    list = m->next;
    RpcContext ctx;
    ctx.hdr = m->hdr;
    ctx.ccP = m->cc;
    ctx.incarnation.init(m->cc, NodeAddr(m->hdr.sender_addr));
    zvcSendReplyVa(&ctx, nullptr, -1);
    delete m;
  }
}
