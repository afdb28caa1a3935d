// The join protocol: phase 0 hands every member and every joining node the
// membership (node records, their cluster, the cluster's settings), phase 1
// commits. Every record a peer sends is checked before use; a bad one is
// refused with 22 and logged.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "cfgmgr/ClusterConfiguration.h"
#include "classes/zvcomm/SecurityImp.h"
#include "cfgmgr/cluster/CCMsgs.h"
#include "cfgmgr/cluster/DiskLease.h"
#include "cfgmgr/cluster/ClusterMgmt.h"
#include "cfgmgr/cluster/GroupProtocol.h"
#include "classes/basic/AllocFaults.h"
#include "classes/basic/Console.h"
#include "classes/zvcomm/LlcAddrs.h"
#include "classes/zvcomm/MsgTable.h"
#include "classes/zvcomm/RcvPool.h"
#include "classes/zvcomm/RpcContext.h"
#include "classes/zvcomm/TcpConn.h"
#include "classes/zvcomm/ZvcRpc.h"
#include "logger/ErrorLog.h"
#include "tasking/config/ConfigKeys.h"
#include "tasking/threads/Thread.h"

DaemonClusterHooks daemonClusterHooks;

namespace {

// useLease: whether the group uses disk leases now, which a live change
// may have set apart from the configuration file; lease the durations this
// node runs, which it took from the group when it joined.
int settingsBlock(char* buf, uint64_t id, bool useLease, const LeaseTimes& lease,
                  const char* domain, const char* cipherList) {
  memset(buf, 0, SETTINGS_MAX);
  wr32(buf, uint32_t(id >> 32));
  wr32(buf + 4, uint32_t(id));
  wr32(buf + 8, uint32_t(useLease));
  wr32(buf + 12, 0);
  wr32(buf + 16, uint32_t(lease.leaseDuration));
  wr32(buf + 20, uint32_t(lease.recoveryWait));
  wr32(buf + 24, uint32_t(lease.dmsTimeout));
  int p = SETTINGS_FIXED;
  const int dl = int(strnlen(domain, REC_TEXT_MAX));
  memcpy(buf + p, domain, size_t(dl));
  p += dl + 1;
  const int cl = int(strnlen(cipherList, REC_TEXT_MAX));
  memcpy(buf + p, cipherList, size_t(cl));
  p += cl + 1;
  p += 1;  // UID domain: empty
  return pad4(p);
}

bool clusterKnown(const std::vector<ClusterRec>& clusters, uint64_t id) {
  for (const ClusterRec& cr : clusters)
    if (cr.id == id) return true;
  return false;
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

// ---- the leader's side

// The nodes of one join: the members first, then the joining nodes.
struct JoinList {
  std::vector<NodeAddr> nodes;
  int members = 0;
  int joining() const { return int(nodes.size()) - members; }
  bool isMember(NodeAddr a) const {
    return std::find(nodes.begin(), nodes.begin() + members, a) != nodes.begin() + members;
  }
};

// Phase 0 as it goes on the wire: the members are sent only the joining
// nodes' records and their clusters, the joining nodes all of them.
struct JoinPhase0 {
  GroupChange gc{};
  char settings[SETTINGS_MAX];
  uint32_t settingsLen = 0;
  std::vector<char> nodeRecs;  // every node's record, in list order
  int joinersFrom = 0;         // where the joining nodes' records begin
  // Each listed node's cluster once, from the last node to the first, so
  // that the joining nodes' clusters come first.
  std::vector<char> clusterRecs;
  int joinersClusterLen = 0;
};

// The answers to phase 0, in the order members, joining nodes.
struct JoinAnswers {
  std::vector<NodeAddr> order;
  std::vector<ZvcReply> replies;
  int result = 0;
};

// The members and the nodes to admit; a node holds a lease from its join on,
// so the leader watches every one of them from t0. Takes ccMutex.
JoinList collectJoin(ClusterConfiguration& cc, bool retry, TickTime t0) {
  JoinList list;
  ThMutexHolder c(&cc.ccMutex);
  for (NodeInfo* ni = cc.nodeList; ni != nullptr; ni = ni->next)
    if (ni->gpnStatus == NodeInfo::gpsJoined) {
      list.nodes.push_back(ni->naddr);
      if (ni != cc.myNodeInfoP && cc.leaseState != nullptr)
        cc.leaseState->startLeaseRecord(ni, t0, false);
    }
  list.members = int(list.nodes.size());
  for (NodeInfo* ni = cc.nodeList; ni != nullptr; ni = ni->next) {
    const bool joining =
        retry ? ni->gpnStatus == NodeInfo::gpsJoining
              : (ni->gpnTrans & NodeInfo::JoinWait) && ni->gpnStatus != NodeInfo::gpsJoined;
    if (!joining) continue;
    if (!retry) {
      ni->gpnTrans = NodeInfo::TransNone;
      ni->gpnStatus = NodeInfo::gpsJoining;
    }
    if (ni != cc.myNodeInfoP) {
      zvcNodeRecovered(&cc, ni->naddr);
      if (cc.leaseState != nullptr) cc.leaseState->startLeaseRecord(ni, t0, true);
    }
    list.nodes.push_back(ni->naddr);
  }
  return list;
}

// The head and the settings block. Caller holds gpdMutex.
void encodeJoinHead(ClusterConfiguration& cc, const JoinList& list, JoinPhase0* m) {
  m->gc.gid[0] = cc.gid[0];
  m->gc.gid[1] = cc.gid[1];
  m->gc.ballot = cc.electState.getWonGid();
  m->gc.seq = cc.pendingSeq;
  m->gc.quorumOverride = cc.quorumOverride;
  m->gc.phase = 0;
  m->gc.nSame = 0;
  m->gc.nChange = list.joining();
  char ciphers[REC_TEXT_MAX + 1];
  {
    ThMutexHolder s(&cc.secMutex);
    snprintf(ciphers, sizeof ciphers, "%s", cc.cipherList != nullptr ? cc.cipherList : "EMPTY");
  }
  const bool useLease =
      cc.leaseState != nullptr ? cc.leaseState->useDiskLease.load() : cfgValues.useDiskLease != 0;
  const LeaseTimes lease =
      cc.leaseState != nullptr
          ? cc.leaseState->t
          : deriveLeaseTimes(cfgValues.leaseDuration, cfgValues.leaseRecoveryWait,
                             cfgValues.leaseDMSTimeout, cfgValues.pingPeriod,
                             cfgValues.totalPingTimeout, cfgValues.minMissedPingTimeout,
                             cfgValues.maxMissedPingTimeout);
  if (cc.leaseState != nullptr)
    cc.leaseState->longestLease = std::max(cc.leaseState->longestLease, lease.leaseDuration);
  m->settingsLen =
      uint32_t(settingsBlock(m->settings, cc.clusterId, useLease, lease, cc.domain, ciphers));
}

// The node records and their clusters; a provisional node is given the
// lowest free node index, which the commit makes its address. Takes ccMutex.
void encodeJoinRecords(ClusterConfiguration& cc, const JoinList& list, JoinPhase0* m) {
  ThMutexHolder c(&cc.ccMutex);
  for (NodeInfo* ni = cc.nodeList; ni != nullptr; ni = ni->next) ni->newNaddr = NODE_NONE;
  std::vector<bool> taken(MAX_NODES);
  const int n = int(list.nodes.size());
  for (int i = 0; i < n; i++) {
    NodeInfo* ni = cc.addr2NodeInfo(list.nodes[size_t(i)]);
    LOGASSERT(ni != nullptr);
    NodeAddr a = ni->naddr;
    if (a.isProvisional()) {
      int free = 0;
      while (free < MAX_NODES && (cc.nodesPP[free] != nullptr || taken[size_t(free)])) free++;
      LOGASSERT(free < MAX_NODES);
      taken[size_t(free)] = true;
      a = (uint32_t(cc.clusterIndex) << 24) | uint32_t(free);
      ni->newNaddr = a;
    }
    uint32_t flags = 0;
    if (ni->manager) flags |= JNIF_MANAGER;
    if (ni->local) flags |= JNIF_LOCAL;
    if (ni->quorum) flags |= JNIF_QUORUM;
    if (ni->newNode) flags |= JNIF_NEW;
    if (i == list.members) m->joinersFrom = int(m->nodeRecs.size());
    const size_t at = m->nodeRecs.size();
    m->nodeRecs.resize(at + size_t(nodeRecSize(ni->getXAddrCount(), ni->name)));
    encodeNodeRec(m->nodeRecs.data() + at, ni, a, flags);
  }
  std::vector<uint64_t> written;
  for (int i = n - 1; i >= 0; i--) {
    const NodeInfo* ni = cc.addr2NodeInfo(list.nodes[size_t(i)]);
    const uint64_t id = ni->clusterId != 0 ? uint64_t(ni->clusterId) : cc.clusterId;
    if (std::find(written.begin(), written.end(), id) == written.end()) {
      written.push_back(id);
      // The cluster's record with its key; this cluster's own as it stands.
      const ClusterInfo* ci = cc.clusterInfoList.find(id);
      const int keyLen = ci != nullptr ? ci->keyLen : 0;
      const size_t at = m->clusterRecs.size();
      m->clusterRecs.resize(at + size_t(clusterRecMax(keyLen)));
      const int len = encodeClusterRec(
          m->clusterRecs.data() + at, id, ci != nullptr ? ci->tcpPort : cfgValues.zvcTcpPort,
          ci != nullptr && ci->name != nullptr ? ci->name : cc.clusterName, keyLen,
          ci != nullptr ? ci->key : nullptr);
      m->clusterRecs.resize(at + size_t(len));
    }
    if (i == list.members) m->joinersClusterLen = int(m->clusterRecs.size());
  }
}

// Phase 0 to the members, then to the joining nodes. Caller holds neither
// mutex.
JoinAnswers sendJoinPhase0(ClusterConfiguration& cc, const JoinList& list, const NodeAddr* dests,
                           JoinPhase0& m) {
  const uint32_t sv = zvcServiceVersion(CC_SERVICE, 1);
  std::vector<NodeAddr> members, joiners;
  for (size_t i = 1; i < list.nodes.size(); i++)
    (list.isMember(dests[i]) ? members : joiners).push_back(dests[i]);
  JoinAnswers a;
  a.order = members;
  a.order.insert(a.order.end(), joiners.begin(), joiners.end());
  a.replies.resize(a.order.size());
  if (!members.empty()) {
    uint32_t clusterLen = uint32_t(m.joinersClusterLen);
    uint32_t recLen = uint32_t(m.nodeRecs.size()) - uint32_t(m.joinersFrom);
    a.result |= zvcSendVa(&cc, sv, ccMsgGroupJoinPhase0, int(members.size()), members.data(),
                          a.replies.data(), nullptr, int(sizeof m.gc), &m.gc, 4, &m.settingsLen,
                          int(m.settingsLen), m.settings, 4, &clusterLen, int(clusterLen),
                          m.clusterRecs.data(), 4, &recLen, int(recLen),
                          m.nodeRecs.data() + m.joinersFrom, -1);
  }
  if (!joiners.empty()) {
    GroupChange gj = m.gc;
    gj.nSame = list.members;
    uint32_t clusterLen = uint32_t(m.clusterRecs.size());
    uint32_t recLen = uint32_t(m.nodeRecs.size());
    a.result |=
        zvcSendVa(&cc, sv, ccMsgGroupJoinPhase0, int(joiners.size()), joiners.data(),
                  a.replies.data() + members.size(), nullptr, int(sizeof gj), &gj, 4,
                  &m.settingsLen, int(m.settingsLen), m.settings, 4, &clusterLen, int(clusterLen),
                  m.clusterRecs.data(), 4, &recLen, int(recLen), m.nodeRecs.data(), -1);
  }
  return a;
}

// What the answers decide: the leader's lease, the joining nodes that
// failed, and whether the join goes on. Caller holds gpdMutex.
Errno judgeJoinPhase0(ClusterConfiguration& cc, const JoinAnswers& a, TickTime t0) {
  const int n = int(a.order.size());
  if (cc.leaseState != nullptr && !minQ) {
    // Each quorum node that answered vouches for the leader as of t0 (the
    // tiebreaker disks vouch for it in disk-quorum mode).
    std::vector<NodeInfo*> answered;
    {
      ThMutexHolder c(&cc.ccMutex);
      for (int i = 0; i < n; i++) {
        NodeInfo* ni = cc.addr2NodeInfo(a.order[size_t(i)]);
        if (ni != nullptr && ni != cc.myNodeInfoP && ni->quorum && !ni->newNode &&
            a.replies[size_t(i)].status == zvc_success)
          answered.push_back(ni);
      }
    }
    cc.leaseState->updateRenewalList(answered, t0, TickTime::now());
  }
  Errno rc = E_OK;
  bool joinerFailed = false;
  if (a.result != 0) {
    int count = 1;
    ThMutexHolder c(&cc.ccMutex);
    for (int i = 0; i < n; i++) {
      const ZvcReply& r = a.replies[size_t(i)];
      NodeInfo* ni = cc.addr2NodeInfo(a.order[size_t(i)]);
      // A joining node that failed, or answered with an error other than
      // being there already, took no part in phase 0: its join ends. Busy
      // and ballot answers end the whole protocol below.
      const bool taken = r.status == zvc_success ||
                         (r.status == zvc_handler_error &&
                          (r.error == E_EXIST || r.error == E_BUSY || r.error == E_NOT_LEADER));
      if (!taken && ni != nullptr && ni->gpnStatus == NodeInfo::gpsJoining) {
        ni->status = NodeStatus::NodeFailed;
        ni->gpnTrans = NodeInfo::LeaveWait;
        joinerFailed = true;
      }
      if (ni != nullptr && ((r.status == zvc_success && ni->quorum && !ni->newNode) ||
                            r.status == zvc_handler_error))
        count++;
    }
    if ((a.result & 0xFFFF) != 0 && count < cc.quorumNeeded() && !minQ) rc = E_NO_QUORUM;
  }
  if (rc == E_OK && a.result >= 0x10000) {
    bool already = false, busy = false;
    for (int i = 0; i < n && rc == E_OK; i++) {
      const ZvcReply& r = a.replies[size_t(i)];
      if (r.status == zvc_success) continue;
      if (r.error == E_EXIST)
        already = true;
      else if (r.error == E_BUSY)
        busy = true;
      else if (r.error == E_NOT_LEADER)
        rc = E_NOT_LEADER;
    }
    if (rc == E_OK && busy && !already) rc = E_BUSY;
  }
  // The members hold the failed node as joining since phase 0: the commit
  // would make it a member of theirs. The join ends instead, and the next
  // protocol, with the same sequence number, cancels it on the members; the
  // other joining nodes join again without it.
  if (rc == E_OK && joinerFailed) rc = E_NODE_FAILED;
  return rc;
}

// Phase 1 to this node first: it commits the new addresses here, so the
// send to the others already uses them. Caller holds neither mutex.
Errno commitJoin(ClusterConfiguration& cc, NodeAddr* dests, int n, const GroupChange& gc,
                 uint32_t leaseFlag) {
  const uint32_t sv = zvcServiceVersion(CC_SERVICE, 1);
  GroupChange g1 = gc;
  g1.phase = 1;
  g1.nChange = 0;
  ZvcReply self;
  const int r1 = zvcSendVa(&cc, sv, ccMsgGroupJoinPhaseN, 1, dests, &self, nullptr, int(sizeof g1),
                           &g1, 4, &leaseFlag, -1);
  Errno rc = CheckGroupChangeReplies(r1, 1, &self);
  zvcFreeReplyData(1, &self);
  if (rc != E_OK || n <= 1) return rc;
  // This node's commit is done once its handler lets go of gpdMutex.
  cc.gpdMutex.acquire();
  cc.gpdMutex.release();
  for (int i = 1; i < n; i++) {
    NodeInfo* ni = cc.addr2NodeInfo(dests[i]);
    if (ni != nullptr) dests[i] = ni->naddr;
  }
  std::vector<ZvcReply> r(static_cast<size_t>(n - 1));
  const int rn = zvcSendVa(&cc, sv, ccMsgGroupJoinPhaseN, n - 1, dests + 1, r.data(), nullptr,
                           int(sizeof g1), &g1, 4, &leaseFlag, -1);
  rc = CheckGroupChangeReplies(rn, n - 1, r.data());
  zvcFreeReplyData(n - 1, r.data());
  return rc;
}

}  // namespace

// Caller holds gpdMutex; held again on return.
Errno ClusterConfiguration::RunJoinProtocol(int, int, bool retry) {
  AllocPathScope counted(AllocPath::Join);
  const TickTime t0 = TickTime::now();
  const JoinList list = collectJoin(*this, retry, t0);
  if (list.joining() <= 0) return E_OK;
  if (!retry) {
    gpdStatus = gpdJoin;
    phase = 0;
  }
  const int n = int(list.nodes.size());
  // The leader is always a member or joining, so it is in the list.
  std::unique_ptr<NodeAddr[]> dests(makeDestList(n, list.nodes.data(), myAddr));
  JoinPhase0 m;
  encodeJoinHead(*this, list, &m);
  gpdMutex.release();
  encodeJoinRecords(*this, list, &m);
  JoinAnswers answers = sendJoinPhase0(*this, list, dests.get(), m);
  gpdMutex.acquire();
  Errno rc = judgeJoinPhase0(*this, answers, t0);
  zvcFreeReplyData(int(answers.replies.size()), answers.replies.data());
  if (rc != E_OK) return rc;
  const std::vector<NodeAddr> joining(list.nodes.begin() + list.members, list.nodes.end());
  const uint32_t leaseFlag = grantJoinLeasesM(this, joining);
  gpdMutex.release();
  rc = commitJoin(*this, dests.get(), n, m.gc, leaseFlag);
  gpdMutex.acquire();
  return rc;
}

Errno ClusterConfiguration::CCHandleGroupJoinPhase0(RpcContext* ctx, char* data) {
  ClusterConfiguration* cc = static_cast<ClusterConfiguration*>(ctx->ccP);
  if (cc == nullptr) return E_CANCELED;
  const bool swap = ctx->nodeChar.swap != 0;
  const int len = int(ctx->hdr.msg_len);
  if (data == nullptr || len < int(sizeof(GroupChange)) + 4)
    return zvcRefuse(ctx, "short join message");
  GroupChange gc;
  memcpy(&gc, data, sizeof gc);
  if (swap) cnvGroupChange(&gc);
  // Only phase 0 carries the records the later steps work on.
  if (gc.phase != 0) return zvcRefuse(ctx, "join phase");
  int p = int(sizeof gc);
  int lens[3];
  char* pieces[3];
  for (int k = 0; k < 3; k++) {
    if (len - p < 4) return zvcRefuse(ctx, "join message lengths");
    const uint32_t l = sw32(rd32(data + p), swap);
    p += 4;
    if (l > uint32_t(len - p)) return zvcRefuse(ctx, "join message lengths");
    lens[k] = int(l);
    pieces[k] = data + p;
    p += int(l);
  }
  return cc->handleGroupJoin(ctx, &gc, 0, lens[0], pieces[0], lens[1], pieces[1], lens[2],
                             pieces[2]);
}

Errno ClusterConfiguration::CCHandleGroupJoinPhaseN(RpcContext* ctx, char* data) {
  ClusterConfiguration* cc = static_cast<ClusterConfiguration*>(ctx->ccP);
  if (cc == nullptr) return E_CANCELED;
  if (data == nullptr || int(ctx->hdr.msg_len) < int(sizeof(GroupChange)) + 4)
    return zvcRefuse(ctx, "short join message");
  GroupChange gc;
  memcpy(&gc, data, sizeof gc);
  if (ctx->nodeChar.swap) cnvGroupChange(&gc);
  if (gc.phase != 1) return zvcRefuse(ctx, "join phase");
  const uint32_t lease = rd32(data + sizeof gc) != 0 ? 1 : 0;
  return cc->handleGroupJoin(ctx, &gc, lease, 0, nullptr, 0, nullptr, 0, nullptr);
}

// ---- a member's side

namespace {

// Phase 0 as a member takes it apart, every record checked before anything
// changes.
struct JoinPayload {
  const char* settings = nullptr;
  int settingsLen = 0;
  uint64_t groupId = 0;
  int32_t leaseUse = 0, leaseLen = 0, leaseWait = 0, leaseDms = 0;
  std::vector<ClusterRec> clusters;
  std::vector<NodeRec> recs;
};

// The settings block: the group's id and lease settings.
Errno decodeJoinSettings(ClusterConfiguration& cc, RpcContext* ctx, const char* p, int len,
                         JoinPayload* out) {
  if (len < SETTINGS_FIXED) return zvcRefuse(ctx, "join settings block");
  const bool swap = ctx->nodeChar.swap != 0;
  out->settings = p;
  out->settingsLen = len;
  out->leaseUse = int32_t(sw32(rd32(p + 8), swap));
  out->leaseLen = int32_t(sw32(rd32(p + 16), swap));
  out->leaseWait = int32_t(sw32(rd32(p + 20), swap));
  out->leaseDms = int32_t(sw32(rd32(p + 24), swap));
  if (out->leaseLen < 1 || out->leaseLen > 1800 || out->leaseWait < 1 || out->leaseWait > 1800 ||
      out->leaseDms < -1 || out->leaseDms > 1800)
    return zvcRefuse(ctx, "join lease settings");
  const uint64_t groupId = (uint64_t(sw32(rd32(p), swap)) << 32) | sw32(rd32(p + 4), swap);
  out->groupId = groupId;
  // The local cluster's group is this cluster's; a remote cluster's group
  // is of another cluster, and once known always the same one.
  const uint64_t myClusterId = myClusterCfg != nullptr ? myClusterCfg->clusterId : cc.clusterId;
  if (cc.isLocal() ? groupId != cc.clusterId
                   : groupId == myClusterId || groupId == 0 ||
                         (cc.clusterId != 0 && groupId != cc.clusterId))
    return zvcRefuse(ctx, "join from another cluster", E_CONFIG_INVALID);
  return E_OK;
}

// The node records, each of the group's cluster or of a cluster the message
// names.
Errno decodeJoinNodes(RpcContext* ctx, const GroupChange& gc, const char* p, int len,
                      JoinPayload* out) {
  const bool swap = ctx->nodeChar.swap != 0;
  const int nTotal = groupChangeCount(gc);
  if (nTotal <= 0) return zvcRefuse(ctx, "join counts");
  out->recs.resize(size_t(nTotal));
  // Each index and each address is given to one node only.
  std::vector<bool> indexTaken(MAX_NODES);
  std::vector<uint32_t> addrs;
  int off = 0;
  for (int i = 0; i < nTotal; i++) {
    NodeRec& r = out->recs[size_t(i)];
    int n;
    if (decodeNodeRec(p + off, len - off, swap, &r, &n) != E_OK)
      return zvcRefuse(ctx, "node record");
    off += n;
    if (ctx->nodeChar.clusterIndex >= 0) r.f.addr = setciAddr(r.f.addr, ctx->nodeChar.clusterIndex);
    const NodeAddr a = r.f.addr;
    if (a.isSpecial() || a.isProvisional() || (a & 0xFFFFFFu) >= MAX_NODES)
      return zvcRefuse(ctx, "node record address");
    if (indexTaken[a & 0xFFFFFFu]) return zvcRefuse(ctx, "two node records with one index");
    indexTaken[a & 0xFFFFFFu] = true;
    addrs.push_back(r.f.iaddr);
    // A node of the group's own list carries the group's id; any other
    // node is of a cluster that this message or the group names.
    const uint64_t nodeId = (uint64_t(r.f.idHigh) << 32) | r.f.idLow;
    if ((r.f.flags & JNIF_LOCAL) ? nodeId != out->groupId
                                 : nodeId == out->groupId || !clusterKnown(out->clusters, nodeId))
      return zvcRefuse(ctx, "node of another cluster", E_CONFIG_INVALID);
  }
  std::sort(addrs.begin(), addrs.end());
  if (std::adjacent_find(addrs.begin(), addrs.end()) != addrs.end())
    return zvcRefuse(ctx, "two node records with one address");
  return E_OK;
}

Errno decodeJoinPayload(ClusterConfiguration& cc, RpcContext* ctx, const GroupChange& gc, int l1,
                        char* p1, int l2, char* p2, int l3, char* p3, JoinPayload* out) {
  if (Errno rc = decodeJoinSettings(cc, ctx, p1, l1, out)) return rc;
  for (int p = 0; p < l2;) {
    ClusterRec cr;
    int n;
    if (decodeClusterRec(p2 + p, l2 - p, ctx->nodeChar.swap != 0, &cr, &n) != E_OK)
      return zvcRefuse(ctx, "cluster record");
    p += n;
    out->clusters.push_back(cr);
  }
  return decodeJoinNodes(ctx, gc, p3, l3, out);
}

// A joining node takes the group's cipher list and lease settings. Caller
// holds gpdMutex.
void takeGroupSettingsM(ClusterConfiguration& cc, const JoinPayload& j) {
  if (cc.joined) return;
  if (cc.authIsRequired()) {
    // The group's cipher list: the text after the domain, within the block.
    const char* end = j.settings + j.settingsLen;
    const char* dom = j.settings + SETTINGS_FIXED;
    const char* ciphers = static_cast<const char*>(memchr(dom, 0, size_t(end - dom)));
    if (ciphers != nullptr && ++ciphers < end && memchr(ciphers, 0, size_t(end - ciphers)) &&
        cc.takeGroupCipherList(ciphers) != E_OK)
      logShutdownCalled(1, __FILE__, __LINE__, E_SEC_CONFIG, 0, 0);
  }
  if (cc.leaseState != nullptr) {
    // Its first lease counts from the first message of its join.
    MyLeaseState* ls = cc.leaseState;
    if (ls->joinLeaseTime == TickTime()) ls->joinLeaseTime = TickTime::now();
    ls->setLeaseCfg(j.leaseUse != 0, j.leaseLen, j.leaseWait, j.leaseDms);
    ls->longestLease = ls->t.leaseDuration;
    cc.leaseDuration = ls->t.leaseDuration;
  }
}

// Whether the table has a free slot for every node of the records that it
// does not know yet. Caller holds ccMutex.
bool roomForJoinNodesM(ClusterConfiguration& cc, const JoinPayload& j) {
  int unknown = 0;
  for (const NodeRec& r : j.recs)
    if (cc.findIpAddr_m(IpAddr(r.f.iaddr)) == NODE_NONE) unknown++;
  if (unknown == 0) return true;
  int free = 0;
  for (int k = 0; k < MAX_NODES && free < unknown; k++)
    if (cc.newNodesPP[k] == nullptr) free++;
  return free >= unknown && cc.nNodes + unknown <= MAX_NODES;
}

// Whether the indexes the records give out can be had: one held by another
// node moves only when that node is out of the group. Caller holds ccMutex.
bool joinRecordsPlaceableM(ClusterConfiguration& cc, const JoinPayload& j) {
  for (const NodeRec& r : j.recs) {
    const NodeInfo* holder = cc.nodesPP[r.f.addr & 0xFFFFFFu];
    if (holder != nullptr && holder->iaddr.addr != r.f.iaddr &&
        (holder == cc.myNodeInfoP || holder->status == NodeUp ||
         holder->status == NodeStatus::NodeFailed))
      return false;
  }
  return true;
}

// Moves the nodes that hold the records' indexes, or that have another
// index than their record gives, to provisional slots. Caller holds ccMutex
// and has checked joinRecordsPlaceableM.
void placeJoinRecordsM(ClusterConfiguration& cc, const JoinPayload& j) {
  for (NodeInfo* ni = cc.nodeList; ni != nullptr; ni = ni->next) ni->newNaddr = NODE_NONE;
  for (const NodeRec& r : j.recs) {
    NodeInfo* holder = cc.nodesPP[r.f.addr & 0xFFFFFFu];
    if (holder != nullptr && holder->iaddr.addr != r.f.iaddr) toProvisionalM(&cc, holder);
    const NodeAddr cur = cc.findIpAddr_m(IpAddr(r.f.iaddr));
    NodeInfo* same = cur != NODE_NONE ? cc.addr2NodeInfo(cur) : nullptr;
    if (same != nullptr && !same->naddr.isProvisional() && same->naddr != r.f.addr)
      toProvisionalM(&cc, same);
  }
}

// Why the join's records cannot be taken, or nullptr. Caller holds ccMutex.
const char* joinRecordsRefusalM(ClusterConfiguration& cc, const JoinPayload& j, Errno* err) {
  if (!roomForJoinNodesM(cc, j)) {
    *err = E_NOMEM;
    return "no room for the join's nodes";
  }
  if (!joinRecordsPlaceableM(cc, j)) {
    *err = E_INVAL;
    return "node index held by a live node";
  }
  return nullptr;
}

// The record of a node this configuration does not know yet.
NodeInfo* addJoinNodeM(ClusterConfiguration& cc, const NodeRec& r) {
  const IpAddr ip(r.f.iaddr);
  const uint64_t nodeId = (uint64_t(r.f.idHigh) << 32) | r.f.idLow;
  if (!(cc.isLocal() && (r.f.flags & JNIF_LOCAL))) {
    const ClusterInfo* ci = cc.clusterInfoList.find(nodeId);
    if (cc.addForeignNodeM(ip, ci != nullptr ? ci->tcpPort : cfgValues.zvcTcpPort,
                           cc.isLocal() ? 0 : r.f.flags, nodeId, r.name) != E_OK)
      logShutdownCalled(1, __FILE__, __LINE__, E_NOMEM, 0, 0);
  } else {
    TmpNodeInfo t;
    t.iaddr = ip;
    t.tcpPort = cfgValues.zvcTcpPort;
    t.local = 1;
    t.newNode = (r.f.flags & JNIF_NEW) ? 1 : 0;
    t.manager = (r.f.flags & JNIF_MANAGER) ? 1 : 0;
    t.quorum = t.contactNode = (r.f.flags & JNIF_QUORUM) ? 1 : 0;
    t.nodeNumber = r.f.nodeNumber;
    memcpy(t.name, r.name, sizeof t.name);
    t.clusterId = cc.clusterId;
    if (cc.mergeNodeInfoM(&t) != E_OK) logShutdownCalled(1, __FILE__, __LINE__, E_NOMEM, 0, 0);
  }
  return cc.addr2NodeInfo(cc.findIpAddr_m(ip));
}

// The records merged into this configuration's, with the addresses the
// commit gives them; list gets each node's present address, and *joining
// whether this node is among the joining ones. Caller holds ccMutex.
void mergeJoinRecordsM(ClusterConfiguration& cc, const JoinPayload& j, const GroupChange& gc,
                       std::vector<NodeAddr>* list, bool* joining) {
  const int n = int(j.recs.size());
  list->resize(size_t(n));
  for (int i = 0; i < n; i++) {
    const NodeRec& r = j.recs[size_t(i)];
    const IpAddr ip(r.f.iaddr);
    if (ip == llc_my_addr && i >= gc.nSame) *joining = true;
    const NodeAddr cur = cc.findIpAddr_m(ip);
    const uint64_t nodeId = (uint64_t(r.f.idHigh) << 32) | r.f.idLow;
    const bool localRec = cc.isLocal() && (r.f.flags & JNIF_LOCAL);
    NodeInfo* ni = cur != NODE_NONE ? cc.addr2NodeInfo(cur) : addJoinNodeM(cc, r);
    LOGASSERT(ni != nullptr);
    ni->newNaddr = r.f.addr;
    (*list)[size_t(i)] = ni->naddr;
    if (r.f.incarnation != 0) llc_clean_oldconn(ni->naddr, r.f.incarnation);
    // A node of this cluster's list is never taken for another cluster's.
    if (localRec || !ni->local || !cc.isLocal())
      cc.updateNodeInfoM(ni, nodeId, r.f.nodeNumber, r.name, r.xaddrs, r.f.nX);
    if (!cc.isLocal()) {
      ni->manager = (r.f.flags & JNIF_MANAGER) ? 1 : 0;
      ni->local = (r.f.flags & JNIF_LOCAL) ? 1 : 0;
      ni->quorum = (r.f.flags & JNIF_QUORUM) ? 1 : 0;
    }
  }
}

// A test's watch of one joining node (rcvWatchedNode, its IP address):
// this member, joined already, commits that node's join only once a
// request of the node came before the commit, as a member slower than the
// joiner does; at most two minutes.
void waitForWatchedJoiner(ClusterConfiguration& cc) {
  const uint32_t watched = rcvWatchedNode.load();
  if (watched == 0 || !cc.joined) return;
  {
    ThMutexHolder c(&cc.ccMutex);
    bool joining = false;
    for (const NodeInfo* ni = cc.nodeList; ni != nullptr && !joining; ni = ni->next)
      joining = ni->gpnStatus == NodeInfo::gpsJoining && uint32_t(ni->iaddr) == watched;
    if (!joining) return;
  }
  for (int tick = 0; tick < 12000 && rcvWatchedNotUp.load() == 0; tick++) usleep(10000);
}

}  // namespace

Errno ClusterConfiguration::handleGroupJoin(RpcContext* ctx, GroupChange* gc, uint32_t leaseFlag,
                                            int l1, char* p1, int l2, char* p2, int l3, char* p3) {
  const NodeAddr sender = ctx->hdr.sender_addr;
  // Records are checked before the gate is passed, so a bad message changes
  // nothing and holds no one up.
  JoinPayload j;
  if (gc->phase == 0)
    if (Errno rc = decodeJoinPayload(*this, ctx, *gc, l1, p1, l2, p2, l3, p3, &j)) return rc;
  // The sender first: a recovery still in its second phase holds the
  // leader's join off a little, and no one else's.
  if (Errno refused = refuseUnlessBallotLeader(*this, ctx, gc->ballot)) return refused;
  if (gc->phase == 0 && joined && WaitForPreviousRecoveryPhase(this) != E_OK) return E_BUSY;
  Errno rc = gpdMsgHandlerBegin(sender, gc->ballot, gc->phase);
  if (rc != E_OK) return rc;
  if (gc->quorumOverride != 0) quorumOverride = gc->quorumOverride;

  if (gc->phase == 1) {
    waitForWatchedJoiner(*this);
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
    // Requests of the nodes that joined, held until the commit, go on now.
    llc_reprocess_early_messages();
    return E_OK;
  }

  std::vector<NodeAddr> list;
  bool joining = false;
  gpdMutex.acquire();
  // Every refusal comes before the first change. The join holds gpdMutex
  // throughout, which keeps other joins and commits out.
  Errno refusedWith = E_OK;
  ccMutex.acquire();
  const char* refusal = joinRecordsRefusalM(*this, j, &refusedWith);
  ccMutex.release();
  if (refusal != nullptr) {
    gpdMutex.release();
    gpdMsgHandlerEnd(false);
    return zvcRefuse(ctx, refusal, refusedWith);
  }
  takeGroupSettingsM(*this, j);
  ccMutex.acquire();
  // A foreign node's connection may have taken a free slot meanwhile.
  if ((refusal = joinRecordsRefusalM(*this, j, &refusedWith)) != nullptr) {
    ccMutex.release();
    gpdMutex.release();
    gpdMsgHandlerEnd(false);
    return zvcRefuse(ctx, refusal, refusedWith);
  }
  if (!joined && !isLocal()) clusterId = j.groupId;
  for (const ClusterRec& cr : j.clusters)
    if (addClusterInfoM(cr.name, cr.id, cr.port, cr.keyLen, cr.key) != E_OK)
      logShutdownCalled(1, __FILE__, __LINE__, E_NOMEM, 0, 0);
  placeJoinRecordsM(*this, j);
  commitAddrsM();
  mergeJoinRecordsM(*this, j, *gc, &list, &joining);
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
  if (rc == E_OK && seq == gc->seq) rc = E_EXIST;
  gpdMutex.release();
  gpdMsgHandlerEnd(false);
  if (rc != E_OK) return rc;
  zvcSendReplyVa(ctx, nullptr, -1);
  return E_OK;
}

// Caller holds gpdMutex.
void ClusterConfiguration::JoinFinalM(RpcContext* ctx, GroupChange* gc, uint32_t leaseFlag) {
  bool joiningHere = false;
  std::vector<NodeAddr> joiners;
  {
    ThMutexHolder c(&ccMutex);
    commitAddrsM();
    for (NodeInfo* ni = nodeList; ni != nullptr; ni = ni->next) {
      if (ni->gpnStatus == NodeInfo::gpsJoining) {
        joiners.push_back(ni->naddr.get());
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
               daemonClusterHooks.serverReady != nullptr) {
      ClusterReadyArg* arg = static_cast<ClusterReadyArg*>(malloc(sizeof(ClusterReadyArg)));
      if (arg == nullptr) logShutdownCalled(1, __FILE__, __LINE__, E_NOMEM, 0, 0);
      *arg = ClusterReadyArg{this, uint32_t(ctx->hdr.sender_addr)};
      startClusterThread(ThNameStartServerReady, daemonClusterHooks.serverReady, arg);
    }
  }
  // The probe waits on this condition for its admission.
  gpdMsgHandlerCond.broadcast(0);
  if (nsdClusterHooks.nodesJoined != nullptr && isLocal() && !joiners.empty())
    nsdClusterHooks.nodesJoined(this, joiners.data(), int(joiners.size()));
  if (daemonClusterHooks.groupChanged != nullptr) daemonClusterHooks.groupChanged(this);
}
