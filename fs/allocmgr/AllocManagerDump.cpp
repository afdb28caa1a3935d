// The allocation manager's dump ("allocmgr", "allocmgr all"): its state,
// its lists walked region by region, its nodes and its cursors. The dump
// takes the manager's mutex only if it is free and goes on without it.

#include <cstring>
#include <ctime>
#include <unistd.h>

#include "classes/basic/DumpOutput.h"
#include "fs/allocmgr/AllocManager.h"
#include "fs/allocmgr/AllocSumFile.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupCfg.h"

namespace {

// ctime text without its newline.
const char* realText(AMRealTime t, char* buf, size_t size) {
  const time_t tt = time_t(t);
  struct tm tmv;
  // Starts empty, so that a time localtime_r cannot convert prints as nothing. A time of 0 is not
  // special and prints as the epoch in local time.
  char tmp[32] = "";
  if (localtime_r(&tt, &tmv) != nullptr) asctime_r(&tmv, tmp);
  tmp[strcspn(tmp, "\n")] = '\0';
  snprintf(buf, size, "%s", tmp);
  return buf;
}

// Returns the caller's buffer so that the call can stand among dprintf's arguments. Two masks in
// one dprintf need two buffers, or both would print the text written last.
const char* maskText(AMMask m, char* buf, size_t size) {
  snprintf(buf, size, "0x%08X", m);
  return buf;
}

// Borrows both pointers: the label's text and the list must outlive the row.
struct ListRow {
  const char* label;
  const AllocManagerList* list;
};

}  // namespace

// locked says whether the caller holds the manager's mutex. Only the free-space part depends on
// it, since a collection can free the arrays shown there; the other parts print either way.
void AllocManager::display(int level, bool locked) {
  displayState();
  displayLists(level);
  displayNodes();
  displayCursors();
  displayFreeInfo(locked);
  dprintf("  sumFileState %d\n", int(sumFileState));
  if (sumFile != nullptr) sumFile->display(level);
}

void AllocManager::displayState() {
  char a[32], b[32];
  const char* name = sgP->fullNameP != nullptr ? sgP->fullNameP : sgP->nameP;
  dprintf("\nAllocation Manager for stripe group %s:\n", name != nullptr ? name : "NULL");
  dprintf("  useCount %d startMsg %lld startTime %s\n", useCount, (long long)startMsg,
          realText(startTime, a, sizeof a));
  // The manager's own config stands beside the stripe group's current version, so that a manager
  // lagging behind a configuration change can be seen.
  dprintf("  %s at %s period %d config %d (sg %d)\n", amRecoveryStateName(recoveryState),
          realText(stateTime, a, sizeof a), int(statePeriod), config,
          sgP->sgDesc.configVersionNow());
  dprintf("  Recovery started %s ended %s\n", realText(recoveryStarted, a, sizeof a),
          realText(recoveryEnded, b, sizeof b));
  dprintf("  Regions: total %d avail %d unavail %d assign %d full %d\n", int(nRegions), nAvail,
          nUnavail, nAssigned, nFull);
  dprintf("  Regions: free %d active %d prior %d\n", nFree, nActive, nPrior);
  dprintf("  total freeDataSpace %lld freeMetaSpace %lld freeInodes %ld\n", (long long)freeData,
          (long long)freeMeta, long(freeInodes));
  dprintf("  max dataFGs %s metaFGs %s\n", maskText(maxDataFgs, a, sizeof a),
          maskText(maxMetaFgs, b, sizeof b));
  dprintf("  free dataFGs %s freeMetaFGs %s\n", maskText(freeDataFgs, a, sizeof a),
          maskText(freeMetaFgs, b, sizeof b));
  dprintf("  regionControl %d at %d freeInfo %d\n", regionControl, int(regionControlPeriod),
          fi.running);
  dprintf("  amTime: %lld ", (long long)amTime);
  dprintf("  SyncPeriod %ld started at %s\n", long(syncPeriod),
          realText(AMRealTime(syncStarted), a, sizeof a));
  dprintf("\n");
}

