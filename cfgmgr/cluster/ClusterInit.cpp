// The local cluster's configuration: creation at start-up, the node list
// read from the administration script and merged into the node records, the
// configuration manager and committed addresses. The read of the list
// itself (running the command, sorting) happens outside ccMutex.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cluster/PaxosDisk.h"
#include "cfgmgr/cluster/CCMsgs.h"
#include "cfgmgr/cluster/UidRemap.h"
#include "cfgmgr/cluster/ClusterMgmt.h"
#include "cfgmgr/cluster/RemoteCmd.h"
#include "cfgmgr/cluster/SGMgr.h"
#include "cfgmgr/cluster/DiskLease.h"
#include "classes/basic/Catalog.h"
#include "classes/basic/Console.h"
#include "classes/basic/SysPaths.h"
#include "classes/zvcomm/ServiceRegister.h"
#include "classes/zvcomm/LlcAddrs.h"
#include "classes/zvcomm/RpcContext.h"
#include "classes/zvcomm/TcpConn.h"
#include "classes/zvcomm/ZvcRpc.h"
#include "logger/ErrorLog.h"
#include "platform/cxi/cxiDiskFence.h"
#include "tasking/config/ConfigKeys.h"
#include "tasking/ipc/SigChildNotify.h"
#include "tasking/linux/kxCalls.h"

namespace {

// Runs "qecommon getNodeList" with its error output in a file that is
// copied to the console afterwards.
Errno runNodeListCommand(int refresh, char** textOut) {
  *textOut = nullptr;
  char errFile[] = "/tmp/getNodeList.XXXXXX";
  const int efd = mkstemp(errFile);
  if (efd >= 0) close(efd);
  const std::string bin = sysPaths().bin("qecommon");
  char* argv[] = {const_cast<char*>(bin.c_str()), const_cast<char*>("getNodeList"),
                  const_cast<char*>("norefresh"), nullptr};
  if (refresh) argv[2] = nullptr;
  pid_t pid = -1;
  FILE* f = SCN.pipeOpenArgv(argv, "r", &pid);
  const std::string command = bin + " getNodeList" + (refresh ? "" : " norefresh");
  if (f == nullptr) {
    const Errno e = errno != 0 ? errno : ENOEXEC;
    consprintf(stderr, CatGets(1, 320, "Could not run command %s\n"), command.c_str());
    if (efd >= 0) unlink(errFile);
    return e;
  }
  std::string text;
  char buf[1025];
  while (fgets(buf, sizeof buf, f) != nullptr) text += buf;
  const int status = SCN.pipeClose(f, pid);
  if (efd >= 0) unlink(errFile);
  if (status != 0) {
    consprintf(stderr, CatGets(1, 320, "Could not run command %s\n"), command.c_str());
    consprintf(stderr, "%s\n", strerror(status > 0 && status < 200 ? status : ENOEXEC));
    return status > 0 ? status : ENOEXEC;
  }
  *textOut = strdup(text.c_str());
  return *textOut != nullptr ? E_OK : E_NOMEM;
}

bool byAddr(const TmpNodeInfo* a, const TmpNodeInfo* b) {
  return a->iaddr.hostOrder() < b->iaddr.hostOrder();
}

bool infoByAddr(const NodeInfo* a, const NodeInfo* b) {
  return a->iaddr.hostOrder() < b->iaddr.hostOrder();
}

}  // namespace

Errno (*ClusterConfiguration::nodeListCommandP)(int, char**) = runNodeListCommand;

ClusterConfiguration::~ClusterConfiguration() {
  delete electState.acceptNodes;
  delete electState.askedNodes;
}

void startClusterThread(ThreadName name, void (*body)(void*), void* arg,
                        std::source_location where) {
  if (newThread(name, body, arg, ThPoolDaemonStartup) == nullptr)
    logShutdownCalled(1, where.file_name(), where.line(), E_NOMEM, int32_t(name), 0);
}

