// How a node's failure reaches the group: the transport reports broken
// connections, a member asks the leader to expel a node it cannot reach, the
// leader decides whom to expel and marks the failed nodes for the leave
// protocol, and failures during a running leave protocol go to every node as
// failure notices. Every count and address a peer sends is checked first: a
// bad message is refused and logged, never fatal.
//
// The broken-connection scan drops bchMutex before it takes the group's and
// the node table's mutexes (locks: cfgmgr/ClusterLocks.h).

#include <cstdio>
#include <cstring>
#include <vector>

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cluster/ClusterMgmt.h"
#include "cfgmgr/cluster/CCMsgs.h"
#include "cfgmgr/cluster/DiskLease.h"
#include "cfgmgr/cluster/NodeFailure.h"
#include "classes/basic/Catalog.h"
#include "classes/basic/Console.h"
#include "classes/zvcomm/MsgTable.h"
#include "classes/zvcomm/RpcContext.h"
#include "classes/zvcomm/TcpConn.h"
#include "classes/zvcomm/ZvcRpc.h"
#include "logger/ErrorLog.h"
#include "tasking/threads/Thread.h"

namespace {

constexpr int ExpelPrintMinVersion = 808;

// n addresses after a fixed head of `head` bytes, with the sender's cluster
// index put in; false when the message is too short or n is out of range.
bool readAddrList(RpcContext* ctx, const char* data, int head, int n, std::vector<NodeAddr>* out) {
  const int len = int(ctx->hdr.msg_len);
  // The count is bounded before it is multiplied, so a huge number from a peer cannot overflow the
  // sum, and a negative one never reaches resize. With head 16 and n 3 the message needs at least
  // 28 bytes; surplus bytes are ignored.
  if (n < 0 || n > MAX_NODES || len < head + 4 * n) return false;
  const bool swap = ctx->nodeChar.swap != 0;
  out->resize(size_t(n));
  for (int i = 0; i < n; i++) {
    // Byte order first: setciAddr has to work on an address already in this host's order.
    uint32_t a = sw32(rd32(data + head + 4 * i), swap);
    a = setciAddr(a, ctx->nodeChar.clusterIndex);
    (*out)[size_t(i)] = a;
  }
  return true;
}

}  // namespace

int failedLeaseAge(const ClusterConfiguration* cc) {
  return cc->leaseState != nullptr ? cc->leaseState->calcFailedLeaseAge(TickTime::now())
                                   : FAILED_LEASE_AGE_NONE;
}

HiResTime lastRenewal(const NodeInfo* ni) {
  // Lease times are ticks while chooseExpelled compares time-of-day seconds, so the age is taken
  // off the present: a renewal 12 seconds ago at second 1000 gives 988. Both "unset" and
  // LEASE_NEVER give zero, which is not held against the node.
  const TickTime r = ni->leaseState.renewalTime;
  if (r == TickTime() || r == LEASE_NEVER) return HiResTime();
  const double ago = tickSeconds(TickTime::now(), r);
  const HiResTime now = HiResTime::now();
  // A renewal stamped at or after the tick reading counts as now, so the result never lies in the
  // future.
  return ago <= 0 ? now : now - HiResTime(ago);
}

