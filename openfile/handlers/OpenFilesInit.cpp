// The file-system layer's start-up (QVSInit): the global file-system
// object with its sizes, subpools, tables and token types, the classes of
// the file layer in their order, the 64-bit access mutex, the lock tables,
// the prefetches and scans; the file class's operations, its objects made
// and destroyed with their lock objects and metadata, and the calls the
// lower layers reach it through.

#include "openfile/handlers/OpenFilesInit.h"

#include <cerrno>
#include <cstddef>
#include <mutex>
#include <new>

#include "bufmgr/PageAllocator.h"
#include "classes/basic/LogAssert.h"
#include "classes/basic/Trace.h"
#include "fs/AllocRegion.h"
#include "lockmgr/SharedHashMB.h"
#include "lockmgr/SharedHashTab.h"
#include "bufcache/BufferDesc.h"
#include "dir/DeferredDeletions.h"
#include "dir/DirReplay.h"
#include "openfile/FileCache.h"
#include "inode/FileSystem.h"
#include "inode/IndBlockDesc.h"
#include "bufcache/InodePrefetch.h"
#include "bufcache/InodeScanInstance.h"
#include "inode/LLOpenFile.h"
#include "inode/filedata/SnapshotData.h"
#include "inode/filedata/SysFile.h"
#include "ialloc/InodeAllocSegment.h"
#include "ialloc/SGInodeMap.h"
#include "fs/AllocOpen.h"
#include "fs/SGAllocMap.h"
#include "fs/allocmgr/AllocManager.h"
#include "log/LogWrapHelper.h"
#include "lockmgr/LockModes.h"
#include "openfile/FileHashTab.h"
#include "openfile/handlers/MNodeMgr.h"
#include "openfile/OpenFile.h"
#include "openfile/RecLock.h"
#include "openfile/handlers/InodeRevoke.h"
#include "openfile/handlers/Truncate.h"
#include "dir/FileOpen.h"
#include "openfile/handlers/MnodeRevoke.h"
#include "tasking/linux/kxCalls.h"
#include "pagemgr/StoragePool.h"
#include "stripe/StripeGroup.h"
#include "stripe/fsobj/SGOpenFS.h"
#include "tasking/config/ConfigKeys.h"
#include "classes/basic/SegmentBase.h"
#include "tasking/segment/Shared.h"
#include "tm/CacheSizeChange.h"
#include "tm/RangeTokenClient.h"
#include "tm/RevokeReq.h"
#include "tm/TokenClass.h"
#include "tm/TokenClient.h"

#pragma GCC diagnostic ignored "-Winvalid-offsetof"

namespace {

// The layer's start-up says each step as it comes to it, with the daemon's
// own start-up trace, so that a stop names how far it got.
void traceStep(int step, const char* what) {
  if (traceOn(TRC_TASKING, 1)) _XTrace(TRC_QVSINIT_STEP, "QVSInit step %d: %s", step, what);
}

CacheObj* newEntry(SharedHashTab*) {
  void* p = sharedAlloc(sizeof(OpenFile), mdLong, muFsOpenFile);
  return p != nullptr ? new (p) OpenFile() : nullptr;
}

void deleteEntry(SharedHashTab*, CacheObj* o) {
  static_cast<OpenFile*>(o)->~OpenFile();
  sharedFree(o, muFsOpenFile);
}

// Whether a cached file of sg is held beyond the cache's own hold (a
// thread works on it): the file system's close waits for it.
bool fileSystemFilesBusy(StripeGroup* sg) {
  SharedHashTab* t = SharedHashTab::ofClass(ocFile);
  if (t == nullptr) return false;
  ThMutexHolder h(&t->tabMutex);
  for (int b = 0; b < t->nBuckets; b++)
    for (BaseCacheObj* e = t->buckets[b]; e != nullptr; e = e->hashNextP) {
      if (e->sgP != sg || e->isCompacted() || !e->cached) continue;
      auto* f = static_cast<OpenFile*>(static_cast<CacheObj*>(e));
      ThMutexHolder m(&f->objMutex);
      if (f->holdCount > 1) return true;
    }
  return false;
}

constexpr SharedHashClassOps fileOps = {FileHashTab::fetch,
                                        compactFile,
                                        newEntry,
                                        deleteEntry,
                                        newCompactFile,
                                        expandFile,
                                        nullptr,
                                        destroyFileExtras,
                                        compactIsDirectory,
                                        compactLastAccess,
                                        compactSetVfsAccess,
                                        compactInvalidateVFSReference,
                                        nullptr};

Errno fetchForLocks(BRL* brl, ByteRange required, ByteRange desired, int mode, int flags) {
  return static_cast<OpenFile*>(brl->file)->acquireBRT(required, desired, mode, flags);
}

void wakeLocks(CacheObj* obj) {
  if (obj->objClass() == ocFile) static_cast<OpenFile*>(obj)->brl.cond.broadcast(E_OK);
}

void cleanupTree(ClientRangeToken* crt) { crt->crtCleanup(); }

int localNodeOf(CacheObj* obj) {
  TokenClass* tc = obj->get_stcP();
  return tc != nullptr ? tc->getnodeid() : -1;
}

void metanodeGranted(CacheObj* obj, int granted, NodeAddr metanode) {
  if (obj->objClass() != ocFile) return;
  static_cast<OpenFile*>(obj)->mnodeLk.set_mnode_mode_addr(granted, metanode);
}

// A destroyed file's inode back to its file system's map.
Errno deallocFileInode(OpenFile* f) {
  FileSystem* fs = __atomic_load_n(&f->sgP->fsP, __ATOMIC_ACQUIRE);
  if (fs == nullptr || fs->inodeMapP == nullptr) return E_NODEV;
  unsigned wasFree = 0;
  return fs->inodeMapP->deallocInode(int(f->getInodeNum()), 0, &wasFree);
}

// The calls of the open-file layer that the layers above it serve.
void installFileLayerCalls() {
  fileInodeCalls.flushFile = flushWholeFile;
  fileInodeCalls.deallocInode = deallocFileInode;
  fileInodeCalls.copyDataOnWrite = copyFileToLatestSnapshot;
  openTruncation = truncateOnOpen;
  closeShrinkLastBuffer = [](OpenFile* f, FSOperation* op) { return f->shrinkLastBuffer(op); };
}

}  // namespace

