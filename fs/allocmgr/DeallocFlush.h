#pragma once
// Making queued frees real: a region's dealloc queue (fs/DeallocQueue.h)
// flushed up to a dealloc sequence number, once the log is forced past the
// frees' records, by applying them here when this node owns the region or
// by shipping them to the owner in batches of at most 9 chunks
// (AllocMgrClient::sendDeallocRequest). A refused batch goes back to the
// head of the queue in its order; a batch to a failed owner is dropped and
// counted, since a free the owner may already have applied must never be
// sent twice, and the region's owner becomes unknown until the manager
// names the next one. Any other answer comes from a live owner that
// applied nothing: the batch goes back, the owner stays, and the flush
// ends with 11 for a later one to send it again. A shortage of memory
// applying frees here keeps what it left unapplied queued likewise (12).
//
// The caller holds the region locked; the lock is dropped, with the
// region's use count raised, around every log force and message.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "fs/DeallocQueue.h"

class AllocMgrClient;
class SGAllocMapRegions;

// The log sequence number that must be forced before every chunk up to
// sequence number s may be applied: the largest maxLsn of the chunks from
// the head to the first whose seqNum passes s (0 for an empty queue).
int64_t deallocGetFlushLsn(const DeallocQueue& q, int64_t s);
// The tail chunk, unlinked, its subblocks off the queue's sum; null when
// the queue is empty.
DeallocQueueEntry* deallocPopLastQueueEntry(DeallocQueue* q);
// 12 x the count of chunk pos (0 the head), -1 when there is none.
int32_t deallocGetEntryElemSize(const DeallocQueue& q, int pos);
// c pushed at the head.
void deallocPushHead(DeallocQueue* q, DeallocQueueEntry* c);

// Frees of one region grouped for its segments: the elements whose disk
// has a segment (segmentOf >= 0) are passed to apply in groups of one
// segment each, at most MaxGroup at a time (the array is reordered);
// the others are dropped. The first error of apply, the rest still done.
constexpr int DeallocMaxGroup = 256;
template <class SegmentOf, class Apply>
Errno deallocInGroups(int n, deallocFuncshipElement* e, SegmentOf segmentOf, Apply apply) {
  Errno first = E_OK;
  int i = 0;
  while (i < n) {
    const int32_t seg = segmentOf(e[i]);
    if (seg < 0) {
      i++;
      continue;
    }
    int k = i + 1;
    for (int j = i + 1; j < n && k - i < DeallocMaxGroup; j++) {
      if (segmentOf(e[j]) != seg) continue;
      const deallocFuncshipElement t = e[k];
      e[k] = e[j];
      e[j] = t;
      k++;
    }
    const Errno rc = apply(seg, e + i, k - i);
    if (first == E_OK) first = rc;
    i = k;
  }
  return first;
}

struct DeallocFlushCounts {
  int64_t flushed = 0, sent = 0, queries = 0, forces = 0;
  int64_t droppedElems = 0, droppedSubblocks = 0;
};

// What a flush asks of the map.
class DeallocFlushCalls {
 public:
  virtual ~DeallocFlushCalls() = default;
  // The log's forced sequence number.
  virtual int64_t forcedLsn() = 0;
  // The log forced to lsn (no region lock, no map mutex held).
  virtual Errno forceLog(int64_t lsn) = 0;
  // The frees applied to the locked region's segments; 12 leaves the
  // elements not settled with their disk index (SGAllocMap::deallocInRegion).
  virtual Errno applyFrees(AllocRegion* r, int32_t n, deallocFuncshipElement* elems) = 0;
  // The region's owner asked of the manager (the region locked).
  virtual Errno queryOwner(AllocRegion* r) = 0;
  // Told after a refused or failed shipment, once the region's owner was
  // forgotten (no map mutex held); failed: the owner failed as a node, and
  // its other regions' owners were forgotten too.
  virtual void resetOwner(AllocRegion* r, uint32_t owner, bool failed) = 0;
};

class DeallocFlush {
 public:
  DeallocFlush(SGAllocMapRegions* regions, AllocMgrClient* client, DeallocFlushCalls* calls)
      : regs_(regions), client_(client), calls_(calls) {}

  // Region r locked (and so on return, unless 2): its queue up to s.
  Errno flushDealloc(AllocRegion* r, DeallocQueue* q, int64_t s, DeallocFlushCounts* c);
  // 0, 1 when the owner changed meanwhile (the caller looks again), 12
  // with the frees not applied still queued, an error of the log or of the
  // region's relock.
  Errno flushDeallocLocal(AllocRegion* r, DeallocQueue* q, int64_t s, DeallocFlushCounts* c);
  Errno flushDeallocRemote(AllocRegion* r, DeallocQueue* q, int64_t s, DeallocFlushCounts* c);

  static constexpr int MaxBatchChunks = 9;

 private:
  // The log forced to lsn with the region's lock dropped; 0 when it
  // already was.
  Errno forceLocked(AllocRegion* r, int64_t lsn, DeallocFlushCounts* c);
  // The region locked: its owner forgotten under both map mutexes, and
  // with failed, that of every region the failed owner held.
  void forgetOwner(AllocRegion* r, uint32_t owner, bool failed);

  SGAllocMapRegions* regs_;
  AllocMgrClient* client_;
  DeallocFlushCalls* calls_;
};
