// The module's disk I/O on the path of every sector: one transfer (op 27),
// queueing a finished request on its parent (op 25), collecting finished
// requests (op 26), a device's geometry (op 12), and the disk path switch
// that op 8 turns (kxDiskIOModule.cpp). Built for the daemon, which runs it
// in its own threads, and for the module.
//
// Lock order: linuxIOLock is innermost.

#include "kernext/kxDiskIO.h"

#include <errno.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <optional>

#include "classes/basic/ParkDeferral.h"
#include "classes/basic/Trace.h"
#include "tasking/ipc/Mailbox.h"

namespace kext {

namespace {

std::atomic<KxDiskIOState*> attachedState{nullptr};
std::atomic<MailboxState* const*> attachedMailboxWord{nullptr};
// The module finds the state in the segment registered with it.
std::atomic<KxDiskIOLocator> locator{nullptr};

KxDiskIOState* ioState() {
  if (KxDiskIOState* st = attachedState.load(std::memory_order_acquire)) return st;
  KxDiskIOLocator l = locator.load(std::memory_order_acquire);
  return l != nullptr ? l().io : nullptr;
}

std::atomic<uint32_t>* counters() {
  MailboxState* s = nullptr;
  if (MailboxState* const* w = attachedMailboxWord.load(std::memory_order_acquire))
    s = *w;
  else if (KxDiskIOLocator l = locator.load(std::memory_order_acquire))
    s = l().mailboxes;
  return s != nullptr ? s->nIOsInProgress : nullptr;
}

int slotOf(const MBDoDiskIOParms* req) {
  return req->leaseSlot >= 0 && req->leaseSlot < N_IO_COUNTERS ? req->leaseSlot : NoLeaseSlot;
}

// Superuser callers only: the daemon's own threads here, whose user does
// not change while it runs (read once, off the path of every sector).
bool superUser() {
  static const bool root = geteuid() == 0;
  return root;
}

class IOLockHolder {
 public:
  explicit IOLockHolder(KxDiskIOState* st) : m_(&st->linuxIOLock) {
    // The other side died holding it: what it guarded is consistent, since
    // every change under it is a few stores.
    if (pthread_mutex_lock(m_) == EOWNERDEAD) pthread_mutex_consistent(m_);
  }
  ~IOLockHolder() { pthread_mutex_unlock(m_); }
  IOLockHolder(const IOLockHolder&) = delete;
  IOLockHolder& operator=(const IOLockHolder&) = delete;

 private:
  pthread_mutex_t* m_;
};

long futexCall(std::atomic<uint32_t>* word, int op, uint32_t val) {
  // Shared futexes: the records are in a segment that two processes map.
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, val, nullptr, nullptr, 0);
}

void queueFinishedM(MBDoDiskIOParms* req, MBIOParms* parent) {
  IOCompletionQueue& cq = parent->cq;
  cq.count += 1;
  req->link = nullptr;
  if (cq.tail != nullptr)
    cq.tail->link = req;
  else
    cq.head = req;
  cq.tail = req;
  if (cq.waiterFlag) {
    cq.waiterFlag = 0;
    cq.waitSeq.fetch_add(1, std::memory_order_release);
    futexCall(&cq.waitSeq, FUTEX_WAKE, INT_MAX);
  }
}

}  // namespace

void kxDiskIOStateInit(KxDiskIOState* st) {
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&st->linuxIOLock, &a);
  pthread_mutexattr_destroy(&a);
  st->ioEnabled.store(0, std::memory_order_relaxed);
  st->ready = 1;
}

void kxDiskIOAttach(KxDiskIOState* st, MailboxState* const* mailboxStateWordP) {
  attachedMailboxWord.store(st != nullptr ? mailboxStateWordP : nullptr, std::memory_order_release);
  attachedState.store(st, std::memory_order_release);
}

void kxDiskIOSetLocator(KxDiskIOLocator l) { locator.store(l, std::memory_order_release); }

Errno kxSetIOEnabled(int on) {
  KxDiskIOState* st = ioState();
  if (st == nullptr) return E_DAEMON_DEATH;
  IOLockHolder g(st);
  st->ioEnabled.store(on ? 1 : 0, std::memory_order_release);
  return E_OK;
}

