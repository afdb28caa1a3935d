// The allocation manager's recovery: a new manager knows no owner and holds
// every region failed; the nodes' answers to the begin-recovery broadcast
// (message 11) tell it whose regions are whose, and the regions of nodes
// that failed are reclaimed once their logs are replayed. A configuration
// change runs it again, with the owners kept.

#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <vector>

#include "cfgmgr/ClusterConfiguration.h"
#include "classes/basic/ByteOrder.h"
#include "classes/zvcomm/ZvcRpc.h"
#include "fs/allocmgr/AllocManager.h"
#include "fs/allocmgr/AllocMgrClient.h"
#include "fs/allocmgr/AllocMgrServer.h"
#include "fs/allocmgr/AllocSumFile.h"
#include "fs/allocmgr/OpenAllocMaps.h"
#include "stripe/StripeGroup.h"
#include "tasking/threads/Thread.h"

namespace {


bool realAddress(uint32_t a) { return a < AllocSpecialNodeBase; }

// The outcome of one node's answer to a begin-recovery.
enum class Answer { counted, countedOnly, dropped, failed };

}  // namespace

bool AllocManager::configChanged() const {
  // Raised under the descriptor's mutex, which ranks before the manager's.
  return config != sgP->sgDesc.configVersionNow();
}

void AllocManager::setRecoveryState(int32_t s) {
  recoveryState = s;
  stateTime = now();
  statePeriod = syncPeriod;
}

Errno AllocManager::recover() {
  ThMutexHolder h(&sgP->allocMgrMutex);
  if (recoveryState == RecoveryRequired) {
    // The summary file's figures first; a file that cannot be read leaves
    // the regions to the nodes' answers and is refilled later.
    QVSReadAllocSumFile(sgP, 1);
    if (recoveryState != RecoveryRequired) return recoveryState == RecoveryTerminated ? E_NOT_LEADER : E_OK;
    return recoverRegions(uint32_t(sgP->myAddr), false);
  }
  while (recoveryState == RecoveryPhaseOne) {
    if (sgP->isPanicked()) return E_PANIC;
    sgP->allocMgrCond.wait(AMWaitRecover, "recover() waiting for recovery to complete");
  }
  if (recoveryState == RecoveryTerminated) return E_NOT_LEADER;
  if (recoveryState >= RecoveryPhaseTwo && recoveryState <= RecoveryComplete && !configChanged())
    return E_OK;
  return E_CANCELED;
}

Errno AllocManager::startRecovery(uint32_t node) {
  if (sgP->isPanicked()) return E_PANIC;
  if (recoveryState == RecoveryTerminated) return E_NOT_LEADER;
  if (recoveryState > RecoveryPhaseOne && configChanged()) configChange();
  switch (recoveryState) {
    case RecoveryRequired:
    case RecoveryPhaseTwo:
    case RecoveryPhaseThree:
      return recoverRegions(node, false);
    case RecoveryPhaseOne:
      sgP->allocMgrCond.wait(AMWaitRegionRecovery, "waiting for region recovery to complete");
      return E_OK;
  }
  return E_OK;
}

Errno AllocManager::recoverForRequest(uint32_t node) {
  Errno rc = E_OK;
  while (rc == E_OK &&
         (recoveryState == RecoveryRequired || recoveryState == RecoveryPhaseOne || configChanged())) {
    rc = startRecovery(node);
    // Nodes that have not learnt of this manager yet refuse its recovery;
    // they soon know it: the request waits and runs it again, as the
    // recovery thread does, instead of failing an allocation meanwhile.
    if (rc == E_NOT_A_MEMBER) {
      if (sgP->isPanicked()) return E_PANIC;
      if (recoveryState == RecoveryTerminated) return E_NOT_LEADER;
      HiResTime pause(1u, 0u);
      sgP->allocMgrCond.waitTimed(AMWaitRegionRecovery, "waiting for region recovery to complete",
                                  &pause);
      rc = E_OK;
    }
  }
  return rc;
}

