// The receiving side of the RPC layer: runs the registered handler of a
// received request, makes sure every request gets exactly one answer, and
// gives handlers their reply operations.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "classes/basic/DumpOutput.h"
#include "classes/basic/Trace.h"
#include "classes/zvcomm/NodeDirectory.h"
#include "classes/zvcomm/RpcContext.h"
#include "classes/zvcomm/RcvPool.h"
#include "classes/zvcomm/ServiceRegister.h"
#include "classes/zvcomm/TcpConn.h"
#include "classes/zvcomm/TcpConnReceiver.h"
#include "classes/zvcomm/ZvcRpc.h"
#include "classes/zvcomm/ZvcTestService.h"
#include "logger/ErrorLog.h"
#include "tasking/config/ConfigKeys.h"
#include "tasking/threads/Thread.h"

// Runs the handlers of received requests and sends their answers. A message enters through
// zvcHandleMsg, which turns each failure into an error reply, or through zvcHandleMsgDirectly,
// which returns the failure to its caller and also takes replies. Handlers answer with
// zvcSendReplyVa, which marks the context as replied; the entry points check that mark against the
// handler's result. Answers to another node go out through llc_send_msg, while those to this node
// are put straight into the pending table. Without a pending table the handlers run with no such
// checks.
SharedNodeAddr myNodeAddr{NodeAddr(0xFFFFFFFDu)};

// Replies while no pending table exists (transport tests without the RPC
// layer).
Errno (*zvcReplyHookP)(RpcContext* ctx, char* data) = nullptr;

Errno zvcGetDataHandler(RpcContext* ctx, char* data);

namespace {

// Header, incarnation and node characteristics are copied, so the context does not depend on the
// receive buffers; the directory is held only as a pointer.
RpcContext makeContext(NodeDirectory* cc, ZvcMsgHeader* hdr, NodeIncarnation* inc,
                       NodeChar* nc) {
  RpcContext ctx;
  ctx.hdr = *hdr;
  ctx.incarnation = *inc;
  ctx.nodeChar = *nc;
  ctx.ccP = cc;
  return ctx;
}

// With either code the handler promises to answer later by itself, so no reply is sent for it now
// and a missing one is no error.
bool isLater(Errno e) { return e == E_LATER || e == E_LATER2; }

bool fromThisNode(const RpcContext* ctx) { return ctx->incarnation.addr == myNodeAddr; }

// The request's msg_id is carried over, because the requester finds its pending record by it. The
// sender becomes this node, which selects the slot in that record.
ZvcMsgHeader replyHeader(const RpcContext* ctx, uint8_t type, uint32_t len, uint16_t inBuf) {
  return ZvcMsgHeader{ZVCOMM_MAGIC, ctx->hdr.service, ctx->hdr.version, myNodeAddr.get(),
                      ctx->hdr.msg_id, 0, type, inBuf, len, 0, 0};
}

// A reply to this node's own request goes straight to the pending table.
void replyLocally(RpcContext* ctx, const ZvcMsgHeader& h, const iovec* pieces, int n) {
  // The pieces are joined into one buffer, as a received message would be: pieces of 8 and 100
  // bytes land at offsets 0 and 8. With an empty reply the buffer stays unallocated.
  MsgDataBuf buf;
  if (h.msg_len > 0) {
    // allocBuf waits for memory rather than fail: the requester waits for
    // this reply and no node failure would ever end its wait.
    const Errno rc = buf.allocBuf(&h);
    LOGASSERT(rc == E_OK);
    uint32_t at = 0;
    for (int i = 0; i < n; i++) {
      memcpy(buf.dataP + at, pieces[i].iov_base, pieces[i].iov_len);
      at += uint32_t(pieces[i].iov_len);
    }
  }
  NodeIncarnation me;
  me.init(ctx->ccP, myNodeAddr);
  // Static because HandleReply stores the pointer in the reply slot, where it is read after this
  // function has returned. There is one element for each cluster index, and index 0 serves when
  // there is none.
  static NodeChar myChar[MAX_CLUSTERS];
  int ci = ctx->ccP != nullptr && ctx->ccP->clusterIndex >= 0 ? ctx->ccP->clusterIndex : 0;
  myChar[ci] = zvcMyNodeChar(ctx->ccP);
  // HandleReply may take the buffer over by clearing its owned flag, which spares a copy.
  if (thePendMsgTab != nullptr) thePendMsgTab->HandleReply(&h, &buf, me, &myChar[ci]);
}

}  // namespace

// The getData handler is installed before the transport comes up, so no pull can arrive without
// it. The pending table is created once and kept if this is called again.
Errno zvcInitialize() {
  services.getDataHandlerP = zvcGetDataHandler;
  Errno rc = llc_initialize();
  if (rc != E_OK) return rc;
  if (thePendMsgTab == nullptr) {
    Errno err = E_OK;
    thePendMsgTab = new (std::nothrow) PendMsgTab(err);
    if (thePendMsgTab == nullptr) return E_NOMEM;
    if (err != E_OK) return err;
  }
  return testsvc_initialize();
}

