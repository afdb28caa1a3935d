// Fencing of NSD-served disks: the client's hooks for disk fencing, the
// server's Fence message, its check of every client transfer against the
// disk's fence state, and the admission of nodes that join.

#include "nsd/NsdFence.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "cfgmgr/ClusterConfiguration.h"
#include "classes/basic/Console.h"
#include "classes/basic/Trace.h"
#include "classes/zvcomm/MsgTable.h"
#include "disk/Disk.h"
#include "disk/DiskFence.h"
#include "nsd/NsdDiskConfig.h"
#include "nsd/NsdMsgs.h"
#include "nsd/NsdServerState.h"
#include "platform/cxi/cxiDiskFence.h"
#include "tasking/config/ConfigKeys.h"

namespace {

// Refusals of a fenced node's transfers logged: the first and every 100th.
constexpr uint32_t RefusalLogEvery = 100;
std::atomic<uint32_t> refusals{0};

ClusterConfiguration* localCC() { return ClusterConfiguration::findClusterByIndex(0); }

int32_t numberOf(NodeAddr a) {
  return a != NODE_NONE && fenceHooks.nodeNumberOf != nullptr ? fenceHooks.nodeNumberOf(a) : -1;
}

// Fencing carries an NSD id as one 64-bit value, its bytes in order.
uint64_t idValue(const NsdId& id) { return uint64_t{id.word(0)} << 32 | id.word(1); }
NsdId idOf(uint64_t v) { return NsdId::fromWords(uint32_t(v >> 32), uint32_t(v)); }

// ---- the fencing node's side ----------------------------------------------------

Errno describeDisk(const char* name, FenceDiskInfo* out) {
  *out = FenceDiskInfo{};
  NsdDiskConfig* cfg = nsdLookup(localCC(), name);
  if (cfg == nullptr) {
    out->openErr = E_INVAL;
    return E_OK;
  }
  NsdDiskConfig::beginOpen();
  if (cfg->localDevNameP.load() == nullptr) cfg->setLocalDevName();
  NsdDiskConfig::endOpen();
  const char* dev = cfg->localDevNameP.load();
  NodeAddr slots[NSD_MAX_SERVERS];
  const int nServers = getServerSlots(cfg, slots);
  if (dev == nullptr && nServers == 0) {
    NsdDiskConfig::release(cfg);
    out->openErr = E_NODEV;
    return E_OK;
  }
  out->localAttached = dev != nullptr;
  // An NSD of this cluster is fenced at its servers, in the fence table of
  // the disk file each serves: fencing sends it as it sends a QLD disk.
  // Another cluster's NSDs keep their type (their disk lease protects them).
  out->ftype = cfg->isLocalCluster() ? FT_QLD : cfg->fenceType;
  out->nsdId = idValue(cfg->nsdId);
  out->priServer = nServers > 0 ? numberOf(slots[0]) : -1;
  out->backupServer = nServers > 1 ? numberOf(slots[1]) : -1;
  if (dev != nullptr && snprintf(out->rawName, sizeof out->rawName, "%s", dev) >= int(sizeof out->rawName))
    out->rawName[0] = '\0';  // a device whose path does not fit is fenced by its server
  NsdDiskConfig::release(cfg);
  return E_OK;
}

Errno sendFence(int32_t server, const uint64_t* ids, int nIds, const FenceList& unfence,
                Errno* results) {
  ClusterConfiguration* cc = localCC();
  NodeAddr dest{NODE_NONE};
  if (cc == nullptr || nIds < 0 || uint32_t(nIds) > NSD_FENCE_MAX_DISKS ||
      cc->getNodeAddr(server, &dest, false) != E_OK)
    return E_NODEV;
  std::vector<NsdId> nsdIds(static_cast<size_t>(nIds));
  for (int i = 0; i < nIds; i++) nsdIds[size_t(i)] = idOf(ids[i]);
  const uint32_t m = uint32_t(unfence.NoNodes);
  std::vector<uint8_t> rec(nsdFenceReqLen(uint32_t(nIds), m));
  encodeNsdFenceReq(nsdIds.data(), uint32_t(nIds), unfence.nodes, m, rec.data());
  ZvcReply r;
  zvcSendVa(cc, NSD_SV, nsdMsgFence, 1, &dest, &r, nullptr, int(rec.size()), rec.data(), -1);
  Errno rc = nsdReplyError(r);
  if (rc == E_OK) {
    const NodeChar nc = r.replierP != nullptr ? *r.replierP : NodeChar{};
    rc = decodeNsdFenceReply(r.replyP, uint32_t(r.replyLen), nc, uint32_t(nIds), results);
    if (rc != E_OK)
      zvcRefuseReply(dest, NSD_SERVICE, nsdMsgFence, "Fence reply length", r.replyLen, rc);
  }
  zvcFreeReplyData(1, &r);
  return rc;
}

// ---- the server's side ------------------------------------------------------------

bool isUpMember(NodeAddr a) {
  ClusterConfiguration* cc = localCC();
  return cc != nullptr && a != NODE_NONE && cc->getNodeStatus(a) == NodeUp;
}

// The QLD fence hook that "kwenqld" selects.
Errno qldHook(Disklist* list, FenceList* fence, FenceList* unfence) {
  return (kwenQld ? Qldfence : nQldfence)(list, fence, unfence, -1);
}

// What one NSD of a Fence message gets before the hook: 0 when it joins
// the hook's rows (*devP its local device, whatever its device type: the
// hook fences a disk file and answers 38 for any other device), else its
// result.
Errno fenceableDisk(NsdServerDisk* d, const char** devP) {
  if (d == nullptr) return E_NODEV;
  ThMutexHolder h(&nsdSrv.mutex);
  if (d->status != NSD_ACTIVE) nsdSrv.waitForReOpenM();
  if (d->status == NSD_MOVED || d->status == NSD_ERROR) return E_NSD_MOVED;
  if (d->status == NSD_BROKEN && d->configP->localDevNameP.load() == nullptr) {
    nsdSrv.mutex.release();
    d->configP->setLocalDevName();
    nsdSrv.mutex.acquire();
  }
  if (d->status != NSD_BROKEN && d->status != NSD_READY && d->status != NSD_ACTIVE) return E_NODEV;
  *devP = d->configP->localDevNameP.load();
  return *devP != nullptr ? Errno(E_OK) : Errno(E_NODEV);
}

}  // namespace

