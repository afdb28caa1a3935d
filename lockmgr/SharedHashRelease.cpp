// The last hold of a cached object: its tokens given back (or kept in a
// compacted entry), the object destroyed or recycled; the limits on
// compacted entries and their eviction. The daemon's alone: the kernel side
// hands its last holds to the daemon.

#include <cstring>

#include "classes/basic/EnumNames.h"
#include "classes/basic/LogAssert.h"
#include "lockmgr/LkObj.h"
#include "lockmgr/SharedHashTab.h"

namespace {

bool fsInNormalUse(StripeGroup* sg) {
  return cacheFsCalls.inNormalUse == nullptr || cacheFsCalls.inNormalUse(sg);
}

// The fcntl range object of o's class, if the class has one.
BrObj* fcntlObj(CacheObj* o) {
  return ObjTypeClassTab[otFcntl] == o->objClass() ? o->brObjP(otFcntl) : nullptr;
}

// The file system still uses the object: give its tokens back to the
// server. The token calls may release the object's mutex meanwhile;
// lsAcqPend keeps other lockers away until they are done.
void giveTokensBackM(CacheObj* o) {
  for (int i = 0; i < o->lkObjCount(); i++) {
    LkObj* lk = o->lkObjAt(i);
    lk->status = lkInvalid;
    lk->lock_state |= lsAcqPend;
    lk->effToken = lmNL;
  }
  LkObj* first = o->lkObjCount() > 0 ? o->lkObjAt(0) : nullptr;
  if (first != nullptr && o->objClass() == ocFile) {
    if (tokenClientCalls.ctReleaseTokens != nullptr)
      tokenClientCalls.ctReleaseTokens(first, o, ReleaseAllKind, 1);
    BrObj* fc = fcntlObj(o);
    if (o->holdCount == 1 && fc != nullptr &&
        (fc->crtHasRanges() || (o->cacheObjFlags & CO_FCNTL_HELD))) {
      if (tokenClientCalls.crtGiveUp != nullptr) tokenClientCalls.crtGiveUp(fc, o, zero2infinity);
      o->clearFlags(CO_FCNTL_HELD);
    }
  } else if (first != nullptr && tokenClientCalls.ctAcquire != nullptr) {
    LockModeEnum got = lmNL;
    tokenClientCalls.ctAcquire(first, o, lmNL, &got, CTM_A_EXACT, nullptr);
  }
  for (int i = 0; i < o->lkObjCount(); i++) o->lkObjAt(i)->lock_state &= ~lsAcqPend;
  // Another thread took a hold while the mutex was released.
  if (o->holdCount > 1)
    for (int i = 0; i < o->lkObjCount(); i++) o->lkObjAt(i)->LockWakeup();
}

// The file system is going away: the tokens are forgotten, nothing is sent.
void dropTokensLocallyM(CacheObj* o) {
  o->clearFlags(CO_COMPACTABLE);
  for (int i = 0; i < o->lkObjCount(); i++) {
    LkObj* lk = o->lkObjAt(i);
    lk->status = lkInvalid;
    lk->effToken = lmNL;
    lk->ctSetMode(lmNL);
  }
  for (int i = 0; i < o->brObjCount(); i++)
    if (tokenClientCalls.crtCleanup != nullptr) tokenClientCalls.crtCleanup(o->brObjAt(i));
  o->clearFlags(CO_FCNTL_HELD | CO_BR_HELD);
}

}  // namespace

bool CacheObj::dropHoldM(const SharedHashTab* t) {
  if (t->maxCompact == 0) clearFlags(CO_COMPACTABLE);
  LOGASSERT(!cached);
  if (hasTokens()) {
    if (!fsInNormalUse(sgP))
      dropTokensLocallyM(this);
    else if (!(cacheObjFlags & CO_COMPACTABLE))
      giveTokensBackM(this);
  }
  if (--holdCount != 0) {
    objMutex.release();
    return false;
  }
  return true;
}

bool CacheObj::unhashM(SharedHashTab* t) {
  // Under the table's mutex again, the object's taken second. The bucket
  // is known before the object's mutex goes: another thread may find the
  // object meanwhile and destroy it at its own last release.
  const uint32_t bucket = t->bucketOf(key);
  objMutex.release();
  t->tabMutex.acquire();
  for (;;) {
    BaseCacheObj* f = t->buckets[bucket];
    while (f != nullptr && f != this) f = f->hashNextP;
    if (f == nullptr) {
      t->tabMutex.release();
      return false;
    }
    objMutex.acquire();
    if (holdCount != 0) {
      objMutex.release();
      t->tabMutex.release();
      return false;
    }
    if (traverseCount == 0) break;
    objMutex.release();
    while (traverseCount != 0)
      t->tabCond.wait(WaitShtTraversal, "releaseLastHold waiting for SharedHashTabTraversal");
  }
  t->unlinkBucketM(this);
  t->nRegular--;
  t->stats.removes++;
  return true;
}

