/*
 * Turns NSD requests and replies into wire records and back. Writers put fields at the nsdrec
 * offsets in this node's byte order. Readers check the pointer and the length that arrived, then
 * convert by the sender's NodeChar, and touch their output only once the checks have passed. Node
 * addresses go through one helper that swaps them and sets the cluster, while ids are copied as
 * bytes.
 */
#include "nsd/NsdMsgs.h"

#include <climits>
#include <cstring>
#include <new>

#include "cfgmgr/cluster/CCMsgs.h"
#include "classes/basic/ByteOrder.h"
#include "classes/basic/ErrnoConv.h"

namespace {

NsdId idAt(const void* p) {
  NsdId id;
  memcpy(id.b, p, 8);
  return id;
}

}  // namespace

NodeAddr nsdRecvNodeAddr(uint32_t raw, const NodeChar& nc) {
  // The swap must come first, because the cluster index goes into the top byte of the final value.
  // With swap set and index 2, raw 0x05000000 becomes 0x00000005 and then 0x02000005; the other
  // order would overwrite the 05.
  return NodeAddr(setciAddr(sw32(raw, nc.swap != 0), nc.clusterIndex));
}

// Reads from the message itself, so the message must still exist. i is not checked and must be
// below nDisks.
NsdId NsdFenceReq::id(uint32_t i) const { return idAt(idsP + 8 * i); }

void encodeNsdRequest(const NsdRequestRec& r, uint8_t out[NSD_REQ_LEN]) {
  memcpy(out + nsdrec::ReqId, r.id.b, 8);
  wr64(out + nsdrec::ReqSector, uint64_t(r.sector));
  wr32(out + nsdrec::ReqBytes, uint32_t(r.nBytes));
  wr32(out + nsdrec::ReqFlags, r.flags);
}

void encodeNsdServerReq(const NsdServerReqRec& r, uint8_t out[NSD_SERVER_REQ_LEN]) {
  memcpy(out + nsdrec::SrvId, r.id.b, 8);
  wr32(out + nsdrec::SrvNode, r.node.addr);
}

void encodeNsdDiskInfo(const NsdDiskInfo& r, uint8_t out[NSD_DISK_INFO_LEN]) {
  wr64(out + nsdrec::InfoTotal, uint64_t(r.totalSectors));
  wr64(out + nsdrec::InfoStart, uint64_t(r.startPhysicalSector));
  wr32(out + nsdrec::InfoSectorSize, uint32_t(r.sectorSize));
  // The unused word is written too, so that no leftover bytes of the caller's buffer are sent.
  wr32(out + nsdrec::InfoUnused, 0);
}

Errno decodeNsdId(const char* data, uint32_t len, NsdId* out) {
  if (data == nullptr || len < NSD_ID_REC_LEN) return E_INVAL;
  *out = idAt(data);
  return E_OK;
}

Errno decodeNsdRequest(const char* data, uint32_t len, const NodeChar& nc, NsdRequestRec* out) {
  if (data == nullptr || len < NSD_REQ_LEN) return E_INVAL;
  const bool swap = nc.swap != 0;
  out->id = idAt(data + nsdrec::ReqId);
  out->sector = int64_t(rdSw64(data + nsdrec::ReqSector, swap));
  out->nBytes = int32_t(rdSw32(data + nsdrec::ReqBytes, swap));
  out->flags = rdSw32(data + nsdrec::ReqFlags, swap);
  return E_OK;
}

Errno decodeNsdServerReq(const char* data, uint32_t len, const NodeChar& nc,
                         NsdServerReqRec* out) {
  if (data == nullptr || len < NSD_SERVER_REQ_LEN) return E_INVAL;
  out->id = idAt(data + nsdrec::SrvId);
  // Read without a swap, since nsdRecvNodeAddr does it; swapping here as well would undo it.
  out->node = nsdRecvNodeAddr(rd32(data + nsdrec::SrvNode), nc);
  return E_OK;
}

void cnvNsdDiskInfo(uint8_t rec[NSD_DISK_INFO_LEN]) {
  wr64(rec + nsdrec::InfoTotal, rdSw64(rec + nsdrec::InfoTotal, true));
  wr64(rec + nsdrec::InfoStart, rdSw64(rec + nsdrec::InfoStart, true));
  wr32(rec + nsdrec::InfoSectorSize, rdSw32(rec + nsdrec::InfoSectorSize, true));
}

bool nsdDiskInfoValid(const NsdDiskInfo& info) {
  const int32_t ss = info.sectorSize;
  // A power of two shares no bit with the number below it: 4096 & 4095 is 0, but 1536 & 1535 is
  // 1024. The range test also keeps zero away from the division below.
  if (ss < 512 || ss > 65536 || (ss & (ss - 1)) != 0) return false;
  const int64_t most = INT64_MAX / ss;
  // Compares by subtraction because start + total could overflow. The total is already known to be
  // at most `most`, so the difference is not negative.
  return info.totalSectors > 0 && info.totalSectors <= most && info.startPhysicalSector >= 0 &&
         info.startPhysicalSector <= most - info.totalSectors;
}

