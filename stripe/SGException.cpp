// File-system exceptions: work that must not run on the thread that notices
// it is marked needed on the file system, with a use taken for it, and done
// by a thread of its kind. A kind's threads drain every file system that
// needs it, one at a time; one file system's exception of a kind runs on one
// thread at a time. Also the handlers of the kinds this layer serves.
//
// SGTableMutex guards the needed and running flags and the thread counts;
// it is released while a handler runs.

#include <cstdint>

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

struct SGExceptionEntry {
  int32_t nThreads;    // started and not yet ended
  int32_t maxThreads;  // 0: no limit
  ThreadName threadName;
  StripeGroupCfg::ExceptionHandler handler;
};

// Thread names 183 to 191 and 237 of the thread-name table. The log's
// exceptions and the manager's recovery get their handlers from the upper
// part (setExceptionHandler).
SGExceptionEntry SGExceptionTab[sgExceptionMax] = {
    {0, 0, 184, [](StripeGroup* sg) { sg->handleLocalSGPanic(); }},        // "SG Exception LocalPanic"
    {0, 0, 185, [](StripeGroup* sg) { sg->handleForceUnmount(); }},        // "SG Exception ForcedUnmount"
    {0, 0, 186, [](StripeGroup* sg) { sg->handleNodeFailureOrPanic(); }},  // "SG Exception RemoteFailure"
    {0, 0, 187, [](StripeGroup* sg) { sg->handleQuiesceResign(); }},       // "SG Exception QuiesceResign"
    {0, 0, 188, [](StripeGroup* sg) { sg->handleQuiesceQuota(); }},        // "SG Exception QuiesceQuota"
    {0, 0, 189, [](StripeGroup* sg) { sg->EndUse(); }},                    // "SG Exception EndUse"
    {0, 0, 190, nullptr},                                                  // "SG Exception LogAlmostFull"
    {0, 0, 191, nullptr},                                                  // "SG Exception LogBufferFull"
    {0, 1, 237, nullptr},                                                  // "VLEX group recovery phase 3"
    {0, 0, 183, [](StripeGroup* sg) { sg->handleRedriveOnLease(); }},      // "SG Exception RedriveOnLease"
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
  if (!markExceptionNeededM(kind)) return;
  incrUseCount();
  // A running handler finds the flag again before it ends.
  if (exceptionRunningM(kind)) return;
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
    if (matches(s, cc, sg) && s->exceptionPendingM(kind)) n++;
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
      if (stripeGroupP[i]->exceptionNeededM(SGException(kind)) &&
          !stripeGroupP[i]->exceptionRunningM(SGException(kind)))
        sg = stripeGroupP[i];
    if (sg == nullptr) break;
    sg->startExceptionM(SGException(kind));
    SGTableMutex.release();
    if (e.handler != nullptr) e.handler(sg);
    SGTableMutex.acquire();
    sg->endExceptionM(SGException(kind));
    // The exception's use; the last one may free the object.
    sg->endUseInternal();
  }
  // Under the mutex: a raise from now on starts a thread of its own.
  e.nThreads--;
  SGTableMutex.release();
}

void StripeGroupCfg::setExceptionHandler(SGException kind, ExceptionHandler handler) {
  LOGASSERT(kind >= 0 && kind < sgExceptionMax);
  SGExceptionTab[kind].handler = handler;
}

StripeGroupCfg::ExceptionHandler StripeGroupCfg::exceptionHandler(SGException kind) {
  LOGASSERT(kind >= 0 && kind < sgExceptionMax);
  return SGExceptionTab[kind].handler;
}

// ---- Handlers

// The file system panicked here: its disks refuse all I/O with 666, and a
// manager role goes to another node.
void StripeGroup::handleLocalSGPanic() {
  LOGASSERT(isPanicked());
  if (sgDaemonHooks.localPanicHold != nullptr) sgDaemonHooks.localPanicHold(this);
  if (sgUpperHooks.stopInodePrefetches != nullptr) sgUpperHooks.stopInodePrefetches(this);
  // Lock broadcasts waiting for a recovery that will not come here.
  llLockSync.wakeupWaitersOnPanic();
  Disk* toClose[SGMaxDisks];
  int n = 0;
  {
    ThMutexHolder h(&descMutex);
    forEachDisk([&](Disk& d) { toClose[n++] = &d; });
  }
  // Not under descMutex: a close waits for transfers that may be reporting
  // their disk failed, which takes it.
  for (int i = 0; i < n; i++) toClose[i]->devClose(0, E_PANIC);
  if (sgUpperHooks.localPanicFiles != nullptr) sgUpperHooks.localPanicFiles(this);
  if (sgMgrData.isMgr()) {
    const Errno reason = firstPanicReason();
    bool takeover, othersMount;
    {
      ThMutexHolder h(&ccP->ccMutex);
      takeover = sgMgrData.mgrTakeover == takeoverInProgress;
      othersMount = sgMgrData.mounts.getN(myAddr) > 0;
    }
    // Another node takes the role when this one was taking it over, when
    // others mount the file system, when the panic came from a
    // configuration that differs between nodes, or when a failed node's log
    // waits for the manager's replay: its failure may have taken it off the
    // mounting nodes already, and only a manager ends its recovery.
    const bool successor =
        takeover || othersMount || reason == E_CONFIG_INVALID ||
        reason == E_SGDESC_BLOCK_SIZE || failedLogsPending();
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

void StripeGroup::handleRedriveOnLease() {
  ThMutexHolder h(&descMutex);
  forEachDisk([](Disk& d) {
    if (d.isOnline()) d.redriveOnLease();
  });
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
