#pragma once
// The user-id remapping caches of one UID domain: credentials mapped into
// an owning cluster's numbering, owner ids mapped back into local
// numbering, and the names behind them on the owning cluster. Entries are
// refreshed in place when they go stale; cleaning removes them.
//
// Lock order: ccMutex or the table mutex before a domain's lock.

#include <atomic>
#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/ExtCred.h"
#include "tasking/sync/ThSXLock.h"

enum URKind : uint32_t {
  URCred = 1,     // local uid -> remapped credential (credCacheHT)
  URUid = 2,      // owning cluster's uid -> local uid (idCacheHT)
  URGid = 3,      // owning cluster's gid -> local gid
  URName = 4,     // names text -> ids (credCacheHT)
  URUidName = 5,  // uid -> user name (idCacheHT)
  URGidName = 6,  // gid -> group name
};

// The ids a names text maps to.
struct name2cred {
  char* names;
  uint32_t nIds;
  uint32_t* ids;
};

struct URCacheObj {
  URCacheObj* next = nullptr;
  uint32_t id = 0;
  uint32_t timeStamp = 0;  // seconds of the time of day when made or refreshed
  uint32_t kind = 0;
  union {
    uint32_t mapped;
    ext_cred_t* cred;
    name2cred* n2c;
    char* name;
  } value{};

  // Older than expiration seconds now; never while now is at most the
  // expiration.
  bool isStale(uint32_t expiration) const;
  // Kinds equal, and names (kind 4, exact) or ids (every other kind).
  bool match(uint32_t id, uint32_t kind, const char* names) const;
};

class URHashTab {
 public:
  URHashTab(int buckets, Errno* err);
  ~URHashTab();
  URHashTab(const URHashTab&) = delete;
  URHashTab& operator=(const URHashTab&) = delete;

  static constexpr int MaxBuckets = 4096;  // no doubling beyond twice this

  // With a name the sum of its bytes, else of the id's four bytes, modulo
  // the bucket count.
  static int hash_func(uint32_t id, uint32_t nBuckets, const char* names);
  // The bucket of an entry of the kind.
  int bucketOf(uint32_t kind, uint32_t id, const char* names) const;
  URCacheObj* find(uint32_t kind, uint32_t id, const char* names) const;
  void insert(URCacheObj* e);
  // Unlinks and frees the entry with its value; 2 when absent.
  Errno remove(uint32_t kind, uint32_t id);
  // Removes the entries older than expiry seconds at now.
  void cleanCache(uint32_t now, uint32_t expiry);
  Errno rebalance();
  void rehash(int oldBuckets);
  void dump(int level, uint32_t now, uint32_t expiry) const;

  int nBuckets = 0;
  URCacheObj** buckets = nullptr;
  int nEntries = 0;
};

// Whether an entry made at stamp is stale at now.
bool urStale(uint32_t stamp, uint32_t now, uint32_t expiry);
void freeURCacheObj(URCacheObj* e);

class UIDDomain {
 public:
  // Tables exist only for the mappings switched on.
  UIDDomain(const char* name, Errno* err);
  ~UIDDomain();
  UIDDomain(const UIDDomain&) = delete;
  UIDDomain& operator=(const UIDDomain&) = delete;

  void incUseCount();
  // The count before the decrement.
  uint32_t decUseCount();
  static void EndUse(UIDDomain* d);

  Errno cacheCred(uint32_t uid, const ext_cred_t* cred, const char* name, uint32_t nIds,
                  const uint32_t* ids);
  // 0 and a copy of the ids (freed by the caller), 116 stale, 2 absent.
  Errno findCachedName2cred(const char* names, uint32_t** ids, uint32_t* nIds);
  // 0 and a copy of the credential, 116 stale, 2 absent.
  Errno findCachedCred(uint32_t uid, ext_cred_t* out);
  Errno cacheIDMapping(uint32_t id, uint32_t mapped, const char* name, uint32_t kind);
  // Names of a uid and a gid: with both counts the first line is the uid's.
  Errno cacheIDMappings(int nUids, int nGids, const uint32_t* uids, const uint32_t* gids,
                        const char* names);
  // 0 and a new text of the names asked for, 116/2 as above.
  Errno findCachedIDs(int nUids, int nGids, const uint32_t* uids, const uint32_t* gids,
                      char** names);
  // 0 and the mapped id of kind 2 or 3 in *mapped, or for every other kind
  // a copy of the name in *name (freed by the caller), 116 stale, 2 absent.
  Errno findCachedID(uint32_t id, uint32_t* mapped, char** name, uint32_t kind);
  Errno invalidateCachedMapping(uint32_t id, uint32_t kind);
  void cleanCache();
  Errno rebalance();
  void dump(int level);

  std::atomic<uint32_t> holdCount{1};
  URHashTab* credCacheHT = nullptr;
  URHashTab* idCacheHT = nullptr;
  ThSXLock lock;
  char* name = nullptr;

 private:
  URHashTab* tableFor(uint32_t kind) const;
};

// The expiry age in force ("uidExpiration") and the time of day in seconds;
// tests replace the clock.
uint32_t urExpiry();
extern uint32_t (*urNowP)();
