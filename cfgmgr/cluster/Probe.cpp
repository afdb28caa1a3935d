// The cluster probe: a node outside a group pings the quorum nodes, asks
// each reachable one whether a group exists and who leads it, and either
// gets itself admitted by the leader or, as the best electable candidate,
// runs the election. The receiver's side answers from its group state.
//
// The probe holds gpdMutex while it looks at the group state and releases it
// around every send, wait and election; ccMutex only while building tables.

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

constexpr ThreadName ThNameProbeCluster = 26;
constexpr uint8_t PROBE_FLAG_CHECK = 1;
constexpr uint16_t PROBE_ELECTABLE = 1, PROBE_JOINED = 2;

enum EntryState : uint8_t { NotPinged = 0, Reachable = 253, ProbeSent = 254, ProbeAnswered = 255 };

struct Candidate {
  NodeInfo* ni;
  uint8_t state;
};


bool definitive(Errno e) { return e == 0 || e == 668 || e == 699 || e == 718 || e == 231; }

// Waits up to ms on the group condition, which the join's commit wakes.
void pause(ClusterConfiguration* cc, unsigned ms, const char* why) {
  HiResTime t(ms / 1000, (ms % 1000) * 1000000u);
  cc->gpdMsgHandlerCond.waitTimed(0, why, &t);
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
  Thread* t = newThread(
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
      this, ThPoolDaemonStartup);
  if (t == nullptr) logShutdownCalled(1, __FILE__, __LINE__, E_NOMEM, ThNameProbeCluster, 0);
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
  const bool candidate = myNodeInfoP != nullptr && myNodeInfoP->quorum && !myNodeInfoP->newNode;
  const int ping = cfgValues.pingPeriod > 0 ? cfgValues.pingPeriod : 2;
  int R = candidate ? 3 : (cfgValues.sendTimeout > 0 ? cfgValues.sendTimeout : 10) / ping;
  if (R > 251) R = 251;
  if (R < 1) R = 1;
  char myRec[CLUSTER_REC_FIXED + 68];
  const int recLen = encodeClusterRec(myRec, clusterId, cfgValues.zvcTcpPort, clusterName);
  int elections = 0;
  // A member probes when it lost its leader: it ends once the leader
  // answers again or a new leader took the group over.
  const bool member = joined;
  const NodeAddr lostLeader = groupLeader.load();
  for (int attempt = 1; !quorumLossInProgress; attempt++) {
    if (joined && (!member || groupLeader.load() != lostLeader)) return E_OK;
    if (member && !joined) return E_OK;
    if (iAmGroupLeader) {
      while (!joined && !quorumLossInProgress) pause(this, 500, "pause very short time to wait for leader takeover");
      return E_OK;
    }
    std::vector<Candidate> table;
    ccMutex.acquire();
    for (NodeInfo* ni = nodeList; ni != nullptr; ni = ni->next)
      if (ni != myNodeInfoP && ni->quorum && !ni->newNode && ni->local &&
          (!member || ni->gpnStatus == NodeInfo::gpsJoined))
        table.push_back(Candidate{ni, NotPinged});
    ccMutex.release();
    if (table.empty() && !candidate) {
      probeError = E_NO_QUORUM;
      return probeError;
    }
    NodeArray responders;
    if (candidate) responders.add(myAddr);
    bool best = candidate, success = false, joinedResponder = false, anyDefinitive = false;
    bool leaderAnswered = false;
    int severity = 0;
    // Ping passes until every entry answered or R passes are done.
    for (int pass = 1; pass <= R && pingerP != nullptr; pass++) {
      int pinged = 0;
      for (Candidate& c : table)
        if (c.state < pass && pingerP->send(c.ni->iaddr) == 0) {
          c.state = uint8_t(pass);
          pinged++;
        }
      if (pinged == 0) break;
      gpdMutex.release();
      bool all = false;
      // Half a second at most; done at once when every entry answered.
      for (int step = 0; step < 50 && !all; step++) {
        all = true;
        for (Candidate& c : table)
          if (c.state != Reachable && !pingerP->receive(c.ni->iaddr)) all = false;
        if (!all) {
          HiResTime t(0u, 10000000u);
          ThMutexHolder h(&gpdMutex);
          gpdMsgHandlerCond.waitTimed(0, "waiting for ProbeCluster ping response", &t);
        }
      }
      gpdMutex.acquire();
      bool done = true;
      for (Candidate& c : table) {
        if (c.state == Reachable) continue;
        if (pingerP->receive(c.ni->iaddr)) c.state = Reachable;
        else done = false;
      }
      if (done) break;
    }
    if (pingerP == nullptr)
      for (Candidate& c : table) c.state = Reachable;
    // Probe every reachable entry; a named leader is probed next.
    for (size_t i = 0; i < table.size(); i++) {
      Candidate& c = table[i];
      if (c.state != Reachable) {
        if (pingerP != nullptr) pingerP->cancel(c.ni->iaddr);
        continue;
      }
      c.state = ProbeSent;
      char req[PROBE_FIXED + 4 * MAX_XADDRS];
      memset(req, 0, sizeof req);
      wr32(req, gid[0]);
      wr32(req + 4, gid[1]);
      memcpy(req + 8, &c.ni->iaddr.addr, 4);
      const int nX = myNodeInfoP->getXAddrCount();
      req[12] = char(nX);
      req[13] = char(c.ni->xaddrsKnown ? 0 : PROBE_FLAG_CHECK);
      const uint16_t cl = uint16_t(recLen);
      memcpy(req + 14, &cl, 2);
      wr32(req + 16, uint32_t(MyNodeNumber));
      for (int k = 0; k < nX; k++) memcpy(req + 20 + 4 * k, &myNodeInfoP->xaddrs[k].addr, 4);
      NodeAddr dest = c.ni->naddr;
      gpdMutex.release();
      HiResTime limit(uint32_t(cfgValues.sendTimeout > 0 ? cfgValues.sendTimeout : 10), 0u);
      ZvcReply r;
      const int sent = zvcSendVa(this, zvcServiceVersion(CC_SERVICE, 1), ccMsgProbeCluster, 1,
                                 &dest, &r, &limit, PROBE_FIXED + 4 * nX, req, recLen, myRec,
                                 int(strlen(myNodeInfoP->name) + 1), myNodeInfoP->name, -1);
      gpdMutex.acquire();
      ProbeReply pr;
      Errno result;
      if (r.status == zvc_success) {
        if (!decodeProbeReply(r, &pr))
          pr.result = zvcRefuseReply(dest, CC_SERVICE, ccMsgProbeCluster, "short probe reply",
                                     r.replyLen, E_CLUSTER_MISMATCH);
        result = pr.result;
        c.ni->probePending = (pr.flags & PROBE_ELECTABLE) ? 0 : 1;
        if (pr.flags & PROBE_JOINED) joinedResponder = true;
      } else {
        result = r.error != 0 ? r.error : (sent != 0 ? Errno(233) : Errno(0));
      }
      zvcFreeReplyData(1, &r);
      c.state = ProbeAnswered;
      if (r.status == zvc_success && pr.leader.addr != 0xFFFFFFFFu) {
        const NodeAddr la = findIpAddr_m(pr.leader);
        NodeInfo* lni = la != NODE_NONE ? addr2NodeInfo(la) : nullptr;
        if (lni != nullptr && lni != myNodeInfoP) {
          size_t k = 0;
          while (k < table.size() && table[k].ni != lni) k++;
          if (k == table.size()) table.push_back(Candidate{lni, Reachable});
          else if (table[k].state != ProbeAnswered && table[k].state != ProbeSent)
            table[k].state = Reachable;
          // Probed next.
          if (k > i + 1 && table[k].state == Reachable) std::swap(table[i + 1], table[k]);
        }
      }
      if (definitive(result)) {
        anyDefinitive = true;
        if (result == 0 && c.ni->naddr == lostLeader) leaderAnswered = true;
        if (result == 0) success = true;
        if (result == 718) joinedResponder = true;
        if (candidate && (!joined || result == 0)) responders.add(c.ni->naddr);
        if (!c.ni->probePending && c.ni->nodeNumber < MyNodeNumber && r.status == zvc_success)
          best = false;
      } else if (int s = probeRetrySeverity(result); s > severity) {
        severity = s;
        probeError = result;
      }
    }
    if (member) {
      if (leaderAnswered || groupLeader.load() != lostLeader) return E_OK;
      if (candidate && !minQ && !isQuorum(responders, false)) return E_NO_QUORUM;
      if (candidate && best && !myNodeInfoP->probePending) {
        gpdMutex.release();
        Errno e = RunElection(responders);
        gpdMutex.acquire();
        // A member that cannot take the group over has lost it.
        return e == E_OK && iAmGroupLeader ? Errno(E_OK) : Errno(E_NO_QUORUM);
      }
      for (unsigned w = 0; w < 50 && joined && groupLeader.load() == lostLeader &&
                           !quorumLossInProgress;
           w++)
        pause(this, 100, "pause before retry join cluster");
      continue;
    }
    if (success) {
      // The leader's driver admits this node; the commit wakes the wait.
      for (int w = 0; w < 100 && !joined && !quorumLossInProgress; w++)
        pause(this, 100, "pause before retry join cluster");
      continue;
    }
    if (!anyDefinitive && severity > 0) {
      if (severity > 1 && (probeError == 693 || probeError == 215)) JoinIncompatMsg();
    }
    if (candidate && best && !myNodeInfoP->probePending && !joinedResponder) {
      gpdMutex.release();
      Errno e = RunElection(responders);
      gpdMutex.acquire();
      elections++;
      if (e == E_OK && iAmGroupLeader) continue;
    }
    const unsigned delay = attempt <= 15 ? 5000 : 30000;
    for (unsigned w = 0; w < delay / 100 && !joined && !quorumLossInProgress; w++)
      pause(this, 100, "pause before retry join cluster");
  }
  return probeError;
}