Errno decodeNsdDiskInfo(const char* data, uint32_t len, const NodeChar& nc, NsdDiskInfo* out) {
  if (data == nullptr || len < NSD_DISK_INFO_LEN) return E_NSD_BAD_REPLY;
  uint8_t rec[NSD_DISK_INFO_LEN];
  // Converts a copy, so the received message stays as it came.
  memcpy(rec, data, sizeof rec);
  if (nc.swap) cnvNsdDiskInfo(rec);
  out->totalSectors = int64_t(rdSw64(rec + nsdrec::InfoTotal, false));
  out->startPhysicalSector = int64_t(rdSw64(rec + nsdrec::InfoStart, false));
  out->sectorSize = int32_t(rdSw32(rec + nsdrec::InfoSectorSize, false));
  return E_OK;
}

Errno decodeNsdActiveServer(const char* data, uint32_t len, const NodeChar& nc, NodeAddr* out) {
  if (data == nullptr || len != NSD_ACTIVE_SERVER_LEN) return E_NSD_BAD_REPLY;
  *out = nsdRecvNodeAddr(rd32(data), nc);
  return E_OK;
}

void encodeNsdFenceReq(const NsdId* ids, uint32_t n, const NodeAddr* nodes, uint32_t m,
                       uint8_t* out) {
  // out must hold nsdFenceReqLen(n, m) bytes. For n = 2 and m = 3 the ids are at 4 and 12, m at
  // 20, the addresses at 24, 28 and 32, 36 bytes in all.
  wr32(out, n);
  for (uint32_t i = 0; i < n; i++) memcpy(out + 4 + 8 * i, ids[i].b, 8);
  wr32(out + 4 + 8 * n, m);
  for (uint32_t i = 0; i < m; i++) wr32(out + 8 + 8 * n + 4 * i, nodes[i].addr);
}

Errno decodeNsdFenceReq(const char* data, uint32_t len, const NodeChar& nc, NsdFenceReq* out) {
  const bool swap = nc.swap != 0;
  if (data == nullptr || len < 8) return E_INVAL;
  const uint32_t n = rdSw32(data, swap);
  // The counts are bounded before the lengths they imply are computed.
  if (n > NSD_FENCE_MAX_DISKS || len < nsdFenceReqLen(n, 0)) return E_INVAL;
  // The check above covers 8 + 8n bytes, so this second count has arrived.
  const uint32_t m = rdSw32(data + 4 + 8 * n, swap);
  if (m > NSD_FENCE_MAX_NODES || len < nsdFenceReqLen(n, m)) return E_INVAL;
  NodeAddr* nodes = nullptr;
  if (m > 0) {
    // Allocated after the last length check, so no later error path has to free it. With m = 0 the
    // pointer stays null.
    nodes = new (std::nothrow) NodeAddr[m];
    if (nodes == nullptr) return E_NOMEM;
    for (uint32_t i = 0; i < m; i++) nodes[i] = nsdRecvNodeAddr(rd32(data + 8 + 8 * n + 4 * i), nc);
  }
  out->nDisks = n;
  // The ids are not copied: out can be used only as long as data.
  out->idsP = reinterpret_cast<const uint8_t*>(data + 4);
  out->nNodes = m;
  out->nodesP = nodes;
  return E_OK;
}

Errno decodeNsdFenceReply(const char* data, uint32_t len, const NodeChar& nc, uint32_t n,
                          Errno* results) {
  const bool swap = nc.swap != 0;
  // The product is taken in 64 bits; in 32 bits a count of 0x40000000 would give 0 and pass.
  if (data == nullptr || len < 4 || rdSw32(data, swap) != n || len < 4 + 4 * uint64_t(n))
    return E_NSD_BAD_REPLY;
  // A sender of the Ulmo kind numbers its errors that way.
  const bool remap = nc.osType == 0;
  for (uint32_t i = 0; i < n; i++) {
    const Errno e = Errno(rdSw32(data + 4 + 4 * i, swap));
    results[i] = remap ? UlmoToLinuxErrno(e) : e;
  }
  return E_OK;
}

Errno nsdReplyError(const ZvcReply& r) {
  switch (r.status) {
    case zvc_success:
      return E_OK;
    case zvc_node_failed:
    case zvc_send_failed:
    case zvc_recv_failed:
      return E_NODE_FAILED;
    default:
      // A failed call that carries no error of its own becomes E_IO, so that it is not taken for
      // success.
      return r.error != E_OK ? r.error : E_IO;
  }
}
