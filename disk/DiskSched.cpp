// Single-disk I/O (Disk::doIO) and the scheduler: scheduling and starting a
// request, the transfer by the disk's kind, collecting a completion with its
// statistics and error recovery, quiescing, and the mailbox registration of
// the transfer records.
//
// Lock order: a scheduler's mutex before the module's disk-I/O lock (taken
// inside kxQueueCompletedIO); never held across a transfer, a disk-failure
// report or the EIO retest.

#include "disk/DiskSched.h"

#include <cstring>
#include <new>

#include "classes/basic/EnumNames.h"
#include "disk/Disk.h"
#include "disk/DiskDesc.h"
#include "disk/DiskFileSystem.h"
#include "disk/DiskLease.h"
#include "disk/DiskList.h"
#include "disk/NsdHook.h"
#include "disk/ThreadWaitNote.h"
#include "logger/ErrorLog.h"
#include "logger/ErrorLogEntry.h"
#include "pagemgr/StoragePool.h"
#include "platform/cxi/cxiDiskIO.h"
#include "kernext/kxDiskIO.h"
#include "tasking/linux/kxCalls.h"
#include "tasking/threads/Thread.h"

uint32_t DiskSched::IOCountDetail[N_THREAD_ROWS][N_BUFFER_TYPES][2];
uint32_t DiskSched::IOSizeDetail[N_SIZE_ROWS][N_BUFFER_TYPES][2];
std::atomic<MBDoDiskIOParms*> DiskSched::LastIOStartedP{nullptr};

namespace {

constexpr int FSErrorBadRequest = 110;
constexpr int SenseBytes = 156;
constexpr int SchedSpinTries = 100;

bool later(const HiResTime& a, const HiResTime& b) {
  return a.seconds > b.seconds || (a.seconds == b.seconds && a.nanoseconds > b.nanoseconds);
}

int64_t nanos(const HiResTime& t) { return int64_t{t.seconds} * 1000000000 + t.nanoseconds; }

// Counts without a lock; a relaxed add loses nothing and costs no more.
void count(uint32_t* c) { __atomic_fetch_add(c, 1, __ATOMIC_RELAXED); }

// "Invalid disk data structure" with the sense data of code 110: the
// request's disk address, its sector count and its buffer type.
void logBadRequest(const char* volume, const MBDoDiskIOParms* r) {
  unsigned char sense[SenseBytes] = {};
  const uint16_t code = FSErrorBadRequest;
  const uint16_t sectors = static_cast<uint16_t>(r->ownerP->nSectors);
  const uint16_t type = static_cast<uint16_t>(r->ownerP->bufferType);
  memcpy(sense, &code, 2);
  memcpy(sense + 2, r->da.b, sizeof r->da.b);
  memcpy(sense + 14, &sectors, 2);
  memcpy(sense + 16, &type, 2);
  LOGSPECIFIC(1, ELOG_ID_FSSTRUCT, logGetTag(),
              "Invalid disk data structure.  Error code %d.  Volume %64s.  Sense Data %156h.",
              FSErrorBadRequest, volume, sense);
}

class SchedLock {
 public:
  explicit SchedLock(DiskSched* s) : s_(s) { s_->lockSched(); }
  ~SchedLock() { s_->mutex.release(); }
  SchedLock(const SchedLock&) = delete;
  SchedLock& operator=(const SchedLock&) = delete;

 private:
  DiskSched* s_;
};

// The disk-failure report of one disk: 217 once reported, 666 (the file
// system panicked) when the report failed.
Errno reportDiskFailed(DiskFileSystem* sg, Disk* d) {
  int index = d->indexInStripeGroup;
  Errno err = E_IO;
  if (Errno rc = sg->SGDiskFailed(1, &index, &err)) {
    sg->SGPanic(rc, "disk/sched", __LINE__);
    return E_PANIC;
  }
  return E_DISK_DOWN;
}

}  // namespace

