// The byte-range token client: acquire (tell, copyset, revokes, second
// tell), the give-up for a revoke request and the voluntary give-up.
//
// Lock order: the cached object's mutex, released before the domain's class
// lock is taken and around every message.

#include "tm/TokenMemory.h"
#include "tm/RangeTokenClient.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "classes/basic/LogAssert.h"
#include "classes/basic/Trace.h"
#include "classes/zvcomm/MsgTable.h"
#include "lockmgr/BRSubpools.h"
#include "lockmgr/BRTree.h"
#include "lockmgr/CacheObj.h"
#include "tasking/config/ConfigKeys.h"
#include "tm/Copyset.h"
#include "tm/Returnables.h"
#include "tm/RevokeReq.h"
#include "tm/TokenClass.h"
#include "tm/TokenClient.h"
#include "tm/TokenClientCommon.h"

using namespace tmclient;

// These three hooks may stay null: the calls below test the pointer first, so the token client
// also works where no other layer has set them.
void (*crtLockWakeup)(CacheObj* obj) = nullptr;
void (*crtFcntlRevokeSent)(const void* extra, int extraLen, NodeAddr dest) = nullptr;
void (*crtFcntlReclaim)(CacheObj* obj, ByteRange keep) = nullptr;

namespace {

// crtTellServer refuses a longer reply before anything in it is imported; one of exactly this
// length still passes.
constexpr int ReplyMaxBytes = 131136;

// Relaxed order is enough because the counters order no other data. The add must still be atomic:
// callers hold the mutex of their own object, and objects of one token class share these counters.
template <class T>
void count(T& c) {
  __atomic_fetch_add(&c, 1, __ATOMIC_RELAXED);
}

// Equal ranges contain each other. crtTellServer uses it both ways round to place a grant between
// the required and the desired range.
bool contains(ByteRange outer, ByteRange inner) {
  return outer.start <= inner.start && inner.end <= outer.end;
}

// The casts keep all 64 bits, so an end above the signed maximum travels as a negative number and
// rangeOf restores it.
ByteRangeData wireRange(ByteRange r) {
  return ByteRangeData{static_cast<int64_t>(r.start), static_cast<int64_t>(r.end)};
}

ByteRange rangeOf(const ByteRangeData& d) {
  return ByteRange{static_cast<uint64_t>(d.start), static_cast<uint64_t>(d.end)};
}

void wake(ClientRangeToken* crt) { crt->ctTransitionWake(); }

// A holder that kept its ranges for now (short of memory, or its local
// locks out of reach) answers 11: the other holders' answers still count,
// and the pass is made again.
bool keptForNow(Errno answer) { return answer == E_AGAIN; }

// An acquire releases the object's mutex around its messages, so a revoke can be served in the
// middle of one. Its state must survive that: setting CL_STABLE here would let a waiter start a
// second acquire on the same token.
void settle(ClientRangeToken* crt) {
  if (crt->ctState != CL_ACQUIRING && crt->ctState != CL_COPYSET) crt->ctState = CL_STABLE;
  wake(crt);
}

RangeRequest rangeRequestFor(TokenClass* tc, CacheObj* obj, ClientRangeToken* crt, int mode,
                             int flags, int64_t seq, ByteRange required, ByteRange desired) {
  RangeRequest r = requestFor(tc, obj, crt, mode, static_cast<uint32_t>(flags), seq);
  r.required = wireRange(required);
  r.desired = wireRange(desired);
  return r;
}

// Tells the server only CTM_A_RESET_STATE after a failed acquire.
void tellReset(ClientRangeToken* crt, CacheObj* obj, ByteRange required, ByteRange desired,
               int16_t* server) {
  // Copied while the mutex is still held; once it is released, another thread may raise the
  // number.
  const int64_t seqNum = crt->ctSeqNum;
  obj->objMutex.release();
  char m = 0;
  // The result is dropped because the caller already has the error it will return. The mode goes
  // into a throwaway, and no range or copyset is taken back.
  crtTellServer(crt, obj, &m, required, desired, nullptr, server, nullptr, CTM_A_RESET_STATE,
                seqNum);
  obj->objMutex.acquire();
}

// Made on first use. Null means the tree could not be made, and both callers turn that into
// E_NOMEM.
BRTree* treeOf(ClientRangeToken* crt) {
  if (crt->crtTreeP == nullptr) crt->crtTreeP = BRTree::make(1);
  return crt->crtTreeP;
}

// The give-up for a revoke request rr (CTM_A_RELINQUISH).
Errno relinquish(ClientRangeToken* crt, CacheObj* obj, TokenClass* tc, int mode, int flags,
                 ByteRange range, RevokeReq* rr) {
  crtIncRelinquishStats(crt, tc, mode);
  if (crt->ctState != CL_ACQUIRING && crt->ctState != CL_COPYSET) crt->ctState = CL_RELINQUISHING;
  // Both values change before they are used, so the tree, the server and the requester are all
  // told of the whole range at mode 0, whatever range the revoke named.
  if (flags & CTM_A_BR_DELETE_OLD_BR) {
    range = zero2infinity;
    mode = 0;
  }
  const int16_t me = tc->getnodeid();
  // The local ranges go down first, under the mutex, so that by the time the server or the
  // requester hears of the give-up this node no longer counts on them.
  if (crt->crtTreeP != nullptr)
    BRTree::btDowngradeRange(crt->crtTreeP, range.start, range.end, mode, me, &tc->ClientRanges);
  Errno rc = E_OK;
  // Two ways to report the give-up. Here this node tells the server itself and a requester gets a
  // bare result code; otherwise the requester gets the range, mode and sequence number below and
  // passes them on in its second tell.
  if ((flags & CTM_A_DONT_MULTICAST) || rr == nullptr) {
    int16_t server = currentServer(tc).node;
    char m = static_cast<char>(mode);
    const int64_t seqNum = crt->ctSeqNum;
    obj->objMutex.release();
    rc = crtTellServer(crt, obj, &m, range, range, nullptr, &server, nullptr, CTM_A_GIVEUP,
                       seqNum);
    obj->objMutex.acquire();
  }
  // The ranges stay lowered although the server was not told; the requester gets the error as its
  // answer.
  if (rc != E_OK) {
    if (rr != nullptr) {
      obj->objMutex.release();
      // Short of memory the requester revokes again.
      replyRevokeReq(rr, rc == E_NOMEM ? E_AGAIN : rc);
      obj->objMutex.acquire();
    }
    settle(crt);
    return rc;
  }
  if (crt->ctState != CL_ACQUIRING && crt->ctState != CL_COPYSET) crt->ctState = CL_STABLE;
  if (rr != nullptr) {
    // Read under the object's mutex: a lock's fetch raises it.
    const int64_t seqNum = crt->ctSeqNum;
    obj->objMutex.release();
    if (flags & CTM_A_DONT_MULTICAST) {
      replyRevokeReq(rr, E_OK);
    } else {
      ReturnableRangeRevoke a;
      // This code, not E_OK, marks the reply as one that carries a range; takeAnswer stores range,
      // mode and sequence number in the copyset entry only when it sees it.
      a.err = CrtRangeAnswer;
      a.mode = static_cast<int16_t>(mode);
      a.retObjType = RETURNABLE_RANGE_REVOKE;
      a.range = wireRange(range);
      a.seqNum = seqNum;
      char out[ReturnableRangeRevoke::WireBytes];
      answerRevokeReq(rr, out, a.rrrExport(out));
    }
    obj->objMutex.acquire();
  }
  wake(crt);
  return E_OK;
}

// The voluntary give-up (CTM_A_EXACT).
Errno giveUp(ClientRangeToken* crt, CacheObj* obj, TokenClass* tc, int mode, int flags,
             ByteRange required, ByteRange desired, ByteRange* granted) {
  crtIncRelinquishStats(crt, tc, mode);
  // Without a tree, or when the downgrade returns -2, the give-up ends in success and no message
  // is sent.
  if (crt->crtTreeP == nullptr ||
      BRTree::btDowngradeRange(crt->crtTreeP, required.start, required.end, mode,
                               tc->getnodeid(), &tc->ClientRanges) == -2)
    return E_OK;
  // Holds back acquires that wait for CL_STABLE while the mutex is released for the message.
  crt->ctState = CL_ACQUIRING;
  crtUpSeq(crt, obj);
  int16_t server = currentServer(tc).node;
  char m = static_cast<char>(mode);
  const int64_t seqNum = crt->ctSeqNum;
  obj->objMutex.release();
  const Errno rc = crtTellServer(crt, obj, &m, required, desired, granted, &server, nullptr,
                                 flags, seqNum);
  obj->objMutex.acquire();
  crt->ctState = CL_STABLE;
  wake(crt);
  return rc;
}

}  // namespace

