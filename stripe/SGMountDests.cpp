// The manager's list of the nodes that have a file system open. A node goes
// on it by the registration it sends before it opens the file system
// (sgmMsgSGMount, SGMount.cpp) and stays on it while it keeps its token
// domain, which outlives the command that opened the file system; it comes
// off by its unmount (sgmMsgSGUmount, sent by SGUmount), or when it fails
// or leaves the group (the first phase of node-failure recovery). The
// manager counts itself among the nodes that have the file system open.
// Only nodes that are up are handed out as destinations.

#include <cstring>

#include "cfgmgr/ClusterConfiguration.h"
#include "classes/basic/ByteOrder.h"
#include "classes/zvcomm/MsgTable.h"
#include "classes/zvcomm/RpcContext.h"
#include "classes/zvcomm/ZvcRpc.h"
#include "stripe/StripeGroup.h"

namespace {

// uid (8), u32 release-log.
constexpr int UmountBytes = 12;

}  // namespace

Errno StripeGroup::mountDests(bool withSelf, NodeAddr* out, int* n) {
  *n = 0;
  ClusterConfiguration* cc = ccP;
  if (cc == nullptr) return E_NOT_LEADER;
  if (!sgMgrData.isMgr() && !isPanicked()) return E_NOT_LEADER;
  ThMutexHolder h(&cc->ccMutex);
  const NodeArray& m = sgMgrData.mounts;
  for (int i = 0; i < m.count && *n < SGMaxMountDests; i++) {
    const NodeAddr a = m.addrAt(i);
    if (a == cc->myAddr || cc->getNodeStatus(a) != NodeUp) continue;
    out[(*n)++] = a;
  }
  if (withSelf && *n < SGMaxMountDests) out[(*n)++] = cc->myAddr;
  return E_OK;
}

Errno StripeGroup::getAllMountDests(NodeAddr* out, int* n) { return mountDests(true, out, n); }

Errno StripeGroup::getMountDests(NodeAddr* out, int* n) { return mountDests(false, out, n); }

void StripeGroup::dropFailedMounts() {
  ClusterConfiguration* cc = ccP;
  if (cc == nullptr || !sgMgrData.isMgr()) return;
  ThMutexHolder h(&cc->ccMutex);
  NodeArray& m = sgMgrData.mounts;
  for (int i = m.count - 1; i >= 0; i--) {
    const NodeAddr a = m.addrAt(i);
    if (a != cc->myAddr && cc->getNodeStatus(a) != NodeUp) m.rm(a, true);
  }
}

Errno StripeGroup::SGUmount(bool releaseLog) {
  ClusterConfiguration* cc = clusterCfg();
  if (cc == nullptr || cc != myClusterCfg) return E_OK;
  const NodeAddr mgr = knownManager();
  // The manager stays on its own list while it manages the file system.
  if (!isManagerNode(mgr) || mgr == cc->myAddr) return E_OK;
  char body[UmountBytes];
  memcpy(body, id.words, 8);
  wr32(body + 8, releaseLog ? 1u : 0u);
  NodeAddr dest = mgr;
  ZvcReply r;
  zvcSendVa(cc, zvcServiceVersion(SGM_SERVICE, 1), sgmMsgSGUmount, 1, &dest, &r, nullptr,
            UmountBytes, body, -1);
  const Errno rc = r.status == zvc_success       ? Errno(E_OK)
                   : r.status == zvc_node_failed ? Errno(E_NODE_FAILED)
                   : r.error != 0                ? r.error
                                                 : Errno(E_IO);
  zvcFreeReplyData(1, &r);
  return rc;
}

// uid, u32 release-log. With release-log the sender leaves the list;
// without it its registration stands. Only from an up member of this
// cluster; a node that is not on the list is answered 0.
Errno StripeGroupCfg::SGHandleUmount(RpcContext* ctx, char* data) {
  auto* cc = static_cast<ClusterConfiguration*>(ctx->ccP);
  const NodeAddr sender(ctx->hdr.sender_addr);
  if (Errno rc = checkUpMember(ctx, "unmount from a node that is not an up member")) return rc;
  if (data == nullptr || int(ctx->hdr.msg_len) < UmountBytes)
    return zvcRefuse(ctx, "short unmount request");
  const uint32_t releaseLog = rdSw32(data + 8, ctx->nodeChar.swap != 0);
  if (releaseLog > 1) return zvcRefuse(ctx, "unmount's release-log flag");
  DiskUID uid;
  memcpy(uid.words, data, sizeof uid.words);
  StripeGroup* sg = nullptr;
  if (Errno rc = useStripeGroup(&sg, nullptr, &uid, 0, 0, -1)) return rc;
  Errno rc = E_OK;
  if (!sg->sgMgrData.isMgr()) {
    rc = E_NOT_LEADER;
  } else if (releaseLog != 0) {
    ThMutexHolder h(&cc->ccMutex);
    sg->sgMgrData.mounts.rm(sender, true);
  }
  sg->EndUse();
  if (rc != E_OK) return rc;
  zvcSendReplyVa(ctx, nullptr, -1);
  return E_OK;
}