// ---- DiskReqQueue ----------------------------------------------------------

void DiskReqQueue::enqueue(MBDoDiskIOParms* r) {
  r->qNext = nullptr;
  r->qPrev = tail;
  if (tail != nullptr)
    tail->qNext = r;
  else
    head = r;
  tail = r;
  count++;
}

MBDoDiskIOParms* DiskReqQueue::dequeue() {
  MBDoDiskIOParms* r = head;
  if (r != nullptr) remove(r);
  return r;
}

void DiskReqQueue::remove(MBDoDiskIOParms* r) {
  if (r->qPrev != nullptr)
    r->qPrev->qNext = r->qNext;
  else
    head = r->qNext;
  if (r->qNext != nullptr)
    r->qNext->qPrev = r->qPrev;
  else
    tail = r->qPrev;
  r->qNext = r->qPrev = nullptr;
  count--;
}

// ---- Disk::doIO --------------------------------------------------------------

Errno Disk::doIO(DiskOperation op, int64_t sector, int nSectors, Buffer* bufP, char* dataP,
                 const uint32_t* xmemP, int byteOffset, int queueNum, unsigned fsIO,
                 unsigned noLeaseAcct) {
  return submitIO(op, sector, nSectors, bufP, dataP, xmemP, byteOffset, queueNum, fsIO,
                  noLeaseAcct, BufData);
}

Errno Disk::doDataIO(DiskOperation op, int64_t sector, int nSectors, char* dataP,
                     uint32_t bufferType, int queueNum, unsigned noLeaseAcct) {
  return submitIO(op, sector, nSectors, nullptr, dataP, nullptr, 0, queueNum, 0, noLeaseAcct,
                  bufferType);
}

Errno Disk::submitIO(DiskOperation op, int64_t sector, int nSectors, Buffer* bufP, char* dataP,
                     const uint32_t* xmemP, int byteOffset, int queueNum, unsigned fsIO,
                     unsigned noLeaseAcct, uint32_t dataType) {
  LOGASSERT(queueNum >= 0 && queueNum < N_DISK_QUEUES_PSEUDO);
  if (!online) return sgP != nullptr && sgP->isPanicked() ? E_PANIC : E_DISK_STOPPED;
  // The request's byte count is 32 bits wide, and the transfer moves exactly
  // that many bytes.
  const int64_t nBytes = int64_t{nSectors} * effectiveSectorSize();
  if (nBytes > INT32_MAX) return E_INVAL;
  const bool recovery = queueNum == QueueErrorRecovery;
  DaemonMailbox* ioMb = nullptr;
  DaemonMailbox* doioMb = nullptr;
  if (Errno rc = DaemonMailbox::getFree(recovery ? MBDaemonErrIO : MBDaemonIO, &ioMb)) return rc;
  if (Errno rc = DaemonMailbox::getFree(recovery ? MBDaemonErrDiskIO : MBDaemonDiskIO, &doioMb)) {
    ioMb->dFree();
    return rc;
  }
  auto* ioP = static_cast<MBIOParms*>(ioMb);
  auto* doioP = static_cast<MBDoDiskIOParms*>(doioMb);

  ioP->msgType = op == DiskRead ? MBIORead : MBIOWrite;
  ioP->nRepDAs = 1;
  ioP->repDAP = &ioP->repDA;
  ioP->firstDoioP = doioP;
  ioP->nDoios = 1;
  ioP->nSectors = nSectors;
  ioP->nBytes = static_cast<int32_t>(nBytes);
  if (bufP != nullptr) {
    LOGASSERT(bufP->getDataLen() >= ioP->nBytes);
    ioP->dataP = bufP->getDataP();
    ioP->xmemWord = 0;
    ioP->bufP = bufP;
    ioP->bufferType = bufP->getType() & 31;
  } else {
    ioP->dataP = dataP;
    ioP->xmemWord = xmemP != nullptr ? *xmemP : 0;
    ioP->bufP = nullptr;
    ioP->bufferType = dataType;
  }
  ioP->blockNum = 0;
  ioP->inodeNum = -1;
  ioP->cq.waiterFlag = 0;
  ioP->cq.head = ioP->cq.tail = nullptr;
  ioP->cq.count = 0;
  ioP->repDA = RepDiskAddr{};
  ioP->repDA.append(DiskAddr96::make(realInvDiskAddr96.diskWord(), static_cast<uint64_t>(sector)));

  DiskSched::initRequest(doioP, ioP, this, op, queueNum, byteOffset);
  doioP->fsIO = fsIO;
  doioP->noLeaseAcct = noLeaseAcct;

  schedP->schedule(doioP);
  MBDoDiskIOParms* completeDoioP = nullptr;
  const Errno rc = DiskSched::awaitIOCompletion(ioP, &completeDoioP);
  LOGASSERT(completeDoioP == doioP);
  doioMb->dFree();
  ioMb->dFree();
  return rc;
}

