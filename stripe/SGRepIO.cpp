// Replicated block I/O: a read tries the replicas of a block one after
// another until one is read (and validated); a write goes to every replica
// and decides from the results whether the block is on disk, on the newest
// replica with the failed disks reported, or lost. Also the single-address
// transfers, direct I/O and the I/O gate that lets the file-system manager
// stop block I/O while it changes the disk configuration.
//
// No mutex is held across a transfer: the gate's (SGIOGate.h) only around
// its count, descMutex only to read the failure versions and to wait for a
// descriptor change.

#include <cstring>

#include "classes/basic/LogAssert.h"
#include "disk/Buffer.h"
#include "disk/Disk.h"
#include "disk/DiskSched.h"
#include "fs/fserrlog.h"
#include "fs/inodcksm.h"
#include "stripe/StripeGroup.h"
#include "tasking/ipc/DiskIOParms.h"
#include "tasking/ipc/Mailbox.h"

namespace {

// The validator kinds of record 108: 1 inode, 2 indirect block, 3 allocation
// segment, 4 inode-allocation segment, 5 directory block; 0 any other.
constexpr int ValidatorOther = 0;
constexpr int ValidatorInode = 1;
constexpr int ValidatorDirBlock = 5;

// Disk availability is read without descMutex while failures change it.
int32_t availabilityOf(const SGDiskData* r) { return __atomic_load_n(&r->availability, __ATOMIC_RELAXED); }
uint32_t failureVersionOf(const SGDiskData* r) {
  return uint32_t(__atomic_load_n(&r->failureConfigVersion, __ATOMIC_RELAXED));
}

// Record 109 ("d 2"): a replica address that names no disk of the file
// system, and the type of the buffer it was to fill.
void logBadDiskAddr(const char* volume, const DiskAddr96& da, uint32_t bufferType) {
  LogFSError(FSErrBadDiskAddr, volume, "d 2", &da, int(bufferType));
}

// The kind of block that a reader's check checks.
int validatorKind(SGValidateFn validate) {
  if (validate == Inode::validateInodeCB || validate == ValidateInodeBlock) return ValidatorInode;
  if (validate == ValidateDirBlock) return ValidatorDirBlock;
  return ValidatorOther;
}

bool written(Errno e) { return e == E_OK || e == E_KERNEL_IO_DONE; }

// A per-replica request of io for disk d (null: none is attached).
void fillDiskRequest(MBDoDiskIOParms* r, MBIOParms* io, int replica, DiskOperation op, int flags,
                     int byteOffset, Disk* d, uint32_t alignSectors) {
  DiskSched::initRequest(r, io, d, op, flags & 3, byteOffset);
  r->fsIO = 1;
  r->replicaIndex = replica;
  r->alignSectors = alignSectors;
  r->noLeaseAcct = op == DiskRead ? 1 : 0;
}

// Runs r on its disk and waits for it; its completion code.
Errno transfer(MBDoDiskIOParms* r) {
  r->diskP->schedP->schedule(r);
  MBDoDiskIOParms* done = nullptr;
  const Errno rc = DiskSched::awaitIOCompletion(r->ownerP, &done);
  LOGASSERT(done == r);
  return rc;
}

// The transfer record of one replicated operation.
class IOParms {
 public:
  IOParms() = default;
  IOParms(const IOParms&) = delete;
  IOParms& operator=(const IOParms&) = delete;
  ~IOParms() {
    if (mb_ != nullptr) mb_->dFree();
  }
  Errno take() {
    DaemonMailbox* mb = nullptr;
    if (Errno rc = DaemonMailbox::getFree(MBDaemonIO, &mb)) return rc;
    mb_ = mb;
    return E_OK;
  }
  MBIOParms* get() { return static_cast<MBIOParms*>(mb_); }

 private:
  DaemonMailbox* mb_ = nullptr;
};

}  // namespace

Errno StripeGroup::suspendIO(int) {
  closeIOGate();
  return E_OK;
}

// ---- Entry points

namespace {

// The transfer record's fields of a replicated operation.
void fillIO(MBIOParms* io, MailboxMsgType type, const RepDiskAddr& rda, int nSectors,
            int sectorSize, Buffer* buf, char* data, uint32_t xmemWord, int32_t inode,
            int64_t block) {
  io->msgType = type;
  io->nRepDAs = 1;
  io->repDA = rda;
  io->repDAP = &io->repDA;
  io->firstDoioP = nullptr;
  io->nDoios = 0;
  io->nSectors = nSectors;
  io->nBytes = nSectors * (sectorSize > 0 ? sectorSize : 512);
  io->dataP = buf != nullptr ? buf->getDataP() : data;
  io->xmemWord = xmemWord;
  io->bufP = buf;
  io->bufferType = buf != nullptr ? uint32_t(buf->getType()) & 31 : uint32_t(BufData);
  io->blockNum = block;
  io->inodeNum = inode;
  io->cq.waiterFlag = 0;
  io->cq.head = io->cq.tail = nullptr;
  io->cq.count = 0;
}

}  // namespace

