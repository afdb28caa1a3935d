#pragma once
// A segment of the test's own for the lock layer: a header whose hash-table
// anchors the tables use, a pool over mapped memory registered as the shared
// pool, and two classes of cached objects with their class operations: a
// test class with two lock objects, and a file class with an inode lock, a
// byte-range object and compacted entries.

#include <atomic>
#include <new>
#include <vector>

#include "lockmgr/LkObj.h"
#include "lockmgr/SharedHashTab.h"
#include "pagemgr/MappedRange.h"
#include "tasking/config/ConfigKeys.h"
#include "tasking/segment/SharedSegment.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"

struct TestObj : CacheObj {
  TestObj() : CacheObj(ocTest), lk(this, otTest), second(this, otData) {}
  LkObj lk;
  LkObj second;  // a second lock object of the class (type 9 lent to it)
};

struct FileObj : CacheObj {
  FileObj() : CacheObj(ocFile), inode(this, otInode) {
    fcntl.ctInit(otFcntl, &objMutex);
    fcntl.crtTreeP = nullptr;
  }
  LkObj inode;
  ClientRangeToken fcntl;
  uint16_t mode = 0x8000;  // the inode mode: a regular file
};

// A compacted file: its inode token and mode kept.
struct FileCompact : BaseCacheObj {
  uint8_t inodeToken;
  uint16_t mode;
  int32_t lastAccess;
};

// What the class operations and token calls did, for the tests to check.
struct LockWorldLog {
  std::atomic<int> created{0}, deleted{0}, compactsMade{0}, expanded{0};
  std::atomic<int> releaseTokens{0}, acquireNl{0}, crtGiveUps{0}, crtCleanups{0};
  std::atomic<int> vfsBusy{0};  // invalidateVFSReference answers 16 while set
  std::atomic<int> failExpand{0};
  std::atomic<int> failNewEntry{0};
  std::atomic<int> clock{1};  // the compacted entries' access times
};
inline LockWorldLog* worldLog = nullptr;

// Deletes a table with the regular objects left in it and on its free list:
// their mutexes leave the process's mutex list before the pool's memory goes.
inline void deleteTableAndObjects(SharedHashTab* t) {
  const SharedHashClassOps* ops = SharedHashTab::classOps(t->objClass);
  for (BaseCacheObj* e = t->freeHead; e != nullptr;) {
    BaseCacheObj* next = e->hashNextP;
    ops->delete_entry(t, static_cast<CacheObj*>(e));
    e = next;
  }
  for (int b = 0; b < t->nBuckets; b++)
    for (BaseCacheObj* e = t->buckets[b]; e != nullptr;) {
      BaseCacheObj* next = e->hashNextP;
      if (!e->isCompacted()) ops->delete_entry(t, static_cast<CacheObj*>(e));
      e = next;
    }
  delete t;
}

class LockWorld {
 public:
  explicit LockWorld(size_t poolBytes = 64u << 20) : pool_(SharedPoolId, poolBytes, 1 << 20) {
    log_ = new LockWorldLog;
    worldLog = log_;
    header_ = new Shared{};
    savedBase_ = SharedSegmentBase;
    SharedSegmentBase = header_;
    registerStoragePool(&pool_.pool);
    resetObjTypeTables();
    SetLockTables(1);
    savedClusterType_ = cfgValues.clusterType;
    savedDirPct_ = cfgValues.statCacheDirPct;
    cfgValues.clusterType = CLUSTER_SINGLE;
    cfgValues.statCacheDirPct = 10;
    initObjTab(ocTest, otTest, offsetof(TestObj, lk), 0);
    initObjTab(ocTest, otData, offsetof(TestObj, second), 0);
    initObjTab(ocFile, otInode, offsetof(FileObj, inode), 0);
    initObjTab(ocFile, otFcntl, offsetof(FileObj, fcntl), 1);
    SharedHashTab::setClassOps(ocTest, &testOps);
    SharedHashTab::setClassOps(ocFile, &fileOps);
    savedCalls_ = tokenClientCalls;
    tokenClientCalls = TokenClientCalls{recordRelease, recordReleaseTokens, recordGiveUp,
                                        recordCleanup, nullptr};
  }
  ~LockWorld() {
    for (SharedHashTab* t : tables_) deleteTableAndObjects(t);
    tokenClientCalls = savedCalls_;
    SharedHashTab::setClassOps(ocTest, nullptr);
    SharedHashTab::setClassOps(ocFile, nullptr);
    resetObjTypeTables();
    cfgValues.clusterType = savedClusterType_;
    cfgValues.statCacheDirPct = savedDirPct_;
    unregisterStoragePool(SharedPoolId);
    SharedSegmentBase = savedBase_;
    delete header_;
    worldLog = nullptr;
    delete log_;
  }

