// The allocation manager's answers to the nodes' everyday requests: regions
// to allocate in (message 3), what it knows of given regions (4), what the
// nodes' regions look like now (5, 6 and 7), and their inode segments'
// free counts (10). The region search decides which node allocates where
// and, when a node gets no region, whether it ships its allocations to
// another node, waits for failed regions to come back, or has no space.

#include <bit>
#include <cstring>

#include "classes/basic/ByteOrder.h"
#include "fs/AllocRegionFreeSpace.h"
#include "fs/allocmgr/AllocManager.h"
#include "fs/allocmgr/AllocMgrServer.h"
#include "stripe/StripeGroup.h"

namespace {

// Masks over the status bits that amStatusBits yields; a region qualifies when at least one wanted
// bit is set. A metadata request of size AMSizeSub wants 0x70 | 0x80 = 0xF0, so it also accepts
// regions that have nothing but the 0x80 bit.
constexpr uint32_t DataLevels = 0x07, MetaLevels = 0x70, MetaSubblocks = 0x80;

// The kind arrives as a plain int, so requestRegion checks it here before it touches a cursor or a
// list.
bool validKind(int k) {
  return k == AMKindData || k == AMKindMeta || k == AMKindDisk || k == AMKindRecovery ||
         k == AMKindFreeSpace;
}
bool validSize(int s) { return s == AMSizeFull || s == AMSizeSub || s == AMSizeUnbal; }

// What the disk table says of disk i; false beyond it.
bool diskOf(StripeGroup* sg, int32_t i, AllocDiskInfo* out) {
  const StripeGroupDesc& d = sg->sgDesc;
  // Both bounds matter: the descriptor's own count and the fixed size of the pointer array. A slot
  // inside both may still be null and then counts as no disk.
  if (i < 0 || i >= d.nDiskDataItems || i >= SGDescMaxDisks || d.diskDataPP[i] == nullptr)
    return false;
  const SGDiskData* x = d.diskDataPP[i];
  *out = x->stateNow<AllocDiskInfo>();
  return true;
}

}  // namespace

// Copies the manager's record into the form a reply carries. regNo is used as an index unchecked,
// so it must be below nRegions, and the callers here hold allocMgrMutex so that the fields belong
// together.
AllocRegionInfo AllocManager::regionInfo(uint32_t regNo) const {
  const AllocManagerRegion& r = regions[regNo];
  AllocRegionInfo e{};
  e.region = regNo;
  e.owner = r.owner;
  e.freeData = r.freeData;
  e.freeMeta = r.freeMeta;
  e.status = r.status;
  e.dataFgMask = r.dataFgs;
  e.metaFgMask = r.metaFgs;
  return e;
}

// An entry that names the region but no owner, with counts, masks and status at zero. regNo is not
// used as an index, so queryRegions can answer with it for numbers past nRegions too.
AllocRegionInfo AllocManager::unknownRegion(uint32_t regNo) {
  AllocRegionInfo e{};
  e.region = regNo;
  e.owner = AllocNoNode;
  return e;
}

// Rebuilds both masks from zero, so a failure group drops out once its last eligible disk is gone.
// A disk that holds data and metadata sets its bit in both.
void AllocManager::computeMaxFgs() {
  maxDataFgs = maxMetaFgs = 0;
  for (int i = 0; i < sgP->sgDesc.nDiskDataItems && i < SGDescMaxDisks; i++) {
    AllocDiskInfo info{};
    if (!diskOf(sgP, i, &info) || !allocDiskEligible(info)) continue;
    if (info.holdsData) maxDataFgs |= allocFGBit(info.failureGroup);
    if (info.holdsMeta) maxMetaFgs |= allocFGBit(info.failureGroup);
  }
}