// ---- DiskSched -----------------------------------------------------------------

void* DiskSched::operator new(size_t n) noexcept {
  return sharedAlloc(static_cast<int>(n), mdLong, muGeneral);
}

void DiskSched::operator delete(void* p) {
  if (p != nullptr) sharedFree(p, muGeneral);
}

DiskSched::DiskSched(Disk* d, int parallelism)
    : mutex(MutexNameDiskSched), diskP(d), devId(d->devId), dioInProgress(0), state(SchedAllIO),
      cond(&mutex, CondvarNameDiskQuiesce), ioParallelism(parallelism), slotsInUse(0),
      nReads(0), nWrites(0), bytesTransferred{}, fullBlockCount{}, fullBlockTime{} {
  for (Slot& s : slots) s = Slot{nullptr, 0, HiResTime(0), HiResTime(1000000), 1};
  util.lastChange = util.windowStart = cxiDiskNow();
  util.queueLength = 0;
  for (HiResTime& t : util.timeAtLength) t = HiResTime(0);
  memset(opsByBufferType, 0, sizeof opsByBufferType);
}

DiskSched::~DiskSched() {
  LOGASSERT(inProgress.getNQueued() == 0);
  for (const DiskReqQueue& q : waitQ) LOGASSERT(q.getNQueued() == 0);
}

void DiskSched::schedule(MBDoDiskIOParms* r) {
  MBIOParms* io = r->ownerP;
  const RepDiskAddr& rda = io->repDAP[r->repDAIndex];
  r->da = rda.isBroken() ? realBrknDiskAddr96 : rda.addrs[r->replicaIndex];
  r->scheduled = cxiDiskNow();
  const Thread* t = Thread::currentThP();
  const uint32_t name = t != nullptr ? t->name : ThNameUnknown;
  const uint32_t type = io->bufferType < N_BUFFER_TYPES ? io->bufferType : BufUnknown;
  const int op = r->op == DiskWrite ? 1 : 0;
  count(&IOCountDetail[name < N_THREAD_ROWS - 1 ? name : N_THREAD_ROWS - 1][type][op]);
  const int sectors = io->nSectors < N_SIZE_ROWS - 1 ? io->nSectors : N_SIZE_ROWS - 1;
  count(&IOSizeDetail[sectors > 0 ? sectors : 0][type][op]);
  if (io->bufP != nullptr) io->bufP->startIO();

  lockSched();
  opsByBufferType[type][op]++;
  r->schedP = this;
  updateUtilizationM(r->scheduled, 1, 0);
  r->maxRequestSectors = diskP->maxRequestSectors;
  r->trackBoundarySectors = diskP->trackBoundarySectors;
  r->sectorSize = diskP->effectiveSectorSize();
  startIOM(r, -1);
}

Errno DiskSched::haveDiskLease(MBDoDiskIOParms*, int waitFlag) { return checkLease(waitFlag); }

