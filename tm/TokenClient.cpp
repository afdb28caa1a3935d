// The whole-object token client: acquire (tell, copyset, revoke
// multicast, second tell), relinquish for a revoke request, multi-acquire
// and multi-release by the domain's tables, and the client statistics.
//
// Lock order: the cached object's mutex, released before the domain's
// class lock is taken; the class lock is held only around reads of the
// domain's server, recovery state and lists, never across a message.

#include "tm/TokenClient.h"
#include "tm/TokenClientCommon.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "cfgmgr/ClusterConfiguration.h"
#include "classes/basic/EnumNames.h"
#include "classes/basic/HiResTime.h"
#include "classes/basic/LogAssert.h"
#include "classes/basic/Trace.h"
#include "classes/zvcomm/MsgTable.h"
#include "classes/zvcomm/RpcContext.h"
#include "lockmgr/BRTree.h"
#include "lockmgr/CacheObj.h"
#include "lockmgr/LkObj.h"
#include "lockmgr/SharedHashTab.h"
#include "stripe/StripeGroup.h"
#include "tasking/threads/Thread.h"
#include "tm/Copyset.h"
#include "tm/RangeTokenClient.h"
#include "tm/Returnables.h"
#include "tm/RevokeReq.h"
#include "tm/TellRequest.h"
#include "tm/TmMsgs.h"
#include "tm/TokenClass.h"

namespace tmclient {

int recoveryState(TokenClass* tc) {
  TokenClassLock l(tc);
  return tc->tcRecoveryState;
}

bool panicked(const CacheObj* obj) {
  return obj->sgP != nullptr && obj->sgP->isPanicked();
}

// The server as noted before an exchange: its id and change counter.
NotedServer noteServer(TokenClass* tc, int16_t node) {
  TokenClassLock l(tc);
  return NotedServer{node, tc->server == node ? tc->tcServerChangeCounter : 0};
}

NotedServer currentServer(TokenClass* tc) {
  TokenClassLock l(tc);
  return NotedServer{tc->server, tc->tcServerChangeCounter};
}

bool serverChanged(TokenClass* tc, const NotedServer& n) {
  TokenClassLock l(tc);
  return tc->server != n.node || tc->tcServerChangeCounter != n.counter;
}

// Waits while the domain recovers; 2 once it is disabled. With pauseFirst
// one wait (a 1-second pause when no recovery runs) comes first, for a
// server that could not be reached.
Errno awaitRecovery(TokenClass* tc, bool pauseFirst) {
  TokenClassLock l(tc);
  if (pauseFirst && tc->tcRecoveryState != tcDisabled) tc->tcAwaitRecovery();
  while (tc->tcRecoveryState == tcRecovering) tc->tcAwaitRecovery();
  return tc->tcRecoveryState == tcDisabled ? E_NOENT : E_OK;
}

bool serverRecovering(TokenClass* tc, int16_t server) {
  TokenClassLock l(tc);
  return tc->tcRecoveryState == tcRecovering && server >= 0 && server < TmMaxNodes &&
         tc->recoveringNodes[server];
}

// The result of one destination's reply slot: the handler's error, or 85
// when the node could not be reached.
// The replier's characteristics; a reply of this node's own handler may
// come without them.
const NodeChar* replier(const ZvcReply& r) {
  static const NodeChar sameNode{};
  return r.replierP != nullptr ? r.replierP : &sameNode;
}

Errno slotResult(const ZvcReply& r) {
  if (r.status == zvc_success || r.status == zvc_handler_error) return r.error;
  return E_RESTART;
}

// The request head that a tell or a revoke carries for this token.
RangeRequest requestFor(TokenClass* tc, CacheObj* obj, const ClientToken* ct, int mode,
                        uint32_t flags, int64_t seq) {
  RangeRequest r{};
  r.req.domain = tc->domainId;
  memcpy(r.req.tokenId.key, obj->key.w, sizeof r.req.tokenId.key);
  r.req.tokenId.tokType = ct->ctType;
  tmSetTokenTypes(&r.req.tokenId);
  r.req.mode = static_cast<int16_t>(mode);
  r.req.node = tc->getnodeid();
  r.req.flags = flags;
  r.req.seqNum = seq;
  return r;
}

}  // namespace tmclient

using namespace tmclient;

