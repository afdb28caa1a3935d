// The open-file layer's start-up: the global file-system object with its
// subpools and tables, the file class registered with its lock objects
// and class operations, its objects made and destroyed with their lock
// objects and metadata, and the calls the lower layers reach it through.

#include "openfile/handlers/OpenFilesInit.h"

#include <cstddef>
#include <mutex>
#include <new>

#include "bufmgr/PageAllocator.h"
#include "classes/basic/LogAssert.h"
#include "fs/AllocRegion.h"
#include "lockmgr/SharedHashMB.h"
#include "lockmgr/SharedHashTab.h"
#include "bufcache/BufferDesc.h"
#include "openfile/FileCache.h"
#include "inode/FileSystem.h"
#include "inode/IndBlockDesc.h"
#include "bufcache/InodePrefetch.h"
#include "bufcache/InodeScanInstance.h"
#include "inode/LLOpenFile.h"
#include "openfile/OpenFile.h"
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

constexpr int FileBuckets = 4099;
constexpr int FileMaxFree = 64;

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

// A kernel request's lock of one of the file's lock objects: taken in mode
// under the token it needs, the lock object valid; no contents are read. A
// mode stronger than asked is lowered to it.
Errno fetch(SharedHashTab*, CacheObj* o, uint16_t type, LockModeEnum mode, int flags, void*, int) {
  auto* f = static_cast<OpenFile*>(o);
  if (f->sgP == nullptr) return E_STALE;
  if (ObjTypeIsBRTab[type]) return E_INVAL;
  if (mode == lmNL) return E_OK;
  const int acq = (flags & 0xFF000000) != 0 ? (flags & 0xFF000000) | 0x8000 : 0;
  LkObj* lk = f->lkObjP(type);
  LockModeEnum got = lmNL;
  f->objMutex.acquire();
  const Errno rc = type == otSMBOpen && (mode & ShareModeBit)
                       ? f->smbOpenLk.SMBchange_lock_vorle_m(f, lmNL, mode, &got, acq, nullptr, 0)
                       : lk->lock_vorle_m(f, mode, &got, 0, acq);
  if (rc == E_OK) lk->status = lkValid;
  f->objMutex.release();
  if (rc == E_OK && got != mode) lk->downgrade_lock_vorle(f, got, mode, &got);
  return rc;
}

constexpr SharedHashClassOps fileOps = {fetch,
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

// The stat cache's compact limit: maxStatCache, four times maxFilesToCache
// when unset.
int statCacheLimit() {
  const int n = cfgValues.maxStatCache;
  return n >= 0 ? n : 4 * cfgValues.maxFilesToCache;
}

int localNodeOf(CacheObj* obj) {
  TokenClass* tc = obj->get_stcP();
  return tc != nullptr ? tc->getnodeid() : -1;
}

void metanodeGranted(CacheObj* obj, int granted, NodeAddr metanode) {
  if (obj->objClass() != ocFile) return;
  static_cast<OpenFile*>(obj)->mnodeLk.set_mnode_mode_addr(granted, metanode);
}

}  // namespace

OpenFile::OpenFile()
    : CacheObj(ocFile), inodeLk(this, otInode), mnodeLk(this, otMnode), dmapiLk(this, otDMAPI),
      smbOpenLk(this, otSMBOpen), smbOpLkLk(this, otSMBOpLk), brToken(), fcntlToken(),
      brl(this, &brToken), instances(nullptr), openInstCount(0), metadata(this), vfsAccess(0),
      vfsReference(0), carried(0) {
  // The metadata finds its file's key and file system through this base.
  LOGASSERT(static_cast<void*>(static_cast<CacheObj*>(this)) == static_cast<void*>(this));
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
  metadataFsCalls.latestSnapId = [](StripeGroup* sg) { return sg->latestSnapId; };
  // Events on, and the attribute event not switched off (DMAPI flag 2).
  metadataFsCalls.dmAttrEvents = [](StripeGroup* sg) {
    return sg->dmapiEnabled != 0 && (sg->dmapiEnabled & 2) == 0;
  };
}

Errno makeGlobalFS() {
  globalFS = new GlobalFS;
  if (globalFS == nullptr) return E_NOMEM;
  BufDirtyListP = globalFS;
  bufmgr::PseudoIndBlockSubpoolP = &globalFS->pseudoIndBlockSubpool;
  installMetadataFsCalls();
  installFileInodeCalls();
  registerIndBlockClass();
  if (SharedHashTab::ofClass(ocIndBlock) == nullptr)
    new SharedHashTab(ocIndBlock, 0, 2 * globalFS->fileCacheLimitMax, 32, 0);
  globalFS->IndBlockHTP = SharedHashTab::ofClass(ocIndBlock);
  LOGASSERT(globalFS->IndBlockHTP != NULL);
  globalFS->AllocRegionHTP = allocRegionClassInit();
  LOGASSERT(globalFS->AllocRegionHTP != NULL);
  if (Shared* sh = SharedSegmentBase) sh->gblFSP = globalFS;
  return E_OK;
}

Errno QVSInitOpenFiles() {
  static std::once_flag made;
  Errno rc = E_OK;
  std::call_once(made, [&rc] {
    if ((rc = makeGlobalFS()) != E_OK) return;
    if ((rc = indBlockDesc::classInit()) != E_OK) return;
    if ((rc = BufferDesc::classInit()) != E_OK) return;
    if ((rc = BufferHashTabInit()) != E_OK) return;
    registerBufferDump();
    if ((rc = FileMetadata::classInit()) != E_OK) return;
    if (AVP == nullptr) {
      void* m = sharedAlloc(int(sizeof(AtomicVarMutex)), mdLong, muGeneral);
      LOGASSERT(m != NULL);
      AVP = new (m) AtomicVarMutex(MutexNameAtomicVar);
    }
    registerObjType(ocFile, otInode, offsetof(OpenFile, inodeLk), 0);
    registerObjType(ocFile, otMnode, offsetof(OpenFile, mnodeLk), 0);
    registerObjType(ocFile, otDMAPI, offsetof(OpenFile, dmapiLk), 0);
    registerObjType(ocFile, otSMBOpen, offsetof(OpenFile, smbOpenLk), 0);
    registerObjType(ocFile, otSMBOpLk, offsetof(OpenFile, smbOpLkLk), 0);
    registerObjType(ocFile, otBR, offsetof(OpenFile, brToken), 1);
    registerObjType(ocFile, otFcntl, offsetof(OpenFile, fcntlToken), 1);
    SharedHashTab::setClassOps(ocFile, &fileOps);
    if (SharedHashTab::ofClass(ocFile) == nullptr)
      new SharedHashTab(ocFile, 1, FileBuckets, FileMaxFree, statCacheLimit());
    if (SharedHashTab::ofClass(ocFile) == nullptr) rc = E_NOMEM;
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
    InodeScanInstance::ClassInit();
    // The file layer's steps of a file system's open and close.
    fsLayerCalls.openFiles = openFileSystemFiles;
    fsLayerCalls.closeFiles = closeFileSystemFiles;
    fsLayerCalls.openAclFile = [](StripeGroup* sg) {
      AclDataFile* f = nullptr;
      return sg->fsP != nullptr ? sg->fsP->aclDataFile(&f) : Errno(E_NOENT);
    };
    fsLayerCalls.filesBusy = fileSystemFilesBusy;
    InodePrefetchInstance::ClassInit();
  });
  return rc;
}

