// The allocation manager's cursors: the searches for free space that the
// nodes share, each remembered in a slot whose bit marks, in every region
// and every node, where that search has already been.

#include "fs/allocmgr/AllocManager.h"
#include "stripe/StripeGroup.h"

// Lets nodes that want the same kind of space share one search. Opening joins the slot that
// already holds the same disk, kind, size and fgs, else claims an idle slot, else waits until a
// close leaves one idle. The id joins the slot number with a check value that changes at each
// claim, so ids of a former search are refused. Nodes and regions carry one mark per slot, set by
// opening and taken back by closing or by the check functions. closeCursor takes allocMgrMutex
// itself; the other functions here take no lock.
const char* amCursorKindName(int k) {
  switch (k) {
    case AMKindData:
      return "data";
    case AMKindMeta:
      return "metadata";
    case AMKindDisk:
      return "disk";
    case AMKindRecovery:
      return "recovery";
    case AMKindFreeSpace:
      return "freeSpace";
    case AMKindRemote:
      return "remote";
  }
  return "UNKNOWN";
}

const char* amCursorSizeName(int s) {
  switch (s) {
    case AMSizeFull:
      return "full blocks";
    case AMSizeSub:
      return "subblocks";
    case AMSizeUnbal:
      return "unbal";
  }
  return "UNKNOWN";
}

// A stale id fails here: slot 3 with check 5 gives 0x50003, and once the slot is claimed again its
// check is 6. The range test comes first because the slot indexes the array.
bool AllocManager::validCursorId(AMCursorId id) const {
  const uint32_t slot = amCursorSlot(id);
  return slot < uint32_t(AMCursorSlots) && cursors[slot].check != 0 &&
         (id >> 16) == cursors[slot].check;
}

// A slot never given to a search matches nothing: its check is 0, and an
// id formed from it would read as "no cursor".
AMCursorId AllocManager::findCursorId(int32_t disk, int kind, int size, AMMask fgs,
                                      AllocManagerCursor** out) {
  for (int s = 0; s < AMCursorSlots; s++) {
    AllocManagerCursor& c = cursors[s];
    // users is not tested, so a search that no node has open is found too and goes on with its
    // marks as they stand.
    if (c.check != 0 && c.disk == disk && c.kind == kind && c.size == size && c.fgs == fgs) {
      if (out != nullptr) *out = &c;
      return (AMCursorId(c.check) << 16) | AMCursorId(s);
    }
  }
  if (out != nullptr) *out = nullptr;
  return AMCursorNone;
}

// E_OK means only that the wait ended, not that a slot is idle: the caller must search again, as
// other threads may have changed the tables meanwhile.
Errno AllocManager::waitForCursorM() {
  nCursorWaits++;
  if (sgP->isPanicked()) return E_PANIC;
  if (recoveryState == RecoveryTerminated) return E_NOT_LEADER;
  sgP->allocMgrCond.wait(AMWaitCursor, "waiting for alloc manager cursor");
  return E_OK;
}

Errno AllocManager::doOpenCursor(uint32_t node, int32_t disk, int kind, int size, AMMask fgs,
                                 AMCursorId* out) {
  *out = AMCursorNone;
  nOpenReqs++;
  if (disk >= 0) nOpenDisks++;
  AllocManagerNode* n = nullptr;
  AllocManagerCursor* c = nullptr;
  AMCursorId id = AMCursorNone;
  for (;;) {
    n = nodes.find(node);
    if (n == nullptr) return E_NOMEM;
    id = findCursorId(disk, kind, size, fgs, &c);
    if (id != AMCursorNone) break;
    if (nCursorsActive < AMCursorSlots) {
      int slot = -1;
      // The count above says that some slot is idle, so one is found: that with the oldest
      // activeTime, the lowest slot on a tie.
      for (int s = 0; s < AMCursorSlots; s++)
        if (cursors[s].users == 0 && (slot < 0 || cursors[s].activeTime < cursors[slot].activeTime))
          slot = s;
      c = &cursors[slot];
      c->openTime = now();
      c->disk = disk;
      c->kind = uint8_t(kind);
      c->size = uint8_t(size);
      c->fgs = fgs;
      // 0 is kept for slots never claimed, so a wrap goes on to 1.
      if (++c->check == 0) c->check = 1;
      id = (AMCursorId(c->check) << 16) | AMCursorId(slot);
      // Marks belong to the slot, not to the search: those the former search left would be taken
      // for the new one's.
      nodes.resetCursorAccess(true, id);
      nodes.resetCursorActive(true, id);
      resetRegionCursorAccess(true, id);
      break;
    }
    if (Errno rc = waitForCursorM()) return rc;
  }
  if (c->users == 0) {
    nOpens++;
    if (++nCursorsActive > maxCursorsActive) maxCursorsActive = nCursorsActive;
  }
  const AMMask bit = amCursorBit(id);
  // users counts nodes, not opens: a node that opens the same search twice adds 1, and one close
  // takes it back.
  if ((n->cursorsActive & bit) == 0) {
    n->cursorsActive |= bit;
    if (++c->users > maxCursorUsers) maxCursorUsers = c->users;
  }
  n->cursorAccess |= bit;
  for (uint32_t r = activeList.first; r != AMNoRegion; r = regions[r].next)
    if (regions[r].owner == node) regions[r].cursorAccess |= bit;
  c->activeTime = now();
  *out = id;
  return E_OK;
}

