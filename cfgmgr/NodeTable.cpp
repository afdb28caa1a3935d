#include "cfgmgr/NodeTable.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "classes/basic/Catalog.h"
#include "classes/basic/Console.h"
#include "classes/basic/LogAssert.h"
#include "classes/zvcomm/ZvcRpc.h"

std::atomic<bool> IamAQuorumNode{false};
int32_t MyNodeNumber = -1;

void NodeTable::initTableLocks() {
  ccMutex.init(MutexNameCCClient);
  ccCond.init(&ccMutex, CondvarNameCCClient);
}

NodeTable::~NodeTable() {
  for (NodeInfo* ni = allocList; ni != nullptr;) {
    NodeInfo* next = ni->allocNext;
    delete ni;
    ni = next;
  }
}

NodeInfo* NodeTable::newNodeInfo() {
  NodeInfo* ni = new (std::nothrow) NodeInfo;
  if (ni != nullptr) {
    ni->allocNext = allocList;
    allocList = ni;
  }
  return ni;
}

NodeInfo* NodeTable::addr2NodeInfo(NodeAddr a) const {
  if (a.isProvisional()) {
    uint32_t index = a & ~(NODE_PROVISIONAL_BIT | 0xFF000000u);
    return index < MAX_NODES ? newNodesPP[index].load() : nullptr;
  }
  // A special address is its own index, so it never finds an entry.
  uint32_t index = a.isSpecial() ? uint32_t(a) : (a & 0xFFFFFFu);
  return index < MAX_NODES ? nodesPP[index].load() : nullptr;
}

NodeAddr NodeTable::findIpAddr_m(IpAddr ip) const {
  for (NodeInfo* ni = nodeList; ni != nullptr; ni = ni->next)
    if (ni->iaddr == ip) return ni->naddr;
  return NODE_NONE;
}

NodeAddr NodeTable::findIpAddr(IpAddr ip) const { return findIpAddr_m(ip); }