// Expects each region on exactly one list. At level 0 or below only the list heads and counts are
// printed, above that every region walked as well.
void AllocManager::displayLists(int level) {
  char a[32], b[32], c[32];
  // One text for each of the 7 data, 7 metadata and 3 unbal lists. The rows point into this array,
  // so it has to live as long as they do.
  char labels[17][12];
  ListRow rows[5 + 7 + 7 + 3] = {{"Full", &fullList},
                                 {"Failed", &failedList},
                                 {"Broken", &brokenList},
                                 {"Active", &activeList},
                                 {"Recovery", &recoverList}};
  int nRows = 5;
  for (int i = 0; i < 7; i++) {
    snprintf(labels[i], sizeof labels[i], "Data[%d]", i);
    rows[nRows++] = {labels[i], &dataBlockList[i]};
  }
  for (int i = 0; i < 7; i++) {
    snprintf(labels[7 + i], sizeof labels[7 + i], "Meta[%d]", i);
    rows[nRows++] = {labels[7 + i], &metaBlockList[i]};
  }
  for (int i = 0; i < 3; i++) {
    snprintf(labels[14 + i], sizeof labels[14 + i], "Unbal[%d]", i);
    rows[nRows++] = {labels[14 + i], &unbalBlockList[i]};
  }
  int64_t counted = 0;
  for (int i = 0; i < nRows; i++) {
    const AllocManagerList& l = *rows[i].list;
    // The walk stops at the region count: a list that loops is not
    // followed round again.
    int32_t walked = 0;
    for (uint32_t r = l.first; r != AMNoRegion && r < nRegions && uint32_t(walked) <= nRegions;
         r = regions[r].next)
      walked++;
    // A list that loops adds one more than there are regions, 5 when nRegions is 4, so the total
    // below cannot match by chance.
    counted += walked;
    // The walked length is printed beside the counter the manager keeps, so that a difference
    // between them shows. A list without a counter prints 0 there.
    dprintf("%s: first %d last %d count %d of %d\n", rows[i].label, int32_t(l.first),
            int32_t(l.last), walked, l.counter != nullptr ? *l.counter : 0);
    if (level <= 0) continue;
    int32_t shown = 0;
    // Bounded by the first walk's length, so this walk ends too if the list loops or changes while
    // the dump runs without the mutex.
    for (uint32_t r = l.first; r != AMNoRegion && r < nRegions && shown < walked;
         r = regions[r].next, shown++) {
      const AllocManagerRegion& x = regions[r];
      char own[NODEADDR_STRLEN], flags[16];
      allocFlagsText(x.status, flags);
      dprintf("  regNo %d own %s stat %s act %d free d %lld m %lld fg %s %s ca %s\n", int(r),
              NodeAddr(x.owner).tostring(own), flags, int(x.activePeriod), (long long)x.freeData,
              (long long)x.freeMeta, maskText(x.dataFgs, a, sizeof a),
              maskText(x.metaFgs, b, sizeof b), maskText(x.cursorAccess, c, sizeof c));
    }
  }
  // Fires on too many as well as too few: a region on two lists counts twice. Without the mutex, a
  // region moved between lists during the walk can also upset the total.
  if (counted != int64_t(nRegions))
    dprintf("!!! Missing Regions! %d regions != %d counted !!!\n", int(nRegions), int(counted));
}

void AllocManager::displayNodes() {
  char a[32], b[32];
  dprintf("\nNodes: nNodes %d alloc %d ship %d act %d %d unava %d recov %d\n", nNodes, nAllocating,
          nShipping, nActiveNodes, nPriorNodes, nUnavailNodes, nRecovering);
  dprintf("  perNodeP at 0x%lX maxNodes %d\n", (unsigned long)(uintptr_t)nodes.slots, nodes.nSlots);
  // The number printed is the place in the slot table, not the node's address; empty slots are
  // passed over, so the numbers may have gaps.
  for (int i = 0; i < nodes.nSlots; i++) {
    const AllocManagerNode* n = nodes.slots[i];
    if (n == nullptr) continue;
    char addr[NODEADDR_STRLEN];
    dprintf("  Node[%d]: %s %s nReg %d free %d act %d FG %s %s\n", i,
            NodeAddr(n->node).tostring(addr), amNodeStatusName(n->state), n->regions,
            int(n->freeRegions), int(n->active), maskText(n->dataFgs, a, sizeof a),
            maskText(n->metaFgs, b, sizeof b));
    dprintf("      cAct %s cAcc %s active %d ship %d work %d time %lld\n",
            maskText(n->cursorsActive, a, sizeof a), maskText(n->cursorAccess, b, sizeof b),
            int(n->activePeriod), n->shipIndex, int(n->working), (long long)n->time);
  }
}

