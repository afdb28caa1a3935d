#include "classes/zvcomm/NodeChar.h"

#include "cfgmgr/ClusterConfiguration.h"

void NodeIncarnation::init(ClusterConfiguration* cc, NodeAddr a) {
  addr = a;
  failureCount = (a == NODE_NONE || cc == nullptr) ? 0 : cc->getNodeFailureCount(a);
}

bool NodeIncarnation::hasFailed(ClusterConfiguration* cc) const {
  return cc != nullptr && cc->hasFailed(addr, failureCount);
}
