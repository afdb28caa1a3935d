// What fencing asks of cluster management: the local cluster's failed
// nodes, the nodes broadcasts go to, node numbers, and whether this node is
// a member now (a member's daemon admits itself to the disk files it opens).

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cluster/ClusterMgmt.h"
#include "disk/DiskFence.h"
#include "platform/cxi/cxiDiskFence.h"

namespace {

ClusterConfiguration* local() { return ClusterConfiguration::findClusterByIndex(0); }

// The local list's nodes that failed or are down, this one never.
void failedNodes(FenceList* out) {
  out->NoNodes = 0;
  ClusterConfiguration* cc = local();
  if (cc == nullptr) return;
  ThMutexHolder h(&cc->ccMutex);
  for (NodeInfo* ni = cc->nodeList; ni != nullptr && out->NoNodes < MaxFenceNodes - 1; ni = ni->next) {
    const NodeStatus s = ni->status.load();
    if (ni->naddr != cc->myAddr && (s == NodeFailed || s == NodeDown))
      out->nodes[out->NoNodes++] = ni->naddr;
  }
}

void bcastNodes(FenceList* out) {
  out->NoNodes = 0;
  if (ClusterConfiguration* cc = local()) cc->getBcastDests(out->nodes, &out->NoNodes, false);
}

int32_t myNodeNumber() { return MyNodeNumber; }

int32_t nodeNumberOf(NodeAddr a) {
  ClusterConfiguration* cc = local();
  int n = -1;
  return cc != nullptr && cc->getNodeNo(a, &n, false) == E_OK ? n : -1;
}

bool memberNow() {
  const ClusterConfiguration* cc = local();
  return cc != nullptr && cc->joined.load();
}

}  // namespace

void installClusterFenceHooks() {
  fenceHooks.failedNodes = failedNodes;
  fenceHooks.bcastNodes = bcastNodes;
  fenceHooks.myNodeNumber = myNodeNumber;
  fenceHooks.nodeNumberOf = nodeNumberOf;
  cxiDiskFenceSetAdmission(memberNow);
}