void ClusterConfiguration::initLocks() {
  initTableLocks();
  initGroupLocks();
  initMgrLocks();
  initSecurityLocks();
  electState.initLocks();
  electState.ccP = this;
}

Errno ClusterConfiguration::init() {
  LOGASSERT(myClusterCfg == nullptr);
  initWatchLocks();
  directoryHooks.checkLeaseLoss = [](uint64_t) {
    for (int i = 0; i < nClusters; i++)
      if (ClusterTablePP[i] != nullptr) ClusterTablePP[i]->checkLeaseLoss();
  };
  ClusterConfiguration* cc = new (std::nothrow) ClusterConfiguration;
  if (cc == nullptr) return E_NOMEM;
  cc->initLocks();
  cc->clusterIndex = 0;
  cc->leaseState = new (std::nothrow) MyLeaseState(0);
  if (cc->leaseState == nullptr) return E_NOMEM;
  cc->leaseDuration = cc->leaseState->t.leaseDuration;
  ClusterTablePP[0] = cc;
  nClusters = 1;
  myClusterCfg = cc;
  Errno rc = cc->initSecurity();
  if (rc == E_OK) rc = cc->init_cc_comm();
  if (rc == E_OK) rc = cc->init_nodes();
  if (rc == E_OK && cfgValues.clusterType != CLUSTER_SINGLE) rc = cc->electState.init();
  if (rc == E_OK) cc->setupUidDomain(cfgValues.uidDomain.c_str());
  if (rc != E_OK) {
    ClusterTablePP[0] = nullptr;
    nClusters = 0;
    myClusterCfg = nullptr;
    // The object stays allocated: the transport may hold its address already.
  }
  return rc;
}

Errno ClusterConfiguration::init_nodes() {
  if (cfgValues.clusterType == CLUSTER_SINGLE) {
    NodeInfo* ni = newNodeInfo();
    if (ni == nullptr) return E_NOMEM;
    {
      ThMutexHolder h(&ccMutex);
      ni->status = NodeUp;
      ni->manager = ni->local = ni->quorum = 1;
      ni->nodeNumber = 1;
      ni->naddr = uint32_t(clusterIndex) << 24;
      snprintf(ni->name, sizeof ni->name, "localhost");
      ni->clusterId = cfgValues.clusterId;
      nodesPP[0] = ni;
      nodeList = ni;
      myNodeInfoP = ni;
      nNodes = 1;
      updateCountsM();
    }
    llc_my_addr = IpAddr(0x0100007Fu);
    myAddr = NodeAddr(uint32_t(clusterIndex) << 24);
    myNodeAddr = myAddr.get();
    MyNodeNumber = 1;
    clusterId = cfgValues.clusterId;
    listRead = true;
    const uint32_t word = myNodeAddr.get();
    return kxRegisterNodeAddr(&word) < 0 ? (errno != 0 ? errno : E_IO) : E_OK;
  }
  Errno rc = read_clustfile(0);
  if (rc != E_OK) return rc;
  if (nQuorumNodes == 0) {
    consprintf(stderr, "No electable quorum node (%d quorum node%s %d new node%s).\n", 0, "s",
               nNewNodes.load(), nNewNodes == 1 ? "" : "s");
    return E_CONFIG_INVALID;
  }
  return E_OK;
}

