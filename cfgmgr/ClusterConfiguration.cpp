#include "cfgmgr/ClusterConfiguration.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "classes/basic/DumpOutput.h"
#include "classes/zvcomm/SecurityImp.h"
#include "logger/ErrorLog.h"

ClusterConfiguration* ClusterTablePP[MAX_CLUSTERS];
int nClusters;

namespace {

NodeDirectory* directoryByIndex(int index) {
  return ClusterConfiguration::findClusterByIndex(index);
}
NodeDirectory* directoryById(uint64_t id) { return ClusterConfiguration::findClusterByID(id); }

// The transport and the text of node addresses find the clusters in the
// table from the time the program starts.
[[maybe_unused]] const bool clustersListed =
    (NodeDirectory::setClusterLookup(directoryByIndex, directoryById), true);

}  // namespace
ClusterConfiguration* myClusterCfg = nullptr;
bool IamAQuorumNode = false;
int32_t MyNodeNumber = -1;

StaticThMutex ClusterConfiguration::bchMutex;
StaticThCond ClusterConfiguration::bchCond;

char* BallotNum::tostring(char* buf) const {
  snprintf(buf, 32, "<%d:%u>", num, seq);
  return buf;
}

// ---- lookups

NodeInfo* ClusterConfiguration::newNodeInfo() {
  NodeInfo* ni = new (std::nothrow) NodeInfo;
  if (ni != nullptr) {
    ni->allocNext = allocList;
    allocList = ni;
  }
  return ni;
}

ClusterConfiguration::~ClusterConfiguration() {
  for (NodeInfo* ni = allocList; ni != nullptr;) {
    NodeInfo* next = ni->allocNext;
    delete ni;
    ni = next;
  }
  delete electState.acceptNodes;
  free(cipherList);
  if (secImp != nullptr) secImp->destroyCtx(secCtx);
}

ClusterConfiguration* ClusterConfiguration::findClusterByIndex(int index) {
  if (index < 0 || index >= nClusters) return nullptr;
  return ClusterTablePP[index];
}

ClusterConfiguration* ClusterConfiguration::findClusterByID(uint64_t id) {
  for (int i = 0; i < nClusters; i++)
    if (ClusterTablePP[i] != nullptr && ClusterTablePP[i]->clusterId == id) return ClusterTablePP[i];
  return nullptr;
}

NodeInfo* ClusterConfiguration::addr2NodeInfo(NodeAddr a) const {
  if (a.isProvisional()) {
    uint32_t index = a & ~(NODE_PROVISIONAL_BIT | 0xFF000000u);
    return index < MAX_NODES ? newNodesPP[index].load() : nullptr;
  }
  // A special address is its own index, so it never finds an entry.
  uint32_t index = a.isSpecial() ? uint32_t(a) : (a & 0xFFFFFFu);
  return index < MAX_NODES ? nodesPP[index].load() : nullptr;
}

NodeAddr ClusterConfiguration::findIpAddr_m(IpAddr ip) const {
  for (NodeInfo* ni = nodeList; ni != nullptr; ni = ni->next)
    if (ni->iaddr == ip) return ni->naddr;
  return NODE_NONE;
}

NodeAddr ClusterConfiguration::findIpAddr(IpAddr ip) const { return findIpAddr_m(ip); }

void (*ClusterConfiguration::connectionBrokeHook)(ClusterConfiguration*, NodeAddr) = nullptr;

NodeInfo* ClusterConfiguration::addNode(NodeAddr a, IpAddr ip, const char* name) {
  uint32_t index = a & 0xFFFFFFu;
  if (a.isSpecial() || a.isProvisional() || index >= MAX_NODES || nodesPP[index] != nullptr)
    return nullptr;
  NodeInfo* ni = newNodeInfo();
  if (ni == nullptr) return nullptr;
  ni->iaddr = ip;
  ni->naddr = a;
  ni->status = NodeUp;
  if (name != nullptr) snprintf(ni->name, sizeof ni->name, "%s", name);
  ni->next = nodeList;
  nodeList = ni;
  nodesPP[index] = ni;
  nNodes++;
  return ni;
}

NodeStatus ClusterConfiguration::getNodeStatus(NodeAddr a) const {
  const NodeInfo* ni = addr2NodeInfo(a);
  return ni != nullptr ? ni->status.load() : NodeUnknown;
}

