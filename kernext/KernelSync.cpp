#include "kernext/KernelSync.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "classes/basic/LogAssert.h"
#include "platform/cxi/cxiAddrRanges.h"
#include "platform/cxi/cxiKernel.h"
#include "tasking/sync/SyncLayout.h"
#include "tasking/sync/ThMutex.h"

namespace {

// An object's event word lies in memory its callers hand the module and may
// reach at once through another object there: it is read and written whole.
void* eventWord(void* const& w) { return __atomic_load_n(&w, __ATOMIC_RELAXED); }
void setEventWord(void*& w, void* v) { __atomic_store_n(&w, v, __ATOMIC_RELAXED); }

// ---- Wait records.

// A signal ends a wait with EINTR; the device layer signals a serving thread
// when its caller is interrupted, so one test serves both kinds of caller.
long futexCall(std::atomic<uint32_t>* word, int op, uint32_t val, bool shared) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), shared ? op : (op | FUTEX_PRIVATE_FLAG),
                 val, nullptr, nullptr, 0);
}

// Wait-record locks this thread holds or is taking, and a park that waits
// for it to hold none. Read by a signal handler on the same thread.
constinit thread_local int waitRecordDepth __attribute__((tls_model("initial-exec"))) = 0;
constinit thread_local bool parkDeferred __attribute__((tls_model("initial-exec"))) = false;

void lockEntry(pthread_mutex_t* lk) {
  waitRecordDepth++;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  // A holder that died (the daemon, on the faster path) leaves the lock to us.
  if (pthread_mutex_lock(lk) == EOWNERDEAD) pthread_mutex_consistent(lk);
}

// A wait record's lock for a listing (the cond-waiter dump). While the
// daemon is torn down its holder may be a thread stopped for good, the one
// whose fault the dump reports among them: then the lock is tried a while
// and passed by, and the listing leaves its records out.
constexpr int ReadLockTries = 1000;
constexpr long ReadLockPauseNs = 100000;

bool lockEntryToRead(pthread_mutex_t* lk) {
  if (DaemonShuttingDown.load(std::memory_order_relaxed) == 0) {
    lockEntry(lk);
    return true;
  }
  waitRecordDepth++;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  for (int i = 0; i < ReadLockTries; i++) {
    const int rc = pthread_mutex_trylock(lk);
    if (rc == EOWNERDEAD) pthread_mutex_consistent(lk);
    if (rc == 0 || rc == EOWNERDEAD) return true;
    timespec pause{0, ReadLockPauseNs};
    nanosleep(&pause, nullptr);
  }
  std::atomic_signal_fence(std::memory_order_seq_cst);
  waitRecordDepth--;
  return false;
}

void unlockEntry(pthread_mutex_t* lk) {
  pthread_mutex_unlock(lk);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (--waitRecordDepth == 0 && parkDeferred && KernelSynch::parkHook != nullptr) {
    parkDeferred = false;
    KernelSynch::parkHook();
  }
}

void initLock(pthread_mutex_t* lk, bool shared) {
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  if (shared) {
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
  }
  pthread_mutex_init(lk, &a);
  pthread_mutexattr_destroy(&a);
}

void eventInit(SynchWaitEvent* ev) {
  ev->seq.fetch_add(1, std::memory_order_relaxed);
  ev->sleepers.store(0, std::memory_order_relaxed);
  ev->tokens = 0;
  ev->bcastCode = 0;
  ev->bcastLeaving = 0;
}

// The overflow event serves objects of every entry, so its fields have a
// lock of their own, taken inside the entry's.
pthread_mutex_t* innerLockOf(KernelSynchRegion* r, SynchWaitEvent* ev) {
  return ev == &r->overflowEvent.event ? &r->overflowLock : nullptr;
}

void lockInner(pthread_mutex_t* inner) {
  if (inner) lockEntry(inner);
}

void unlockInner(pthread_mutex_t* inner) {
  if (inner) unlockEntry(inner);
}

