// Remote clusters: the table of known configurations beyond the local one,
// their creation from the contact nodes that the administration script
// names, and the cache of the contact nodes' extra addresses.
//
// bchMutex is released around addContacts; the contact-list command runs
// with no mutex held (locks: cfgmgr/ClusterLocks.h).

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cluster/ClusterMgmt.h"
#include "classes/basic/Catalog.h"
#include "classes/basic/Console.h"
#include "classes/basic/EnumNames.h"
#include "classes/basic/SysPaths.h"
#include "logger/ErrorLog.h"
#include "tasking/config/ConfigKeys.h"

namespace {

constexpr int CacheMaxAddrs = 9;
constexpr int CacheMaxLine = 1023;
constexpr uint64_t UnsetClusterId = 1;

std::string cachePath(const char* clusterName) {
  return sysPaths().genDir + "/cacache." + clusterName;
}

}  // namespace

void (*ClusterConfiguration::leaveClusterP)(ClusterConfiguration*) = [](ClusterConfiguration* cc) {
  cc->HandleQuorumLoss(0);
};

Errno ClusterConfiguration::useClusterByName(ClusterConfiguration** out, const char* name) {
  ThMutexHolder h(&SGTableMutex);
  Errno rc = findClusterByName(out, name, 1);
  if (rc == E_OK) (*out)->incrCCUseCount();
  return rc;
}

void ClusterConfiguration::endUse(ClusterConfiguration* cc) {
  ThMutexHolder h(&SGTableMutex);
  cc->decrCCUseCount();
}

namespace {

// The contact list the administration script gives for name, fetched by
// one thread at a time. Caller holds SGTableMutex, released while the
// script runs.
void fetchContactList(const char* name, char** contacts, int* port, int* refreshMethod) {
  using CC = ClusterConfiguration;
  CC::getContactListPending = true;
  CC::SGTableMutex.release();
  if (daemonClusterHooks.getContactList != nullptr)
    daemonClusterHooks.getContactList(name, contacts, port, refreshMethod);
  CC::SGTableMutex.acquire();
  CC::getContactListPending = false;
  CC::SGTableCond.broadcast(0);
}

// The configuration of a known remote cluster named name, or null.
// Caller holds SGTableMutex.
ClusterConfiguration* findRemoteM(const char* name) {
  for (int i = 1; i < nClusters; i++)
    if (ClusterTablePP[i] != nullptr && strcmp(ClusterTablePP[i]->clusterName, name) == 0)
      return ClusterTablePP[i];
  return nullptr;
}

// Joins cc, held in use meanwhile: the probe thread starts unless it runs;
// contacts that a refresh brought for a cluster known before are applied.
// Caller holds SGTableMutex, released while it waits and taken again.
Errno joinRemote(ClusterConfiguration* cc, const char* name, char* newContacts, int port,
                 int refreshMethod) {
  using CC = ClusterConfiguration;
  CC::bchMutex.acquire();
  cc->incrCCUseCount();
  CC::SGTableMutex.release();
  bool announced = false;
  if (!cc->bchProbeRunning && !cc->joined) {
    cc->startProbeClusterThread();
    consprintf(stderr, CatGets(1, 307, "Waiting to join remote cluster %s\n"), name);
    announced = true;
  }
  if (newContacts != nullptr) {
    CC::bchMutex.release();
    cc->addContacts(newContacts, port, refreshMethod);
    CC::bchMutex.acquire();
  }
  while (cc->bchProbeRunning && !cc->joined)
    CC::bchCond.wait(WaitRemoteJoin, "waiting to join remote cluster");
  Errno rc;
  if (cc->joined)
    rc = E_OK;
  else if (cc->fsStillMounted)
    rc = E_AGAIN;
  else
    rc = cc->probeError != 0 ? cc->probeError : E_TIMEDOUT;
  CC::bchMutex.release();
  if (announced) {
    if (rc == E_OK)
      consprintf(stderr, CatGets(1, 308, "Joined remote cluster %s\n"), name);
    else
      consprintf(stderr, CatGets(1, 310, "Failed to join remote cluster %s\n"), name);
  }
  CC::SGTableMutex.acquire();
  cc->decrCCUseCount();
  return rc;
}

}  // namespace

// Caller holds SGTableMutex.
Errno ClusterConfiguration::findClusterByName(ClusterConfiguration** out, const char* name,
                                              int join) {
  *out = nullptr;
  if (!isSafeClusterName(name)) return E_INVAL;
  char* contacts = nullptr;
  int port = 1191, refreshMethod = 0;
  bool fetched = false, existed = false;
  ClusterConfiguration* cc = nullptr;
  for (;;) {
    cc = findRemoteM(name);
    if (cc != nullptr && (!join || (cc->joined && !cc->leavePending))) {
      free(contacts);
      *out = cc;
      return E_OK;
    }
    if (cc == nullptr && !join) return E_NOENT;
    if ((cc == nullptr || cc->contactListRefreshMethod == 1) && !fetched) {
      if (getContactListPending) {
        SGTableCond.wait(WaitRemoteContactList, "waiting for pending getContactList");
        continue;
      }
      fetchContactList(name, &contacts, &port, &refreshMethod);
      if (contacts == nullptr) return E_INVAL;
      fetched = true;
      continue;
    }
    if (cc == nullptr) {
      Errno rc = AddCluster(name, contacts, port, refreshMethod, &cc);
      if (rc != E_OK) {
        free(contacts);
        return rc;
      }
    } else {
      existed = true;
    }
    if (cc->leavePending) {
      SGTableCond.wait(WaitRemoteLeave, "waiting for pending cluster leave");
      continue;
    }
    break;
  }
  const Errno rc =
      joinRemote(cc, name, fetched && existed ? contacts : nullptr, port, refreshMethod);
  free(contacts);
  if (rc == E_OK) *out = cc;
  return rc;
}

