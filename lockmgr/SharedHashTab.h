#pragma once
// The shared hash tables: one per object class, in the shared segment that
// the daemon and the kernel side both map (anchored in the segment header's
// SharedHashTables by class). A table holds its cached objects in buckets,
// recycles them through free lists, keeps them on five LRU lists and, for
// files, turns released objects that still hold tokens into small
// compacted entries (the stat cache).
//
// What differs by class (making and freeing objects, fetching, compaction)
// is never a virtual call on the shared table: each process registers its
// class operations (SharedHashClassOps) and the table dispatches by class.
//
// Lock order: the token band of tasking/sync/LockRanks.h; lookupAndHold
// returns with the object's mutex alone, releaseLastHold gives the object's
// up before it takes the table's and takes it again under it.

#include <cstddef>
#include <cstdint>

#include "classes/basic/Errno.h"
#include "lockmgr/CacheObj.h"
#include "lockmgr/LockModes.h"
#include "tasking/sync/ThCond.h"
#include "tasking/sync/LockRanks.h"

// lookupAndHold flags.
constexpr int LO_CREAT = 0x01;
constexpr int LO_NO_DAEMON = 0x04;  // kernel side: 201 where the daemon would be asked
constexpr int LO_ACCEPT_COMPACTED = 0x80;
constexpr int LO_DROP_COMPACTED = 0x200;
constexpr int LO_FOR_REVOKE = 0x400;

// The kernel side's request to the daemon to make and hold an object (a
// mailbox request); the module's set-up installs it, the daemon's build
// never calls it.
extern Errno (*kShHashLookupHook)(StripeGroup* sg, uint16_t objClass, const ObjKey& key,
                                  CacheObj** out);

// Arguments of CompactOpenFile::invalidateVFSReference.
constexpr unsigned VFS_REF_STEAL = 0x100000;

class SharedHashTab;

// What a class does for its table, in this process. Null entries: fetch,
// new_entry and delete_entry are required of every class; the compaction
// entries only of a class whose objects become compactable (files).
struct SharedHashClassOps {
  // Brings an object's contents and token into the cache for a kernel request.
  Errno (*fetch)(SharedHashTab*, CacheObj*, uint16_t type, LockModeEnum mode, int flags,
                 void* data, int len);
  // Packs a regular object into a compacted entry.
  void (*compactObject)(SharedHashTab*, CacheObj*, BaseCacheObj*);
  CacheObj* (*new_entry)(SharedHashTab*);  // an empty object, or null
  void (*delete_entry)(SharedHashTab*, CacheObj*);
  BaseCacheObj* (*new_compact)(SharedHashTab*);  // an empty compacted entry, or null
  // Copies a compacted entry's token state and data into a regular object.
  Errno (*expandObject)(SharedHashTab*, BaseCacheObj* compact, CacheObj* obj);
  // Frees what a compacted entry owns besides itself (disk-address buffers).
  void (*releaseCompact)(BaseCacheObj* compact);
  // Frees what a destroyed regular object owns and clears its flag that a
  // compacted entry carries across (first pass) and cleans its metanode
  // token (second pass).
  void (*destroyExtras)(CacheObj* obj, int pass);
  // A compacted entry's inode is a directory.
  bool (*isDirectory)(const BaseCacheObj* compact);
  // A compacted entry's last-access time.
  int32_t (*lastAccess)(const BaseCacheObj* compact);
  // Records a kernel access of a compacted entry.
  void (*setVfsAccess)(BaseCacheObj* compact);
  // Drops the kernel's reference to a compacted entry: 0, or 16 while the
  // kernel still uses it.
  Errno (*invalidateVFSReference)(BaseCacheObj* compact, unsigned flags);
  // The object (an inode lock's file) carries the file layer's widen mark.
  bool (*widenMark)(CacheObj* obj);
};

