// The cluster probe: a node outside a group pings the quorum nodes, asks
// each reachable one whether a group exists and who leads it, and either
// gets itself admitted by the leader or, as the best electable candidate,
// runs the election. The receiver's side answers from its group state.
//
// The probe holds gpdMutex while it looks at the group state and releases it
// around every send, wait and election; ccMutex only while building tables.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cluster/CCMsgs.h"
#include "cfgmgr/cluster/ClusterMgmt.h"
#include "cfgmgr/cluster/Pinger.h"
#include "classes/basic/Catalog.h"
#include "classes/basic/Console.h"
#include "classes/zvcomm/LlcAddrs.h"
#include "classes/zvcomm/MsgTable.h"
#include "classes/zvcomm/RpcContext.h"
#include "classes/zvcomm/ZvcRpc.h"
#include "logger/ErrorLog.h"
#include "tasking/config/ConfigKeys.h"
#include "tasking/threads/Thread.h"

namespace {

constexpr uint8_t PROBE_FLAG_CHECK = 1;
constexpr uint16_t PROBE_ELECTABLE = 1, PROBE_JOINED = 2;

enum EntryState : uint8_t { NotPinged = 0, Reachable = 253, ProbeSent = 254, ProbeAnswered = 255 };

struct Candidate {
  NodeInfo* ni;
  uint8_t state;  // the ping pass it was pinged in, or an EntryState
};

bool definitive(Errno e) {
  return e == E_OK || e == E_NO_QUORUM || e == E_CONN_QUORUM_LOSS || e == E_CONN_DEADLINE ||
         e == E_NOT_LEADER;
}

// Waits up to ms on the group condition, which the join's commit wakes.
void pause(ClusterConfiguration* cc, unsigned ms, const char* why) {
  HiResTime t(ms / 1000, (ms % 1000) * 1000000u);
  cc->gpdMsgHandlerCond.waitTimed(0, why, &t);
}

// What one probe run keeps across its attempts.
struct ProbeRun {
  bool candidate = false;  // this node may be elected
  bool member = false;     // it probes because it lost its leader
  NodeAddr lostLeader;
  int pingPasses = 1;
  char myRec[clusterRecMax(0)];
  int recLen = 0;
  Errno refusalTold = 0;  // the cause the join-rejection message last named
};

// One attempt: the quorum nodes and what they answered.
struct ProbeAttempt {
  std::vector<Candidate> table;
  NodeArray responders;
  bool best = false, success = false, joinedResponder = false, anyDefinitive = false;
  bool leaderAnswered = false;
  int severity = 0;
  Errno lastResult = 0;  // of the entry probed last
  bool lastNamedLeader = false;
};

// The quorum nodes to probe: the group's members when this node lost its
// leader. Takes ccMutex.
std::vector<Candidate> collectCandidates(ClusterConfiguration& cc, bool member) {
  std::vector<Candidate> table;
  ThMutexHolder c(&cc.ccMutex);
  for (NodeInfo* ni = cc.nodeList; ni != nullptr; ni = ni->next)
    if (ni != cc.myNodeInfoP && ni->quorum && !ni->newNode && ni->local &&
        (!member || ni->gpnStatus == NodeInfo::gpsJoined))
      table.push_back(Candidate{ni, NotPinged});
  return table;
}

// Ping passes until every entry answered or the passes are done; each
// waits half a second at most. Caller holds gpdMutex, released while it
// waits.
void pingCandidates(ClusterConfiguration& cc, std::vector<Candidate>& table, int passes) {
  if (pingerP == nullptr) {
    for (Candidate& c : table) c.state = Reachable;
    return;
  }
  for (int pass = 1; pass <= passes; pass++) {
    int pinged = 0;
    for (Candidate& c : table)
      if (c.state < pass && pingerP->send(c.ni->iaddr) == 0) {
        c.state = uint8_t(pass);
        pinged++;
      }
    if (pinged == 0) return;
    cc.gpdMutex.release();
    bool all = false;
    for (int step = 0; step < 50 && !all; step++) {
      all = true;
      for (Candidate& c : table)
        if (c.state != Reachable && !pingerP->receive(c.ni->iaddr)) all = false;
      if (!all) {
        HiResTime t(0u, 10000000u);
        ThMutexHolder h(&cc.gpdMutex);
        cc.gpdMsgHandlerCond.waitTimed(0, "waiting for ProbeCluster ping response", &t);
      }
    }
    cc.gpdMutex.acquire();
    bool done = true;
    for (Candidate& c : table) {
      if (c.state == Reachable) continue;
      if (pingerP->receive(c.ni->iaddr))
        c.state = Reachable;
      else
        done = false;
    }
    if (done) return;
  }
}

// The address of ni this node reaches it by.
IpAddr usedAddr(ClusterConfiguration& cc, const NodeInfo* ni) {
  IpAddr xs[MAX_XADDRS];
  const int n = ni->copyXAddrs(xs);
  IpAddr local, remote;
  LlcDestNode d{ni->iaddr, xs, n, ni->clusterId == cc.clusterId, cc.clusterName};
  llc_pick_dest_addr(d, &local, &remote);
  return remote;
}

// The probe request to ni: the group id this node holds, the address it
// reaches ni by, its extra addresses, the length of its cluster record and
// its node number; the request's length. Caller holds gpdMutex.
int encodeProbe(ClusterConfiguration& cc, const NodeInfo* ni, int recLen, char* req) {
  memset(req, 0, size_t(PROBE_FIXED + 4 * MAX_XADDRS));
  wr32(req, cc.gid[0]);
  wr32(req + 4, cc.gid[1]);
  const IpAddr used = usedAddr(cc, ni);
  memcpy(req + 8, &used.addr, 4);
  const int nX = cc.myNodeInfoP->getXAddrCount();
  req[12] = char(nX);
  req[13] = char(ni->xaddrsKnown ? 0 : PROBE_FLAG_CHECK);
  const uint16_t cl = uint16_t(recLen);
  memcpy(req + 14, &cl, 2);
  wr32(req + 16, uint32_t(MyNodeNumber));
  for (int k = 0; k < nX; k++)
    memcpy(req + PROBE_FIXED + 4 * k, &cc.myNodeInfoP->xaddrs[k].addr, 4);
  return PROBE_FIXED + 4 * nX;
}

// A leader that a reply names is probed next: it joins the table when it
// is not in it, and moves to just after entry i.
void probeNamedLeaderNext(ClusterConfiguration& cc, std::vector<Candidate>& table, size_t i,
                          IpAddr leader) {
  const NodeAddr la = cc.findIpAddr_m(leader);
  NodeInfo* lni = la != NODE_NONE ? cc.addr2NodeInfo(la) : nullptr;
  if (lni == nullptr || lni == cc.myNodeInfoP) return;
  size_t k = 0;
  while (k < table.size() && table[k].ni != lni) k++;
  if (k == table.size())
    table.push_back(Candidate{lni, Reachable});
  else if (table[k].state != ProbeAnswered && table[k].state != ProbeSent)
    table[k].state = Reachable;
  if (k > i + 1 && table[k].state == Reachable) std::swap(table[i + 1], table[k]);
}

// The responder's extra addresses from its reply. Asked to check the pair,
// it is reconnected when the pair this node would pick now is another than
// the one it used. Caller holds gpdMutex.
void takeResponderAddrs(ClusterConfiguration& cc, NodeInfo* ni, const ProbeReply& pr, bool checked,
                        IpAddr used) {
  ThMutexHolder c(&cc.ccMutex);
  ni->setXAddrs(pr.xaddrs, pr.nX);
  if (checked && usedAddr(cc, ni) != used) cc.markNodeFailedAndAbortRPCsM(ni);
}

// Probes entry i and takes in its answer. Caller holds gpdMutex, released
// around the send.
void probeOne(ClusterConfiguration& cc, const ProbeRun& run, ProbeAttempt& at, size_t i) {
  NodeInfo* const ni = at.table[i].ni;
  at.table[i].state = ProbeSent;
  char req[PROBE_FIXED + 4 * MAX_XADDRS];
  const int reqLen = encodeProbe(cc, ni, run.recLen, req);
  const bool checked = (req[13] & PROBE_FLAG_CHECK) != 0;
  IpAddr used;
  memcpy(&used.addr, req + 8, 4);
  NodeAddr dest = ni->naddr;
  cc.gpdMutex.release();
  HiResTime limit(uint32_t(cfgValues.sendTimeout > 0 ? cfgValues.sendTimeout : 10), 0u);
  ZvcReply r;
  const int sent = zvcSendVa(&cc, zvcServiceVersion(CC_SERVICE, 1), ccMsgProbeCluster, 1, &dest, &r,
                             &limit, reqLen, req, run.recLen, run.myRec,
                             int(strlen(cc.myNodeInfoP->name) + 1), cc.myNodeInfoP->name, -1);
  cc.gpdMutex.acquire();
  ProbeReply pr;
  Errno result;
  const bool answered = r.status == zvc_success;
  if (answered) {
    if (!decodeProbeReply(r, &pr))
      pr.result = zvcRefuseReply(dest, CC_SERVICE, ccMsgProbeCluster, "short probe reply",
                                 r.replyLen, E_CONFIG_INVALID);
    result = pr.result;
    ni->probePending = (pr.flags & PROBE_ELECTABLE) ? 0 : 1;
    if (pr.flags & PROBE_JOINED) at.joinedResponder = true;
    takeResponderAddrs(cc, ni, pr, checked, used);
  } else {
    result = r.error != 0 ? r.error : (sent != 0 ? Errno(233) : Errno(0));
  }
  zvcFreeReplyData(1, &r);
  at.table[i].state = ProbeAnswered;
  at.lastResult = result;
  at.lastNamedLeader = answered && pr.leader.addr != 0xFFFFFFFFu;
  if (at.lastNamedLeader) probeNamedLeaderNext(cc, at.table, i, pr.leader);
  if (definitive(result)) {
    at.anyDefinitive = true;
    if (result == 0 && ni->naddr == run.lostLeader) at.leaderAnswered = true;
    if (result == 0) at.success = true;
    if (result == E_CONN_DEADLINE) at.joinedResponder = true;
    if (run.candidate && (!cc.joined || result == 0)) at.responders.add(ni->naddr);
    if (!ni->probePending && ni->nodeNumber < MyNodeNumber && answered) at.best = false;
  } else if (int s = probeRetrySeverity(result); s > at.severity) {
    at.severity = s;
    cc.probeError = result;
  }
}

// Probes every reachable entry, and each leader an answer names next.
void probeCandidates(ClusterConfiguration& cc, const ProbeRun& run, ProbeAttempt& at) {
  for (size_t i = 0; i < at.table.size(); i++) {
    if (at.table[i].state != Reachable) {
      if (pingerP != nullptr) pingerP->cancel(at.table[i].ni->iaddr);
      continue;
    }
    probeOne(cc, run, at, i);
    // An address check that failed: the pair is known now, probed again.
    if (at.lastResult == E_AGAIN && !at.lastNamedLeader) probeOne(cc, run, at, i);
  }
}

// Waits in steps of ms while more holds, at most steps times.
template <typename Pred>
void pauseWhile(ClusterConfiguration& cc, unsigned steps, unsigned ms, const char* why, Pred more) {
  for (unsigned w = 0; w < steps && more(); w++) pause(&cc, ms, why);
}

// Runs the election outside gpdMutex; whether this node now leads.
bool electHere(ClusterConfiguration& cc, NodeArray& responders) {
  cc.gpdMutex.release();
  const Errno e = cc.RunElection(responders);
  cc.gpdMutex.acquire();
  return e == E_OK && cc.iAmGroupLeader;
}

}  // namespace

