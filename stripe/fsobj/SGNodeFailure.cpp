// The file systems' part of node failure and quorum loss, called by the
// cluster's recovery: phase 1 on every file system in use, phase 2 the
// configuration manager's re-appointment of managers, phase 3 the
// remote-failure handling everywhere and the recovery of the file systems
// this node manages, whose end answers the node-failure message.
//
// Phase handlers call into other layers with SGTableMutex released and a
// use of the file system held.

#include <new>

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cluster/ClusterMgmt.h"
#include "classes/basic/LogAssert.h"
#include "classes/basic/Trace.h"
#include "stripe/StripeGroup.h"
#include "stripe/fsobj/SGTokenDomain.h"
#include "tasking/linux/kxCalls.h"

namespace {

constexpr int WaitSGCleanup = 28673;
constexpr uint32_t TRC_PHASE1 = 0x31290001u;   // file system, manager failed
constexpr uint32_t TRC_PHASE3 = 0x31290002u;   // file system, managed here
constexpr uint32_t TRC_PHASE3_END = 0x31290003u;  // managed, failures pending, deferred

}  // namespace

void StripeGroup::handleNodeFailurePhase1() {
  NodeAddr mgr;
  {
    ThMutexHolder h(&ccP->ccMutex);
    mgr = mgrAddr;
  }
  // The quota client and manager, a parallel inode traversal and a running
  // file-system check take back the failed nodes' work; they belong to the
  // mounted file system, which this node does not hold.
  const bool mgrFailed = isManagerNode(mgr) && ccP->getNodeStatus(mgr) != NodeUp;
  failuresSeen.fetch_add(1, std::memory_order_acq_rel);
  dropFailedMounts();
  tokenDomainNodesFailed(this);
  TRACE(TRC_FS, 2, TRC_PHASE1, uint32_t(localId), mgrFailed ? 1u : 0u);
}

void StripeGroupCfg::HandleNodeFailurePhase1(ClusterConfiguration* cc, NodeAddr node) {
  StripeGroup** snap = nullptr;
  int n = 0;
  takeSGTableSnapshot(cc, &snap, &n);
  for (int i = 0; i < n; i++) {
    StripeGroup* sg = snap[i];
    sg->handleNodeFailurePhase1();
    ThMutexHolder h(&SGTableMutex);
    // The last use is not ended on the recovery thread.
    if (sg->useCountNow() < 2)
      sg->raiseException(sgExceptionEndUse);
    else
      sg->decrUseCount();
  }
  if (node == cc->myAddr && !cc->isCfgMgr()) cc->changeMgr(cc->myAddr);
  delete[] snap;
}

Errno StripeGroupCfg::HandleNodeFailurePhase2(ClusterConfiguration* cc) {
  return cc->DoNodeFailureRecovery();
}

int StripeGroupCfg::HandleNodeFailurePhase3(ClusterConfiguration* cc, int nFailures,
                                            ZvcMsgHeader* msg) {
  bool doneNow = false;
  bool deferred = false;
  {
    ThMutexHolder h(&SGTableMutex);
    int managed = 0;
    for (int i = 0; i < nStripeGroups; i++) {
      StripeGroup* sg = stripeGroupP[i];
      if (sg->ccP != cc || sg->useCountNow() <= 0) continue;
      const bool mine = sg->sgMgrData.isMgr();
      if (mine) {
        sg->raiseException(sgExceptionPhase2Recovery);
        managed++;
      } else {
        // The manager replays the failed nodes' logs; nothing waits here.
        sg->failuresReplayed.store(sg->failuresSeen.load(std::memory_order_acquire),
                                   std::memory_order_release);
      }
      sg->raiseException(sgExceptionRemoteFailure);
      TRACE(TRC_FS, 2, TRC_PHASE3, uint32_t(sg->localId), mine ? 1u : 0u);
    }
    if (managed == 0 && nFailuresPending == 0)
      doneNow = true;
    else
      nFailuresPending += nFailures;
    if (msg != nullptr && nFailuresPending != 0) {
      SGLeaveMsg* m = new (std::nothrow) SGLeaveMsg{*msg, cc, SGLeaveMsgP};
      LOGASSERT(m != nullptr);
      SGLeaveMsgP = m;
      deferred = true;
    }
    TRACE(TRC_FS, 2, TRC_PHASE3_END, uint32_t(managed), uint32_t(nFailuresPending),
          deferred ? 1u : 0u);
  }
  if (doneNow) RecoveryDoneMsg(nFailures);
  kxRetryRecover(1);
  return deferred ? 1 : 0;
}

void StripeGroupCfg::HandleQuorumLoss(ClusterConfiguration* cc) {
  StripeGroup* held[MAX_STRIPE_GROUPS];
  int n = 0;
  {
    ThMutexHolder h(&SGTableMutex);
    for (int i = 0; i < nStripeGroups; i++) {
      StripeGroup* sg = stripeGroupP[i];
      if (sg->ccP != cc || sg->finalCleanupRunningM()) continue;
      // Its last use will give the cluster's use back.
      if (sg->useCountNow() == 0) cc->incrCCUseCount();
      Errno firstReason = 0;
      if (sg->markPanicked(E_NO_QUORUM, &firstReason)) {
        sg->raiseException(sgExceptionLocalPanic);
        sg->raiseException(sgExceptionForcedUnmount);
      }
      sg->incrUseCount();
      held[n++] = sg;
    }
  }
  for (int i = 0; i < n; i++) {
    held[i]->sgMgrData.handleQuorumLoss();
    ThMutexHolder h(&SGTableMutex);
    if (held[i]->useCountNow() > 1)
      held[i]->decrUseCount();
    else
      held[i]->raiseException(sgExceptionEndUse);
  }
  ThMutexHolder h(&SGTableMutex);
  for (;;) {
    bool busy = false;
    for (int i = 0; i < nStripeGroups && !busy; i++) {
      const StripeGroup* sg = stripeGroupP[i];
      busy = sg->ccP == cc && (sg->isPanicked() || sg->finalCleanupRunningM());
    }
    if (!busy) break;
    SGTableCond.wait(WaitSGCleanup, "waiting for SG cleanup");
  }
}

bool StripeGroupCfg::isPhase2RecoveryPending(ClusterConfiguration* cc) {
  return isSGExceptionPending(sgExceptionPhase2Recovery, cc, nullptr);
}

void StripeGroupCfg::installClusterHooks() {
  fsClusterHooks.nodeFailurePhase1 = HandleNodeFailurePhase1;
  fsClusterHooks.nodeFailurePhase2 = HandleNodeFailurePhase2;
  fsClusterHooks.nodeFailurePhase3 = HandleNodeFailurePhase3;
  fsClusterHooks.quorumLoss = HandleQuorumLoss;
  fsClusterHooks.phase2RecoveryPending = isPhase2RecoveryPending;
}
