// The file system's free space per disk, which only the nodes can count: a
// collection hands every region once to some node for scanning (region
// requests of kind 16), revokes regions from nodes that take no part, sums
// the per-disk figures the nodes send back with their updates, and caches
// the sums for later requests.

#include <cstring>
#include <memory>
#include <new>

#include "classes/basic/HiResTime.h"
#include "fs/allocmgr/AllocManager.h"
#include "stripe/StripeGroup.h"

namespace {

// A collection expected to end this many seconds after a request or later
// lets a request that accepts an older cache take it.
constexpr AMRealTime LongCollection = 60;
// Rounds of the nodes' scanning in a row that bring no figure in: the
// collection gives up (try again) instead of asking for ever.
constexpr int MaxIdleRounds = 3;
// A wait for the working nodes that brings no figure in for this long ends
// their part: a node that answered the begin-recovery but sends nothing
// would keep the collection waiting for ever.
constexpr unsigned StallSeconds = 60;

bool bit(const uint32_t* m, uint32_t i) { return (m[i / 32] >> (i % 32)) & 1; }
void clearBit(uint32_t* m, uint32_t i) { m[i / 32] &= ~(1u << (i % 32)); }
void setBit(uint32_t* m, uint32_t i) { m[i / 32] |= 1u << (i % 32); }

}  // namespace

bool AllocManager::freeInfoCacheValid() const {
  return fi.cache != nullptr && fi.cacheConfig == sgP->sgDesc.configVersionNow();
}

void AllocManager::deleteFreeInfoData() {
  delete[] fi.sums;
  delete[] fi.cache;
  delete[] fi.handOut;
  delete[] fi.missing;
  fi.sums = fi.cache = nullptr;
  fi.handOut = fi.missing = nullptr;
  fi.nDisks = 0;
}

void AllocManager::addWorkingNode(uint32_t node) {
  AllocManagerNode* n = nodes.find(node);
  if (n == nullptr || n->working) return;
  n->working = 1;
  fi.workingNodes++;
}

void AllocManager::removeWorkingNode(uint32_t node) {
  AllocManagerNode* n = nodes.find(node);
  if (n == nullptr || !n->working) return;
  n->working = 0;
  if (--fi.workingNodes <= 0) {
    fi.workingNodes = 0;
    if (fi.running) sgP->allocMgrCond.broadcast(0);
  }
}

bool AllocManager::isNodeWorking(uint32_t node) const {
  const AllocManagerNode* n = nodes.find(node);
  return n != nullptr && n->working != 0;
}

Errno AllocManager::requestFreeInfo(uint32_t node, AMTime, bool cachedOk, AMRealTime* completed,
                                    int* disks, freeInfoPerDisk* out, int* broken,
                                    AMTime* outTime) {
  ThMutexHolder h(&sgP->allocMgrMutex);
  const AMRealTime t0 = now();
  fi.requests++;
  bool waited = false;
  Errno result = E_OK;
  *disks = 0;
  for (;;) {
    if ((result = recoverForRequest(node)) != E_OK) break;
    if (freeInfoCacheValid()) {
      // A request that wants figures newer than itself skips the cache.
      const bool skip = !cachedOk && fi.cacheDone < t0;
      if (!skip) {
        if (fi.cachePeriod + 1 >= syncPeriod) {
          fi.reused++;
          break;
        }
        if (!fi.running) {
          result = collectFreeInfo();
          break;
        }
        if (fi.cacheDone >= t0 || fi.start + fi.lastDuration >= t0 + LongCollection) {
          fi.older++;
          break;
        }
      }
    }
    if (!fi.running) {
      result = collectFreeInfo();
      break;
    }
    if (sgP->isPanicked()) {
      result = E_PANIC;
      break;
    }
    if (recoveryState == RecoveryTerminated) {
      result = E_NOT_LEADER;
      break;
    }
    if (!waited) fi.waited++;
    waited = true;
    sgP->allocMgrCond.wait(AMWaitFreeInfo, "Waiting for prior freeSpace request to complete");
  }
  if (result == E_OK && fi.cache == nullptr) result = E_AGAIN;
  if (result == E_OK) {
    *broken = fi.cacheBroken;
    *completed = fi.cacheDone;
    *disks = fi.nDisks;
    memcpy(out, fi.cache, sizeof(freeInfoPerDisk) * size_t(fi.nDisks));
  } else if (result == E_AGAIN) {
    fi.tryAgain++;
  } else {
    fi.errors++;
  }
  *outTime = nextTime();
  return result;
}

