#pragma once
// The geometry of a new file system's two allocation maps, computed on its
// descriptor: the block allocation map's regions (a prime count), their
// segment size and where each disk's section lies, and the inode allocation
// map's regions, segments and the inodes to format at first; and the place
// of the parts of disks added later, in the gaps that removed disks left or
// in a new segment. Pure computations on the descriptor.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "stripe/StripeGroupDesc.h"

// Messages of the file-system format and of adding disks.
constexpr int SGFormatMsgSet = 8;
// Set when a small test file system wants no spare disk and no doubled
// largest disk.
constexpr const char* SmallAllocRegionsEnv = "ZV_SMALL_ALLOC_REGIONS";

// True for every n below 9; callers pass odd numbers.
bool oddIsPrime(int64_t n);
int64_t nextPrime(int64_t n);

struct SGAllocMapLayout {
  // Fills the block map's fields of desc and its disks' sections; the largest
  // disk, in blocks, that the map can describe.
  static int64_t layoutAllocMap(int nDisks, int64_t totalBlocks, int64_t largestDiskBlocks,
                                int subblocksPerBlock, int subblockSize, int sectorSize, int nNodes,
                                int chunkSize, StripeGroupDesc* desc);
  // Places the parts of the disks whose status is BeingFormatted, each
  // sized by its entry (nSectors and alignSectors). 12, with the message
  // on conn, for a disk too large for the map; *nSegments gets the new
  // number of segments per region. The caller holds descMutex.
  static Errno layoutAllocMapsForAddedDisks(int conn, StripeGroupDesc* desc, int* nSegments);
};

// The routine the inode map's layout keeps beside SGInodeMap's segment size.
struct SGInodeMapLayout {
  // Fills the inode map's fields of desc; the inode-file blocks to create.
  static int layoutIAllocMap(int nNodes, int nDisks, int nMetaDisks, int64_t totalBytes,
                             int64_t avgFileSize, int64_t maxInodes, int subblocksPerBlock,
                             int subblockSize, int inodeSize, int mapType, StripeGroupDesc* desc);
};

// Both maps of a new file system laid out from its disk records: each disk's
// subblocks (nSectors) summed into blocks and bytes, the metadata disks
// counted. avgFileSize and maxInodes as layoutIAllocMap takes them.
struct SGNewMapsLayout {
  int64_t largestDiskBytes;  // the largest disk the block map can describe
  int nInodeFileBlocks;
};
SGNewMapsLayout layoutNewFileSystemMaps(StripeGroupDesc* desc, int64_t avgFileSize,
                                        int64_t maxInodes, int chunkSize, int mapType);

// An ordered set of disjoint byte ranges in fixed arrays; *last is the
// index of the last range (-1: empty).
constexpr int LayoutRangeMax = 2048;
void insertValues(int64_t start, int64_t end, int64_t* starts, int64_t* ends, int* last);
void collapseValues(int i, int64_t* starts, int64_t* ends, int* last);
