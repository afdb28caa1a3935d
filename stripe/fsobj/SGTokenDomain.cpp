#include "stripe/fsobj/SGTokenDomain.h"

#include <vector>

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cluster/SGMgr.h"
#include "classes/basic/HiResTime.h"
#include "lockmgr/SharedHashTab.h"
#include "stripe/SGTMPhase.h"
#include "stripe/StripeGroup.h"
#include "tasking/threads/Thread.h"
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

namespace {

constexpr int WaitTransferAgain = 28690;

// The cluster's failed and down nodes, and the nodes the domain blocked
// before (a node may have come back since), this one never: at most max.
int failedNodes(StripeGroup* sg, TokenClass* tc, NodeAddr* nodes, int max) {
  ClusterConfiguration* cc = sg->clusterCfg();
  if (cc == nullptr) return 0;
  const int16_t me = tc->getnodeid();
  std::vector<bool> blocked(TmMaxNodes);
  {
    TokenClassLock l(tc);
    for (int id = 0; id < TmMaxNodes; id++) blocked[size_t(id)] = tc->recoveringNodes[id];
  }
  int n = 0;
  for (int id = 0; id < TmMaxNodes && n < max; id++) {
    const NodeAddr a = tc->id2NodeAddr(static_cast<int16_t>(id));
    if (id == me || cc->addr2NodeInfo(a) == nullptr) continue;
    const NodeStatus s = cc->getNodeStatus(a);
    if (s == NodeFailed || s == NodeDown || blocked[size_t(id)]) nodes[n++] = a;
  }
  return n;
}

bool servedHere(TokenClass* tc) {
  TokenClassLock l(tc);
  return tc->tcRecoveryState != tcDisabled && tc->server == tc->getnodeid();
}

// The nodes registered with the failed manager are not registered here:
// every up member joins the takeover's phases and the unblock (one
// that does not use the file system answers 0).
void registerUpNodes(StripeGroup* sg, TokenClass* tc) {
  ClusterConfiguration* cc = sg->clusterCfg();
  if (cc == nullptr) return;
  std::vector<NodeAddr> up;
  for (int id = 0; id < TmMaxNodes; id++) {
    const NodeAddr a = tc->id2NodeAddr(static_cast<int16_t>(id));
    if (a != cc->myAddr && cc->addr2NodeInfo(a) != nullptr && cc->getNodeStatus(a) == NodeUp)
      up.push_back(a);
  }
  ThMutexHolder h(&cc->ccMutex);
  NodeArray& m = sg->sgMgrData.mounts;
  for (const NodeAddr a : up) {
    if (m.count >= StripeGroup::SGMaxMountDests) break;
    m.add(a);
  }
}

bool disabled(TokenClass* tc) {
  TokenClassLock l(tc);
  return tc->tcRecoveryState == tcDisabled;
}

}  // namespace

Errno ExecuteTMRecPhase(int phase, const NodeAddr* nodes, int n, TokenClass* tc) {
  if (phase == TM_PHASE_CLEANUP_NODE || phase < 0 || phase > TmLastRecPhase || tc == nullptr)
    return E_INVAL;
  return tc->FailureCleanup(phase, nodes, n);
}

namespace {

// The nodes that failed blocked here and on every registered node; with a
// takeover the service then moves here, each node (this one first)
// reporting the tokens it holds. A node whose report found the server
// changed again (85) leaves its domain recovering: the phases run again
// while this node is still the manager. When this node ran short of token
// memory taking the reports (12), the phases run again with a minimal
// transfer: every node first shrinks its file cache, and this node takes
// the reports whatever its free memory.
Errno blockAndTakeOver(StripeGroup* sg, TokenClass* tc, NodeAddr* nodes, int* n, bool takeover) {
  if (takeover) registerUpNodes(sg, tc);
  const NodeAddr me[1] = {tc->id2NodeAddr(tc->getnodeid())};
  bool afterShortage = false;
  for (;;) {
    *n = failedNodes(sg, tc, nodes, TmMaxNodes);
    if (Errno rc = ExecuteTMRecPhase(TM_PHASE_BLOCK, nodes, *n, tc)) return rc;
    Errno rc = bcastExeTMPhase(sg, TM_PHASE_BLOCK, nodes, *n);
    if (rc != E_OK && rc != E_RESTART) return rc;
    if (rc == E_OK && !takeover) return E_OK;
    const int phase = afterShortage ? TM_PHASE_MIN_TRANSFER : TM_PHASE_TRANSFER;
    if (rc == E_OK) rc = ExecuteTMRecPhase(phase, me, 1, tc);
    // Every node learns the new server also when this one's own report met
    // the shortage.
    if (rc == E_OK || (rc == E_NOMEM && !afterShortage)) {
      const Errno sent = bcastExeTMPhase(sg, phase, me, 1);
      if (sent != E_OK) rc = sent;
    }
    if (rc == E_NOMEM && !afterShortage) {
      if (Errno m = ExecuteTMRecPhase(TM_PHASE_MIGRATE, nullptr, 0, tc)) return m;
      afterShortage = true;
      continue;
    }
    if (rc != E_RESTART) return rc;
    if (sg->isPanicked()) return E_PANIC;
    if (!sg->sgMgrData.isMgr()) return E_NOT_LEADER;
    Thread::delayFor(HiResTime(1, 0), WaitTransferAgain, "token transfer again pause 1 sec");
  }
}

}  // namespace

