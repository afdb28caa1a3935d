// The daemon's FileMetadata operations: construction and (re)initialisation,
// the header's invalidation, the clean-up when the file leaves the cache and
// of finished indirect updates, the log forced for the file's updates, and
// the class's start-up (the indirect tree's log record types and the inode
// I/O buffer), with the calls the open-file layer reaches the metadata by.

#include "inode/FileMetadata.h"

#include <cstring>
#include <new>

#include "bufmgr/PageAllocator.h"
#include "classes/basic/LogAssert.h"
#include "disk/Buffer.h"
#include "fs/inodcksm.h"
#include "lockmgr/CacheObj.h"
#include "log/LogConfig.h"
#include "log/LogFile.h"
#include "log/UpdateLogger.h"
#include "inode/FileSystem.h"
#include "inode/IndBlockDesc.h"
#include "inode/IndTreeReplay.h"
#include "openfile/OpenFile.h"
#include "pagemgr/StoragePool.h"
#include "stripe/StripeGroup.h"

RankedMutex<RankInodeIOBuf>* InodeIOBufMutex = nullptr;
Buffer* InodeIOBufP = nullptr;

namespace {

// The indirect tree's records that may be parts of a compound group.
constexpr int Grouped = LRF_RES_REQUIRED | LRF_COMPOUND;

// The indirect tree's record types and the file destroy record, with
// their replay routines.
const LogRecordTypeReg treeRecordTypes[] = {
    {LogIndirectCreate, IndCreateLogFormat, RecoverIndirectCreate, LRF_RES_REQUIRED},
    {LogIndirectPtrChange1, IndPtrLogFormat, RecoverIndirectPtrChange, Grouped},
    {LogFilePtrChange1, FilePtrLogFormat, RecoverFilePtrChange, Grouped},
    {LogIndirectPtrChange2, IndPtrLogFormat, RecoverIndirectPtrChange, LRF_RES_REQUIRED},
    {LogFilePtrChange2, FilePtrLogFormat, RecoverFilePtrChange, LRF_RES_REQUIRED},
    {LogFileSizeChange, FileSizeLogFormat, RecoverFileSizeChange, Grouped},
    {LogSnapFileSizeChange, SnapFileSizeLogFormat, RecoverFileSizeChange, Grouped},
    {LogFileIndLevelChange, FileIndLevelLogFormat, RecoverFileIndLevelChange, LRF_RES_REQUIRED},
    {LogSnapIndirectCreate, SnapIndCreateLogFormat, RecoverSnapIndirectCreate, LRF_RES_REQUIRED},
    {LogSnapIndirectPtrChange1, SnapIndPtrLogFormat, RecoverSnapIndirectPtrChange, Grouped},
    {LogSnapIndirectPtrChange2, SnapIndPtrLogFormat, RecoverSnapIndirectPtrChange, LRF_RES_REQUIRED},
    {LogSnapIndirectBatchPtrChange, SnapIndBatchLogFormat, RecoverSnapIndirectBatchPtrChange, Grouped},
    {LogFileDestroy, FileDestroyLogFormat, RecoverFileDestroy, LRF_RES_REQUIRED},
};

}  // namespace

Errno FileMetadata::classInit() {
  if (Errno rc = LogConfig::registerLogRecordFormats(
          treeRecordTypes, int(sizeof treeRecordTypes / sizeof treeRecordTypes[0])))
    return rc;
  if (InodeIOBufMutex == nullptr) InodeIOBufMutex = new RankedMutex<RankInodeIOBuf>(MutexNameInodeIOBuf);
  // The daemon's pool exists by now; a process without one has no inode
  // I/O to do.
  if (InodeIOBufP == nullptr && bufmgr::PagePoolP.load() != nullptr) {
    InodeIOBufP = Buffer::newBuffer(4096, BufInode);
    LOGASSERT(InodeIOBufP != NULL);
  }
  return E_OK;
}

