// Records of a system file: one record read and written in place on every
// replica, a whole block read with per-record repair from the other
// replicas, the cached record addresses with their out-of-band cookies, and
// the read, write and update locks of the file.

#include <cstring>

#include "classes/basic/DumpOutput.h"
#include "classes/basic/LogAssert.h"
#include "logger/ErrorLog.h"
#include "disk/Buffer.h"
#include "fs/fserrlog.h"
#include "fs/inodcksm.h"
#include "inode/FileSystem.h"
#include "inode/LLOpenFile.h"
#include "stripe/StripeGroup.h"
#include "tasking/linux/kxCalls.h"

// ---- Cached record addresses (attached, detached and filled for the
// module in LLRecAddrFill.cpp)

void LLCachedRecAddr::setToNULL() {
  // Leaves the file's list first, so that a later address change no longer finds this record, and
  // only then are the fields reset.
  detach();
  recordNum = 0;
  recDA = RepDiskAddr();
  nSectors = 0;
}

// Returns a tick that setCachedRecAddr later compares with lastOutOfBandUpdateTick to learn
// whether a cached address missed an out-of-band update. A detached record gives 0, which that
// comparison takes as no cookie.
uint32_t LLCachedRecAddr::getOutOfBandUpdateCookie() {
  LLOpenFile* f = llfP;
  if (f == nullptr) return 0;
  // One below the last tick, so the comparison is sure to report the update. With a last tick of 8
  // the cookie is 7, and 8 > 7 marks the new cached address as outdated too.
  if (outOfBandUpdate) return f->lastOutOfBandUpdateTick - 1;
  // The common case, with no address change waiting for its linger time, is settled without the
  // mutex.
  if (f->lastMigrateUpdateTick <= f->asyncUpdateTick) return f->asyncUpdateTick;
  HiResTime now;
  kxGetTimeOfDay(&now);
  ThMutexHolder h(&f->rangeLockMutex);
  // Tested again under the mutex, because repointCachedRecAddrs sets the tick and the linger time
  // together under it. Until the linger time has passed, the older asyncUpdateTick is handed out.
  if (f->lastMigrateUpdateTick > f->asyncUpdateTick && (now.seconds > f->migrateUpdateLingerTime.seconds ||
                                                  (now.seconds == f->migrateUpdateLingerTime.seconds &&
                                                   now.nanoseconds > f->migrateUpdateLingerTime.nanoseconds)))
    f->asyncUpdateTick = f->lastMigrateUpdateTick.load();
  return f->asyncUpdateTick;
}

void LLCachedRecAddr::waitForMigrate() {
  LOGASSERT(llfP != NULL);
  // Without a record count per block there is no block to wait for, and the division below would
  // fail.
  if (llfP->recordsPerBlock <= 0) return;
  llfP->waitForMigrate(recordNum / llfP->recordsPerBlock);
}

void LLCachedRecAddr::xcdb() const {
  dprintf("rec %d nSec %d oobu %d", recordNum, nSectors, outOfBandUpdate);
  if (recDA.isNULL()) {
    dprintf(" recDA NULL\n");
    return;
  }
  for (int k = 0; k < recDA.nReplicas && k < MAX_REPLICAS; k++)
    dprintf(" %d:%lld", recDA.addrs[k].getDiskNum(), static_cast<long long>(recDA.addrs[k].getSector()));
  dprintf("\n");
}

namespace {

// A plain function around the member call, so that its address can be stored in detachFn.
void detachEntry(LLCachedRecAddr* r) { r->detach(); }

// Where a record lies: its block in the file, its first sector within that block, and the sectors
// its length takes.
struct RecordPlace {
  int64_t block;
  int sectorOffset;
  int nSectors;
};

// With 32 records of 8 sectors per block, record 70 is in block 2 at sector offset 6 * 8 = 48. The
// length is rounded up to whole sectors, so 700 bytes at 512 per sector take 2.
RecordPlace placeOf(const LLOpenFile* f, int32_t r, int len) {
  const int ss = f->sgDescP->sectorSize;
  return {r / f->recordsPerBlock,
          f->recordsPerBlock > 1 ? (r % f->recordsPerBlock) * f->recordSectors : 0,
          (len + ss - 1) / ss};
}

}  // namespace