Errno BlockCetm(StripeGroup* sg, NodeAddr* nodes, int* n) {
  *n = 0;
  if (sg->isPanicked()) return E_PANIC;
  TokenClass* tc = sg->sgMgrData.tokenDomain();
  if (tc == nullptr) return E_OK;
  // Appointed in place of the server's node, the manager takes the service
  // over; the unblock after the log replay makes the domain active again.
  const bool takeover = (!servedHere(tc) || sg->sgMgrData.isTokenTakeoverDue()) && !disabled(tc);
  const Errno rc = blockAndTakeOver(sg, tc, nodes, n, takeover);
  if (rc == E_OK && takeover) sg->sgMgrData.setTokenTakeoverDue(false);
  return rc;
}

Errno BlockCetmForMigrate(StripeGroup* sg) {
  if (sg->isPanicked()) return E_PANIC;
  TokenClass* tc = sg->sgMgrData.tokenDomain();
  if (tc == nullptr) return E_OK;
  if (Errno rc = ExecuteTMRecPhase(TM_PHASE_MIGRATE, nullptr, 0, tc)) return rc;
  return bcastExeTMPhase(sg, TM_PHASE_MIGRATE, nullptr, 0);
}

// The manager that gave the file system up discarded its tables and left
// every registered node's domain recovering: this one becomes the server,
// every node reports its tokens to it, and the domains go on.
Errno takeOverTokenService(StripeGroup* sg) {
  if (sg->isPanicked()) return E_PANIC;
  TokenClass* tc = sg->sgMgrData.tokenDomain();
  if (tc == nullptr || disabled(tc)) return E_OK;
  std::vector<NodeAddr> nodes(TmMaxNodes, NODE_NONE);
  int n = 0;
  if (Errno rc = blockAndTakeOver(sg, tc, nodes.data(), &n, true)) return rc;
  sg->sgMgrData.setTokenTakeoverDue(false);
  return UnBlockCetm(sg, nodes.data(), n);
}

Errno UnBlockCetm(StripeGroup* sg, const NodeAddr* nodes, int n) {
  if (sg->isPanicked()) return E_PANIC;
  TokenClass* tc = sg->sgMgrData.tokenDomain();
  if (tc == nullptr) return E_OK;
  if (Errno rc = ExecuteTMRecPhase(TM_PHASE_UNBLOCK, nodes, n, tc)) return rc;
  return bcastExeTMPhase(sg, TM_PHASE_UNBLOCK, nodes, n);
}

Errno tokenPhaseFromManager(StripeGroup* sg, int phase, const NodeAddr* nodes, int n) {
  TokenClass* tc = sg->sgMgrData.tokenDomain();
  // Without a domain this node holds nothing of the file system.
  return tc != nullptr ? ExecuteTMRecPhase(phase, nodes, n, tc) : Errno(E_OK);
}

// The server blocks the failed nodes as soon as it hears of them, so that
// requests meeting their holdings wait from then on, not only once the
// manager's recovery runs.
void tokenDomainNodesFailed(StripeGroup* sg) {
  TokenClass* tc = sg->sgMgrData.tokenDomain();
  if (tc == nullptr || !servedHere(tc)) return;
  std::vector<NodeAddr> nodes(TmMaxNodes, NODE_NONE);
  const int n = failedNodes(sg, tc, nodes.data(), TmMaxNodes);
  ExecuteTMRecPhase(TM_PHASE_BLOCK, nodes.data(), n, tc);
}
