#pragma once
// The block allocation map file (inode 1) of fs1 read from its disk files
// without a daemon: the descriptor, the blocks of a file from its inode
// (indirect blocks too), and every record of the map file validated, its
// headers' free totals equal to a recount of its bits, each bit handed to
// the caller by disk and subblock.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fs/AllocMapLayout.h"
#include "fs/AllocSegment.h"
#include "fs/IndirectBlockFormat.h"
#include "fs/SysFileFormat.h"
#include "fs/inodcksm.h"
#include "stripe/SGDescRead.h"
#include "stripe/StripeGroupDesc.h"

namespace laidout {

inline std::vector<char> readAt(const std::string& path, int64_t offset, size_t n) {
  std::vector<char> b(n, 0);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  if (fd < 0) return b;
  EXPECT_EQ(pread(fd, b.data(), n, offset), ssize_t(n)) << path;
  close(fd);
  return b;
}

struct LaidOut {
  std::vector<std::string> paths;
  std::unique_ptr<StripeGroupDesc> d{new StripeGroupDesc};
  // used[disk][subblock]: what the map must hold in use.
  std::vector<std::vector<bool>> used;

  // The descriptor read from the first disk file.
  Errno readDesc() { return readDescFromDiskFile(paths[0].c_str(), -1, d.get()); }

  std::vector<char> replica(const DiskAddr96& a, int subblocks) const {
    return readAt(paths[size_t(a.getDiskNum() - 1)], int64_t(a.getSector()) * d->sectorSize,
                  size_t(subblocks) * size_t(d->subblockSize));
  }
  void mark(const RepDiskAddr& p, int subblocks) {
    const int sps = d->subblockSize / d->sectorSize;
    for (int k = 0; k < p.nReplicas; k++) {
      const int disk = p.addrs[k].getDiskNum() - 1;
      ASSERT_GE(disk, 0);
      const int64_t first = int64_t(p.addrs[k].getSector()) / sps;
      for (int64_t s = first; s < first + subblocks; s++) used[size_t(disk)][size_t(s)] = true;
    }
  }
  // Inode 0, at the descriptor's inode-0 address: the start of the inode
  // file's block 0 (as the layout tool writes it) or a sector of its own
  // (as a format writes it).
  std::vector<char> inode0() const {
    const DiskAddr96& a = d->inode0Addr.addrs[0];
    return readAt(paths[size_t(a.getDiskNum() - 1)], int64_t(a.getSector()) * d->sectorSize,
                  size_t(d->inodeSize));
  }
  // Inode block 0 of the inode file, where inode 0's first pointer names it.
  std::vector<char> inodeBlock0() const {
    const std::vector<char> i0 = inode0();
    RepDiskAddr p;
    p.getFromArray(Inode::getVar(i0.data(), d->diskAddrSize), 0,
                   reinterpret_cast<const InodeHeaderRec*>(i0.data())->maxDataReplicas, d->diskAddrSize);
    EXPECT_TRUE(p.isOK());
    if (!p.isOK()) return std::vector<char>(size_t(d->subblocksPerInodeBlock) * size_t(d->subblockSize), 0);
    return replica(p.addrs[0], d->subblocksPerInodeBlock);
  }
  // File ino's blocks of subblocks subblocks (its indirect blocks too),
  // marked in use; its data blocks returned. Inode 0 is read from its own
  // address.
  std::vector<RepDiskAddr> blocksOf(const char* inodeBlock, int ino, int subblocks) {
    const std::vector<char> i0 = ino == INODENUM_INODE_FILE ? inode0() : std::vector<char>();
    const char* image = ino == INODENUM_INODE_FILE ? i0.data() : inodeBlock + size_t(ino) * size_t(d->inodeSize);
    const auto* h = reinterpret_cast<const InodeHeaderRec*>(image);
    const int replicas = h->maxDataReplicas;
    const int das = d->diskAddrSize;
    auto read = [&](const char* area, int n, std::vector<RepDiskAddr>* out) {
      for (int j = 0; j < n; j++) {
        RepDiskAddr p;
        p.getFromArray(area, j, replicas, das);
        if (p.isOK()) out->push_back(p);
      }
    };
    std::vector<RepDiskAddr> ptrs, blocks;
    read(Inode::getVar(image, das), Inode::pointerEntries(d->inodeSize, das) / replicas, &ptrs);
    if (h->indirectionLevel() == INDIRECTION_DIRECT) {
      for (const RepDiskAddr& p : ptrs) mark(p, subblocks);
      return ptrs;
    }
    const int leafSubblocks = d->indirectBlockSize / d->subblockSize;
    for (const RepDiskAddr& leaf : ptrs) {
      mark(leaf, leafSubblocks);
      const std::vector<char> b = replica(leaf.addrs[0], leafSubblocks);
      read(b.data() + IndirectBlockHeaderLen, indBlockEntries(d->indirectBlockSize, das) / replicas,
           &blocks);
    }
    for (const RepDiskAddr& p : blocks) mark(p, subblocks);
    return blocks;
  }

