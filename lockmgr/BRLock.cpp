// Byte-range locks of open files: the local conflict rules, the slots, the
// fetch-n-lock of the byte-range token, and their dumps. Shared with the
// kernel side.

#include "lockmgr/BRLock.h"

#include <cstdio>
#include <new>

#include "classes/basic/DumpOutput.h"
#include "classes/basic/SegmentBase.h"
#include "lockmgr/CacheObj.h"
#include "tasking/sync/LockRanks.h"
#include "tasking/segment/Shared.h"
#ifdef _KERNEL
#include "platform/cxi/cxiKernel.h"
#else
#include <unistd.h>

#include "pagemgr/StoragePool.h"
#endif

// Grants and frees locks around one loop, brLockM: it tests the token, then the locks held on the
// file, then takes a free slot and links it into the list of its mode. Waits and the token fetch
// give the file's mutex up, so after either succeeds the loop starts again from the top and trusts
// nothing it learned before. The fetch fields of BRL tell the other threads, and a revoke, that a
// fetch is running. brUnlockM unlinks the slot, returns it to the list it came from and wakes the
// waiters, which test again for themselves.
BRLFileCalls brlFileCalls{};

namespace {

// The wait-reason table's rows.
constexpr int WaitFetchNLock = 4105;
constexpr int WaitLockFetchNLock = 4106;
constexpr int WaitRevokeFetchNLock = 4107;
constexpr int WaitLocalConflict = 4108;
constexpr int WaitSlot = 4109;

// The pool, in the shared segment: made once by the daemon, found by the
// module through the segment's header.
struct Pool {
  // Head of the free pool slots, chained through BRLock::next and changed only under mutex once
  // the pool is published.
  BRLock* freeP = nullptr;
  RankedMutex<RankBRLockPool> mutex{MutexNameBRLockClass};
  // Broadcast when a pool slot comes back, and also when a file with slot waiters frees one of its
  // own slots, so waking up does not mean that freeP is set.
  ThCond freeCond{&mutex, CondvarNameBRLockFreeList};
  BRLockStats stats{};
  BRLock slots[BRLockPoolSlots];
};

#ifdef _KERNEL
// Null until the daemon has stored the pool in the segment's header; looked up afresh on each
// call, so the module needs no set-up step of its own.
Pool* thePool() {
  Shared* s = SharedSegmentBase;
  return s != nullptr ? static_cast<Pool*>(s->brLockPoolP) : nullptr;
}

uint32_t myTid() { return cxiGetThreadId(); }
#else
Pool* poolP = nullptr;
Pool* thePool() { return poolP; }

// The kernel's id of the calling thread, asked once per thread.
uint32_t myTid() {
  static thread_local uint32_t tid = static_cast<uint32_t>(gettid());
  return tid;
}
#endif

BRLockStats ownStats;

// Both ends are inclusive: 0-4095 and 4096-8191 do not overlap, because 4096 <= 4095 fails.
bool overlaps(const ByteRange& a, const ByteRange& b) { return a.start <= b.end && b.start <= a.end; }

// Statistics: a count that a thread of another file raises at the same
// moment may be lost, which costs no lock-prefixed instruction on the path
// of every lock.
void count(int i) {
  uint32_t* c = &brLockStats().count[i];
  __atomic_store_n(c, __atomic_load_n(c, __ATOMIC_RELAXED) + 1, __ATOMIC_RELAXED);
}

// Whether a held lock of mode held conflicts with a wanted one of mode,
// given whether their ranges overlap.
bool modesConflict(int held, int want, bool overlap) {
  // Overlap plays no part once sx is involved: sx beside sx passes, while sx beside ro or xw
  // conflicts even at opposite ends of the file.
  if (held == brSX || want == brSX) return held != want;
  if (held == brRO && want == brRO) return false;
  return overlap;
}

// A range that cannot be had: the lock's own range.
uint64_t roundUp(uint64_t x, uint64_t g) {
  // With g 4096, 8192 stays and 5000 becomes (1 + 1) * 4096 = 8192. A product that wraps past 64
  // bits comes out below x and is replaced by ByteRangeInf.
  if (x % g == 0) return x;
  const uint64_t next = (x / g + 1) * g;
  return next < x ? ByteRangeInf : next;
}

}  // namespace

