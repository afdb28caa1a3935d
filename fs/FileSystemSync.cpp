// The walks of a file system's cached files that quiesce and report this
// node's allocations for an online check of the allocation map; each ends
// with a flush of the block allocation map's queue of freed blocks.

#include "bufcache/BufferDesc.h"
#include "classes/basic/LogAssert.h"
#include "fs/DeallocRules.h"
#include "fs/SGAllocMap.h"
#include "inode/FileSystem.h"
#include "openfile/OpenFile.h"

namespace {

// The whole queue, the frees the log does not cover yet included.
constexpr int CheckFlushFlags = 0x100 | DeallocFlushBounded | DeallocFlushForce;
static_assert(CheckFlushFlags == 274);

// The inode lock of a check's walk: local only, no token, no revalidation.
constexpr int CheckLockFlags = LKF_NO_TOKEN | LKF_NO_UPGRADE;

Errno flushFreedBlocks(FileSystem* fs) {
  SGAllocMap* map = fs->allocMapP;
  if (map == nullptr || map->local == nullptr) return E_OK;
  return map->local->flushDeallocQueue(CheckFlushFlags);
}

}  // namespace

Errno FileSystem::FakeSync() {
  {
    FileListIterator it(this);
    while (OpenFile* f = it.getNextAndHold()) {
      f->WaitFlushFlag(0);
      FileListIterator::letGo(f);
    }
  }
  return flushFreedBlocks(this);
}

Errno OpenFile::recordIncoreAllocations(FileMetadata::IncoreReport report, void* arg) {
  {
    ThMutexHolder h(&objMutex);
    for (BufferDesc* d = bufDescHeadP; d != nullptr; d = d->nextInFileP) {
      if (d->synched.isALLOC()) report(sgP, d->synched, d->synched.nSubblocks, arg);
      if (d->assigned.isALLOC()) report(sgP, d->assigned, d->assigned.nSubblocks, arg);
    }
  }
  return metadata.recordIncoreMetadata(sgP, report, arg);
}

Errno FileSystem::recordIncoreAllocations(FileMetadata::IncoreReport report, void* arg) {
  {
    FileListIterator it(this);
    while (OpenFile* f = it.getNextAndHold()) {
      f->objMutex.acquire();
      LockModeEnum got = lmNL;
      Errno rc = f->inodeLk.lock_vorle_m(f, lmXW, &got, CheckLockFlags, 0);
      if (rc == E_OK) {
        const bool inUse = f->inodeLk.get_obj_status() == lkValid && f->isInodeValid();
        f->objMutex.release();
        if (inUse) rc = f->recordIncoreAllocations(report, arg);
        f->objMutex.acquire();
        f->inodeLk.unlock_vorle_m(f, got);
      }
      f->cacheObjReleM();
      if (rc != E_OK) return rc;
    }
  }
  return flushFreedBlocks(this);
}
