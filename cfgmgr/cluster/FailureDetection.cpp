// The leader marks nodes failed: each listed member that is in the group
// gets LeaveWait, its last lease grant counts for the leases failed nodes
// may still hold, its RPCs end with a node failure, and the driver runs the
// leave protocol.

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cluster/ClusterMgmt.h"
#include "cfgmgr/cluster/DiskLease.h"
#include "logger/ErrorLog.h"

// Caller holds gpdMutex.
void ClusterConfiguration::NodeFailedM(uint32_t reportSeq, int n, NodeAddr* list) {
  LOGASSERT(iAmGroupLeader);
  int marked = 0;
  {
    ThMutexHolder c(&ccMutex);
    for (int i = 0; i < n; i++) {
      NodeInfo* ni = addr2NodeInfo(list[i]);
      // A report older than the node's admission is about an earlier life.
      if (ni == nullptr || ni->joinSeqNo > reportSeq) continue;
      ni->gpnTrans &= ~NodeInfo::JoinWait;
      if ((ni->gpnStatus != NodeInfo::gpsJoining && ni->gpnStatus != NodeInfo::gpsJoined) ||
          (ni->gpnTrans & NodeInfo::LeaveWait))
        continue;
      ni->gpnTrans |= NodeInfo::LeaveWait;
      if (leaseState != nullptr) leaseState->nodeFailed(ni);
      markNodeFailedAndAbortRPCsM(ni);
      marked++;
    }
  }
  if (marked == 0) return;
  if (groupChangeHookP != nullptr) groupChangeHookP(this);
  StartGroupProtocolM();
}
