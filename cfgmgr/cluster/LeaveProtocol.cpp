// Three of the leader's protocols: the null protocol settles a pending
// protocol on every member after a failed join; the leave protocol removes
// failed nodes in five phases and drives the recovery of their work; the
// attribute protocol publishes changed node designations. Members handle
// them through the gate of the group protocol. Every field a peer sends is
// checked first: a bad message is refused and logged.
//
// The leader gives up gpdMutex around every send (locks: cfgmgr/ClusterLocks.h).

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cluster/CCHandlers.h"
#include "cfgmgr/cluster/CCMsgs.h"
#include "cfgmgr/cluster/ClusterMgmt.h"
#include "cfgmgr/cluster/DiskLease.h"
#include "cfgmgr/cluster/NodeFailure.h"
#include "cfgmgr/cluster/GroupProtocol.h"
#include "classes/basic/Catalog.h"
#include "classes/basic/Console.h"
#include "classes/zvcomm/MsgTable.h"
#include "classes/zvcomm/RpcContext.h"
#include "classes/zvcomm/ZvcRpc.h"
#include "logger/ErrorLog.h"

namespace {

// Highest phase of the leave protocol. Phase 0 names the leaving nodes, 1 to 3 recover them, and
// this last one removes them from the group. RunLeaveProtocolM loops up to it, and
// handleGroupLeave treats the phase equal to it as the end, so both sides must agree on the value.
constexpr int MaxPhase = 4;
// Bit in the attribute word of a node-change entry. sendNodeChangeMsg writes it and
// updateNodeAttrs tests it on the receiving node, so its value is part of the message format.
constexpr uint32_t NodeChangeQuorum = 4;

// Takes a snapshot of the group's identity and pending sequence number for one message. Callers
// build it while they hold gpdMutex, before they release it to send. The addresses of changed
// nodes are not in the structure; they follow it as separate words, nChange of them.
GroupChange groupChange(ClusterConfiguration* cc, int phase, int nChange) {
  GroupChange gc{};
  gc.gid[0] = cc->gid[0];
  gc.gid[1] = cc->gid[1];
  gc.ballot = cc->electState.getWonGid();
  gc.seq = cc->pendingSeq;
  gc.quorumOverride = cc->quorumOverride;
  gc.phase = phase;
  gc.nSame = 0;
  gc.nChange = nChange;
  return gc;
}

}  // namespace

// Joins the nodes with single spaces, in array order. A node without a NodeInfo appears as a
// number, and one of another cluster with its cluster id, for example "n1 7 n2 (in 42)". An empty
// array gives an empty string.
std::string FormatNodeNames(ClusterConfiguration* cc, const NodeArray& nodes) {
  std::string text;
  text.reserve(2048);
  for (int i = 0; i < nodes.count; i++) {
    const NodeAddr a = nodes.addrAt(i);
    const NodeInfo* ni = a.isSpecial() ? nullptr : cc->addr2NodeInfo(a);
    // Each entry is cut at 63 characters.
    char entry[96];
    if (ni == nullptr)
      snprintf(entry, sizeof entry, "%d", a.isSpecial() ? int(uint32_t(a)) : int(a.nodeNumber()));
    else if (ni->clusterId != cc->clusterId)
      snprintf(entry, sizeof entry, "%s (in %lld)", ni->name, (long long)ni->clusterId);
    else
      snprintf(entry, sizeof entry, "%s", ni->name);
    // The buffer has 96 bytes, so index 63 is inside it for any entry. In a shorter entry this
    // zero lands behind the terminator and changes nothing.
    entry[63] = 0;
    if (!text.empty()) text += ' ';
    text += entry;
  }
  return text;
}

// ---- null protocol

