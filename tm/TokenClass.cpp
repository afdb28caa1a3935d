/*
 * Creates, finds and re-initialises the token domains of this node, one per file system, and
 * supplies their class lock and token lookup. AddNewDomain is the way in: it asks Domain2TClass
 * for an existing record, refreshes it in place when disabled, or constructs one that installs
 * itself in a free slot of TokenClassTable. The slot's lock guards the record's lifetime, while
 * the recursive class lock guards its recovery state. A domain found through Domain2TClass stays
 * pinned until Domain2TClassRelease.
 */
#include "tm/TokenClass.h"

#include <cstring>
#include <new>

#include "cfgmgr/ClusterConfiguration.h"
#include "classes/basic/EnumNames.h"
#include "classes/basic/HiResTime.h"
#include "classes/zvcomm/RpcContext.h"
#include "pagemgr/StoragePool.h"
#include "stripe/StripeGroup.h"
#include "tasking/config/ConfigKeys.h"
#include "classes/basic/SegmentBase.h"
#include "tasking/segment/Shared.h"
#include "tasking/threads/Thread.h"
#include "tm/TokenServer.h"

namespace {


// The request and release tables of token prefetch levels 1 to 4.
struct PrefetchLevel {
  opt_list* request;
  req_list* release;
};
// Indexed directly by level. Entry 0 is never used, because setTokenPrefetchLevel returns early
// for levels outside 1 to 4; levels 3 and 4 share the same tables.
const PrefetchLevel prefetchLevel[5] = {{nullptr, nullptr},
                                        {&multi_req_none, &multi_rel},
                                        {&multi_req, &multi_rel},
                                        {&multi_req_agr, &multi_rel},
                                        {&multi_req_agr, &multi_rel}};

// The result can still be null when no cluster configuration is set, so callers that dereference
// it test for that first.
ClusterConfiguration* clusterOf(const StripeGroup* sg) {
  return sg != nullptr ? sg->clusterCfg() : myClusterCfg;
}

// The high-water mark, also where the segment header shows it.
void recordClassTableUsed(int n) {
  __atomic_store_n(&TokenClassTableUsed, n, __ATOMIC_RELEASE);
  if (Shared* seg = SharedSegmentBase) seg->tmClassTableUsed = n;
}

}  // namespace

RankedMutex<RankGlobalClassTable> GlobalClassTableMutex;
StaticThCond GlobalClassTableCond;
tmMsgQueue_t GlobalWaitQueue;
TcClassSlot* TokenClassTable = nullptr;
int32_t TokenClassTableUsed = 0;

// Being noexcept, a null return makes the new expression yield null without running the
// constructor, which is why AddNewDomain can test the pointer.
void* TokenClass::operator new(size_t size) noexcept {
  return sharedAlloc(static_cast<int>(size), mdLong, muTmTokens);
}

void TokenClass::operator delete(void* p) { sharedFree(p, muTmTokens); }

// Callers learn whether the record was registered from slot, not from *err: an existing domain, a
// missing table and a full table all leave *err at E_OK and slot null.
TokenClass::TokenClass(int16_t srv, StripeGroup* group, opt_list* opt, req_list* req, Errno* err)
    : tcLockNest(0), owner(nullptr), classMutex(MutexNameTokenClass),
      classCond(&classMutex, CondvarNameTokenClass), hashTable(nullptr), revokeList(nullptr),
      sg(nullptr), slot(nullptr) {
  *err = E_OK;
  tcRecoveryState = tcDisabled;
  if (TokenClass* existing = Domain2TClass(group->id)) {
    // The caller scanned just before and does not use this record.
    Domain2TClassRelease(existing);
    return;
  }
  if (Errno rc = tcInit(srv, group, opt, req)) {
    *err = rc;
    return;
  }
  if (TokenClassTable == nullptr) {
    tcRecoveryState = tcDisabled;
    return;
  }
  // Looks for an empty slot with a brief shared hold, then competes for it exclusively. Losing the
  // race restarts the scan at slot 0.
  for (int i = 0; i < TmClassTableSlots;) {
    TcClassSlot& s = TokenClassTable[i];
    s.lock.acquireShared();
    const bool empty = __atomic_load_n(&s.tc, __ATOMIC_ACQUIRE) == nullptr;
    s.lock.releaseShared();
    if (!empty) {
      i++;
      continue;
    }
    if (!s.lock.tryExclusive()) {
      i = 0;
      continue;
    }
    // The slot was unlocked between the shared look and the exclusive hold, so another thread may
    // have filled it.
    if (s.tc != nullptr) {
      s.lock.releaseExclusive();
      i = 0;
      continue;
    }
    // Set before the record is published in s.tc, because a finder releases its hold through
    // tc->slot.
    slot = &s;
    __atomic_store_n(&s.tc, this, __ATOMIC_RELEASE);
    // The mark is the highest used index plus one: filling slot 3 raises it from 3 to 4. It rises
    // after s.tc is stored, so a lookup that sees the new mark also sees the record.
    if (__atomic_load_n(&TokenClassTableUsed, __ATOMIC_ACQUIRE) < i + 1)
      recordClassTableUsed(i + 1);
    s.lock.releaseExclusive();
    return;
  }
  // Every slot is taken: the domain stays disabled and unregistered.
  tcRecoveryState = tcDisabled;
}