Errno DiskSched::checkLease(int waitFlag) {
  const Disk* d = diskP;
  const int cluster = d->sgP != nullptr ? d->sgP->homeCluster() : d->nsdServed ? 0 : -1;
  DiskLeaseChecks* checks = diskLeaseChecks();
  if (cluster < 0 || checks == nullptr || !checks->leasesEnabled(cluster)) return E_OK;
  return checks->checkLeaseForIO(cluster, waitFlag != 0);
}

// The mutex is held for a few stores at a time, and every transfer takes it
// twice: a thread that finds it held spins briefly before it sleeps in the
// module, so that a busy disk does not turn into a convoy of sleeps and
// wake-ups.
void DiskSched::lockSched() {
  for (int i = 0; i < SchedSpinTries; i++) {
    if (mutex.tryAcquire()) return;
    __builtin_ia32_pause();
  }
  mutex.acquire();
}

void DiskSched::completeM(MBDoDiskIOParms* r, Errno code) {
  r->start = r->end = cxiDiskNow();
  r->status = code;
  kxQueueCompletedIO(r, r->ownerP);
}

void DiskSched::startIOM(MBDoDiskIOParms* r, int slot) {
  r->slot = slot;
  inProgress.enqueue(r);
  const Errno code = checkRequestM(r);
  if (code != E_OK) {
    completeM(r, code);
    mutex.release();
    return;
  }
  LastIOStartedP.store(r, std::memory_order_relaxed);
  if (diskP->devType == 'Z' && diskP->lanAttached) {
    // No server path in this layer.
    completeM(r, E_IO);
    mutex.release();
    return;
  }
  transferM(r);
}

// What refuses a request before its transfer: the lease, a disk that is not
// online, the range, quiescing. 0 lets it run.
Errno DiskSched::checkRequestM(MBDoDiskIOParms* r) {
  Disk* d = diskP;
  DiskFileSystem* sg = d->sgP;
  // A wait for the lease may last; the others' bookkeeping goes on
  // meanwhile. A thread that waits for it has no write in flight: the
  // writes it started for other replicas end first.
  mutex.release();
  if (cxiDiskWritesInFlight() > 0 && haveDiskLease(r, 0) != E_OK) kxSettleStartedIO();
  const Errno lease = haveDiskLease(r, 1);
  lockSched();
  if (lease != E_OK) return lease;
  if (!d->online) {
    if (sg == nullptr) return E_IO;
    if (sg->isPanicked()) return E_PANIC;
    if (sg->diskIsDown(d->indexInStripeGroup)) return E_DISK_DOWN;
    if (!r->fsIO) return E_IO;
    mutex.release();
    kxSettleStartedIO();
    const Errno code = reportDiskFailed(sg, d);
    mutex.acquire();
    return code;
  }
  const int64_t sector = static_cast<int64_t>(r->da.getSector());
  const int n = r->ownerP->nSectors;
  if (sector < 0 || n <= 0 || sector > d->diskSize - n) {
    if (!r->fsIO) return ENXIO;
    logBadRequest(sg != nullptr ? sg->volumeName() : d->nameP, r);
    return E_METADATA;
  }
  if (state == SchedQuiescing) return sg != nullptr && sg->isPanicked() ? E_PANIC : E_DISK_QUIESCED;
  return E_OK;
}

// The slot the module counts a transfer under while it runs, which the
// cluster's dead-man switch looks at. A disk of a file system reached here
// directly has no fencing of its own but its node's disk lease, so its
// transfers count under the file system's cluster.
int DiskSched::leaseSlotOf(const MBDoDiskIOParms* r) const {
  const Disk* d = diskP;
  if (r->noLeaseAcct || d->getNsdDiskType() == FT_QLD) return NoLeaseSlot;
  return d->sgP != nullptr ? d->sgP->homeCluster() : 0;
}

