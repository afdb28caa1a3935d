#include "stripe/fsobj/SGTokenDomain.h"

#include <vector>

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cluster/SGMgr.h"
#include "lockmgr/SharedHashTab.h"
#include "stripe/StripeGroup.h"
#include "tm/TMDomain.h"
#include "tm/TokenClass.h"
#include "tm/TokenServer.h"

// A node that does not know the manager yet asks the configuration
// manager, which appoints one when there is none.
Errno findTokenServer(StripeGroup* sg) {
  ClusterConfiguration* cc = sg->clusterCfg();
  if (!tokensBetweenNodes() || cc == nullptr || isManagerNode(sg->knownManager())) return E_OK;
  return querySGMgr(sg, 0);
}

Errno openTokenDomain(StripeGroup* sg) {
  if (!tokensBetweenNodes()) return E_OK;
  ClusterConfiguration* cc = sg->clusterCfg();
  if (cc == nullptr) return E_NO_MGR;
  const NodeAddr mgr = sg->knownManager();
  if (!isManagerNode(mgr)) return E_NO_MGR;
  TokenClass* tc = nullptr;
  if (Errno rc = CreateTMDomain(mgr, sg, &tc)) return rc;
  sg->sgMgrData.setTokenDomain(tc);
  return E_OK;
}

void dropTokenDomain(StripeGroup* sg) { DisableTMDomain(sg->sgMgrData.takeTokenDomain()); }

// Requests that conflict with a failed node's tokens then wait on the
// domain's recovery queue until its tokens are cleaned up; the other
// nodes' tokens stay as they are.
void tokenDomainNodesFailed(StripeGroup* sg) {
  TokenClass* tc = sg->sgMgrData.tokenDomain();
  ClusterConfiguration* cc = sg->clusterCfg();
  if (tc == nullptr || cc == nullptr) return;
  const int16_t me = tc->getnodeid();
  std::vector<int16_t> failed;
  for (int id = 0; id < TmMaxNodes; id++) {
    const NodeAddr a = tc->id2NodeAddr(static_cast<int16_t>(id));
    if (id != me && cc->addr2NodeInfo(a) != nullptr && cc->getNodeStatus(a) != NodeUp)
      failed.push_back(static_cast<int16_t>(id));
  }
  TokenClassLock l(tc);
  if (tc->tcRecoveryState == tcDisabled || tc->server != me) return;
  for (int16_t id : failed) tc->recoveringNodes[id] = true;
}
