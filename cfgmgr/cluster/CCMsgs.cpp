#include "cfgmgr/cluster/CCMsgs.h"

#include <algorithm>
#include <cstdio>

#include "classes/basic/WireRecord.h"

namespace {

constexpr WireLayout<9> GroupChangeFields = {
    sizeof(GroupChange),
    {WIRE_FIELD(GroupChange, gid[0]), WIRE_FIELD(GroupChange, gid[1]),
     WIRE_FIELD(GroupChange, ballot.num), WIRE_FIELD(GroupChange, ballot.seq),
     WIRE_FIELD(GroupChange, seq), WIRE_FIELD(GroupChange, quorumOverride),
     WIRE_FIELD(GroupChange, phase), WIRE_FIELD(GroupChange, nSame),
     WIRE_FIELD(GroupChange, nChange)}};
static_assert(wireFieldsFit(GroupChangeFields));

// The counts and iaddr (network order) never change.
constexpr WireLayout<7> JNIFixedFields = {
    sizeof(JNIFixed),
    {WIRE_FIELD(JNIFixed, addr), WIRE_FIELD(JNIFixed, length), WIRE_FIELD(JNIFixed, flags),
     WIRE_FIELD(JNIFixed, nodeNumber), WIRE_FIELD(JNIFixed, idHigh), WIRE_FIELD(JNIFixed, idLow),
     WIRE_FIELD(JNIFixed, incarnation)}};
static_assert(wireFieldsFit(JNIFixedFields));

}  // namespace

void cnvGroupChange(GroupChange* gc) { wireSwap(GroupChangeFields, gc); }

void cnvJNIFixed(JNIFixed* j) { wireSwap(JNIFixedFields, j); }

int groupChangeCount(const GroupChange& gc) {
  // Each count is bounded before they are added, so no sum wraps.
  if (gc.nSame < 0 || gc.nChange < 0 || gc.nSame > MAX_NODES || gc.nChange > MAX_NODES) return -1;
  const int n = gc.nSame + gc.nChange;
  return n <= MAX_NODES ? n : -1;
}

uint32_t setciAddr(uint32_t a, int clusterIndex) {
  if (a >= NODE_SPECIAL_MIN || clusterIndex < 0) return a;
  return (a & 0xFFFFFFu) | (uint32_t(clusterIndex) << 24);
}

namespace {

// A NUL-terminated text inside [p, p + n): its length, or -1.
int textLen(const char* p, int n) {
  const void* z = memchr(p, 0, size_t(n));
  return z != nullptr ? int(static_cast<const char*>(z) - p) : -1;
}

}  // namespace

Errno decodeClusterRec(const char* p, int n, bool swap, ClusterRec* out, int* len) {
  if (n < CLUSTER_REC_FIXED) return E_INVAL;
  const uint32_t l = sw32(rd32(p), swap);
  const uint32_t k = sw32(rd32(p + 16), swap);
  if (l < uint32_t(CLUSTER_REC_FIXED) + 1 || l > uint32_t(n) || (l & 3) != 0 ||
      k > l - CLUSTER_REC_FIXED - 1)
    return E_INVAL;
  const int nameLen = textLen(p + CLUSTER_REC_FIXED + k, int(l - CLUSTER_REC_FIXED - k));
  if (nameLen < 0 || nameLen >= int(sizeof out->name)) return E_INVAL;
  out->id = (uint64_t(sw32(rd32(p + 4), swap)) << 32) | sw32(rd32(p + 8), swap);
  out->port = int32_t(sw32(rd32(p + 12), swap));
  memcpy(out->name, p + CLUSTER_REC_FIXED + k, size_t(nameLen) + 1);
  out->keyLen = int32_t(k);
  out->key = k > 0 ? p + CLUSTER_REC_FIXED : nullptr;
  *len = int(l);
  return E_OK;
}

int encodeClusterRec(char* buf, uint64_t id, int32_t port, const char* name, int keyLen,
                     const char* key) {
  if (key == nullptr) keyLen = 0;
  const int nameLen = int(strnlen(name, REC_TEXT_MAX));
  const int l = pad4(CLUSTER_REC_FIXED + keyLen + nameLen + 1);
  memset(buf, 0, size_t(l));
  wr32(buf, uint32_t(l));
  wr32(buf + 4, uint32_t(id >> 32));
  wr32(buf + 8, uint32_t(id));
  wr32(buf + 12, uint32_t(port));
  wr32(buf + 16, uint32_t(keyLen));
  if (keyLen > 0) memcpy(buf + CLUSTER_REC_FIXED, key, size_t(keyLen));
  memcpy(buf + CLUSTER_REC_FIXED + keyLen, name, size_t(nameLen));
  return l;
}

