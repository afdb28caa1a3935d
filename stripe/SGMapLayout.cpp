// The allocation maps' geometry on a new file system's descriptor
// (stripe/SGMapLayout.h).

#include "fs/IAllocFormat.h"
#include "stripe/SGMapLayout.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>

#include "classes/basic/LogAssert.h"
#include "stripe/SGPrint.h"

namespace {

// Computes the shape of both allocation maps and writes it into the descriptor. For a new file
// system, layoutNewFileSystemMaps totals the disk records and runs the block map's layout, then
// the inode map's. The block map is cut into a prime number of regions, and each disk owns one
// section at the same segment and offset in every region. For added disks the region count and
// segment size are fixed, so their sections go into free gaps found with an ordered array of
// occupied ranges, or into an extra segment. The sizes are worked out in 64 bits and narrowed when
// stored.
constexpr int SegHeaderBytes = 48;
// A segment's header, one section header and the section's tag.
constexpr int OneDiskSegmentBytes = 120;
constexpr int64_t MaxBlocksPerDiskPart = 65535;

// Rounds up for a non-negative a and positive b: ceilDiv(10, 4) is 3.
int64_t ceilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

int64_t partBytes(int64_t blocksPerRegion) {
  return AllocRegionHeaderBytes + AllocRegionBytesPerBlock * blocksPerRegion;
}

// The largest record size for n records of a block.
int64_t recordBytes(int64_t blockBytes, int sectorSize, int64_t n) {
  // Divides in whole sectors first, so the record stays a multiple of the sector size: a
  // 262144-byte block with 512-byte sectors and n = 3 gives 170 sectors, 87040 bytes.
  return blockBytes / sectorSize / n * sectorSize;
}

void initSuballoc(const StripeGroupDesc* desc, SGDiskData* r) {
  // Reads allocBitsPerRegion and allocSegOffset, so both must be set on the record before this
  // call.
  r->suballoc.subInit(r->allocBitsPerRegion, desc->blockMapType == ImapScatter ? 1u : 0u,
                      r->allocSegOffset + AllocSegHeaderWord);
}

// Inodes in an inode-map segment of b bytes (2 bits per inode).
int64_t inodesInSegment(int64_t b) { return 16 * ((b - 40) / 4); }

}  // namespace

bool oddIsPrime(int64_t n) {
  // 9 is the smallest odd composite, so smaller odd numbers need no division.
  if (n < 9) return true;
  for (int64_t d = 3; d * d <= n; d += 2)
    if (n % d == 0) return false;
  return true;
}

int64_t nextPrime(int64_t n) {
  if (n < 3) return 2;
  // Even candidates are skipped: from 14 the search tries 15, finds the divisor 3, tries 16 + 1 =
  // 17 and returns it.
  for (int64_t c = n % 2 == 0 ? n + 1 : n;; c += 2)
    if (oddIsPrime(c)) return c;
}