OpenFile::OpenFile()
    : CacheObj(ocFile), inodeLk(this, otInode), mnodeLk(this, otMnode), dmapiLk(this, otDMAPI),
      smbOpenLk(this, otSMBOpen), smbOpLkLk(this, otSMBOpLk), brToken(), fcntlToken(),
      brl(this, &brToken), firstoiP(nullptr), openInstCount(0), metadata(this), vfsAccess(0),
      vfsReference(0), carried(0) {
  // The metadata finds its file's key and file system through this base.
  LOGASSERT(static_cast<void*>(static_cast<CacheObj*>(this)) == static_cast<void*>(this));
  // The name of the kernel side's record-lock list of the file.
  const int rc = kxGetSimpleLock(0, &simpleLockWord);
  LOGASSERT(rc == 0 || DaemonShuttingDown.load() != 0);
  indAccessCond.init(&objMutex, CondvarNameIndBlockAccess);
  brToken.ctInit(otBR, &objMutex);
  brToken.crtTreeP = nullptr;
  fcntlToken.ctInit(otFcntl, &objMutex);
  fcntlToken.crtTreeP = nullptr;
}

OpenFile::~OpenFile() {
  brToken.crtCleanup();
  fcntlToken.crtCleanup();
}

void installMetadataFsCalls() {
  // The descriptor's newest snapshot, not the snapshot link's cached id
  // (-1 until the link is first read): a new file must count as copied to
  // the snapshots that exist when it is made.
  metadataFsCalls.latestSnapId = [](StripeGroup* sg) { return sg->newestSnapId(); };
  // Events on, and the attribute event not switched off (DMAPI flag 2).
  metadataFsCalls.dmAttrEvents = [](StripeGroup* sg) {
    return sg->dmapiEnabled != 0 && (sg->dmapiEnabled & 2) == 0;
  };
}

Errno makeGlobalFS() {
  if (globalFS != nullptr) return E_OK;
  installMetadataFsCalls();
  installFileInodeCalls();
  installFileLayerCalls();
  SharedHashTab::setClassOps(ocFile, &fileOps);
  registerIndBlockClass();
  const UpperTokenTypes upper{int32_t(offsetof(InodeAllocSegment, lk)), int32_t(offsetof(indBlockDesc, lk))};
  globalFS = new GlobalFS(upper);
  if (globalFS == nullptr) logAssertFailed(2, __FILE__, __LINE__, E_NOMEM, 0, 0, nullptr, "Shared.gblFSP != NULL");
  registerInodeRevoke();
  registerInodeTokenChange();
  registerMnodeRevoke();
  BufDirtyListP = globalFS;
  bufmgr::PseudoIndBlockSubpoolP = &globalFS->pseudoIndBlockSubpool;
  globalFS->AllocRegionHTP = allocRegionClassInit();
  if (globalFS->AllocRegionHTP == nullptr)
    logAssertFailed(2, __FILE__, __LINE__, E_NOMEM, 0, 0, nullptr, "AllocRegionHTP");
  if (Shared* sh = SharedSegmentBase) sh->gblFSP = globalFS;
  return E_OK;
}

