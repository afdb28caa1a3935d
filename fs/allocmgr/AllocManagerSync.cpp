// The allocation manager's sync period: the file system's periodic sync
// runs it, and once a minute it starts a new period that ages the activity
// counters, moves recovery along, asks the nodes for regions back when they
// run short, and keeps a ring of what each period saw.

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "cfgmgr/ClusterConfiguration.h"
#include "classes/zvcomm/ZvcRpc.h"
#include "fs/allocmgr/AllocManager.h"
#include "fs/allocmgr/AllocMgrClient.h"
#include "fs/allocmgr/AllocSumFile.h"
#include "stripe/StripeGroup.h"

namespace {

// Below this many regions to recover, a recovery that stalls is asked of
// this node alone; from here up of every node that mounts.
constexpr int32_t RecoverAllFrom = 9;

}  // namespace

AMRealTime AllocManager::now() const { return AMRealTime(int64_t(time(nullptr)) + clockShift); }

void AllocManager::newHistPeriod() {
  allocMStatus st;
  getAllocMStatusM(&st);
  AMHistRecord& cur = histRing[histIndex];
  cur.allocatingNodes = int32_t(st.allocNodes);
  cur.activeNodes = int32_t(st.activeNodes);
  cur.shippingNodes = int32_t(st.shipNodes);
  cur.freeRegions = int32_t(st.freeRegions);
  cur.unassignedRegions = int32_t(st.unassignedRegions);
  cur.priorActiveRegions = int32_t(st.activeRegions);
  cur.fullRegions = fullList.length;
  histIndex = (histIndex + 1) % AMHistRecords;
  histRing[histIndex] = AMHistRecord{};
  histRing[histIndex].start = now();
}

Errno AllocManager::sync() {
  ThMutexHolder h(&sgP->allocMgrMutex);
  if (recoveryState == RecoveryTerminated) return E_OK;
  const AMRealTime t = now();
  if (int64_t(t) - syncStarted <= AMSyncPeriodSeconds - 1) return E_OK;

  syncPeriod++;
  syncStarted = int64_t(t);
  nPrior = nActive;
  nActive = 0;
  nPriorNodes = nActiveNodes;
  nActiveNodes = 0;
  newHistPeriod();

  // A configuration change sends the manager back to state 0 and runs
  // recovery again; its outcome is the next period's to look at.
  if (recoveryState > RecoveryPhaseOne && configChanged()) startRecovery(AllocNoNode);

  const uint32_t me = uint32_t(sgP->myAddr);
  if (recoverList.length == 0) {
    // In this order: one period moves phase three to complete, but phase
    // two only to phase three.
    if (recoveryState == RecoveryPhaseThree) {
      setRecoveryState(RecoveryComplete);
      recoveryEnded = now();
      nCompletedRecoveries++;
    } else if (recoveryState == RecoveryPhaseTwo && !sgP->failedLogsPending()) {
      // A failed node's regions wait for its log's replay (the reclaim
      // comes with the replay's end, or at a later period).
      const uint32_t unowned = AllocNoNode;
      doRecoveredNodes(1, &unowned);
      recoverRegions(me, false);
      if (recoveryState == RecoveryPhaseTwo) setRecoveryState(RecoveryPhaseThree);
    }
  } else if (recoveryState == RecoveryComplete) {
    setRecoveryState(RecoveryPhaseTwo);
  } else if ((recoveryState == RecoveryPhaseTwo || recoveryState == RecoveryPhaseThree) &&
             statePeriod + 2 <= syncPeriod) {
    recoverRegions(recoverList.length < RecoverAllFrom ? me : AllocNoNode, false);
  }

  if (recoveryState == RecoveryComplete) refreshFreeInodes();
  // A collector whose nodes all stopped decides what to do next.
  if (fi.running && fi.workingNodes == 0) sgP->allocMgrCond.broadcast(0);
  if (recoveryState == RecoveryComplete) doRegionControl();
  if (recoveryState == RecoveryComplete) QVSSyncAllocSumFile(sgP, 0);
  // Free-space figures last four periods, and only for the configuration
  // they were collected in.
  if (!fi.running && (fi.sums != nullptr || fi.cache != nullptr) &&
      !(fi.cache != nullptr && fi.cacheConfig == sgP->sgDesc.configVersionNow() &&
        fi.cachePeriod + 4 >= syncPeriod))
    deleteFreeInfoData();
  sgP->allocMgrCond.broadcast(0);
  return E_OK;
}

