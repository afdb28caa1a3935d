// The token service's request handlers: the checks every peer's request
// passes before it reaches the server or the revoke path, and the running
// of queued tell requests.

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "classes/basic/AllocFaults.h"
#include "classes/zvcomm/MsgTable.h"
#include "classes/zvcomm/RpcContext.h"
#include "tm/Copyset.h"
#include "tm/RangeRevoke.h"
#include "tm/Returnables.h"
#include "tm/RevokeReq.h"
#include "tm/TellRequest.h"
#include "tm/TokenClass.h"
#include "tm/TokenServer.h"

namespace {

// The request names the node that sent it.
bool fromItsNode(const RpcContext* ctx, int16_t node) {
  // Compares the node named in the request body with the one derived from the message header's
  // sender address.
  return NodeAddr(ctx->hdr.sender_addr).nodeNumber() == node;
}

}  // namespace

// Serves both a fresh message and one taken from the wait queue. The head of body must already be
// in this node's order, since it is copied into the Request without conversion.
Errno queuedTellServer(RpcContext* ctx, const char* body) {
  TellInput in{ctx, body, {}};
  memcpy(&in.req, body, sizeof in.req);
  char buf[TellReplyBytes];
  char* reply = buf;
  const int len = HandleTellRequestInterface(in, &reply);
  // A length below 1 sends nothing and gives E_LATER2. For a queued request the answer goes out
  // when EmptyGlobalWaitQueue runs its element.
  if (len >= 1) zvcSendReplyVa(ctx, nullptr, len, reply, -1);
  // The handler swaps the pointer when the answer outgrows buf, so only a changed pointer is heap
  // memory to free.
  if (reply != buf) free(reply);
  return len >= 1 ? E_OK : E_LATER2;
}

Errno (*tmRunQueuedP)(RpcContext* ctx, const char* body) = queuedTellServer;

// Takes one element at a time and holds the mutex only for the dequeue, so requests run without
// it. The loop ends only on finding the queue empty, so elements added while it runs are taken
// too.
void EmptyGlobalWaitQueue() {
  for (;;) {
    tmMsgQElement_t* e;
    {
      ThMutexHolder h(&GlobalClassTableMutex);
      e = GlobalWaitQueue.tmDequeue();
    }
    if (e == nullptr) return;
    RpcContext ctx;
    ctx.hdr = e->header;
    ctx.nodeChar = e->nodeChar;
    ctx.ccP = e->cc;
    ctx.replied = false;
    // The body still belongs to the element, so the element is destroyed only after the run.
    tmRunQueuedP(&ctx, e->body);
    tmMsgQElement_t::destroy(e);
  }
}

Errno tmHandleTellServer(RpcContext* ctx, char* data) {
  const int len = static_cast<int>(ctx->hdr.msg_len);
  RangeRequest rr;
  int used = 0;
  if (tmImportRequest(&ctx->nodeChar, data, len, &rr, &used) != E_OK)
    return zvcRefuse(ctx, "tell request shorter than its record or out of range", E_BADMSG);
  const Request& q = rr.req;
  if (!fromItsNode(ctx, q.node)) return zvcRefuse(ctx, "tell request for another node", E_PERM);
  if (!tmTellModeOk(q.tokenId.tokType, q.mode)) return zvcRefuse(ctx, "tell request for no token mode");
  if (!tmIsRangeType(q.tokenId.tokType)) {
    if ((q.flags & CTM_A_EXACT) && q.mode != 0)
      return zvcRefuse(ctx, "exact tell request for a mode other than nl");
    // The row must be below OptEntries, and the message long enough for the prefetch trailer
    // behind the head.
    if ((q.flags & CTM_A_MULTIACQUIRE) &&
        (ctmFlagsRow(q.flags) >= OptEntries || len < TmRequestBytes + TmPrefetchBytes))
      return zvcRefuse(ctx, "multi-acquire without its row or sequence numbers");
    if ((q.flags & CTM_A_MULTIRELEASE) && ctmFlagsRow(q.flags) >= ReleaseKinds)
      return zvcRefuse(ctx, "multi-release of no release row");
  } else {
    if ((q.flags & CTM_A_EXACT) && q.mode != 0)
      return zvcRefuse(ctx, "exact byte-range tell request for a mode other than nl");
  }
  // The head in this node's order, as queued copies keep it.
  tmExportRequest(rr, data);
  // Reads the head back from data, so the export must come first. A queued request returns
  // E_LATER2 from here even if the drain that follows answers it.
  const Errno rc = queuedTellServer(ctx, data);
  EmptyGlobalWaitQueue();
  return rc;
}

