// Room for new names in directories of 4096-byte blocks of 512-byte
// subblocks: a one-block directory that is a fragment grows by exactly one
// subblock each time its block is full, its entries and hash table valid,
// the grown block written to new space and named by the directory before
// the insert goes on; the lock raised to wa where it was weaker, and the
// mode reported exactly then; full blocks split, then chained, or refused; names that exist, and
// the errors of the chain. Empty siblings merged back, the file shrinking
// when its last block goes.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "dir/DirGrow.h"
#include "tests/dir/DirWorld.h"

namespace {

class DirGrow : public DirWorld {
 protected:
  // name given room from block on and written there as an update writes
  // it (inode ino): prepInsertDir's result; *mode what it reported.
  Errno insert(FSOperation& op, const std::string& name, uint32_t ino, LockModeEnum* mode, int64_t block = 0) {
    const uint32_t fold = foldName(name.c_str());
    DirUpdateDesc dud;
    const Errno rc = prepInsertDir(op, name.c_str(), fold, block, &dud, mode, 0);
    if (rc != E_OK) {
      EXPECT_EQ(op.activeBuf, nullptr) << name << ": nothing held after " << rc;
      return rc;
    }
    EXPECT_EQ(dud.name, name.c_str());
    EXPECT_EQ(dud.hash, fold);
    EXPECT_EQ(op.activeBuf, dud.bd) << name << ": the block stays held";
    EXPECT_FALSE(dud.bd->addrDirty) << name << ": the block's address is recorded before the insert";
    Direct d;
    BufferDesc* bd = dud.bd;
    EXPECT_EQ(d.dinitContig(&layout_, sg_, FileUID{0, inoOf(op.fsOfP), 1}, dud.blockNum, bd->dataBufP->getDataP(),
                            bd->windowEnd(), 1),
              E_OK);
    EXPECT_GE(dud.spanLen, dud.entryLen);
    const Errno in = d.dinsert(name.c_str(), fold, FileUID{0, ino, 1}, 0x81A4, dud.start,
                               int16_t(dud.spanLen - dud.entryLen));
    EXPECT_EQ(in, E_OK) << name;
    bd->markDirty();
    op.releaseBuffer(dud.blockNum, 0, lmNL);
    return in;
  }


