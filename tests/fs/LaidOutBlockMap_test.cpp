// The block allocation map file (inode 1) that the layout tool writes, read
// back from its disk files without a daemon: every segment valid, in use
// exactly the reserved sectors and the blocks of the files the tool wrote
// (the inode file, both map files and their indirect blocks, the logs, the
// root directory),
// and the headers' free totals equal to a recount of the bits.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/fs/LaidOutMap.h"
#include "pagemgr/MappedRange.h"
#include "tasking/config/ConfigKeys.h"

namespace {

using laidout::LaidOut;

constexpr int DescAreaSectors = 8 + 131072 / 512;  // label sectors, then the descriptor area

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
    ASSERT_EQ(l->readDesc(), E_OK);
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
    const std::vector<char> block0 = l.inodeBlock0();
    l.blocksOf(block0.data(), INODENUM_INODE_FILE, d.subblocksPerInodeBlock);
    const int iSpb = d.subblocksPerIAllocMapBlock > 0 ? d.subblocksPerIAllocMapBlock : d.subblocksPerFullBlock;
    l.blocksOf(block0.data(), INODENUM_IALLOC_FILE, iSpb);
    l.blocksOf(block0.data(), INODENUM_ROOT_DIR, d.subblocksPerDirBlock);
    for (int k = 0; k < d.nLogDataItems; k++)
      l.blocksOf(block0.data(), d.logDataP[k].logInodeNum, d.subblocksPerFullBlock);
    l.readMap([&](int64_t rec, int disk, int64_t g, bool free) {
      ASSERT_LT(g, int64_t(l.used[size_t(disk)].size()));
      EXPECT_EQ(free, !l.used[size_t(disk)][size_t(g)])
          << "record " << rec << " disk " << disk << " subblock " << g;
    });
  }
}

}  // namespace