// The first rule that matches decides, so their order matters: a lapsed lease condemns the node
// even when it is a quorum node and the requester is not. Nothing but *reason is changed.
// handleExpelRequest calls this with ccMutex held, which keeps both records still.
ExpelChoice chooseExpelled(const NodeInfo& node, const NodeInfo& requester, uint32_t seq,
                           const HiResTime& renewed, uint32_t cutoff, int* reason) {
  // A requester at sequence 11 cannot report on a node admitted at 12; at sequence 12 the request
  // goes on to the next rules.
  if (seq < node.joinSeqNo) {
    *reason = 1;
    return ExpelChoice::Ignore;
  }
  if (node.gpnStatus != NodeInfo::gpsJoined || (node.gpnTrans & NodeInfo::LeaveWait)) {
    *reason = 2;
    return ExpelChoice::Ignore;
  }
  // With leaseDuration 35 and the clock at 1000, cutoff is 930: a renewal at 929 loses here, one
  // at 930 does not. Zero skips the rule.
  if (renewed.seconds != 0 && renewed.seconds < cutoff) {
    *reason = 3;
    return ExpelChoice::Node;
  }
  if (node.quorum != requester.quorum) {
    *reason = 4;
    return node.quorum ? ExpelChoice::Requester : ExpelChoice::Node;
  }
  if (node.local != requester.local) {
    *reason = 5;
    return node.local ? ExpelChoice::Requester : ExpelChoice::Node;
  }
  *reason = 6;
  // The later arrival goes: a node admitted at 5 outlasts a requester admitted at 9. On equal
  // numbers the node named in the request is expelled.
  return node.joinSeqNo < requester.joinSeqNo ? ExpelChoice::Requester : ExpelChoice::Node;
}

// A member whose connection to the leader broke also probes: the leader
// may be gone.
void ClusterConfiguration::ConnectionBroke(NodeAddr a) {
  // A wait of 0 queues the scan and returns, so the probe below may start before the scan has
  // looked at the connection.
  RunBrokenConnectionHandler(0);
  if (a == groupLeader.load() && a != myAddr) ProbeCluster();
}

// ---- node status together with its RPCs

void ClusterConfiguration::SetNodeStatusAndRPCsM(NodeInfo* ni, NodeStatus s) {
  if (s == NodeStatus::NodeFailed)
    markNodeFailedAndAbortRPCsM(ni);
  else if (s == NodeUp)
    markNodeUpAndEnableRPCsM(ni);
  else if (s == NodeUnknown)
    zvcNodeRecovered(this, ni->naddr);
  // Stored for each value, also for those such as NodeDown that make no RPC call above.
  ni->status = s;
}

// ---- broken connections

void ClusterConfiguration::RunBrokenConnectionHandler(unsigned wait) {
  // One thread serves all clusters through the list headed by bchScanHeadP. A nonzero wait blocks
  // the caller until this cluster has no scan queued or running.
  ThMutexHolder h(&bchMutex);
  // A cluster is listed at most once; a further request before the thread takes it off is folded
  // into the scan still to come.
  if (!onBchScanList) {
    onBchScanList = true;
    bchScanNext = bchScanHeadP;
    bchScanHeadP = this;
  }
  bchPending = true;
  if (!bchThreadRunning) {
    bchThreadRunning = true;
    startClusterThread(
        ThNameBrokenConnectionHandler,
        [](void*) {
          bchMutex.acquire();
          while (bchScanHeadP != nullptr) {
            ClusterConfiguration* cc = bchScanHeadP;
            bchScanHeadP = cc->bchScanNext;
            cc->bchScanNext = nullptr;
            // Cleared before the scan, so a break reported while the scan runs lists the cluster
            // again and gets another scan instead of being lost.
            cc->onBchScanList = false;
            cc->BrokenConnectionHandler();
          }
          // Lowered under the same hold of bchMutex that found the list empty: a new request is
          // either seen by the loop or starts a new thread.
          bchThreadRunning = false;
          bchMutex.release();
        },
        nullptr);
  }
  while (wait != 0 && bchPending) bchCond.wait(0, "waiting for BrokenConnectionHandlerThread");
}

