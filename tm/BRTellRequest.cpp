// The token server's answer to a byte-range tell request (token types 7
// and 8): a range granted between the required and the desired one, the
// copyset of the holders that conflict inside the required range, a
// downgrade, or, while another range of the file is being revoked, a grant
// that passes the revoke (the fast track).
//
// The server tree of the file's super token keeps every node's ranges;
// beside it the pending-revoke node covers the required range of the
// request whose copyset is out, with the holders being revoked. A
// ClientNode's byte-range slot (index 5) has mode 1 while the node holds
// any range, its pending state and its last sequence number.
//
// Lock order as for whole-object requests: the class lock only to find the
// token, then the token's mutex for the rest of the request.

#include <cstdlib>
#include <cstring>

#include "classes/basic/LogAssert.h"
#include "classes/basic/Trace.h"
#include "classes/zvcomm/MsgTable.h"
#include "classes/zvcomm/RpcContext.h"
#include "lockmgr/BRTree.h"
#include "tm/TokenMemory.h"
#include "tm/BRServerChecks.h"
#include "tm/Copyset.h"
#include "tm/Returnables.h"
#include "tm/TellRequest.h"
#include "tm/TokenClass.h"
#include "tm/TokenServer.h"

void brDropRevokeM(BRTree* tree) {
  if (tree->btFastTrackP == nullptr) return;
  BRTreeNode::destroy(tree->btFastTrackP);
  tree->btFastTrackP = nullptr;
}

bool brNoteRevokeM(Token* token, BRTree* tree, ByteRange required, Copyset* cs) {
  brDropRevokeM(tree);
  tree->btFastTrackP = BRTreeNode::make(required.start, required.end, 0, -1, 0);
  if (tree->btFastTrackP == nullptr) return false;
  for (int i = 0; i < cs->csCount; i++) {
    CopysetEntry& e = cs->entries[i];
    if (e.node < 0) continue;
    ClientNode* h = token->clients.clLocate(e.node);
    LOGASSERT_DATA(h != nullptr, "HandleBRTellRequest node %d mode %s not in holder list\n",
                   e.node, "ro");
    e.seqNum = h->seqNum[subTokIndex(7)];
    tree->btFastTrackP->btnAddHolder(1, e.node);
  }
  return true;
}