int nodeRecSize(int nX, const char* name) {
  return int(sizeof(JNIFixed)) + 4 * nX + 4 * ((int(strnlen(name, REC_TEXT_MAX)) + 4) / 4);
}

int encodeNodeRec(char* buf, const NodeInfo* ni, NodeAddr addr, uint32_t flags) {
  const int nX = ni->getXAddrCount();
  const int l = nodeRecSize(nX, ni->name);
  memset(buf, 0, size_t(l));
  JNIFixed f{};
  f.addr = addr;
  f.length = uint16_t(l);
  f.nX = uint8_t(nX);
  f.flags = flags;
  f.nodeNumber = ni->nodeNumber;
  f.iaddr = ni->iaddr.addr;
  f.idHigh = uint32_t(ni->clusterId >> 32);
  f.idLow = uint32_t(ni->clusterId);
  memcpy(buf, &f, sizeof f);
  for (int i = 0; i < nX; i++) memcpy(buf + sizeof f + 4 * i, &ni->xaddrs[i].addr, 4);
  memcpy(buf + sizeof f + 4 * nX, ni->name, strnlen(ni->name, REC_TEXT_MAX));
  return l;
}

Errno decodeNodeRec(const char* p, int n, bool swap, NodeRec* out, int* len) {
  if (n < int(sizeof(JNIFixed))) return E_INVAL;
  memcpy(&out->f, p, sizeof out->f);
  if (swap) cnvJNIFixed(&out->f);
  const int l = out->f.length;
  const int nX = out->f.nX;
  if (nX > MAX_XADDRS || l > n || l < int(sizeof(JNIFixed)) + 4 * nX + 4 || (l & 3) != 0)
    return E_INVAL;
  for (int i = 0; i < nX; i++) memcpy(&out->xaddrs[i].addr, p + sizeof(JNIFixed) + 4 * i, 4);
  const char* name = p + sizeof(JNIFixed) + 4 * nX;
  const int nameLen = textLen(name, l - int(sizeof(JNIFixed)) - 4 * nX);
  if (nameLen < 0 || nameLen >= int(sizeof out->name)) return E_INVAL;
  memcpy(out->name, name, size_t(nameLen) + 1);
  *len = l;
  return E_OK;
}

bool decodeProbeReply(const ZvcReply& r, ProbeReply* out) {
  if (r.replyP == nullptr || r.replyLen < PROBE_REPLY_FIXED) return false;
  const bool swap = r.replierP != nullptr && r.replierP->swap != 0;
  const char* p = r.replyP;
  out->result = Errno(sw32(rd32(p), swap));
  uint16_t f;
  memcpy(&f, p + 4, 2);
  out->flags = sw16(f, swap);
  const int nX = uint8_t(p[6]), nL = uint8_t(p[7]);
  if (nX > MAX_XADDRS || nL > MAX_XADDRS || r.replyLen < PROBE_REPLY_FIXED + 4 * (nX + nL))
    return false;
  out->nX = nX;
  out->nL = nL;
  memcpy(&out->primary.addr, p + 8, 4);
  for (int i = 0; i < nX; i++) memcpy(&out->xaddrs[i].addr, p + 12 + 4 * i, 4);
  memcpy(&out->leader.addr, p + 12 + 4 * nX, 4);
  for (int i = 0; i < nL; i++) memcpy(&out->leaderX[i].addr, p + 16 + 4 * (nX + i), 4);
  return true;
}

int encodeProbeReply(const ProbeReply& r, char* buf) {
  const int nX = std::clamp(r.nX, 0, MAX_XADDRS), nL = std::clamp(r.nL, 0, MAX_XADDRS);
  wr32(buf, uint32_t(r.result));
  memcpy(buf + 4, &r.flags, 2);
  buf[6] = char(nX);
  buf[7] = char(nL);
  memcpy(buf + 8, &r.primary.addr, 4);
  for (int i = 0; i < nX; i++) memcpy(buf + 12 + 4 * i, &r.xaddrs[i].addr, 4);
  memcpy(buf + 12 + 4 * nX, &r.leader.addr, 4);
  for (int i = 0; i < nL; i++) memcpy(buf + 16 + 4 * (nX + i), &r.leaderX[i].addr, 4);
  return PROBE_REPLY_FIXED + 4 * (nX + nL);
}

int probeRetrySeverity(Errno e) {
  switch (e) {
    case E_CONN_NO_CLUSTER: return 1;
    case E_CONFIG_INVALID: return 2;
    case E_CONN_REFUSED: return 3;
    case E_NOT_A_MEMBER: return 4;
    case E_CONN_WRONG_GID: return 5;
    default: return 0;
  }
}