// The transfer, on this thread, through the module's disk path: a block
// device by its number, a plain file on the disk's own descriptor (pread and
// pwrite, so that any number of transfers run at once). The module queues
// the completion; the request stays in progress until it is collected. A
// lease that ran out between the check and the transfer sends the request
// back to the check.
void DiskSched::transferM(MBDoDiskIOParms* r) {
  Disk* d = diskP;
  const bool file = d->devType == 'Z';
  const int64_t sector = static_cast<int64_t>(r->da.getSector());
  r->leaseSlot = leaseSlotOf(r);
  if (d->lanAttached) {
    // Served over the network: the NSD client moves the data on this
    // thread, and the request completes here.
    mutex.release();
    const HiResTime start = cxiDiskNow();
    Errno rc;
    {
      ThreadWaitNote note("NSD I/O completion", r->ownerP->firstDoioP);
      MBIOParms* io = r->ownerP;
      const bool write = r->op == DiskWrite;
      rc = diskNsdHooks.doIO != nullptr
               ? diskNsdHooks.doIO(d, write ? DiskWrite : DiskRead, sector, io->nBytes,
                                   io->dataP + r->byteOffset, write && writeIsDurable(io->bufferType))
               : Errno(E_NODEV);
    }
    lockSched();
    completeM(r, rc);
    r->start = start;
    mutex.release();
    return;
  }
  for (;;) {
    mutex.release();
    Errno rc;
    {
      ThreadWaitNote note(file ? "Disk(file) I/O completion" : "I/O completion",
                          r->ownerP->firstDoioP);
      r->inKernel = file ? 0 : 1;
      rc = file ? kxStartFileIO(r, sector, d->fd) : kxStartIO(r, sector);
    }
    // The module no longer accepts I/O: this thread ends here.
    if (rc == E_DAEMON_DEATH) BaseMutexClass::waitForShutdown(r, rc);
    if (rc == E_OK) return;
    lockSched();
    if (rc == E_LEASE_EXPIRED && (rc = checkRequestM(r)) == E_OK) continue;
    completeM(r, rc);
    mutex.release();
    return;
  }
}

// The module's last look at a transfer once it is counted: the lease that
// let it start must still hold.
Errno DiskSched::admitTransfer(MBDoDiskIOParms* r) {
  DiskSched* s = r->schedP;
  return s != nullptr && s->checkLease(0) != E_OK ? E_LEASE_EXPIRED : E_OK;
}

void DiskSched::initRequest(MBDoDiskIOParms* r, MBIOParms* io, Disk* d, DiskOperation op,
                            int queueNum, int byteOffset) {
  r->msgType = MBDoDiskIO;
  r->ownerP = io;
  r->nextDoioP = nullptr;
  r->op = op;
  r->queueNum = queueNum;
  r->fsIO = 0;
  r->repDAIndex = 0;
  r->replicaIndex = 0;
  r->diskP = d;
  r->diskNameP = d != nullptr ? d->nameP : nullptr;
  r->devId = d != nullptr ? d->devId : 0;
  r->alignSectors = 0;
  r->byteOffset = byteOffset;
  r->qNext = r->qPrev = nullptr;
  r->schedP = nullptr;
  r->slot = -1;
  r->inProgress = 0;
  r->status = E_OK;
  r->residual = 0;
  r->inKernel = 0;
  r->leaseSlot = NoLeaseSlot;
  r->noLeaseAcct = 0;
}

