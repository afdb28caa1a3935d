#include "nsd/NsdDiskConfig.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/DumpOutput.h"
#include "classes/basic/EnumNames.h"
#include "classes/basic/SysPaths.h"
#include "classes/basic/Trace.h"
#include "classes/zvcomm/NodeDirectory.h"
#include "classes/zvcomm/RpcContext.h"
#include "nsd/NsdServer.h"
#include "tasking/ipc/SigChildNotify.h"

NsdDiskConfig* NsdDiskConfig::nsdTabHeadP = nullptr;
bool NsdDiskConfig::configLocked = false;
bool NsdDiskConfig::startingServer = false;
RankedMutex<RankNsdConfig> NsdDiskConfig::nsdConfigMutex;
ThCond NsdDiskConfig::nsdConfigCond;
int NsdDiskConfig::nBegin = 0;
LocalDisk* NsdDiskConfig::ldisksP = nullptr;
bool NsdDiskConfig::ldisksValid = false;
bool NsdDiskConfig::ldisksScanning = false;

namespace {


bool isSep(char c) { return c == ':' || c == '\t' || c == '\n'; }

// The next field of *pp up to ':', tab or newline (or the end) into out
// (room bytes, cut to fit); *pp moves past the separator.
void nextField(const char** pp, char* out, size_t room) {
  const char* p = *pp;
  size_t n = 0;
  while (*p != '\0' && !isSep(*p)) {
    if (n + 1 < room) out[n++] = *p;
    p++;
  }
  out[n] = '\0';
  if (*p != '\0') p++;
  *pp = p;
}

char* copyText(const char* s) {
  const size_t n = strlen(s) + 1;
  char* c = static_cast<char*>(malloc(n));
  if (c != nullptr) memcpy(c, s, n);
  return c;
}

// Lets go of every entry of a list (the table's holds, or a fresh list's).
void destroyList(NsdDiskConfig* p) {
  while (p != nullptr) {
    NsdDiskConfig* next = p->nextP;
    p->nextP = nullptr;
    NsdDiskConfig::release(p);
    p = next;
  }
}

void appendTail(NsdDiskConfig* list) {
  NsdDiskConfig** tail = &NsdDiskConfig::nsdTabHeadP;
  while (*tail != nullptr) tail = &(*tail)->nextP;
  *tail = list;
}

NodeDirectory* localCluster() { return NodeDirectory::findClusterByIndex(0); }

bool sameServers(const NsdDiskConfig* a, const NsdDiskConfig* b) {
  if (a->nServers != b->nServers) return false;
  for (int i = 0; i < NSD_MAX_SERVERS; i++)
    if (a->servers[i] != b->servers[i]) return false;
  return true;
}

}  // namespace

NsdDiskConfig::NsdDiskConfig(const char* name, NsdId id, NodeDirectory* cluster,
                             const char* serverList, const char* devType, const char*,
                             Errno* errP)
    : nsdId(id), clusterP(cluster) {
  *errP = E_OK;
  nameP = copyText(name != nullptr ? name : "");
  if (nameP == nullptr) {
    *errP = E_NOMEM;
    return;
  }
  const char* p = serverList != nullptr ? serverList : "";
  while (nServers < NSD_MAX_SERVERS) {
    while (*p == ' ' || *p == '\t' || *p == '\n') p++;
    char token[256];
    nextField(&p, token, sizeof token);
    if (token[0] == '\0') break;
    NodeAddr a;
    if (Errno rc = a.parse(cluster, token)) {
      *errP = rc;
      return;
    }
    servers[nServers++] = a;
  }
  const char* type = devType != nullptr ? devType : "";
  if (strcmp(type, "zdisk") == 0) type = "generic";
  snprintf(ldevType, sizeof ldevType, "%s", type);
  fenceType = strcmp(ldevType, "qld") == 0 && isLocalCluster() ? FT_QLD : FT_DLEASE;
}