FileMetadata::FileMetadata(OpenFile* of) : ofP(of) {
  inode = CachedInodeHeader{};
  inodeDirtyCount.store(0);
  inodeDAm = nullptr;
  resetCounts();
  indBlockList = {&indBlockList, &indBlockList};
  indListChangeCount = 0;
  pseudoIbdP = nullptr;
  indBlockHashKey1 = 0xFFFFFFFF;
  dataAllocP = nullptr;
  indirectUpdateChainP = nullptr;
  indirectUpdateChainTailP = nullptr;
  // In the shared pool with its file, where there is one.
  void* p = sharedAlloc(sizeof(UpdateLogger), mdLong, muFsOpenFile);
  inodeLoggerP = p != nullptr ? new (p) UpdateLogger(writeInodeForLogWrapCB, this, CondvarNameUpdateLoggerInstance)
                              : new UpdateLogger(writeInodeForLogWrapCB, this, CondvarNameUpdateLoggerInstance);
}

FileMetadata::~FileMetadata() {
  clean();
  if (inSharedPool(inodeLoggerP, sizeof(UpdateLogger))) {
    inodeLoggerP->~UpdateLogger();
    sharedFree(inodeLoggerP, muFsOpenFile);
  } else {
    delete inodeLoggerP;
  }
  returnPtrChunks();
  inodeDAm = nullptr;
}

void FileMetadata::clean() {
  CacheObj* of = ofP;
  bool cached;
  {
    ThMutexHolder h(&of->objMutex);
    cached = of->cached != 0;
  }
  if (cached) {
    discardIndirects(0, INT64_MAX, 0);
    inodeLoggerP->cleanup(panicked() ? 1 : 0);
    clearFileAllocators();
    freeDirLayout();
    fetchStats.reset();
    {
      ThMutexHolder h(&indirectUpdateChainMutex);
      cleanIndirectUpdates();
    }
    mtimeUpdate = 0;
    loggedUpdatesPresent = 0;
    inodeDAm = nullptr;
  }
  {
    ThMutexHolder h(&of->objMutex);
    LOGASSERT(indBlockList.nextIndBlockP == &indBlockList);
    LOGASSERT(indBlockList.prevIndBlockP == &indBlockList);
    LOGASSERT(pseudoIbdP == NULL);
    LOGASSERT(!indAccessFlag);
  }
  // A file that allocated data blocks while it was being dropped from the
  // cache holds its allocator still: it goes back with the file.
  if (getDataAllocP() != nullptr) clearFileAllocators();
  LOGASSERT(getDataAllocP() == NULL);
  ThMutexHolder h(&indirectUpdateChainMutex);
  LOGASSERT(indirectUpdateChainP == NULL);
  LOGASSERT(indirectUpdateChainTailP == NULL);
}

Errno FileMetadata::forceDoneRecords(unsigned skipChecks) {
  CacheObj* of = ofP;
  int64_t target;
  {
    AVPHolder h;
    target = lastLoggedUpdateLsn;
  }
  auto raise = [&target](const UpdateLogger& l) {
    ThMutexHolder h(&UpdateLogger::classMutex);
    if (l.lastUpdateLsn > target) target = l.lastUpdateLsn;
  };
  raise(*inodeLoggerP);
  // The loggers' mutex ranks before the file's: each descriptor is held
  // across the read with neither mutex held.
  of->objMutex.acquire();
  indBlockIterator it;
  it.ibReset(&indBlockList, &indListChangeCount);
  while (indBlockDesc* d = it.ibNext()) {
    d->objMutex.release();
    of->objMutex.release();
    raise(d->logger);
    d->objMutex.acquire();
    d->cacheObjReleM();
    of->objMutex.acquire();
  }
  of->objMutex.release();

  Errno rc = E_OK;
  const StripeGroup* sg = stripeGroup();
  LogFile* lf = sg != nullptr ? sg->lfP : nullptr;
  if (target != 0 && lf != nullptr) {
    ThMutexHolder h(&lf->mutex);
    rc = lf->forceHaveLock(target);
  }
  if (!skipChecks && !panicked()) {
    LOGASSERT(inodeDirtyCount == 0);
    ThMutexHolder h(&indirectUpdateChainMutex);
    LOGASSERT(indirectUpdateChainP == NULL);
    LOGASSERT(indirectUpdateChainTailP == NULL);
  }
  return rc;
}