namespace {

// Holder answers that end a revoke pass at once.
bool endsPass(Errno e) { return e == E_ACCES || e == E_DATA_SHIPPING || e == E_PYXOLON_LOCK; }

// Domain statistics are counted by threads of many objects at once.
template <class T>
void count(T& c, T by = 1) {
  __atomic_fetch_add(&c, by, __ATOMIC_RELAXED);
}

// The token of type on obj, or null when its class has none.
ClientToken* tokenOfType(CacheObj* obj, int type) {
  if (type <= otNone || type >= objTypeMax || ObjTypeClassTab[type] != obj->objClass())
    return nullptr;
  return ObjTypeIsBRTab[type] ? static_cast<ClientToken*>(obj->brObjP(type))
                              : static_cast<ClientToken*>(obj->lkObjP(type));
}

const OptTriple* prefetchRow(TokenClass* tc, int kind) {
  if (tc->prefetchTable == nullptr || kind < 0 || kind >= OptEntries) return nullptr;
  return tc->prefetchTable->entry[kind];
}

const ReleasePair* releaseRow(TokenClass* tc, int kind) {
  if (tc->releaseTable == nullptr || kind < 0 || kind >= ReleaseKinds) return nullptr;
  return tc->releaseTable->kind[kind];
}

// Ends a token's part in a multi-acquire; a revoke parked for the
// multi-acquire's sequence goes on.
void leaveMultiAcquire(CacheObj* obj, ClientToken* t) {
  if (!(t->ctFlags & CTF_MULTIACQUIRE)) return;
  t->ctFlags &= ~CTF_MULTIACQUIRE;
  if (!ObjTypeIsBRTab[t->ctType]) obj->lkObjP(t->ctType)->LockWakeup();
}

void endMultiAcquire(CacheObj* obj, TokenClass* tc, int kind) {
  obj->clearFlags(CO_TOKEN_CLIENT);
  const OptTriple* row = prefetchRow(tc, kind);
  if (row == nullptr) return;
  for (int i = 0; i < 6; i++) {
    if (row[i].preferred == 0) continue;
    if (ClientToken* t = tokenOfType(obj, row[i].type)) leaveMultiAcquire(obj, t);
  }
}

// Whether a whole-file grant of mode g may join what the byte-range token
// caches: ro only to nothing, xw to nothing or the whole file in ro.
bool wholeFileGrantFits(const ClientRangeToken* crt, int g) {
  const int state = crt->crtGetTreeState();
  if (g == brRO) return state == TREE_NO_BR;
  if (g == brXW) return state == TREE_NO_BR || state == TREE_WHOLE_RO;
  return false;
}

// Marks the tokens of prefetch row kind for a multi-acquire; seqs gets
// each marked token's new sequence number. The byte-range token is marked
// when a whole-file grant of the entry's mode would fit its ranges.
void markMultiAcquire(ClientToken* ct, CacheObj* obj, TokenClass* tc, int kind, int64_t* seqs) {
  count(tc->entryUsed[kind]);
  obj->setFlags(CO_TOKEN_CLIENT);
  const OptTriple* row = prefetchRow(tc, kind);
  for (int i = 0; i < 6; i++) {
    seqs[i] = 0;
    if (row[i].preferred == 0) continue;
    ClientToken* t = tokenOfType(obj, row[i].type);
    if (t == nullptr) continue;
    if (ObjTypeIsBRTab[row[i].type]) {
      if (row[i].type != otBR || t->ctState != CL_STABLE ||
          !wholeFileGrantFits(static_cast<ClientRangeToken*>(t), row[i].preferred))
        continue;
    } else if (t == ct) {
      seqs[i] = ct->ctSeqNum;
      continue;
    } else if (t->ctState != CL_STABLE || UpgradeTest(t->ctMode, row[i].preferred)) {
      continue;
    }
    t->ctFlags |= CTF_MULTIACQUIRE;
    t->ctSeqNum++;
    seqs[i] = t->ctSeqNum;
  }
}

// A mode the server may grant for asked: a whole-object mode, a share
// mode only for a share mode asked, the very mode of an exact request,
// covering what was asked unless the oplock and metanode rules may give
// less.
bool grantFits(int asked, int g, uint32_t flags) {
  if (isShareMode(asked)) return isShareMode(g) && tmTokenModeOk(g) && !UpgradeTest(asked, g);
  if (g < lmNL || g > lmXW) return false;
  if (flags & CTM_A_EXACT) return g == asked;
  if (flags & (CTM_A_OPLOCK_READER | CTM_A_METANODE_ACQUIRE | CTM_A_OPLOCK_WRITER)) return true;
  return !UpgradeTest(asked, g);
}

// A multi-acquire entry's mode: nothing, or a mode of the entry's type.
bool prefetchFits(int type, int g) {
  if (g == lmNL) return true;
  if (type == otSMBOpen) return isShareMode(g) && tmTokenModeOk(g);
  if (type > otNone && type < objTypeMax && ObjTypeIsBRTab[type]) return g == brRO || g == brXW;
  return g > lmNL && g <= lmXW;
}

// The server's grant of an acquire, and a multi-acquire's entries, as the
// modes asked allow; a grant they do not allow is logged and fails it.
Errno checkGrant(TokenClass* tc, int16_t server, int asked, int flags, int g,
                 const ReturnableMultiAcquire* multi) {
  const NodeAddr from = tc->id2NodeAddr(server);
  if (!grantFits(asked, g, static_cast<uint32_t>(flags)))
    return zvcRefuseReply(from, TM_SERVICE, tmMsgTellServer, "grant outside the mode asked", g,
                          E_BADMSG);
  const OptTriple* row = multi != nullptr ? prefetchRow(tc, ctmFlagsRow(flags)) : nullptr;
  for (int i = 0; row != nullptr && i < 6; i++)
    if (!prefetchFits(row[i].type, multi->entries[i].mode))
      return zvcRefuseReply(from, TM_SERVICE, tmMsgTellServer,
                            "multi-acquire grant of no mode of its token", multi->entries[i].mode,
                            E_BADMSG);
  return E_OK;
}

// The whole file cached in mode g, the byte-range entry of a multi-acquire
// answer from server; false when no tree could be had (the later grants are
// then not applied either).
bool applyWholeFileGrant(ClientRangeToken* crt, CacheObj* obj, TokenClass* tc, int16_t server,
                         int kind, int g, const multiEntry& e) {
  if (g == brNL || !(crt->ctFlags & CTF_MULTIACQUIRE) ||
      (obj->cacheObjFlags.load(std::memory_order_relaxed) & CO_BR_HELD))
    return true;
  // A byte-range fetch of this file may have begun while the answer came.
  if (crt->ctState != CL_STABLE || !wholeFileGrantFits(crt, g)) return true;
  if (e.seqNum <= 0) {
    zvcRefuseReply(tc->id2NodeAddr(server), TM_SERVICE, tmMsgTellServer,
                   "multi-acquire byte-range grant without a sequence number",
                   static_cast<int>(e.seqNum), E_BADMSG);
    return true;
  }
  if (crt->crtTreeP == nullptr && (crt->crtTreeP = BRTree::make(1)) == nullptr) return false;
  if (crt->crtTreeP->btInsertRange(0, ByteRangeInf, g, tc->getnodeid(), &tc->ClientRanges) != E_OK)
    return false;
  crtIncPrefetchStats(crt, tc, 0, g, kind);
  return true;
}

// The grants of a multi-acquire answer from server; *granted is this
// token's.
void applyMultiGrants(ClientToken* ct, CacheObj* obj, TokenClass* tc, int16_t server, int kind,
                      int asked, const ReturnableMultiAcquire& multi, int* granted) {
  const OptTriple* row = prefetchRow(tc, kind);
  for (int i = 0; i < 6; i++) {
    if (row[i].preferred == 0) continue;
    const int g = multi.entries[i].mode;
    ClientToken* t = tokenOfType(obj, row[i].type);
    if (t == nullptr) continue;
    if (ObjTypeIsBRTab[row[i].type]) {
      if (row[i].type != otBR) continue;
      if (!applyWholeFileGrant(static_cast<ClientRangeToken*>(t), obj, tc, server, kind, g,
                               multi.entries[i]))
        return;
      continue;
    }
    if (t == ct) {
      if (!UpgradeTest(asked, g) && g != asked) {
        ctIncPrefetchStats(ct, tc, asked, kind);
        *granted = g;
      }
      continue;
    }
    if (!(t->ctFlags & CTF_MULTIACQUIRE)) continue;
    if (!UpgradeTest(t->ctMode, g) && g != t->ctMode) {
      ctIncPrefetchStats(t, tc, 0, kind);
      t->ctMode = static_cast<uint8_t>(g);
      if (row[i].type == otSMBOpen || row[i].type == otSMBOpLk) {
        LkObj* lk = obj->lkObjP(row[i].type);
        lk->status = lkValid;
        lk->effToken = static_cast<uint8_t>(g);
      }
    }
  }
}

// Tells the server only CTM_A_RESET_STATE, after a failed acquire; its
// result.
Errno tellReset(ClientToken* ct, CacheObj* obj, int mode, int16_t* server) {
  obj->objMutex.release();
  int m = mode;
  const Errno rc = ctTellServer(ct, obj, &m, server, nullptr, CTM_A_RESET_STATE, ct->ctSeqNum,
                                nullptr, nullptr, nullptr);
  obj->objMutex.acquire();
  TRACE(TRC_TM, 3, TRC_CT_RESET, static_cast<uint32_t>(rc), static_cast<uint32_t>(mode));
  return rc;
}

void finishAcquire(ClientToken* ct) {
  ct->ctState = CL_STABLE;
  ct->ctTransitionWake();
}

// The relinquish answer's sequence slots of release row kind.
void fillReleaseSeqs(ClientToken* ct, CacheObj* obj, TokenClass* tc, int kind, ReturnableSeq* rs) {
  const ReleasePair* row = releaseRow(tc, kind);
  if (row == nullptr) return;
  for (int i = 0; i < 6; i++) {
    const int type = row[i].type;
    if (type == ct->ctType) {
      rs->seqNum[i] = ct->ctSeqNum;
      continue;
    }
    if (row[i].mode == ReleaseKeep) continue;
    ClientToken* t = tokenOfType(obj, type);
    if (t == nullptr || t == ct) continue;
    if (ObjTypeIsBRTab[type]) {
      const bool ranges = static_cast<ClientRangeToken*>(t)->crtHasRanges();
      // Only nothing cached is known here; a whole-file ro range is the
      // byte-range client's to report.
      if (row[i].mode != lmNL || ranges) continue;
    } else if (t->ctMode != row[i].mode) {
      continue;
    }
    if (t->ctState == CL_ACQUIRING || (t->ctFlags & CTF_MULTIACQUIRE))
      rs->seqNum[i] = t->ctSeqNum - 1;
    else if (t->ctState == CL_STABLE)
      rs->seqNum[i] = t->ctSeqNum;
  }
}

Errno relinquish(ClientToken* ct, CacheObj* obj, int mode, LockModeEnum* gotMode, int flags,
                 RevokeReq* rr) {
  if (mode >= lmLX && !isShareMode(mode)) return E_INVAL;
  if (rr == nullptr) return E_OK;
  TokenClass* tc = obj->get_stcP();
  const int kind = ctmFlagsRow(flags);
  if (tc != nullptr) {
    if (ct->ctFlags & (CTF_PREFETCHED | CTF_PREFETCHED_MODE))
      count(tc->typeRevokesBeforeUse[ct->ctType % TmTokTypes]);
    ctIncRelinquishStats(ct, tc, mode);
  }
  const bool inTell = ct->ctState == CL_ACQUIRING || ct->ctState == CL_COPYSET;
  if (!(flags & CTM_A_BUSY)) {
    if (!inTell) ct->ctState = CL_RELINQUISHING;
    ct->ctMode = static_cast<uint8_t>(mode);
  }
  ReturnableSeq rs;
  rs.retObjType = RETURNABLE_SEQ;
  if (IsConflict(rr->mode, ct->ctMode) &&
      !(rr->flags & (CTM_A_OPLOCK_READER | CTM_A_METANODE_ACQUIRE | CTM_A_OPLOCK_WRITER)))
    rs.err = E_BUSY;
  if (rs.err == E_OK) {
    rs.err = CtSeqAnswer;
    rs.mode = ct->ctMode;
    rs.releaseRow = static_cast<uint8_t>(kind);
    if (tc != nullptr) fillReleaseSeqs(ct, obj, tc, kind, &rs);
  }
  char out[ReturnableSeq::WireBytes];
  const int len = rs.rsExport(out);
  obj->objMutex.release();
  answerRevokeReq(rr, out, len);
  obj->objMutex.acquire();
  if (ct->ctState != CL_ACQUIRING && ct->ctState != CL_COPYSET) ct->ctState = CL_STABLE;
  ct->ctTransitionWake();
  if (gotMode != nullptr) *gotMode = static_cast<LockModeEnum>(mode);
  return E_OK;
}

// Step 10 of an acquire: a copyset pass. Returns true when the server is
// to be told again; else *rc is the acquire's result.
struct AcquireCall {
  ClientToken* ct;
  CacheObj* obj;
  TokenClass* tc;
  int mode;
  int flags;
  int16_t server;
  int passes;
  CopysetRevoke* copyset;
};

bool copysetPass(AcquireCall& a, Errno* rc) {
  ClientToken* ct = a.ct;
  ct->ctState = CL_COPYSET;
  if (a.copyset == nullptr)
    logAssertFailed(2, __FILE__, __LINE__, 0, 0, 0, nullptr, "ClientToken::Acquire no copyset");
  const NotedServer noted = noteServer(a.tc, a.server);
  a.obj->objMutex.release();
  Errno r = ctRevokeFromClients(ct, a.obj, a.mode, a.server, &a.copyset, a.flags);
  a.obj->objMutex.acquire();
  // A holder short of memory kept its token: the copyset says so, and the
  // pass is made again.
  if (r != E_OK && r != E_AGAIN) {
    a.flags &= ~CTM_A_SECOND_TELL_REQUEST;
    if (r == E_REVOKE_PENDING) r = E_OK;
  }
  if (serverChanged(a.tc, noted)) {
    ctIncSeqNumAll(ct, a.obj, nullptr, a.flags);
    ct->ctState = CL_ACQUIRING;
    delete a.copyset;
    a.copyset = nullptr;
    a.flags &= ~CTM_A_SECOND_TELL_REQUEST;
    a.server = currentServer(a.tc).node;
    return true;
  }
  const bool disabled = recoveryState(a.tc) == tcDisabled;
  if (r == E_OK || r == E_AGAIN || (r == E_IO && !disabled)) {
    if (++a.passes > CtPassesWithoutPause) {
      a.obj->objMutex.release();
      tokenClientTransport.pause(WaitTokenAcquirePause, "ClientToken::Acquire pause 1 sec");
      a.obj->objMutex.acquire();
    }
    return true;
  }
  delete a.copyset;
  a.copyset = nullptr;
  if (disabled) {
    r = E_IO;
  } else if (Errno reset = tellReset(ct, a.obj, a.mode, &a.server)) {
    r = reset;
  }
  finishAcquire(ct);
  *rc = r;
  return false;
}

Errno acquire(ClientToken* ct, CacheObj* obj, int mode, LockModeEnum* gotMode, int flags) {
  TokenClass* tc = obj->get_stcP();
  const int kind = ctmFlagsRow(flags);
  bool upgrade = UpgradeTest(mode, ct->ctMode) != 0;
  if ((flags & CTM_A_EXACT) && mode != ct->ctMode) upgrade = true;
  if (tc == nullptr) return E_NOENT;
  int64_t seqs[6] = {};
  if (flags & CTM_A_MULTIACQUIRE) {
    if ((obj->cacheObjFlags.load(std::memory_order_relaxed) & CO_TOKEN_CLIENT) || !upgrade ||
        prefetchRow(tc, kind) == nullptr)
      flags &= ~CTM_A_MULTIACQUIRE;
    else
      markMultiAcquire(ct, obj, tc, kind, seqs);
  }
  if (!(flags & CTM_A_MULTIACQUIRE)) ct->ctFlags &= ~CTF_MULTIACQUIRE;
  count(tc->acquires);
  TRACE(TRC_TM, 3, TRC_CT_ACQUIRE, static_cast<uint32_t>(mode), static_cast<uint32_t>(flags),
        ct->ctMode, ct->ctState);
  TraceAcquireFlags(flags);

  Errno rc = E_OK;
  int granted = mode;
  ReturnableMultiAcquire multi;
  if (panicked(obj) && !((flags & CTM_A_EXACT) && mode == lmNL)) {
    rc = E_PANIC;
  } else if (ct->ctState != CL_STABLE) {
    rc = E_BUSY;
  } else if (!upgrade) {
    ctIncUseStats(ct, tc, mode);
    obj->lkObjP(ct->ctType)->waitForTokenRevoke();
    if ((flags & CTM_A_METANODE_ACQUIRE) && ctMetanodeGranted != nullptr)
      ctMetanodeGranted(obj, mode, NODE_NONE);
    ct->ctTransitionWake();
    if (gotMode != nullptr) *gotMode = static_cast<LockModeEnum>(mode);
  } else {
    if (flags & CTM_A_EXACT) {
      ct->ctMode = static_cast<uint8_t>(mode);
      ctIncRelinquishStats(ct, tc, mode);
    } else {
      ct->ctFlags &= ~(CTF_PREFETCHED | CTF_PREFETCHED_MODE);
    }
    ct->ctSeqNum++;
    ct->ctState = CL_ACQUIRING;
    if ((flags & CTM_A_MULTIACQUIRE) &&
        (obj->cacheObjFlags.load(std::memory_order_relaxed) & CO_BR_HELD)) {
      flags |= CTM_A_BR_DELETE_OLD_BR;
      obj->clearFlags(CO_BR_HELD);
    }
    AcquireCall a{ct, obj, tc, mode, flags, currentServer(tc).node, 0, nullptr};
    for (;;) {
      ReturnableObject answer;
      int m = mode;
      obj->objMutex.release();
      rc = ctTellServer(ct, obj, &m, &a.server, &a.copyset, a.flags, ct->ctSeqNum, &multi,
                        &answer, (a.flags & CTM_A_MULTIACQUIRE) ? seqs : nullptr);
      a.flags |= CTM_A_SECOND_TELL_REQUEST;
      obj->objMutex.acquire();
      if (rc == E_COPYSET) {
        if (copysetPass(a, &rc)) continue;
        break;
      }
      const bool multiAnswer = rc == E_OK && answer.retObjType == RETURNABLE_MULTIACQUIRE &&
                               (a.flags & CTM_A_MULTIACQUIRE);
      if (rc == E_OK)
        rc = checkGrant(tc, a.server, mode, a.flags, m, multiAnswer ? &multi : nullptr);
      if (rc == E_OK) {
        obj->lkObjP(ct->ctType)->waitForTokenRevoke();
        ct->ctState = CL_STABLE;
        granted = m;
        if (multiAnswer)
          applyMultiGrants(ct, obj, tc, a.server, kind, mode, multi, &granted);
        ct->ctMode = static_cast<uint8_t>(granted);
        if ((a.flags & CTM_A_METANODE_ACQUIRE) && ctMetanodeGranted != nullptr)
          ctMetanodeGranted(obj, granted, answer.node);
        ct->ctTransitionWake();
        if (gotMode != nullptr) *gotMode = static_cast<LockModeEnum>(granted);
        break;
      }
      if (rc != E_NOENT) tellReset(ct, obj, mode, &a.server);
      if ((flags & CTM_A_EXACT) && mode == lmNL) {
        // Giving a token up succeeds here even when the server is gone:
        // the server's recovery forgets this node's mode.
        ctIncRelinquishStats(ct, tc, mode);
        ct->ctMode = lmNL;
        if (gotMode != nullptr) *gotMode = lmNL;
        rc = E_OK;
      }
      finishAcquire(ct);
      break;
    }
    delete a.copyset;
    flags = a.flags;
  }
  if (flags & CTM_A_MULTIACQUIRE) endMultiAcquire(obj, tc, kind);
  return rc;
}

// Refreshes the request for a new sequence number: ctIncSeqNumAll under
// the object's mutex, then the numbers into the request.
void renewSeq(ClientToken* ct, CacheObj* obj, RangeRequest* r, int64_t* seqNums) {
  ThMutexHolder h(&obj->objMutex);
  if (ct->ctState == CL_COPYSET) ct->ctState = CL_ACQUIRING;
  ctIncSeqNumAll(ct, obj, seqNums, static_cast<int>(r->req.flags));
  r->req.seqNum = ct->ctSeqNum;
}

// The body of a tell: the request, the sequence array with a
// multi-acquire, the copyset behind a second tell.
struct TellBody {
  std::unique_ptr<char[]> buf;
  int len = 0;
  int headLen = 0;
};

Errno buildTell(const RangeRequest& r, const int64_t* seqNums, const CopysetRevoke* csr,
                TellBody* b) {
  const bool multi = (r.req.flags & CTM_A_MULTIACQUIRE) && seqNums != nullptr;
  b->headLen = TmRequestBytes + (multi ? TmPrefetchBytes : 0);
  const bool withCopyset = csr != nullptr && (r.req.flags & CTM_A_SECOND_TELL_REQUEST);
  const int total = b->headLen + (withCopyset ? csr->csrWireBytes() : 0);
  b->buf.reset(new (std::nothrow) char[total]);
  if (!b->buf) return E_RESTART;
  b->len = total;
  if (withCopyset) csr->csrExport(b->buf.get() + b->headLen);
  return E_OK;
}

void writeHead(const RangeRequest& r, const int64_t* seqNums, TellBody* b) {
  wirePut(RequestLayout, &r.req, b->buf.get());
  if (b->headLen > TmRequestBytes) {
    prefetchRequest pr{};
    for (int i = 0; i < 6; i++) pr.seqNum[i] = seqNums[i];
    wirePut(prefetchRequestLayout, &pr, b->buf.get() + TmRequestBytes);
  }
}

// Renewing a request after a server change: a new sequence number, no
// copyset, the current server noted.
void renewRequest(ClientToken* ct, CacheObj* obj, TokenClass* tc, RangeRequest* r,
                  int64_t* seqNums, TellBody* b, NotedServer* noted, int16_t* serverNode) {
  renewSeq(ct, obj, r, seqNums);
  r->req.flags &= ~CTM_A_SECOND_TELL_REQUEST;
  b->len = b->headLen;
  *noted = currentServer(tc);
  *serverNode = noted->node;
}

}  // namespace

