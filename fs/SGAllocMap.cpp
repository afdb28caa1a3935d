// The block allocation map object: class start-up, construction and init
// over the descriptor, teardown, the alloc flag, and the whole-map
// operations (reInitialize, flush, relinquishAll, isClean). Lock order at
// the top of fs/SGAllocMapRegions.h; the class mutex and the threads'
// mutex here are leaves, the latter taken inside the alloc mutex.

#include "fs/SGAllocMap.h"

#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <utility>

#include "classes/basic/Bitmap.h"
#include "classes/basic/DumpOutput.h"
#include "classes/basic/DumpSections.h"
#include "fs/AllocSegment.h"
#include "fs/allocmgr/AllocMgrServer.h"
#include "fs/fserrlog.h"
#include "log/LogFile.h"
#include "inode/FileSystem.h"
#include "inode/LLOpenFile.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupCfg.h"
#include "tasking/sync/LockRanks.h"
#include "tasking/sync/ThCond.h"
#include "tasking/threads/Thread.h"

namespace {

// A row of the wait-object table.
constexpr CondvarName CondvarNameAllocInUse = 121;        // "SGAllocMapAllocInUseCondVar"

// The class mutex guards the class-wide hooks.
RankedMutex<RankSGAllocMapClass> classMutex{MutexNameSGAllocMapClass};
// The end of a map's priming and helper threads and its service users:
// under a mutex that outlives every map, so that a thread's last step
// touches nothing the map's teardown frees.
RankedMutex<RankSGAllocMapThreads> primingMutex{MutexNameUnknown};
// Shared by every map in the process, so a broadcast may concern another map; each waiter tests
// its own map's counts again after waking.
ThCond primingDone{&primingMutex, CondvarNameUnknown};
SGAllocMapLocalFactory localFactory = nullptr;
SGAllocMapClientFactory clientFactory = nullptr;
constexpr int MaxClassSteps = 8;
SGAllocMap::ClassStep classSteps[MaxClassSteps] = {};
int nClassSteps = 0;

long nowSeconds() { return long(time(nullptr)); }

void dumpDealloc(const DumpRequest& r) {
  // The word may be null and is tested before strcmp. "dealloc all" asks for level 1, plain
  // "dealloc" or no word for 0.
  QVSDumpDealloc(r.word != nullptr && strcmp(r.word, "dealloc all") == 0 ? 1 : 0);
}

void dumpAlloc(const DumpRequest& r) {
  // No word at all gives the fullest form (2, 1, 1). With a word, "alloc stats" passes (0, 1, 0),
  // "alloc all" (2, 0, 0) and plain "alloc" (1, 0, 0).
  if (r.word == nullptr) {
    QVSDumpAlloc(2, 1, 1);
    return;
  }
  if (strcmp(r.word, "alloc stats") == 0) QVSDumpAlloc(0, 1, 0);
  else QVSDumpAlloc(strcmp(r.word, "alloc all") == 0 ? 2 : 1, 0, 0);
}

}  // namespace

// ---- Class start-up and hooks.

void SGAllocMap::addClassInitStep(ClassStep s) {
  // A step is entered once however often it is added, so a module may register itself repeatedly.
  // The table has room for MaxClassSteps.
  ThMutexHolder g(&classMutex);
  for (int i = 0; i < nClassSteps; i++)
    if (classSteps[i] == s) return;
  if (nClassSteps < MaxClassSteps) classSteps[nClassSteps++] = s;
}

void SGAllocMap::setLocalFactory(SGAllocMapLocalFactory f) {
  ThMutexHolder g(&classMutex);
  localFactory = f;
}

void SGAllocMap::setClientFactory(SGAllocMapClientFactory f) {
  ThMutexHolder g(&classMutex);
  clientFactory = f;
}

Errno SGAllocMap::classInit() {
  // The dump sections are registered once per process, while the calls below run on each
  // classInit. A class step must therefore bear being run again.
  static std::once_flag once;
  std::call_once(once, [] {
    registerDumpSection({DumpOrderAlloc, {"alloc", "alloc all", "alloc stats"}, DumpMatchWhole,
                         "alloc", true, false, dumpAlloc, false});
    registerDumpSection({DumpOrderDealloc, {"dealloc", "dealloc all"},
                         DumpMatchWhole, "dealloc", true, false, dumpDealloc, false});
  });
  if (allocRegionClassInit() == nullptr) return E_NOMEM;
  if (Errno rc = registerAllocSegmentRecords()) return rc;
  // The steps are copied under the class mutex and run after it is released, so a step may itself
  // call addClassInitStep or set a factory without blocking on the mutex. A step added meanwhile
  // waits for the next classInit.
  ClassStep steps[MaxClassSteps];
  int n;
  {
    ThMutexHolder g(&classMutex);
    n = nClassSteps;
    for (int i = 0; i < n; i++) steps[i] = classSteps[i];
  }
  for (int i = 0; i < n; i++)
    if (Errno rc = steps[i]()) return rc;
  return E_OK;
}

// ---- Construction.