uint32_t ClusterConfiguration::getNodeFailureCount(NodeAddr a) const {
  if (a.isProvisional() || a.isSpecial()) return 0;
  const NodeInfo* ni = addr2NodeInfo(a);
  return ni != nullptr ? ni->failureCount.load() : 0;
}

bool ClusterConfiguration::hasFailed(NodeAddr a, uint32_t failureCount) const {
  if (a.isProvisional()) return false;
  const NodeInfo* ni = addr2NodeInfo(a);
  if (ni == nullptr) return listRead;
  if (listRead && (ni->status == NodeDown || ni->status == NodeStatus::NodeFailed)) return true;
  return ni->failureCount != failureCount;
}

int ClusterConfiguration::getTcpPort(NodeAddr a) const {
  const NodeInfo* ni = addr2NodeInfo(a);
  return ni != nullptr ? ni->tcpPort : 1191;
}

bool ClusterConfiguration::isQuorumNode(NodeAddr a) const {
  const NodeInfo* ni = addr2NodeInfo(a);
  return ni != nullptr && ni->quorum;
}

bool ClusterConfiguration::isEarlyMessage(uint32_t groupSeq) const {
  auto hook = isEarlyMessageHook.load();
  return hook != nullptr && hook(this, groupSeq);
}

Errno (*ClusterConfiguration::refreshHookP)(ClusterConfiguration*, int) = nullptr;

Errno ClusterConfiguration::refresh_clustfile(int refresh) {
  return refreshHookP != nullptr ? refreshHookP(this, refresh) : E_OK;
}

void ClusterConfiguration::ConnectionBroke(NodeAddr a) {
  if (connectionBrokeHook != nullptr) connectionBrokeHook(this, a);
}


char* ClusterConfiguration::getNodeString(NodeAddr a, char* buf) const {
  const NodeInfo* ni = addr2NodeInfo(a);
  if (ni == nullptr) return a.tostring(buf);
  char ip[IPADDR_STRLEN];
  IpAddr::tostring(ni->iaddr, ip);
  if (ni->name[0] != 0)
    snprintf(buf, 64, "%s (%.44s)", ip, ni->name);
  else
    snprintf(buf, 64, "%s", ip);
  return buf;
}

// ---- quorum

bool minQ = false;

int ClusterConfiguration::quorumNeeded() const {
  return quorumOverride > 0 ? quorumOverride : nQuorumNodes / 2 + 1;
}

bool ClusterConfiguration::isQuorum(const NodeArray& nodes, bool mutexHeld) {
  if (!mutexHeld) ccMutex.acquire();
  int n = 0;
  for (int i = 0; i < nodes.count; i++) {
    const NodeInfo* ni = addr2NodeInfo(nodes.entries[i].addr);
    if (ni != nullptr && ni->quorum && !ni->newNode) n++;
  }
  const bool q = n >= quorumNeeded();
  if (!mutexHeld) ccMutex.release();
  return q;
}

bool ClusterConfiguration::isNodeQuorumJoined(int* countP) {
  ThMutexHolder h(&ccMutex);
  int n = 0;
  for (NodeInfo* ni = nodeList; ni != nullptr; ni = ni->next)
    if (ni->quorum && ni->gpnStatus == NodeInfo::gpsJoined && ni->gpnTrans == NodeInfo::TransNone)
      n++;
  if (countP != nullptr) *countP = n;
  return (quorumOverride > 0 && n >= quorumOverride) || n >= nQuorumNodes / 2 + 1;
}

// ---- node records

void ClusterConfiguration::updateCountsM() {
  nLocalNodes = nNewNodes = nQuorumNodes = 0;
  for (NodeInfo* ni = nodeList; ni != nullptr; ni = ni->next) {
    if (ni->local) nLocalNodes++;
    if (ni->newNode) nNewNodes++;
    if (ni->quorum && !ni->newNode) nQuorumNodes++;
  }
  if (myNodeInfoP != nullptr && isLocal()) IamAQuorumNode = myNodeInfoP->quorum != 0;
}