Errno ClusterConfiguration::RunNullProtocolM(int nSame) {
  // Entered and left with gpdMutex held, though it is given up during the send. With no members to
  // settle, the protocol goes idle without a message.
  if (nSame == 0) {
    phase = 0;
    SetGroupProtocolIdleM();
    return E_OK;
  }
  std::vector<NodeAddr> dests;
  {
    ThMutexHolder c(&ccMutex);
    const TickTime t0 = TickTime::now();
    for (NodeInfo* ni = nodeList; ni != nullptr; ni = ni->next)
      if (ni->gpnStatus == NodeInfo::gpsJoined && ni != myNodeInfoP) {
        dests.push_back(ni->naddr);
        if (leaseState != nullptr) leaseState->startLeaseRecord(ni, t0, false);
      }
  }
  gpdStatus = gpdNull;
  phase = 0;
  GroupChange gc = groupChange(this, 0, 0);
  Errno rc = E_OK;
  if (!dests.empty()) {
    gpdMutex.release();
    std::vector<ZvcReply> r(dests.size());
    const int res = zvcSendVa(this, zvcServiceVersion(CC_SERVICE, 1), ccMsgGroupNull,
                              int(dests.size()), dests.data(), r.data(), nullptr, int(sizeof gc),
                              &gc, -1);
    gpdMutex.acquire();
    // The replies are evaluated before their data is freed. Whatever the result, the protocol then
    // goes back to idle and the caller learns of a failure only through rc.
    rc = CheckGroupChangeReplies(res, int(r.size()), r.data());
    zvcFreeReplyData(int(r.size()), r.data());
  }
  phase = 0;
  SetGroupProtocolIdleM();
  return rc;
}

Errno ClusterConfiguration::CCHandleGroupNull(RpcContext* ctx, char* data) {
  ClusterConfiguration* cc = static_cast<ClusterConfiguration*>(ctx->ccP);
  if (cc == nullptr) return E_CANCELED;
  if (data == nullptr || int(ctx->hdr.msg_len) < int(sizeof(GroupChange)))
    return zvcRefuse(ctx, "short null message");
  GroupChange gc;
  // Copied to a local structure, so the byte swap for a sender of other endianness leaves the
  // message buffer as it came.
  memcpy(&gc, data, sizeof gc);
  if (ctx->nodeChar.swap) cnvGroupChange(&gc);
  if (gc.phase != 0 || gc.nSame != 0 || gc.nChange != 0)
    return zvcRefuse(ctx, "null message fields");
  return cc->handleGroupNull(ctx, &gc);
}

Errno ClusterConfiguration::handleGroupNull(RpcContext* ctx, GroupChange* gc) {
  // A message whose ballot is refused returns before gpdMsgHandlerBegin. Once that call has
  // succeeded, every path must reach gpdMsgHandlerEnd.
  if (Errno refused = refuseUnlessBallotLeader(*this, ctx, gc->ballot)) return refused;
  Errno rc = gpdMsgHandlerBegin(ctx->hdr.sender_addr, gc->ballot, gc->phase);
  if (rc != E_OK) return rc;
  if (gc->quorumOverride != 0) quorumOverride = gc->quorumOverride;
  gpdMutex.acquire();
  // The pending protocol is finished while pendingSeq still holds this node's earlier number; only
  // then is the leader's number taken over.
  finishPendingProtocolM(ctx, gc, false);
  pendingSeq = gc->seq;
  phase = 0;
  SetGroupProtocolIdleM();
  gpdMutex.release();
  gpdMsgHandlerEnd(false);
  zvcSendReplyVa(ctx, nullptr, -1);
  return E_OK;
}

// ---- leave protocol

