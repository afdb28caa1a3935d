// The join protocol: phase 0 hands every member and every joining node the
// membership (node records, their cluster, the cluster's settings), phase 1
// commits. Every record a peer sends is checked before use; a bad one is
// refused with 22 and logged.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cfgmgr/ClusterConfiguration.h"
#include "classes/zvcomm/SecurityImp.h"
#include "cfgmgr/cluster/CCMsgs.h"
#include "cfgmgr/cluster/DiskLease.h"
#include "cfgmgr/cluster/ClusterMgmt.h"
#include "cfgmgr/cluster/GroupProtocol.h"
#include "classes/basic/Console.h"
#include "classes/zvcomm/LlcAddrs.h"
#include "classes/zvcomm/RpcContext.h"
#include "classes/zvcomm/TcpConn.h"
#include "classes/zvcomm/ZvcRpc.h"
#include "logger/ErrorLog.h"
#include "tasking/config/ConfigKeys.h"
#include "tasking/threads/Thread.h"

void (*serverReadyHookP)(void* arg) = nullptr;
void (*groupChangeHookP)(ClusterConfiguration* cc) = nullptr;

namespace {

constexpr ThreadName ThNameStartServerReady = 63;

int settingsBlock(char* buf, uint64_t id, const char* domain, const char* cipherList) {
  memset(buf, 0, 128);
  wr32(buf, uint32_t(id >> 32));
  wr32(buf + 4, uint32_t(id));
  wr32(buf + 8, uint32_t(cfgValues.useDiskLease != 0));
  wr32(buf + 12, 0);
  wr32(buf + 16, uint32_t(cfgValues.leaseDuration));
  wr32(buf + 20, uint32_t(cfgValues.leaseRecoveryWait));
  wr32(buf + 24, uint32_t(cfgValues.leaseDMSTimeout));
  int p = SETTINGS_FIXED;
  const int dl = int(strnlen(domain, 63));
  memcpy(buf + p, domain, size_t(dl));
  p += dl + 1;
  const int cl = int(strnlen(cipherList, 63));
  memcpy(buf + p, cipherList, size_t(cl));
  p += cl + 1;
  p += 1;  // UID domain: empty
  return (p + 3) & ~3;
}

bool clusterKnown(const std::vector<ClusterRec>& clusters, uint64_t id) {
  for (const ClusterRec& cr : clusters)
    if (cr.id == id) return true;
  return false;
}

Errno refuse(const char* what, Errno e = E_INVAL) {
  logGenIF(1, __FILE__, __LINE__, e, 0, what, nullptr, 0);
  return e;
}

// Moves a node to its provisional slot (it keeps that slot for good).
void toProvisionalM(ClusterConfiguration* cc, NodeInfo* ni) {
  for (int j = 0; j < MAX_NODES; j++)
    if (cc->newNodesPP[j] == ni) {
      ni->newNaddr = (uint32_t(cc->clusterIndex) << 24) | NODE_PROVISIONAL_BIT | uint32_t(j);
      return;
    }
}

// With disk leases in use and this node's own lease valid, each joining node
// other than this one holds a lease from the join: its grant is recorded,
// so that recovery after its failure waits for that lease too. The phase-1
// lease flag. Caller holds gpdMutex.
uint32_t grantJoinLeasesM(ClusterConfiguration* cc, const std::vector<NodeAddr>& joiners) {
  MyLeaseState* ls = cc->leaseState;
  const TickTime now = TickTime::now();
  if (ls == nullptr || !ls->useDiskLease || !ls->leaseValid(now)) return 0;
  ThMutexHolder c(&cc->ccMutex);
  for (NodeAddr a : joiners) {
    NodeInfo* ni = cc->addr2NodeInfo(a);
    if (ni != nullptr && ni != cc->myNodeInfoP) ni->leaseState.lastLeaseGranted = now;
  }
  return 1;
}

}  // namespace