// Settles a segment size S and a region count R together: small segments describe fewer blocks and
// so need more regions. S is first chosen large, shrunk until there are enough regions, then
// enlarged again if the largest disk would not fit. Only after that are the disks' sections
// placed. Returns the size of the largest disk, in blocks, that the result can describe.
int64_t SGAllocMapLayout::layoutAllocMap(int nDisks, int64_t totalBlocks, int64_t largestDiskBlocks,
                                         int spb, int subblockSize, int sectorSize, int nNodes, int,
                                         StripeGroupDesc* desc) {
  const int sps = subblockSize / sectorSize;
  const int64_t blockBytes = int64_t(subblockSize) * spb;
  const int64_t B = blockBytes / 4 * 4;
  // The wanted number of regions: 10 disks and 4 nodes give max(40, 128, 10) = 128.
  const int64_t W = std::max<int64_t>(std::max<int64_t>(4LL * nDisks, int64_t(nNodes) * 32), 10);
  const bool small = getenv(SmallAllocRegionsEnv) != nullptr;
  int64_t D = nDisks;
  if (!small && nDisks >= 8) {
    // Room for one disk more than exist.
    totalBlocks = int64_t((long double)totalBlocks * (nDisks + 1) / nDisks);
    // With 8 disks holding 800 blocks the plan is made for 9 disks and 900 blocks.
    D = nDisks + 1;
  }
  // The fixed cost of a segment that holds a section header for every planned disk.
  const int64_t O = SegHeaderBytes + AllocRegionHeaderBytes * D;
  // The fewest blocks whose space after the segment header is at least three times that fixed
  // cost.
  int64_t k = ceilDiv(3 * O, B - SegHeaderBytes);
  int64_t S = k * B;
  const int64_t C = MaxBlocksPerDiskPart * D;
  auto regionsFor = [&](int64_t seg) {
    // Blocks one region can describe, at 8 bytes each after the fixed cost and no more than the
    // per-disk limit times the disks.
    const int64_t P = std::min((seg - O) / 8, C);
    return ceilDiv(totalBlocks, P);
  };
  int64_t R = regionsFor(S);
  int64_t h = 1;
  // Too few regions: shrink the segment, first by whole blocks and then to a half, a quarter and
  // so on of one block, recounting the regions each time. Each break leaves S at its last accepted
  // size.
  while (0.75 * double(W) > double(R)) {
    if (k >= 2) {
      k--;
      // Below twice the fixed cost, headers would fill more than half of the segment.
      if (S - B < 2 * O) break;
      S -= B;
    } else {
      const int64_t d = 2 * h;
      if (recordBytes(blockBytes, sectorSize, d + 1) <= 2 * O) break;
      // A halving that would overshoot the wanted count by more than a fifth is not taken.
      if (double(regionsFor(recordBytes(blockBytes, sectorSize, d))) > 1.2 * double(W)) break;
      S = recordBytes(blockBytes, sectorSize, d);
      h = d;
      LOGASSERT(S > O);
    }
    R = regionsFor(S);
  }
  while (R < W) {
    // Grows by 5 percent but at least by one, as small counts would otherwise stand still: 100
    // becomes 105, 10 becomes 11.
    const int64_t candidate = std::max<int64_t>(R + 1, int64_t(double(R) * 1.05));
    const int64_t q = largestDiskBlocks / candidate;
    // q is the largest disk's share of a region in blocks. Growth ends before that share drops
    // under 4, or once R is within a quarter of the goal and a region would hold at most 999
    // blocks over all disks.
    if (q < 4 || (q * D <= 999 && double(R) >= 0.75 * double(W))) break;
    R = candidate;
    if (R >= W) break;
  }
  // Leaves room for a later disk twice as large as today's largest, unless the environment
  // variable is set.
  const int64_t L = small ? largestDiskBlocks : 2 * largestDiskBlocks;
  // What one disk can have in a region if its section had a segment to itself.
  auto perDisk = [&](int64_t seg) { return std::min((seg - OneDiskSegmentBytes) / 8, MaxBlocksPerDiskPart); };
  int64_t p = perDisk(S);
  bool reached = R * p >= L;
  // Too small for that disk: undo the halvings one at a time, since a larger record describes more
  // blocks per region. At h = 1 the record is a full block and cannot grow further here.
  while (!reached && h > 1 && p < MaxBlocksPerDiskPart) {
    h /= 2;
    S = recordBytes(blockBytes, sectorSize, h);
    p = perDisk(S);
    reached = R * p >= L;
  }
  // Segments alone did not suffice, so the region count makes up the rest.
  if (!reached) R = ceilDiv(L, p);
  // Rounding to a prime only raises R, so the capacity reached above still holds.
  R = nextPrime(R);

  desc->subblocksPerAllocMapBlock = spb;
  // S may span several blocks after the first estimate, but a stored segment is at most one block.
  desc->bytesPerAllocSegment = int32_t(std::min(S, B));
  desc->nAllocRegions = int32_t(R);
  desc->nSegmentsPerRegion = 1;
  int64_t seg = 0, offset = SegHeaderBytes;
  for (int i = 0; i < desc->nDiskDataItems; i++) {
    SGDiskData* r = desc->diskDataPP[i];
    if (r == nullptr) continue;
    const int64_t subblocks = (r->nSectors + r->alignSectors) / sps;
    // The disk's blocks are spread over all regions, rounded up: 1000000 subblocks at 32 per block
    // are 31250 blocks, which over 101 regions gives 310 in each.
    const int64_t b = ceilDiv(ceilDiv(subblocks, spb), R);
    const int64_t len = partBytes(b);
    // A section never crosses a segment boundary. If it does not fit behind the previous one, it
    // opens the next segment, right after that segment's header.
    if (offset + len > desc->bytesPerAllocSegment) {
      seg++;
      offset = SegHeaderBytes;
      desc->nSegmentsPerRegion++;
    }
    r->allocBitsPerRegion = int32_t(b * spb);
    r->allocSegNum = int32_t(seg);
    r->allocSegOffset = int32_t(offset);
    r->allocRegionLen = int32_t(len);
    initSuballoc(desc, r);
    offset += len;
  }
  return p * R;
}

