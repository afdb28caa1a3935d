// The allocation manager's object: its region table and lists, its node
// table's counters, and the status record it reports to the nodes.

#include "fs/allocmgr/AllocManager.h"

#include <cassert>
#include <ctime>
#include <new>

#include "classes/basic/ByteOrder.h"
#include "fs/AllocRegionFreeSpace.h"
#include "cfgmgr/ClusterConfiguration.h"
#include "fs/allocmgr/AllocMgrServer.h"
#include "fs/allocmgr/AllocSumFile.h"
#include "stripe/StripeGroup.h"

// Keeps each region on exactly the list its status and owner call for, and keeps the counters of
// regions, nodes and free space in step with every move. The constructor puts all regions on the
// failed list and enters the local node as unavailable. A later region change takes the region off
// its list, stores the new values, adjusts the counts of the nodes concerned and appends it to the
// list determineList then picks. The status record is read from these counters, so changing a
// region or node field directly would falsify it. Lists and counters have no locking of their own;
// callers hold allocMgrMutex.
const char* amRecoveryStateName(int32_t s) {
  static const char* const names[] = {"RecoveryRequired",   "RecoveryPhaseOne", "RecoveryPhaseTwo",
                                      "RecoveryPhaseThree", "RecoveryComplete", "RecoveryTerminated"};
  // The names are indexed by enum value, so a state added after RecoveryTerminated needs both a
  // name and a new bound here.
  return s >= 0 && s <= RecoveryTerminated ? names[s] : "RecoveryINVALID";
}

const char* amNodeStatusName(int32_t s) {
  static const char* const names[] = {"-NoChange-",       "Unavailable", "Recovering",
                                      "RecoveryComplete", "Allocatable", "AllocShipping"};
  return s >= 0 && s <= NodeAllocShipping ? names[s] : "unknown";
}

// ---- Lists.

void AllocManagerList::append(AllocManagerRegion* table, uint32_t regNo) {
  // Links are region numbers into the table, so a region has one next and prev pair and can be on
  // only one list at a time.
  AllocManagerRegion& r = table[regNo];
  r.next = AMNoRegion;
  r.prev = last;
  if (last == AMNoRegion)
    first = regNo;
  else
    table[last].next = regNo;
  last = regNo;
  length++;
  // Several lists may share one counter, which then holds the sum of their lengths, while length
  // is this list's own.
  if (counter != nullptr) (*counter)++;
}

// The region must be on this very list: nothing checks it, and a wrong list would get its ends,
// length and counter changed. For a sole member both neighbours are AMNoRegion, so first and last
// both become AMNoRegion.
void AllocManagerList::dequeueItem(AllocManagerRegion* table, uint32_t regNo) {
  AllocManagerRegion& r = table[regNo];
  if (r.prev == AMNoRegion)
    first = r.next;
  else
    table[r.prev].next = r.next;
  if (r.next == AMNoRegion)
    last = r.prev;
  else
    table[r.next].prev = r.prev;
  r.next = r.prev = AMNoRegion;
  length--;
  if (counter != nullptr) (*counter)--;
}

uint32_t AllocManagerList::dequeueHead(AllocManagerRegion* table) {
  const uint32_t regNo = first;
  // An empty list gives AMNoRegion and leaves the counters alone.
  if (regNo != AMNoRegion) dequeueItem(table, regNo);
  return regNo;
}

// ---- Construction.