namespace {

constexpr int BrIdx = 5;
// A node id that every holder conflicts with.
constexpr int16_t EveryHolder = TmNobody;

bool overlaps(ByteRange a, ByteRange b) { return a.start <= b.end && b.start <= a.end; }
bool isWholeFile(ByteRange r) { return r.start == 0 && r.end == ByteRangeInf; }

int writeRange(char* out, int mode, ByteRange r) {
  ReturnableRange rr;
  rr.err = E_OK;
  rr.mode = static_cast<int16_t>(mode);
  rr.retObjType = RETURNABLE_RANGE;
  rr.range.start = static_cast<int64_t>(r.start);
  rr.range.end = static_cast<int64_t>(r.end);
  return rr.rrExport(out);
}

// One byte-range tell request on its way through the server.
struct BRTell {
  const TellInput& in;
  TokenClass* tc;
  int16_t node;
  int mode;
  uint32_t flags;
  int64_t seqNum;
  ByteRange required;
  ByteRange desired;
  char** reply;
  char* out;
  Token* token = nullptr;
  BRSubToken* st = nullptr;
  ClientNode* cn = nullptr;
  bool requesterFailed = false;
  bool local = false;
  bool fastTrack = false;
  Errno rc = E_OK;
  int len = 0;  // set once answered
};

BRTree* treeOf(BRTell& t) { return t.st->tree; }

void dropPendingNode(BRTree* tree) { brDropRevokeM(tree); }

// The tree's hold on the token: taken with the first range, given back
// when it is empty.
void holdForTree(BRTell& t) {
  if (t.st->stFlags & STF_BR_REF) return;
  t.st->stFlags |= STF_BR_REF;
  t.token->tHold();
}

void releaseTreeHold(BRTell& t) {
  if (!(t.st->stFlags & STF_BR_REF)) return;
  t.st->stFlags &= ~STF_BR_REF;
  TokenClassLock l(t.tc);
  t.token->tRelease(t.tc);
}

// Every client's byte-range slot cleared; the nodes that hold nothing
// else dropped (the requester's, too: it is found again).
void clBRCleanupAll(BRTell& t) {
  ClientNodeListTraversal walk(&t.token->clients);
  while (ClientNode* c = walk.traverseNext()) {
    c->mode[BrIdx] = 0;
    if (c == t.cn) t.cn = nullptr;
    tmDropIfUnused(t.tc, t.token, c);
  }
}

void clBRCleanupOne(BRTell& t, ClientNode* c) {
  c->mode[BrIdx] = 0;
  if (c == t.cn) t.cn = nullptr;
  tmDropIfUnused(t.tc, t.token, c);
}

// The holder node's ranges inside range lowered to mode. giveUp: a give-up
// (not an exact release); fromCopyset: an entry of a second tell. False
// when the request was stale and nothing changed.
bool downgradeM(BRTell& t, int16_t node, int mode, ByteRange range, int64_t seq, bool giveUp,
                bool fromCopyset) {
  ClientNode* c = t.token->clients.clLocate(node);
  if (c == nullptr) return false;
  if (fromCopyset && seq != 0 && seq < c->seqNum[BrIdx]) return false;
  BRTree::btDowngradeRange(treeOf(t), range.start, range.end, mode, node, &t.tc->ServerRanges);
  if (!giveUp && !fromCopyset) c->seqNum[BrIdx] = seq;
  if (treeOf(t)->isEmpty()) {
    if (!giveUp) clBRCleanupAll(t);
    releaseTreeHold(t);
  } else if (mode == 0 && isWholeFile(range)) {
    clBRCleanupOne(t, c);
  }
  return true;
}

// The holders this server named to the requester in a copyset still out:
// those of the pending-revoke node while the requester owns the
// transition.
bool namedToRequester(BRTell& t, int16_t holder) {
  const BRTreeNode* p = treeOf(t)->btFastTrackP;
  return t.st->state() == ST_COPYSET && t.st->stTransNode == t.node && p != nullptr &&
         holder >= 0 && holder < TmMaxNodes && p->btnGetMode(holder) != 0;
}

// A second tell: the results of the requester's revokes, each applied as
// the holder's give-up of its range. Entries for holders it was not sent
// to, and entries with no valid mode or range, are skipped and logged.
Errno applySecondTellM(BRTell& t) {
  Copyset* cs = Copyset::csNew();
  if (cs == nullptr) return E_NOMEM;
  const int bodyLen = static_cast<int>(t.in.ctx->hdr.msg_len);
  int used = 0;
  Errno rc = bodyLen > TmRangeRequestBytes
                 ? cs->csImport(&t.in.ctx->nodeChar, t.in.body + TmRangeRequestBytes,
                                bodyLen - TmRangeRequestBytes, &used)
                 : E_BADMSG;
  if (rc != E_OK) {
    delete cs;
    return zvcRefuse(t.in.ctx, "second byte-range tell without a valid copyset", rc);
  }
  for (int i = 0; i < cs->csCount; i++) {
    const CopysetEntry& e = cs->entries[i];
    if (e.node < 0) continue;
    if (e.range.start > e.range.end || e.mode > 3) {
      zvcRefuse(t.in.ctx, "second byte-range tell entry with a bogus range or mode", E_INVAL);
      continue;
    }
    if (!namedToRequester(t, e.node)) {
      zvcRefuse(t.in.ctx, "second byte-range tell entry for a holder not revoked by it", E_INVAL);
      continue;
    }
    downgradeM(t, e.node, e.mode, e.range, e.seqNum, true, true);
  }
  delete cs;
  return E_OK;
}

// The conflicts of the request: a copyset, or null with t.granted set.
// *every: the copyset names every holder.
Copyset* checkConflictsM(BRTell& t, ByteRange* granted, bool* every) {
  BRTree* tree = treeOf(t);
  *granted = t.desired;
  *every = false;
  ByteRange unused;
  const bool sx = t.st->stFlags & STF_BR_SX;
  if (t.flags & CTM_A_BR_SHARE_EXCL) {
    if (sx || tree->isEmpty()) return nullptr;
    *every = true;
    return CheckRange(tree, zero2infinity, zero2infinity, brXW, EveryHolder, &unused);
  }
  if (!sx) return t.mode != 0 ? CheckRange(tree, t.required, t.desired, t.mode, t.node, granted)
                              : nullptr;
  if (tree->isEmpty()) {
    t.st->stFlags &= ~STF_BR_SX;
    return nullptr;
  }
  *every = true;
  return CheckRange(tree, zero2infinity, zero2infinity, brXW, EveryHolder, &unused);
}

void grantM(BRTell& t, ByteRange granted) {
  if (!(t.flags & CTM_A_QUERY)) {
    if (t.mode != 0) {
      if (treeOf(t)->btInsertRange(granted.start, granted.end, t.mode, t.node,
                                   &t.tc->ServerRanges) != E_OK) {
        t.rc = E_NOMEM;
        return;
      }
      holdForTree(t);
      t.cn->mode[BrIdx] = 1;
      if (t.flags & CTM_A_BR_SHARE_EXCL)
        t.st->stFlags |= STF_BR_SX;
      else
        t.st->stFlags &= ~STF_BR_SX;
    }
  }
  if (!(t.st->stFlags & STF_RECLAIM)) {
    t.cn->state[BrIdx] = 0;
    t.cn->seqNum[BrIdx] = t.seqNum;
  }
  if (t.mode == 0 || (t.st->stFlags & STF_RECLAIM)) {
    tmDropIfUnused(t.tc, t.token, t.cn);
    t.cn = nullptr;
  }
  t.len = writeRange(t.out, t.mode, granted);
  if (t.fastTrack) {
    __atomic_add_fetch(&t.tc->gotFastTrack, 1, __ATOMIC_RELAXED);
    stChangeState(t.st, t.tc, t.token, ST_NO_CHANGE, -1);
    return;
  }
  dropPendingNode(treeOf(t));
  tokenMemoryCheck(0, 0);
  stChangeState(t.st, t.tc, t.token, ST_STABLE, -1);
}

void copysetReplyM(BRTell& t, Copyset* cs, bool every) {
  if (!brNoteRevokeM(t.token, treeOf(t), t.required, cs)) {
    delete cs;
    t.rc = E_NOMEM;
    return;
  }
  cs->conflictMode = static_cast<uint8_t>(every ? brXW : t.mode);
  t.cn->state[BrIdx] = ST_COPYSET;
  stChangeState(t.st, t.tc, t.token, ST_COPYSET, t.node);
  cs->err = E_COPYSET;
  if (cs->csWireBytes() > TellReplyBytes) {
    char* big = static_cast<char*>(malloc(cs->csWireBytes()));
    if (big == nullptr) {
      delete cs;
      t.cn->state[BrIdx] = 0;
      stChangeState(t.st, t.tc, t.token, ST_STABLE, -1);
      t.rc = E_NOMEM;
      return;
    }
    *t.reply = t.out = big;
  }
  t.len = cs->csExport(t.out);
  delete cs;
}

// Waits for a stable sub-token: false when the request ends (t.rc,
// possibly MSG_QUEUED).
bool awaitStableM(BRTell& t) {
  RpcContext* ctx = t.in.ctx;
  t.rc = stAwaitStable(t.st, t.token, &ctx->hdr, &ctx->nodeChar, ctx->ccP, t.node, &t.in.req,
                       t.in.body, t.tc, static_cast<int>(t.flags));
  if (t.rc == E_OK) return true;
  if (t.rc == E_IO && !t.local) t.rc = E_RESTART;
  return false;
}

void tryFastTrackM(BRTell& t) {
  constexpr uint32_t noFast = CTM_A_EXACT | CTM_A_GIVEUP | CTM_A_SECOND_TELL_REQUEST |
                              CTM_A_RESET_STATE | CTM_A_QUERY | CTM_A_BR_SHARE_EXCL |
                              CTM_A_BR_DELETE_OLD_BR;
  const BRTreeNode* p = treeOf(t)->btFastTrackP;
  t.fastTrack = false;
  if ((t.flags & noFast) || t.mode == 0 || t.st->state() != ST_COPYSET ||
      (t.st->stFlags & (STF_RECLAIM | STF_BR_SX)) || p == nullptr)
    return;
  if (overlaps(ByteRange{p->btnStart, p->btnEnd}, t.required) || p->btnGetMode(t.node) != 0)
    return;
  t.fastTrack = true;
  __atomic_add_fetch(&t.tc->tryFastTrack, 1, __ATOMIC_RELAXED);
}

// Steps under the token's mutex; false when answered or failed.
bool requestM(BRTell& t) {
  const bool release = (t.flags & (CTM_A_GIVEUP | CTM_A_EXACT)) != 0;
  for (;;) {
    t.cn = t.token->clients.clLocate(t.node);
    if (t.cn == nullptr) {
      if (t.flags & CTM_A_GIVEUP) {
        t.len = tmWriteObject(t.out, E_OK, 0);
        return false;
      }
      if ((t.cn = tmClientOf(t.token, t.node)) == nullptr) {
        t.rc = E_NOMEM;
        return false;
      }
    }
    if (t.flags & CTM_A_RESET_STATE) {
      t.cn->state[BrIdx] = 0;
      tmDropIfUnused(t.tc, t.token, t.cn);
      stChangeState(t.st, t.tc, t.token, ST_STABLE, -1);
      t.len = tmWriteObject(t.out, E_OK, 0);
      return false;
    }
    if (release) {
      const bool exact = (t.flags & CTM_A_EXACT) != 0;
      downgradeM(t, t.node, t.mode, t.required, t.seqNum, !exact,
                 (t.flags & CTM_A_SECOND_TELL_REQUEST) != 0);
      if (!(t.flags & CTM_A_SECOND_TELL_REQUEST)) tokenMemoryCheck(0, 0);
      t.len = exact ? writeRange(t.out, 0, t.required) : tmWriteObject(t.out, E_OK, 0);
      stChangeState(t.st, t.tc, t.token, ST_NO_CHANGE, -1);
      return false;
    }
    if (!(t.flags & CTM_A_RECOVERY_REQ) && t.seqNum <= t.cn->seqNum[BrIdx]) {
      t.rc = E_STALE_SEQ;
      return false;
    }
    if ((t.flags & CTM_A_BR_DELETE_OLD_BR) && !(t.flags & CTM_A_SECOND_TELL_REQUEST)) {
      BRTree::btDowngradeRange(treeOf(t), 0, ByteRangeInf, 0, t.node, &t.tc->ServerRanges);
      if (treeOf(t)->isEmpty()) {
        clBRCleanupAll(t);
        releaseTreeHold(t);
      } else {
        clBRCleanupOne(t, t.cn);
      }
    }
    if ((t.flags & CTM_A_SECOND_TELL_REQUEST) && (t.rc = applySecondTellM(t)) != E_OK)
      return false;
    ByteRange granted;
    bool every;
    Copyset* cs = checkConflictsM(t, &granted, &every);
    if (t.cn == nullptr || (t.cn = t.token->clients.clLocate(t.node)) == nullptr) {
      if ((t.cn = tmClientOf(t.token, t.node)) == nullptr) {
        delete cs;
        t.rc = E_NOMEM;
        return false;
      }
    }
    if (cs == nullptr) {
      grantM(t, granted);
      return false;
    }
    if (t.flags & CTM_A_RECOVERY_REQ) {
      delete cs;
      t.rc = zvcRefuse(t.in.ctx, "byte-range copyset unexpected in recovery", E_INVAL);
      return false;
    }
    if (t.fastTrack) {
      delete cs;
      t.fastTrack = false;
      if (!awaitStableM(t)) return false;
      continue;
    }
    copysetReplyM(t, cs, every);
    return false;
  }
}

// The class lock taken: counts, refusals while recovering or when not the
// server, and the token. False when answered at once.
bool findTokenLocked(BRTell& t) {
  TokenClass* tc = t.tc;
  __atomic_add_fetch(&tc->totalRequests, 1, __ATOMIC_RELAXED);
  __atomic_add_fetch(&tc->nodeStats[t.node].ReqCount, 1, __ATOMIC_RELAXED);
  t.requesterFailed = tc->recoveringNodes[t.node];
  t.local = t.node == tc->getnodeid();
  Errno refusal = E_OK;
  if (tc->tcRecoveryState == tcRecovering && !(t.flags & CTM_A_RECOVERY_REQ))
    refusal = E_RESTART;
  else if (tc->server != tc->getnodeid())
    refusal = E_NOT_TOKEN_SERVER;
  if (refusal != E_OK) {
    t.len = tmWriteObject(t.out, refusal, 0);
    return false;
  }
  TokenID_t id = t.in.req.tokenId;
  t.token = tc->tcFindToken(&id);
  const bool known = t.token != nullptr;
  if (!known) {
    t.flags &= ~CTM_A_SECOND_TELL_REQUEST;
    if (t.mode == 0) {
      t.len = tmWriteObject(t.out, E_OK, 0);
      return false;
    }
    if ((t.token = tc->tcGetToken(&id)) == nullptr) {
      t.len = tmWriteObject(t.out, E_AGAIN, 0);
      return false;
    }
  }
  t.st = static_cast<BRSubToken*>(getSubToken(t.token, &id));
  __atomic_add_fetch(&tc->tcThreads, 1, __ATOMIC_ACQ_REL);
  return true;
}

}  // namespace

