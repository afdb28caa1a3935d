// Directory-driven inode prefetch: the instances, their worker threads and
// the reading of a directory's blocks and entries' inodes. Lock order at
// the top of openfile/InodePrefetch.h.

#include "bufcache/InodePrefetch.h"

#include <new>

#include "classes/basic/DumpOutput.h"
#include "classes/basic/LogAssert.h"
#include "classes/basic/SegmentBase.h"
#include "fs/DirBlockFormat.h"
#include "lockmgr/SharedHashTab.h"
#include "openfile/FSOperation.h"
#include "openfile/OpenFile.h"
#include "pagemgr/StoragePool.h"
#include "stripe/StripeGroup.h"
#include "tasking/config/ConfigKeys.h"
#include "tasking/segment/Shared.h"
#include "tasking/threads/Thread.h"

// The directory layer's entry points, null until filled in. Without getInode the metadata's own
// read is used; without accessDir or getAllEntries the block read ends in E_NOSYS.
DirectoryCalls directoryCalls = {nullptr, nullptr, nullptr, nullptr};
HiResTime (*inodePrefetchClock)() = HiResTime::now;

namespace {

// Null until ClassInit has run. Its mutex guards the instances and the shared counts; methods
// whose names end in M expect it held.
InodePrefetchStatics* IPSP = nullptr;

// The directory's lock: operation lock mode 1, in ro.
constexpr OperationLockMode DirOpLock = 1;
constexpr int DirLockFlags = 0x1000000;
constexpr int InodeLockFlags = 0x7000000;

Errno readInode(OpenFile* f) {
  if (directoryCalls.getInode != nullptr) return directoryCalls.getInode(f);
  return f->metadata.getInode(0xFFFFFFFF, 0, nullptr);
}

// The snap argument is in key form, where a negative snapId has already become 0, so the FileUID's
// is mapped the same way. The generation is not compared.
bool sameDir(const FileUID& a, uint32_t inode, uint32_t snap) {
  return a.inodeNum == inode && uint32_t(a.snapId < 0 ? 0 : a.snapId) == snap;
}

ObjKey dirKey(StripeGroup* sg, const FileUID& d) {
  return ObjKey{{sg->id.words[0], sg->id.words[1], d.inodeNum, uint32_t(d.snapId < 0 ? 0 : d.snapId)}};
}

// Strictly longer: exactly sec seconds is not enough, one nanosecond more is.
bool longerThan(const HiResTime& d, uint32_t sec) {
  return d.seconds > sec || (d.seconds == sec && d.nanoseconds > 0);
}

bool usable(StripeGroup* sg) { return sg->isMountedHere() && !sg->isPanicked(); }

// The reads of one search for the next directory block: each block read
// through the directory layer, the one found kept for its entries.
struct BlockReader {
  FSOperation* op;
  OpenFile* dir;
  DirBlockView held;
  bool holding = false;

  // Can be called repeatedly: holding is cleared, so a view is released at most once.
  void drop() {
    if (holding && directoryCalls.releaseDir != nullptr) directoryCalls.releaseDir(op, &held);
    holding = false;
  }
  // The probe that dirWalkFind calls for each block it tries. Dropping the previous view first
  // means one block at most is held, and after a successful search it is the one whose entries are
  // wanted.
  static Errno read(void* arg, int32_t block, int* level, int* nEntries) {
    auto* r = static_cast<BlockReader*>(arg);
    r->drop();
    DirBlockView v;
    const Errno rc = directoryCalls.accessDir(r->op, r->dir, block, &v);
    if (rc != E_OK) return rc;
    r->held = v;
    // Set before the length check, so that a block too short for its header is still released by
    // drop.
    r->holding = true;
    if (v.data == nullptr || v.len < int32_t(sizeof(DirBlockHeaderRec))) return E_INVAL;
    const auto* h = reinterpret_cast<const DirBlockHeaderRec*>(v.data);
    *level = h->hashLevel & DirHashLevelMask;
    *nEntries = h->nEntries.get();
    return E_OK;
  }
};

}  // namespace

InodePrefetchStatics* InodePrefetchInstance::statics() { return IPSP; }
// Needs ClassInit to have run and an index within range; neither is checked.
InodePrefetchInstance* InodePrefetchInstance::instance(int i) { return IPSP->instP[i]; }

