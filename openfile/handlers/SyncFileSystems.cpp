// Sync of file systems. A sync of one file system walks its cached files
// twice (data, then each file's metadata), syncs the block allocation map,
// which applies the queue of freed blocks, and the allocation manager's
// period, forces the log and advances its tail one sync behind. A sync of
// all file systems runs one at a time under the GlobalFS mutex; requests
// that arrive meanwhile make the running requester (or the watchdog) run
// one more round.

#include "openfile/handlers/SyncFileSystems.h"

#include "bufcache/InodePrefetch.h"
#include "bufcache/InodeScanInstance.h"
#include "bufmgr/PageAllocator.h"
#include "cfgmgr/cluster/UidRemap.h"
#include "cfgmgr/zvctl/ZvControl.h"
#include "classes/basic/LogAssert.h"
#include "classes/basic/Trace.h"
#include "fs/SGAllocMap.h"
#include "fs/allocmgr/AllocManager.h"
#include "inode/FileSystem.h"
#include "lockmgr/LkObj.h"
#include "log/LogFile.h"
#include "openfile/FileHashTab.h"
#include "openfile/FileCache.h"
#include "openfile/GlobalFS.h"
#include "openfile/OpenFile.h"
#include "openfile/handlers/VfsMountCalls.h"
#include "stripe/SGPrint.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupCfg.h"
#include "stripe/fsobj/SGMountFS.h"
#include "stripe/fsobj/SGOpenFS.h"
#include "tasking/config/ConfigKeys.h"
#include "tasking/threads/Thread.h"