// The widest set of failure groups a request of this kind can hope for. For AMKindDisk it is the
// one bit of that disk's group, or 0 if the disk is absent or not eligible; with 0 findBestItem
// matches no region.
AMMask AllocManager::getMaxFGMask(int kind, int32_t disk) {
  switch (kind) {
    case AMKindData:
      return maxDataFgs;
    case AMKindMeta:
      return maxMetaFgs;
    case AMKindDisk: {
      AllocDiskInfo info{};
      if (!diskOf(sgP, disk, &info) || !allocDiskEligible(info)) return 0;
      return allocFGBit(info.failureGroup);
    }
  }
  // Recovery and free-space requests end up here; they do not go through findBestItem, so the mask
  // does not narrow them.
  return maxDataFgs | maxMetaFgs;
}

// Takes the region off the list whose failure groups share the most bits with mask. The caller
// must link it again, as requestRegion does through updateAndEnqueueRegion. On AMNoRegion the list
// is unchanged, but cursor bits may have been set along the way.
uint32_t AllocManager::findBestItem(AllocManagerList* l, AMCursorId cursor, bool dataSide,
                                    AMMask mask, uint32_t wantFlags) {
  // Without a cursor the bit is 0: the skip test below cannot hold and OR-ing it into cursorAccess
  // changes nothing, so one loop serves both cases.
  const AMMask bit = cursor != AMCursorNone ? amCursorBit(cursor) : 0;
  const int wanted = std::popcount(mask);
  uint32_t best = AMNoRegion;
  int bestCommon = -1;
  uint32_t bestFree = 0;
  for (uint32_t r = l->first; r != AMNoRegion; r = regions[r].next) {
    AllocManagerRegion& g = regions[r];
    if (bit != 0 && (g.cursorAccess & bit)) continue;
    const AMMask fgs = (dataSide ? g.dataFgs : g.metaFgs) & mask;
    // An unsuitable region gets the cursor's bit too, so the cursor's next search passes over it.
    // One that fits but loses to a better region keeps its bit clear and stays a candidate.
    if ((amStatusBits(g.status) & wantFlags) == 0 || fgs == 0) {
      g.cursorAccess |= bit;
      continue;
    }
    const int common = std::popcount(fgs);
    // The counts compare as their low words.
    const uint32_t free = uint32_t(uint64_t(dataSide ? g.freeData : g.freeMeta));
    // Overlap outranks space: with mask 0b0111, a region with groups 0b0011 and 10 free beats one
    // with groups 0b0001 and 500 free. On a full tie the one nearer the head of the list stays.
    if (common > bestCommon || (common == bestCommon && free > bestFree)) {
      best = r;
      bestCommon = common;
      bestFree = free;
    }
    // A region that covers every wanted group ends the walk, so a later one with equal overlap and
    // more free space is not considered.
    if (common >= wanted) break;
  }
  if (best != AMNoRegion) {
    regions[best].cursorAccess |= bit;
    l->dequeueItem(regions, best);
  }
  return best;
}

Errno AllocManager::getAllocShipTarget(uint32_t requester, AMCursorId cursor, uint32_t lastTried,
                                       uint32_t* out) {
  *out = AllocNoNode;
  // The requester becomes NodeAllocShipping before a target is looked for, so that state stands
  // even when none is found and E_NOSPC is returned.
  if (Errno rc = updateNode(requester, NodeAllocShipping, false, false, 0, nullptr, 0)) return rc;
  if (cursor != AMCursorNone) {
    // The node tried last must carry the cursor's mark before findCursorTarget looks for the next
    // one. A lastTried that nodes does not know marks nothing.
    if (AllocManagerNode* n = nodes.find(lastTried)) n->cursorAccess |= amCursorBit(cursor);
    *out = nodes.findCursorTarget(requester, cursor);
  } else {
    *out = nodes.findShipTarget(requester);
  }
  return *out == AllocNoNode ? E_NOSPC : E_OK;
}