// Requests only. Two results are kept apart: e says whether the request could be dispatched, err
// is what the handler itself returned. Either one, when not E_OK, becomes the error reply.
void zvcHandleMsg(NodeDirectory* cc, ZvcMsgHeader* hdr, MsgDataBuf* data,
                  NodeIncarnation* inc, NodeChar* nc) {
  LOGASSERT(!MSGT_IS_REPLY(hdr->msg_type));
  RpcContext ctx = makeContext(cc, hdr, inc, nc);
  Errno e = E_OK, err = E_OK;
  if (thePendMsgTab == nullptr) {
    // Transport alone (its own tests): handlers answer on the wire themselves.
    services.handleMsg(&ctx, data->dataP, err);
    return;
  }
  // A request from a node that has since failed is refused without running the handler, unless its
  // message type is flagged to accept such senders.
  if (!(zvcGetMsgHandlerFlags(hdr) & ZVC_FLAG_FAILED_OK) && inc->hasFailed(cc)) {
    err = E_NOT_A_MEMBER;
  } else {
    // While the handler runs, the thread's name shows which message it serves: service 3 with type
    // 5 adds 3 | 5 << 8, or 1283, to the base name. The old name is put back afterwards.
    Thread* me = Thread::currentThP();
    const ThreadName saved = me != nullptr ? me->name : 0;
    if (me != nullptr) Thread::changeName(ThNameFirstMsgHandler + (hdr->service | (hdr->msg_type << 8)));
    e = services.handleMsg(&ctx, hdr->msg_len > 0 ? data->dataP : nullptr, err);
    if (me != nullptr) Thread::changeName(saved);
    // A handler has to have replied if it reports success and must not have replied if it reports
    // an error. Otherwise the requester would get no answer or, with the error reply below, two.
    LOGASSERT_DATA(isLater(err) || (e == E_OK && err == E_OK) == ctx.replied,
                   "e %d err %d replied %d msg_id %d", e, err, int(ctx.replied),
                   int(hdr->msg_id));
    if (isLater(err)) err = E_OK;
  }
  Errno result = e != E_OK ? e : err;
  if (result != E_OK) zvcErrorReply(&ctx, result, false);
}

Errno zvcHandleMsgDirectly(NodeDirectory* cc, ZvcMsgHeader* hdr, MsgDataBuf* data,
                           NodeIncarnation* inc, NodeChar* nc) {
  // A reply needs no handler: it goes to the pending table or, when there is none, to the hook.
  if (MSGT_IS_REPLY(hdr->msg_type)) {
    if (thePendMsgTab != nullptr) {
      thePendMsgTab->HandleReply(hdr, data, *inc, nc);
    } else if (zvcReplyHookP != nullptr) {
      RpcContext ctx = makeContext(cc, hdr, inc, nc);
      zvcReplyHookP(&ctx, data->dataP);
    }
    return E_OK;
  }
  // Unlike zvcHandleMsg, this sends no error reply. The caller gets the error and has to deal with
  // it.
  RpcContext ctx = makeContext(cc, hdr, inc, nc);
  Errno err = E_OK;
  if (thePendMsgTab == nullptr) {
    Errno rc = services.handleMsg(&ctx, data->dataP, err);
    return rc != E_OK ? rc : err;
  }
  if (!(zvcGetMsgHandlerFlags(hdr) & ZVC_FLAG_FAILED_OK) && inc->hasFailed(cc))
    return E_NOT_A_MEMBER;
  Errno e = services.handleMsg(&ctx, hdr->msg_len > 0 ? data->dataP : nullptr, err);
  if (e != E_OK) return e;
  LOGASSERT_DATA(isLater(err) || (err == E_OK) == ctx.replied,
                 "e %d err %d replied %d msg_id %d", e, err, int(ctx.replied), int(hdr->msg_id));
  return isLater(err) ? E_OK : err;
}

// The arguments after limit are pairs of length and pointer, ended by a length of -1. A null limit
// means no time limit.
void zvcSendReplyVa(RpcContext* ctx, HiResTime* limit, ...) {
  va_list ap;
  va_start(ap, limit);
  zvcSendReplyInternal(ctx, limit, ap);
  va_end(ap);
}