  // A table the world deletes at the end.
  SharedHashTab* table(uint16_t oclass, unsigned needToken, int buckets, int maxFree,
                       int maxCompact) {
    tables_.push_back(new SharedHashTab(oclass, needToken, buckets, maxFree, maxCompact));
    return tables_.back();
  }

  LockWorldLog& log() { return *log_; }
  Shared* header() { return header_; }

  static ObjKey key(uint32_t w2, uint32_t w3 = 0) { return ObjKey{{0x0A000001u, 0x5E000000u, w2, w3}}; }

  static const SharedHashClassOps testOps;
  static const SharedHashClassOps fileOps;

 private:
  template <class T>
  static CacheObj* make(SharedHashTab*) {
    if (worldLog->failNewEntry.load()) return nullptr;
    void* p = sharedAlloc(sizeof(T), mdLong, muGeneral);
    if (p == nullptr) return nullptr;
    worldLog->created++;
    return new (p) T();
  }
  template <class T>
  static void destroy(SharedHashTab*, CacheObj* o) {
    worldLog->deleted++;
    static_cast<T*>(o)->~T();
    sharedFree(o, muGeneral);
  }
  static Errno fetch(SharedHashTab*, CacheObj*, uint16_t, LockModeEnum, int, void*, int) {
    return E_OK;
  }
  static BaseCacheObj* newCompact(SharedHashTab*) {
    void* p = sharedAlloc(sizeof(FileCompact), mdLong, muGeneral);
    if (p == nullptr) return nullptr;
    worldLog->compactsMade++;
    return new (p) FileCompact{};
  }
  static void compact(SharedHashTab*, CacheObj* o, BaseCacheObj* e) {
    auto* f = static_cast<FileObj*>(o);
    auto* c = static_cast<FileCompact*>(e);
    c->inodeToken = f->inode.ctMode;
    c->mode = f->mode;
    c->lastAccess = worldLog->clock++;
  }
  static Errno expand(SharedHashTab*, BaseCacheObj* e, CacheObj* o) {
    if (worldLog->failExpand.load()) return E_NOMEM;
    auto* f = static_cast<FileObj*>(o);
    auto* c = static_cast<FileCompact*>(e);
    f->inode.ctMode = c->inodeToken;
    f->inode.effToken = c->inodeToken;
    f->mode = c->mode;
    worldLog->expanded++;
    return E_OK;
  }
  static bool isDirectory(const BaseCacheObj* e) {
    return (static_cast<const FileCompact*>(e)->mode & 0xF000) == 0x4000;
  }
  static int32_t lastAccess(const BaseCacheObj* e) { return static_cast<const FileCompact*>(e)->lastAccess; }
  static void setVfsAccess(BaseCacheObj* e) { static_cast<FileCompact*>(e)->lastAccess = worldLog->clock++; }
  static Errno invalidate(BaseCacheObj*, unsigned) { return worldLog->vfsBusy.load() ? E_BUSY : E_OK; }

  // The token client's calls, recorded; what they give up is gone.
  static Errno recordRelease(ClientToken* ct, CacheObj*, LockModeEnum mode, LockModeEnum* got, int,
                             void*) {
    if (mode == lmNL) worldLog->acquireNl++;
    ct->ctMode = mode;
    if (got != nullptr) *got = mode;
    return E_OK;
  }
  static Errno recordReleaseTokens(ClientToken* ct, CacheObj* o, int, unsigned) {
    worldLog->releaseTokens++;
    for (int i = 0; i < o->lkObjCount(); i++) o->lkObjAt(i)->ctMode = lmNL;
    (void)ct;
    return E_OK;
  }
  static Errno recordGiveUp(ClientRangeToken*, CacheObj*, ByteRange) {
    worldLog->crtGiveUps++;
    return E_OK;
  }
  static void recordCleanup(ClientRangeToken* crt) {
    if (crt->crtTreeP != nullptr) worldLog->crtCleanups++;
    crt->crtTreeP = nullptr;
  }

  MappedPool pool_;
  Shared* header_;
  Shared* savedBase_;
  LockWorldLog* log_;
  std::vector<SharedHashTab*> tables_;
  int32_t savedClusterType_, savedDirPct_;
  TokenClientCalls savedCalls_;
};

inline const SharedHashClassOps LockWorld::testOps = {
    LockWorld::fetch, nullptr, LockWorld::make<TestObj>, LockWorld::destroy<TestObj>, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
inline const SharedHashClassOps LockWorld::fileOps = {
    LockWorld::fetch,        LockWorld::compact,      LockWorld::make<FileObj>,
    LockWorld::destroy<FileObj>, LockWorld::newCompact, LockWorld::expand,
    nullptr,                 nullptr,                 LockWorld::isDirectory,
    LockWorld::lastAccess,   LockWorld::setVfsAccess, LockWorld::invalidate,
    nullptr};

#pragma GCC diagnostic pop