  // The bodies run on both block geometries.
  void splitThenChain() {
    OpenFile* f = makeDir(740, {{0}}, 2, {});
    FileMetadata& m = f->metadata;
    FSOperation op;
    ASSERT_NO_FATAL_FAILURE(hold(op, f, lmXW));
    std::vector<std::string> names;
    int64_t shape = 0;  // the last block after the previous check
    // Every block's names: each name once, ".." only in block 0.
    auto checkAll = [&]() {
      const int64_t last = m.lastDataBlock.load();
      std::map<std::string, int64_t> where;
      for (int64_t b = 0; b <= last; b++) {
        ASSERT_NO_FATAL_FAILURE(writeBack(op, b));
        const fsDiskAddr a = blockAddr(f, b);
        ASSERT_TRUE(a.isALLOC()) << b;
        std::string bytes = readReplica(a, 0, dirBytes() / BwSector);
        Direct d;
        ASSERT_EQ(d.dinitContig(&layout_, sg_, FileUID{0, inoOf(f), 1}, b, bytes.data(), dirBytes(), 1), E_OK) << b;
        EXPECT_EQ(d.check(), 0) << b;
        int cursor = 0;
        FileUID e;
        char name[MAX_DIR_NAME + 1];
        while (d.getEntry(&cursor, &e, name) == E_OK) {
          const bool fresh = where.emplace(name, b).second;
          EXPECT_TRUE(fresh) << name << " in blocks " << where[name] << " and " << b;
          if (std::string(name) == "..") {
            EXPECT_EQ(b, 0);
          }
        }
      }
      EXPECT_EQ(where.size(), names.size() + 1);
      for (size_t i = 0; i < names.size(); i++) {
        FileUID out;
        ASSERT_EQ(lookup(op, names[i], &out), E_OK) << names[i];
        EXPECT_EQ(out.inodeNum, 5000u + uint32_t(i)) << names[i];
      }
    };
    for (int i = 0; m.lastDataBlock.load() < 4; i++) {
      ASSERT_LT(i, 2000) << "the directory never chained";
      const std::string name = "split-and-chain-entry-" + std::to_string(i);
      const uint32_t fold = foldName(name.c_str());
      int64_t bucket = -1;
      LockModeEnum mode = lmNL;
      ASSERT_EQ(accessHashBucket(op, fold, &bucket, &mode), E_OK);
      ASSERT_EQ(insert(op, name, 5000 + uint32_t(i), &mode, bucket), E_OK) << name;
      EXPECT_EQ(mode, lmNL) << "xw is held";
      names.push_back(name);
      if (m.lastDataBlock.load() != shape) {
        shape = m.lastDataBlock.load();
        SCOPED_TRACE("after " + name + ", blocks up to " + std::to_string(shape));
        ASSERT_NO_FATAL_FAILURE(checkAll());
      }
    }
    // The tree at level 2, one block with the overflow block 4.
    int chained = 0;
    for (int64_t b = 0; b < 4; b++) {
      Direct d;
      BufferDesc* bd = nullptr;
      ASSERT_EQ(accessDir(op, b, 0, &bd, &d, nullptr, 1), E_OK);
      EXPECT_EQ(d.hashTreeLevel(), 2) << b;
      if (d.overflowBlock() == 4) chained++;
      op.releaseBuffer(b, 0, lmNL);
    }
    EXPECT_EQ(chained, 1);
    EXPECT_EQ(m.inode.fileSize, 5 * dirBytes());
    ASSERT_NO_FATAL_FAILURE(checkAll());
    release(op);
  }
  void compactRows() {
    const struct {
      const char* what;
      std::vector<DirBlockSpec> blocks;
      std::vector<std::string> names;
      int64_t block;
      Errno rc;
      std::vector<int> left;
    } rows[] = {
        {"two empty siblings, the higher last", {{1}, {1}}, {}, 1, E_OK, {0}},
        {"from the lower of the two", {{1}, {1}}, {}, 0, E_OK, {0}},
        {"a sibling with a name", {{1}, {1}}, {nameWith(1, 1)}, 0, E_OK, {1, 1}},
        {"the block itself holds a name", {{1}, {1}}, {nameWith(1, 1)}, 1, E_OK, {1, 1}},
        {"the higher not last: no shrink", {{2}, {2}, {2}, {2}}, {}, 0, E_OK, {1, 2, -1, 2}},
        {"stops below a sibling split further", {{2}, {2}, {2}, {2}}, {}, 3, E_OK, {2, 1, 2}},
        {"a hole below the last block goes too", {{1}, {2}, {0, -1, true}, {2}}, {}, 3, E_OK, {0}},
        {"a sibling at a lower level", {{1}, {1}, {1}, {2}}, {}, 3, E_METADATA, {1, 1, 1, 2}},
        {"level 0", {{0}}, {}, 0, E_OK, {0}},
    };
    uint32_t ino = 760;
    for (const auto& r : rows) {
      SCOPED_TRACE(r.what);
      fakeData->next = BwAllocFirst;
      fakeData->allocated.clear();
      OpenFile* f = makeDir(ino++, r.blocks, 2, r.names);
      FileMetadata& m = f->metadata;
      FSOperation op;
      ASSERT_NO_FATAL_FAILURE(hold(op, f, lmXW));
      EXPECT_EQ(compactDir(op, r.block), r.rc);
      EXPECT_EQ(op.activeBuf, nullptr);
      const int64_t last = int64_t(r.left.size()) - 1;
      EXPECT_EQ(m.lastDataBlock.load(), last);
      EXPECT_EQ(m.inode.fileSize, (last + 1) * dirBytes());
      for (int64_t b = 0; b < int64_t(r.blocks.size()); b++) {
        const fsDiskAddr a = blockAddr(f, b);
        const int want = b <= last ? r.left[size_t(b)] : -1;
        if (want < 0) {
          EXPECT_TRUE(a.isNULL()) << b;
          continue;
        }
        ASSERT_TRUE(a.isALLOC()) << b;
        std::string bytes = readReplica(a, 0, dirBytes() / BwSector);
        Direct d;
        ASSERT_EQ(d.dinitContig(&layout_, sg_, FileUID{0, inoOf(f), 1}, b, bytes.data(), dirBytes(), 1), E_OK) << b;
        EXPECT_EQ(d.check(), 0) << b;
        EXPECT_EQ(d.hashTreeLevel(), want) << b;
      }
      // The names kept are found where they were.
      for (const std::string& n : r.names) {
        FileUID out;
        EXPECT_EQ(lookup(op, n, &out), E_OK) << n;
      }
      release(op);
    }
  }