// Caller holds gpdMutex; held again on return.
Errno ClusterConfiguration::RunJoinProtocol(int nSame, int nJoin, bool retry) {
  std::vector<NodeAddr> list;
  // A node holds a lease from its join on: the leader watches it from t0,
  // even when it is cut off before its first renewal.
  const TickTime t0 = TickTime::now();
  ccMutex.acquire();
  for (NodeInfo* ni = nodeList; ni != nullptr; ni = ni->next)
    if (ni->gpnStatus == NodeInfo::gpsJoined) {
      list.push_back(ni->naddr);
      if (ni != myNodeInfoP && leaseState != nullptr) leaseState->startLeaseRecord(ni, t0, false);
    }
  const int m = int(list.size());
  for (NodeInfo* ni = nodeList; ni != nullptr; ni = ni->next) {
    const bool joining = retry ? ni->gpnStatus == NodeInfo::gpsJoining
                               : (ni->gpnTrans & NodeInfo::JoinWait) &&
                                     ni->gpnStatus != NodeInfo::gpsJoined;
    if (!joining) continue;
    if (!retry) {
      ni->gpnTrans = NodeInfo::TransNone;
      ni->gpnStatus = NodeInfo::gpsJoining;
    }
    if (ni != myNodeInfoP) {
      zvcNodeRecovered(this, ni->naddr);
      if (leaseState != nullptr) leaseState->startLeaseRecord(ni, t0, true);
    }
    list.push_back(ni->naddr);
  }
  ccMutex.release();
  nSame = m;
  nJoin = int(list.size()) - m;
  if (nJoin <= 0) return E_OK;
  if (!retry) {
    gpdStatus = gpdJoin;
    phase = 0;
  }
  const int nTotal = int(list.size());
  // The leader is always a member or joining, so it is in the list.
  NodeAddr* dests = makeDestList(nTotal, list.data(), myAddr);
  GroupChange gc{};
  gc.gid[0] = gid[0];
  gc.gid[1] = gid[1];
  gc.ballot = electState.getWonGid();
  gc.seq = pendingSeq;
  gc.quorumOverride = quorumOverride;
  gc.phase = 0;
  gc.nSame = 0;
  gc.nChange = nJoin;
  char settings[128];
  char ciphers[64];
  {
    ThMutexHolder s(&secMutex);
    snprintf(ciphers, sizeof ciphers, "%s", cipherList != nullptr ? cipherList : "EMPTY");
  }
  const int l1 = settingsBlock(settings, clusterId, domain, ciphers);
  gpdMutex.release();

  // Records: provisional nodes get the lowest free node index.
  std::vector<char> recs(static_cast<size_t>(nTotal) * 160);
  std::vector<int> recOff(static_cast<size_t>(nTotal) + 1);
  ccMutex.acquire();
  for (NodeInfo* ni = nodeList; ni != nullptr; ni = ni->next) ni->newNaddr = NODE_NONE;
  bool taken[MAX_NODES] = {};
  int off = 0;
  for (int i = 0; i < nTotal; i++) {
    NodeInfo* ni = addr2NodeInfo(list[size_t(i)]);
    LOGASSERT(ni != nullptr);
    NodeAddr a = ni->naddr;
    if (a.isProvisional()) {
      int n = 0;
      while (n < MAX_NODES && (nodesPP[n] != nullptr || taken[n])) n++;
      LOGASSERT(n < MAX_NODES);
      taken[n] = true;
      a = (uint32_t(clusterIndex) << 24) | uint32_t(n);
      ni->newNaddr = a;
    }
    uint32_t flags = 0;
    if (ni->manager) flags |= JNIF_MANAGER;
    if (ni->local) flags |= JNIF_LOCAL;
    if (ni->quorum) flags |= JNIF_QUORUM;
    if (ni->newNode) flags |= JNIF_NEW;
    recOff[size_t(i)] = off;
    off += encodeNodeRec(recs.data() + off, ni, a, flags);
  }
  recOff[size_t(nTotal)] = off;
  // The cluster of each listed node, once, from the last node to the first:
  // the members are sent only the records of the joining nodes' clusters.
  std::vector<char> clusterRecs;
  std::vector<uint64_t> written;
  int joinersRecLen = 0;
  for (int i = nTotal - 1; i >= 0; i--) {
    const NodeInfo* ni = addr2NodeInfo(list[size_t(i)]);
    const uint64_t nodeCluster = ni->clusterId;
    const uint64_t id = nodeCluster != 0 ? nodeCluster : clusterId;
    if (std::find(written.begin(), written.end(), id) == written.end()) {
      written.push_back(id);
      // The cluster's record with its key; this cluster's own as it stands.
      const ClusterInfo* ci = clusterInfoList.find(id);
      const int keyLen = ci != nullptr ? ci->keyLen : 0;
      std::vector<char> rec(size_t(CLUSTER_REC_FIXED + 68 + keyLen));
      const int n = encodeClusterRec(rec.data(), id, ci != nullptr ? ci->tcpPort : cfgValues.zvcTcpPort,
                                     ci != nullptr && ci->name != nullptr ? ci->name : clusterName,
                                     keyLen, ci != nullptr ? ci->key : nullptr);
      clusterRecs.insert(clusterRecs.end(), rec.data(), rec.data() + n);
    }
    if (i == m) joinersRecLen = int(clusterRecs.size());
  }
  ccMutex.release();

  // Phase 0: members get only the joining nodes' records, the joining nodes
  // all of them.
  std::vector<ZvcReply> replies(static_cast<size_t>(nTotal));
  int result = 0;
  const uint32_t sv = zvcServiceVersion(CC_SERVICE, 1);
  std::vector<NodeAddr> members, joiners;
  for (int i = 1; i <= nTotal - 1; i++) {
    const NodeAddr d = dests[i];
    (list.begin() + m != std::find(list.begin(), list.begin() + m, d) ? members : joiners)
        .push_back(d);
  }
  uint32_t u1 = uint32_t(l1);
  if (!members.empty()) {
    uint32_t u2 = uint32_t(joinersRecLen);
    uint32_t u3 = uint32_t(off - recOff[size_t(m)]);
    std::vector<ZvcReply> r(members.size());
    result |= zvcSendVa(this, sv, ccMsgGroupJoinPhase0, int(members.size()), members.data(),
                        r.data(), nullptr, int(sizeof gc), &gc, 4, &u1, l1, settings, 4, &u2,
                        int(u2), clusterRecs.data(), 4, &u3, int(u3),
                        recs.data() + recOff[size_t(m)], -1);
    for (size_t i = 0; i < r.size(); i++) replies[i] = r[i];
  }
  if (!joiners.empty()) {
    GroupChange gj = gc;
    gj.nSame = nSame;
    uint32_t u2 = uint32_t(clusterRecs.size());
    uint32_t u3 = uint32_t(off);
    std::vector<ZvcReply> r(joiners.size());
    result |= zvcSendVa(this, sv, ccMsgGroupJoinPhase0, int(joiners.size()), joiners.data(),
                        r.data(), nullptr, int(sizeof gj), &gj, 4, &u1, l1, settings, 4, &u2,
                        int(u2), clusterRecs.data(), 4, &u3, int(u3), recs.data(), -1);
    for (size_t i = 0; i < r.size(); i++) replies[members.size() + i] = r[i];
  }
  std::vector<NodeAddr> order(members);
  order.insert(order.end(), joiners.begin(), joiners.end());

  gpdMutex.acquire();
  Errno rc = E_OK;
  const int nReplies = int(order.size());
  if (leaseState != nullptr && !minQ) {
    // Each quorum node that answered vouches for the leader as of t0 (the
    // tiebreaker disks vouch for it in disk-quorum mode).
    std::vector<NodeInfo*> answered;
    {
      ThMutexHolder c(&ccMutex);
      for (int i = 0; i < nReplies; i++) {
        NodeInfo* ni = addr2NodeInfo(order[size_t(i)]);
        if (ni != nullptr && ni != myNodeInfoP && ni->quorum && !ni->newNode &&
            replies[size_t(i)].status == zvc_success)
          answered.push_back(ni);
      }
    }
    leaseState->updateRenewalList(answered, t0, TickTime::now());
  }
  if (result & 0xFFFF) {
    int count = 1;
    ThMutexHolder c(&ccMutex);
    for (int i = 0; i < nReplies; i++) {
      NodeInfo* ni = addr2NodeInfo(order[size_t(i)]);
      if (replies[size_t(i)].status == zvc_node_failed && ni != nullptr &&
          ni->gpnStatus == NodeInfo::gpsJoining) {
        ni->status = NodeStatus::NodeFailed;
        ni->gpnTrans = NodeInfo::LeaveWait;
      }
      if (ni != nullptr && ((replies[size_t(i)].status == zvc_success && ni->quorum && !ni->newNode) ||
                            replies[size_t(i)].status == zvc_handler_error))
        count++;
    }
    if (count < quorumNeeded() && !minQ) rc = E_NO_QUORUM;
  }
  if (rc == E_OK && result >= 0x10000) {
    bool already = false, busy = false;
    for (int i = 0; i < nReplies && rc == E_OK; i++) {
      const ZvcReply& r = replies[size_t(i)];
      if (r.status == zvc_success) continue;
      if (r.error == E_ALREADY_SEQ) already = true;
      else if (r.error == E_BUSY_RECOVERY) busy = true;
      else if (r.error == E_NOT_LEADER) rc = E_NOT_LEADER;
    }
    if (rc == E_OK && busy && !already) rc = E_BUSY_RECOVERY;
  }
  zvcFreeReplyData(nReplies, replies.data());
  if (rc != E_OK) {
    delete[] dests;
    return rc;
  }
  uint32_t leaseFlag = grantJoinLeasesM(this, joiners);
  gpdMutex.release();

  // Phase 1 to this node first: it commits the new addresses here, so the
  // send to the others already uses them.
  GroupChange g1 = gc;
  g1.phase = 1;
  g1.nChange = 0;
  ZvcReply self;
  int r1 = zvcSendVa(this, sv, ccMsgGroupJoinPhaseN, 1, dests, &self, nullptr, int(sizeof g1),
                     &g1, 4, &leaseFlag, -1);
  rc = CheckGroupChangeReplies(r1, 1, &self);
  zvcFreeReplyData(1, &self);
  if (rc == E_OK && nTotal > 1) {
    // This node's commit is done once its handler lets go of gpdMutex.
    gpdMutex.acquire();
    gpdMutex.release();
    for (int i = 1; i < nTotal; i++) {
      NodeInfo* ni = addr2NodeInfo(dests[i]);
      if (ni != nullptr) dests[i] = ni->naddr;
    }
    std::vector<ZvcReply> r(static_cast<size_t>(nTotal - 1));
    const int rn = zvcSendVa(this, sv, ccMsgGroupJoinPhaseN, nTotal - 1, dests + 1, r.data(),
                             nullptr, int(sizeof g1), &g1, 4, &leaseFlag, -1);
    rc = CheckGroupChangeReplies(rn, nTotal - 1, r.data());
    zvcFreeReplyData(nTotal - 1, r.data());
  }
  delete[] dests;
  gpdMutex.acquire();
  return rc;
}

