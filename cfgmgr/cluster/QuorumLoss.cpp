// Quorum loss: a node that is no longer a member of a quorum of its cluster
// stops the group machinery, forgets the membership and the configuration
// manager, fails every node towards the transport, gives up the file systems,
// moves every node back to its provisional address and probes again.
//
// Lock order: gpdMutex, then ccMutex; bchMutex alone.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cluster/DiskLease.h"
#include "cfgmgr/cluster/ClusterMgmt.h"
#include "classes/basic/Catalog.h"
#include "classes/basic/Console.h"
#include "classes/basic/SysPaths.h"
#include "classes/zvcomm/TcpConn.h"
#include "classes/zvcomm/ZvcRpc.h"
#include "logger/ErrorLog.h"
#include "tasking/ipc/SigChildNotify.h"

namespace {

constexpr uint32_t QuorumLossErrorId = 0xAB429E38u;

// Runs the site program with the cluster name as its one argument, no
// shell between. The daemon does not wait for it: an intermediate child
// starts it and ends at once, so the program is nobody's zombie.
void runQuorumLossExit(const char* clusterName) {
  const std::string path = sysPaths().etc("qeQuorumLossExit");
  if (access(path.c_str(), X_OK) != 0) return;
  char name[256];
  snprintf(name, sizeof name, "%s", clusterName);
  const pid_t pid = SCN.fork(path.c_str());
  if (pid < 0) return;
  if (pid > 0) {
    int status;
    SCN.waitpid(pid, &status);
    return;
  }
  if (::fork() != 0) _exit(0);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  char* argv[] = {const_cast<char*>(path.c_str()), name, nullptr};
  execv(path.c_str(), argv);
  const int e = errno;
  fprintf(stderr, CatGets(1, 249, "File %s could not be run:\n"), path.c_str());
  fprintf(stderr, "%s\n", strerror(e));
  _exit(e);
}

}  // namespace

void ClusterConfiguration::HandleQuorumLoss(int caller) {
  gpdMutex.acquire();
  if (quorumLossInProgress) {
    gpdMutex.release();
    return;
  }
  quorumLossInProgress = true;
  gpdFailureNotifyCond.broadcast(0);
  gpdMsgHandlerCond.broadcast(0);
  while (gpdHandlerActive) gpdMsgHandlerCond.wait(0, "quorum loss waiting for protocol msg handler");
  const bool wasJoined = joined;
  gpdMutex.release();

  if (wasJoined && !leavePending) {
    char text[201];
    snprintf(text, sizeof text,
             CatGets(1, 319, "Lost membership in cluster %s. Unmounting file systems.\n"),
             clusterName);
    consprintf(stdout, "%s", text);
    LOGSPECIFIC(1, QuorumLossErrorId, 0, " Reason code %d Failure Reason = %200s", E_NO_QUORUM,
                text);
    if (isLocal()) runQuorumLossExit(clusterName);
  }

  ThMutexHolder g(&gpdMutex);
  const bool wasMgr = isCfgMgr();
  {
    ThMutexHolder c(&ccMutex);
    cfgMgr = NODE_NONE;
    ccCond.broadcast(0);
    const HiResTime now = HiResTime::now();
    for (NodeInfo* ni = nodeList; ni != nullptr; ni = ni->next) {
      if (ni != myNodeInfoP && ni->status == NodeUp) {
        if (!ni->naddr.isProvisional()) ni->failureCount++;
        ni->failureTime = now;
      }
      if (ni != myNodeInfoP) zvcNodeFailed(this, ni->naddr);
    }
  }
  if (gpdStatus > gpdIdle) {
    StartGroupProtocolM();
    while (gpdStatus != gpdIdle && gpdStatus != gpdNoQuorum)
      gpdFailureNotifyCond.wait(0, "waiting for group protocol driver to stop");
  }
  gpdMutex.release();

  bchMutex.acquire();
  while (bchPending || (caller == 1 && (bchProbeRunning || probeRequested)))
    bchCond.wait(0, "waiting for ProbeCluster and BrokenConnectionHandler threads to stop");
  bchMutex.release();

  gpdMutex.acquire();
  gpdStatus = gpdNoQuorum;
  setGid(0, 0);
  seq = 0;
  pendingSeq = phase = 0;
  joined = false;
  gpdFailureNotifyCond.broadcast(0);
  {
    ThMutexHolder c(&ccMutex);
    for (NodeInfo* ni = nodeList; ni != nullptr; ni = ni->next) {
      ni->gpnTrans = ni->gpnStatus = 0;
      ni->joinSeqNo = 0;
      ni->status = NodeUnknown;
      ni->xaddrsKnown = 0;
    }
  }
  gpdMutex.release();

  if (fsClusterHooks.quorumLoss != nullptr) fsClusterHooks.quorumLoss(this);
  llc_wait_handlers(this);
  // The tiebreaker disks learn that this node leads no more.
  if (minQ && wasMgr && isLocal()) electState.stopChgThread();

  gpdMutex.acquire();
  {
    ThMutexHolder c(&ccMutex);
    for (NodeInfo* ni = nodeList; ni != nullptr; ni = ni->next) {
      int slot = 0;
      while (slot < MAX_NODES && newNodesPP[slot] != ni) slot++;
      LOGASSERT(slot < MAX_NODES);
      ni->newNaddr = (uint32_t(clusterIndex) << 24) | NODE_PROVISIONAL_BIT | uint32_t(slot);
    }
    commitAddrsM();
  }
  iAmGroupLeader = false;
  groupLeader = NODE_NONE;
  if (leaseState != nullptr) leaseState->reset();
  quorumLossInProgress = false;
  electState.quorumLoss(isLocal());
  // A remote cluster learns its id again when it is joined again.
  if (!isLocal()) clusterId = 0;
  gpdMsgHandlerCond.broadcast(0);
  if (groupChangeHookP != nullptr) groupChangeHookP(this);
  gpdMutex.release();
  // A requested leave of a remote cluster ends here; its next use joins.
  if (!leavePending) ProbeCluster();
}
