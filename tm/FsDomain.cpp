#include "tm/FsDomain.h"

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cluster/SGMgr.h"
#include "lockmgr/SharedHashTab.h"
#include "stripe/StripeGroup.h"
#include "tm/TMDomain.h"
#include "tm/TokenClass.h"

namespace {

NodeAddr knownManager(StripeGroup* sg, ClusterConfiguration* cc) {
  ThMutexHolder h(&cc->ccMutex);
  return sg->mgrAddr;
}

ClusterConfiguration* clusterOf(StripeGroup* sg) {
  return sg->ccP != nullptr ? sg->ccP : myClusterCfg;
}

// A node that does not know the manager yet asks the configuration
// manager, which appoints one when there is none.
Errno findServer(StripeGroup* sg) {
  ClusterConfiguration* cc = clusterOf(sg);
  if (!tokensBetweenNodes() || cc == nullptr || isManagerNode(knownManager(sg, cc))) return E_OK;
  return querySGMgr(sg, 0);
}

// openSGMutex held.
Errno openDomain(StripeGroup* sg) {
  if (!tokensBetweenNodes()) return E_OK;
  ClusterConfiguration* cc = clusterOf(sg);
  if (cc == nullptr) return E_NO_MGR;
  const NodeAddr mgr = knownManager(sg, cc);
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

}  // namespace

TokenClass* sgTokenDomain(StripeGroup* sg) {
  return sg != nullptr ? __atomic_load_n(&sg->sgMgrData.tokenDomainP, __ATOMIC_ACQUIRE) : nullptr;
}

void installFsTokenDomains() {
  sgTokenHooks.findServer = findServer;
  sgTokenHooks.openDomain = openDomain;
  sgTokenHooks.dropDomain = dropDomain;
  cacheFsCalls.tokenDomain = sgTokenDomain;
}
