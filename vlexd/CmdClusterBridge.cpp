// The command path's view of cluster management: quorum and the node list
// of the local cluster, once its configuration exists.

#include "vlexd/CmdClusterBridge.h"

#include <cstring>

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cmdconn/CmdLinks.h"
#include "cfgmgr/cmdconn/EFOptions.h"
#include "cfgmgr/zvctl/ZvControl.h"
#include "vlexd/UidInvalidate.h"
#include "tasking/config/ConfigKeys.h"

namespace {

constexpr int CodeListMgr = 30;
constexpr int CodeChangeMgr = 31;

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

  // Codes 30 and 31 that name a cluster go to that cluster's manager; a
  // remote cluster is joined first.
  Errno clusterManagerRoute(int code, const char* name, CmdRoute* route) override {
    if ((code != CodeListMgr && code != CodeChangeMgr) || name == nullptr || myClusterCfg == nullptr ||
        strcmp(name, myClusterCfg->clusterName) == 0)
      return CmdClusterLink::clusterManagerRoute(code, name, route);
    ClusterConfiguration* cc = nullptr;
    if (Errno rc = ClusterConfiguration::useClusterByName(&cc, name)) return rc;
    *route = CmdRoute{};
    NodeInfo* mgr = cc->cfgMgr != NODE_NONE ? cc->addr2NodeInfo(cc->cfgMgr) : nullptr;
    Errno rc = E_OK;
    if (mgr == nullptr) {
      rc = E_AGAIN;
    } else {
      route->here = false;
      route->node = cc->cfgMgr;
      route->address = mgr->iaddr;
    }
    ClusterConfiguration::endUse(cc);
    return rc;
  }

  Errno rereadContactNodes(const char* clusterName) override {
    ClusterConfiguration::refresh_contacts(clusterName);
    return E_OK;
  }

  Errno rereadNodeList() override {
    ClusterConfiguration* cc = groupCluster();
    return cc != nullptr ? cc->refreshNodeList(1) : CmdClusterLink::rereadNodeList();
  }
};

}  // namespace

void installCmdClusterBridge() {
  static ClusterBridge bridge;
  ClusterConfiguration::getContactListP = getContactList;
  zvctlHooks.uidInvalidate = uidRemapCacheInvalidate;
  setCmdClusterLink(&bridge);
}