// Needs the object's mutex, which guards the number. The number is raised before the wakeup, so a
// woken waiter finds the new one.
void crtUpSeq(ClientRangeToken* crt, CacheObj* obj) {
  crt->ctSeqNum++;
  if (crtLockWakeup != nullptr) crtLockWakeup(obj);
}

void crtIncPrefetchStats(ClientRangeToken* crt, TokenClass* tc, int xwOnly, int mode, int kind) {
  count(tc->totalPrefetches);
  // The remainder keeps the index inside the table for whatever type the token has. A kind outside
  // the entry table still counts in the totals, just not per entry.
  count(tc->typePrefetches[crt->ctType % TmTokTypes]);
  if (kind >= 0 && kind < OptEntries) count(tc->entryItemsCached[kind]);
  if (mode == brRO)
    crt->ctFlags |= CTF_PREFETCHED_MODE;
  else
    crt->ctFlags |= xwOnly ? CTF_PREFETCHED : (CTF_PREFETCHED | CTF_PREFETCHED_MODE);
}

void crtIncUseStats(ClientRangeToken* crt, TokenClass* tc, int mode) {
  // The mark is cleared by the hit it counts, so two reads after one ro prefetch give one hit.
  // Modes other than ro and xw have no mark and return at once.
  const uint8_t mark = mode == brRO ? CTF_PREFETCHED_MODE : mode == brXW ? CTF_PREFETCHED : 0;
  if (!(crt->ctFlags & mark)) return;
  crt->ctFlags &= ~mark;
  count(tc->totalHits);
  count(tc->typeHits[crt->ctType % TmTokTypes]);
}