int TokenClass::HandleBRTellRequest(const TellInput& in, const RangeRequest& rr, char** reply) {
  BRTell t{in,
           this,
           in.req.node,
           in.req.mode,
           in.req.flags,
           in.req.seqNum,
           ByteRange{static_cast<uint64_t>(rr.required.start), static_cast<uint64_t>(rr.required.end)},
           ByteRange{static_cast<uint64_t>(rr.desired.start), static_cast<uint64_t>(rr.desired.end)},
           reply,
           *reply};
  tcLock();
  const bool found = findTokenLocked(t);
  tcUnlock();
  if (!found) return t.len;
  t.token->tLock();
  if (t.st->state() != ST_COPYSET) t.flags &= ~CTM_A_SECOND_TELL_REQUEST;
  if (t.requesterFailed) {
    t.rc = E_IO;
  } else {
    tryFastTrackM(t);
    if (t.fastTrack || (t.flags & (CTM_A_GIVEUP | CTM_A_EXACT)) || awaitStableM(t)) requestM(t);
  }
  if (t.len == 0) {
    if (ClientNode* c = t.token->clients.clLocate(t.node)) tmDropIfUnused(this, t.token, c);
    stChangeState(t.st, this, t.token, ST_NO_CHANGE, -1);
  }
  t.token->tUnlock();
  {
    TokenClassLock l(this);
    t.token->tRelease(this);
  }
  __atomic_sub_fetch(&tcThreads, 1, __ATOMIC_ACQ_REL);
  if (t.len > 0) return t.len;
  if (t.rc == MSG_QUEUED) return MSG_QUEUED;
  return tmWriteObject(t.out, t.rc == E_NOMEM ? E_AGAIN : t.rc, 0);
}

