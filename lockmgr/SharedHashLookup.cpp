// Finding, making and holding cached objects, and the tables' lists. Shared
// with the kernel side: there every mutex take may fail with 307 once the
// daemon has gone, and a process without class operations (the kernel side)
// cannot make entries: a lookup that needs one, or the expansion of a
// compacted one, asks the daemon through the lookup hook, and gets 12
// without a hook.

#include <cstring>

#include "classes/basic/LogAssert.h"
#include "lockmgr/LkObj.h"
#include "lockmgr/SharedHashTab.h"

#ifdef _KERNEL
#include "classes/basic/SegmentBase.h"
#include "tasking/segment/Shared.h"
#endif

namespace {

const SharedHashClassOps* classOpsTab[objClassMax];

}  // namespace

Errno (*kShHashLookupHook)(StripeGroup* sg, uint16_t objClass, const ObjKey& key,
                           CacheObj** out) = nullptr;

void SharedHashTab::setClassOps(uint16_t oclass, const SharedHashClassOps* ops) {
  if (oclass < objClassMax) classOpsTab[oclass] = ops;
}

const SharedHashClassOps* SharedHashTab::classOps(int oclass) {
  return oclass >= 0 && oclass < objClassMax ? classOpsTab[oclass] : nullptr;
}

#ifdef _KERNEL
// The daemon keeps one anchor per class in the header of its segment: the
// kernel side reads them there, under the hold of the segment that every
// caller has (the header was checked when the daemon registered it).
SharedHashTab* SharedHashTab::ofClass(int oclass) {
  Shared* s = SharedSegmentBase.load();
  if (s == nullptr || oclass <= 0 || oclass >= objClassMax) return nullptr;
  void* t = __atomic_load_n(&s->SharedHashTables[oclass], __ATOMIC_ACQUIRE);
  return static_cast<SharedHashTab*>(t);
}
#endif

// ---- Buckets and lists (the table's mutex held).

BaseCacheObj* SharedHashTab::findM(const ObjKey& key, BaseCacheObj** prevOut) {
  BaseCacheObj* prev = nullptr;
  for (BaseCacheObj* o = buckets[bucketOf(key)]; o != nullptr; prev = o, o = o->hashNextP) {
    if (o->key == key) {
      if (prevOut != nullptr) *prevOut = prev;
      return o;
    }
  }
  return nullptr;
}

void SharedHashTab::pushBucketM(BaseCacheObj* o) {
  BaseCacheObj** head = &buckets[bucketOf(o->key)];
  o->hashNextP = *head;
  *head = o;
}

void SharedHashTab::unlinkBucketM(BaseCacheObj* o) {
  for (BaseCacheObj** p = &buckets[bucketOf(o->key)]; *p != nullptr; p = &(*p)->hashNextP) {
    if (*p == o) {
      *p = o->hashNextP;
      o->hashNextP = nullptr;
      return;
    }
  }
}

void SharedHashTab::replaceInBucketM(BaseCacheObj* old, BaseCacheObj* now) {
  for (BaseCacheObj** p = &buckets[bucketOf(old->key)]; *p != nullptr; p = &(*p)->hashNextP) {
    if (*p == old) {
      now->hashNextP = old->hashNextP;
      *p = now;
      old->hashNextP = nullptr;
      return;
    }
  }
}

// The head side of a list is its least recently used end.
void SharedHashTab::lruAppendM(BaseCacheObj* o, int list) {
  BaseCacheObj* head = &lruHead[list];
  o->lruPrevP = head->lruPrevP;
  o->lruNextP = head;
  head->lruPrevP->lruNextP = o;
  head->lruPrevP = o;
  o->setList(list);
  // Read without the mutex by the file cleaner's first test.
  __atomic_fetch_add(&lruCount[list], 1, __ATOMIC_RELAXED);
}

void SharedHashTab::lruRemoveM(BaseCacheObj* o) {
  const int list = o->listNo();
  if (list >= LruListCount) return;
  o->lruPrevP->lruNextP = o->lruNextP;
  o->lruNextP->lruPrevP = o->lruPrevP;
  o->lruNextP = o->lruPrevP = nullptr;
  o->setList(LruNone);
  __atomic_fetch_sub(&lruCount[list], 1, __ATOMIC_RELAXED);
}

void SharedHashTab::lruMoveToMRUM(BaseCacheObj* o, int list) {
  lruRemoveM(o);
  lruAppendM(o, list);
}

BaseCacheObj* SharedHashTab::lruRotateM(int list) {
  BaseCacheObj* o = lruHead[list].lruNextP;
  if (o == &lruHead[list]) return nullptr;
  lruMoveToMRUM(o, list);
  return o;
}

