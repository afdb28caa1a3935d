// The NSD client and the NSD library's start and stop of the layer.

#include "nsd/NsdClient.h"

#include <cstring>
#include <utility>
#include <vector>
#include <new>

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cluster/ClusterMgmt.h"
#include "classes/basic/Catalog.h"
#include "classes/basic/Console.h"
#include "classes/basic/DumpOutput.h"
#include "classes/basic/EnumNames.h"
#include "classes/basic/Trace.h"
#include "classes/zvcomm/MsgTable.h"
#include "classes/zvcomm/RpcContext.h"
#include "disk/Disk.h"
#include "disk/NsdHook.h"
#include "logger/ErrorLog.h"
#include "nsd/NsdDiskConfig.h"
#include "nsd/NsdFence.h"
#include "nsd/NsdMsgs.h"
#include "nsd/NsdServer.h"
#include "tasking/sync/LockRanks.h"
#include "tasking/threads/Thread.h"

int64_t nsdRetryPauseNs = 500000000;

namespace {


RankedMutex<RankNsdClient> nsdClientMutex;
RankedMutex<RankNsdState> nsdStateMutex;
NsdClientDisk* clientDiskHeadP = nullptr;
bool nsdInitialized = false;

NodeAddr myAddrIn(const NodeDirectory* cc) {
  return cc != nullptr && cc->clusterIndex == 0 ? myNodeAddr.get() : NodeAddr(NODE_NONE);
}

// ---- the disk layer's hooks --------------------------------------------------

// The geometry from the servers, into the disk.
Errno remoteGeometry(Disk* d) {
  int64_t total = 0, start = 0;
  int32_t ss = 0;
  if (Errno rc = d->nsdClientP->getNsdInfo(&total, &start, &ss)) return rc;
  d->totalSectors = total;
  d->startPhysicalSector = start;
  d->sectorSize = ss;
  d->devId = 0;
  return E_OK;
}

// Where this node has the NSD's device (it serves the NSD, or sees its disk
// as a server does), the disk opens that device itself, as the only way to
// an NSD without servers.
Errno diskOpen(Disk* d, char* localPath, size_t room) {
  localPath[0] = '\0';
  NsdClientDisk* c = nullptr;
  if (Errno rc = nsdOpen(ClusterConfiguration::findClusterByIndex(0), d->nameP, &c)) return rc;
  d->nsdClientP = c;
  if (const char* dev = c->configP->localDevNameP.load();
      dev != nullptr && snprintf(localPath, room, "%s", dev) < int(room))
    return E_OK;
  localPath[0] = '\0';
  if (Errno rc = remoteGeometry(d)) {
    d->nsdClientP = nullptr;
    nsdClose(c);
    return rc;
  }
  return E_OK;
}

Errno diskRemote(Disk* d) {
  NsdClientDisk* c = d->nsdClientP;
  if (c == nullptr) return E_NODEV;
  NodeAddr slots[NSD_MAX_SERVERS];
  getServerSlots(c->configP, slots);
  Errno rc = slots[0] == NODE_NONE ? Errno(E_NODEV) : remoteGeometry(d);
  if (rc != E_OK) {
    d->nsdClientP = nullptr;
    nsdClose(c);
  }
  return rc;
}

void diskClose(Disk* d) { nsdClose(d->nsdClientP); }

Errno diskDoIO(Disk* d, DiskOperation op, int64_t sector, int32_t nBytes, char* data,
               bool durable) {
  if (d->nsdClientP == nullptr) return E_NODEV;
  return d->nsdClientP->nsdDoIO(op, sector, nBytes, data, durable);
}

// ---- cluster management's node changes -----------------------------------------

// Addresses that a join committed replace the provisional ones the
// configuration was read with.
void followAddrChanges(ClusterConfiguration* cc) {
  if (cc == nullptr) return;
  std::vector<std::pair<NodeAddr, NodeAddr>> changes;
  cc->takeAddrChanges(&changes);
  for (const auto& [from, to] : changes) NsdDiskConfig::changeAddr(cc, from, to);
}

void nodesJoined(ClusterConfiguration* cc, const NodeAddr* nodes, int n) {
  followAddrChanges(cc);
  NsdNodeJoinSinglePhase(cc, nodes, n);
}

}  // namespace