Errno DiskSched::awaitIOCompletion(MBIOParms* io, MBDoDiskIOParms** done) {
  MBDoDiskIOParms* r = nullptr;
  {
    ThreadWaitNote note("I/O completion", io->firstDoioP);
    Errno rc;
    while ((rc = kxAwaitIOCompletion(io, &r)) == E_INTR) {
    }
    // The module no longer accepts I/O: this thread ends here.
    if (rc != E_OK) BaseMutexClass::waitForShutdown(io, E_DAEMON_DEATH);
  }
  if (io->bufP != nullptr) io->bufP->endIO();
  DiskSched* s = r->schedP;
  SchedLock hold(s);
  if (r->slot >= 0) {
    s->slots[r->slot].req = nullptr;
    s->slotsInUse--;
  }
  Errno code = r->status == E_KERNEL_IO_DONE ? E_OK : r->status;
  s->finishStatsM(r, code);
  if (code == E_IO && r->fsIO) code = s->recoverFromEIOM(r);
  s->inProgress.remove(r);
  if (code == E_DISK_QUIESCED || s->state == SchedQuiescing) code = s->settleQuiescedM(r, code);
  r->status = code;
  r->schedP = nullptr;
  s->cond.broadcast(E_OK);
  *done = r;
  return code;
}

void DiskSched::finishStatsM(MBDoDiskIOParms* r, Errno code) {
  Disk* d = diskP;
  MBIOParms* io = r->ownerP;
  const DiskOperation op = r->op == DiskWrite ? DiskWrite : DiskRead;
  d->updateStats(op, r->queueNum, code == E_OK ? io->nBytes : 0);
  updateUtilizationM(r->end, -1, 0);
  const HiResTime service = r->end - r->start;
  r->response = r->end - r->scheduled;
  DiskFileSystem* sg = d->sgP;
  if (sg != nullptr && io->nBytes == sg->fullBlockBytes() && code == E_OK &&
      r->response <= HiResTime::NS_PER_SEC) {
    fullBlockCount[op]++;
    fullBlockTime[op] += nanos(r->response);
  }
  d->calcPerMonStats(r->start, r->end, &r->response, static_cast<uint64_t>(io->nBytes), op);
  if (sg != nullptr) {
    const HiResTime limit = sg->longIOWarningLength();
    if ((limit.seconds != 0 || limit.nanoseconds != 0) && later(service, limit)) {
      char text[32];
      service.asString(text, sizeof text);
      LOGSPECIFIC(1, ELOG_ID_LONGDISKIO, logGetTag(),
                  "Unusually long disk I/O warning. command %8s. time %24s. device %64s.",
                  op == DiskRead ? "read" : "write", text, d->nameP);
    }
  }
}

// An EIO of file-system I/O: one thread at a time retests the disk; a disk
// that still answers keeps the error with the data, one that does not is
// reported failed.
Errno DiskSched::recoverFromEIOM(MBDoDiskIOParms*) {
  while (state == SchedErrorRecovery) cond.wait(WaitDiskErrorRecovery, "wait for error recovery disk I/O");
  const int32_t found = state;
  Disk* d = diskP;
  DiskFileSystem* sg = d->sgP;
  if (sg == nullptr) return E_IO;
  if (sg->isPanicked()) return E_PANIC;
  if (sg->diskIsDown(d->indexInStripeGroup)) return E_DISK_DOWN;
  state = SchedErrorRecovery;
  mutex.release();
  Errno code;
  const Errno retest = readDiskDescForEio(d);
  if (retest == E_OK)
    code = E_IO;
  else if (retest == E_PANIC)
    code = E_PANIC;
  else
    code = reportDiskFailed(sg, d);
  mutex.acquire();
  if (state != SchedQuiescing) {
    state = found;
    cond.broadcast(E_OK);
  }
  if (code == E_DISK_DOWN || code == E_PANIC) cancelQueuedIOM(code);
  return code;
}

// A request that completes while the disk is being closed (or was refused
// for it, 211): the disk closes without waiting, which the last of them
// achieves, and the code is settled: 666 when the file system panicked, 217
// when the disk is down or the request was refused, 5 for a request outside
// a file system. A file-system request that finished on a disk that is not
// down keeps its own code: its transfer happened.
Errno DiskSched::settleQuiescedM(MBDoDiskIOParms* r, Errno code) {
  Disk* d = diskP;
  mutex.release();
  d->devClose(1, E_DISK_QUIESCED);
  mutex.acquire();
  DiskFileSystem* sg = d->sgP;
  if (sg != nullptr && sg->isPanicked()) return E_PANIC;
  if ((sg != nullptr && sg->diskIsDown(d->indexInStripeGroup)) || code == E_DISK_QUIESCED)
    return E_DISK_DOWN;
  if (sg == nullptr || !r->fsIO) return E_IO;
  return code;
}