Errno AllocManager::recoverRegions(uint32_t node, bool freeSpace) {
  constexpr int Room = StripeGroup::SGMaxMountDests + 1;
  std::unique_ptr<NodeAddr[]> dests(new (std::nothrow) NodeAddr[Room]);
  std::unique_ptr<ZvcReply[]> replies(new (std::nothrow) ZvcReply[Room]);
  if (dests == nullptr || replies == nullptr) return E_NOMEM;
  const bool initial = recoveryState == RecoveryRequired && !freeSpace;
  int n = 0;
  if (!freeSpace && recoveryState != RecoveryRequired && realAddress(node)) {
    dests[n++] = NodeAddr(node);
  } else {
    sgP->allocMgrMutex.release();
    const Errno rc = sgP->getAllMountDests(dests.get(), &n);
    if (rc != E_OK) n = 0;
    // After a takeover the mount list fills only as the nodes register
    // with the new manager: every node of the cluster that is up is asked
    // too, so that none that still holds regions is left out (a node
    // without the file system answers 125).
    if (rc == E_OK && sgP->ccP != nullptr) {
      std::vector<NodeAddr> up(MAX_NODES);
      int nUp = 0;
      sgP->ccP->getBcastDests(up.data(), &nUp, false);
      for (int i = 0; i < nUp && n < Room; i++) {
        if (!sgP->ccP->isLocalNode(up[i]) || sgP->ccP->getNodeStatus(up[i]) != NodeUp) continue;
        bool listed = false;
        for (int k = 0; k < n && !listed; k++) listed = dests[k] == up[i];
        if (!listed) dests[n++] = up[i];
      }
    }
    sgP->allocMgrMutex.acquire();
  }
  if (recoveryState == RecoveryTerminated) return E_NOT_LEADER;

  if (initial) {
    for (int i = 0; i < n; i++)
      if (Errno rc = updateNode(uint32_t(dests[i]), NodeRecovering, false, false, 0, nullptr, 0))
        return rc;
    setRecoveryState(RecoveryPhaseOne);
    config = sgP->sgDesc.configVersionNow();
    recoveryStarted = now();
    nInitialRecoveries++;
  } else if (freeSpace) {
    for (int i = 0; i < n; i++)
      addWorkingNode(uint32_t(dests[i]));
    nFreeSpaceRecoveries++;
  }

  allocMsgBeginRecovery msg{};
  msg.hdr.type = allocMsgTypeBeginRecovery;
  msg.hdr.length = sizeof msg;
  msg.hdr.amTime = nextTime();
  msg.initial = initial ? 1 : 0;
  msg.collectFree = freeSpace ? 1 : 0;
  msg.startTime = startTime;
  getAllocMStatusM(&msg.mstatus);
  uint32_t uid[2] = {sgP->sgDesc.uid.words[0], sgP->sgDesc.uid.words[1]};
  sgP->allocMgrMutex.release();
  if (n > 0)
    zvcSendVa(sgP->clusterCfg(), zvcServiceVersion(AllocService, 1),
              uint8_t(allocMsgTypeBeginRecovery), n, dests.get(), replies.get(), nullptr,
              int(sizeof uid), uid, int(sizeof msg), &msg, -1);
  sgP->allocMgrMutex.acquire();

  Errno result = E_OK;
  if (recoveryState == RecoveryTerminated) {
    result = E_NOT_LEADER;
  } else {
    int counted = 0;
    for (int i = 0; i < n; i++) {
      const uint32_t addr = uint32_t(dests[i]);
      ZvcReply& r = replies[i];
      Answer a = Answer::failed;
      Errno err = r.status == zvc_success ? E_OK : r.error;
      allocReplyBeginRecovery rep{};
      if (r.status == zvc_success) {
        char* rec = nullptr;
        const bool whole = AllocMgrClient::takeReply(&r, allocMsgTypeBeginRecovery,
                                                     int(sizeof rep), &rec) == E_OK;
        if (whole) {
          memcpy(&rep, rec, sizeof rep);
          err = Errno(int32_t(rep.err));
        } else {
          err = E_INVAL;
        }
        const AllocManagerNode* x = nodes.find(addr);
        const bool stillRecovering = x != nullptr && x->state == NodeRecovering;
        if (whole && err == E_OK && (!initial || stillRecovering))
          a = Answer::counted;
        else if (whole && err == E_ALREADY && freeSpace)
          a = Answer::countedOnly;
        else if (err == E_CANCELED)
          a = Answer::dropped;
      } else if (r.status == zvc_handler_error && r.error == E_NOT_A_MEMBER) {
        // The node has not learnt yet that this node manages the file
        // system: left out, its regions would be handed to others while
        // it still allocates in them. The recovery runs again.
        a = Answer::failed;
      } else if (r.status == zvc_node_failed || r.status == zvc_handler_error) {
        a = Answer::dropped;
      }
      switch (a) {
        case Answer::counted:
          counted++;
          updateNode(addr, initial ? NodeRecoveryComplete : NodeNoChange, false, false, 0,
                     &rep.cstatus, rep.hdr.amTime);
          break;
        case Answer::countedOnly:
          counted++;
          break;
        case Answer::dropped:
        case Answer::failed:
          if (initial) {
            updateNode(addr, NodeUnavailable, false, false, 0, nullptr, 0);
          } else if (freeSpace) {
            removeWorkingNode(addr);
          }
          if (a == Answer::failed && result == E_OK) result = err != E_OK ? err : E_CANCELED;
          break;
      }
    }
    if (counted == 0 && result == E_OK) result = E_TOO_MANY_UNAVAIL;
    if (initial) {
      if (result != E_OK) {
        setRecoveryState(RecoveryRequired);
      } else {
        // The regions nobody reported stay failed while a failed node's
        // log may be unreplayed: they may be its own.
        const uint32_t unowned = AllocNoNode;
        if (!sgP->failedLogsPending()) doRecoveredNodes(1, &unowned);
        setRecoveryState(RecoveryPhaseTwo);
        computeMaxFgs();
        refreshFreeInodes();
      }
      for (int i = 0; i < n; i++) {
        const AllocManagerNode* x = nodes.find(uint32_t(dests[i]));
        const bool ready = x != nullptr && x->state == NodeRecoveryComplete && result == E_OK;
        updateNode(uint32_t(dests[i]), ready ? NodeAllocatable : NodeUnavailable, false, false, 0,
                   nullptr, 0);
      }
    }
  }
  zvcFreeReplyData(n, replies.get());
  sgP->allocMgrCond.broadcast(0);
  return result;
}

