// Placement of inodes in the map's regions and segments. Scatter: one
// inode to each region in turn. Cluster: runs of nBitsPerSubsegment inodes
// to one region, then the next.

#include "classes/basic/LogAssert.h"
#include "ialloc/SGInodeMap.h"

// Maps an inode number to its region, segment and bit, and back again, with the same ImapLayout
// numbers serving both directions. ino2imapboundary builds on the forward mapping to tell how many
// leading bits of a given segment belong to inodes below a limit. checkDescValues refuses
// descriptors whose values would break this arithmetic, so it has to pass before the mappings are
// used.
void SGInodeMap::inode2IAllocSeg(int inode, const ImapLayout& l, int* region, int* segment,
                                 int* bit) {
  *segment = inode / l.nBitsTotal;
  const int r = inode % l.nBitsTotal;
  switch (l.imType) {
    case ImapScatter:
      *region = r % l.nRegions;
      *bit = r / l.nRegions;
      return;
    case ImapCluster: {
      const int q = r / l.nSubsegBitsTotal;
      // With 3 regions, nBitsPerSubsegment 4 and nSubsegBitsTotal 12, r = 29 gives q = 2 and s =
      // 5, hence region 1, bit 9; iAllocSeg2Inode returns 24 + 4 + 1 = 29.
      const int s = r % l.nSubsegBitsTotal;
      *region = s / l.nBitsPerSubsegment;
      *bit = q * l.nBitsPerSubsegment + s % l.nBitsPerSubsegment;
      return;
    }
    default:
      logAssertFailed(2, __FILE__, __LINE__, l.imType, 0, 0, nullptr,
                      "invalid ImapType in SGInodeMap::inode2IAllocSeg");
  }
}

int SGInodeMap::iAllocSeg2Inode(int region, int segment, int bit, const ImapLayout& l) {
  switch (l.imType) {
    case ImapScatter:
      return bit * l.nRegions + segment * l.nBitsTotal + region;
    case ImapCluster:
      return (bit / l.nBitsPerSubsegment) * l.nSubsegBitsTotal + segment * l.nBitsTotal +
             l.nBitsPerSubsegment * region + bit % l.nBitsPerSubsegment;
    default:
      logAssertFailed(2, __FILE__, __LINE__, l.imType, 0, 0, nullptr,
                      "invalid ImapType in SGInodeMap::iAllocSeg2Inode");
  }
}

int SGInodeMap::ino2imapboundary(int limit, int region, int segment, const ImapLayout& l) {
  if (l.imType != ImapScatter && l.imType != ImapCluster)
    logAssertFailed(2, __FILE__, __LINE__, l.imType, 0, 0, nullptr,
                    "invalid ImapType in ino2imapboundary");
  int r0, s0, b0;
  inode2IAllocSeg(limit, l, &r0, &s0, &b0);
  if (segment < s0) return l.nBitsPerSegment;
  if (segment > s0) return 0;
  // With 4 regions and limit 10, r0 and b0 are both 2: regions 0 and 1 own 3 bits, regions 2 and 3
  // own 2, together 10.
  if (l.imType == ImapScatter) return region >= r0 ? b0 : b0 + 1;
  const int c = b0 / l.nBitsPerSubsegment;
  if (region > r0) return c * l.nBitsPerSubsegment;
  if (region == r0) return b0;
  // Regions before r0 have filled run c too. In the Cluster example above, limit 29 gives 12, 9
  // and 8 bits.
  return (c + 1) * l.nBitsPerSubsegment;
}

Errno SGInodeMap::checkDescValues(const StripeGroupDesc& d) {
  const ImapLayout& l = d.imapLayout;
  if (l.nRegions <= 0 || l.nBitsPerSegment <= 0 || d.surplusInodes < 0 || d.nInodes < 0 ||
      d.nSegmentsPerIRegion <= 0)
    return E_METADATA;
  if (l.imType != ImapScatter && l.imType != ImapCluster) return E_METADATA;
  // A segment must hold whole runs, or its last run would spill past its end.
  if (l.imType == ImapCluster &&
      (l.nBitsPerSubsegment <= 0 || l.nBitsPerSegment % l.nBitsPerSubsegment != 0))
    return E_METADATA;
  // Every inode must have a place, and no row count may wrap.
  const int64_t capacity = int64_t(l.nRegions) * l.nBitsPerSegment * d.nSegmentsPerIRegion;
  if (int64_t(l.nRegions) * l.nBitsPerSegment > INT32_MAX || capacity < d.nInodes) return E_METADATA;
  const int spb = d.subblocksPerIAllocMapBlock > 0 ? d.subblocksPerIAllocMapBlock : d.subblocksPerFullBlock;
  if (calcBytesPerSegment(l.nBitsPerSegment) > LLOpenFile::effBlockSize(d.subblockSize, spb))
    return E_METADATA;
  return E_OK;
}