void AllocManager::doRegionControl() {
  if (regionControl != 0 || regionControlPeriod == syncPeriod) return;
  if (recoveryState <= RecoveryPhaseOne || configChanged()) return;
  const int32_t allocating = nAllocating + nShipping + nRecovering;
  const int32_t prior = nPriorNodes;
  if (nAssigned <= 2 * allocating || nAvail >= std::min(allocating, prior)) return;
  regionControl = 1;
  regionControlPeriod = syncPeriod;
  sendReduceRegions();
  regionControl = 0;
}

Errno AllocManager::sendReduceRegions() {
  // A failed allocation falls back to a few destinations.
  int room = StripeGroup::SGMaxMountDests + 1;
  std::unique_ptr<NodeAddr[]> dests(new (std::nothrow) NodeAddr[room]);
  std::unique_ptr<ZvcReply[]> replies(new (std::nothrow) ZvcReply[room]);
  if (dests == nullptr || replies == nullptr) {
    room = 12;
    dests.reset(new (std::nothrow) NodeAddr[room]);
    replies.reset(new (std::nothrow) ZvcReply[room]);
    if (dests == nullptr || replies == nullptr) return E_NOMEM;
  }
  allocMsgReduceRegions msg{};
  msg.hdr.type = allocMsgTypeReduceRegions;
  msg.hdr.length = sizeof msg;
  getAllocMStatusM(&msg.mstatus);
  nReductions++;
  const uint32_t uid[2] = {sgP->sgDesc.uid.words[0], sgP->sgDesc.uid.words[1]};

  sgP->allocMgrMutex.release();
  int n = 0;
  if (sgP->getAllMountDests(dests.get(), &n) != E_OK || n > room) n = 0;
  sgP->allocMgrMutex.acquire();
  msg.hdr.amTime = nextTime();
  sgP->allocMgrMutex.release();
  if (n > 0)
    zvcSendVa(sgP->clusterCfg(), zvcServiceVersion(AllocService, 1),
              uint8_t(allocMsgTypeReduceRegions), n, dests.get(), replies.get(), nullptr,
              int(sizeof uid), uid, int(sizeof msg), &msg, -1);
  sgP->allocMgrMutex.acquire();

  Errno result = E_OK;
  int counted = 0;
  for (int i = 0; i < n; i++) {
    ZvcReply& r = replies[i];
    if (r.status != zvc_success) continue;
    char* rec = nullptr;
    if (AllocMgrClient::takeReply(&r, allocMsgTypeReduceRegions, int(sizeof(allocReplyReduceRegions)),
                                  &rec) != E_OK)
      continue;
    allocReplyReduceRegions rep;
    memcpy(&rep, rec, sizeof rep);
    if (rep.err != 0) continue;
    counted++;
    const Errno rc = updateNode(uint32_t(dests[i]), NodeNoChange, false, false, 0, &rep.cstatus,
                                rep.hdr.amTime);
    if (rc != E_OK && result == E_OK) result = rc;
  }
  zvcFreeReplyData(n, replies.get());
  if (counted == 0 && result == E_OK) result = E_TOO_MANY_UNAVAIL;
  return result;
}

Errno syncAllocManager(StripeGroup* sg) {
  Errno err = E_OK;
  AllocManager* m = accessAllocManager(sg, false, &err);
  if (m == nullptr) return E_OK;
  uint32_t before;
  {
    ThMutexHolder h(&sg->allocMgrMutex);
    before = m->syncPeriod;
  }
  m->sync();
  bool newPeriod;
  {
    ThMutexHolder h(&sg->allocMgrMutex);
    newPeriod = m->syncPeriod != before;
  }
  // The allocation maps may open after the manager starts: a summary file
  // that could not be made then is made at a period once they are there.
  if (newPeriod) createAllocSumFileIfNeeded(sg);
  releaseAllocManager(sg, false);
  return E_OK;
}
