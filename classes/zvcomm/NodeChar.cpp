/*
 * Records a node's failure count at init, then asks the directory whether that life has since
 * failed.
 */
#include "classes/zvcomm/NodeChar.h"

#include "classes/zvcomm/NodeDirectory.h"

void NodeIncarnation::init(NodeDirectory* cc, NodeAddr a) {
  addr = a;
  failureCount = (a == NODE_NONE || cc == nullptr) ? 0 : cc->getNodeFailureCount(a);
}

bool NodeIncarnation::hasFailed(NodeDirectory* cc) const {
  return cc != nullptr && cc->hasFailed(addr, failureCount);
}
