#pragma once
// The words of the synchronisation records that daemon and module threads
// share, their x86_64 layout, and the offsets that the other side relies on.
// ThMutex and ThCond (and the module's slow paths, kernext/KernelSync) work
// on these words; the classes add none of their own, which their headers
// assert.

#include <atomic>
#include <cstddef>
#include <cstdint>

// The lock-word protocol (ThMutex.h): bit 0 waiters, bit 1 a kernel holder,
// bits 31-2 the owner mark.
constexpr uint32_t LOCK_WAITERS = 1u;  // someone sleeps in the module
constexpr uint32_t LOCK_KERNEL = 2u;   // the holder is a kernel thread
constexpr uint32_t LOCK_MARK_MASK = ~3u;

// Which side's protocol the calling thread follows: vlexkernel's threads, and
// threads so marked in the in-process mode, take the module's paths. Asked
// at every lock the shared code takes: inline.
#ifdef _KERNEL
inline bool onKernelThread() { return true; }
#else
extern bool synchKernelProcess;
extern thread_local int synchKernelThreadMark;  // -1: the process's default
inline bool onKernelThread() {
  return synchKernelThreadMark < 0 ? synchKernelProcess : synchKernelThreadMark != 0;
}
#endif
void setKernelThread(bool yes);
void setKernelProcess(bool yes);
// Whether this process is the module's (vlexkernel): its threads follow the
// module's protocol unless marked otherwise.
bool onKernelProcess();
// The module's thread id of the calling kernel thread (0 outside a call);
// the in-process mode, where the daemon's build serves module code, sets it.
extern uint32_t (*synchKernelThreadIdHook)();

class BaseMutexClass;
class ThMutex;

struct MutexWords {
  std::atomic<uint32_t> lockWord{0};
  uint32_t name = 0;
  void* mutexEventWordP = nullptr;  // the module's wait event, once one is needed
  BaseMutexClass* prev = nullptr;
  BaseMutexClass* next = nullptr;
};

struct CondvarWords {
  uint16_t name = 0;
  int16_t waitCount = 0;  // changed only under the bound mutex
  ThMutex* mutex = nullptr;
  void* condvarEventWordP = nullptr;  // the module's wait event, once needed
};

// A mutex's words begin its object (ThMutex.h asserts the standard layout
// that makes the two addresses one).
inline MutexWords* boundMutexWords(const CondvarWords* c) {
  return reinterpret_cast<MutexWords*>(c->mutex);
}

static_assert(sizeof(MutexWords) == 32);
static_assert(offsetof(MutexWords, lockWord) == 0);
static_assert(offsetof(MutexWords, name) == 4);
static_assert(offsetof(MutexWords, mutexEventWordP) == 8);
static_assert(offsetof(MutexWords, prev) == 16);
static_assert(offsetof(MutexWords, next) == 24);
static_assert(sizeof(std::atomic<uint32_t>) == 4 && std::atomic<uint32_t>::is_always_lock_free);

static_assert(sizeof(CondvarWords) == 24);
static_assert(offsetof(CondvarWords, name) == 0);
static_assert(offsetof(CondvarWords, waitCount) == 2);
static_assert(offsetof(CondvarWords, mutex) == 8);
static_assert(offsetof(CondvarWords, condvarEventWordP) == 16);

// ThSXLock's words (ThSXLock.h) pin their offsets beside the class.
