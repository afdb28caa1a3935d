#include "tm/TellRequest.h"

#include <cstdlib>
#include <cstring>

#include "classes/basic/Trace.h"
#include "classes/zvcomm/MsgTable.h"
#include "classes/zvcomm/RpcContext.h"
#include "lockmgr/LockModes.h"
#include "tm/Copyset.h"
#include "tm/Returnables.h"
#include "tm/TokenClass.h"
#include "tm/TokenClientCommon.h"
#include "tm/TokenServer.h"

namespace {

constexpr int PrefetchOffset = TmRequestBytes;
constexpr int PrefetchedCopysetOffset = TmRequestBytes + TmPrefetchBytes;

// want needs nothing that other does not hold.
bool covers(int want, int other) {
  if (isShareMode(want) || isShareMode(other)) return (want & ~other & 0x3F) == 0;
  return lmStrictlyWeakerOrEqual[want][other] != 0;
}

// The sub-token of a super token by its index (SubTokTypeToIndex).
SubToken* subTokenOfIndex(Token* token, int index) { return token->subTokenAt(index); }

// releaseSubToken: the holder's sub-token of index i to mode.
void releaseSubToken(ClientNode* cn, int i, int mode, int64_t seqNum) {
  if (seqNum != 0 && seqNum < cn->seqNum[i]) return;
  if (mode == lmNL) {
    cn->mode[i] = lmNL;
  } else if (mode == lmRO) {
    if (cn->mode[i] != lmNL && cn->mode[i] != lmRO) cn->mode[i] = lmRO;
  } else if (isShareMode(mode)) {
    cn->mode[i] = static_cast<uint8_t>(mode & cn->mode[i]);
  }
}

bool releaseRowOk(int row) { return row >= 0 && row < ReleaseKinds; }

// The weaker of two whole-object modes; ro, which the oplock reader rule
// always allows, when neither is weaker.
int weakerOf(int a, int b) {
  if (lmStrictlyWeakerOrEqual[a][b]) return a;
  if (lmStrictlyWeakerOrEqual[b][a]) return b;
  return lmRO;
}

}  // namespace

int tmWriteObject(char* out, Errno err, int mode, NodeAddr node) {
  ReturnableObject ro;
  ro.err = err;
  ro.mode = static_cast<int16_t>(mode);
  ro.node = node;
  return ro.roExport(out);
}

// Drops the requester's ClientNode when it holds nothing, with the token's
// hold for it. tMutex held.
void tmDropIfUnused(TokenClass* tc, Token* token, ClientNode* cn) {
  if (!cn->clIsUnused()) return;
  token->clients.clRemoveNoReorg(cn);
  TokenClassLock l(tc);
  token->tRelease(tc);
}

// The node's ClientNode, made (holding the token) when it has none; null
// without memory. tMutex held.
ClientNode* tmClientOf(Token* token, int16_t node) {
  if (ClientNode* cn = token->clients.clLocate(node)) return cn;
  auto* cn = new ClientNode(node);
  if (cn == nullptr) return nullptr;
  token->clients.clInsert(cn);
  token->tHold();
  return cn;
}


HolderRule tmHolderRule(uint32_t flags, int pendingState, int want, int other, int* grant,
                        bool* metanodeHolder) {
  constexpr uint32_t special = CTM_A_OPLOCK_READER | CTM_A_OPLOCK_WRITER | CTM_A_METANODE_ACQUIRE;
  if (pendingState == ST_COPYSET && (flags & CTM_A_SECOND_TELL_REQUEST) && (flags & special)) {
    if (flags & CTM_A_METANODE_ACQUIRE) {
      if (other == lmRO) {
        if (*grant == lmXW) *grant = lmWW;
        return HolderRule::Skip;
      }
      if (other == lmWW) {
        *grant = lmRO;
        *metanodeHolder = true;
        return HolderRule::Skip;
      }
      if (other == lmXW) return HolderRule::Refuse;
      if (other == lmNL) return HolderRule::Invalid;
      return HolderRule::Add;
    }
    const bool reader = flags & CTM_A_OPLOCK_READER, writer = flags & CTM_A_OPLOCK_WRITER;
    if (reader && writer) return HolderRule::Invalid;
    if (reader) {
      if (IsConflict(other, lmRO)) return HolderRule::Refuse;
      int fits = lmRO;
      if (want == lmXW || want == lmRF)
        fits = IsConflict(lmRF, other) ? lmRO : lmRF;
      else if (want == lmWF)
        fits = IsConflict(lmWF, other) ? lmRO : lmWF;
      // The grant must fit every holder scanned so far as well as this one.
      *grant = weakerOf(*grant, fits);
      return HolderRule::Skip;
    }
    if (IsConflict(other, lmWF)) return HolderRule::Refuse;
    *grant = lmWF;
    return HolderRule::Skip;
  }
  if ((flags & CTM_A_METANODE_ACQUIRE) && !(flags & CTM_A_METANODE_DO_REVOKE) && other == lmWW &&
      *grant == lmWW) {
    *grant = lmRO;
    return HolderRule::Skip;
  }
  return HolderRule::Add;
}

