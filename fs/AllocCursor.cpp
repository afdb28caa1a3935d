// Allocation cursors: opening and closing them, the order of one cursor's
// searches, the search of the node's own regions and of its queued frees,
// and the region requests to the allocation manager. Lock order at the top
// of fs/SGAllocMapRegions.h.

#include "fs/AllocCursor.h"

#include "classes/basic/DumpOutput.h"
#include "classes/basic/LogAssert.h"

namespace {

// Gives threads that the allocation slots cannot serve a shared cursor, looked up by disk, kind
// and failure groups in a small fixed table. With it open, a thread starts a search, walks the
// free list, has queued frees flushed and at last asks the manager. A region offered to a cursor
// gets its stamp and is passed over until the stamp changes. Cursor state changes under the alloc
// mutex; where that is released for a message, amPend marks the cursor busy, and threads that
// waited look at everything again.
int bits(uint32_t m) { return __builtin_popcount(m); }
uint32_t regionMask(const AllocRegion* r, uint32_t isData) {
  return isData ? r->info.dataFgMask : r->info.metaFgMask;
}
// No calls give 0 instead of a division by zero; 7 regions over 2 calls give 3.
int perCall(int32_t n, int32_t calls) { return calls > 0 ? n / calls : 0; }

}  // namespace

int64_t allocUsableFree(const AllocDiskTable& disks, const AllocRegionFreeSpace& f, int32_t disk) {
  // A disk outside the record or the configuration, -1 included, counts as having no space, which
  // also keeps both lookups below in range. With unfrag 64 and frag 10, a disk usable for data
  // gives 64, another one 74.
  if (disk < 0 || disk >= f.nDisks || disk >= disks.nDisks()) return 0;
  const AllocDiskFree& p = f.perDisk[disk];
  return allocDiskDataUsable(disks.disk(disk)) ? p.unfrag : p.unfrag + p.frag;
}

// The condition variables are tied to the alloc mutex, so a waiting thread gives it up and has it
// again on return. cId is the table index and also selects the cursor's entry in a region's
// allocCursorStamps.
AllocCursorTable::AllocCursorTable(SGAllocMapRegions* r, AllocCursorCalls* c) : regions(r), calls(c) {
  cursorCond.init(&regions->allocMutex, CondvarNameAllocCursor);
  for (int i = 0; i < NCursors; i++) {
    cursors[i].cId = i;
    cursors[i].searchCond.init(&regions->allocMutex, CondvarNameAllocCursorSearch);
  }
}

// Looks for a panic before the wait, not after it. E_OK therefore means no more than that the
// thread woke, and callers test their condition again or return E_AGAIN.
Errno AllocCursorTable::waitUnlessPanicked(ThCond& cond, const char* reason) {
  if (regions->calls->panicked()) return E_PANIC;
  cond.wait(0, reason);
  return E_OK;
}

// amAcc changes here and in clearAccessed, which keeps nAccessedCursors equal to the number of
// cursors with the flag set; setting it twice counts once.
void AllocCursorTable::setAccessed(AllocCursor* c) {
  if (c->amAcc) return;
  c->amAcc = 1;
  nAccessedCursors++;
}

void AllocCursorTable::clearAccessed(AllocCursor* c) {
  if (!c->amAcc) return;
  c->amAcc = 0;
  nAccessedCursors--;
}

// For a named disk the caller's mask and kind give way to the disk's own failure group and
// usability. A disk that is out of range or not eligible leaves the mask 0.
uint32_t AllocCursorTable::generateCursorFGMask(int32_t disk, unsigned isData, uint32_t mask) {
  if (disk != -1) {
    const AllocDiskTable& dt = regions->calls->disks();
    mask = 0;
    if (disk >= 0 && disk < dt.nDisks()) {
      const AllocDiskInfo d = dt.disk(disk);
      isData = allocDiskDataUsable(d) ? 1 : 0;
      if (allocDiskEligible(d)) mask = allocFGBit(d.failureGroup);
    }
  }
  // A mask that meets none of the available groups is dropped in favour of all of them. With
  // groups 0110 available, mask 0010 gives 0010, while 1000 or 0 gives 0110.
  const uint32_t m = calls->maxAvailFGs(isData);
  if (m & mask) return m & mask;
  return calls->maxAvailFGs(isData);
}

