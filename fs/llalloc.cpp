// The format-time allocation map: whole chunks from the middle of each disk
// outward, alternating sides, with the free tails of partly used chunks
// kept by size for the next small allocations (fs/llalloc.h).

#include "fs/llalloc.h"

#include <endian.h>

#include <new>

#include "classes/basic/Bitmap.h"
#include "classes/basic/LogAssert.h"

namespace {
constexpr int ChunkSize = DiskAllocInfo::ChunkSize;

// Division in C++ truncates toward zero, so negative values need their own branch: for -33 and 32,
// ceilDiv gives -1 and floorDiv gives -2. The divisor must be positive.
int64_t ceilDiv(int64_t a, int64_t b) { return a >= 0 ? (a + b - 1) / b : -((-a) / b); }
int64_t floorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
}  // namespace

Errno DiskAllocInfo::alloc(int n, int64_t* subblock) {
  // Best fit among the partly used chunks.
  for (int k = n; k < ChunkSize; k++) {
    // List k holds tails of exactly k subblocks, so the first non-empty list from n upward is the
    // tightest fit. With n = 4 and a tail of 10 in chunk 7, the result is subblock 7 * 32 + 22 =
    // 246, and the record moves to list 6.
    HoleInfo* h = holeLists[k];
    if (h == nullptr) continue;
    holeLists[k] = h->next;
    *subblock = h->chunk * ChunkSize + (ChunkSize - k);
    h->next = holeLists[k - n];
    holeLists[k - n] = h;
    return E_OK;
  }
  // The side flips on each request that reaches this point, even if the preferred side is full and
  // the other one serves it.
  const bool low = lowSideNext;
  lowSideNext = !low;
  // Chunks from lowNext up to but not including highNext are handed out. With chunks 0 to 9 and
  // the middle at 5, the order is 4, 5, 3, 6.
  const bool lowRoom = lowNext > firstChunk, highRoom = highNext < endChunk;
  if (!lowRoom && !highRoom) return E_NOSPC;
  const int64_t chunk = (low && lowRoom) || !highRoom ? --lowNext : highNext++;
  // List 0 holds records of chunks with no free tail; nothing needs them any more, so they are
  // reused before allocating new ones.
  HoleInfo* h = holeLists[0];
  if (h != nullptr) {
    holeLists[0] = h->next;
  } else {
    h = new (std::nothrow) HoleInfo;
    if (h == nullptr) return E_NOMEM;
  }
  h->chunk = chunk;
  *subblock = chunk * ChunkSize;
  h->next = holeLists[ChunkSize - n];
  holeLists[ChunkSize - n] = h;
  return E_OK;
}

LLAllocMap::LLAllocMap(int n, int spfb, int sps, Errno* err)
    : nDisks(n), subblocksPerFullBlock(spfb), sectorsPerSubblock(sps) {
  *err = E_OK;
  disks = new (std::nothrow) DiskAllocInfo[size_t(n > 0 ? n : 1)]();
  disksBitmap = newBitmap(n, OneBit);
  if (disks == nullptr || disksBitmap == nullptr) *err = E_NOMEM;
}

LLAllocMap::~LLAllocMap() {
  if (disks != nullptr)
    for (int d = 0; d < nDisks; d++)
      for (HoleInfo*& head : disks[d].holeLists)
        while (head != nullptr) {
          HoleInfo* h = head;
          head = h->next;
          delete h;
        }
  delete[] disks;
  delete disksBitmap;
}

void LLAllocMap::setDiskExtents(int i, long long first, long long last, int sectorOffset) {
  if (i < 0 || i >= nDisks) return;
  DiskAllocInfo& d = disks[i];
  d.firstSubblock = first;
  d.lastSubblock = last;
  d.sectorOffset = sectorOffset;
  // Rounding up skips a partial leading chunk: a first subblock of 10 gives chunk 1. endChunk is
  // exclusive.
  d.firstChunk = ceilDiv(first, ChunkSize);
  d.endChunk = floorDiv(last, ChunkSize) + 1;
  // Toward zero, as the middle is defined.
  d.lowNext = d.highNext = (d.firstChunk + d.endChunk) / 2;
}