// A repeated call keeps the existing instances and only sets the anchor, the hook and the depth
// again.
void InodePrefetchInstance::ClassInit() {
  if (IPSP == nullptr) {
    void* m = sharedAlloc(int(sizeof(InodePrefetchStatics)), mdLong, muGeneral);
    LOGASSERT(m != NULL);  // "IPSP != NULL"
    IPSP = new (m) InodePrefetchStatics;
    IPSP->cond.init(&IPSP->mutex, CondvarNameInodePrefetch);
    for (int i = 0; i < InodePrefetchInstances; i++) {
      void* p = sharedAlloc(int(sizeof(InodePrefetchInstance)), mdLong, muGeneral);
      LOGASSERT(p != NULL);  // "instP != NULL"
      auto* ip = new (p) InodePrefetchInstance;
      ip->clearM();
      ip->number = i;
      IPSP->instP[i] = ip;
    }
  }
  if (Shared* sh = SharedSegmentBase) sh->inodePrefetchAnchorP = IPSP;
  sgUpperHooks.stopInodePrefetches = StopAllPrefetchesForSG;
  // Comes last because it takes the mutex set up above. No instance is active on a first call, so
  // no worker starts yet.
  setInodePrefetchDepth(cfgValues.worker3Threads.load());
}

void InodePrefetchInstance::setInodePrefetchDepth(int n) {
  LOGASSERT(n >= 0);
  ThMutexHolder h(&IPSP->mutex);
  IPSP->wanted = n < MaxInodePrefetchDepth ? n : MaxInodePrefetchDepth;
  startOrStopThreadsM();
}

int InodePrefetchInstance::getInodePrefetchDepth() {
  return IPSP != nullptr ? __atomic_load_n(&IPSP->wanted, __ATOMIC_RELAXED) : 0;
}

// Returns the slot number, or -1 if nothing was started. The use taken on sg passes to the
// instance on success and is given back on failure. Call it without any directory's objMutex,
// since ending a paused instance takes one.
int InodePrefetchInstance::StartInodePrefetch(StripeGroup* sg, FileUID dir, int startBlock, int32_t* indexP) {
  if (IPSP == nullptr) return -1;
  sg->BeginUse();
  IPSP->mutex.acquire();
  // endInodePrefetchM lets the mutex go, so the freed slot may be taken or the depth changed
  // meanwhile; each round therefore looks at everything afresh.
  for (;;) {
    if (IPSP->wanted < 1) break;
    InodePrefetchInstance* free = nullptr;
    for (InodePrefetchInstance* ip : IPSP->instP)
      if (!ip->inUse() && !ip->ending) {
        free = ip;
        break;
      }
    if (free != nullptr) {
      // Tested under the mutex that StopAllPrefetchesForSG also takes: either the stop finds this
      // instance active, or the state that led to the stop is seen here.
      if (!usable(sg)) break;
      // A worker's first read compares the directory's index with its
      // number: recorded before any worker can run.
      if (indexP != nullptr) __atomic_store_n(indexP, free->number, __ATOMIC_RELEASE);
      free->activateM(sg, dir, startBlock);  // keeps the use
      IPSP->mutex.release();
      return free->number;
    }
    // The instance paused longest that is idle gives its slot up.
    InodePrefetchInstance* oldest = nullptr;
    for (InodePrefetchInstance* ip : IPSP->instP)
      if (ip->paused && ip->isNotBusy() &&
          (oldest == nullptr || ip->pauseTime.seconds < oldest->pauseTime.seconds ||
           (ip->pauseTime.seconds == oldest->pauseTime.seconds &&
            ip->pauseTime.nanoseconds < oldest->pauseTime.nanoseconds)))
        oldest = ip;
    // Every slot is running, busy or still ending, so the request is dropped rather than waited
    // for.
    if (oldest == nullptr) {
      IPSP->nTooMany++;
      break;
    }
    oldest->endInodePrefetchM();
  }
  IPSP->mutex.release();
  sg->EndUse();
  return -1;
}