void crtIncRelinquishStats(ClientRangeToken* crt, TokenClass*, int mode) {
  crt->ctFlags &= ~(mode == brNL ? (CTF_PREFETCHED | CTF_PREFETCHED_MODE) : CTF_PREFETCHED);
}

// Sorts a call into one of three paths: a give-up for a revoke, a voluntary give-up, or an
// acquire. The acquire makes passes of tell, revoke from the copyset's holders and tell again
// until the server grants or an error ends it. The mutex is free during messages, so ctState keeps
// other acquires out meanwhile.
Errno crtAcquire(ClientRangeToken* crt, CacheObj* obj, int mode, char* gotMode, int flags,
                 ByteRange required, ByteRange desired, ByteRange* granted, const void* extra,
                 int extraLen, RevokeReq* rr) {
  TokenClass* tc = obj->get_stcP();
  if (tc == nullptr) return E_NOENT;
  crt->ctFlags &= ~CTF_MULTIACQUIRE;
  if (!(flags & CTM_A_RELINQUISH)) count(tc->acquires);
  // Share-exclusive travels as ro plus a flag; after the grant the flag turns a nonzero mode back
  // into sx for the caller.
  if (mode == brSX) {
    mode = brRO;
    flags |= CTM_A_BR_SHARE_EXCL;
  }
  // The desired range must enclose the required one: required 100 to 200 with desired 150 to 300
  // is refused because desired starts too late. The limit on extra guards the copy into the
  // request's callerData in crtRevokeFromClients.
  if (mode < 0 || mode > 3 || required.start > required.end || desired.start > desired.end ||
      desired.start > required.start || desired.end < required.end ||
      (extra != nullptr && extraLen > 32))
    return E_INVAL;
  // The object's held flag is moved into this request: it is cleared under the mutex, so the next
  // call does not ask for the deletion again.
  const uint8_t dropOld = crt->ctType == otFcntl ? CO_FCNTL_HELD : CO_BR_HELD;
  if (obj->cacheObjFlags.load(std::memory_order_relaxed) & dropOld) {
    flags |= CTM_A_BR_DELETE_OLD_BR;
    obj->clearFlags(dropOld);
  }
  const bool relinquishing = (flags & (CTM_A_RELINQUISH | CTM_A_NO_RELINQUISH)) != 0;
  // A revoke is served without waiting here: two nodes that acquire and revoke from each other
  // could otherwise wait for one another forever. The loop tests again after a wakeup, since
  // another woken thread may have begun its own acquire first.
  if (!relinquishing && !((flags & CTM_A_EXACT) && mode == 0))
    while (crt->ctState != CL_STABLE) crt->ctCond.wait(0, "ClientRangeToken transition wait");
  if (relinquishing && !(flags & CTM_A_VOLUNTARY_RELINQUISH) && rr == nullptr) return E_OK;
  // The holder declines: its ranges stay as they are and the requester, if there is one, gets
  // E_BUSY.
  if (flags & CTM_A_NO_RELINQUISH) {
    if (rr != nullptr) {
      obj->objMutex.release();
      replyRevokeReq(rr, E_BUSY);
      obj->objMutex.acquire();
    }
    return E_OK;
  }
  if (flags & CTM_A_RELINQUISH) return relinquish(crt, obj, tc, mode, flags, required, rr);
  if (flags & CTM_A_EXACT) return giveUp(crt, obj, tc, mode, flags, required, desired, granted);

  if (panicked(obj)) return E_PANIC;
  // The tree is made before any message, so that a failure here leaves nothing granted by the
  // server that this node could not record.
  if (treeOf(crt) == nullptr) return E_NOMEM;
  crt->ctFlags &= ~(CTF_PREFETCHED | CTF_PREFETCHED_MODE);
  crt->ctState = CL_ACQUIRING;
  crtUpSeq(crt, obj);
  NotedServer noted = currentServer(tc);
  int16_t server = noted.node;
  Copyset* cs = nullptr;
  // Stands as the granted range if the server's answer carries none, since crtTellServer writes it
  // only for a RETURNABLE_RANGE reply.
  ByteRange got = desired;
  char m = static_cast<char>(mode);
  int passes = 0;
  Errno rc;
  for (;;) {
    // The tell overwrites m with the server's mode, so each pass starts again from the mode asked
    // for.
    m = static_cast<char>(mode);
    // Read again in each pass: crtTellServer and the server change below both raise the number.
    const int64_t seqNum = crt->ctSeqNum;
    obj->objMutex.release();
    rc = crtTellServer(crt, obj, &m, required, desired, &got, &server, &cs, flags, seqNum);
    obj->objMutex.acquire();
    // From now on a tell may carry the copyset with the holders' answers. With
    // CTM_A_DONT_MULTICAST the holders tell the server themselves, so there is nothing to carry.
    if (!(flags & CTM_A_DONT_MULTICAST)) flags |= CTM_A_SECOND_TELL_REQUEST;
    if (rc != E_COPYSET) break;
    crt->ctState = CL_COPYSET;
    if (cs == nullptr)
      logAssertFailed(2, __FILE__, __LINE__, 0, 0, 0, nullptr, "crtAcquire no copyset");
    // A conflict at xw is revoked as xw even if this acquire asked for less; otherwise the mode
    // asked for is revoked.
    const char revokeMode = cs->conflictMode == brXW ? static_cast<char>(brXW) : static_cast<char>(mode);
    noted = noteServer(tc, server);
    obj->objMutex.release();
    Errno r = crtRevokeFromClients(crt, obj, revokeMode, &cs, required, desired, server, flags,
                                   extra, extraLen);
    obj->objMutex.acquire();
    // A holder that kept its ranges for now: the others' answers go to the
    // server with the next pass.
    if (r != E_OK && !keptForNow(r)) {
      // The pass failed, so its partly filled copyset must not reach the server; the next tell
      // goes without one. A pending revoke then counts as success and leads to another pass.
      flags &= ~CTM_A_SECOND_TELL_REQUEST;
      delete cs;
      cs = nullptr;
      if (r == E_REVOKE_PENDING) r = E_OK;
    }
    // The answers were gathered for a server that no longer has the role. They are thrown away and
    // the acquire starts over with a new sequence number at the current server.
    if (serverChanged(tc, noted)) {
      crtUpSeq(crt, obj);
      server = currentServer(tc).node;
      crt->ctState = CL_ACQUIRING;
      flags &= ~CTM_A_SECOND_TELL_REQUEST;
      delete cs;
      cs = nullptr;
      continue;
    }
    const bool disabled = recoveryState(tc) == tcDisabled;
    // Another pass follows an I/O error in a domain that is not disabled, a holder that kept its
    // ranges for now, or a finished revoke. A query is not told again after a finished revoke.
    // Only after CtPassesWithoutPause repeats does the loop pause, with the mutex released so that
    // revokes can be served meanwhile.
    if ((r == E_IO && !disabled) || keptForNow(r) || (r == E_OK && !(flags & CTM_A_QUERY))) {
      if (++passes > CtPassesWithoutPause) {
        obj->objMutex.release();
        tokenClientTransport.pause(33807, "ClientRangeToken::Acquire pause 1 sec");
        obj->objMutex.acquire();
      }
      continue;
    }
    delete cs;
    cs = nullptr;
    // A disabled domain is not told anything; the caller just gets E_IO.
    if (disabled)
      r = E_IO;
    else
      tellReset(crt, obj, required, desired, &server);
    crt->ctState = CL_STABLE;
    wake(crt);
    return r;
  }
  delete cs;
  if (rc != E_OK) {
    // After E_NOENT no reset is sent; other errors make the server forget the attempt through
    // CTM_A_RESET_STATE.
    if (rc != E_NOENT) tellReset(crt, obj, required, desired, &server);
    crt->ctState = CL_STABLE;
    wake(crt);
    return rc;
  }
  // A query records nothing, nor does a grant of mode 0. The range inserted is the granted one,
  // which may be wider than the required one.
  if (!(flags & CTM_A_QUERY) && m != 0) {
    BRTree* tree = treeOf(crt);
    if (tree == nullptr || tree->btInsertRange(got.start, got.end, m, tc->getnodeid(),
                                               &tc->ClientRanges) != E_OK) {
      crt->ctState = CL_STABLE;
      wake(crt);
      return E_NOMEM;
    }
  }
  if (flags & CTM_A_BR_SHARE_EXCL) {
    crt->ctFlags |= CTF_SHARE_EXCL;
    if (m != 0) m = static_cast<char>(brSX);
  } else {
    crt->ctFlags &= ~CTF_SHARE_EXCL;
  }
  // The new range is already in the tree and counted here, so it is passed as the one to keep. The
  // count is read again afterwards because the reclaim may have brought it under the limit.
  if (crt->ctType == otFcntl && crt->crtGetNRanges() > cfgValues.maxFcntlRangesPerFile.load() &&
      crtFcntlReclaim != nullptr)
    crtFcntlReclaim(obj, got);
  if (crt->ctType == otFcntl && crt->crtGetNRanges() > cfgValues.maxFcntlRangesPerFile.load()) {
    // A local lock over every cached range: the new range goes again.
    crt->ctState = CL_ACQUIRING;
    // The server takes the range back first, at mode 0; the local tree follows once the mutex is
    // held again.
    char nl = 0;
    const int64_t seqNum = crt->ctSeqNum;
    obj->objMutex.release();
    Errno back = crtTellServer(crt, obj, &nl, got, got, nullptr, &server, nullptr, CTM_A_EXACT,
                               seqNum);
    obj->objMutex.acquire();
    if (back != E_OK || crt->crtTreeP != nullptr)
      BRTree::btDowngradeRange(crt->crtTreeP, got.start, got.end, 0, tc->getnodeid(),
                               &tc->ClientRanges);
    crt->ctState = CL_STABLE;
    wake(crt);
    if (gotMode != nullptr) *gotMode = 0;
    // Even a successful return of the range fails the acquire: the caller sees mode 0 and E_NOLCK,
    // or the error of the tell.
    return back != E_OK ? back : E_NOLCK;
  }
  crt->ctState = CL_STABLE;
  wake(crt);
  tokenMemoryCheck(0, 1);
  // After a query *granted stays untouched, while *gotMode is still set.
  if (!(flags & CTM_A_QUERY) && granted != nullptr) *granted = got;
  if (gotMode != nullptr) *gotMode = m;
  return E_OK;
}