Errno TokenClass::fixClientMode(Token* token, int type, const CopysetRevoke* csr) {
  const int idx = subTokIndex(type);
  for (int e = 0; e < csr->csCount; e++) {
    const CopysetRevokeEntry& r = csr->entries[e];
    if (r.node == CopysetDeletedNode) continue;
    ClientNode* cn = token->clients.clLocate(r.node);
    if (cn == nullptr) continue;
    const int cur = cn->mode[idx];
    if (covers(r.mode, cur)) {
      cn->mode[idx] = r.mode;
    } else if (!covers(cur, r.mode)) {
      // The requester reports a holder going up by a revoke: its report is
      // wrong, the holder's recorded mode stays.
      TRACE(TRC_TM, 1, 0x70E00001u, static_cast<uint32_t>(r.node), static_cast<uint32_t>(cur),
            static_cast<uint32_t>(r.mode));
      continue;
    }
    if (r.releaseRow != 0 && token->isSuper()) {
      for (int i = 0; i < 6; i++) {
        const ReleasePair& p = releaseTable->kind[r.releaseRow][i];
        const int t = p.type;
        if (t == type || p.mode == ReleaseKeep || r.seqNum[i] == 0 || t >= TmTokTypes) continue;
        // Byte-range sub-tokens keep their ranges here: their release is
        // the range server's.
        if (tmIsRangeType(t)) continue;
        releaseSubToken(cn, subTokIndex(t), p.mode, r.seqNum[i]);
      }
    }
    tmDropIfUnused(this, token, cn);
  }
  return E_OK;
}

namespace {

// One tell request on its way through the server: what it asks, the token
// and the requester's record it works on, and the answer so far.
struct Tell {
  Tell(const TellInput& i, char** r)
      : in(i), q(i.req), node(q.node), want(q.mode), seqNum(q.seqNum), flags(q.flags),
        type(q.tokenId.tokType), idx(subTokIndex(type)), reply(r), out(*r) {}