// Picks the region count, then the number of inodes to format at first, then the segment shape
// that can hold them. Returns the inode file's size in blocks.
int SGInodeMapLayout::layoutIAllocMap(int nNodes, int, int nMetaDisks, int64_t totalBytes,
                                      int64_t avgFileSize, int64_t maxInodes, int spb,
                                      int subblockSize, int inodeSize, int mapType,
                                      StripeGroupDesc* desc) {
  const int64_t R = nextPrime(std::max<int64_t>(std::max(4 * nMetaDisks, 4 * nNodes), 10));
  // Each inode is charged one inode record and one subblock, so more than this could not be used;
  // the cap also keeps the count within 32 bits.
  const int64_t U = std::min<int64_t>(totalBytes / (subblockSize + inodeSize), 2147483647);
  if (avgFileSize <= 0) avgFileSize = 1048576;
  int64_t T;
  if (maxInodes <= 0) {
    // One inode per average-sized file and 6 more: 1 TiB with 1 MiB files gives 1048582.
    T = std::min<int64_t>(totalBytes / avgFileSize + 6, 134217728);
  } else {
    maxInodes = std::min(maxInodes, U);
    T = maxInodes;
  }
  const int64_t blockBytes = int64_t(subblockSize) * spb;
  const int64_t I = blockBytes / inodeSize;
  // At least one full block of inodes for each metadata disk, unless the space limit U is lower.
  T = std::min(std::max(T, I * nMetaDisks), U);

  struct Row {
    int64_t minimum;
    int raise;
    int64_t cap;
    int64_t factor;
    double ratio;
  };
  // Tried from top to bottom: later rows ask for fewer inodes per region, so a small file system
  // settles further down.
  static constexpr Row rows[] = {
      {1024, 1, 500000, 16, 0.5}, {1024, 1, 1000000, 8, 1.0}, {256, 1, 1000000, 2, 2.0},
      {256, 1, 1000000, 2, 5.0},  {256, 0, 100000, 2, 1.0},   {256, 0, 500000, 2, 1.0},
      {192, 0, 750000, 2, 1.0},   {128, 0, 1000000, 2, 1.0},  {96, 0, 1500000, 2, 1.0},
      {64, 0, 2000000, 2, 1.0},   {32, 0, 2147483647, 1, 5.0}};
  int64_t N = 0;
  for (const Row& row : rows) {
    // Rows with raise 1 take the target T as it is; the others lift it to the row's minimum for
    // all regions.
    N = row.raise == 1 || R * row.minimum < T ? T : R * row.minimum;
    N = std::min(N, row.cap);
    // Bytes of file system required per inode, the smaller of two limits. The ratio is the
    // percentage of space that inodes may take: 512-byte inodes at 0.5 give 102400 bytes, which
    // beats 16 subblocks of 8192 (131072).
    const int64_t perInode =
        std::min<int64_t>(int64_t(double(inodeSize) * 100 / row.ratio), int64_t(subblockSize) * row.factor);
    N = std::min(N, totalBytes / perInode);
    // The first row that reaches its own minimum wins. If none does, the last row's count stands.
    if (N >= R * row.minimum) break;
  }
  const int64_t metaDisks = nMetaDisks > 0 ? nMetaDisks : 1;
  // Rounds up to the same whole number of inode blocks per metadata disk: N = 100000 with 512
  // inodes per block and 3 disks gives q = 66, so 198 blocks and F = 101376 inodes.
  const int64_t q = std::max<int64_t>(1, ceilDiv(N, I * metaDisks));
  const int64_t blocks = std::min<int64_t>(q * metaDisks, 2147483647 / I);
  const int64_t F = blocks * I;

  int64_t perRegion, s = 1;
  if (mapType == ImapScatter) {
    perRegion = ceilDiv(F, R);
  } else {
    // The subsegment starts as one region's share of the inodes, at least 32.
    s = std::max<int64_t>(std::llround(double(F) / double(R)), 32);
    if (s > I) {
      // Larger than a block of inodes: round to whole blocks, so that a subsegment covers complete
      // inode blocks.
      s = std::max<int64_t>(std::llround(double(s) / double(I)), 1) * I;
    } else {
      while (I % s != 0) s += s <= 128 ? 1 : -1;
      if (s < 32) s = 32;
    }
    // Subsegments are not split between regions, so the region's size is a multiple of s.
    perRegion = ceilDiv(ceilDiv(F, s), R) * s;
  }
  // A segment gives 16 inodes for each 4-byte word left after 40 bytes of overhead.
  const int64_t segsPerRegion = ceilDiv(perRegion, inodesInSegment(blockBytes));
  int mapSubblocks = spb;
  // A region with one segment may use a map block smaller than a full block: the first power of
  // two of subblocks that holds the needed bytes. With several segments the full block stays.
  if (segsPerRegion == 1) {
    const int64_t need = iallocBytesPerSegment(perRegion);
    mapSubblocks = 0;
    for (int c = 1; c <= 128 && mapSubblocks == 0; c *= 2)
      if (int64_t(c) * subblockSize >= need) mapSubblocks = c;
    // No entry of the table holds it: the full block.
    if (mapSubblocks == 0 || mapSubblocks > spb) mapSubblocks = spb;
  }
  LOGASSERT(mapSubblocks <= spb);
  int64_t perSegment = inodesInSegment(int64_t(mapSubblocks) * subblockSize);
  // Drops the tail that could not hold a whole subsegment; the assertion after it checks that the
  // region still fits.
  if (mapType == ImapCluster) perSegment = perSegment / s * s;
  LOGASSERT(segsPerRegion * perSegment >= perRegion);

  desc->avgFileSize = int32_t(std::min<int64_t>(avgFileSize, 2147483647));
  desc->nInodes = int32_t(F);
  // The limit never falls below the inodes formatted now, the target or the caller's own limit.
  int64_t maxI = std::max(F, T);
  if (maxInodes > 0) maxI = std::max(maxI, maxInodes);
  desc->maxInodes = int32_t(std::min<int64_t>(maxI, 2147483647));
  // Inodes the map has room for beyond those formatted at first.
  desc->surplusInodes = int32_t(std::min<int64_t>(R * segsPerRegion * perSegment, 2147483647) - F);
  desc->imapLayout.imType = mapType;
  desc->imapLayout.nBitsPerSegment = int32_t(perSegment);
  desc->imapLayout.nRegions = int32_t(R);
  desc->imapLayout.nBitsTotal = int32_t(perSegment * R);
  desc->imapLayout.nBitsPerSubsegment = mapType == ImapScatter ? 0 : int32_t(s);
  desc->imapLayout.nSubsegBitsTotal = desc->imapLayout.nBitsPerSubsegment * int32_t(R);
  desc->nSegmentsPerIRegion = int32_t(segsPerRegion);
  desc->subblocksPerIAllocMapBlock = mapSubblocks;
  return int(blocks);
}

