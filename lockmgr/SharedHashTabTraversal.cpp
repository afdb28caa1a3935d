/*
 * Visits tokens in order of class, bucket, chain entry and token type, and keeps that position
 * between calls. Each call of nextTokenP takes the table's mutex, gives up the previous entry's
 * traverse count and counts the entry it returns before it releases the mutex. A compacted entry
 * is either freed on the way or expanded into the caller's buffer.
 */
#include "lockmgr/SharedHashTabTraversal.h"

#include "lockmgr/LkObj.h"
#include "lockmgr/SharedHashTab.h"

namespace {

TokenClass* domainOf(const BaseCacheObj* o) {
  return cacheFsCalls.tokenDomain != nullptr && o->sgP != nullptr ? cacheFsCalls.tokenDomain(o->sgP)
                                                                  : nullptr;
}

ClientToken* tokenOf(CacheObj* o, uint16_t type) {
  return ObjTypeIsBRTab[type] ? static_cast<ClientToken*>(o->brObjP(type))
                              : static_cast<ClientToken*>(o->lkObjP(type));
}

}  // namespace

// Broadcasts because tabCond serves the whole table, so its waiters may be waiting for different
// objects. curTable_ must still be the table of curObj_.
void SharedHashTabTraversal::leaveM() {
  if (curObj_ == nullptr) return;
  if (--curObj_->traverseCount == 0) curTable_->tabCond.broadcast(E_OK);
  curObj_ = nullptr;
}

// A walk given up midway still holds a traverse count, and a release waiting for it would never be
// woken.
SharedHashTabTraversal::~SharedHashTabTraversal() {
  if (curObj_ == nullptr) return;
  ThMutexHolder h(&curTable_->tabMutex);
  leaveM();
}

Errno SharedHashTabTraversal::nextTokenP(CacheObj** obj, ClientToken** token,
                                         uint64_t* rangeCursor, CacheObj* expandBuffer) {
  *obj = nullptr;
  *token = nullptr;
  for (;;) {
    if (curTable_ == nullptr) {
      // Classes start at 1, since curClass_ is raised before its first use. Parking it at
      // objClassMax makes later calls return E_NOENT too.
      if (curClass_ + 1 >= objClassMax) {
        curClass_ = objClassMax;
        return E_NOENT;
      }
      curClass_++;
      curTable_ = SharedHashTab::ofClass(curClass_);
      curBucket_ = -1;
      curType_ = 0;
      continue;
    }
    SharedHashTab* t = curTable_;
    t->tabMutex.acquire();
    // Its traverse count kept it in its chain until now.
    BaseCacheObj* o = curObj_;
    leaveM();
    for (;;) {
      if (o == nullptr) {
        if (++curBucket_ >= t->nBuckets) break;
        o = t->buckets[curBucket_];
        curType_ = 0;
        continue;
      }
      if (domainOf(o) != tc_) {
        o = o->hashNextP;
        curType_ = 0;
        continue;
      }
      // With a range cursor left at 0 the walk goes on to the next type of the object's class.
      // curType_ 0 means a new entry, whose search starts at type 1.
      const bool stay = curType_ != 0 && ObjTypeIsBRTab[curType_] && *rangeCursor != 0;
      if (!stay) {
        do curType_++;
        while (curType_ < objTypeMax && ObjTypeClassTab[curType_] != o->objClass());
        *rangeCursor = 0;
      }
      if (curType_ >= objTypeMax) {
        o = o->hashNextP;
        curType_ = 0;
        continue;
      }
      if (!o->isCompacted()) {
        CacheObj* c = static_cast<CacheObj*>(o);
        *obj = c;
        *token = tokenOf(c, curType_);
        o->traverseCount++;
        curObj_ = o;
        t->tabMutex.release();
        return E_OK;
      }

      // A compacted entry: gone when the kernel lets go of it, else expanded
      // into the caller's buffer.
      const SharedHashClassOps* ops = SharedHashTab::classOps(curClass_);
      // A class without this operation counts as busy, so its entry is kept.
      const Errno busy = ops != nullptr && ops->invalidateVFSReference != nullptr
                             ? ops->invalidateVFSReference(o, VFS_REF_STEAL)
                             : E_BUSY;
      // This walk's own count is already gone, so a count left here belongs to another walk that
      // stands on the entry.
      if (busy != E_BUSY && o->traverseCount == 0) {
        BaseCacheObj* next = o->hashNextP;
        t->unlinkBucketM(o);
        t->nCompacted--;
        t->freeCompactM(o);
        o = next;
        curType_ = 0;
        continue;
      }
      if (expandBuffer == nullptr) {
        t->tabMutex.release();
        return E_NOMEM;
      }
      expandBuffer->key = o->key;
      expandBuffer->sgP = o->sgP;
      t->initLockObjectsM(expandBuffer, true);
      const Errno rc = ops != nullptr && ops->expandObject != nullptr
                           ? ops->expandObject(t, o, expandBuffer)
                           : E_NOMEM;
      if (rc != E_OK) {
        // Read before the mutex goes, as no traverse count holds the entry here.
        StripeGroup* sg = o->sgP;
        t->tabMutex.release();
        if (cacheFsCalls.panic != nullptr && sg != nullptr) cacheFsCalls.panic(sg, rc);
        return E_PANIC;
      }
      expandBuffer->clearFlags(CO_FCNTL_HELD | CO_BR_HELD);
      *obj = expandBuffer;
      *token = tokenOf(expandBuffer, curType_);
      // The count goes on the chained entry, not on the buffer, because the next call continues
      // from the entry.
      o->traverseCount++;
      curObj_ = o;
      t->tabMutex.release();
      return E_OK;
    }
    t->tabMutex.release();
    curTable_ = nullptr;
  }
}