Errno ClusterConfiguration::RunLeaveProtocolM(int, int) {
  // One pass under ccMutex sorts the nodes into those that stay, this node included, and those
  // that leave. Nodes already gpsLeaving are collected again, so a run that was cut short after
  // phase 0 is picked up by the next one.
  std::vector<NodeAddr> members, leaving;
  const TickTime t0 = TickTime::now();
  {
    ThMutexHolder c(&ccMutex);
    for (NodeInfo* ni = nodeList; ni != nullptr; ni = ni->next) {
      if (ni->gpnStatus == NodeInfo::gpsLeaving) {
        leaving.push_back(ni->naddr);
      } else if (ni->gpnTrans & NodeInfo::LeaveWait) {
        ni->gpnTrans &= ~NodeInfo::LeaveWait;
        ni->gpnStatus = NodeInfo::gpsLeaving;
        // The lease state learns of the failure here, before failedLeaseAge is read and before the
        // wait for failed leases below.
        if (leaseState != nullptr) leaseState->nodeFailed(ni);
        leaving.push_back(ni->naddr);
      } else if (ni->gpnStatus == NodeInfo::gpsJoined) {
        members.push_back(ni->naddr);
        if (ni != myNodeInfoP && leaseState != nullptr) leaseState->startLeaseRecord(ni, t0, false);
      }
    }
  }
  const int nSame = int(members.size()), nFail = int(leaving.size());
  if (nFail == 0) return E_OK;
  gpdStatus = gpdLeave;
  phase = 0;
  // The code below relies on this node being first in dests: phase 0 skips it with dests + 1, and
  // r[0] is its own reply in the later phases.
  NodeAddr* dests = makeDestList(nSame, members.data(), myAddr);
  uint32_t age = uint32_t(failedLeaseAge(this));
  GroupChange gc = groupChange(this, 0, nFail);
  // The addresses go out as 4-byte words behind the GroupChange. Three leaving nodes give nChange
  // 3 and 12 bytes, which CCHandleGroupLeave checks against the message length.
  std::vector<uint32_t> words(leaving.size());
  for (size_t k = 0; k < leaving.size(); k++) words[k] = leaving[k];
  const uint32_t sv = zvcServiceVersion(CC_SERVICE, 1);
  Errno rc = E_OK;

  // Phase 0 to the other members: the leaving nodes.
  if (nSame > 1) {
    gpdMutex.release();
    std::vector<ZvcReply> r(static_cast<size_t>(nSame - 1));
    const int res = zvcSendVa(this, sv, ccMsgGroupLeave, nSame - 1, dests + 1, r.data(), nullptr,
                              4, &age, int(sizeof gc), &gc, int(4 * words.size()), words.data(), -1);
    gpdMutex.acquire();
    rc = CheckGroupChangeReplies(res, nSame - 1, r.data());
    std::vector<NodeAddr> dead;
    // A member may have failed or changed status while gpdMutex was released, so only those still
    // gpsJoined are reported.
    if (rc == E_OK) {
      ThMutexHolder c(&ccMutex);
      for (int i = 0; i < nSame - 1; i++) {
        NodeInfo* ni = addr2NodeInfo(dests[i + 1]);
        if (r[size_t(i)].status == zvc_node_failed && ni != nullptr &&
            ni->gpnStatus == NodeInfo::gpsJoined)
          dead.push_back(ni->naddr);
      }
    }
    zvcFreeReplyData(nSame - 1, r.data());
    if (!dead.empty()) {
      NodeFailedM(gc.seq, int(dead.size()), dead.data());
      // Another member died before recovery began, so phases 1 to 4 are skipped and rc stays E_OK.
      // The nodes keep gpsLeaving for the next run.
      gpdLeaveRestart = true;
    }
  }

  // Recovery of the leaving nodes starts with phase 1, once every lease they
  // may still hold has run out.
  if (rc == E_OK && !gpdLeaveRestart) {
    // The names serve only the console message of the wait. The wait also returns false for a
    // requested restart, which is no loss of quorum; hence the second test of gpdLeaveRestart
    // after it.
    NodeArray names;
    for (NodeAddr a : leaving) names.add(a);
    // A leader that lost the group or its quorum in the wait ends the
    // protocol: a recovery now would act inside a lease.
    if (!waitForFailedLeasesM(this, FormatNodeNames(this, names).c_str()) && !gpdLeaveRestart)
      rc = E_NO_QUORUM;
  }

  // Phases 1 to 4 to every member, this node first.
  for (int p = 1; rc == E_OK && p <= MaxPhase && !gpdLeaveRestart; p++) {
    // These messages carry no node list: members recover whatever phase 0 marked gpsLeaving. The
    // sequence number is copied from phase 0 because pendingSeq is read afresh here and could have
    // changed while gpdMutex was released.
    GroupChange gp = groupChange(this, p, 0);
    gp.seq = gc.seq;
    std::vector<ZvcReply> r(static_cast<size_t>(nSame));
    gpdMutex.release();
    const int res = zvcSendVa(this, sv, ccMsgGroupLeave, nSame, dests, r.data(), nullptr, 4, &age,
                              int(sizeof gp), &gp, -1);
    gpdMutex.acquire();
    rc = CheckGroupChangeReplies(res, nSame, r.data());
    // This node's own handler answers 668 once quorum is being lost.
    if (rc == E_OK && (quorumLossInProgress || !iAmGroupLeader ||
                       (r[0].status != zvc_success && r[0].error == E_NO_QUORUM)))
      rc = E_NO_QUORUM;
    // A member lost during recovery is reported, but that alone does not end this loop; the loop
    // head tests gpdLeaveRestart and rc before each further phase. This node's own failure was
    // judged through r[0] above.
    std::vector<NodeAddr> dead;
    for (int i = 0; i < nSame; i++)
      if (r[size_t(i)].status == zvc_node_failed && dests[i] != myAddr) dead.push_back(dests[i]);
    zvcFreeReplyData(nSame, r.data());
    if (rc == E_OK && !dead.empty()) NodeFailedM(gc.seq, int(dead.size()), dead.data());
  }
  delete[] dests;
  while (gpdThread2Running)
    gpdFailureNotifyCond.wait(0, "leave protocol waiting for failure notify thread");
  gpdLeaveRestart = false;
  return rc;
}