NsdDiskConfig::~NsdDiskConfig() {
  free(nameP);
  free(localDevNameP.load());
}

void NsdDiskConfig::release(NsdDiskConfig* e) {
  if (e != nullptr && e->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete e;
}

bool NsdDiskConfig::isLocalCluster() const {
  return clusterP != nullptr && clusterP == localCluster();
}

NodeAddr NsdDiskConfig::myAddr() const {
  return isLocalCluster() ? myNodeAddr.get() : NodeAddr(NODE_NONE);
}

void NsdDiskConfig::classInit() {
  nsdServerSyncInit();
  nsdConfigMutex.init(MutexNameNsdConfig);
  nsdConfigCond.init(&nsdConfigMutex, CondvarNameNsdConfig);
  configLocked = false;
  startingServer = false;
  nsdTabHeadP = nullptr;
  nBegin = 0;
  ldisksP = nullptr;
  ldisksValid = false;
  ldisksScanning = false;
}

void NsdDiskConfig::classTerm() {
  acquireConfigLock();
  destroyList(nsdTabHeadP);
  nsdTabHeadP = nullptr;
  releaseConfigLock();
}

void NsdDiskConfig::acquireConfigLock() {
  ThMutexHolder h(&nsdConfigMutex);
  while (configLocked)
    nsdConfigCond.wait(WaitNsdConfigAccess, "Waiting for access to NSD configuration");
  configLocked = true;
}

void NsdDiskConfig::releaseConfigLock() {
  ThMutexHolder h(&nsdConfigMutex);
  configLocked = false;
  nsdConfigCond.broadcast(E_OK);
}

Errno NsdDiskConfig::parseLine(const char* line, NodeDirectory* cluster, NsdDiskConfig** outP) {
  *outP = nullptr;
  const char* p = line;
  char name[256], idText[64], type[64], dev[256];
  nextField(&p, name, sizeof name);
  nextField(&p, idText, sizeof idText);
  nextField(&p, type, sizeof type);
  nextField(&p, dev, sizeof dev);
  // The fifth field is the rest of the line: the server list.
  char serverList[NSD_LINE_MAX + 1];
  snprintf(serverList, sizeof serverList, "%s", p);
  serverList[strcspn(serverList, "\n")] = '\0';
  NsdId id;
  if (!NsdId::parse(idText, &id)) return E_OK;
  if (dev[0] != '\0') TRACE(TRC_NSD, 3, 0x4E534401u, uint32_t(strlen(dev)));
  Errno err = E_OK;
  NsdDiskConfig* e = new (std::nothrow) NsdDiskConfig(name, id, cluster, serverList, type,
                                                      nullptr, &err);
  if (e == nullptr) return E_NOMEM;
  if (err == E_NOMEM) {
    delete e;
    return E_NOMEM;
  }
  if (err != E_OK) {
    TRACE(TRC_NSD, 2, 0x4E534402u, uint32_t(err));
    delete e;
    return E_OK;
  }
  *outP = e;
  return E_OK;
}

Errno NsdDiskConfig::parseConfig(FILE* in, NsdDiskConfig** headP) {
  NsdDiskConfig* head = nullptr;
  NsdDiskConfig** tail = &head;
  char line[NSD_LINE_MAX + 1];
  Errno rc = E_OK;
  while (fgets(line, sizeof line, in) != nullptr) {
    NsdDiskConfig* e;
    if ((rc = parseLine(line, localCluster(), &e)) != E_OK) break;
    if (e == nullptr) continue;
    *tail = e;
    tail = &e->nextP;
  }
  *headP = head;
  return rc;
}

Errno NsdDiskConfig::loadConfig(NsdDiskConfig** headP) {
  *headP = nullptr;
  const std::string script = sysPaths().bin("qecommon");
  char* argv[] = {const_cast<char*>(script.c_str()), const_cast<char*>("getNsdData"), nullptr};
  pid_t pid = -1;
  FILE* in = SCN.pipeOpenArgv(argv, "r", &pid);
  if (in == nullptr) return errno != 0 ? errno : E_NOENT;
  NsdDiskConfig* head = nullptr;
  Errno rc = parseConfig(in, &head);
  const int status = SCN.pipeClose(in, pid);
  if (rc == E_OK) rc = status;
  if (rc != E_OK) {
    destroyList(head);
    return rc;
  }
  *headP = head;
  return E_OK;
}

Errno NsdDiskConfig::readConfig(bool* serverP) {
  *serverP = false;
  acquireConfigLock();
  NsdDiskConfig* head = nullptr;
  const Errno rc = loadConfig(&head);
  nsdTabHeadP = head;
  for (NsdDiskConfig* e = head; e != nullptr; e = e->nextP)
    if (e->isThisNodeAServer(e->myAddr())) *serverP = true;
  releaseConfigLock();
  return rc;
}

void nsdReconcileM(NsdDiskConfig* newList, NsdReconcile* out) {
  NsdDiskConfig** link = &NsdDiskConfig::nsdTabHeadP;
  while (*link != nullptr) {
    NsdDiskConfig* cur = *link;
    NsdDiskConfig** prevNew = &newList;
    NsdDiskConfig* found = nullptr;
    for (NsdDiskConfig* n = newList; n != nullptr; prevNew = &n->nextP, n = n->nextP) {
      if (n->clusterP == cur->clusterP && strcmp(n->nameP, cur->nameP) == 0) {
        found = n;
        break;
      }
    }
    const NodeAddr me = cur->myAddr();
    if (found == nullptr) {
      if (!cur->isLocalCluster()) {
        link = &cur->nextP;
        continue;
      }
      *link = cur->nextP;
      cur->nextP = nullptr;
      out->stale.push_back(cur);
      if (cur->isThisNodeAServer(me)) out->removeServer.push_back(cur);
      continue;
    }
    const bool wasServer = cur->isThisNodeAServer(me);
    if (!sameServers(cur, found)) {
      NodeAddr slots[NSD_MAX_SERVERS];
      for (int i = 0; i < NSD_MAX_SERVERS; i++)
        slots[i] = i < found->nServers ? found->servers[i] : NodeAddr(NODE_NONE);
      setServerSlots(cur, found->nServers, slots);
      const bool isServer = cur->isThisNodeAServer(me);
      if (isServer) {
        out->served = true;
        if (!wasServer) out->addServer.push_back(cur);
      } else if (wasServer) {
        out->removeServer.push_back(cur);
      }
    } else if (wasServer) {
      out->served = true;
    }
    *prevNew = found->nextP;
    delete found;
    link = &cur->nextP;
  }
  for (NsdDiskConfig* n = newList; n != nullptr; n = n->nextP) {
    out->appended.push_back(n);
    if (n->isThisNodeAServer(n->myAddr())) {
      out->served = true;
      out->addServer.push_back(n);
    }
  }
  appendTail(newList);
}

Errno NsdDiskConfig::mergeConfig(NodeDirectory* cluster, NsdDiskConfig* list) {
  (void)cluster;
  if (list == nullptr) return E_INVAL;
  acquireConfigLock();
  NsdDiskConfig* keep = nullptr;
  NsdDiskConfig** keepTail = &keep;
  while (list != nullptr) {
    NsdDiskConfig* n = list;
    list = n->nextP;
    n->nextP = nullptr;
    NsdDiskConfig* cur = nsdLookupM(n->clusterP, n->nameP);
    if (cur != nullptr) {
      setEntryNsdId(cur, n->nsdId);
      setServerSlots(cur, n->nServers, n->servers);
      delete n;
    } else {
      *keepTail = n;
      keepTail = &n->nextP;
    }
  }
  appendTail(keep);
  releaseConfigLock();
  return E_OK;
}

Errno NsdDiskConfig::mergeRemoteNsdConfig(NodeDirectory* cluster, const NodeChar& nc,
                                          const char* buf, uint32_t len) {
  const bool swap = nc.swap != 0;
  NsdDiskConfig* head = nullptr;
  NsdDiskConfig** tail = &head;
  Errno result = E_OK;
  uint32_t at = 0;
  // Every length is checked against the bytes that arrived and against the
  // record's own length before it is used.
  while (len - at >= NSD_INFO_HDR_LEN) {
    const char* r = buf + at;
    const uint32_t recLen = sw32(rd32(r), swap);
    const uint32_t textLen = sw32(rd32(r + 4), swap);
    const uint32_t srvLen = sw32(rd32(r + 8), swap);
    if (recLen > len - at || srvLen % 8 != 0 || srvLen / 8 > NSD_MAX_SERVERS ||
        textLen > NSD_LINE_MAX || recLen < nsdInfoRecordLen(int(srvLen / 8), textLen) ||
        r[NSD_INFO_HDR_LEN + srvLen + textLen] != '\0') {
      TRACE(TRC_NSD, 1, 0x4E534403u, at, recLen, textLen, srvLen);
      result = E_INVAL;
      break;
    }
    const int n = int(srvLen / 8);
    char serverList[NSD_MAX_SERVERS * 20 + 1] = "";
    bool badEntry = false;
    for (int i = 0; i < n; i++) {
      const char* s = r + NSD_INFO_HDR_LEN + 8 * i;
      if (sw32(rd32(s), swap) != 8) {
        badEntry = true;
        break;
      }
      IpAddr ip(rd32(s + 4));
      if (cluster != nullptr && cluster->findIpAddr(ip) == NODE_NONE)
        cluster->addForeignNode(ip, 0, 0, cluster->clusterId, nullptr);
      char dotted[INET_ADDRSTRLEN];
      in_addr ia;
      memcpy(&ia, s + 4, 4);
      inet_ntop(AF_INET, &ia, dotted, sizeof dotted);
      strncat(serverList, dotted, sizeof serverList - strlen(serverList) - 2);
      strcat(serverList, ":");
    }
    if (badEntry) {
      TRACE(TRC_NSD, 1, 0x4E534404u, at);
      result = E_INVAL;
      break;
    }
    const char* text = r + NSD_INFO_HDR_LEN + srvLen;
    const char* p = text;
    char name[256], idText[64], type[64];
    nextField(&p, name, sizeof name);
    nextField(&p, idText, sizeof idText);
    nextField(&p, type, sizeof type);
    NsdId id;
    if (!NsdId::parse(idText, &id)) break;
    Errno err = E_OK;
    NsdDiskConfig* e =
        new (std::nothrow) NsdDiskConfig(name, id, cluster, serverList, type, nullptr, &err);
    if (e == nullptr || err == E_NOMEM) {
      delete e;
      destroyList(head);
      return E_NOMEM;
    }
    if (err != E_OK) {
      delete e;
    } else {
      *tail = e;
      tail = &e->nextP;
    }
    at += recLen;
  }
  if (head != nullptr) {
    const Errno rc = mergeConfig(cluster, head);
    if (rc != E_OK) return rc;
  }
  return result;
}

uint32_t NsdDiskConfig::nsdInfoRecordLen(int nServers, uint32_t textLen) {
  const uint32_t s = NSD_INFO_HDR_LEN + 8 * uint32_t(nServers) + textLen + 1;
  return s + 4 - s % 4;
}

Errno NsdDiskConfig::packNsdInfoForRpc(char* buf, uint32_t room, uint32_t* lenP) const {
  char idText[NSDID_HEX_LEN];
  char text[NSD_LINE_MAX + 1];
  const int tl = snprintf(text, sizeof text, "%s:%s:%s", nameP, nsdId.toString16(idText),
                          ldevType);
  const uint32_t textLen = uint32_t(tl < 0 ? 0 : tl >= int(sizeof text) ? sizeof text - 1 : tl);
  const uint32_t recLen = nsdInfoRecordLen(nServers, textLen);
  *lenP = 0;
  if (recLen > room) return E_2BIG;
  memset(buf, 0, recLen);
  wr32(buf, recLen);
  wr32(buf + 4, textLen);
  wr32(buf + 8, 8 * uint32_t(nServers));
  for (int i = 0; i < nServers; i++) {
    char* s = buf + NSD_INFO_HDR_LEN + 8 * i;
    wr32(s, 8);
    // The address as the node table keeps it (network order), or all ones.
    const uint32_t ip = clusterP != nullptr ? clusterP->nodeIpAddr(servers[i]) : 0xFFFFFFFFu;
    memcpy(s + 4, &ip, 4);
  }
  memcpy(buf + NSD_INFO_HDR_LEN + 8 * nServers, text, textLen + 1);
  *lenP = recLen;
  return E_OK;
}

void NsdDiskConfig::changeAddr(NodeDirectory* cluster, NodeAddr oldAddr, NodeAddr newAddr) {
  acquireConfigLock();
  for (NsdDiskConfig* e = nsdTabHeadP; e != nullptr; e = e->nextP) {
    if (e->clusterP != cluster) continue;
    NodeAddr slots[NSD_MAX_SERVERS];
    for (int i = 0; i < NSD_MAX_SERVERS; i++)
      slots[i] = e->servers[i] == oldAddr ? newAddr : e->servers[i];
    setServerSlots(e, e->nServers, slots);
  }
  releaseConfigLock();
}

bool NsdDiskConfig::isThisNodeAServer(NodeAddr node) const {
  for (int i = 0; i < nServers && i < NSD_MAX_SERVERS; i++)
    if (servers[i] == node) return true;
  return false;
}

NodeAddr NsdDiskConfig::findNextServer() const {
  const NodeAddr me = myAddr();
  for (int i = 0; i + 1 < nServers; i++) {
    if (servers[i] != me) continue;
    const int k = chooseNsdServer(clusterP, servers + i + 1, nServers - i - 1);
    return k < 0 ? NodeAddr(NODE_NONE) : servers[i + 1 + k];
  }
  return NodeAddr(NODE_NONE);
}

int chooseNsdServer(NodeDirectory* cluster, const NodeAddr* list, int count) {
  if (cluster == nullptr) return -1;
  for (int i = 0; i < count; i++)
    if (list[i] != NODE_NONE && cluster->getNodeStatus(list[i]) == NodeUp) return i;
  return -1;
}

NsdDiskConfig* nsdLookupM(NodeDirectory* cluster, const char* name) {
  for (NsdDiskConfig* e = NsdDiskConfig::nsdTabHeadP; e != nullptr; e = e->nextP)
    if (e->clusterP == cluster && strcmp(e->nameP, name) == 0) return e;
  return nullptr;
}

NsdDiskConfig* nsdLookup(NodeDirectory* cluster, const char* name) {
  NsdDiskConfig::acquireConfigLock();
  NsdDiskConfig* e = nsdLookupM(cluster, name);
  if (e != nullptr) e->hold();
  NsdDiskConfig::releaseConfigLock();
  return e;
}

void NsdDiskConfig::cfgAllDump() {
  // A re-read destroys stale entries and a merge appends: the walk holds
  // the configuration lock.
  acquireConfigLock();
  if (nsdTabHeadP != nullptr)
    dprintf("\nNSD configuration:\n\n  Disk name   NsdId              Cl  Local dev   Servers\n"
            "  ----------  -----------------  --  ----------  --------------------------------\n");
  for (const NsdDiskConfig* e = nsdTabHeadP; e != nullptr; e = e->nextP) {
    char id[NSDID_COLON_LEN];
    dprintf("  %-11s %-18s %2d  %-11s", e->nameP, e->nsdId.toStringColon(id),
            e->clusterP != nullptr ? e->clusterP->clusterIndex : -1,
            e->localDevNameP.load() != nullptr ? e->localDevNameP.load() : " ");
    NodeAddr slots[NSD_MAX_SERVERS];
    const int n = getServerSlots(e, slots);
    for (int i = 0; i < n && i < NSD_MAX_SERVERS; i++) {
      char a[NODEADDR_STRLEN];
      dprintf(" %s", slots[i].tostring(a));
    }
    dprintf("\n");
  }
  releaseConfigLock();
}

void NsdDiskConfig::cfgDump() const {
  char id[NSDID_COLON_LEN];
  dprintf("  NsdId %s", getEntryNsdId(this).toStringColon(id));
  if (const char* dev = localDevNameP.load()) dprintf(", local dev %s", dev);
  NodeAddr slots[NSD_MAX_SERVERS];
  const int n = getServerSlots(this, slots);
  if (n > 0) {
    dprintf(", servers");
    for (int i = 0; i < n && i < NSD_MAX_SERVERS; i++) {
      char a[NODEADDR_STRLEN];
      dprintf(" %s", slots[i].tostring(a));
    }
  }
  dprintf("\n");
}

char* NsdDiskConfig::tostring(char* buf, int len) const {
  char id[NSDID_HEX_LEN];
  char part[2][NODEADDR_STRLEN + 1];
  for (int i = 0; i < NSD_MAX_SERVERS; i++) {
    char a[NODEADDR_STRLEN];
    if (i < nServers && servers[i] != NODE_NONE)
      snprintf(part[i], sizeof part[i], ":%s", servers[i].tostring(a));
    else
      snprintf(part[i], sizeof part[i], ":");
  }
  snprintf(buf, size_t(len), "%s:%s:%s:%s%s", nameP, nsdId.toString16(id), ldevType, part[0],
           part[1]);
  return buf;
}

// The table is changed under the configuration lock; the server disks follow
// after it, since removing one waits until nobody uses it, and its users may
// wait for a reopen, which looks for local devices.
Errno NsdDiskConfig::reReadConfig() {
  {
    ThMutexHolder h(&nsdConfigMutex);
    while (startingServer)
      nsdConfigCond.wait(WaitNsdServerInit, "Waiting for NSD server to be initialized");
    startingServer = true;
  }
  NsdDiskConfig* fresh = nullptr;
  Errno rc = loadConfig(&fresh);
  bool reopen = false;
  if (rc == E_OK) {
    NsdReconcile r;
    acquireConfigLock();
    nsdReconcileM(fresh, &r);
    // Entries stay while this re-read uses them outside the lock.
    for (NsdDiskConfig* e : r.addServer) e->hold();
    for (NsdDiskConfig* e : r.removeServer) e->hold();
    releaseConfigLock();
    const bool running = isNsdServerStarted();
    if (running) {
      for (NsdDiskConfig* e : r.removeServer) removeServerDisk(e);
      for (NsdDiskConfig* e : r.addServer) {
        if ((rc = addServerDisk(e)) == E_OK) continue;
        // A new entry that cannot be served goes, with those after it.
        bool appended = false;
        for (NsdDiskConfig* a : r.appended) appended = appended || a == e;
        if (!appended) break;
        NsdDiskConfig* gone = nullptr;
        acquireConfigLock();
        NsdDiskConfig** link = &nsdTabHeadP;
        while (*link != nullptr && *link != e) link = &(*link)->nextP;
        gone = *link;
        *link = nullptr;
        releaseConfigLock();
        // Those after it were not added: none has a server disk.
        destroyList(gone);
        break;
      }
    }
    for (NsdDiskConfig* e : r.addServer) release(e);
    for (NsdDiskConfig* e : r.removeServer) release(e);
    for (NsdDiskConfig* e : r.stale) release(e);
    if (rc == E_OK) {
      if (!running && r.served) rc = nsdServerStart();
      reopen = true;
    }
  }
  {
    ThMutexHolder h(&nsdConfigMutex);
    startingServer = false;
    nsdConfigCond.broadcast(E_OK);
  }
  if (reopen) reOpenServerDisks(OSD_ALL);
  return rc;
}