// Entered holding bchMutex, which it gives up while it works.
void ClusterConfiguration::BrokenConnectionHandler() {
  bchMutex.release();
  // Group id, sequence and leader are copied under one hold so that they belong together. They may
  // be stale when used; NodeFailedM checks leadership and sequence again, and the receiver of an
  // expel request compares the group id.
  gpdMutex.acquire();
  const uint32_t myGid[2] = {gid[0], gid[1]};
  const uint32_t mySeq = seq;
  const NodeAddr leader = groupLeader.load();
  gpdMutex.release();
  NodeArray broken;
  llc_get_broken_connection_list(this, &broken);
  if (broken.count > 0) {
    std::vector<NodeAddr> expel, down;
    const bool leading = leader == myAddr;
    ccMutex.acquire();
    bool leaderBroke = false;
    for (int i = 0; i < broken.count; i++) {
      const NodeAddr a = broken.addrAt(i);
      NodeInfo* ni = addr2NodeInfo(a);
      if (ni == nullptr || ni == myNodeInfoP) continue;
      // A leader takes each known broken peer whatever its status or flags. A member sorts them:
      // its leader, then nodes already down or failed, then entries with flags 0. A node that is
      // still up but has nonzero flags is left alone.
      if (leading) {
        expel.push_back(a);
      } else if (a == leader) {
        leaderBroke = true;
      } else if (ni->status == NodeDown || ni->status == NodeStatus::NodeFailed) {
        down.push_back(a);
      } else if (broken.entries[i].flags == 0) {
        expel.push_back(a);
      }
    }
    // Released before NodeFailed, which takes gpdMutex first and ccMutex inside it; holding on
    // would invert that order.
    ccMutex.release();
    // A member that lost its leader probes instead of expelling anyone.
    if (leaderBroke) expel.clear();
    if (!expel.empty()) {
      if (leading) {
        NodeFailed(mySeq, int(expel.size()), expel.data());
      } else if (leader != NODE_NONE) {
        char b1[64], b2[64];
        consprintf(stdout, CatGets(1, 338, "Request sent to %s to expel %s\n"),
                   getNodeString(leader, b1), getNodeString(expel[0], b2));
        // The layout CCHandleExpelRequest reads: two words of group id, the sequence, the count,
        // then 4 bytes per address, so two nodes make 24 bytes. Numbers travel in the sender's
        // byte order.
        char head[16];
        wr32(head, myGid[0]);
        wr32(head + 4, myGid[1]);
        wr32(head + 8, mySeq);
        wr32(head + 12, uint32_t(expel.size()));
        std::vector<uint32_t> words(expel.size());
        for (size_t k = 0; k < expel.size(); k++) words[k] = expel[k];
        NodeAddr dest = leader;
        // The leader never answers an expel request: it is sent without
        // reply slots, and the limit bounds the send alone.
        HiResTime limit(10u, 0u);
        zvcSendVa(this, zvcServiceVersion(CC_SERVICE, 1), ccMsgExpelRequest, 1, &dest, nullptr,
                  &limit, int(sizeof head), head, int(4 * words.size()), words.data(), -1);
      }
    }
    // This runs even when the leader's connection broke: nodes already down or failed need no
    // decision by the group.
    for (NodeAddr a : down) zvcNodeFailed(this, a);
  }
  bchMutex.acquire();
  // If a request listed the cluster again during this scan, bchPending stays true and waiters
  // sleep on until the scan that began after their request is done.
  if (!onBchScanList) {
    bchPending = false;
    bchCond.broadcast(0);
  }
}

// Treats a lease not obtained for two lease durations as a broken connection to the leader. The
// mutexes are taken in turn, never two at once, so the leader may change in between;
// ConnectionBroke compares it with the current one again before probing.
void ClusterConfiguration::checkLeaseLoss() {
  NodeAddr leader;
  {
    ThMutexHolder g(&gpdMutex);
    leader = groupLeader.load();
    if (leader == NODE_NONE || leader == myAddr || leaseState == nullptr) return;
    const TickTime obtained = leaseState->lastLeaseObtained;
    // With leaseDuration 35, an age of 69 seconds returns here and 70 goes on. An unset time means
    // no lease was obtained yet, which is not a loss.
    if (obtained == TickTime() || tickSeconds(TickTime::now(), obtained) < 2.0 * leaseDuration)
      return;
  }
  {
    ThMutexHolder b(&bchMutex);
    // A scan already under way is left to finish, without another overdue count or probe.
    if (bchPending) return;
  }
  {
    ThMutexHolder g(&gpdMutex);
    leaseState->nLeaseOverdue++;
  }
  ConnectionBroke(leader);
}

// ---- the leader marks nodes failed

void ClusterConfiguration::NodeFailed(uint32_t s, int n, const NodeAddr* list) {
  ThMutexHolder g(&gpdMutex);
  NodeFailedM(s, n, list);
}