const char* brModeName(int mode) {
  static const char* const names[] = {"nl", "ro", "xw", "sx"};
  return mode >= 0 && mode <= 3 ? names[mode] : "??";
}

// Counts made before the pool exists stay in ownStats; they are not carried over when the pool
// takes over.
BRLockStats& brLockStats() {
  Pool* p = thePool();
  return p != nullptr ? p->stats : ownStats;
}

#ifndef _KERNEL
Errno BRLock::brClassInit() {
  if (poolP != nullptr) return E_OK;
  void* mem = sharedAlloc(sizeof(Pool), mdLong, muGeneral);
  if (mem == nullptr) return E_NOMEM;
  auto* p = new (mem) Pool;
  // Filled from the last slot down, so that the free list starts at slot 0. The 1 in each record
  // marks a pool slot, which brUnlockM reads to choose the free list.
  for (int i = BRLockPoolSlots - 1; i >= 0; i--) {
    p->slots[i] = BRLock{p->freeP, nullptr, {0, 0}, 0, 1, brNL};
    p->freeP = &p->slots[i];
  }
  // Published only after every slot is linked, so whoever finds the pool finds a complete free
  // list.
  poolP = p;
  if (Shared* s = SharedSegmentBase) s->brLockPoolP = p;
  return E_OK;
}
#endif

void BRLock::brDump() const {
  dprintf("    0x%lX: 0x%llX-0x%llX tid %d gbl %d mode %s\n", reinterpret_cast<unsigned long>(this),
          static_cast<unsigned long long>(range.start), static_cast<unsigned long long>(range.end),
          tid, gbl, brModeName(mode));
}

// Forgets whatever the lists held, so it is only for a file with no locks and no slot waiters.
void BRLockList::locksInit() {
  freeP = nullptr;
  for (int i = BRLockOwnSlots - 1; i >= 0; i--) {
    own[i] = BRLock{freeP, nullptr, {0, 0}, 0, 0, brNL};
    freeP = &own[i];
  }
  for (BRLock*& h : held) h = nullptr;
  nSlotWaiters = 0;
}

// Takes no mutex; the chains hold still only while the caller keeps the file's mutex.
void BRLockList::brDumpList() const {
  for (int m = brRO; m <= brSX; m++) {
    if (held[m] == nullptr) continue;
    dprintf("  locks held in mode %s:\n", brModeName(m));
    for (const BRLock* l = held[m]; l != nullptr; l = l->next) l->brDump();
  }
}

void BRLockStats::resetCounts() {
  for (uint32_t& c : count) __atomic_store_n(&c, 0, __ATOMIC_RELAXED);
}

void BRLockStats::dumpStatistics() const {
  auto c = [this](int i) { return value(i); };
  dprintf("\nByte range lock statistics:\n  ro locks: %u\n  xw locks: %u\n  sx locks: %u\n"
          "     total: %u\n",
          c(1), c(2), c(3), c(1) + c(2) + c(3));
  dprintf("  nLocalSlotsUsed %u nGlobalSlotsUsed %u nSlotAllocWaits %u\n"
          "  nLockFetchPendingWaits %u\n  nRevokeFetchPendingWaits %u\n"
          "  nLockConflictWaits %u\n  nTokenFetches %u\n  nNonBlockingLockFailures %u\n",
          c(nLocalSlotsUsed), c(nGlobalSlotsUsed), c(nSlotAllocWaits), c(nLockFetchPendingWaits),
          c(nRevokeFetchPendingWaits), c(nLockConflictWaits), c(nTokenFetches),
          c(nNonBlockingLockFailures));
}

