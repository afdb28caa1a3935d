// Cluster authorisation at start-up and after the administrator changed the
// key files: the local cluster's keys and own record, the re-reading of the
// authorised and known-cluster keys (command 45), and the expel of the nodes
// of a cluster whose key was removed.
//
// secMutex is given up before ccMutex is taken: the receiver thread opens
// sessions under it while it holds transport mutexes, which the node-failure
// path takes inside ccMutex. ccMutex is released before gpdMutex is taken to
// expel the nodes of a cluster whose key was removed.

#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cluster/ClusterMgmt.h"
#include "classes/basic/Console.h"
#include "classes/basic/SysPaths.h"
#include "classes/basic/Trace.h"
#include "classes/zvcomm/SecurityImp.h"
#include "tasking/config/ConfigKeys.h"

namespace {

std::string authorizedKeysPath() { return sysPaths().ssl("authorized_keys"); }

}  // namespace

Errno ClusterConfiguration::initSecurity() {
  Errno rc;
  {
    ThMutexHolder h(&secMutex);
    rc = setCipherListM(cfgValues.cipherList.c_str());
    if (rc == E_OK && authIsRequiredM()) rc = makeSecurityAvailableM(authorizedKeysPath().c_str());
  }
  if (rc != E_OK) return rc;
  const publicKey* mine = authIsRequired() ? secImp->myKey() : nullptr;
  ThMutexHolder c(&ccMutex);
  return addClusterInfoM(cfgValues.clusterName.c_str(), cfgValues.clusterId,
                         cfgValues.zvcTcpPort, mine != nullptr ? int(mine->length) : 0,
                         mine != nullptr ? reinterpret_cast<const char*>(mine->bytes) : nullptr);
}

Errno ClusterConfiguration::takeGroupCipherList(const char* list) {
  // A group without authentication has nothing to set in a context.
  if (strcasecmp(list, "EMPTY") == 0) return E_OK;
  ThMutexHolder h(&secMutex);
  if (cipherList != nullptr && strcmp(cipherList, list) == 0) return E_OK;
  Errno rc = secImp != nullptr ? secImp->setCtxCipherList(secCtx, list) : E_SEC_LIBRARY;
  if (rc == E_OK) rc = setCipherListM(list);
  return rc;
}

Errno ClusterConfiguration::reReadAuthorizedKeys() {
  if (!isLocal()) return E_OK;
  Errno loadRc;
  {
    ThMutexHolder h(&secMutex);
    // Read outside keyListMutex, so that no key check waits for the file; the
    // keys read before an error are kept.
    ClusterInfoList fresh;
    loadRc = fresh.addFromFile(authorizedKeysPath().c_str());
    ThMutexHolder l(&keyListMutex);
    authorizedKeys.swap(fresh);
  }
  if (loadRc != E_OK || !isCfgMgr()) return loadRc;
  // The clusters of the group whose key is no longer trusted, but never
  // this cluster itself: its own nodes are not expelled by their key file.
  // The key lists are read under keyListMutex, inside ccMutex.
  Errno rc = E_OK;
  int nGone = 0, nNodes = 0;
  std::unique_ptr<NodeAddr[]> nodes;
  {
    ThMutexHolder c(&ccMutex);
    ThMutexHolder l(&keyListMutex);
    for (ClusterInfo* ci = clusterInfoList.getHead(); ci != nullptr; ci = ci->next)
      if (ci->clusterId != clusterId && !authorizedKeys.contains(ci->keyLen, ci->key)) nGone++;
    if (nGone > 0) {
      nodes.reset(new (std::nothrow) NodeAddr[MAX_NODES]);
      if (nodes == nullptr) rc = E_NOMEM;
    }
    for (NodeInfo* ni = nodeList; ni != nullptr && nodes != nullptr; ni = ni->next) {
      if (ni == myNodeInfoP || ni->clusterId == clusterId || nNodes == MAX_NODES) continue;
      ClusterInfo* ci = clusterInfoList.find(ni->clusterId);
      if (ci != nullptr && !authorizedKeys.contains(ci->keyLen, ci->key))
        nodes[nNodes++] = ni->naddr;
    }
  }
  if (rc == E_OK && nNodes > 0) {
    TRACE(TRC_ZV, 1, TRC_AUTH + 2, uint32_t(nGone), uint32_t(nNodes));
    ThMutexHolder g(&gpdMutex);
    NodeFailedM(seq, nNodes, nodes.get());
  }
  return rc != E_OK ? rc : loadRc;
}

void ClusterConfiguration::dropUnusedClusterInfoM() {
  const uint64_t mine = myClusterCfg != nullptr ? myClusterCfg->clusterId : clusterId;
  ThMutexHolder l(&keyListMutex);
  for (ClusterInfo* ci = clusterInfoList.getHead(); ci != nullptr; ci = ci->next) {
    ci->seen = ci->clusterId == mine || ci->clusterId == clusterId;
    for (NodeInfo* ni = nodeList; ni != nullptr && ci->seen == 0; ni = ni->next) {
      const uint64_t id = ni->clusterId != 0 ? uint64_t(ni->clusterId) : clusterId;
      if (id == ci->clusterId && (ni->gpnStatus == NodeInfo::gpsJoining ||
                                  ni->gpnStatus == NodeInfo::gpsJoined))
        ci->seen = 1;
    }
  }
  clusterInfoList.removeUnseen();
}

Errno ClusterConfiguration::reReadKnownClusters() {
  Errno last = E_OK;
  for (int i = 0; i < nClusters; i++) {
    ClusterConfiguration* cc = ClusterTablePP[i];
    if (cc == nullptr || cc->isLocal()) continue;
    if (fsClusterHooks.hasFSMounted != nullptr && fsClusterHooks.hasFSMounted(cc->clusterName))
      continue;
    const Errno rc = cc->readKnownCluster();
    if (rc != E_OK) last = rc;
  }
  return last;
}

Errno ClusterConfiguration::runZVAuth(int fd) {
  (void)fd;
  if (secImp == nullptr || !secImp->isLoaded()) return E_SEC_LIBRARY;
  Errno rc = myClusterCfg != nullptr ? myClusterCfg->reReadAuthorizedKeys() : E_OK;
  const Errno known = reReadKnownClusters();
  if (rc == E_OK) rc = known;
  return rc != E_OK ? -1 : E_OK;
}