// Joins range i with the followers that start exactly where it ends, then closes the hole in the
// arrays. With {0,48}, {48,100}, {100,120} and i = 0 the result is {0,120} and *last drops by 2.
// Range i must have a follower.
void collapseValues(int i, int64_t* starts, int64_t* ends, int* last) {
  LOGASSERT(i >= 0 && i < *last);
  int j = i + 1;
  while (j <= *last && starts[j] == ends[i]) ends[i] = ends[j++];
  const int removed = j - i - 1;
  for (int k = i + 1; k + removed <= *last; k++) {
    starts[k] = starts[k + removed];
    ends[k] = ends[k + removed];
  }
  *last -= removed;
}

// Keeps the arrays sorted by start. The new range may touch its neighbours but must not overlap
// them, or an assertion fails.
void insertValues(int64_t start, int64_t end, int64_t* starts, int64_t* ends, int* last) {
  int at = 0;
  while (at <= *last && starts[at] <= start) at++;
  LOGASSERT(at == 0 || ends[at - 1] <= start);
  LOGASSERT(at > *last || end <= starts[at]);
  // Behind the last range it is simply appended, even when the two touch.
  if (at > *last) {
    LOGASSERT(*last + 1 < LayoutRangeMax);
    starts[at] = start;
    ends[at] = end;
    *last = at;
    return;
  }
  // Extends the left neighbour; this may also close the gap to the right one, which collapseValues
  // then merges.
  if (at > 0 && ends[at - 1] == start) {
    ends[at - 1] = end;
    collapseValues(at - 1, starts, ends, last);
  } else if (end == starts[at]) {
    starts[at] = start;
    if (at > 0 && ends[at - 1] == start) collapseValues(at - 1, starts, ends, last);
  } else {
    LOGASSERT(*last + 1 < LayoutRangeMax);
    // Shifts from the top down so that no entry is overwritten before it is moved.
    for (int k = *last + 1; k > at; k--) {
      starts[k] = starts[k - 1];
      ends[k] = ends[k - 1];
    }
    starts[at] = start;
    ends[at] = end;
    (*last)++;
  }
}