namespace {

// The server's answer to one tell; true when it is final (*rc).
struct RangeTell {
  TokenClass* tc;
  ClientRangeToken* crt;
  CacheObj* obj;
  RangeRequest r;
  // The request, followed on a second tell by the exported copyset; the same buffer serves all
  // resends.
  std::unique_ptr<char[]> body;
  // The bytes to send. Lowering it to TmRangeRequestBytes cuts the copyset off without a new
  // buffer.
  int len = 0;
  // The server the request was last aimed at, compared after a reply to notice a change.
  NotedServer noted{};
};

// Aims the tell at the current server. The copyset and the second-tell flag belonged to the
// exchange with the former one, so both go, and the state steps back from CL_COPYSET. It takes the
// object's mutex itself, so the caller must not hold it.
void renew(RangeTell& x, int16_t* serverNode) {
  ThMutexHolder h(&x.obj->objMutex);
  if (x.crt->ctState == CL_COPYSET) x.crt->ctState = CL_ACQUIRING;
  crtUpSeq(x.crt, x.obj);
  x.r.req.seqNum = x.crt->ctSeqNum;
  x.r.req.flags &= ~CTM_A_SECOND_TELL_REQUEST;
  x.len = TmRangeRequestBytes;
  x.noted = currentServer(x.tc);
  *serverNode = x.noted.node;
}

}  // namespace