void AllocManager::displayCursors() {
  char a[32], b[32], c[32], d[32];
  dprintf("\nCursors:\n");
  dprintf("  nCursorsActive %d max %d/%d maxInUse %d\n", nCursorsActive, maxCursorsActive,
          AMCursorSlots, maxCursorUsers);
  dprintf("  nOpenReqs %d nDisks %d nWait %d nOpens %d\n", nOpenReqs, nOpenDisks, nCursorWaits,
          nOpens);
  dprintf("  nRegionReqs %d inval %d eAgain %d allocShip %d noSpace %d\n", nRegionReqs,
          nRegionInvalid, nRegionEAgain, nRegionShip, nRegionNoSpace);
  dprintf("  nCloseReqs %d nAccess %d nInvalid %d nInactive %d\n", nCloseReqs, nCloseAccess,
          nCloseInvalid, nCloseInactive);
  for (int s = 0; s < AMCursorSlots; s++) {
    const AllocManagerCursor& k = cursors[s];
    // Only slots never claimed are left out. An idle one with act 0 still prints, because its
    // search can be joined again.
    if (k.openTime == 0) continue;
    // Built as doOpenCursor builds it, so the number can be compared with the ids nodes hold:
    // check 5 in slot 3 prints as 0x50003.
    const AMCursorId id = (AMCursorId(k.check) << 16) | AMCursorId(s);
    dprintf("  cursorId 0x%X mask %s act %d disk %d type %s size %s fg %s\n", id,
            maskText(amCursorBit(id), a, sizeof a), k.users, k.disk, amCursorKindName(k.kind),
            amCursorSizeName(k.size), maskText(k.fgs, b, sizeof b));
    dprintf("      openTime %s activeTime %s check 0x%X\n", realText(k.openTime, c, sizeof c),
            realText(k.activeTime, d, sizeof d), unsigned(k.check));
  }
}