// Called with lk held; gives it up while asleep and holds it again on return.
int eventWaitM(KernelSynchRegion* r, SynchWaitEvent* ev, pthread_mutex_t* lk, bool interruptible) {
  pthread_mutex_t* inner = innerLockOf(r, ev);
  lockInner(inner);
  const uint32_t gen = ev->bcastGen;
  ev->sleepers.fetch_add(1, std::memory_order_relaxed);
  int code;
  for (;;) {
    const uint32_t s = ev->seq.load(std::memory_order_acquire);
    unlockInner(inner);
    unlockEntry(lk);
    const long rc = futexCall(&ev->seq, FUTEX_WAIT, s, r->shared);
    const int err = rc < 0 ? errno : 0;
    lockEntry(lk);
    lockInner(inner);
    if (ev->bcastGen != gen) {
      if (ev->bcastLeaving > 0) ev->bcastLeaving--;
      code = ev->bcastCode;
      break;
    }
    if (ev->tokens > 0) {
      ev->tokens--;
      code = 0;
      break;
    }
    if (err == EINTR && interruptible) {
      code = E_INTR;
      break;
    }
  }
  ev->sleepers.fetch_sub(1, std::memory_order_relaxed);
  unlockInner(inner);
  return code;
}

// A signal or broadcast in two steps: the sleepers' records change at once,
// their futex wake may follow later (see the deferred wakes below). Each
// returns how many sleepers are to be woken (0: none).
int eventSignalPost(KernelSynchRegion* r, SynchWaitEvent* ev) {
  pthread_mutex_t* inner = innerLockOf(r, ev);
  lockInner(inner);
  int n = 0;
  // A token for a sleeper that a broadcast already woke would outlive it and
  // swallow the next signal meant for a sleeper that came after.
  if (ev->tokens + ev->bcastLeaving < ev->sleepers.load(std::memory_order_relaxed)) {
    ev->tokens++;
    ev->seq.fetch_add(1, std::memory_order_release);
    n = 1;
  }
  unlockInner(inner);
  return n;
}

int eventBroadcastPost(KernelSynchRegion* r, SynchWaitEvent* ev, int code) {
  pthread_mutex_t* inner = innerLockOf(r, ev);
  lockInner(inner);
  int n = 0;
  if (ev->sleepers.load(std::memory_order_relaxed) != 0) {
    ev->bcastGen++;
    ev->bcastCode = code;
    ev->tokens = 0;
    ev->bcastLeaving = ev->sleepers.load(std::memory_order_relaxed);
    ev->seq.fetch_add(1, std::memory_order_release);
    n = INT_MAX;
  }
  unlockInner(inner);
  return n;
}

void eventWake(KernelSynchRegion* r, SynchWaitEvent* ev, int n) {
  if (n > 0) futexCall(&ev->seq, FUTEX_WAKE, static_cast<uint32_t>(n), r->shared);
}

void eventSignal(KernelSynchRegion* r, SynchWaitEvent* ev) { eventWake(r, ev, eventSignalPost(r, ev)); }

void eventBroadcast(KernelSynchRegion* r, SynchWaitEvent* ev, int code) {
  eventWake(r, ev, eventBroadcastPost(r, ev, code));
}

// ---- Deferred wakes. A condition is signalled under its mutex, and its
// sleeper must take that mutex before it goes on: woken at once, it would
// find the mutex held and sleep again on it. So the wake waits for the
// mutex's release, which the waiter bit sends through releaseLockM; the bit
// stays while a wake for the mutex is pending. Slots change under the
// entry's synchLock.

bool deferredForM(const KernelSynchState* e, const void* m) {
  for (const SynchDeferredWake& d : e->deferred)
    if (d.mutex == m) return true;
  return false;
}

// Records n wakes of ev for the release of m; false when no slot is free.
bool deferWakeM(KernelSynchState* e, const void* m, SynchWaitEvent* ev, int n) {
  SynchDeferredWake* free = nullptr;
  for (SynchDeferredWake& d : e->deferred) {
    if (d.mutex == m && d.event == ev) {
      d.count = n == INT_MAX || d.count > INT_MAX - n ? INT_MAX : d.count + n;
      return true;
    }
    if (d.mutex == nullptr && free == nullptr) free = &d;
  }
  if (free == nullptr) return false;
  *free = SynchDeferredWake{m, ev, n, 0};
  return true;
}