SGAllocMap::SGAllocMap(StripeGroup* sg, LogFile* lf, LLOpenFile* parent, Errno* err,
                       int mapInode) {
  // Errors come back through err, and the object then exists half built; openForAllocation deletes
  // it, so the destructor has to cope with members that were not made yet. An error already in err
  // on entry stops the work after the plain assignments.
  sgP = sg;
  sgDescP = &sg->sgDesc;
  lfP = lf;
  // One below the current version marks the cached figures as stale, so the first refreshMaxAvailM
  // computes them instead of finding a match.
  maxAvailVersion = freeInfoVersion = sgVersion() - 1;
  syncStartTime = nowSeconds();
  deallocList.localNode = uint32_t(sg->myAddr);
  if (*err != E_OK) return;
  // The region count comes from the descriptor and sizes the arrays below, so zero or a negative
  // value is refused before it is converted to an unsigned size.
  const int32_t nr = sgDescP->nAllocRegions;
  if (nr <= 0) {
    *err = E_METADATA;
    return;
  }
  nRegions = nr;
  regions = new (std::nothrow) SGAllocMapRegions(sg, sg->id.words[0], sg->id.words[1],
                                                  uint32_t(nr), &regionCalls);
  deallocQueues = new (std::nothrow) DeallocQueue[size_t(nr)];
  if (regions == nullptr || deallocQueues == nullptr) {
    *err = E_NOMEM;
    return;
  }
  // The condition is tied to the regions' alloc mutex, so it can be set up only once regions
  // exists, and must be before the first acquireAllocFlag.
  allocInUseCond.init(&regions->allocMutex, CondvarNameAllocInUse);
  regions->slotTotalsVersion = sgVersion() - 1;
  if ((*err = regions->slotTotals.init(0)) != E_OK) return;
  for (auto& r : regions->slotRecords)
    if ((*err = r.init(0)) != E_OK) return;
  allocMapFile = new LLOpenFile(sg, parent, err);
  if (allocMapFile == nullptr) *err = E_NOMEM;
  if (*err != E_OK) return;
  allocFileP = allocMapFile;

  SGAllocMapLocalFactory lf0;
  SGAllocMapClientFactory cf0;
  {
    // Both hooks are read in one hold, and the factories are called without the class mutex, so
    // they are free to take locks of their own.
    ThMutexHolder g(&classMutex);
    lf0 = localFactory;
    cf0 = clientFactory;
  }
  // Only the file system's own map file has a manager that knows it: a
  // scratch map over another inode asks no one. The
  // local part, made next, finds its manager client.
  if (cf0 != nullptr && mapInode == INODENUM_ALLOC_FILE) {
    // A factory may report failure through err or by returning null; both are tested, and null
    // without an error becomes E_NOMEM.
    client = cf0(this, err);
    if (*err != E_OK) return;
    if (client == nullptr) {
      *err = E_NOMEM;
      return;
    }
  }
  if (lf0 != nullptr) {
    local = lf0(this, err);
    if (*err != E_OK) return;
    if (local == nullptr) {
      *err = E_NOMEM;
      return;
    }
  }

  // Taken before the map is published: a thread that finds the map early and asks for the flag
  // waits until init has built the tables.
  acquireAllocFlag(AllocFlagExclusive, 0);
  // The service handlers find the map without the file system's mutexes.
  if (sg->fsP != nullptr) __atomic_store_n(&sg->fsP->allocMapP, this, __ATOMIC_RELEASE);
  *err = allocMapFile->open(mapInode, 0, sgDescP->bytesPerAllocSegment, nullptr);
  // init needs the exclusive flag held and turns it into a shared one when it succeeds.
  // useAllocator therefore runs with shared use held, and the release below works for either mode.
  if (*err == E_OK) *err = init(0, 1);
  if (*err == E_OK) *err = allocMapFile->useAllocator(this);
  releaseAllocFlag(0);
}

SGAllocMap::~SGAllocMap() {
  {
    // Unpublishing and the wait share the mutex under which useForService finds and counts. A
    // handler has thus either counted itself, and is waited for, or finds no map.
    ThMutexHolder g(&primingMutex);
    // Service handlers find the map through the file system: no new one
    // once it is unpublished, and those that hold it are waited for.
    if (sgP->fsP != nullptr && sgP->fsP->allocMapP == this)
      __atomic_store_n(&sgP->fsP->allocMapP, static_cast<SGAllocMap*>(nullptr), __ATOMIC_RELEASE);
    // Three counts must reach zero: the priming thread, the helper threads and the service users.
    // The wait gives up the mutex meanwhile, so they can get in to count down, and the loop tests
    // again after each wake-up.
    while (primingRunning != 0 || helperThreadsRunning != 0 || serviceUsers != 0)
      primingDone.wait(0, "waiting for the allocation map's threads and service users");
  }
  // A constructor that failed early has no regions, and then no flag or main mutex to take either.
  if (regions != nullptr) {
    acquireAllocFlag(AllocFlagExclusive, 0);
    // The regions are given up while local, client and the map file still exist, because giving
    // one up can call back into them, for instance through sendUpdateForDelete.
    recycleAllocSegments();
    regions->lockMain();
    delete allocDisksBitmapP;
    delete dataReplicaDisksP;
    delete metaReplicaDisksP;
    allocDisksBitmapP = dataReplicaDisksP = metaReplicaDisksP = nullptr;
    clearFreeInfoM();
    regions->unlockMain();
    releaseAllocFlag(0);
  }
  // Members that the constructor did not reach are null, and deleting null does nothing.
  delete local;
  delete client;
  delete allocMapFile;
  delete[] deallocQueues;
  delete[] diskSubblocksP;
  delete regions;
}

SGAllocMap* SGAllocMap::of(StripeGroup* sg) {
  // The acquire loads pair with the release stores that publish the map, so a reader that sees the
  // pointer also sees what was written before it. The result is not counted: a caller that needs
  // the map to stay must use useForService.
  FileSystem* fs = sg != nullptr ? __atomic_load_n(&sg->fsP, __ATOMIC_ACQUIRE) : nullptr;
  return fs != nullptr ? __atomic_load_n(&fs->allocMapP, __ATOMIC_ACQUIRE) : nullptr;
}

SGAllocMap* SGAllocMap::useForService(StripeGroup* sg) {
  // Lookup and count happen in one hold of the mutex the destructor takes first, so the map cannot
  // be freed between them. A non-null result must be paired with endServiceUse.
  ThMutexHolder g(&primingMutex);
  SGAllocMap* m = of(sg);
  if (m != nullptr) m->serviceUsers++;
  return m;
}

void SGAllocMap::endServiceUse() {
  ThMutexHolder g(&primingMutex);
  // The map may be freed as soon as the mutex is released, so a service user must not touch it
  // after this call.
  if (--serviceUsers == 0) primingDone.broadcast(E_OK);
}

SGAllocMap* SGAllocMap::openForAllocation(StripeGroup* sg, LogFile* lf, LLOpenFile* inodeFile,
                                          Errno* err) {
  *err = E_OK;
  auto* m = new (std::nothrow) SGAllocMap(sg, lf, inodeFile, err);
  if (m == nullptr) {
    *err = E_NOMEM;
    return nullptr;
  }
  // The inode file gets the map as its allocator only after the map is fully built; the map's own
  // file was connected in the constructor.
  if (*err == E_OK && inodeFile != nullptr) *err = inodeFile->useAllocator(m);
  if (*err != E_OK) {
    // The destructor also takes back the published pointer, so no one finds the failed map through
    // the file system.
    delete m;
    return nullptr;
  }
  return m;
}

Errno SGAllocMap::closePrepare(int syncFlags) {
  // All three steps run even when an earlier one fails, and the first error is the one returned:
  // the calls stand in the if's initializer, which runs before the condition is tested. If sync
  // gives error A and flush error B, the result is A.
  Errno first = sync(syncFlags);
  if (first != E_OK) sgP->SGPanic(first, __FILE__, __LINE__);
  if (Errno rc = flush(); first == E_OK) first = rc;
  if (Errno rc = relinquishAll(); first == E_OK) first = rc;
  return first;
}

