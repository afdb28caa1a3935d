// The group state every node keeps, the driver thread that runs the
// membership protocols on the leader, and the gate through which every
// node's handlers of protocol messages pass.
//
// The driver releases gpdMutex around every send (locks:
// cfgmgr/ClusterLocks.h).

#include <cstdio>
#include <cstring>

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cluster/ClusterMgmt.h"
#include "cfgmgr/cluster/CCMsgs.h"
#include "cfgmgr/cluster/DiskLease.h"
#include "cfgmgr/cluster/GroupProtocol.h"
#include "classes/basic/Catalog.h"
#include "classes/basic/Console.h"
#include "classes/zvcomm/LlcAddrs.h"
#include "classes/zvcomm/MsgTable.h"
#include "classes/zvcomm/RpcContext.h"
#include "classes/zvcomm/ZvcRpc.h"
#include "logger/ErrorLog.h"
#include "tasking/threads/Thread.h"

namespace {
}  // namespace

NodeAddr* makeDestList(int n, const NodeAddr* list, NodeAddr self) {
  NodeAddr* out = new NodeAddr[n + 1];
  out[0] = self;
  int k = 0, j = 1;
  for (int i = 0; i < n; i++) {
    if (list[i] == self)
      k++;
    else
      out[j++] = list[i];
  }
  LOGASSERT(k == 1);
  return out;
}

Errno CheckGroupChangeReplies(int result, int n, const ZvcReply* replies) {
  if (result < 0x10000) return E_OK;
  for (int i = 0; i < n; i++) {
    if (replies[i].status != zvc_success && replies[i].error == E_NOT_LEADER) return E_NOT_LEADER;
  }
  return E_OK;
}

void ClusterConfiguration::FormGroup(const NodeArray& nodes) {
  ccMutex.acquire();
  // This node is no member, so nothing pending here committed: a join whose
  // leader failed between its phases, or a join of its own that failed,
  // left nodes joining. They join the new group like the others.
  for (NodeInfo* ni = nodeList; ni != nullptr; ni = ni->next)
    if (ni->gpnStatus == NodeInfo::gpsJoining) ni->gpnStatus = NodeInfo::gpsNone;
  if (gpdStatus != gpdNoQuorum) {
    gpdStatus = gpdNoQuorum;
    phase = 0;
    pendingSeq = seq;
  }
  for (int i = 0; i < nodes.count; i++) {
    NodeInfo* ni = addr2NodeInfo(nodes.addrAt(i));
    if (ni == nullptr) continue;
    if ((ni->gpnStatus == NodeInfo::gpsJoining || ni->gpnStatus == NodeInfo::gpsJoined) &&
        !(ni->gpnTrans & NodeInfo::LeaveWait))
      continue;
    ni->gpnTrans |= NodeInfo::JoinWait;
  }
  ccMutex.release();
  setGid(HiResTime::now().seconds, llc_my_addr.hostOrder());
  iAmGroupLeader = true;
  gpdStatus = gpdIdle;
  groupLeader = myAddr;
  StartGroupProtocolM();
}

Errno ClusterConfiguration::newLeaderElected(NodeArray& nodes) {
  ThMutexHolder h(&gpdMutex);
  if (joined) {
    TakeoverGroupM();
    return minQ || isNodeQuorumJoined(nullptr) ? Errno(E_OK) : Errno(E_NO_QUORUM);
  }
  FormGroup(nodes);
  return E_OK;
}

// A member elected after its leader failed takes the group over: the old
// leader leaves it through the leave protocol. Caller holds gpdMutex.
void ClusterConfiguration::TakeoverGroupM() {
  while (gpdHandlerActive) gpdMsgHandlerCond.wait(0, "waiting for group protocol msg handler");
  if (leaseState != nullptr) leaseState->leaseTakeover(TickTime::now());
  const NodeAddr old = groupLeader.load();
  {
    ThMutexHolder c(&ccMutex);
    NodeInfo* ni = addr2NodeInfo(old);
    if (ni != nullptr && ni != myNodeInfoP) {
      ni->gpnTrans = NodeInfo::LeaveWait;
      SetNodeStatusAndRPCsM(ni, NodeStatus::NodeFailed);
    }
  }
  iAmGroupLeader = true;
  groupLeader = myAddr;
  gpdMutex.release();
  RunBrokenConnectionHandler(1);
  gpdMutex.acquire();
  StartGroupProtocolM();
}

// A driver that has left its loop, and gives gpdMutex up for the probe or
// the quorum loss after it, would not see what is asked now (a group formed
// by that probe): it runs once more instead of ending.
void ClusterConfiguration::StartGroupProtocolM() {
  if (gpdThread1Running) {
    gpdThread1Again = true;
    return;
  }
  gpdThread1Running = true;
  startClusterThread(
      ThNameGroupProtocolDriver,
      [](void* p) {
        ClusterConfiguration* cc = static_cast<ClusterConfiguration*>(p);
        cc->gpdMutex.acquire();
        do cc->RunGroupProtocol();
        while (cc->gpdThread1Again && !cc->quorumLossInProgress);
        cc->gpdThread1Running = false;
        cc->gpdMutex.release();
      },
      this);
}

