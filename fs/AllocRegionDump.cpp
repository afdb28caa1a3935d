// Dump output of a node's cached regions: the region dump of "alloc all",
// the one-line free-space and dealloc forms, the segment list and a
// free-space record. Reads without the region lock: a dump shows what it
// finds.

#include <cstdio>
#include <cstring>

#include "classes/basic/DumpOutput.h"
#include "classes/basic/EnumNames.h"
#include "classes/basic/NodeAddr.h"
#include "fs/SGAllocMapRegions.h"

namespace {

// Reduces a flag to 1 or 0, so that RgPerDisk, for one, doesn't print as 65536.
int bit(uint32_t flags, uint32_t b) { return (flags & b) != 0 ? 1 : 0; }
long long ll(int64_t v) { return static_cast<long long>(v); }

// A node address's text, "NONE" for no node.
const char* nodeText(uint32_t a, char* buf) {
  // The text may lie in the caller's buffer, so several addresses in one dprintf need a buffer
  // each.
  if (a == AllocNoNode) return "NONE";
  return NodeAddr(a).tostring(buf);
}

// A held lock mode: its name, a share mode's for 0x40 and up, else "??".
const char* modeText(uint32_t m) {
  // For 0x43 the low six bits give 3 and the name looked up is that of 64 + 3 = 67. Without the
  // 0x40 bit, values above 9 have no name.
  if (m & 0x40) return enumNameOr(lockmodeToString(int(64 + (m & 0x3F))), "??");
  if (m > 9) return "??";
  return enumNameOr(lockmodeToString(int(m)), "??");
}

}  // namespace

// The number in brackets counts slots, not segments. For segments 5, none and 7 the short form
// gives "[3]: 5 7", leaving out the empty slot; the verbose form shows that slot as a null pointer
// with number -1.
char* SGAllocMapRegions::printSegList(const AllocRegion* r, char* buf, int size, bool verbose) {
  if (size <= 0) return buf;
  buf[0] = '\0';
  if (size < 8) return buf;
  int pos = snprintf(buf, size_t(size), "[%d]:", r->segList != nullptr ? r->nSegs : 0);
  for (int32_t i = 0; r->segList != nullptr && i < r->nSegs; i++) {
    AllocSegment* s = r->segList[i];
    char item[48];
    if (verbose)
      snprintf(item, sizeof item, " 0x%lX(%d)", reinterpret_cast<unsigned long>(s),
               s != nullptr ? calls->segmentNumber(s) : -1);
    else if (s != nullptr)
      snprintf(item, sizeof item, " %d", calls->segmentNumber(s));
    else
      continue;
    const int len = int(strlen(item));
    // Keeps room for "..." and the terminator. With a buffer of 256, an item that would bring the
    // text to 252 characters or more is replaced by the dots and the list ends there.
    if (pos + len >= size - 4) {
      snprintf(buf + pos, size_t(size - pos), "...");
      return buf;
    }
    memcpy(buf + pos, item, size_t(len) + 1);
    pos += len;
  }
  return buf;
}

void SGAllocMapRegions::displaySegList(AllocRegion* r, int level) {
  (void)level;
  if (r->segList == nullptr) {
    dprintf("  segment list is NULL\n");
    return;
  }
  char buf[256];
  dprintf("  segList%s\n", printSegList(r, buf, sizeof buf, true));
  for (int32_t i = 0; i < r->nSegs; i++)
    if (r->segList[i] != nullptr) calls->dumpSegment(r->segList[i], level);
}

