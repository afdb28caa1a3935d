// Byte-range revokes on the holding node: their queue, the worker pool and
// the handling of one revoke.

#include "openfile/BRRevoke.h"

#include <new>

#include "classes/basic/DumpOutput.h"
#include "classes/basic/DumpSections.h"
#include "classes/basic/LogAssert.h"
#include "lockmgr/BRLock.h"
#include "logger/ErrorLog.h"
#include "lockmgr/SharedHashTab.h"
#include "openfile/OpenFile.h"
#include "openfile/RevokeWorkQueue.h"
#include "openfile/RecLock.h"
#include "stripe/StripeGroup.h"
#include "tasking/threads/Thread.h"
#include "tm/RangeRevoke.h"
#include "tm/RangeTokenClient.h"
#include "tm/RevokeReq.h"
#include "tm/TokenClass.h"

namespace {

uint64_t granuleOf(const OpenFile* f) { return f->brl.getGranul(); }
uint64_t granStart(uint64_t x, uint64_t g) { return x - x % g; }
uint64_t granEnd(uint64_t x, uint64_t g) {
  const uint64_t e = (x / g + 1) * g - 1;
  return e < x ? ByteRangeInf : e;
}
bool inRange(uint64_t x, ByteRange r) { return x >= r.start && x <= r.end; }

// One revoke, and the use of the file system it held while queued.
void runRangeRevoke(RangeRevokeRequest* r) {
  StripeGroup* sg = r->tc != nullptr ? r->tc->sg : nullptr;
  r->rrrHandle();
  if (sg != nullptr) sg->EndUse();
}

RevokeWorkQueue<RangeRevokeRequest> rc({ThNameRangeRevokeWorker, ThPoolRangeRevokeWorkers,
                                        MaxRangeRevokeWorkers, 4104,
                                        "RangeRevokeWorker waiting for revoke", runRangeRevoke});

}  // namespace

ByteRange brGiveUpRange(const OpenFile* f, ByteRange R, ByteRange D, int mode) {
  if (D.start == R.start && D.end == R.end) return R;
  ByteRange G = D;
  const uint64_t g = granuleOf(f);
  for (const OpenInstance* i = f->firstoiP; i != nullptr; i = i->nextoiP) {
    if (!i->prefetch.hasPattern || (mode == brRO && i->prefetch.readOnly)) continue;
    if (i->prefetch.strategy == PrefetchUserDefined) return R;
    const uint64_t Q = static_cast<uint64_t>(i->prefetch.lastOffset);
    const uint64_t P = static_cast<uint64_t>(i->prefetch.prefetchOffset);
    if (i->prefetch.direction == AccessForward) {
      if (P <= R.start) {
        const uint64_t s = granStart(P / 2 + R.start / 2 + (P % 2 + R.start % 2) / 2, g);
        if (s > G.start) G.start = s;
      } else {
        if (Q < R.start) return R;
        if (inRange(Q, R)) G.end = R.end;
        else if (Q > R.end && Q <= G.end)
          G.end = granStart(Q, g) == 0 ? R.end : granStart(Q, g) - 1;
      }
    } else if (i->prefetch.direction == AccessBackward) {
      if (P >= R.end) {
        const uint64_t M = P / 2 + R.end / 2 + (P % 2 + R.end % 2) / 2;
        if (M < G.end) G.end = M == ByteRangeInf ? ByteRangeInf : granEnd(M, g);
      }
    } else {
      if (inRange(Q, R)) G.start = R.start;
      else if (Q > R.end) return R;
      else if (Q >= G.start) G.start = granEnd(Q, g) == ByteRangeInf ? R.start : granEnd(Q, g) + 1;
    }
    if (G.start > R.start) G.start = R.start;
    if (G.end < R.end) G.end = R.end;
  }
  return G;
}

void brRevokeRanges(const OpenFile* f, uint32_t flags, ByteRange* required, ByteRange* desired) {
  const bool sxReq = (flags & CTM_A_BR_SHARE_EXCL) != 0;
  const bool sxTree = (f->brToken.ctFlags & CTF_SHARE_EXCL) != 0;
  if (sxReq != sxTree || f->brl.wholeFile) *required = *desired = zero2infinity;
}

Errno brLockForRevoke(OpenFile* f, ByteRange required, int mode, int64_t seq, void** lock,
                      ByteRange* giveUp) {
  if (giveUp->start != required.start || giveUp->end != required.end) {
    ByteRange lr = *giveUp;
    const Errno err = f->brl.brLock(required, mode, lock, BRL_FOR_REVOKE | BRL_NOWAIT_CONFLICT |
                                                          BRL_NOWAIT_TOKEN | BRL_NOWAIT_FETCH | 0x200,
                                    seq, &lr);
    if (err == E_OK) *giveUp = lr;
    if (err != E_WOULDBLOCK) return err;
  }
  *giveUp = required;
  return f->brl.brLock(required, mode, lock, BRL_FOR_REVOKE, seq, nullptr);
}