// Caller holds gpdMutex.
void ClusterConfiguration::RunGroupProtocol() {
  bool quorumLost = false;
  gpdThread1Again = false;
  while (!quorumLossInProgress && gpdStatus != gpdNoQuorum && !quorumLost) {
    // What was asked until now is in this look.
    gpdThread1Again = false;
    int nJoin = 0, nSame = 0, nFail = 0, nAttr = 0, nNewJoined = 0;
    const bool retry = gpdStatus == gpdJoin;
    ccMutex.acquire();
    for (NodeInfo* ni = nodeList; ni != nullptr; ni = ni->next) {
      if (retry) {
        if (ni->gpnStatus == NodeInfo::gpsJoining) nJoin++;
        else if (ni->gpnStatus == NodeInfo::gpsJoined) nSame++;
      } else if (ni->gpnStatus == NodeInfo::gpsLeaving || (ni->gpnTrans & NodeInfo::LeaveWait)) {
        nFail++;
      } else if (ni->gpnTrans & NodeInfo::JoinWait) {
        nJoin++;
      } else if (ni->gpnStatus == NodeInfo::gpsJoined) {
        nSame++;
      }
      if (ni->attrChanged) nAttr++;
      if (ni->newNode && ni->gpnStatus == NodeInfo::gpsJoined) nNewJoined++;
    }
    ccMutex.release();
    if (pendingSeq == seq) pendingSeq = seq + 1;
    Errno rc = E_OK;
    if (nFail > 0) {
      if (!minQ && !isNodeQuorumJoined(nullptr)) {
        quorumLost = true;
        break;
      }
      rc = RunLeaveProtocolM(nSame, nFail);
      nullPending = false;
    } else if (nJoin > 0) {
      rc = RunJoinProtocol(nSame, nJoin, retry);
      if (rc != E_OK) {
        nullPending = true;
        requeueFailedJoinM();
        SetGroupProtocolIdleM();
      } else {
        nullPending = false;
      }
    } else if (nullPending) {
      rc = RunNullProtocolM(nSame);
      nullPending = false;
    } else if (nAttr == 0 && nNewJoined == 0) {
      pendingSeq = seq;
      SetGroupProtocolIdleM();
      break;
    } else {
      rc = RunAttrProtocolM(nAttr, nNewJoined);
    }
    if (rc == E_NOT_LEADER || rc == E_NO_QUORUM) quorumLost = true;
  }
  if (gpdStatus != gpdNoQuorum) SetGroupProtocolIdleM();
  if (quorumLost) {
    gpdMutex.release();
    HandleQuorumLoss(1);
    gpdMutex.acquire();
  } else if (!joined) {
    gpdMutex.release();
    ProbeCluster();
    gpdMutex.acquire();
  }
}

// A failed join is tried again with the same nodes. The leader, when it
// was joining with others, is one of them: the next try is sent from it,
// so it must be in that try's list. Caller holds gpdMutex.
void ClusterConfiguration::requeueFailedJoinM() {
  ThMutexHolder c(&ccMutex);
  int others = 0;
  for (NodeInfo* ni = nodeList; ni != nullptr; ni = ni->next)
    if (ni->gpnStatus == NodeInfo::gpsJoining && ni != myNodeInfoP) others++;
  for (NodeInfo* ni = nodeList; ni != nullptr; ni = ni->next) {
    if (ni->gpnStatus != NodeInfo::gpsJoining) continue;
    ni->gpnStatus = NodeInfo::gpsNone;
    const bool again = !(ni->gpnTrans & NodeInfo::LeaveWait) && (ni != myNodeInfoP || others > 0);
    ni->gpnTrans = again ? int32_t(NodeInfo::JoinWait) : int32_t(NodeInfo::TransNone);
  }
}

Errno refuseUnlessBallotLeader(ClusterConfiguration& cc, const RpcContext* ctx,
                               const BallotNum& ballot) {
  const NodeAddr sender = ctx->hdr.sender_addr;
  if (sender == cc.myAddr) return E_OK;
  bool taken = false;
  {
    ThMutexHolder h(&cc.ccMutex);
    const NodeInfo* ni = cc.addr2NodeInfo(sender);
    if (ni == nullptr) {
      taken = false;
    } else if (ballot.num >= 0) {
      taken = ni->nodeNumber == ballot.num || (ni->nodeNumber == -1 && !cc.isLocal());
    } else {
      // A ballot that names no node is taken from the known leader only.
      taken = sender == cc.groupLeader.load();
    }
  }
  if (taken) return E_OK;
  return zvcRefuse(ctx, "group message from a node other than its leader", E_NOT_LEADER);
}

