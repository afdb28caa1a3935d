// The module's side of the mailboxes: taking, sending and freeing requests,
// and the device calls of their set-up and teardown.
//
// Lock order: per class, the queue mutex before the free-list mutex, as in
// tasking/ipc/Mailbox.h; the module's paths here take one of them at a time,
// and kxTerminateMailboxes only tries them.

#include "kernext/KernelMailbox.h"

#include <mutex>

#include "kernext/KernelOperation.h"
#include "kernext/SegmentHold.h"
#include "kernext/kxSharedSegment.h"
#include "kernext/kxGlobals.h"
#include "kernext/kxIoctl.h"
#include "kernext/vlexModule.h"
#include "platform/cxi/cxiKernel.h"
#include "tasking/segment/Shared.h"
#include "tasking/sync/LockRanks.h"

namespace kext {

std::atomic<void*> eventWordArrayP{nullptr};

namespace {

std::atomic<const MailboxSegmentWords*> segP{nullptr};

// Without words of its own the module reads them from the registered
// segment's header.
thread_local MailboxSegmentWords headerWords;

// The registered header, and the state block it names, are followed only
// while they lie in a region that is still handed out.
template <typename T>
bool inRegion(const T* p) {
  const uint64_t a = reinterpret_cast<uint64_t>(p);
  return a % alignof(T) == 0 && cxiRegionHolds(a, sizeof(T));
}

const MailboxSegmentWords* segWords() {
  if (const MailboxSegmentWords* seg = segP.load()) return seg;
  char* base = reinterpret_cast<char*>(SharedSegmentBase.load());
  if (base == nullptr || !__atomic_load_n(&CanMapSharedSeg, __ATOMIC_ACQUIRE)) return nullptr;
  if (!inRegion(reinterpret_cast<const Shared*>(base))) return nullptr;
  headerWords = mailboxSegmentWords(reinterpret_cast<Shared*>(base));
  return &headerWords;
}

bool daemonGone() { return DaemonPID.load() == -2; }

bool inactive(const MailboxState* s) {
  return s->enabled.load(std::memory_order_acquire) == 0 || daemonGone();
}

// The reserve that keeps one class-7 box for each synchronous event type
// that holds none, so that no type can starve the others.
int usableCountM(const MailboxState* s, MailboxAllocType c, MailboxMsgType type) {
  const int free = s->freeList[c].count;
  if (c != MBKernelDmEventBox) return free;
  const int mine = dmHeldIndex(type);
  if (mine < 0) return free;
  int reserve = 0;
  for (int i = 0; i < 4; i++)
    if (i != mine && s->dmHeldCount[i] == 0) reserve += 1;
  return free - reserve;
}

// Queue mutex held: the request on the pending queue, the first waiting
// worker of the class woken and no other.
void queueAndWakeM(MailboxState* s, Mailbox* mb) {
  const int c = mb->allocType;
  s->pendingQueue[c].pushTail(mb);
  for (MailboxWorkerRec* w = s->waitingWorkers[c]; w; w = w->next) {
    if (w->waiting) {
      w->waiting = 0;
      w->cond.broadcast(E_OK);
      break;
    }
  }
}

// The event words live in one region of the module for its whole life, so
// that no count a caller passes allocates anything, and no array is freed
// while a mailbox may still name it.
constexpr int EVENT_WORDS_MAX = 4096;  // the I/O classes use 520
cxiWaitEvent_t eventRegion[EVENT_WORDS_MAX];
RankedStdMutex<RankKxEventWords> eventWordsLock{"Mailbox event words"};
int eventWordsCount = 0;  // words handed out by the last allocation

bool eventWordsInUseM() {
  for (int i = 0; i < eventWordsCount; i++)
    if (cxiWaitEventHasWaiters(&eventRegion[i])) return true;
  return false;
}

int caseAllocEventWords(const DevArgBlock& b) {
  return kxAllocEventWords(static_cast<int>(static_cast<int64_t>(b.w[0])),
                           reinterpret_cast<void*>(static_cast<uintptr_t>(b.w[1])));
}

Errno mailboxInitModule() {
  kxSetCase(6, "kxAllocEventWords", caseAllocEventWords, KX_SU, KX_REFUSE_EPERM, kxNum(0));
  kxSetDirect(7, "kxInitKernelMailboxes", [](uint64_t) { return kxInitKernelMailboxes(); }, KX_SU);
  kxSetDirect(9, "kxTerminateMailboxes", [](uint64_t) { return kxTerminateMailboxes(); }, KX_SU);
  kxSetDirect(31, "kxFreeMailboxStorage", [](uint64_t) { return kxFreeMailboxStorage(); }, KX_SU);
  return E_OK;
}

void mailboxTermModule() { kxFreeMailboxStorage(); }

}  // namespace

void kxMailboxAttach(const MailboxSegmentWords* seg) { segP.store(seg); }

bool kxFollowsDaemonAddress(const void* p, size_t len) {
  if (p == nullptr) return false;
  if (segP.load() != nullptr) return true;
  return cxiRegionHolds(reinterpret_cast<uint64_t>(p), len);
}

MailboxState* kxMailboxState() {
  const MailboxSegmentWords* seg = segWords();
  if (!seg || !seg->stateWordP) return nullptr;
  MailboxState* s = *seg->stateWordP;
  if (s && seg != segP.load() && !inRegion(s)) return nullptr;
  return s;
}

Errno kxAllocEventWords(int n, void* outAddr) {
  if (n < 0) return E_INVAL;
  if (n > EVENT_WORDS_MAX) return E_NOMEM;
  // The region's address never changes: it is told before anything else.
  void* addr = eventRegion;
  if (Errno rc = cxiCopyOut(&addr, outAddr, sizeof addr)) return rc;
  std::lock_guard g(eventWordsLock);
  // Words that a sleeper waits on are not taken from under it.
  if (eventWordsInUseM()) return E_BUSY;
  for (int i = 0; i < n; i++) cxiWaitEventInit(&eventRegion[i]);
  eventWordsCount = n;
  eventWordArrayP.store(eventRegion);
  return E_OK;
}

Errno kxFreeMailboxStorage() {
  std::lock_guard g(eventWordsLock);
  if (eventWordsInUseM()) return E_BUSY;
  eventWordArrayP.store(nullptr);
  eventWordsCount = 0;
  return E_OK;
}

Errno kxInitKernelMailboxes() {
  SegMapStatus st;
  int cookie = 0;
  if (Errno rc = HoldDaemonSeg(&st, &cookie)) return rc;
  MailboxState* s = kxMailboxState();
  if (s) s->enabled.store(1, std::memory_order_release);
  ReleaseDaemonSeg(st, cookie);
  return s ? E_OK : E_DAEMON_DEATH;
}

Errno kxTerminateMailboxes() {
  SegMapStatus st;
  int cookie = 0;
  if (Errno rc = HoldDaemonSeg(&st, &cookie)) return rc;
  MailboxState* s = kxMailboxState();
  const MailboxSegmentWords* seg = segWords();
  for (int c = 0; s && c < LAST_ALLOC_TYPE; c++) {
    const int q = s->queueMutex[c].tryAcquire();
    const int f = s->freeListMutex[c].tryAcquire();
    // Cleared whether or not the mutexes were got: whole words, as another
    // ending may clear them at once.
    __atomic_store_n(&s->awaitingReply[c], nullptr, __ATOMIC_RELAXED);
    if (c == MBKernelDmEventBox && seg && seg->orphanedDmEventBoxesP)
      __atomic_store_n(seg->orphanedDmEventBoxesP, nullptr, __ATOMIC_RELAXED);
    if (f) s->freeListMutex[c].release();
    if (q) s->queueMutex[c].release();
  }
  ReleaseDaemonSeg(st, cookie);
  return E_OK;
}

void kernelMailboxLink() { kxSetFacility(KXF_MAILBOX, mailboxInitModule, mailboxTermModule); }

}  // namespace kext

