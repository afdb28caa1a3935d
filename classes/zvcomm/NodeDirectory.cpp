#include "classes/zvcomm/NodeDirectory.h"

namespace {

NodeDirectory* (*lookupByIndex)(int) = nullptr;
NodeDirectory* (*lookupById)(uint64_t) = nullptr;

const NodeAddrDirectory* clusterOfIndex(int index) {
  return NodeDirectory::findClusterByIndex(index);
}

}  // namespace

void (*NodeDirectory::checkLeaseLossHook)(uint64_t) = nullptr;

NodeDirectory* NodeDirectory::findClusterByIndex(int index) {
  return lookupByIndex != nullptr ? lookupByIndex(index) : nullptr;
}

NodeDirectory* NodeDirectory::findClusterByID(uint64_t id) {
  return lookupById != nullptr ? lookupById(id) : nullptr;
}

void NodeDirectory::setClusterLookup(NodeDirectory* (*byIndex)(int),
                                     NodeDirectory* (*byId)(uint64_t)) {
  lookupByIndex = byIndex;
  lookupById = byId;
  NodeAddrDirectory::clusterOf = clusterOfIndex;
}

void NodeDirectory::CheckLeaseLoss(uint64_t tickTime) {
  if (checkLeaseLossHook != nullptr) checkLeaseLossHook(tickTime);
}

uint32_t NodeDirectory::nodeIpAddr(NodeAddr a) const {
  const NodeInfo* ni = addr2NodeInfo(a);
  return ni != nullptr ? uint32_t(ni->iaddr) : 0xFFFFFFFFu;
}