Errno ClusterConfiguration::mergeNodeInfoM(TmpNodeInfo* line) {
  NodeInfo* ni;
  if (line->naddr == NODE_NONE) {
    int j = 0;
    while (j < MAX_NODES && newNodesPP[j] != nullptr) j++;
    LOGASSERT(j < MAX_NODES);
    ni = newNodeInfo();
    if (ni == nullptr) return E_NOMEM;
    ni->status = NodeDown;
    ni->iaddr = line->iaddr;
    ni->naddr = (uint32_t(clusterIndex) << 24) | NODE_PROVISIONAL_BIT | uint32_t(j);
    newNodesPP[j] = ni;
    ni->next = nodeList;
    nodeList = ni;
    nNodes++;
  } else {
    ni = addr2NodeInfo(line->naddr);
    LOGASSERT(ni != nullptr && ni->iaddr == line->iaddr);
  }
  ni->tcpPort = line->tcpPort;
  ni->manager = line->manager;
  ni->local = line->local;
  ni->quorum = line->quorum;
  ni->contactNode = line->contactNode;
  ni->newNode = line->newNode;
  ni->nodeNumber = line->nodeNumber;
  memcpy(ni->name, line->name, sizeof ni->name);
  ni->clusterId = line->clusterId;
  return E_OK;
}

// A node of another cluster: created, or updated when one has the address.
Errno ClusterConfiguration::addForeignNode(IpAddr ip, int tcpPort, uint32_t flags, uint64_t id,
                                          const char* hostName) {
  ThMutexHolder h(&ccMutex);
  return addForeignNodeM(ip, tcpPort, flags, id, hostName);
}

// Caller holds ccMutex.
Errno ClusterConfiguration::addForeignNodeM(IpAddr ip, int tcpPort, uint32_t flags, uint64_t id,
                                           const char* hostName) {
  TmpNodeInfo t;
  t.iaddr = ip;
  t.tcpPort = tcpPort;
  t.manager = (flags & 1) ? 1 : 0;
  t.local = (flags & 2) ? 1 : 0;
  t.quorum = (flags & 4) ? 1 : 0;
  t.newNode = (flags & 8) ? 1 : 0;
  t.clusterId = id;
  if (hostName != nullptr) snprintf(t.name, sizeof t.name, "%s", hostName);
  t.naddr = findIpAddr_m(ip);
  // Nodes of other clusters come from outside: their number is bounded.
  if (t.naddr == NODE_NONE && nNodes >= MAX_NODES) return E_NOMEM;
  if (t.naddr != NODE_NONE) {
    const NodeInfo* ni = addr2NodeInfo(t.naddr);
    t.contactNode = ni->contactNode;
    t.nodeNumber = ni->nodeNumber;
  }
  const Errno rc = mergeNodeInfoM(&t);
  updateCountsM();
  return rc;
}

void ClusterConfiguration::updateNodeInfoM(NodeInfo* ni, uint64_t id, int nodeNumber,
                                           const char* name, const IpAddr* xaddrs, int nx) {
  ni->clusterId = id;
  ni->nodeNumber = nodeNumber;
  if (name != nullptr && strcmp(ni->name, name) != 0) snprintf(ni->name, sizeof ni->name, "%s", name);
  ni->setXAddrs(xaddrs, nx);
  if (id != clusterId) ni->manager = ni->local = ni->quorum = ni->newNode = 0;
}

// ---- node list text

NodeListText::~NodeListText() {
  for (int i = 0; i < count; i++) delete lines[i];
}

namespace {

bool endsWith(const char* s, const char* suffix) {
  const size_t n = strlen(s), m = strlen(suffix);
  return n > m && strcmp(s + n - m, suffix) == 0;
}

void applyDesignations(TmpNodeInfo* t, char* list) {
  for (char* save = nullptr, *w = strtok_r(list, ",", &save); w != nullptr;
       w = strtok_r(nullptr, ",", &save)) {
    if (strcasecmp(w, "quorum") == 0) {
      t->quorum = t->contactNode = 1;
    } else if (strcasecmp(w, "nonquorum") == 0) {
      t->quorum = t->contactNode = 0;
    } else if (strcasecmp(w, "manager") == 0) {
      t->manager = 1;
    } else if (strcasecmp(w, "client") == 0) {
      t->manager = 0;
    } else if (strcasecmp(w, "new") == 0) {
      t->newNode = 1;
    }
  }
}

// The longest dotted suffix every name ends with, starting at a '.'.
void commonDomain(NodeListText* out) {
  const char* first = out->lines[0]->name;
  const char* cand = strchr(first, '.');
  if (cand == nullptr) return;
  for (int i = 1; i < out->count && cand != nullptr; i++) {
    while (cand != nullptr && !endsWith(out->lines[i]->name, cand))
      cand = strchr(cand + 1, '.');
  }
  if (cand != nullptr) snprintf(out->domain, sizeof out->domain, "%s", cand);
}

void cutDomain(TmpNodeInfo* t, const char* domain) {
  if (domain[0] != 0 && endsWith(t->name, domain)) t->name[strlen(t->name) - strlen(domain)] = 0;
}

}  // namespace