namespace {

// The list as the command prints it, parsed and sorted by address; an
// empty list is the command's failure.
Errno readNodeListText(int refresh, const char* domain, uint64_t clusterId,
                       std::unique_ptr<NodeListText>* out) {
  char* text = nullptr;
  Errno rc = ClusterConfiguration::nodeListCommandP(refresh, &text);
  if (rc != E_OK) return rc;
  std::unique_ptr<NodeListText> list(new (std::nothrow) NodeListText);
  if (list == nullptr) {
    free(text);
    return E_NOMEM;
  }
  rc = parseNodeList(text, domain, cfgValues.zvcTcpPort, clusterId, list.get());
  free(text);
  if (rc == E_OK && list->count == 0) {
    consprintf(stderr, CatGets(1, 320, "Could not run command %s\n"),
               (sysPaths().bin("qecommon") + " getNodeList").c_str());
    rc = ENOEXEC;
  }
  if (rc != E_OK) return rc;
  std::sort(list->lines, list->lines + list->count, byAddr);
  *out = std::move(list);
  return E_OK;
}

// Duplicates: one message per address, and the read fails.
Errno checkDuplicates(const NodeListText& list) {
  int errors = 0;
  for (int i = 1; i < list.count; i++) {
    if (list.lines[i]->iaddr != list.lines[i - 1]->iaddr) continue;
    int j = i;
    while (j < list.count && list.lines[j]->iaddr == list.lines[i - 1]->iaddr) j++;
    char ip[IPADDR_STRLEN];
    consprintf(stderr, CatGets(1, 301, "Duplicate address %s in node list\n"),
               (std::string(IpAddr::tostring(list.lines[i - 1]->iaddr, ip)) + " " +
                list.lines[i - 1]->name)
                   .c_str());
    errors++;
    i = j;
  }
  return errors > 0 ? E_INVAL : E_OK;
}

// The line of address a, or -1.
int findLine(const NodeListText& list, IpAddr a) {
  TmpNodeInfo key;
  key.iaddr = a;
  TmpNodeInfo* keyP = &key;
  TmpNodeInfo* const* it = std::lower_bound(list.lines, list.lines + list.count, keyP, byAddr);
  return it != list.lines + list.count && (*it)->iaddr == a ? int(it - list.lines) : -1;
}

// This node in the list. The first read finds it by one of its interfaces
// and takes that address (101 when none is listed); a list read again that
// no longer holds it, or that takes its quorum designation away, stops the
// daemon, unless a connecting peer made it be read: such a list is refused.
Errno findThisNode(const ClusterConfiguration& cc, const NodeListText& list, bool forPeer) {
  if (cc.listRead) {
    const int me = findLine(list, llc_my_addr);
    if (me >= 0 && (!IamAQuorumNode || list.lines[me]->quorum)) return E_OK;
    if (forPeer) {
      consprintf(stderr, "Node list read for a connecting node does not hold this node.\n");
      return E_INVAL;
    }
    logShutdownCalled(1, __FILE__, __LINE__, E_INVAL, 0, 0);
    return E_OK;
  }
  if (llc_my_interfaces.count == 0) llc_init_interfaces();
  int found = -1;
  for (int i = 0; i < llc_my_interfaces.count && found < 0; i++)
    found = findLine(list, llc_my_interfaces.elements[i].addr);
  if (found < 0) {
    std::string ifs;
    char ip[IPADDR_STRLEN];
    for (int i = 0; i < llc_my_interfaces.count && ifs.size() < 990; i++)
      ifs += std::string(" ") + IpAddr::tostring(llc_my_interfaces.elements[i].addr, ip);
    consprintf(stderr,
               CatGets(1, 303, "Local host not found in node list\n(local ip interfaces:%s)\n"),
               ifs.c_str());
    return E_OLD_DAEMON_RUNNING;
  }
  return llc_set_my_addr(list.lines[found]->iaddr);
}

// Marks the lines to merge (new nodes, changed designations, nodes of
// other clusters) and collects the local nodes that left the list; a
// deleted node that is still in the group is an error, counted and told.
// Caller holds ccMutex.
int markChangedLinesM(ClusterConfiguration& cc, NodeListText& list, std::vector<bool>& keep,
                      std::vector<NodeInfo*>& deleted) {
  std::vector<NodeInfo*> old;
  for (NodeInfo* ni = cc.nodeList; ni != nullptr && int(old.size()) < MAX_NODES; ni = ni->next)
    old.push_back(ni);
  std::sort(old.begin(), old.end(), infoByAddr);
  const int nOld = int(old.size());
  int errors = 0, oi = 0, li = 0;
  while (oi < nOld || li < list.count) {
    const uint32_t la = li < list.count ? list.lines[li]->iaddr.hostOrder() : 0;
    const uint32_t oa = oi < nOld ? old[size_t(oi)]->iaddr.hostOrder() : 0;
    if (oi >= nOld || (li < list.count && la < oa)) {
      keep[size_t(li++)] = true;  // a new node
    } else if (li >= list.count || oa < la) {
      NodeInfo* ni = old[size_t(oi++)];
      if (!ni->local) continue;
      if (ni->gpnStatus != NodeInfo::gpsNone) {
        char t[64];
        consprintf(stderr, "Deleted node %s is still up.\n", cc.getNodeString(ni->naddr, t));
        errors++;
      } else {
        deleted.push_back(ni);
      }
    } else {
      NodeInfo* ni = old[size_t(oi++)];
      TmpNodeInfo* t = list.lines[li];
      if (!ni->local) {
        t->naddr = ni->naddr;
        keep[size_t(li)] = true;
      } else if (t->manager != ni->manager || t->quorum != ni->quorum ||
                 t->newNode != ni->newNode) {
        // The leader publishes a changed quorum designation to the others.
        if (t->quorum != ni->quorum) {
          ni->attrChanged = 1;
          cc.attrsChanged = true;
        }
        t->naddr = ni->naddr;
        t->nodeNumber = ni->nodeNumber;
        memcpy(t->name, ni->name, sizeof t->name);
        keep[size_t(li)] = true;
      }
      li++;
    }
  }
  return errors;
}

// Merges the marked lines into the records and clears the deleted nodes'
// designations. Caller holds ccMutex.
Errno mergeNodeListM(ClusterConfiguration& cc, NodeListText& list, const std::vector<bool>& keep,
                     const std::vector<NodeInfo*>& deleted) {
  Errno rc = E_OK;
  for (int i = list.count - 1; i >= 0; i--)
    if (keep[size_t(i)] && (rc = cc.mergeNodeInfoM(list.lines[i])) != E_OK) break;
  for (NodeInfo* ni : deleted) {
    ni->clusterId = 0;
    ni->manager = ni->local = ni->quorum = ni->newNode = ni->xaddrsKnown = 0;
    ni->nodeNumber = -1;
    ni->xcount = 0;
  }
  if (cc.domain[0] == 0 && !cc.domainKnown) {
    snprintf(cc.domain, sizeof cc.domain, "%s", list.domain);
    cc.domainKnown = true;
  }
  return rc;
}

// After the first read: this node's address and record, registered with
// the kernel module. Caller holds ccMutex.
Errno adoptOwnAddrM(ClusterConfiguration& cc) {
  const NodeAddr me = cc.findIpAddr_m(llc_my_addr);
  LOGASSERT(me != NODE_NONE);
  cc.myAddr = me;
  if (cc.leaseState != nullptr) cc.leaseState->selfIp = llc_my_addr;
  myNodeAddr = me;
  cc.myNodeInfoP = cc.addr2NodeInfo(me);
  MyNodeNumber = cc.myNodeInfoP->nodeNumber;
  cxiDiskFenceSetNode(MyNodeNumber);
  const uint32_t word = me;
  const Errno rc = kxRegisterNodeAddr(&word) < 0 ? (errno != 0 ? errno : E_IO) : E_OK;
  cc.listRead = true;
  return rc;
}

}  // namespace

