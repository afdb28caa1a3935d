// The module's record locks: lock lists, the revoke lock, sleepers and the
// retry walk, with their device calls.

#include "kernext/kxRecLock.h"

#include <cstring>
#include <map>
#include <new>
#include <vector>

#include "classes/basic/LogAssert.h"
#include "classes/basic/SegmentBase.h"
#include "kernext/KernelMailbox.h"
#include "kernext/SegmentHold.h"
#include "kernext/kxGlobals.h"
#include "kernext/kxIoctl.h"
#include "kernext/vlexModule.h"
#include "kernext/vlexMount.h"
#include "platform/cxi/cxiKernel.h"
#include "tasking/ipc/Mailbox.h"
#include "tasking/segment/Shared.h"

namespace kext {

struct KxSleeper {
  cxiFlock_t lock;
  uint32_t state;
  int queue;  // 0 none, 1 acquires, 2 sleepers
  KxSleeper* prev;
  KxSleeper* next;
  uint64_t caller;  // itself for a local one; the daemon's image for a copy
  uint64_t waitKey;
  int32_t retNode;
  uint64_t retAddr;
  int32_t seq;
  int32_t result;
  uint64_t stripeGroup;
  cxiBlockingMutex_t mutex;
  cxiWaitEvent_t event;
};

namespace {

constexpr uint64_t Inf = ~uint64_t{0};

// ---- Lock lists.

struct Held {
  int16_t type;
  uint64_t start, end;  // inclusive
  uint32_t sysid, pid, owner, kword;
};
struct FileLocks {
  std::vector<Held> locks;    // by start
  std::vector<uint64_t> keys;  // wait keys of blocked requests
};

cxiBlockingMutex_t listMutex;
std::map<uint64_t, FileLocks>* files = nullptr;
uint64_t nextKey = 1;

bool sameOwner(const Held& h, const cxiFlock_t& l) {
  return h.sysid == l.l_sysid && h.pid == l.l_pid && h.owner == l.l_owner;
}
bool conflicts(const Held& h, const cxiFlock_t& l, uint64_t s, uint64_t e) {
  return !sameOwner(h, l) && h.start <= e && s <= h.end && (h.type == F_WRLCK_ || l.l_type == F_WRLCK_);
}
uint64_t endOf(const cxiFlock_t& l) {
  if (l.l_len == 0 || l.l_len > Inf - l.l_start) return Inf;
  return l.l_start + l.l_len - 1;
}

// The owner's locks leave [s, e]; a lock reaching past either end keeps
// what lies outside. Whether anything left.
bool cutM(FileLocks& f, const cxiFlock_t& l, uint64_t s, uint64_t e) {
  std::vector<Held> out;
  bool changed = false;
  for (const Held& h : f.locks) {
    if (!sameOwner(h, l) || h.end < s || h.start > e) {
      out.push_back(h);
      continue;
    }
    changed = true;
    if (h.start < s) {
      Held a = h;
      a.end = s - 1;
      out.push_back(a);
    }
    if (h.end > e) {
      Held b = h;
      b.start = e + 1;
      out.push_back(b);
    }
  }
  f.locks.swap(out);
  return changed;
}

// The owner's new lock, merged with its touching locks of the same type.
void placeM(FileLocks& f, const cxiFlock_t& l, uint64_t s, uint64_t e) {
  Held n{l.l_type, s, e, l.l_sysid, l.l_pid, l.l_owner, l.l_kword};
  std::vector<Held> out;
  for (const Held& h : f.locks) {
    const bool touches = (h.end == Inf || h.end + 1 >= n.start) && (n.end == Inf || n.end + 1 >= h.start);
    if (sameOwner(h, l) && h.type == n.type && touches) {
      if (h.start < n.start) n.start = h.start;
      if (h.end > n.end) n.end = h.end;
      continue;
    }
    out.push_back(h);
  }
  auto at = out.begin();
  while (at != out.end() && at->start < n.start) ++at;
  out.insert(at, n);
  f.locks.swap(out);
}

void retry(uint64_t key);

}  // namespace

Errno kxLockListCommand(uint64_t gnode, int cmd, cxiFlock_t* lock, uint64_t* key) {
  if (cmd >= 12 && cmd <= 14) cmd -= 7;
  if (cmd < F_GETLK_ || cmd > F_SETLKW_ || lock == nullptr) return E_INVAL;
  if (lock->l_type != F_RDLCK_ && lock->l_type != F_WRLCK_ && lock->l_type != F_UNLCK_) return E_INVAL;
  if (lock->l_whence != 0) return E_INVAL;
  const uint64_t s = lock->l_start, e = endOf(*lock);
  std::vector<uint64_t> wake;
  Errno rc = E_OK;
  cxiBlockingMutexAcquire(&listMutex);
  if (files == nullptr) {  // the module is unloaded
    cxiBlockingMutexRelease(&listMutex);
    return E_NODEV;
  }
  FileLocks& f = (*files)[gnode];
  const Held* first = nullptr;
  if (lock->l_type != F_UNLCK_)
    for (const Held& h : f.locks)
      if (conflicts(h, *lock, s, e)) {
        first = &h;
        break;
      }
  if (cmd == F_GETLK_) {
    if (first == nullptr) {
      lock->l_type = F_UNLCK_;
    } else {
      lock->l_type = first->type;
      lock->l_whence = 0;
      lock->l_sysid = first->sysid;
      lock->l_pid = first->pid;
      lock->l_kword = first->kword;
      lock->l_owner = first->owner;
      lock->l_start = first->start;
      lock->l_len = first->end == Inf ? 0 : first->end - first->start + 1;
    }
  } else if (first != nullptr) {
    rc = E_AGAIN;
    if (cmd == F_SETLKW_ && key != nullptr) {
      *key = nextKey++;
      f.keys.push_back(*key);
    }
  } else {
    // Whatever this owner gave up of [s, e] may let a blocked request on.
    const bool lowered = cutM(f, *lock, s, e);
    if (lock->l_type != F_UNLCK_) placeM(f, *lock, s, e);
    if (lowered || lock->l_type == F_RDLCK_) wake.swap(f.keys);
  }
  if (f.locks.empty() && f.keys.empty()) files->erase(gnode);
  cxiBlockingMutexRelease(&listMutex);
  for (uint64_t k : wake) retry(k);
  return rc;
}

int kxLockListResetPid(uint32_t pid) { return kxLockListResetPidIn(pid, nullptr); }

int kxLockListResetPidIn(uint32_t pid, const uint32_t* fsWord) {
  int n = 0;
  std::vector<uint64_t> wake;
  cxiBlockingMutexAcquire(&listMutex);
  if (files != nullptr)
    for (auto it = files->begin(); it != files->end();) {
      // A file's gnode carries its file system's identifier word on top.
      if (fsWord && static_cast<uint32_t>(it->first >> 32) != *fsWord) {
        ++it;
        continue;
      }
      auto& v = it->second.locks;
      const size_t before = v.size();
      std::erase_if(v, [pid](const Held& h) { return h.pid == pid; });
      if (v.size() != before) {
        n += static_cast<int>(before - v.size());
        wake.insert(wake.end(), it->second.keys.begin(), it->second.keys.end());
        it->second.keys.clear();
      }
      it = v.empty() && it->second.keys.empty() ? files->erase(it) : std::next(it);
    }
  cxiBlockingMutexRelease(&listMutex);
  for (uint64_t k : wake) retry(k);
  return n;
}

int kxLockListCount(uint64_t gnode) {
  cxiBlockingMutexAcquire(&listMutex);
  int n = 0;
  if (files != nullptr)
    if (auto it = files->find(gnode); it != files->end()) n = static_cast<int>(it->second.locks.size());
  cxiBlockingMutexRelease(&listMutex);
  return n;
}

// ---- Sleepers and their queues.

namespace {

cxiBlockingMutex_t sleepLock;
int sleepCount = 0;
KxSleeper* acquires = nullptr;
KxSleeper* sleepers = nullptr;
int32_t sequence = 1;

// RecLockSleepLock, re-entered by its holder.
void enterSleepLock() {
  if (cxiBlockingMutexHeldByCaller(&sleepLock)) {
    sleepCount++;
    return;
  }
  cxiBlockingMutexAcquire(&sleepLock);
}
void leaveSleepLock() {
  if (sleepCount > 0) {
    sleepCount--;
    return;
  }
  cxiBlockingMutexRelease(&sleepLock);
}

KxSleeper*& headOf(int queue) { return queue == 1 ? acquires : sleepers; }

void sleeperInit(KxSleeper* s) {
  s->seq = __atomic_fetch_add(&sequence, 1, __ATOMIC_RELAXED);
  cxiBlockingMutexInit(&s->mutex, 2);
  cxiWaitEventInit(&s->event);
  s->queue = 0;
  s->prev = s->next = nullptr;
  s->caller = 0;
  s->waitKey = 0;
  s->retAddr = 0;
  s->result = 0;
  s->stripeGroup = 0;
  s->state = RLS_NEW;
  s->retNode = -1;
}

void enque(int queue, KxSleeper* s, uint64_t key) {
  s->prev = nullptr;
  s->waitKey = key;
  s->queue = queue;
  enterSleepLock();
  KxSleeper*& h = headOf(queue);
  s->next = h;
  if (h != nullptr) h->prev = s;
  h = s;
  s->state |= (queue == 2 ? RLS_SLEEP : RLS_ACQUIRE) | RLS_QUEUED |
              (s->caller == reinterpret_cast<uint64_t>(s) ? RLS_VNODEOP : RLS_REVOKEOP);
  leaveSleepLock();
}

void deque(int queue, KxSleeper* s) {
  enterSleepLock();
  if (s->prev == nullptr) {
    LOGASSERT(headOf(queue) == s);
    headOf(queue) = s->next;
  } else {
    s->prev->next = s->next;
  }
  if (s->next != nullptr) s->next->prev = s->prev;
  // Under the sleep lock: a waker looks at a sleeper only while holding it.
  s->prev = s->next = nullptr;
  s->queue = 0;
  s->state = RLS_NEW;
  leaveSleepLock();
}

bool onQueue(KxSleeper* head, const KxSleeper* s) {
  for (KxSleeper* p = head; p != nullptr; p = p->next)
    if (p == s) return true;
  return false;
}

void post(KxSleeper* s, int32_t seq) {
  if (seq != s->seq) return;
  cxiBlockingMutexAcquire(&s->mutex);
  s->waitKey = 0;
  s->seq = 0;
  s->state |= RLS_POSTED;
  if (s->state & RLS_WAITING) cxiWaitEventBroadcast(&s->event);
  cxiBlockingMutexRelease(&s->mutex);
}

int waitOn(KxSleeper* s) {
  int rc = 0;
  // The state changes under both locks: a waker reads it under either.
  enterSleepLock();
  cxiBlockingMutexAcquire(&s->mutex);
  s->state |= RLS_WAITING;
  leaveSleepLock();
  while (!(s->state & RLS_POSTED) && rc == 0) rc = cxiWaitEventWait(&s->event, &s->mutex, CXI_WAIT_INTERRUPTIBLE);
  if ((s->state & RLS_GETLOCK) && (s->state & RLS_RECOVERING)) rc = E_INTR;
  cxiBlockingMutexRelease(&s->mutex);
  // A waker holds the sleep lock, then the sleeper's mutex.
  enterSleepLock();
  cxiBlockingMutexAcquire(&s->mutex);
  s->seq = 0;
  s->waitKey = 0;
  cxiWaitEventInit(&s->event);
  cxiBlockingMutexRelease(&s->mutex);
  leaveSleepLock();
  return rc;
}

// Delivers an answer to a local sleeper found on a queue by its whole
// address, with the sequence of its wait; anything else is a late or
// misdirected answer and is dropped. The sleep lock is held.
void sendFlockM(KxSleeper* s, int32_t seq, const cxiFlock_t* answer, int32_t result) {
  const bool queued = onQueue(acquires, s) || onQueue(sleepers, s);
  if (!queued || s->retNode != -1 || s->seq != seq || !(s->state & (RLS_SLEEP | RLS_ACQUIRE))) return;
  if (answer != nullptr) {
    s->lock = *answer;
    cxiBlockingMutexAcquire(&s->mutex);
    s->state |= RLS_WRITTEN;
    cxiBlockingMutexRelease(&s->mutex);
  }
  s->result = result;
  post(s, seq);
}

// The daemon's handler passes the retry to the requesting node.
void sendRemoteRetry(uint64_t stripeGroup, uint64_t image) {
  SegMapStatus st;
  int cookie = 0;
  // Without the daemon's segment nobody can be told: the copy goes.
  const Errno hold = HoldDaemonSeg(&st, &cookie);
  KernelMailbox* mb = nullptr;
  if (hold == E_OK && KernelMailbox::getFree(nullptr, MBKernelWorker, 1, &mb, MBRemoteRetryType) == E_OK) {
    mb->msgType = MBRemoteRetryType;
    auto* p = reinterpret_cast<MBRemoteRetryParms*>(mb->parms());
    p->stripeGroup = stripeGroup;
    p->sleeper = image;
    p->result = 0;
    mb->sendToDaemonWithReply();
    mb->kFree();
  }
  if (hold == E_OK) ReleaseDaemonSeg(st, cookie);
}

// Copies of other nodes' requests are taken off the queue under the sleep
// lock and handed to the daemon after it is left: the daemon's retry is a
// message to the requesting node, whose answer may wait for that node's own
// sleep lock, held by a walk of its own that waits for this node.
void retryWalk(int queue, uint64_t key) {
  KxSleeper* handOver = nullptr;
  KxSleeper** tail = &handOver;  // in queue order
  enterSleepLock();
  KxSleeper* next = nullptr;
  for (KxSleeper* s = headOf(queue); s != nullptr; s = next) {
    next = s->next;
    if (s->waitKey != key && s->waitKey != 0 && key != 0) continue;
    if (s->state & (RLS_RETRYING | RLS_RECOVERING)) continue;
    cxiBlockingMutexAcquire(&s->mutex);
    s->state |= key != 0 ? RLS_RETRYING : RLS_RECOVERING;
    cxiBlockingMutexRelease(&s->mutex);
    if (s->retNode == -1) {
      if (queue == 2 && key == 0) continue;
      sendFlockM(s, s->seq, nullptr, 0);
      continue;
    }
    deque(queue, s);
    LOGASSERT(s->caller != reinterpret_cast<uint64_t>(s));
    *tail = s;
    tail = &s->next;
  }
  leaveSleepLock();
  while (handOver != nullptr) {
    KxSleeper* s = handOver;
    handOver = s->next;
    sendRemoteRetry(s->stripeGroup, s->caller);
    cxiBlockingMutexTerm(&s->mutex);
    cxiFreePinned(s);
  }
}

void retry(uint64_t key) {
  if (key != 0) retryWalk(2, key);
}

// ---- The revoke lock and the daemon's placements.

cxiBlockingMutex_t rlMutex;
cxiWaitEvent_t rlEvent;
bool rlLockHeld = false, rlHeldByDaemon = false, rlWaiters = false, rlDisabled = true;
uint64_t rlGnode = 0;
bool rlPlaced = false;
cxiFlock_t rlPlacement{};

void wakeRlM() {
  if (rlWaiters) {
    rlWaiters = false;
    cxiWaitEventBroadcast(&rlEvent);
  }
}

void commStateReset(int state) {
  cxiBlockingMutexAcquire(&rlMutex);
  if (state != 0) {
    rlDisabled = false;
    cxiBlockingMutexRelease(&rlMutex);
    return;
  }
  rlDisabled = true;
  const bool placed = rlPlaced;
  cxiFlock_t un = rlPlacement;
  const uint64_t g = rlGnode;
  rlPlaced = false;
  if (rlHeldByDaemon) {
    LOGASSERT(rlLockHeld);
    rlLockHeld = rlHeldByDaemon = false;
    wakeRlM();
  }
  cxiBlockingMutexRelease(&rlMutex);
  if (placed) {
    un.l_type = F_UNLCK_;
    un.l_start = un.l_len = 0;
    kxLockListCommand(g, F_SETLK_, &un, nullptr);
  }
}

}  // namespace

void RLlockRevoke() {
  cxiBlockingMutexAcquire(&rlMutex);
  while (rlLockHeld) {
    rlWaiters = true;
    cxiWaitEventWait(&rlEvent, &rlMutex, 0);
  }
  rlLockHeld = true;
  cxiBlockingMutexRelease(&rlMutex);
}

void RLunLockRevoke() {
  cxiBlockingMutexAcquire(&rlMutex);
  LOGASSERT(rlLockHeld && !rlHeldByDaemon);
  rlLockHeld = false;
  wakeRlM();
  cxiBlockingMutexRelease(&rlMutex);
}

Errno kxRLlockRevoke() {
  cxiBlockingMutexAcquire(&rlMutex);
  Errno rc = E_OK;
  while (rc == E_OK && !rlDisabled && rlLockHeld) {
    rlWaiters = true;
    if (cxiWaitEventWait(&rlEvent, &rlMutex, CXI_WAIT_INTERRUPTIBLE) == E_INTR) rc = E_DAEMON_DEATH;
  }
  if (rlDisabled) rc = E_DAEMON_DEATH;
  if (rc == E_OK) rlLockHeld = rlHeldByDaemon = true;
  cxiBlockingMutexRelease(&rlMutex);
  return rc;
}

Errno kxRLunLockRevoke() {
  cxiBlockingMutexAcquire(&rlMutex);
  if (rlDisabled) {
    LOGASSERT(!rlHeldByDaemon);
  } else if (!(rlLockHeld && rlHeldByDaemon)) {
    // A caller's protocol fault is refused; the module runs on.
    cxiBlockingMutexRelease(&rlMutex);
    return E_INVAL;
  } else {
    rlLockHeld = rlHeldByDaemon = false;
    wakeRlM();
  }
  cxiBlockingMutexRelease(&rlMutex);
  return E_OK;
}

Errno kxCommonReclockCall(int, uint64_t gnode, cxiFlock_t* lockAddr, int cmd, uint64_t* keyAddr) {
  cxiFlock_t lock;
  if (Errno rc = cxiCopyIn(lockAddr, &lock, sizeof lock)) return rc;
  if (cmd >= 12 && cmd <= 14) cmd -= 7;
  uint64_t key = 0;
  cxiBlockingMutexAcquire(&rlMutex);
  if (rlDisabled) {
    cxiBlockingMutexRelease(&rlMutex);
    return E_DAEMON_DEATH;
  }
  // Only under the daemon's revoke lock; a caller without it is refused.
  if (!rlHeldByDaemon) {
    cxiBlockingMutexRelease(&rlMutex);
    return E_INVAL;
  }
  // The lock lists' own mutex is taken inside, without rlMutex: a
  // release's retries run from there once it is given up.
  const bool placing = cmd != F_GETLK_ && lock.l_type != F_UNLCK_;
  cxiBlockingMutexRelease(&rlMutex);
  const Errno rc = kxLockListCommand(gnode, cmd, &lock, &key);
  cxiBlockingMutexAcquire(&rlMutex);
  if (rc == E_OK && placing) {
    // The daemon places one at a time; the record keeps the last.
    rlPlaced = true;
    rlGnode = gnode;
    rlPlacement = lock;
  } else {
    rlPlaced = false;
  }
  cxiBlockingMutexRelease(&rlMutex);
  if (Errno c = cxiCopyOut(&lock, lockAddr, sizeof lock)) return c;
  if (keyAddr != nullptr)
    if (Errno c = cxiCopyOut(&key, keyAddr, sizeof key)) return c;
  return rc;
}

// ---- Sleeper calls.

KxSleeper* kxNewLocalSleeper(const cxiFlock_t& lock) {
  auto* s = static_cast<KxSleeper*>(cxiMallocPinned(sizeof(KxSleeper)));
  if (s == nullptr) return nullptr;
  sleeperInit(s);
  s->lock = lock;
  return s;
}

void kxFreeLocalSleeper(KxSleeper* s) {
  cxiBlockingMutexTerm(&s->mutex);
  cxiFreePinned(s);
}

int32_t kxSleeperSeq(const KxSleeper* s) { return s->seq; }
int32_t kxSleeperResult(const KxSleeper* s) { return s->result; }
cxiFlock_t kxSleeperLock(const KxSleeper* s) { return s->lock; }

Errno kxWaitForFlock(KxSleeper* s, uint64_t key, int mode) {
  const int queue = mode >= 4 && mode <= 6 ? 1 : 2;
  if (mode == 1 || mode == 4) {
    s->caller = reinterpret_cast<uint64_t>(s);
    enque(queue, s, key);
    return E_OK;
  }
  enterSleepLock();
  const bool withdrawn = (s->state & RLS_WITHDRAWN) != 0;
  leaveSleepLock();
  if (withdrawn) {
    deque(1, s);
    s->caller = 0;
    return E_INTR;
  }
  int rc = 0;
  if (mode == 2 || mode == 5) {
    rc = waitOn(s);
    if (rc == 1) rc = 0;
  }
  deque(queue, s);
  s->caller = 0;
  return rc;
}

void kxSleeperRenew(KxSleeper* s) { s->seq = __atomic_fetch_add(&sequence, 1, __ATOMIC_RELAXED); }

void kxSleeperMark(KxSleeper* s, uint32_t kind) { s->state |= kind & (RLS_GETLOCK | RLS_SETLOCK); }

void kxSleeperSetWaitKey(KxSleeper* s, uint64_t key) {
  enterSleepLock();
  cxiBlockingMutexAcquire(&s->mutex);
  if (!(s->state & RLS_POSTED)) s->waitKey = key;
  cxiBlockingMutexRelease(&s->mutex);
  leaveSleepLock();
}

int kxRemoteCopies() {
  int n = 0;
  enterSleepLock();
  for (KxSleeper* p = sleepers; p != nullptr; p = p->next) n += p->retNode != -1;
  leaveSleepLock();
  return n;
}

Errno kxSendFlockCall(uint64_t sleeper, const int32_t* seqAddr, const cxiFlock_t* answerAddr,
                      const int32_t* resultAddr) {
  int32_t seq = 0, result = 0;
  cxiFlock_t answer;
  if (cxiCopyIn(seqAddr, &seq, sizeof seq) != E_OK || cxiCopyIn(resultAddr, &result, sizeof result) != E_OK)
    return E_OK;
  if (answerAddr != nullptr && cxiCopyIn(answerAddr, &answer, sizeof answer) != E_OK) return E_OK;
  enterSleepLock();
  // The word came from another node: it is compared, never followed.
  for (int q = 1; q <= 2; q++)
    for (KxSleeper* p = headOf(q); p != nullptr; p = p->next)
      if (reinterpret_cast<uint64_t>(p) == sleeper) {
        sendFlockM(p, seq, answerAddr != nullptr ? &answer : nullptr, result);
        leaveSleepLock();
        return E_OK;
      }
  leaveSleepLock();
  return E_OK;
}

Errno kxWaitForFlockCall(const RecLockSleeper* image, uint64_t key, int mode, uint64_t stripeGroup) {
  // The daemon queues copies only; its addresses are not the module's.
  if (mode != 0) return E_INVAL;
  RecLockSleeper img;
  if (Errno rc = cxiCopyIn(image, &img, sizeof img)) {
    cxiSetErrno(rc);
    return -1;
  }
  auto* s = static_cast<KxSleeper*>(cxiMallocPinned(sizeof(KxSleeper)));
  if (s == nullptr) return E_NOMEM;
  sleeperInit(s);
  s->lock = img.lock;
  s->retNode = img.retNode;
  s->retAddr = img.retAddr;
  s->seq = img.seq;
  s->result = img.result;
  s->caller = reinterpret_cast<uint64_t>(image);
  s->stripeGroup = stripeGroup;
  if (s->retNode == -1) s->retNode = -2;  // a copy is never a local sleeper
  enque(2, s, key);
  return E_OK;
}

Errno kxRetryRecover(int queue) {
  if (queue != 1 && queue != 2) return E_OK;
  retryWalk(queue, 0);
  return E_OK;
}

Errno kxRecLockReset() {
  SegMapStatus st;
  int cookie = 0;
  if (Errno rc = HoldDaemonSeg(&st, &cookie)) return rc;
  enterSleepLock();
  for (KxSleeper* s = acquires; s != nullptr; s = s->next) {
    if (s->state & RLS_RECOVERING) continue;
    s->state |= RLS_RECOVERING;
    sendFlockM(s, s->seq, nullptr, E_STALE);
  }
  KxSleeper* next = nullptr;
  for (KxSleeper* s = sleepers; s != nullptr; s = next) {
    next = s->next;
    if (s->state & RLS_RECOVERING) continue;
    s->state |= RLS_RECOVERING;
    if (s->retNode == -1) {
      sendFlockM(s, s->seq, nullptr, E_STALE);
      continue;
    }
    deque(2, s);
    LOGASSERT(s->caller != reinterpret_cast<uint64_t>(s));
    cxiBlockingMutexTerm(&s->mutex);
    cxiFreePinned(s);
  }
  leaveSleepLock();
  // The daemon's process id as its segment gives it, when the segment still
  // lies in memory handed out (a caller may have freed it under the
  // registration); else as the module knows it.
  const Shared* seg = SharedSegmentBase.load();
  int pid = DaemonPID.load();
  if (seg != nullptr && cxiRegionHolds(reinterpret_cast<uint64_t>(seg), sizeof(Shared)))
    pid = seg->daemonPid;
  // The locks of that process in every file system still mounted; the
  // mounts are found again one by one, since each reset may wait.
  std::vector<int> ids;
  vlex_mounts_lock();
  for (orvoVfsData_t* v = vlex_mount_list; v; v = v->next) ids.push_back(v->mountId);
  vlex_mounts_unlock();
  Errno rc = E_OK;
  for (int id : ids) {
    vlex_mounts_lock();
    uint32_t fsWord = 0;
    bool mounted = false;
    for (orvoVfsData_t* v = vlex_mount_list; v && !mounted; v = v->next)
      if (v->mountId == id && v->mounted()) {
        mounted = true;
        fsWord = v->uid.words[1];
      }
    vlex_mounts_unlock();
    if (mounted) rc = cxiFcntlReset(fsWord, pid);
  }
  ReleaseDaemonSeg(st, cookie);
  return rc;
}

Errno cxiFcntlReset(uint32_t fsWord, int pid) {
  if (pid > 0) kxLockListResetPidIn(static_cast<uint32_t>(pid), &fsWord);
  return E_OK;
}

Errno kxSetCommState(int state) {
  commStateReset(state);
  cxiSetErrno(0);
  return E_OK;
}

namespace {

template <typename T>
T* at(uint64_t w) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(w));
}
int i32(uint64_t w) { return static_cast<int>(static_cast<int64_t>(w)); }