TokenClientTransport tokenClientTransport{};
void (*ctMetanodeGranted)(CacheObj* obj, int granted, NodeAddr metanode) = nullptr;

namespace {

NodeDirectory* clusterFor(TokenClass* tc) {
  ClusterConfiguration* cc = tc->getClusterCfgP();
  return cc;
}

void daemonSend(TokenClass* tc, uint8_t type, int n, NodeAddr* dests, ZvcReply* replies,
                char* body, int len) {
  zvcSendVa(clusterFor(tc), zvcServiceVersion(TM_SERVICE, TM_VERSION), type, n, dests, replies,
            nullptr, len, body, -1);
}

void daemonReply(RpcContext* ctx, const char* data, int len) {
  zvcSendReplyVa(ctx, nullptr, len, data, -1);
}

void daemonPause(int reason, const char* text) { Thread::delayFor(HiResTime(1, 0), reason, text); }

Errno callAcquire(ClientToken* ct, CacheObj* obj, LockModeEnum mode, LockModeEnum* gotMode,
                  int flags, void* rr) {
  return ctAcquire(ct, obj, mode, gotMode, flags, rr);
}

// A released file's byte ranges go back to the server: no revoke of them
// is needed later. The object's mutex held.
Errno rangeGiveUp(ClientRangeToken* crt, CacheObj* obj, ByteRange range) {
  return crtAcquire(crt, obj, brNL, nullptr, CTM_A_EXACT, range, range, nullptr, nullptr, 0, nullptr);
}

void rangeUse(ClientRangeToken* crt, CacheObj* obj, int mode) {
  if (TokenClass* tc = obj != nullptr ? obj->get_stcP() : nullptr)
    crtIncUseStats(crt, tc, mode);
  else
    crtNoteUse(crt, mode);
}

}  // namespace

