#include "cfgmgr/ClusterConfiguration.h"

ClusterConfiguration* ClusterTablePP[MAX_CLUSTERS];
int nClusters;

ClusterConfiguration* ClusterConfiguration::findClusterByIndex(int index) {
  if (index < 0 || index >= nClusters) return nullptr;
  return ClusterTablePP[index];
}

NodeInfo* ClusterConfiguration::addr2NodeInfo(NodeAddr a) const {
  if (a.isProvisional()) {
    uint32_t index = a & ~(NODE_PROVISIONAL_BIT | 0xFF000000u);
    return index < MAX_NODES ? newNodesPP[index] : nullptr;
  }
  // A special address is its own index, so it never finds an entry.
  uint32_t index = a.isSpecial() ? uint32_t(a) : (a & 0xFFFFFFu);
  return index < MAX_NODES ? nodesPP[index] : nullptr;
}

NodeAddr ClusterConfiguration::findIpAddr(IpAddr ip) const {
  for (NodeInfo* ni = nodeList; ni != nullptr; ni = ni->next)
    if (ni->iaddr == ip) return ni->naddr;
  return NODE_NONE;
}
