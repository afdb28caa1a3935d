// The file-id search through a user file's tree on a file system of the
// in-process layer: what a walk reports for sought ranges over its data
// blocks, its indirect blocks and its last block's fragment, with broken
// addresses sought or not, and the files it leaves alone.

#include <cstdio>

#include "IndTreeWorld.h"
#include "stripe/BrokenAddrMsg.h"
#include "stripe/SGMgrData.h"

namespace {

// Full blocks of four 1 KiB subblocks: 8 sectors; the fragment of the last
// block one subblock, 2 sectors.
constexpr int SubblockBytes = 1024;
constexpr int FileBlockSubblocks = 4;
constexpr int64_t FullSectors = FileBlockSubblocks * SubblockBytes / Sector;
constexpr int64_t Leaf0Sector = 1500;
constexpr int64_t Leaf3Sector = 1510;

// A data block's address on disk 2: block b at sector 3000 + 8 b.
int64_t dataSector(int64_t b) { return 3000 + b * FullSectors; }
RepDiskAddr dataBlock(int64_t b) { return at(2, dataSector(b)); }

// What the reports handed on: one line per entry, "inode snap type number
// sector|broken".
std::vector<std::string>* sentLines = nullptr;
Errno collect(void*, NodeAddr, StripeGroup*, int count, const char* recs, int len) {
  forEachBrokenAddrEntry(count, recs, len, [](const BrokenAddrInodeRec& r, const BrokenAddrEntryRec& x,
                                              const RepDiskAddr& a) {
    char line[128];
    if (a.isBroken())
      snprintf(line, sizeof line, "%lld %d %d %lld broken", static_cast<long long>(r.inode), r.snapId,
               r.fileType, static_cast<long long>(x.blockNo));
    else
      snprintf(line, sizeof line, "%lld %d %d %lld %d:%lld", static_cast<long long>(r.inode), r.snapId,
               r.fileType, static_cast<long long>(x.blockNo), a.addrs[0].getDiskNum(),
               static_cast<long long>(a.addrs[0].getSector()));
    sentLines->push_back(line);
  });
  return E_OK;
}

class IndTreeSearch : public IndTree {
 protected:
  void SetUp() override {
    IndTree::SetUp();
    StripeGroupDesc& d = sg_->sgDesc;
    d.subblockSize = SubblockBytes;
    d.subblocksPerFullBlock = FileBlockSubblocks;
    sentLines = &lines_;
  }
  void TearDown() override {
    sg_->sgMgrData.destroyFIDUDiskAddrList();
    sg_->sgMgrData.fiduWantBroken = 0;
    sentLines = nullptr;
    IndTree::TearDown();
  }

  // A file of level 2 with leaves 0 and 3 (1 and 2 are holes): block 2 in
  // leaf 0, block 3B + 1 in leaf 3 and the last block 3B + 5, a fragment of
  // one subblock (or broken); a file of level 1 with blocks 0 and 3, the
  // last a fragment.
  int64_t makeTree(int level, uint32_t ino, bool brokenLast) {
    f_ = makeFile(level, 0, 1, ino, InodeSector);
    FileMetadata& m = md();
    m.subblocksPerFileBlock = FileBlockSubblocks;
    m.inode.lastBlockSubblocks = 1;
    if (level == 0) return -1;
    const int64_t last = level == 1 ? 3 : 3 * B() + 5;
    m.lastDataBlock = last;
    const RepDiskAddr lastAddr = brokenLast ? broken() : dataBlock(last);
    if (level == 1) {
      setPointer(m.pseudoIbdP, 0, dataBlock(0));
      setPointer(m.pseudoIbdP, 3, lastAddr);
      return last;
    }
    setPointer(m.pseudoIbdP, 0, storeBlock(Leaf0Sector, 1, 0, {{2, dataBlock(2)}}));
    setPointer(m.pseudoIbdP, 3,
               storeBlock(Leaf3Sector, 1, 3, {{1, dataBlock(3 * B() + 1)}, {5, lastAddr}}));
    return last;
  }

  void seek(int disk, int64_t first, int64_t last) {
    SGMgrData& mgr = sg_->sgMgrData;
    if (mgr.diskListPP == nullptr) {
      ASSERT_EQ(mgr.createFIDUDiskAddrList(2), E_OK);
    }
    ASSERT_EQ(mgr.getFIDUReference(disk)->rangeTree->addRange(first, last), E_OK);
  }