Errno ClusterConfiguration::CCHandleGroupLeave(RpcContext* ctx, char* data) {
  ClusterConfiguration* cc = static_cast<ClusterConfiguration*>(ctx->ccP);
  if (cc == nullptr) return E_CANCELED;
  // The message is the 4-byte lease age, the GroupChange, then n 4-byte addresses. With two
  // leaving nodes, phase 0 needs head + 8 bytes.
  const int head = 4 + int(sizeof(GroupChange));
  const int len = int(ctx->hdr.msg_len);
  if (data == nullptr || len < head) return zvcRefuse(ctx, "short leave message");
  const bool swap = ctx->nodeChar.swap != 0;
  const int age = int(sw32(rd32(data), swap));
  GroupChange gc;
  memcpy(&gc, data + 4, sizeof gc);
  if (swap) cnvGroupChange(&gc);
  if (gc.phase < 0 || gc.phase > MaxPhase) return zvcRefuse(ctx, "leave message phase");
  const int n = groupChangeCount(gc);
  // Phase 0 must name at least one changed node, and the later phases must name none.
  if (n < 0 || len < head + 4 * n || (gc.phase == 0 && gc.nChange == 0) ||
      (gc.phase != 0 && n != 0))
    return zvcRefuse(ctx, "leave message counts");
  std::vector<NodeAddr> list(static_cast<size_t>(n));
  for (int i = 0; i < n; i++)
    list[size_t(i)] = setciAddr(sw32(rd32(data + head + 4 * i), swap), ctx->nodeChar.clusterIndex);
  return cc->handleGroupLeave(ctx, &gc, list.data(), age);
}