// ---- Opening and closing.

Errno AllocCursorTable::openCursor(int32_t amCursorId, int32_t disk, int32_t nSubblocks, unsigned isData,
                                   uint32_t fgMask, AllocCursor** out) {
  *out = nullptr;
  stats.openReqs++;
  if (disk >= 0) stats.openDisk++;
  AllocCursor* c = nullptr;
  for (;;) {
    // Version and mask are worked out anew on each round, because the waits below release the
    // mutex and the configuration can change meanwhile.
    const int32_t v = regions->calls->dataVersion();
    const uint32_t mask = generateCursorFGMask(disk, isData, fgMask);
    // Metadata smaller than a block gets a fragment cursor, data does not. At 32 subblocks per
    // block, 8 of metadata set frag to 1 and 32 leave it 0.
    const uint32_t frag = (isData == 0 && nSubblocks < calls->subblocksPerBlock()) ? 1 : 0;
    const uint32_t data = isData ? 1 : 0;
    c = nullptr;
    for (AllocCursor& s : cursors)
      if (s.disk == disk && s.isData == data && s.isFrag == frag && s.fgMask == mask) {
        c = &s;
        break;
      }
    if (c != nullptr) {
      // A request or close message is under way for this cursor and will change its manager id and
      // flags, so it is not joined until amPend is cleared.
      if (c->amPend) {
        stats.openPend++;
        if (waitUnlessPanicked(cursorCond, "Waiting for pending request for cursor")) return E_PANIC;
        continue;
      }
      // Regions passed over under the old configuration may serve now; a new stamp makes them all
      // available to the cursor again.
      if (c->dataVersion != v) {
        c->newStamp();
        stats.openReset++;
        c->dataVersion = v;
      }
      // nActiveCursors counts cursors in use, not their users, so it rises on the first user
      // alone.
      if (c->inUse == 0) {
        stats.reOpens++;
        if (++nActiveCursors > stats.maxActive) stats.maxActive = nActiveCursors;
      }
      break;
    }
    // With every cursor in use none can be given another kind. closeCursor broadcasts when a
    // cursor loses its last user.
    if (nActiveCursors == NCursors) {
      stats.openWait++;
      if (waitUnlessPanicked(cursorCond, "OpenCursor waiting for cursor to close")) return E_PANIC;
      continue;
    }
    AllocCursor* victim = nullptr;
    // Takes the idle cursor that was active longest ago. One exists, since fewer than NCursors are
    // in use.
    for (AllocCursor& s : cursors)
      if (s.inUse == 0 && (victim == nullptr || s.active < victim->active)) victim = &s;
    LOGASSERT(victim != nullptr);
    if (victim->amPend) {
      stats.openPend++;
      if (waitUnlessPanicked(cursorCond, "Waiting for pending request for cursor")) return E_PANIC;
      continue;
    }
    // The manager still knows this cursor under its old kind, so it is closed there before reuse.
    // That releases the mutex, hence the fresh start.
    if (victim->amAcc && victim->amCursorId) {
      closeCursor(victim, 0, 1, 1);
      stats.openClose++;
      continue;
    }
    c = victim;
    c->create = calls->nextMsgTime();
    c->amCursorId = amCursorId;
    // Without a new stamp, regions searched for the former kind would be withheld from the new
    // one.
    c->newStamp();
    c->disk = disk;
    c->isData = data;
    c->isFrag = frag;
    c->fgMask = mask;
    c->allocShipNode = AllocNoNode;
    c->period = regions->calls->syncPeriod();
    c->dataVersion = v;
    stats.opens++;
    if (++nActiveCursors > stats.maxActive) stats.maxActive = nActiveCursors;
    break;
  }
  // A cursor with users is not chosen as a victim above, so its kind stays fixed until the last
  // user releases it.
  c->inUse++;
  c->active = calls->nextMsgTime();
  if (c->inUse > stats.maxInUse) stats.maxInUse = c->inUse;
  if (c->amCursorId == 0 && amCursorId != 0) c->amCursorId = amCursorId;
  *out = c;
  return E_OK;
}

