/*
 * Implements a lock with shared, weak exclusive and exclusive modes on top of one mutex and one
 * condition variable. The mutex guards the share count and the two holder words only while they
 * are tested or changed, so a granted lock is held without it. Acquirers sleep on the condition
 * variable until the state admits their mode, and releases that may admit somebody wake all
 * sleepers to test again. Locks constructed on daemon threads also join a ring, which the state
 * dump walks to print those that are held.
 */
#include "tasking/sync/ThSXLock.h"

#include "classes/basic/DumpOutput.h"
#include "platform/cxi/cxiKernel.h"
#include "tasking/threads/Thread.h"

ThSXLock* ThSXLock::listHeadP = nullptr;

namespace {

// Kernel holders are thread ids (cxiGetThreadId), daemon holders descriptor
// addresses, which lie far above any thread id.
constexpr uintptr_t MaxKernelThreadId = CXI_MAX_THREAD_ID;

const char* const WaitShared = "waiting for shared ThSXLock";
const char* const WaitWeakExcl = "waiting for weak exclusive ThSXLock";
const char* const WaitExclusive = "waiting for exclusive ThSXLock";

// Stands for a daemon thread that has no descriptor.
thread_local char anonymousHolder;

// Name of a listed descriptor; null when the value is none of them, so that
// the dump never follows a value it does not know.
const char* holderName(uintptr_t v, char* buf) {
  for (Thread* t = TH.threadList; t; t = t->next)
    if (reinterpret_cast<uintptr_t>(t) == v) return ThreadName2String(t->name, buf);
  return nullptr;
}

}  // namespace

// The result must be nonzero, since 0 in a holder word means that nobody holds that mode. A daemon
// thread without a descriptor gives the address of its own thread-local byte, which the dump then
// shows as "unknown".
uintptr_t sxHolderValue() {
  if (onKernelThread()) return kernelOwnerValue() >> 2;
  if (Thread* t = Thread::currentThP()) return reinterpret_cast<uintptr_t>(t);
  return reinterpret_cast<uintptr_t>(&anonymousHolder);
}

ThSXLock::ThSXLock(MutexName mName, CondvarName cName)
    : next(this), prev(this), shareCount(0), weakExclHolder(0), exclHolder(0), mutex(mName),
      cond(&mutex, cName) {
  // The module's locks are not listed: the list is the daemon's.
  if (onKernelThread()) return;
  ThMutexHolder h(&TH.threadStateMutex);
  if (listHeadP) {
    // The new lock goes in between the tail and the old head, then becomes the head. The old tail
    // is reached through listHeadP->prev, so that pointer may be overwritten only after its last
    // use.
    next = listHeadP;
    prev = listHeadP->prev;
    listHeadP->prev->next = this;
    listHeadP->prev = this;
  }
  listHeadP = this;
}

ThSXLock::~ThSXLock() {
  if (onKernelThread() || next == nullptr) return;
  ThMutexHolder h(&TH.threadStateMutex);
  // The head has to move off this lock before the unlinking, and becomes null when the ring held
  // nothing else.
  if (listHeadP == this) listHeadP = next == this ? nullptr : next;
  prev->next = next;
  next->prev = prev;
  next = prev = this;
}

Errno ThSXLock::acquireShared() {
  if (Errno rc = mutex.kAcquire()) return rc;
  // A weak exclusive holder does not keep sharers out; only an exclusive one does. On a nonzero
  // return no share was counted, so the caller has nothing to release.
  while (exclHolder != 0) {
    if (Errno rc = cond.kWait(0, WaitShared); rc == E_DAEMON_DEATH) return rc;
  }
  shareCount += 1;
  mutex.release();
  return E_OK;
}

void ThSXLock::acquireWeakExcl() {
  if (mutex.kAcquire() != E_OK) return;
  // Shares are not tested: with shareCount 3 and both holder words 0, this mode is granted at once
  // beside the three sharers.
  while (weakExclHolder != 0 || exclHolder != 0) {
    if (cond.kWait(0, WaitWeakExcl) == E_DAEMON_DEATH) return;
  }
  weakExclHolder = sxHolderValue();
  mutex.release();
}