// With useTokens 0 the locks are purely local until someone sets it. The condition is bound to the
// mutex of f, so f must not be null and must outlive this object.
BRL::BRL(CacheObj* f, ClientRangeToken* t)
    : file(f), token(t), localNode(0), useTokens(0), wholeFile(0), roRequired(0), granule(4096),
      nRevokes(0), nXLocksOrRelinquishes(0), fetchStart(0), fetchEnd(0), fetchTid(0), fetchSeq(0),
      cond(&f->objMutex, CondvarNameBRLock) {
  locks.locksInit();
}

uint64_t BRL::getGranul() const { return wholeFile ? ByteRangeInf : granule; }

ByteRange BRL::stretch(const ByteRange& r) const {
  // The granule as a signed 32-bit value widened: whole-file is all ones.
  const uint64_t g = wholeFile ? ByteRangeInf : static_cast<uint64_t>(static_cast<int64_t>(
                                                    static_cast<int32_t>(granule)));
  // A closed end becomes ByteRangeInf - 1, which keeps ByteRangeInf itself for ranges that were
  // open-ended to begin with.
  if (g == ByteRangeInf) return ByteRange{0, r.end == ByteRangeInf ? ByteRangeInf : ByteRangeInf - 1};
  ByteRange out{r.start - r.start % g, r.end};
  if (r.end != ByteRangeInf) {
    // Rounds outwards: with a granule of 4096, 5000-6000 becomes 4096-8191. Near the top of the
    // 64-bit range the product can wrap; an end that comes out below r.end is taken as open.
    const uint64_t last = (r.end / g + 1) * g - 1;
    out.end = last < r.end ? ByteRangeInf : last;
  }
  return out;
}

ByteRange BRL::adjustRange(ByteRange r, unsigned forward, unsigned backward) const {
  // An inverted range counts as the single byte at its start.
  if (r.end < r.start) r.end = r.start;
  // With whole-file tokens only the whole file can be given up.
  if (wholeFile) return zero2infinity;
  const uint64_t g = granule;
  if (forward) {
    r.start -= r.start % g;
    if (r.end != ByteRangeInf && (r.end + 1) % g != 0)
      r.end = r.end < g ? g - 1 : (r.end / g) * g - 1;
    return r;
  }
  if (backward) {
    if (r.end != ByteRangeInf) r.end = (r.end / g + 1) * g - 1;
    r.start = roundUp(r.start, g);
    return r;
  }
  return stretch(r);
}

// Returns at the first conflict, with *lockRange perhaps already narrowed, so the caller must use
// *lockRange only after false.
bool BRL::conflictM(const ByteRange& range, int mode, ByteRange* lockRange) const {
  for (int m = brRO; m <= brSX; m++) {
    for (const BRLock* l = locks.held[m]; l != nullptr; l = l->next) {
      const bool ov = overlaps(l->range, range);
      if (modesConflict(m, mode, ov)) return true;
      // Locks that could never conflict with the wanted mode, such as ro beside ro, do not limit
      // the wider range.
      if (lockRange == nullptr || !modesConflict(m, mode, true)) continue;
      // Would conflict where it lies: the lock range keeps clear of it.
      if (l->range.end < range.start && l->range.end + 1 > lockRange->start)
        lockRange->start = l->range.end + 1;
      // A held xw at 0-4095 and a wanted ro of 8192-12287 with a wide range of 0 to infinity give
      // a start of 4096; a lock behind the range cuts the end in the same way. Adding or
      // subtracting 1 cannot wrap, since the held lock lies strictly to one side.
      if (l->range.start > range.end && l->range.start - 1 < lockRange->end)
        lockRange->end = l->range.start - 1;
    }
  }
  return false;
}