using namespace kext;

Errno KernelMailbox::getFree(KernelOperation* op, MailboxAllocType c, unsigned int mayWait,
                             KernelMailbox** mbOut, MailboxMsgType type) {
  *mbOut = nullptr;
  MailboxState* s = kxMailboxState();
  const int session = VLEXSessionId.load();
  if (s == nullptr || session == -1 || session == -2) return E_DAEMON_DEATH;
  if (c < 0 || c >= LAST_ALLOC_TYPE) return E_INVAL;
  if (Errno rc = s->freeListMutex[c].kAcquire()) return rc;
  Mailbox* mb = nullptr;
  for (;;) {
    if (inactive(s)) {
      s->freeListMutex[c].release();
      return E_DAEMON_DEATH;
    }
    if (usableCountM(s, c, type) >= 1 && s->freeList[c].first) {
      MailboxQueue* q = &s->freeList[c];
      mb = q->first;
      q->first = mb->link;
      if (!q->first) q->last = nullptr;
      q->count -= 1;
      mb->link = nullptr;
      s->allocSuccesses[c] += 1;
      mb->msgType = type;
      if (c == MBKernelDmEventBox && dmHeldIndex(type) >= 0) s->dmHeldCount[dmHeldIndex(type)] += 1;
      s->freeListMutex[c].release();
      break;
    }
    if (!mayWait) {
      s->freeListMutex[c].release();
      return E_WOULDBLOCK;
    }
    s->allocFailures[c] += 1;
    const Errno w = s->freeCond[c].kWait(0, "wait for mailbox");
    if (w == E_DAEMON_DEATH) return E_DAEMON_DEATH;
    if (inactive(s)) {
      s->freeListMutex[c].release();
      return E_DAEMON_DEATH;
    }
    if (c == MBKernelDmEventBox && w == E_DM_WAIT_ENDED) {
      s->freeListMutex[c].release();
      return E_DM_WAIT_ENDED;
    }
  }
  mb->callerContext = op ? op->callerContext : 0;
  *mbOut = static_cast<KernelMailbox*>(mb);
  return E_OK;
}