  // Subblocks of the map file's blocks.
  int mapBlockSubblocks() const {
    return d->subblocksPerAllocMapBlock > 0 ? d->subblocksPerAllocMapBlock
                                            : d->subblocksPerFullBlock;
  }

  // Every record of every replica of the map file's blocks validated and
  // its header's totals checked against a recount; bit(rec, disk index,
  // subblock on the disk, free) for each of its bits. The map file's own
  // blocks are marked in use.
  using BitVisitor = std::function<void(int64_t rec, int disk, int64_t subblock, bool free)>;
  void readMap(const BitVisitor& bit) {
    const int spb = mapBlockSubblocks();
    const std::vector<char> block0 = inodeBlock0();
    const std::vector<RepDiskAddr> mapBlocks = blocksOf(block0.data(), INODENUM_ALLOC_FILE, spb);
    const int sps = d->subblockSize / d->sectorSize;
    const int recordBytes = (d->bytesPerAllocSegment + d->sectorSize - 1) / d->sectorSize * d->sectorSize;
    const int perBlock = spb * d->subblockSize / recordBytes;
    const int64_t records = int64_t(d->nAllocRegions) * d->nSegmentsPerRegion;
    ASSERT_GE(int64_t(mapBlocks.size()) * perBlock, records);
    for (size_t b = 0; b < mapBlocks.size(); b++)
      for (int k = 0; k < mapBlocks[b].nReplicas; k++) {
        const std::vector<char> data = replica(mapBlocks[b].addrs[k], spb);
        for (int r = 0; r < perBlock && int64_t(b) * perBlock + r < records; r++) {
          const int64_t rec = int64_t(b) * perBlock + r;
          const uint32_t region = uint32_t(rec % d->nAllocRegions);
          const int seg = int(rec / d->nAllocRegions);
          const char* bytes = data.data() + size_t(r) * size_t(recordBytes);
          const AllocValidation v{d.get(), calcActiveSegmentLen(*d, seg), seg};
          ASSERT_EQ(validateAlloc(bytes, v.availLen, &v), E_OK) << "record " << rec;
          const auto* area = reinterpret_cast<const SuballocData*>(bytes);
          int64_t free = 0, unfrag = 0;
          for (int i = 0; i < d->nDiskDataItems; i++) {
            if (!hasAllocInfoForDisk(*d, i, seg)) continue;
            const SGDiskData* x = d->diskDataPP[i];
            for (int64_t s0 = 0; s0 < x->allocBitsPerRegion; s0 += d->subblocksPerFullBlock) {
              int freeHere = 0;
              for (int64_t s = s0; s < s0 + d->subblocksPerFullBlock; s++) {
                int on = 0;
                ASSERT_EQ(x->suballoc.testSubblock(int(s), area, &on), E_OK);
                bit(rec, i, allocSubblk2DiskSector(region, s, i + 1, *d) / sps, on != 0);
                freeHere += on != 0 ? 1 : 0;
              }
              free += freeHere;
              unfrag += freeHere == d->subblocksPerFullBlock ? freeHere : 0;
            }
          }
          const auto* h = reinterpret_cast<const AllocSegHeader*>(bytes);
          EXPECT_EQ(int64_t(h->totalSpace.get()), free) << "record " << rec;
          EXPECT_EQ(int64_t(h->totalUnfragSpace.get()), unfrag) << "record " << rec;
        }
      }
  }
};

}  // namespace laidout
