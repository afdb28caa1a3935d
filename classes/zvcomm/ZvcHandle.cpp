// The hand-over from the transport to the handlers, until the RPC layer
// takes it: requests run their registered handler; replies go to the reply
// hook when one is set.

#include <cstddef>

#include "classes/zvcomm/RpcContext.h"

NodeAddr myNodeAddr = 0xFFFFFFFDu;

// Replies, until pending RPCs exist to take them.
Errno (*zvcReplyHookP)(RpcContext* ctx, char* data) = nullptr;

namespace {

RpcContext makeContext(ClusterConfiguration* cc, ZvcMsgHeader* hdr, NodeIncarnation* inc,
                       NodeChar* nc) {
  RpcContext ctx;
  ctx.hdr = *hdr;
  ctx.incarnation = *inc;
  ctx.nodeChar = *nc;
  ctx.ccP = cc;
  return ctx;
}

}  // namespace

void zvcHandleMsg(ClusterConfiguration* cc, ZvcMsgHeader* hdr, MsgDataBuf* data,
                  NodeIncarnation* inc, NodeChar* nc) {
  RpcContext ctx = makeContext(cc, hdr, inc, nc);
  Errno err = E_OK;
  services.handleMsg(&ctx, data->dataP, err);
}

Errno zvcHandleMsgDirectly(ClusterConfiguration* cc, ZvcMsgHeader* hdr, MsgDataBuf* data,
                           NodeIncarnation* inc, NodeChar* nc) {
  RpcContext ctx = makeContext(cc, hdr, inc, nc);
  if (MSGT_IS_REPLY(hdr->msg_type))
    return zvcReplyHookP != nullptr ? zvcReplyHookP(&ctx, data->dataP) : E_OK;
  Errno err = E_OK;
  Errno rc = services.handleMsg(&ctx, data->dataP, err);
  return rc != E_OK ? rc : err;
}