bool CacheObj::compactM(SharedHashTab* t, const SharedHashClassOps* ops) {
  BaseCacheObj* entry = t->compactFreeHead;
  if (entry != nullptr) {
    t->compactFreeHead = entry->hashNextP;
    t->nCompactFree--;
  } else if (ops != nullptr && ops->new_compact != nullptr) {
    entry = ops->new_compact(t);
  } else {
    logAssertFailed(2, __FILE__, __LINE__, 0, 0, 0, nullptr, "SharedHashTab::new_compact called");
  }
  if (entry == nullptr) {
    // No entry: the object goes back and is released with its tokens.
    t->pushBucketM(this);
    t->nRegular++;
    t->tabMutex.release();
    clearFlags(CO_COMPACTABLE);
    holdCount++;
    return false;
  }
  entry->key = key;
  entry->sgP = sgP;
  entry->cacheObjFlags = CO_IS_COMPACTED;
  entry->traverseCount = 0;
  entry->holdCount = 0;
  __atomic_store_n(&entry->listAndClass, static_cast<uint8_t>((t->objClass << 4) | LruNone), __ATOMIC_RELAXED);
  if (ops == nullptr || ops->compactObject == nullptr)
    logAssertFailed(2, __FILE__, __LINE__, 0, 0, 0, nullptr, "SharedHashTab::compactObject called");
  ops->compactObject(t, this, entry);
  t->pushBucketM(entry);
  t->nCompacted++;
  t->makeCompactMRU(entry);
  t->stats.cInserts++;
  return true;
}

void CacheObj::clearM(SharedHashTab* t, const SharedHashClassOps* ops) {
  t->lruRemoveM(this);
  cacheObjFlags = 0;
  if (ops != nullptr && ops->destroyExtras != nullptr) ops->destroyExtras(this, 0);
  sgP = nullptr;
  for (int i = 0; i < lkObjCount(); i++) {
    LkObj* lk = lkObjAt(i);
    lk->lock_flags &= ~lfWidenHint;
    if (t->needToken) {
      if (lk->ctSeqNum > t->maxAcqSeqNo) t->maxAcqSeqNo = lk->ctSeqNum;
      lk->ctClear();
    }
  }
  for (int i = 0; i < brObjCount(); i++) {
    BrObj* br = brObjAt(i);
    if (t->needToken && br->ctSeqNum > t->maxAcqSeqNo) t->maxAcqSeqNo = br->ctSeqNum;
    if (tokenClientCalls.crtCleanup != nullptr) tokenClientCalls.crtCleanup(br);
  }
}

bool CacheObj::stealCompactedM(SharedHashTab* t, const SharedHashClassOps* ops, StripeGroup* sg) {
  if (sg == nullptr || !fsInNormalUse(sg) || t->nCompacted <= t->maxCompact || ops == nullptr ||
      ops->invalidateVFSReference == nullptr || ops->expandObject == nullptr)
    return false;
  const int maxTries = static_cast<int>(t->nCompacted * 0.01);
  int tries = 0;
  while (t->nCompacted > t->maxCompact && t->lruCount[LruCompactFiles] > 0) {
    BaseCacheObj* e = t->lruHead[LruCompactFiles].lruNextP;
    if (e->traverseCount != 0) return false;
    if (ops->invalidateVFSReference(e, VFS_REF_STEAL) == E_BUSY) {
      t->makeCompactMRU(e);
      if (++tries > maxTries) return false;
      continue;
    }
    key = e->key;
    sgP = e->sgP;
    t->initLockObjectsM(this, true);
    if (ops->expandObject(t, e, this) != E_OK) {
      sgP = nullptr;
      return false;
    }
    holdCount = 1;
    t->replaceInBucketM(e, this);
    t->nCompacted--;
    t->freeCompactM(e);
    t->nRegular++;
    t->lruAppendM(this, 0);
    t->stats.cSteals++;
    t->tabMutex.release();
    return true;
  }
  return false;
}

void CacheObj::freeM(SharedHashTab* t, const SharedHashClassOps* ops) {
  if (ops != nullptr && ops->destroyExtras != nullptr) ops->destroyExtras(this, 1);
  memset(&key, 0, sizeof key);
  setList(LruNone);
  if (t->nFree < t->maxFree) {
    hashNextP = t->freeHead;
    t->freeHead = this;
    t->nFree++;
    t->stats.putOnFree++;
    objMutex.release();
    t->tabMutex.release();
    return;
  }
  t->stats.destroyed++;
  objMutex.release();
  t->tabMutex.release();
  if (ops != nullptr && ops->delete_entry != nullptr) ops->delete_entry(t, this);
}

