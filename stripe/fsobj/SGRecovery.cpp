// The exceptions of a file system that the upper part serves: the log's
// (almost full, buffers full), which it hands to its log, and the
// manager's recovery after node failures, in its order: the file system
// opened, the failed nodes' tokens blocked, the nodes fenced off the disks,
// their logs replayed, the tokens unblocked and the allocation manager
// told; the last recovery of its kind answers the node-failure messages
// held back meanwhile.

#include "stripe/fsobj/SGRecovery.h"

#include <cstdint>
#include <vector>

#include "cfgmgr/cluster/ClusterMgmt.h"
#include "log/LogFile.h"
#include "log/LogRecovery.h"
#include "stripe/StripeGroup.h"
#include "stripe/fsobj/SGOpenFS.h"
#include "stripe/fsobj/SGTokenDomain.h"

namespace {

constexpr int MaxBlockedNodes = 4096;  // the nodes of a file system

// The recovery log raises these while it is open here; the last use that
// closes the log waits for their uses, so lfP stays set meanwhile.
void logAlmostFull(StripeGroup* sg) {
  if (sg->lfP != nullptr) logAlmostFullException(sg->lfP);
}
void logBufferFull(StripeGroup* sg) {
  if (sg->lfP != nullptr) logBufferFullException(sg->lfP);
}

// The failed nodes' logs replayed with no system-file range lock held.
Errno recoverFailedLogsSynced(StripeGroup* sg) {
  sg->llLockSync.nodeRecoveryBegin();
  const Errno rc = recoverFailedLogGroups(sg);
  sg->llLockSync.nodeRecoveryEnd();
  return rc;
}

// The allocation manager reclaims the regions of the nodes whose logs were
// just replayed.
Errno notifyRecoveredNodes(StripeGroup* sg, const NodeAddr* nodes, int n) {
  if (sgUpperHooks.notifyAllocManager == nullptr || n <= 0) return E_OK;
  std::vector<uint32_t> addrs;
  for (int i = 0; i < n; i++)
    if (uint32_t(nodes[i]) != NODE_NONE) addrs.push_back(uint32_t(nodes[i]));
  if (addrs.empty()) return E_OK;
  return sgUpperHooks.notifyAllocManager(sg, int(addrs.size()), addrs.data());
}

// Recovery on the manager after node failures: the file system is opened
// (a manager appointed in place of a failed one has no descriptor yet, so
// it would know no disk to fence and no log to replay), the failed nodes
// are fenced off the disks, so that none of their writes lands after this,
// then their logs are replayed and their regions reclaimed. The failed nodes' tokens stay blocked while
// their logs are replayed: nobody gets what they held before their updates
// are on disk.
void recoverFailedNodes(StripeGroup* sg) {
  std::vector<NodeAddr> blocked(MaxBlockedNodes, NODE_NONE);
  int nBlocked = 0;
  // The failures this replay covers: those seen before it starts. Until
  // they are marked replayed the allocation manager hands out none of the
  // regions the failed nodes held (StripeGroup::failedLogsPending).
  const uint32_t seen = sg->failuresSeen.load(std::memory_order_acquire);
  auto replayed = [&] {
    uint32_t was = sg->failuresReplayed.load(std::memory_order_acquire);
    // Never back: a later run may have covered more already.
    while (int32_t(seen - was) > 0 &&
           !sg->failuresReplayed.compare_exchange_weak(was, seen, std::memory_order_acq_rel)) {
    }
  };
  const Errno open = sg->SGMgrInit(-1);
  if (open == E_NOT_LEADER) {
    // Resigned meanwhile: the next manager recovers.
    replayed();
  } else if (open != E_OK) {
    sg->SGPanic("stripe/recovery", __LINE__, open, 0, PanicMsgNone);
  } else if (Errno rc = BlockCetm(sg, blocked.data(), &nBlocked)) {
    sg->SGPanic("tm/recovery", __LINE__, rc, 4, PanicMsgNone);
  } else if (Errno rc = sg->fenceFailedNodes()) {
    sg->SGPanic("disk/fencing", __LINE__, rc, 0, PanicMsgNone);
  } else if (Errno rc = (sg->waitAtReplayGate(), recoverFailedLogsSynced(sg))) {
    sg->SGPanic("log/recovery", __LINE__, rc, 0, PanicMsgNone);
  } else if (Errno rc = UnBlockCetm(sg, blocked.data(), nBlocked)) {
    sg->SGPanic("tm/recovery", __LINE__, rc, 7, PanicMsgNone);
  } else if (Errno rc = (replayed(), notifyRecoveredNodes(sg, blocked.data(), nBlocked))) {
    sg->SGPanic("stripe/recovery", __LINE__, rc, 10, PanicMsgNone);
  } else {
    // A manager appointed in place of a failed one has taken its work
    // over: the configuration manager hears it once.
    sg->sgMgrData.reportRecovery(true);
    // Files the failed nodes unlinked while open, and inodes they left half
    // made, are finished now that their logs are on disk.
    if (fsLayerCalls.deferredDeletions != nullptr) fsLayerCalls.deferredDeletions(sg, true);
  }
  int recovered = 0;
  SGLeaveMsg* held = nullptr;
  {
    ThMutexHolder h(&StripeGroupCfg::SGTableMutex);
    if (StripeGroupCfg::nSGExceptionPendingM(sgExceptionPhase2Recovery, nullptr, nullptr) == 1 &&
        !sg->exceptionNeededM(sgExceptionPhase2Recovery))
      held = StripeGroupCfg::takeDeferredM(&recovered);
  }
  StripeGroupCfg::replyDeferred(held);
  if (recovered != 0) RecoveryDoneMsg(recovered);
}

}  // namespace

void installSGRecovery() {
  StripeGroupCfg::setExceptionHandler(sgExceptionLogAlmostFull, logAlmostFull);
  StripeGroupCfg::setExceptionHandler(sgExceptionLogBufferFull, logBufferFull);
  StripeGroupCfg::setExceptionHandler(sgExceptionPhase2Recovery, recoverFailedNodes);
}
