#include "cfgmgr/ClusterConfiguration.h"

#include <cstdio>

ClusterConfiguration* ClusterTablePP[MAX_CLUSTERS];
int nClusters;

namespace {

NodeDirectory* directoryByIndex(int index) {
  return ClusterConfiguration::findClusterByIndex(index);
}
NodeDirectory* directoryById(uint64_t id) { return ClusterConfiguration::findClusterByID(id); }

// The transport and the text of node addresses find the clusters in the
// table above from the time the program starts.
[[maybe_unused]] const bool clustersListed =
    (NodeDirectory::setClusterLookup(directoryByIndex, directoryById), true);

}  // namespace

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

ClusterConfiguration* ClusterConfiguration::findClusterByID(uint64_t id) {
  for (int i = 0; i < nClusters; i++)
    if (ClusterTablePP[i] != nullptr && ClusterTablePP[i]->clusterId == id) return ClusterTablePP[i];
  return nullptr;
}

void (*ClusterConfiguration::connectionBrokeHook)(ClusterConfiguration*, NodeAddr) = nullptr;

NodeInfo* ClusterConfiguration::addNode(NodeAddr a, IpAddr ip, const char* name) {
  uint32_t index = a & 0xFFFFFFu;
  if (a.isSpecial() || a.isProvisional() || index >= MAX_NODES || nodesPP[index] != nullptr)
    return nullptr;
  NodeInfo* ni = new NodeInfo;
  ni->iaddr = ip;
  ni->naddr = a;
  ni->status = NodeUp;
  if (name != nullptr) snprintf(ni->name, sizeof ni->name, "%s", name);
  ni->next = nodeList;
  nodeList = ni;
  nodesPP[index] = ni;
  nNodes++;
  return ni;
}

NodeStatus ClusterConfiguration::getNodeStatus(NodeAddr a) const {
  const NodeInfo* ni = addr2NodeInfo(a);
  return ni != nullptr ? ni->status.load() : NodeUnknown;
}

uint32_t ClusterConfiguration::getNodeFailureCount(NodeAddr a) const {
  const NodeInfo* ni = addr2NodeInfo(a);
  return ni != nullptr ? ni->failureCount : 0;
}

bool ClusterConfiguration::hasFailed(NodeAddr a, uint32_t failureCount) const {
  return getNodeFailureCount(a) != failureCount;
}

int ClusterConfiguration::getTcpPort(NodeAddr a) const {
  const NodeInfo* ni = addr2NodeInfo(a);
  return ni != nullptr ? ni->tcpPort : 1191;
}

bool ClusterConfiguration::isEarlyMessage(uint32_t groupSeq) const {
  auto hook = isEarlyMessageHook.load();
  return hook != nullptr && hook(this, groupSeq);
}

void ClusterConfiguration::ConnectionBroke(NodeAddr a) {
  if (connectionBrokeHook != nullptr) connectionBrokeHook(this, a);
}
