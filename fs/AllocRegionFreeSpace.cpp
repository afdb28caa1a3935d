/*
 * Tracks how much free space a region has as region totals, a per-disk array, and
 * per-failure-group counts that feed two bit masks. A rebuild calls init(), then addDisk() for
 * each counted disk, and then setAvailFG(), since addDisk() leaves the masks alone. Afterwards
 * update() applies single changes and moves a mask bit only when a disk gains or loses its last
 * usable space. Whole records are merged by addFreeSpace() and subFreeSpace(), which recount the
 * groups from the per-disk array. The fill level and balance functions reduce such figures to
 * small numbers.
 */
#include "fs/AllocRegionFreeSpace.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/DumpOutput.h"

AllocRegionFreeSpace::~AllocRegionFreeSpace() { std::free(perDisk); }

// Pointer and nDisks change hands together, so each record still owns one array that matches its
// count. Nothing is allocated, so this cannot fail. A new field must be added here too, or it
// stays behind with the wrong record.
void AllocRegionFreeSpace::swap(AllocRegionFreeSpace& o) {
  std::swap(max, o.max);
  std::swap(data, o.data);
  std::swap(meta, o.meta);
  std::swap(dataFrag, o.dataFrag);
  std::swap(dataUnfrag, o.dataUnfrag);
  std::swap(metaFrag, o.metaFrag);
  std::swap(metaUnfrag, o.metaUnfrag);
  std::swap(nDisks, o.nDisks);
  std::swap(perDisk, o.perDisk);
  std::swap(balance, o.balance);
  std::swap(dataFGAvail, o.dataFGAvail);
  std::swap(metaFGAvail, o.metaFGAvail);
  std::swap(dataFGCount, o.dataFGCount);
  std::swap(metaFGCount, o.metaFGCount);
}

Errno AllocRegionFreeSpace::init(int32_t n) {
  std::free(perDisk);
  perDisk = nullptr;
  max = data = meta = dataFrag = dataUnfrag = metaFrag = metaUnfrag = 0;
  // Must be zero before expand(): with the old count, a small n would return early and leave
  // perDisk null.
  nDisks = 0;
  balance = AllocFlagsBalance{};
  dataFGAvail = metaFGAvail = 0;
  std::memset(dataFGCount, 0, sizeof dataFGCount);
  std::memset(metaFGCount, 0, sizeof metaFGCount);
  return expand(n);
}

// Never shrinks: an n at or below the present count, zero included, succeeds without change. The
// realloc result goes to a local first, so on failure the old array is still owned and its count
// still right.
Errno AllocRegionFreeSpace::expand(int32_t n) {
  if (n <= nDisks) return E_OK;
  auto* p = static_cast<AllocDiskFree*>(std::realloc(perDisk, size_t(n) * sizeof(AllocDiskFree)));
  if (p == nullptr) return E_NOMEM;
  std::memset(p + nDisks, 0, size_t(n - nDisks) * sizeof(AllocDiskFree));
  perDisk = p;
  nDisks = n;
  return E_OK;
}

namespace {

bool within(int64_t v, int64_t hi) { return v >= 0 && v <= hi; }

// A group gained (up) or lost its last usable space on one disk.
bool countFG(uint32_t* counts, uint32_t* mask, int32_t fg, bool up) {
  const uint32_t bit = allocFGBit(fg);
  // A negative remainder has no bit, so such a disk is counted in no group and that is not an
  // error.
  if (bit == 0) return true;
  const int g = fg % 32;
  // Groups 32 apart share a slot: 1 and 33 both use slot 1. The count lets the bit stay set until
  // the last disk of either group runs out.
  if (up) {
    counts[g]++;
    *mask |= bit;
    return true;
  }
  // Nothing left to take away means the counts no longer match the disks; update() turns this into
  // E_INVAL.
  if (counts[g] == 0) return false;
  if (--counts[g] == 0) *mask &= ~bit;
  return true;
}

}  // namespace