// Takes the dealloc mutex itself, so the caller must not hold it. The other fields are read as
// they are printed and may change between two lines of one dump.
void SGAllocMapRegions::display(AllocRegion* r, int level) {
  const uint32_t me = calls->localNode();
  // The map is tested first because without one both versions can be -1 and would compare as
  // equal.
  const bool current = r->allocMapP != nullptr && r->dataValid();
  // One reading of each flag word serves the whole dump, so its flag lines agree with each other.
  const uint32_t f = r->flags.load(), f2 = r->flags2.load();
  char a[NODEADDR_STRLEN], b[NODEADDR_STRLEN], c[NODEADDR_STRLEN];
  // Stale figures are normal for a region another node owns, hence "remote"; only a region owned
  // by this node is called "Invalid".
  dprintf("regNo %d inUse %d magic %s, freeSpace is %s\n", int(r->regNo()), int(r->inUse.load()), "not compiled",
          current ? "valid" : (!r->ownedBy(me) ? "remote" : "Invalid"));
  if (!current && r->ownedBy(me))
    dprintf("  isValid %d (reg %d %s sg %d)\n", 0, int(r->dataVersion), "!=", int(r->currentDataVersion()));
  char st[16];
  allocFlagsText(r->info.status, st);
  dprintf("  owner %s (prev %s %s) status %s\n", nodeText(r->info.owner, a), nodeText(r->prevOwner, b),
          nodeText(r->prevOwner2, c), st);
  // The word here depends on owned-list membership, not on the owner field as in the first line,
  // so the two lines can differ for one region.
  dprintf("  freeSpace %s unfragFreeSubblocks %lld %lld FGs 0x%08X 0x%08X\n",
          current ? "valid" : ((f & RgOwned) ? "invalid" : "remote"), ll(r->info.freeData), ll(r->info.freeMeta),
          r->info.dataFgMask, r->info.metaFgMask);
  dprintf("  local freeSpace delta: data %lld meta %lld\n", ll(r->localDataDelta), ll(r->localMetaDelta));
  dprintf("  beingDeleted %d DisOwned %d Relinqed %d Queried %d\n", bit(f, RgBeingDeleted), bit(f, RgDisOwned),
          bit(f, RgRelinqed), bit(f2, Rg2BeingQueried));
  dprintf("  beingRemoved %d Added %d Flushed %d RecStatus %d perDisk %d\n", bit(f, RgBeingRemoved),
          bit(f, RgAdded), bit(f2, Rg2BeingFlushed), bit(f, RgRecStatus), bit(f, RgPerDisk));
  // Stale figures count as possible free space: a region with 0 data and 0 metadata free still
  // shows Avail 1 if its figures aren't current and none of the four flags is set.
  const bool avail = (r->info.freeData > 0 || r->info.freeMeta > 0 || !current) &&
                     (f & (RgFree | RgOnAlloc | RgAdded | RgBeingDeleted)) == 0;
  dprintf("  onAlloc %d Owned %d Free %d Avail %d Remote %d\n", bit(f, RgOnAlloc), bit(f, RgOwned), bit(f, RgFree),
          avail ? 1 : 0, bit(f, RgRemote));
  dprintf("  onChanged %d Deleted %d Dealloc %d\n", bit(f, RgOnChanged), bit(f, RgDeleted), bit(f2, Rg2OnDealloc));
  dprintf("  amTime %lld active %lld flushed %lld\n", ll(int64_t(r->amTime)), ll(int64_t(r->active)),
          ll(int64_t(r->flushed)));
  dprintf("  localPeriod %d remote %d extern %d UpdateSent %d\n", int(r->localPeriod), int(r->remotePeriod),
          int(r->externPeriod), int(r->updateSent));
  dprintf("  allocCursorStamps: nSet %d:", int(r->nSet));
  for (uint32_t s : r->allocCursorStamps) dprintf(" %d", int(s));
  dprintf("\n");
  dprintf("  lock [%s] access types (0x%02X):", modeText(uint32_t(r->heldMode.load())), r->accessTypes);
  // The names run up to accExternal; a deletion access shows only in the hexadecimal mask.
  for (uint32_t k = accLocalAlloc; k <= accExternal; k <<= 1)
    if (r->accessTypes & k) dprintf(" %s", allocAccessName(k));
  dprintf("\n");
  if (level > 0) r->dump("  ", 0);
  int32_t queued = 0;
  int64_t firstSeq = 0;
  // Held until the queue and the links have been printed, so that the count, the sequence number
  // and the entries describe the same queue.
  deallocMutex.acquire();
  calls->deallocQueueFigures(r, &queued, &firstSeq);
  dprintf("  deallocQueuedSubblocks %d minSeqNum %lld flushedSeqNum %lld\n", int(queued), ll(firstSeq),
          ll(r->flushedSeqNum));
  if (level > 0) {
    calls->displayDeallocQueue(r);
    dprintf("  0x%lX: deallocNext 0x%lX prev 0x%lX nextAllocP, prevAllocP\n", reinterpret_cast<unsigned long>(r),
            reinterpret_cast<unsigned long>(r->deallocLinks.next),
            reinterpret_cast<unsigned long>(r->deallocLinks.prev));
    dprintf("  changed/deletedNext 0x%lX prev 0x%lX freeNext 0x%lX prev 0x%lX\n",
            reinterpret_cast<unsigned long>(r->chgLinks.next), reinterpret_cast<unsigned long>(r->chgLinks.prev),
            reinterpret_cast<unsigned long>(r->freeLinks.next), reinterpret_cast<unsigned long>(r->freeLinks.prev));
  }
  deallocMutex.release();
  if (f & RgOnAlloc) {
    if (r->allocMapP == nullptr) {
      dprintf("  allocMapP is NULL\n");
    } else {
      // slotRegion and slotRecP run in parallel, so the index of the region is also that of its
      // free-space record. The flag was read earlier, and the region may have left its slot since;
      // the search then ends at nOnList and the record is shown as NULL.
      int i = 0;
      while (i < nOnList && slotRegion[i] != r) i++;
      if (i < nOnList) slotRecP[i]->display(); else dprintf("  freeSpace: is NULL\n");
    }
  }
  // The segments themselves are dumped only for a region in use on this node and not being
  // deleted; otherwise the list line has to do.
  if (level > 0 && (f & (RgOwned | RgOnAlloc)) && (f & RgBeingDeleted) == 0) {
    displaySegList(r, level);
  } else {
    char buf[256];
    dprintf("  segList %s\n", printSegList(r, buf, sizeof buf, true));
  }
  if (r->freeInfo != nullptr) {
    dprintf("  freeInfoPerDisk: nDisks %d (shown as (full,sub) free blocks)\n", int(r->nFreeInfo));
    for (int32_t i = 0; i < r->nFreeInfo; i += 4) {
      // Cleared for each line of four disks, so a short last line is padded with zeros: 6 disks
      // give lines [0] and [4], the second ending in two pairs of 0,0.
      long long v[8] = {};
      for (int j = 0; j < 4 && i + j < r->nFreeInfo; j++) {
        v[2 * j] = ll(r->freeInfo[i + j].fullBlocks);
        v[2 * j + 1] = ll(r->freeInfo[i + j].subblocks);
      }
      dprintf("  [%d]:  %lld,%lld  %lld,%lld  %lld,%lld  %lld,%lld\n", int(i), v[0], v[1], v[2], v[3], v[4], v[5],
              v[6], v[7]);
    }
  }
  if (r->allocMapP == nullptr) dprintf("    allocMapP is NULL\n");
}

