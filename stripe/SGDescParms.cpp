// The quantities derived from a stored descriptor, and the checks that refuse
// a descriptor whose geometry is inconsistent.

#include <cstring>

#include "classes/basic/Bitmap.h"
#include "fs/inodcksm.h"
#include "fs/IAllocFormat.h"
#include "stripe/SGPrint.h"
#include "stripe/StripeGroupDesc.h"

namespace {

// Checks a decoded descriptor's geometry, then works out the members that depend on it.
// calcStripeGroupParms1 runs the table of checks and, if none fails, sets the block, inode and
// inode-map sizes. calcStripeGroupParms2 walks the disk records for usage counts, block totals,
// bitmaps and failure groups. It needs sectorsPerFullBlock from the first pass, so the first must
// succeed before the second is called. Both can be run again after a change, as they overwrite
// earlier results.
constexpr int MaxReplicasAllowed = 2;
constexpr int PageBytes = 4096;

// The product is taken in 64 bits so that an oversized block cannot wrap: 100000000 * 32 is
// 3200000000, which would turn negative in 32 bits and slip under the upper limit.
int64_t fullBlockOf(const StripeGroupDesc& d) {
  return int64_t(d.subblockSize) * d.subblocksPerFullBlock;
}
// The number of whole disk addresses that fit behind the inode header; a remainder is dropped.
// diskAddrSize is the divisor, so its check must come before any use of this.
int inodeDiskAddrsOf(const StripeGroupDesc& d) {
  return int((int64_t(d.inodeSize) - Inode::getHeaderLen(d.diskAddrSize)) / d.diskAddrSize);
}
int indBlockDiskAddrsOf(const StripeGroupDesc& d) {
  return int((int64_t(d.indirectBlockSize) - IndirectBlockHeaderLen) / d.diskAddrSize);
}
// Rounds up for n of 0 or more and d above 0: 10 by 4 gives 13 / 4 = 3, and 0 gives 0.
int64_t ceilDiv(int64_t n, int64_t d) { return (n + d - 1) / d; }

// The checks in the order they are made; the first failure ends the pass.
// A check that guards a divisor comes before every check that divides by it.
struct ParmCheck {
  // Returns true when the descriptor is to be refused. It runs before the derived members are set,
  // so a check must compute what it needs, as with fullBlockOf, and not read fullBlockSize.
  bool (*fails)(const StripeGroupDesc&);
  int msg;
  // May contain one %d, which is filled with MaxReplicasAllowed.
  const char* text;
  Errno rc;
};

const ParmCheck Checks[] = {
    {[](const StripeGroupDesc& d) { return fullBlockOf(d) > PrimaryDescAllocBytes(); }, 10,
     "File system block size is larger than maxblocksize parameter.\n", E_SGDESC_BLOCK_SIZE},
    {[](const StripeGroupDesc& d) { return d.inodeSize < 1; }, 5,
     "Inode size must be greater than zero.\n", E_INVAL},
    {[](const StripeGroupDesc& d) { return d.subblocksPerFullBlock != 32; }, 20,
     "SubblocksPerFullBlock was not 32.\n", E_INVAL},
    {[](const StripeGroupDesc& d) { return d.sectorSize < 1; }, 2, "Bad file system descriptor.\n",
     E_INVAL},
    {[](const StripeGroupDesc& d) { return d.inodeSize % d.sectorSize != 0; }, 6,
     "Inode size must be a multiple of logical sector size.\n", E_INVAL},
    {[](const StripeGroupDesc& d) { return d.inodeSize < d.sectorSize; }, 7,
     "Inode size must be at least as large as the logical sector size.\n", E_INVAL},
    {[](const StripeGroupDesc& d) { return d.subblockSize % d.sectorSize != 0; }, 8,
     "Minimum fragment size must be a multiple of logical sector size.\n", E_INVAL},
    {[](const StripeGroupDesc& d) { return d.avgFileSize >= 0 && d.avgFileSize < d.subblockSize; },
     21, "The average file size must be at least as large as the min fragment size\n", E_INVAL},
    {[](const StripeGroupDesc& d) { return d.subblockSize < 1; }, 9,
     "Minimum fragment size must be greater than zero.\n", E_INVAL},
    {[](const StripeGroupDesc& d) { return d.indirectBlockSize > fullBlockOf(d); }, 14,
     "Indirect block size must be less than full data block size.\n", E_INVAL},
    {[](const StripeGroupDesc& d) { return d.defaultMetadataReplicas > d.defaultMaxMetadataReplicas; },
     15,
     "Default metadata replicas must be less than or equal to default maximum number of "
     "metadata replicas.\n",
     E_INVAL},
    {[](const StripeGroupDesc& d) { return d.defaultDataReplicas > d.defaultMaxDataReplicas; }, 16,
     "Default data replicas must be less than or equal to default maximum number of data "
     "replicas.\n",
     E_INVAL},
    {[](const StripeGroupDesc& d) { return d.defaultMaxMetadataReplicas > MaxReplicasAllowed; }, 17,
     "Default maximum metadata replicas must be less than or equal to %d.\n", E_INVAL},
    {[](const StripeGroupDesc& d) { return d.defaultMaxDataReplicas > MaxReplicasAllowed; }, 18,
     "Default maximum data replicas must be less than or equal to %d.\n", E_INVAL},
    {[](const StripeGroupDesc& d) {
       return d.diskAddrSize != NARROWDASIZE && d.diskAddrSize != WIDEDASIZE;
     },
     2, "Bad file system descriptor.\n", E_INVAL},
    {[](const StripeGroupDesc& d) { return indBlockDiskAddrsOf(d) < inodeDiskAddrsOf(d); }, 19,
     "Indirect blocks must be at least as big as inodes.\n", E_INVAL},
    {[](const StripeGroupDesc& d) {
       const ImapLayout& im = d.imapLayout;
       // The zero test must stay first, as it guards the remainder. A segment must be whole
       // subsegments: 1024 bits with 128 per subsegment pass, 1000 leave 104 over and fail.
       return im.imType == ImapCluster &&
              (im.nBitsPerSubsegment == 0 ||
               int64_t(im.nBitsPerSegment) % im.nBitsPerSubsegment != 0);
     },
     2, "Bad file system descriptor.\n", E_INVAL},
    {[](const StripeGroupDesc& d) {
       return d.imapLayout.imType != ImapScatter && d.imapLayout.imType != ImapCluster;
     },
     2, "Bad file system descriptor.\n", E_INVAL},
    // The block map's addressing knows only these two types.
    {[](const StripeGroupDesc& d) {
       return d.blockMapType != ImapScatter && d.blockMapType != ImapCluster;
     },
     2, "Bad file system descriptor.\n", E_INVAL},
};

}  // namespace

