// The probe of a remote cluster: its contact nodes are pinged, the ones
// that answer are asked to admit this node, and the result of the last
// attempt is left in probeError for the waiters on bchCond.
//
// Neither bchMutex nor gpdMutex is held while sending.

#include <algorithm>
#include <cstring>
#include <vector>

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cluster/CCMsgs.h"
#include "cfgmgr/cluster/Pinger.h"
#include "classes/zvcomm/SecurityImp.h"
#include "classes/zvcomm/ZvcRpc.h"
#include "logger/ErrorLog.h"
#include "tasking/config/ConfigKeys.h"
#include "tasking/threads/Thread.h"

namespace {

constexpr int PingPasses = 3;
constexpr int PingWaitSteps = 50;  // of 10 ms each pass
// Admissions answered without a join that follows before the probe gives up.
constexpr int MaxAdmitAttempts = 3;

void pauseMs(ClusterConfiguration* cc, unsigned ms,
             const char* why = "waiting for ProbeCluster ping response") {
  HiResTime t(ms / 1000, (ms % 1000) * 1000000u);
  ThMutexHolder h(&cc->gpdMutex);
  cc->gpdMsgHandlerCond.waitTimed(0, why, &t);
}

// The contact nodes that answer a ping.
std::vector<NodeInfo*> reachableContacts(ClusterConfiguration* cc) {
  std::vector<NodeInfo*> contacts;
  {
    ThMutexHolder h(&cc->ccMutex);
    for (NodeInfo* ni = cc->nodeList; ni != nullptr; ni = ni->next)
      if (ni->contactNode && ni != cc->myNodeInfoP) contacts.push_back(ni);
  }
  if (pingerP == nullptr) return contacts;
  std::vector<NodeInfo*> reachable;
  std::vector<bool> answered(contacts.size(), false);
  for (int pass = 0; pass < PingPasses && reachable.size() < contacts.size(); pass++) {
    for (size_t i = 0; i < contacts.size(); i++)
      if (!answered[i]) pingerP->send(contacts[i]->iaddr);
    for (int step = 0; step < PingWaitSteps && reachable.size() < contacts.size(); step++) {
      for (size_t i = 0; i < contacts.size(); i++)
        if (!answered[i] && pingerP->receive(contacts[i]->iaddr)) {
          answered[i] = true;
          reachable.push_back(contacts[i]);
        }
      if (reachable.size() < contacts.size()) pauseMs(cc, 10);
    }
  }
  for (size_t i = 0; i < contacts.size(); i++)
    if (!answered[i]) pingerP->cancel(contacts[i]->iaddr);
  return reachable;
}

}  // namespace

Errno (*ClusterConfiguration::remoteProbeP)(ClusterConfiguration*) = [](ClusterConfiguration* cc) {
  return cc->RunRemoteProbe();
};

void ClusterConfiguration::startProbeClusterThread() {
  // Caller holds bchMutex.
  if (bchProbeRunning) return;
  bchProbeRunning = true;
  probeError = 0;
  Thread* t = newThread(
      ThNameProbeRemoteCluster,
      [](void* p) {
        ClusterConfiguration* cc = static_cast<ClusterConfiguration*>(p);
        const Errno rc = remoteProbeP(cc);
        ThMutexHolder h(&bchMutex);
        cc->probeError = rc;
        cc->bchProbeRunning = false;
        bchCond.broadcast(0);
      },
      this, ThPoolNonCritical);
  if (t == nullptr) {
    bchProbeRunning = false;
    probeError = E_NOMEM;
  }
}

