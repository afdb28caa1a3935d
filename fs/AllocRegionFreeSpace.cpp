#include "fs/AllocRegionFreeSpace.h"

#include <cstdlib>
#include <cstring>

#include "classes/basic/ByteOrder.h"

AllocRegionFreeSpace::~AllocRegionFreeSpace() { std::free(perDisk); }

Errno AllocRegionFreeSpace::init(int32_t n) {
  std::free(perDisk);
  perDisk = nullptr;
  max = data = meta = dataFrag = dataUnfrag = metaFrag = metaUnfrag = 0;
  nDisks = 0;
  dataFGAvail = metaFGAvail = 0;
  std::memset(dataFGCount, 0, sizeof dataFGCount);
  std::memset(metaFGCount, 0, sizeof metaFGCount);
  return expand(n);
}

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
  if (bit == 0) return true;
  const int g = fg % 32;
  if (up) {
    counts[g]++;
    *mask |= bit;
    return true;
  }
  if (counts[g] == 0) return false;
  if (--counts[g] == 0) *mask &= ~bit;
  return true;
}

}  // namespace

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
  const int64_t u0 = p.unfrag, f0 = p.frag;
  p.unfrag += du;
  p.frag += df;
  const int64_t u = p.unfrag, f = p.frag;
  if (!within(u, max)) return E_INVAL;
  const AllocDiskInfo info = disks.disk(disk);
  const uint32_t bit = allocFGBit(info.failureGroup);
  if (allocDiskEligible(info)) {
    if (isData) {
      const bool up = u0 <= 0 && u > 0, down = u0 > 0 && u <= 0;
      if (up || down) {
        if (!countFG(dataFGCount, &dataFGAvail, info.failureGroup, up)) return E_INVAL;
        if (isMeta && !countFG(metaFGCount, &metaFGAvail, info.failureGroup, up)) return E_INVAL;
      }
    } else if (isMeta) {
      // A metadata-only disk: fragments are usable space too.
      const bool up = u0 + f0 <= 0 && u + f > 0, down = u0 + f0 > 0 && u + f <= 0;
      if ((up || down) && !countFG(metaFGCount, &metaFGAvail, info.failureGroup, up)) return E_INVAL;
    }
    if (bit != 0 && isData && u > 0 && (dataFGAvail & bit) == 0) return E_INVAL;
    if (bit != 0 && isMeta && !isData && u + f > 0 && (metaFGAvail & bit) == 0) return E_INVAL;
  }
  if (isData && dataUnfrag < u) return E_INVAL;
  if (isMeta && metaUnfrag < u) return E_INVAL;
  return E_OK;
}

void AllocRegionFreeSpace::setAvailFG(const AllocDiskTable& disks) {
  dataFGAvail = metaFGAvail = 0;
  std::memset(dataFGCount, 0, sizeof dataFGCount);
  std::memset(metaFGCount, 0, sizeof metaFGCount);
  const int32_t n = nDisks < disks.nDisks() ? nDisks : disks.nDisks();
  for (int32_t i = 0; i < n; i++) {
    const AllocDiskInfo d = disks.disk(i);
    const bool dataOk = allocDiskDataUsable(d), metaOk = allocDiskMetaUsable(d);
    const int64_t u = perDisk[i].unfrag, f = perDisk[i].frag;
    const bool usable = u > 0 || (f > 0 && metaOk && !dataOk);
    if (!usable || !allocDiskEligible(d)) continue;
    if (dataOk) countFG(dataFGCount, &dataFGAvail, d.failureGroup, true);
    if (metaOk) countFG(metaFGCount, &metaFGAvail, d.failureGroup, true);
  }
}

Errno AllocRegionFreeSpace::addFreeSpace(const AllocDiskTable& disks, const AllocRegionFreeSpace& o) {
  if (Errno rc = expand(o.nDisks)) return rc;
  max += o.max;
  data += o.data;
  meta += o.meta;
  dataFrag += o.dataFrag;
  dataUnfrag += o.dataUnfrag;
  metaFrag += o.metaFrag;
  metaUnfrag += o.metaUnfrag;
  for (int32_t i = 0; i < o.nDisks; i++) {
    perDisk[i].unfrag += o.perDisk[i].unfrag;
    perDisk[i].frag += o.perDisk[i].frag;
  }
  setAvailFG(disks);
  return E_OK;
}

Errno AllocRegionFreeSpace::subFreeSpace(const AllocDiskTable& disks, const AllocRegionFreeSpace& o) {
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

int allocFillLevel(int32_t free, int32_t total) {
  if (total <= 0) return 0;
  // 64-bit: free * 8 must not wrap for large regions.
  const int64_t l = int64_t(free) * 8 / total;
  if (l >= 8) return 7;
  if (l <= 0) return free > 0 ? 1 : 0;
  return int(l);
}

namespace {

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