// Caller holds SGTableMutex.
Errno ClusterConfiguration::AddCluster(const char* name, char* contacts, int port,
                                       int refreshMethod, ClusterConfiguration** out) {
  ClusterConfiguration* local = myClusterCfg;
  if (local == nullptr || local->clusterName[0] == '\0' || local->clusterId == UnsetClusterId) {
    consprintf(stderr, "%s",
               CatGets(1, 0,
                       "Local cluster name or cluster ID missing.\n"
                       "Run \"qechcluster -C <name>\" to set a cluster name and ID.\n"));
    return E_CONFIG_INVALID;
  }
  if (!isSafeClusterName(name)) return E_INVAL;
  if (nClusters >= MAX_CLUSTERS) return E_2BIG;
  ClusterConfiguration* cc = new (std::nothrow) ClusterConfiguration;
  if (cc == nullptr) return E_NOMEM;
  cc->initLocks();
  snprintf(cc->clusterName, sizeof cc->clusterName, "%s", name);
  cc->clusterIndex = nClusters;
  cc->leaseDuration = local->leaseDuration;
  cc->unusedSince = HiResTime::now();
  if (Errno rc = cc->readKnownCluster(); rc != E_OK) {
    delete cc;
    return rc;
  }
  // Published only once complete: threads that look clusters up by index
  // take no lock, so nothing they may have found is ever taken back.
  if (Errno rc = cc->addContacts(contacts, port, refreshMethod); rc != E_OK) {
    delete cc;
    return rc;
  }
  const int index = nClusters.load(std::memory_order_relaxed);
  ClusterTablePP[index] = cc;
  nClusters.store(index + 1, std::memory_order_release);
  *out = cc;
  return E_OK;
}

Errno ClusterConfiguration::addContacts(char* contacts, int port, int refreshMethod) {
  // Host names are resolved first: a slow name service never holds ccMutex.
  struct Contact {
    const char* text;
    IpAddr ip;
    Errno rc;
  };
  std::vector<Contact> resolved;
  for (const char* text = contacts; text != nullptr && *text != '\0'; text += strlen(text) + 1) {
    Contact c{text, IpAddr(), E_OK};
    c.rc = c.ip.parse(text);
    resolved.push_back(c);
  }
  ThMutexHolder h(&ccMutex);
  ClusterConfiguration* local = myClusterCfg;
  if (nodeList == nullptr && local != nullptr && local->myNodeInfoP != nullptr) {
    // This node's own record in the remote cluster's tables.
    TmpNodeInfo self;
    self.iaddr = local->myNodeInfoP->iaddr;
    self.tcpPort = cfgValues.zvcTcpPort;
    self.nodeNumber = local->myNodeInfoP->nodeNumber;
    memcpy(self.name, local->myNodeInfoP->name, sizeof self.name);
    self.clusterId = local->clusterId;
    self.naddr = NODE_NONE;
    if (mergeNodeInfoM(&self) == E_OK) {
      myNodeInfoP = nodeList;
      myAddr = NodeAddr(myNodeInfoP->naddr);
      myNodeInfoP->setXAddrs(local->myNodeInfoP->xaddrs, local->myNodeInfoP->xcount);
    }
  }
  for (NodeInfo* ni = nodeList; ni != nullptr; ni = ni->next) ni->contactNode = 0;
  Errno lastError = E_OK;
  int counted = 0;
  const size_t domainLen = local != nullptr ? strlen(local->domain) : 0;
  for (const Contact& c : resolved) {
    const char* text = c.text;
    const IpAddr ip = c.ip;
    if (Errno e = c.rc; e != E_OK) {
      consprintf(stderr, CatGets(1, 80, "Host '%s' in %s is not valid.\n"), text, clusterName);
      lastError = e;
      continue;
    }
    char host[64];
    snprintf(host, sizeof host, "%s", text);
    const size_t len = strlen(host);
    if (domainLen > 0 && len > domainLen && strcmp(host + len - domainLen, local->domain) == 0)
      host[len - domainLen] = '\0';
    NodeAddr a = findIpAddr_m(ip);
    if (NodeInfo* ni = a != NODE_NONE ? addr2NodeInfo(a) : nullptr; ni != nullptr) {
      if (!ni->contactNode) {
        ni->contactNode = 1;
        ni->quorum = 1;
        if (ni->name[0] == '\0') snprintf(ni->name, sizeof ni->name, "%s", host);
        counted++;
      }
      continue;
    }
    TmpNodeInfo t;
    t.iaddr = ip;
    t.tcpPort = port;
    t.quorum = t.contactNode = 1;
    t.nodeNumber = -1;
    t.clusterId = 0;
    t.naddr = NODE_NONE;
    memcpy(t.name, host, sizeof t.name);
    if (Errno e = mergeNodeInfoM(&t); e != E_OK) return e;
    counted++;
  }
  updateCountsM();
  contactListRefreshMethod = refreshMethod;
  readContactAddrCache();
  lastContactRefresh = HiResTime::now();
  return counted > 0 ? E_OK : lastError;
}