void NsdClientDisk::classInit() {
  nsdClientMutex.init(MutexNameNsdClient);
  clientDiskHeadP = nullptr;
}

NsdClientDisk::NsdClientDisk(NsdDiskConfig* cfg) : configP(cfg) {
  ThMutexHolder h(&nsdClientMutex);
  nextP = clientDiskHeadP;
  clientDiskHeadP = this;
}

NsdClientDisk::~NsdClientDisk() {
  {
    ThMutexHolder h(&nsdClientMutex);
    for (NsdClientDisk** p = &clientDiskHeadP; *p != nullptr; p = &(*p)->nextP)
      if (*p == this) {
        *p = nextP;
        break;
      }
  }
  NsdDiskConfig::release(configP);
}

bool NsdClientDisk::localServer() const {
  NodeAddr slots[NSD_MAX_SERVERS];
  getServerSlots(configP, slots);
  return slots[0] == NODE_NONE || configP->localDevNameP != nullptr;
}

// A merge of another cluster's records may change the id and the servers
// while I/O runs: both are read under the server mutex.
NsdId NsdClientDisk::getNsdId() const { return getEntryNsdId(configP); }

void NsdClientDisk::ncDump() const {
  configP->cfgDump();
  const NodeAddr active = activeServer.get();
  if (active != NODE_NONE) {
    char a[NODEADDR_STRLEN];
    dprintf("  Active NSD server: %s\n", active.tostring(a));
  }
}

bool NsdClientDisk::configuredServer(NodeAddr a) const {
  NodeAddr slots[NSD_MAX_SERVERS];
  const int n = getServerSlots(configP, slots);
  for (int i = 0; i < n && i < NSD_MAX_SERVERS; i++)
    if (slots[i] == a) return true;
  return false;
}

NodeAddr NsdClientDisk::chooseServer() const {
  NodeDirectory* cc = configP->clusterP;
  const NodeAddr active = activeServer.get();
  if (active != NODE_NONE && cc != nullptr && cc->getNodeStatus(active) == NodeUp) return active;
  NodeAddr slots[NSD_MAX_SERVERS];
  const int n = getServerSlots(configP, slots);
  const int i = chooseNsdServer(cc, slots, n < NSD_MAX_SERVERS ? n : NSD_MAX_SERVERS);
  return i < 0 ? NodeAddr(NODE_NONE) : slots[i];
}

Errno NsdClientDisk::queryServer(NodeAddr server, NodeAddr* active) {
  ZvcReply r;
  NodeAddr dest = server;
  messagesSent++;
  const NsdId id = getNsdId();
  zvcSendVa(configP->clusterP, NSD_SV, nsdMsgQueryServer, 1, &dest, &r, nullptr, 8, id.b, -1);
  Errno rc = nsdReplyError(r);
  if (rc == E_OK) {
    const NodeChar nc = r.replierP != nullptr ? *r.replierP : NodeChar{};
    rc = decodeNsdActiveServer(r.replyP, uint32_t(r.replyLen), nc, active);
    if (rc != E_OK)
      zvcRefuseReply(server, NSD_SERVICE, nsdMsgQueryServer, "QueryServer reply length",
                     r.replyLen, rc);
  }
  zvcFreeReplyData(1, &r);
  return rc;
}