// Caller holds gpdMutex. Each node is marked under ccMutex, and the removal itself is left to the
// group protocol started at the end.
void ClusterConfiguration::NodeFailedM(uint32_t s, int n, const NodeAddr* list) {
  // A scan that began while this node led may end after it lost the group.
  if (!iAmGroupLeader) return;
  int counted = 0;
  {
    ThMutexHolder c(&ccMutex);
    for (int i = 0; i < n; i++) {
      NodeInfo* ni = addr2NodeInfo(list[i]);
      // s is the sequence the report rests on: a node admitted at 12 is not failed by a report
      // from 11.
      if (ni == nullptr || ni->joinSeqNo > s || ni == myNodeInfoP) continue;
      // A waiting join is given up even for a node that is neither joining nor joined; that alone
      // does not count as a failure below.
      ni->gpnTrans &= ~NodeInfo::JoinWait;
      if ((ni->gpnStatus == NodeInfo::gpsJoining || ni->gpnStatus == NodeInfo::gpsJoined) &&
          ni->gpnTrans != NodeInfo::LeaveWait) {
        ni->gpnTrans = NodeInfo::LeaveWait;
        if (leaseState != nullptr) leaseState->nodeFailed(ni);
        SetNodeStatusAndRPCsM(ni, NodeStatus::NodeFailed);
        counted++;
      }
    }
  }
  // Nothing was newly marked, so a repeated report neither starts the protocol nor restarts a
  // running leave.
  if (counted == 0) return;
  StartGroupProtocolM();
  // A leave protocol still below phase 4 is flagged to restart, now that more nodes have failed.
  // Past phase 0 the other nodes also get failure notices; in phase 0 the restart flag is enough.
  if (gpdStatus == gpdLeave && phase < 4) {
    gpdLeaveRestart = true;
    if (phase > 0) {
      gpdNotifyNeeded = true;
      // A notify thread that is already running tests gpdNotifyNeeded again before it ends, so it
      // picks up the new failures itself.
      if (!gpdThread2Running) {
        gpdThread2Running = true;
        startClusterThread(
            ThNameFailureNotify,
            [](void* p) {
              ClusterConfiguration* cc = static_cast<ClusterConfiguration*>(p);
              cc->gpdMutex.acquire();
              cc->RunFailureNotify();
              // gpdMutex has been held since the loop last found no work, so no request can slip
              // in between that test and this flag.
              cc->gpdThread2Running = false;
              cc->gpdFailureNotifyCond.broadcast(0);
              cc->gpdMutex.release();
            },
            this);
      }
    }
  }
}

// ---- failure notices

// Caller holds gpdMutex.
void ClusterConfiguration::RunFailureNotify() {
  while (gpdNotifyNeeded) {
    // Lowered before the node list is read: a failure marked while the notices are out raises it
    // again and brings another round with a newly built list.
    gpdNotifyNeeded = false;
    std::vector<NodeAddr> failed, dests;
    {
      ThMutexHolder c(&ccMutex);
      for (NodeInfo* ni = nodeList; ni != nullptr; ni = ni->next) {
        // A node set to leave goes on the failed list and is never a destination, even if its
        // status still says up.
        if (ni->gpnTrans & NodeInfo::LeaveWait) {
          failed.push_back(ni->naddr);
          if (leaseState != nullptr) leaseState->nodeFailed(ni);
        } else if (ni->status == NodeUp && ni != myNodeInfoP) {
          dests.push_back(ni->naddr);
        }
      }
    }
    if (failed.empty()) break;
    // Taken after the loop above has told the lease state of each failed node, so the age can take
    // them into account.
    const int age = failedLeaseAge(this);
    GroupChange gc{};
    gc.gid[0] = gid[0];
    gc.gid[1] = gid[1];
    // Receivers compare this ballot with their own latest and ignore the notice when it differs.
    gc.ballot = electState.getWonGid();
    gc.seq = 0;
    gc.quorumOverride = quorumOverride;
    gc.nSame = 0;
    gc.nChange = int32_t(failed.size());
    std::vector<uint32_t> words(failed.size());
    for (size_t k = 0; k < failed.size(); k++) words[k] = failed[k];
    // All that the sends need has been copied, so group work is not held up while the peers
    // answer.
    gpdMutex.release();
    if (!dests.empty()) {
      std::vector<ZvcReply> r(dests.size());
      uint32_t a = uint32_t(age);
      // Both rounds carry the same list. Phase 0 has receivers record the lease age and set
      // LeaveWait; phase 1 has them mark the nodes failed and end their RPCs. The replies are
      // freed without a look at their status.
      for (int ph = 0; ph <= 1; ph++) {
        gc.phase = ph;
        zvcSendVa(this, zvcServiceVersion(CC_SERVICE, 1), ccMsgFailureNotify, int(dests.size()),
                  dests.data(), r.data(), nullptr, 4, &a, int(sizeof gc), &gc,
                  int(4 * words.size()), words.data(), -1);
        zvcFreeReplyData(int(r.size()), r.data());
      }
    }
    gpdMutex.acquire();
  }
  gpdFailureNotifyCond.broadcast(0);
}