// Figures are changed before they are checked, so E_INVAL leaves them changed. With data 100 and
// dataUnfrag 98, du 8 stores 106 and then fails.
Errno AllocRegionFreeSpace::update(const AllocDiskTable& disks, int32_t disk, bool isData, bool isMeta,
                                   int32_t du, int32_t df) {
  if (disk < 0 || disk >= disks.nDisks()) return E_INVAL;
  if (isData) {
    dataFrag += df;
    dataUnfrag += du;
    if (!within(dataFrag, data) || !within(dataUnfrag, data)) return E_INVAL;
  }
  if (isMeta) {
    metaFrag += df;
    metaUnfrag += du;
    if (!within(metaFrag, meta) || !within(metaUnfrag, meta)) return E_INVAL;
  }
  if (expand(disk + 1) != E_OK) return E_NOMEM;
  AllocDiskFree& p = perDisk[disk];
  // The values from before the change are needed to see a crossing of zero; the amount alone does
  // not show it.
  const int64_t u0 = p.unfrag, f0 = p.frag;
  p.unfrag += du;
  p.frag += df;
  const int64_t u = p.unfrag, f = p.frag;
  if (!within(u, max)) return E_INVAL;
  const AllocDiskInfo info = disks.disk(disk);
  const uint32_t bit = allocFGBit(info.failureGroup);
  // Space on other disks still moves the totals and the per-disk entry, but not the failure
  // groups.
  if (allocDiskEligible(info)) {
    if (isData) {
      // Going from 0 to 32 subblocks is up and from 32 to 0 is down; 32 to 64 leaves the counts
      // alone.
      const bool up = u0 <= 0 && u > 0, down = u0 > 0 && u <= 0;
      if (up || down) {
        if (!countFG(dataFGCount, &dataFGAvail, info.failureGroup, up)) return E_INVAL;
        // A disk with both uses follows its whole blocks for metadata too, the same rule
        // setAvailFG() applies.
        if (isMeta && !countFG(metaFGCount, &metaFGAvail, info.failureGroup, up)) return E_INVAL;
      }
    } else if (isMeta) {
      // A metadata-only disk: fragments are usable space too.
      const bool up = u0 + f0 <= 0 && u + f > 0, down = u0 + f0 > 0 && u + f <= 0;
      if ((up || down) && !countFG(metaFGCount, &metaFGAvail, info.failureGroup, up)) return E_INVAL;
    }
    // Cross-check: a disk that still has usable space must find its group's bit set.
    if (bit != 0 && isData && u > 0 && (dataFGAvail & bit) == 0) return E_INVAL;
    if (bit != 0 && isMeta && !isData && u + f > 0 && (metaFGAvail & bit) == 0) return E_INVAL;
  }
  // The region total includes this disk, so it cannot be smaller than the disk's own share.
  if (isData && dataUnfrag < u) return E_INVAL;
  if (isMeta && metaUnfrag < u) return E_INVAL;
  return E_OK;
}

void AllocRegionFreeSpace::setAvailFG(const AllocDiskTable& disks) {
  dataFGAvail = metaFGAvail = 0;
  std::memset(dataFGCount, 0, sizeof dataFGCount);
  std::memset(metaFGCount, 0, sizeof metaFGCount);
  // The array and the disk table may differ in length; only entries present in both can be read.
  const int32_t n = nDisks < disks.nDisks() ? nDisks : disks.nDisks();
  for (int32_t i = 0; i < n; i++) {
    const AllocDiskInfo d = disks.disk(i);
    const bool dataOk = allocDiskDataUsable(d), metaOk = allocDiskMetaUsable(d);
    const int64_t u = perDisk[i].unfrag, f = perDisk[i].frag;
    // Fragments alone make a disk usable only when it holds metadata and no data, matching
    // update().
    const bool usable = u > 0 || (f > 0 && metaOk && !dataOk);
    if (!usable || !allocDiskEligible(d)) continue;
    if (dataOk) countFG(dataFGCount, &dataFGAvail, d.failureGroup, true);
    if (metaOk) countFG(metaFGCount, &metaFGAvail, d.failureGroup, true);
  }
}