// Sets the waiter bit while the mutex has a holder; false when it has none
// (then nobody's release would give a deferred wake).
bool markReleaseM(MutexWords* m) {
  uint32_t w = m->lockWord.load(std::memory_order_relaxed);
  while (w & LOCK_MARK_MASK)
    if ((w & LOCK_WAITERS) ||
        m->lockWord.compare_exchange_weak(w, w | LOCK_WAITERS, std::memory_order_relaxed))
      return true;
  return false;
}

// The wakes pending for m, given at its release.
void flushDeferredM(KernelSynchRegion* r, KernelSynchState* e, const void* m) {
  for (SynchDeferredWake& d : e->deferred) {
    if (d.mutex != m) continue;
    eventWake(r, d.event, d.count);
    d = SynchDeferredWake{};
  }
}

// An event goes back to its entry's free list: no wake may name it.
void dropDeferredM(KernelSynchState* e, const SynchWaitEvent* ev) {
  for (SynchDeferredWake& d : e->deferred)
    if (d.event == ev) d = SynchDeferredWake{};
}

SynchEventEntry* entryOfEvent(void* eventWordP) {
  return reinterpret_cast<SynchEventEntry*>(static_cast<char*>(eventWordP) -
                                            offsetof(SynchEventEntry, event));
}

SynchWaitEvent* eventOf(void* eventWordP) { return &entryOfEvent(eventWordP)->event; }

bool hasSleepers(void* eventWordP) { return eventOf(eventWordP)->sleepers.load(std::memory_order_relaxed) != 0; }

// Under e's synchLock: p is null or the event of one of e's entries. An
// event word lies in the caller's memory and is read anew at each use, so
// each use checks it: a caller may have written anything there meanwhile.
bool eventWordOkM(const KernelSynchRegion* r, const KernelSynchState* e, const void* p) {
  const char* q = static_cast<const char*>(p);
  if (q == nullptr || q == reinterpret_cast<const char*>(&r->overflowEvent.event)) return true;
  for (const SynchEventWordBlock* b = e->blockListP; b != nullptr; b = b->next) {
    const char* first = reinterpret_cast<const char*>(&b->entries[0].event);
    const size_t off = static_cast<size_t>(q - first);
    if (q >= first && off % sizeof(SynchEventEntry) == 0 &&
        off / sizeof(SynchEventEntry) < SYNCH_EVENTS_PER_BLOCK)
      return true;
  }
  return false;
}

// ---- Instances.

// Attached and detached by the daemon's calls while other threads look
// objects up in it.
std::atomic<KernelSynchRegion*> sharedRegionP{nullptr};
std::atomic<uintptr_t> sharedBase{0};
std::atomic<size_t> sharedLen{0};
KernelSynchRegion* localRegionP;
int localBlockLimit = -1;

struct LocalInstance {
  LocalInstance() {
    void* mem = std::aligned_alloc(64, (sizeof(KernelSynchRegion) + 63) / 64 * 64);
    LOGASSERT(mem != nullptr);
    KernelSynchRegion* r = KernelSynch::formatRegion(mem, 0, false);
    r->blockLimit = localBlockLimit;
    // A daemon serves its own private objects for as long as it lives; the
    // module's instance waits for the daemon's thread system (op 3 with 0).
    // Which of the two this is belongs to the process, not to whichever of
    // its threads comes here first.
    if (!onKernelProcess())
      for (KernelSynchState& e : r->entries) e.waitsDisabled.store(0);
    localRegionP = r;
  }
};

KernelSynchState* entryFor(KernelSynchRegion* r, const void* mutexAddr) {
  return &r->entries[(reinterpret_cast<uintptr_t>(mutexAddr) >> 5) % KERNEL_SYNCH_ENTRIES];
}