Errno ClusterConfiguration::CCHandleFailureNotify(RpcContext* ctx, char* data) {
  ClusterConfiguration* cc = static_cast<ClusterConfiguration*>(ctx->ccP);
  if (cc == nullptr) return E_CANCELED;
  const int head = 4 + int(sizeof(GroupChange));
  if (data == nullptr || int(ctx->hdr.msg_len) < head)
    return zvcRefuse(ctx, "short failure notice");
  const bool swap = ctx->nodeChar.swap != 0;
  const int age = int(sw32(rd32(data), swap));
  GroupChange gc;
  // Copied out because data + 4 need not be aligned for a GroupChange; the swap then works on the
  // copy.
  memcpy(&gc, data + 4, sizeof gc);
  if (swap) cnvGroupChange(&gc);
  if ((gc.phase != 0 && gc.phase != 1) || gc.nSame != 0)
    return zvcRefuse(ctx, "failure notice fields");
  std::vector<NodeAddr> list;
  if (!readAddrList(ctx, data, head, gc.nChange, &list))
    return zvcRefuse(ctx, "failure notice count");
  // The leader alone marks nodes failed: a notice of anyone else would
  // have it evict a healthy member.
  if (ctx->hdr.sender_addr == cc->myAddr || ctx->hdr.sender_addr != cc->groupLeader.load())
    return zvcRefuse(ctx, "failure notice from a node other than the group leader", E_NOT_LEADER);
  Errno rc = cc->handleFailureNotify(&gc, list.data(), age);
  if (rc != E_OK) return rc;
  zvcSendReplyVa(ctx, nullptr, -1);
  return E_OK;
}

Errno ClusterConfiguration::handleFailureNotify(GroupChange* gc, NodeAddr* list, int age) {
  ThMutexHolder g(&gpdMutex);
  BallotNum latest = electState.getGid();
  // A notice of another ballot changes nothing but is still answered as a success.
  if (!(gc->ballot == latest)) return E_OK;
  ThMutexHolder c(&ccMutex);
  if (gc->phase == 0) if (leaseState != nullptr) leaseState->updateFailedLeaseGranted(age, TickTime::now());
  for (int i = 0; i < gc->nChange; i++) {
    NodeInfo* ni = addr2NodeInfo(list[i]);
    // Unknown nodes are passed over, and a node never marks itself failed, even if the list names
    // it.
    if (ni == nullptr || ni == myNodeInfoP) continue;
    if (gc->phase == 0)
      ni->gpnTrans = NodeInfo::LeaveWait;
    else
      SetNodeStatusAndRPCsM(ni, NodeStatus::NodeFailed);
  }
  return E_OK;
}

// ---- expel requests