Errno parseNodeList(const char* text, const char* domain, int32_t tcpPort, uint64_t clusterId,
                    NodeListText* out) {
  const char* p = text;
  bool anyQuorum = false;
  while (*p != 0) {
    const char* eol = strchr(p, '\n');
    const size_t len = eol != nullptr ? size_t(eol - p) : strlen(p);
    char line[1025];
    snprintf(line, sizeof line, "%.*s", int(len < 1024 ? len : 1024), p);
    p += len + (eol != nullptr ? 1 : 0);
    int number;
    unsigned a[4];
    char name[256], desig[512] = "";
    const int got = sscanf(line, "%d %u.%u.%u.%u %255s %511s", &number, &a[0], &a[1], &a[2],
                           &a[3], name, desig);
    if (got < 6) continue;
    if (a[0] > 255 || a[1] > 255 || a[2] > 255 || a[3] > 255) continue;
    if (out->count >= MAX_NODES) return 247;
    TmpNodeInfo* t = new (std::nothrow) TmpNodeInfo;
    if (t == nullptr) return E_NOMEM;
    uint8_t bytes[4] = {uint8_t(a[0]), uint8_t(a[1]), uint8_t(a[2]), uint8_t(a[3])};
    memcpy(&t->iaddr.addr, bytes, 4);
    t->tcpPort = tcpPort;
    t->local = 1;
    t->nodeNumber = number;
    t->index = uint16_t(out->count + 1);
    t->clusterId = clusterId;
    snprintf(t->name, sizeof t->name, "%.63s", name);
    if (domain != nullptr) cutDomain(t, domain);
    applyDesignations(t, desig);
    if (t->quorum) anyQuorum = true;
    out->lines[out->count++] = t;
  }
  if (!anyQuorum)
    for (int i = 0; i < out->count; i++) out->lines[i]->quorum = 1;
  if (domain != nullptr) {
    snprintf(out->domain, sizeof out->domain, "%s", domain);
  } else if (out->count > 0) {
    commonDomain(out);
    for (int i = 0; i < out->count; i++) cutDomain(out->lines[i], out->domain);
  }
  return E_OK;
}

// ---- quorum report

Errno ClusterConfiguration::printClusterNodeInfo(int fd) {
  int localActive = 0, remoteJoined = 0, quorumActive = 0;
  {
    ThMutexHolder h(&ccMutex);
    for (NodeInfo* ni = nodeList; ni != nullptr; ni = ni->next) {
      if (ni->gpnStatus != NodeInfo::gpsJoined) continue;
      if (ni->local)
        localActive++;
      else
        remoteJoined++;
      if (ni->quorum && ni->gpnTrans == NodeInfo::TransNone) quorumActive++;
    }
  }
  const bool achieved = isNodeQuorumJoined(nullptr);
  dcprintf(fd, "Number of nodes defined in the cluster:        %5d\n", nLocalNodes);
  dcprintf(fd, "Number of local nodes active in the cluster:   %5d\n", localActive);
  dcprintf(fd, "Number of remote nodes joined in this cluster: %5d\n", remoteJoined);
  dcprintf(fd, "Number of quorum nodes defined in the cluster: %5d\n", nQuorumNodes);
  dcprintf(fd, "Number of quorum nodes active in the cluster:  %5d\n", quorumActive);
  if (minQ)
    dcprintf(fd, "Quorum = 1*, %s\n", joined ? "Quorum achieved" : "Quorum not achieved");
  else
    dcprintf(fd, "Quorum = %d, %s\n", quorumNeeded(), achieved ? "Quorum achieved" : "Quorum not achieved");
  return localActive > 0 ? E_OK : E_BUSY;
}
