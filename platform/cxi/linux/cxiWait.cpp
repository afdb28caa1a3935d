// Blocking mutexes and wait events of the kernel side.
//
// Lock order: a caller's blocking mutex before waitListLock; waitListLock is
// innermost and guards every event's waiter list.

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "classes/basic/LogAssert.h"
#include "platform/cxi/cxiKernel.h"

struct cxiWaitElement_t {
  cxiWaitElement_t* next;
  cxiWaitElement_t* prev;
  cxiWaitEvent_t* event;
  int wakeFd;
  bool woken;
  int rc;
};

namespace {

std::mutex waitListLock;

// One eventfd per sleeping thread, made on its first wait.
struct ThreadWaker {
  int fd = -1;
  ~ThreadWaker() {
    if (fd >= 0) close(fd);
  }
};
thread_local ThreadWaker waker;

int wakeFd() {
  if (waker.fd < 0) waker.fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return waker.fd;
}

// The ranked blocking mutexes a thread holds, in the order taken (debug
// builds). A thread holds only a few; past the table's end they are not
// followed.
#ifdef NDEBUG
constexpr bool lockOrderChecked = false;
#else
constexpr bool lockOrderChecked = true;
#endif
constexpr int MaxRanked = 16;
thread_local const cxiBlockingMutex_t* ranked[MaxRanked];
thread_local int nRanked = 0;

const char* nameOf(const cxiBlockingMutex_t* mp) { return mp->name ? mp->name : "(unnamed)"; }

void rankTaking(const cxiBlockingMutex_t* mp) {
  for (int i = 0; i < nRanked && i < MaxRanked; i++)
    LOGASSERT_DATA(ranked[i]->rank <= mp->rank,
                   "lock order: \"%s\" (rank %d) taken while holding \"%s\" (rank %d)",
                   nameOf(mp), mp->rank, nameOf(ranked[i]), ranked[i]->rank);
}

void rankTaken(const cxiBlockingMutex_t* mp) {
  if (nRanked < MaxRanked) ranked[nRanked] = mp;
  nRanked++;
}

void rankGiving(const cxiBlockingMutex_t* mp) {
  for (int i = (nRanked < MaxRanked ? nRanked : MaxRanked) - 1; i >= 0; i--) {
    if (ranked[i] != mp) continue;
    for (int j = i + 1; j < nRanked && j < MaxRanked; j++) ranked[j - 1] = ranked[j];
    nRanked--;
    return;
  }
  LOGASSERT_DATA(nRanked > MaxRanked, "lock order: \"%s\" released by a thread that does not hold it",
                 nameOf(mp));
  nRanked--;
}

int selfTid() {
  thread_local int tid = static_cast<int>(gettid());
  return tid;
}

void unlinkM(cxiWaitElement_t* e) {
  cxiWaitEvent_t* ev = e->event;
  if (e->prev)
    e->prev->next = e->next;
  else
    ev->head = e->next;
  if (e->next)
    e->next->prev = e->prev;
  else
    ev->tail = e->prev;
  e->next = e->prev = nullptr;
}

void wakeM(cxiWaitElement_t* e, int rc) {
  unlinkM(e);
  e->woken = true;
  e->rc = rc;
  uint64_t one = 1;
  if (write(e->wakeFd, &one, sizeof one) < 0) {
    // the counter cannot overflow at one wake per sleep
  }
}

// Reads what the caller sent while its call sleeps: true when it asks for an
// interrupt of this call or its end closed the connection.
bool callerInterrupts(int connFd, uint32_t seq) {
  DevInterrupt f{};
  ssize_t n = recv(connFd, &f, sizeof f, MSG_DONTWAIT);
  if (n == 0) return true;
  if (n < 0) return errno != EAGAIN && errno != EINTR;
  return n == static_cast<ssize_t>(sizeof f) && f.kind == DEV_INTERRUPT && f.seq == seq;
}

}  // namespace

void cxiBlockingMutexInit(cxiBlockingMutex_t* mp, int lockClass) {
  cxiBlockingMutexInitRanked(mp, lockClass, 0, nullptr);
}

