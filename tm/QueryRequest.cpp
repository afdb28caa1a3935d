// Token queries and cleanup requests on the token server: which nodes hold
// a token (service 13 type 2), and a node that deletes its domain asking
// the server to forget everything it holds (type 3). A query is the
// sender's and a cleanup cleans only the sender's node: no node learns or
// wipes on another's behalf.

#include <cstdlib>
#include <cstring>

#include "classes/basic/Trace.h"
#include "classes/zvcomm/MsgTable.h"
#include "classes/zvcomm/RpcContext.h"
#include "lockmgr/LockModes.h"
#include "tm/BRServerChecks.h"
#include "tm/Copyset.h"
#include "tm/QueryRequest.h"
#include "tm/TellRequest.h"
#include "tm/TokenClass.h"
#include "tm/TokenServer.h"

namespace {

// The reply: the copyset of holders (code 3) into *reply, a buffer of its
// own when it does not fit; none gives code 0. Frees cs.
int writeHolders(Copyset* cs, char** reply) {
  if (cs == nullptr || cs->csCount == 0) {
    delete cs;
    return tmWriteObject(*reply, E_OK, 0);
  }
  cs->err = E_COPYSET;
  if (cs->csWireBytes() > TellReplyBytes) {
    char* big = static_cast<char*>(malloc(size_t(cs->csWireBytes())));
    if (big == nullptr) {
      delete cs;
      return tmWriteObject(*reply, E_NOMEM, 0);
    }
    *reply = big;
  }
  const int len = cs->csExport(*reply);
  delete cs;
  return len;
}

int16_t senderId(const RpcContext* ctx) {
  return static_cast<int16_t>(NodeAddr(ctx->hdr.sender_addr).nodeNumber());
}

}  // namespace

// The token held once, the class lock given up, or an answer (*early) when
// the requester is a node the domain is recovering from (5) or the token
// is unknown (0).
Token* TokenClass::queryTokenOf(const Request& q, TokenID_t* id, char** reply, int* early) {
  tmSetTokenTypes(id);
  TokenClassLock l(this);
  if (q.node < 0 || q.node >= TmMaxNodes || recoveringNodes[q.node]) {
    *early = tmWriteObject(*reply, E_IO, 0);
    return nullptr;
  }
  Token* t = tcFindToken(id);
  if (t == nullptr) *early = tmWriteObject(*reply, E_OK, 0);
  return t;
}

int TokenClass::HandleQueryRequest(const Request& q, char** reply) {
  TokenID_t id = q.tokenId;
  int early = 0;
  Token* t = queryTokenOf(q, &id, reply, &early);
  if (t == nullptr) return early;
  Copyset* cs = Copyset::csNew();
  if (cs != nullptr) {
    const int idx = subTokIndex(id.tokType);
    t->tLock();
    ClientNodeListTraversal walk(&t->clients);
    while (ClientNode* c = walk.traverseNext())
      if (c->mode[idx] != lmNL && cs->csAddClient(c, id.tokType) != E_OK) break;
    t->tUnlock();
  }
  {
    TokenClassLock l(this);
    t->tRelease(this);
  }
  if (cs == nullptr) return tmWriteObject(*reply, E_NOMEM, 0);
  return writeHolders(cs, reply);
}

int TokenClass::HandleBRQueryRequest(const RangeRequest& rr, char** reply) {
  TokenID_t id = rr.req.tokenId;
  int early = 0;
  Token* t = queryTokenOf(rr.req, &id, reply, &early);
  if (t == nullptr) return early;
  Copyset* cs = nullptr;
  if (t->isSuper()) {
    t->tLock();
    auto* st = static_cast<BRSubToken*>(getSubToken(t, &id));
    // Against a tree of the other form every holder of the range conflicts.
    const bool sx = (rr.req.flags & CTM_A_BR_SHARE_EXCL) != 0;
    const int mode = sx != ((st->stFlags & STF_BR_SX) != 0) ? int(brXW) : int(rr.req.mode);
    const ByteRange range{static_cast<uint64_t>(rr.required.start),
                          static_cast<uint64_t>(rr.required.end)};
    ByteRange granted;
    if (st->tree != nullptr && mode != brNL)
      cs = CheckRange(st->tree, range, range, mode, rr.req.node, &granted);
    t->tUnlock();
  }
  {
    TokenClassLock l(this);
    t->tRelease(this);
  }
  return writeHolders(cs, reply);
}

