// The block allocation map file (inode 1) that the layout tool writes, read
// back from its disk files without a daemon: every segment valid, in use
// exactly the reserved sectors and the blocks of the files the tool wrote
// (the inode file, both map files and their indirect blocks, the logs),
// and the headers' free totals equal to a recount of the bits.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fs/AllocSegment.h"
#include "fs/IndirectBlockFormat.h"
#include "fs/SysFileFormat.h"
#include "fs/inodcksm.h"
#include "pagemgr/MappedRange.h"
#include "stripe/SGDescRead.h"
#include "stripe/StripeGroupDesc.h"
#include "tasking/config/ConfigKeys.h"

namespace {

constexpr int DescAreaSectors = 8 + 131072 / 512;  // label sectors, then the descriptor area

std::vector<char> readAt(const std::string& path, int64_t offset, size_t n) {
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
  // File ino's blocks of subblocks subblocks (its indirect blocks too),
  // marked in use; its data blocks returned.
  std::vector<RepDiskAddr> blocksOf(const char* inodeBlock, int ino, int subblocks) {
    const char* image = inodeBlock + size_t(ino) * size_t(d->inodeSize);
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
};

class LaidOutBlockMap : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pool_.ok());
    registerStoragePool(&pool_.pool);
    configReset();
    *cfgHeaderWordP(CfgHdrMaxBlockSize) = 1 << 20;
    char tmpl[] = "/tmp/laidoutmap.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    unregisterStoragePool(SharedPoolId);
    ASSERT_EQ(system(("rm -rf " + dir_).c_str()), 0);
  }

  // fs1 laid out on n disk files of mib MiB with the tool's options opts.
  void layOut(LaidOut* l, int n, int mib, const std::string& opts) {
    std::string cmd = std::string(ORVO_BUILD_DIR) + "/tests/cluster/orvolayout " + opts + " fs1";
    for (int i = 0; i < n; i++) {
      l->paths.push_back(dir_ + "/d" + std::to_string(i + 1));
      const int fd = open(l->paths.back().c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(ftruncate(fd, off_t(mib) << 20), 0);
      close(fd);
      cmd += " " + l->paths.back();
    }
    ASSERT_EQ(system((cmd + " >/dev/null").c_str()), 0) << cmd;
    ASSERT_EQ(readDescFromDiskFile(l->paths[0].c_str(), -1, l->d.get()), E_OK);
  }

  MappedPool pool_{SharedPoolId, 64 * ContigStoragePoolAllocator::SliceSize,
                   ContigStoragePoolAllocator::SliceSize};
  std::string dir_;
};

TEST_F(LaidOutBlockMap, SegmentsHoldExactlyTheReservedAndTheToolsBlocks) {
  const struct {
    const char* name;
    int disks, mib;
    const char* opts;
  } rows[] = {
      {"three disks", 3, 64, ""},
      {"one disk, wide addresses", 1, 8, "-w"},
      {"two disks in one failure group", 2, 32, "-f"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LaidOut l;
    layOut(&l, row.disks, row.mib, row.opts);
    if (HasFatalFailure()) return;
    const StripeGroupDesc& d = *l.d;
    const int sps = d.subblockSize / d.sectorSize;
    for (int i = 0; i < d.nDiskDataItems; i++) {
      const SGDiskData* x = d.diskDataPP[i];
      const int64_t size = x->nSectors / sps;
      const int64_t covered = int64_t(x->allocBitsPerRegion) * d.nAllocRegions;
      std::vector<bool> u(size_t(covered > size ? covered : size), false);
      for (int64_t s = 0; s < int64_t(u.size()); s++)
        u[size_t(s)] = s * sps < DescAreaSectors || s >= size || s == x->inode0Sector / sps;
      l.used.push_back(u);
    }
    const std::vector<char> block0 =
        l.replica(d.inode0Addr.addrs[0], d.subblocksPerInodeBlock);
    l.blocksOf(block0.data(), INODENUM_INODE_FILE, d.subblocksPerInodeBlock);
    const int iSpb = d.subblocksPerIAllocMapBlock > 0 ? d.subblocksPerIAllocMapBlock : d.subblocksPerFullBlock;
    l.blocksOf(block0.data(), INODENUM_IALLOC_FILE, iSpb);
    for (int k = 0; k < d.nLogDataItems; k++)
      l.blocksOf(block0.data(), d.logDataP[k].logInodeNum, d.subblocksPerFullBlock);
    const int spb = d.subblocksPerAllocMapBlock > 0 ? d.subblocksPerAllocMapBlock : d.subblocksPerFullBlock;
    const std::vector<RepDiskAddr> mapBlocks = l.blocksOf(block0.data(), INODENUM_ALLOC_FILE, spb);
    const int recordBytes = (d.bytesPerAllocSegment + d.sectorSize - 1) / d.sectorSize * d.sectorSize;
    const int perBlock = spb * d.subblockSize / recordBytes;
    const int64_t records = int64_t(d.nAllocRegions) * d.nSegmentsPerRegion;
    ASSERT_GE(int64_t(mapBlocks.size()) * perBlock, records);
    for (size_t b = 0; b < mapBlocks.size(); b++)
      for (int k = 0; k < mapBlocks[b].nReplicas; k++) {
        const std::vector<char> data = l.replica(mapBlocks[b].addrs[k], spb);
        for (int r = 0; r < perBlock && int64_t(b) * perBlock + r < records; r++) {
          const int64_t rec = int64_t(b) * perBlock + r;
          const uint32_t region = uint32_t(rec % d.nAllocRegions);
          const int seg = int(rec / d.nAllocRegions);
          const char* bytes = data.data() + size_t(r) * size_t(recordBytes);
          const AllocValidation v{&d, calcActiveSegmentLen(d, seg), seg};
          ASSERT_EQ(validateAlloc(bytes, v.availLen, &v), E_OK) << "record " << rec;
          const auto* area = reinterpret_cast<const SuballocData*>(bytes);
          int64_t free = 0, unfrag = 0;
          for (int i = 0; i < d.nDiskDataItems; i++) {
            if (!hasAllocInfoForDisk(d, i, seg)) continue;
            const SGDiskData* x = d.diskDataPP[i];
            for (int64_t s0 = 0; s0 < x->allocBitsPerRegion; s0 += d.subblocksPerFullBlock) {
              int freeHere = 0;
              for (int64_t s = s0; s < s0 + d.subblocksPerFullBlock; s++) {
                int bit = 0;
                ASSERT_EQ(x->suballoc.testSubblock(int(s), area, &bit), E_OK);
                const int64_t g = allocSubblk2DiskSector(region, s, i + 1, d) / sps;
                ASSERT_LT(g, int64_t(l.used[size_t(i)].size()));
                EXPECT_EQ(bit != 0, !l.used[size_t(i)][size_t(g)])
                    << "record " << rec << " disk " << i << " subblock " << g;
                freeHere += bit != 0 ? 1 : 0;
              }
              free += freeHere;
              unfrag += freeHere == d.subblocksPerFullBlock ? freeHere : 0;
            }
          }
          const auto* h = reinterpret_cast<const AllocSegHeader*>(bytes);
          EXPECT_EQ(int64_t(h->totalSpace.get()), free) << "record " << rec;
          EXPECT_EQ(int64_t(h->totalUnfragSpace.get()), unfrag) << "record " << rec;
        }
      }
  }
}

}  // namespace