Errno StripeGroup::readRepDA(const RepDiskAddr& rda, int nSectors, Buffer* buf, int flags,
                             SGValidateFn validate, void* arg) {
  return readRepDAExt(rda, nSectors, buf, flags, validate, arg, 0, -1, 0);
}

Errno StripeGroup::replicatedIO(bool write, const RepDiskAddr& rda, int nSectors, Buffer* buf, char* data,
                                int dataLen, int flags, SGValidateFn validate, void* arg, int byteOffset,
                                int32_t inode, int64_t block) {
  IOParms io;
  if (Errno rc = io.take()) return rc;
  const MailboxMsgType type = !write ? MBIORead : (flags & 4) ? MBIORepWrite : MBIOWrite;
  fillIO(io.get(), type, rda, nSectors, sgDesc.sectorSize, buf, data, 0, inode, block);
  LOGASSERT((buf != nullptr ? buf->getDataLen() : dataLen) >= byteOffset + io.get()->nBytes);
  return write ? doReplicatedWrite(io.get(), flags, byteOffset)
               : doReplicatedRead(io.get(), flags, validate, arg, byteOffset);
}

Errno StripeGroup::readRepDAExt(const RepDiskAddr& rda, int nSectors, Buffer* buf, int flags,
                                SGValidateFn validate, void* arg, int byteOffset, int32_t inode,
                                int64_t block) {
  return replicatedIO(false, rda, nSectors, buf, nullptr, 0, flags, validate, arg, byteOffset, inode, block);
}

Errno StripeGroup::writeRepDA(const RepDiskAddr& rda, int nSectors, Buffer* buf, int flags) {
  return writeRepDAExt(rda, nSectors, buf, flags, 0, -1, 0);
}

Errno StripeGroup::writeRepDAExt(const RepDiskAddr& rda, int nSectors, Buffer* buf, int flags,
                                 int byteOffset, int32_t inode, int64_t block) {
  return replicatedIO(true, rda, nSectors, buf, nullptr, 0, flags, nullptr, nullptr, byteOffset, inode, block);
}

Errno StripeGroup::readRepDAData(const RepDiskAddr& rda, int nSectors, char* data, int dataLen,
                                 int flags, SGValidateFn validate, void* arg, int byteOffset,
                                 int32_t inode, int64_t block) {
  return replicatedIO(false, rda, nSectors, nullptr, data, dataLen, flags, validate, arg, byteOffset, inode,
                      block);
}

Errno StripeGroup::writeRepDAData(const RepDiskAddr& rda, int nSectors, char* data, int dataLen,
                                  int flags, int byteOffset, int32_t inode, int64_t block) {
  return replicatedIO(true, rda, nSectors, nullptr, data, dataLen, flags, nullptr, nullptr, byteOffset, inode,
                      block);
}

Errno StripeGroup::directioFSDA(const RepDiskAddr& rda, int nSectors, unsigned read, int flags,
                                char* data, const uint32_t* xmem, int32_t inode, int64_t block) {
  IOParms io;
  if (Errno rc = io.take()) return rc;
  fillIO(io.get(), MBIODirect, rda, nSectors, sgDesc.sectorSize, nullptr, data,
         xmem != nullptr ? *xmem : 0, inode, block);
  return read != 0 ? doReplicatedRead(io.get(), flags, nullptr, nullptr, 0)
                   : doReplicatedWrite(io.get(), flags, 0);
}

Errno StripeGroup::readDA(DiskAddr96 da, int nSectors, Buffer* buf, int flags) {
  return singleDA(DiskRead, da, nSectors, buf, flags);
}

Errno StripeGroup::writeDA(DiskAddr96 da, int nSectors, Buffer* buf, int flags) {
  return singleDA(DiskWrite, da, nSectors, buf, flags);
}