Errno AllocManager::collectFreeInfo() {
  const int32_t nDisks = sgP->sgDesc.nDiskDataItems;
  fi.running = 1;
  fi.collections++;
  fi.start = now();
  if (fi.nDisks != nDisks) deleteFreeInfoData();
  fi.config = sgP->sgDesc.configVersionNow();
  fi.nDisks = nDisks;
  const size_t words = (nRegions + 31) / 32;
  if (fi.sums == nullptr) fi.sums = new (std::nothrow) freeInfoPerDisk[size_t(nDisks > 0 ? nDisks : 1)];
  if (fi.handOut == nullptr) fi.handOut = new (std::nothrow) uint32_t[words];
  if (fi.missing == nullptr) fi.missing = new (std::nothrow) uint32_t[words];
  Errno rc = E_OK;
  if (fi.sums == nullptr || fi.handOut == nullptr || fi.missing == nullptr) {
    deleteFreeInfoData();
    rc = E_NOMEM;
  } else {
    memset(fi.handOut, 0, words * 4);
    memset(fi.missing, 0, words * 4);
    for (uint32_t r = 0; r < nRegions; r++) {
      setBit(fi.handOut, r);
      setBit(fi.missing, r);
    }
    memset(fi.sums, 0, sizeof(freeInfoPerDisk) * size_t(nDisks));
    fi.broken = 0;
    fi.index = 0;
    fi.revokeWanted = 0;
    fi.workingNodes = 0;
    for (int i = 0; i < nodes.nSlots; i++)
      if (nodes.slots[i] != nullptr) nodes.slots[i]->working = 0;
  }

  auto missingCount = [&] {
    uint32_t n = 0;
    for (uint32_t r = 0; r < nRegions; r++) n += bit(fi.missing, r);
    return n;
  };
  auto anyMissing = [&] { return missingCount() > 0; };
  int idleRounds = 0;
  // Every missing region is still to be handed out: nobody scans one.
  auto allToHandOut = [&] {
    for (uint32_t r = 0; r < nRegions; r++)
      if (bit(fi.missing, r) && !bit(fi.handOut, r)) return false;
    return true;
  };
  while (rc == E_OK && anyMissing()) {
    if (sgP->isPanicked()) {
      rc = E_PANIC;
      break;
    }
    if (recoveryState == RecoveryTerminated) {
      rc = E_NOT_LEADER;
      break;
    }
    if (recoveryState <= RecoveryPhaseOne || configChanged() || fi.config != sgP->sgDesc.configVersionNow()) {
      rc = E_AGAIN;
      break;
    }
    if (fi.revokeWanted) {
      rc = findRegionToRevoke();
      fi.revokeWanted = 0;
      if (rc != E_OK) break;
      continue;
    }
    if (fi.workingNodes == 0 || allToHandOut()) {
      if (++idleRounds > MaxIdleRounds) {
        rc = E_AGAIN;
        break;
      }
      fi.recoveries++;
      // The begin-recovery with the free-space flag makes every mounting
      // node that answers a working node.
      recoverRegions(AllocNoNode, true);
      fi.workingNodes = 0;
      for (int i = 0; i < nodes.nSlots; i++)
        if (nodes.slots[i] != nullptr && nodes.slots[i]->working) fi.workingNodes++;
      if (fi.workingNodes == 0 && anyMissing()) {
        // Nobody can scan: try again later.
        rc = E_AGAIN;
        break;
      }
    }
    const uint32_t before = missingCount();
    while (fi.workingNodes > 0 && anyMissing() && !fi.revokeWanted && !sgP->isPanicked() &&
           recoveryState != RecoveryTerminated && !configChanged()) {
      fi.waits++;
      fi.collectorWaiting = 1;
      fi.waitStart = now();
      const uint32_t missingBefore = missingCount();
      HiResTime left(StallSeconds, 0u);
      const Errno w = sgP->allocMgrCond.waitTimed(AMWaitFreeInfoRecovery, "waiting for freeSpace recovery", &left);
      fi.collectorWaiting = 0;
      fi.waitTotal += int64_t(now()) - int64_t(fi.waitStart);
      if (w == E_TIMEDOUT && missingCount() == missingBefore) {
        // Nodes that have brought nothing in for so long scan no more: the
        // next round asks every node again, and idle rounds end the run.
        fi.stalls++;
        for (int i = 0; i < nodes.nSlots; i++)
          if (nodes.slots[i] != nullptr) nodes.slots[i]->working = 0;
        fi.workingNodes = 0;
        break;
      }
      // Every region handed out and none still being scanned by a
      // working node: hand the rest out again.
      if (allToHandOut()) break;
    }
    if (missingCount() < before) idleRounds = 0;
  }

  fi.running = 0;
  fi.lastDuration = now() - fi.start;
  if (rc == E_OK && fi.config != sgP->sgDesc.configVersionNow()) rc = E_AGAIN;
  if (rc == E_OK) {
    freeInfoPerDisk* old = fi.cache;
    fi.cache = fi.sums;
    fi.sums = old;
    fi.cacheStart = fi.start;
    fi.cacheDone = now();
    fi.cacheBroken = fi.broken;
    fi.cachePeriod = syncPeriod;
    fi.cacheConfig = fi.config;
  }
  sgP->allocMgrCond.broadcast(0);
  return rc;
}