NodeInfo* NodeTable::addNode(NodeAddr a, IpAddr ip, const char* name) {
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

NodeStatus NodeTable::getNodeStatus(NodeAddr a) const {
  const NodeInfo* ni = addr2NodeInfo(a);
  return ni != nullptr ? ni->status.load() : NodeUnknown;
}

uint32_t NodeTable::getNodeFailureCount(NodeAddr a) const {
  if (a.isProvisional() || a.isSpecial()) return 0;
  const NodeInfo* ni = addr2NodeInfo(a);
  return ni != nullptr ? ni->failureCount.load() : 0;
}

bool NodeTable::hasFailed(NodeAddr a, uint32_t failureCount) const {
  if (a.isProvisional()) return false;
  const NodeInfo* ni = addr2NodeInfo(a);
  if (ni == nullptr) return listRead;
  if (listRead && (ni->status == NodeDown || ni->status == NodeStatus::NodeFailed)) return true;
  return ni->failureCount != failureCount;
}

int NodeTable::getTcpPort(NodeAddr a) const {
  const NodeInfo* ni = addr2NodeInfo(a);
  return ni != nullptr ? ni->tcpPort : 1191;
}

bool NodeTable::isQuorumNode(NodeAddr a) const {
  const NodeInfo* ni = addr2NodeInfo(a);
  return ni != nullptr && ni->quorum;
}

char* NodeTable::getNodeString(NodeAddr a, char* buf) const {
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

int NodeTable::quorumNeeded() const {
  const int32_t q = quorumOverride.load();
  return q > 0 ? q : nQuorumNodes / 2 + 1;
}

bool NodeTable::isQuorum(const NodeArray& nodes, bool mutexHeld) {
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

bool NodeTable::isNodeQuorumJoined(int* countP) {
  ThMutexHolder h(&ccMutex);
  int n = 0;
  for (NodeInfo* ni = nodeList; ni != nullptr; ni = ni->next)
    if (ni->quorum && ni->gpnStatus == NodeInfo::gpsJoined && ni->gpnTrans == NodeInfo::TransNone)
      n++;
  if (countP != nullptr) *countP = n;
  const int32_t q = quorumOverride.load();
  return (q > 0 && n >= q) || n >= nQuorumNodes / 2 + 1;
}

void NodeTable::updateCountsM() {
  // Counted aside and stored whole: a reader never sees a count part-way.
  int32_t local = 0, fresh = 0, quorum = 0;
  for (NodeInfo* ni = nodeList; ni != nullptr; ni = ni->next) {
    if (ni->local) local++;
    if (ni->newNode) fresh++;
    if (ni->quorum && !ni->newNode) quorum++;
  }
  nLocalNodes = local;
  nNewNodes = fresh;
  nQuorumNodes = quorum;
  if (myNodeInfoP != nullptr && isLocal()) IamAQuorumNode = myNodeInfoP->quorum != 0;
}

Errno NodeTable::mergeNodeInfoM(TmpNodeInfo* line) {
  NodeInfo* ni;
  if (line->naddr == NODE_NONE) {
    int j = 0;
    while (j < MAX_NODES && newNodesPP[j] != nullptr) j++;
    // Every provisional slot is held: nodes from outside fill it, never past it.
    if (j == MAX_NODES) return E_NOMEM;
    ni = spareNodesPP[j] != nullptr ? std::exchange(spareNodesPP[j], nullptr) : newNodeInfo();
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

Errno NodeTable::addForeignNode(IpAddr ip, int tcpPort, uint32_t flags, uint64_t id,
                                const char* hostName) {
  ThMutexHolder h(&ccMutex);
  // A connect request is not yet authenticated: it may add a node, never
  // change one that is known.
  if (findIpAddr_m(ip) != NODE_NONE) return E_EXIST;
  return addForeignNodeM(ip, tcpPort, flags, id, hostName);
}

Errno NodeTable::addForeignNodeM(IpAddr ip, int tcpPort, uint32_t flags, uint64_t id,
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

void NodeTable::dropUnprovenNode(NodeAddr a, IpAddr ip) {
  ThMutexHolder h(&ccMutex);
  if (!a.isProvisional()) return;
  const uint32_t j = a & ~(NODE_PROVISIONAL_BIT | 0xFF000000u);
  if (j >= MAX_NODES || spareNodesPP[j] != nullptr) return;
  NodeInfo* ni = newNodesPP[j].load();
  // Only the record as the handshake made it: a join or a probe that has
  // named the node since gave it its cluster.
  if (ni == nullptr || ni->naddr != a || ni->iaddr != ip || ni->status == NodeUp ||
      ni->clusterId != 0 || ni->local || ni->quorum || ni->manager || ni->probePending != 0)
    return;
  for (NodeInfo** pp = &nodeList; *pp != nullptr; pp = &(*pp)->next)
    if (*pp == ni) {
      *pp = ni->next;
      break;
    }
  ni->next = nullptr;
  newNodesPP[j] = nullptr;
  spareNodesPP[j] = ni;
  nNodes--;
  updateCountsM();
}

void NodeTable::updateNodeInfoM(NodeInfo* ni, uint64_t id, int nodeNumber, const char* name,
                                const IpAddr* xaddrs, int nx) {
  ni->clusterId = id;
  ni->nodeNumber = nodeNumber;
  if (name != nullptr && strcmp(ni->name, name) != 0)
    snprintf(ni->name, sizeof ni->name, "%s", name);
  ni->setXAddrs(xaddrs, nx);
  if (id != clusterId) ni->manager = ni->local = ni->quorum = ni->newNode = 0;
}

bool NodeTable::isLocalNode(NodeAddr a) const {
  const NodeInfo* ni = addr2NodeInfo(a);
  return ni != nullptr && ni->clusterId == clusterId;
}

// ---- node status

void NodeTable::markNodeFailedAndAbortRPCsM(NodeInfo* ni) {
  if (ni->status == NodeStatus::NodeFailed) return;
  if (ni->status == NodeUp) {
    if (!ni->naddr.isProvisional()) ni->failureCount++;
    ni->failureTime = HiResTime::now();
  }
  ni->status = NodeStatus::NodeFailed;
  ni->nSGsManaged = 0;
  zvcNodeFailed(this, ni->naddr);
}

void NodeTable::markNodeUpAndEnableRPCsM(NodeInfo* ni) {
  if (ni->status == NodeUp) return;
  ni->status = NodeUp;
  if (ni->manager) ni->newPreferred = 1;
  zvcNodeRecovered(this, ni->naddr);
}

bool NodeTable::IamPreferredAdminNode() {
  ThMutexHolder h(&ccMutex);
  const NodeInfo* ni = addr2NodeInfo(myAddr);
  return ni != nullptr && ni->manager != 0;
}

bool NodeTable::getNewPreferred() {
  ThMutexHolder h(&ccMutex);
  for (const NodeInfo* ni = nodeList; ni != nullptr; ni = ni->next)
    if (ni->status == NodeUp && ni->manager && ni->newPreferred) return true;
  return false;
}

void NodeTable::resetNewPreferred() {
  ThMutexHolder h(&ccMutex);
  for (NodeInfo* ni = nodeList; ni != nullptr; ni = ni->next) ni->newPreferred = 0;
}

void NodeTable::getBcastDests(NodeAddr* out, int* n, bool includeSelf) {
  ThMutexHolder h(&ccMutex);
  *n = 0;
  for (NodeInfo* ni = nodeList; ni != nullptr; ni = ni->next) {
    if (ni->status != NodeUp && ni->status != NodeUnknown) continue;
    if (ni->naddr == myAddr && !includeSelf) continue;
    out[(*n)++] = ni->naddr;
  }
}

Errno NodeTable::getNodeAddr(int nodeNumber, NodeAddr* out, bool verbose) {
  *out = NODE_NONE;
  if (nodeNumber < 0) return E_INVAL;
  ThMutexHolder h(&ccMutex);
  for (NodeInfo* ni = nodeList; ni != nullptr; ni = ni->next)
    if (ni->nodeNumber == nodeNumber && ni->clusterId == clusterId) {
      *out = ni->naddr;
      return E_OK;
    }
  if (verbose)
    consprintf(stdout, CatGets(1, 316, "The node number %d is not defined in the node list\n"),
               nodeNumber);
  return E_NOENT;
}

Errno NodeTable::getNodeNo(NodeAddr a, int* out, bool verbose) {
  const NodeInfo* ni = addr2NodeInfo(a);
  if (ni != nullptr && ni->nodeNumber != -1) {
    *out = ni->nodeNumber;
    return E_OK;
  }
  *out = -1;
  if (verbose) {
    char t[NODEADDR_STRLEN];
    consprintf(stdout, CatGets(1, 317, "The node address %s is not defined in the node list\n"),
               a.tostring(t));
  }
  return E_NOENT;
}
