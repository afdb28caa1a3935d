#pragma once
// A cached object: what the daemon and the kernel side cache and lock by
// key, living in one of the shared hash tables (SharedHashTab.h). The part
// that a compacted entry keeps too is BaseCacheObj; a regular object adds
// its mutex, then its class's lock and byte-range objects at the positions
// registered for their token types (ObjTypes.h).
//
// The key, the list byte, the links and sgP are guarded by the table's
// mutex; holdCount, cached, cacheObjFlags and the lock objects by the
// object's mutex (a compacted entry has none: the table's guards it all;
// the order: tasking/sync/LockRanks.h).

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "classes/basic/Errno.h"
#include "lockmgr/ClientToken.h"
#include "lockmgr/ObjTypes.h"
#include "tasking/sync/LockRanks.h"

class StripeGroup;
class TokenClass;
class LkObj;
class SharedHashTab;
struct SharedHashClassOps;

// The key: four 32-bit words compared as a whole. Words 0 and 1 hold the
// file system's DiskUID (big-endian), words 2 and 3 belong to the class
// (for files the inode number and the snapshot id).
struct ObjKey {
  uint32_t w[4];
  bool operator==(const ObjKey&) const = default;
};
static_assert(sizeof(ObjKey) == 16);

// cacheObjFlags.
constexpr uint8_t CO_TOKEN_CLIENT = 0x01;  // the token client's
constexpr uint8_t CO_COMPACTABLE = 0x02;   // the last release may compact it
constexpr uint8_t CO_IS_COMPACTED = 0x04;  // this is a compacted entry
constexpr uint8_t CO_FCNTL_HELD = 0x40;    // restored fcntl range state to give back
constexpr uint8_t CO_BR_HELD = 0x80;       // restored byte-range state to give back

// LRU lists: 0 to 2 regular objects, 3 compacted files, 4 compacted
// directories; 15 on none.
constexpr int LruListCount = 5;
constexpr int LruCompactFiles = 3;
constexpr int LruCompactDirs = 4;
constexpr int LruNone = 15;

class BaseCacheObj {
 public:
  // The list changes under the table's mutex while a steal elsewhere may
  // read the class of the same object: the byte is read and written whole.
  int listNo() const { return __atomic_load_n(&listAndClass, __ATOMIC_RELAXED) & 0x0F; }
  int objClass() const { return __atomic_load_n(&listAndClass, __ATOMIC_RELAXED) >> 4; }
  void setList(int list) {
    const uint8_t now = __atomic_load_n(&listAndClass, __ATOMIC_RELAXED);
    __atomic_store_n(&listAndClass, static_cast<uint8_t>((now & 0xF0) | (list & 0x0F)), __ATOMIC_RELAXED);
  }
  void setClass(int oclass) {
    const uint8_t now = __atomic_load_n(&listAndClass, __ATOMIC_RELAXED);
    __atomic_store_n(&listAndClass, static_cast<uint8_t>((oclass << 4) | (now & 0x0F)), __ATOMIC_RELAXED);
  }
  bool isCompacted() const { return (cacheObjFlags & CO_IS_COMPACTED) != 0; }
  void setFlags(uint8_t f) { cacheObjFlags.fetch_or(f, std::memory_order_relaxed); }
  void clearFlags(uint8_t f) {
    cacheObjFlags.fetch_and(static_cast<uint8_t>(~f), std::memory_order_relaxed);
  }

  ObjKey key;
  uint8_t listAndClass;
  uint8_t cached;  // non-zero while the contents are valid (the class sets it)
  // Changed under the object's mutex, the compacted bit under the table's,
  // and tested under either: one atomic byte.
  std::atomic<uint8_t> cacheObjFlags;
  uint8_t traverseCount;  // traversals standing on it: it stays in its bucket
  int32_t holdCount;
  BaseCacheObj* hashNextP;  // the bucket's chain, or a free list
  BaseCacheObj* lruNextP;
  BaseCacheObj* lruPrevP;
  StripeGroup* sgP;
};

class CacheObj : public BaseCacheObj {
 public:
  // A regular object of a class, empty: no key, on no list, its mutex named
  // by the class. The class's lock objects are constructed by the class.
  explicit CacheObj(uint16_t oclass);
  ~CacheObj() = default;
  CacheObj(const CacheObj&) = delete;
  CacheObj& operator=(const CacheObj&) = delete;

  // The object's mutex held: holdCount + 1.
  void cacheObjHoldM() { holdCount++; }
  // The object's mutex held (for a compacted entry, the table's): drops one
  // hold and releases that mutex; the last hold goes through
  // releaseLastHold.
  void cacheObjReleM() {
    if (holdCount > 1 && !isCompacted()) {
      holdCount--;
      objMutex.release();
      return;
    }
    cacheObjReleSlowM();
  }
  void releaseLastHold();

