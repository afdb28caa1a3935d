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
#include "tm/TokenServer.h"

namespace {

constexpr int PrefetchOffset = TmRequestBytes;
constexpr int PrefetchedCopysetOffset = TmRequestBytes + TmPrefetchBytes;

// want needs nothing that other does not hold.
bool covers(int want, int other) {
  if (isShareMode(want) || isShareMode(other)) return (want & ~other & 0x3F) == 0;
  return lmStrictlyWeakerOrEqual[want][other] != 0;
}

int writeObject(char* out, Errno err, int mode, NodeAddr node = NODE_NONE) {
  ReturnableObject ro;
  ro.err = err;
  ro.mode = static_cast<int16_t>(mode);
  ro.node = node;
  return ro.roExport(out);
}

// Drops the requester's ClientNode when it holds nothing, with the token's
// hold for it. tMutex held.
void dropIfUnused(TokenClass* tc, Token* token, ClientNode* cn) {
  if (!cn->clIsUnused()) return;
  token->clients.clRemoveNoReorg(cn);
  TokenClassLock l(tc);
  token->tRelease(tc);
}

// The node's ClientNode, made (holding the token) when it has none; null
// without memory. tMutex held.
ClientNode* clientOf(Token* token, int16_t node) {
  if (ClientNode* cn = token->clients.clLocate(node)) return cn;
  auto* cn = new ClientNode(node);
  if (cn == nullptr) return nullptr;
  token->clients.clInsert(cn);
  token->tHold();
  return cn;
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

}  // namespace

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
      if (want == lmXW || want == lmRF)
        *grant = IsConflict(lmRF, other) ? lmRO : lmRF;
      else if (want == lmWF)
        *grant = IsConflict(lmWF, other) ? lmRO : lmWF;
      else
        *grant = lmRO;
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
    dropIfUnused(this, token, cn);
  }
  return E_OK;
}

