// Nodes declared failed in the current group: each is marked failed (its
// RPCs end) and set to leave, and the group-protocol driver removes it.

#include "cfgmgr/ClusterConfiguration.h"

Errno ClusterConfiguration::NodeFailedM(uint32_t failSeq, int n, const NodeAddr* nodes) {
  if (failSeq != seq) return E_OK;  // the group moved on; its own changes decide
  {
    ThMutexHolder c(&ccMutex);
    for (int i = 0; i < n; i++) {
      NodeInfo* ni = addr2NodeInfo(nodes[i]);
      if (ni == nullptr || ni == myNodeInfoP) continue;
      markNodeFailedAndAbortRPCsM(ni);
      ni->gpnTrans |= NodeInfo::LeaveWait;
    }
  }
  if (iAmGroupLeader) StartGroupProtocolM();
  return E_OK;
}