  const TellInput& in;
  const Request& q;
  const int16_t node;
  const int want;
  const int64_t seqNum;
  uint32_t flags;
  const int type;
  const int idx;
  char** reply;
  char* out;
  bool requesterFailed = false;
  bool local = false;
  Token* token = nullptr;
  SubToken* st = nullptr;
  ClientNode* cn = nullptr;
  // A second tell counts only while the sub-token waits for it; its state
  // is read under the token's mutex.
  bool checkSecondTell = false;
  Errno rc = E_OK;
  int len = 0;
  // Answered with replyMode and 0 once the token is let go.
  bool replyExit = false;
  int replyMode = 0;
};

// The conflicting holders of the token, as the holder scan found them.
struct Holders {
  Copyset* cs = nullptr;
  int grant = 0;
  NodeAddr metanode = NODE_NONE;
  bool failedHolder = false;
};

// How a step leaves the request: on to the next step, answered (the token's
// mutex held), or to start again once recovery is over (the class lock
// held).
enum class TellStep : uint8_t { Next, Done, Again };

// The class lock taken: counts the request and finds or makes its token.
// False when it is answered at once (t.len), the class lock given up; true
// with the token held, the class lock kept.
bool tellFindToken(TokenClass* tc, Tell& t) {
  tc->tcLock();
  // The dumps read the statistics without the class lock.
  __atomic_add_fetch(&tc->totalRequests, 1, __ATOMIC_RELAXED);
  __atomic_add_fetch(&tc->nodeStats[t.node].ReqCount, 1, __ATOMIC_RELAXED);
  t.requesterFailed = tc->recoveringNodes[t.node];
  t.local = t.node == tc->getnodeid();
  Errno refusal = E_OK;
  if (tc->tcRecoveryState == tcRecovering && !(t.flags & CTM_A_RECOVERY_REQ)) refusal = E_RESTART;
  else if (tc->server != tc->getnodeid()) refusal = E_NOT_TOKEN_SERVER;
  if (refusal != E_OK) {
    tc->tcUnlock();
    t.len = tmWriteObject(t.out, refusal, 0);
    return false;
  }
  TokenID_t id = t.q.tokenId;
  t.token = tc->tcFindToken(&id);
  t.checkSecondTell = t.token != nullptr;
  if (t.token == nullptr) {
    t.flags &= ~CTM_A_SECOND_TELL_REQUEST;
    if (t.want == lmNL) {
      tc->tcUnlock();
      t.len = tmWriteObject(t.out, E_OK, 0);
      return false;
    }
    t.token = tc->tcGetToken(&id);
    if (t.token == nullptr) {
      tc->tcUnlock();
      t.len = tmWriteObject(t.out, E_AGAIN, 0);
      return false;
    }
  }
  t.st = getSubToken(t.token, &id);
  __atomic_add_fetch(&tc->tcThreads, 1, __ATOMIC_ACQ_REL);
  return true;
}

// The token's mutex held: what ends the request before its requester's
// record is looked at (a failed requester, a multi-release), and the wait
// for a stable sub-token.
TellStep tellSettleM(TokenClass* tc, Tell& t) {
  // The sub-token's state changes under tMutex only.
  if (t.checkSecondTell) {
    t.checkSecondTell = false;
    if (t.st->state() != ST_COPYSET) t.flags &= ~CTM_A_SECOND_TELL_REQUEST;
  }
  if (t.requesterFailed) {
    t.rc = E_IO;
    return TellStep::Done;
  }
  if (t.flags & CTM_A_MULTIRELEASE) {
    tc->releaseAllTokens(t.token, t.q);
    t.rc = E_OK;
    return TellStep::Done;
  }
  if (!(t.flags & (CTM_A_GIVEUP | CTM_A_EXACT))) {
    RpcContext* ctx = t.in.ctx;
    t.rc = stAwaitStable(t.st, t.token, &ctx->hdr, &ctx->nodeChar, ctx->ccP, t.node, &t.q,
                         t.in.body, tc, static_cast<int>(t.flags));
    if (t.rc != E_OK) {
      if (t.rc == E_IO && !t.local) t.rc = E_RESTART;
      return TellStep::Done;
    }
  }
  return TellStep::Next;
}

// A second tell: the holders' modes after the requester's revoke, from the
// copyset the request carries. False when the request ends (t.rc).
bool tellTakeCopysetM(TokenClass* tc, Tell& t) {
  CopysetRevoke* csr = CopysetRevoke::csrNew();
  if (csr == nullptr) {
    t.rc = E_NOMEM;
    return false;
  }
  const int off = (t.flags & CTM_A_MULTIACQUIRE) ? PrefetchedCopysetOffset : TmRequestBytes;
  const int bodyLen = static_cast<int>(t.in.ctx->hdr.msg_len);
  int used = 0;
  Errno rc = bodyLen > off
                 ? csr->csrImport(&t.in.ctx->nodeChar, t.in.body + off, bodyLen - off, &used)
                 : E_BADMSG;
  for (int e = 0; rc == E_OK && e < csr->csCount; e++)
    if (!tmTokenModeOk(csr->entries[e].mode) || !releaseRowOk(csr->entries[e].releaseRow))
      rc = E_BADMSG;
  if (rc == E_OK) rc = tc->fixClientMode(t.token, t.type, csr);
  delete csr;
  if (rc != E_OK) {
    t.rc = rc;
    zvcRefuse(t.in.ctx, "second tell request without a valid copyset", rc);
    return false;
  }
  // fixClientMode may have dropped the requester's node.
  if ((t.cn = tmClientOf(t.token, t.node)) == nullptr) {
    t.rc = E_NOMEM;
    return false;
  }
  return true;
}

// The token's mutex held: the requester's record, and the requests that it
// answers by itself (reset, release to nl, give-up), the second tell's
// copyset and a stale sequence number.
TellStep tellRequesterM(TokenClass* tc, Tell& t) {
  t.cn = t.token->clients.clLocate(t.node);
  if (t.cn == nullptr) {
    if (t.want == lmNL) {
      t.replyExit = true;
      return TellStep::Done;
    }
    if ((t.cn = tmClientOf(t.token, t.node)) == nullptr) {
      t.rc = E_NOMEM;
      return TellStep::Done;
    }
  }
  ClientNode* cn = t.cn;
  if (t.flags & CTM_A_RESET_STATE) {
    cn->state[t.idx] = 0;
    tmDropIfUnused(tc, t.token, cn);
    stChangeState(t.st, tc, t.token, ST_STABLE, -1);
    t.len = tmWriteObject(t.out, E_OK, 0);
    return TellStep::Done;
  }
  if (t.want == lmNL) {
    cn->mode[t.idx] = lmNL;
    tmDropIfUnused(tc, t.token, cn);
    t.replyExit = true;
    return TellStep::Done;
  }
  if (t.flags & CTM_A_GIVEUP) {
    // A give-up only lowers what the server granted: a report of more
    // would let a node hold a mode past the holder scan.
    if (!covers(t.want, cn->mode[t.idx])) {
      t.rc = zvcRefuse(t.in.ctx, "give-up to a mode stronger than the one held");
      return TellStep::Done;
    }
    cn->state[t.idx] = 0;
    cn->mode[t.idx] = static_cast<uint8_t>(t.want);
    tmDropIfUnused(tc, t.token, cn);
    t.replyMode = t.want;
    t.replyExit = true;
    return TellStep::Done;
  }
  if ((t.flags & CTM_A_SECOND_TELL_REQUEST) && !tellTakeCopysetM(tc, t)) return TellStep::Done;
  if (!(t.flags & CTM_A_RECOVERY_REQ) && t.seqNum <= t.cn->seqNum[t.idx]) {
    t.rc = E_STALE_SEQ;
    return TellStep::Done;
  }
  return TellStep::Next;
}

// The token's mutex held: the holders whose modes conflict with the one
// asked for, under the class lock. A failed holder's conflict waits: a
// remote request on the recovery queue, a local one here.
TellStep tellScanHoldersM(TokenClass* tc, Tell& t, Holders* h) {
  h->grant = t.want;
  Token* token = t.token;
  if (!(token->clients.size == 1)) {
    TokenClassLock l(tc);
    ClientNodeListTraversal walk(&token->clients);
    while (ClientNode* c = walk.traverseNext()) {
      if (c->nodeId == t.node) continue;
      const int other = c->mode[t.idx];
      if (!IsConflict(t.want, other)) {
        if (covers(t.want, other)) break;
        continue;
      }
      if (h->cs == nullptr && (h->cs = Copyset::csNew()) == nullptr) {
        t.rc = E_NOMEM;
        break;
      }
      if (tc->recoveringNodes[c->nodeId]) {
        h->failedHolder = true;
        break;
      }
      bool isMetanode = false;
      const HolderRule r =
          tmHolderRule(t.flags, t.cn->state[t.idx], t.want, other, &h->grant, &isMetanode);
      if (r == HolderRule::Refuse) {
        t.rc = E_BUSY;
        break;
      }
      if (r == HolderRule::Invalid) {
        t.rc = E_INVAL;
        break;
      }
      if (isMetanode) h->metanode = tc->id2NodeAddr(c->nodeId);
      if (r == HolderRule::Add && (t.rc = h->cs->csAddClient(c, t.type)) != E_OK) break;
    }
    if (h->failedHolder && !t.local) {
      // Answered once the failed holder's tokens are cleaned up.
      RpcContext* ctx = t.in.ctx;
      t.rc = EnqueueMsg(&ctx->hdr, &ctx->nodeChar, ctx->ccP, t.in.body, &tc->recoveryQueue,
                        nullptr, nullptr);
      if (t.rc == E_OK) t.rc = MSG_QUEUED;
    }
  }
  if (t.rc != E_OK) {
    delete h->cs;
    if (t.rc == E_INVAL) zvcRefuse(t.in.ctx, "both oplock flags, or a metanode holder in nl", t.rc);
    return TellStep::Done;
  }
  if (!h->failedHolder) return TellStep::Next;
  delete h->cs;
  token->tUnlock();
  tc->tcLock();
  tc->tcAwaitRecovery();
  if (tc->tcRecoveryState != tcDisabled) return TellStep::Again;
  tc->tcUnlock();
  token->tLock();
  t.rc = E_IO;
  return TellStep::Done;
}

// The token's mutex held, the holders scanned: the copyset of the holders
// to revoke from, or the grant.
void tellAnswerM(TokenClass* tc, Tell& t, Holders& h) {
  Copyset* cs = h.cs;
  ClientNode* cn = t.cn;
  if (cs != nullptr && cs->csCount > 0) {
    if (t.flags & CTM_A_RECOVERY_REQ) {
      delete cs;
      t.rc = zvcRefuse(t.in.ctx, "copyset unexpected in recovery", E_INVAL);
      return;
    }
    cn->state[t.idx] = ST_COPYSET;
    stChangeState(t.st, tc, t.token, ST_COPYSET, t.node);
    cs->err = E_COPYSET;
    if (cs->csWireBytes() > TellReplyBytes) {
      char* big = static_cast<char*>(malloc(cs->csWireBytes()));
      if (big == nullptr) {
        delete cs;
        t.rc = E_NOMEM;
        return;
      }
      *t.reply = t.out = big;
    }
    t.len = cs->csExport(t.out);
    delete cs;
    return;
  }
  delete cs;
  int grant = h.grant;
  if (isShareMode(grant)) grant |= cn->mode[t.idx];
  cn->state[t.idx] = 0;
  cn->mode[t.idx] = static_cast<uint8_t>(grant);
  cn->seqNum[t.idx] = t.seqNum;
  if (t.flags & CTM_A_MULTIACQUIRE) {
    ReturnableMultiAcquire rma;
    prefetchRequest pr{};
    RpcContext* ctx = t.in.ctx;
    if (static_cast<int>(ctx->hdr.msg_len) >= PrefetchOffset + TmPrefetchBytes)
      wireGet(prefetchRequestLayout, t.in.body + PrefetchOffset, ctx->nodeChar.swap != 0, &pr);
    tc->getMoreTokens(t.token, cn, t.q, pr, &rma);
    rma.mode = static_cast<int16_t>(grant);
    t.len = rma.rmaExport(t.out);
  } else {
    t.len = tmWriteObject(t.out, E_OK, grant, h.metanode);
  }
  stChangeState(t.st, tc, t.token, ST_STABLE, -1);
}

// The token's mutex held: a request that ends without a grant takes back
// the node record made for it, the token is let go, and the answer written.
int tellFinishM(TokenClass* tc, Tell& t) {
  if (t.len == 0) {
    if (ClientNode* c = t.token->clients.clLocate(t.node)) tmDropIfUnused(tc, t.token, c);
    stChangeState(t.st, tc, t.token, ST_NO_CHANGE, -1);
  }
  if (t.replyExit) {
    t.len = tmWriteObject(t.out, E_OK, t.replyMode);
    t.rc = E_OK;
  }
  t.token->tUnlock();
  {
    TokenClassLock l(tc);
    t.token->tRelease(tc);
  }
  __atomic_sub_fetch(&tc->tcThreads, 1, __ATOMIC_ACQ_REL);
  if (t.len > 0) return t.len;
  if (t.rc == MSG_QUEUED) return MSG_QUEUED;
  // Short of memory now, maybe not once other requests are done: the
  // requester asks again.
  return tmWriteObject(t.out, t.rc == E_NOMEM ? E_AGAIN : t.rc, 0);
}

}  // namespace

