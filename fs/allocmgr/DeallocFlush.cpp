// A region's queued frees applied here or shipped to its owner.

#include "fs/allocmgr/DeallocFlush.h"

#include "fs/SGAllocMapRegions.h"
#include "fs/allocmgr/AllocMgrClient.h"

// The walk stops at the first chunk past s, so it relies on seqNum rising from head to tail.
// maxLsn need not rise with it, hence the running maximum: chunks (seqNum 3, maxLsn 50), (4, 40)
// and (6, 90) with s = 5 give 50.
int64_t deallocGetFlushLsn(const DeallocQueue& q, int64_t s) {
  int64_t lsn = 0;
  for (const DeallocQueueEntry* c = q.head; c != nullptr && c->seqNum <= s; c = c->next)
    if (c->maxLsn > lsn) lsn = c->maxLsn;
  return lsn;
}

// The links run only forward, so the chunk before the tail is found by walking from the head. With
// a single chunk there is none before it, and head and tail both become null.
DeallocQueueEntry* deallocPopLastQueueEntry(DeallocQueue* q) {
  DeallocQueueEntry* last = q->tail;
  if (last == nullptr) return nullptr;
  DeallocQueueEntry* before = nullptr;
  for (DeallocQueueEntry* c = q->head; c != last; c = c->next) before = c;
  if (before == nullptr)
    q->head = nullptr;
  else
    before->next = nullptr;
  q->tail = before;
  q->subblocks -= last->subblocks;
  last->next = nullptr;
  return last;
}

int32_t deallocGetEntryElemSize(const DeallocQueue& q, int pos) {
  const DeallocQueueEntry* c = q.head;
  for (int i = 0; c != nullptr && i < pos; i++) c = c->next;
  return c != nullptr ? 12 * c->count : -1;
}

// Together with deallocPopLastQueueEntry this puts a batch back in order: A, B, C come off the
// tail as C, B, A, and pushed one by one at the head they read A, B, C again, ahead of what was
// queued meanwhile.
void deallocPushHead(DeallocQueue* q, DeallocQueueEntry* c) {
  c->next = q->head;
  q->head = c;
  if (q->tail == nullptr) q->tail = c;
  q->subblocks += c->subblocks;
}

namespace {

// The head chunk, unlinked.
DeallocQueueEntry* popHead(DeallocQueue* q) {
  DeallocQueueEntry* c = q->head;
  if (c == nullptr) return nullptr;
  q->head = c->next;
  if (q->head == nullptr) q->tail = nullptr;
  q->subblocks -= c->subblocks;
  c->next = nullptr;
  return c;
}

// The chunk's elements that a failed apply left unsettled (disk index not
// -1) moved to its front, its count and subblocks theirs.
void keepUnsettled(DeallocQueueEntry* c) {
  // Compacts in place: n never passes i, so no element is overwritten before it is read. Disk
  // indexes 4, -1, 7 leave 4 and 7 with a count of 2.
  int32_t n = 0, subblocks = 0;
  for (int32_t i = 0; i < c->count; i++) {
    if (c->elems[i].diskIndex == uint32_t(-1)) continue;
    subblocks += int32_t(c->elems[i].nSubblocks);
    c->elems[n++] = c->elems[i];
  }
  c->count = n;
  c->subblocks = subblocks;
}

void pushTail(DeallocQueue* q, DeallocQueueEntry* c) {
  c->next = nullptr;
  if (q->tail != nullptr)
    q->tail->next = c;
  else
    q->head = c;
  q->tail = c;
  q->subblocks += c->subblocks;
}

}  // namespace

Errno DeallocFlush::forceLocked(AllocRegion* r, int64_t lsn, DeallocFlushCounts* c) {
  if (lsn == 0 || calls_->forcedLsn() >= lsn) return E_OK;
  // The raised use count holds the region while its lock is dropped. Anything read from the region
  // or the queue before this must be read again afterwards.
  regs_->holdAndUnlock(r);
  const Errno rc = calls_->forceLog(lsn);
  // A failed relock outranks the force's own result, because the caller must know that it no
  // longer holds the region.
  if (Errno lrc = regs_->relockAndRelease(r)) return lrc;
  c->forces++;
  return rc;
}

void DeallocFlush::forgetOwner(AllocRegion* r, uint32_t owner, bool failed) {
  regs_->lockMain();
  regs_->deallocMutex.acquire();
  // The owner is cleared with the main lock taken first and the dealloc mutex inside it; both are
  // let go before resetOwner, which must be called with no map mutex held.
  regs_->resetOwnerMM(r);
  // The failed node's other regions would refuse or fail the same way.
  if (failed) regs_->deallocNodeFailureMM(owner);
  regs_->deallocMutex.release();
  regs_->unlockMain();
  calls_->resetOwner(r, owner, failed);
}

Errno DeallocFlush::flushDealloc(AllocRegion* r, DeallocQueue* q, int64_t s, DeallocFlushCounts* c) {
  *c = DeallocFlushCounts{};
  const uint32_t me = regs_->calls->localNode();
  while (q->head != nullptr && q->head->seqNum <= s) {
    if (regs_->calls->panicked()) return E_PANIC;
    Errno rc = E_OK;
    if (r->info.owner == AllocNoNode) {
      c->queries++;
      rc = calls_->queryOwner(r);
      if (rc != E_OK) return rc;
      // The manager answered but named no owner: ending here with E_AGAIN keeps the loop from
      // asking again without pause.
      if (r->info.owner == AllocNoNode) return E_AGAIN;
    }
    if (r->info.owner == me)
      rc = flushDeallocLocal(r, q, s, c);
    else
      rc = flushDeallocRemote(r, q, s, c);
    if (rc == E_PERM) continue;  // the owner changed: look again
    if (rc != E_OK) return rc;
  }
  return E_OK;
}

