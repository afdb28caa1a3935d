#pragma once
// The module's half of ThMutex, ThCond and ThSXLock: the slow paths, the
// pool of kernel wait events and the switch that disables all waiting when
// the daemon goes away. It works on the records' words (SyncLayout.h).
//
// Sleepers wait on wait records of this file: futex words in place, so that
// one record serves the module's threads, the daemon threads whose device
// calls the module serves, and daemon threads that run these same paths
// inside their own process on records in a shared region (the faster path).
// An instance is one KernelSynchRegion: each process has a private one for
// objects in its own memory, and may attach a shared one that covers an
// address range mapped at the same address in every process.
//
// Lock order: an entry's synchLock is innermost but for the region's
// overflowLock and poolLock, which are taken only inside it.

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "classes/basic/Errno.h"
#include "tasking/sync/SyncLayout.h"

// Wake codes of a sleeper: 0 signal or plain broadcast, 4 interrupted, and
// WAKE_CODED + e for a broadcast that carries the Errno e.
constexpr int WAKE_CODED = 4096;
constexpr int WAKE_DAEMON_DEATH = WAKE_CODED + E_DAEMON_DEATH;  // 4403

constexpr uint32_t SYNCH_BLOCK_MAGIC = 0x6620F30B;
constexpr uint32_t SYNCH_BLOCK_DEAD = 0x66F7DEAD;
constexpr int SYNCH_EVENTS_PER_BLOCK = 63;
constexpr int KERNEL_SYNCH_ENTRIES = 64;

// One wait event. Every field but seq changes only under the synchLock of
// the entry that owns the event; seq is the futex word sleepers wait on.
struct SynchWaitEvent {
  std::atomic<uint32_t> seq;
  std::atomic<uint32_t> sleepers;  // read unlocked by the diagnostics
  uint32_t tokens;    // single wake-ups not yet taken
  uint32_t bcastGen;  // raised by every broadcast
  int32_t bcastCode;
  // Sleepers a broadcast woke that have not left yet: still in sleepers,
  // but no signal may count on them to take its token.
  uint32_t bcastLeaving;
};

// While free, owner links the next free entry.
struct SynchEventEntry {
  void* owner;  // the condition variable waiting on event; null for a mutex
  SynchWaitEvent event;
};

struct SynchEventWordBlock {
  SynchEventWordBlock* next;
  uint32_t magic;
  SynchEventEntry entries[SYNCH_EVENTS_PER_BLOCK];
  SynchEventWordBlock* poolNext;  // link in the region's pool of spare blocks
};

// A wake given while the condition's mutex is held, handed to the mutex's
// release: the sleeper is woken once it can take the mutex, instead of
// waking only to sleep again on it.
struct SynchDeferredWake {
  const void* mutex;     // null: the slot is free
  SynchWaitEvent* event;
  int32_t count;         // sleepers to wake (INT_MAX: all)
  uint32_t pad;
};
constexpr int SYNCH_DEFERRED_SLOTS = 4;

struct KernelSynchState {
  pthread_mutex_t synchLock;  // process-shared and robust: a dead holder never hangs us
  std::atomic<uint32_t> waitsDisabled;
  SynchEventWordBlock* blockListP;
  SynchEventEntry* freeListP;
  SynchDeferredWake deferred[SYNCH_DEFERRED_SLOTS];
};

struct KernelSynchRegion {
  uint32_t magic;
  uint32_t shared;  // futexes are process-shared
  KernelSynchState entries[KERNEL_SYNCH_ENTRIES];
  SynchEventEntry overflowEvent;
  pthread_mutex_t overflowLock;  // its fields: it serves objects of every entry
  // Shared regions carve event blocks from a pool of their own; a private
  // region allocates pinned memory up to blockLimit (-1 without limit).
  pthread_mutex_t poolLock;
  SynchEventWordBlock* poolFree;
  int32_t blockLimit;
  int32_t blocksInUse;
};

constexpr uint32_t SYNCH_REGION_MAGIC = 0x5C4E5245;