namespace {

constexpr uint32_t TRC_SYNC_FS_DONE = 0x3A2F6001u;

// The data flush of pass 1: data only, over the whole file.
constexpr int SyncDataFlushFlags = 0x405;
// The allocation map's sync: the periodic variant for a periodic sync.
constexpr int MapSyncPeriodic = 4626;
constexpr int MapSyncFull = 530;
// The inode lock of the passes: ro, local only, no revalidation.
constexpr int SyncLockFlags = LKF_NO_TOKEN | LKF_NO_UPGRADE;
static_assert(SyncLockFlags == 24);

// The log tail is left where it is while the log was updated lately and
// the part a sync would free is small.
constexpr uint32_t TailStaleSeconds = 120;
constexpr int64_t TailMinAdvance = int64_t{1} << 20;

// Smoothing of the interval between sync requests (seconds).
constexpr double SmoothedMin = 1.0;
constexpr double SmoothedMax = 600.0;
constexpr double SmoothedUnknown = 2.0;
constexpr double SmoothedWeight = 0.25;

bool isQuotaFile(StripeGroup* sg, OpenFile* f) {
  const int ino = int(f->getInodeNum());
  const int snap = f->metadata.snapId();
  if (snap != 0) return sg->isSnapQuotaFile(ino, snap) != 0;
  return ino == int(sg->sgDesc.userQFInode) || ino == int(sg->sgDesc.groupQFInode);
}

// The file's metadata needs a flush; counts only with SyncCountsOnly.
bool metadataDirty(OpenFile* f, int flags) {
  const FileMetadata& m = f->metadata;
  if (m.inodeDirtyCount.load() != 0 || m.dirtyIndBufs.load() != 0 || m.dirtyIndirectUpdates != 0 ||
      m.dirtyDataBufs.load() != 0 || m.staleDataBufs.load() != 0 || m.loggedUpdatesPresent != 0)
    return true;
  if (flags & SyncCountsOnly) return false;
  return m.inodeUpdateVersion >= m.flushVersion || m.fragmentChanged != 0;
}

// A file cached during this iteration is left to the next periodic sync.
bool newThisIteration(OpenFile* f, int flags, int32_t iteration) {
  return (flags & SyncSkipNewFiles) != 0 && f->syncInit >= iteration;
}

void setPass(int pass) { __atomic_store_n(&globalFS->syncPass, pass, __ATOMIC_RELAXED); }

void keep(Errno* first, Errno rc) {
  if (*first == E_OK && rc != E_OK) *first = rc;
}

// One file flushed under its inode lock (ro): the lock taken under the
// file's object mutex, the flush with the mutex released. stamp is set to
// the iteration once the lock is had.
Errno flushLocked(OpenFile* f, int flushFlags, int32_t* stamp, int32_t iteration) {
  f->objMutex.acquire();
  LockModeEnum got = lmNL;
  Errno rc = f->inodeLk.lock_vorle_m(f, lmRO, &got, SyncLockFlags, 0);
  if (rc == E_OK) {
    *stamp = iteration;
    f->objMutex.release();
    rc = fileInodeCalls.flushFile != nullptr ? fileInodeCalls.flushFile(f, flushFlags) : Errno(E_OK);
    f->objMutex.acquire();
    f->inodeLk.unlock_vorle_m(f, got);
  }
  f->cacheObjReleM();
  return rc;
}

enum class Pass { Data, Metadata };

// Passes 1 and 2 over the cached files. False when the file system
// panicked (the walk stopped).
bool flushCachedFiles(StripeGroup* sg, Pass pass, int flags, int32_t iteration, Errno* first, int* checked,
                      int* flushed) {
  FileListIterator it(sg->fsP);
  while (OpenFile* f = it.getNextAndHold()) {
    if (checked != nullptr) (*checked)++;
    globalFS->syncFilesChecked++;
    const int32_t last = pass == Pass::Data ? f->syncLastData : f->syncLastFile;
    bool skip = isQuotaFile(sg, f) || last >= iteration || newThisIteration(f, flags, iteration) ||
                f->underRepair != 0;
    if (!skip && pass == Pass::Data) skip = f->metadata.dirtyDataBufs.load() == 0 && f->metadata.staleDataBufs.load() == 0;
    if (!skip && pass == Pass::Metadata) skip = !metadataDirty(f, flags);
    if (skip) {
      FileListIterator::letGo(f);
      continue;
    }
    if (flushed != nullptr) (*flushed)++;
    globalFS->syncFilesFlushed++;
    const Errno rc = pass == Pass::Data
                         ? flushLocked(f, SyncDataFlushFlags | (flags & SyncLeaveCurrent), &f->syncLastData, iteration)
                         : flushLocked(f, flags, &f->syncLastFile, iteration);
    keep(first, rc);
    if (sg->isPanicked()) return false;
  }
  return true;
}

// Passes 7 and 8: the log forced to its last record, then its tail
// advanced to what the previous sync forced, or as far as it goes when
// the log was not updated for a while.
void syncLog(StripeGroup* sg, Errno* first) {
  LogFile* lf = sg->lfP;
  if (lf == nullptr) return;
  setPass(7);
  const int64_t lsn = lf->getLastLsn();
  if (lsn != 0) {
    ThMutexHolder h(&lf->mutex);
    keep(first, lf->forceHaveLock(lsn));
  }
  setPass(8);
  HiResTime updated;
  int64_t tail, logBytes;
  {
    ThMutexHolder h(&lf->mutex);
    updated = HiResTime(lf->desc.updateSec.get(), lf->desc.updateNsec.get());
    tail = lf->desc.getTailLsn();
    logBytes = int64_t(lf->desc.getInUse()) * lf->sectorSize;
  }
  const HiResTime now = HiResTime::now();
  const int64_t previous = sg->fsP->syncLsn;
  Errno rc = E_OK;
  if (now.seconds > updated.seconds && now.seconds - updated.seconds > TailStaleSeconds) {
    rc = lf->advanceLogTail(0);
  } else {
    const int64_t d = previous - tail;
    if (previous > 0 && (d >= TailMinAdvance || d >= logBytes / 2)) rc = lf->advanceLogTail(previous);
  }
  keep(first, rc);
  sg->fsP->syncLsn = lsn;
}

// The close's write-back after its sync: a cached file still dirty (one
// changed since, or one the sync left) flushed under its exclusive lock
// before the log is forced, the quota files left to a quota manager that
// runs here. The walk stops once the file system panicked; the first error
// other than 2 (a file gone meanwhile).
Errno flushDirtyForClose(StripeGroup* sg) {
  FileSystem* fs = sg->fsP;
  if (fs == nullptr || sg->isPanicked()) return E_OK;
  const bool quotaMgrHere = sg->quotaMgrHere();
  Errno first = E_OK;
  FileListIterator it(fs);
  while (OpenFile* f = it.getNextAndHold()) {
    if (!metadataDirty(f, SyncCountsOnly) || (quotaMgrHere && isQuotaFile(sg, f))) {
      FileListIterator::letGo(f);
      continue;
    }
    const FileUID uid{f->metadata.snapId(), f->getInodeNum(), 0xFFFFFFFFu};
    OpenFile* locked = nullptr;
    LockModeEnum held = lmNL;
    Errno rc = LockFile(&locked, sg, uid, 0, lmXW, &held, nullptr, 0);
    if (rc == E_OK) {
      rc = fileInodeCalls.flushFile != nullptr ? fileInodeCalls.flushFile(locked, FF_DATA | FF_INODE) : Errno(E_OK);
      locked->inodeLk.unlock_vorle(locked, held);
    }
    FileListIterator::letGo(f);
    if (rc != E_NOENT) keep(&first, rc);
    if (sg->isPanicked()) break;
  }
  return first;
}

}  // namespace