const TokenClientTransport tokenClientDaemonTransport{daemonSend, daemonReply, daemonPause};

void tokenClientInstall() {
  tokenClientTransport = tokenClientDaemonTransport;
  tokenClientCalls.ctAcquire = callAcquire;
  tokenClientCalls.ctReleaseTokens = ctReleaseTokens;
  tokenClientCalls.crtUse = rangeUse;
  tokenClientCalls.crtGiveUp = rangeGiveUp;
}

Errno ctAcquire(ClientToken* ct, CacheObj* obj, LockModeEnum mode, LockModeEnum* gotMode,
                int flags, void* rr) {
  if (flags & CTM_A_RELINQUISH)
    return relinquish(ct, obj, mode, gotMode, flags, static_cast<RevokeReq*>(rr));
  return acquire(ct, obj, mode, gotMode, flags);
}

namespace {

// One tell on its way to the token server: the request and its body, the
// server it goes to, and whether it is renewed before it is sent again.
struct TellExchange {
  TellExchange(TokenClass* t, ClientToken* c, CacheObj* o, int16_t* node, int64_t* seqs)
      : tc(t), ct(c), obj(o), serverNode(node), seqNums(seqs) {}
  TokenClass* tc;
  ClientToken* ct;
  CacheObj* obj;
  int16_t* serverNode;
  int64_t* seqNums;
  RangeRequest r{};
  TellBody body;
  NotedServer noted{};
  bool renew = false;
};

// Where one turn of a tell leaves it: sent again, answered by the server
// (its reply to read), or done with its result.
enum class TellTurn : uint8_t { Again, Answered, Done };

// Sends the tell once. A server in recovery or one that answered 85 has it
// sent again once recovery is over (renewed when the server changed).
TellTurn sendTellOnce(TellExchange& x, ZvcReply* reply, NodeAddr* dest, Errno* rc) {
  if (x.renew) renewRequest(x.ct, x.obj, x.tc, &x.r, x.seqNums, &x.body, &x.noted, x.serverNode);
  x.renew = false;
  writeHead(x.r, x.seqNums, &x.body);
  count(x.tc->nTellServers);
  *dest = x.tc->id2NodeAddr(x.noted.node);
  if (x.noted.node < 0 || x.tc->addr2NodeId(*dest) < 0) {
    reply->status = zvc_node_failed;
  } else {
    tokenClientTransport.send(x.tc, tmMsgTellServer, 1, dest, reply, x.body.buf.get(),
                              x.body.len);
  }
  *rc = slotResult(*reply);
  if (*rc != E_OK && *rc != E_RESTART) return TellTurn::Done;
  if (*rc == E_OK && !serverRecovering(x.tc, x.noted.node)) return TellTurn::Answered;
  if (awaitRecovery(x.tc, *rc == E_RESTART) != E_OK) {
    *rc = E_NOENT;
    return TellTurn::Done;
  }
  x.renew = serverChanged(x.tc, x.noted);
  return TellTurn::Again;
}

// The server's answer: a grant (with a multi-acquire's), a copyset to
// revoke from, or a refusal that has the tell sent again; an answer from a
// server that has changed meanwhile is asked of the new one.
TellTurn takeTellAnswer(TellExchange& x, const ZvcReply& reply, NodeAddr dest, int* mode,
                        CopysetRevoke** copyset, ReturnableMultiAcquire* multi,
                        ReturnableObject* result, Errno* rc) {
  ReturnableObject ro;
  int used = 0;
  const NodeChar* nc = replier(reply);
  if (ro.roImport(nc, reply.replyP, reply.replyLen, &used) != E_OK) {
    *rc = zvcRefuseReply(dest, TM_SERVICE, tmMsgTellServer, "reply shorter than a result code",
                         reply.replyLen, E_BADMSG);
    return TellTurn::Done;
  }
  *rc = ro.err;
  if (*rc == E_RESTART) {
    if (awaitRecovery(x.tc, true) != E_OK) {
      *rc = E_NOENT;
      return TellTurn::Done;
    }
    if (serverChanged(x.tc, x.noted)) {
      x.renew = true;
    } else {
      renewSeq(x.ct, x.obj, &x.r, x.seqNums);
    }
    return TellTurn::Again;
  }
  if (*rc == E_STALE_SEQ) {
    renewSeq(x.ct, x.obj, &x.r, x.seqNums);
    return TellTurn::Again;
  }
  // Not the server (yet), or a server short of memory or queue room for
  // this node: asked again after a pause.
  if (*rc == E_NOT_TOKEN_SERVER || *rc == E_AGAIN) {
    if (serverChanged(x.tc, x.noted)) {
      x.renew = true;
    } else {
      tokenClientTransport.pause(WaitTokenTellPause, "ClientToken::TellServer pause 1 sec");
    }
    return TellTurn::Again;
  }
  if (*rc == E_COPYSET) {
    CopysetRevoke* csr = copyset != nullptr ? CopysetRevoke::csrNew() : nullptr;
    if (csr == nullptr) {
      *rc = E_NOMEM;
      return TellTurn::Done;
    }
    if (csr->csrImportCopyset(nc, reply.replyP, reply.replyLen, &used) != E_OK) {
      delete csr;
      *rc = zvcRefuseReply(dest, TM_SERVICE, tmMsgTellServer, "copyset past its reply",
                           reply.replyLen, E_BADMSG);
      return TellTurn::Done;
    }
    *copyset = csr;
  } else if (*rc == E_OK) {
    *mode = ro.mode;
    if (ro.retObjType == RETURNABLE_MULTIACQUIRE && multi != nullptr &&
        multi->rmaImport(nc, reply.replyP, reply.replyLen, &used) != E_OK) {
      *rc = zvcRefuseReply(dest, TM_SERVICE, tmMsgTellServer, "multi-acquire grant past its reply",
                           reply.replyLen, E_BADMSG);
      return TellTurn::Done;
    }
  }
  if (result != nullptr) *result = ro;
  if (!serverChanged(x.tc, x.noted)) return TellTurn::Done;
  if (copyset != nullptr) {
    delete *copyset;
    *copyset = nullptr;
  }
  x.renew = true;
  return TellTurn::Again;
}

void dropCopyset(CopysetRevoke** copyset) {
  if (copyset == nullptr) return;
  delete *copyset;
  *copyset = nullptr;
}

}  // namespace