Errno ClusterConfiguration::gpdMsgHandlerBegin(NodeAddr sender, const BallotNum& ballot,
                                                int msgPhase) {
  // During a quorum loss a peer's message goes unanswered: the loss fails
  // every peer, which ends the sender's wait. This node's own message is
  // answered at once, since nothing would end the wait of its sender, the
  // group protocol driver the loss waits for.
  const Errno lossAnswer = sender == myAddr ? Errno(E_NO_QUORUM) : Errno(E_LATER);
  gpdMutex.acquire();
  if (quorumLossInProgress) {
    gpdMutex.release();
    return lossAnswer;
  }
  while (gpdHandlerActive || (gpdRecoveryActive && msgPhase > 1)) {
    gpdMsgHandlerCond.wait(0, "waiting for group protocol msg handler");
    if (quorumLossInProgress) {
      gpdMutex.release();
      return lossAnswer;
    }
  }
  gpdHandlerActive = true;
  const bool newLeader = sender != groupLeader.load();
  gpdMutex.release();
  bool lost = false;
  if (!electState.latestElectedGid(ballot, &lost, isLocal())) {
    gpdMsgHandlerEnd(false);
    return E_NOT_LEADER;
  }
  if (lost) {
    gpdMutex.acquire();
    StartQuorumLossShutdownM();
    gpdHandlerActive = false;
    gpdMsgHandlerCond.broadcast(0);
    gpdMutex.release();
    return E_LATER;
  }
  if (newLeader) {
    ThMutexHolder h(&gpdMutex);
    if (groupLeader.load() != sender) {
      groupLeader = sender;
      if (leaseState != nullptr) {
        leaseState->nextLeaseCheck = leaseState->newLeader(TickTime::now());
        wakeLeaseThread(leaseState->nextLeaseCheck);
      }
    }
  }
  return E_OK;
}

// Caller holds gpdMutex.
void ClusterConfiguration::finishPendingProtocolM(RpcContext* ctx, GroupChange* gc, bool joining) {
  if (gpdStatus <= gpdIdle) return;
  const bool commit = gc->seq != pendingSeq && !joining;
  ccMutex.acquire();
  for (NodeInfo* ni = nodeList; ni != nullptr; ni = ni->next) {
    if (ni->gpnStatus == NodeInfo::gpsJoining) {
      if (commit) {
        ccMutex.release();
        JoinFinalM(ctx, gc, 0);
        ccMutex.acquire();
        break;
      }
      ni->gpnStatus = NodeInfo::gpsNone;
      ni->status = NodeDown;
    } else if (ni->gpnStatus == NodeInfo::gpsLeaving) {
      if (commit) {
        ni->status = NodeDown;
        ni->gpnStatus = NodeInfo::gpsNone;
      } else {
        ni->gpnStatus = NodeInfo::gpsJoined;
      }
    }
  }
  ccMutex.release();
}

// Peer data: a bad count or an unknown node is refused, never asserted.
Errno ClusterConfiguration::gpnStatusUpdateM(int status, const GroupChange* gc,
                                             const NodeAddr* list) {
  LOGASSERT(status == NodeInfo::gpsNone || status == NodeInfo::gpsJoining ||
            status == NodeInfo::gpsLeaving);
  const int nTotal = groupChangeCount(*gc);
  if (nTotal <= 0 || list == nullptr) return E_INVAL;
  ThMutexHolder h(&ccMutex);
  for (int i = 0; i < nTotal; i++)
    if (addr2NodeInfo(list[i]) == nullptr) return E_INVAL;
  for (NodeInfo* ni = nodeList; ni != nullptr; ni = ni->next) ni->gpnTrans = NodeInfo::TransNone;
  for (int i = 0; i < nTotal; i++) {
    NodeInfo* ni = addr2NodeInfo(list[i]);
    if (i < gc->nSame) {
      if (status == NodeInfo::gpsJoining && ni->gpnStatus == NodeInfo::gpsNone) ni->gpnStatus = status;
    } else if (!(status == NodeInfo::gpsJoining && ni->gpnStatus == NodeInfo::gpsJoined)) {
      ni->gpnStatus = status;
    }
  }
  return E_OK;
}

// Losing the group: the node leaves it, forgets the membership and probes
// for its cluster again. Caller holds gpdMutex; returns once the thread runs.
void ClusterConfiguration::StartQuorumLossShutdownM() {
  if (quorumLossInProgress) return;
  startClusterThread(
      ThNameHandleQuorumLoss,
      [](void* p) { static_cast<ClusterConfiguration*>(p)->HandleQuorumLoss(1); }, this);
  while (!quorumLossInProgress && gpdStatus != gpdNoQuorum)
    gpdFailureNotifyCond.wait(0, "waiting for quorum loss thread to start");
}
