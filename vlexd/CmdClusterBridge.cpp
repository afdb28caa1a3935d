// The command path's view of cluster management: quorum and the node list
// of the local cluster, once its configuration exists.

#include "vlexd/CmdClusterBridge.h"

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cmdconn/CmdLinks.h"
#include "tasking/config/ConfigKeys.h"

namespace {

// A one-node cluster has no group: the defaults answer for it.
ClusterConfiguration* groupCluster() {
  return cfgValues.clusterType == CLUSTER_SINGLE ? nullptr : myClusterCfg;
}

class ClusterBridge : public CmdClusterLink {
 public:
  bool joinedWithQuorum() override {
    ClusterConfiguration* cc = groupCluster();
    return cc != nullptr ? cc->isNodeQuorumJoined(nullptr) : CmdClusterLink::joinedWithQuorum();
  }

  CmdQuorumReport quorumReport() override {
    ClusterConfiguration* cc = groupCluster();
    if (cc == nullptr) return CmdClusterLink::quorumReport();
    CmdQuorumReport r = CmdClusterLink::quorumReport();
    int joined = 0;
    r.joined = cc->isNodeQuorumJoined(&joined);
    r.joinedQuorumNodes = joined;
    r.quorum = cc->quorumNeeded();
    r.nodes = cc->nLocalNodes;
    return r;
  }

  // Switching disk leases reaches every node of the cluster; a failure
  // other than a node's is an error.
  Errno propagate(CmdPropagated what, int value) override {
    ClusterConfiguration* cc = groupCluster();
    if (cc == nullptr || what != CmdPropagated::UseDiskLease)
      return CmdClusterLink::propagate(what, value);
    return cc->propagateUseDiskLease(uint32_t(value != 0)) >= 0x10000 ? E_IO : E_OK;
  }

  Errno rereadNodeList() override {
    ClusterConfiguration* cc = groupCluster();
    return cc != nullptr ? cc->refreshNodeList(1) : CmdClusterLink::rereadNodeList();
  }
};

}  // namespace

void installCmdClusterBridge() {
  static ClusterBridge bridge;
  setCmdClusterLink(&bridge);
}