Errno AllocRegionFreeSpace::addFreeSpace(const AllocDiskTable& disks, const AllocRegionFreeSpace& o) {
  // Done before any sum changes, so running out of memory leaves this record as it was.
  if (Errno rc = expand(o.nDisks)) return rc;
  max += o.max;
  data += o.data;
  meta += o.meta;
  dataFrag += o.dataFrag;
  dataUnfrag += o.dataUnfrag;
  metaFrag += o.metaFrag;
  metaUnfrag += o.metaUnfrag;
  balance.items += o.balance.items;
  for (int b = 0; b < 8; b++) balance.hist[b] += o.balance.hist[b];
  balance.free += o.balance.free;
  balance.total += o.balance.total;
  for (int32_t i = 0; i < o.nDisks; i++) {
    perDisk[i].unfrag += o.perDisk[i].unfrag;
    perDisk[i].frag += o.perDisk[i].frag;
  }
  // Adding the two records' counts would count a disk with space in both twice, so they are taken
  // again from the summed array.
  setAvailFG(disks);
  return E_OK;
}

Errno AllocRegionFreeSpace::subFreeSpace(const AllocDiskTable& disks, const AllocRegionFreeSpace& o) {
  // The order matters: max is reduced before data and meta are held against it, and those before
  // their own parts.
  if ((max -= o.max) < 0) return E_INVAL;
  if ((data -= o.data) < 0 || data > max) return E_INVAL;
  if ((meta -= o.meta) < 0 || meta > max) return E_INVAL;
  if (!within(dataFrag -= o.dataFrag, data)) return E_INVAL;
  if (!within(dataUnfrag -= o.dataUnfrag, data)) return E_INVAL;
  if (!within(metaFrag -= o.metaFrag, meta)) return E_INVAL;
  if (!within(metaUnfrag -= o.metaUnfrag, meta)) return E_INVAL;
  if (nDisks < o.nDisks) return E_INVAL;
  for (int32_t i = 0; i < o.nDisks; i++) {
    perDisk[i].unfrag -= o.perDisk[i].unfrag;
    perDisk[i].frag -= o.perDisk[i].frag;
    if (!within(perDisk[i].unfrag, max)) return E_INVAL;
  }
  setAvailFG(disks);
  return E_OK;
}

// Of 100 subblocks, 50 free give 400 / 100 = 4, all 100 give 8 and are capped at 7, and 5 give 0,
// raised to 1 so that a little space is not taken for none.
int allocFillLevel(int32_t free, int32_t total) {
  if (total <= 0) return 0;
  // 64-bit: free * 8 must not wrap for large regions.
  const int64_t l = int64_t(free) * 8 / total;
  if (l >= 8) return 7;
  if (l <= 0) return free > 0 ? 1 : 0;
  return int(l);
}

namespace {

// Replaces three bits and keeps the rest: level 5 at shift 4 turns 0x13 into 0x53. The level is
// not masked, so it must be 0 to 7.
void setLevel(AllocFlags* f, int shift, int level) {
  uint32_t v = getBE32(f);
  v = (v & ~(7u << shift)) | (uint32_t(level) << shift);
  putBE32(f, v);
}

}  // namespace

void allocFlagsSetDataBlocks(AllocFlags* f, int32_t free, int32_t total) {
  setLevel(f, 0, allocFillLevel(free, total));
}

void allocFlagsSetMetaBlocks(AllocFlags* f, int32_t free, int32_t total) {
  setLevel(f, 4, allocFillLevel(free, total));
}

// ---- The balance of a region's data disks.

int AllocFlagsBalance::bucket(int64_t u, int64_t a) {
  if (a <= 0) return 0;
  // With 30 of 100 free this is 240 / 100 = 2; a wholly free disk gives 8 and is clipped to 7.
  const int64_t b = 8 * u / a;
  return b < 0 ? 0 : b > 7 ? 7 : int(b);
}

void AllocFlagsBalance::add(int64_t u, int64_t a) {
  items++;
  hist[bucket(u, a)]++;
  free += u;
  total += a;
}