Errno ClusterConfiguration::CCHandleProbeCluster(RpcContext* ctx, char* data) {
  ClusterConfiguration* cc = static_cast<ClusterConfiguration*>(ctx->ccP);
  if (cc == nullptr) return 125;
  if (cc->clusterName[0] == 0 || cc->clusterId == 1) {
    consprintf(stderr, "Local cluster name or cluster ID missing.\nRun \"qechcluster -C <name>\" "
                       "to set a cluster name and ID.\n");
    return E_CLUSTER_MISMATCH;
  }
  const bool swap = ctx->nodeChar.swap != 0;
  const int len = int(ctx->hdr.msg_len);
  if (data == nullptr || len < PROBE_FIXED) return zvcRefuse(ctx, "short probe");
  uint32_t sgid[2] = {sw32(rd32(data), swap), sw32(rd32(data + 4), swap)};
  IpAddr used;
  memcpy(&used.addr, data + 8, 4);
  const int nX = uint8_t(data[12]);
  const uint8_t flags = uint8_t(data[13]);
  uint16_t cl;
  memcpy(&cl, data + 14, 2);
  cl = sw16(cl, swap);
  const int32_t nodeNumber = int32_t(sw32(rd32(data + 16), swap));
  if (nX > MAX_XADDRS || len < PROBE_FIXED + 4 * nX + cl + 1)
    return zvcRefuse(ctx, "probe lengths");
  IpAddr xaddrs[MAX_XADDRS];
  for (int i = 0; i < nX; i++) memcpy(&xaddrs[i].addr, data + PROBE_FIXED + 4 * i, 4);
  ClusterRec crec;
  int crLen;
  if (decodeClusterRec(data + PROBE_FIXED + 4 * nX, cl, swap, &crec, &crLen) != E_OK)
    return E_INVAL;
  const char* name = data + PROBE_FIXED + 4 * nX + cl;
  const int nameRoom = len - (PROBE_FIXED + 4 * nX + cl);
  if (memchr(name, 0, size_t(nameRoom)) == nullptr || strlen(name) >= 64) return E_INVAL;

  Errno result = E_OK;
  bool startDriver = false;
  cc->gpdMutex.acquire();
  cc->ccMutex.acquire();
  NodeInfo* sni = cc->addr2NodeInfo(ctx->hdr.sender_addr);
  // A node of this cluster's list carries this cluster's id; a node of
  // another cluster (it came in over a connection that crosses clusters,
  // authenticated when this cluster requires it) carries an id of its own.
  const bool foreign = sni != nullptr && !sni->local && cc->isLocal();
  if (sni == nullptr || crec.id == 0 || crec.id == 1 ||
      (foreign ? crec.id == cc->clusterId : crec.id != cc->clusterId)) {
    result = E_CLUSTER_MISMATCH;
  } else if (sni->gpnStatus != NodeInfo::gpsNone) {
    if (sni->clusterId != crec.id || strcmp(sni->name, name) != 0 || sni->cmpXAddrs(xaddrs, nX))
      result = E_CLUSTER_MISMATCH;
  } else {
    cc->updateNodeInfoM(sni, crec.id, nodeNumber, name, xaddrs, nX);
  }
  if (result == E_OK && foreign &&
      cc->addClusterInfoM(crec.name, crec.id, crec.port, crec.keyLen, crec.key) != E_OK)
    result = E_NOMEM;
  NodeInfo* leader = nullptr;
  if (result == E_OK) {
    const bool senderHasGid = sgid[0] != 0 || sgid[1] != 0;
    if (senderHasGid) {
      if (cc->gid[0] != 0 || cc->gid[1] != 0)
        result = (sgid[0] == cc->gid[0] && sgid[1] == cc->gid[1] &&
                  (sni->gpnStatus == NodeInfo::gpsJoining || sni->gpnStatus == NodeInfo::gpsJoined))
                     ? Errno(E_OK)
                     : Errno(E_OTHER_GROUP);
      else
        result = E_NO_QUORUM;
    } else if (cc->gpdStatus != gpdNoQuorum) {
      if (!cc->isCfgMgr()) {
        result = E_NOT_LEADER;
        leader = cc->addr2NodeInfo(cc->cfgMgr);
      } else if (sni->gpnStatus == NodeInfo::gpsNone) {
        IpAddr local, remote;
        LlcDestNode d{sni->iaddr, sni->xaddrs, sni->xcount, true, cc->clusterName};
        llc_pick_dest_addr(d, &local, &remote);
        if ((flags & PROBE_FLAG_CHECK) && local != used) {
          result = E_ADDR_CHECK;
        } else {
          sni->gpnTrans |= NodeInfo::JoinWait;
          sni->tcpPort = crec.port;
        }
      }
    } else {
      result = E_NO_QUORUM;
    }
  }
  cc->ccMutex.release();
  if (result == E_OK && cc->isCfgMgr()) {
    leader = cc->myNodeInfoP;
    startDriver = true;
  }
  if (startDriver) cc->StartGroupProtocolM();
  const bool electable = cc->myNodeInfoP != nullptr && !cc->myNodeInfoP->probePending;
  const uint16_t rflags = uint16_t((electable ? int(PROBE_ELECTABLE) : 0) |
                                   (cc->joined ? int(PROBE_JOINED) : 0));
  cc->gpdMutex.release();
  char reply[16];
  wr32(reply, uint32_t(result));
  memcpy(reply + 4, &rflags, 2);
  reply[6] = 0;
  reply[7] = 0;
  memcpy(reply + 8, &llc_my_addr.addr, 4);
  const uint32_t none = 0xFFFFFFFFu;
  memcpy(reply + 12, leader != nullptr ? &leader->iaddr.addr : &none, 4);
  zvcSendReplyVa(ctx, nullptr, int(sizeof reply), reply, -1);
  return E_OK;
}