namespace {

// The file layer's classes, QVSInit's second step (withAllocMaps: the
// allocation maps' classes, which need the log's record registry).
Errno fileLayerClasses(bool withAllocMaps) {
  if (withAllocMaps) {
    traceStep(2, "SGAllocMap::classInit");
    if (Errno rc = SGAllocMap::classInit()) return rc;
    traceStep(2, "SGInodeMap::classInit");
    if (Errno rc = SGInodeMap::classInit()) return rc;
    // The maps' part of a file system's open and close.
    allocOpenInit();
    globalFS->InodeAllocHTP = SharedHashTab::ofClass(ocInodeAlloc);
    if (globalFS->InodeAllocHTP == nullptr)
      logAssertFailed(2, __FILE__, __LINE__, E_NOMEM, 0, 0, nullptr, "InodeAllocHTP != NULL");
    allocManagerClassInit();
  }
  traceStep(2, "BufferDesc::classInit");
  if (Errno rc = BufferDesc::classInit()) return rc;
  if (Errno rc = BufferHashTabInit()) return rc;
  registerBufferDump();
  // The directory records are registered before the file metadata's, so
  // that the file destroy record is replayed through the directory
  // layer's inode routine.
  if (Errno rc = InitDir()) return rc;
  traceStep(2, "indBlockDesc::classInit");
  if (Errno rc = indBlockDesc::classInit()) return rc;
  traceStep(2, "FileMetadata::classInit");
  if (Errno rc = FileMetadata::classInit()) return rc;
  if (withAllocMaps) {
    traceStep(2, "OpenFile::classInit");
    if (Errno rc = OpenFile::classInit()) return rc;
    traceStep(2, "mnodeServiceInit");
    if (Errno rc = mnodeServiceInit()) return rc;
  }
  // The open-file layer's part in the lock and token layers.
  crtLocalNode = localNodeOf;
  ctMetanodeGranted = metanodeGranted;
  shHashAcquireOplockM = [](CacheObj* o, LockModeEnum mode, int acqFlags) {
    auto* f = static_cast<OpenFile*>(o);
    return f->smbOpLkLk.acquireOplockTokenM(f, mode, acqFlags, 0);
  };
  brlFileCalls.acquireBRT = fetchForLocks;
  crtLockWakeup = wakeLocks;
  tokenClientCalls.crtCleanup = cleanupTree;
  installClientReclaim();
  installFileCacheShrink();
  tmChangeMaxFilesToCache = [](int pct, const DiskUID& id, actEntry* out) {
    return globalFS->changeMaxFilesToCache(pct, id, out);
  };
  LLOpenFileClassInit();
  // The file layer's steps of a file system's open and close.
  fsLayerCalls.openFiles = openFileSystemFiles;
  fsLayerCalls.closeFiles = closeFileSystemFiles;
  sgUpperHooks.dropFiles = dropFileSystemFiles;
  fsLayerCalls.openAclFile = [](StripeGroup* sg) {
    AclDataFile* f = nullptr;
    return sg->fsP != nullptr ? sg->fsP->aclDataFile(&f) : Errno(E_NOENT);
  };
  fsLayerCalls.filesBusy = fileSystemFilesBusy;
  fsLayerCalls.resetRecordLocks = RecLockUnmountReset;
  fsLayerCalls.deferredDeletions = deferredDeletionsAfterRecovery;
  return E_OK;
}

// The 64-bit access mutex, which the kernel side takes around the same fields.
Errno atomicVariableMutex() {
  traceStep(3, "Atomic variable mutex");
  if (AVP == nullptr) {
    void* m = sharedAlloc(int(sizeof(AtomicVarMutex)), mdLong, muGeneral);
    if (m == nullptr) logAssertFailed(2, __FILE__, __LINE__, E_NOMEM, 0, 0, nullptr, "AVP != NULL");
    AVP = new (m) AtomicVarMutex(MutexNameAtomicVar);
  }
  if (kxAtomvarInit(AVP) == -1) return errno;
  return E_OK;
}

// The lock tables of the configured version, here and in the kernel side.
Errno lockTables() {
  const int v = cfgValues.lockTableVersion;
  traceStep(4, v == 1 ? "lock tables version 1" : "lock tables version 2");
  SetLockTables(v);
  SetRevokeDowngradeTable(v);
  if (kxSetLockTables(v) == -1) return errno;
  return E_OK;
}

void prefetchClasses() {
  traceStep(5, "InodePrefetchInstance::ClassInit");
  InodePrefetchInstance::ClassInit();
  traceStep(5, "InodeScanInstance::ClassInit");
  InodeScanInstance::ClassInit();
}

}  // namespace

Errno QVSInitOpenFiles() {
  static std::once_flag made;
  Errno rc = E_OK;
  std::call_once(made, [&rc] {
    traceStep(1, "GlobalFS");
    if ((rc = makeGlobalFS()) != E_OK) return;
    if ((rc = fileLayerClasses(false)) != E_OK) return;
    if ((rc = atomicVariableMutex()) != E_OK) return;
    prefetchClasses();
  });
  return rc;
}

Errno QVSInit() {
  static std::once_flag made;
  Errno rc = E_OK;
  std::call_once(made, [&rc] {
    traceStep(1, "GlobalFS");
    if ((rc = makeGlobalFS()) != E_OK) return;
    if ((rc = fileLayerClasses(true)) != E_OK) return;
    if ((rc = atomicVariableMutex()) != E_OK) return;
    if ((rc = lockTables()) != E_OK) return;
    prefetchClasses();
    traceStep(5, "LogWrapHelper::classInit");
    rc = LWH.classInit();
  });
  return rc;
}