// ---- Locks

void LLOpenFile::readLockAcquire() {
  ThMutexHolder h(&rangeLockMutex);
  while (WantUpdate) rangeLockCond.wait(0, "ll::read waiting for update");
  // Readers share the lock and are only counted; an update waits for this count to reach zero.
  N_read++;
}

void LLOpenFile::readLockRelease() {
  ThMutexHolder h(&rangeLockMutex);
  LOGASSERT(N_read > 0);
  N_read--;
  // Wakes every waiter, as readers, writers and updaters share one condition and each tests its
  // own again.
  rangeLockCond.broadcast(E_OK);
}

// Waits until no held range or set lock covers a record from from to to, both inclusive. Writers
// do not exclude one another here; they are only counted.
void LLOpenFile::writeLockAcquire(LLRecNum_t from, LLRecNum_t to) {
  ThMutexHolder h(&rangeLockMutex);
  // The locked range excludes lockTo. With a lock on 10 to 20, a write of record 19 waits while a
  // write of record 20 goes ahead.
  while (WantLock ||
         (lockRangeNode != NODE_NONE && LLRecNum_t(lockFrom) <= to && LLRecNum_t(lockTo) > from) ||
         (lockSetNode != NODE_NONE && intersectsLockSet(from, to, lockSetSize, lockSetP)))
    rangeLockCond.wait(0, "write waiting for lock release");
  N_write++;
}

void LLOpenFile::writeLockRelease() {
  ThMutexHolder h(&rangeLockMutex);
  LOGASSERT(N_write > 0);
  N_write--;
  rangeLockCond.broadcast(E_OK);
}

// Gives one thread the right to change block addresses with no reader active.
// repointCachedRecAddrs asserts that this is held.
void LLOpenFile::updateLockAcquire() {
  ThMutexHolder h(&rangeLockMutex);
  while (WantUpdate) rangeLockCond.wait(0, "ll::update waiting for other update to complete");
  // Set before the wait for readers, so new readers queue behind the update and the count can only
  // fall.
  WantUpdate = 1;
  while (N_read > 0) rangeLockCond.wait(0, "ll::update waiting for reads to complete");
}

void LLOpenFile::updateLockRelease() {
  ThMutexHolder h(&rangeLockMutex);
  LOGASSERT(WantUpdate);
  WantUpdate = 0;
  rangeLockCond.broadcast(E_OK);
}

int LLOpenFile::isInLockSet(LLRecNum_t r, int size, const LLRecNum_t* set) {
  for (int i = 0; i < size; i++)
    if (set[i] == r) return 1;
  return 0;
}

// Both ends count, and an empty set meets nothing.
int LLOpenFile::intersectsLockSet(LLRecNum_t from, LLRecNum_t to, int size, const LLRecNum_t* set) {
  for (int i = 0; i < size; i++)
    if (from <= set[i] && set[i] <= to) return 1;
  return 0;
}

// ---- Records

Errno LLOpenFile::readRecord(int32_t r, Buffer* buf, int bufOffset, int readLen,
                             SGValidateFn validate, void* arg, LLCachedRecAddr* rec) {
  // Record size must be known before placeOf can be used, and a read never goes past one record.
  LOGASSERT(recordSize > 0);
  LOGASSERT(readLen > 0 && readLen <= recordSize);
  const RecordPlace at = placeOf(this, r, readLen);
  RepDiskAddr da;
  // Each round ends with the read lock held and an address in da. A lookup that has to wait is
  // repeated from the start, because the address may change while the lock is down.
  for (;;) {
    readLockAcquire();
    // An attached record with an address saves the lookup. It can be relied on under the read
    // lock, since repointed addresses are stored only while updates keep readers out.
    if (rec != nullptr && rec->llfP != nullptr && !rec->recDA.isNULL()) {
      LOGASSERT(rec->llfP == this);
      LOGASSERT(rec->recordNum == r);
      rec->nSectors = uint16_t(at.nSectors);
      da = rec->recDA;
      break;
    }
    Errno rc = getBlockAddr(at.block, &da, GbaNoWait);
    if (rc == E_WOULDBLOCK) {
      readLockRelease();
      rc = getBlockAddr(at.block, &da, GbaMayWait);
      if (rc != E_OK) return rc;
      continue;
    }
    if (rc != E_OK) {
      readLockRelease();
      return rc;
    }
    // The lookup gives the start of the block; the record's offset is added before the address is
    // cached, so a cached address points at the record itself.
    da.incSectorAddress(at.sectorOffset);
    if (rec != nullptr) {
      rec->recordNum = r;
      rec->recDA = da;
      rec->nSectors = uint16_t(at.nSectors);
      rec->attach(this);
    }
    break;
  }
  const Errno rc =
      sgP->readRepDAExt(da, at.nSectors, buf, 0, validate, arg, bufOffset, inodeNum, r);
  if (rec != nullptr) rec->outOfBandUpdate = 0;
  readLockRelease();
  return rc;
}