void ThSXLock::acquireExclusive() {
  if (mutex.kAcquire() != E_OK) return;
  while (shareCount > 0 || weakExclHolder != 0 || exclHolder != 0) {
    if (cond.kWait(0, WaitExclusive) == E_DAEMON_DEATH) return;
  }
  exclHolder = sxHolderValue();
  mutex.release();
}

// Never waits for the lock's holders, but may still block briefly on the internal mutex. Returns 1
// only when the lock was taken.
int ThSXLock::tryExclusive() {
  if (mutex.kAcquire() != E_OK) return 0;
  int got = 0;
  if (shareCount == 0 && weakExclHolder == 0 && exclHolder == 0) {
    exclHolder = sxHolderValue();
    got = 1;
  }
  mutex.release();
  return got;
}

// The caller must already hold a share, which stays counted during the wait and is then traded for
// the weak exclusive mode; releaseWeakExcl ends the hold.
void ThSXLock::upgradeToWeakExcl() {
  if (mutex.kAcquire() != E_OK) return;
  while (weakExclHolder != 0 || exclHolder != 0) {
    if (cond.kWait(0, WaitWeakExcl) == E_DAEMON_DEATH) return;
  }
  // No wakeup is needed even if the count reaches 0, because the holder word set next still bars
  // exclusive waiters.
  shareCount -= 1;
  weakExclHolder = sxHolderValue();
  mutex.release();
}

void ThSXLock::releaseShared() {
  if (mutex.kAcquire() != E_OK) return;
  shareCount -= 1;
  // Only exclusive waiters depend on the count, so going from 2 to 1 wakes nobody, while 1 to 0
  // does.
  if (shareCount == 0) cond.broadcast(E_OK);
  mutex.release();
}

void ThSXLock::releaseWeakExcl() {
  if (mutex.kAcquire() != E_OK) return;
  weakExclHolder = 0;
  // Waiters for different modes share the condition variable, so all are woken and each repeats
  // its own test.
  cond.broadcast(E_OK);
  mutex.release();
}

void ThSXLock::releaseExclusive() {
  if (mutex.kAcquire() != E_OK) return;
  exclHolder = 0;
  cond.broadcast(E_OK);
  mutex.release();
}

void ThSXLock::dumpState() {
  dprintf("\nDump of all ThSXLock objects that are held:\n");
  ThSXLock* head = listHeadP;
  if (head == nullptr) return;
  ThSXLock* l = head;
  do {
    if (l->shareCount >= 1 || l->weakExclHolder != 0 || l->exclHolder != 0) {
      char buf[64];
      dprintf("  ThSXLock at 0x%lX:\n    mutex '%s' at 0x%lX\n    condvar '%s' at 0x%lX\n",
              reinterpret_cast<unsigned long>(l), mutexNameText(l->mutex.name),
              reinterpret_cast<unsigned long>(&l->mutex), condvarNameText(l->cond.name),
              reinterpret_cast<unsigned long>(&l->cond));
      dprintf("    held by %d threads in share mode\n", l->shareCount);
      if (const uintptr_t w = l->weakExclHolder) {
        // Values in the thread id range are printed as numbers; only larger ones are looked up
        // among the descriptors.
        const char* n = w <= MaxKernelThreadId ? nullptr : holderName(w, buf);
        if (w <= MaxKernelThreadId)
          dprintf("    held by kernel thread %d in weak exclusive mode\n", static_cast<int>(w));
        else
          dprintf("    held by '%s' at 0x%lX in weak exclusive mode\n", n ? n : "unknown",
                  static_cast<unsigned long>(w));
      }
      if (const uintptr_t x = l->exclHolder) {
        const char* n = x <= MaxKernelThreadId ? nullptr : holderName(x, buf);
        if (x <= MaxKernelThreadId)
          dprintf("  held by kernel thread %d in exclusive mode\n", static_cast<int>(x));
        else
          dprintf("  held by '%s' at 0x%lX in exclusive mode\n", n ? n : "unknown",
                  static_cast<unsigned long>(x));
      }
    }
    l = l->next;
  } while (l != head);
}
