// The buffer queues: every page-pool buffer on one LRU queue of the page
// allocator, the bounded hot and prefetch queues, and the queue changes an
// owner asks for. Shared with the kernel side, which runs these on the same
// objects; the mutex is taken in the form its build allows.

#include "bufmgr/PageAllocator.h"
#include "classes/basic/LogAssert.h"

namespace bufmgr {

std::atomic<PageAllocator*> PagePoolP{nullptr};

Errno PageAllocator::lockM() { return mutex.kAcquire(); }

Buffer* PageAllocator::dequeueLeastRecent(int c, Buffer::BufferQueue_t q) {
  LOGASSERT(queueListed(q) && q != Buffer::queueNoSteal);
  DLink_t* l = classList(q, c);
  if (l == nullptr || l->isEmpty()) return nullptr;
  Buffer* b = bufferOfClassLink(l->prev);
  dequeueLeastRecent(b);
  return b;
}

void PageAllocator::requeueMostRecent(Buffer* buf) {
  const Buffer::BufferQueue_t q = buf->getQueue();
  LOGASSERT(queueListed(q));
  if (DLink_t* l = classList(q, buf->getSizeClass()); l != nullptr && l->next != &buf->classLink) {
    buf->classLink.remove();
    buf->classLink.pushHead(l);
  }
  if (DLink_t* g = globalList(q); g != nullptr && g->next != &buf->globalLink) {
    buf->globalLink.remove();
    buf->globalLink.pushHead(g);
  }
}


// The least-recent hot buffers go to cold until the bound holds; the key of
// every one looked at leaves the history, since it was read again.
void PageAllocator::demoteHotM() {
  DLink_t* l = hotList.prev;
  while (l != &hotList && curHotListPages > maxHotListPages) {
    Buffer* b = bufferOfGlobalLink(l);
    l = l->prev;
    forgetKeyM(b);
    if (b->isBeingStolen()) continue;
    dequeueLeastRecent(b);
    enqueueMostRecent(b, Buffer::queueCold);
  }
}

// The least-recent prefetch buffers go to the least-recent end of cold
// until the bound holds.
void PageAllocator::demotePrefetchM() {
  DLink_t* l = prefetchList.prev;
  while (l != &prefetchList && curPrefetchPages > maxPrefetchPages) {
    Buffer* b = bufferOfGlobalLink(l);
    l = l->prev;
    if (b->isBeingStolen()) continue;
    dequeueLeastRecent(b);
    enqueueLeastRecent(b, Buffer::queueCold);
  }
}

void PageAllocator::enqueueMostRecentMax(Buffer* buf, Buffer::BufferQueue_t q) {
  LOGASSERT(q == Buffer::queueHot || q == Buffer::queuePrefetch);
  enqueueMostRecent(buf, q);
  if (q == Buffer::queueHot)
    demoteHotM();
  else
    demotePrefetchM();
}

void PageAllocator::setQueue(Buffer* buf, Buffer::BufferQueue_t q, unsigned locked) {
  if (!locked && lockM() != E_OK) return;
  const Buffer::BufferQueue_t now = buf->getQueue();
  if (!buf->isBeingStolen() && now != Buffer::queueNone && now != Buffer::queueNoSteal && now != q) {
    dequeueLeastRecent(buf);
    if (q == Buffer::queueHot || q == Buffer::queuePrefetch)
      enqueueMostRecentMax(buf, q);
    else
      enqueueMostRecent(buf, q);
  }
  if (!locked) unlockM();
}

void PageAllocator::setRecentlyUsed(Buffer* buf, unsigned mostRecent, unsigned locked) {
  if (!locked && lockM() != E_OK) return;
  const Buffer::BufferQueue_t q = buf->getQueue();
  if (!buf->isBeingStolen() && queueListed(q) && q != Buffer::queueNoSteal) {
    if (mostRecent && (q == Buffer::queueCold || q == Buffer::queueHot)) {
      requeueMostRecent(buf);
    } else {
      // A used free buffer becomes a cold one.
      const Buffer::BufferQueue_t to = q == Buffer::queueHot ? Buffer::queueHot : Buffer::queueCold;
      dequeueLeastRecent(buf);
      if (mostRecent)
        enqueueMostRecent(buf, to);
      else
        enqueueLeastRecent(buf, to);
    }
  }
  if (!locked) unlockM();
}

void PageAllocator::setPrefetch(Buffer** bufPP, unsigned on) {
  if (lockM() != E_OK) return;
  // The caller's pointer may change until the mutex is held.
  if (Buffer* b = *bufPP) {
    const bool isPrefetch = b->getQueue() == Buffer::queuePrefetch;
    if (bool(on) != isPrefetch)
      setQueue(b, on ? Buffer::queuePrefetch : Buffer::queueCold, 1);
  }
  unlockM();
}

void Buffer::setRecentlyUsed(unsigned mostRecent) {
  PageAllocator* pa = PagePoolP.load(std::memory_order_acquire);
  const BufferQueue_t q = getQueue();
  if (pa != nullptr && (q == queueFree || q == queueCold || q == queueHot))
    pa->setRecentlyUsed(this, mostRecent, 0);
}

void Buffer::setPrefetch(unsigned on) {
  PageAllocator* pa = PagePoolP.load(std::memory_order_acquire);
  if (pa == nullptr || bool(on) == (getQueue() == queuePrefetch)) return;
  pa->setQueue(this, on ? queuePrefetch : queueCold, 0);
}

void Buffer::setDone(unsigned on) {
  PageAllocator* pa = PagePoolP.load(std::memory_order_acquire);
  if (pa == nullptr || bool(on) == (getQueue() == queueDone)) return;
  pa->setQueue(this, on ? queueDone : queueCold, 0);
}

}  // namespace bufmgr