void nsdInstallFenceHooks() {
  fenceHooks.describeDisk = describeDisk;
  fenceHooks.sendFence = sendFence;
}

Errno nsdFence(RpcContext* ctx, const char* data, uint32_t len) {
  const NodeAddr sender(ctx->hdr.sender_addr);
  NsdFenceReq req;
  if (Errno rc = decodeNsdFenceReq(data, len, ctx->nodeChar, &req))
    return rc == E_NOMEM ? rc : zvcRefuse(ctx, "malformed NSD fence request");
  std::unique_ptr<NodeAddr[]> nodes(req.nodesP);
  if (!isUpMember(sender))
    return zvcRefuse(ctx, "NSD fence request from a node that is not an up member", E_PERM);
  // The unfence list holds the request's nodes and this one.
  if (req.nNodes >= uint32_t(MaxFenceNodes))
    return zvcRefuse(ctx, "NSD fence request admits too many nodes", E_MSGSIZE);
  if (req.nDisks > uint32_t(MaxFenceDisks))
    return zvcRefuse(ctx, "NSD fence request names too many disks", E_MSGSIZE);
  std::unique_ptr<Disklist> rows(new (std::nothrow) Disklist);
  std::unique_ptr<FenceList> fence(new (std::nothrow) FenceList);
  std::unique_ptr<FenceList> unfence(new (std::nothrow) FenceList);
  if (!rows || !fence || !unfence) return E_NOMEM;
  fence->NoNodes = 0;
  if (fenceHooks.failedNodes != nullptr) fenceHooks.failedNodes(fence.get());
  // A node that failed is fenced, whoever lists it for admission.
  unfence->NoNodes = 0;
  for (uint32_t k = 0; k < req.nNodes; k++) {
    bool failed = false;
    for (int f = 0; f < fence->NoNodes && !failed; f++) failed = fence->nodes[f] == nodes[k];
    if (!failed) unfence->nodes[unfence->NoNodes++] = nodes[k];
  }
  rows->count = 0;
  rows->markDown = 0;

  std::vector<uint32_t> out(1 + req.nDisks, 0);
  out[0] = req.nDisks;
  // Device paths stay set once found, so the rows may point at them.
  std::vector<uint32_t> rowOf;
  NsdDiskConfig::beginOpen();
  for (uint32_t i = 0; i < req.nDisks; i++) {
    NsdServerDisk* d = findServerDisk(req.id(i));
    const char* dev = nullptr;
    const Errno r = fenceableDisk(d, &dev);
    out[1 + i] = uint32_t(r);
    if (r == E_OK) {
      rows->names[rows->count] = dev;
      rows->passThrough[rows->count] = 1;
      rows->results[rows->count++] = E_OK;
      rowOf.push_back(i);
    }
    if (d != nullptr) releServerDisk(d);
  }
  NsdDiskConfig::endOpen();

  if (rows->count > 0) {
    unfence->nodes[unfence->NoNodes++] = myNodeAddr.get();
    const Errno rc = qldHook(rows.get(), fence.get(), unfence.get());
    for (int k = 0; k < rows->count; k++) {
      if (rc == E_PARTLY_FENCED)
        out[1 + rowOf[size_t(k)]] = uint32_t(rows->results[k]);
      else if (rc != E_OK)
        out[1 + rowOf[size_t(k)]] = uint32_t(rc);
    }
    TRACE(TRC_NSD, 2, 0x4E534430u, uint32_t(sender), uint32_t(rows->count), uint32_t(rc),
          uint32_t(fence->NoNodes));
    // A node that joined since its status was read may have been admitted
    // before this fence marked it: a member is admitted again.
    unfence->NoNodes = 0;
    for (int k = 0; k < fence->NoNodes; k++)
      if (isUpMember(fence->nodes[k])) unfence->nodes[unfence->NoNodes++] = fence->nodes[k];
    if (unfence->NoNodes > 0) qldHook(rows.get(), nullptr, unfence.get());
  }
  zvcSendReplyVa(ctx, nullptr, int(4 * out.size()), out.data(), -1);
  return E_OK;
}