int TokenClass::HandleTellRequest(const TellInput& in, char** reply) {
  const Request& q = in.req;
  const int16_t node = q.node;
  const int want = q.mode;
  const int64_t seqNum = q.seqNum;
  uint32_t flags = q.flags;
  const int type = q.tokenId.tokType;
  const int idx = subTokIndex(type);
  char* out = *reply;

  tcLock();
  // The dumps read the statistics without the class lock.
  __atomic_add_fetch(&totalRequests, 1, __ATOMIC_RELAXED);
  __atomic_add_fetch(&nodeStats[node].ReqCount, 1, __ATOMIC_RELAXED);
  const bool requesterFailed = recoveringNodes[node];
  const bool local = node == getnodeid();
  if (tcRecoveryState == tcRecovering && !(flags & CTM_A_RECOVERY_REQ)) {
    tcUnlock();
    return writeObject(out, E_RESTART, 0);
  }
  if (server != getnodeid()) {
    tcUnlock();
    return writeObject(out, E_NOT_TOKEN_SERVER, 0);
  }
  TokenID_t id = q.tokenId;
  Token* token = tcFindToken(&id);
  SubToken* st = nullptr;
  // A second tell counts only while the sub-token waits for it; its state
  // is read under the token's mutex.
  bool checkSecondTell = token != nullptr;
  if (token != nullptr) {
    st = getSubToken(token, &id);
  } else {
    flags &= ~CTM_A_SECOND_TELL_REQUEST;
    if (want == lmNL) {
      tcUnlock();
      return writeObject(out, E_OK, 0);
    }
    token = tcGetToken(&id);
    if (token == nullptr) {
      tcUnlock();
      return writeObject(out, E_NOMEM, 0);
    }
    st = getSubToken(token, &id);
  }
  __atomic_add_fetch(&tcThreads, 1, __ATOMIC_ACQ_REL);

  Errno rc = E_OK;
  int replyMode = 0;
  int len = 0;
  bool replyExit = false;
  for (;;) {
    tcUnlock();
    token->tLock();
    // The sub-token's state changes under tMutex only.
    if (checkSecondTell) {
      checkSecondTell = false;
      if (st->state() != ST_COPYSET) flags &= ~CTM_A_SECOND_TELL_REQUEST;
    }
    if (requesterFailed) {
      rc = E_IO;
      break;
    }
    if (flags & CTM_A_MULTIRELEASE) {
      releaseAllTokens(token, in.req);
      rc = E_OK;
      break;
    }
    if (!(flags & (CTM_A_GIVEUP | CTM_A_EXACT))) {
      rc = stAwaitStable(st, token, &in.ctx->hdr, &in.ctx->nodeChar, in.ctx->ccP, node, &q,
                         in.body, this, static_cast<int>(flags));
      if (rc != E_OK) {
        if (rc == E_IO && !local) rc = E_RESTART;
        break;
      }
    }
    ClientNode* cn = token->clients.clLocate(node);
    if (cn == nullptr) {
      if (want == lmNL) {
        replyExit = true;
        break;
      }
      if ((cn = clientOf(token, node)) == nullptr) {
        rc = E_NOMEM;
        break;
      }
    }
    if (flags & CTM_A_RESET_STATE) {
      cn->state[idx] = 0;
      dropIfUnused(this, token, cn);
      stChangeState(st, this, token, ST_STABLE, -1);
      len = writeObject(out, E_OK, 0);
      break;
    }
    if (want == lmNL) {
      cn->mode[idx] = lmNL;
      dropIfUnused(this, token, cn);
      replyExit = true;
      break;
    }
    if (flags & CTM_A_GIVEUP) {
      // A give-up only lowers what the server granted: a report of more
      // would let a node hold a mode past the holder scan.
      if (!covers(want, cn->mode[idx])) {
        rc = zvcRefuse(in.ctx, "give-up to a mode stronger than the one held");
        break;
      }
      cn->state[idx] = 0;
      cn->mode[idx] = static_cast<uint8_t>(want);
      dropIfUnused(this, token, cn);
      replyMode = want;
      replyExit = true;
      break;
    }
    if (flags & CTM_A_SECOND_TELL_REQUEST) {
      CopysetRevoke* csr = CopysetRevoke::csrNew();
      if (csr == nullptr) {
        rc = E_NOMEM;
        break;
      }
      const int off = (flags & CTM_A_MULTIACQUIRE) ? PrefetchedCopysetOffset : TmRequestBytes;
      const int bodyLen = static_cast<int>(in.ctx->hdr.msg_len);
      int used = 0;
      rc = bodyLen > off ? csr->csrImport(&in.ctx->nodeChar, in.body + off, bodyLen - off, &used)
                         : E_BADMSG;
      for (int e = 0; rc == E_OK && e < csr->csCount; e++)
        if (!tmTokenModeOk(csr->entries[e].mode) || !releaseRowOk(csr->entries[e].releaseRow))
          rc = E_BADMSG;
      if (rc == E_OK) rc = fixClientMode(token, type, csr);
      delete csr;
      if (rc != E_OK) {
        zvcRefuse(in.ctx, "second tell request without a valid copyset", rc);
        break;
      }
      // fixClientMode may have dropped the requester's node.
      if ((cn = clientOf(token, node)) == nullptr) {
        rc = E_NOMEM;
        break;
      }
    }
    if (!(flags & CTM_A_RECOVERY_REQ) && seqNum <= cn->seqNum[idx]) {
      rc = E_STALE_SEQ;
      break;
    }

    // The holder scan.
    Copyset* cs = nullptr;
    int grant = want;
    bool failedHolder = false;
    NodeAddr metanode = NODE_NONE;
    if (!(token->clients.size == 1)) {
      TokenClassLock l(this);
      ClientNodeListTraversal walk(&token->clients);
      while (ClientNode* c = walk.traverseNext()) {
        if (c->nodeId == node) continue;
        const int other = c->mode[idx];
        if (!IsConflict(want, other)) {
          if (covers(want, other)) break;
          continue;
        }
        if (cs == nullptr && (cs = Copyset::csNew()) == nullptr) {
          rc = E_NOMEM;
          break;
        }
        if (recoveringNodes[c->nodeId]) {
          failedHolder = true;
          break;
        }
        bool isMetanode = false;
        const HolderRule r = tmHolderRule(flags, cn->state[idx], want, other, &grant, &isMetanode);
        if (r == HolderRule::Refuse) {
          rc = E_BUSY;
          break;
        }
        if (r == HolderRule::Invalid) {
          rc = E_INVAL;
          break;
        }
        if (isMetanode) metanode = id2NodeAddr(c->nodeId);
        if (r == HolderRule::Add && (rc = cs->csAddClient(c, type)) != E_OK) break;
      }
      if (failedHolder && !local) {
        // Answered once the failed holder's tokens are cleaned up.
        rc = EnqueueMsg(&in.ctx->hdr, &in.ctx->nodeChar, in.ctx->ccP, in.body, &recoveryQueue,
                        nullptr, nullptr);
        if (rc == E_OK) rc = MSG_QUEUED;
      }
    }
    if (rc != E_OK) {
      delete cs;
      if (rc == E_INVAL) zvcRefuse(in.ctx, "both oplock flags, or a metanode holder in nl", rc);
      break;
    }
    if (failedHolder) {
      delete cs;
      token->tUnlock();
      tcLock();
      tcAwaitRecovery();
      if (tcRecoveryState == tcDisabled) {
        tcUnlock();
        token->tLock();
        rc = E_IO;
        break;
      }
      continue;
    }
    if (cs != nullptr && cs->csCount > 0) {
      if (flags & CTM_A_RECOVERY_REQ) {
        delete cs;
        rc = zvcRefuse(in.ctx, "copyset unexpected in recovery", E_INVAL);
        break;
      }
      cn->state[idx] = ST_COPYSET;
      stChangeState(st, this, token, ST_COPYSET, node);
      cs->err = E_COPYSET;
      if (cs->csWireBytes() > TellReplyBytes) {
        char* big = static_cast<char*>(malloc(cs->csWireBytes()));
        if (big == nullptr) {
          delete cs;
          rc = E_NOMEM;
          break;
        }
        *reply = out = big;
      }
      len = cs->csExport(out);
      delete cs;
      break;
    }
    delete cs;
    if (isShareMode(grant)) grant |= cn->mode[idx];
    cn->state[idx] = 0;
    cn->mode[idx] = static_cast<uint8_t>(grant);
    cn->seqNum[idx] = seqNum;
    if (flags & CTM_A_MULTIACQUIRE) {
      ReturnableMultiAcquire rma;
      prefetchRequest pr{};
      if (static_cast<int>(in.ctx->hdr.msg_len) >= PrefetchOffset + TmPrefetchBytes)
        wireGet(prefetchRequestLayout, in.body + PrefetchOffset, in.ctx->nodeChar.swap != 0, &pr);
      getMoreTokens(token, cn, in.req, pr, &rma);
      rma.mode = static_cast<int16_t>(grant);
      len = rma.rmaExport(out);
    } else {
      len = writeObject(out, E_OK, grant, metanode);
    }
    stChangeState(st, this, token, ST_STABLE, -1);
    break;
  }

  if (len == 0) {
    // A node record made for a request that ends without a grant goes again.
    if (ClientNode* c = token->clients.clLocate(node)) dropIfUnused(this, token, c);
    stChangeState(st, this, token, ST_NO_CHANGE, -1);
  }
  if (replyExit) {
    len = writeObject(out, E_OK, replyMode);
    rc = E_OK;
  }
  token->tUnlock();
  {
    TokenClassLock l(this);
    token->tRelease(this);
  }
  __atomic_sub_fetch(&tcThreads, 1, __ATOMIC_ACQ_REL);
  if (len > 0) return len;
  if (rc == MSG_QUEUED) return MSG_QUEUED;
  return writeObject(out, rc, 0);
}