int HandleQueryRequestInterface(const RangeRequest& rr, char** reply) {
  TokenClass* tc = Domain2TClass(rr.req.domain);
  if (tc == nullptr) return tmWriteObject(*reply, E_NOENT, 0);
  int len;
  if (tc->tcRecoveryState == tcDisabled)
    len = tmWriteObject(*reply, E_RESTART, 0);
  else if (tc->server != tc->getnodeid())
    len = tmWriteObject(*reply, E_NOT_TOKEN_SERVER, 0);
  else if (tmIsRangeType(rr.req.tokenId.tokType))
    len = tc->HandleBRQueryRequest(rr, reply);
  else
    len = tc->HandleQueryRequest(rr.req, reply);
  Domain2TClassRelease(tc);
  return len;
}

int TokenClass::HandleCleanupRequest(const Request& q, char* reply) {
  const NodeAddr node = id2NodeAddr(q.node);
  if (Errno rc = FailureCleanup(TM_PHASE_BLOCK, &node, 1))
    TRACE(TRC_TM, 1, TRC_CLEANUP_PHASE, uint32_t(TM_PHASE_BLOCK), uint32_t(rc));
  if (Errno rc = FailureCleanup(TM_PHASE_CLEANUP_NODE, &node, 1))
    TRACE(TRC_TM, 1, TRC_CLEANUP_PHASE, uint32_t(TM_PHASE_CLEANUP_NODE), uint32_t(rc));
  return tmWriteObject(reply, E_OK, 0);
}

int HandleCleanupRequestInterface(const Request& q, char* reply) {
  TokenClass* tc = Domain2TClass(q.domain);
  if (tc == nullptr) return tmWriteObject(reply, E_NOENT, 0);
  int len;
  if (tc->tcRecoveryState == tcDisabled)
    len = tmWriteObject(reply, E_RESTART, 0);
  else if (tc->server != tc->getnodeid())
    // Not served here: nothing of the node is recorded on this node.
    len = tmWriteObject(reply, E_NOENT, 0);
  else
    len = tc->HandleCleanupRequest(q, reply);
  Domain2TClassRelease(tc);
  return len;
}

Errno tmHandleQuery(RpcContext* ctx, char* data) {
  const int len = static_cast<int>(ctx->hdr.msg_len);
  RangeRequest rr;
  int used = 0;
  if (tmImportRequest(&ctx->nodeChar, data, len, &rr, &used) != E_OK)
    return zvcRefuse(ctx, "query shorter than its record or out of range", E_BADMSG);
  if (rr.req.node != senderId(ctx)) return zvcRefuse(ctx, "query for another node", E_PERM);
  if (tmIsRangeType(rr.req.tokenId.tokType) ? (rr.req.mode < 0 || rr.req.mode > 3)
                                            : !tmTokenModeOk(rr.req.mode))
    return zvcRefuse(ctx, "query for no token mode");
  char buf[TellReplyBytes];
  char* reply = buf;
  const int n = HandleQueryRequestInterface(rr, &reply);
  zvcSendReplyVa(ctx, nullptr, n, reply, -1);
  if (reply != buf) free(reply);
  return E_OK;
}

Errno tmHandleCleanup(RpcContext* ctx, char* data) {
  const int len = static_cast<int>(ctx->hdr.msg_len);
  RangeRequest rr;
  int used = 0;
  if (tmImportRequest(&ctx->nodeChar, data, len, &rr, &used) != E_OK)
    return zvcRefuse(ctx, "cleanup shorter than its record or out of range", E_BADMSG);
  if (rr.req.node != senderId(ctx)) return zvcRefuse(ctx, "cleanup for another node", E_PERM);
  char reply[RoWireBytes];
  const int n = HandleCleanupRequestInterface(rr.req, reply);
  zvcSendReplyVa(ctx, nullptr, n, reply, -1);
  return E_OK;
}