// Takes the dealloc mutex like the full dump, and holds it over both the summary line and the
// optional queue listing.
void SGAllocMapRegions::displayDealloc(AllocRegion* r, int level) {
  char a[NODEADDR_STRLEN];
  const uint32_t f2 = r->flags2.load();
  int32_t queued = 0;
  int64_t firstSeq = 0;
  deallocMutex.acquire();
  calls->deallocQueueFigures(r, &queued, &firstSeq);
  dprintf("    regNo %d own %s qSubs %d seq %lld flu %lld%s%s\n", int(r->regNo()), nodeText(r->info.owner, a),
          int(queued), ll(firstSeq), ll(r->flushedSeqNum), (f2 & Rg2BeingFlushed) ? " beingFlushed" : "",
          (f2 & Rg2BeingQueried) ? " beingQueried" : "");
  if (level > 0) calls->displayDeallocQueue(r);
  deallocMutex.release();
}

// The first letters are run together: region 5 with current figures that is free to be put into a
// slot starts "regNo 5 VA". A region without a map ends its line early, since the rest would mean
// nothing for it.
void SGAllocMapRegions::displayFreeSpace(AllocRegion* r) {
  const bool current = r->allocMapP != nullptr && r->dataValid();
  dprintf("regNo %d %s", int(r->regNo()), current ? "V" : "invalid ");
  if (r->allocMapP == nullptr) {
    dprintf(" allocMapP is NULL\n");
    return;
  }
  const uint32_t f = r->flags.load();
  const bool usable = r->ownedBy(calls->localNode()) && (f & (RgOnAlloc | RgBeingDeleted | RgDisOwned)) == 0;
  dprintf("%s%s", current ? "" : " ", usable ? "A" : "unavail");
  dprintf(" free %lld %lld FG 0x%08X 0x%08X Cur: ", ll(r->info.freeData), ll(r->info.freeMeta), r->info.dataFgMask,
          r->info.metaFgMask);
  // Works for callers with or without the alloc mutex: it is taken only if this thread lacks it,
  // and only then released, so a caller's own hold survives.
  const bool held = mainHeldByMe();
  if (!held) lockMain();
  for (int c = 0; c < AllocCursorCount; c++) {
    AllocCursorView v{};
    calls->cursorView(c, &v);
    const uint32_t mask = v.isData ? r->info.dataFgMask : r->info.metaFgMask;
    // Prints a cursor's number if it could still use the region, else a dot. A stamp equal to the
    // cursor's present one means the region was found full. The masks decide only when the figures
    // are current: cursor mask 0x3 against region mask 0x4 gives a dot, against 0x6 the number.
    const bool may = r->allocCursorStamps[c] != v.stamp && (!current || (v.fgMask & mask) != 0);
    if (may) dprintf("%d", c); else dprintf(".");
  }
  if (!held) unlockMain();
  dprintf("\n");
}