void RangeRevokeRequest::rrrHandle() {
  LOGASSERT(state == RevokeProcessing);
  StripeGroup* sg = tc->sg;
  const ObjKey key{{revId.key[0], revId.key[1], revId.key[2], revId.key[3]}};
  OpenFile* f = nullptr;
  // A file not cached holds nothing: made, it gives up nothing.
  Errno err = openFileHoldKey(sg, key, LO_CREAT | LO_FOR_REVOKE, &f);
  CacheObj* o = f;
  bool gaveUp = false, inodeLocked = false;
  void* lock = nullptr;
  int lockedMode = brNL;
  ByteRange lockedRange{};
  if (err == E_OK) {
    brRevokeRanges(f, flags, &required, &desired);
    LockModeEnum got = lmNL;
    // The lock carries a hold of its own; the lookup's stays until the end.
    // It keeps this node's users of the file out while the range goes, and
    // asks for no inode token: the requester may hold that token while it
    // waits for this revoke (a truncation holds the inode in xw as it takes
    // its range), and a node that gave the inode token up has nothing of
    // the range left to write.
    err = f->inodeLk.lock_vorle_m(f, lmRO, &got, LKF_NO_TOKEN | LKF_NO_UPGRADE, 0);
    inodeLocked = err == E_OK;
    if (err == E_OK) {
      ByteRange G = brGiveUpRange(f, required, desired, mode);
      f->objMutex.release();
      err = brLockForRevoke(f, required, mode, seq == 0 ? -1 : seq, &lock, &G);
      if (err == E_OK) {
        lockedMode = mode;
        lockedRange = required;
        gaveUp = true;
        err = f->relinquishBRT(required, mode, rr, G);
      }
      f->objMutex.acquire();
      f->brl.nRevokes++;
    }
  }
  if (err == E_NOMEM) {
    // Short of memory: this node keeps what it holds (a give-up that ran
    // short answered the requester itself), the requester revokes again
    // and the file system stays.
    err = E_AGAIN;
  } else if (err == E_RESTART) {
    // The server could not be told (a tell that could not be built, or a
    // recovery): what this node gave up it no longer uses, and the
    // requester waits for the recovery and revokes again.
  } else if (err != E_OK && err != E_NOENT) {
    // A give-up that failed leaves this node's ranges unknown to the server.
    if (sg != nullptr) sg->SGPanic(__FILE__, __LINE__, err, err, 0);
    err = E_PANIC;
  }
  if (o != nullptr) {
    if (lock != nullptr) f->brl.brUnlockM(lockedRange, lockedMode, lock);
    if (inodeLocked) f->inodeLk.unlock_vorle_m(f, lmRO);
    f->cacheObjReleM();
  }
  if (!gaveUp) replyRevokeReq(rr, err);
}

void RangeRevokeRequest::dump(HiResTime now) const {
  const HiResTime d = now - arrival;
  const double age = d.seconds + d.nanoseconds / 1e9;
  dprintf("    key %08X:%08X:%08X:%08X, req 0x%llX-0x%llX des 0x%llX-0x%llX tm %s seq %lld flags 0x%X "
          "%7.2lf s state %s\n",
          revId.key[0], revId.key[1], revId.key[2], revId.key[3],
          static_cast<unsigned long long>(required.start), static_cast<unsigned long long>(required.end),
          static_cast<unsigned long long>(desired.start), static_cast<unsigned long long>(desired.end),
          brModeName(mode), static_cast<long long>(seq), flags, age, revokeStateName(state));
}

Errno RangeRevokeHandler(RangeRevokeMsg* m) {
  if (m->revId.tokType == otFcntl) return RecLockRevokeHandler(m);
  LOGASSERT(m->revId.tokType == otBR);
  auto* r = new (std::nothrow) RangeRevokeRequest{};
  if (r == nullptr) return replyRevokeReq(m->rr, E_AGAIN);
  r->tc = m->tc;
  r->rr = m->rr;
  r->revId = m->revId;
  r->mode = m->mode;
  r->required = m->required;
  r->desired = m->desired;
  r->seq = m->seq;
  r->flags = m->flags;
  r->arrival = HiResTime::now();
  // A use of its own while queued and handled: the RevokeReq's ends with
  // its answer.
  rc.addHolding(r, r->tc->sg);
  return E_OK;
}

namespace {

void dumpBrt(const DumpRequest&) {
  DumpRevokes();
  brLockStats().dumpStatistics();
}

const DumpSection brtSection{DumpOrderBrt, {"brt"}, DumpMatchWhole, "brt", true, false, dumpBrt,
                             false};

}  // namespace

Errno BRLInitialize(bool multiNode) {
  rangeRevokeHandler = RangeRevokeHandler;
  registerDumpSection(brtSection);
  if (multiNode) Thread::changeThreadPoolSize(ThPoolRangeRevokeWorkers, MaxRangeRevokeWorkers);
  return E_OK;
}

void DumpRevokes() {
  const HiResTime now = HiResTime::now();
  rc.dump([now](const RangeRevokeRequest& r) { r.dump(now); });
}
