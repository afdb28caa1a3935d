/*
 * Queues frees in chunks per region, links the regions that have queued frees into one list, and
 * recycles the zeroed per-disk delta records. Frees enter at a queue's tail chunk and leave when
 * the whole chain is detached. The region list threads its links through the regions themselves,
 * so it allocates nothing, and keeps its owner counts in step with every change. The delta free
 * list holds records of a single disk count and is trimmed from its recent peaks of use.
 */
#include "fs/DeallocQueue.h"

#include <cstring>
#include <new>

#include "classes/basic/DumpOutput.h"
#include "fs/AllocRegionFreeSpace.h"

namespace {
constexpr uint32_t NoOwner = 0xFFFFFFFFu;
}

// ---- A region's queue.

bool DeallocQueueEntry::isDeallocQueued(const AllocDiskTable& disks, int32_t disk,
                                        uint32_t mask) const {
  const int n = count < MaxElems ? count : MaxElems;
  for (int i = 0; i < n; i++) {
    const int32_t d = int32_t(elems[i].diskIndex);
    if (disk != -1) {
      if (d == disk) return true;
      continue;
    }
    // The disk number is checked before the table lookup; a free on a disk outside the table
    // matches no mask.
    if (d < 0 || d >= disks.nDisks()) continue;
    const AllocDiskInfo info = disks.disk(d);
    if (allocDiskEligible(info) && (allocFGBit(info.failureGroup) & mask) != 0) return true;
  }
  return false;
}

Errno DeallocQueue::pushQueueElem(const deallocFuncshipElement& e, int64_t seq, int64_t lsn) {
  DeallocQueueEntry* c = tail;
  if (c == nullptr || c->count >= DeallocQueueEntry::MaxElems) {
    c = new (std::nothrow) DeallocQueueEntry;
    // Nothing has been linked or counted yet, so failure leaves the queue as it was.
    if (c == nullptr) return E_NOMEM;
    c->seqNum = seq;
    if (tail != nullptr) tail->next = c; else head = c;
    tail = c;
  }
  c->elems[c->count++] = e;
  c->subblocks += int32_t(e.nSubblocks);
  // Keeps the maximum, so a lower lsn pushed later cannot make the chunk look covered by the log
  // too early.
  if (lsn > c->maxLsn) c->maxLsn = lsn;
  subblocks += int32_t(e.nSubblocks);
  return E_OK;
}

DeallocQueueEntry* DeallocQueue::takeAll() {
  DeallocQueueEntry* h = head;
  head = tail = nullptr;
  subblocks = 0;
  return h;
}

void DeallocQueue::clear(int64_t* elems, int64_t* subs) {
  for (DeallocQueueEntry* c = takeAll(); c != nullptr;) {
    // The link must be read before the chunk is deleted.
    DeallocQueueEntry* n = c->next;
    if (elems != nullptr) *elems += c->count;
    if (subs != nullptr) *subs += c->subblocks;
    delete c;
    c = n;
  }
}

void DeallocQueue::display() const {
  for (const DeallocQueueEntry* c = head; c != nullptr; c = c->next)
    dprintf("      count %d subblocks %d maxLsn 0x%llX seqNum %lld\n", c->count, c->subblocks,
            (unsigned long long)c->maxLsn, (long long)c->seqNum);
}

// ---- The regions with queued frees.

void DeallocRegionList::countOwner(uint32_t owner, int d) {
  // A region owned by this node adds to neither count.
  if (owner == NoOwner) nUnknown += d;
  else if (owner != localNode) nRemote += d;
}

// Call it after info.owner holds the new owner: the old one is passed in, the new one read from
// the region.
void DeallocRegionList::ownerChanged(const AllocRegion* r, uint32_t oldOwner) {
  countOwner(oldOwner, -1);
  countOwner(r->info.owner, 1);
}

void DeallocRegionList::enqueue(AllocRegion* r) {
  AllocRegionLinks& l = r->deallocLinks;
  l.next = nullptr;
  l.prev = tail;
  if (tail != nullptr) tail->deallocLinks.next = r; else head = r;
  tail = r;
  nRegions++;
  changeCount++;
  countOwner(r->info.owner, 1);
}

void DeallocRegionList::dequeue(AllocRegion* r) {
  AllocRegionLinks& l = r->deallocLinks;
  if (l.prev != nullptr) l.prev->deallocLinks.next = l.next; else head = l.next;
  if (l.next != nullptr) l.next->deallocLinks.prev = l.prev; else tail = l.prev;
  // Cleared links let verifyRegionOnList reject a region that has left the list.
  l = AllocRegionLinks{};
  nRegions--;
  changeCount++;
  countOwner(r->info.owner, -1);
}

// Checks in constant time, without walking the list: a null link is accepted only at the matching
// end.
bool DeallocRegionList::verifyRegionOnList(const AllocRegion* r) const {
  if (r->deallocLinks.next == nullptr && r != tail) return false;
  if (r->deallocLinks.prev == nullptr && r != head) return false;
  return head != nullptr;
}

void DeallocRegionList::display(const char* name, int) const {
  dprintf("  %s: nRegions %d nRemote %d nUnknown %d changeCount %d\n", name, nRegions, nRemote,
          nUnknown, changeCount);
}

// ---- Per-disk deltas.

DeltaPerDiskList::~DeltaPerDiskList() {
  while (freeList != nullptr) {
    DeltaPerDisk* d = freeList;
    freeList = d->next;
    delete d;
  }
}

DeltaPerDisk* DeltaPerDiskList::get(int32_t n) {
  DeltaPerDisk* d = freeList;
  // Free records all have nDisk entries, so one comparison decides whether the first can be
  // reused.
  if (d != nullptr && n == nDisk) {
    freeList = d->next;
    nFree--;
    d->next = nullptr;
    // put leaves the old deltas in place, so they are zeroed here.
    std::memset(static_cast<void*>(d->deltas), 0, sizeof(DeltaPerDiskEntry) * size_t(d->nDisks));
  } else {
    d = new (std::nothrow) DeltaPerDisk;
    if (d == nullptr) return nullptr;
    if (d->reset(n) != E_OK) {
      delete d;
      return nullptr;
    }
  }
  if (++nAct > max) max = nAct;
  return d;
}

void DeltaPerDiskList::put(DeltaPerDisk* d) {
  nAct--;
  // Records of another disk count are not kept: the next get could not use them.
  if (d->nDisks != nDisk) {
    // An empty free list can adopt the new disk count without mixing sizes.
    if (nFree == 0) nDisk = d->nDisks;
    else {
      delete d;
      return;
    }
  }
  d->next = freeList;
  freeList = d;
  nFree++;
}

void DeltaPerDiskList::reduce() {
  // With nFree 10, max 3 and earlier maxima 5 and 4, keep is 5 and five records are deleted.
  if (nFree > max && nFree > prevMax1 && nFree > prevMax2) {
    int32_t keep = max;
    if (prevMax1 > keep) keep = prevMax1;
    if (prevMax2 > keep) keep = prevMax2;
    while (nFree > keep && freeList != nullptr) {
      DeltaPerDisk* d = freeList;
      freeList = d->next;
      delete d;
      nFree--;
      nFreed++;
    }
    if (keep == 0) nEmptied++;
    nReduce++;
  }
  // A falling peak decays gradually: prevMax1 2 and prevMax2 8 give 5. This must precede the
  // overwrite of prevMax1.
  prevMax2 = prevMax1 < prevMax2 ? (prevMax1 + prevMax2) / 2 : prevMax1;
  prevMax1 = max;
  // Records still handed out start the new period's peak.
  max = nAct;
}