Errno StripeGroup::singleDA(DiskOperation op, const DiskAddr96& da, int nSectors, Buffer* buf,
                            int flags) {
  const int index = diskIndexOf(da);
  if (!validDiskIndex(index)) {
    logBadDiskAddr(volumeName(), da, uint32_t(buf->getType()) & 31);
    return E_METADATA;
  }
  Disk* d = disk(index);
  if (d == nullptr) return E_NODEV;
  return d->doIO(op, int64_t(da.getSector()), nSectors, buf, nullptr, nullptr, 0, flags, 1,
                 op == DiskRead ? 1 : 0);
}

// ---- The replicated read

Errno StripeGroup::doReplicatedRead(MBIOParms* io, int flags, SGValidateFn validate, void* arg,
                                    int byteOffset) {
  const RepDiskAddr& rda = io->repDA;
  if (rda.isBroken()) return E_DATA_LOST;
  if (rda.nReplicas == 1 && rda.addrs[0].isDitto()) return E_DATA_LOST;
  // More replicas than an address holds: it came damaged from a disk.
  if (rda.nReplicas > MAX_REPLICAS) return E_METADATA;
  const int n = rda.nReplicas;
  DaemonMailbox* mb = nullptr;
  if (Errno rc = DaemonMailbox::getFree(MBDaemonDiskIO, &mb)) return rc;
  auto* r = static_cast<MBDoDiskIOParms*>(mb);
  sgIOBegin();
  int replica = getDiskIndexForRead(rda);
  const uint32_t latest = getLatestFailureConfigVersion(rda);
  Errno result = E_TOO_MANY_UNAVAIL;
  for (int left = n; left > 0; left--, replica = (replica + 1) % n) {
    const DiskAddr96& da = rda.addrs[replica];
    const int index = diskIndexOf(da);
    if (!validDiskIndex(index)) {
      logBadDiskAddr(volumeName(), da, io->bufferType);
      result = E_METADATA;
      break;
    }
    const SGDiskData* rec = sgDesc.diskDataPP[index];
    Disk* d = disk(index);
    // When some replica lies on an up disk only up disks are read;
    // otherwise only recovering disks that saw the newest failure.
    const int32_t avail = availabilityOf(rec);
    const bool usable = d != nullptr && (latest == 0 ? avail == AvailOK
                                                     : avail == AvailRecovering &&
                                                           failureVersionOf(rec) == latest);
    if (!usable) continue;
    if (isPanicked()) {
      result = E_PANIC;
      break;
    }
    fillDiskRequest(r, io, replica, DiskRead, flags, byteOffset, d, uint32_t(rec->alignSectors));
    io->firstDoioP = r;
    io->nDoios = 1;
    result = transfer(r);
    if (written(result)) result = E_OK;
    if (result == E_DISK_DOWN) result = E_TOO_MANY_UNAVAIL;
    if (result == E_OK && validate != nullptr) {
      char* data = io->dataP + byteOffset;
      result = validate(data, arg);
      if (result != E_OK) {
        // "2 d2 r v": the check's kind, the replica, its sectors, the
        // replicated address and what was read.
        LogFSError(FSErrBlockValidation, volumeName(), "2 d2 r v", validatorKind(validate), &da,
                   int(io->nSectors), &rda, data, uint32_t(io->nBytes));
      }
    }
    if (result == E_OK) break;
  }
  if (result == E_TOO_MANY_UNAVAIL) {
    if (rda.chkBroken(diskTable())) result = E_DATA_LOST;
  }
  sgIOEnd();
  mb->dFree();
  return result;
}

// ---- The replicated write

namespace {

// What the writes of a block's replicas came to. v of a replica: all ones
// for an up disk, else the version of its disk's last failure.
struct WriteTally {
  uint32_t newest = 0, newestWritten = 0;
  int nWritten = 0, nUnavailable = 0, nCounted = 0;
  Errno last = E_OK;
};

}  // namespace

bool StripeGroup::attachReplicaWrites(MBIOParms* io, MBDoDiskIOParms** reqs, int* index,
                                      int flags, int byteOffset) {
  const RepDiskAddr& rda = io->repDA;
  const int n = rda.nReplicas;
  bool badAddress = false;
  for (int i = 0; i < n; i++) {
    index[i] = diskIndexOf(rda.addrs[i]);
    Disk* d = nullptr;
    uint32_t align = 0;
    Errno initial = E_NOT_STARTED;
    if (!validDiskIndex(index[i])) {
      logBadDiskAddr(volumeName(), rda.addrs[i], io->bufferType);
      initial = E_METADATA;
      badAddress = true;
    } else if (availabilityOf(sgDesc.diskDataPP[index[i]]) == AvailUnavailable) {
      initial = E_DISK_DOWN;
    } else {
      align = uint32_t(sgDesc.diskDataPP[index[i]]->alignSectors);
      d = disk(index[i]);
      // A disk this node has no object for is as good as failed.
      if (d == nullptr) initial = E_NODEV;
    }
    fillDiskRequest(reqs[i], io, i, DiskWrite, flags, byteOffset, d, align);
    reqs[i]->status = initial;
    if (i > 0) reqs[i - 1]->nextDoioP = reqs[i];
  }
  io->firstDoioP = reqs[0];
  io->nDoios = uint32_t(n);
  return !badAddress;
}