// release gives back one use, closeAtManager withdraws the accessed mark, and either can lead to
// one close message. Even with haveLock the mutex is released while waiting and sending, so the
// caller must read shared state again afterwards.
void AllocCursorTable::closeCursor(AllocCursor* c, unsigned release, unsigned closeAtManager,
                                   unsigned haveLock) {
  if (!haveLock) regions->lockMain();
  stats.closeReqs++;
  bool panicked = false;
  // A pending request may still store an id in the cursor, so the close waits for it. After a
  // panic the cursor is left as it is.
  while (c->amPend && !panicked) {
    if (regions->calls->panicked())
      panicked = true;
    else
      cursorCond.wait(0, "CloseCursor waiting for pending allocmgr request");
  }
  if (!panicked) {
    bool tell = false;
    if (release) {
      LOGASSERT(c->inUse > 0);
      c->inUse--;
      c->active = calls->nextMsgTime();
      stats.closeUse++;
      if (c->inUse == 0) {
        nActiveCursors--;
        cursorCond.broadcast(E_OK);
        // amClose is cleared before sending, so one answer of the manager leads to one close
        // message on release.
        if (c->amCursorId != 0 && c->amClose) {
          c->amClose = 0;
          tell = true;
        }
      }
    }
    if (closeAtManager && c->amAcc) {
      clearAccessed(c);
      stats.closeReset++;
      c->allocShipNode = AllocNoNode;
      // With users left, the id is kept and the manager is not told now; the last release does so
      // if amClose is set.
      if (c->inUse == 0 && c->amCursorId != 0)
        tell = true;
      else
        stats.closeResetActive++;
    }
    if (tell) {
      // Holds off opens, closes and requests for this cursor while the mutex is released for the
      // message.
      c->amPend = 1;
      const int32_t old = c->amCursorId;
      const uint32_t acc = c->amAcc;
      // An accessed cursor keeps its id, so that a later close at the manager can still name it.
      // Otherwise the id is dropped before the mutex is released.
      if (!acc) c->amCursorId = 0;
      regions->unlockMain();
      calls->sendCloseCursor(old, acc);
      regions->lockMain();
      c->amPend = 0;
      cursorCond.broadcast(E_OK);
    }
    if (c->amCursorId == 0) {
      clearAccessed(c);
      c->amClose = 0;
    }
  }
  if (!haveLock) regions->unlockMain();
}

// ---- The order of one cursor's searches.

Errno AllocCursorTable::startCursorSearch(AllocCursor* c) {
  // A thread in waitForCursorSearch bars new searches, so that those it waits for run out.
  if (c->wait < 1) {
    c->search++;
    stats.thds.up();
    stats.searchStart++;
    return E_OK;
  }
  stats.limitCalls++;
  stats.limit.up();
  // One wait, then E_AGAIN: the search that just ended may have filled a slot, and the caller
  // tries the slots before starting its own.
  const Errno rc = waitUnlessPanicked(c->searchCond, "Waiting to start cursor search");
  stats.limit.down();
  if (rc != E_OK || regions->calls->panicked()) return E_PANIC;
  return E_AGAIN;
}

void AllocCursorTable::endCursorSearch(AllocCursor* c) {
  LOGASSERT(c->search > 0);
  c->search--;
  c->searchCond.broadcast(E_OK);
  stats.thds.down();
}