Errno ClusterConfiguration::handleGroupLeave(RpcContext* ctx, GroupChange* gc, NodeAddr* list,
                                             int age) {
  const NodeAddr sender = ctx->hdr.sender_addr;
  if (Errno refused = refuseUnlessBallotLeader(*this, ctx, gc->ballot)) return refused;
  Errno rc = gpdMsgHandlerBegin(sender, gc->ballot, gc->phase);
  if (rc != E_OK) return rc;
  // A node that has not joined takes no part in recovery. It reports the sender as failed and
  // still replies, so the leader's send gets an answer.
  if (!joined) {
    zvcNodeFailed(this, sender);
    gpdMsgHandlerEnd(false);
    zvcSendReplyVa(ctx, nullptr, -1);
    return E_OK;
  }
  if (gc->quorumOverride != 0) quorumOverride = gc->quorumOverride;
  bool recovery = false;
  gpdMutex.acquire();
  if (gc->phase == 0) {
    if (leaseState != nullptr) leaseState->updateFailedLeaseGranted(age, TickTime::now());
    finishPendingProtocolM(ctx, gc, false);
    // If the list does not fit this node's view, the status, pendingSeq and phase stay as they
    // are. The refusal is sent at the end, after the mutex and the handler gate are given back.
    rc = gpnStatusUpdateM(NodeInfo::gpsLeaving, gc, list);
    if (rc == E_OK) {
      gpdStatus = gpdLeave;
      pendingSeq = gc->seq;
      phase = 0;
    }
  } else if (gc->phase < MaxPhase) {
    NodeArray leaving;
    {
      ThMutexHolder c(&ccMutex);
      for (NodeInfo* ni = nodeList; ni != nullptr; ni = ni->next) {
        if (ni->gpnStatus != NodeInfo::gpsLeaving) continue;
        // Only phase 1 marks the nodes failed; phases 2 and 3 just collect them again for the
        // recovery call.
        if (gc->phase == 1) SetNodeStatusAndRPCsM(ni, NodeStatus::NodeFailed);
        leaving.add(ni->naddr);
      }
    }
    phase = gc->phase;
    if (gc->phase == 1)
      consprintf(stdout, CatGets(1, 299, "Recovering nodes: %s\n"),
                 FormatNodeNames(this, leaving).c_str());
    // From phase 2 on, the handler trades its active mark for the recovery mark and wakes those
    // waiting at the gate before the work starts. The same choice must reach gpdMsgHandlerEnd,
    // which is why it is kept in recovery.
    if (gc->phase >= 2) {
      gpdHandlerActive = false;
      gpdRecoveryActive = true;
      gpdMsgHandlerCond.broadcast(0);
      recovery = true;
    }
    // The disk hook and ZVRecovery run without gpdMutex; the names and addresses they need were
    // copied into leaving above.
    gpdMutex.release();
    // The NSD servers take over the disks of the nodes that left, not of the
    // leader that announces it.
    if (gc->phase == 1 && nsdClusterHooks.nodesFailed != nullptr && isLocal()) {
      std::vector<NodeAddr> failed;
      for (int i = 0; i < leaving.count; i++) failed.push_back(leaving.addrAt(i));
      nsdClusterHooks.nodesFailed(this, failed.data(), int(failed.size()));
    }
    // A nonzero result means the phase is not answered here: E_LATER2 is returned in place of a
    // reply.
    const int later = ZVRecovery(this, gc->phase, sender, leaving.count, &ctx->hdr);
    gpdMsgHandlerEnd(recovery);
    if (later != 0) return E_LATER2;
    zvcSendReplyVa(ctx, nullptr, -1);
    return E_OK;
  } else {
    {
      // The last phase turns the leaving nodes into nodes outside the group. Cluster entries are
      // dropped after that, under the same lock, when these nodes no longer count as leaving.
      ThMutexHolder c(&ccMutex);
      for (NodeInfo* ni = nodeList; ni != nullptr; ni = ni->next) {
        if (ni->gpnStatus != NodeInfo::gpsLeaving) continue;
        ni->gpnStatus = NodeInfo::gpsNone;
        ni->status = NodeDown;
      }
      dropUnusedClusterInfoM();
    }
    phase = 0;
    // seq moves to the new number only now, so until the last phase it still names the previous
    // group.
    seq = pendingSeq;
    SetGroupProtocolIdleM();
    // The groupChanged hook is called with gpdMutex held, here and at its other calls below,
    // unlike nodesFailed above.
    if (daemonClusterHooks.groupChanged != nullptr) daemonClusterHooks.groupChanged(this);
  }
  gpdMutex.release();
  gpdMsgHandlerEnd(recovery);
  if (rc != E_OK) return zvcRefuse(ctx, "leave message nodes");
  zvcSendReplyVa(ctx, nullptr, -1);
  return E_OK;
}

// ---- attribute protocol

Errno ClusterConfiguration::RunAttrProtocolM(int nAttr, int nAttrNew) {
  // Entered and left with gpdMutex held. New nodes are settled locally first; changed designations
  // are then sent to the other nodes.
  int nNew = 0;
  {
    ThMutexHolder c(&ccMutex);
    for (NodeInfo* ni = nodeList; ni != nullptr; ni = ni->next)
      if (ni->newNode && ni->gpnStatus == NodeInfo::gpsJoined) nNew++;
  }
  if (nNew > 0 || nAttrNew > 0) {
    gpdStatus = gpdAttr;
    phase = 0;
    gpdMutex.release();
    {
      ThMutexHolder c(&ccMutex);
      // Once newNode is cleared, processLeaseRequest can count the lease of a joined quorum node;
      // until then it leaves such a node out.
      for (NodeInfo* ni = nodeList; ni != nullptr; ni = ni->next)
        if (ni->gpnStatus == NodeInfo::gpsJoined) ni->newNode = 0;
      updateCountsM();
    }
    gpdMutex.acquire();
    SetGroupProtocolIdleM();
  }
  if (nAttr > 0) {
    gpdStatus = gpdAttr;
    phase = 0;
    gpdMutex.release();
    sendNodeChangeMsg();
    gpdMutex.acquire();
    SetGroupProtocolIdleM();
    if (daemonClusterHooks.groupChanged != nullptr) daemonClusterHooks.groupChanged(this);
  }
  return E_OK;
}