// The average is weighted by disk size, and buckets next to it count as near. Two full and two
// empty disks of equal size average bucket 4 with none near, so 4 * 4 / 4 = 4 is capped at 3.
int AllocFlagsBalance::getUnbalancedValue() const {
  if (items < 1 || total <= 0) return 0;
  const int b = bucket(free, total);
  int64_t near = hist[b];
  if (b > 0) near += hist[b - 1];
  if (b < 7) near += hist[b + 1];
  int64_t v = 4 * (int64_t(items) - near) / items;
  if (v > 3) v = 3;
  // Division rounds small shares to 0: one full disk beside seven empty ones gives 4 * 1 / 8 = 0,
  // and the tests below still return 1.
  if (v > 0) return int(v);
  // All near the average: 1 still when a disk sits at the far end from it.
  if (b >= 5 && hist[0] > 0) return 1;
  if (b <= 3 && hist[7] > 0) return 1;
  return 0;
}

// The result counts disks, not groups, so it can exceed the number of bits set.
int32_t AllocMask::recomputeMaxAvail(const AllocDiskTable& disks, int32_t n, bool forData) {
  mask = 0;
  int32_t count = 0;
  if (n > disks.nDisks()) n = disks.nDisks();
  for (int32_t i = 0; i < n; i++) {
    const AllocDiskInfo d = disks.disk(i);
    if (!allocDiskEligible(d)) continue;
    if (!(forData ? allocDiskDataUsable(d) : allocDiskMetaUsable(d))) continue;
    mask |= allocFGBit(d.failureGroup);
    count++;
  }
  return count;
}

void AllocRegionFreeSpace::addDisk(const AllocDiskInfo& d, int32_t disk, int64_t a, int64_t u,
                                   int64_t f) {
  max += a;
  // A disk with both uses is added to data and to meta but only once to max, so data + meta may
  // exceed max.
  if (allocDiskDataUsable(d)) {
    dataUnfrag += u;
    dataFrag += f;
    data += a;
    // A disk without capacity would land in bucket 0 and look full.
    if (a > 0) balance.add(u, a);
  }
  if (allocDiskMetaUsable(d)) {
    metaUnfrag += u;
    metaFrag += f;
    meta += a;
  }
  if (disk >= 0 && disk < nDisks) {
    perDisk[disk].unfrag += u;
    perDisk[disk].frag += f;
  }
}

void AllocRegionFreeSpace::display() const {
  dprintf("    Subblks: max %lld data %lld meta %lld\n", (long long)max, (long long)data,
          (long long)meta);
  dprintf("    Subblks: dataUnfrag %lld frag %lld metaUnfrag %lld frag %lld\n",
          (long long)dataUnfrag, (long long)dataFrag, (long long)metaUnfrag, (long long)metaFrag);
  dprintf("    dataFGAvail: 0x%08X  metaFGAvail: 0x%08X nDisks %d\n", dataFGAvail, metaFGAvail,
          nDisks);
  dprintf("      unbal: free %lld total %lld items[%d]:", (long long)balance.free,
          (long long)balance.total, balance.items);
  for (int b = 0; b < 8; b++) dprintf(" %d", balance.hist[b]);
  dprintf(" value %d\n", balance.getUnbalancedValue());
  if (perDisk != nullptr)
    for (int32_t i = 0; i < nDisks; i += 8) {
      long long u[8];
      // The last row is filled up with zeros past nDisks.
      for (int k = 0; k < 8; k++) u[k] = i + k < nDisks ? (long long)perDisk[i + k].unfrag : 0;
      dprintf("      disk[%d]: %lld %lld %lld %lld %lld %lld %lld %lld\n", i, u[0], u[1], u[2],
              u[3], u[4], u[5], u[6], u[7]);
    }
  const uint32_t* counts[2] = {dataFGCount, metaFGCount};
  const char* names[2] = {"dataFG", "metaFG"};
  for (int k = 0; k < 2; k++)
    for (int g = 0; g < 32; g += 8) {
      bool any = false;
      for (int j = 0; j < 8; j++) any = any || counts[k][g + j] > 0;
      if (!any) continue;
      const uint32_t* c = counts[k] + g;
      dprintf("      %s[%d]: %d %d %d %d %d %d %d %d\n", names[k], g, int(c[0]), int(c[1]),
              int(c[2]), int(c[3]), int(c[4]), int(c[5]), int(c[6]), int(c[7]));
    }
}