Errno NsdClientDisk::attemptLoop(bool allowLocal,
                                 const std::function<Errno(NodeAddr, bool)>& attempt) {
  NodeAddr previous = NODE_NONE;
  NodeAddr server = NODE_NONE;
  bool haveNext = false;
  for (int n = 0; n < NSD_MAX_ATTEMPTS; n++) {
    if (!haveNext) server = chooseServer();
    haveNext = false;
    if (server == NODE_NONE) return E_NODEV;
    if (server == previous) {
      pauses++;
      Thread::delayFor(HiResTime(0u, uint32_t(nsdRetryPauseNs)), WaitNsdTakeover,
                       "waiting for NSD server takeover");
    }
    previous = server;
    const bool local = allowLocal && server == myAddrIn(configP->clusterP);
    const Errno rc = attempt(server, local);
    if (rc == E_OK) {
      activeServer = server;
      return E_OK;
    }
    if (rc == E_NODE_FAILED) {
      activeServer = NodeAddr(NODE_NONE);
      continue;
    }
    if (rc == E_AGAIN) {
      // The server's queue holds this node's share: the same server again,
      // after the pause.
      haveNext = true;
      continue;
    }
    if (rc != E_NSD_MOVED) return rc;
    NodeAddr active;
    const Errno q = queryServer(server, &active);
    if (q == E_NODE_FAILED) {
      activeServer = NodeAddr(NODE_NONE);
      continue;
    }
    if (q == E_OK && active == NODE_NONE && !configuredServer(server)) {
      // A server this node no longer lists gave the disk up: the ones it
      // lists now are asked.
      activeServer = NodeAddr(NODE_NONE);
      continue;
    }
    if (q != E_OK || active == NODE_NONE) return E_NODEV;
    NodeDirectory* cc = configP->clusterP;
    if (cc != nullptr && cc->getNodeStatus(active) == NodeUp) {
      activeServer = active;
      server = active;
      haveNext = true;
    } else {
      haveNext = true;  // the same server again, after the pause
    }
  }
  return E_NODEV;
}

Errno NsdClientDisk::nsdDoIO(DiskOperation op, int64_t sector, int32_t nBytes, char* data,
                             bool durable) {
  if (op != DiskRead && op != DiskWrite) return E_INVAL;
  const NsdId id = getNsdId();
  durable = durable && op == DiskWrite;
  uint8_t rec[NSD_REQ_LEN];
  encodeNsdRequest({id, sector, nBytes, durable ? NsdReqDurable : 0u}, rec);
  return attemptLoop(true, [&](NodeAddr server, bool local) -> Errno {
    if (local) return nsdLocalIO(id, op, sector, nBytes, data, durable);
    messagesSent++;
    ZvcReply r;
    NodeAddr dest = server;
    if (op == DiskRead) {
      r.replyP = data;
      r.replyLen = nBytes;
      zvcSendWithReplyBuf(configP->clusterP, NSD_SV, nsdMsgRead, 1, &dest, &r, nullptr, 0,
                          NSD_REQ_LEN, rec, -1);
      Errno rc = nsdReplyError(r);
      // The reply went straight into data; it must be all of it.
      if (rc == E_OK && r.replyLen != nBytes)
        rc = zvcRefuseReply(server, NSD_SERVICE, nsdMsgRead, "Read reply length", r.replyLen,
                            E_NSD_BAD_REPLY);
      return rc;
    }
    // A small write's data rides with the request: one round trip, not two.
    if (nBytes <= NSD_WRITE_DATA_MAX)
      zvcSendWithSrcAddr(configP->clusterP, NSD_SV, nsdMsgWrite, 1, &dest, &r, data, nBytes,
                         NSD_REQ_LEN, rec, nBytes, data, -1);
    else
      zvcSendWithSrcAddr(configP->clusterP, NSD_SV, nsdMsgWrite, 1, &dest, &r, data, nBytes,
                         NSD_REQ_LEN, rec, -1);
    const Errno rc = nsdReplyError(r);
    zvcFreeReplyData(1, &r);
    return rc;
  });
}