Errno LLAllocMap::alloc(int diskIndex, int nSubblocks, DiskAddr96* out) {
  // A stripe method that found no disk for a copy passes -1: that copy
  // finds no space.
  if (diskIndex < 0 || diskIndex >= nDisks) return E_NOSPC;
  LOGASSERT(nSubblocks > 0 && nSubblocks <= subblocksPerFullBlock);
  // The tail lists are sized by ChunkSize, so a full block must be exactly one chunk; a request
  // for 32 then leaves a tail of 0.
  LOGASSERT(subblocksPerFullBlock == ChunkSize);
  int64_t subblock = 0;
  const Errno rc = disks[diskIndex].alloc(nSubblocks, &subblock);
  if (rc != E_OK) return rc;
  *out = DiskAddr96::make(uint32_t(diskIndex + 1),
                          uint64_t(subblock * sectorsPerSubblock - disks[diskIndex].sectorOffset));
  return E_OK;
}

Errno LLAllocMap::allocReplica(const fsDiskAddr&, int diskIndex, int nSubblocks, unsigned,
                               DiskAddr96* out, long long*) {
  return alloc(diskIndex, nSubblocks, out);
}

Errno LLAllocMap::allocRestricted(int diskIndex, int nSubblocks, unsigned, DiskAddr96* out,
                                  long long*) {
  return alloc(diskIndex, nSubblocks, out);
}

Errno LLAllocMap::getAllocWeights(StripeMethod method, unsigned, float* weights, int* weightVersion) {
  *weightVersion = 1;
  int64_t smallest = -1;
  for (int d = 0; d < nDisks; d++) {
    // Weights are whole multiples of the smallest disk, by integer division: 250 and 100 chunks
    // give 2.0 and 1.0. If the smallest has no chunks, all weights are 1.0.
    const int64_t len = disks[d].endChunk - disks[d].firstChunk;
    if (smallest < 0 || len < smallest) smallest = len;
  }
  const bool byCapacity = method == StripeRestricted || method == StripeBalancedRandom ||
                          method == StripeBalancedRandomCapacity;
  for (int d = 0; d < nDisks; d++)
    weights[d] = byCapacity && smallest > 0
                     ? float((disks[d].endChunk - disks[d].firstChunk) / smallest)
                     : 1.0f;
  return E_OK;
}

Errno LLAllocMap::setAllocDisksBitmap(int diskIndex, unsigned on, int) {
  if (diskIndex < 0 || diskIndex >= nDisks) return E_INVAL;
  if (on)
    disksBitmap->setToOne(diskIndex);
  else
    disksBitmap->setToZero(diskIndex);
  return E_OK;
}

// The range spans whole chunks, so it includes their free tails, which getNextHole reports
// separately. Before the first allocation its length is 0. The index is not checked.
void LLAllocMap::getSectorRangeInUse(int i, long long* firstSector, long long* nSectors) const {
  const DiskAllocInfo& d = disks[i];
  *firstSector = d.lowNext * ChunkSize * sectorsPerSubblock - d.sectorOffset;
  *nSectors = (d.highNext - d.lowNext) * ChunkSize * sectorsPerSubblock;
}

Errno LLAllocMap::getNextHole(int i, int* freeCount, HoleInfo** hole, long long* sector,
                              long long* nSectors) const {
  const DiskAllocInfo& d = disks[i];
  // The pair of *freeCount and *hole is the cursor: first the rest of the current list, then the
  // next longer non-empty one. Starting from 0 skips list 0. An alloc between calls can move
  // records to other lists and so derail the walk.
  HoleInfo* h = *hole != nullptr ? (*hole)->next : nullptr;
  int k = *freeCount;
  if (h == nullptr) {
    for (k = k + 1; k < ChunkSize && d.holeLists[k] == nullptr; k++) {
    }
    if (k >= ChunkSize) return E_NOENT;
    h = d.holeLists[k];
  }
  *sector = (h->chunk * ChunkSize + ChunkSize - k) * sectorsPerSubblock - d.sectorOffset;
  *nSectors = int64_t(k) * sectorsPerSubblock;
  *freeCount = k;
  *hole = h;
  return E_OK;
}