TokenClass::~TokenClass() { tcCleanup(); }

// Overwrites hashTable without deleting it, so re-initialising needs tcCleanup first. It leaves
// slot alone, which keeps a re-initialised domain registered where it was.
Errno TokenClass::tcInit(int16_t srv, StripeGroup* group, opt_list* opt, req_list* req) {
  tcLockNest = 0;
  owner = nullptr;
  recoveryQueue = tmMsgQueue_t{};
  for (tmMsgQueue_t& q : waitQueues) q = tmMsgQueue_t{};
  revokeList = nullptr;
  tcPctMaxFilesToCache = 100;
  memset(recoveringNodes, 0, sizeof recoveringNodes);
  sg = group;
  domainId = group->id;
  server = srv;
  tcServerChangeCounter = 0;
  tcFlags = 0;
  prefetchTable = opt;
  releaseTable = req;
  // Must follow the assignments of sg and both tables: it reads the level from sg and replaces the
  // tables passed in only when that level is 1 to 4.
  setTokenPrefetchLevel();
  tcRecoveryState = tcActive;
  tcThreads = 0;
  memset(samples, 0, sizeof samples);
  acquires = totalHits = totalPrefetches = revokes = nTellServers = 0;
  nTokens = ServerRanges = ClientRanges = 0;
  ClientReclaims = ServerReclaims = totalRequests = requestsAtLastSample = 0;
  lastIntervalRequests = 0;
  tryFastTrack = gotFastTrack = 0;
  memset(typeHits, 0, sizeof typeHits);
  memset(typePrefetches, 0, sizeof typePrefetches);
  memset(typeRevokesBeforeUse, 0, sizeof typeRevokesBeforeUse);
  memset(entryUsed, 0, sizeof entryUsed);
  memset(entryItemsCached, 0, sizeof entryItemsCached);
  for (TcNodeStats& n : nodeStats) n = TcNodeStats{0, 0, 100};
  hashTable = new TokenHashTable(2 * cfgValues.maxStatCache.load());
  if (hashTable == nullptr) {
    tcRecoveryState = tcDisabled;
    return E_NOMEM;
  }
  return E_OK;
}

void TokenClass::tcCleanup() {
  memset(recoveringNodes, 0, sizeof recoveringNodes);
  delete hashTable;
  // Cleared so that a second cleanup, such as the destructor's, deletes nothing and tcFindToken
  // returns null.
  hashTable = nullptr;
}

void TokenClass::setTokenPrefetchLevel() {
  const int level = sg != nullptr ? sg->sgDesc.tokenPrefetchLevel : 0;
  if (level < 1 || level > 4) return;
  prefetchTable = prefetchLevel[level].request;
  releaseTable = prefetchLevel[level].release;
}

// Relaxed order is enough: only the calling thread ever stores its own pointer here, so a stale
// value of another thread's cannot compare equal.
bool TokenClass::tcLockedByMe() const {
  return __atomic_load_n(&owner, __ATOMIC_RELAXED) == tmCurrentThread();
}

// tcLockNest counts the acquisitions beyond the first. Three nested calls leave it at 2; two
// unlocks bring it to 0 and the third releases the mutex.
void TokenClass::tcLock() {
  if (tcLockedByMe()) {
    tcLockNest++;
    return;
  }
  classMutex.acquire();
  __atomic_store_n(&owner, tmCurrentThread(), __ATOMIC_RELAXED);
}

void TokenClass::tcUnlock() {
  if (tcLockNest > 0) {
    tcLockNest--;
    return;
  }
  // Cleared while the mutex is still held; afterwards it could wipe out the next holder's mark.
  __atomic_store_n(&owner, static_cast<Thread*>(nullptr), __ATOMIC_RELAXED);
  classMutex.release();
}

// Gives the mutex up completely even when the caller holds it nested. Nest count and owner are
// saved or cleared first, so that other threads start from a clean lock, and restored once the
// mutex is held again. A disabled domain returns without waiting.
Errno TokenClass::tcAwaitRecovery() {
  const int32_t nest = tcLockNest;
  tcLockNest = 0;
  __atomic_store_n(&owner, static_cast<Thread*>(nullptr), __ATOMIC_RELAXED);
  if (tcRecoveryState == tcRecovering) {
    classCond.wait(WaitTokenRecovery, "Token domain recovery");
  } else if (tcRecoveryState != tcDisabled) {
    classMutex.release();
    Thread::delayFor(HiResTime(1, 0), WaitTokenRecoveryPause, "tcAwaitRecovery pause 1 sec");
    classMutex.acquire();
    // Recovery may have begun during the pause, when the mutex was free, so the state is read
    // again.
    if (tcRecoveryState == tcRecovering) classCond.wait(WaitTokenRecovery, "Token domain recovery");
  }
  __atomic_store_n(&owner, tmCurrentThread(), __ATOMIC_RELAXED);
  tcLockNest = nest;
  return E_OK;
}