// Called without the object's mutex, which it takes only to raise the sequence number. It resends
// through stale numbers, recoveries and server changes, and returns once an answer comes from a
// server that is still the current one, or an error ends it.
Errno crtTellServer(ClientRangeToken* crt, CacheObj* obj, char* mode, ByteRange required,
                    ByteRange desired, ByteRange* granted, int16_t* serverNode, Copyset** copyset,
                    int flags, int64_t seq) {
  TokenClass* tc = obj->get_stcP();
  // The caller's copyset is owned here from the start: every return frees it, and the caller's
  // pointer is null unless a new copyset is put there.
  Copyset* out = copyset != nullptr ? *copyset : nullptr;
  if (copyset != nullptr) *copyset = nullptr;
  std::unique_ptr<Copyset> drop(out);
  if (tc == nullptr) return E_NOENT;
  {
    TokenClassLock l(tc);
    // In this recovery state, giving up Fcntl ranges succeeds without a message to the server.
    if (tc->tcRecoveryState == tcRecovering && (tc->tcFlags & 1) && (flags & CTM_A_EXACT) &&
        *mode == 0 && crt->ctType == otFcntl)
      return E_OK;
  }
  RangeTell x{tc, crt, obj, rangeRequestFor(tc, obj, crt, *mode, flags, seq, required, desired), {}};
  const bool withCopyset = out != nullptr && (flags & CTM_A_SECOND_TELL_REQUEST);
  const int total = TmRangeRequestBytes + (withCopyset ? out->csWireBytes() : 0);
  x.body.reset(new (std::nothrow) char[total]);
  if (!x.body) return E_RESTART;
  x.len = total;
  if (withCopyset) out->csExport(x.body.get() + TmRangeRequestBytes);
  // Freed as soon as it is in the buffer; out must not be used after this.
  drop.reset();
  x.noted = noteServer(tc, *serverNode);
  // A recovery request is not repeated: its first error or answer goes straight back to the
  // caller.
  const bool once = (flags & CTM_A_RECOVERY_REQ) != 0;
  bool renewNext = false;
  for (;;) {
    if (renewNext) renew(x, serverNode);
    renewNext = false;
    // Exported anew for each send, because the sequence number and flags may have changed; a
    // copyset behind the request stays in place.
    tmExportRequest(x.r, x.body.get());
    count(tc->nTellServers);
    ZvcReply reply;
    NodeAddr dest = tc->id2NodeAddr(x.noted.node);
    // With no usable server nothing is sent; the reply is marked as from a failed node and takes
    // the same path as a failed send.
    if (x.noted.node < 0 || tc->addr2NodeId(dest) < 0)
      reply.status = zvc_node_failed;
    else
      tokenClientTransport.send(tc, tmMsgTellServer, 1, &dest, &reply, x.body.get(), x.len);
    std::unique_ptr<char, decltype(&free)> data(reply.replyP, free);
    Errno rc = slotResult(reply);
    // Waits for the recovery to finish, then sends again; the request is renewed only if the
    // server changed meanwhile.
    if (rc == E_RESTART) {
      if (once) return rc;
      if (awaitRecovery(tc, true) != E_OK) return E_NOENT;
      renewNext = serverChanged(tc, x.noted);
      continue;
    }
    if (rc != E_OK) return rc;
    if (reply.replyLen > ReplyMaxBytes)
      return zvcRefuseReply(dest, TM_SERVICE, tmMsgTellServer, "byte-range reply too long",
                            reply.replyLen, E_BADMSG);
    const NodeChar* nc = replier(reply);
    ReturnableRange rr;
    // Moved forward by the range import, so the copyset import below starts where the range ends.
    int used = 0;
    if (rr.rrImport(nc, reply.replyP, reply.replyLen, &used) != E_OK)
      return zvcRefuseReply(dest, TM_SERVICE, tmMsgTellServer, "byte-range reply past its end",
                            reply.replyLen, E_BADMSG);
    rc = rr.err;
    if (once && rc != E_OK) return rc;
    if (rc == E_OK) {
      // Only nl, ro and xw can be granted; sx exists on this side alone, as ro with a flag.
      if (rr.mode < 0 || rr.mode > 2)
        return zvcRefuseReply(dest, TM_SERVICE, tmMsgTellServer, "byte-range grant of no mode",
                              rr.mode, E_BADMSG);
      if (granted != nullptr && rr.retObjType == RETURNABLE_RANGE) {
        // With required 100 to 200 and desired 0 to 4095, a grant of 50 to 300 passes, but 150 to
        // 300 is refused because it misses the bytes from 100.
        const ByteRange g = rangeOf(rr.range);
        // A grant lies between the required and the desired range.
        if (g.start > g.end || !contains(desired, g) || !contains(g, required))
          return zvcRefuseReply(dest, TM_SERVICE, tmMsgTellServer,
                                "byte-range grant outside the ranges asked", 0, E_BADMSG);
        *granted = g;
      }
      *mode = static_cast<char>(rr.mode);
    } else if (rc == E_COPYSET) {
      // Callers that pass no copyset, such as the give-ups, cannot act on a conflict.
      if (copyset == nullptr) return E_INVAL;
      Copyset* cs = Copyset::csNew();
      if (cs == nullptr) return E_NOMEM;
      if (cs->csImport(nc, reply.replyP, reply.replyLen, &used) != E_OK) {
        delete cs;
        return zvcRefuseReply(dest, TM_SERVICE, tmMsgTellServer, "copyset past its reply",
                              reply.replyLen, E_BADMSG);
      }
      *copyset = cs;
    } else if (rc == E_STALE_SEQ) {
      {
        // Same server, new number: the flags and any copyset in the buffer are kept, unlike in
        // renew.
        ThMutexHolder h(&obj->objMutex);
        if (crt->ctState == CL_COPYSET) crt->ctState = CL_ACQUIRING;
        crtUpSeq(crt, obj);
        x.r.req.seqNum = crt->ctSeqNum;
      }
      continue;
    } else if (rc == E_NOT_TOKEN_SERVER || rc == E_AGAIN) {
      // A changed server is tried at once; with the same one the loop pauses so as not to flood
      // it.
      if (serverChanged(tc, x.noted))
        renewNext = true;
      else
        tokenClientTransport.pause(33806, "crtTellServer: pause 1 sec");
      continue;
    } else if (rc == E_RESTART) {
      if (awaitRecovery(tc, true) != E_OK) return E_NOENT;
      renewNext = serverChanged(tc, x.noted);
      continue;
    } else {
      return rc;
    }
    // Even a grant is dropped if the server changed while it was on its way, along with any
    // copyset, and the tell is made again at the new server.
    if (once || !serverChanged(tc, x.noted)) return rc;
    if (copyset != nullptr) {
      delete *copyset;
      *copyset = nullptr;
    }
    renewNext = true;
  }
}