// Reads an inode, and for a snapshot without its own copy takes it from the next newer snapshot,
// recursively. That inode is right only if it has not changed since this snapshot; otherwise a
// copy should exist here, and the read is tried again.
Errno LLOpenFile::readInodeRecord(int32_t ino, Buffer* buf, int bufOffset, int validate,
                                  LLCachedRecAddr* rec) {
  // A local variable, because the validator receives its address as argument.
  int32_t inodeSize = sgDescP->inodeSize;
  for (int attempt = 0;; attempt++) {
    Errno rc = readRecord(ino, buf, bufOffset, inodeSize, validate ? Inode::validateInodeCB : nullptr,
                          &inodeSize, rec);
    if (rc != E_NO_BLOCK_ADDR || snapId == SNAPID_ROOT) return rc;
    const int newer = getNextSnapshotId(sgP, snapId, nullptr);
    if (newer < 0) return E_NO_BLOCK_ADDR;
    Errno openErr = E_OK;
    LLOpenFile* f = getSnapshotFileP(sgP, newer, 1, &openErr);
    if (f == nullptr) return E_SNAP_INODE_FILE;
    rc = f->readInodeRecord(ino, buf, bufOffset, validate, rec);
    // The newer read may have attached rec to the newer file with that file's address, which must
    // not be used for this one.
    if (rec != nullptr) rec->setToNULL();
    if (rc != E_OK) return rc;
    const auto* h = reinterpret_cast<const InodeHeaderRec*>(buf->getDataP() + bufOffset);
    // Last changed before this snapshot, so the newer inode is also this snapshot's. For snapshot
    // 5, a value of 3 passes while 5 or more means that a copy should be here.
    if (int32_t(h->fileModifiedSnapId.get()) < snapId) {
      if (rec != nullptr) {
        // Attached with the number but without an address: a later read looks the block up again
        // and finds the copy once there is one.
        rec->recordNum = ino;
        rec->attach(this);
      }
      clearInodeIndirectPtrs(sgP, buf->getDataP() + bufOffset, 1);
      return E_OK;
    }
    // Changed since this snapshot, yet no copy here: the copy is in
    // transit. Once more; then the manager, which makes the copies, says
    // whether it is there now.
    if (attempt == 0) continue;
    // On the second miss the manager is asked. If it has an address, one last read follows; if it
    // has none, the mismatch is logged below as damaged metadata.
    if (attempt == 1) {
      const Errno asked = checkInodeAddrAtSGMgr(ino);
      if (asked == E_OK) continue;
      if (asked != E_NO_BLOCK_ADDR) return asked;
    }
    LogFSError(FSErrInodeRecord, sgP->volumeName(), "4 444 v", uint32_t(ino), uint32_t(snapId),
               uint32_t(newer), h->fileModifiedSnapId.get(), reinterpret_cast<const char*>(h),
               uint32_t(inodeSize));
    return E_METADATA;
  }
}