SynchEventWordBlock* allocBlock(KernelSynchRegion* r) {
  SynchEventWordBlock* b = nullptr;
  lockEntry(&r->poolLock);
  if (r->shared) {
    b = r->poolFree;
    if (b) r->poolFree = b->poolNext;
  } else if (r->blockLimit < 0 || r->blocksInUse < r->blockLimit) {
    b = static_cast<SynchEventWordBlock*>(std::calloc(1, sizeof(SynchEventWordBlock)));
  }
  if (b) r->blocksInUse++;
  unlockEntry(&r->poolLock);
  return b;
}

void freeBlock(KernelSynchRegion* r, SynchEventWordBlock* b) {
  b->magic = SYNCH_BLOCK_DEAD;
  lockEntry(&r->poolLock);
  r->blocksInUse--;
  if (r->shared) {
    b->poolNext = r->poolFree;
    r->poolFree = b;
  } else {
    std::free(b);
  }
  unlockEntry(&r->poolLock);
}

// Under e's synchLock.
SynchEventEntry* allocEventM(KernelSynchRegion* r, KernelSynchState* e, void* owner) {
  SynchEventEntry* ent = e->freeListP;
  if (ent) {
    e->freeListP = static_cast<SynchEventEntry*>(ent->owner);
  } else {
    SynchEventWordBlock* b = allocBlock(r);
    if (!b) {
      lockEntry(&r->overflowLock);
      r->overflowEvent.owner = owner;
      unlockEntry(&r->overflowLock);
      return &r->overflowEvent;
    }
    b->magic = SYNCH_BLOCK_MAGIC;
    b->next = e->blockListP;
    e->blockListP = b;
    for (SynchEventEntry& x : b->entries) eventInit(&x.event);
    for (int i = SYNCH_EVENTS_PER_BLOCK - 1; i >= 1; i--) {
      b->entries[i].owner = e->freeListP;
      e->freeListP = &b->entries[i];
    }
    ent = &b->entries[0];
  }
  ent->owner = owner;
  eventInit(&ent->event);
  return ent;
}

// Under e's synchLock.
void freeEventM(KernelSynchRegion* r, KernelSynchState* e, void* eventWordP) {
  SynchEventEntry* ent = entryOfEvent(eventWordP);
  if (ent == &r->overflowEvent) return;
  dropDeferredM(e, &ent->event);
  ent->owner = e->freeListP;
  e->freeListP = ent;
}

// The waiter bit goes unless a wake is pending for the mutex's release.
// Under the entry's synchLock.
void clearWaiterBitM(const KernelSynchState* e, MutexWords* m) {
  if (!deferredForM(e, m)) m->lockWord.fetch_and(~LOCK_WAITERS, std::memory_order_relaxed);
}

// Holder cleared; gives the wakes deferred to this release and wakes one
// sleeper on the mutex (all on the overflow event, which other objects
// share). The waiter bit stays while such a sleeper is left, while waits are
// off or while the event word is bad, so that the next release comes here
// too. Under the entry's synchLock. The store that frees the mutex is the
// release's last touch of it: from then on a thread may take it without the
// entry's lock, release it and free its memory (a mutex on a stack among
// them), so whatever is read of its words is read first.
void releaseLockM(KernelSynchRegion* r, KernelSynchState* e, MutexWords* m) {
  const bool disabled = e->waitsDisabled.load(std::memory_order_relaxed) != 0;
  void* ev = nullptr;
  bool keepBit = false;
  bool looked = false;
  uint32_t w = m->lockWord.load(std::memory_order_relaxed);
  for (;;) {
    if ((w & LOCK_WAITERS) && !looked) {
      looked = true;
      ev = eventWord(m->mutexEventWordP);
      const bool bad = ev != nullptr && !eventWordOkM(r, e, ev);
      if (bad || (ev != nullptr && !hasSleepers(ev))) ev = nullptr;
      keepBit = disabled || bad || ev != nullptr;
    }
    const uint32_t freed = (w & LOCK_WAITERS) && keepBit ? LOCK_WAITERS : 0;
    if (m->lockWord.compare_exchange_weak(w, freed, std::memory_order_release,
                                          std::memory_order_relaxed))
      break;
  }
  if (!(w & LOCK_WAITERS) || disabled) return;
  flushDeferredM(r, e, m);
  if (ev == nullptr) return;
  if (entryOfEvent(ev) == &r->overflowEvent)
    eventBroadcast(r, eventOf(ev), 0);
  else
    eventSignal(r, eventOf(ev));
}

