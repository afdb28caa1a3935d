// Whole blocks of a system file, read with the snapshot fall-through and
// per-record repair, written in place on every replica; and the file's
// dump.

#include <cstring>

#include "bufmgr/Buffer.h"
#include "classes/basic/DumpOutput.h"
#include "classes/basic/DumpSections.h"
#include "classes/basic/LogAssert.h"
#include "disk/Buffer.h"
#include "fs/inodcksm.h"
#include "inode/FileSystem.h"
#include "inode/IndBlockDesc.h"
#include "inode/LLOpenFile.h"
#include "stripe/StripeGroup.h"

// The two parts of the class set-up that live elsewhere, called by LLOpenFileClassInit at the end.
// The first installs the hook that detaches cached record addresses.
void LLOpenFileClassInitRecords();
void LLOpenFileClassInitLockSets();

namespace {

// The address of block b: under the read lock without waiting when asked,
// the lock dropped around a waiting lookup and the step started over.
// With the lock, it is held on return whatever the result.
Errno lookUp(LLOpenFile* f, int64_t b, bool lock, RepDiskAddr* da) {
  // Without the lock the address may be out of date as soon as it is returned; callers that need
  // it to hold still pass lock.
  if (!lock) return f->getBlockAddr(b, da, GbaMayWait);
  for (;;) {
    f->readLockAcquire();
    // Waiting here with the read lock held would keep out an updater, since updateLockAcquire
    // waits until no reader is left.
    Errno rc = f->getBlockAddr(b, da, GbaNoWait);
    if (rc != E_WOULDBLOCK) return rc;
    f->readLockRelease();
    // The address found by this waiting lookup is not used. The lock was down, so the block may
    // have moved; the loop looks again under the lock.
    if ((rc = f->getBlockAddr(b, da, GbaMayWait)) != E_OK) {
      // Taken again before the error return, because readBlock releases the lock on every path
      // that follows.
      f->readLockAcquire();
      return rc;
    }
  }
}

}  // namespace

// Reads block b of this file. If a snapshot's inode file has no copy of the block and
// LLReadFromNewer is set, the next newer snapshot is read, recursively if need be. With LLReadLock
// the read lock is held from the lookup to the end of the I/O, so the address cannot be changed by
// an updater in between.
Errno LLOpenFile::readBlock(int64_t b, Buffer* buf, int flags, SGValidateFn validate, void* arg) {
  // Only whole blocks count. A size of 1000000 with blocks of 262144 bytes gives 3, so blocks 0 to
  // 2 can be read and block 3 is refused.
  if (b >= fileSize() / dataBytesPerFileBlock) return E_NO_BLOCK_ADDR;
  const bool lock = (flags & LLReadLock) != 0;
  RepDiskAddr da;
  Errno rc = lookUp(this, b, lock, &da);
  if (rc == E_NO_BLOCK_ADDR && snapId != SNAPID_ROOT && inodeNum == INODENUM_INODE_FILE &&
      (flags & LLReadFromNewer)) {
    const int newer = getNextSnapshotId(sgP, snapId, nullptr);
    Errno openErr = E_OK;
    LLOpenFile* f = newer >= 0 ? getSnapshotFileP(sgP, newer, 1, &openErr) : nullptr;
    // Dropped before going to the newer file, which takes its own read lock because flags are
    // passed on.
    if (lock) readLockRelease();
    if (f == nullptr) return E_SNAP_INODE_FILE;
    // LLReadSnapForm makes the inner read clear the indirect pointers in the inodes, so the buffer
    // comes back in the form a snapshot shows.
    if ((rc = f->readBlock(b, buf, flags | LLReadSnapForm, validate, arg)) != E_OK) return rc;
    // Copied meanwhile: this file's own copy is the one to read.
    rc = lookUp(this, b, lock, &da);
    // Still no copy here, so what was read from the newer file stands. Otherwise the code below
    // reads this file's own copy over it.
    if (rc == E_NO_BLOCK_ADDR) {
      if (lock) readLockRelease();
      return E_OK;
    }
  }
  if (rc != E_OK) {
    if (lock) readLockRelease();
    return rc;
  }
  // Lives on the stack and is passed by pointer as the validator's argument, so it must outlast
  // the read below.
  InodeBlockCheck check{recordSize, recordsPerBlock};
  if ((flags & LLReadValidateInodes) && validate == nullptr && inodeNum == INODENUM_INODE_FILE) {
    validate = ValidateInodeBlock;
    arg = &check;
  }
  rc = sgP->readRepDAExt(da, sectorsPerFileBlock, buf, 0, validate, arg, 0, inodeNum, b);
  // One bad record need not cost the whole block: with at least two records per block, each is
  // checked alone and repaired from another replica.
  if (rc == E_METADATA && recordsPerBlock >= 2 && validate == ValidateInodeBlock) {
    int32_t size = recordSize;
    rc = readAndValidateBlock(
        da, buf, {uint32_t(recordsPerBlock), uint32_t(recordSize), Inode::validateInodeCB, &size});
  }
  // Comes after validation, which has to see the inodes as they are stored.
  if (rc == E_OK && (flags & LLReadSnapForm)) clearInodeIndirectPtrs(sgP, buf->getDataP(), recordsPerBlock);
  if (lock) readLockRelease();
  return rc;
}