// Writes one record in place on its replicas, under the write lock from the address lookup to the
// end of the I/O. The buffer must have room for whole sectors, since the tail of the last one is
// zeroed in it.
Errno LLOpenFile::writeRecord(int32_t r, Buffer* buf, int writeLen, LLCachedRecAddr* rec,
                              UpdateLogger* logger, DiskBlockType what, uint32_t flags) {
  LOGASSERT(recordSize > 0);
  LOGASSERT(writeLen > 0 && writeLen <= recordSize);
  const RecordPlace at = placeOf(this, r, writeLen);
  RepDiskAddr da;
  for (;;) {
    writeLockAcquire(LLRecNum_t(r), LLRecNum_t(r));
    if (rec != nullptr && rec->llfP != nullptr) {
      LOGASSERT(rec->llfP == this);
      LOGASSERT(rec->recordNum == r);
      // The record was changed out of band since it was cached, so writing this copy would undo
      // that change. The caller has to read the record again.
      if (rec->outOfBandUpdate) {
        writeLockRelease();
        return E_STALE;
      }
      // After a panic the cached address is taken even when null, so no lookup is started.
      if (!rec->recDA.isNULL() || sgP->isPanicked()) {
        da = rec->recDA;
        break;
      }
    }
    Errno rc = getBlockAddr(at.block, &da, GbaNoWait);
    if (rc == E_WOULDBLOCK) {
      writeLockRelease();
      rc = getBlockAddr(at.block, &da, GbaMayWait);
      if (rc != E_OK) return rc;
      continue;
    }
    if (rc != E_OK) {
      writeLockRelease();
      return rc;
    }
    LOGASSERT(!da.isNULL());
    da.incSectorAddress(at.sectorOffset);
    if (rec != nullptr) {
      rec->recordNum = r;
      rec->recDA = da;
      rec->nSectors = uint16_t(at.nSectors);
      rec->outOfBandUpdate = 0;
      // An already attached record stays where it is in the file's list and only has its fields
      // refreshed.
      if (rec->llfP != this) rec->attach(this);
    }
    break;
  }
  const int bytes = at.nSectors * sgDescP->sectorSize;
  // The disk takes whole sectors: 700 bytes at 512 per sector make 1024, so 324 bytes are cleared
  // and no old buffer content is written out.
  if (bytes > writeLen) memset(buf->getDataP() + writeLen, 0, size_t(bytes - writeLen));
  LogFile* lf = sgP->lfP;
  const bool logged = logger != nullptr && lf != nullptr;
  if (logged) {
    Errno rc;
    // An inode of a user file is logged through its cached record, so rec is required; a system
    // file's inode is logged by its disk address.
    if (what == FileInodeBlock) {
      LOGASSERT(rec != NULL);
      rc = logger->beginWrite(lf, what, r, 1, flags, rec, nullptr, at.nSectors);
    } else {
      LOGASSERT(what == LLInodeBlock);
      rc = logger->beginWrite(lf, what, r, 1, flags, nullptr, &da, at.nSectors);
    }
    if (rc != E_OK) {
      writeLockRelease();
      return rc;
    }
  }
  Errno rc = sgP->writeRepDAExt(da, at.nSectors, buf, 0, 0, inodeNum, r);
  if (rc == E_DISK_DOWN) rc = E_OK;
  if (logged) {
    // Closes the begun log write even if the disk write failed; its own error counts only when the
    // write had none.
    const Errno end = logger->endWrite(rc, 1);
    if (rc == E_OK) rc = end;
  }
  writeLockRelease();
  return rc;
}