void ClusterConfiguration::ProbeCluster() {
  ThMutexHolder h(&bchMutex);
  // A remote cluster is probed by its own thread, which offers this node's
  // own cluster record; a remote cluster being left is joined again only
  // by its next use.
  if (!isLocal()) {
    if (!leavePending) startProbeClusterThread();
    return;
  }
  probeRequested = true;
  if (bchProbeRunning) return;
  bchProbeRunning = true;
  startClusterThread(
      ThNameProbeCluster,
      [](void* p) {
        ClusterConfiguration* cc = static_cast<ClusterConfiguration*>(p);
        bchMutex.acquire();
        cc->probeStartTime = HiResTime::now();
        while (cc->probeRequested) {
          cc->probeRequested = false;
          bchMutex.release();
          const bool member = cc->joined;
          const Errno rc = cc->RunProbeCluster();
          // A member whose probe failed is no longer in a quorum.
          if (rc != E_OK && member && cc->joined && !cc->quorumLossInProgress)
            cc->HandleQuorumLoss(0);
          bchMutex.acquire();
        }
        if (cc->myNodeInfoP != nullptr) cc->myNodeInfoP->probePending = 0;
        cc->bchProbeRunning = false;
        bchCond.broadcast(0);
        bchMutex.release();
      },
      this);
}