Errno syncFS(StripeGroup* sg, int flags, int* checked, int* flushed) {
  FileSystem* fs = sg->fsP;
  LOGASSERT(fs != NULL);
  {
    ThMutexHolder h(&fs->fsMutex);
    const int32_t ticket = fs->syncTicket++;
    while (fs->syncServing != ticket) fs->syncCond.wait(0, "Waiting for sync to finish");
  }
  const int32_t iteration = __atomic_add_fetch(&globalFS->syncIteration, 1, __ATOMIC_RELAXED);
  globalFS->syncFilesChecked = globalFS->syncFilesFlushed = 0;
  Errno first = E_OK;
  setPass(1);
  bool going = flushCachedFiles(sg, Pass::Data, flags, iteration, &first, checked, flushed);
  if (going) {
    setPass(2);
    globalFS->syncFilesChecked = globalFS->syncFilesFlushed = 0;
    going = flushCachedFiles(sg, Pass::Metadata, flags, iteration, &first, checked, flushed);
  }
  if (going) {
    setPass(3);
    if (SGAllocMap* map = fs->allocMapP)
      keep(&first, map->sync((flags & (SyncLeaveCurrent | SyncSkipNewFiles)) ? MapSyncPeriodic : MapSyncFull));
    setPass(4);
    keep(&first, syncAllocManager(sg));
    syncLog(sg, &first);
    setPass(9);
    cleanAndRebalanceUidRemapCache();
  } else {
    first = SyncPanicked;
  }
  {
    ThMutexHolder h(&fs->fsMutex);
    setPass(0);
    fs->syncServing++;
    fs->syncCond.broadcast(E_OK);
  }
  TRACE(TRC_FS, 3, TRC_SYNC_FS_DONE, uint32_t(flags), uint32_t(first));
  return first;
}

namespace {

bool mountedWritable(StripeGroup* sg) {
  return sg->isMountedHere() && !sg->mountedReadOnly() &&
         sg->isMountableRW();
}

// A sync applies to the file system: opened and mounted here, not panicked.
bool syncApplies(StripeGroup* sg) {
  return sg->isOpen() && !sg->isPanicked() && sg->fsP != nullptr;
}

}  // namespace

Errno syncFSWait(StripeGroup* sg, int flags) {
  if (sg == nullptr || !mountedWritable(sg) || !syncApplies(sg)) return E_OK;
  sg->BeginUse();
  const Errno rc = syncFS(sg, flags, nullptr, nullptr);
  sg->EndUse();
  return rc;
}

Errno SyncAllFileSystems(HiResTime now, unsigned full) {
  GlobalFS* g = globalFS;
  g->syncInProgress = 1;
  g->mutex.release();
  const int flags = full ? 0 : SyncNormalFlags;
  StripeGroup** sgs = nullptr;
  int n = 0;
  StripeGroupCfg::takeSGTableSnapshot(nullptr, &sgs, &n);
  Errno first = E_OK;
  for (int i = 0; i < n; i++) {
    StripeGroup* sg = sgs[i];
    if (syncApplies(sg) && mountedWritable(sg)) {
      int checked = 0, flushed = 0;
      keep(&first, syncFS(sg, flags, &checked, &flushed));
    }
    sg->EndUse();
  }
  delete[] sgs;
  InodePrefetchInstance::RecyclePausedInstances();
  InodeScanInstance::RecycleStaleInstances();

  g->mutex.acquire();
  g->syncNum++;
  // The dirty blocks left from the generation that just closed.
  g->nBuffersToCleanBeforeNextSync = g->numBufsOnDirtyList[uint32_t(g->syncNum + 1) & 1u].load();
  g->lastEndSyncTime = HiResTime::now();
  const double expected = g->nextSyncTime.seconds > g->lastEndSyncTime.seconds ||
                                  (g->nextSyncTime.seconds == g->lastEndSyncTime.seconds &&
                                   g->nextSyncTime.nanoseconds > g->lastEndSyncTime.nanoseconds)
                              ? double(g->nextSyncTime - g->lastEndSyncTime)
                              : g->smoothedSyncInterval;
  g->syncIntervalNs = int64_t(expected * 1e9);
  g->syncInProgress = g->syncShutDown;
  // The page allocator's mutex ranks below the GlobalFS mutex.
  g->mutex.release();
  if (bufmgr::PageAllocator* pa = bufmgr::PagePoolP.load(); pa != nullptr && pa->checkBufferStarvation(now))
    sgEprintf(1, 8, 132,
              "ORVO is experiencing a shortage of pagepool.\nThis message will not be repeated for at least one "
              "hour.\n");
  g->mutex.acquire();
  return first;
}

