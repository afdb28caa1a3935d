// Node-failure handling of the file systems of a cluster. This node keeps no
// mounted file systems in its table, so each phase finishes at once and only
// the cluster-wide part of it runs.

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cluster/ClusterMgmt.h"
#include "stripe/StripeGroup.h"

void StripeGroupCfg::HandleNodeFailurePhase1(ClusterConfiguration* cc, NodeAddr node) {
  if (node == cc->myAddr && !cc->isCfgMgr()) cc->changeMgr(cc->myAddr);
}

Errno StripeGroupCfg::HandleNodeFailurePhase2(ClusterConfiguration* cc) {
  return cc->DoNodeFailureRecovery();
}

int StripeGroupCfg::HandleNodeFailurePhase3(ClusterConfiguration*, int nFailed, ZvcMsgHeader*) {
  RecoveryDoneMsg(nFailed);
  return 0;
}

void StripeGroupCfg::HandleQuorumLoss(ClusterConfiguration*) {}

bool StripeGroupCfg::isPhase2RecoveryPending(ClusterConfiguration*) { return false; }

// This daemon mounts no file system.
int StripeGroupCfg::hasFSMountedInDaemon(const char*) { return 0; }

void StripeGroupCfg::installClusterHooks() {
  fsClusterHooks.nodeFailurePhase1 = HandleNodeFailurePhase1;
  fsClusterHooks.nodeFailurePhase2 = HandleNodeFailurePhase2;
  fsClusterHooks.nodeFailurePhase3 = HandleNodeFailurePhase3;
  fsClusterHooks.quorumLoss = HandleQuorumLoss;
  fsClusterHooks.phase2RecoveryPending = isPhase2RecoveryPending;
  fsClusterHooks.hasFSMounted = [](const char* clusterName) {
    return hasFSMountedInDaemon(clusterName) > 0;
  };
}