Errno nsdClientIO(NsdServerDisk* d, NodeAddr client, DiskOperation op, int64_t sector,
                  int nSectors, char* data, bool durable, bool* refused) {
  *refused = false;
  const int32_t number = numberOf(client);
  std::optional<CxiFenceGate> gate;
  if (number >= 0 && d->diskP != nullptr) {
    gate.emplace(d->diskP->devId, number);
    if (!gate->admitted()) {
      *refused = true;
      if (refusals.fetch_add(1) % RefusalLogEvery == 0) {
        char a[NODEADDR_STRLEN];
        consprintf(stderr, "NSD %s: I/O of node %s refused: the node is fenced from the disk.\n",
                   d->configP->nameP, client.tostring(a));
      }
      return E_IO;
    }
  }
  return d->sdoIO(op, sector, nSectors, data, durable);
}

void nsdAdmitNodes(const NodeAddr* nodes, int n) {
  if (n <= 0 || n >= MaxFenceNodes) return;
  std::unique_ptr<Disklist> rows(new (std::nothrow) Disklist);
  std::unique_ptr<FenceList> unfence(new (std::nothrow) FenceList);
  if (!rows || !unfence) return;
  unfence->NoNodes = n;
  for (int k = 0; k < n; k++) unfence->nodes[k] = nodes[k];
  rows->count = 0;
  rows->markDown = 0;
  std::vector<NsdServerDisk*> held;
  {
    ThMutexHolder h(&nsdSrv.mutex);
    for (NsdServerDisk* d : nsdSrv.disks) {
      const char* dev = d->configP->localDevNameP.load();
      if (rows->count == MaxFenceDisks || dev == nullptr || d->status == NSD_DELETING) continue;
      d->holdCount++;
      held.push_back(d);
      rows->names[rows->count] = dev;
      rows->passThrough[rows->count] = 3;
      rows->results[rows->count++] = E_OK;
    }
  }
  if (rows->count > 0) {
    const Errno rc = qldHook(rows.get(), nullptr, unfence.get());
    TRACE(TRC_NSD, 2, 0x4E534431u, uint32_t(n), uint32_t(rows->count), uint32_t(rc));
  }
  for (NsdServerDisk* d : held) releServerDisk(d);
}