Errno StripeGroup::judgeReplicaWrites(MBDoDiskIOParms** reqs, const int* index, int n) {
  WriteTally t;
  for (int i = 0; i < n; i++) {
    const SGDiskData* rec = sgDesc.diskDataPP[index[i]];
    const uint32_t v = availabilityOf(rec) == AvailOK ? 0xFFFFFFFFu : failureVersionOf(rec);
    if (v > t.newest) t.newest = v;
    const Errno s = reqs[i]->status;
    if (written(s)) {
      t.nWritten++;
      t.nCounted++;
      if (v > t.newestWritten) t.newestWritten = v;
    } else if (s == E_DISK_DOWN) {
      t.nUnavailable++;
      t.nCounted++;
    } else if (s == E_IO) {
      t.nCounted++;
    } else if (s != E_NOT_STARTED) {
      t.last = s;
    }
  }
  if (t.nUnavailable == n) return E_TOO_MANY_UNAVAIL;
  if (t.newestWritten != t.newest) return isPanicked() ? Errno(E_PANIC) : Errno(E_TOO_MANY_UNAVAIL);
  if (n < 2 || t.nCounted == 0 || t.nWritten == n) return t.last;
  // A file system being formatted has no descriptor on disk to mark a disk
  // down in: a replica not written fails the write, and with it the format.
  if (isBeingFormatted()) return t.last != E_OK ? t.last : Errno(E_IO);
  // On the newest replica, not on every one: the disks that failed are
  // reported, and a report that fails panics the file system.
  Errno result = E_DISK_DOWN;
  for (int i = 0; i < n; i++) {
    Errno s = reqs[i]->status;
    if (written(s) || s == E_DISK_DOWN) continue;
    if (s == E_PANIC) {
      result = E_PANIC;
      continue;
    }
    if (Errno rc = SGDiskFailed(1, &index[i], &s)) {
      SGPanic("stripe/SGRepIO", __LINE__, rc, E_TOO_MANY_UNAVAIL, PanicMsgNone);
      result = E_PANIC;
    }
  }
  return result;
}

Errno StripeGroup::doReplicatedWrite(MBIOParms* io, int flags, int byteOffset) {
  const RepDiskAddr& rda = io->repDA;
  if (rda.isBroken()) return E_TOO_MANY_UNAVAIL;
  if (rda.nReplicas > MAX_REPLICAS) return E_METADATA;
  LOGASSERT(rda.nReplicas >= 1);
  const int n = rda.nReplicas;
  MailboxQueue q;
  if (Errno rc = DaemonMailbox::getNFree(MBDaemonDiskIO, n, &q)) return rc;
  MBDoDiskIOParms* reqs[MAX_REPLICAS];
  Mailbox* next = q.first;
  for (int i = 0; i < n; i++, next = next->link) reqs[i] = static_cast<MBDoDiskIOParms*>(next);
  sgIOBegin();
  int index[MAX_REPLICAS];
  Errno result = E_METADATA;
  // Nothing is written when any replica names no disk.
  if (attachReplicaWrites(io, reqs, index, flags, byteOffset)) {
    // Every replica's write starts before any is waited for, so that the
    // disks write at once; each collected request carries its own code.
    int started = 0;
    for (int i = 0; i < n; i++) {
      MBDoDiskIOParms* r = reqs[i];
      if (isPanicked()) {
        r->status = E_PANIC;
      } else if (r->status == E_NOT_STARTED) {
        r->diskP->schedP->schedule(r);
        started++;
      }
    }
    for (; started > 0; started--) {
      MBDoDiskIOParms* done = nullptr;
      DiskSched::awaitIOCompletion(io, &done);
    }
    result = judgeReplicaWrites(reqs, index, n);
  }
  sgIOEnd();
  for (int i = 0; i < n; i++) reqs[i]->dFree();
  // The caller sees the descriptor change that marks the failed disks down.
  if (result == E_DISK_DOWN) waitPendingSGDescChange(DescUpdatePending);
  return result;
}