  // -1 for a compacted entry; else lock objects whose token is not nl, byte-
  // range objects with a cached range, and each restored range state.
  int countTokens() const;
  int hasTokens() const { return countTokens() != 0; }

  TokenClass* get_stcP() const;
  LkObj* lkObjP(uint16_t type) {
    return reinterpret_cast<LkObj*>(reinterpret_cast<char*>(this) + ObjTypeOffsetTab[type]);
  }
  BrObj* brObjP(uint16_t type) {
    return reinterpret_cast<BrObj*>(reinterpret_cast<char*>(this) + ObjTypeOffsetTab[type]);
  }
  // The class's lock and byte-range objects in registration order.
  int lkObjCount() const { return LkObjCountTab[objClass()]; }
  int brObjCount() const { return BrObjCountTab[objClass()]; }
  LkObj* lkObjAt(int i) {
    return reinterpret_cast<LkObj*>(reinterpret_cast<char*>(this) + LkObjOffsetsTab[objClass()][i]);
  }
  const LkObj* lkObjAt(int i) const { return const_cast<CacheObj*>(this)->lkObjAt(i); }
  BrObj* brObjAt(int i) {
    return reinterpret_cast<BrObj*>(reinterpret_cast<char*>(this) + BrObjOffsetsTab[objClass()][i]);
  }
  const BrObj* brObjAt(int i) const { return const_cast<CacheObj*>(this)->brObjAt(i); }

  // The table of this object's class.
  SharedHashTab* table() const;

  // Dump lines of the object and each of its lock and byte-range objects.
  void dump(const char* prefix, unsigned full) const;

  RankedMutex<RankCacheObj> objMutex;

 private:
  // A compacted entry's release, or the last hold.
  void cacheObjReleSlowM();
  // The steps of releaseLastHold, the object's mutex held. One hold
  // dropped, the tokens settled first: true when it was the last.
  bool dropHoldM(const SharedHashTab* t);
  // The last hold: out of its bucket under the table's mutex, both mutexes
  // held; false when another thread found it meanwhile (both released).
  bool unhashM(SharedHashTab* t);
  // A compactable object into a compacted entry; false when there is none
  // to be had and the object is back in its bucket, held again.
  bool compactM(SharedHashTab* t, const SharedHashClassOps* ops);
  // Its extras and its lock objects' token state let go.
  void clearM(SharedHashTab* t, const SharedHashClassOps* ops);
  // Over the stat cache's limit: the oldest compacted file entry that the
  // kernel lets go of expanded into this object, which is then released in
  // its place (true).
  bool stealCompactedM(SharedHashTab* t, const SharedHashClassOps* ops, StripeGroup* sg);
  // Onto the free list or destroyed; both mutexes released.
  void freeM(SharedHashTab* t, const SharedHashClassOps* ops);
};

// Prints the key as "%08X:%08X:%08X:%08X", the DiskUID words byte-swapped.
char* objKeyToString(const ObjKey& key, char* buf, size_t size);
constexpr size_t ObjKeyTextSize = 40;

// The kernel side gives an object's last hold to the daemon (a mailbox
// request); without it the hold stays and the object with it. The module's
// set-up installs it; the daemon's build never calls it.
extern void (*kShHashReleaseHook)(CacheObj* obj);

// ---- x86_64 layout: the kernel side works on these words in place.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(BaseCacheObj, key) == 0);
static_assert(offsetof(BaseCacheObj, listAndClass) == 16);
static_assert(offsetof(BaseCacheObj, cached) == 17);
static_assert(offsetof(BaseCacheObj, cacheObjFlags) == 18);
static_assert(offsetof(BaseCacheObj, traverseCount) == 19);
static_assert(offsetof(BaseCacheObj, holdCount) == 20);
static_assert(offsetof(BaseCacheObj, hashNextP) == 24);
static_assert(offsetof(BaseCacheObj, lruNextP) == 32);
static_assert(offsetof(BaseCacheObj, lruPrevP) == 40);
static_assert(offsetof(BaseCacheObj, sgP) == 48);
static_assert(sizeof(BaseCacheObj) == 56);
static_assert(sizeof(std::atomic<uint8_t>) == 1 && std::atomic<uint8_t>::is_always_lock_free);
static_assert(offsetof(CacheObj, objMutex) == 56);
static_assert(sizeof(CacheObj) == 88);
#pragma GCC diagnostic pop
