#pragma once
// A configuration of the local cluster with n nodes and no network: node i
// has address i, IP address i + 1, node number i + 1 and names[i]; this node
// is the first.

#include "cfgmgr/ClusterConfiguration.h"

inline void addLocalNodes(ClusterConfiguration& cc, int n, const char* const* names,
                          bool quorum = true) {
  cc.initLocks();
  cc.clusterIndex = 0;
  for (int i = 0; i < n; i++) {
    NodeInfo* ni = cc.addNode(NodeAddr(uint32_t(i)), IpAddr(uint32_t(i + 1)), names[i]);
    ni->quorum = quorum ? 1 : 0;
    ni->local = 1;
    ni->nodeNumber = i + 1;
  }
  cc.myAddr = NodeAddr(0u);
  cc.myNodeInfoP = cc.addr2NodeInfo(cc.myAddr);
  cc.updateCountsM();
}