Errno ClusterConfiguration::CCHandleGroupJoinPhase0(RpcContext* ctx, char* data) {
  ClusterConfiguration* cc = static_cast<ClusterConfiguration*>(ctx->ccP);
  if (cc == nullptr) return 125;
  const bool swap = ctx->nodeChar.swap != 0;
  const int len = int(ctx->hdr.msg_len);
  if (data == nullptr || len < int(sizeof(GroupChange)) + 4) return refuse("short join message");
  GroupChange gc;
  memcpy(&gc, data, sizeof gc);
  if (swap) cnvGroupChange(&gc);
  int p = int(sizeof gc);
  int lens[3];
  char* pieces[3];
  for (int k = 0; k < 3; k++) {
    if (len - p < 4) return refuse("join message lengths");
    const uint32_t l = sw32(rd32(data + p), swap);
    p += 4;
    if (l > uint32_t(len - p)) return refuse("join message lengths");
    lens[k] = int(l);
    pieces[k] = data + p;
    p += int(l);
  }
  return cc->handleGroupJoin(ctx, &gc, 0, lens[0], pieces[0], lens[1], pieces[1], lens[2],
                             pieces[2]);
}

Errno ClusterConfiguration::CCHandleGroupJoinPhaseN(RpcContext* ctx, char* data) {
  ClusterConfiguration* cc = static_cast<ClusterConfiguration*>(ctx->ccP);
  if (cc == nullptr) return 125;
  if (data == nullptr || int(ctx->hdr.msg_len) < int(sizeof(GroupChange)) + 4)
    return refuse("short join message");
  GroupChange gc;
  memcpy(&gc, data, sizeof gc);
  if (ctx->nodeChar.swap) cnvGroupChange(&gc);
  if (gc.phase != 1) return refuse("join phase");
  const uint32_t lease = rd32(data + sizeof gc) != 0 ? 1 : 0;
  return cc->handleGroupJoin(ctx, &gc, lease, 0, nullptr, 0, nullptr, 0, nullptr);
}