// Reads the list, checks it whole, and only then applies it: a list with
// duplicates or a deleted node still in the group leaves the records as they
// were.
Errno ClusterConfiguration::read_clustfile(int refresh, bool forPeer) {
  snprintf(clusterName, sizeof clusterName, "%s", cfgValues.clusterName.c_str());
  clusterId = cfgValues.clusterId;
  std::unique_ptr<NodeListText> list;
  Errno rc = readNodeListText(refresh, domainKnown ? domain : nullptr, clusterId, &list);
  if (rc == E_OK) rc = checkDuplicates(*list);
  if (rc == E_OK) rc = findThisNode(*this, *list, forPeer);
  if (rc != E_OK) return rc;
  // Merged with the records, both sorted by address; nothing changes when a
  // deleted node is still in the group.
  ThMutexHolder h(&ccMutex);
  std::vector<bool> keep(size_t(list->count));
  std::vector<NodeInfo*> deleted;
  if (markChangedLinesM(*this, *list, keep, deleted) > 0) return E_INVAL;
  rc = mergeNodeListM(*this, *list, keep, deleted);
  if (rc == E_OK && !listRead) rc = adoptOwnAddrM(*this);
  updateCountsM();
  return rc;
}

// A re-read whose list is bad keeps the old list: the error is reported and
// returned, and the daemon goes on.
Errno ClusterConfiguration::refreshNodeList(int refresh, bool forPeer) {
  if (!listRead) return E_OK;
  ccMutex.acquire();
  if (refreshInProgress) {
    while (refreshInProgress) ccCond.wait(0, "waiting for node list refresh");
    ccMutex.release();
    return E_OK;
  }
  refreshInProgress = true;
  ccMutex.release();
  // The quorum nodes own the ballot sectors: a change of them changes the
  // set of Paxos disks.
  int32_t before[PAXOS_VOTERS], after[PAXOS_VOTERS];
  int nBefore = -1, nAfter = -1;
  if (minQ && isLocal() && getDiskQuorumNodes(this, before, &nBefore) != E_OK) nBefore = -1;
  const Errno rc = read_clustfile(refresh, forPeer);
  if (minQ && isLocal() && getDiskQuorumNodes(this, after, &nAfter) != E_OK) nAfter = -1;
  const bool diskQuorumChanged =
      minQ && isLocal() && IamAQuorumNode &&
      (nBefore != nAfter || !std::equal(before, before + (nBefore > 0 ? nBefore : 0), after));
  ccMutex.acquire();
  refreshInProgress = false;
  ccCond.broadcast(0);
  ccMutex.release();
  if (rc == E_OK && attrsChanged) {
    ThMutexHolder g(&gpdMutex);
    attrsChanged = false;
    if (iAmGroupLeader && gpdStatus != gpdNoQuorum) StartGroupProtocolM();
  }
  if (rc == E_OK && diskQuorumChanged) electState.diskQuorumChange();
  if (rc != E_OK) {
    consprintf(stderr, "Node list not changed: error %d reading it again.\n", rc);
    logGenIF(1, __FILE__, __LINE__, rc, 0, "node list re-read failed", nullptr, 0);
  }
  return rc;
}