void SGAllocMap::closeForAllocation(StripeGroup* sg) {
  SGAllocMap* m = of(sg);
  if (m == nullptr) return;
  // A service handler that found the map just before this store counted itself under primingMutex,
  // so the destructor still waits for it. The destructor then sees a different pointer and does
  // not store again.
  __atomic_store_n(&sg->fsP->allocMapP, static_cast<SGAllocMap*>(nullptr), __ATOMIC_RELEASE);
  delete m;
}

// ---- The geometry.

// Read without the descriptor's mutex (taken after the map's): the manager
// changes the words under it, one at a time.
int32_t SGAllocMap::sgVersion() const {
  // A sum of three counters, compared only for equality by the caches built from it. With 4, 7 and
  // 2 it is 13; when the disk data go to 8 it becomes 14, and figures stamped 13 are computed
  // anew.
  return sgDescP->configVersionNow() +
         __atomic_load_n(&sgDescP->diskDataVersion, __ATOMIC_RELAXED) +
         sgP->freeSpaceDiskChangesNow();
}

bool SGAllocMap::panicked() { return sgP->isPanicked(); }
uint32_t SGAllocMap::localNode() { return uint32_t(sgP->myAddr); }
int32_t SGAllocMap::segmentsPerRegion() { return sgDescP->nSegmentsPerRegion; }

AllocDiskInfo SGAllocMap::disk(int32_t i) const {
  // The answer for an index out of range or an empty slot: not in use, no segment. Callers can
  // thus ask about a disk number without checking it first.
  AllocDiskInfo d{AllocDiskNotInUse, false, false, -1};
  if (i < 0 || i >= sgDescP->nDiskDataItems || i >= SGDescMaxDisks) return d;
  const SGDiskData* p = sgDescP->diskDataPP[i];
  return p != nullptr ? p->stateNow<AllocDiskInfo>() : d;
}

DeallocQueue* SGAllocMap::deallocQueue(uint32_t regNo) const {
  // A null result covers both a region number beyond the map and a map whose queues were not made;
  // callers test for it.
  return regNo < uint32_t(nRegions) && deallocQueues != nullptr ? &deallocQueues[regNo] : nullptr;
}

namespace {

// Disks in these states get a size of 0 in the table even if they still have a segment number.
bool hasNoSubblocks(int32_t status) {
  return status == DiskNotInUse || status == DiskBeingFormatted ||
         status == DiskReferencesBeingRemoved;
}

// The states whose segment number must fit the descriptor's segments per region; setupDiskTablesM
// refuses the geometry otherwise. A disk being added is not among them.
bool countsAsValidSegment(int32_t status) {
  return status == DiskInUse || status == DiskSuspended || status == DiskBeingEmptied ||
         status == DiskBeingReplaced || status == DiskReplacement;
}

}  // namespace

// Builds the new table aside and installs it after the checks, so that a refused geometry or a
// shortage of memory leaves the old sizes and counts in place. init calls it with the main mutex
// held.
Errno SGAllocMap::setupDiskTablesM(bool atMount) {
  const int32_t n = sgDescP->nDiskDataItems;
  if (n < 0 || n > SGDescMaxDisks) return E_METADATA;
  // The parentheses zero the array, so empty slots and disks without a segment read as 0
  // subblocks. At least one entry is made, so a file system without disks still has a table.
  auto* subs = new (std::nothrow) int64_t[size_t(n > 0 ? n : 1)]();
  if (subs == nullptr) return E_NOMEM;
  const int32_t spsb = sgDescP->sectorsPerSubblock;
  int32_t segs = 0, valid = 0;
  for (int32_t i = 0; i < n; i++) {
    const SGDiskData* d = sgDescP->diskDataPP[i];
    if (d == nullptr) continue;
    // Whole subblocks only: 1003 sectors at 16 per subblock give 62, and the last 11 sectors are
    // not counted. The test of spsb keeps a zero from the descriptor out of the division.
    if (d->allocSegNum >= 0 && !hasNoSubblocks(d->status) && spsb > 0)
      subs[i] = int64_t(uint64_t(d->nSectors) / uint64_t(spsb));
    if (d->allocSegNum < 0) continue;
    // segs ends as the highest segment number plus one, not as a count of disks: segments 0, 2 and
    // 5 give 6. At mount a disk still being added does not raise it; on a later init it does.
    if (d->allocBitsPerRegion != 0 && !(atMount && d->status == DiskBeingAdded) &&
        d->allocSegNum + 1 > segs)
      segs = d->allocSegNum + 1;
    if (countsAsValidSegment(d->status) && d->allocSegNum + 1 > valid) valid = d->allocSegNum + 1;
  }
  // The descriptor came from disk: a geometry the map cannot hold is refused.
  if (valid > sgDescP->nSegmentsPerRegion) {
    delete[] subs;
    return E_METADATA;
  }
  delete[] diskSubblocksP;
  diskSubblocksP = subs;
  nDisksV = n;
  nSegments = segs;
  return E_OK;
}

// ---- init.

void SGAllocMap::clearFreeInfoM() {
  // The pointer is cleared with the array, so a second call, from a later init or the destructor,
  // has nothing left to free.
  delete[] freeInfoPerDiskP;
  freeInfoPerDiskP = nullptr;
  freeInfoNDisks = 0;
  freeInfoTime = 0;
  freeInfoPeriod = 0;
  freeInfoErr = 0;
}

void SGAllocMap::refreshMaxAvailM() {
  const int32_t v = sgVersion();
  // The version is the cache's key, so a call without a change costs one comparison. To force a
  // new computation, set maxAvailVersion to something other than the current version, as init
  // does.
  if (maxAvailVersion == v) return;
  AllocMask m;
  maxAvailDataDisks = m.recomputeMaxAvail(*this, nDisksV, true);
  // The mask is copied out before the second computation, which uses the same AllocMask and leaves
  // its own mask there.
  maxAvailDataFGs = m.mask;
  maxAvailMetaDisks = m.recomputeMaxAvail(*this, nDisksV, false);
  maxAvailMetaFGs = m.mask;
  maxAvailVersion = v;
}

namespace {

// A bitmap of n bits, made or reused when it has room, every bit set or
// clear; false without memory.
bool sizeBitmap(Bitmap** bm, int n, bool set) {
  *bm = reuseBitmap(*bm, n > 0 ? n : 1, set ? OneBit : ZeroBit);
  return *bm != nullptr;
}

void primingThreadBody(void* arg) {
  auto* m = static_cast<SGAllocMap*>(arg);
  // The result is not passed on: the thread has no caller waiting for it, and its end is told
  // through primingRunning alone.
  m->initRecoveryMessage();
  // The thread is done with the map before it lets its use go: the last
  // use closes the map, whose teardown waits for this thread.
  StripeGroup* sg = m->sgP;
  {
    ThMutexHolder g(&primingMutex);
    m->primingRunning--;
    primingDone.broadcast(E_OK);
  }
  sg->EndUse();
}

}  // namespace