Errno ClusterConfiguration::handleGroupJoin(RpcContext* ctx, GroupChange* gc, uint32_t leaseFlag,
                                            int l1, char* p1, int l2, char* p2, int l3,
                                            char* p3) {
  const bool swap = ctx->nodeChar.swap != 0;
  const NodeAddr sender = ctx->hdr.sender_addr;
  // Records are checked before the gate is passed, so a bad message changes
  // nothing and holds no one up.
  std::vector<NodeRec> recs;
  int32_t leaseUse = 0, leaseLen = 0, leaseWait = 0, leaseDms = 0;
  std::vector<ClusterRec> clusters;
  uint64_t groupId = 0;
  if (gc->phase == 0) {
    if (l1 < SETTINGS_FIXED) return refuse("join settings block");
    leaseUse = int32_t(sw32(rd32(p1 + 8), swap));
    leaseLen = int32_t(sw32(rd32(p1 + 16), swap));
    leaseWait = int32_t(sw32(rd32(p1 + 20), swap));
    leaseDms = int32_t(sw32(rd32(p1 + 24), swap));
    if (leaseLen < 1 || leaseLen > 1800 || leaseWait < 1 || leaseWait > 1800 || leaseDms < -1 ||
        leaseDms > 1800)
      return refuse("join lease settings");
    groupId = (uint64_t(sw32(rd32(p1), swap)) << 32) | sw32(rd32(p1 + 4), swap);
    // The local cluster's group is this cluster's; a remote cluster's group
    // is of another cluster, and once known always the same one.
    const uint64_t myClusterId = myClusterCfg != nullptr ? myClusterCfg->clusterId : clusterId;
    if (isLocal() ? groupId != clusterId
                  : groupId == myClusterId || groupId == 0 || (clusterId != 0 && groupId != clusterId))
      return refuse("join from another cluster", E_CLUSTER_MISMATCH);
    for (int p = 0; p < l2;) {
      ClusterRec cr;
      int n;
      if (decodeClusterRec(p2 + p, l2 - p, swap, &cr, &n) != E_OK) return refuse("cluster record");
      p += n;
      clusters.push_back(cr);
    }
    const int nTotal = gc->nSame + gc->nChange;
    if (gc->nSame < 0 || gc->nChange < 0 || nTotal <= 0 || nTotal > MAX_NODES)
      return refuse("join counts");
    recs.resize(size_t(nTotal));
    int p = 0;
    for (int i = 0; i < nTotal; i++) {
      int n;
      if (decodeNodeRec(p3 + p, l3 - p, swap, &recs[size_t(i)], &n) != E_OK)
        return refuse("node record");
      p += n;
      NodeRec& r = recs[size_t(i)];
      if (ctx->nodeChar.clusterIndex >= 0) r.f.addr = setciAddr(r.f.addr, ctx->nodeChar.clusterIndex);
      const NodeAddr a = r.f.addr;
      if (a.isSpecial() || a.isProvisional() || (a & 0xFFFFFFu) >= MAX_NODES)
        return refuse("node record address");
      // A node of the group's own list carries the group's id; any other
      // node is of a cluster that this message or the group names.
      const uint64_t nodeId = (uint64_t(r.f.idHigh) << 32) | r.f.idLow;
      if ((r.f.flags & JNIF_LOCAL) ? nodeId != groupId
                                   : nodeId == groupId || !clusterKnown(clusters, nodeId))
        return refuse("node of another cluster", E_CLUSTER_MISMATCH);
    }
  }
  // A recovery still in its second phase holds the join off a little.
  if (gc->phase == 0 && joined && WaitForPreviousRecoveryPhase(this) != E_OK) return E_BUSY_RECOVERY;
  Errno rc = gpdMsgHandlerBegin(sender, gc->ballot, gc->phase);
  if (rc != E_OK) return rc;
  if (gc->quorumOverride != 0) quorumOverride = gc->quorumOverride;

  if (gc->phase == 1) {
    // Answered before the commit changes the addresses the reply is matched
    // by; gpdMutex keeps the leader from going on until the commit is done.
    gpdMutex.acquire();
    zvcSendReplyVa(ctx, nullptr, -1);
    if (gpdStatus == gpdJoin && phase == 0) {
      JoinFinalM(ctx, gc, leaseFlag);
    } else {
      zvcNodeFailed(this, sender);
    }
    gpdMutex.release();
    gpdMsgHandlerEnd(false);
    return E_OK;
  }

  const int nTotal = int(recs.size());
  std::vector<NodeAddr> list(static_cast<size_t>(nTotal));
  bool joining = false;
  gpdMutex.acquire();
  if (!joined && authIsRequired()) {
    // The group's cipher list: the text after the domain, within the block.
    const char* end = p1 + l1;
    const char* dom = p1 + SETTINGS_FIXED;
    const char* ciphers = static_cast<const char*>(memchr(dom, 0, size_t(end - dom)));
    if (ciphers != nullptr && ++ciphers < end && memchr(ciphers, 0, size_t(end - ciphers)) &&
        takeGroupCipherList(ciphers) != E_OK)
      logShutdownCalled(1, __FILE__, __LINE__, E_SEC_CONFIG, 0, 0);
  }
  if (!joined && leaseState != nullptr) {
    // A joining node takes the leader's lease settings; its first lease
    // counts from the first message of its join.
    if (leaseState->joinLeaseTime == TickTime()) leaseState->joinLeaseTime = TickTime::now();
    leaseState->setLeaseCfg(leaseUse != 0, leaseLen, leaseWait, leaseDms);
    leaseDuration = leaseState->t.leaseDuration;
  }
  ccMutex.acquire();
  if (!joined && !isLocal()) clusterId = groupId;
  for (const ClusterRec& cr : clusters)
    if (addClusterInfoM(cr.name, cr.id, cr.port, cr.keyLen, cr.key) != E_OK)
      logShutdownCalled(1, __FILE__, __LINE__, E_NOMEM, 0, 0);
  for (NodeInfo* ni = nodeList; ni != nullptr; ni = ni->next) ni->newNaddr = NODE_NONE;
  for (int i = 0; i < nTotal && rc == E_OK; i++) {
    const NodeRec& r = recs[size_t(i)];
    const uint32_t nidx = r.f.addr & 0xFFFFFFu;
    NodeInfo* holder = nodesPP[nidx];
    if (holder != nullptr && holder->iaddr.addr != r.f.iaddr) {
      // The index moves to another node: the holder must be out of the group.
      if (holder == myNodeInfoP || holder->status == NodeUp || holder->status == NodeStatus::NodeFailed)
        rc = E_INVAL;
      else
        toProvisionalM(this, holder);
    }
    const NodeAddr cur = findIpAddr_m(IpAddr(r.f.iaddr));
    NodeInfo* same = cur != NODE_NONE ? addr2NodeInfo(cur) : nullptr;
    if (same != nullptr && !same->naddr.isProvisional() && same->naddr != r.f.addr)
      toProvisionalM(this, same);
  }
  if (rc != E_OK) {
    ccMutex.release();
    gpdMutex.release();
    gpdMsgHandlerEnd(false);
    return refuse("node index held by a live node");
  }
  commitAddrsM();
  for (int i = 0; i < nTotal; i++) {
    const NodeRec& r = recs[size_t(i)];
    const IpAddr ip(r.f.iaddr);
    if (ip == llc_my_addr && i >= gc->nSame) joining = true;
    NodeAddr cur = findIpAddr_m(ip);
    const uint64_t nodeId = (uint64_t(r.f.idHigh) << 32) | r.f.idLow;
    const bool localRec = isLocal() && (r.f.flags & JNIF_LOCAL);
    if (cur == NODE_NONE && !localRec) {
      const ClusterInfo* ci = clusterInfoList.find(nodeId);
      if (addForeignNodeM(ip, ci != nullptr ? ci->tcpPort : cfgValues.zvcTcpPort,
                          isLocal() ? 0 : r.f.flags, nodeId, r.name) != E_OK)
        logShutdownCalled(1, __FILE__, __LINE__, E_NOMEM, 0, 0);
      cur = findIpAddr_m(ip);
    } else if (cur == NODE_NONE) {
      TmpNodeInfo t;
      t.iaddr = ip;
      t.tcpPort = cfgValues.zvcTcpPort;
      t.local = 1;
      t.newNode = (r.f.flags & JNIF_NEW) ? 1 : 0;
      t.manager = (r.f.flags & JNIF_MANAGER) ? 1 : 0;
      t.quorum = t.contactNode = (r.f.flags & JNIF_QUORUM) ? 1 : 0;
      t.nodeNumber = r.f.nodeNumber;
      memcpy(t.name, r.name, sizeof t.name);
      t.clusterId = clusterId;
      if (mergeNodeInfoM(&t) != E_OK) logShutdownCalled(1, __FILE__, __LINE__, E_NOMEM, 0, 0);
      cur = findIpAddr_m(ip);
    }
    NodeInfo* ni = addr2NodeInfo(cur);
    LOGASSERT(ni != nullptr);
    ni->newNaddr = r.f.addr;
    list[size_t(i)] = ni->naddr;
    if (r.f.incarnation != 0) llc_clean_oldconn(ni->naddr, r.f.incarnation);
    // A node of this cluster's list is never taken for another cluster's.
    if (localRec || !ni->local || !isLocal())
      updateNodeInfoM(ni, nodeId, r.f.nodeNumber, r.name, r.xaddrs, r.f.nX);
    if (!isLocal()) {
      ni->manager = (r.f.flags & JNIF_MANAGER) ? 1 : 0;
      ni->local = (r.f.flags & JNIF_LOCAL) ? 1 : 0;
      ni->quorum = (r.f.flags & JNIF_QUORUM) ? 1 : 0;
    }
  }
  updateCountsM();
  ccMutex.release();
  finishPendingProtocolM(ctx, gc, joining);
  rc = gpnStatusUpdateM(NodeInfo::gpsJoining, gc, list.data());
  if (rc == E_OK) {
    gpdStatus = gpdJoin;
    pendingSeq = gc->seq;
    phase = gc->phase;
    ThMutexHolder c(&ccMutex);
    NodeInfo* s = addr2NodeInfo(sender);
    if (s != nullptr && s->status == NodeDown) {
      s->status = NodeUnknown;
      zvcNodeRecovered(this, sender);
    }
  }
  if (rc == E_OK && seq == gc->seq) rc = E_ALREADY_SEQ;
  gpdMutex.release();
  gpdMsgHandlerEnd(false);
  if (rc != E_OK) return rc;
  zvcSendReplyVa(ctx, nullptr, -1);
  return E_OK;
}