// Finds the sequence number meant for node me. Without a holder list it is the request's own;
// otherwise it is that of the first entry naming me. With holders 4, 7 and 9, node 7 takes
// holders[1].seqNum. Zero counts as no number and gives E_INVAL, as does a list without me.
Errno revokeSeqNum(const Request& q, const revokeEntry* holders, int16_t me, int64_t* seq) {
  if (q.nRevokes == 0) {
    *seq = q.seqNum;
    return *seq != 0 ? E_OK : E_INVAL;
  }
  for (int i = 0; i < q.nRevokes; i++)
    if (holders[i].node == me) {
      *seq = holders[i].seqNum;
      return *seq != 0 ? E_OK : E_INVAL;
    }
  return E_INVAL;
}

Errno tmHandleRevoke(RpcContext* ctx, char* data) {
  AllocPathScope counted(AllocPath::Revoke);
  const int len = static_cast<int>(ctx->hdr.msg_len);
  RangeRequest rr;
  int used = 0;
  if (tmImportRequest(&ctx->nodeChar, data, len, &rr, &used) != E_OK)
    return zvcRefuse(ctx, "revoke shorter than its record or out of range", E_BADMSG);
  Request& q = rr.req;
  if (!fromItsNode(ctx, q.node)) return zvcRefuse(ctx, "revoke for another node", E_PERM);
  // The object is looked up in the domain's file system: its key must name it.
  if (q.tokenId.key[0] != q.domain.words[0] || q.tokenId.key[1] != q.domain.words[1])
    return zvcRefuse(ctx, "revoke for an object of another file system");
  const bool ranges = tmIsRangeType(q.tokenId.tokType);
  if (!tmTellModeOk(q.tokenId.tokType, q.mode)) return zvcRefuse(ctx, "revoke for no token mode");
  // The count comes from the message, so it is bounded before it sizes the allocation below.
  if (q.nRevokes > CopysetMaxEntries) return zvcRefuse(ctx, "revoke for too many holders", E_BADMSG);
  std::unique_ptr<revokeEntry[]> holders(new (std::nothrow) revokeEntry[q.nRevokes + 1]);
  if (!holders) return E_NOMEM;
  // The holder entries follow the head; used, filled in by tmImportRequest, says how much of the
  // message that took.
  if (tmImportRevokeEntries(&ctx->nodeChar, data, len, used, q.nRevokes, holders.get()) != E_OK)
    return zvcRefuse(ctx, "revoke holders past its end or out of range", E_BADMSG);
  int64_t seq = 0;
  const int16_t me = static_cast<int16_t>(myNodeAddr.get().nodeNumber());
  if (revokeSeqNum(q, holders.get(), me, &seq) != E_OK)
    return zvcRefuse(ctx, "revoke without this node's sequence number");
  char reply[RoWireBytes];
  const int n = ranges ? HandleRangeRevoke(ctx, rr, seq, reply) : HandleRevokeRequest(ctx, &q, seq, reply);
  // A negative length means there is no reply to send now. Unlike in queuedTellServer, a length of
  // zero is still sent.
  if (n < 0) return E_LATER2;
  zvcSendReplyVa(ctx, nullptr, n, reply, -1);
  return E_OK;
}