void TokenClass::releaseAllTokens(Token* token, const Request& q) {
  ClientNode* cn = token->clients.clLocate(q.node);
  if (cn == nullptr) return;
  const int row = ctmFlagsRow(q.flags);
  for (int i = 0; i < 6; i++) {
    const ReleasePair& p = releaseTable->kind[row][i];
    if (p.mode == ReleaseKeep || p.type > 7 || p.type >= TmTokTypes) continue;
    // Byte ranges are released by the range server's request path.
    if (p.type == 7) continue;
    releaseSubToken(cn, subTokIndex(p.type), p.mode, 0);
  }
  dropIfUnused(this, token, cn);
}

void TokenClass::getMoreTokens(Token* token, ClientNode* cn, const Request& q,
                               const prefetchRequest& pr, ReturnableMultiAcquire* rma) {
  for (multiEntry& e : rma->entries) e = multiEntry{};
  if (!token->isSuper()) return;
  const int row = ctmFlagsRow(q.flags);
  const int reqIdx = subTokIndex(q.tokenId.tokType);
  for (int i = 0; i < 6; i++) {
    const OptTriple& t = prefetchTable->entry[row][i];
    if (t.preferred == 0 || t.type >= 7) continue;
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
  if (tc == nullptr) return writeObject(*reply, E_NOENT, 0);
  int len;
  if (tc->tcRecoveryState == tcDisabled)
    len = writeObject(*reply, E_RESTART, 0);
  else if (tmIsRangeType(in.req.tokenId.tokType))
    len = writeObject(*reply, E_OPNOTSUPP, 0);
  else
    len = tc->HandleTellRequest(in, reply);
  Domain2TClassRelease(tc);
  return len;
}