// Reads the block from one usable replica, checks its records one by one, and replaces each bad
// one in buf with a good copy from another replica. The repair is made in memory only; nothing is
// written back.
Errno LLOpenFile::readAndValidateBlock(RepDiskAddr rda, Buffer* buf, const LLValidateInfo& info) {
  if (rda.isBroken() || rda.nReplicas == 0) return E_TOO_MANY_UNAVAIL;
  const int ss = sgDescP->sectorSize > 0 ? sgDescP->sectorSize : 512;
  const SGDescriptor::DiskTable table = sgP->diskTable();
  // A replica counts when its disk is in the table and is up or recovering.
  auto usable = [&](const DiskAddr96& a) {
    const int slot = diskSlotOf(table, a);
    if (slot < 0) return false;
    const SGDiskData* d = sgDescP->diskDataPP[slot];
    const int32_t avail = __atomic_load_n(&d->availability, __ATOMIC_RELAXED);
    return avail == AvailOK || avail == AvailRecovering;
  };
  const int n = rda.nReplicas;
  // Starts at the preferred replica, or at 0 if there is none. With 3 replicas and a preferred
  // index of 2, the order is 2, 0, 1.
  const int first = rda.diskIndexForRead(table) >= 0 ? rda.diskIndexForRead(table) : 0;
  Errno last = E_TOO_MANY_UNAVAIL;
  int readFrom = -1;
  for (int t = 0; t < n; t++) {
    const int i = (first + t) % n;
    if (!usable(rda.addrs[i])) continue;
    last = sgP->readDA(rda.addrs[i], sectorsPerFileBlock, buf, 1);
    if (last == E_OK) {
      readFrom = i;
      break;
    }
  }
  // No replica could be read: the last read error is returned, or E_TOO_MANY_UNAVAIL when none was
  // usable.
  if (readFrom < 0) return last;
  int kind = 0;
  if (info.validate == Inode::validateInodeCB) kind = 1;
  else if (info.validate == ValidateIndirectBlock) kind = 2;
  else if (info.validate == ValidateDirBlock) kind = 5;
  Buffer* scratch = nullptr;
  uint32_t bad = 0;
  const int recSectors = int((info.recordLen + uint32_t(ss) - 1) / uint32_t(ss));
  for (uint32_t k = 0; k < info.nRecords; k++) {
    char* recP = buf->getDataP() + size_t(k) * info.recordLen;
    if (info.validate(recP, info.arg) == E_OK) continue;
    RepDiskAddr recAddr = rda;
    recAddr.incSectorAddress(int64_t(k) * recordSectors);
    LogFSError(FSErrBlockValidation, sgP->volumeName(), "2 d2 r v", kind, &recAddr.addrs[readFrom],
               int(recSectors), &rda, recP, info.recordLen);
    // One record-sized buffer, made at the first bad record and reused for the rest.
    if (scratch == nullptr) {
      scratch = Buffer::newBuffer(recSectors * ss, BufLLData);
      if (scratch == nullptr) return E_NOMEM;
    }
    bool mended = false;
    // Begins at 1 to pass over the replica the block came from, whose copy has just failed.
    for (int t = 1; t < n && !mended; t++) {
      const int i = (readFrom + t) % n;
      if (!usable(recAddr.addrs[i])) continue;
      if (sgP->readDA(recAddr.addrs[i], recSectors, scratch, 1) != E_OK) continue;
      // Checked before it is copied, so a second bad copy never overwrites the record in buf.
      if (info.validate(scratch->getDataP(), info.arg) == E_OK) {
        memcpy(recP, scratch->getDataP(), info.recordLen);
        mended = true;
      } else {
        LogFSError(FSErrBlockValidation, sgP->volumeName(), "2 d2 r v", kind, &recAddr.addrs[i],
                   int(recSectors), &rda, scratch->getDataP(), info.recordLen);
      }
    }
    if (!mended) bad++;
  }
  delete scratch;
  if (bad == 0) return E_OK;
  // Some records beyond repair give E_METADATA and leave the others usable in buf; if every record
  // is bad, the block counts as unavailable.
  return bad == info.nRecords ? Errno(E_TOO_MANY_UNAVAIL) : Errno(E_METADATA);
}

Errno LLOpenFile::setCachedRecAddr(int32_t r, int len, uint32_t cookie, LLCachedRecAddr* rec) {
  readLockAcquire();
  RepDiskAddr da;
  const RecordPlace at = placeOf(this, r, len);
  Errno rc = getBlockAddr(at.block, &da, GbaMayWait);
  int n = at.nSectors;
  // A snapshot need not hold every block, so a missing one is cached as a null address with no
  // sectors and counts as success.
  if (rc == E_NO_BLOCK_ADDR && snapId != SNAPID_ROOT) {
    da = RepDiskAddr();
    n = 0;
    rc = E_OK;
  } else if (rc == E_OK) {
    da.incSectorAddress(at.sectorOffset);
  }
  if (rc == E_OK) {
    ThMutexHolder h(&rangeLockMutex);
    rec->fillM(this, r, da, n);
    // An update later than the cookie means that the caller's copy may be old: writeRecord then
    // answers E_STALE until the record is read again.
    rec->outOfBandUpdate = cookie != 0 && lastOutOfBandUpdateTick > cookie ? 1 : 0;
  }
  readLockRelease();
  return rc;
}