namespace {

std::atomic<KxAdmission> admission{nullptr};

CxiXfer xferOf(const MBDoDiskIOParms* req) {
  if (req->op != DiskWrite) return CxiXfer::Read;
  return writeIsDurable(req->ownerP->bufferType) ? CxiXfer::DurableWrite : CxiXfer::Write;
}

// Ends a transfer: queued as finished on its parent and uncounted, in that
// order under the lock, so that a probe that finds no transfer in progress
// finds this one's completion.
void finishTransfer(MBDoDiskIOParms* req, KxDiskIOState* st, std::atomic<uint32_t>* inProgress,
                    int slot) {
  req->end = cxiDiskNow();
  req->inProgress = 0;
  IOLockHolder g(st);
  queueFinishedM(req, req->ownerP);
  if (inProgress != nullptr) inProgress[slot].fetch_sub(1);
}

// While this thread has writes in flight, a park of the shutdown waits for
// them as for a transfer it moves itself.
thread_local std::optional<ParkDeferral::Region> writesInFlight;

// One transfer through the disk path: refused while the path is closed,
// counted under its lease slot from before the daemon's last look at it
// until it is queued as finished, so that a dead-man probe that finds no
// transfer in progress has seen every later one still ahead of that look.
// move performs it and sets the request's status and residual; false when
// it only started it, and the transfer ends when this thread reaps it.
template <typename Move>
Errno startTransfer(MBDoDiskIOParms* req, int64_t sector, Move move) {
  if (!superUser()) return E_PERM;
  KxDiskIOState* st = ioState();
  if (st == nullptr) return E_DAEMON_DEATH;
  if (req->op == DiskWrite && sector == 0) return E_WRITE_SECTOR0;
  std::atomic<uint32_t>* inProgress = counters();
  const int slot = slotOf(req);
  // Counted, the thread finishes the transfer before a park of the shutdown
  // stops it: the end of the mailboxes waits for the count.
  ParkDeferral::Region counted;
  {
    IOLockHolder g(st);
    if (st->ioEnabled.load(std::memory_order_acquire) == 0) return E_DAEMON_DEATH;
    if (inProgress != nullptr) inProgress[slot].fetch_add(1);
  }
  if (KxAdmission a = admission.load(std::memory_order_acquire))
    if (Errno rc = a(req)) {
      if (inProgress != nullptr) inProgress[slot].fetch_sub(1);
      return rc;
    }
  req->start = cxiDiskNow();
  req->inProgress = 1;
  if (move(req, req->ownerP))
    finishTransfer(req, st, inProgress, slot);
  else if (!writesInFlight)
    writesInFlight.emplace();
  return E_OK;
}

// The status and residual of a file transfer of len bytes that moved n (or
// failed with minus the errno).
void settleFileTransfer(MBDoDiskIOParms* r, char* data, int64_t len, int64_t n) {
  r->status = E_OK;
  r->residual = 0;
  if (n < 0) {
    r->status = static_cast<Errno>(-n);
    r->residual = static_cast<uint32_t>(len);
  } else if (n < len && r->op == DiskWrite) {
    r->status = E_IO;
    r->residual = static_cast<uint32_t>(len - n);
  } else if (n < len) {
    // A plain file reads as zeros past its end.
    memset(data + n, 0, static_cast<size_t>(len - n));
  }
}

// A write started by kxStartFileIO has ended.
void startedWriteEnded(void* cookie, int64_t n) {
  auto* r = static_cast<MBDoDiskIOParms*>(cookie);
  MBIOParms* parent = r->ownerP;
  settleFileTransfer(r, parent->dataP + r->byteOffset, parent->nBytes, n);
  std::atomic<uint32_t>* inProgress = counters();
  if (KxDiskIOState* st = ioState()) {
    finishTransfer(r, st, inProgress, slotOf(r));
  } else {
    // The daemon's state is gone: nobody else looks at the queue.
    r->end = cxiDiskNow();
    r->inProgress = 0;
    queueFinishedM(r, parent);
  }
}

}  // namespace

KxAdmission kxSetAdmission(KxAdmission a) {
  return admission.exchange(a, std::memory_order_acq_rel);
}

void kxSettleStartedIO() {
  while (cxiDiskWritesInFlight() > 0) cxiDiskReap(startedWriteEnded);
  writesInFlight.reset();
}

Errno kxStartIO(MBDoDiskIOParms* req, int64_t sector) {
  return startTransfer(req, sector, [sector](MBDoDiskIOParms* r, MBIOParms* parent) {
    uint32_t residual = 0;
    const int rc = cxiKDoIO(parent->dataP, xferOf(r), r->devId, sector, parent->nSectors,
                            r->sectorSize, r->byteOffset, &residual);
    r->status = -rc;
    r->residual = rc != 0 ? static_cast<uint32_t>(int64_t{parent->nSectors} * r->sectorSize)
                          : residual;
    if (r->residual != 0 && r->status == E_OK) {
      r->status = E_IO;
      TRACE(TRC_IO, 1, TRC_IO_RESIDUAL, static_cast<uint32_t>(r->da.diskWord()),
            static_cast<uint32_t>(r->devId), static_cast<uint32_t>(sector),
            static_cast<uint32_t>(r->sectorSize), r->residual);
    }
    return true;
  });
}