Errno AllocManager::findRegionForFreeInfo(uint32_t node, bool first, uint32_t* regNo) {
  *regNo = AMNoRegion;
  if (!fi.running || fi.handOut == nullptr) return E_OK;
  auto scannable = [&](uint32_t r, bool own) {
    const AllocManagerRegion& g = regions[r];
    const AllocManagerList* l = listOf(r);
    const bool avail = l == &recoverList || (l >= &dataBlockList[0] && l <= &dataBlockList[6]) ||
                       (l >= &metaBlockList[0] && l <= &metaBlockList[6]) ||
                       (l >= &unbalBlockList[0] && l <= &unbalBlockList[2]);
    const bool mine = own && g.owner == node && !(amStatusBits(g.status) & AllocFlagP);
    return avail || l == &fullList || l == &brokenList || mine;
  };
  uint32_t found = AMNoRegion;
  for (uint32_t k = 0; k < nRegions && found == AMNoRegion; k++) {
    const uint32_t r = (fi.index + k) % nRegions;
    if (bit(fi.handOut, r) && scannable(r, true)) found = r;
  }
  if (found == AMNoRegion) {
    for (uint32_t r = 0; r < nRegions && found == AMNoRegion; r++) {
      if (!bit(fi.missing, r)) continue;
      if (scannable(r, false)) {
        found = r;
        break;
      }
      const AllocManagerRegion& g = regions[r];
      if (first && g.owner != AllocNoNode && !(amStatusBits(g.status) & AllocFlagP) &&
          (g.owner == node || !isNodeWorking(g.owner))) {
        // The asker holds it yet sent no figures for it: it is revoked
        // from the asker too, else the asker would be told to try again
        // for ever.
        if (g.owner == node) fi.revokeFrom = node;
        fi.revokeWanted = 1;
        sgP->allocMgrCond.broadcast(0);
        return E_AGAIN;
      }
    }
  }
  if (found == AMNoRegion) return E_OK;
  AllocManagerRegion& g = regions[found];
  listOf(found)->dequeueItem(regions, found);
  uint32_t s = amStatusBits(g.status) & ~AllocFlagB;
  s = g.owner == node ? (s | AllocFlagQ) : (s & ~AllocFlagQ);
  g.status = amStatus(s);
  clearBit(fi.handOut, found);
  fi.index = (found + 1) % nRegions;
  *regNo = found;
  return E_OK;
}

void AllocManager::updateFreeInfo(uint32_t regNo, const AllocRegionInfo& info, int d,
                                  const freeInfoPerDisk* perDisk) {
  if (!fi.running || regNo >= nRegions || fi.missing == nullptr) return;
  const bool isBroken = (amStatusBits(info.status) & AllocFlagB) != 0;
  if (bit(fi.missing, regNo)) {
    if (d < 1 && !isBroken) {
      if (!bit(fi.handOut, regNo) && info.owner == AllocNoNode) setBit(fi.handOut, regNo);
    } else {
      if (!isBroken) {
        const int n = d < fi.nDisks ? d : fi.nDisks;
        for (int i = 0; i < n; i++) {
          fi.sums[i].fullBlocks += perDisk[i].fullBlocks;
          fi.sums[i].subblocks += perDisk[i].subblocks;
        }
      } else {
        fi.broken++;
      }
      clearBit(fi.missing, regNo);
      clearBit(fi.handOut, regNo);
    }
  }
  bool missing = false, allToHandOut = true;
  for (uint32_t r = 0; r < nRegions; r++) {
    if (!bit(fi.missing, r)) continue;
    missing = true;
    if (!bit(fi.handOut, r)) allToHandOut = false;
  }
  if (!missing || allToHandOut) sgP->allocMgrCond.broadcast(0);
}

Errno AllocManager::findRegionToRevoke() {
  if (!fi.running) return E_OK;
  struct Clear {
    uint32_t& from;
    ~Clear() { from = AllocNoNode; }
  } clear{fi.revokeFrom};
  for (uint32_t r = 0; r < nRegions; r++) {
    // A region still to be handed out counts too: one that a node taking
    // no part held from before the collection is never handed out, and
    // would stay missing for ever.
    if (!bit(fi.missing, r)) continue;
    if (regions[r].owner != AllocNoNode) {
      const Errno rc = checkForFailedNode(r, false, false);
      if (rc != E_OK && rc != E_AGAIN) return rc;
    }
    const AllocManagerRegion& g = regions[r];
    if (listOf(r) != &activeList || (amStatusBits(g.status) & AllocFlagP) ||
        g.owner == AllocNoNode || (isNodeWorking(g.owner) && g.owner != fi.revokeFrom))
      continue;
    fi.revokeReqs++;
    const Errno rc = sendRevokeOwnership(r);
    if (rc == E_NODE_FAILED) {
      checkForFailedNode(r, true, false);
    } else if (rc != E_OK) {
      return rc;
    }
  }
  return E_OK;
}