Errno ClusterConfiguration::RunElection(NodeArray& responders) {
  if (!isLocal()) return E_OK;
  if (minQ) {
    const Errno rc = electState.diskElect(joined, responders);
    if (rc != E_OK) return rc;
  } else {
    if (!isQuorum(responders, false)) return E_NO_QUORUM;
    const Errno rc = electState.netElect(responders);
    if (rc != E_OK) return rc;
  }
  return newLeaderElected(responders);
}

Errno ClusterConfiguration::RunProbeCluster() {
  ThMutexHolder g(&gpdMutex);
  probeError = 0;
  ProbeRun run;
  run.candidate = myNodeInfoP != nullptr && myNodeInfoP->quorum && !myNodeInfoP->newNode;
  const int ping = cfgValues.pingPeriod > 0 ? cfgValues.pingPeriod : 2;
  const int passes =
      run.candidate ? 3 : (cfgValues.sendTimeout > 0 ? cfgValues.sendTimeout : 10) / ping;
  run.pingPasses = std::clamp(passes, 1, 251);
  run.recLen = encodeClusterRec(run.myRec, clusterId, cfgValues.zvcTcpPort, clusterName);
  // A member probes when it lost its leader: it ends once the leader
  // answers again or a new leader took the group over.
  run.member = joined;
  run.lostLeader = groupLeader.load();
  const char* const retryWhy = "pause before retry join cluster";
  for (int attempt = 1; !quorumLossInProgress; attempt++) {
    if (joined && (!run.member || groupLeader.load() != run.lostLeader)) return E_OK;
    if (run.member && !joined) return E_OK;
    if (iAmGroupLeader) {
      pauseWhile(*this, ~0u, 500, "pause very short time to wait for leader takeover",
                 [&] { return !joined && !quorumLossInProgress; });
      return E_OK;
    }
    ProbeAttempt at;
    at.table = collectCandidates(*this, run.member);
    if (at.table.empty() && !run.candidate) {
      probeError = E_NO_QUORUM;
      return probeError;
    }
    if (run.candidate) at.responders.add(myAddr);
    at.best = run.candidate;
    pingCandidates(*this, at.table, run.pingPasses);
    probeCandidates(*this, run, at);
    const bool electable = run.candidate && at.best && !myNodeInfoP->probePending;
    if (run.member) {
      if (at.leaderAnswered || groupLeader.load() != run.lostLeader) return E_OK;
      if (run.candidate && !minQ && !isQuorum(at.responders, false)) return E_NO_QUORUM;
      // A member that cannot take the group over has lost it.
      if (electable) return electHere(*this, at.responders) ? E_OK : E_NO_QUORUM;
      pauseWhile(*this, 50, 100, retryWhy, [&] {
        return joined && groupLeader.load() == run.lostLeader && !quorumLossInProgress;
      });
      continue;
    }
    if (at.success) {
      // The leader's driver admits this node; the commit wakes the wait.
      pauseWhile(*this, 100, 100, retryWhy, [&] { return !joined && !quorumLossInProgress; });
      continue;
    }
    // Said once for each cause in a run, not on every retry.
    if (!at.anyDefinitive && at.severity > 1 && (probeError == 693 || probeError == 215) &&
        probeError != run.refusalTold) {
      run.refusalTold = probeError;
      JoinIncompatMsg();
    }
    if (electable && !at.joinedResponder && electHere(*this, at.responders)) continue;
    const unsigned delay = attempt <= 15 ? 5000 : 30000;
    pauseWhile(*this, delay / 100, 100, retryWhy, [&] { return !joined && !quorumLossInProgress; });
  }
  return probeError;
}