// Under e's synchLock.
Errno internalAcquireM(KernelSynchRegion* r, KernelSynchState* e, MutexWords* m,
                            uint32_t owner) {
  for (;;) {
    if (e->waitsDisabled.load(std::memory_order_relaxed)) return E_DAEMON_DEATH;

    uint32_t w = m->lockWord.load(std::memory_order_relaxed);
    bool setBit = false;
    while (!(w & LOCK_WAITERS)) {
      if (m->lockWord.compare_exchange_weak(w, w | LOCK_WAITERS, std::memory_order_relaxed)) {
        setBit = true;
        break;
      }
    }

    uint32_t expect = LOCK_WAITERS;
    if (m->lockWord.compare_exchange_strong(expect, owner | LOCK_WAITERS,
                                            std::memory_order_acquire)) {
      if (setBit) clearWaiterBitM(e, m);
      return E_OK;
    }

    void* ev = eventWord(m->mutexEventWordP);
    if (!eventWordOkM(r, e, ev)) return E_FAULT;
    if (!ev) setEventWord(m->mutexEventWordP, ev = &allocEventM(r, e, nullptr)->event);
    const int code = eventWaitM(r, eventOf(ev), &e->synchLock, !(owner & LOCK_KERNEL));

    if (!e->waitsDisabled.load(std::memory_order_relaxed)) {
      void* now = eventWord(m->mutexEventWordP);
      if (!eventWordOkM(r, e, now)) return E_FAULT;
      if (!now) {
        clearWaiterBitM(e, m);
      } else if (!hasSleepers(now)) {
        clearWaiterBitM(e, m);
        freeEventM(r, e, now);
        setEventWord(m->mutexEventWordP, nullptr);
      }
    }
    if (code == E_INTR) return E_INTR;
    if (code == WAKE_DAEMON_DEATH) return E_DAEMON_DEATH;
  }
}

// Under the synchLock of the condition's mutex.
Errno internalWaitM(KernelSynchRegion* r, KernelSynchState* e, CondvarWords* c,
                   bool interruptible) {
  if (e->waitsDisabled.load(std::memory_order_relaxed)) return E_DAEMON_DEATH;
  void* ev = eventWord(c->condvarEventWordP);
  if (!eventWordOkM(r, e, ev)) return E_FAULT;
  if (!ev) setEventWord(c->condvarEventWordP, ev = &allocEventM(r, e, c)->event);
  const int code = eventWaitM(r, eventOf(ev), &e->synchLock, interruptible);
  if (e->waitsDisabled.load(std::memory_order_relaxed)) return E_DAEMON_DEATH;
  if (!hasSleepers(ev)) {
    freeEventM(r, e, ev);
    if (eventWord(c->condvarEventWordP) == ev) setEventWord(c->condvarEventWordP, nullptr);
  }
  if (code == E_INTR) return E_INTR;
  if (code == WAKE_DAEMON_DEATH) return E_DAEMON_DEATH;
  if (code >= WAKE_CODED) return code - WAKE_CODED;
  return E_OK;
}

// Walks over the shared records that detachShared waits out: the records
// go with the segment, whose memory is freed right after.
std::atomic<int> sharedWalkers{0};

template <typename Fn>
void forEachRegion(Fn fn) {
  sharedWalkers.fetch_add(1);
  if (KernelSynchRegion* r = sharedRegionP.load()) fn(r);
  sharedWalkers.fetch_sub(1);
  fn(KernelSynch::localRegion());
}

