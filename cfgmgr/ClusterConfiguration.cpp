#include "cfgmgr/ClusterConfiguration.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "classes/basic/DumpOutput.h"

ClusterConfiguration* ClusterTablePP[MAX_CLUSTERS];
std::atomic<int> nClusters{0};

namespace {

NodeDirectory* directoryByIndex(int index) {
  return ClusterConfiguration::findClusterByIndex(index);
}
NodeDirectory* directoryById(uint64_t id) { return ClusterConfiguration::findClusterByID(id); }

// The transport and the text of node addresses find the clusters in the
// table from the time the program starts.
[[maybe_unused]] const bool clustersListed =
    (directoryHooks.byIndex = directoryByIndex, directoryHooks.byId = directoryById, true);

}  // namespace

ClusterConfiguration* myClusterCfg = nullptr;
bool minQ = false;

char* BallotNum::tostring(char* buf) const {
  snprintf(buf, 32, "<%d:%u>", num, seq);
  return buf;
}

ClusterConfiguration* ClusterConfiguration::findClusterByIndex(int index) {
  if (index < 0 || index >= nClusters) return nullptr;
  return ClusterTablePP[index];
}

ClusterConfiguration* ClusterConfiguration::findClusterByID(uint64_t id) {
  for (int i = 0; i < nClusters; i++)
    if (ClusterTablePP[i] != nullptr && ClusterTablePP[i]->clusterId == id) return ClusterTablePP[i];
  return nullptr;
}

bool ClusterConfiguration::isEarlyMessage(uint32_t groupSeq, NodeAddr sender) const {
  // The transport asks as it receives; the group state changes under gpdMutex.
  ClusterConfiguration* self = const_cast<ClusterConfiguration*>(this);
  ThMutexHolder g(&self->gpdMutex);
  if (isEarlyMessageM(groupSeq, seq)) return true;
  // A node that joins commits its join as soon as the leader's commit
  // reaches it, maybe before this member commits the same join: until then
  // it is not up here, and its requests, which it waits to have answered,
  // wait for the commit rather than be dropped.
  if (!(groupSeq > seq && groupSeq <= pendingSeq && gpdStatus == gpdJoin)) return false;
  ThMutexHolder c(&self->ccMutex);
  const NodeInfo* ni = addr2NodeInfo(sender);
  return ni != nullptr && ni->gpnStatus == NodeInfo::gpsJoining;
}

// ---- quorum report

Errno ClusterConfiguration::printClusterNodeInfo(int fd) {
  int localActive = 0, remoteJoined = 0, quorumActive = 0;
  {
    ThMutexHolder h(&ccMutex);
    for (NodeInfo* ni = nodeList; ni != nullptr; ni = ni->next) {
      if (ni->gpnStatus != NodeInfo::gpsJoined) continue;
      if (ni->local)
        localActive++;
      else
        remoteJoined++;
      if (ni->quorum && ni->gpnTrans == NodeInfo::TransNone) quorumActive++;
    }
  }
  const bool achieved = isNodeQuorumJoined(nullptr);
  dcprintf(fd, "Number of nodes defined in the cluster:        %5d\n", nLocalNodes.load());
  dcprintf(fd, "Number of local nodes active in the cluster:   %5d\n", localActive);
  dcprintf(fd, "Number of remote nodes joined in this cluster: %5d\n", remoteJoined);
  dcprintf(fd, "Number of quorum nodes defined in the cluster: %5d\n", nQuorumNodes.load());
  dcprintf(fd, "Number of quorum nodes active in the cluster:  %5d\n", quorumActive);
  if (minQ)
    dcprintf(fd, "Quorum = 1*, %s\n", joined ? "Quorum achieved" : "Quorum not achieved");
  else
    dcprintf(fd, "Quorum = %d, %s\n", quorumNeeded(), achieved ? "Quorum achieved" : "Quorum not achieved");
  return localActive > 0 ? E_OK : E_BUSY;
}