// Writes a whole block in place on its replicas, holding off lock changes on its records through
// the write lock. The address is looked up under that lock; a lookup that would wait drops it,
// waits, and starts over.
Errno LLOpenFile::writeBlock(int64_t b, Buffer* buf) {
  LOGASSERT(buf->getDataLen() >= sectorsPerFileBlock * sgDescP->sectorSize);
  // Equality is allowed, so the block just past the end can be written before the file size counts
  // it.
  LOGASSERT(b <= fileSize() / dataBytesPerFileBlock);
  // Both ends are inclusive. With 32 records per block, block 3 covers records 96 to 127.
  const LLRecNum_t from = LLRecNum_t(b * recordsPerBlock);
  const LLRecNum_t to = from + LLRecNum_t(recordsPerBlock) - 1;
  RepDiskAddr da;
  for (;;) {
    writeLockAcquire(from, to);
    Errno rc = getBlockAddr(b, &da, GbaNoWait);
    if (rc == E_OK) break;
    writeLockRelease();
    if (rc != E_WOULDBLOCK) return rc;
    if ((rc = getBlockAddr(b, &da, GbaMayWait)) != E_OK) return rc;
  }
  Errno rc = sgP->writeRepDAExt(da, sectorsPerFileBlock, buf, 0, 0, inodeNum, b);
  // A down disk does not fail the write, as in writeRecord.
  if (rc == E_DISK_DOWN) rc = E_OK;
  writeLockRelease();
  return rc;
}

namespace {

// The first test that holds gives the word, so a broken address is shown as broken whatever the
// later tests would say.
const char* stateWord(const RepDiskAddr& a) {
  if (a.isBroken()) return "isBroken";
  if (a.isNULL()) return "isNULL";
  if (a.isDITTO()) return "isDITTO";
  if (a.isOK()) return "isOk";
  return "isUnknown";
}

void dumpReplicas(const RepDiskAddr& a) {
  // Bounded by MAX_REPLICAS as well, so a damaged replica count in a dumped structure cannot run
  // the loop past the limit.
  for (int k = 0; k < a.nReplicas && k < MAX_REPLICAS; k++)
    dprintf(" %d:%lld", a.addrs[k].getDiskNum(), static_cast<long long>(a.addrs[k].getSector()));
}

void dumpDesc(const LLOpenFile* f, indBlockDesc* d) {
  const int lev = d->getIndLevel();
  // Pointers in a block above level 1 lead to further indirect blocks, which have the metadata
  // replica count; those at level 1 lead to data. The wrong count here would split the array into
  // addresses at the wrong places.
  const int perPtr = lev > 1 ? f->metaReplicas : f->dataReplicas;
  const bool pseudo = d == f->pseudoIbdP;
  dprintf("  indBlockDesc 0x%lX: level %d index %lld%s %s dirty %u", reinterpret_cast<unsigned long>(d),
          lev, static_cast<long long>(d->getIndex()), pseudo ? " pseudo" : "",
          d->lk.status == lkValid ? "valid" : "invalid", d->indDirty.load() & 1);
  dprintf(" addr %s", stateWord(d->assignedIndDA));
  dumpReplicas(d->assignedIndDA);
  dprintf(" buffer %s\n", d->bufferP != nullptr ? "yes" : "none");
  // The pointers mean something only while the descriptor is valid and has a buffer; otherwise the
  // summary line is all there is to print.
  if (d->bufferP == nullptr || d->lk.status != lkValid) return;
  const int fanout = f->indFanout(lev);
  const char* ptrs = d->bufferP->getDataP() + IndirectBlockHeaderLen;
  for (int p = 0; p < fanout; p++) {
    RepDiskAddr a;
    a.getFromArray(ptrs, p, perPtr, f->addrWidth());
    // Empty slots are left out, so the slot number in brackets can jump.
    if (a.isNULL()) continue;
    dprintf("    [%d] %s", p, stateWord(a));
    dumpReplicas(a);
    dprintf("\n");
  }
}

}  // namespace