Errno AllocManager::requestRegion(uint32_t requester, AMTime, AMCursorId cursorIn,
                                  uint32_t lastTried, int kind, int size, AMMask fgs,
                                  int32_t disk, uint32_t max, AMTime* outTime,
                                  AMCursorId* outCursor, uint32_t* shipTarget, int* n,
                                  AllocRegionInfo* out) {
  ThMutexHolder h(&sgP->allocMgrMutex);
  *n = 0;
  *shipTarget = AllocNoNode;
  *outCursor = cursorIn == AMCursorOpen ? AMCursorNone : cursorIn;
  // Every exit below goes through this, the refusals too, so outTime gets a fresh value from
  // nextTime while the mutex is still held.
  auto finish = [&](Errno rc) {
    *outTime = nextTime();
    return rc;
  };
  nRegionReqs++;
  if (!validKind(kind) || !validSize(size)) return finish(E_INVAL);
  // A disk the file system does not have names nothing to search; -1 is
  // any disk.
  if (disk < -1 || disk >= sgP->sgDesc.nDiskDataItems) return finish(E_INVAL);
  if (recoveryState == RecoveryTerminated) return finish(E_NOT_LEADER);
  // The reply holds no more.
  if (max > uint32_t(AllocMaxRegionsPerMsg)) max = AllocMaxRegionsPerMsg;

  AMCursorId cursor = AMCursorNone;
  bool openedHere = false;
  // A number other than AMCursorNone and AMCursorOpen goes on with a cursor from before.
  // AMCursorOpen gets one at once for a named disk or when findCursorId knows one for these terms;
  // otherwise the first search runs without, and a cursor is opened if it finds nothing.
  if (cursorIn != AMCursorNone && cursorIn != AMCursorOpen) {
    if (!validCursorId(cursorIn)) {
      nRegionInvalid++;
      return finish(E_BADF);
    }
    // cursorIn itself is not passed on: the cursor follows from requester, disk, kind, size and
    // fgs, and outCursor tells the client which one it is.
    if (Errno rc = doOpenCursor(requester, disk, kind, size, fgs, &cursor)) return finish(rc);
  } else if (cursorIn == AMCursorOpen &&
             (disk >= 0 || findCursorId(disk, kind, size, fgs, nullptr) != AMCursorNone)) {
    if (Errno rc = doOpenCursor(requester, disk, kind, size, fgs, &cursor)) return finish(rc);
    openedHere = true;
  }
  *outCursor = cursor;

  Errno result = E_OK;
  for (;;) {
    if ((result = recoverForRequest(requester)) != E_OK) break;

    AMMask mask = getMaxFGMask(kind, disk);
    // The caller's groups narrow the search only when they overlap it. With mask 0b0110, fgs
    // 0b0010 gives 0b0010, while 0b1000 or 0 leaves 0b0110, so a wish that cannot be met does not
    // empty the search.
    if (fgs & mask) mask &= fgs;

    int32_t candidates;
    if (kind == AMKindRecovery) {
      // The failed nodes' regions go out only once their logs are replayed.
      if (recoveryState == RecoveryPhaseTwo && recoverList.length == 0 && !sgP->failedLogsPending()) {
        const uint32_t unowned = AllocNoNode;
        doRecoveredNodes(1, &unowned);
        setRecoveryState(RecoveryPhaseThree);
        sgP->allocMgrCond.broadcast(0);
      }
      // Read after doRecoveredNodes, which may have added regions to the list.
      candidates = recoverList.length;
    } else if (kind == AMKindFreeSpace) {
      candidates = int32_t(nRegions);
    } else {
      candidates = recoverList.length + nAvail;
    }
    // At least 1, since it divides below.
    const int32_t known = nNodes > 0 ? nNodes : 1;
    // A quarter of an even share for each request, but at least one region: 800 candidates and 10
    // known nodes give 800 / 40 = 20. The caller's max then caps it, and a max of 0 means that no
    // region is taken.
    uint32_t limit = uint32_t(std::max<int32_t>(candidates / (known * 4), 1));
    if (limit > max) limit = max;

    uint32_t wantFlags = 0;
    bool dataSide = false;
    if (kind == AMKindData) {
      wantFlags = DataLevels;
      dataSide = true;
    } else if (kind == AMKindMeta) {
      wantFlags = MetaLevels | (size == AMSizeSub ? MetaSubblocks : 0);
    } else if (kind == AMKindDisk) {
      wantFlags = DataLevels | MetaLevels;
      AllocDiskInfo info{};
      // Either level mask qualifies a region for a disk request; dataSide picks the groups and the
      // free count that findBestItem compares. A disk holding both kinds counts as a data disk.
      dataSide = diskOf(sgP, disk, &info) && info.holdsData && info.status != AllocDiskNotInUse;
    } else if (kind == AMKindFreeSpace) {
      addWorkingNode(requester);
    }

    const AMMask bit = cursor != AMCursorNone ? amCursorBit(cursor) : 0;
    int taken = 0;
    while (uint32_t(taken) < limit) {
      uint32_t r = AMNoRegion;
      // Regions waiting for recovery go out first, whatever the mask, flags or cursor; the other
      // lists are searched when none is left. A recovery request has no other source.
      if (kind != AMKindFreeSpace) r = recoverList.dequeueHead(regions);
      // An error here ends the loop and becomes the result, yet the regions taken before it are
      // still reported through n.
      if (kind == AMKindFreeSpace && (result = findRegionForFreeInfo(requester, taken == 0, &r)))
        break;
      if (r == AMNoRegion && kind == AMKindData)
        for (int l = 6; l >= 0 && r == AMNoRegion; l--)
          r = findBestItem(&dataBlockList[l], cursor, dataSide, mask, wantFlags);
      // Metadata and disk requests run from index 0 up, the opposite of the data search, and try
      // the metadata lists before the data lists. unbalBlockList comes last for all three kinds.
      if (r == AMNoRegion && (kind == AMKindMeta || kind == AMKindDisk)) {
        for (int l = 0; l <= 6 && r == AMNoRegion; l++)
          r = findBestItem(&metaBlockList[l], cursor, dataSide, mask, wantFlags);
        for (int l = 0; l <= 6 && r == AMNoRegion; l++)
          r = findBestItem(&dataBlockList[l], cursor, dataSide, mask, wantFlags);
      }
      if (r == AMNoRegion && (kind == AMKindData || kind == AMKindMeta || kind == AMKindDisk))
        for (int l = 2; l >= 0 && r == AMNoRegion; l--)
          r = findBestItem(&unbalBlockList[l], cursor, dataSide, mask, wantFlags);
      if (r == AMNoRegion) break;
      AllocManagerRegion& g = regions[r];
      // Regions from recoverList did not pass through findBestItem, so the cursor's bit is set
      // here for every source.
      g.cursorAccess |= bit;
      // The region was taken off its list above; this call stores the new owner and flag A and
      // links it again. A path that skipped it would lose the region from the lists.
      updateAndEnqueueRegion(r, false, amStatus(amStatusBits(g.status) | AllocFlagA), requester, g.freeData,
                             g.freeMeta, g.dataFgs, g.metaFgs, g.cursorAccess);
      updateNodeCursorAccess(requester, g.cursorAccess);
      out[taken++] = regionInfo(r);
    }
    hist().assigned += taken;
    *n = taken;
    if (result != E_OK) break;
    if (taken > 0) {
      result = updateNode(requester, NodeAllocatable, false, false, 0, nullptr, 0);
      break;
    }
    if (kind == AMKindRecovery || kind == AMKindFreeSpace) {
      // No region left means that this node's part in the collection is over. One that did get
      // regions stays a working node and asks again.
      if (kind == AMKindFreeSpace) removeWorkingNode(requester);
      break;
    }
    // The first miss of a request that wanted a cursor: open one and search once more. With cursor
    // set, this branch does not run a second time.
    if (cursorIn == AMCursorOpen && cursor == AMCursorNone) {
      if ((result = doOpenCursor(requester, disk, kind, size, fgs, &cursor)) != E_OK) break;
      openedHere = true;
      *outCursor = cursor;
      continue;
    }
    uint32_t target = AllocNoNode;
    // Shipping comes before the two refusals. Without a target, failedList decides: regions on it
    // may still return, so the node is told E_AGAIN, and with the list empty E_NOSPC.
    if (getAllocShipTarget(requester, cursor, lastTried, &target) == E_OK) {
      *shipTarget = target;
      nRegionShip++;
      result = E_ALLOC_SHIP;
    } else if (failedList.length == 0) {
      nRegionNoSpace++;
      result = E_NOSPC;
    } else {
      nRegionEAgain++;
      result = E_AGAIN;
    }
    break;
  }
  // With disk -1, a cursor opened here is closed after a success; with disk 3, say, it stays open.
  // E_NOSPC and E_ALLOC_SHIP keep it as well, so the client can go on from there, and other errors
  // close it.
  if (openedHere && result != E_NOSPC && result != E_ALLOC_SHIP && (result != E_OK || disk < 0)) {
    if (AllocManagerNode* node = nodes.find(requester)) doCloseCursor(node, cursor, false);
    *outCursor = AMCursorNone;
  }
  return finish(result);
}