// Everything init resets but the header, the list, the chain and the
// allocator, which it checks instead.
void FileMetadata::resetCounts() {
  mtimeUpdate = 0;
  inodeDirtyCount.store(0);
  inodeUpdateVersion = 0;
  synchedFileSize = 0;
  synchedFileModifiedSnapId = 0;
  synchedFileModifiedSnapIdLsn = 0;
  lastLoggedUpdateLsn = 0;
  atimeDirty = 0;
  assignedInodeFlags = 0;
  committedInodeFlags = 0;
  lastDataBlock = -1;
  fragmentChanged = 0;
  fragmentSubblocks = -1;
  log2DataBytesPerFileBlock = 0;
  dataBytesPerFileBlock = -1;
  subblocksPerFileBlock = -1;
  dataPtrsPerInode = indPtrsPerInode = dataBlocksPerIndirectBlock = indPtrsPerIndirectBlock = -1;
  indAccessFlag = 0;
  dirLayoutP = nullptr;
  fetchStats.reset();
  dirtyIndBufs.store(0);
  dirtyDataBufs.store(0);
  staleDataBufs.store(0);
  loggedUpdatesPresent = 0;
  restrictedAllocationDisk = -1;
  allocAsMetadata = 0;
  flushVersion = 1;
  mtimeDirty = 0;
  dirtyIndirectUpdates = 0;
  indirectUpdateMergeWasInProgress = 0;
  nDirtyIndirectUpdates = 0;
  mnodeChangeCount = 0;
  inodeCopiedSnapId = 0;
  inodeCopiedSnapIdValid = 0;
}

void FileMetadata::returnPtrChunks() {
  if (inode.hdrComplete != civCompleteX) return;
  for (uint8_t*& c : inode.ptrs.chunks) {
    if (c != nullptr && globalFS != nullptr) globalFS->diskAddrBuffSubpool.spFree(c);
    c = nullptr;
  }
}

void FileMetadata::invalidateInodeHeader() {
  inode.setStatus(7);
  inode.objectVersion = 0;
  returnPtrChunks();
  inode.hdrComplete = civInvalid;
}

void FileMetadata::invalidateInodePtrs() {
  returnPtrChunks();
  inode.hdrComplete = civNoPtrs;
}

void FileMetadata::init() {
  const BaseCacheObj* o = ofP;
  // A file on its way into the stat cache keeps the header it was left
  // with; one that left without its header starts afresh.
  if ((o->cacheObjFlags.load(std::memory_order_relaxed) & CO_COMPACTABLE) == 0 || !isInodeHeaderValid()) {
    returnPtrChunks();
    inode = CachedInodeHeader{};
    inode.setStatus(7);
    inode.fileSize = -1;
    inode.nFullBlocks = -1;
    inode.generation = 0xFFFFFFFF;
    inode.objectVersion = 0;
    inode.hdrComplete = civInvalid;
  }
  resetCounts();
  inodeDAm = nullptr;
  const StripeGroup* sg = o->sgP;
  indBlockHashKey1 = fileBlockKey1(uint32_t(snapId()), uint32_t(sg != nullptr ? sg->localId : 0));
  indBlockList = {&indBlockList, &indBlockList};
  indListChangeCount = 0;
  lastLeafP = nullptr;
  LOGASSERT(pseudoIbdP == NULL);
  LOGASSERT(dataAllocP == NULL);
  ThMutexHolder h(&indirectUpdateChainMutex);
  indirectUpdateChainP = nullptr;
  indirectUpdateChainTailP = nullptr;
}

bool FileMetadata::panicked() const {
  const StripeGroup* sg = stripeGroup();
  return sg != nullptr && sg->isPanicked();
}

void FileMetadata::metadataFlushed() {
  OpenFile* f = ofP;
  {
    ThMutexHolder h(&f->objMutex);
    if (!f->mnodeStatusIs(ACTIVE_MN)) return;
    flushVersion++;
  }
  ThMutexHolder h(&indirectUpdateChainMutex);
  cleanIndirectUpdates();
}

