// Open files: the file class's cached objects and their byte-range token
// fetch and give-up.

#include "openfile/OpenFile.h"

#include <cstddef>
#include <mutex>
#include <new>

#include "bufmgr/PageAllocator.h"
#include "classes/basic/LogAssert.h"
#include "fs/AllocRegion.h"
#include "lockmgr/SharedHashMB.h"
#include "lockmgr/SharedHashTab.h"
#include "openfile/BufferDesc.h"
#include "openfile/FileCache.h"
#include "openfile/FileSystem.h"
#include "openfile/IndBlockDesc.h"
#include "openfile/InodePrefetch.h"
#include "openfile/InodeScanInstance.h"
#include "openfile/LLOpenFile.h"
#include "pagemgr/StoragePool.h"
#include "stripe/StripeGroup.h"
#include "tasking/config/ConfigKeys.h"
#include "classes/basic/SegmentBase.h"
#include "tasking/segment/Shared.h"
#include "tm/CacheSizeChange.h"
#include "tm/RangeTokenClient.h"
#include "tm/RevokeReq.h"
#include "tm/TokenClass.h"
#include "tm/TokenClient.h"

#pragma GCC diagnostic ignored "-Winvalid-offsetof"

GlobalFS* globalFS = nullptr;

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

Errno OpenFile::acquireBRT(ByteRange required, ByteRange desired, int mode, int flags) {
  ThMutexHolder h(&objMutex);
  char got = 0;
  ByteRange granted = required;
  return crtAcquire(&brToken, this, mode, &got, flags, required, desired, &granted, nullptr, 0,
                    nullptr);
}

Errno OpenFile::relinquishBRT(ByteRange, int mode, RevokeReq* rr, ByteRange lockRange) {
  // What the requester's mode leaves this node: ro beside ro, else nothing.
  const int target = mode == brRO ? brRO : brNL;
  ThMutexHolder h(&objMutex);
  if (target == brNL) brl.nXLocksOrRelinquishes++;
  return crtAcquire(&brToken, this, target, nullptr, CTM_A_RELINQUISH | (rr->flags & CTM_A_DONT_MULTICAST),
                    lockRange, lockRange, nullptr, nullptr, 0, rr);
}

void* GlobalFS::operator new(size_t size) noexcept { return sharedAlloc(int(size), mdLong, muGeneral); }
void GlobalFS::operator delete(void* p) { sharedFree(p, muGeneral); }

uint64_t GlobalFS::flushVersionNow() {
  ThMutexHolder h(&mutex);
  return stolenFlushVersion;
}

void GlobalFS::raiseFlushVersion(uint64_t v) {
  ThMutexHolder h(&mutex);
  if (v > stolenFlushVersion) stolenFlushVersion = v;
}

GlobalFS::GlobalFS() {
  pseudoIndBlockSubpool.spInit(PseudoIndBlockObjBytes, "Pseudo indirect blocks", storagePool(SharedPoolId),
                               muFsBuffer);
  const int files = cfgValues.maxFilesToCache;
  fileCacheLimitMax = files;
  fileCacheLimit = files;
  fileCacheLimitMin = files < MinFilesToCache ? files : MinFilesToCache;
  maxIndBlockDescs = files > MinIndBlockDescs ? files : MinIndBlockDescs;
  const int stat = cfgValues.maxStatCache < 0 ? 4 * files : int(cfgValues.maxStatCache);
  diskAddrBuffLimit = cfgValues.maxDiskAddrBuffs == -1 ? (stat + 4) / 5 : int(cfgValues.maxDiskAddrBuffs);
  diskAddrBuffSubpool.spInit(DiskAddrBuffObjBytes, "DiskAddrBuff", storagePool(SharedPoolId), muDiskAddrBuff);
  diskAddrBuffSubpool.spSetLimit(diskAddrBuffLimit);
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
      void* m = sharedAlloc(int(sizeof(ThMutex)), mdLong, muGeneral);
      LOGASSERT(m != NULL);
      AVP = new (m) ThMutex(MutexNameAtomicVar);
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
    sgUpperHooks.closeFiles = closeFileSystemFiles;
    InodePrefetchInstance::ClassInit();
  });
  return rc;
}

Errno openFileHold(StripeGroup* sg, uint32_t inode, OpenFile** out) {
  const ObjKey key{{sg->id.words[0], sg->id.words[1], inode, 0}};
  return openFileHoldKey(sg, key, LO_CREAT, out);
}

Errno openFileHoldKey(StripeGroup* sg, const ObjKey& key, int flags, OpenFile** out) {
  *out = nullptr;
  SharedHashTab* t = SharedHashTab::ofClass(ocFile);
  if (t == nullptr) return E_NOMEM;
  CacheObj* o = nullptr;
  if (Errno rc = t->lookupAndHold(&o, key, sg, flags)) return rc;
  auto* f = static_cast<OpenFile*>(o);
  // The file's blocks and indirect blocks are keyed by its snapshot and file
  // system as well: versions of one inode in the live file system and in
  // snapshots are other files. The complement keeps them apart from the
  // system files' own descriptors, keyed by the same two numbers.
  const uint32_t key1 = ~((key.w[3] & 0xFFFF) << 16 | (uint32_t(sg->localId) & 0xFFFF));
  if (f->metadata.indBlockHashKey1 != key1) f->metadata.indBlockHashKey1 = key1;
  f->inodeLk.status = lkValid;
  TokenClass* tc = f->get_stcP();
  f->brl.useTokens = tc != nullptr;
  if (tc != nullptr) f->brl.localNode = tc->getnodeid();
  f->brl.wholeFile = globalFS->wholeFileTokens;
  f->brl.granule = globalFS->granule;
  *out = f;
  return E_OK;
}