// The file-system state that releasing an object depends on: the
// file-system layer sets every entry at start-up (StripeGroupCfg::init).
// Without it (a process without that layer) a file system counts as in
// normal use.
struct CacheFsCalls {
  bool (*inNormalUse)(StripeGroup* sg);  // in use, not panicked, no cleanup
  TokenClass* (*tokenDomain)(StripeGroup* sg);
  // sg is a file system of this node that the key of objClass names: its
  // id in words 0 and 1, or for a file block (the Data class) its local
  // number in word 0 (a kernel request names both).
  bool (*fsOfKey)(StripeGroup* sg, uint16_t objClass, const ObjKey& key);
  // The file system keeps only approximate modification times ("nomtime").
  bool (*approxMtime)(StripeGroup* sg);
  // Panics the file system with err, the failure of an expansion in a
  // traversal.
  void (*panic)(StripeGroup* sg, Errno err);
};
extern CacheFsCalls cacheFsCalls;

struct SharedHashStats {
  uint32_t inserts, created, reused, removes, destroyed, putOnFree;
  uint32_t cInserts, cSteals, cHits, cExpands, cRevokes, cMadeValid;
};

class SharedHashTab {
 public:
  // Tables live until the daemon ends; their construction shuts the daemon
  // down when the shared pool cannot hold even a small bucket array.
  SharedHashTab(uint16_t oclass, unsigned needToken, int buckets, int maxFree, int maxCompact);
  // Unanchors the table and frees its bucket array (tests); objects left in
  // it are not freed.
  ~SharedHashTab();
  SharedHashTab(const SharedHashTab&) = delete;
  SharedHashTab& operator=(const SharedHashTab&) = delete;
  static void* operator new(size_t size);
  static void operator delete(void* p);

  // The kernel side's requests on the tables (SharedHashMB.h), registered
  // with the mailboxes before their workers start.
  static void registerMBHandlers();

  // The table of a class in the segment's anchor, or null.
  static SharedHashTab* ofClass(int oclass);
  // This process's operations of a class.
  static void setClassOps(uint16_t oclass, const SharedHashClassOps* ops);
  static const SharedHashClassOps* classOps(int oclass);

  // Finds (with LO_CREAT makes) the object of key, holds it and returns it
  // with its mutex held; a compacted entry under LO_ACCEPT_COMPACTED comes
  // back with the table's mutex held instead. 0; 2 not found or not cached;
  // 12 no entry; an expansion's error; 307 on the kernel side. The kernel
  // side makes a missing one from the free list, and has the daemon make it
  // when the list is empty (kShHashLookupHook); under LO_NO_DAEMON a missing
  // one is 201.
  Errno lookupAndHold(CacheObj** out, const ObjKey& key, StripeGroup* sg, int flags);

  // The object at o, held once more for the caller (its mutex released),
  // when it is a regular object of this table that someone holds: an
  // address another process named, which the caller drops again as any
  // hold. Null for any other address. The test reads the key under the
  // table's mutex and the hold is taken under it too, so no steal clears or
  // reuses the object between them or while the caller holds it.
  CacheObj* holdNamedObject(const BaseCacheObj* o);

  // The table's mutex held: moves a compacted entry to its list's MRU end.
  void makeCompactMRU(BaseCacheObj* entry);
  // The table's mutex held: the least recently used object of a list,
  // moved to the list's most recently used end; null when the list is empty.
  BaseCacheObj* lruRotateM(int list);
  // The table's mutex held: a regular object moved to the most recently
  // used end of list.
  void lruMoveToListM(BaseCacheObj* o, int list) { lruMoveToMRUM(o, list); }
  void setMaxCompact(int n);
  void removeOldCompacted(int cutoff);
  void removeAllCompacted(StripeGroup* sg, int snapId, unsigned invalidate);
  int hasCompacted(StripeGroup* sg);
  // 0 when no entry of sg is left, 16 when some are; a cached survivor is fatal.
  Errno verifyAllGone(StripeGroup* sg);

  // (key words summed) modulo the bucket count, unsigned 32-bit.
  uint32_t bucketOf(const ObjKey& key) const {
    return (key.w[0] + key.w[1] + key.w[2] + key.w[3]) % static_cast<uint32_t>(nBuckets);
  }