namespace {

// A probe as its receiver takes it apart.
struct ProbeRequest {
  uint32_t gid[2] = {};
  IpAddr used;  // the address the sender reaches this node by
  int nX = 0;
  uint8_t flags = 0;
  int32_t nodeNumber = -1;
  IpAddr xaddrs[MAX_XADDRS];
  ClusterRec cluster;
  const char* name = nullptr;
};

Errno decodeProbe(RpcContext* ctx, const char* data, ProbeRequest* out) {
  const bool swap = ctx->nodeChar.swap != 0;
  const int len = int(ctx->hdr.msg_len);
  if (data == nullptr || len < PROBE_FIXED) return zvcRefuse(ctx, "short probe");
  out->gid[0] = sw32(rd32(data), swap);
  out->gid[1] = sw32(rd32(data + 4), swap);
  memcpy(&out->used.addr, data + 8, 4);
  out->nX = uint8_t(data[12]);
  out->flags = uint8_t(data[13]);
  uint16_t cl;
  memcpy(&cl, data + 14, 2);
  cl = sw16(cl, swap);
  out->nodeNumber = int32_t(sw32(rd32(data + 16), swap));
  const int nX = out->nX;
  if (nX > MAX_XADDRS || len < PROBE_FIXED + 4 * nX + cl + 1)
    return zvcRefuse(ctx, "probe lengths");
  for (int i = 0; i < nX; i++) memcpy(&out->xaddrs[i].addr, data + PROBE_FIXED + 4 * i, 4);
  int crLen;
  if (decodeClusterRec(data + PROBE_FIXED + 4 * nX, cl, swap, &out->cluster, &crLen) != E_OK)
    return zvcRefuse(ctx, "probe cluster record");
  const char* name = data + PROBE_FIXED + 4 * nX + cl;
  const int nameRoom = len - (PROBE_FIXED + 4 * nX + cl);
  if (memchr(name, 0, size_t(nameRoom)) == nullptr || strlen(name) > size_t(REC_TEXT_MAX))
    return zvcRefuse(ctx, "probe host name");
  out->name = name;
  return E_OK;
}

// Whether the sender is who it says, of this cluster or a known other one.
// Caller holds gpdMutex and ccMutex.
Errno judgeProbeSenderM(ClusterConfiguration& cc, const RpcContext* ctx, NodeInfo* sni,
                        const ProbeRequest& q) {
  const ClusterRec& cr = q.cluster;
  // A node of this cluster's list carries this cluster's id; a node of
  // another cluster (it came in over a connection that crosses clusters,
  // authenticated when this cluster requires it) carries an id of its own.
  const bool foreign = sni != nullptr && !sni->local && cc.isLocal();
  if (sni == nullptr || cr.id == 0 || cr.id == 1 ||
      (foreign ? cr.id == cc.clusterId : cr.id != cc.clusterId))
    return E_CONFIG_INVALID;
  if (sni->gpnStatus != NodeInfo::gpsNone) {
    if (sni->clusterId != cr.id || strcmp(sni->name, q.name) != 0 || sni->cmpXAddrs(q.xaddrs, q.nX))
      return E_CONFIG_INVALID;
  } else if (sni->local && cc.isLocal()) {
    // A node of this cluster's list has the number and name the list gives
    // it: a probe may not renumber it into the leader or a voter.
    if (q.nodeNumber != sni->nodeNumber)
      return zvcRefuse(ctx, "probe with a node number other than the node list's",
                       E_CONFIG_INVALID);
    sni->setXAddrs(q.xaddrs, q.nX);
  } else {
    cc.updateNodeInfoM(sni, cr.id, q.nodeNumber, q.name, q.xaddrs, q.nX);
  }
  if (foreign) {
    // The key a prober declares is trusted only as the one its session
    // proved; without authentication it proved none, and none is kept.
    const bool auth = cc.authIsRequired();
    const bool proved = auth && cc.provedKey(sni->iaddr, cr.keyLen, cr.key);
    if (auth && !proved) return E_CONFIG_INVALID;
    if (cc.addClusterInfoM(cr.name, cr.id, cr.port, proved ? cr.keyLen : 0,
                           proved ? cr.key : nullptr) != E_OK)
      return E_NOMEM;
  }
  return E_OK;
}

// What this node's group state answers: 0 when the sender may join (this
// node is the manager and marks it), else why not; *leader the node to
// ask. Caller holds gpdMutex and ccMutex.
Errno judgeProbeGroupM(ClusterConfiguration& cc, NodeInfo* sni, const ProbeRequest& q,
                       NodeInfo** leader) {
  if (q.gid[0] != 0 || q.gid[1] != 0) {
    if (cc.gid[0] == 0 && cc.gid[1] == 0) return E_NO_QUORUM;
    const bool sameGroup =
        q.gid[0] == cc.gid[0] && q.gid[1] == cc.gid[1] &&
        (sni->gpnStatus == NodeInfo::gpsJoining || sni->gpnStatus == NodeInfo::gpsJoined);
    return sameGroup ? Errno(E_OK) : Errno(E_NOT_A_MEMBER);
  }
  if (cc.gpdStatus == gpdNoQuorum) return E_NO_QUORUM;
  if (!cc.isCfgMgr()) {
    *leader = cc.addr2NodeInfo(cc.cfgMgr);
    return E_NOT_LEADER;
  }
  if (sni->gpnStatus == NodeInfo::gpsNone) {
    IpAddr local, remote;
    LlcDestNode d{sni->iaddr, sni->xaddrs, sni->xcount, true, cc.clusterName};
    llc_pick_dest_addr(d, &local, &remote);
    if ((q.flags & PROBE_FLAG_CHECK) && local != q.used) return E_AGAIN;
    sni->gpnTrans |= NodeInfo::JoinWait;
    sni->tcpPort = q.cluster.port;
  }
  return E_OK;
}

}  // namespace