// Prints the state of the open file without taking its locks, so values printed next to each other
// may come from different moments while the file is in use.
void LLOpenFile::dump(int ino) const {
  dprintf("\nInodeNum:%d (%s):  snapId %d\n", ino, llFileName(ino), snapId);
  dprintf(" dataBytesPerFileBlock: %d, dataPtrsPerInode: %d indPtrsPerInode: %d\n",
          dataBytesPerFileBlock, dataPtrsPerInode, indPtrsPerInode);
  dprintf(" dataBlocksPerIndirectBlock: %d, indPtrsPerIndirectBlock: %d\n",
          dataBlocksPerIndirectBlock, indPtrsPerIndirectBlock);
  dprintf(" indBlockHashKey1 0x%08X\n", indBlockHashKey1);
  dprintf(" LLindListChangeCount: %d, LLindStealCount: %d\n", LLindListChangeCount, LLindStealCount);
  dprintf(" migratingBlockBgn 0x%llX migratingBlockEnd 0x%llX-1\n",
          static_cast<unsigned long long>(migratingBlockBgn),
          static_cast<unsigned long long>(migratingBlockEnd));
  dprintf(" recordSize %d recordSectors %d recordsPerBlock %d\n", recordSize, recordSectors,
          recordsPerBlock);
  dprintf(" llInode0DA %s", stateWord(llInode0DA));
  dumpReplicas(llInode0DA);
  dprintf("\n");
  // The cached record address of the inode is meaningful only while it is attached to a file,
  // which llfP shows.
  if (cachedRec.llfP != nullptr) {
    dprintf(" cachedRec inodeDA %s", stateWord(cachedRec.recDA));
    dumpReplicas(cachedRec.recDA);
    dprintf(" nSec %d migrate %d oobu %d\n", cachedRec.nSectors, cachedRec.isMigrating() ? 1 : 0,
            cachedRec.outOfBandUpdate);
  } else {
    dprintf(" cachedRec inodeDA is NULL\n");
  }
  dprintf(" Cached record addresses:\n");
  for (const LLCachedRecAddr* r = cachedRecAddrListP; r != nullptr; r = r->nextP) {
    dprintf("    0x%lX (0x%lX): ", reinterpret_cast<unsigned long>(r),
            reinterpret_cast<unsigned long>(r->llfP));
    r->xcdb();
  }
  char a1[NODEADDR_STRLEN], a2[NODEADDR_STRLEN];
  dprintf(" lockRangeNode %s lockSetNode %s lockFrom %d lockTo %d lockSetSize %d\n",
          lockRangeNode.tostring(a1), lockSetNode.tostring(a2), lockFrom, lockTo, lockSetSize);
  // The set is printed only if a node holds it and the array exists, since lockSetP may be null.
  if (lockSetNode != NODE_NONE && lockSetP != nullptr && lockSetSize > 0) {
    dprintf(" lockSet");
    for (int i = 0; i < lockSetSize; i++) dprintf(" %u", lockSetP[i]);
    dprintf("\n");
  }
  dprintf(" N_read %d N_write %d WantLock %d WantUpdate %d\n", N_read, N_write, WantLock, WantUpdate);
  dprintf(" asyncUpdateTick %d lastMigrateUpdateTick %d lastOutOfBandUpdateTick %d "
          "migrateUpdateLingerTime %f\n",
          asyncUpdateTick.load(), lastMigrateUpdateTick.load(), lastOutOfBandUpdateTick.load(),
          migrateUpdateLingerTime.seconds + migrateUpdateLingerTime.nanoseconds / 1e9);
  if (inodeBlockCopyPending != -1)
    dprintf(" inodeBlockCopyPending %lld\n", static_cast<long long>(inodeBlockCopyPending));
  // Everything below reads the inode header, so a file without an inode in memory ends here.
  if (inodeP == nullptr) return;
  dprintf(" file size %lld (0x%llX), indirectionLevel %d, nFullBlocks %lld\n\n",
          static_cast<long long>(fileSize()), static_cast<unsigned long long>(fileSize()), level(),
          static_cast<long long>(hdr()->nFullBlocks.get()));
  // The dump reads the list as it stands, as every dump does.
  for (IndBlockLink* l = LLindBlockListP.nextIndBlockP; l != nullptr && l != &LLindBlockListP;
       l = l->nextIndBlockP)
    dumpDesc(this, descOfLink(l));
}

namespace {

void dumpLLFiles(const DumpRequest&) { QVSDumpLLFiles(); }

}  // namespace

// Runs both class set-ups and registers the dump section, through which a dump request reaches
// dumpLLFiles.
void LLOpenFileClassInit() {
  LLOpenFileClassInitRecords();
  LLOpenFileClassInitLockSets();
  registerDumpSection(
      {DumpOrderLLFile, {"llfile"}, DumpMatchPrefix, "llfile", true, false, dumpLLFiles, false});
}