void FileMetadata::cleanIndirectUpdates() {
  const bool panic = panicked();
  IndirectUpdateBatch** link = &indirectUpdateChainP;
  IndirectUpdateBatch* lastKept = nullptr;
  while (IndirectUpdateBatch* b = *link) {
    bool live = false;
    for (int i = 0; i < b->nEntries && i < IndirectUpdatesPerBatch; i++) {
      IndirectUpdate& e = b->entries[i];
      if (e.state == 1 && e.version < flushVersion) e.state = 2;
      if (e.state == 0 || e.state == 1) live = true;
    }
    if (live && !panic) {
      lastKept = b;
      link = &b->next;
      continue;
    }
    *link = b->next;
    sharedFree(b, muFsIndBlockDesc);
  }
  indirectUpdateChainTailP = lastKept;
  if (indirectUpdateChainP == nullptr) {
    dirtyIndirectUpdates = 0;
    if (panic) nDirtyIndirectUpdates = 0;
  }
}

void FileMetadata::saveInodePtrs() {
  const LLCachedRecAddr* rec = inodeDAm;
  const int n = rec != nullptr && rec->recDA.nReplicas > 0 ? rec->recDA.nReplicas : 1;
  const StripeGroup* sg = stripeGroup();
  returnPtrChunks();
  uint32_t state = civNoPtrs;
  if (inode.isDevice()) {
    state = civComplete;
  } else if (ofP->mnodeStatusIs(ACTIVE_MN) && pseudoIbdP != nullptr &&
             pseudoIbdP->bufferP != nullptr && sg != nullptr) {
    const int width = sg->sgDesc.diskAddrSize;
    const int entries = Inode::pointerEntries(sg->sgDesc.inodeSize, width);
    DiskAddrContainer c;
    c.init(pseudoIbdP->bufferP->getDataP() + IndirectBlockHeaderLen, width, entries);
    const int level = inode.indirectionLevel();
    const int inlineSlots = PtrCacheSlots - n;
    if (inode.dmSummary & 0x01) {  // pyxHyperAllocated
      state = civNoPtrs;
    } else if (inode.status() == InodeDeleted) {
      state = civComplete;
    } else if (level <= INDIRECTION_DIRECT &&
               (lastDataBlock + 1) * int64_t(inode.maxDataReplicas) <= inlineSlots) {
      state = civComplete;
      for (int i = 0; i < inlineSlots; i++) {
        const DiskAddr96 da = i < entries ? c[i] : realInvDiskAddr96;
        memcpy(inode.ptrs.slots[i], da.b, WIDEDASIZE);
      }
    } else {
      int chunks = 1;
      for (int i = inlineSlots; i < entries; i++)
        if (!c[i].isNull()) chunks = (i + n) / PtrChunkSlots + 1;
      uint8_t* got[MaxPtrChunks] = {};
      if (chunks <= MaxPtrChunks && globalFS != nullptr &&
          globalFS->diskAddrBuffSubpool.spAllocM(chunks, reinterpret_cast<void**>(got)) == E_OK) {
        for (int k = 0; k < MaxPtrChunks; k++) inode.ptrs.chunks[k] = k < chunks ? got[k] : nullptr;
        for (int k = 0; k < chunks; k++)
          for (int j = 0; j < PtrChunkSlots; j++) {
            const int e = PtrChunkSlots * k + j - n;
            if (e < 0) continue;  // the inode's own address
            const DiskAddr96 da = e < entries ? c[e] : realInvDiskAddr96;
            memcpy(got[k] + j * WIDEDASIZE, da.b, WIDEDASIZE);
          }
        state = civCompleteX;
      }
    }
  }
  inode.hdrComplete = state;
  // The cookie goes back to setCachedRecAddr when the kept header is used:
  // an address moved or changed elsewhere since is looked up again.
  inode.inodeRecHint = inodeDAm != nullptr ? inodeDAm->getOutOfBandUpdateCookie() : 0;
  // The inode's own address, n entries wide.
  uint8_t* at = state == civCompleteX ? inode.ptrs.chunks[0] : inode.ptrs.slots[PtrCacheSlots - n];
  for (int i = 0; i < n; i++) {
    const DiskAddr96 da =
        rec != nullptr && i < rec->recDA.nReplicas ? rec->recDA.addrs[i] : realInvDiskAddr96;
    memcpy(at + i * WIDEDASIZE, da.b, WIDEDASIZE);
  }
  if (globalFS != nullptr) globalFS->dabCompact[state].fetch_add(1);
}