void AllocManager::doRecoveredNodes(int n, const uint32_t* list) {
  int reclaimed = 0;
  for (uint32_t regNo = 0; regNo < nRegions; regNo++) {
    const AllocManagerRegion& g = regions[regNo];
    const uint32_t s = amStatusBits(g.status);
    const bool unowned = g.owner == AllocNoNode;
    if (unowned && !(s & AllocFlagF) && recoveryState != RecoveryPhaseOne) continue;
    if (unowned && !(s & AllocFlagD) && recoveryState == RecoveryPhaseOne) continue;
    bool listed = false;
    for (int i = 0; i < n && !listed; i++) listed = list[i] == g.owner;
    if (!listed) continue;
    if (!(s & AllocFlagF)) nReclaimed++;
    reclaimed++;
    updateRegionStatus(regNo, amStatus((s | AllocFlagA) & ~(AllocFlagP | AllocFlagD | AllocFlagF)),
                       AllocNoNode);
  }
  for (int i = 0; i < n; i++)
    if (realAddress(list[i]) && nodes.find(list[i]) != nullptr)
      updateNode(list[i], NodeUnavailable, false, false, 0, nullptr, 0);
  if (reclaimed > 0 && recoveryState == RecoveryComplete) setRecoveryState(RecoveryPhaseTwo);
  sgP->allocMgrCond.broadcast(0);
}

Errno AllocManager::recoveredNodes(int n, const uint32_t* list) {
  if (n <= 0) return E_OK;
  // Past the first broadcast, the regions nobody reported were held back
  // for the replay just done: they are reclaimed with the nodes' own.
  std::vector<uint32_t> all(list, list + n);
  ThMutexHolder h(&sgP->allocMgrMutex);
  if (recoveryState >= RecoveryPhaseTwo && recoveryState <= RecoveryComplete &&
      !sgP->failedLogsPending())
    all.push_back(AllocNoNode);
  doRecoveredNodes(int(all.size()), all.data());
  nRecoveredNodes += n;
  return E_OK;
}