// The caller's own search is counted in search, so the wait ends once the remaining searches all
// wait too. With two searches the first waiter sees 1 < 2 and sleeps; the second makes it 2 and
// passes. Its decrement puts the first back to sleep until it ends its search, so they reach the
// manager one after the other.
Errno AllocCursorTable::waitForCursorSearch(AllocCursor* c) {
  const uint32_t changes = regions->slotChangeCount;
  c->wait++;
  Errno rc = E_OK;
  while (c->wait < c->search) {
    stats.waitCalls++;
    stats.waits.up();
    rc = waitUnlessPanicked(c->searchCond, "Waiting for prior cursor search");
    stats.waits.down();
    if (rc != E_OK) break;
  }
  c->wait--;
  c->searchCond.broadcast(E_OK);
  // Another search changed the slots meanwhile, which may make a request to the manager needless.
  if (rc == E_OK && regions->slotChangeCount != changes) {
    stats.eAgain++;
    rc = E_AGAIN;
  }
  return rc;
}

// ---- Searching the node's regions.

bool AllocCursorTable::candidate(const AllocRegion* r) const {
  return r->ownedBy(regions->calls->localNode()) &&
         (r->flags.load() & (RgOnAlloc | RgBeingDeleted | RgDisOwned)) == 0;
}

// Until a region's data is valid its group masks are not used to rule it out; the caller validates
// it and tests again.
bool AllocCursorTable::availableTo(const AllocRegion* r, const AllocCursor* c) const {
  if (r->allocCursorStamps[c->cId] == c->stamp) return false;
  return !r->dataValid() || (regionMask(r, c->isData) & c->fgMask) != 0;
}

// Each flush of queued frees is followed by another local search. E_OK with a null region means
// that neither the free list nor the queue had anything.
Errno AllocCursorTable::findRegionForCursor(AllocCursor* c, AllocRegion** out) {
  for (;;) {
    Errno rc = findLocalRegionForCursor(c, out, 0);
    if (rc != E_OK || *out != nullptr) return rc;
    rc = checkDeallocQueueForCursor(c);
    if (rc != E_AGAIN) return rc;
  }
}