// A file's logged updates reach disk before it goes, whether it is cached
// or a lookup made it and it never was (the console's files): its inode
// written when it has changes and this node is its metanode, then the log
// forced up to its last update. A failure panics the file system. The
// checks that nothing is left are skipped for a panicked file system and a
// deleted inode.
void FileMetadata::forceLoggedUpdates() {
  OpenFile* f = ofP;
  StripeGroup* sg = f->sgP;
  if (sg == nullptr || sg->lfP == nullptr) return;
  FileMetadata& m = *this;
  const bool valid = f->isInodeValid();
  const bool ignoreDirty = sg->isPanicked() || (valid && m.inode.status() == InodeDeleted);
  Errno rc = E_OK;
  if (valid && m.inodeDirtyCount.load() != 0 && f->mnodeStatusIs(ACTIVE_MN)) rc = m.writeInode(nullptr, 0);
  // An inode the log's wrap wrote has no done record yet: it is spooled, or
  // found needless once the records are behind the log's tail.
  UpdateLogger* lg = m.inodeLoggerP;
  bool undone;
  {
    ThMutexHolder h(&UpdateLogger::classMutex);
    undone = !lg->listed() && lg->lastUpdateLsn > lg->doneLsn;
  }
  if (rc == E_OK && undone) rc = lg->doneUpdate(0);
  if (rc == E_OK) rc = m.forceDoneRecords(ignoreDirty ? 1 : 0);
  if (rc != E_OK && !sg->isPanicked()) sg->SGPanic(__FILE__, __LINE__, rc, rc, 0);
}

// An object a lookup made and never cached may hold descriptors too, and
// may have logged through its inode's logger: the logger forgets the log,
// which may go before the object is used again.
void FileMetadata::leaveCache(bool keepHeader) {
  OpenFile* f = ofP;
  if (keepHeader) saveInodePtrs();
  discardIndirects(0, INT64_MAX, 0);
  bool cached;
  uint64_t flushed = 0;
  {
    ThMutexHolder h(&f->objMutex);
    cached = f->cached != 0;
    if (cached && f->mnodeStatusIs(ACTIVE_MN)) flushed = flushVersion;
  }
  // The file's flushes go on from here when it is read again.
  if (flushed != 0 && globalFS != nullptr) globalFS->raiseFlushVersion(flushed);
  clean();
  if (!cached) inodeLoggerP->cleanup(f->sgP != nullptr && f->sgP->isPanicked() ? 1 : 0);
  if (f->inodeRec.llfP != nullptr) f->inodeRec.detach();
}

void FileMetadata::outliveFileSystemUse() {
  OpenFile* f = ofP;
  forceLoggedUpdates();
  inodeLoggerP->cleanup(f->sgP != nullptr && f->sgP->isPanicked() ? 1 : 0);
  if (f->inodeRec.llfP != nullptr) f->inodeRec.detach();
}

void installFileInodeCalls() {
  fileInodeCalls.forceLoggedUpdates = [](OpenFile* f) { f->metadata.forceLoggedUpdates(); };
  fileInodeCalls.leaveCache = [](OpenFile* f, bool keepHeader) { f->metadata.leaveCache(keepHeader); };
  fileInodeCalls.invalidateHeader = [](OpenFile* f) { f->metadata.invalidateInodeHeader(); };
  fileInodeCalls.forgetInode = [](OpenFile* f) {
    f->metadata.invalidateInodePtrs();
    f->metadata.inode = CachedInodeHeader{};
    f->setInodeValid(false);
    if (f->inodeRec.llfP != nullptr) f->inodeRec.detach();
  };
  fileInodeCalls.takeOver = [](OpenFile* f, int flags) { return f->metadata.MetaNodeBegin(flags); };
  fileInodeCalls.initMetadata = [](OpenFile* f) { f->metadata.init(); };
  fileInodeCalls.getInode = [](OpenFile* f, int flags) { return f->metadata.getInode(0xFFFFFFFF, flags, nullptr); };
  fileInodeCalls.copyInodeToPrevSnapshot = [](OpenFile* f) { return f->metadata.copyInodeToPrevSnapshot(); };
  fileInodeCalls.destroyFile = [](OpenFile* f) { return f->metadata.destroyFile(); };
  fileInodeCalls.fileList = [](StripeGroup* sg) -> CachedFileList* {
    return __atomic_load_n(&sg->fsP, __ATOMIC_ACQUIRE);
  };
}