Errno AllocManager::checkForFailedNode(uint32_t regNo, bool force, bool wait) {
  AllocManagerRegion& g = regions[regNo];
  const uint32_t s = amStatusBits(g.status);
  if (g.owner != AllocNoNode && !(s & AllocFlagF) &&
      (force || sgP->ccP == nullptr || sgP->ccP->getNodeStatus(NodeAddr(g.owner)) != NodeUp)) {
    const AllocManagerNode* x = nodes.find(g.owner);
    if (x == nullptr || x->state != NodeUnavailable) markNodeFailed(g.owner);
    updateRegionStatus(regNo, amStatus((s | AllocFlagF) & ~AllocFlagP), g.owner);
    nFailedOwnerRegions++;
  }
  while (amStatusBits(g.status) & AllocFlagF) {
    if (!wait) return E_AGAIN;
    if (sgP->isPanicked()) return E_PANIC;
    if (recoveryState == RecoveryTerminated) return E_NOT_LEADER;
    sgP->allocMgrCond.wait(AMWaitNodeRecovery, "Waiting for node recovery to complete");
  }
  return E_OK;
}

void AllocManager::markNodeFailed(uint32_t node) {
  AllocManagerNode* x = nodes.find(node);
  if (x == nullptr) return;
  updateNode(node, NodeUnavailable, false, false, 0, nullptr, 0);
  removeWorkingNode(node);
  for (int slot = 0; slot < AMCursorSlots; slot++) {
    const AMMask bit = 1u << slot;
    if (cursors[slot].check == 0 || ((x->cursorsActive | x->cursorAccess) & bit) == 0) continue;
    doCloseCursor(x, (AMCursorId(cursors[slot].check) << 16) | AMCursorId(slot), false);
  }
  nNodeFailures++;
}

void AllocManager::configChange() {
  if (!configChanged() || recoveryState == RecoveryRequired ||
      recoveryState == RecoveryTerminated)
    return;
  for (uint32_t regNo = 0; regNo < nRegions; regNo++) {
    const AllocManagerRegion& g = regions[regNo];
    updateRegionStatus(regNo, amStatus((amStatusBits(g.status) | AllocFlagA) & ~AllocFlagB), g.owner);
  }
  nodes.resetCursorAccess(false, 0);
  resetRegionCursorAccess(false, 0);
  setRecoveryState(RecoveryRequired);
  nConfigChanges++;
}

// ---- The stripe group's side.

namespace {

void recoveryThreadBody(void* arg) {
  auto* sg = static_cast<StripeGroup*>(arg);
  Errno rc = E_OK;
  if (AllocManager* m = accessAllocManager(sg, true, &rc)) {
    // Nodes that have not learnt of the new manager yet refuse it; they
    // soon know it, and a node's request would run the recovery too.
    Errno rc2;
    while ((rc2 = m->recover()) == E_NOT_A_MEMBER)
      Thread::delayFor(HiResTime(1u, 0u), 0, "waiting for the nodes to learn of the allocation manager");
    if (rc2 == E_OK) {
      // A node that takes the role over opened the maps before it had it,
      // and that open built no table of the segments' free inodes: the
      // summary file's header and its rewrite at the sync need the total.
      withOpenAllocMaps(sg, [sg](SGInodeMap*) {
        AllocMgrServer* s = allocMgrServerOf(sg);
        return s != nullptr ? s->initServerDataStructures(1) : Errno(E_NODEV);
      });
      createAllocSumFileIfNeeded(sg);
    }
    releaseAllocManager(sg, true);
  }
  sg->EndUse();
}

}  // namespace

Errno recoverAllocManager(StripeGroup* sg) {
  sg->BeginUse();
  if (newThread(ThNameAllocRecoveryHelper, recoveryThreadBody, sg, ThPoolNonCritical) != nullptr)
    return E_OK;
  sg->EndUse();
  return E_NOMEM;
}

Errno notifyAllocManager(StripeGroup* sg, int n, const uint32_t* nodes) {
  Errno rc = E_OK;
  AllocManager* m = accessAllocManager(sg, false, &rc);
  if (m == nullptr) return E_OK;
  rc = m->recoveredNodes(n, nodes);
  releaseAllocManager(sg, false);
  return rc;
}