  // Dumps: one table; the table of a class; the tables a class name (or
  // none) selects, then the revoke workers' high marks. A safer dump cedes
  // between buckets and reads each regular object under its mutex.
  void shtDump(unsigned safer, int level);
  static void shtDump(uint16_t oclass, unsigned safer, int level);
  static void shtDump(const char* name, unsigned safer, int level);

  uint16_t objClass;
  uint32_t needToken;
  RankedMutex<RankSharedHashTable> tabMutex;  // "Shared Hash Table"
  ThCond tabCond;    // traversals that end wake releases waiting for them
  int32_t nBuckets;
  BaseCacheObj** buckets;
  int32_t nRegular;
  int32_t nCompacted;
  int32_t maxCompact;
  int32_t maxDirCompact;
  BaseCacheObj* freeHead;
  int32_t nFree;
  int32_t maxFree;
  BaseCacheObj* compactFreeHead;
  int32_t nCompactFree;
  BaseCacheObj lruHead[LruListCount];
  int32_t lruCount[LruListCount];
  int64_t maxAcqSeqNo;
  int32_t agingInProgress;
  SharedHashStats stats;

 private:
  friend class CacheObj;
  friend class SharedHashTabTraversal;

  BaseCacheObj* findM(const ObjKey& key, BaseCacheObj** prevOut);
  void unlinkBucketM(BaseCacheObj* o);
  void replaceInBucketM(BaseCacheObj* old, BaseCacheObj* now);
  void pushBucketM(BaseCacheObj* o);
  void lruAppendM(BaseCacheObj* o, int list);
  void lruRemoveM(BaseCacheObj* o);
  void lruMoveToMRUM(BaseCacheObj* o, int list);
  void trimDirListM();
  void freeCompactM(BaseCacheObj* entry);
  void initLockObjectsM(CacheObj* o, bool expanding);
  Errno expandIntoM(BaseCacheObj* compact, CacheObj* o, int flags);
  // The steps of lookupAndHold, the table's mutex held. A regular object
  // found: held, returned with its mutex alone.
  Errno holdFoundM(CacheObj* o, StripeGroup* sg, int flags, CacheObj** out);
  // An entry off the free list into *o (true); without one the class makes
  // one with the mutex given up: false with *rc 0 to look again, or the
  // error with the mutex released.
  bool takeFreeEntryM(const ObjKey& key, int flags, CacheObj** o, Errno* rc);
  // The free entry o made the object of key, new or expanded from compact;
  // returned with its mutex held and the table's released.
  Errno installEntryM(CacheObj* o, const ObjKey& key, StripeGroup* sg, BaseCacheObj* compact,
                      int flags, CacheObj** out);
  // Evicts one compacted entry as setMaxCompact does; drops the table mutex
  // around the lookup. True when it was evicted.
  bool evictCompactedM(BaseCacheObj* entry);
};

// The revoke workers' high marks that the dumps print (single type, total).
extern int32_t revokeWorkerHighSingle;
extern int32_t revokeWorkerHighTotal;
// The revoke table of a token type, or null.
void* revokeTabOfType(int type);

// Whether lock objects may use tokens at all: a multi-node cluster whose
// cluster type is not single.
bool tokensBetweenNodes();
// The configuration's stat-cache directory share (statCacheDirPct).
int statCacheDirPct();

// ---- x86_64 layout: the kernel side works on these words in place.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(SharedHashTab, objClass) == 0);
static_assert(offsetof(SharedHashTab, needToken) == 4);
static_assert(offsetof(SharedHashTab, tabMutex) == 8);
static_assert(offsetof(SharedHashTab, tabCond) == 40);
static_assert(offsetof(SharedHashTab, nBuckets) == 64);
static_assert(offsetof(SharedHashTab, buckets) == 72);
static_assert(offsetof(SharedHashTab, freeHead) == 96);
static_assert(offsetof(SharedHashTab, lruHead) == 128);
static_assert(offsetof(SharedHashTab, maxAcqSeqNo) == 432);
#pragma GCC diagnostic pop
