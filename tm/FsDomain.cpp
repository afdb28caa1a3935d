#include "tm/FsDomain.h"

#include <vector>

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cluster/SGMgr.h"
#include "lockmgr/SharedHashTab.h"
#include "stripe/StripeGroup.h"
#include "tm/TMDomain.h"
#include "tm/TokenClass.h"
#include "tm/TokenServer.h"

namespace {

// A node that does not know the manager yet asks the configuration
// manager, which appoints one when there is none.
Errno findServer(StripeGroup* sg) {
  ClusterConfiguration* cc = sg->clusterCfg();
  if (!tokensBetweenNodes() || cc == nullptr || isManagerNode(sg->knownManager())) return E_OK;
  return querySGMgr(sg, 0);
}

// openSGMutex held.
Errno openDomain(StripeGroup* sg) {
  if (!tokensBetweenNodes()) return E_OK;
  ClusterConfiguration* cc = sg->clusterCfg();
  if (cc == nullptr) return E_NO_MGR;
  const NodeAddr mgr = sg->knownManager();
  if (!isManagerNode(mgr)) return E_NO_MGR;
  TokenClass* tc = nullptr;
  if (Errno rc = CreateTMDomain(mgr, sg, &tc)) return rc;
  __atomic_store_n(&sg->sgMgrData.tokenDomainP, tc, __ATOMIC_RELEASE);
  return E_OK;
}

void dropDomain(StripeGroup* sg) {
  TokenClass* tc = __atomic_exchange_n(&sg->sgMgrData.tokenDomainP, nullptr, __ATOMIC_ACQ_REL);
  DisableTMDomain(tc);
}

// Requests that conflict with a failed node's tokens then wait on the
// domain's recovery queue until its tokens are cleaned up; the other
// nodes' tokens stay as they are.
void nodesFailed(StripeGroup* sg) {
  TokenClass* tc = sgTokenDomain(sg);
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

}  // namespace

TokenClass* sgTokenDomain(StripeGroup* sg) {
  return sg != nullptr ? __atomic_load_n(&sg->sgMgrData.tokenDomainP, __ATOMIC_ACQUIRE) : nullptr;
}

void installFsTokenDomains() {
  sgTokenHooks.findServer = findServer;
  sgTokenHooks.openDomain = openDomain;
  sgTokenHooks.dropDomain = dropDomain;
  sgTokenHooks.nodesFailed = nodesFailed;
  cacheFsCalls.tokenDomain = sgTokenDomain;
}