double smoothSyncInterval(double smoothed, HiResTime last, HiResTime now) {
  const bool later = now.seconds > last.seconds || (now.seconds == last.seconds && now.nanoseconds > last.nanoseconds);
  double delta = later ? double(now - last) : SmoothedUnknown;
  if (delta > SmoothedMax) delta = SmoothedMax;
  if (delta < SmoothedMin) delta = SmoothedMin;
  return SmoothedWeight * delta + (1.0 - SmoothedWeight) * smoothed;
}

void UpdateSmoothedSyncInterval(HiResTime now) {
  GlobalFS* g = globalFS;
  g->smoothedSyncInterval = smoothSyncInterval(g->smoothedSyncInterval, g->lastSyncRequestTime, now);
  g->lastSyncRequestTime = now;
  g->nextSyncTime = now + HiResTime(g->smoothedSyncInterval);
}

namespace {

// Rounds of SyncAllFileSystems until no request arrived during the last
// one (GlobalFS mutex held). full: the first round's kind.
Errno syncRounds(HiResTime now, bool full) {
  GlobalFS* g = globalFS;
  Errno rc = E_OK;
  for (;;) {
    const bool thisFull = full || g->syncRequested == 2;
    full = false;
    g->syncRequested = 0;
    rc = SyncAllFileSystems(now, thisFull ? 1 : 0);
    if (g->syncRequested == 0) return rc;
    now = HiResTime::now();
  }
}

// Stat-cache entries not used for statCacheMaxAge seconds dropped.
void dropOldStatCache(HiResTime now) {
  GlobalFS* g = globalFS;
  if (g->OpenFileHTP == nullptr) return;
  const int64_t cutoff = int64_t(now.seconds) - g->statCacheMaxAge;
  if (cutoff > 0) g->OpenFileHTP->removeOldCompacted(int(cutoff));
}

}  // namespace

Errno QVSSyncFS(unsigned full) {
  GlobalFS* g = globalFS;
  if (g == nullptr) return E_OK;
  g->mutex.acquire();
  const HiResTime now = HiResTime::now();
  UpdateSmoothedSyncInterval(now);
  const int32_t want = full ? 2 : 1;
  if (g->syncRequested < want) g->syncRequested = want;
  if (g->syncInProgress) {
    g->mutex.release();
    return E_OK;
  }
  const Errno rc = syncRounds(now, full != 0);
  g->mutex.release();
  dropOldStatCache(now);
  return rc;
}

void QVSSyncWatchdogMain(void*) {
  GlobalFS* g = globalFS;
  g->mutex.acquire();
  if (g->syncWatchdogRunning) {
    g->mutex.release();
    return;
  }
  g->syncWatchdogRunning = 1;
  for (;;) {
    const int32_t seen = g->syncNum;
    g->mutex.release();
    Thread::delayFor(HiResTime(unsigned(cfgValues.syncInterval.load()), 0u), 0,
                     "Sync watchdog waiting for next check");
    g->mutex.acquire();
    if (cfgValues.syncInterval.load() <= 0) break;
    if (g->syncNum != seen || g->syncInProgress) continue;
    HiResTime now = HiResTime::now();
    UpdateSmoothedSyncInterval(now);
    (void)syncRounds(now, false);
    g->mutex.release();
    dropOldStatCache(now);
    g->mutex.acquire();
  }
  g->syncWatchdogRunning = 0;
  g->mutex.release();
}

Errno startSyncWatchdog() {
  if (cfgValues.syncInterval.load() < 1) return E_OK;
  return newThread(ThNameSyncWatchdog, QVSSyncWatchdogMain, nullptr, ThPoolDaemonStartup) != nullptr ? E_OK
                                                                                                   : E_NOMEM;
}

void QVSShutdownFS() {
  GlobalFS* g = globalFS;
  if (g != nullptr) {
    g->mutex.acquire();
    g->syncShutDown = 1;
    g->syncInProgress = 1;
    g->mutex.release();
  }
  StripeGroup** sgs = nullptr;
  int n = 0;
  StripeGroupCfg::takeSGTableSnapshot(nullptr, &sgs, &n);
  for (int i = 0; i < n; i++) {
    StripeGroup* sg = sgs[i];
    if (sg->isMountedHere()) (void)QVSUnmountFS(sg, 1);
    sg->EndUse();
  }
  delete[] sgs;
}

void installSyncCalls() {
  // The unmount writes back every file of the file system, open ones too.
  mountSyncFS = [](StripeGroup* sg, int flags) {
    return sg->fsP != nullptr ? syncFS(sg, flags, nullptr, nullptr) : Errno(E_OK);
  };
  vfsMountCalls.syncAllFS = [](int syncArg) { return QVSSyncFS(syncArg != 0 ? 1 : 0); };
  vfsMountCalls.syncFSWait = syncFSWait;
  fsLayerCalls.flushCachedFiles = flushDirtyForClose;
  zvctlHooks.syncWatchdogStart = startSyncWatchdog;
}