void LLOpenFile::updateCachedRecAddrs(int64_t ind, int n, const LLAddrUpdate* updates) {
  repointCachedRecAddrs(ind, n, updates, false);
}

void LLOpenFile::updateCachedRecAddrsFromPeer(int64_t ind, int n, const LLAddrUpdate* updates) {
  repointCachedRecAddrs(ind, n, updates, true);
}

// Stores the new block addresses in the cached records that lie in the changed slots of indirect
// block ind. The caller holds the update lock, so no reader is using an old address.
void LLOpenFile::repointCachedRecAddrs(int64_t ind, int n, const LLAddrUpdate* updates,
                                       bool fromPeer) {
  LOGASSERT(WantUpdate);
  if (n <= 0) return;
  // The slots may come in any order, so their lowest and highest are found first; they bound the
  // records that the lock must cover.
  uint32_t lo = updates[0].slot, hi = updates[0].slot;
  for (int i = 1; i < n; i++) {
    lo = updates[i].slot < lo ? updates[i].slot : lo;
    hi = updates[i].slot > hi ? updates[i].slot : hi;
  }
  const int64_t first = ind * dataBlocksPerIndirectBlock;
  // The range excludes to. With ind 1, 100 blocks per indirect block, 4 records per block and
  // slots 3 to 5, it runs from 103 * 4 = 412 to 106 * 4 = 424.
  const int64_t from = (first + lo) * recordsPerBlock, to = (first + hi + 1) * recordsPerBlock;
  ThMutexHolder h(&rangeLockMutex);
  // The active file needs a range lock over the whole range. For a snapshot, any range lock will
  // do, and a single changed block needs none.
  const bool covered = snapId == SNAPID_ROOT
                           ? lockRangeNode != NODE_NONE && lockFrom <= from && lockTo >= to
                           : lockRangeNode != NODE_NONE || n == 1;
  // Our own change must be covered; the manager's update stands whatever
  // this node holds of its range lock, and is logged when it moves a
  // cached record outside it.
  if (!fromPeer) LOGASSERT(covered);
  int moved = 0;
  // One ahead of asyncUpdateTick, which getOutOfBandUpdateCookie raises to this value only once
  // the linger time of two seconds has passed.
  lastMigrateUpdateTick = asyncUpdateTick + 1;
  HiResTime now;
  kxGetTimeOfDay(&now);
  migrateUpdateLingerTime = HiResTime(now.seconds + 2, now.nanoseconds);
  for (LLCachedRecAddr* r = cachedRecAddrListP; r != nullptr; r = r->nextP) {
    if (r->recordNum < from || r->recordNum >= to) continue;
    // Turns the record number back into a slot: in the example above, record 417 is in block 104,
    // which is slot 4.
    const int64_t slot = r->recordNum / recordsPerBlock - first;
    // The range test also lets through slots that lie between changed ones, so each is matched
    // exactly. If a slot is listed twice, the later entry wins.
    for (int i = 0; i < n; i++) {
      if (int64_t(updates[i].slot) != slot) continue;
      RepDiskAddr a = updates[i].addr;
      // A null or broken address has no sector to add to and is stored as it is.
      if (!a.isNULL() && !a.isBroken())
        a.incSectorAddress(recordsPerBlock > 1 ? (r->recordNum % recordsPerBlock) * recordSectors : 0);
      r->recDA = a;
      moved++;
    }
  }
  // Only an update from a peer gets here uncovered, since the assertion above stops a change of
  // our own.
  if (moved > 0 && !covered)
    logGenIF(1, __FILE__, __LINE__, E_INVAL, int32_t(inodeNum),
             "system file record addresses re-pointed outside the record range lock", nullptr, 0);
}

// Run once from LLOpenFileClassInit.
void LLOpenFileClassInitRecords() { LLCachedRecAddr::detachFn = detachEntry; }
