// The command path's view of cluster management: quorum and the node list
// of the local cluster, once its configuration exists.

#include "vlexd/CmdClusterBridge.h"

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cmdconn/CmdLinks.h"
#include "cfgmgr/cmdconn/CmdTable.h"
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

  Errno rereadNodeList() override {
    ClusterConfiguration* cc = groupCluster();
    return cc != nullptr ? cc->refreshNodeList(1) : CmdClusterLink::rereadNodeList();
  }
};

// Command 45: the key files are read again.
constexpr int CodeAuth = 45;
Errno runZVAuth(CmdCall& call) { return ClusterConfiguration::runZVAuth(*call.fdP); }

}  // namespace

void installCmdClusterBridge() {
  static ClusterBridge bridge;
  setCmdClusterLink(&bridge);
  registerCmdHandler(CodeAuth, runZVAuth);
}