// Call it after the file system is unmounted or panicked, so that no new prefetch can slip in. A
// busy instance is only marked here; it keeps its use of sg until a worker ends it in doWorkM.
void InodePrefetchInstance::StopAllPrefetchesForSG(StripeGroup* sg) {
  LOGASSERT(!sg->isMountedHere() || sg->isPanicked());
  if (IPSP == nullptr) return;
  ThMutexHolder h(&IPSP->mutex);
  for (InodePrefetchInstance* ip : IPSP->instP)
    if (ip->inUse() && ip->sgP == sg && !ip->canceled) ip->cancelInodePrefetchM();
}

void InodePrefetchInstance::RecyclePausedInstances() {
  if (IPSP == nullptr) return;
  const HiResTime now = inodePrefetchClock();
  ThMutexHolder h(&IPSP->mutex);
  // Ending an instance releases the mutex for a while. The walk stays valid because the slots are
  // a fixed array and each one is tested again when reached.
  for (InodePrefetchInstance* ip : IPSP->instP)
    if (ip->inUse() && ip->paused && ip->isNotBusy() &&
        longerThan(now - ip->pauseTime, MaxPauseTimeSec))
      ip->endInodePrefetchM();
}

// Called with the prefetch mutex held.
bool InodePrefetchInstance::isPrefetching(OpenFile* dir, int block) {
  const int idx = __atomic_load_n(&dir->metadata.fetchStats.inodePrefetchIndex, __ATOMIC_ACQUIRE);
  if (idx < 0 || idx >= InodePrefetchInstances) return false;
  const InodePrefetchInstance* ip = IPSP->instP[idx];
  const ObjKey& k = static_cast<const CacheObj*>(dir)->key;
  // The index alone is not proof: the slot may since have gone to another directory.
  if (!sameDir(ip->dirUID, k.w[2], k.w[3])) return false;
  // With previous block 4, current 5 and next 9, blocks 4 and 5 are covered, but 9 only while not
  // paused, since a paused instance will not read it until it resumes.
  return block == ip->prevBlock || block == ip->currentBlock || (block == ip->nextBlock && !ip->paused);
}

void InodePrefetchInstance::inodeUsed(const LookupDetails& d) {
  if (IPSP == nullptr || d.inodePrefetchIndex < 0 || d.inodePrefetchIndex >= InodePrefetchInstances) return;
  InodePrefetchInstance* ip = IPSP->instP[d.inodePrefetchIndex];
  if (ip->dirUID.inodeNum != d.dir.inodeNum || d.block != ip->currentBlock) return;
  // Without the mutex: these counts only steer pausing.
  const int used = __atomic_add_fetch(&ip->used, 1, __ATOMIC_RELAXED);
  __atomic_add_fetch(&IPSP->totalUsed, 1, __ATOMIC_RELAXED);
  const int fetched = __atomic_load_n(&ip->fetched, __ATOMIC_RELAXED);
  // The exact opposite of the "behind" test in doWorkM. With 100 inodes fetched, the 50th use
  // resumes the prefetch whatever PrefetchUnusedLimit is.
  if (!__atomic_load_n(&ip->paused, __ATOMIC_RELAXED) ||
      !(fetched - used <= PrefetchUnusedLimit || used >= fetched / 2))
    return;
  if (IPSP->mutex.kAcquire() != E_OK) return;
  // Looked at again under the mutex: another thread may have resumed or ended the instance since,
  // and IPSP->paused must go down once per pause.
  if (ip->paused) {
    ip->paused = 0;
    IPSP->paused--;
    // No threads are started here; the worker this wakes calls startOrStopThreadsM itself.
    IPSP->cond.broadcast(E_OK);
    IPSP->nResume++;
  }
  IPSP->mutex.release();
}

// ---- Activation and ending.

void InodePrefetchInstance::clearM() {
  sgP = nullptr;
  dirUID = FileUID{};
  prevBlock = currentBlock = nextBlock = 0;
  fetched = used = eof = pendingBlock = pendingInodes = paused = canceled = 0;
  pauseTime = HiResTime(0);
  listHead = listTail = nullptr;
}