Errno DeallocFlush::flushDeallocLocal(AllocRegion* r, DeallocQueue* q, int64_t s,
                                      DeallocFlushCounts* c) {
  if (Errno rc = forceLocked(r, deallocGetFlushLsn(*q, s), c)) return rc;
  Errno first = E_OK;
  // Chunks past s go too when the log already covers them, as they cost no further force: with s =
  // 5 and the log forced to 80, a chunk of seqNum 7 and maxLsn 70 is applied.
  while (q->head != nullptr &&
         (q->head->seqNum <= s || q->head->maxLsn <= calls_->forcedLsn())) {
    DeallocQueueEntry* e = popHead(q);
    if (e->maxLsn > calls_->forcedLsn()) {
      const Errno rc = forceLocked(r, e->maxLsn, c);
      if (rc != E_OK) {
        deallocPushHead(q, e);
        return rc;
      }
    }
    const Errno rc = calls_->applyFrees(r, e->count, e->elems);
    if (rc == E_NOMEM) {
      // A shortage left what was not settled as it was: that stays
      // queued, at the head, for the next flush.
      const int64_t before = e->subblocks;
      keepUnsettled(e);
      // Only the settled part counts as flushed: a chunk of 40 subblocks that keeps 16 adds 24.
      c->flushed += before - e->subblocks;
      if (e->count > 0) {
        deallocPushHead(q, e);
      } else {
        delete e;
      }
      return rc;
    }
    // Any other error drops the whole chunk and the loop goes on; the first such error is returned
    // once the queue is done. The dropped subblocks are counted in flushed as well.
    if (rc != E_OK) {
      if (first == E_OK) first = rc;
      c->droppedElems += e->count;
      c->droppedSubblocks += e->subblocks;
    }
    c->flushed += e->subblocks;
    delete e;
  }
  return first;
}

Errno DeallocFlush::flushDeallocRemote(AllocRegion* r, DeallocQueue* q, int64_t s,
                                       DeallocFlushCounts* c) {
  const uint32_t me = regs_->calls->localNode();
  for (;;) {
    // s is cut to the tail's seqNum, so chunks queued while the lock is dropped do not raise the
    // log position this flush has to force.
    if (q->tail != nullptr && q->tail->seqNum < s) s = q->tail->seqNum;
    if (Errno rc = forceLocked(r, deallocGetFlushLsn(*q, s), c)) return rc;
    // The owner is read after the force, which may have dropped the lock. E_PERM sends
    // flushDealloc round again to choose the local or the remote way.
    const uint32_t owner = r->info.owner;
    if (owner == me || owner == AllocNoNode) return E_PERM;
    DeallocQueue batch;
    // Asking for the size of the batch's last allowed position gives -1 until that position is
    // filled, which makes it the test for a full batch.
    while (q->head != nullptr && q->head->maxLsn <= calls_->forcedLsn() &&
           deallocGetEntryElemSize(batch, MaxBatchChunks - 1) < 0)
      pushTail(&batch, popHead(q));
    if (batch.head == nullptr) return E_OK;
    const deallocFuncshipElement* groups[MaxBatchChunks];
    int32_t counts[MaxBatchChunks];
    int n = 0;
    for (DeallocQueueEntry* e = batch.head; e != nullptr; e = e->next, n++) {
      // The groups point into the chunks themselves, so the batch must stay whole until the
      // request has returned.
      groups[n] = e->elems;
      counts[n] = e->count;
    }
    c->sent++;
    regs_->holdAndUnlock(r);
    const Errno rc = client_->sendDeallocRequest(r->regNo(), owner, n, groups, counts);
    const Errno lrc = regs_->relockAndRelease(r);
    if (rc == E_OK) {
      c->flushed += batch.subblocks;
      batch.clear();
      if (lrc != E_OK) return lrc;
      continue;
    }
    if (rc == E_PERM || rc == E_AGAIN) {
      // Back at the head, in their order.
      while (DeallocQueueEntry* e = deallocPopLastQueueEntry(&batch)) deallocPushHead(q, e);
      if (lrc != E_OK) return lrc;
      // A live owner that took nothing: it stays the owner, the frees wait
      // for the next flush.
      if (rc == E_AGAIN) return E_AGAIN;
      // Another node became the owner while the message was out: the loop builds a batch again and
      // sends it there.
      if (r->info.owner != owner && r->info.owner != me && r->info.owner != AllocNoNode) continue;
      if (r->info.owner != me) forgetOwner(r, owner, false);
      return E_PERM;
    }
    // The owner failed: what it may have applied is never sent again.
    int64_t elems = 0, subblocks = 0;
    c->flushed += batch.subblocks;
    batch.clear(&elems, &subblocks);
    c->droppedElems += elems;
    c->droppedSubblocks += subblocks;
    if (lrc != E_OK) return lrc;
    if (r->info.owner != me) forgetOwner(r, owner, true);
    return E_PERM;
  }
}