Errno ctTellServer(ClientToken* ct, CacheObj* obj, int* mode, int16_t* serverNode,
                   CopysetRevoke** copyset, int flags, int64_t seq, ReturnableMultiAcquire* multi,
                   ReturnableObject* result, int64_t* seqNums) {
  TokenClass* tc = obj->get_stcP();
  if (tc == nullptr) return E_NOENT;
  TellExchange x(tc, ct, obj, serverNode, seqNums);
  x.noted = noteServer(tc, *serverNode);
  {
    TokenClassLock l(tc);
    if (tc->tcRecoveryState == tcRecovering && (tc->tcFlags & 1) && (flags & CTM_A_MULTIRELEASE)) {
      dropCopyset(copyset);
      return E_OK;
    }
  }
  x.r = requestFor(tc, obj, ct, *mode, static_cast<uint32_t>(flags), seq);
  const Errno built = buildTell(x.r, seqNums, copyset != nullptr ? *copyset : nullptr, &x.body);
  dropCopyset(copyset);
  if (built != E_OK) return built;
  if (serverRecovering(tc, x.noted.node)) {
    if (awaitRecovery(tc, false) != E_OK) return E_NOENT;
    x.renew = serverChanged(tc, x.noted);
  }
  for (;;) {
    ZvcReply reply;
    NodeAddr dest;
    Errno rc = E_OK;
    const TellTurn sent = sendTellOnce(x, &reply, &dest, &rc);
    std::unique_ptr<char, decltype(&free)> data(reply.replyP, free);
    if (sent == TellTurn::Done) return rc;
    if (sent == TellTurn::Answered &&
        takeTellAnswer(x, reply, dest, mode, copyset, multi, result, &rc) == TellTurn::Done)
      return rc;
  }
}