void setWaits(KernelSynchRegion* r, bool disabled) {
  for (KernelSynchState& e : r->entries) {
    lockEntry(&e.synchLock);
    e.waitsDisabled.store(disabled ? 1 : 0);
    if (disabled) {
      // Everybody is woken below; nothing waits for a release any more.
      for (SynchDeferredWake& d : e.deferred) d = SynchDeferredWake{};
      for (SynchEventWordBlock* b = e.blockListP; b; b = b->next)
        for (SynchEventEntry& x : b->entries) eventBroadcast(r, &x.event, WAKE_DAEMON_DEATH);
      // Entry 0 owns the overflow event's shutdown broadcast.
      if (&e == &r->entries[0]) eventBroadcast(r, &r->overflowEvent.event, WAKE_DAEMON_DEATH);
    }
    unlockEntry(&e.synchLock);
  }
}

bool blockInUse(const SynchEventWordBlock* b) {
  for (const SynchEventEntry& x : b->entries)
    if (x.event.sleepers.load(std::memory_order_relaxed) != 0) return true;
  return false;
}

// A sleeper woken by the shutdown broadcast may not have left its event yet:
// an entry keeps its blocks until every one of them is quiet.
void freeAllBlocks(KernelSynchRegion* r) {
  for (KernelSynchState& e : r->entries) {
    lockEntry(&e.synchLock);
    bool busy = false;
    for (SynchEventWordBlock* b = e.blockListP; b && !busy; b = b->next) busy = blockInUse(b);
    if (!busy) {
      SynchEventWordBlock* b = e.blockListP;
      while (b) {
        SynchEventWordBlock* nextB = b->next;
        freeBlock(r, b);
        b = nextB;
      }
      e.blockListP = nullptr;
      e.freeListP = nullptr;
    }
    unlockEntry(&e.synchLock);
  }
}

}  // namespace

size_t synchRegionSize(int nBlocks) {
  return sizeof(KernelSynchRegion) + static_cast<size_t>(nBlocks) * sizeof(SynchEventWordBlock);
}

KernelSynchRegion* KernelSynch::formatRegion(void* mem, int nBlocks, bool shared) {
  auto* r = static_cast<KernelSynchRegion*>(mem);
  std::memset(mem, 0, synchRegionSize(shared ? nBlocks : 0));
  r->magic = SYNCH_REGION_MAGIC;
  r->shared = shared ? 1 : 0;
  for (KernelSynchState& e : r->entries) {
    initLock(&e.synchLock, shared);
    e.waitsDisabled.store(1);
  }
  eventInit(&r->overflowEvent.event);
  initLock(&r->overflowLock, shared);
  initLock(&r->poolLock, shared);
  r->blockLimit = -1;
  if (shared) {
    auto* blocks = reinterpret_cast<SynchEventWordBlock*>(r + 1);
    for (int i = nBlocks - 1; i >= 0; i--) {
      blocks[i].poolNext = r->poolFree;
      r->poolFree = &blocks[i];
    }
  }
  return r;
}

void KernelSynch::attachShared(KernelSynchRegion* r, uintptr_t base, size_t len) {
  sharedBase = base;
  sharedLen = len;
  sharedRegionP = r;
}

void KernelSynch::detachShared() {
  sharedRegionP = nullptr;
  while (sharedWalkers.load() != 0) sched_yield();
  sharedLen = 0;
}

KernelSynchRegion* KernelSynch::localRegion() {
  static LocalInstance instance;
  return localRegionP;
}

void KernelSynch::setLocalBlockLimit(int limit) {
  localBlockLimit = limit;
  KernelSynchRegion* r = localRegion();
  lockEntry(&r->poolLock);
  r->blockLimit = limit;
  unlockEntry(&r->poolLock);
}

void (*KernelSynch::parkHook)() = nullptr;

bool KernelSynch::deferPark() {
  if (waitRecordDepth == 0) return false;
  parkDeferred = true;
  return true;
}

KernelSynchRegion* KernelSynch::regionFor(const void* obj) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(obj);
  KernelSynchRegion* r = sharedRegionP.load();
  if (r != nullptr && a - sharedBase < sharedLen) return r;
  return localRegion();
}