void ClusterConfiguration::rereadForUnknownPeer() {
  const uint64_t now = uint64_t(std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count()) +
                       1;
  uint64_t last = lastPeerReread_.load();
  if (last != 0 && now - last < PeerRereadSeconds) return;
  if (!lastPeerReread_.compare_exchange_strong(last, now)) return;
  refreshNodeList(1, true);
}

// ---- configuration manager and addresses

// Caller holds ccMutex; released while it pings the manager.
Errno ClusterConfiguration::wait_for_mgr() {
  if (isCfgMgr()) return E_OK;
  const NodeInfo* mgr = addr2NodeInfo(cfgMgr);
  if (mgr != nullptr && mgr->status != NodeUnknown) return E_OK;
  const NodeAddr target = cfgMgr;
  char name[64];
  getNodeString(target, name);
  ccMutex.release();
  Errno rc = E_OK;
  for (int attempt = 1; attempt <= 16; attempt++) {
    NodeAddr dest = target;
    ZvcReply r;
    zvcSendVa(this, zvcServiceVersion(CC_SERVICE, 1), ccMsgPing, 1, &dest, &r, nullptr, -1);
    if (r.status == zvc_success)
      rc = r.replyLen == 0 ? E_OK : E_INVAL;
    else
      rc = r.error != 0 ? r.error : E_IO;
    zvcFreeReplyData(1, &r);
    if (rc == E_OK) break;
    if (attempt >= 2) {
      consprintf(stdout, CatGets(1, 2, "vlexd waiting for primary node %s.\n"), name);
      ThMutexHolder h(&ccMutex);
      HiResTime pause(attempt < 8 ? 5u : 30u, 0u);
      ccCond.waitTimed(0, "waiting for primary node", &pause);
    }
    zvcNodeRecovered(this, target);
  }
  ccMutex.acquire();
  if (rc != E_OK)
    consprintf(stderr, CatGets(1, 3, "vlexd timed out waiting for primary node %s.\n"), name);
  return rc;
}