Errno SGAllocMap::init(unsigned reinit, unsigned atMount) {
  (void)reinit;
  // Rebuilds the tables, counters and figures from the descriptor under the main mutex, then deals
  // with the manager and the priming thread. The caller must hold the alloc flag exclusively. On
  // success it comes back shared, on failure still exclusive.
  regions->lockMain();
  sectorsPerSubblock = sgDescP->sectorsPerSubblock;
  subblocksPerBlock = sgDescP->subblocksPerFullBlock;
  Errno rc = setupDiskTablesM(atMount != 0);
  if (rc == E_OK) rc = totalFreeSpace().expand(nDisksV);
  // Each bitmap must cover nDisksV, which setupDiskTablesM has just set, so this cannot come
  // earlier. Allocation disks start with every bit set, the two replica maps with every bit clear.
  if (rc == E_OK && (!sizeBitmap(&allocDisksBitmapP, nDisksV, true) ||
                     !sizeBitmap(&dataReplicaDisksP, nDisksV, false) ||
                     !sizeBitmap(&metaReplicaDisksP, nDisksV, false)))
    rc = E_NOMEM;
  if (rc != E_OK) {
    regions->unlockMain();
    return rc;
  }
  // Disks may have changed without the stamp showing it, so the stamp is spoiled first; otherwise
  // refreshMaxAvailM could return at once with figures from the old tables.
  maxAvailVersion = sgVersion() - 1;
  refreshMaxAvailM();
  nData = maxAvailDataDisks;
  nMeta = maxAvailMetaDisks;
  clearFreeInfoM();
  freeInfoVersion = sgVersion() - 1;
  {
    // statsMutex is taken inside the main mutex here, which sets the order for code that needs
    // both.
    ThMutexHolder h(&regions->statsMutex);
    statsSince = nowSeconds();
    deallocStats = DeallocStats{};
    segCounters.reads = segCounters.writes = segCounters.ioErrors = segCounters.validateFails = 0;
  }
  deltaPerDiskList.clearCounters();
  // Set on the first init alone; a later one finds amMaxRegs at 1 or more and keeps the values
  // reached since.
  if (amMaxRegs < 1) amMaxRegs = amFreeRegs = amAvailRegs = nRegions;
  std::memset(history, 0, sizeof history);
  // Slot 0 records the list lengths as the starting point, and slot 1 is opened as the current
  // period, which is why the index begins at 1.
  history[0].nOwned = regions->ownedList.count;
  history[0].nRemote = regions->remoteList.count;
  history[0].nFree = regions->freeList.count;
  history[0].nOnAlloc = regions->nOnList;
  history[1].start = nowSeconds();
  historyIndex = 1;
  regions->unlockMain();

  if (sgP->fsP != nullptr) {
    // The first init makes the manager server and a later one resets the existing server, so other
    // holders of its pointer keep a valid one.
    if (sgP->fsP->allocMgrServerP == nullptr)
      rc = AllocMgrServer::create(sgP, &sgP->fsP->allocMgrServerP);
    else
      rc = sgP->fsP->allocMgrServerP->resetAllocManager(0, 1);
    if (rc != E_OK) return rc;
  }

  // From here the tables are ready and other shared users may enter, the priming thread among
  // them: it asks for the flag in shared mode and would otherwise wait until the caller releases
  // it.
  downgradeAllocFlag(0);
  // Every node but the manager's primes its alloc list with one region, off
  // the caller's thread; the check command's thread allocates nothing.
  const Thread* self = Thread::currentThP();
  const bool fsck = self != nullptr && self->name == ThNameZvfsckCommand;
  if (!sgP->sgMgrData.isMgr() && !fsck) {
    regions->lockMain();
    if (regions->nOnList == 0) {
      // The use and the count are taken before the thread starts. It may finish before newThread
      // returns, and its EndUse and decrement must have something to take back.
      sgP->BeginUse();
      {
        ThMutexHolder g(&primingMutex);
        primingRunning++;
      }
      if (newThread(ThNameAllocRecoveryHelper, primingThreadBody, this, ThPoolNonCritical) ==
          nullptr) {
        // No thread will run primingThreadBody, so both steps are undone here; a count left at 1
        // would keep the destructor waiting forever.
        ThMutexHolder g(&primingMutex);
        primingRunning--;
        sgP->EndUse();
      } else {
        primingStarted++;
      }
    }
    regions->unlockMain();
  }
  return E_OK;
}

Errno SGAllocMap::initRecoveryMessage() {
  acquireAllocFlag(AllocFlagShared, 0);
  regions->lockMain();
  Errno rc = E_OK;
  // Tested again because the list may have gained a region between the start of the thread and
  // this point. The flag is taken before the main mutex, which acquireAllocFlag locks itself when
  // told it is not held.
  if (regions->nOnList == 0) {
    refreshMaxAvailM();
    if (local != nullptr) rc = local->primeAllocList();
  }
  regions->unlockMain();
  releaseAllocFlag(0);
  return rc;
}

// ---- The regions as a whole.

template <class Fn>
Errno SGAllocMap::forEachRegion(Fn fn, bool stop) {
  // Calls fn with each region locked in turn, and fn must see to it that the region is let go.
  // With stop the walk ends at the first error; without it the remaining regions are still visited
  // and the first error is returned, so results ok, A, ok, B give A.
  Errno first = E_OK;
  for (int32_t n = 0; n < nRegions; n++) {
    AllocRegion* r = nullptr;
    // A region that cannot be locked is passed over and does not count as an error.
    if (regions->lockRegion(uint32_t(n), 0, accMgmt, &r) != E_OK || r == nullptr) continue;
    const Errno rc = fn(r);
    if (rc != E_OK && first == E_OK) first = rc;
    if (rc != E_OK && stop) return rc;
  }
  return first;
}

void SGAllocMap::recycleAllocSegments() {
  (void)forEachRegion(
      [this](AllocRegion* r) {
        regions->lockMain();
        // No unlockRegion follows, unlike in flush: the region is left to this call, which runs
        // under the main mutex.
        const Errno rc = regions->prepareToDeleteRegionM(r, E_OK, 1);
        regions->unlockMain();
        return rc;
      },
      false);
}

