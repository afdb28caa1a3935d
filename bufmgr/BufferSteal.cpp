// Buffer stealing: memory for a new buffer taken from the buffers least
// likely to be needed again. Free buffers first, then those of finished
// prefetch I/O ("done"), then cold, hot or prefetch ones by the pass, and
// between size classes by how often each class's stolen blocks were read
// back soon after (the steal history, KeyHistory.h). A pool helper thread
// starts a new statistics interval every minute.
//
// Every function here runs with the page allocator's mutex held; a steal
// lets it go around its callback, during which the buffer is guarded only
// by its steal-in-progress flag and the owner by the hold taken on it.

#include <cmath>

#include "bufmgr/PageAllocator.h"
#include "classes/basic/LogAssert.h"
#include "lockmgr/CacheObj.h"
#include "tasking/threads/Thread.h"

namespace bufmgr {

StealCallback BufferStealingFunctionsArray[NumStealIndexes] = {};

void setStealCallback(BufferStealFunctionIndex i, StealCallback fn) {
  if (i >= FirstStealableIndex && i < NumStealIndexes) BufferStealingFunctionsArray[i] = fn;
}

namespace {

constexpr int PrimaryNumberSpan = 26;  // numbers of one primary's pieces
constexpr double RebalanceSeconds = 60.0;

Buffer::BufferQueue_t familyOf(int pass) {
  switch (pass % 3) {
    case 0: return Buffer::queueCold;
    case 1: return Buffer::queueHot;
    default: return Buffer::queuePrefetch;
  }
}

// Two pieces of one primary: same region, same group of 26 numbers, and
// adjacent.
bool samePrimary(const cxiMemoryDesc_t* a, const cxiMemoryDesc_t* b) {
  if (a->vindex != b->vindex || (a->bnum - 1) / PrimaryNumberSpan != (b->bnum - 1) / PrimaryNumberSpan)
    return false;
  return uint64_t(a->segOffset) + a->bytes() == b->segOffset ||
         uint64_t(b->segOffset) + b->bytes() == a->segOffset;
}

void BufMgrThreadBody(void* permanent) {
  if (permanent == nullptr) {
    if (PageAllocator* pa = PagePoolP.load()) pa->rebalance(0);
    return;
  }
  double next = RebalanceSeconds;
  for (;;) {
    Thread::delayFor(HiResTime(unsigned(next), 0), 0, "delayed");
    if (PageAllocator* pa = PagePoolP.load()) next = pa->rebalance(0);
  }
}

}  // namespace

Errno PageAllocator::stealBuffer(Buffer* buf, int stealFlags, int pass, unsigned* reaccessed) {
  *reaccessed = 0;
  if (buf->isBeingStolen()) return E_BUSY;
  buf->setBeingStolen(true);
  const BufferStealFunctionIndex idx = buf->getStealIndex();
  Errno rc = E_OK;
  uint16_t seq = 0;
  if (idx < FirstStealableIndex) {
    rc = E_BUSY;
  } else if (buf->owner != nullptr) {
    CacheObj* o = buf->owner;
    const bool hold = idx != StealIScanBuffer;
    if (hold) {
      o->objMutex.acquire();
      o->cacheObjHoldM();
      o->objMutex.release();
    }
    mutex.release();
    StealCallback fn = BufferStealingFunctionsArray[idx];
    rc = fn != nullptr ? fn(buf, o, stealFlags, pass, &seq) : E_BUSY;
    if (hold) {
      o->objMutex.acquire();
      o->cacheObjReleM();
    }
    mutex.acquire();
    // An owner that let go meanwhile leaves the buffer to the stealer.
    if (buf->useCount == 0) rc = E_OK;
    if (rc == E_OK) buf->owner = nullptr;
  }
  buf->setBeingStolen(false);
  if (rc != E_OK) {
    if (seq != 0) {
      updateReaccessStats(buf->getSizeClass(), seq);
      *reaccessed = 1;
    }
    return rc;
  }
  if (buf->getQueue() != Buffer::queueNone) dequeueLeastRecent(buf);
  if (buf->key != 0) {
    const int c = buf->getSizeClass();
    const uint16_t s = reaccessSeq[c];
    reaccessSeq[c] = uint16_t(s + 1);
    if (historyP != nullptr) historyP->insert(buf->key, s);
  }
  if (isDataOrMetadata(buf->getType())) numDataBuffers--;
  resetHeaderForReuseM(buf);
  return E_OK;
}

void PageAllocator::moveToHotM(Buffer* buf) {
  dequeueLeastRecent(buf);
  enqueueMostRecentMax(buf, Buffer::queueHot);
}

Buffer* PageAllocator::runSizeQueueSteal(DLink_t* list, Buffer::BufferQueue_t q, int stealFlags,
                                         int pass) {
  DLink_t* l = list->prev;
  while (l != list) {
    Buffer* b = bufferOfClassLink(l);
    unsigned reaccessed = 0;
    if (stealBuffer(b, stealFlags, pass, &reaccessed) == E_OK) return b;
    // A refused buffer keeps its place: the walk goes on from there.
    l = b->classLink.prev;
    if (reaccessed) moveToHotM(b);
    // Moves of the hot queue's bound may have taken the next buffer to
    // another list: the walk ends there.
    if (l != list && bufferOfClassLink(l)->getQueue() != q) break;
  }
  return nullptr;
}

// A buffer of class s for the engine's loop: from its free list, else
// stolen from its done list, else from the pass's queue.
Buffer* PageAllocator::takeOfClassM(int s, int family, int stealFlags, int pass) {
  if (Buffer* b = dequeueLeastRecent(s, Buffer::queueFree)) return b;
  if (!done[s].isEmpty())
    if (Buffer* b = runSizeQueueSteal(&done[s], Buffer::queueDone, stealFlags, pass)) return b;
  const auto fam = Buffer::BufferQueue_t(family);
  DLink_t* l = classList(fam, s);
  if (l != nullptr && !l->isEmpty()) return runSizeQueueSteal(l, fam, stealFlags, pass);
  return nullptr;
}

Buffer* PageAllocator::stealEngine(int stealFlags, int size, unsigned noSteal, int pass) {
  int c = sizeClassOf(size);
  if (c >= NumSizeClasses) return nullptr;
  int want = classBytes(c);
  const int c0 = c;
  Buffer* b = nullptr;
  cxiMemoryDesc_t* d = nullptr;
  bool fromNoSteal = false;
  const Buffer::BufferQueue_t fam = familyOf(pass);
  DLink_t* const famLists = classList(fam, 0);  // the family's lists, by class

  if (noSteal) {
    d = getInactiveDesc(c, 1);
    if (d != nullptr) {
      fromNoSteal = true;
      goto finish;
    }
    // A whole primary, to be cut on the no-steal lists.
    c = PrimaryDescAllocIndex;
    want = PrimaryDescAllocBytes;
  }
  {
    const int32_t* order = currentStats.order;
    const double* ratio = currentStats.ratio;
    const bool top = order[0] == c || ratio[c] == ratio[order[0]];
    if (!freeQ[c].isEmpty()) {
      b = dequeueLeastRecent(c, Buffer::queueFree);
      goto finish;
    }
    if (top) {
      d = getInactiveDesc(c, 0);
      if (d != nullptr) goto finish;
    } else {
      if (!done[c].isEmpty()) b = runSizeQueueSteal(&done[c], Buffer::queueDone, stealFlags, pass);
      DLink_t* own = &famLists[c];
      if (b == nullptr && !own->isEmpty()) b = runSizeQueueSteal(own, fam, stealFlags, pass);
      if (b != nullptr) goto finish;
    }
    for (int k = NumSizeClasses - 1; k >= 0; k--) {
      const int s = order[k];
      if (freeQ[s].isEmpty() && done[s].isEmpty() && famLists[s].isEmpty()) continue;
      Buffer* x = takeOfClassM(s, fam, stealFlags, pass);
      while (x != nullptr) {
        const int len = x->memLen();
        if (len == want) {
          b = x;
          goto finish;
        }
        if (len > want) {
          putInactiveDesc(unassignBufferHeader(x), 0);
          d = getInactiveDesc(c, 0);
          goto finish;
        }
        // Too small: its buddies are taken from their owners and joined.
        enqueueLeastRecent(x, Buffer::queueFree);
        if (cxiMemoryDesc_t* j = stealAndJoin(x->descP, stealFlags, want, pass, 1))
          putInactiveDesc(j, 0);
        d = getInactiveDesc(c, 0);
        if (d != nullptr) goto finish;
        x = pass > 0 ? takeOfClassM(s, fam, stealFlags, pass) : nullptr;
      }
    }
    d = getInactiveDesc(c, 0);
  }

finish:
  if (noSteal && c != c0) {
    if (b != nullptr) {
      d = unassignBufferHeader(b);
      b = nullptr;
    }
    if (d != nullptr) {
      putInactiveDesc(d, 1);
      d = getInactiveDesc(c0, 1);
      fromNoSteal = true;
    }
  }
  if (b != nullptr) {
    b->ioBuf.dataLen = size;
    return b;
  }
  if (d == nullptr) return nullptr;
  Buffer* nb = newBufferHeader(size, d->sizeClass(), Buffer::memPinned, Buffer::areaPagePool, d);
  if (nb == nullptr) putInactiveDesc(d, fromNoSteal);
  return nb;
}

cxiMemoryDesc_t* PageAllocator::stealAndJoin(cxiMemoryDesc_t* d, int stealFlags, int wantBytes,
                                             int pass, unsigned top) {
  bool failed = false;
  return stealAndJoinM(d, stealFlags, wantBytes, pass, top, &failed);
}

// What it has joined so far (possibly nothing) when it fails; the caller
// makes that inactive.
cxiMemoryDesc_t* PageAllocator::stealAndJoinM(cxiMemoryDesc_t* d, int stealFlags, int want,
                                              int pass, unsigned top, bool* failed) {
  cxiMemoryDesc_t* joined = nullptr;
  cxiMemoryDesc_t* x = d;
  bool built = false;  // x came from a nested call, off every list already
  *failed = false;
  for (;;) {
    if (Buffer* owner = x->owner) {
      const Buffer::BufferQueue_t q = owner->getQueue();
      if (q == Buffer::queueNone) {
        *failed = true;
        return joined;
      }
      if (q == Buffer::queueFree) {
        dequeueLeastRecent(owner);
      } else {
        unsigned reaccessed = 0;
        if (stealBuffer(owner, stealFlags, pass, &reaccessed) != E_OK) {
          if (reaccessed) moveToHotM(owner);
          *failed = true;
          return joined;
        }
      }
      unassignBufferHeader(owner);
    } else if (!built) {
      if (!x->listLink.onList()) {
        *failed = true;  // held by another operation
        return joined;
      }
      x->listLink.remove();
    }
    built = false;
    joined = joined != nullptr ? joinDesc(joined, x) : x;
    if (joined->bytes() >= want) return joined;
    cxiMemoryDesc_t* n = nextSibling(joined);
    cxiMemoryDesc_t* p = prevSibling(joined);
    if (n != nullptr && isBuddy(joined, n)) {
      x = n;
      continue;
    }
    if (p != nullptr && isBuddy(joined, p)) {
      x = p;
      continue;
    }
    if (!top) return joined;
    // A smaller neighbour of the same primary is built up to this size
    // first; when it becomes the buddy, it is joined.
    bool goOn = false;
    for (cxiMemoryDesc_t* side : {p, n}) {
      if (side == nullptr || !samePrimary(side, joined) || side->bytes() >= joined->bytes()) continue;
      bool nestedFailed = false;
      cxiMemoryDesc_t* b = stealAndJoinM(side, stealFlags, joined->bytes(), pass, 0, &nestedFailed);
      if (nestedFailed) {
        if (b != nullptr) putInactiveDesc(b, 0);
        return joined;
      }
      if (b != nullptr && isBuddy(joined, b)) {
        x = b;
        built = true;
        goOn = true;
        break;
      }
      if (b != nullptr) putInactiveDesc(b, 0);
    }
    if (!goOn) return joined;
  }
}

void PageAllocator::updateReaccessStats(int c, uint16_t stolenSequence) {
  if (c < 0 || c >= NumSizeClasses) return;
  ReaccessStats& r = currentStats;
  const uint16_t now = reaccessSeq[c];
  r.number[c] += 1;
  r.total[c] += uint32_t(now) - stolenSequence + (now < stolenSequence ? 65535u : 0u);
  r.average[c] = r.total[c] / r.number[c];
  r.ratio[c] = r.average[c] != 0 ? double(r.number[c]) / r.average[c] : INFINITY;
  sortOneIndex(NumSizeClasses, c, r.order, r.ratio);
}

void ReaccessStats::clear(bool withOrder) {
  for (int c = 0; c < NumSizeClasses; c++) {
    number[c] = 0;
    total[c] = 0;
    average[c] = 0;
    ratio[c] = 0;
    if (withOrder) order[c] = c;
  }
}

bool ReaccessStats::anyReaccess() const {
  for (uint32_t n : number)
    if (n != 0) return true;
  return false;
}

void PageAllocator::resetReaccessStats(unsigned init) {
  if (init) {
    currentStats.clear(true);
    currentStats.interval = 0;
    previousStats.clear(true);
    previousStats.interval = 0;
    return;
  }
  if (currentStats.anyReaccess()) previousStats = currentStats;
  currentStats.clear(false);
  currentStats.interval = currentStats.interval + 1 < 0 ? 0 : currentStats.interval + 1;
}

void sortOneIndex(int n, int changed, int32_t* order, const double* ratio) {
  int carry = changed;
  bool moved = false;
  for (int i = 0; i < n; i++) {
    if (order[i] == changed) {
      order[i] = carry;
      break;
    }
    if (ratio[order[i]] < ratio[carry]) {
      const int displaced = order[i];
      order[i] = carry;
      carry = displaced;
      moved = true;
    }
  }
  if (moved) return;
  carry = changed;
  for (int i = n - 1; i >= 0; i--) {
    if (order[i] == changed) {
      order[i] = carry;
      break;
    }
    if (ratio[order[i]] > ratio[carry]) {
      const int displaced = order[i];
      order[i] = carry;
      carry = displaced;
    }
  }
}

double PageAllocator::rebalance(double) {
  mutex.acquire();
  resetReaccessStats(0);
  mutex.release();
  return RebalanceSeconds;
}

void PageAllocator::newHelperThread(unsigned permanent) {
  if (!permanent) {
    newThread(ThNameBufferPoolAdjustment, BufMgrThreadBody, nullptr, ThPoolNone);
    return;
  }
  Thread* threadP = newThread(ThNameBufferPoolHelper, BufMgrThreadBody, this, ThPoolNone);
  LOGASSERT(threadP != NULL);
  mutex.acquire();
  helperThread = threadP;
  mutex.release();
}

}  // namespace bufmgr