  static bool sameAddr(const fsDiskAddr& a, const fsDiskAddr& b) { return a.nSubblocks == b.nSubblocks && a.compAddr(b); }

  // Block 0 of the directory as the cache holds it: checked, and every name
  // of names found there with its inode.
  void expectBlockHolds(FSOperation& op, const std::vector<std::string>& names, uint32_t firstIno) {
    Direct d;
    BufferDesc* bd = nullptr;
    ASSERT_EQ(accessDir(op, 0, 0, &bd, &d, nullptr, 1), E_OK);
    EXPECT_EQ(d.check(), 0);
    EXPECT_EQ(int(d.header()->nEntries.get()), int(names.size()) + 1);
    for (size_t i = 0; i < names.size(); i++) {
      FileUID out;
      unsigned mode = 0;
      int64_t overflow = 0;
      EXPECT_EQ(d.dsearch(names[i].c_str(), foldName(names[i].c_str()), &out, &mode, &overflow), E_OK) << names[i];
      EXPECT_EQ(out.inodeNum, firstIno + uint32_t(i)) << names[i];
    }
    op.releaseBuffer(0, 0, lmNL);
  }
};

// fs1's directory block: 8192 bytes, 16-byte units, 2-byte slots.
class DirGrowFs1Blocks : public DirGrow {
 protected:
  void SetUp() override {
    dirSubblocks_ = 16;
    DirGrow::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_EQ(layout_.dirBlockSize, 8192);
    ASSERT_EQ(layout_.slotBytes(), 2);
  }
};

// Names until the fragment has become a full block and that is full: each
// growth adds one subblock, on new space that the directory names, with
// the grown block on disk before the name that needed it goes in; the
// held lock decides whether the lock is raised and reported.
TEST_F(DirGrow, AOneSubblockDirectoryGrowsBySubblocksToAFullBlock) {
  const struct {
    const char* what;
    LockModeEnum held;
    LockModeEnum reported;  // on the first growth; nl: none
  } rows[] = {
      {"under xw", lmXW, lmNL},
      {"under wa", lmWA, lmNL},
      {"under wf", lmWF, lmWA},
      {"under rf", lmRF, lmWA},
  };
  uint32_t ino = 700;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    fakeData->next = BwAllocFirst;
    fakeData->allocated.clear();
    fake->freed.clear();
    fake->freedLsn.clear();
    fake->freedFlags.clear();
    OpenFile* f = makeDir(ino++, {{0}}, 0, {}, 1);
    FileMetadata& m = f->metadata;
    FSOperation op;
    ASSERT_NO_FATAL_FAILURE(hold(op, f, r.held));
    std::vector<std::string> names;
    int subblocks = 1;
    bool firstGrowth = true;
    Errno rc = E_OK;
    for (int i = 0; i < 400 && rc == E_OK; i++) {
      const std::string name = "entry-with-a-longer-name-" + std::to_string(i);
      LockModeEnum mode = lmNL;
      const size_t before = fakeData->allocated.size();
      rc = insert(op, name, 2000 + uint32_t(i), &mode);
      if (rc != E_OK) break;
      names.push_back(name);
      const int now = int(m.inode.fileSize / BwSubblock);
      if (now == subblocks) {
        EXPECT_EQ(fakeData->allocated.size(), before) << name;
        EXPECT_EQ(mode, lmNL) << name;
        ASSERT_NO_FATAL_FAILURE(writeBack(op, 0));
        continue;
      }
      // Grown: by exactly one subblock, onto new space of that size.
      EXPECT_EQ(now, subblocks + 1) << name;
      subblocks = now;
      ASSERT_EQ(fakeData->allocated.size(), before + 1) << name;
      const fsDiskAddr fresh = fakeData->allocated.back();
      EXPECT_EQ(fresh.nSubblocks, subblocks);
      const fsDiskAddr named = blockAddr(f, 0);
      EXPECT_TRUE(named.compAddr(fresh) && named.nSubblocks == subblocks) << name;
      EXPECT_EQ(m.lastDataBlock.load(), 0);
      EXPECT_EQ(m.fragmentSubblocks, subblocks);
      EXPECT_EQ(mode, firstGrowth ? r.reported : lmNL) << name;
      if (firstGrowth) {
        EXPECT_EQ(op.fileLockMode, r.reported == lmNL ? r.held : r.reported);
      }
      firstGrowth = false;
      // On disk the grown block holds every name but the one that made it grow.
      Direct onDisk;
      std::string bytes = readReplica(named, 0, subblocks);
      ASSERT_EQ(onDisk.dinitContig(&layout_, sg_, FileUID{0, inoOf(f), 1}, 0, bytes.data(), int(bytes.size()), 1),
                E_OK);
      EXPECT_EQ(onDisk.check(), 0) << name;
      EXPECT_EQ(onDisk.sizeBytes(), subblocks * BwSubblock);
      EXPECT_EQ(int(onDisk.header()->nEntries.get()), int(names.size()));
      ASSERT_NO_FATAL_FAILURE(expectBlockHolds(op, names, 2000));
      ASSERT_NO_FATAL_FAILURE(writeBack(op, 0));
    }
    // The full block would chain, and the disks have no space left for
    // the overflow block: the block and the directory stay as they were,
    // the block's own new space given back.
    EXPECT_EQ(rc, E_NOSPC);
    EXPECT_EQ(subblocks, DirSubblocks);
    EXPECT_EQ(m.inode.fileSize, DirBytes);
    EXPECT_EQ(m.lastDataBlock.load(), 0);
    ASSERT_NO_FATAL_FAILURE(expectBlockHolds(op, names, 2000));
    ASSERT_EQ(fakeData->allocated.size(), size_t(DirSubblocks));
    EXPECT_TRUE(sameAddr(blockAddr(f, 0), fakeData->allocated[DirSubblocks - 2]));
    int freedAgain = 0;
    for (const fsDiskAddr& a : fake->freed) freedAgain += a.compAddr(fakeData->allocated.back()) ? 1 : 0;
    EXPECT_EQ(freedAgain, 1) << "the block's own new space";
    release(op);
  }
}

