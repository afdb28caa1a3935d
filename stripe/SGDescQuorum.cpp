// The descriptor quorum: which disks carry a replica that counts (weight 1),
// spread over failure groups, with read and write quorums that overlap, and
// the move to a new assignment. Entry 0 of every quorum field is the
// assignment in force, entry 1 the one being moved to; readers and writers
// need both, so no reader misses the newest version during the move.

#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <set>

#include "classes/basic/Bitmap.h"
#include "classes/basic/LogAssert.h"
#include "stripe/StripeGroup.h"

namespace {

bool good(const SGDiskData* r) {
  return r->availability != AvailUnavailable && r->status != DiskBeingDeleted &&
         r->status != DiskBeingDeletedP && r->status != DiskReferencesBeingRemoved;
}

// What one assignment looks like, for comparing two.
struct Shape {
  int size = 0;        // sum of the weights
  int groups = 0;      // failure groups of the in-use descriptor disks
  int notInUse = 0;    // descriptor disks not in use
  int unavailable = 0;  // descriptor disks marked Unavailable
};

// With weights null, the records' pending weights (entry 1).
Shape shapeOf(const StripeGroupDesc& d, int cat, const int16_t* weights) {
  Shape s;
  // The size includes cat, because migrate checks that read plus write quorum exceeds the whole
  // weight, not just that of the disks.
  s.size = cat;
  std::set<int> groups;
  for (int i = 0; i < d.nDiskDataItems; i++) {
    const SGDiskData* r = d.diskDataPP[i];
    if (r == nullptr) continue;
    const int w = weights != nullptr ? weights[i] : r->quorumWeight[1];
    if (w <= 0) continue;
    s.size += w;
    if (diskIsInUse(r->status))
      groups.insert(r->fgIndex);
    else
      s.notInUse++;
    if (r->availability == AvailUnavailable) s.unavailable++;
  }
  s.groups = int(groups.size());
  return s;
}

}  // namespace

// Computes an assignment into the caller's variables and leaves the descriptor as it is, so that
// migrate can compare before it commits. weights needs room for nDiskDataItems entries. Each case
// below keeps rq + wq > n and has at least wq good disks, so good disks alone can form a write
// quorum. Without a good disk the result is E_TOO_MANY_UNAVAIL.
Errno StripeGroupDesc::assignQuorums(int16_t* readQ, int16_t* writeQ, int16_t* catWeight,
                                     int16_t* weights) const {
  using Slots = std::set<int>;
  std::map<int, Slots> preferred, fallback;
  Slots other;
  std::set<int> metaGroups;
  int P = 0, O = 0, B = 0;
  for (int i = 0; i < nDiskDataItems; i++) {
    weights[i] = 0;
    const SGDiskData* r = diskDataPP[i];
    if (r == nullptr || r->status == DiskNotInUse) continue;
    if (r->holdsMetadata) metaGroups.insert(r->fgIndex);
    const bool isGood = good(r), inUse = diskIsInUse(r->status);
    if (isGood && inUse) {
      preferred[r->fgIndex].insert(i);
      P++;
    } else if (isGood) {
      other.insert(i);
      O++;
    } else if (inUse) {
      fallback[r->fgIndex].insert(i);
      B++;
    }
  }
  const int T = P + O;
  const int GP = int(preferred.size()), GB = int(fallback.size());
  int n, rq, wq;
  // Example: one good in-use disk in each of 4 groups plus 6 fallback groups gives n = 6, rq = 3,
  // wq = 4. Four replicas go to the good disks and the last two to fallback groups. A group that
  // has both kinds of disk counts in GP and in GB.
  if (GP + GB >= 10 && GP >= 4) {
    n = 6, rq = 3, wq = 4;
  } else if (GP + GB >= 5 && GP >= 3) {
    n = 5, rq = 3, wq = 3;
  } else if (B + T >= 3 && T >= 2) {
    n = 3, rq = 2, wq = 2;
  } else if (T >= 1) {
    n = rq = wq = T;
  } else {
    return E_TOO_MANY_UNAVAIL;
  }
  *readQ = int16_t(rq);
  *writeQ = int16_t(wq);
  *catWeight = 0;

  auto groupsWith = [](const std::map<int, Slots>& m) {
    std::set<int> g;
    for (const auto& [group, slots] : m)
      if (!slots.empty()) g.insert(group);
    return g;
  };
  std::set<int> visit = groupsWith(preferred), fallbackGroups = groupsWith(fallback);
  bool noFallback = B == 0;
  int nAssigned = 0, loopCheck = -1;
  // A group gives at most one disk before visit is refilled, which spreads the replicas. With
  // preferred disks 0 and 1 in group 1, disk 2 in group 2, no metadata preference and n = 3, the
  // order is 0, 2, 1. Once preferred is used up, other fills the count up to wq, then the fallback
  // groups follow, and other again when those run out.
  while (nAssigned < n) {
    Slots* cands = nullptr;
    if (!visit.empty()) {
      int g = *visit.begin();
      for (int m : visit)
        if (metaGroups.count(m)) {
          g = m;
          break;
        }
      visit.erase(g);
      cands = &preferred[g];
    } else if (nAssigned < P) {
      // While nAssigned < P, all picks so far came from preferred, so the refill must find a disk
      // there.
      visit = groupsWith(preferred);
      LOGASSERT(visit.size() > 0);
      continue;
    } else if (nAssigned < wq || noFallback) {
      cands = &other;
    } else if (!fallbackGroups.empty()) {
      const int g = *fallbackGroups.begin();
      fallbackGroups.erase(g);
      cands = &fallback[g];
    }
    if (cands != nullptr && !cands->empty()) {
      int i = -1;
      for (int s : *cands)
        if (metadataDisksBitmapP != nullptr && metadataDisksBitmapP->testBit(s)) {
          i = s;
          break;
        }
      if (i < 0) i = *cands->begin();
      LOGASSERT(i >= 0);
      weights[i] = 1;
      cands->erase(i);
      nAssigned++;
    } else {
      visit = groupsWith(preferred);
      fallbackGroups = groupsWith(fallback);
      noFallback = fallbackGroups.empty();
      // Two refills with no pick between them would repeat without end, so progress is asserted
      // here.
      LOGASSERT(nAssigned > loopCheck);
      loopCheck = nAssigned;
    }
  }
  return E_OK;
}