namespace {

// A holder's ranges over the whole file lowered to mode (nl: all of them
// gone): an empty tree clears every client's byte-range slot (dropping the
// others that hold nothing) and gives the tree's hold back.
void lowerWholeFileM(TokenClass* tc, Token* token, ClientNode* cn, int mode) {
  auto* st = &static_cast<SuperToken*>(token)->br;
  BRTree* tree = st->tree;
  if (mode == 0 && token->clients.size == 1)
    tree->btDeleteAll(&tc->ServerRanges);
  else
    BRTree::btDowngradeRange(tree, 0, ByteRangeInf, mode, cn->nodeId, &tc->ServerRanges);
  if (tree->isEmpty()) {
    ClientNodeListTraversal walk(&token->clients);
    while (ClientNode* c = walk.traverseNext()) {
      c->mode[BrIdx] = 0;
      if (c != cn) tmDropIfUnused(tc, token, c);
    }
    if (st->stFlags & STF_BR_REF) {
      st->stFlags &= ~STF_BR_REF;
      TokenClassLock l(tc);
      token->tRelease(tc);
    }
  } else if (mode == 0) {
    cn->mode[BrIdx] = 0;
  }
}

}  // namespace

void TokenClass::releaseSubTokenBR(Token* token, ClientNode* cn, int mode, int64_t seqNum) {
  if (!token->isSuper() || mode < 0 || mode > 2) return;
  if (seqNum != 0 && seqNum < cn->seqNum[BrIdx]) return;
  lowerWholeFileM(this, token, cn, mode);
}