// A name that exists is refused before any growth; a name too long for an
// entry is refused; the directory is left as it was.
TEST_F(DirGrow, NamesThatExistOrCannotBeStoredChangeNothing) {
  const std::vector<std::string> names = {"a", "bb", "ccc"};
  OpenFile* f = makeDir(720, {{0}}, 0, names, 1);
  FSOperation op;
  ASSERT_NO_FATAL_FAILURE(hold(op, f, lmXW));
  DirUpdateDesc dud;
  LockModeEnum mode = lmNL;
  EXPECT_EQ(prepInsertDir(op, "bb", foldName("bb"), 0, &dud, &mode, 0), E_EXIST);
  const std::string tooLong(MAX_DIR_NAME + 1, 'x');
  EXPECT_EQ(prepInsertDir(op, tooLong.c_str(), foldName(tooLong.c_str()), 0, &dud, &mode, 0), E_INVAL);
  EXPECT_EQ(op.activeBuf, nullptr);
  EXPECT_EQ(mode, lmNL);
  EXPECT_EQ(f->metadata.inode.fileSize, BwSubblock);
  EXPECT_TRUE(fakeData->allocated.empty());
  // With release the room is reserved, the block let go.
  ASSERT_EQ(prepInsertDir(op, "dddd", foldName("dddd"), 0, &dud, &mode, 1), E_OK);
  EXPECT_EQ(op.activeBuf, nullptr);
  EXPECT_EQ(dud.blockNum, 0);
  EXPECT_GT(dud.entryLen, 0);
  release(op);
}

// A block whose new space the directory does not name yet (written
// elsewhere, not flushed) is flushed and named before its room is given:
// the log's change of the block then applies to the block on disk.
TEST_F(DirGrow, ABlockOnUnnamedSpaceIsNamedBeforeItsRoomIsGiven) {
  OpenFile* f = makeDir(725, {{0}}, 0, {"first"}, 2);
  FSOperation op;
  ASSERT_NO_FATAL_FAILURE(hold(op, f, lmXW));
  ASSERT_NO_FATAL_FAILURE(toUnnamedSpace(op, 2));
  ASSERT_EQ(fakeData->allocated.size(), 1u);
  const fsDiskAddr fresh = fakeData->allocated.back();
  EXPECT_FALSE(blockAddr(f, 0).compAddr(fresh));
  LockModeEnum mode = lmNL;
  ASSERT_EQ(insert(op, "second", 1001, &mode), E_OK);
  EXPECT_EQ(mode, lmNL);
  EXPECT_TRUE(blockAddr(f, 0).compAddr(fresh)) << "the new space is named";
  std::string bytes = readReplica(fresh, 0, 2);
  Direct onDisk;
  ASSERT_EQ(onDisk.dinitContig(&layout_, sg_, FileUID{0, inoOf(f), 1}, 0, bytes.data(), int(bytes.size()), 1), E_OK);
  EXPECT_EQ(onDisk.check(), 0);
  EXPECT_EQ(int(onDisk.header()->nEntries.get()), 2) << "\"..\" and the name before";
  ASSERT_NO_FATAL_FAILURE(writeBack(op, 0));
  ASSERT_NO_FATAL_FAILURE(expectBlockHolds(op, {"first", "second"}, 1000));
  release(op);
}