void ClusterConfiguration::refresh_contacts(const char* name) {
  ClusterConfiguration* cc = nullptr;
  ThMutexHolder h(&SGTableMutex);
  if (findClusterByName(&cc, name, 0) != E_OK) return;
  cc->incrCCUseCount();
  while (getContactListPending) SGTableCond.wait(WaitRemoteContactList, "waiting for pending getContactList");
  getContactListPending = true;
  SGTableMutex.release();
  char* contacts = nullptr;
  int port = 1191, refreshMethod = 0;
  if (daemonClusterHooks.getContactList != nullptr)
    daemonClusterHooks.getContactList(name, &contacts, &port, &refreshMethod);
  if (contacts != nullptr) cc->addContacts(contacts, port, refreshMethod);
  free(contacts);
  SGTableMutex.acquire();
  getContactListPending = false;
  SGTableCond.broadcast(0);
  cc->decrCCUseCount();
}

// The cache is written whole to a file of its own and then renamed over the
// old one, so that a crash leaves the old cache or the new, never a cut one.
void ClusterConfiguration::writeContactAddrCache() {
  if (!isSafeClusterName(clusterName)) return;
  std::string text;
  int count = 0;
  {
    ThMutexHolder h(&ccMutex);
    for (NodeInfo* ni = nodeList; ni != nullptr; ni = ni->next) {
      if (!ni->contactNode || ni->xcount == 0) continue;
      char buf[16];
      text += IpAddr::tostring(ni->iaddr, buf);
      for (int k = 0; k < ni->xcount; k++) text += std::string(" ") + IpAddr::tostring(ni->xaddrs[k], buf);
      text += "\n";
      count++;
    }
  }
  if (count == 0) return;
  const std::string path = cachePath(clusterName);
  const std::string tmp = path + ".tmp";
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const bool written = write(fd, text.data(), text.size()) == ssize_t(text.size()) && fsync(fd) == 0;
  close(fd);
  if (!written || rename(tmp.c_str(), path.c_str()) != 0) unlink(tmp.c_str());
}

// Caller holds ccMutex.
void ClusterConfiguration::readContactAddrCache() {
  if (!isSafeClusterName(clusterName)) return;
  FILE* f = fopen(cachePath(clusterName).c_str(), "re");
  if (f == nullptr) return;
  char line[CacheMaxLine + 2];
  while (fgets(line, sizeof line, f) != nullptr) {
    IpAddr addrs[CacheMaxAddrs];
    int n = 0;
    bool bad = false;
    char* save = nullptr;
    for (char* tok = strtok_r(line, " ,\t\r\n", &save); tok != nullptr;
         tok = strtok_r(nullptr, " ,\t\r\n", &save)) {
      if (n == CacheMaxAddrs || addrs[n].parse(tok) != E_OK) {
        bad = true;
        break;
      }
      n++;
    }
    if (bad || n < 2) continue;
    const NodeAddr a = findIpAddr_m(addrs[0]);
    NodeInfo* ni = a != NODE_NONE ? addr2NodeInfo(a) : nullptr;
    if (ni == nullptr || !ni->quorum || ni->xaddrsKnown) continue;
    ni->setXAddrs(addrs + 1, n - 1);
    // Still to be confirmed by the node itself.
    ni->xaddrsKnown = 0;
  }
  fclose(f);
}

// The leave runs as a quorum loss with leavePending set, which keeps it
// quiet and starts no probe; a later use joins the cluster again.
void ClusterConfiguration::leaveIdleRemoteClusters() {
  const HiResTime now = HiResTime::now();
  ThMutexHolder h(&SGTableMutex);
  for (int i = 1; i < nClusters; i++) {
    ClusterConfiguration* cc = ClusterTablePP[i];
    if (cc == nullptr || cc->leavePending || cc->ccUseCount > 0) continue;
    bool inGroup;
    {
      ThMutexHolder g(&cc->gpdMutex);
      inGroup = cc->gpdStatus != gpdNoQuorum;
    }
    if (!inGroup) continue;
    if (cc->unusedSince.seconds + uint32_t(remoteIdleSeconds) > now.seconds) continue;
    cc->leavePending = true;
    SGTableMutex.release();
    consprintf(stderr, CatGets(1, 309, "Leaving remote cluster %s\n"), cc->clusterName);
    leaveClusterP(cc);
    SGTableMutex.acquire();
    cc->leavePending = false;
    SGTableCond.broadcast(0);
  }
}