// ---- x86_64 layout: a shared region's records are used in place by the
// daemon and vlexkernel alike.
static_assert(sizeof(pthread_mutex_t) == 40 && sizeof(std::atomic<uint32_t>) == 4);
static_assert(sizeof(SynchWaitEvent) == 24);
static_assert(offsetof(SynchWaitEvent, sleepers) == 4);
static_assert(offsetof(SynchWaitEvent, tokens) == 8);
static_assert(offsetof(SynchWaitEvent, bcastGen) == 12);
static_assert(offsetof(SynchWaitEvent, bcastCode) == 16);
static_assert(offsetof(SynchWaitEvent, bcastLeaving) == 20);
static_assert(sizeof(SynchEventEntry) == 32 && offsetof(SynchEventEntry, event) == 8);
static_assert(offsetof(SynchEventWordBlock, magic) == 8);
static_assert(offsetof(SynchEventWordBlock, entries) == 16);
static_assert(offsetof(SynchEventWordBlock, poolNext) == 2032);
static_assert(sizeof(SynchEventWordBlock) == 2040);
static_assert(offsetof(KernelSynchState, waitsDisabled) == 40);
static_assert(offsetof(KernelSynchState, blockListP) == 48);
static_assert(offsetof(KernelSynchState, freeListP) == 56);
static_assert(sizeof(SynchDeferredWake) == 24 && offsetof(SynchDeferredWake, count) == 16);
static_assert(offsetof(KernelSynchState, deferred) == 64);
static_assert(sizeof(KernelSynchState) == 160);
static_assert(offsetof(KernelSynchRegion, shared) == 4);
static_assert(offsetof(KernelSynchRegion, entries) == 8);
static_assert(offsetof(KernelSynchRegion, overflowEvent) == 10248);
static_assert(offsetof(KernelSynchRegion, overflowLock) == 10280);
static_assert(offsetof(KernelSynchRegion, poolLock) == 10320);
static_assert(offsetof(KernelSynchRegion, poolFree) == 10360);
static_assert(offsetof(KernelSynchRegion, blockLimit) == 10368);
static_assert(sizeof(KernelSynchRegion) == 10376);

// Bytes a shared region needs for nBlocks event blocks.
size_t synchRegionSize(int nBlocks);

struct KernelSynch {
  // ---- Instances.
  // Lays out a region in memory of synchRegionSize(nBlocks) bytes; waiting
  // starts disabled, as at module load.
  static KernelSynchRegion* formatRegion(void* mem, int nBlocks, bool shared);
  // Objects in [base, base + len) are served by region r from now on (both
  // must be mapped at the same address in every process that uses them).
  static void attachShared(KernelSynchRegion* r, uintptr_t base, size_t len);
  static void detachShared();
  // The process's private instance, made on first use.
  static KernelSynchRegion* localRegion();
  static KernelSynchRegion* regionFor(const void* obj);
  // True unless obj lies in the shared window outside an attached shared
  // region: such an object's sleepers are the module's, reached by device call.
  static bool servedInPlace(const void* obj);
  // A private region with an allocation limit for event blocks (tests).
  static void setLocalBlockLimit(int limit);

  // Module load and unload: every entry's lock, waiting disabled.
  static void initModule();
  static void termModule();

  // ---- The slow paths; the instance comes from the object's address.
  static Errno internalAcquire(MutexWords* m, uint32_t owner);
  static Errno kAcquireSlow(MutexWords* m, uint32_t owner);
  static void releaseSlow(MutexWords* m);
  // Releases the bound mutex and sleeps on the condition; no re-acquire.
  static Errno waitCondvar(CondvarWords* c, bool interruptible);
  static void internalSignal(CondvarWords* c, int which, Errno err);
  static bool waitsDisabled(const void* obj);

  // ---- The device calls for daemon threads, as the module serves them.
  static Errno kxWaitCondvar(CondvarWords* c);                           // op 2
  static Errno kxThreadInitOrTerm(int what);                                // op 3
  static Errno kxSignalOrBroadcastCondvar(CondvarWords* c, int which, Errno err);  // op 4
  // op 5: owners of the events with sleepers in block n, over every
  // instance of this process (shared first); -1 past the last block.
  static int kxGetCondWaiters(int n, void** out, int max);
  static Errno kxStackAddrToThreadID(uintptr_t addr, int* tid);             // op 10
  static Errno kxAcquireMutex(MutexWords* m, uint32_t owner);           // op 16
  static Errno kxReleaseMutex(MutexWords* m);                           // op 17

  // Wakes every sleeper of every instance with 307 and disables waiting.
  static void disableMutexWaits();
  static void enableMutexWaits();

  // A thread never parks inside a wait record's lock, where it would stop
  // every later waiter and the cleanup: a park asked for meanwhile (from a
  // signal handler) is deferred to the moment the thread leaves the last
  // one. deferPark is true when it was deferred; parkHook then runs later,
  // with no wait-record lock held.
  static bool deferPark();
  static void (*parkHook)();
  // Whether the event word at wordP is null or one of the wait events of the
  // instance and entry that serve the mutex at obj: a device call follows an
  // event word of a caller's object only then.
  static bool eventWordValid(const void* obj, void* const* wordP);

  // Diagnostics: threads asleep on an object's event word (0 without one).
  static int sleepersOn(void* eventWordP);
  // The same, read under the object's entry lock.
  static int mutexSleepers(MutexWords* m);
  static int condSleepers(CondvarWords* c);
  static bool isOverflowEvent(void* eventWordP);
};

// Joins the module's set-up (facility of Thread::initModule) and the daemon
// clean-up steps; kxLinkFacilities calls it.
void kernelSynchLink();