// Answers entry by entry in the order asked and stops at the first error, so later entries of out
// stay unwritten. A number past nRegions still gets its unknown entry; a failed owner check does
// not.
Errno AllocManager::queryRegions(uint32_t node, AMTime, int n, const uint32_t* regNos,
                                 AMTime* outTime, AllocRegionInfo* out) {
  ThMutexHolder h(&sgP->allocMgrMutex);
  // With n at 0 this is the part that counts: a client waits for the manager's recovery by asking
  // about no region.
  Errno result = recoverForRequest(node);
  int given = 0;
  for (int i = 0; i < n && result == E_OK; i++) {
    const uint32_t regNo = regNos[i];
    if (regNo >= nRegions) {
      out[i] = unknownRegion(regNo);
      result = E_INVAL;
      continue;
    }
    if (regions[regNo].owner != AllocNoNode) {
      if (Errno rc = checkForFailedNode(regNo, false, true)) {
        result = rc;
        break;
      }
    }
    // Taken after the owner check, so the tests below see the record as that check left it.
    AllocManagerRegion& g = regions[regNo];
    if (g.owner == AllocNoNode && (amStatusBits(g.status) & AllocFlagF) && sgP->failedLogsPending()) {
      // Nobody reported it, and a failed node's log may be unreplayed: it
      // may be that node's. No owner yet; the node asks again.
      out[i] = unknownRegion(regNo);
    } else if (g.owner == AllocNoNode) {
      // An unowned region goes to the node that asks; whatever it held
      // before is the new owner's to recover (flag A).
      const uint32_t s = (amStatusBits(g.status) | AllocFlagA) & ~(AllocFlagB | AllocFlagF);
      updateRegionStatus(regNo, amStatus(s), node);
      updateNodeCursorAccess(node, g.cursorAccess);
      nQueryGiven++;
      hist().queryAssigned++;
      given++;
      out[i] = regionInfo(regNo);
    } else if (g.owner == node && (amStatusBits(g.status) & AllocFlagP)) {
      // While flag P is set, the owner is told of no owner for its own region; another node that
      // asks still gets the full entry.
      out[i] = unknownRegion(regNo);
    } else {
      if (g.owner != node) {
        nQueryOthers++;
        hist().queryOthers++;
      }
      out[i] = regionInfo(regNo);
    }
  }
  if (given > 0) updateNode(node, NodeAllocatable, false, false, 0, nullptr, 0);
  *outTime = nextTime();
  return result;
}