bool KernelSynch::servedInPlace(const void* obj) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(obj);
  if (!kAddrMap.sharedWindow.contains(a)) return true;
  return sharedRegionP.load() != nullptr && a - sharedBase < sharedLen;
}

void KernelSynch::initModule() {
  KernelSynchRegion* r = localRegion();
  for (KernelSynchState& e : r->entries) e.waitsDisabled.store(1);
}

void KernelSynch::termModule() {
  disableMutexWaits();
  freeAllBlocks(localRegion());
}

bool KernelSynch::waitsDisabled(const void* obj) {
  return entryFor(regionFor(obj), obj)->waitsDisabled.load(std::memory_order_relaxed) != 0;
}

Errno KernelSynch::internalAcquire(MutexWords* m, uint32_t owner) {
  KernelSynchRegion* r = regionFor(m);
  KernelSynchState* e = entryFor(r, m);
  lockEntry(&e->synchLock);
  const Errno rc = internalAcquireM(r, e, m, owner);
  unlockEntry(&e->synchLock);
  return rc;
}

Errno KernelSynch::kAcquireSlow(MutexWords* m, uint32_t owner) {
  if (waitsDisabled(m)) return E_DAEMON_DEATH;
  uint32_t expect = 0;
  if (m->lockWord.compare_exchange_strong(expect, owner, std::memory_order_acquire)) return E_OK;
  expect = LOCK_WAITERS;
  if (m->lockWord.compare_exchange_strong(expect, owner | LOCK_WAITERS, std::memory_order_acquire))
    return E_OK;
  return internalAcquire(m, owner);
}

void KernelSynch::releaseSlow(MutexWords* m) {
  uint32_t w = m->lockWord.load(std::memory_order_relaxed);
  uint32_t expect = w & ~LOCK_WAITERS;
  if (m->lockWord.compare_exchange_strong(expect, 0, std::memory_order_release)) return;
  KernelSynchRegion* r = regionFor(m);
  KernelSynchState* e = entryFor(r, m);
  lockEntry(&e->synchLock);
  releaseLockM(r, e, m);
  unlockEntry(&e->synchLock);
}

Errno KernelSynch::waitCondvar(CondvarWords* c, bool interruptible) {
  MutexWords* m = boundMutexWords(c);
  KernelSynchRegion* r = regionFor(m);
  KernelSynchState* e = entryFor(r, m);
  lockEntry(&e->synchLock);
  releaseLockM(r, e, m);
  const Errno rc = internalWaitM(r, e, c, interruptible);
  unlockEntry(&e->synchLock);
  return rc;
}

void KernelSynch::internalSignal(CondvarWords* c, int which, Errno err) {
  MutexWords* m = boundMutexWords(c);
  KernelSynchRegion* r = regionFor(m);
  KernelSynchState* e = entryFor(r, m);
  lockEntry(&e->synchLock);
  void* ev = eventWord(c->condvarEventWordP);
  if (!e->waitsDisabled.load(std::memory_order_relaxed) && ev && eventWordOkM(r, e, ev) &&
      hasSleepers(ev)) {
    SynchWaitEvent* wev = eventOf(ev);
    const bool broadcast = which != 0 || entryOfEvent(ev) == &r->overflowEvent || err != 0;
    const int n = broadcast ? eventBroadcastPost(r, wev, WAKE_CODED + err) : eventSignalPost(r, wev);
    // While the mutex is held its release gives a signal's wake; the waiter
    // bit, set only while a holder is there, sends that release through
    // here. A broadcast wakes at once: its sleepers leave their sleep in
    // the holder's time.
    if (n > 0 && (broadcast || !deferWakeM(e, m, wev, n)))
      eventWake(r, wev, n);
    else if (n > 0 && !markReleaseM(m))
      flushDeferredM(r, e, m);
  }
  unlockEntry(&e->synchLock);
}

Errno KernelSynch::kxWaitCondvar(CondvarWords* c) { return waitCondvar(c, true); }

Errno KernelSynch::kxThreadInitOrTerm(int what) {
  if (what == 0)
    enableMutexWaits();
  else if (what == 1)
    disableMutexWaits();
  else
    forEachRegion(freeAllBlocks);
  return E_OK;
}

