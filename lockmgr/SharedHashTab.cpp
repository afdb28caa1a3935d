// The daemon's side of the tables: their construction in the shared
// segment, their anchors, and the file-system state they consult.

#include "lockmgr/RevokeTabCalls.h"
#include "lockmgr/SharedHashTab.h"

#include <cstring>
#include <new>

#include "classes/basic/Console.h"
#include "classes/basic/LogAssert.h"
#include "logger/ErrorLog.h"
#include "pagemgr/StoragePool.h"
#include "tasking/config/ConfigKeys.h"
#include "tasking/segment/SharedSegment.h"

// Builds one table per object class and makes it findable by class number. The constructor fills
// in list heads, buckets, limits and revoke tables and stores the table's address in the segment's
// anchor array last; ofClass() and CacheObj::table() read that array. The destructor clears the
// anchor before it frees the revoke tables and buckets.
CacheFsCalls cacheFsCalls{};
int32_t revokeWorkerHighSingle = 0;
int32_t revokeWorkerHighTotal = 0;

namespace {

// Below this many buckets the daemon would rather stop than run.
constexpr int MinBuckets = 1001;

SharedHashTab** anchors() {
  Shared* s = SharedSegmentBase;
  return s != nullptr ? reinterpret_cast<SharedHashTab**>(s->SharedHashTables) : nullptr;
}

void** revokeSlots() {
  Shared* s = SharedSegmentBase;
  return s != nullptr ? s->revokeTables : nullptr;
}

}  // namespace

// Class and type numbers index the segment's arrays directly, so both ranges must fit.
static_assert(objClassMax <= SharedHashTableCount);
static_assert(objTypeMax <= SharedRevokeTableCount);

void* revokeTabOfType(int type) {
  void** slots = revokeSlots();
  return slots != nullptr && type > 0 && type < objTypeMax ? slots[type] : nullptr;
}

// Also decides in releaseLastHold() whether an object without tokens may be compacted: on a single
// node it may.
bool tokensBetweenNodes() { return cfgValues.clusterType != CLUSTER_SINGLE; }

int statCacheDirPct() { return cfgValues.statCacheDirPct; }

void* SharedHashTab::operator new(size_t size) {
  void* p = sharedAlloc(static_cast<int>(size), mdPermanent, muGeneral);
  if (p == nullptr) logShutdownCalled(1, __FILE__, __LINE__, E_NOMEM, 0, 0);
  return p;
}

void SharedHashTab::operator delete(void* p) { sharedFree(p, muGeneral); }

SharedHashTab::SharedHashTab(uint16_t oclass, unsigned needTokenArg, int n, int maxFreeArg,
                             int maxCompactArg)
    : objClass(oclass), tabMutex(MutexNameSharedHashTable) {
  tabCond.init(&tabMutex, CondvarNameSharedHashTab);
  LOGASSERT(oclass > 0 && oclass < objClassMax);
  for (int l = 0; l < LruListCount; l++) {
    BaseCacheObj* h = new (&lruHead[l]) BaseCacheObj{};
    h->key = ObjKey{{0xFFFFFFFFu, 0xFFFFFFFFu, oclass, static_cast<uint32_t>(l)}};
    // The class takes the high four bits and the list the low four: class 3 on list 2 gives 0x32.
    h->listAndClass = static_cast<uint8_t>((oclass << 4) | l);
    h->cacheObjFlags = l >= LruCompactFiles ? CO_IS_COMPACTED : 0;
    // An empty list is a head linked to itself, so code taking lruNextP as an entry must check
    // lruCount first.
    h->lruNextP = h->lruPrevP = h;
    lruCount[l] = 0;
  }
  // On a single node this stays 0 whatever the caller asks, and no revoke tables are made below.
  needToken = needTokenArg != 0 && tokensBetweenNodes() ? 1 : 0;

  if (n < 1) n = 1;
  for (;;) {
    buckets = static_cast<BaseCacheObj**>(
        sharedAlloc(static_cast<int>(n * sizeof(BaseCacheObj*)), mdPermanent, muGeneral));
    if (buckets != nullptr) break;
    if (n / 2 < MinBuckets) {
      consprintf(stderr, "SharedHashTab: no shared memory for %d buckets of object class %s\n",
                 n, objClassName(oclass));
      logShutdownCalled(1, __FILE__, __LINE__, E_NOMEM, oclass, 0);
    }
    // Retries with about three quarters of the size, halves rounded down: 8000, 6000, 4500, 3375,
    // 2530, 1897. A failure at 1897 gives up, as half of it is below MinBuckets.
    n = n / 2 + n / 4;
  }
  // The size obtained, which may be smaller than the one requested; bucket scans run to this
  // bound.
  nBuckets = n;
  memset(buckets, 0, n * sizeof(BaseCacheObj*));

  nRegular = nCompacted = 0;
  maxCompact = maxCompactArg;
  // Truncated to a whole count: 25 percent of 1000 gives 250. setMaxCompact() repeats this formula
  // when the limit changes.
  maxDirCompact = static_cast<int32_t>(statCacheDirPct() / 100.0 * maxCompactArg);
  freeHead = nullptr;
  nFree = 0;
  maxFree = maxFreeArg;
  compactFreeHead = nullptr;
  nCompactFree = 0;
  maxAcqSeqNo = 2;
  agingInProgress = 0;
  memset(&stats, 0, sizeof stats);

  if (needToken && revokeTabCalls.create != nullptr) {
    void** slots = revokeSlots();
    for (int t = 1; t < objTypeMax && slots != nullptr; t++) {
      // A slot that is already filled keeps its revoke table.
      if (ObjTypeClassTab[t] != oclass || slots[t] != nullptr) continue;
      slots[t] = revokeTabCalls.create(this, static_cast<uint16_t>(t));
      if (slots[t] == nullptr) logShutdownCalled(1, __FILE__, __LINE__, E_NOMEM, oclass, t);
    }
  }

  SharedHashTab** a = anchors();
  if (a == nullptr || a[oclass] != nullptr)
    logAssertFailed(2, __FILE__, __LINE__, 0, 0, 0, nullptr, "Shared.SharedHashTables[oclass] == NULL");
  a[oclass] = this;
}

SharedHashTab::~SharedHashTab() {
  SharedHashTab** a = anchors();
  // Another table's anchor is left alone.
  if (a != nullptr && a[objClass] == this) a[objClass] = nullptr;
  void** slots = revokeSlots();
  for (int t = 1; t < objTypeMax && slots != nullptr; t++) {
    if (ObjTypeClassTab[t] != objClass || slots[t] == nullptr) continue;
    if (revokeTabCalls.free != nullptr) revokeTabCalls.free(slots[t]);
    slots[t] = nullptr;
  }
  sharedFree(buckets, muGeneral);
  buckets = nullptr;
}

SharedHashTab* SharedHashTab::ofClass(int oclass) {
  SharedHashTab** a = anchors();
  // Class 0 has no table, so callers may probe from 0 and must handle null.
  if (a == nullptr || oclass <= 0 || oclass >= objClassMax) return nullptr;
  return a[oclass];
}

SharedHashTab* CacheObj::table() const { return SharedHashTab::ofClass(objClass()); }

TokenClass* CacheObj::get_stcP() const {
  // Null also once clearM() has reset sgP.
  return cacheFsCalls.tokenDomain != nullptr && sgP != nullptr ? cacheFsCalls.tokenDomain(sgP)
                                                               : nullptr;
}