void KernelMailbox::kFree() {
  MailboxState* s = kxMailboxState();
  if (s == nullptr) return;
  const int c = allocType;
  // The daemon is gone and its mutex with it: the mailbox is lost with the segment.
  if (s->freeListMutex[c].kAcquire() != E_OK) return;
  s->freeList[c].pushTail(this);
  if (c == MBKernelDmEventBox && dmHeldIndex(msgType) >= 0) s->dmHeldCount[dmHeldIndex(msgType)] -= 1;
  s->freeCond[c].signal();
  s->freeListMutex[c].release();
}

Errno Mailbox::sendToDaemon() {
  MailboxState* s = kxMailboxState();
  if (s == nullptr) return E_DAEMON_DEATH;
  auto& qm = s->queueMutex[allocType];
  if (Errno rc = qm.kAcquire()) return rc;
  if (inactive(s)) {
    qm.release();
    return E_DAEMON_DEATH;
  }
  queueAndWakeM(s, this);
  qm.release();
  return E_OK;
}

Errno KernelMailbox::sendToDaemonWithReply() {
  MailboxState* s = kxMailboxState();
  if (s == nullptr) return E_DAEMON_DEATH;
  const int c = allocType;
  auto& qm = s->queueMutex[c];
  if (Errno rc = qm.kAcquire()) return rc;
  if (inactive(s)) {
    qm.release();
    return E_DAEMON_DEATH;
  }
  queueAndWakeM(s, this);
  prev = nullptr;
  next = __atomic_load_n(&s->awaitingReply[c], __ATOMIC_RELAXED);
  if (next) next->prev = this;
  __atomic_store_n(&s->awaitingReply[c], this, __ATOMIC_RELAXED);
  replyPending = 1;
  Errno rc;
  for (;;) {
    rc = replyCond.kWait(0, "waiting for mailbox reply");
    if (rc == E_DAEMON_DEATH) return rc;  // the mutex is not held
    if (replyPending == 0 || rc != E_OK) break;
  }
  qm.release();
  return rc;
}