// List 4 keeps at most maxDirCompact entries; the oldest move to list 3.
void SharedHashTab::trimDirListM() {
  while (lruCount[LruCompactDirs] > maxDirCompact && lruCount[LruCompactDirs] > 0)
    lruMoveToMRUM(lruHead[LruCompactDirs].lruNextP, LruCompactFiles);
}

void SharedHashTab::makeCompactMRU(BaseCacheObj* entry) {
  const SharedHashClassOps* ops = classOps(objClass);
  const bool dir = ops != nullptr && ops->isDirectory != nullptr && ops->isDirectory(entry);
  lruMoveToMRUM(entry, dir ? LruCompactDirs : LruCompactFiles);
  if (dir) trimDirListM();
}

// A compacted entry off its list and out of use, onto the compacted free list.
void SharedHashTab::freeCompactM(BaseCacheObj* entry) {
  lruRemoveM(entry);
  const SharedHashClassOps* ops = classOps(objClass);
  if (ops != nullptr && ops->releaseCompact != nullptr) ops->releaseCompact(entry);
  memset(&entry->key, 0, sizeof entry->key);
  entry->sgP = nullptr;
  entry->cacheObjFlags = CO_IS_COMPACTED;
  entry->hashNextP = compactFreeHead;
  compactFreeHead = entry;
  nCompactFree++;
}

// Status and effective token of a new or expanded object's lock objects.
void SharedHashTab::initLockObjectsM(CacheObj* o, bool expanding) {
  for (int i = 0; i < o->lkObjCount(); i++) {
    LkObj* lk = o->lkObjAt(i);
    lk->status = lkInvalid;
    lk->effToken = needToken ? lmNL : lmXW;
    if (expanding) {
      if (lk->ctType == otSMBOpen) lk->effToken = 127;
    } else {
      lk->ctSeqNum = needToken ? maxAcqSeqNo : 0;
    }
  }
  if (!expanding)
    for (int i = 0; i < o->brObjCount(); i++) o->brObjAt(i)->ctSeqNum = needToken ? maxAcqSeqNo : 0;
}

// Fills o from the compacted entry and puts it in the entry's place.
Errno SharedHashTab::expandIntoM(BaseCacheObj* compact, CacheObj* o, int flags) {
  initLockObjectsM(o, true);
  const SharedHashClassOps* ops = classOps(objClass);
  const Errno rc = ops != nullptr && ops->expandObject != nullptr
                       ? ops->expandObject(this, compact, o)
                       : E_NOMEM;
  if (rc != E_OK) return rc;
  o->setFlags(CO_COMPACTABLE);
  replaceInBucketM(compact, o);
  nCompacted--;
  freeCompactM(compact);
  if (flags & LO_FOR_REVOKE)
    stats.cRevokes++;
  else
    stats.cExpands++;
  return E_OK;
}

CacheObj* SharedHashTab::holdNamedObject(const BaseCacheObj* o) {
  if (tabMutex.kAcquire() != E_OK) return nullptr;
  if (findM(o->key, nullptr) != o || o->isCompacted()) {
    tabMutex.release();
    return nullptr;
  }
  auto* c = static_cast<CacheObj*>(const_cast<BaseCacheObj*>(o));
  if (c->objMutex.kAcquire() != E_OK) {
    tabMutex.release();
    return nullptr;
  }
  tabMutex.release();
  // Nobody's: its last release is under way, and no request names it.
  const bool held = c->holdCount > 0;
  if (held) c->holdCount++;
  c->objMutex.release();
  return held ? c : nullptr;
}

// ---- Lookup.

Errno SharedHashTab::holdFoundM(CacheObj* o, StripeGroup* sg, int flags, CacheObj** out) {
  if (Errno rc = o->objMutex.kAcquire()) {
    tabMutex.release();
    return rc;
  }
  if (!o->cached && !(flags & LO_CREAT)) {
    o->objMutex.release();
    tabMutex.release();
    return E_NOENT;
  }
  if (!(flags & LO_ACCEPT_COMPACTED)) lruMoveToMRUM(o, 0);
  tabMutex.release();
  LOGASSERT(o->sgP == sg || (sg == nullptr && !(flags & LO_CREAT)));
  o->holdCount++;
  *out = o;
  return E_OK;
}