Errno KernelSynch::kxSignalOrBroadcastCondvar(CondvarWords* c, int which, Errno err) {
  internalSignal(c, which, err);
  return E_OK;
}

int KernelSynch::kxGetCondWaiters(int n, void** out, int max) {
  if (n < 0) return -1;
  int blockNo = 0;
  int result = -1;
  forEachRegion([&](KernelSynchRegion* r) {
    for (KernelSynchState& e : r->entries) {
      if (result >= 0) return;
      if (!lockEntryToRead(&e.synchLock)) continue;
      for (SynchEventWordBlock* b = e.blockListP; b && result < 0; b = b->next, blockNo++) {
        if (blockNo != n) continue;
        int count = 0;
        for (SynchEventEntry& x : b->entries)
          if (x.event.sleepers.load(std::memory_order_relaxed) != 0 && x.owner && count < max) out[count++] = x.owner;
        result = count;
      }
      unlockEntry(&e.synchLock);
    }
  });
  return result;
}

Errno KernelSynch::kxStackAddrToThreadID(uintptr_t addr, int* tid) {
  // A kernel owner value carries its holder's thread id (cxiGetThreadId)
  // above its two low bits; a bare stack address is unknown.
  const uintptr_t id = (addr & LOCK_MARK_MASK) >> 2;
  *tid = id <= CXI_MAX_THREAD_ID ? static_cast<int>(id) : 0;
  return E_OK;
}

Errno KernelSynch::kxAcquireMutex(MutexWords* m, uint32_t owner) {
  return internalAcquire(m, owner & ~LOCK_WAITERS);
}

Errno KernelSynch::kxReleaseMutex(MutexWords* m) {
  KernelSynchRegion* r = regionFor(m);
  KernelSynchState* e = entryFor(r, m);
  lockEntry(&e->synchLock);
  releaseLockM(r, e, m);
  const bool disabled = e->waitsDisabled.load(std::memory_order_relaxed) != 0;
  unlockEntry(&e->synchLock);
  return disabled ? E_DAEMON_DEATH : E_OK;
}

void KernelSynch::disableMutexWaits() {
  forEachRegion([](KernelSynchRegion* r) { setWaits(r, true); });
}

void KernelSynch::enableMutexWaits() {
  forEachRegion([](KernelSynchRegion* r) { setWaits(r, false); });
}

int KernelSynch::sleepersOn(void* eventWordP) {
  if (!eventWordP) return 0;
  return static_cast<int>(eventOf(eventWordP)->sleepers.load(std::memory_order_relaxed));
}

int KernelSynch::mutexSleepers(MutexWords* m) {
  KernelSynchState* e = entryFor(regionFor(m), m);
  lockEntry(&e->synchLock);
  const int n = sleepersOn(eventWord(m->mutexEventWordP));
  unlockEntry(&e->synchLock);
  return n;
}

int KernelSynch::condSleepers(CondvarWords* c) {
  MutexWords* m = boundMutexWords(c);
  KernelSynchState* e = entryFor(regionFor(m), m);
  lockEntry(&e->synchLock);
  const int n = sleepersOn(eventWord(c->condvarEventWordP));
  unlockEntry(&e->synchLock);
  return n;
}

bool KernelSynch::isOverflowEvent(void* eventWordP) {
  if (!eventWordP) return false;
  SynchEventEntry* ent = entryOfEvent(eventWordP);
  KernelSynchRegion* shared = sharedRegionP.load();
  return ent == &localRegion()->overflowEvent ||
         (shared != nullptr && ent == &shared->overflowEvent);
}

bool KernelSynch::eventWordValid(const void* obj, void* const* wordP) {
  KernelSynchRegion* r = regionFor(obj);
  KernelSynchState* e = entryFor(r, obj);
  lockEntry(&e->synchLock);
  // Read under the lock that every change of an event word is made under.
  const bool found = eventWordOkM(r, e, eventWord(*wordP));
  unlockEntry(&e->synchLock);
  return found;
}