Errno ClusterConfiguration::CCHandleExpelRequest(RpcContext* ctx, char* data) {
  ClusterConfiguration* cc = static_cast<ClusterConfiguration*>(ctx->ccP);
  if (cc == nullptr) return E_LATER;
  // Bad requests are logged by zvcRefuse, yet the result is E_LATER as on success, since the
  // sender waits for no reply.
  if (data == nullptr || int(ctx->hdr.msg_len) < 16) {
    zvcRefuse(ctx, "short expel request");
    return E_LATER;
  }
  const bool swap = ctx->nodeChar.swap != 0;
  const uint32_t rgid[2] = {sw32(rd32(data), swap), sw32(rd32(data + 4), swap)};
  const uint32_t rseq = sw32(rd32(data + 8), swap);
  const int n = int(sw32(rd32(data + 12), swap));
  std::vector<NodeAddr> list;
  if (!readAddrList(ctx, data, 16, n, &list)) {
    zvcRefuse(ctx, "expel request count");
    return E_LATER;
  }
  // Leadership and group id are tested under gpdMutex, and handleExpelRequest needs it held. A
  // request for another group, or to a node that does not lead, is dropped.
  ThMutexHolder g(&cc->gpdMutex);
  if (cc->iAmGroupLeader && rgid[0] == cc->gid[0] && rgid[1] == cc->gid[1])
    cc->handleExpelRequest(ctx, rseq, n, list.data());
  // Expel requests are never answered.
  return E_LATER;
}

// Caller holds gpdMutex.
void ClusterConfiguration::handleExpelRequest(RpcContext* ctx, uint32_t s, int n, NodeAddr* list) {
  const NodeAddr requester = ctx->hdr.sender_addr;
  const uint32_t cutoff = HiResTime::now().seconds - 2 * uint32_t(leaseDuration);
  std::vector<NodeAddr> expel;
  NodeAddr contested = NODE_NONE;
  {
    ThMutexHolder c(&ccMutex);
    NodeInfo* req = addr2NodeInfo(requester);
    for (int i = 0; i < n; i++) {
      NodeInfo* ni = addr2NodeInfo(list[i]);
      // A requester missing from the node list gets nobody expelled, as there is no record to
      // compare.
      if (ni == nullptr || req == nullptr) continue;
      int reason = 0;
      const ExpelChoice choice = chooseExpelled(*ni, *req, s, lastRenewal(ni), cutoff, &reason);
      if (choice == ExpelChoice::Ignore) continue;
      // Reasons 4 to 6 weigh the two nodes against each other; the first such node is kept for the
      // console message.
      if (reason >= 4 && contested == NODE_NONE) contested = ni->naddr;
      const NodeAddr victim = choice == ExpelChoice::Requester ? requester : ni->naddr;
      // Once the requester loses a comparison it goes alone, and nodes chosen earlier are spared:
      // if A was chosen and B then wins against the requester, the list turns from A into the
      // requester.
      if (victim == requester) {
        expel.assign(1, requester);
        break;
      }
      expel.push_back(victim);
    }
  }
  if (expel.empty()) return;
  if (expel.size() == 1 && contested != NODE_NONE) {
    char b1[64], b2[64], b3[64];
    consprintf(stdout, CatGets(1, 46, "Expel %s request from %s. Expelling: %s\n"),
               getNodeString(contested, b1), getNodeString(requester, b2),
               getNodeString(expel[0], b3));
  }
  // Given up for a send that may last up to 5 seconds, and taken again below because the caller's
  // holder releases it.
  gpdMutex.release();
  uint32_t who = requester;
  std::vector<ZvcReply> r(expel.size());
  HiResTime limit(5u, 0u);
  zvcSendVa(this, zvcServiceVersion(CC_SERVICE, 1), ccMsgExpelPrintMsg, int(expel.size()),
            expel.data(), r.data(), &limit, -2, ExpelPrintMinVersion, 4, &who, -1);
  zvcFreeReplyData(int(r.size()), r.data());
  gpdMutex.acquire();
  // Leadership may have been lost during the send. Passing on the requester's sequence spares a
  // node that was admitted again in the meantime with a higher joinSeqNo.
  if (iAmGroupLeader) NodeFailedM(s, int(expel.size()), expel.data());
}