AllocManager::AllocManager(StripeGroup* sg, Errno* err) : sgP(sg) {
  *err = E_OK;
  assert(sg->ccP == myClusterCfg);
  startMsg = nextTime();
  startTime = stateTime = now();
  config = sg->sgDesc.configVersionNow() - 1;
  syncStarted = int64_t(now());
  newHistPeriod();

  // The counters are attached before the first append below, so that no region is missed. The
  // recovery, data, metadata and unbalanced lists together make up nAvail; the failed and broken
  // lists make up nUnavail.
  recoverList.counter = &nAvail;
  for (auto& l : dataBlockList) l.counter = &nAvail;
  for (auto& l : metaBlockList) l.counter = &nAvail;
  for (auto& l : unbalBlockList) l.counter = &nAvail;
  activeList.counter = &nAssigned;
  fullList.counter = &nFull;
  failedList.counter = &nUnavail;
  brokenList.counter = &nUnavail;

  const StripeGroupDesc& d = sg->sgDesc;
  for (int i = 0; i < d.nDiskDataItems && i < SGDescMaxDisks; i++) {
    const SGDiskData* x = d.diskDataPP[i];
    if (x == nullptr) continue;
    const AllocDiskInfo info = x->stateNow<AllocDiskInfo>();
    if (!allocDiskEligible(info)) continue;
    if (info.holdsData) maxDataFgs |= allocFGBit(info.failureGroup);
    if (info.holdsMeta) maxMetaFgs |= allocFGBit(info.failureGroup);
  }

  // Errors go out through *err and a plain return, so the object counts as constructed and its
  // destructor frees whatever was allocated up to then.
  if (!sg->sgMgrData.isMgr()) {
    *err = E_NOT_LEADER;
    return;
  }
  if (d.nAllocRegions <= 0) {
    *err = E_METADATA;
    return;
  }
  nRegions = uint32_t(d.nAllocRegions);
  regions = new (std::nothrow) AllocManagerRegion[nRegions];
  if (regions == nullptr) {
    *err = E_NOMEM;
    return;
  }
  for (uint32_t r = 0; r < nRegions; r++) {
    // Flag and list must agree from the start, because listOf later finds the list from the status
    // alone. After the loop nUnavail equals nRegions.
    putBE32(&regions[r].status, AllocFlagF);
    failedList.append(regions, r);
  }
  if (Errno rc = nodes.init()) {
    *err = rc;
    return;
  }
  if (d.curFmtVersion >= AllocSumMinFmtVersion) {
    sumFile = new (std::nothrow) AllocSummaryFile;
    if (sumFile == nullptr || sumFile->AllocSumFileInit(sg, nRegions) != E_OK) {
      *err = E_NOMEM;
      return;
    }
  }
  const AMTime t = nextTime();
  if (Errno rc = updateNode(uint32_t(sg->myAddr), NodeUnavailable, false, true, 0, nullptr, t)) {
    *err = rc;
    return;
  }
}

AllocManager::~AllocManager() {
  delete sumFile;
  deleteFreeInfoData();
  delete[] regions;
}

void AllocManager::shutdown() {
  ThMutexHolder h(&sgP->allocMgrMutex);
  recoveryState = RecoveryTerminated;
  stateTime = now();
  statePeriod = syncPeriod;
  // The state is changed under the same mutex before the wake-up, so a woken waiter already sees
  // RecoveryTerminated.
  sgP->allocMgrCond.broadcast(0);
}

// ---- Regions.

AllocManagerList* AllocManager::determineList(const AllocManagerRegion& r) {
  // The order of the tests is the priority: broken, failed, owned, awaiting recovery, then space.
  // An unowned region with no flags and low bits 0x35 has data 5 and metadata 3, so it goes to
  // dataBlockList[4]; metadata counts only when data is 0.
  const uint32_t s = amStatusBits(r.status);
  if (s & AllocFlagB) return &brokenList;
  if (s & AllocFlagF) return &failedList;
  if (r.owner != AllocNoNode) return &activeList;
  if (s & AllocFlagA) return &recoverList;
  const uint32_t unbal = (s >> 8) & 3, data = s & 7, meta = (s >> 4) & 7;
  if (unbal > 0) return &unbalBlockList[unbal - 1];
  if (data > 0) return &dataBlockList[data - 1];
  if (meta > 0) return &metaBlockList[meta - 1];
  if (s & 0x80) return &metaBlockList[0];
  return &fullList;
}

AllocManagerList* AllocManager::listOf(uint32_t regNo) { return determineList(regions[regNo]); }

// The region must already be off its list, since the new status and owner may lead to another one.
void AllocManager::updateAndEnqueueRegion(uint32_t regNo, bool updateSpace, AllocFlags status,
                                          uint32_t owner, int64_t fd, int64_t fm, AMMask dataFg,
                                          AMMask metaFg, AMMask access) {
  AllocManagerRegion& r = regions[regNo];
  if (updateSpace) {
    // Totals move by the difference: with a total of 100, a region going from 30 to 10 leaves 80.
    freeData += fd - r.freeData;
    if (freeData < 0) freeData = 0;
    freeMeta += fm - r.freeMeta;
    if (freeMeta < 0) freeMeta = 0;
    r.freeData = fd;
    r.freeMeta = fm;
    r.dataFgs = dataFg;
    r.metaFgs = metaFg;
    r.cursorAccess = access;
  }
  if (owner != r.owner) {
    // Time 0 can never raise a node's recorded time, so these calls change only its region count.
    const AMTime t = 0;
    // A node without an entry (an address the table cannot hold) keeps no
    // count; the region's owner is still recorded.
    if (r.owner != AllocNoNode) updateNode(r.owner, NodeNoChange, false, false, -1, nullptr, t);
    if (owner != AllocNoNode) updateNode(owner, NodeNoChange, false, false, 1, nullptr, t);
  }
  r.status = status;
  r.owner = owner;
  if (r.activePeriod != syncPeriod) {
    nActive++;
    r.activePeriod = syncPeriod;
  }
  // This comes last because determineList reads the status and owner just stored.
  determineList(r)->append(regions, regNo);
}