void TokenClass::acquireSubTokenBR(Token* token, ClientNode* cn, int want, int fallback, int flags,
                                   int64_t seq, multiEntry* result) {
  result->mode = 0;
  if (!token->isSuper() || seq == 0 || seq <= cn->seqNum[BrIdx]) return;
  auto* st = &static_cast<SuperToken*>(token)->br;
  BRTree* tree = st->tree;
  if (flags & CTM_A_BR_DELETE_OLD_BR) lowerWholeFileM(this, token, cn, 0);
  if (want == brSX || (st->stFlags & STF_BR_SX) || st->state() != ST_STABLE) return;
  int got = brNL;
  if (CheckRangeConflict(tree, zero2infinity, want, cn->nodeId) == 0)
    got = want;
  else if (fallback != brNL && CheckRangeConflict(tree, zero2infinity, fallback, cn->nodeId) == 0)
    got = fallback;
  if (got == brNL || tree->btInsertRange(0, ByteRangeInf, got, cn->nodeId, &ServerRanges) != E_OK)
    return;
  if (!(st->stFlags & STF_BR_REF)) {
    st->stFlags |= STF_BR_REF;
    token->tHold();
  }
  result->mode = static_cast<uint8_t>(got);
  result->seqNum = seq;
  cn->state[BrIdx] = 0;
  cn->seqNum[BrIdx] = seq;
  cn->mode[BrIdx] = 1;
}