void DiskSched::cancelQueuedIOM(Errno code) {
  for (DiskReqQueue& q : waitQ)
    while (MBDoDiskIOParms* r = q.dequeue()) {
      r->slot = -1;
      inProgress.enqueue(r);
      completeM(r, code);
    }
}

int DiskSched::quiesce(unsigned noWait, Errno code) {
  ThMutexHolder h(&mutex);
  state = SchedQuiescing;
  if (code == E_PANIC) cancelQueuedIOM(E_PANIC);
  while (inProgress.getNQueued() != 0 || waitQ[0].getNQueued() != 0 ||
         waitQ[1].getNQueued() != 0 || dioInProgress != 0) {
    if (noWait) return 1;
    cond.wait(WaitDiskQuiesce, "wait for disk I/O to quiesce");
  }
  return 0;
}

void DiskSched::resetIOifQuiescing() {
  ThMutexHolder h(&mutex);
  if (state == SchedQuiescing) state = SchedAllIO;
}

void DiskSched::setDiskInfo() {
  ThMutexHolder h(&mutex);
  devId = diskP->devId;
  state = SchedAllIO;
}

void DiskSched::setIOParallelism(int n) {
  ThMutexHolder h(&mutex);
  ioParallelism = n;
}

void DiskSched::Utilization::advance(const HiResTime& now) {
  if (!later(now, lastChange)) return;
  const int i = queueLength < N_QLEN_ENTRIES - 1 ? queueLength : N_QLEN_ENTRIES - 1;
  timeAtLength[i > 0 ? i : 0] += now - lastChange;
  lastChange = now;
}

void DiskSched::updateUtilizationM(const HiResTime& now, int delta, int) {
  util.advance(now);
  util.queueLength += delta;
}

void DiskSched::setAuxXtraMajMin(MBDoDiskIOParms* first) {
  Thread* t = Thread::currentThP();
  if (t == nullptr) return;
  t->waitTarget.devices[0] = t->waitTarget.devices[1] = 0;
  int i = 0;
  for (const MBDoDiskIOParms* r = first; r != nullptr && i < 2; r = r->nextDoioP)
    t->waitTarget.devices[i++] = r->devId;
  t->waitTargetKind = WaitTargetDevices;
}

Errno DiskSched::classInit() {
  Mailbox::registerHandler(MBDoDiskIO, MBDaemonDiskIO, nullptr, sizeof(MBDoDiskIOParms),
                           ThNameUnknown, noReply);
  Mailbox::registerHandler(MBDoDiskIO, MBDaemonErrDiskIO, nullptr, sizeof(MBDoDiskIOParms),
                           ThNameUnknown, noReply);
  for (MailboxMsgType t : {MBIORead, MBIOWrite}) {
    Mailbox::registerHandler(t, MBDaemonIO, nullptr, sizeof(MBIOParms), ThNameUnknown, noReply);
    Mailbox::registerHandler(t, MBDaemonErrIO, nullptr, sizeof(MBIOParms), ThNameUnknown, noReply);
  }
  for (MailboxMsgType t : {MBIORepWrite, MBIODirect})
    Mailbox::registerHandler(t, MBDaemonIO, nullptr, sizeof(MBIOParms), ThNameUnknown, noReply);
  diskOpenClassInit();
  diskDescClassInit();
  diskListClassInit();
  kext::kxSetAdmission(admitTransfer);
  return qepmonInitControls();
}

void DiskSched::classTerm() {
  kext::kxSetAdmission(nullptr);
  qepmonTermControls();
}