Errno ClusterConfiguration::sendNodeChangeMsg() {
  std::vector<NodeAddr> dests;
  std::vector<uint32_t> entries;
  {
    ThMutexHolder c(&ccMutex);
    for (NodeInfo* ni = nodeList; ni != nullptr; ni = ni->next) {
      // Destinations are chosen by being up, not by having joined, and this node is left out
      // because it already has the change.
      if (ni->status == NodeUp && ni != myNodeInfoP && dests.size() < size_t(MAX_NODES))
        dests.push_back(ni->naddr);
      if (!ni->attrChanged) continue;
      // Each entry is two words, the address and the attributes. Two changed nodes give four
      // words, n = 2 and 16 bytes behind the count.
      entries.push_back(uint32_t(ni->naddr.get()));
      entries.push_back(ni->quorum ? NodeChangeQuorum : 0);
      // Cleared under the same lock that read the attribute, so a change made after this pass sets
      // the mark anew and goes out with the next call.
      ni->attrChanged = 0;
    }
  }
  if (entries.empty() || dests.empty()) return E_OK;
  uint32_t n = uint32_t(entries.size() / 2);
  std::vector<ZvcReply> r(dests.size());
  const int res = zvcSendVa(this, zvcServiceVersion(CC_SERVICE, 1), ccMsgNodeChange,
                            int(dests.size()), dests.data(), r.data(), nullptr, 4, &n,
                            int(4 * entries.size()), entries.data(), -1);
  zvcFreeReplyData(int(r.size()), r.data());
  return res != 0 ? Errno(112) : Errno(E_OK);
}

Errno ccNodeChange(ClusterConfiguration& cc, RpcContext* ctx, char* data) {
  const uint32_t len = ctx->hdr.msg_len;
  const uint32_t n = data != nullptr && len >= 4 ? sw32(rd32(data), ctx->nodeChar.swap != 0) : 0;
  // The bound on n is tested before the product. Otherwise n = 0x20000000 would make 8 * n wrap to
  // 0 in 32 bits, and a message of 4 bytes would pass the length test.
  if (data == nullptr || len < 4 || n > uint32_t(MAX_NODES) || len < 4 + 8 * n)
    return zvcRefuse(ctx, "node-change count");
  // updateNodeAttrs takes and releases ccMutex itself, so the new designations and counts are in
  // place before the hook runs under gpdMutex.
  cc.updateNodeAttrs(ctx, n, data + 4);
  {
    ThMutexHolder g(&cc.gpdMutex);
    if (daemonClusterHooks.groupChanged != nullptr) daemonClusterHooks.groupChanged(&cc);
  }
  zvcSendReplyVa(ctx, nullptr, -1);
  return E_OK;
}

Errno ClusterConfiguration::updateNodeAttrs(RpcContext* ctx, uint32_t n, const char* p) {
  const bool swap = ctx->nodeChar.swap != 0;
  ThMutexHolder c(&ccMutex);
  // Entries from a node that is not the current leader are ignored without an error, and
  // ccNodeChange still replies.
  if (ctx->hdr.sender_addr != groupLeader.load()) return E_OK;
  for (uint32_t i = 0; i < n; i++) {
    const NodeAddr a = setciAddr(sw32(rd32(p + 8 * i), swap), ctx->nodeChar.clusterIndex);
    const uint32_t attrs = sw32(rd32(p + 8 * i + 4), swap);
    NodeInfo* ni = addr2NodeInfo(a);
    // An address this node does not know is skipped; the remaining entries still apply.
    if (ni == nullptr) continue;
    // The word states the whole designation, so an entry without the bit takes the quorum role
    // away: 4 gives 1, 0 gives 0.
    ni->quorum = (attrs & NodeChangeQuorum) ? 1 : 0;
  }
  // The counts are brought up to date once, after the last entry and still under ccMutex, so no
  // holder of that lock sees new designations with old counts.
  updateCountsM();
  return E_OK;
}
