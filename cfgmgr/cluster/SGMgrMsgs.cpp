// The service-1 messages of the file-system manager table, one handler per
// type: each body is checked against its announced length before a field is
// read, and a short or malformed one is refused with an error reply.

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cluster/ClusterMgmt.h"
#include "cfgmgr/cluster/CCHandlers.h"
#include "cfgmgr/cluster/CCMsgs.h"
#include "cfgmgr/cluster/SGMgr.h"
#include "classes/zvcomm/MsgTable.h"
#include "classes/zvcomm/RpcContext.h"
#include "classes/zvcomm/ZvcRpc.h"

namespace {

// A request body: fixed words first, then at most one NUL-terminated name.
struct Body {
  const char* p;
  int len;
  bool swap;
  int ci;  // the sender's cluster index, for node addresses

  bool has(int n) const { return p != nullptr && len >= n; }
  uint32_t word(int off) const { return sw32(rd32(p + off), swap); }
  uint32_t flag(int off) const { return rd32(p + off) != 0 ? 1u : 0u; }
  // The name at off, or null when it is missing, empty, unterminated or too long.
  const char* name(int off) const {
    if (!has(off + 1)) return nullptr;
    const void* z = memchr(p + off, 0, size_t(len - off));
    if (z == nullptr) return nullptr;
    const int n = int(static_cast<const char*>(z) - (p + off));
    return n > 0 && n < SG_NAME_MAX ? p + off : nullptr;
  }
};

Errno replyTwoWords(RpcContext* ctx, uint32_t a, uint32_t b) {
  uint32_t w[2] = {a, b};
  zvcSendReplyVa(ctx, nullptr, 8, w, -1);
  return E_OK;
}

Body bodyOf(const RpcContext* ctx, const char* data) {
  return Body{data, int(ctx->hdr.msg_len), ctx->nodeChar.swap != 0, ctx->nodeChar.clusterIndex};
}

// The manager table is this node's own cluster's: a file-system manager's
// report reaches it only through the local cluster's configuration.
Errno refuseFromRemoteCluster(const ClusterConfiguration& cc, const RpcContext* ctx) {
  if (&cc == myClusterCfg) return E_OK;
  return zvcRefuse(ctx, "manager table message on another cluster's configuration");
}

// The node that may take over as configuration manager: a joined member of
// the cluster whose configuration the query came on (the administrator may
// move the role to any of them).
bool mayTakeOver(ClusterConfiguration& cc, NodeAddr sender) {
  ThMutexHolder h(&cc.ccMutex);
  const NodeInfo* ni = cc.addr2NodeInfo(sender);
  return ni != nullptr && ni->local && ni->gpnStatus == NodeInfo::gpsJoined;
}

}  // namespace

Errno ccQuerySGMgr(ClusterConfiguration& cc, RpcContext* ctx, char* data) {
  const Body b = bodyOf(ctx, data);
  const char* name = b.name(4);
  if (name == nullptr) return zvcRefuse(ctx, "file-system name");
  NodeAddr mgr = NONE_APPOINTED;
  int s = 0;
  const NodeAddr sender = ctx->hdr.sender_addr;
  const bool local = &cc == myClusterCfg && cc.addr2NodeInfo(sender) != nullptr &&
                     ctx->nodeChar.clusterIndex <= 0;
  // A node of another cluster asks this cluster's own table, for a file
  // system this cluster defines.
  ClusterConfiguration* table = &cc == myClusterCfg ? &cc : myClusterCfg;
  if (table == nullptr) return zvcRefuse(ctx, "no local cluster", E_NOT_LEADER);
  if (Errno rc = table->query_sgmgr(name, b.flag(0), local ? 1 : 0, &mgr, &s)) return rc;
  return replyTwoWords(ctx, mgr, uint32_t(s));
}

Errno ccResignSGMgr(ClusterConfiguration& cc, RpcContext* ctx, char* data) {
  if (Errno refused = refuseFromRemoteCluster(cc, ctx)) return refused;
  const Body b = bodyOf(ctx, data);
  const char* name = b.name(8);
  if (name == nullptr) return zvcRefuse(ctx, "file-system name");
  NodeAddr mgr = NONE_APPOINTED;
  int s = 0;
  if (Errno rc = cc.resign_sgmgr(name, ctx->hdr.sender_addr, b.flag(0), &mgr, &s, Errno(b.word(4))))
    return rc;
  return replyTwoWords(ctx, mgr, uint32_t(s));
}

Errno ccTakeoverQuery(ClusterConfiguration& cc, RpcContext* ctx, char*) {
  if (!mayTakeOver(cc, ctx->hdr.sender_addr))
    return zvcRefuse(ctx, "takeover by a node outside the group", E_NOT_LEADER);
  int n = 0, len = 4, cap = 2048;
  char* buf = static_cast<char*>(malloc(size_t(cap)));
  if (buf == nullptr) return E_NOMEM;
  Errno rc = cc.takeover_query(ctx->hdr.sender_addr, &n, &buf, &cap, &len);
  if (rc == E_OK) {
    const uint32_t count = uint32_t(n);
    memcpy(buf, &count, 4);
    const uint32_t sessions = 0;
    zvcSendReplyVa(ctx, nullptr, len, buf, 4, &sessions, -1);
  }
  free(buf);
  return rc;
}