// Under wf a split raises the lock to wa (reported) exactly when its new
// block lies past the directory's end; into a hole inside it, wf serves.
TEST_F(DirGrow, ASplitRaisesTheLockOnlyToExtendTheDirectory) {
  const struct {
    const char* what;
    std::vector<DirBlockSpec> blocks;
    LockModeEnum reported;
  } rows[] = {
      {"past the end", {{0}}, lmWA},
      {"into a hole", {{0}, {0, -1, true}}, lmNL},
  };
  uint32_t ino = 750;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    fakeData->next = BwAllocFirst;
    fakeData->allocated.clear();
    OpenFile* f = makeDir(ino++, r.blocks, 1, {});
    FSOperation op;
    ASSERT_NO_FATAL_FAILURE(hold(op, f, lmWF));
    int placed = 0;
    ASSERT_NO_FATAL_FAILURE(fill(op, 0, "full", &placed));
    // A name of block 1 after the split.
    const std::string name = nameWith(1, 1);
    LockModeEnum mode = lmNL;
    ASSERT_EQ(insert(op, name, 9000, &mode), E_OK);
    EXPECT_EQ(mode, r.reported);
    EXPECT_EQ(op.fileLockMode, r.reported == lmNL ? lmWF : r.reported);
    EXPECT_EQ(f->metadata.lastDataBlock.load(), 1);
    for (int64_t b = 0; b < 2; b++) ASSERT_NO_FATAL_FAILURE(writeBack(op, b));
    FileUID out;
    EXPECT_EQ(lookup(op, name, &out), E_OK);
    EXPECT_EQ(out.inodeNum, 9000u);
    release(op);
  }
}

// The refusals before a full block changes: the block a split would make
// has an address already (a damaged tree: reported, 214), an overflow
// block whose number reaches the layout's bound and one whose position
// cookie would not fit 31 bits (27). Nothing is written, allocated or held.
TEST_F(DirGrow, AFullBlockThatCannotSplitOrChainStaysAsItWas) {
  const struct {
    const char* what;
    std::vector<DirBlockSpec> blocks;
    int maxLevel;
    int maxOv;     // 0: the layout's own
    int hashBits;  // 0: the layout's own
    Errno rc;
  } rows[] = {
      {"the split's new block exists", {{0}, {0}}, 1, 0, 0, E_METADATA},
      {"the overflow block past the bound", {{0}}, 0, 1, 0, E_FBIG},
      // Block 1's cookie is 2 << 30, one past 0x7FFFFFFF.
      {"the overflow block's cookie past 31 bits", {{0}}, 0, 0, 30, E_FBIG},
      {"the overflow block's cookie at 31 bits", {{0}}, 0, 0, 29, E_OK},
  };
  uint32_t ino = 745;
  const int ownMaxOv = layout_.maxOv;
  const int ownHashBits = layout_.hashBits;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    fakeData->next = BwAllocFirst;
    fakeData->allocated.clear();
    OpenFile* f = makeDir(ino++, r.blocks, r.maxLevel, {});
    FSOperation op;
    ASSERT_NO_FATAL_FAILURE(hold(op, f, lmXW));
    int placed = 0;
    ASSERT_NO_FATAL_FAILURE(fill(op, 0, "full", &placed));
    const fsDiskAddr before = blockAddr(f, 0);
    layout_.maxOv = r.maxOv != 0 ? r.maxOv : ownMaxOv;
    layout_.hashBits = r.hashBits != 0 ? r.hashBits : ownHashBits;
    DirUpdateDesc dud;
    LockModeEnum mode = lmNL;
    EXPECT_EQ(prepInsertDir(op, "one-more", foldName("one-more"), 0, &dud, &mode, 0), r.rc);
    layout_.maxOv = ownMaxOv;
    layout_.hashBits = ownHashBits;
    if (r.rc == E_OK) {
      // The chain's first block took the name; the rest of the test is
      // the refusals'.
      EXPECT_EQ(f->metadata.lastDataBlock.load(), 1);
      release(op);
      continue;
    }
    EXPECT_EQ(op.activeBuf, nullptr);
    EXPECT_TRUE(fakeData->allocated.empty());
    EXPECT_TRUE(sameAddr(blockAddr(f, 0), before));
    EXPECT_EQ(f->metadata.lastDataBlock.load(), int64_t(r.blocks.size()) - 1);
    Direct d;
    BufferDesc* bd = nullptr;
    ASSERT_EQ(accessDir(op, 0, 0, &bd, &d, nullptr, 1), E_OK);
    EXPECT_EQ(d.hashTreeLevel(), 0);
    EXPECT_EQ(int(d.header()->nEntries.get()), placed + 1);
    EXPECT_FALSE(bd->isDirty() || bd->addrDirty);
    op.releaseBuffer(0, 0, lmNL);
    release(op);
  }
}