// Takes over the caller's use of sg, which endInodePrefetchM gives back. Previous and current
// block start at -1 so that no real block matches them.
void InodePrefetchInstance::activateM(StripeGroup* sg, FileUID dir, int startBlock) {
  sgP = sg;
  dirUID = dir;
  nextBlock = startBlock;
  prevBlock = currentBlock = -1;
  canceled = fetched = used = eof = pendingBlock = pendingInodes = paused = 0;
  IPSP->active++;
  IPSP->nStarted++;
  IPSP->cond.broadcast(E_OK);
  startOrStopThreadsM();
}

void InodePrefetchInstance::freeListM() {
  while (InodePrefetchArray* a = listHead) {
    listHead = a->next;
    delete[] a->entries;
    delete a;
  }
  listTail = nullptr;
}

// Hands the stripe group out because clearM wipes it; the caller still has to end its use.
void InodePrefetchInstance::deactivateM(StripeGroup** sgOut) {
  LOGASSERT(isNotBusy());
  *sgOut = sgP;
  freeListM();
  if (inUse()) {
    IPSP->active--;
    if (paused) IPSP->paused--;
    // An instance ended while paused has not reached eof, so it counts as canceled.
    if (eof && !canceled)
      IPSP->nCompleted++;
    else
      IPSP->nCanceled++;
  }
  clearM();
  startOrStopThreadsM();
}

// Queued entries go at once. If a worker is still busy with the instance, the last one to finish
// ends it in doWorkM.
void InodePrefetchInstance::cancelInodePrefetchM() {
  canceled = 1;
  freeListM();
  if (isNotBusy()) endInodePrefetchM();
}

// Releases the mutex and takes it again, so callers must not rely on what they read before. That
// is needed because ipsFetchDone takes a directory's objMutex first and this mutex second.
void InodePrefetchInstance::endInodePrefetchM() {
  LOGASSERT(isNotBusy());
  // Copied now, since deactivateM clears sgP and dirUID.
  const ObjKey key = dirKey(sgP, dirUID);
  const int me = number;
  StripeGroup* sg = nullptr;
  deactivateM(&sg);
  // Keeps StartInodePrefetch off the slot while the mutex is free. Otherwise a new prefetch with
  // the same number could have its index wiped below.
  ending = 1;
  IPSP->mutex.release();
  CacheObj* o = nullptr;
  SharedHashTab* t = SharedHashTab::ofClass(ocFile);
  if (t != nullptr && t->lookupAndHold(&o, key, sg, 0) == E_OK) {
    auto* dir = static_cast<OpenFile*>(o);
    // The directory may already have been given to another instance, whose index must stay.
    if (__atomic_load_n(&dir->metadata.fetchStats.inodePrefetchIndex, __ATOMIC_ACQUIRE) == me)
      dir->metadata.ipsEndPrefetch();
    dir->cacheObjReleM();
  }
  // Only after the lookup, which still needs the stripe group.
  if (sg != nullptr) sg->EndUse();
  IPSP->mutex.acquire();
  ending = 0;
}

void InodePrefetchInstance::addM(InodePrefetchArray* a) {
  a->next = nullptr;
  if (listTail != nullptr)
    listTail->next = a;
  else
    listHead = a;
  listTail = a;
  IPSP->cond.broadcast(E_OK);
}

// ---- Reading the directory.