void AllocManager::displayFreeInfo(bool locked) {
  char a[32], b[32];
  dprintf("\nFreeInfo running %d revoke %d index %d workNodes %d nDisks %d\n", fi.running,
          fi.revokeWanted, int(fi.index), fi.workingNodes, fi.nDisks);
  // Valid concerns the configuration and stale the age, so a cache can be both. The age test
  // mirrors requestFreeInfo's: a cache of period 10 is still reused at syncPeriod 11 and stale at
  // 12.
  dprintf("  cached valid %d stale %d period %d config %d errCount %d\n",
          freeInfoCacheValid() ? 1 : 0, fi.cache != nullptr && fi.cachePeriod + 1 < syncPeriod ? 1 : 0,
          int(fi.cachePeriod), fi.cacheConfig, fi.cacheBroken);
  dprintf("  started %s ended %s\n", realText(fi.cacheStart, a, sizeof a),
          realText(fi.cacheDone, b, sizeof b));
  // Prints addresses only, without reading through them, so it needs no lock.
  dprintf("  freeInfoCachedPerDisk 0x%lX freeInfoPerDisk 0x%lX sizeof %d\n",
          (unsigned long)(uintptr_t)fi.cache, (unsigned long)(uintptr_t)fi.sums,
          int(sizeof(freeInfoPerDisk)));
  if (fi.cache == nullptr) {
    dprintf("No free info perDisk cached\n");
  } else if (locked) {
    for (int i = 0; i < fi.nDisks; i += 4) {
      // Four disks to a row, each as full blocks and subblocks. Zeroed for every row, so a short
      // last row is padded: with 6 disks, the second row ends in two pairs of 0,0 that stand for
      // no disk.
      long long v[8] = {};
      for (int k = 0; k < 4 && i + k < fi.nDisks; k++) {
        v[2 * k] = (long long)fi.cache[i + k].fullBlocks;
        v[2 * k + 1] = (long long)fi.cache[i + k].subblocks;
      }
      dprintf("    [%d]:  %lld,%lld  %lld,%lld  %lld,%lld  %lld,%lld\n", i, v[0], v[1], v[2], v[3],
              v[4], v[5], v[6], v[7]);
    }
  }
  if (fi.running && locked) {
    dprintf("  Running %d seconds started %s err %d\n", int(now() - fi.start),
            realText(fi.start, a, sizeof a), 0);
    // Prints the first eight regions whose bit is set, with no sign that more follow. Region 37 is
    // bit 5 of word 1. A null map prints the none text instead.
    const auto listBits = [&](const char* title, const uint32_t* bits, const char* none) {
      if (bits == nullptr) {
        dprintf("%s", none);
        return;
      }
      dprintf("%s      regNo:", title);
      int shown = 0;
      for (uint32_t r = 0; r < nRegions && shown < 8; r++)
        if ((bits[r / 32] >> (r % 32)) & 1) {
          dprintf(" %d", int(r));
          shown++;
        }
      dprintf("\n");
    };
    // handOut holds the regions still to be given to a node for scanning, and missing those whose
    // figures are not in yet. So a region listed under replies is one still awaited, not one that
    // has answered.
    listBits("  freeInfoPerDisk requests:\n", fi.handOut, "  No free info request data\n");
    listBits("  freeInfoPerDisk replies:\n", fi.missing, "  No free info reply data\n");
  }
  // Widened before the multiplication, since a count above some 21 million times 100 would
  // overflow 32 bits. Rounds down, so 1 of 3 gives 33, and gives 0 before the first request.
  const auto pct = [&](int32_t x) { return fi.requests > 0 ? int(int64_t(x) * 100 / fi.requests) : 0; };
  dprintf("  nFreeInfoRequests %d wait %d (%d%%) reuse %d (%d%%) stale %d (%d%%) comp %d (%d%%)\n",
          fi.requests, fi.waited, pct(fi.waited), fi.reused, pct(fi.reused), fi.older,
          pct(fi.older), fi.collections, pct(fi.collections));
  dprintf("  nFreeInfo recoverReqs %d revokeReqs %d EAgain %d errors %d\n", fi.recoveries,
          fi.revokeReqs, fi.tryAgain, fi.errors);
}

// How long the dump waits for a busy manager: 500 ticks of 10 ms.
constexpr int DumpLockTicks = 500;
constexpr useconds_t DumpLockTickUs = 10000;

// The groups are pinned for the whole loop and unpinned with the same array and count, so a return
// from inside the loop would leave them pinned.
void AllocMgrDump(int level) {
  StripeGroup* sgs[MAX_STRIPE_GROUPS];
  const int n = StripeGroupCfg::pinSGTable(sgs);
  for (int i = 0; i < n; i++) {
    StripeGroup* sg = sgs[i];
    // The manager drops its mutex while the nodes answer, so a short wait
    // nearly always gets a consistent picture; a manager stuck holding it is
    // still shown, without the sums a collection frees.
    bool locked = sg->allocMgrMutex.tryAcquire() != 0;
    // The wait is for each stripe group, up to 500 times 10,000 microseconds, or 5 seconds, so
    // several busy managers add up.
    for (int tick = 0; tick < DumpLockTicks && !locked; tick++) {
      usleep(DumpLockTickUs);
      locked = sg->allocMgrMutex.tryAcquire() != 0;
    }
    auto* m = static_cast<AllocManager*>(sg->allocMgrNow());
    if (m != nullptr) m->display(level, locked);
    // Only a try that succeeded is undone; otherwise the mutex is another thread's to release.
    if (locked) sg->allocMgrMutex.release();
  }
  StripeGroupCfg::unpinSGTable(sgs, n);
}