Errno ClusterConfiguration::changeMgr(NodeAddr newMgr) {
  Errno rc = E_OK;
  bool takeover = false;
  {
    ThMutexHolder h(&ccMutex);
    mgrMutex.acquire();
    // An operation that holds an entry may need ccMutex to finish: it is
    // given up while the operations drain.
    while (pendingOps != 0) {
      ccMutex.release();
      mgrCond.wait(0, "cc takeover waiting for pending ops");
      mgrMutex.release();
      ccMutex.acquire();
      mgrMutex.acquire();
    }
    const NodeAddr old = cfgMgr;
    if (newMgr == myAddr && old != NODE_NONE && old != newMgr) takeoverPending = true;
    takeover = takeoverPending;
    cfgMgr = newMgr;
    mgrMutex.release();
    const IpAddr primary = cfgValues.zvcPrimary;
    if (newMgr != myAddr && primary.addr != 0 && primary.addr != 0xFFFFFFFFu) rc = wait_for_mgr();
    ccCond.broadcast(0);
  }
  if (rc == E_OK && takeover) rc = cc_mgr_takeover();
  {
    ThMutexHolder m(&mgrMutex);
    if (isCfgMgr()) fillSGInfo();
  }
  ThMutexHolder g(&gpdMutex);
  if (daemonClusterHooks.groupChanged != nullptr) daemonClusterHooks.groupChanged(this);
  return rc;
}

void ClusterConfiguration::takeAddrChanges(std::vector<std::pair<NodeAddr, NodeAddr>>* out) {
  ThMutexHolder h(&ccMutex);
  out->swap(addrChanges);
  addrChanges.clear();
}

void ClusterConfiguration::commitAddrsM() {
  for (NodeInfo* ni = nodeList; ni != nullptr; ni = ni->next) {
    const NodeAddr newA = ni->newNaddr;
    ni->newNaddr = NODE_NONE;
    const NodeAddr oldA = ni->naddr;
    if (newA == NODE_NONE || newA == oldA) continue;
    if (oldA == myAddr) {
      myAddr = newA;
      if (clusterIndex == 0) {
        myNodeAddr = newA;
        const uint32_t word = newA;
        if (kxRegisterNodeAddr(&word) < 0)
          logShutdownCalled(1, __FILE__, __LINE__, errno != 0 ? errno : E_IO, 0, 0);
      }
    }
    if (oldA == groupLeader.load()) groupLeader = newA;
    if (oldA == cfgMgr) {
      ThMutexHolder m(&mgrMutex);
      cfgMgr = newA;
    }
    addrChanges.emplace_back(oldA, newA);
    ni->naddr = newA;
    if (!oldA.isProvisional()) {
      const uint32_t oidx = oldA & 0xFFFFFFu;
      if (oidx < MAX_NODES && nodesPP[oidx] == ni) nodesPP[oidx] = nullptr;
    }
    // A provisional address is found through its slot of newNodesPP.
    if (!newA.isProvisional()) {
      const uint32_t nidx = newA & 0xFFFFFFu;
      LOGASSERT(nidx < MAX_NODES);
      nodesPP[nidx] = ni;
    }
    llc_change_addr(oldA, newA);
  }
}