// Along an overflow chain: a full block's chain is followed to the block
// with room; a chain that leaves the directory, or one that loops, is 214.
TEST_F(DirGrow, OverflowChainsAreFollowedAndBadOnesRefused) {
  // Block 0 full (names placed until it has no room), its chain to block 1.
  std::vector<std::string> many;
  OpenFile* full = makeDir(730, {{0, 1}, {0}}, 0, {});
  {
    FSOperation op;
    ASSERT_NO_FATAL_FAILURE(hold(op, full, lmXW));
    int placed = 0;
    ASSERT_NO_FATAL_FAILURE(fill(op, 0, "filler", &placed));
    ASSERT_GT(placed, 0);
    LockModeEnum mode = lmNL;
    DirUpdateDesc dud;
    ASSERT_EQ(prepInsertDir(op, "one-more", foldName("one-more"), 0, &dud, &mode, 0), E_OK);
    EXPECT_EQ(dud.blockNum, 1) << "the chain's block has room";
    EXPECT_EQ(mode, lmNL);
    op.releaseBuffer(1, 0, lmNL);
    release(op);
  }
  // Past the last block under a lock that lets the chain grow elsewhere,
  // the lock is raised to wf (reported) and the end read again first.
  const struct {
    const char* what;
    std::vector<DirBlockSpec> blocks;
    LockModeEnum held;
    LockModeEnum reported;
  } bad[] = {
      {"a chain past the last block", {{0, 5}, {0}}, lmXW, lmNL},
      {"a chain past the last block under rf", {{0, 5}, {0}}, lmRF, lmWF},
      {"a chain that loops", {{0, 1}, {0, 0}}, lmXW, lmNL},
  };
  uint32_t ino = 731;
  for (const auto& r : bad) {
    SCOPED_TRACE(r.what);
    OpenFile* f = makeDir(ino++, r.blocks, 0, {});
    FSOperation op;
    ASSERT_NO_FATAL_FAILURE(hold(op, f, r.held));
    for (int64_t b = 0; b < int64_t(r.blocks.size()); b++) {
      int placed = 0;
      ASSERT_NO_FATAL_FAILURE(fill(op, b, "b" + std::to_string(b), &placed));
    }
    DirUpdateDesc dud;
    LockModeEnum mode = lmNL;
    EXPECT_EQ(prepInsertDir(op, "one-more", foldName("one-more"), 0, &dud, &mode, 0), E_METADATA);
    EXPECT_EQ(op.activeBuf, nullptr);
    EXPECT_EQ(mode, r.reported);
    release(op);
  }
}

// A full block splits by the next bit of its names' hashes up to the
// directory's maximum level (2 here); then a full block gets an overflow
// block numbered past the tree (2^2 = 4). After every change of the
// directory's shape each name is in exactly one block, the one its hash or
// chain names, every block checks, ".." stays in block 0, and the blocks on
// disk are the ones the cache holds.
TEST_F(DirGrow, FullBlocksSplitUpToTheMaximumLevelThenChain) { splitThenChain(); }
TEST_F(DirGrowFs1Blocks, FullBlocksSplitUpToTheMaximumLevelThenChain) { splitThenChain(); }

// Compaction on trees of two and four blocks: each row the blocks (level,
// or a hole), the block compacted, the result, and the levels left (-1: no
// address) up to the new last block. A merged block is on disk with its new
// level, and every block past the end has no address.
TEST_F(DirGrow, EmptySiblingsMergeAndTheFileShrinks) { compactRows(); }
TEST_F(DirGrowFs1Blocks, EmptySiblingsMergeAndTheFileShrinks) { compactRows(); }

}  // namespace