Errno AllocManager::doUpdateRegions(uint32_t node, const AllocRegionInfo& info, int d,
                                    const freeInfoPerDisk* perDisk, AMMask* dataOut,
                                    AMMask* metaOut) {
  const uint32_t regNo = info.region;
  // Applies one reported entry. Whatever can refuse it runs before the first change, so an error
  // leaves the region's record and its list as they were.
  if (regNo >= nRegions) return E_INVAL;
  AllocManagerRegion& g = regions[regNo];
  // Only the owner may report a region, with one exception: in phase one a node in state
  // NodeRecovering may claim one that has no owner yet, which is how the manager learns again who
  // holds what.
  if (g.owner != node) {
    const AllocManagerNode* x = nodes.find(node);
    if (!(g.owner == AllocNoNode && recoveryState == RecoveryPhaseOne && x != nullptr &&
          x->state == NodeRecovering))
      return E_ACCES;
  }
  // Flag R is not accepted from a node, P is carried over from the manager's own record, and S is
  // turned into stale and not stored.
  uint32_t s = amStatusBits(info.status) & ~AllocFlagR;
  const uint32_t mine = amStatusBits(g.status);
  if (mine & AllocFlagP) s |= AllocFlagP;
  const bool stale = (s & AllocFlagS) != 0;
  s &= ~AllocFlagS;
  uint32_t owner = info.owner;
  // A region under revoke is not released by an update.
  if (owner == AllocNoNode && (mine & AllocFlagP)) owner = g.owner;
  // An update acts for its sender only: it keeps the region or gives it
  // up. A fresh entry naming a third node is refused; a stale one keeps
  // what the manager knows.
  if (owner != AllocNoNode && owner != node && owner != g.owner) {
    if (!stale) return E_ACCES;
    owner = g.owner;
  }
  int64_t fd = info.freeData, fm = info.freeMeta;
  AMMask dfg = info.dataFgMask, mfg = info.metaFgMask;
  AMMask access = g.cursorAccess;
  if (owner == AllocNoNode) {
    // Flag B is not among those cleared, so a region released as broken still reaches the broken
    // branch below.
    s &= ~(AllocFlagP | AllocFlagC | AllocFlagD | AllocFlagA | AllocFlagF | AllocFlagQ |
           AllocFlagR | AllocFlagS);
    // A stale release leaves work for the next owner, hence flag A, and its cursor bits go to 0 so
    // that every cursor looks at it anew. A fresh release takes over the former owner's bits.
    if (stale) {
      s |= AllocFlagA;
      access = 0;
    } else {
      const AllocManagerNode* former = nodes.find(g.owner);
      access = former != nullptr ? former->cursorAccess : 0;
    }
  } else if (!stale) {
    // A node that keeps its region cannot report it broken in a fresh entry, since B is dropped
    // here.
    s &= ~(AllocFlagB | AllocFlagQ);
  } else if (info.owner != g.owner) {
    // The stale entry disagrees about the owner, so the manager's own figures stay. A recovering
    // node that claims an unowned region with stale data becomes its owner this way without
    // changing the counts.
    s = mine & ~AllocFlagF;
    fd = g.freeData;
    fm = g.freeMeta;
    dfg = g.dataFgs;
    mfg = g.metaFgs;
  }
  // Figures a node sends are counts: negative ones, or ones that would
  // carry the totals past 64 bits, come from no sound node.
  int64_t total = 0;
  // The total without this region plus the new figure: with 1000 in all, 200 of it here and 150
  // reported, the sum tested is 800 + 150 = 950. It is formed only to detect overflow.
  if (fd < 0 || fm < 0 || __builtin_add_overflow(freeData - g.freeData, fd, &total) ||
      __builtin_add_overflow(freeMeta - g.freeMeta, fm, &total))
    return E_INVAL;
  // A collection takes a fresh entry's figures, or its release without
  // them, and a broken entry's verdict.
  if (fi.running && (!stale || (s & AllocFlagB))) updateFreeInfo(regNo, info, d, perDisk);
  // A broken region counts for nothing: zero counts, empty masks and B as its sole flag, whatever
  // the branches above had worked out.
  if (s & AllocFlagB) {
    nUpdateBroken++;
    fd = fm = 0;
    dfg = mfg = 0;
    s = AllocFlagB;
  }
  if (stale) nUpdateStale++;
  if (owner == AllocNoNode && g.owner != AllocNoNode) hist().released++;
  // A region has a single next link, so it must leave its present list before
  // updateAndEnqueueRegion links it again.
  listOf(regNo)->dequeueItem(regions, regNo);
  updateAndEnqueueRegion(regNo, true, amStatus(s), owner, fd, fm, dfg, mfg, access);
  if (!stale) {
    // g already holds the new values here, so a region just released adds nothing to the node's
    // groups.
    if (g.owner == node) {
      *dataOut |= g.dataFgs;
      *metaOut |= g.metaFgs;
    }
    if (g.cursorAccess != 0 && (g.dataFgs | g.metaFgs) != 0) checkRegionCursorAccess(regNo);
  }
  return E_OK;
}