Errno AllocCursorTable::findLocalRegionForCursor(AllocCursor* c, AllocRegion** out, unsigned desperate) {
  *out = nullptr;
  AllocCursorSearchCounts& counts = desperate ? stats.desperate : stats.search;
  counts.calls++;
  // Tested again after each rebuild, since the data version can move on in the meantime.
  while (regions->freeListVersion != regions->calls->dataVersion()) {
    regions->rebuildFreeListM();
    stats.rebuilds++;
    if (regions->calls->panicked()) return E_PANIC;
  }
  AllocRegion* start = nullptr;
  int32_t t = 0;
  if (desperate) {
    // The desperate search puts owned regions with any free space, or with data not valid, back on
    // the free list, even though the normal search did not find them there.
    for (AllocRegion* r = regions->ownedList.head; r != nullptr; r = r->ownLinks.next) {
      const uint32_t f = r->flags.load();
      if ((r->info.freeData > 0 || r->info.freeMeta > 0 || !r->dataValid()) &&
          (f & (RgFree | RgOnAlloc | RgAdded | RgBeingDeleted)) == 0) {
        regions->addRegionToFreeListM(r, true);
        stats.despRegsFound++;
      }
    }
    t = 3;
  } else {
    // No listed region has space in the wanted groups and none awaits validation, so the walk can
    // be skipped.
    const uint32_t w = regions->availFG & c->fgMask;
    if (w == 0 && regions->invalidCount == 0) {
      stats.immed++;
      return E_OK;
    }
    // Starts at the representative of the wanted group with the most free regions, taking the
    // first with more than two. Counts 2, 1 and 5 give t 2, then 5.
    for (int i = 0; i < 32; i++) {
      if ((w & (1u << i)) == 0) continue;
      if (regions->freeFG[i].count > t) {
        start = regions->freeFG[i].rep;
        t = regions->freeFG[i].count;
        if (t > 2) break;
      }
    }
    // Regions not yet valid form a group of their own and win if they are more numerous.
    if (t < regions->invalidCount) {
      start = regions->invalidRep;
      t = regions->invalidCount;
    }
    // t becomes the number of available regions to compare, at most 3, so that a long list is not
    // walked to its end for each search.
    if (t >= 4)
      t = 3;
    else if (t < 3)
      stats.shortList++;
  }
  AllocRegion* head = regions->freeList.head;
  if (start == nullptr) start = head;

  const int want = bits(c->fgMask);
  AllocRegion* best = nullptr;
  int bestShared = -1, examined = 0, available = 0;
  bool done = false;
  auto walk = [&](AllocRegion* from, AllocRegion* to) {
    for (AllocRegion* r = from; r != nullptr && r != to && !done; r = r->freeLinks.next) {
      if (!candidate(r)) continue;
      examined++;
      if (!availableTo(r, c)) continue;
      available++;
      const int k = bits(regionMask(r, c->isData) & c->fgMask);
      // Prefers the region covering most of the wanted groups, the earlier one on a tie. With
      // three wanted, a cover of 3 ends the walk at once; covers of 1, 2 and 1 end it at the third
      // and pick the second.
      if (best == nullptr || k > bestShared) {
        best = r;
        bestShared = k;
      }
      if (bestShared == want || available >= t) done = true;
    }
  };
  walk(start, nullptr);
  // A cursor for one disk also looks at the part of the list before its starting point.
  if (!done && c->disk != -1 && start != head) walk(head, start);

  if (best == nullptr) {
    setAccessed(c);
    counts.failure++;
    counts.failureRegs += examined;
    return E_OK;
  }
  // The use is counted before the mutex is released, so the region is marked busy while its lock
  // is fetched; relockAndRelease gives the use back.
  best->inUse.fetch_add(1);
  regions->unlockMain();
  const Errno rc = regions->relockAndRelease(best);
  regions->lockMain();
  counts.success++;
  counts.successRegs += examined;
  // Deleted before the lock came, and off every list now: another region.
  if (rc == E_NOENT) return findLocalRegionForCursor(c, out, desperate);
  if (rc != E_OK) return rc;
  // Stamped only once locked, so a region whose lock failed is not marked as searched.
  best->setCursorStamp(c->cId, c->stamp);
  *out = best;
  return E_OK;
}

// The main mutex is released before the dealloc mutex is taken, and no mutex is held for the
// flush. E_AGAIN reports a finished flush, after which the regions must be searched again.
Errno AllocCursorTable::checkDeallocQueueForCursor(AllocCursor* c) {
  regions->unlockMain();
  regions->deallocMutex.acquire();
  bool found = false;
  for (AllocRegion* r = calls->deallocListHead(); r != nullptr && !found; r = r->deallocLinks.next)
    found = (candidate(r) && availableTo(r, c)) || calls->isDeallocQueued(r, c->disk, c->fgMask);
  regions->deallocMutex.release();
  Errno rc = E_OK;
  if (found) {
    rc = calls->flushDeallocQueue(FlushForCursor);
    if (rc == E_OK) rc = E_AGAIN;
  }
  regions->lockMain();
  return rc;
}