int TokenClass::HandleTellRequest(const TellInput& in, char** reply) {
  Tell t(in, reply);
  if (!tellFindToken(this, t)) return t.len;
  for (;;) {
    tcUnlock();
    t.token->tLock();
    if (tellSettleM(this, t) == TellStep::Done || tellRequesterM(this, t) == TellStep::Done) break;
    Holders holders;
    const TellStep scanned = tellScanHoldersM(this, t, &holders);
    if (scanned == TellStep::Again) continue;
    if (scanned == TellStep::Next) tellAnswerM(this, t, holders);
    break;
  }
  return tellFinishM(this, t);
}

void TokenClass::releaseAllTokens(Token* token, const Request& q) {
  ClientNode* cn = token->clients.clLocate(q.node);
  if (cn == nullptr) return;
  const int row = ctmFlagsRow(q.flags);
  for (int i = 0; i < 6; i++) {
    const ReleasePair& p = releaseTable->kind[row][i];
    if (p.mode == ReleaseKeep || p.type > 7 || p.type >= TmTokTypes) continue;
    if (p.type == 7) {
      releaseSubTokenBR(token, cn, p.mode, 0);
      continue;
    }
    releaseSubToken(cn, subTokIndex(p.type), p.mode, 0);
  }
  tmDropIfUnused(this, token, cn);
}