// Own slots come first because they need no pool mutex. E_OK leaves the file's mutex held
// throughout; E_AGAIN means it was given up and retaken, without a slot; after E_DAEMON_DEATH from
// the waiting path it is not held.
Errno BRL::takeSlotM(BRLock** slot) {
  if (locks.freeP != nullptr) {
    *slot = locks.freeP;
    locks.freeP = (*slot)->next;
    count(BRLockStats::nLocalSlotsUsed);
    return E_OK;
  }
  Pool* pool = thePool();
  if (pool == nullptr) return E_NOMEM;
  if (pool->mutex.kAcquire() == E_DAEMON_DEATH) return E_DAEMON_DEATH;
  if (pool->freeP != nullptr) {
    *slot = pool->freeP;
    pool->freeP = (*slot)->next;
    pool->mutex.release();
    count(BRLockStats::nGlobalSlotsUsed);
    return E_OK;
  }
  count(BRLockStats::nSlotAllocWaits);
  // Raised under the file's mutex, with the pool's mutex already held. A thread that then frees an
  // own slot sees the waiter and must get the pool's mutex to broadcast, which it cannot do before
  // the wait has begun, so the wakeup is not lost.
  locks.nSlotWaiters++;
  file->objMutex.release();
  if (pool->freeCond.kWait(WaitSlot, "waiting for slot for BR lock") == E_DAEMON_DEATH)
    return E_DAEMON_DEATH;
  // Released before the file's mutex is retaken, since the lock order is file first, then pool.
  pool->mutex.release();
  if (file->objMutex.kAcquire() == E_DAEMON_DEATH) return E_DAEMON_DEATH;
  locks.nSlotWaiters--;
  *slot = nullptr;
  // Other threads may have locked ranges or lost the token meanwhile, so the caller has to repeat
  // its tests rather than just ask for a slot again.
  return E_AGAIN;
}

// A caller that does not own the fetch passes false, so that another thread's running fetch stays
// marked.
void BRL::endFetchM(bool mine) {
  if (!mine) return;
  fetchTid = 0;
  fetchStart = fetchEnd = 0;
  cond.broadcast(E_OK);
}

Errno BRL::brLock(const ByteRange& range, int mode, void** lock, int flags, int64_t seq,
                  ByteRange* lockRange) {
  if (file->objMutex.kAcquire() == E_DAEMON_DEATH) return E_DAEMON_DEATH;
  const Errno rc = brLockM(range, mode, lock, flags, seq, lockRange);
  // After E_DAEMON_DEATH brLockM comes back without the mutex, so releasing it here would be
  // wrong.
  if (rc != E_DAEMON_DEATH) file->objMutex.release();
  return rc;
}