Errno ctRevokeFromClients(ClientToken* ct, CacheObj* obj, int mode, int16_t serverNode,
                          CopysetRevoke** copyset, int flags) {
  CopysetRevoke* cs = *copyset;
  if (cs == nullptr || cs->csCount <= 0)
    logAssertFailed(2, __FILE__, __LINE__, 0, 0, 0, nullptr, "ctRevokeFromClients empty copyset");
  TokenClass* tc = obj->get_stcP();
  if (tc == nullptr) return E_NOENT;
  const NotedServer noted = noteServer(tc, serverNode);
  const int n = cs->csCount;
  RangeRequest r = requestFor(tc, obj, ct, mode, static_cast<uint32_t>(flags), 0);
  r.req.nRevokes = n;
  const int len = TmRequestBytes + n * TmRevokeEntryBytes;
  std::unique_ptr<char[]> body(new (std::nothrow) char[len]);
  std::unique_ptr<NodeAddr[]> dests(new (std::nothrow) NodeAddr[n]);
  std::unique_ptr<ZvcReply[]> replies(new (std::nothrow) ZvcReply[n]);
  if (!body || !dests || !replies) return E_BUSY;
  wirePut(RequestLayout, &r.req, body.get());
  for (int i = 0; i < n; i++) {
    const CopysetRevokeEntry& e = cs->entries[i];
    revokeEntry re{};
    re.node = e.node < 0 ? TmNoNode : e.node;
    re.mode = e.mode;
    re.seqNum = e.seqNum[0];
    wirePut(revokeEntryLayout, &re, body.get() + TmRequestBytes + i * TmRevokeEntryBytes);
    dests[i] = e.node < 0 ? NodeAddr(NODE_NONE) : tc->id2NodeAddr(e.node);
  }
  tokenClientTransport.send(tc, tmMsgRevoke, n, dests.get(), replies.get(), body.get(), len);
  struct FreeReplies {
    int n;
    ZvcReply* r;
    ~FreeReplies() { zvcFreeReplyData(n, r); }
  } freeReplies{n, replies.get()};

  bool failed = false;
  for (int i = 0; i < n; i++) failed |= replies[i].status == zvc_node_failed;
  if (failed && awaitRecovery(tc, false) != E_OK) return E_NOENT;
  if (serverChanged(tc, noted)) return E_OK;

  Errno rc = E_OK;
  bool busy = false, again = false, saw708 = false;
  for (int i = 0; i < n; i++) {
    CopysetRevokeEntry& e = cs->entries[i];
    const ZvcReply& rep = replies[i];
    Errno answer = E_NODE_FAILED;
    if (rep.status == zvc_success || rep.status == zvc_handler_error) answer = rep.error;
    if (answer == E_OK && rep.replyLen > 0) {
      const NodeChar* nc = replier(rep);
      ReturnableSeq rs;
      int used = 0;
      if (rs.roImport(nc, rep.replyP, rep.replyLen, &used) != E_OK) {
        answer = zvcRefuseReply(dests[i], TM_SERVICE, tmMsgRevoke, "reply shorter than a result code",
                                rep.replyLen, E_BADMSG);
      } else if (rs.err == CtSeqAnswer &&
                 rs.rsImport(nc, rep.replyP, rep.replyLen, &used) == E_OK &&
                 rs.retObjType == RETURNABLE_SEQ && used == ReturnableSeq::WireBytes) {
        e.mode = static_cast<uint8_t>(rs.mode);
        e.releaseRow = rs.releaseRow;
        for (int k = 0; k < 6; k++) e.seqNum[k] = rs.seqNum[k];
        TRACE(TRC_TM, 4, TRC_CT_REVOKE_ANSWER, static_cast<uint32_t>(e.node), e.mode);
        rc = E_OK;
        continue;
      } else {
        answer = rs.err == CtSeqAnswer ? Errno(E_BADMSG) : rs.err;
      }
    }
    e.releaseRow = 0;
    for (int64_t& s : e.seqNum) s = 0;
    TRACE(TRC_TM, 4, TRC_CT_REVOKE_ANSWER, static_cast<uint32_t>(e.node),
          static_cast<uint32_t>(answer));
    switch (answer) {
      case E_OK:
      case E_RESTART:
      case E_NODE_FAILED:
        rc = E_OK;
        break;
      case E_NOENT:
        e.mode = lmNL;
        rc = E_OK;
        break;
      case E_BUSY:
        busy = true;
        rc = E_OK;
        break;
      case E_AGAIN:
        again = true;
        rc = E_OK;
        break;
      case E_SHARE_CONFLICT:
        saw708 = true;
        rc = E_OK;
        break;
      default:
        if (endsPass(answer)) return answer;
        rc = answer;
        break;
    }
  }
  if (rc == E_OK && busy) rc = E_BUSY;
  if (rc == E_OK && again) rc = E_AGAIN;
  if (saw708) rc = E_SHARE_CONFLICT;
  return rc;
}