Errno AllocCursorTable::findRegionForRestricted(AllocCursor* c, int32_t nSubblocks, AllocRegion** out) {
  *out = nullptr;
  for (;;) {
    AllocRegion* r = nullptr;
    if (Errno rc = findRegionForCursor(c, &r)) return rc;
    // Ends the loop: each rejected region carries the cursor's stamp, so repeated searches run out
    // of regions.
    if (r == nullptr) return E_ALLOC_TOO_HARD;
    AllocRegionFreeSpace rec;
    regions->unlockMain();
    Errno rc = E_OK;
    do {
      // Repeated because validation can succeed and the data be out of date again before it is
      // looked at.
      rc = regions->makeDataValid(r, &rec);
    } while (rc == E_OK && !r->dataValid());
    regions->lockMain();
    // A region deleted meanwhile was unlocked by the validation: another.
    if (rc == E_NOENT) continue;
    if (rc != E_OK) {
      regions->unlockRegion(r);
      return rc;
    }
    if (allocUsableFree(regions->calls->disks(), rec, c->disk) > nSubblocks) {
      *out = r;
      return E_OK;
    }
    // Stamped for the cursor: the next search passes it over.
    regions->unlockRegion(r);
  }
}

// ---- Asking the allocation manager.

Errno AllocCursorTable::requestRegionForCursor(AllocCursor* c, unsigned mayWait, AllocRegion** out) {
  *out = nullptr;
  if (c->amPend) {
    if (!mayWait) return E_AGAIN;
    if (waitUnlessPanicked(cursorCond, "Waiting for pending allocmgr request")) return E_PANIC;
    // The other thread's answer may serve this one.
    return E_AGAIN;
  }
  // From here to the broadcast below this thread alone talks to the manager for this cursor.
  c->amPend = 1;
  setAccessed(c);
  const int32_t kind = c->disk != -1 ? 4 : c->isData ? 1 : 2;
  int32_t count = 1;
  if (c->disk == -1) {
    // Asks for enough regions to fill the slots and four more, but at least one: full 10 with 7 on
    // the list gives 7, with 15 gives 1.
    count = regions->full - regions->nOnList + 4;
    if (count < 1) count = 1;
  }
  int32_t newId = 0;
  uint32_t ship = AllocNoNode;
  AllocRegion* r = nullptr;
  // The cursor's words as they stand under the main mutex: a region taken
  // over meanwhile resets the ship node.
  const int32_t amId = c->amCursorId != 0 ? c->amCursorId : -1;
  const int32_t disk = c->disk, size = int32_t(c->isFrag) + 1;
  const uint32_t fgMask = c->fgMask, shipNode = c->allocShipNode;
  regions->unlockMain();
  Errno rc = calls->sendRequestRegion(count, amId, disk, kind, size, fgMask, shipNode, &newId, &ship, &r);
  regions->lockMain();
  if (newId == -1) newId = 0;
  switch (rc) {
    case E_OK:
      c->amCursorId = newId;
      c->amClose = newId != 0;
      clearAccessed(c);
      c->allocShipNode = AllocNoNode;
      break;
    case E_ALLOC_SHIP:
    case E_NOSPC:
      // The accessed mark stays set here, unlike after a grant; allocations follow allocShipNode
      // only while it is.
      c->amClose = 1;
      c->amCursorId = newId;
      // The manager gave nothing for the full set of groups, so the slot limit drops to what is
      // filled: with 6 of 8 slots in use it becomes 6.
      if (regions->nOnList > 0 && regions->nOnList < regions->slotMax && c->disk == -1 &&
          c->fgMask == calls->maxAvailFGs(c->isData))
        regions->slotMax = regions->nOnList;
      // A caller that has not tried its slots yet is sent back to them before it accepts a refusal
      // or ships.
      if (!mayWait) {
        rc = E_AGAIN;
      } else if (rc == E_ALLOC_SHIP) {
        c->allocShipNode = ship;
        c->period = regions->calls->syncPeriod();
      }
      break;
    case E_BADF:
    case E_NOT_LEADER:
      // The manager does not accept the request under this id, so the cursor forgets it and the
      // next request goes out without one.
      c->amCursorId = 0;
      c->amClose = 0;
      clearAccessed(c);
      rc = E_AGAIN;
      break;
    default:
      break;
  }
  // A region that came along with an error is not handed on, so its lock must be given up here.
  if (rc != E_OK && r != nullptr) {
    regions->unlockRegion(r);
    r = nullptr;
  }
  c->amPend = 0;
  cursorCond.broadcast(E_OK);
  *out = r;
  return rc;
}