Errno BRL::brLockM(const ByteRange& range, int mode, void** lock, int flags, int64_t seq,
                   ByteRange* lockRange) {
  const uint32_t me = myTid();
  bool myFetch = false;
  Errno rc = E_OK;
  // The caller's wish is kept unchanged, because each pass narrows a new copy of it against the
  // locks held at that moment.
  const ByteRange wanted = lockRange != nullptr ? *lockRange : range;
  for (;;) {
    if (useTokens && !(flags & (BRL_FOR_REVOKE | BRL_LOCAL_ONLY))) {
      const uint32_t revokesBefore = nRevokes;
      rc = token->crtTestRange(file, range, mode, localNode);
      if (rc == E_NOT_CACHED) {
        if (flags & BRL_NOWAIT_TOKEN) {
          rc = E_WOULDBLOCK;
          break;
        }
        // One fetch at a time per file. The thread that owns it passes, so it can fetch again when
        // the token was lost before it could use it.
        if (fetchTid != 0 && !myFetch) {
          count(BRLockStats::nLockFetchPendingWaits);
          if (cond.kWait(WaitFetchNLock, "waiting for fetch-n-lock to complete") == E_DAEMON_DEATH) return E_DAEMON_DEATH;
          continue;
        }
        const ByteRange req = stretch(range);
        // For 5000-6000 with a granule of 4096 the required range is 4096-8191. Desired is then
        // 4096 to infinity going forward, 0-8191 going backward, and the whole file for ro without
        // a direction unless roRequired is set.
        ByteRange des = req;
        if (flags & BRL_FORWARD)
          des.end = ByteRangeInf;
        else if (flags & BRL_BACKWARD)
          des.start = 0;
        else if (mode == brRO && !roRequired)
          des = zero2infinity;
        myFetch = true;
        fetchStart = des.start;
        fetchEnd = des.end;
        fetchTid = me;
        // Stored before the mutex is released, so a revoke that carries this number can recognise
        // the fetch it has to wait for.
        fetchSeq = ++token->ctSeqNum;
        cond.broadcast(E_OK);
        file->objMutex.release();
        count(BRLockStats::nTokenFetches);
        rc = brlFileCalls.acquireBRT != nullptr ? brlFileCalls.acquireBRT(this, req, des, mode, 0)
                                                : E_NOSYS;
        if (rc == E_DAEMON_DEATH || file->objMutex.kAcquire() == E_DAEMON_DEATH) return E_DAEMON_DEATH;
        if (rc != E_OK) break;
        // Success of the fetch is not taken as a grant: the token is tested again under the mutex,
        // since it may have been revoked in between.
        continue;
      }
      if (rc != E_OK) break;
      // A revoke counted during the test makes its answer stale, so the test is repeated.
      if (nRevokes != revokesBefore) continue;
      // Even a covered range waits when another thread's fetch, by its desired range, overlaps it.
      if (fetchTid != 0 && !myFetch && overlaps(ByteRange{fetchStart, fetchEnd}, range)) {
        if (flags & BRL_NOWAIT_FETCH) {
          rc = E_WOULDBLOCK;
          break;
        }
        count(BRLockStats::nLockFetchPendingWaits);
        if (cond.kWait(WaitLockFetchNLock, "lock waiting for fetch-n-lock to complete") == E_DAEMON_DEATH) return E_DAEMON_DEATH;
        continue;
      }
      if (myFetch) {
        // The token covers the range now, so the fetch ends before the local conflict test;
        // otherwise a long conflict wait below would also hold up every thread waiting for this
        // fetch.
        endFetchM(true);
        myFetch = false;
      }
    }
    // Only the fetch with the revoke's own sequence number holds it up; a fetch with another
    // number does not.
    if ((flags & BRL_FOR_REVOKE) && fetchTid != 0 && fetchSeq == seq) {
      if (flags & BRL_NOWAIT_FETCH) {
        rc = E_WOULDBLOCK;
        break;
      }
      count(BRLockStats::nRevokeFetchPendingWaits);
      if (cond.kWait(WaitRevokeFetchNLock, "revoke waiting for fetch-n-lock to complete") == E_DAEMON_DEATH) return E_DAEMON_DEATH;
      continue;
    }
    ByteRange lr = wanted;
    if (conflictM(range, mode, lockRange != nullptr ? &lr : nullptr)) {
      if (flags & BRL_NOWAIT_CONFLICT) {
        rc = E_WOULDBLOCK;
        break;
      }
      count(BRLockStats::nLockConflictWaits);
      if (cond.kWait(WaitLocalConflict, "waiting because of local byte range lock conflict") == E_DAEMON_DEATH) return E_DAEMON_DEATH;
      continue;
    }
    BRLock* slot = nullptr;
    // Comes after the conflict test with the mutex held since, so on E_OK no other thread can have
    // added a conflicting lock.
    if (const Errno taken = takeSlotM(&slot); taken != E_OK) {
      if (taken == E_AGAIN) continue;
      if (taken == E_DAEMON_DEATH) return taken;
      rc = taken;
      break;
    }
    ByteRange locked = range;
    if (lockRange != nullptr && !(lr.start == range.start && lr.end == range.end)) {
      // Rounded inwards to granules, never narrower than the range.
      const uint64_t g = getGranul();
      if (g != ByteRangeInf) {
        // Wanted 5000-6000 with a free range of 4500-20000 and a granule of 4096: the start rounds
        // up to 8192 and is pulled back to 5000, the end rounds down to 16383, and 5000-16383 is
        // locked.
        uint64_t s = roundUp(lr.start, g);
        uint64_t e = lr.end;
        if (e != ByteRangeInf && (e + 1) % g != 0) e = e < g ? 0 : (e / g) * g - 1;
        if (s > range.start) s = range.start;
        if (e < range.end) e = range.end;
        locked = ByteRange{s, e};
      } else {
        locked = lr;
      }
    }
    // Written only when the lock is granted; on failure the caller's range is untouched.
    if (lockRange != nullptr) *lockRange = locked;
    slot->range = locked;
    slot->tid = me;
    slot->mode = static_cast<uint8_t>(mode);
    slot->prev = nullptr;
    slot->next = locks.held[mode];
    if (slot->next != nullptr) slot->next->prev = slot;
    locks.held[mode] = slot;
    count(mode);
    *lock = slot;
    if (mode == brXW) nXLocksOrRelinquishes++;
    // Has an effect only if token testing was switched off while this thread's fetch ran;
    // otherwise the fetch has already been ended above.
    endFetchM(myFetch);
    return E_OK;
  }
  if (rc == E_WOULDBLOCK) count(BRLockStats::nNonBlockingLockFailures);
  // A failed fetch must be cleared too, or the threads waiting for it would never wake to try
  // their own.
  endFetchM(myFetch);
  return rc;
}