Errno InodePrefetchInstance::getNextDirBlockM() {
  // Set before the mutex goes, so no second worker reads a block for this instance and nextBlock
  // stays this thread's own.
  pendingBlock = 1;
  IPSP->mutex.release();
  FSOperation op;
  OpenFile* dir = nullptr;
  InodePrefetchArray* a = nullptr;
  int32_t block = -1;
  int count = 0;
  int64_t next = nextBlock;
  BlockReader reader{&op, nullptr, {}, false};
  Errno rc = op.createLockedFile(sgP, dirUID, DirOpLock, lmRO, &dir, nullptr, DirLockFlags);
  if (rc == E_OK) rc = readInode(dir);
  // The directory no longer names this instance, for example because a lookup started another one
  // while this was paused. Marking it canceled lets doWorkM end it.
  if (rc == E_OK && __atomic_load_n(&dir->metadata.fetchStats.inodePrefetchIndex, __ATOMIC_ACQUIRE) != number) {
    IPSP->mutex.acquire();
    cancelInodePrefetchM();
    IPSP->mutex.release();
    rc = E_STALE;
  }
  if (rc == E_OK && directoryCalls.accessDir == nullptr) rc = E_NOSYS;
  if (rc == E_OK) {
    int64_t last;
    {
      AVPHolder h;
      last = dir->metadata.lastDataBlock;
    }
    const DirWalkGeometry g = DirWalkGeometry::of(dir->metadata.inode.dirHashLevel, last);
    reader.dir = dir;
    int nEntries = 0;
    rc = dirWalkFind(g, DirBlockProbe{BlockReader::read, &reader}, &next, &block, &nEntries);
    if (rc == E_OK) {
      // nEntries is a 16-bit count from disk: bounded.
      a = new (std::nothrow) InodePrefetchArray;
      if (a != nullptr) a->entries = new (std::nothrow) FileUID[size_t(nEntries)];
      if (a == nullptr || a->entries == nullptr) {
        rc = E_NOMEM;
      } else if (directoryCalls.getAllEntries == nullptr) {
        rc = E_NOSYS;
      } else if ((rc = directoryCalls.getAllEntries(dir, reader.held, a->entries, nEntries, &count)) ==
                     E_OK &&
                 (count < 0 || count > nEntries)) {
        rc = E_INVAL;
      }
      // The array was never queued, so nothing else will free it.
      if (rc != E_OK && a != nullptr) {
        delete[] a->entries;
        delete a;
        a = nullptr;
      }
    }
  }
  // The held view was needed up to getAllEntries; it is let go while the directory is still
  // locked.
  reader.drop();
  op.relAllLocks();
  IPSP->mutex.acquire();
  nextBlock = next < 0 ? -1 : int32_t(next);
  if (rc == E_OK) {
    // A cancel may have come in while the mutex was free, and its freeListM has already run. Empty
    // blocks are not queued either, as doWorkM takes an entry without checking the count.
    if (!canceled && count > 0) {
      a->count = count;
      addM(a);
      prevBlock = currentBlock;
      currentBlock = block;
      // The counts are per block, matching inodeUsed, which counts only uses in currentBlock.
      fetched = used = 0;
    } else {
      delete[] a->entries;
      delete a;
    }
  }
  pendingBlock = 0;
  return rc;
}

// ---- The workers.

bool InodePrefetchInstance::workNeededM() const {
  if (!inUse()) return false;
  if (listHead != nullptr) return true;
  if (eof || canceled || paused) return false;
  return pendingBlock == 0;
}

// Does one step, either one inode or one directory block, then ends the instance if nothing is
// left. The mutex is held on entry and return but not during the reading.
void InodePrefetchInstance::doWorkM() {
  if (InodePrefetchArray* a = listHead) {
    const FileUID uid = a->entries[a->nextIndex++];
    const int32_t block = currentBlock;
    if (a->nextIndex >= a->count) {
      listHead = a->next;
      if (listHead == nullptr) listTail = nullptr;
      delete[] a->entries;
      delete a;
    }
    // Raised before the mutex is released, so that the instance is not ended and its use of sg not
    // given back during the read.
    pendingInodes++;
    StripeGroup* sg = sgP;
    IPSP->mutex.release();
    {
      FSOperation op;
      OpenFile* f = nullptr;
      const LockModeEnum mode = sg->keepsApproxMtime() ? lmRF : lmRS;
      // Failures only skip the entry.
      if (op.createLockedFile(sg, uid, 0, mode, &f, nullptr, InodeLockFlags) == E_OK) {
        // The lock cached the file: what is read stays until it is stolen.
        (void)readInode(f);
        op.relFileLock();
      }
    }
    IPSP->mutex.acquire();
    pendingInodes--;
    // Another worker may have moved on to the next block during this read. A late inode of block 3
    // must not count as fetched for block 8.
    if (currentBlock == block) fetched++;
    IPSP->totalFetched++;
  } else if (!eof && !canceled && !pendingBlock) {
    // Both must hold: more unused inodes than the limit, and under half of them used. The half is
    // an integer division, so 5 fetched need 2 used.
    const bool behind = fetched - used > PrefetchUnusedLimit && used < fetched / 2;
    if (!behind) {
      // Any failure, not just the end of the directory, stops further block reads; entries already
      // queued are still fetched.
      if (getNextDirBlockM() != E_OK) eof = 1;
    } else if (!paused) {
      pauseTime = inodePrefetchClock();
      paused = 1;
      IPSP->paused++;
      IPSP->nPause++;
      startOrStopThreadsM();
    }
  }
  if ((!eof || listHead != nullptr) && !canceled) return;
  // If one worker sets eof while another is still reading an inode, the first leaves the instance
  // alone and the second ends it here.
  if (inUse() && isNotBusy()) endInodePrefetchM();
}

