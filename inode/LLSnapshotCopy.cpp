// The inode blocks of the snapshots' inode files, on the file system's
// manager: a live inode block copied into the newest snapshot before its
// first change, a deleted snapshot's blocks handed to the next older one,
// and the checks whether a snapshot holds a block of its own.
//
// A snapshot inode file's block without an address stands for the same
// block of the next newer version. Copies into one snapshot file are
// serialised by its appendTruncMutex, held from the first check to the
// end; inodeBlockCopyPending names the block being copied, so that a
// lookup that does not take the mutex waits for exactly that copy.
// Pointers change under the target's update lock; the change is sent to
// the other nodes once the update lock is released.

#include <memory>

#include "bufmgr/Buffer.h"
#include "disk/Buffer.h"
#include "fs/fileAlloc.h"
#include "inode/FileSystem.h"
#include "inode/LLOpenFile.h"
#include "stripe/StripeGroup.h"

namespace {

// f's address of block b under f's update lock, which is held on return
// when the lookup ends with 238 (the one result that goes on to a change)
// or succeeds; a lookup that would wait runs without the lock.
Errno lookUpForUpdate(LLOpenFile* f, int64_t b, RepDiskAddr* da, bool* locked) {
  f->updateLockAcquire();
  *locked = true;
  Errno rc = f->getBlockAddr(b, da, GbaNoWait);
  if (rc != E_WOULDBLOCK) return rc;
  f->updateLockRelease();
  *locked = false;
  rc = f->getBlockAddr(b, da, GbaMayWait);
  if (rc == E_NO_BLOCK_ADDR) {
    f->updateLockAcquire();
    *locked = true;
  }
  return rc;
}

// The block's pointer set to da, under the update lock the caller took,
// which this releases; then the change sent to every mount node. *stored
// (may be null): the pointer holds da, whatever the sending gave.
Errno installBlockAddr(LLOpenFile* f, int64_t b, const RepDiskAddr& da, bool* locked,
                       bool* stored = nullptr) {
  LLMsgIndBlockUpdate change;
  const Errno rc = f->putBlockAddr(b, da, &change);
  f->updateLockRelease();
  *locked = false;
  if (stored != nullptr) *stored = rc == E_OK;
  if (rc != E_OK) return rc;
  return f->sendIndBlockUpdate(b, da, &change);
}

// A snapshot file that allocates takes the live inode file's map.
Errno allocatorOf(LLOpenFile* p, LLOpenFile* live) {
  if (p->metadataAllocP != nullptr) return E_OK;
  if (live == nullptr || live->allocP == nullptr) return E_NOSPC;
  return p->useAllocator(live->allocP);
}

}  // namespace

Errno LLOpenFile::checkInodeAddr(int inode, RepDiskAddr* addr) {
  RepDiskAddr da;
  RepDiskAddr* out = addr != nullptr ? addr : &da;
  *out = RepDiskAddr();
  if (inode < 0 || recordsPerBlock <= 0) return E_INVAL;
  const int64_t b = inode / recordsPerBlock;
  if (b >= fileSize() / dataBytesPerFileBlock) return E_OK;
  const Errno rc = getBlockAddr(b, out, GbaMayWait);
  if (rc == E_OK && __atomic_load_n(&inodeBlockCopyPending, __ATOMIC_ACQUIRE) == b) {
    // The copy of this very block runs: its end is the answer's.
    appendTruncMutex.acquire();
    appendTruncMutex.release();
  }
  return rc;
}

Errno LLOpenFile::wasBlockCopied(long long blockNum) {
  if (snapId == SNAPID_ROOT) return E_NO_BLOCK_ADDR;
  // Bounded by the snapshot table: each step goes to a newer entry.
  for (int id = snapId; id != SNAPID_ROOT && id > 0;) {
    Errno openErr = E_OK;
    LLOpenFile* f = id == snapId ? this : getSnapshotFileP(sgP, id, 1, &openErr);
    if (f == nullptr) return E_SNAP_INODE_FILE;
    RepDiskAddr da;
    const Errno rc = blockNum >= f->fileSize() / f->dataBytesPerFileBlock
                         ? Errno(E_NO_BLOCK_ADDR)
                         : f->getBlockAddr(blockNum, &da, GbaMayWait);
    if (rc != E_NO_BLOCK_ADDR) return rc;
    id = getNextSnapshotId(sgP, id, nullptr);
  }
  return E_NO_BLOCK_ADDR;
}

Errno LLOpenFile::copyInodeBlock(int inode) {
  return llCopyInodeBlock(this, inode, nullptr, nullptr);
}