Errno ccNoMgr(ClusterConfiguration& cc, RpcContext* ctx, char* data) {
  const Body b = bodyOf(ctx, data);
  const char* name = b.name(12);
  if (name == nullptr) return zvcRefuse(ctx, "file-system name");
  // Only the configuration manager tells that a file system lost its manager.
  if (NodeAddr(ctx->hdr.sender_addr) != cc.cfgMgr.get())
    return zvcRefuse(ctx, "sender is not the configuration manager", E_NOT_LEADER);
  const NodeAddr old = setciAddr(b.word(4), ctx->nodeChar.clusterIndex);
  if (fsClusterHooks.noMgr != nullptr)
    fsClusterHooks.noMgr(&cc, name, b.flag(0), old, Errno(b.word(8)));
  zvcSendReplyVa(ctx, nullptr, -1);
  return E_OK;
}

Errno ccGetAllSGNames(ClusterConfiguration& cc, RpcContext* ctx, char*) {
  std::string text;
  for (const std::string& name : cc.get_all_sg_names()) {
    text += name;
    text += ",";
  }
  zvcSendReplyVa(ctx, nullptr, int(text.size()) + 1, text.c_str(), -1);
  return E_OK;
}

Errno ccSGMgrRecovered(ClusterConfiguration& cc, RpcContext* ctx, char* data) {
  if (Errno refused = refuseFromRemoteCluster(cc, ctx)) return refused;
  const char* name = bodyOf(ctx, data).name(0);
  if (name == nullptr) return zvcRefuse(ctx, "file-system name");
  char disp[DM_DISP_SIZE] = {};
  if (Errno rc = cc.recovered_sgmgr(name, ctx->hdr.sender_addr, disp)) return rc;
  zvcSendReplyVa(ctx, nullptr, DM_DISP_SIZE, disp, -1);
  return E_OK;
}

Errno ccUpdateSgId(ClusterConfiguration& cc, RpcContext* ctx, char* data) {
  if (Errno refused = refuseFromRemoteCluster(cc, ctx)) return refused;
  const char* name = bodyOf(ctx, data).name(8);
  if (name == nullptr) return zvcRefuse(ctx, "file-system name");
  DiskUID id;
  memcpy(id.words, data, 8);
  if (Errno rc = cc.update_sgid(name, ctx->hdr.sender_addr, id)) return rc;
  zvcSendReplyVa(ctx, nullptr, -1);
  return E_OK;
}

Errno ccNewHomeForSg(ClusterConfiguration& cc, RpcContext* ctx, char* data) {
  if (Errno refused = refuseFromRemoteCluster(cc, ctx)) return refused;
  const Body b = bodyOf(ctx, data);
  if (!b.has(int(sizeof(SgNewHomeStats)))) return zvcRefuse(ctx, "short statistics");
  SgNewHomeStats s;
  memcpy(&s, data, sizeof s);
  if (b.swap) cnvSgNewHomeStats(&s);
  if (Errno rc = cc.findNewHomeFor(&s, ctx->hdr.sender_addr))
    return rc == E_NOT_LEADER ? zvcRefuse(ctx, "new home asked by a node that is not the manager", rc)
                              : rc;
  zvcSendReplyVa(ctx, nullptr, -1);
  return E_OK;
}

// From a joined member of this cluster (the configuration manager asks);
// the token manager fills the record.
Errno ccNewHomeLocate(ClusterConfiguration& cc, RpcContext* ctx, char* data) {
  const Body b = bodyOf(ctx, data);
  if (!b.has(4)) return zvcRefuse(ctx, "no kind");
  if (&cc != myClusterCfg || !mayTakeOver(cc, ctx->hdr.sender_addr))
    return zvcRefuse(ctx, "new-home query from a node outside the group", E_NOT_LEADER);
  const uint32_t kind = b.word(0);
  if (kind != NewHomeKindQuery && kind != NewHomeKindSpace)
    return zvcRefuse(ctx, "new-home query of no kind");
  newHomeStats s = freshHomeStats();
  if (tmClusterHooks.newHomeQuery != nullptr) tmClusterHooks.newHomeQuery(kind, &s);
  zvcSendReplyVa(ctx, nullptr, int(sizeof s), &s, -1);
  return E_OK;
}

Errno ccUpdateSgStats(ClusterConfiguration& cc, RpcContext* ctx, char* data) {
  if (Errno refused = refuseFromRemoteCluster(cc, ctx)) return refused;
  constexpr int need = 4 + int(sizeof(SgNewHomeStats)) + int(sizeof(newHomeStats));
  const Body b = bodyOf(ctx, data);
  if (!b.has(need)) return zvcRefuse(ctx, "short statistics");
  const uint32_t flags = b.word(0);
  SgNewHomeStats s;
  newHomeStats n;
  memcpy(&s, data + 4, sizeof s);
  memcpy(&n, data + 4 + sizeof s, sizeof n);
  if (b.swap) {
    cnvSgNewHomeStats(&s);
    cnvNewHomeStats(&n);
  }
  if (Errno rc = cc.updateSgStats((flags & 1) ? &s : nullptr, (flags & 2) ? &n : nullptr,
                                  ctx->hdr.sender_addr))
    return zvcRefuse(ctx, "file-system statistics from a node that is not its manager", rc);
  zvcSendReplyVa(ctx, nullptr, -1);
  return E_OK;
}