namespace {

// One holder's answer into its copyset entry: 0 to go on, or the code
// that ends the revoke pass.
Errno takeAnswer(TokenClass* tc, CopysetEntry& e, const ZvcReply& rep, NodeAddr from) {
  // Stands when the transport reports neither success nor a handler error: the holder counts as
  // failed, which does not stop the pass.
  Errno answer = E_NODE_FAILED;
  if (rep.status == zvc_success || rep.status == zvc_handler_error) answer = rep.error;
  if (answer == E_OK && rep.replyLen > 0) {
    ReturnableRangeRevoke a;
    int used = 0;
    if (a.rrrImport(replier(rep), rep.replyP, rep.replyLen, &used) != E_OK) {
      answer = zvcRefuseReply(from, TM_SERVICE, tmMsgRevoke, "range revoke reply past its end",
                              rep.replyLen, E_BADMSG);
    } else if (a.err == CrtRangeAnswer && a.retObjType == RETURNABLE_RANGE_REVOKE) {
      const ByteRange r = rangeOf(a.range);
      if (r.start > r.end || a.mode < 0 || a.mode > 2) {
        answer = zvcRefuseReply(from, TM_SERVICE, tmMsgRevoke, "range revoke reply out of range",
                                a.mode, E_BADMSG);
      } else {
        e.range = r;
        e.mode = static_cast<uint8_t>(a.mode);
        e.seqNum = a.seqNum;
        return E_OK;
      }
    } else {
      answer = a.err;
    }
  }
  // No range came back. E_NOENT means the holder has no such token, recorded as mode 0 over the
  // whole range; in other cases the entry is marked deleted, so later steps skip it.
  e.seqNum = 0;
  if (answer == E_NOENT) {
    e.range = zero2infinity;
    e.mode = 0;
  } else {
    e.range = ByteRange{0, 0};
    e.node = CopysetDeletedNode;
  }
  if (answer == E_OK || answer == E_NOENT || answer == E_NODE_FAILED) return E_OK;
  // A recovering holder is waited for and then passed over; only a wait that fails ends the pass.
  if (answer == E_RESTART) return awaitRecovery(tc, false) != E_OK ? E_NOENT : E_OK;
  return answer;
}

}  // namespace