Errno llCopyInodeBlock(LLOpenFile* f, int inode, LLCopyRaceHook hook, void* hookArg) {
  StripeGroup* sg = f->sgP;
  if (!sg->sgMgrData.isMgr()) return E_NOT_LEADER;
  if (sg->fsckRecovering()) return E_OK;
  if (inode < 0 || f->recordsPerBlock <= 0) return E_INVAL;
  uint32_t deleted = 0;
  int prev = getPrevSnapshotId(sg, f->snapId, &deleted);
  if (prev < 0) return E_OK;
  if (deleted) {
    prev = getPrevSnapshotId(sg, prev, &deleted);
    if (prev < 0) return E_OK;
  }
  Errno openErr = E_OK;
  LLOpenFile* p = getSnapshotFileP(sg, prev, 1, &openErr);
  if (p == nullptr) return E_SNAP_INODE_FILE;
  if (f->snapId != SNAPID_ROOT) return f->moveInodeBlock(inode, p);

  ThMutexHolder serial(&p->appendTruncMutex);
  Errno rc = p->checkInodeAddr(inode, nullptr);
  // 0: copied already, or past the end of the older file.
  if (rc != E_NO_BLOCK_ADDR) return rc;
  if ((rc = allocatorOf(p, f))) return rc;
  std::unique_ptr<Buffer> buf(Buffer::newBuffer(f->dataBytesPerFileBlock, BufLLData));
  if (buf == nullptr) return E_NOMEM;
  const int64_t b = inode / f->recordsPerBlock;
  __atomic_store_n(&p->inodeBlockCopyPending, b, __ATOMIC_RELEASE);
  fsDiskAddr da;
  bool allocated = false, installed = false, locked = false;
  constexpr int SnapRead = LLReadLock | LLReadValidateInodes | LLReadFromNewer | LLReadSnapForm;
  rc = f->readBlock(b, buf.get(), SnapRead, nullptr, nullptr);
  if (rc == E_OK) {
    long long lsn = 0;
    rc = p->allocFileBlock(p->hdr()->currentDataReplicas, p->subblocksPerFileBlock, &da, &lsn);
    allocated = rc == E_OK;
    if (rc == E_OK && lsn > 0 && uint64_t(lsn) > p->lastAllocLsn) p->lastAllocLsn = uint64_t(lsn);
  }
  if (rc == E_OK) {
    rc = sg->writeRepDAExt(da, f->sectorsPerFileBlock, buf.get(), 0, 0, p->inodeNum, b);
    if (rc == E_DISK_DOWN) rc = E_OK;
  }
  if (rc == E_OK && hook != nullptr) hook(p, b, hookArg);
  RepDiskAddr found;
  if (rc == E_OK) rc = lookUpForUpdate(p, b, &found, &locked);
  if (rc == E_NO_BLOCK_ADDR) rc = installBlockAddr(p, b, da, &locked, &installed);
  // rc 0 here: another copy won meanwhile, and its block stays.
  if (locked) p->updateLockRelease();
  __atomic_store_n(&p->inodeBlockCopyPending, int64_t(-1), __ATOMIC_RELEASE);
  // A block that holds no pointer of the older file goes back.
  if (allocated && !installed && p->allocP != nullptr) {
    da.nSubblocks = uint8_t(p->subblocksPerFileBlock);
    p->allocP->dealloc(da, -1, 0);
  }
  return rc;
}

Errno LLOpenFile::moveInodeBlock(int inode, LLOpenFile* t) {
  if (sgP->isPanicked()) return E_PANIC;
  if (inode < 0 || recordsPerBlock <= 0 || t == nullptr) return E_INVAL;
  RepDiskAddr a;
  {
    ThMutexHolder h(&appendTruncMutex);
    const Errno rc = checkInodeAddr(inode, &a);
    if (rc == E_NO_BLOCK_ADDR) return E_OK;
    if (rc != E_OK) return rc;
    // Past this file's end: nothing of its own to hand on.
    if (a.isNULL()) return E_OK;
  }
  const int64_t b = inode / recordsPerBlock;
  {
    ThMutexHolder h(&t->appendTruncMutex);
    bool locked = false;
    RepDiskAddr theirs;
    // Inodes made after the older snapshot was taken: it has none there.
    if (b >= t->fileSize() / t->dataBytesPerFileBlock) return E_OK;
    const Errno rc = lookUpForUpdate(t, b, &theirs, &locked);
    if (rc == E_NO_BLOCK_ADDR) {
      if (Errno put = installBlockAddr(t, b, a, &locked)) {
        if (locked) t->updateLockRelease();
        return put;
      }
      // The older snapshot's pointer is on disk before this one's goes: a
      // crash between them leaves the block named twice, never by neither.
      if (Errno rc = t->sync()) return rc;
    } else {
      if (locked) t->updateLockRelease();
      // The older snapshot keeps a block of its own, unless it is this
      // very block: a move that stopped before the source was cleared.
      if (rc != E_OK || !(theirs == a)) return rc;
    }
  }
  ThMutexHolder h(&appendTruncMutex);
  for (;;) {
    bool locked = false;
    RepDiskAddr mine;
    Errno rc = lookUpForUpdate(this, b, &mine, &locked);
    if (rc == E_NO_BLOCK_ADDR) {
      if (locked) updateLockRelease();
      return E_OK;
    }
    if (rc != E_OK) {
      if (locked) updateLockRelease();
      return rc;
    }
    if (!locked) continue;
    return installBlockAddr(this, b, RepDiskAddr(), &locked);
  }
}