Errno SGAllocMap::reInitialize() {
  // Exclusive use keeps allocating and freeing threads out while the regions are reset and the
  // tables replaced. Errors of single regions are dropped; the result is that of init.
  acquireAllocFlag(AllocFlagExclusive, 0);
  (void)forEachRegion(
      [this](AllocRegion* r) {
        const Errno rc = regions->reInit(r);
        regions->unlockRegion(r);
        return rc;
      },
      false);
  const Errno rc = init(1, 0);
  // init has normally made the flag shared by now, but leaves it exclusive when it fails;
  // releaseAllocFlag finds out which from the counts.
  releaseAllocFlag(0);
  return rc;
}

Errno SGAllocMap::resetAllocBitmap() {
  regions->lockMain();
  const Errno rc = resetAllocDisksBitmap();
  regions->unlockMain();
  return rc;
}

Errno SGAllocMap::flush() {
  // Shared use is enough, since each region is locked while it is flushed; allocation goes on in
  // the others.
  acquireAllocFlag(AllocFlagShared, 0);
  const Errno rc = forEachRegion(
      [this](AllocRegion* r) {
        const Errno e = regions->flushRegion(r);
        regions->unlockRegion(r);
        return e;
      },
      false);
  releaseAllocFlag(0);
  return rc;
}

Errno SGAllocMap::relinquishAll() {
  // Unlike recycleAllocSegments this stops at the first region that fails, because the failure
  // panics the file system. The caller then gets E_PANIC, not the region's own error.
  acquireAllocFlag(AllocFlagExclusive, 0);
  const Errno rc = forEachRegion(
      [this](AllocRegion* r) {
        regions->lockMain();
        const Errno e = regions->prepareToDeleteRegionM(r, E_OK, 1);
        regions->unlockMain();
        return e;
      },
      true);
  releaseAllocFlag(0);
  if (rc == E_OK) return E_OK;
  sgP->SGPanic(rc, __FILE__, __LINE__);
  return E_PANIC;
}

int SGAllocMap::isClean() {
  // With the flag held exclusively no allocating or freeing thread is active, so the queue test
  // and the walk over the regions describe one and the same state.
  acquireAllocFlag(AllocFlagExclusive, 0);
  bool queued;
  {
    ThMutexHolder h(&regions->deallocMutex);
    // Queued frees are changes not yet in any segment, so one region on the list is enough to
    // answer no, and the walk is skipped.
    queued = deallocList.nRegions > 0;
  }
  int clean = queued ? 0 : 1;
  if (clean) {
    const int64_t lsn = lfP != nullptr ? lfP->getForceLsn() : 0;
    (void)forEachRegion(
        [&](AllocRegion* r) {
          // Once one region is found dirty, the rest are locked and unlocked without being
          // examined.
          if (clean && !regions->isClean(r, lsn)) clean = 0;
          regions->unlockRegion(r);
          return E_OK;
        },
        false);
  }
  releaseAllocFlag(0);
  return clean;
}

Errno SGAllocMap::sync(int flags) { return local != nullptr ? local->sync(flags) : E_OK; }

// ---- The alloc flag.

void SGAllocMap::acquireAllocFlag(AcquireFlagMode mode, unsigned mutexHeld) {
  // Many shared users or one exclusive user, counted under the main mutex. mutexHeld tells whether
  // the caller already holds that mutex; it is held again on return in that case, though the wait
  // gives it up meanwhile.
  if (!mutexHeld) regions->lockMain();
  if (mode == AllocFlagExclusive) {
    // Announced before the wait, so that new shared requests hold back. Without it a steady flow
    // of them could keep sharedInUse above zero and the exclusive request waiting without end.
    exclusiveWait++;
    while (sharedInUse > 0 || exclusiveInUse > 0) {
      allocInUseCond.wait(8200, "Waiting for shared alloc/dealloc threads to terminate");
    }
    exclusiveWait--;
    exclusiveInUse++;
  } else {
    sharedWait++;
    // AllocFlagShared gives way to a waiting exclusive request, the no-yield mode does not. With
    // one shared user active and one exclusive waiting, a shared request waits, while a no-yield
    // request enters and makes sharedInUse 2. A thread that already has shared use needs the
    // latter: waiting behind a request that waits for it would be a deadlock.
    while (exclusiveInUse >= 1 || (mode == AllocFlagShared && exclusiveWait > 0)) {
      allocInUseCond.wait(8201, "Waiting for exclusive alloc/dealloc threads to terminate");
    }
    sharedWait--;
    sharedInUse++;
  }
  if (!mutexHeld) regions->unlockMain();
}

void SGAllocMap::downgradeAllocFlag(unsigned mutexHeld) {
  if (!mutexHeld) regions->lockMain();
  // Both counts change in one hold of the main mutex, so no other exclusive request can slip in
  // between. The broadcast lets waiting shared requests test again.
  exclusiveInUse--;
  sharedInUse++;
  allocInUseCond.broadcast(E_OK);
  if (!mutexHeld) regions->unlockMain();
}

void SGAllocMap::releaseAllocFlag(unsigned mutexHeld) {
  if (!mutexHeld) regions->lockMain();
  // The two modes exclude each other, so a nonzero sharedInUse means the caller's use is shared,
  // otherwise it is the exclusive one. That makes one release serve callers whose flag was or was
  // not downgraded.
  if (sharedInUse >= 1) sharedInUse--; else exclusiveInUse--;
  allocInUseCond.broadcast(E_OK);
  if (!mutexHeld) regions->unlockMain();
}

// ---- BaseAllocMap slots of the allocation side.

Errno SGAllocMap::allocReplica(const fsDiskAddr& prev, int disk, int nSubblocks, unsigned isData,
                               DiskAddr96* out, long long* lsn) {
  // A map without a local part cannot allocate; this and the three calls below answer
  // E_ALLOC_TOO_HARD then.
  if (local == nullptr) return E_ALLOC_TOO_HARD;
  return local->allocReplica(prev, disk, nSubblocks, isData, out, lsn);
}

Errno SGAllocMap::allocRestricted(int disk, int nSubblocks, unsigned isData, DiskAddr96* out,
                                  long long* lsn) {
  if (local == nullptr) return E_ALLOC_TOO_HARD;
  return local->allocRestricted(disk, nSubblocks, isData, out, lsn);
}

Errno SGAllocMap::allocForRemote(bool replica, const fsDiskAddr& prev, int disk, int nSubblocks,
                                 unsigned isData, DiskAddr96* out, long long* lsn) {
  if (local == nullptr) return E_ALLOC_TOO_HARD;
  return local->allocForRemote(replica, prev, disk, nSubblocks, isData, out, lsn);
}

Errno SGAllocMap::dealloc(const fsDiskAddr& addr, long long lsn, int flags) {
  if (local == nullptr) return E_ALLOC_TOO_HARD;
  return local->dealloc(addr, lsn, flags);
}