void cxiBlockingMutexInitRanked(cxiBlockingMutex_t* mp, int lockClass, int rank, const char* name) {
  pthread_mutex_init(&mp->m, nullptr);
  mp->lockClass = lockClass;
  mp->holder = 0;
  mp->rank = rank;
  mp->name = name;
}

// The holder word is read by threads that do not hold the mutex (whether
// the caller holds it): atomic, and only the holder's own id can match.
void cxiBlockingMutexAcquire(cxiBlockingMutex_t* mp) {
  if (lockOrderChecked && mp->rank != 0) rankTaking(mp);
  pthread_mutex_lock(&mp->m);
  __atomic_store_n(&mp->holder, selfTid(), __ATOMIC_RELAXED);
  if (lockOrderChecked && mp->rank != 0) rankTaken(mp);
}

void cxiBlockingMutexRelease(cxiBlockingMutex_t* mp) {
  if (lockOrderChecked && mp->rank != 0) rankGiving(mp);
  __atomic_store_n(&mp->holder, 0, __ATOMIC_RELAXED);
  pthread_mutex_unlock(&mp->m);
}

int cxiBlockingMutexesHeld() { return nRanked; }

void cxiBlockingMutexTerm(cxiBlockingMutex_t* mp) { pthread_mutex_destroy(&mp->m); }

bool cxiBlockingMutexHeldByCaller(cxiBlockingMutex_t* mp) {
  return __atomic_load_n(&mp->holder, __ATOMIC_RELAXED) == selfTid();
}

void cxiWaitEventInit(cxiWaitEvent_t* ev) { ev->head = ev->tail = nullptr; }

int cxiWaitEventWait(cxiWaitEvent_t* ev, cxiBlockingMutex_t* mp, int flags) {
  cxiWaitElement_t me{nullptr, nullptr, ev, wakeFd(), false, 0};
  {
    std::lock_guard<std::mutex> g(waitListLock);
    me.prev = ev->tail;
    if (ev->tail)
      ev->tail->next = &me;
    else
      ev->head = &me;
    ev->tail = &me;
  }
  cxiBlockingMutexRelease(mp);

  const CxiCaller* c = cxiCaller();
  bool interruptible = (flags & CXI_WAIT_INTERRUPTIBLE) && c;
  // A watched connection is read by the server, which signals this thread.
  int connFd = interruptible && !c->watched ? c->connFd : -1;
  int rc = 0;
  for (;;) {
    pollfd p[2] = {{me.wakeFd, POLLIN, 0}, {connFd, POLLIN, 0}};
    bool signalled = interruptible && c->sigPending.load();
    if (!signalled && poll(p, connFd >= 0 ? 2 : 1, -1) < 0) signalled = interruptible && c->sigPending.load();
    uint64_t cnt;
    if (p[0].revents & POLLIN) {
      if (read(me.wakeFd, &cnt, sizeof cnt) < 0) {
        // spurious: another wait of this thread left a count behind
      }
    }
    bool interrupted = signalled || (connFd >= 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR)) &&
                                     callerInterrupts(connFd, c->seq));
    std::lock_guard<std::mutex> g(waitListLock);
    if (me.woken) {
      rc = me.rc;
      break;
    }
    if (interrupted) {
      unlinkM(&me);
      rc = E_INTR;
      break;
    }
  }
  cxiBlockingMutexAcquire(mp);
  return rc;
}

void cxiWaitEventSignal(cxiWaitEvent_t* ev) {
  std::lock_guard<std::mutex> g(waitListLock);
  if (ev->head) wakeM(ev->head, 0);
}

void cxiWaitEventBroadcastRC(cxiWaitEvent_t* ev, int rc) {
  std::lock_guard<std::mutex> g(waitListLock);
  while (ev->head) wakeM(ev->head, rc);
}

void cxiWaitEventBroadcast(cxiWaitEvent_t* ev) { cxiWaitEventBroadcastRC(ev, 0); }

bool cxiWaitEventHasWaiters(cxiWaitEvent_t* ev) {
  std::lock_guard<std::mutex> g(waitListLock);
  return ev->head != nullptr;
}