void StripeGroupDesc::calcIallocSegPages() {
  // The segment is rounded up to whole sectors first, then to pages: 100 bytes with 8192-byte
  // sectors take 8192 bytes and so 2 pages, not 1.
  const int64_t segBytes = iallocBytesPerSegment(imapLayout.nBitsPerSegment);
  iallocSegPages = int32_t(ceilDiv(ceilDiv(segBytes, sectorSize) * sectorSize, PageBytes));
}

// A failed check returns before any member is assigned, so earlier derived values stay as they
// were.
Errno StripeGroupDesc::calcStripeGroupParms1(int printTarget) {
  for (const ParmCheck& c : Checks) {
    if (!c.fails(*this)) continue;
    sgEprintf(printTarget, SGDescMsgSet, c.msg, c.text, MaxReplicasAllowed);
    return c.rc;
  }
  fullBlockSize = int32_t(fullBlockOf(*this));
  sectorsPerSubblock = subblockSize / sectorSize;
  sectorsPerFullBlock = fullBlockSize / sectorSize;
  sectorsPerInode = inodeSize / sectorSize;
  sectorsPerIndBlock = indirectBlockSize / sectorSize;
  subblocksPerIndBlock = int32_t(ceilDiv(indirectBlockSize, subblockSize));
  inodeDiskAddrs = inodeDiskAddrsOf(*this);
  indBlockDiskAddrs = indBlockDiskAddrsOf(*this);
  dataBytesPerFullBlock = fullBlockSize;
  inodesPerBlock = int32_t(int64_t(subblockSize) * subblocksPerInodeBlock / inodeSize);
  calcIallocSegPages();
  // The shift is the base-2 logarithm of the subblock size: 8192 gives 13. A size such as 6144,
  // not a power of two, gives 0, so 0 must not be taken as a usable shift for it.
  subblockShift = (subblockSize & (subblockSize - 1)) == 0 ? __builtin_ctz(unsigned(subblockSize)) : 0;
  imapLayout.nBitsTotal = int32_t(int64_t(imapLayout.nRegions) * imapLayout.nBitsPerSegment);
  imapLayout.nSubsegBitsTotal = int32_t(int64_t(imapLayout.nRegions) * imapLayout.nBitsPerSubsegment);
  calcActiveInodesPerISegment();
  return E_OK;
}

void StripeGroupDesc::calcActiveInodesPerISegment() {
  const ImapLayout& im = imapLayout;
  // Without regions there is nothing to divide by.
  if (im.nRegions == 0) {
    activeInodesPerISegment = 0;
  } else if (nSegmentsPerIRegion >= 2) {
    activeInodesPerISegment = im.nBitsPerSegment;
  } else if (im.imType == ImapScatter) {
    // With a single segment per region, the inodes are spread evenly: 1000 inodes over 32 regions
    // give 32.
    activeInodesPerISegment = int32_t(ceilDiv(nInodes, im.nRegions));
  } else {
    // Only the two types pass the first pass.
    const int64_t subsegs = ceilDiv(nInodes, im.nBitsPerSubsegment);
    // Clustered maps share out whole subsegments: 1000 inodes at 128 each need 8, which over 3
    // regions is 3 apiece, or 384 inodes.
    activeInodesPerISegment = int32_t(ceilDiv(subsegs, im.nRegions) * im.nBitsPerSubsegment);
  }
}