// Caller holds gpdMutex.
void ClusterConfiguration::JoinFinalM(RpcContext* ctx, GroupChange* gc, uint32_t leaseFlag) {
  bool joiningHere = false;
  {
    ThMutexHolder c(&ccMutex);
    commitAddrsM();
    for (NodeInfo* ni = nodeList; ni != nullptr; ni = ni->next) {
      if (ni->gpnStatus == NodeInfo::gpsJoining) {
        if (!(ni->gpnTrans & NodeInfo::LeaveWait)) markNodeUpAndEnableRPCsM(ni);
        ni->gpnStatus = NodeInfo::gpsJoined;
        ni->newNode = 0;
        ni->joinSeqNo = gc->seq;
        if (ni == myNodeInfoP) joiningHere = true;
      } else if (ni->gpnStatus == NodeInfo::gpsJoined) {
        ni->newNode = 0;
        if (ni->status != NodeUp) markNodeUpAndEnableRPCsM(ni);
      } else if (ni->status == NodeUnknown) {
        ni->status = NodeDown;
      }
    }
    updateCountsM();
    // The sender's own address may have been committed just now.
    const NodeAddr senderNow = findIpAddr_m(addr2NodeInfo(ctx->hdr.sender_addr) != nullptr
                                                ? addr2NodeInfo(ctx->hdr.sender_addr)->iaddr
                                                : IpAddr(0));
    if (senderNow != NODE_NONE) ctx->hdr.sender_addr = senderNow;
  }
  seq = pendingSeq;
  phase = 0;
  SetGroupProtocolIdleM();
  if (joiningHere && !joined) {
    joined = true;
    if (leaseState != nullptr) {
      const TickTime now = TickTime::now();
      // With disk leases, a lease from the join only when the leader
      // granted one (else the first request asks for it at once); without,
      // the lease only times the renewals, and starts with the join.
      const bool fromJoin = leaseFlag != 0 || !leaseState->useDiskLease;
      leaseState->nextLeaseCheck =
          iAmGroupLeader || !fromJoin ? now : leaseState->phase1JoinReceived(now);
      wakeLeaseThread(leaseState->nextLeaseCheck);
    }
    setGid(gc->gid[0], gc->gid[1]);
    // A remote cluster's manager is the leader that admitted this node; the
    // daemon's start-up is finished by the local cluster's join alone.
    if (!isLocal()) {
      ThMutexHolder c(&ccMutex);
      cfgMgr = ctx->hdr.sender_addr;
    } else if (cfgValues.clusterType != CLUSTER_SINGLE &&
        (cfgValues.zvcPrimary.addr == 0 || cfgValues.zvcPrimary.addr == 0xFFFFFFFFu) &&
        serverReadyHookP != nullptr) {
      ClusterReadyArg* arg = static_cast<ClusterReadyArg*>(malloc(sizeof(ClusterReadyArg)));
      if (arg == nullptr) logShutdownCalled(1, __FILE__, __LINE__, E_NOMEM, 0, 0);
      *arg = ClusterReadyArg{this, uint32_t(ctx->hdr.sender_addr)};
      if (newThread(ThNameStartServerReady, serverReadyHookP, arg, ThPoolDaemonStartup) == nullptr)
        logShutdownCalled(1, __FILE__, __LINE__, E_NOMEM, ThNameStartServerReady, 0);
    }
  }
  // The probe waits on this condition for its admission.
  gpdMsgHandlerCond.broadcast(0);
  if (groupChangeHookP != nullptr) groupChangeHookP(this);
}