Errno SGAllocMap::forceLog(int64_t lsn) {
  // Without a log there is nothing to force, which counts as success.
  if (lfP == nullptr) return E_OK;
  ThMutexHolder h(&lfP->mutex);
  return lfP->forceHaveLock(lsn);
}

Errno SGAllocMap::deallocInRegion(AllocRegion* r, int32_t n, deallocFuncshipElement* elems,
                                  int32_t* applied, int64_t* appliedSubblocks) {
  // Applies the frees in groups, one per segment. The elems array is the caller's and is changed:
  // elements are reordered, and a diskIndex of -1 marks one as settled. E_NOENT means the region
  // is no longer locked by this thread, so the caller must not unlock it; with other results it
  // still is.
  int32_t nApplied = 0;
  int64_t subsApplied = 0;
  if (applied != nullptr) *applied = 0;
  if (appliedSubblocks != nullptr) *appliedSubblocks = 0;
  if (n < 0 || (n > 0 && elems == nullptr)) return E_INVAL;
  const StripeGroupDesc& desc = *sgDescP;
  // The element's disk decides its segment, -1 for a disk whose frees do
  // not count; a shipped element is checked before its disk is used.
  auto diskOf = [&](int32_t d) -> const SGDiskData* {
    // Settled elements carry the index 0xFFFFFFFF, which arrives here as -1 and yields no disk, so
    // an array passed in again skips them without a log entry.
    return d >= 0 && d < nDisksV && d < SGDescMaxDisks ? desc.diskDataPP[d] : nullptr;
  };
  auto segmentOf = [&](int32_t d) -> int32_t {
    const SGDiskData* x = diskOf(d);
    if (x == nullptr || x->status == DiskNotInUse || x->status == DiskBeingDeleted ||
        x->status == DiskBeingDeletedP || x->status == DiskReferencesBeingRemoved)
      return -1;
    return regionCalls.segmentOfDisk(d);
  };
  DeltaPerDisk* deltas = nullptr;
  {
    ThMutexHolder h(&regions->deallocMutex);
    // Borrowed from a list guarded by deallocMutex and handed back below. The loop leaves by
    // break, not return, so that the hand-back is reached.
    deltas = deltaPerDiskList.get(nDisksV);
  }
  if (deltas == nullptr) return E_NOMEM;
  // E_NOENT here means that the region was lost and its lock with it. Another error skips the loop
  // and is returned with the region still locked.
  Errno rc = regions->makeDataValid(r, nullptr);
  bool locked = rc != E_NOENT;
  Errno first = rc;
  for (int32_t i = 0; rc == E_OK && i < n;) {
    deallocFuncshipElement& e = elems[i];
    const int32_t seg = segmentOf(int32_t(e.diskIndex));
    if (seg < 0) {
      const SGDiskData* x = diskOf(int32_t(e.diskIndex));
      // An address on a disk in one of these states is logged as bad. A disk that is being deleted
      // can still have frees on the way, so its elements are dropped without a report.
      if (x != nullptr && (x->status == DiskNotInUse || x->status == DiskBeingFormatted ||
                           x->status == DiskBeingAdded)) {
        const DiskAddr96 a = DiskAddr96::make(e.diskIndex + 1, uint64_t(int64_t(int32_t(e.firstSubblock))));
        LogFSError(FSErrBadDiskAddr, sgP->volumeName(), "d 2", &a, 6);
      }
      e.diskIndex = uint32_t(-1);
      i++;
      continue;
    }
    // The later elements of the same segment gathered behind it.
    int32_t k = 1;
    // Elements of segments 3, 5, 3, 5 become 3, 3, 5, 5: at i = 0 the third is swapped with the
    // second and k is 2, so the next round starts at i = 2 with segment 5. A group is capped at
    // MaxDeallocElems; what is left over forms another group.
    for (int32_t j = i + 1; j < n && k < MaxDeallocElems; j++) {
      if (segmentOf(int32_t(elems[j].diskIndex)) != seg) continue;
      std::swap(elems[i + k], elems[j]);
      k++;
    }
    AllocSegment* s = nullptr;
    Errno grc = regions->getAllocSegmentP(r, seg, AllocSegCreate, &s);
    if (grc == E_OK) {
      // The segment reads its data and changes the region's figures: the
      // region stays alive, unlocked, meanwhile.
      regions->holdAndUnlock(r);
      grc = s->deallocMultiple(&elems[i], k, deltas);
      // rc tells about the region and grc about the group. The group's result stands even if the
      // region could not be locked again, but the loop then ends.
      rc = regions->relockAndRelease(r);
      if (rc == E_NOENT) locked = false;
      if (grc == E_OK)
        for (int32_t j = i; j < i + k; j++)
          if (elems[j].diskIndex != uint32_t(-1)) {
            // Elements that deallocMultiple has marked with -1 are left out of both figures.
            nApplied++;
            subsApplied += int32_t(elems[j].nSubblocks);
          }
    }
    if (grc == E_NOMEM && rc == E_OK) {
      // A shortage changed nothing of the group: it and the elements after
      // it stay as they were, those settled before them are marked done,
      // so that the caller can keep the rest queued.
      for (int32_t j = 0; j < i; j++) elems[j].diskIndex = uint32_t(-1);
      first = grc;
      break;
    }
    if (grc != E_OK) {
      // A failed group is settled too, so that it is not tried again; the first error is kept and
      // the walk goes on with the next group.
      for (int32_t j = i; j < i + k; j++) elems[j].diskIndex = uint32_t(-1);
      if (first == E_OK) first = grc;
    }
    if (rc != E_OK && first == E_OK) first = rc;
    i += k;
  }
  {
    ThMutexHolder h(&regions->deallocMutex);
    deltaPerDiskList.put(deltas);
  }
  if (applied != nullptr) *applied = nApplied;
  if (appliedSubblocks != nullptr) *appliedSubblocks = subsApplied;
  // Losing the region outranks an earlier error, because the caller must learn that there is no
  // lock to release.
  return locked ? first : E_NOENT;
}

// ---- The region half's calls.


void SGAllocMap::setAccessTime(AllocRegion* r, uint32_t kind, int mainHeld) {
  if (local != nullptr) local->setAccessTime(r, kind, mainHeld);
}

void SGAllocMap::resetCursorAccess() {
  if (local != nullptr) local->resetCursorAccess();
}

void SGAllocMap::serializeAllocMgrRecovery() {
  if (client != nullptr) client->serializeAllocMgrRecovery();
}

void SGAllocMap::serializeAllocMgrRecoveryComplete() {
  if (client != nullptr) client->serializeAllocMgrRecoveryComplete();
}