Errno kxStartFileIO(MBDoDiskIOParms* req, int64_t sector, int fd) {
  return startTransfer(req, sector, [sector, fd](MBDoDiskIOParms* r, MBIOParms* parent) {
    const int64_t len = parent->nBytes;
    char* data = parent->dataP + r->byteOffset;
    int64_t off = 0;
    if (len <= 0 || !cxiSectorOffset(sector, r->sectorSize, len, &off)) {
      r->status = E_INVAL;
      r->residual = len > 0 ? static_cast<uint32_t>(len) : 0;
      return true;
    }
    // A write of one of several replicas runs at once with the others.
    if (r->op == DiskWrite && parent->nDoios > 1 &&
        cxiDiskStartWrite(fd, r->devId, xferOf(r), data, len, off, r))
      return false;
    settleFileTransfer(r, data, len, cxiDiskXfer(fd, r->devId, xferOf(r), data, len, off));
    return true;
  });
}

Errno kxQueueCompletedIO(MBDoDiskIOParms* req, MBIOParms* parent) {
  if (!superUser()) return E_PERM;
  KxDiskIOState* st = ioState();
  if (st == nullptr) return E_DAEMON_DEATH;
  IOLockHolder g(st);
  queueFinishedM(req, parent);
  return E_OK;
}

Errno kxAwaitIOCompletion(MBIOParms* parent, MBDoDiskIOParms** out) {
  // The writes this thread started end first, all of them: what the caller
  // does with a completion (an error's recovery, a failure report) never
  // waits with a count or a fence hold of another still open.
  kxSettleStartedIO();
  KxDiskIOState* st = ioState();
  if (st == nullptr || st->ioEnabled.load(std::memory_order_acquire) == 0) return E_DAEMON_DEATH;
  if (!superUser()) return E_PERM;
  IOCompletionQueue& cq = parent->cq;
  IOLockHolder g(st);
  for (;;) {
    if (cq.count > 0) {
      MBDoDiskIOParms* r = cq.head;
      cq.head = static_cast<MBDoDiskIOParms*>(static_cast<DaemonMailbox*>(r->link));
      cq.count -= 1;
      if (cq.head == nullptr) cq.tail = nullptr;
      *out = r;
      return E_OK;
    }
    cq.waiterFlag = 1;
    const uint32_t seq = cq.waitSeq.load(std::memory_order_acquire);
    pthread_mutex_unlock(&st->linuxIOLock);
    const long rc = futexCall(&cq.waitSeq, FUTEX_WAIT, seq);
    const int err = rc == 0 ? 0 : errno;
    if (pthread_mutex_lock(&st->linuxIOLock) == EOWNERDEAD)
      pthread_mutex_consistent(&st->linuxIOLock);
    if (st->ioEnabled.load(std::memory_order_acquire) == 0) return E_DAEMON_DEATH;
    if (err == EINTR) return E_INTR;
  }
}

Errno kxGetDiskInfo(const uint64_t* devP, cxiDiskInfo_t* out) {
  if (!superUser()) return E_PERM;
  cxiDiskInfo_t info{};
  if (int rc = cxiGetDiskInfoX(*devP, &info)) return -rc;
  *out = info;
  return E_OK;
}

bool kxDiskIOAttached() { return attachedState.load(std::memory_order_acquire) != nullptr; }

int kxDiskIOInProgress(int slot) {
  if (slot < 0 || slot >= N_IO_COUNTERS) return 0;
  std::atomic<uint32_t>* c = counters();
  return c != nullptr ? static_cast<int>(c[slot].load()) : 0;
}

}  // namespace kext

int kxQueueCompletedIO(MBDoDiskIOParms* req, MBIOParms* parent) {
  return kext::kxQueueCompletedIO(req, parent);
}
int kxAwaitIOCompletion(MBIOParms* parent, MBDoDiskIOParms** out) {
  return kext::kxAwaitIOCompletion(parent, out);
}
int kxStartIO(MBDoDiskIOParms* req, int64_t sector) { return kext::kxStartIO(req, sector); }
int kxStartFileIO(MBDoDiskIOParms* req, int64_t sector, int fd) {
  return kext::kxStartFileIO(req, sector, fd);
}
void kxSettleStartedIO() { kext::kxSettleStartedIO(); }
int kxGetDiskInfo(const uint64_t* devP, cxiDiskInfo_t* resultP) {
  return kext::kxGetDiskInfo(devP, resultP);
}