// ---- Resets.

void AllocCursorTable::resetCursorsAmInfo() {
  for (AllocCursor& c : cursors) {
    if (c.amCursorId == 0 && !c.amAcc) continue;
    c.amCursorId = 0;
    c.amClose = 0;
    clearAccessed(&c);
  }
}

// Closes at the manager the accessed cursors that have an id and share a group with mask.
// closeCursor may release the mutex, so each cursor is tested when its turn comes.
void AllocCursorTable::checkCursorAccess(uint32_t mask) {
  for (int i = 0; i < NCursors; i++) {
    const AllocCursor& c = cursors[i];
    if ((c.amCursorId != 0 || c.amAcc) && (c.fgMask & mask) != 0) resetCursorAccess(i, 1);
  }
}

// The ship node goes in either case. Without close the accessed mark is cleared locally; with it,
// the manager is told of cursors that have both mark and id.
void AllocCursorTable::resetCursorAccess(int slot, unsigned close) {
  for (int i = 0; i < NCursors; i++) {
    if (slot != -1 && slot != i) continue;
    AllocCursor* c = &cursors[i];
    if (!c->amAcc && c->amCursorId == 0 && c->allocShipNode == AllocNoNode) continue;
    c->allocShipNode = AllocNoNode;
    if (!close)
      clearAccessed(c);
    else if (c->amAcc && c->amCursorId != 0)
      closeCursor(c, 0, 1, 1);
  }
}

void AllocCursorTable::expireShipNodes(uint32_t syncPeriod) {
  for (AllocCursor& c : cursors) {
    if (c.inUse <= 0 && !c.amAcc) continue;
    // A node named in period 5 is kept through period 6 and dropped at 7.
    if (c.allocShipNode != AllocNoNode && c.amAcc == 1 && c.period + 1 < syncPeriod)
      c.allocShipNode = AllocNoNode;
  }
}

// Takes no mutex itself, so the values printed may stem from slightly different moments.
__attribute__((no_sanitize("thread"))) void AllocCursorTable::displayStats() const {
  const AllocCursorStats& s = stats;
  dprintf("  cursorOpenReqs %d disk %d wait %d pend %d reset %d close %d\n", s.openReqs, s.openDisk,
          s.openWait, s.openPend, s.openReset, s.openClose);
  dprintf("  cursorOpens %d reOpens %d nAct %d nAcc %d max %d/%d maxInUse %d\n", s.opens, s.reOpens,
          nActiveCursors, nAccessedCursors, s.maxActive, NCursors, s.maxInUse);
  dprintf("  cursorCloseReqs %d use %d reset %d resetActive %d\n", s.closeReqs, s.closeUse, s.closeReset,
          s.closeResetActive);
  for (int d = 0; d < 2; d++) {
    const AllocCursorSearchCounts& c = d ? s.desperate : s.search;
    dprintf("  %s %d success %d regs %d (%d) failure %d regs %d (%d)\n",
            d ? "cursorDesperateSearch" : "cursorSearch", c.calls, c.success, c.successRegs,
            perCall(c.successRegs, c.success), c.failure, c.failureRegs, perCall(c.failureRegs, c.failure));
  }
  dprintf("  cursorSearch immed %d short %d rebuilds %d despRegsFound %d\n", s.immed, s.shortList,
          s.rebuilds, s.despRegsFound);
  dprintf("    start %d (thds %d max %d) limit %d (%d max %d) wait %d (%d max %d) eAgain %d\n",
          s.searchStart, s.thds.cur, s.thds.max, s.limitCalls, s.limit.cur, s.limit.max, s.waitCalls,
          s.waits.cur, s.waits.max, s.eAgain);
}