Errno ctReleaseTokens(ClientToken* ct, CacheObj* obj, int kind, unsigned tell) {
  TokenClass* tc = obj->get_stcP();
  const ReleasePair* row = tc != nullptr ? releaseRow(tc, kind) : nullptr;
  if (row == nullptr) return E_OK;
  for (int i = 0; i < 6; i++) {
    const int type = row[i].type;
    const int target = row[i].mode;
    if (target == ReleaseKeep) continue;
    ClientToken* t = tokenOfType(obj, type);
    if (t == nullptr) continue;
    if (ObjTypeIsBRTab[type]) {
      // The BR ranges go down with the server's release slot; the fcntl
      // ranges are the record locks' to give back.
      auto* crt = static_cast<ClientRangeToken*>(t);
      if (type == otBR && tell && crt->ctState == CL_STABLE && crt->crtTreeP != nullptr &&
          target <= 2)
        BRTree::btDowngradeRange(crt->crtTreeP, 0, ByteRangeInf, target, tc->getnodeid(),
                                 &tc->ClientRanges);
      continue;
    }
    if (t->ctState != CL_STABLE || (t->ctFlags & CTF_MULTIACQUIRE)) continue;
    t->ctMode = static_cast<uint8_t>(target);
    ctIncRelinquishStats(t, tc, target);
  }
  if (tell) {
    int16_t server = currentServer(tc).node;
    int m = lmNL;
    obj->objMutex.release();
    ctTellServer(ct, obj, &m, &server, nullptr, kind << 24 | CTM_A_MULTIRELEASE, 0, nullptr,
                 nullptr, nullptr);
    obj->objMutex.acquire();
    obj->clearFlags(CO_BR_HELD);
  }
  return E_OK;
}