Errno StripeGroupDesc::calcStripeGroupParms2() {
  // The count is held to 0 to SGDescMaxDisks, the size of the local arrays below.
  const int n = nDiskDataItems < 0 ? 0 : (nDiskDataItems > SGDescMaxDisks ? SGDescMaxDisks : nDiskDataItems);
  nDisksInUse = nDisksForLog = 0;
  nFullBlocks = nMFullBlocks = 0;
  for (int i = 0; i < n; i++) {
    const SGDiskData* r = diskDataPP[i];
    if (r == nullptr || !diskIsInUse(r->status)) continue;
    nDisksInUse++;
    if (r->holdsMetadata && r->availability != AvailUnavailable) nDisksForLog++;
    const int64_t spfb = sectorsPerFullBlock;
    if (spfb <= 0) continue;
    int64_t usable = r->nSectors;
    // A nonzero alignSectors costs the disk spfb - alignSectors sectors. With 512 per block,
    // alignSectors 64 and 10000 sectors, 9552 remain and make 18 blocks instead of 19.
    if (r->alignSectors != 0 && __builtin_sub_overflow(r->nSectors, spfb - r->alignSectors, &usable))
      usable = 0;
    // Sizes come from disk: the sums wrap rather than overflow.
    const uint64_t blocks = uint64_t(usable / spfb);
    if (r->holdsData) nFullBlocks = int64_t(uint64_t(nFullBlocks) + blocks);
    if (r->holdsMetadata) nMFullBlocks = int64_t(uint64_t(nMFullBlocks) + blocks);
  }

  if (n > 0) {
    dataDisksBitmapP = reuseBitmap(dataDisksBitmapP, n, ZeroBit);
    metadataDisksBitmapP = reuseBitmap(metadataDisksBitmapP, n, ZeroBit);
    // On E_NOMEM, here or below, the disk counts and block totals are already new while the
    // failure group counts are still the old ones.
    if (dataDisksBitmapP == nullptr || metadataDisksBitmapP == nullptr) return E_NOMEM;
  } else {
    delete dataDisksBitmapP;
    delete metadataDisksBitmapP;
    dataDisksBitmapP = metadataDisksBitmapP = nullptr;
  }

  // Groups in order of first appearance; a disk of group -1 is a group of its own.
  int32_t groupId[SGDescMaxDisks];
  uint8_t withData[SGDescMaxDisks] = {}, withMeta[SGDescMaxDisks] = {},
          withAvailMeta[SGDescMaxDisks] = {};
  int nGroups = 0;
  for (int i = 0; i < n; i++) {
    SGDiskData* r = diskDataPP[i];
    if (r == nullptr) continue;
    int g = -1;
    // Records with ids 5, -1, 5, -1 get groups 0, 1, 0, 2. An id of -1 skips the search, so it
    // never joins an earlier -1.
    if (r->failureGroupId != -1)
      for (int k = 0; k < nGroups && g < 0; k++)
        if (groupId[k] == r->failureGroupId) g = k;
    if (g < 0) {
      g = nGroups++;
      groupId[g] = r->failureGroupId;
      failureGroupBitmapP[g] = reuseBitmap(failureGroupBitmapP[g], n, ZeroBit);
      if (failureGroupBitmapP[g] == nullptr) return E_NOMEM;
    }
    // Set before the in-use test, so a disk not in use also has a group index, and its group
    // counts in nFailureGroups even if its bitmap stays empty.
    r->fgIndex = g;
    if (!diskIsInUse(r->status)) continue;
    failureGroupBitmapP[g]->setToOne(i);
    if (r->holdsData) {
      dataDisksBitmapP->setToOne(i);
      withData[g] = 1;
    }
    if (r->holdsMetadata) {
      metadataDisksBitmapP->setToOne(i);
      withMeta[g] = 1;
      if (r->availability != AvailUnavailable) withAvailMeta[g] = 1;
    }
  }
  nFailureGroups = nGroups;
  nDataFailureGroups = nMetadataFailureGroups = nAvailMetadataFailureGroups = 0;
  for (int g = 0; g < nGroups; g++) {
    nDataFailureGroups += withData[g];
    nMetadataFailureGroups += withMeta[g];
    nAvailMetadataFailureGroups += withAvailMeta[g];
  }
  // Frees bitmaps left from an earlier run with more groups.
  for (int g = nGroups; g < SGDescMaxDisks; g++) {
    delete failureGroupBitmapP[g];
    failureGroupBitmapP[g] = nullptr;
  }
  return E_OK;
}