Errno NsdClientDisk::getNsdInfo(int64_t* totalSectors, int64_t* startPhysicalSector,
                                int32_t* sectorSize) {
  NsdDiskInfo info;
  const NsdId id = getNsdId();
  const Errno rc = attemptLoop(false, [&](NodeAddr server, bool) -> Errno {
    messagesSent++;
    ZvcReply r;
    NodeAddr dest = server;
    zvcSendVa(configP->clusterP, NSD_SV, nsdMsgGetInfo, 1, &dest, &r, nullptr, 8, id.b, -1);
    Errno e = nsdReplyError(r);
    if (e == E_OK) {
      const NodeChar nc = r.replierP != nullptr ? *r.replierP : NodeChar{};
      e = decodeNsdDiskInfo(r.replyP, uint32_t(r.replyLen), nc, &info);
      if (e != E_OK)
        zvcRefuseReply(server, NSD_SERVICE, nsdMsgGetInfo, "GetInfo reply length", r.replyLen, e);
      else if (!nsdDiskInfoValid(info))
        e = zvcRefuseReply(server, NSD_SERVICE, nsdMsgGetInfo, "GetInfo geometry out of range",
                           info.sectorSize, E_NSD_BAD_REPLY);
    }
    zvcFreeReplyData(1, &r);
    return e;
  });
  if (rc != E_OK) return rc;
  *totalSectors = info.totalSectors;
  *startPhysicalSector = info.startPhysicalSector;
  *sectorSize = info.sectorSize;
  return E_OK;
}

Errno nsdOpen(NodeDirectory* cluster, const char* name, NsdClientDisk** outP) {
  *outP = nullptr;
  NsdDiskConfig* cfg = nsdLookup(cluster, name);
  if (cfg == nullptr && cluster != nullptr && cluster->clusterIndex == 0) {
    NsdDiskConfig::reReadConfig();
    cfg = nsdLookup(cluster, name);
  }
  if (cfg == nullptr) return E_INVAL;
  if (cfg->localDevNameP == nullptr) {
    const Errno rc = cfg->setLocalDevName();
    NodeAddr slots[NSD_MAX_SERVERS];
    getServerSlots(cfg, slots);
    if (rc != E_OK && slots[0] == NODE_NONE) {
      consprintf(stderr, CatGets(46, 1, "Global NSD disk, %s, not found.\n"), name);
      NsdDiskConfig::release(cfg);
      return rc;
    }
  }
  // The client disk keeps the lookup's hold on the entry.
  NsdClientDisk* c = new (std::nothrow) NsdClientDisk(cfg);
  if (c == nullptr) {
    NsdDiskConfig::release(cfg);
    return E_NOMEM;
  }
  *outP = c;
  return E_OK;
}

void nsdClose(NsdClientDisk* c) {
  if (c == nullptr) return;
  TRACE(TRC_NSD, 3, 0x4E534420u, NsdDiskConfig::nonatomicGetStartOfList() != nullptr ? 1u : 0u);
  delete c;
}

Errno nsdInit() {
  LOGASSERT(!nsdInitialized);
  nsdStateMutex.init(MutexNameNsdState);
  NsdDiskConfig::classInit();
  NsdClientDisk::classInit();
  if (Errno rc = nsdServerInit()) return rc;
  diskNsdHooks.open = diskOpen;
  diskNsdHooks.remote = diskRemote;
  diskNsdHooks.close = diskClose;
  diskNsdHooks.doIO = diskDoIO;
  nsdInstallFenceHooks();
  nsdClusterHooks.nodesJoined = nodesJoined;
  nsdClusterHooks.nodesFailed = NsdNodeLeavePhaseOne;
  bool server = false;
  // A node without the administration script, or without NSDs, starts with
  // an empty table; a later re-read fills it.
  if (Errno rc = NsdDiskConfig::readConfig(&server)) {
    TRACE(TRC_NSD, 1, 0x4E534421u, uint32_t(rc));
    server = false;
  }
  if (server) {
    if (Errno rc = nsdServerStart()) return rc;
  }
  ThMutexHolder h(&nsdStateMutex);
  nsdInitialized = true;
  return E_OK;
}

void nsdNodeReady() {
  ClusterConfiguration* cc = ClusterConfiguration::findClusterByIndex(0);
  followAddrChanges(cc);
  const NodeAddr me = myNodeAddr.get();
  NsdNodeJoinSinglePhase(cc, &me, 1);
}

Errno nsdReReadConfig() {
  {
    ThMutexHolder h(&nsdStateMutex);
    if (!nsdInitialized) return E_NODEV;
  }
  return NsdDiskConfig::reReadConfig();
}

void nsdTerm() {
  {
    ThMutexHolder h(&nsdStateMutex);
    if (!nsdInitialized) return;
    nsdInitialized = false;
  }
  nsdServerStop();
}
