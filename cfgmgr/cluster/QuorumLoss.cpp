// Quorum loss: a node that is no longer a member of a quorum of its cluster
// stops the group machinery, forgets the membership and the configuration
// manager, fails every node towards the transport, gives up the file systems,
// moves every node back to its provisional address and probes again.
//
// Each step takes the locks it needs (cfgmgr/ClusterLocks.h) and gives them
// up before the next.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cluster/DiskLease.h"
#include "cfgmgr/cluster/ClusterMgmt.h"
#include "cfgmgr/cluster/SGMgr.h"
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

namespace {

// Marks the loss in progress, which every handler of a protocol message
// sees; waits until none is in one. Whether this node had joined, or false
// when a loss is in progress already.
bool beginQuorumLoss(ClusterConfiguration& cc, bool* wasJoined) {
  ThMutexHolder g(&cc.gpdMutex);
  if (cc.quorumLossInProgress) return false;
  cc.quorumLossInProgress = true;
  cc.gpdFailureNotifyCond.broadcast(0);
  cc.gpdMsgHandlerCond.broadcast(0);
  while (cc.gpdHandlerActive)
    cc.gpdMsgHandlerCond.wait(0, "quorum loss waiting for protocol msg handler");
  *wasJoined = cc.joined;
  return true;
}

void reportQuorumLoss(ClusterConfiguration& cc) {
  char text[201];
  snprintf(text, sizeof text,
           CatGets(1, 319, "Lost membership in cluster %s. Unmounting file systems.\n"),
           cc.clusterName);
  consprintf(stdout, "%s", text);
  LOGSPECIFIC(1, QuorumLossErrorId, 0, " Reason code %d Failure Reason = %200s", E_NO_QUORUM, text);
  if (cc.isLocal()) runQuorumLossExit(cc.clusterName);
}

// The file-system manager records of a manager that is one no more: each
// leaves the list, and goes once no operation holds it; a migration that
// waits on one ends with 668. Caller holds ccMutex.
void forgetManagerTableM(ClusterConfiguration& cc) {
  ThMutexHolder m(&cc.mgrMutex);
  cc.takeoverPending = false;
  SGInfo* s = cc.sgInfoList;
  cc.sgInfoList = nullptr;
  cc.nSGInfo = 0;
  while (s != nullptr) {
    SGInfo* next = s->next;
    s->next = nullptr;
    if (--s->sgiHold == 0) {
      delete s;
    } else {
      if (s->migrateState != mrsNone) {
        s->migrateState = mrsComplete;
        s->migrateRC = E_NO_QUORUM;
      }
      s->cond.broadcast(0);
    }
    s = next;
  }
  cc.mgrCond.broadcast(0);
}

// Every other node is failed for the RPC layer and the manager is gone; a
// protocol the driver runs is ended. Whether this node was the manager.
bool failEveryNode(ClusterConfiguration& cc) {
  ThMutexHolder g(&cc.gpdMutex);
  const bool wasMgr = cc.isCfgMgr();
  {
    ThMutexHolder c(&cc.ccMutex);
    {
      ThMutexHolder m(&cc.mgrMutex);
      cc.cfgMgr = NODE_NONE;
    }
    forgetManagerTableM(cc);
    cc.ccCond.broadcast(0);
    const HiResTime now = HiResTime::now();
    for (NodeInfo* ni = cc.nodeList; ni != nullptr; ni = ni->next) {
      if (ni != cc.myNodeInfoP && ni->status == NodeUp) {
        if (!ni->naddr.isProvisional()) ni->failureCount++;
        ni->failureTime = now;
      }
      if (ni != cc.myNodeInfoP) zvcNodeFailed(&cc, ni->naddr);
    }
  }
  if (cc.gpdStatus > gpdIdle) {
    cc.StartGroupProtocolM();
    while (cc.gpdStatus != gpdIdle && cc.gpdStatus != gpdNoQuorum)
      cc.gpdFailureNotifyCond.wait(0, "waiting for group protocol driver to stop");
  }
  return wasMgr;
}

// The group is forgotten: no group id, no member.
void forgetGroup(ClusterConfiguration& cc) {
  ThMutexHolder g(&cc.gpdMutex);
  cc.gpdStatus = gpdNoQuorum;
  cc.setGid(0, 0);
  cc.seq = 0;
  cc.pendingSeq = cc.phase = 0;
  cc.joined = false;
  cc.gpdFailureNotifyCond.broadcast(0);
  ThMutexHolder c(&cc.ccMutex);
  for (NodeInfo* ni = cc.nodeList; ni != nullptr; ni = ni->next) {
    ni->gpnTrans = ni->gpnStatus = 0;
    ni->joinSeqNo = 0;
    ni->status = NodeUnknown;
    ni->xaddrsKnown = 0;
  }
  // The clusters of the lost group are trusted no more; a group joined
  // again brings its members' keys anew.
  cc.keepOnlyClusterInfoM(myClusterCfg != nullptr ? myClusterCfg->clusterId : cc.clusterId);
}

// Every node goes back to its provisional address and the leader is gone;
// the loss ends.
void endQuorumLoss(ClusterConfiguration& cc) {
  ThMutexHolder g(&cc.gpdMutex);
  {
    ThMutexHolder c(&cc.ccMutex);
    for (NodeInfo* ni = cc.nodeList; ni != nullptr; ni = ni->next) {
      int slot = 0;
      while (slot < MAX_NODES && cc.newNodesPP[slot] != ni) slot++;
      LOGASSERT(slot < MAX_NODES);
      ni->newNaddr = (uint32_t(cc.clusterIndex) << 24) | NODE_PROVISIONAL_BIT | uint32_t(slot);
    }
    cc.commitAddrsM();
  }
  cc.iAmGroupLeader = false;
  cc.groupLeader = NODE_NONE;
  if (cc.leaseState != nullptr) cc.leaseState->reset();
  cc.quorumLossInProgress = false;
  cc.electState.quorumLoss(cc.isLocal());
  // A remote cluster learns its id again when it is joined again.
  if (!cc.isLocal()) cc.clusterId = 0;
  cc.gpdMsgHandlerCond.broadcast(0);
  if (daemonClusterHooks.groupChanged != nullptr) daemonClusterHooks.groupChanged(&cc);
}

}  // namespace

void ClusterConfiguration::HandleQuorumLoss(int caller) {
  bool wasJoined = false;
  if (!beginQuorumLoss(*this, &wasJoined)) return;
  if (wasJoined && !leavePending) reportQuorumLoss(*this);
  const bool wasMgr = failEveryNode(*this);
  {
    ThMutexHolder b(&bchMutex);
    while (bchPending || (caller == 1 && (bchProbeRunning || probeRequested)))
      bchCond.wait(0, "waiting for ProbeCluster and BrokenConnectionHandler threads to stop");
  }
  forgetGroup(*this);
  if (fsClusterHooks.quorumLoss != nullptr) fsClusterHooks.quorumLoss(this);
  llc_wait_handlers(this);
  // The tiebreaker disks learn that this node leads no more.
  if (minQ && wasMgr && isLocal()) electState.stopChgThread();
  endQuorumLoss(*this);
  // A requested leave of a remote cluster ends here; its next use joins.
  if (!leavePending) ProbeCluster();
}