void CacheObj::releaseLastHold() {
  SharedHashTab* t = table();
  const SharedHashClassOps* ops = SharedHashTab::classOps(objClass());
  for (;;) {
    if (!dropHoldM(t) || !unhashM(t)) return;
    if ((cacheObjFlags & CO_COMPACTABLE) && (hasTokens() || !tokensBetweenNodes()) &&
        !compactM(t, ops))
      continue;
    StripeGroup* sg = sgP;
    clearM(t, ops);
    // A stolen entry's object is released again in its place.
    if (stealCompactedM(t, ops, sg)) continue;
    freeM(t, ops);
    return;
  }
}

// ---- Compacted entries beyond their limits.

bool SharedHashTab::evictCompactedM(BaseCacheObj* entry) {
  const ObjKey key = entry->key;
  StripeGroup* sg = entry->sgP;
  tabMutex.release();
  CacheObj* o = nullptr;
  const Errno rc = lookupAndHold(&o, key, sg, LO_DROP_COMPACTED);
  if (rc == E_OK) {
    o->clearFlags(CO_COMPACTABLE);
    o->cacheObjReleM();
  }
  tabMutex.acquire();
  if (rc == E_OK) stats.cExpands--;
  return rc == E_OK;
}

void SharedHashTab::setMaxCompact(int n) {
  ThMutexHolder h(&tabMutex);
  maxCompact = n;
  maxDirCompact = static_cast<int32_t>(statCacheDirPct() / 100.0 * n);
  trimDirListM();
  // An entry whose eviction fails (its lookup finds it in use) ends the pass.
  while (nCompacted > maxCompact && lruCount[LruCompactFiles] > 0) {
    BaseCacheObj* e = lruHead[LruCompactFiles].lruNextP;
    const int before = nCompacted;
    if (!evictCompactedM(e) && nCompacted >= before) break;
  }
}

void SharedHashTab::removeOldCompacted(int cutoff) {
  const SharedHashClassOps* ops = classOps(objClass);
  if (ops == nullptr || ops->lastAccess == nullptr) return;
  ThMutexHolder h(&tabMutex);
  if (agingInProgress) return;
  agingInProgress = 1;
  for (int list : {LruCompactFiles, LruCompactDirs}) {
    while (lruCount[list] > 0) {
      BaseCacheObj* e = lruHead[list].lruNextP;
      if (e->objClass() != ocFile || ops->lastAccess(e) >= cutoff) break;
      const int before = nCompacted;
      if (!evictCompactedM(e) && nCompacted >= before) break;
    }
  }
  agingInProgress = 0;
}

void SharedHashTab::removeAllCompacted(StripeGroup* sg, int snapId, unsigned invalidate) {
  const SharedHashClassOps* ops = classOps(objClass);
  ThMutexHolder h(&tabMutex);
  for (int b = 0; b < nBuckets; b++) {
    // An entry that cannot be evicted is left; the bucket is searched again
    // after every eviction, since the chain may change meanwhile.
    int failures = 0;
    for (BaseCacheObj* e = buckets[b]; e != nullptr;) {
      const bool mine = e->isCompacted() && e->sgP == sg &&
                        (snapId == -1 || e->key.w[3] == static_cast<uint32_t>(snapId));
      if (!mine) {
        e = e->hashNextP;
        continue;
      }
      if (invalidate && ops != nullptr && ops->invalidateVFSReference != nullptr)
        ops->invalidateVFSReference(e, 0);
      if (!evictCompactedM(e) && ++failures > 2) break;
      e = buckets[b];
    }
  }
}

int SharedHashTab::hasCompacted(StripeGroup* sg) {
  ThMutexHolder h(&tabMutex);
  for (int b = 0; b < nBuckets; b++)
    for (BaseCacheObj* e = buckets[b]; e != nullptr; e = e->hashNextP)
      if (e->isCompacted() && e->sgP == sg) return 1;
  return 0;
}

Errno SharedHashTab::verifyAllGone(StripeGroup* sg) {
  ThMutexHolder h(&tabMutex);
  int left = 0;
  for (int b = 0; b < nBuckets; b++) {
    for (BaseCacheObj* e = buckets[b]; e != nullptr; e = e->hashNextP) {
      if (e->sgP != sg) continue;
      left++;
      if (e->isCompacted() || !e->cached) continue;
      const CacheObj* o = static_cast<const CacheObj*>(e);
      const ObjKey& k = e->key;
      logAssertFailed(2, __FILE__, __LINE__, 0, 0, 0,
                      logAssertData("verifyAllGone failed: sgP 0x%08lX, obj_class %s, key "
                                    "%08X:%08X:%08X:%08X, cacheObjFlags 0x%X, tokenCount %d "
                                    "cached %d",
                                    reinterpret_cast<unsigned long>(sg),
                                    objClassName(e->objClass()), k.w[0], k.w[1], k.w[2], k.w[3],
                                    e->cacheObjFlags.load(), o->countTokens(), e->cached),
                      "verifyAllGone");
    }
  }
  return left == 0 ? E_OK : E_BUSY;
}