Errno SGAllocMapLayout::layoutAllocMapsForAddedDisks(int conn, StripeGroupDesc* desc,
                                                     int* nSegments) {
  auto* starts = new (std::nothrow) int64_t[LayoutRangeMax];
  auto* ends = new (std::nothrow) int64_t[LayoutRangeMax];
  // Frees each array on every return path; deleting a null pointer does nothing.
  struct Free {
    int64_t* p;
    ~Free() { delete[] p; }
  } f1{starts}, f2{ends};
  if (starts == nullptr || ends == nullptr) return E_NOMEM;
  const int64_t segBytes = desc->bytesPerAllocSegment;
  const int spb = desc->subblocksPerFullBlock;
  const int sps = desc->sectorSize > 0 ? desc->subblockSize / desc->sectorSize : 0;
  const int64_t R = desc->nAllocRegions;
  if (segBytes <= 0 || spb <= 0 || sps <= 0 || R <= 0) return E_INVAL;
  // The same sizing as in layoutAllocMap, but with the region count that the existing map already
  // has.
  auto blocksPerRegion = [&](const SGDiskData* r) {
    return ceilDiv(ceilDiv((r->nSectors + r->alignSectors) / sps, spb), R);
  };
  // All new disks are checked before anything is placed, so a disk that is too large leaves the
  // descriptor unchanged.
  for (int i = 0; i < desc->nDiskDataItems; i++) {
    const SGDiskData* r = desc->diskDataPP[i];
    if (r == nullptr || r->status != DiskBeingFormatted) continue;
    if (partBytes(blocksPerRegion(r)) > segBytes - SegHeaderBytes) {
      const int sectorSize = desc->sectorSize > 0 ? desc->sectorSize : 512;
      const long long mb = ((segBytes - OneDiskSegmentBytes) / 8 * R - 2) * int64_t(sps) * spb *
                           sectorSize / 1048576;
      sgEprintf(conn, SGFormatMsgSet, 101,
                "Disk %s cannot be added. Allocation map cannot accommodate disks larger than %lld MB.\n",
                r->devNameHintP != nullptr ? r->devNameHintP : "", mb);
      return E_NOMEM;
    }
  }
  int last = -1;
  // Counted locally: a new segment is reported through *nSegments, and desc->nSegmentsPerRegion is
  // not written here.
  int nSegs = desc->nSegmentsPerRegion;
  for (int s = 0; s < nSegs; s++) {
    insertValues(s * segBytes, s * segBytes + SegHeaderBytes, starts, ends, &last);
    // An empty range marks the segment's end, so the free space behind the last section shows up
    // as a gap. With 4096-byte segments, {0,48} and {4096,4096} leave a gap of 4048 bytes.
    insertValues((s + 1) * segBytes, (s + 1) * segBytes, starts, ends, &last);
  }
  for (int i = 0; i < desc->nDiskDataItems; i++) {
    const SGDiskData* r = desc->diskDataPP[i];
    // Disks without a section, not in use or still to be placed occupy nothing, so the space of a
    // removed disk counts as free.
    if (r == nullptr || r->allocSegNum == -1 || r->status == DiskNotInUse || r->status == DiskBeingFormatted)
      continue;
    const int64_t at = r->allocSegNum * segBytes + r->allocSegOffset;
    insertValues(at, at + r->allocRegionLen, starts, ends, &last);
  }
  for (int i = 0; i < desc->nDiskDataItems; i++) {
    SGDiskData* r = desc->diskDataPP[i];
    if (r == nullptr || r->status != DiskBeingFormatted) continue;
    const int64_t b = blocksPerRegion(r);
    const int64_t len = partBytes(b);
    int64_t at = -1;
    // First fit. Every segment start is occupied by a header, so a gap cannot reach across two
    // segments.
    for (int k = 0; k + 1 <= last && at < 0; k++)
      if (starts[k + 1] - ends[k] >= len) at = ends[k];
    if (at < 0) {
      // No gap is large enough: add a segment with its header and end mark. The earlier size check
      // ensures that the section fits in it.
      const int64_t base = int64_t(nSegs) * segBytes;
      insertValues(base, base + SegHeaderBytes, starts, ends, &last);
      insertValues(base + segBytes, base + segBytes, starts, ends, &last);
      nSegs++;
      at = base + SegHeaderBytes;
    }
    // Marked as occupied at once, so the next new disk is placed elsewhere.
    insertValues(at, at + len, starts, ends, &last);
    desc->diskDataVersion++;
    r->allocBitsPerRegion = int32_t(b * spb);
    // Positions count through the segments in a row: with 262144-byte segments, position 270000 is
    // segment 1, offset 7856.
    r->allocSegOffset = int32_t(at % segBytes);
    r->allocRegionLen = int32_t(len);
    r->allocSegNum = int32_t(at / segBytes);
    initSuballoc(desc, r);
  }
  *nSegments = nSegs;
  return E_OK;
}