void TokenClass::getMoreTokens(Token* token, ClientNode* cn, const Request& q,
                               const prefetchRequest& pr, ReturnableMultiAcquire* rma) {
  for (multiEntry& e : rma->entries) e = multiEntry{};
  if (!token->isSuper()) return;
  const int row = ctmFlagsRow(q.flags);
  const int reqIdx = subTokIndex(q.tokenId.tokType);
  for (int i = 0; i < 6; i++) {
    const OptTriple& t = prefetchTable->entry[row][i];
    if (t.preferred == 0 || t.type > 7) continue;
    if (t.type == 7) {
      acquireSubTokenBR(token, cn, t.preferred, t.fallback, q.flags, pr.seqNum[i], &rma->entries[i]);
      continue;
    }
    const int idx = subTokIndex(t.type);
    acquireSubToken(token, cn, idx, idx == reqIdx, t.preferred, t.fallback, pr.seqNum[i],
                    &rma->entries[i], &rma->node);
  }
}

void TokenClass::acquireSubToken(Token* token, ClientNode* cn, int idx, bool requested, int want,
                                 int fallback, int64_t seq, multiEntry* result, NodeAddr* mnode) {
  result->mode = 0;
  if (seq == 0) return;
  SubToken* st = subTokenOfIndex(token, idx);
  if (!requested && (seq <= cn->seqNum[idx] || st->state() != ST_STABLE)) return;
  const bool isMnode = idx == SubTokTypeToIndex[3];
  int got = -1;
  NodeAddr holderAddr = NODE_NONE;
  for (int attempt = 0; attempt < 2 && got < 0; attempt++) {
    int mode = attempt == 0 ? want : fallback;
    if (attempt == 1 && fallback == 0) break;
    bool ok = true, stop = false;
    TokenClassLock l(this);
    ClientNodeListTraversal walk(&token->clients);
    while (ClientNode* c = walk.traverseNext()) {
      if (c == cn) continue;
      const int other = c->mode[idx];
      if (IsConflict(mode, other)) {
        if (isMnode && other == lmWW) {
          mode = lmRO;
          holderAddr = id2NodeAddr(c->nodeId);
          continue;
        }
        if (isMnode && other == lmXW) {
          ok = false;
          stop = true;
          break;
        }
        if (isMnode && other == lmRO && mode == lmXW) {
          mode = lmWW;
          continue;
        }
        ok = false;
        break;
      }
      if (covers(mode, other)) break;
    }
    if (ok) got = mode;
    if (stop) break;
  }
  if (got < 0) return;
  const int cur = cn->mode[idx];
  const bool permits = isShareMode(got) ? (got & cur) == cur
                                        : (cur <= 8 && got <= 8 && TokenPermits[got][cur] != 0);
  if (!permits || got == cur) return;
  result->seqNum = cn->seqNum[idx];
  cn->mode[idx] = static_cast<uint8_t>(got);
  if (!requested) cn->seqNum[idx] = seq;
  result->mode = static_cast<uint8_t>(got);
  if (holderAddr != NODE_NONE) *mnode = holderAddr;
}

int HandleTellRequestInterface(const TellInput& in, char** reply) {
  TokenClass* tc = Domain2TClass(in.req.domain);
  if (tc == nullptr) return tmWriteObject(*reply, E_NOENT, 0);
  // Every way in (a peer's tell, a transfer record, a queued copy) meets
  // this check: a mode past the tables would index them out of range.
  if (!tmTellModeOk(in.req.tokenId.tokType, in.req.mode)) {
    Domain2TClassRelease(tc);
    if (in.ctx != nullptr) zvcRefuse(in.ctx, "tell request for no token mode of its type");
    return tmWriteObject(*reply, E_INVAL, 0);
  }
  int len;
  // The recovery state changes under the class lock (a node-failure
  // phase may run beside this request).
  if (tmclient::recoveryState(tc) == tcDisabled)
    len = tmWriteObject(*reply, E_RESTART, 0);
  else if (tmIsRangeType(in.req.tokenId.tokType)) {
    // The handler checked the length and wrote the ranges in this node's order.
    RangeRequest rr;
    memcpy(&rr, in.body, sizeof rr);
    len = tc->HandleBRTellRequest(in, rr, reply);
  } else
    len = tc->HandleTellRequest(in, reply);
  Domain2TClassRelease(tc);
  return len;
}
