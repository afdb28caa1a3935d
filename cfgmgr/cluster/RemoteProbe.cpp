// The probe of a remote cluster: its contact nodes are pinged, the ones
// that answer are asked to admit this node, and the result of the last
// attempt is left in probeError for the waiters on bchCond.
//
// Lock order: bchMutex before gpdMutex; neither is held while sending.

#include <cstring>
#include <vector>

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cluster/CCMsgs.h"
#include "cfgmgr/cluster/Pinger.h"
#include "classes/zvcomm/ZvcRpc.h"
#include "logger/ErrorLog.h"
#include "tasking/config/ConfigKeys.h"
#include "tasking/threads/Thread.h"

namespace {

constexpr ThreadName ThNameProbeRemoteCluster = 28;
constexpr Errno E_NOT_JOINED = 110;
constexpr int PingPasses = 3;
constexpr int PingWaitSteps = 50;  // of 10 ms each pass
constexpr Errno E_NODE_UNREACHABLE = 233;

void pauseMs(ClusterConfiguration* cc, unsigned ms) {
  HiResTime t(ms / 1000, (ms % 1000) * 1000000u);
  ThMutexHolder h(&cc->gpdMutex);
  cc->gpdMsgHandlerCond.waitTimed(0, "waiting for ProbeCluster ping response", &t);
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

Errno ClusterConfiguration::RunRemoteProbe() {
  std::vector<NodeInfo*> reachable = reachableContacts(this);
  if (reachable.empty()) return E_NOT_JOINED;
  ClusterConfiguration* local = myClusterCfg;
  char myRec[CLUSTER_REC_FIXED + 68];
  const int recLen = encodeClusterRec(myRec, local != nullptr ? local->clusterId : 0,
                                      cfgValues.zvcTcpPort,
                                      local != nullptr ? local->clusterName : "");
  Errno last = E_NOT_JOINED;
  for (NodeInfo* ni : reachable) {
    if (joined) return E_OK;
    char req[PROBE_FIXED];
    memset(req, 0, sizeof req);
    memcpy(req + 8, &ni->iaddr.addr, 4);
    const uint16_t cl = uint16_t(recLen);
    memcpy(req + 14, &cl, 2);
    wr32(req + 16, uint32_t(MyNodeNumber));
    NodeAddr dest = ni->naddr;
    HiResTime limit(uint32_t(cfgValues.sendTimeout > 0 ? cfgValues.sendTimeout : 10), 0u);
    ZvcReply r;
    const char* name = myNodeInfoP != nullptr ? myNodeInfoP->name : "";
    zvcSendVa(this, zvcServiceVersion(CC_SERVICE, 1), ccMsgProbeCluster, 1, &dest, &r, &limit,
              PROBE_FIXED, req, recLen, myRec, int(strlen(name) + 1), name, -1);
    if (r.status == zvc_success && r.replyP != nullptr && r.replyLen >= 4) {
      const bool swap = r.replierP != nullptr && r.replierP->swap != 0;
      last = Errno(sw32(rd32(r.replyP), swap));
    } else {
      last = r.error != 0 ? r.error : E_NODE_UNREACHABLE;
    }
    zvcFreeReplyData(1, &r);
  }
  // Admission of this node into a remote group comes through the join
  // protocol, which sets joined; without it the attempt has failed.
  if (joined) return E_OK;
  return last != E_OK ? last : E_NOT_JOINED;
}