Token* TokenClass::tcGetToken(TokenID_t* id) {
  tmSetTokenTypes(id);
  Token* t = nullptr;
  if (id->majType == 1) {
    Errno err = E_OK;
    auto* s = new SuperToken(id, &err);
    // The SuperToken constructor reports failure through err, so an object that was allocated but
    // not fully set up is deleted here.
    if (s != nullptr && err != E_OK) {
      delete s;
      s = nullptr;
    }
    t = s;
  } else if (void* p = tokenAlloc(sizeof(Token))) {
    t = new (p) Token(id, id->tokType);
  }
  if (t == nullptr) return nullptr;
  // Counted under the class lock, read by dumps without it.
  __atomic_add_fetch(&nTokens, 1, __ATOMIC_RELAXED);
  t->tHash(hashTable);
  t->tHold();
  return t;
}

Token* TokenClass::tcFindToken(TokenID_t* id) {
  Token* t = hashTable != nullptr ? hashTable->thtLocate(id) : nullptr;
  if (t != nullptr) t->tHold();
  return t;
}

ClusterConfiguration* TokenClass::getClusterCfgP() const { return clusterOf(sg); }

int16_t TokenClass::getnodeid() { return static_cast<int16_t>(myNodeAddr.get().nodeNumber()); }

int16_t TokenClass::addr2NodeId(NodeAddr a) {
  NodeDirectory* cc = clusterOf(sg);
  const int n = a.nodeNumber();
  if (a.isSpecial() || n >= TmMaxNodes || cc == nullptr || cc->addr2NodeInfo(a) == nullptr)
    return -1;
  return static_cast<int16_t>(n);
}

// Puts the cluster index in the top byte and the id in the low 16 bits: index 2 and id 5 give
// 0x02000005. Without a cluster or with a negative index, 0 is used. Unlike addr2NodeId, it does
// not check that the node is configured.
NodeAddr TokenClass::id2NodeAddr(int16_t id) {
  NodeDirectory* cc = clusterOf(sg);
  const int ci = cc != nullptr && cc->clusterIndex >= 0 ? cc->clusterIndex : 0;
  return NodeAddr((static_cast<uint32_t>(ci) << 24) | static_cast<uint16_t>(id));
}

TokenClass* Domain2TClass(const DiskUID& id) {
  if (TokenClassTable == nullptr) return nullptr;
  const int used = __atomic_load_n(&TokenClassTableUsed, __ATOMIC_ACQUIRE);
  for (int i = 0; i < used; i++) {
    TcClassSlot& s = TokenClassTable[i];
    TokenClass* tc = __atomic_load_n(&s.tc, __ATOMIC_ACQUIRE);
    if (tc == nullptr || !(tc->domainId == id)) continue;
    // The scan compares ids without the slot lock, so the pointer is checked again under it. On a
    // match the shared hold is kept for the caller.
    s.lock.acquireShared();
    if (s.tc == tc) return tc;
    s.lock.releaseShared();
  }
  return nullptr;
}

// Takes only a domain that Domain2TClass returned; an unregistered record has a null slot.
void Domain2TClassRelease(TokenClass* tc) { tc->slot->lock.releaseShared(); }

// A domain that exists and is not disabled is returned as it is, even while recovering, and its
// server is not changed to the one passed.
TokenClass* AddNewDomain(StripeGroup* sg, NodeAddr server) {
  const int n = server.nodeNumber();
  NodeDirectory* cc = clusterOf(sg);
  if (server.isSpecial() || n >= TmMaxNodes || cc == nullptr || cc->addr2NodeInfo(server) == nullptr)
    return nullptr;
  const int16_t id = static_cast<int16_t>(uint32_t(server) & 0xFFFF);

  if (TokenClass* tc = Domain2TClass(sg->id)) {
    TcClassSlot* s = tc->slot;
    const bool disabled = tc->tcRecoveryState == tcDisabled;
    // This thread's own shared hold would keep the exclusive attempts below from ever succeeding.
    s->lock.releaseShared();
    if (!disabled) return tc;
    while (!s->lock.tryExclusive())
      Thread::delayFor(HiResTime(1, 0), WaitTokenExclusivePause,
                       "AddNewDomain wait for Exclusive lock pause 1 sec");
    tc->tcCleanup();
    const Errno rc = tc->tcInit(id, sg, &multi_req, &multi_rel);
    s->lock.releaseExclusive();
    return rc != E_OK || tc->tcRecoveryState == tcDisabled ? nullptr : tc;
  }

  Errno err = E_OK;
  auto* tc = new TokenClass(id, sg, &multi_req, &multi_rel, &err);
  if (tc == nullptr) return nullptr;
  if (err != E_OK || tc->slot == nullptr) {
    // Not registered: nobody else can reach the record.
    delete tc;
    return nullptr;
  }
  return tc->tcRecoveryState == tcDisabled ? nullptr : tc;
}