Errno ClusterConfiguration::CCHandleProbeCluster(RpcContext* ctx, char* data) {
  ClusterConfiguration* cc = static_cast<ClusterConfiguration*>(ctx->ccP);
  if (cc == nullptr) return E_CANCELED;
  if (cc->clusterName[0] == 0 || cc->clusterId == 1) {
    consprintf(stderr,
               "Local cluster name or cluster ID missing.\nRun \"qechcluster -C <name>\" "
               "to set a cluster name and ID.\n");
    return E_CONFIG_INVALID;
  }
  ProbeRequest q;
  if (Errno rc = decodeProbe(ctx, data, &q)) return rc;
  NodeInfo* leader = nullptr;
  cc->gpdMutex.acquire();
  cc->ccMutex.acquire();
  NodeInfo* sni = cc->addr2NodeInfo(ctx->hdr.sender_addr);
  Errno result = judgeProbeSenderM(*cc, ctx, sni, q);
  if (result == E_OK) result = judgeProbeGroupM(*cc, sni, q, &leader);
  cc->ccMutex.release();
  if (result == E_OK && cc->isCfgMgr()) {
    leader = cc->myNodeInfoP;
    cc->StartGroupProtocolM();
  }
  const bool electable = cc->myNodeInfoP != nullptr && !cc->myNodeInfoP->probePending;
  ProbeReply pr;
  pr.result = result;
  pr.flags = uint16_t((electable ? int(PROBE_ELECTABLE) : 0) | (cc->joined ? int(PROBE_JOINED) : 0));
  pr.primary = llc_my_addr;
  // The prober learns this node's extra addresses, and the leader's once
  // they are verified, so that its next probe uses the pair this node would.
  if (cc->myNodeInfoP != nullptr) pr.nX = cc->myNodeInfoP->copyXAddrs(pr.xaddrs);
  if (leader != nullptr) {
    pr.leader = leader->iaddr;
    if (leader->xaddrsKnown || leader == cc->myNodeInfoP) pr.nL = leader->copyXAddrs(pr.leaderX);
  }
  cc->gpdMutex.release();
  char reply[PROBE_REPLY_FIXED + 8 * MAX_XADDRS];
  const int len = encodeProbeReply(pr, reply);
  zvcSendReplyVa(ctx, nullptr, len, reply, -1);
  return E_OK;
}