void AllocManager::doCloseCursor(AllocManagerNode* n, AMCursorId id, bool keepAccess) {
  const AMMask bit = amCursorBit(id);
  AllocManagerCursor& c = cursors[amCursorSlot(id)];
  if (!keepAccess) {
    if (n->cursorAccess & bit) {
      n->cursorAccess &= ~bit;
      for (uint32_t r = activeList.first; r != AMNoRegion; r = regions[r].next)
        if (regions[r].owner == n->node) regions[r].cursorAccess &= ~bit;
    }
    if (n->state == NodeAllocShipping)
      updateNode(n->node, NodeAllocatable, false, false, 0, nullptr, 0);
  }
  // A repeated close finds the bit gone and leaves users alone, so the count cannot drop twice for
  // one node.
  if (n->cursorsActive & bit) {
    n->cursorsActive &= ~bit;
    if (--c.users == 0) {
      nCursorsActive--;
      sgP->allocMgrCond.broadcast(0);
    }
  }
}

Errno AllocManager::closeCursor(uint32_t node, AMTime, AMCursorId id, bool keepAccess,
                                AMTime* outTime) {
  ThMutexHolder h(&sgP->allocMgrMutex);
  *outTime = nextTime();
  if (id == AMCursorNone || id == AMCursorOpen) return E_OK;
  nCloseReqs++;
  if (keepAccess) nCloseAccess++;
  if (!validCursorId(id)) {
    nCloseInvalid++;
    return E_BADF;
  }
  AllocManagerNode* n = nodes.find(node);
  if (n == nullptr) {
    nCloseInactive++;
    return E_OK;
  }
  doCloseCursor(n, id, keepAccess);
  return E_OK;
}

// Only takes marks away, never adds one: 0x6 with mask 0x3 leaves 0x2.
void AllocManager::updateNodeCursorAccess(uint32_t node, AMMask mask) {
  AllocManagerNode* n = nodes.find(node);
  if (n != nullptr && n->cursorAccess != 0 && n->cursorAccess != mask) n->cursorAccess &= mask;
}

// Takes back the mark of a search whose fgs share a bit with the region's, such as 0x6 with 0x4,
// so that the search may come here again.
void AllocManager::checkRegionCursorAccess(uint32_t regNo) {
  AllocManagerRegion& r = regions[regNo];
  for (int s = 0; s < AMCursorSlots; s++) {
    const AMMask bit = 1u << s;
    if (cursors[s].check != 0 && (r.cursorAccess & bit) &&
        (cursors[s].fgs & (r.dataFgs | r.metaFgs)) != 0)
      r.cursorAccess &= ~bit;
  }
}

void AllocManager::checkNodeCursorAccess(uint32_t node, AMMask data, AMMask meta) {
  AllocManagerNode* n = nodes.find(node);
  if (n == nullptr) return;
  for (int s = 0; s < AMCursorSlots; s++) {
    const AMMask bit = 1u << s;
    if (cursors[s].check != 0 && (n->cursorAccess & bit) && (cursors[s].fgs & (data | meta)) != 0)
      n->cursorAccess &= ~bit;
  }
}

// With one false, keep is 0 and every mark goes, whatever the id.
void AllocManager::resetRegionCursorAccess(bool one, AMCursorId id) {
  const AMMask keep = one ? ~amCursorBit(id) : 0;
  for (uint32_t r = 0; r < nRegions; r++) regions[r].cursorAccess &= keep;
}