int InodePrefetchInstance::neededThreadsM() {
  if (IPSP->active == 0) return 0;
  // One worker stays while everything is paused, so that the broadcast in inodeUsed has someone to
  // wake. With a depth of 8, two active and one paused need 8; both paused need 1.
  if (IPSP->paused >= IPSP->active) return 1;
  return IPSP->wanted;
}

void InodePrefetchInstance::startOrStopThreadsM() {
  const int needed = neededThreadsM();
  while (IPSP->threads < needed) {
    // A thread that cannot be created is not an error: the next call tries again.
    if (newThread(ThNameInodePrefetchWorker, WorkerThreadBody, nullptr, ThPoolNonCritical) == nullptr)
      break;
    IPSP->threads++;
  }
  // Surplus workers may be asleep; woken, they see the lower need and leave by themselves.
  if (IPSP->threads > needed) IPSP->cond.broadcast(E_OK);
}

void InodePrefetchInstance::WorkerThreadBody(void*) {
  IPSP->mutex.acquire();
  int idle = 0;
  // Goes round the slots one step at a time, so a large directory does not keep the others
  // waiting.
  for (int i = 0;; i = (i + 1) % InodePrefetchInstances) {
    if (IPSP->threads > neededThreadsM()) {
      // Counted down before the mutex is released, so that with 8 threads and a need of 1 exactly
      // 7 leave.
      IPSP->threads--;
      IPSP->mutex.release();
      return;
    }
    InodePrefetchInstance* ip = IPSP->instP[i];
    if (ip->workNeededM()) {
      ip->doWorkM();
      startOrStopThreadsM();
      idle = 0;
    } else if (++idle > InodePrefetchInstances - 1) {
      IPSP->cond.wait(0, "inode prefetch worker waiting for work");
      startOrStopThreadsM();
      idle = 0;
    }
  }
}

// ---- Dumps.

void InodePrefetchInstance::DumpAll() {
  if (IPSP == nullptr) return;
  ThMutexHolder h(&IPSP->mutex);
  const InodePrefetchStatics& s = *IPSP;
  dprintf("\nInodePrefetchInstance dump\n");
  dprintf("  active %d paused %d threads %d (needed %d wanted %d)\n", s.active, s.paused, s.threads,
          neededThreadsM(), s.wanted);
  for (InodePrefetchInstance* ip : IPSP->instP) {
    dprintf(" %2d: ", ip->number);
    ip->dump();
  }
  dprintf("statistics:\n");
  dprintf("  nStarted %d nCompleted %d nCanceled %d nDirJump %d nTooMany %d\n", s.nStarted, s.nCompleted,
          s.nCanceled, s.nDirJump, s.nTooMany);
  dprintf("  nPause %d nResume %d totalFetched %d totalUsed %d\n", s.nPause, s.nResume, s.totalFetched,
          s.totalUsed);
}

// Needs the mutex held, as DumpAll has it.
void InodePrefetchInstance::dump() {
  if (!inUse()) {
    dprintf("(inactive)\n");
    return;
  }
  dprintf("inum %d, canceled %d, list 0x%lX, block prev %d cur %d next %d, eof %d\n", int(dirUID.inodeNum),
          canceled, static_cast<unsigned long>(reinterpret_cast<uintptr_t>(listHead)), prevBlock,
          currentBlock, nextBlock, eof);
  dprintf("     paused %d, work %d, pending blk %d ino %d, fetched %d used %d\n", paused,
          workNeededM() ? 1 : 0, pendingBlock, pendingInodes, fetched, used);
}