void SGAllocMap::getAllocMgrAddr(uint32_t* addr, int32_t* changeCount) {
  // Without a client the address comes from the stripe group and the change count from the
  // regions, so a caller has a pair to compare in both cases.
  if (client != nullptr) {
    client->getAllocMgrAddr(addr, changeCount);
    return;
  }
  *addr = uint32_t(sgP->knownManager());
  *changeCount = regions->mgrChangeCount;
}

void SGAllocMap::updateStatCounters(AllocRegion* r, int64_t dataDelta, int64_t metaDelta) {
  if (local != nullptr) local->updateStatCounters(r, dataDelta, metaDelta);
}

void SGAllocMap::fillCStatus(allocCStatus* s) {
  if (local != nullptr) local->fillCStatus(s);
}

bool SGAllocMap::hasQueuedFrees(AllocRegion* r) {
  const DeallocQueue* q = deallocQueue(r->regNo());
  return q != nullptr && !q->empty();
}

Errno SGAllocMap::flushDeallocRegion(int flags, AllocRegion* r, int64_t deallocSeq) {
  return local != nullptr ? local->flushDeallocRegion(flags, r, deallocSeq) : E_OK;
}

void SGAllocMap::discardQueuedFrees(AllocRegion* r, int64_t* elems, int64_t* subblocks) {
  DeallocQueue* q = deallocQueue(r->regNo());
  if (q == nullptr) return;
  // Read before clear empties the queue, since the map-wide total must drop by what this queue
  // held: with 500 in qSub and 120 here, 380 remain.
  const int32_t subs = q->subblocks;
  q->clear(elems, subblocks);
  deallocState.qSub -= subs;
  // Rg2OnDealloc says whether the region is on deallocList. The region is taken off the list and
  // the bit cleared together, so the two keep agreeing.
  if ((r->flags2.load() & Rg2OnDealloc) != 0) {
    deallocList.dequeue(r);
    r->flags2.fetch_and(~Rg2OnDealloc);
  }
}

Errno SGAllocMap::sendUpdateRequest(uint32_t mgr, int32_t mgrCount, char* buf, int len, int room,
                                    int leave) {
  // With no manager client the update cannot be sent, so the caller is told to try again; for a
  // region being deleted the call below treats it as done.
  if (client == nullptr) return E_AGAIN;
  return client->sendUpdateRequest(mgr, mgrCount, buf, len, room, leave);
}

Errno SGAllocMap::sendUpdateForDelete(AllocRegion* r, uint32_t mgr, int32_t mgrCount) {
  return client != nullptr ? client->sendUpdateForDelete(r, mgr, mgrCount) : E_OK;
}

// ---- The region half's view.

bool SGAllocMapRegionCalls::panicked() { return m->panicked(); }
// These calls give the regions access to the map through one pointer; most pass straight on, the
// ones with logic of their own are explained where they stand.
uint32_t SGAllocMapRegionCalls::localNode() { return m->localNode(); }
int32_t SGAllocMapRegionCalls::dataVersion() { return m->sgVersion(); }
int32_t SGAllocMapRegionCalls::segmentsPerRegion() { return m->segmentsPerRegion(); }
const AllocDiskTable& SGAllocMapRegionCalls::disks() { return *m; }
uint32_t SGAllocMapRegionCalls::syncPeriod() { return m->syncPeriodV; }
void SGAllocMapRegionCalls::setAccessTime(AllocRegion* r, uint32_t kind, int mainHeld) {
  m->setAccessTime(r, kind, mainHeld);
}
void SGAllocMapRegionCalls::resetCursorAccess() { m->resetCursorAccess(); }
void SGAllocMapRegionCalls::serializeAllocMgrRecovery() { m->serializeAllocMgrRecovery(); }
void SGAllocMapRegionCalls::serializeAllocMgrRecoveryComplete() {
  m->serializeAllocMgrRecoveryComplete();
}
void SGAllocMapRegionCalls::getAllocMgrAddr(uint32_t* addr, int32_t* changeCount) {
  m->getAllocMgrAddr(addr, changeCount);
}
void SGAllocMapRegionCalls::updateStatCounters(AllocRegion* r, int64_t d, int64_t md) {
  m->updateStatCounters(r, d, md);
}
void SGAllocMapRegionCalls::fillCStatus(allocCStatus* s) { m->fillCStatus(s); }
bool SGAllocMapRegionCalls::hasQueuedFrees(AllocRegion* r) { return m->hasQueuedFrees(r); }
Errno SGAllocMapRegionCalls::flushDeallocRegion(int flags, AllocRegion* r, int64_t seq) {
  return m->flushDeallocRegion(flags, r, seq);
}
void SGAllocMapRegionCalls::discardQueuedFrees(AllocRegion* r, int64_t* e, int64_t* s) {
  m->discardQueuedFrees(r, e, s);
}

void SGAllocMapRegionCalls::deallocOwnerChanged(AllocRegion* r, uint32_t oldOwner) {
  m->deallocList.ownerChanged(r, oldOwner);
}
void SGAllocMapRegionCalls::deallocQueueFigures(AllocRegion* r, int32_t* subblocks,
                                                int64_t* firstSeq) {
  // An empty queue and a region without one look the same to the caller: 0 subblocks and sequence
  // number 0.
  const DeallocQueue* q = m->deallocQueue(r->regNo());
  *subblocks = q != nullptr ? q->subblocks : 0;
  *firstSeq = q != nullptr && q->head != nullptr ? q->head->seqNum : 0;
}
void SGAllocMapRegionCalls::displayDeallocQueue(AllocRegion* r) {
  if (const DeallocQueue* q = m->deallocQueue(r->regNo())) q->display();
}

namespace {

// Segment seg of the region, the region unlocked: its object when one was
// made, else a transient one bound to the region for this call.
template <class Fn>
Errno withSegment(SGAllocMap* m, AllocRegion* r, int32_t seg, Fn fn) {
  // The existing object is preferred since it may hold changes that are not on disk yet.
  AllocSegment* s = seg >= 0 && seg < r->nSegs && r->segList != nullptr ? r->segList[seg] : nullptr;
  if (s != nullptr) return fn(s);
  // The transient segment is deleted before the return, so fn must not keep a pointer to it or to
  // what it owns.
  AllocSegment* t = new (std::nothrow) AllocSegment;
  if (t == nullptr) return E_NOMEM;
  t->init(m, r, int(r->regNo()), seg);
  const Errno rc = fn(t);
  delete t;
  return rc;
}

}  // namespace