void BRL::brUnlock(const ByteRange& range, int mode, void* lock) {
  if (file->objMutex.kAcquire() == E_DAEMON_DEATH) return;
  brUnlockM(range, mode, lock);
  file->objMutex.release();
}

// The range is not looked at. The mode must be the one the lock was taken in, since it picks the
// list head to update, and the lock must belong to this file, whose free list gets an own slot
// back.
void BRL::brUnlockM(const ByteRange&, int mode, void* lock) {
  auto* l = static_cast<BRLock*>(lock);
  if (l->prev != nullptr)
    l->prev->next = l->next;
  else
    locks.held[mode] = l->next;
  if (l->next != nullptr) l->next->prev = l->prev;
  l->mode = brNL;
  l->prev = nullptr;
  Pool* pool = thePool();
  if (!l->gbl) {
    l->next = locks.freeP;
    locks.freeP = l;
    // Waiters for a slot sleep on the pool's condition although the freed slot is this file's own.
    // Those of other files wake as well, find nothing and wait again, which is why this is a
    // broadcast.
    if (locks.nSlotWaiters > 0 && pool != nullptr && pool->mutex.kAcquire() == E_OK) {
      pool->freeCond.broadcast(E_OK);
      pool->mutex.release();
    }
  } else if (pool->mutex.kAcquire() == E_OK) {
    l->next = pool->freeP;
    pool->freeP = l;
    pool->freeCond.broadcast(E_OK);
    pool->mutex.release();
  }
  // Wakes the threads waiting for a conflict to go, which share this condition with those waiting
  // for a fetch; each starts its loop again.
  cond.broadcast(E_OK);
}

// Like the list dump it takes no mutex, so the values agree with each other only if the caller
// holds the file's.
void BRL::xcdb() const {
  locks.brDumpList();
  if (fetchTid != 0)
    dprintf("  fetch in progress for range 0x%llX-0x%llX by thread 0x%08X\n",
            static_cast<unsigned long long>(fetchStart), static_cast<unsigned long long>(fetchEnd),
            fetchTid);
  dprintf("  nRevokes %u nSlotWaiters %d\n", nRevokes, locks.nSlotWaiters);
  dprintf("  nXLocksOrRelinquishes %u\n", nXLocksOrRelinquishes);
}
