// Node-failure handling of the file systems of a cluster.

#include "cfgmgr/ClusterConfiguration.h"
#include "stripe/StripeGroup.h"

// Phase 1: the node named in the failure notice becomes configuration
// manager when it is this node and it is not one yet.
void StripeGroupCfg::HandleNodeFailurePhase1(ClusterConfiguration* cc, NodeAddr node) {
  if (node == cc->myAddr && !cc->isCfgMgr()) cc->changeMgr(cc->myAddr);
}