  std::vector<std::string> lines_;
};

TEST_F(IndTreeSearch, AUserFilesFirstSoughtBlockGoesToTheReport) {
  constexpr uint32_t I = Ino;
  const int64_t last2 = 3 * B() + 5;
  const std::string user = std::to_string(InodeUserFile);
  const std::string head = std::to_string(I) + " 0 " + user + " ";
  const struct {
    const char* what;
    int level;
    uint32_t ino;
    bool brokenLast;
    bool wantBroken;
    int disk;
    int64_t first, last;  // the sought range
    std::vector<std::string> lines;
  } rows[] = {
      {"nothing of the file sought", 2, I, false, false, 2, 100000, 100100, {}},
      {"a full block's last sector, numbered by the level-1 entries up to its leaf", 2, I, false, false, 2,
       dataSector(2) + 7, dataSector(2) + 7, {head + std::to_string(B()) + " 2:" + std::to_string(dataSector(2))}},
      {"a block in the leaf behind the holes", 2, I, false, false, 2, dataSector(3 * B() + 1),
       dataSector(3 * B() + 1), {head + std::to_string(2 * B()) + " 2:" + std::to_string(dataSector(3 * B() + 1))}},
      {"the fragment's own sectors", 2, I, false, false, 2, dataSector(last2) + 1, dataSector(last2) + 1,
       {head + "0 2:" + std::to_string(dataSector(last2))}},
      {"past the fragment, inside a full block's reach", 2, I, false, false, 2, dataSector(last2) + 2,
       dataSector(last2) + 7, {}},
      {"the fragment of a level-1 file", 1, I, false, false, 2, dataSector(3) + 1, dataSector(3) + 1,
       {head + "0 2:" + std::to_string(dataSector(3))}},
      {"past a level-1 file's fragment", 1, I, false, false, 2, dataSector(3) + 2, dataSector(3) + 7, {}},
      {"an indirect block of the tree, at the metadata block's size", 2, I, false, false, 1, Leaf3Sector + 2,
       Leaf3Sector + 2, {head + std::to_string(2 * B()) + " 1:" + std::to_string(Leaf3Sector)}},
      {"a broken last block when broken addresses are sought", 2, I, true, true, 2, 100000, 100100,
       {head + std::to_string(last2) + " broken"}},
      {"a broken last block when they are not", 2, I, true, false, 2, 100000, 100100, {}},
      {"data in the inode", 0, I, false, true, 2, 0, INT64_MAX, {}},
      {"inode 5", 2, 5, false, false, 2, 0, INT64_MAX, {}},
      {"inode 6", 2, 6, false, false, 2, 0, INT64_MAX, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    lines_.clear();
    makeTree(r.level, r.ino, r.brokenLast);
    seek(r.disk, r.first, r.last);
    sg_->sgMgrData.fiduWantBroken = r.wantBroken;
    {
      BrokenAddrMsg report(BrokenAddrMsg::DefaultSize, NodeAddr(1), sg_, collect, nullptr);
      EXPECT_EQ(md().traverseIndBlock(0, nullptr, nullptr, &report), E_OK);
      EXPECT_EQ(report.sendReport(), E_OK);
    }
    EXPECT_EQ(lines_, r.lines);
    EXPECT_EQ(sg_->sgMgrData.fiduUseCount, 0);
    sg_->sgMgrData.destroyFIDUDiskAddrList();
    records();
  }
}

TEST_F(IndTreeSearch, WithoutAReportTheLastTestedBlockGivesTheResult) {
  const struct {
    const char* what;
    int64_t first, last;
    Errno result;
  } rows[] = {
      {"the root, tested last, holds a sought leaf", Leaf0Sector, Leaf0Sector, E_EXIST},
      {"a leaf, tested before the root, holds a sought block", dataSector(2), dataSector(2), E_OK},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    makeTree(2, Ino, false);
    seek(r.first == Leaf0Sector ? 1 : 2, r.first, r.last);
    EXPECT_EQ(md().traverseIndBlock(0, nullptr, nullptr, nullptr), r.result);
    sg_->sgMgrData.destroyFIDUDiskAddrList();
    records();
  }
  // No ranges: no walk.
  makeTree(2, Ino, false);
  EXPECT_EQ(md().traverseIndBlock(0, nullptr, nullptr, nullptr), E_INVAL);
}

}  // namespace