Errno SGAllocMapRegionCalls::getSegmentFreeSpace(AllocRegion* r, int32_t seg,
                                                 AllocRegionFreeSpace* f) {
  return withSegment(m, r, seg, [f](AllocSegment* s) { return allocSegmentGetFreeSpace(s, f); });
}
Errno SGAllocMapRegionCalls::collectSegmentPerDisk(AllocRegion* r, int32_t seg,
                                                   freeInfoPerDisk* perDisk, int32_t n) {
  return withSegment(m, r, seg, [&](AllocSegment* s) {
    // For an array of 8 entries the call gets 7, the index of the last entry, not the count.
    return allocSegmentCollectPerdiskStats(s, perDisk, n - 1);
  });
}
Errno SGAllocMapRegionCalls::newSegment(AllocRegion* r, int32_t seg, AllocSegment** out) {
  *out = nullptr;
  // On success the caller owns the segment and ends it with destroySegment; on failure the output
  // stays null.
  if (seg < 0 || seg >= m->sgDescP->nSegmentsPerRegion) return E_INVAL;
  AllocSegment* s = new (std::nothrow) AllocSegment;
  if (s == nullptr) return E_NOMEM;
  s->init(m, r, int(r->regNo()), seg);
  *out = s;
  return E_OK;
}
void SGAllocMapRegionCalls::destroySegment(AllocSegment* s) { delete s; }
Errno SGAllocMapRegionCalls::flushSegment(AllocSegment* s, bool discard) {
  // segMutex is held across the whole flush, so the segment's data cannot be swapped or changed by
  // others who take it.
  ThMutexHolder h(&s->segMutex);
  return discard ? s->flushAndDiscardData() : s->flush(nullptr);
}
bool SGAllocMapRegionCalls::segmentClean(AllocSegment* s, int64_t lsn) { return s->isClean(lsn); }
bool SGAllocMapRegionCalls::segmentDataClean(AllocSegment* s) {
  // Data that were not read in or are not valid hold no change to write, so they count as clean
  // along with unmodified data.
  return s->dataP == nullptr || !s->dataValid || !s->dataP->modified;
}
int32_t SGAllocMapRegionCalls::segmentNumber(const AllocSegment* s) { return s->segNo; }
void SGAllocMapRegionCalls::dumpSegment(AllocSegment* s, int level) { s->dump(level); }
int32_t SGAllocMapRegionCalls::segmentOfDisk(int32_t disk) {
  const StripeGroupDesc& d = *m->sgDescP;
  // -1 stands both for an index out of range and for a disk without a segment. Both bounds are
  // tested, since the item count comes from the descriptor and the table has SGDescMaxDisks
  // places.
  if (disk < 0 || disk >= d.nDiskDataItems || disk >= SGDescMaxDisks) return -1;
  const SGDiskData* x = d.diskDataPP[disk];
  return x != nullptr ? x->allocSegNum : -1;
}
Errno SGAllocMapRegionCalls::allocInSegment(AllocSegment* s, int32_t disk, int32_t n,
                                            int64_t* logArg, int64_t* subblock) {
  // Starts at -1, so the caller sees -1 and not a valid subblock number when alloc sets nothing.
  int first = -1;
  const Errno rc = s->alloc(disk, n, &first, logArg, nullptr);
  *subblock = first;
  return rc;
}
uint64_t SGAllocMapRegionCalls::allocSubblk2DiskSector(uint32_t regNo, int64_t subblock,
                                                       int32_t diskNum) {
  return uint64_t(::allocSubblk2DiskSector(regNo, subblock, diskNum, *m->sgDescP));
}
void SGAllocMapRegionCalls::cursorView(int c, AllocCursorView* v) {
  if (m->local != nullptr) m->local->cursorView(c, v);
  else *v = AllocCursorView{0, -1, 0, c % 2 == 0};
}
uint64_t SGAllocMapRegionCalls::newAMTime() {
  ThMutexHolder h(&m->regions->statsMutex);
  // Raised and read in one hold of statsMutex, so two callers cannot get the same value and a
  // later one gets a higher value.
  return ++m->amTimeCounter;
}
bool SGAllocMapRegionCalls::startHelperThread(uint32_t name, void (*body)(void*), void* arg) {
  // The use and the count come before the thread, which may end before newThread returns. The body
  // must finish with helperThreadDone, which gives both back.
  m->sgP->BeginUse();
  {
    ThMutexHolder g(&primingMutex);
    m->helperThreadsRunning++;
  }
  if (newThread(ThreadName(name), body, arg, ThPoolNonCritical) != nullptr) return true;
  {
    ThMutexHolder g(&primingMutex);
    m->helperThreadsRunning--;
    // The count may have been the last one the destructor is waiting for, so the failure path
    // wakes it as a finished thread would.
    primingDone.broadcast(E_OK);
  }
  m->sgP->EndUse();
  return false;
}
// As the priming thread: done with the map before the use goes, which may
// be the last and close the map.
void SGAllocMapRegionCalls::helperThreadDone() {
  // Fetched first, because the map may be freed once the mutex below is released.
  StripeGroup* sg = m->sgP;
  {
    ThMutexHolder g(&primingMutex);
    m->helperThreadsRunning--;
    primingDone.broadcast(E_OK);
  }
  sg->EndUse();
}
void SGAllocMapRegionCalls::lockAllocFlagShared(bool noYield) {
  // A region caller may or may not hold the main mutex, so this is found out here;
  // acquireAllocFlag would otherwise lock it a second time. The release does the same for itself,
  // so the two calls need not be made in the same situation.
  m->acquireAllocFlag(noYield ? AllocFlagSharedNoYield : AllocFlagShared,
                      m->regions->mainHeldByMe() ? 1 : 0);
}
void SGAllocMapRegionCalls::unlockAllocFlagShared() {
  m->releaseAllocFlag(m->regions->mainHeldByMe() ? 1 : 0);
}
void SGAllocMapRegionCalls::resetAllocDisksBitmap() { (void)m->resetAllocDisksBitmap(); }
void SGAllocMapRegionCalls::updateAllocFreeSpace(int32_t disk, bool nowFull, int32_t du,
                                                 int32_t df) {
  m->updateAllocFreeSpace(disk, nowFull, du, df);
}
Errno SGAllocMapRegionCalls::sendUpdateRequest(uint32_t mgr, int32_t count, char* buf, int len,
                                               int room, int leave) {
  return m->sendUpdateRequest(mgr, count, buf, len, room, leave);
}
Errno SGAllocMapRegionCalls::sendUpdateForDelete(AllocRegion* r, uint32_t mgr, int32_t count) {
  return m->sendUpdateForDelete(r, mgr, count);
}