void ctIncSeqNumAll(ClientToken* ct, CacheObj* obj, int64_t* seqs, int flags) {
  if ((flags & CTM_A_MULTIACQUIRE) && seqs != nullptr) {
    TokenClass* tc = obj->get_stcP();
    const OptTriple* row = tc != nullptr ? prefetchRow(tc, ctmFlagsRow(flags)) : nullptr;
    for (int i = 0; row != nullptr && i < 6; i++) {
      if (ClientToken* t = tokenOfType(obj, row[i].type)) leaveMultiAcquire(obj, t);
      seqs[i] = 0;
    }
  }
  ct->ctSeqNum++;
  if (!ObjTypeIsBRTab[ct->ctType]) obj->lkObjP(ct->ctType)->LockWakeup();
}

void ctIncPrefetchStats(ClientToken* ct, TokenClass* tc, int, int kind) {
  count(tc->totalPrefetches);
  count(tc->typePrefetches[ct->ctType % TmTokTypes]);
  if (kind >= 0 && kind < OptEntries) count(tc->entryItemsCached[kind]);
  ct->ctFlags |= CTF_PREFETCHED | CTF_PREFETCHED_MODE;
}

void ctIncUseStats(ClientToken* ct, TokenClass* tc, int mode) {
  if (ct->ctFlags & CTF_PREFETCHED) {
    count(tc->totalHits);
    count(tc->typeHits[ct->ctType % TmTokTypes]);
    ct->ctFlags &= ~CTF_PREFETCHED;
  }
  if (mode == ct->ctMode) ct->ctFlags &= ~CTF_PREFETCHED_MODE;
}

void ctIncRelinquishStats(ClientToken* ct, TokenClass*, int) {
  ct->ctFlags &= ~(CTF_PREFETCHED | CTF_PREFETCHED_MODE);
}

void TraceAcquireFlags(int flags) {
  if (!traceOn(TRC_TM, 3)) return;
  char line[128];
  int at = 0;
  line[0] = '\0';
  for (const AcqFlagName& f : AcqFlagNameTable) {
    if (!(flags & f.bit)) continue;
    const int n = snprintf(line + at, sizeof line - at, "%s%s", at == 0 ? "" : " ", f.name);
    if (n > 0) at += n;
    if (at > 69) {
      _XTrace(TRC_CT_FLAGS, "%s", line);
      at = 0;
      line[0] = '\0';
    }
  }
  if (at > 0) _XTrace(TRC_CT_FLAGS, "%s", line);
}