void AllocManager::updateRegionStatus(uint32_t regNo, AllocFlags status, uint32_t owner) {
  AllocManagerRegion& r = regions[regNo];
  // The old list is found from the old status and owner, so the region must be dequeued before
  // either changes.
  listOf(regNo)->dequeueItem(regions, regNo);
  updateAndEnqueueRegion(regNo, false, status, owner, r.freeData, r.freeMeta, r.dataFgs, r.metaFgs,
                         r.cursorAccess);
}

void AllocManager::updateRegionStatusViaInfo(uint32_t regNo, const AllocRegionInfo& info,
                                             AMMask access) {
  listOf(regNo)->dequeueItem(regions, regNo);
  updateAndEnqueueRegion(regNo, true, info.status, info.owner, info.freeData, info.freeMeta,
                         info.dataFgMask, info.metaFgMask, access);
}

// ---- Nodes.

void AllocManager::counterForState(int32_t state, int delta) {
  switch (state) {
    case NodeUnavailable:
      nUnavailNodes += delta;
      break;
    case NodeRecovering:
      nRecovering += delta;
      break;
    case NodeRecoveryComplete:
    case NodeAllocatable:
      nAllocating += delta;
      break;
    case NodeAllocShipping:
      nShipping += delta;
      break;
  }
}

Errno AllocManager::updateNode(uint32_t node, int32_t state, bool active, bool set,
                               int32_t regionCount, const allocCStatus* status, AMTime time) {
  AllocManagerNode* n = nodes.find(node);
  if (n == nullptr) {
    if (Errno rc = nodes.insertNode(node, &n)) return rc;
    nNodes++;
    // A new entry starts as Unavailable and is counted so; the transition at the end then moves it
    // to its real state.
    nUnavailNodes++;
  }
  const int32_t was = n->state;
  // During phase one a recovering node can only complete or become unavailable. A request for
  // Allocatable is ignored, though the counts, status and time below are still applied.
  if (recoveryState == RecoveryPhaseOne &&
      (was == NodeRecovering || was == NodeRecoveryComplete)) {
    if (state == NodeRecoveryComplete || state == NodeUnavailable) n->state = state;
  } else if (state != NodeNoChange) {
    n->state = state;
  }
  if (active && n->activePeriod != syncPeriod) {
    nActiveNodes++;
    n->activePeriod = syncPeriod;
  }
  if (set)
    n->regions = regionCount;
  else
    n->regions += regionCount;
  if (status != nullptr) {
    // Only the change since the node's last report is added: from 5 free regions to 3 lowers nFree
    // by 2.
    nFree += int32_t(status->nFreeRegions) - int32_t(n->freeRegions);
    n->freeRegions = status->nFreeRegions;
    n->dataFgs = status->dataFgMask;
    n->metaFgs = status->metaFgMask;
  }
  if (time > n->time) n->time = time;
  if (n->state != was) {
    counterForState(was, -1);
    counterForState(n->state, 1);
  }
  return E_OK;
}

// ---- The status record.

void AllocManager::getAllocMStatusM(allocMStatus* out) {
  *out = {};
  // In these states the region counters are not used: right after construction every region is on
  // the failed list, which would report no usable region. All regions and at least one node are
  // reported instead.
  if (recoveryState == RecoveryRequired || recoveryState == RecoveryPhaseOne ||
      recoveryState == RecoveryTerminated) {
    out->usableRegions = out->freeRegions = out->unassignedRegions = out->activeRegions = nRegions;
    const int32_t n = sgP->sgDesc.nNodes > 1 ? sgP->sgDesc.nNodes : 1;
    out->allocNodes = out->activeNodes = uint32_t(n);
    out->shipNodes = 0;
  } else {
    out->usableRegions = uint32_t(int32_t(nRegions) - nUnavail);
    // Free regions are those the nodes report as free plus the unassigned ones: nFree 15 and
    // nAvail 40 give 55.
    out->freeRegions = uint32_t(nFree + nAvail);
    out->unassignedRegions = uint32_t(nAvail);
    out->activeRegions = uint32_t(nPrior);
    out->allocNodes = uint32_t(nAllocating + nShipping + nRecovering);
    out->activeNodes = uint32_t(nPriorNodes);
    out->shipNodes = uint32_t(nShipping);
  }
  out->dataFgMask = maxDataFgs;
  out->metaFgMask = maxMetaFgs;
  refreshFreeInodes();
  out->freeInodes = uint32_t(freeInodes);
  out->freeData = freeData;
  out->freeMeta = freeMeta;
}

// Without a server the last known figure stays.
void AllocManager::refreshFreeInodes() {
  // The server's workers add to the total without its mutex while they
  // count.
  if (AllocMgrServer* s = allocMgrServerOf(sgP))
    freeInodes = __atomic_load_n(&s->total_free_inodes, __ATOMIC_RELAXED);
}