bool SharedHashTab::takeFreeEntryM(const ObjKey& key, int flags, CacheObj** o, Errno* rc) {
  *rc = E_OK;
  if (freeHead != nullptr) {
    *o = static_cast<CacheObj*>(freeHead);
    freeHead = (*o)->hashNextP;
    (*o)->hashNextP = nullptr;
    nFree--;
    stats.reused++;
    return true;
  }
  // The mutex is given up while the class makes an entry: the chains and
  // the free list may have changed when it is taken again.
  const SharedHashClassOps* ops = classOps(objClass);
  tabMutex.release();
  CacheObj* made = ops != nullptr && ops->new_entry != nullptr ? ops->new_entry(this) : nullptr;
  if ((*rc = tabMutex.kAcquire()) != E_OK) {
    if (made != nullptr) ops->delete_entry(this, made);
    return false;
  }
  if (made == nullptr) {
    if (flags & LO_DROP_COMPACTED) {
      BaseCacheObj* c = findM(key, nullptr);
      if (c != nullptr && c->isCompacted() && c->traverseCount == 0) {
        unlinkBucketM(c);
        nCompacted--;
        freeCompactM(c);
      }
    }
    tabMutex.release();
    *rc = E_NOMEM;
    return false;
  }
  stats.created++;
  if (nFree < maxFree) {
    made->hashNextP = freeHead;
    freeHead = made;
    nFree++;
    stats.putOnFree++;
    return false;
  }
  stats.destroyed++;
  tabMutex.release();
  made->setList(LruNone);
  ops->delete_entry(this, made);
  *rc = tabMutex.kAcquire();
  return false;
}

Errno SharedHashTab::installEntryM(CacheObj* o, const ObjKey& key, StripeGroup* sg,
                                   BaseCacheObj* compact, int flags, CacheObj** out) {
  // An entry off the free list, whose mutex nobody holds.
  if (Errno rc = o->objMutex.kAcquire()) {
    o->hashNextP = freeHead;
    freeHead = o;
    nFree++;
    tabMutex.release();
    return rc;
  }
  o->key = key;
  o->holdCount = 1;
  o->setClass(objClass);
  o->setList(LruNone);
  o->sgP = sg;
  if (compact == nullptr) {
    initLockObjectsM(o, false);
    pushBucketM(o);
    stats.inserts++;
  } else if (Errno rc = expandIntoM(compact, o, flags)) {
    o->objMutex.release();
    o->sgP = nullptr;
    memset(&o->key, 0, sizeof o->key);
    o->holdCount = 0;
    if ((flags & LO_DROP_COMPACTED) && compact->traverseCount == 0) {
      unlinkBucketM(compact);
      nCompacted--;
      freeCompactM(compact);
    }
    stats.destroyed++;
    tabMutex.release();
    const SharedHashClassOps* ops = classOps(objClass);
    if (ops != nullptr && ops->delete_entry != nullptr) ops->delete_entry(this, o);
    return rc;
  }
  nRegular++;
  lruAppendM(o, 0);
  tabMutex.release();
  *out = o;
  return E_OK;
}

Errno SharedHashTab::lookupAndHold(CacheObj** out, const ObjKey& key, StripeGroup* sg, int flags) {
  *out = nullptr;
  if (Errno rc = tabMutex.kAcquire()) return rc;
  for (;;) {
    BaseCacheObj* found = findM(key, nullptr);
    if (found != nullptr && !found->isCompacted())
      return holdFoundM(static_cast<CacheObj*>(found), sg, flags, out);
    if (found != nullptr) {
      if (flags & LO_ACCEPT_COMPACTED) {
        makeCompactMRU(found);
        stats.cHits++;
        const SharedHashClassOps* ops = classOps(objClass);
        if (ops != nullptr && ops->setVfsAccess != nullptr) ops->setVfsAccess(found);
        *out = static_cast<CacheObj*>(found);  // the table's mutex stays held
        return E_OK;
      }
      // A traversal stands on it: expanding would free it under the
      // traversal's feet.
      if (found->traverseCount != 0) {
        if (tabCond.kWait(0, "lookupAndHold waiting for SharedHashTabTraversal") == E_DAEMON_DEATH)
          return E_DAEMON_DEATH;
        continue;
      }
    }
#ifdef _KERNEL
    // A compacted entry is expanded by the class's operations: without
    // them here the daemon expands it, as it makes a missing one.
    const SharedHashClassOps* ops = classOps(objClass);
    const bool daemonExpands = found != nullptr && (ops == nullptr || ops->expandObject == nullptr);
    if ((found == nullptr || daemonExpands) && (flags & LO_NO_DAEMON)) {
      tabMutex.release();
      return E_NEED_DAEMON;
    }
    // Only the daemon makes entries: it returns the object held once.
    if ((freeHead == nullptr || daemonExpands) && kShHashLookupHook != nullptr) {
      tabMutex.release();
      CacheObj* o = nullptr;
      if (Errno rc = kShHashLookupHook(sg, objClass, key, &o)) return rc;
      if (Errno rc = o->objMutex.kAcquire()) return rc;
      *out = o;
      return E_OK;
    }
#else
    if (found == nullptr && !(flags & LO_CREAT)) {
      tabMutex.release();
      return E_NOENT;
    }
#endif
    CacheObj* o = nullptr;
    Errno rc;
    if (takeFreeEntryM(key, flags, &o, &rc)) return installEntryM(o, key, sg, found, flags, out);
    if (rc != E_OK) return rc;
  }
}