void zvcSendReplyInternal(RpcContext* ctx, HiResTime* limit, va_list ap) {
  ZvcPieces pcs;
  const bool fits = pcs.parse(ap, ZVC_MAX_REPLY_PIECES);
  LOGASSERT(fits);
  // Set before anything can go wrong, so an oversized or unsendable reply still counts as answered
  // and zvcHandleMsg does not send a second one.
  ctx->replied = true;
  if (pcs.total > MAX_MSG_LEN) {
    // Cannot travel; the requester learns it instead of waiting for ever.
    zvcErrorReply(ctx, E_MSGSIZE, true);
    return;
  }
  // Bit 0 of reply_in_buf is handed back from the request, so that the requester's
  // claimReplyBuffer knows the data may go straight into the waiting buffer.
  ZvcMsgHeader h = replyHeader(ctx, MSGT_REPLY, pcs.total, ctx->hdr.reply_in_buf & 1);
  if (fromThisNode(ctx)) {
    if (ZVC_MY_VERSION < pcs.minVersion || ZVC_MY_VERSION >= pcs.maxVersion) {
      TRACE(TRC_ZV, 2, 0x31320101u, h.msg_id, uint32_t(E_VERSION));
      return;
    }
    replyLocally(ctx, h, pcs.iov + 1, pcs.count);
    return;
  }
  pcs.iov[0] = {&h, sizeof h};
  char* copy = nullptr;
  uint32_t copied = 0;
  for (int i = 1; i <= pcs.count; i++) {
    iovec& v = pcs.iov[i];
    // Only pieces in the module's memory are copied; the others are sent from where they lie. The
    // buffer has room for the whole message, so it holds however many pieces need copying.
    if (!zvcMustCopy(v.iov_base, uint32_t(v.iov_len))) continue;
    if (copy == nullptr) copy = static_cast<char*>(malloc(pcs.total));
    if (copy == nullptr) return;  // lost like an unsendable reply
    memcpy(copy + copied, v.iov_base, v.iov_len);
    v.iov_base = copy + copied;
    copied += uint32_t(v.iov_len);
  }
  // The send works on a copy, so the caller's limit keeps its value.
  HiResTime left = limit != nullptr ? *limit : realNever;
  Errno e = llc_send_msg(ctx->ccP, ctx->hdr.sender_addr, pcs.iov, 1 + pcs.count, pcs.minVersion,
                         pcs.maxVersion, limit != nullptr ? &left : nullptr);
  if (e != E_OK) TRACE(TRC_ZV, 2, 0x31320102u, h.msg_id, uint32_t(e));
  free(copy);
}

// The body is a single four-byte error number in this node's byte order, which the requester swaps
// if its own differs. internal selects the message type, and so whether the requester sees an
// internal error or a handler error.
void zvcErrorReply(RpcContext* ctx, Errno err, bool internal) {
  ZvcMsgHeader h = replyHeader(ctx, internal ? MSGT_INTERNAL_ERROR : MSGT_HANDLER_ERROR, 4, 0);
  uint32_t word = uint32_t(err);
  iovec v[2] = {{&h, sizeof h}, {&word, 4}};
  if (fromThisNode(ctx)) {
    replyLocally(ctx, h, v + 1, 1);
    return;
  }
  // The full version range is given, so an error can reach a peer whatever version its request
  // had.
  Errno e = llc_send_msg(ctx->ccP, ctx->hdr.sender_addr, v, 2, ZVC_MIN_VERSION, ZVC_MAX_VERSION,
                         nullptr);
  if (e != E_OK) TRACE(TRC_ZV, 2, 0x31320103u, h.msg_id, uint32_t(e));
}

void zvcDump() {
  if (thePendMsgTab != nullptr) thePendMsgTab->dump();
  char buf[NODEADDR_STRLEN];
  dprintf("Inter-node communication configuration:\n");
  dprintf("  zvcTcpPort      %d\n", cfgValues.zvcTcpPort.load());
  dprintf("  my address      %s\n", myNodeAddr.tostring(buf));
  dprintf("  my comm version         %d\n", ZVC_MY_VERSION);
  dprintf("  compatible version      %d\n", 806);
  dprintf("  max compatible version  %d\n", 99999);
  if (theConnTab != nullptr) {
    dprintf("Connections between ZV nodes:\n");
    theConnTab->dump();
    dprintf("Message receiver state:\n");
    if (theReceiver != nullptr) theReceiver->dump();
    dprintf("Pool of receive workers:\n");
    if (theRcvPool != nullptr) theRcvPool->dump();
  } else {
    dprintf("Inter-node communication is disabled.\n");
  }
  uint32_t sum = 0;
  // Starts at 1 to match the six counters printed below.
  for (int i = 1; i <= 6; i++) sum += nTcpWrite[i];
  dprintf("Message send statistics:\n");
  dprintf("  tcp-write:  %u (1:%u 2:%u 3:%u 4:%u 5:%u 6:%u)\n", sum, nTcpWrite[1], nTcpWrite[2],
          nTcpWrite[3], nTcpWrite[4], nTcpWrite[5], nTcpWrite[6]);
}