Errno AllocManager::updateRegion(uint32_t node, AMTime time, uint32_t, const allocCStatus& cs,
                                 int n, uint32_t, const char* entries, int length, int32_t* errs,
                                 allocMStatus* ms, AMTime* outTime) {
  ThMutexHolder h(&sgP->allocMgrMutex);
  Errno result = E_OK;
  // Each entry stands for itself: a refused one gets its error in errs, the rest are still
  // applied, and the first error becomes the result.
  for (int i = 0; i < n; i++) errs[i] = 0;
  if (recoveryState != RecoveryRequired) {
    AMMask data = 0, meta = 0;
    int off = 0;
    for (int i = 0; i < n; i++) {
      // The import bounded the entries and their per-disk records.
      if (off + int(sizeof(allocMsgUpdateRegionData)) > length) break;
      allocMsgUpdateRegionData e;
      memcpy(&e, entries + off, sizeof e);
      const int d = e.d;
      const auto* perDisk = reinterpret_cast<const freeInfoPerDisk*>(entries + off + sizeof e);
      const Errno rc = doUpdateRegions(node, e.region, d, perDisk, &data, &meta);
      errs[i] = int32_t(rc);
      if (rc != E_OK && result == E_OK) result = rc;
      // Entries vary in length, since each is followed by d per-disk records of 16 bytes: with d =
      // 3 the next one starts sizeof e + 48 bytes on.
      off += int(sizeof e) + 16 * d;
    }
    AllocManagerNode* x = nodes.find(node);
    if (x != nullptr && x->cursorAccess != 0 && (data | meta) != 0)
      checkNodeCursorAccess(node, data, meta);
    // The node's own counters are stored even when some of its entries were refused.
    updateNode(node, NodeNoChange, n > 1, false, 0, &cs, time);
  }
  getAllocMStatusM(ms);
  *outTime = nextTime();
  return result;
}

Errno AllocManager::updateISegment(uint32_t, AMTime time, int n, const InodeSegmentInfo* segs,
                                   AMTime* outTime) {
  *outTime = time;
  // The inode table is updated before the mutex is taken, and just the resulting total is stored
  // under it. Without a server or a table the answer is E_CANCELED and freeInodes keeps its value.
  AllocMgrServer* s = allocMgrServerOf(sgP);
  Errno rc = E_OK;
  int32_t total = 0;
  if (s == nullptr || !s->hasTable())
    rc = E_CANCELED;
  else
    total = s->updateInodeInfo(n, segs);
  ThMutexHolder h(&sgP->allocMgrMutex);
  *outTime = nextTime();
  if (rc == E_OK) freeInodes = total;
  return rc;
}