// The mutexes live as long as the process: the daemon-gone hook may run
// after an unload, from the death watcher.
void recLockMutexesInit() {
  cxiBlockingMutexInit(&rlMutex, 1);
  cxiWaitEventInit(&rlEvent);
  cxiBlockingMutexInit(&sleepLock, 19);
  cxiBlockingMutexInit(&listMutex, 20);
}

Errno recLockInit() {
  cxiBlockingMutexAcquire(&rlMutex);
  rlLockHeld = rlHeldByDaemon = rlWaiters = false;
  rlDisabled = true;
  rlPlaced = false;
  cxiBlockingMutexRelease(&rlMutex);
  acquires = sleepers = nullptr;
  sleepCount = 0;
  cxiBlockingMutexAcquire(&listMutex);
  files = new (std::nothrow) std::map<uint64_t, FileLocks>;
  const bool made = files != nullptr;
  cxiBlockingMutexRelease(&listMutex);
  if (!made) return E_NOMEM;
  kxSetCase(38, "kxSendFlock",
            [](const DevArgBlock& b) {
              return int{kxSendFlockCall(b.w[0], at<const int32_t>(b.w[1]), at<const cxiFlock_t>(b.w[2]),
                                         at<const int32_t>(b.w[3]))};
            },
            KX_SU, KX_REFUSE_SYSCALL);
  kxSetCase(39, "kxWaitForFlock",
            [](const DevArgBlock& b) {
              return int{kxWaitForFlockCall(at<const RecLockSleeper>(b.w[0]), b.w[1], i32(b.w[2]), b.w[4])};
            },
            KX_DAEMON_OR_SU, KX_REFUSE_EPERM, kxNum(2));
  kxSetCase(40, "kxCommonReclock",
            [](const DevArgBlock& b) {
              return int{kxCommonReclockCall(i32(b.w[0]), b.w[1], at<cxiFlock_t>(b.w[2]), i32(b.w[3]),
                                             at<uint64_t>(b.w[4]))};
            },
            KX_DAEMON_OR_SU, KX_REFUSE_EPERM, kxNum(0) | kxNum(3));
  kxSetCase(47, "kxRetryRecover", [](const DevArgBlock& b) { return int{kxRetryRecover(i32(b.w[0]))}; },
            KX_DAEMON_OR_SU, KX_REFUSE_EPERM, kxNum(0));
  kxSetCase(49, "kxRLlockRevoke", [](const DevArgBlock&) { return int{kxRLlockRevoke()}; }, KX_DAEMON_OR_SU);
  kxSetCase(50, "kxRLunLockRevoke", [](const DevArgBlock&) { return int{kxRLunLockRevoke()}; },
            KX_DAEMON_OR_SU);
  kxSetDirect(14, "kxRecLockReset", [](uint64_t) { return int{kxRecLockReset()}; }, KX_DAEMON_OR_SU);
  kxSetDirect(15, "kxSetCommState", [](uint64_t a) { return int{kxSetCommState(i32(a))}; }, KX_SU,
              KX_REFUSE_SYSCALL, KX_NUM_ARG);
  kxFcntlSetCase();
  return E_OK;
}

void recLockTerm() {
  cxiBlockingMutexAcquire(&rlMutex);
  rlDisabled = true;
  rlPlaced = false;
  cxiBlockingMutexRelease(&rlMutex);
  cxiBlockingMutexAcquire(&listMutex);
  delete files;
  files = nullptr;
  cxiBlockingMutexRelease(&listMutex);
}

// The daemon's process ended: the objects its record locks named went
// with it. (Its placements and its hold of the revoke lock go with the
// communication state the cleanup resets, kxSetCommState(0).)
void daemonGone() { kxFcntlDaemonGone(); }

}  // namespace

void kxRecLockLink() {
  recLockMutexesInit();
  kxSetFacility(KXF_RECLOCK, recLockInit, recLockTerm);
  kxAddHook(KXH_DAEMON_GONE, daemonGone);
  kxFcntlLink();
}

}  // namespace kext
