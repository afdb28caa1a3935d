// The module's global mutexes, made first at load and given up last.

#include "kernext/vfsLock.h"

#include "kernext/SegmentHold.h"
#include "kernext/kxGlobals.h"
#include "kernext/vlexModule.h"
#include "tasking/sync/LockRanks.h"

namespace kext {

// Defines three of the module's mutexes and hooks the set-up and tear-down of five into the module
// routine as its first facility.
cxiBlockingMutex_t vorle_nfs_lock;
cxiBlockingMutex_t MmapLockWord;
cxiBlockingMutex_t VinfoListLock;

void vlex_lock_init() {
  cxiBlockingMutexInitRanked(&vorle_nfs_lock, KX_CLASS_NFS, RankKxNfs, "nfs_lock");
  cxiBlockingMutexInitRanked(&SegmentLock, KX_CLASS_SEGMENT, RankKxSegment, "SegmentLock");
  cxiBlockingMutexInitRanked(&MmapLockWord, KX_CLASS_MMAP, RankKxMmap, "MmapLockWord");
  cxiBlockingMutexInitRanked(&VinfoListLock, KX_CLASS_VINFO_LIST, RankKxVinfoList, "VinfoListLock");
  cxiBlockingMutexInitRanked(&SharedMemoryLock, KX_CLASS_SHARED_MEMORY, RankKxSharedMemory,
                             "SharedMemoryLock");
}

// terminate() walks the facilities backwards, so this runs after the other stage 2 terms, while
// the shared-memory release still needs the two locks left out.
void vlex_lock_term() {
  cxiBlockingMutexTerm(&vorle_nfs_lock);
  cxiBlockingMutexTerm(&MmapLockWord);
  cxiBlockingMutexTerm(&VinfoListLock);
}

void vlex_nfs_lock() { cxiBlockingMutexAcquire(&vorle_nfs_lock); }
void vlex_nfs_unlock() { cxiBlockingMutexRelease(&vorle_nfs_lock); }

namespace {
// Any result but E_OK would make initialise() abandon the load.
Errno locksInit() {
  vlex_lock_init();
  return E_OK;
}
}  // namespace

// Must precede vlex(1): initFacility() counts an empty slot as success, leaving the locks unmade.
void vfsLockLink() { kxSetFacility(KXF_LOCKS, locksInit, vlex_lock_term); }

}  // namespace kext