// Asks one node to admit this node; the result code of its reply, or the
// send's error. A leader the reply names is left in *leader.
Errno ClusterConfiguration::probeRemoteNode(NodeInfo* ni, IpAddr* leader) {
  ClusterConfiguration* local = myClusterCfg;
  // The key goes with the record when the connection authenticates: the
  // remote group keeps it as the key this cluster is trusted by.
  const publicKey* key = authIsRequired() && secImp != nullptr ? secImp->myKey() : nullptr;
  const int keyLen = key != nullptr ? int(key->length) : 0;
  std::vector<char> rec(size_t(clusterRecMax(keyLen)));
  char* myRec = rec.data();
  const int recLen = encodeClusterRec(myRec, local != nullptr ? local->clusterId : 0,
                                      cfgValues.zvcTcpPort,
                                      local != nullptr ? local->clusterName : "", keyLen,
                                      key != nullptr ? reinterpret_cast<const char*>(key->bytes)
                                                     : nullptr);
  char req[PROBE_FIXED];
  memset(req, 0, sizeof req);
  memcpy(req + 8, &ni->iaddr.addr, 4);
  const uint16_t cl = uint16_t(recLen);
  memcpy(req + 14, &cl, 2);
  wr32(req + 16, uint32_t(MyNodeNumber));
  NodeAddr dest = ni->naddr;
  // A failure marked while this node was a member ended with that membership.
  zvcNodeRecovered(this, dest);
  HiResTime limit(uint32_t(cfgValues.sendTimeout > 0 ? cfgValues.sendTimeout : 10), 0u);
  ZvcReply r;
  const char* name = myNodeInfoP != nullptr ? myNodeInfoP->name : "";
  zvcSendVa(this, zvcServiceVersion(CC_SERVICE, 1), ccMsgProbeCluster, 1, &dest, &r, &limit,
            PROBE_FIXED, req, recLen, myRec, int(strlen(name) + 1), name, -1);
  Errno rc;
  ProbeReply pr;
  if (r.status == zvc_success) {
    rc = decodeProbeReply(r, &pr) ? pr.result : E_CONFIG_INVALID;
    *leader = pr.leader;
  } else {
    rc = r.error != 0 ? r.error : E_NODE_FAILED;
  }
  zvcFreeReplyData(1, &r);
  return rc;
}

// Waits up to ms for the join's commit, which wakes the group condition.
bool ClusterConfiguration::waitRemoteJoin(unsigned ms, const char* why) {
  for (unsigned w = 0; w < ms / 100 && !joined; w++) pauseMs(this, 100, why);
  return joined;
}

Errno ClusterConfiguration::RunRemoteProbe() {
  for (int attempt = 1;; attempt++) {
    if (joined) return E_OK;
    std::vector<NodeInfo*> queue = reachableContacts(this);
    if (queue.empty()) return E_TIMEDOUT;
    bool success = false;
    Errno worst = E_OK;
    int severity = 0;
    for (size_t i = 0; i < queue.size() && !success; i++) {
      IpAddr leader(0xFFFFFFFFu);
      const Errno rc = probeRemoteNode(queue[i], &leader);
      if (rc == E_OK) {
        success = true;
        break;
      }
      if (int s = probeRetrySeverity(rc); s > severity || worst == E_OK) {
        if (s > severity) severity = s;
        worst = rc;
      }
      if (rc != E_NOT_LEADER || leader.addr == 0xFFFFFFFFu) continue;
      // The responder names its leader: that node is asked next.
      NodeInfo* lni;
      {
        ThMutexHolder h(&ccMutex);
        NodeAddr a = findIpAddr_m(leader);
        if (a == NODE_NONE && addForeignNodeM(leader, queue[i]->tcpPort, 0, 0, nullptr) == E_OK)
          a = findIpAddr_m(leader);
        lni = a != NODE_NONE ? addr2NodeInfo(a) : nullptr;
        if (lni != nullptr && lni->name[0] == '\0') IpAddr::tostring(leader, lni->name);
      }
      if (lni != nullptr && lni != myNodeInfoP &&
          std::find(queue.begin(), queue.begin() + long(i) + 1, lni) == queue.begin() + long(i) + 1) {
        queue.erase(std::remove(queue.begin() + long(i) + 1, queue.end(), lni), queue.end());
        queue.insert(queue.begin() + long(i) + 1, lni);
      }
    }
    // A remote cluster that admits no one this time ends the probe.
    if (!success) return worst != E_OK ? worst : E_TIMEDOUT;
    // The leader's driver admits this node through the join protocol.
    const unsigned wait = 1000u * unsigned(cfgValues.sendTimeout > 0 ? cfgValues.sendTimeout : 10);
    if (waitRemoteJoin(wait, "pause before retry join cluster")) return E_OK;
    if (attempt >= MaxAdmitAttempts) return E_TIMEDOUT;
  }
}