// Asks the holders at once, or one by one with CTM_A_DONT_MULTICAST. Only the multicast stores
// answers in the copyset; one by one, a holder reports to the server itself and its reply is just
// a result code.
Errno crtRevokeFromClients(ClientRangeToken* crt, CacheObj* obj, char mode, Copyset** copyset,
                           ByteRange required, ByteRange desired, int16_t serverNode, int flags,
                           const void* extra, int extraLen) {
  Copyset* cs = *copyset;
  if (cs == nullptr || cs->csCount <= 0) return E_INVAL;
  TokenClass* tc = obj->get_stcP();
  if (tc == nullptr) return E_NOENT;
  const NotedServer noted = noteServer(tc, serverNode);
  // Nodes under recovery are not asked. The class lock covers the reading of recoveringNodes.
  auto dropRecovering = [&] {
    TokenClassLock l(tc);
    for (int i = 0; i < cs->csCount; i++)
      if (cs->entries[i].node >= 0 && tc->recoveringNodes[cs->entries[i].node])
        cs->csDel(cs->entries[i].node);
  };
  dropRecovering();
  RangeRequest r = rangeRequestFor(tc, obj, crt, mode, flags, 0, required, desired);
  if (extra != nullptr && extraLen > 0) memcpy(r.callerData, extra, static_cast<size_t>(extraLen));
  const bool oneByOne = (flags & CTM_A_DONT_MULTICAST) != 0;
  const int n = cs->csCount;
  // With three holders, a multicast needs room for three entries, destinations and replies; one by
  // one, a single slot is used again for each.
  const int per = oneByOne ? 1 : n;
  const int len = TmRangeRequestBytes + per * TmRevokeEntryBytes;
  std::unique_ptr<char[]> body(new (std::nothrow) char[len]);
  std::unique_ptr<NodeAddr[]> dests(new (std::nothrow) NodeAddr[per]);
  std::unique_ptr<ZvcReply[]> replies(new (std::nothrow) ZvcReply[per]);
  if (!body || !dests || !replies) return E_NOMEM;
  auto entryAt = [&](int slot, const CopysetEntry& e) {
    revokeEntry re{};
    // A deleted entry still fills its slot, with no node and no address, so that entries,
    // destinations and replies share one index.
    re.node = e.node < 0 ? TmNoNode : e.node;
    re.mode = e.mode;
    re.seqNum = e.seqNum;
    wirePut(revokeEntryLayout, &re, body.get() + TmRangeRequestBytes + slot * TmRevokeEntryBytes);
    dests[slot] = e.node < 0 ? NodeAddr(NODE_NONE) : tc->id2NodeAddr(e.node);
    if (crt->ctType == otFcntl && e.node >= 0 && crtFcntlRevokeSent != nullptr)
      crtFcntlRevokeSent(extra, extraLen, dests[slot]);
  };
  if (!oneByOne) {
    r.req.nRevokes = n;
    tmExportRequest(r, body.get());
    for (int i = 0; i < n; i++) entryAt(i, cs->entries[i]);
    tokenClientTransport.send(tc, tmMsgRevoke, n, dests.get(), replies.get(), body.get(), len);
    // Frees the reply data on every way out, including the early return from the loop.
    struct FreeReplies {
      int n;
      ZvcReply* r;
      ~FreeReplies() { zvcFreeReplyData(n, r); }
    } freeReplies{n, replies.get()};
    Errno again = E_OK;
    for (int i = 0; i < n; i++) {
      if (cs->entries[i].node < 0) continue;
      const Errno rc = takeAnswer(tc, cs->entries[i], replies[i], dests[i]);
      // Remembered rather than returned, so that the remaining holders' answers are still taken
      // into the copyset for the next tell.
      if (keptForNow(rc))
        again = rc;
      else if (rc != E_OK)
        return rc;
    }
    return again;
  }
  for (int i = 0; i < n; i++) {
    // Repeated before each holder, since a node may have begun recovery while an earlier one was
    // being asked.
    dropRecovering();
    if (cs->entries[i].node < 0) continue;
    // Success is enough here: crtAcquire makes the same check after the call and starts over.
    if (serverChanged(tc, noted)) return E_OK;
    r.req.nRevokes = 1;
    r.req.seqNum = cs->entries[i].seqNum;
    tmExportRequest(r, body.get());
    entryAt(0, cs->entries[i]);
    ZvcReply& rep = replies[0];
    // The slot is reused, so the previous holder's result must not show through; its data was
    // freed at the end of that round.
    rep = ZvcReply{};
    tokenClientTransport.send(tc, tmMsgRevoke, 1, dests.get(), &rep, body.get(), len);
    std::unique_ptr<char, decltype(&free)> data(rep.replyP, free);
    const Errno sent = slotResult(rep);
    // An unreachable holder is passed over, unless the domain itself is disabled.
    if (sent == E_IO) {
      if (recoveryState(tc) == tcDisabled) return E_IO;
      continue;
    }
    if (sent == E_RESTART || sent == E_NOENT) {
      if (awaitRecovery(tc, false) != E_OK) return E_NOENT;
      continue;
    }
    if (sent != E_OK) return sent;
    // The holder's answer: it told the server itself (0), holds nothing
    // or is recovering (next holder), or refuses (ends the pass).
    ReturnableObject ro;
    int used = 0;
    Errno answer = E_OK;
    if (rep.replyLen > 0) {
      answer = ro.roImport(replier(rep), rep.replyP, rep.replyLen, &used) == E_OK
                   ? ro.err
                   : zvcRefuseReply(dests[0], TM_SERVICE, tmMsgRevoke,
                                    "revoke reply shorter than a result code", rep.replyLen,
                                    E_BADMSG);
    }
    // A holder that answers with a range also counts as done.
    if (answer == E_OK || answer == CrtRangeAnswer) continue;
    if (answer == E_NOENT || answer == E_RESTART) {
      if (awaitRecovery(tc, false) != E_OK) return E_NOENT;
      continue;
    }
    return answer;
  }
  return E_OK;
}
