// Service 2 message 18: the manager's token recovery phases on the nodes
// registered with it. Taken only from the node this one knows as the file
// system's manager; the transfers name that manager as the new server.

#include "stripe/SGTMPhase.h"

#include <cstring>
#include <memory>
#include <new>

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cluster/SGMService.h"
#include "cfgmgr/cluster/SGMgr.h"
#include "classes/basic/ByteOrder.h"
#include "classes/basic/Trace.h"
#include "classes/zvcomm/MsgTable.h"
#include "classes/zvcomm/RpcContext.h"
#include "classes/zvcomm/ZvcRpc.h"
#include "stripe/StripeGroup.h"

namespace {

constexpr uint32_t TRC_TM_PHASE_BCAST = 0x3B140001u;  // phase, nodes, destinations
constexpr uint32_t TRC_TM_PHASE_DONE = 0x3B140002u;   // sender, phase, result

// Phases of the manager's sequence; 3 is a node's own cleanup.
bool managerPhase(int32_t p) { return p >= 0 && p <= 5 && p != 3; }
bool transferPhase(int32_t p) { return p == 2 || p == 5; }
// The transfer that a shortage on the new server turns into a minimal one.
bool fullTransferPhase(int32_t p) { return p == 2; }
// The phases of a takeover, which the manager runs again as a whole.
bool takeoverPhase(int32_t p) { return p == 0 || transferPhase(p); }

}  // namespace

Errno decodeExeTMPhase(const char* data, int len, bool swap, ExeTMPhaseMsg* out) {
  if (data == nullptr || len < ExeTMPhaseMsg::HeadBytes) return E_BADMSG;
  memcpy(out->uid.words, data, sizeof out->uid.words);
  out->phase = int32_t(rdSw32(data + 8, swap));
  out->n = int32_t(rdSw32(data + 12, swap));
  if (out->n < 0 || out->n >= ExeTMPhaseMsg::MaxNodes ||
      int64_t(len) < ExeTMPhaseMsg::HeadBytes + int64_t(out->n) * 4)
    return E_BADMSG;
  for (int i = 0; i < out->n; i++)
    out->nodes[i] = NodeAddr(rdSw32(data + ExeTMPhaseMsg::HeadBytes + 4 * i, swap));
  return E_OK;
}

Errno bcastExeTMPhase(StripeGroup* sg, int phase, const NodeAddr* nodes, int n) {
  if (sg->isPanicked()) return E_PANIC;
  ClusterConfiguration* cc = sg->clusterCfg();
  if (cc == nullptr) return E_OK;
  std::unique_ptr<NodeAddr[]> dests(new (std::nothrow) NodeAddr[ExeTMPhaseMsg::MaxNodes]);
  std::unique_ptr<ZvcReply[]> replies(new (std::nothrow) ZvcReply[ExeTMPhaseMsg::MaxNodes]);
  if (dests == nullptr || replies == nullptr) return E_NOMEM;
  int nDests = 0;
  {
    ThMutexHolder h(&cc->ccMutex);
    const NodeArray& m = sg->sgMgrData.mounts;
    for (int i = 0; i < m.count && nDests < ExeTMPhaseMsg::MaxNodes; i++) {
      const NodeAddr a = m.addrAt(i);
      const NodeStatus s = cc->getNodeStatus(a);
      if (a != cc->myAddr && (s == NodeUp || s == NodeUnknown)) dests[nDests++] = a;
    }
  }
  TRACE(TRC_FS, 2, TRC_TM_PHASE_BCAST, uint32_t(phase), uint32_t(n), uint32_t(nDests));
  if (nDests == 0) return E_OK;
  const int32_t head[2] = {phase, n};
  zvcSendVa(cc, zvcServiceVersion(SGM_SERVICE, 1), sgmMsgExeTMPhase, nDests, dests.get(),
            replies.get(), nullptr, int(sizeof sg->sgDesc.uid.words), sg->sgDesc.uid.words,
            int(sizeof head), head, 4 * n, nodes, -1);
  Errno rc = E_OK;
  bool again = false, shortage = false;
  for (int i = 0; i < nDests && rc == E_OK; i++) {
    if (replies[i].status == zvc_success || replies[i].status == zvc_node_failed) continue;
    // A node that is no longer up has its own failure recovered next.
    if (cc->getNodeStatus(dests[i]) != NodeUp) continue;
    // A transfer that found the server changed again left the node's
    // domain recovering: the manager runs the phases again.
    if (transferPhase(phase) && replies[i].error == E_RESTART) {
      again = true;
      continue;
    }
    // A node that could not yet learn that this node manages the file
    // system (its question to the configuration manager unanswered, as when
    // that manager has just failed) is asked again with the whole takeover.
    if (takeoverPhase(phase) && replies[i].status == zvc_handler_error &&
        replies[i].error == E_NOT_LEADER && sg->sgMgrData.isMgr()) {
      again = true;
      continue;
    }
    // The new server ran short of token memory: the manager runs a
    // minimal transfer instead.
    if (fullTransferPhase(phase) && replies[i].error == E_NOMEM) {
      shortage = true;
      continue;
    }
    rc = replies[i].error != E_OK ? replies[i].error : Errno(E_PANIC);
  }
  zvcFreeReplyData(nDests, replies.get());
  if (rc == E_OK) return shortage ? Errno(E_NOMEM) : again ? Errno(E_RESTART) : Errno(E_OK);
  sg->SGPanic("stripe/SGTMPhase", __LINE__, rc, phase, PanicMsgNone);
  return E_PANIC;
}