// Sums the disk records once and feeds both layouts, each of which fills its own fields of d. The
// sector, subblock and block sizes must already be set there, as they are used as divisors.
SGNewMapsLayout layoutNewFileSystemMaps(StripeGroupDesc* d, int64_t avgFileSize, int64_t maxInodes,
                                        int chunkSize, int mapType) {
  const int sps = d->subblockSize / d->sectorSize;
  const int spb = d->subblocksPerFullBlock;
  int64_t totalBlocks = 0, largest = 0, totalBytes = 0;
  int metaDisks = 0;
  for (int i = 0; i < d->nDiskDataItems; i++) {
    const SGDiskData* r = d->diskDataPP[i];
    if (r == nullptr) continue;
    // Sectors that do not fill a subblock are dropped, but a partial last block counts as one:
    // 1000 sectors at 16 per subblock are 62 subblocks, which at 32 per block make 2 blocks.
    const int64_t subblocks = r->nSectors / sps;
    const int64_t blocks = (subblocks + spb - 1) / spb;
    totalBlocks += blocks;
    largest = std::max(largest, blocks);
    // Bytes are taken from subblocks, not from the rounded-up blocks, so the inode estimate does
    // not count space that is not there.
    totalBytes += subblocks * d->subblockSize;
    if (r->holdsMetadata && r->status != DiskNotInUse) metaDisks++;
  }
  SGNewMapsLayout l;
  const int64_t largestBlocks =
      SGAllocMapLayout::layoutAllocMap(d->nDiskDataItems, totalBlocks, largest, spb, d->subblockSize,
                                       d->sectorSize, d->nNodes, chunkSize, d);
  l.largestDiskBytes = largestBlocks * spb * d->subblockSize;
  l.nInodeFileBlocks = SGInodeMapLayout::layoutIAllocMap(d->nNodes, d->nDiskDataItems, metaDisks,
                                                         totalBytes, avgFileSize, maxInodes, spb,
                                                         d->subblockSize, d->inodeSize, mapType, d);
  return l;
}