Errno StripeGroupDesc::assignQuorums() {
  // The result goes to scratch space first, so a failed computation changes nothing in the
  // descriptor. On success both entries get the same values, which leaves no difference to move
  // across.
  std::unique_ptr<int16_t[]> w(new (std::nothrow) int16_t[size_t(SGDescMaxDisks)]);
  if (w == nullptr) return E_NOMEM;
  int16_t rq, wq, cat;
  if (Errno rc = assignQuorums(&rq, &wq, &cat, w.get())) return rc;
  readQuorum[0] = readQuorum[1] = rq;
  writeQuorum[0] = writeQuorum[1] = wq;
  catQuorumWeight[0] = catQuorumWeight[1] = cat;
  for (int i = 0; i < nDiskDataItems; i++)
    if (diskDataPP[i] != nullptr) diskDataPP[i]->quorumWeight[0] = diskDataPP[i]->quorumWeight[1] = w[i];
  return E_OK;
}

Errno StripeGroupDesc::migrate(StripeGroup* sg) {
  std::unique_ptr<int16_t[]> w(new (std::nothrow) int16_t[size_t(SGDescMaxDisks)]);
  if (w == nullptr) return E_NOMEM;
  if (sg->sgMgrData.mgrRestricted) return E_OK;
  int16_t rq, wq, cat;
  if (Errno rc = assignQuorums(&rq, &wq, &cat, w.get())) return rc;

  const Shape now = shapeOf(*this, cat, w.get());
  const Shape pending = shapeOf(*this, catQuorumWeight[1], nullptr);
  LOGASSERT((rq <= now.size) && (wq <= now.size) && ((now.size == 0) || ((rq + wq) > now.size)));
  // An assignment of equal size and quorums is taken up only if it improves something. Example: 0
  // unavailable disks now against 1 pending fails the >= test, so the move goes ahead.
  if (now.size == pending.size && rq == readQuorum[1] && wq == writeQuorum[1] &&
      now.notInUse >= pending.notInUse && now.unavailable >= pending.unavailable &&
      now.groups <= pending.groups)
    return E_OK;

  // Every quorum field and every weight is shifted, so each entry remains one coherent assignment.
  // Read quorum {2, 2} with rq = 3 becomes {2, 3}.
  auto shift = [](int16_t* e, int16_t v) {
    e[0] = e[1];
    e[1] = v;
  };
  shift(readQuorum, rq);
  shift(writeQuorum, wq);
  shift(catQuorumWeight, cat);
  for (int i = 0; i < nDiskDataItems; i++)
    if (diskDataPP[i] != nullptr) shift(diskDataPP[i]->quorumWeight, w[i]);
  diskDataVersion++;
  // Readers prefer the higher version, so it has to rise before the descriptor is written.
  __atomic_add_fetch(&configVersion, 1u, __ATOMIC_RELAXED);
  descMigratePending = 1;
  if (Errno rc = writeSGDesc(sg, SGDescWriteKeepPending)) return rc;
  return propagateSGDesc(sg);
}