Errno StripeGroupCfg::SGHandleExeTMPhase(RpcContext* ctx, char* data) {
  const NodeAddr sender(ctx->hdr.sender_addr);
  if (Errno rc = checkUpMember(ctx, "token recovery phase from a node that is not an up member"))
    return rc;
  std::unique_ptr<ExeTMPhaseMsg> m(new (std::nothrow) ExeTMPhaseMsg);
  if (m == nullptr) return E_NOMEM;
  if (decodeExeTMPhase(data, int(ctx->hdr.msg_len), ctx->nodeChar.swap != 0, m.get()) != E_OK)
    return zvcRefuse(ctx, "token recovery phase shorter than its node list", E_BADMSG);
  if (!managerPhase(m->phase)) return zvcRefuse(ctx, "token recovery phase of no manager's sequence");
  if (transferPhase(m->phase) && (m->n != 1 || m->nodes[0] != sender))
    return zvcRefuse(ctx, "token transfer to a server other than the sender");
  StripeGroup* sg = nullptr;
  if (StripeGroupCfg::useStripeGroup(&sg, nullptr, &m->uid, 0, 0, -1) != E_OK) {
    // Not known here: this node holds nothing of it.
    zvcSendReplyVa(ctx, nullptr, -1);
    return E_OK;
  }
  // Without a domain this node holds nothing of the file system: the phase
  // changes nothing here, whoever the manager is that this node knows.
  if (sg->sgMgrData.tokenDomain() == nullptr) {
    sg->EndUse();
    zvcSendReplyVa(ctx, nullptr, -1);
    return E_OK;
  }
  if (sg->knownManager() != sender) querySGMgr(sg, 0);
  if (sg->knownManager() != sender) {
    sg->EndUse();
    return zvcRefuse(ctx, "token recovery phase from a node that is not the file system's manager",
                     E_NOT_LEADER);
  }
  const Errno rc = sgUpperHooks.execTMPhase != nullptr
                       ? sgUpperHooks.execTMPhase(sg, m->phase, m->nodes, m->n)
                       : Errno(E_OK);
  TRACE(TRC_FS, 2, TRC_TM_PHASE_DONE, uint32_t(sender), uint32_t(m->phase), uint32_t(rc));
  sg->EndUse();
  if (rc != E_OK) return rc;
  zvcSendReplyVa(ctx, nullptr, -1);
  return E_OK;
}
