// Node-failure recovery: the leave protocol takes every node through
// numbered phases, and each phase goes to the file-system layer. A join that
// arrives while phase 2 still runs waits for it a little, then is refused.

#include <unistd.h>

#include <cstdio>

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cluster/DiskLease.h"
#include "cfgmgr/cluster/ClusterMgmt.h"
#include "cfgmgr/cluster/SGMgr.h"
#include "classes/basic/Catalog.h"
#include "classes/basic/Console.h"
#include "logger/ErrorLog.h"
#include "tasking/config/ConfigKeys.h"
#include "classes/basic/Trace.h"

FsClusterHooks fsClusterHooks;
TmClusterHooks tmClusterHooks;
NsdClusterHooks nsdClusterHooks;

int ZVRecovery(ClusterConfiguration* cc, int phase, NodeAddr node, int nFailed,
               ZvcMsgHeader* msg) {
  TRACE(TRC_FS, 2, 0x31280001u, uint32_t(phase), uint32_t(node), uint32_t(nFailed));
  int rc = 0;
  switch (phase) {
    case 1:
      if (fsClusterHooks.nodeFailurePhase1 != nullptr) fsClusterHooks.nodeFailurePhase1(cc, node);
      break;
    case 2:
      if (fsClusterHooks.nodeFailurePhase2 != nullptr) fsClusterHooks.nodeFailurePhase2(cc);
      break;
    case 3:
      if (fsClusterHooks.nodeFailurePhase3 != nullptr)
        rc = fsClusterHooks.nodeFailurePhase3(cc, nFailed, msg) != 0 && msg != nullptr ? 1 : 0;
      break;
    default:
      break;
  }
  TRACE(TRC_FS, 2, 0x31280002u, uint32_t(phase), uint32_t(rc));
  return rc;
}

// Phase 2 on the configuration manager: every file system whose manager
// failed gets a new one; where none can be appointed every node hears that
// the file system has no manager. The last such error is the result.
Errno ClusterConfiguration::DoNodeFailureRecovery() {
  TRACE(TRC_FS, 2, 0x31280003u, uint32_t(cfgMgr.get()), uint32_t(myAddr.get()));
  Errno result = E_OK;
  mgrMutex.acquire();
  SGInfo* sgi = sgInfoList;
  while (sgi != nullptr && isCfgMgr()) {
    sgi->sgiHold++;
    pendingOps++;
    sgi->acquireAccessM();
    bool needsNew = false;
    if (isCfgMgr() && sgi->sgMgr != NONE_APPOINTED) {
      if (sgi->sgMgr == MGR_FAILED) {
        needsNew = true;
      } else {
        const NodeInfo* ni = addr2NodeInfo(sgi->sgMgr);
        needsNew = ni != nullptr && (ni->status == NodeDown || ni->status == NodeStatus::NodeFailed);
      }
    }
    TRACE(TRC_FS, 3, 0x31280004u, uint32_t(sgi->sgMgr), needsNew ? 1u : 0u);
    if (needsNew) {
      mgrMutex.release();
      const HiResTime t = HiResTime::now();
      if (sgi->doneRecovery) sgi->failedAt = t;
      Errno rc = E_NO_MGR;  // the failed manager's successor never finished its recovery
      if (double(sgi->failedAt) + cfgValues.takeovertimeout > double(t))
        rc = sgi->choose_new_mgr(0, sgi->sgMgr, E_NODE_FAILED, sgi, nullptr);
      if (rc == E_OK) {
        sgi->appointedAt = t;
      } else {
        sendNoMgr(1, sgi->lastAppointed, rc, sgi->sgName);
        sgi->sgMgr = NONE_APPOINTED;
        result = rc;
      }
      TRACE(TRC_FS, 3, 0x31280005u, uint32_t(rc), uint32_t(sgi->sgMgr));
      mgrMutex.acquire();
    }
    sgi->releseAccessM();
    SGInfo* next = sgi->next;
    const bool gone = --sgi->sgiHold == 0;
    if (--pendingOps == 0) mgrCond.broadcast(0);
    if (gone) {
      // Only a configuration manager that lost its role drops a record here.
      if (!isCfgMgr()) {
        delSGInfo(sgi);
        delete sgi;
      }
      break;
    }
    sgi = next;
  }
  mgrMutex.release();
  TRACE(TRC_FS, 2, 0x31280006u, uint32_t(result));
  return result;
}

bool IsPreviousRecoveryPhaseRunning(ClusterConfiguration* cc) {
  return fsClusterHooks.phase2RecoveryPending != nullptr && fsClusterHooks.phase2RecoveryPending(cc);
}

Errno WaitForPreviousRecoveryPhase(ClusterConfiguration* cc) {
  constexpr int MaxWait = 10;
  int slept = 0;
  bool told = false;
  while (IsPreviousRecoveryPhaseRunning(cc)) {
    if (!told) {
      consprintf(stdout, CatGets(1, 312, "Node join protocol waiting %d seconds for node recovery\n"),
                 MaxWait);
      told = true;
    }
    sleep(2);  // "Node join: phase two recovery protocol in progress"
    slept += 2;
    const bool leaseGone = cc->leaseState != nullptr && cc->leaseState->useDiskLease &&
                           !cc->leaseState->leaseValid(TickTime::now());
    if (leaseGone || slept >= MaxWait) {
      if (!IsPreviousRecoveryPhaseRunning(cc)) return E_OK;
      consprintf(stdout, "%s",
                 CatGets(1, 313,
                         "Rejected node join protocol.\nPhase two of node failure recovery appears "
                         "to still be in progress.\n"));
      return E_BUSY;
    }
  }
  return E_OK;
}

void RecoveryDoneMsg(int n) {
  consprintf(stdout, CatGets(1, 311, "Recovered %d nodes.\n"), n);
}
