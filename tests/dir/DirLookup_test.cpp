// Names looked up in directories of 1, 2, 5 and 9 blocks on a file system of
// the in-process layer, through the hash tree and the overflow chains, with
// the blocks taken through the buffer cache; the walk's edge cases, the
// errors of a bad directory, and when the directory's lock is raised.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/dir/DirWorld.h"
#include "tests/support/ErrorLogOn.h"

namespace {

// Builds directories block by block from specs, takes their lock with hold, and checks what
// lookup, accessDir, accessHashBucket and lookupDirEntry give back: the inode, the bucket's block,
// the error code and the lock mode. The i-th name given to makeDir is expected back as inode 1000
// + i. A mode still at lmNL after a call means that the lock was not raised; the mode really held
// is read from op.fileLockMode. On the passing path each hold is matched by a release before the
// next hold.
class DirLookup : public DirWorld {};

TEST_F(DirLookup, EveryNameOfDirectoriesOfOneTwoFiveAndNineBlocks) {
  const struct {
    const char* name;
    // The first number of a spec is the block's hash tree level. With five blocks and maximum
    // level 3, only block 0 has split to level 3, into 0 and 0 + 4, while blocks 1 to 3 stay at
    // level 2. A hash ending in 101 names block 5, past the end, so the walk must drop to the bits
    // 01 and find block 1.
    std::vector<DirBlockSpec> blocks;
    int maxLevel;
  } dirs[] = {
      {"1 block", {{0}}, 5},
      {"2 blocks", {{1}, {1}}, 1},
      {"5 blocks: block 0 split into 0 and 4", {{3}, {2}, {2}, {2}, {3}}, 3},
      {"9 blocks: block 0 split into 0 and 8", {{4}, {3}, {3}, {3}, {3}, {3}, {3}, {3}, {4}}, 4},
  };
  uint32_t ino = 200;
  for (const auto& d : dirs) {
    SCOPED_TRACE(d.name);
    // The map is keyed by name alone, so entries of the previous directory would spoil both the
    // size check and the expected blocks below.
    placed_.clear();
    const std::vector<std::string> names = manyNames(25 * int(d.blocks.size()));
    OpenFile* f = makeDir(ino++, d.blocks, d.maxLevel, names);
    ASSERT_EQ(placed_.size(), names.size());
    FSOperation op;
    ASSERT_NO_FATAL_FAILURE(hold(op, f, lmRO));
    for (size_t i = 0; i < names.size(); i++) {
      FileUID out;
      int64_t block = -1;
      LockModeEnum mode = lmNL;
      ASSERT_EQ(lookup(op, names[i], &out, &block, &mode), E_OK) << names[i];
      EXPECT_EQ(out, (FileUID{0, uint32_t(1000 + i), GenNum::fromHost(1).stored}));
      EXPECT_EQ(block, placed_[names[i]]) << names[i];
      EXPECT_EQ(mode, lmNL) << "full blocks, names inside: the lock stays";
    }
    for (const std::string& absent : manyNames(40, "absent")) {
      FileUID out;
      EXPECT_EQ(lookup(op, absent, &out), E_NOENT) << absent;
    }
    // The loop over absent names does not ask for the mode, so this one check covers them all: a
    // miss in full blocks must not raise the lock either.
    EXPECT_EQ(op.fileLockMode, lmRO);
    release(op);
  }
}

TEST_F(DirLookup, TheWalksEdgeCases) {
  struct Case {
    const char* name;
    std::vector<DirBlockSpec> blocks;
    int maxLevel;
    std::string lookFor;
    LockModeEnum heldMode;
    Errno rc;
    int64_t block;         // the bucket, -1 when none is found
    LockModeEnum modeOut;  // nl: the lock was not raised
  };
  // Block 3 never made: its names live in block 1 (level 1).
  const std::vector<DirBlockSpec> neverSplit = {{3}, {1}, {2}, {0, -1, true}, {3}};
  // Block 5 merged back into block 1: its stale header says level 2.
  const std::vector<DirBlockSpec> merged = {{3}, {2}, {2}, {2}, {3}, {2}};
  // Both names must end in block 1. The low two hash bits of in3 are 11, block 3 is a hole, and
  // one bit less gives 1. The low three bits of in5 are 101, but block 5 carries level 2, and 5 &
  // 3 is 1.
  const std::string in3 = nameWith(3, 2), in5 = nameWith(5, 3);
  const Case cases[] = {
      {"one block, whatever the maximum level (0)", {{0}}, 0, "lonely", lmRO, E_OK, 0, lmNL},
      {"one block, whatever the maximum level (31)", {{0}}, 31, "lonely", lmRO, E_OK, 0, lmNL},
      {"a block never split: the next shorter level", neverSplit, 3, in3, lmRO, E_OK, 1, lmNL},
      {"a block of a lower level redirects", merged, 3, in5, lmRO, E_OK, 1, lmNL},
      {"an overflow past the last block, under ro: raised, then 214", {{0, 5}}, 0, "absent", lmRO, E_METADATA, 0,
       lmRF},
      {"an overflow past the last block, under rf: 214", {{0, 5}}, 0, "absent", lmRF, E_METADATA, 0, lmNL},
  };
  uint32_t ino = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> names = manyNames(60);
    names.push_back(c.lookFor);
    // A name to be found goes in last, after 60 others, so its inode is 1060. For "absent" only
    // five other names go in, so the search has to follow the overflow link to block 5 of a
    // one-block directory.
    OpenFile* f = makeDir(ino++, c.blocks, c.maxLevel, c.lookFor == "absent" ? manyNames(5) : names);
    FSOperation op;
    ASSERT_NO_FATAL_FAILURE(hold(op, f, c.heldMode));
    FileUID out;
    int64_t block = -1;
    LockModeEnum mode = lmNL;
    EXPECT_EQ(lookup(op, c.lookFor, &out, &block, &mode), c.rc);
    if (c.rc == E_OK) {
      EXPECT_EQ(out.inodeNum, uint32_t(1000 + names.size() - 1));
    }
    EXPECT_EQ(block, c.block);
    EXPECT_EQ(mode, c.modeOut);
    // The mode handed back reports a change, not the mode held: a lookup that already has rf gives
    // nl and keeps rf.
    EXPECT_EQ(op.fileLockMode, c.modeOut == lmRF ? lmRF : c.heldMode);
    release(op);
  }
}

TEST_F(DirLookup, TheSnapshotDirectorysNameInTheActiveRoot) {
  StripeGroupDesc& d = sg_->sgDesc;
  d.maxSGSnapItems = 2;
  d.snapDataP = StripeGroupDesc::allocSnapData(2);
  ASSERT_NE(d.snapDataP, nullptr);
  // Only the first of the two items is filled in below; the second stays all zero.
  memset(static_cast<void*>(d.snapDataP), 0, 2 * sizeof(SGSnapData));
  d.snapDataP[0].snapStatus = SnapValid;
  d.snapDataP[0].snapId = 1;
  d.snapDataP[0].snapDirNameP = StripeGroupDesc::allocSnapName("snap1", 5);
  const uint32_t genOne = GenNum::fromHost(1).stored;
  OpenFile* root = makeDir(INODENUM_ROOT_DIR, {{0}}, 0, {"file"}, 0, genOne);
  OpenFile* other = makeDir(310, {{0}}, 0, {"file"});
  const struct {
    const char* name;
    OpenFile* dir;
    int snapshots;
    std::string lookFor;
    Errno rc;
  } rows[] = {
      {"the root with a snapshot", root, 1, "snap1", E_SNAP_NOT_PERMITTED},
      {"the root without snapshots", root, 0, "snap1", E_NOENT},
      {"the root: a name it has", root, 1, "file", E_OK},
      {"the root: no snapshot of that name", root, 1, "snap2", E_NOENT},
      {"another directory", other, 1, "snap1", E_NOENT},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The item filled in above stays in place for every row, so with a count of 0 the lookup must
    // go by the count and not find "snap1".
    d.nSGSnapItems = r.snapshots;
    FSOperation op;
    ASSERT_NO_FATAL_FAILURE(hold(op, r.dir, lmRO));
    FileUID out;
    EXPECT_EQ(lookup(op, r.lookFor, &out), r.rc);
    release(op);
  }
  d.nSGSnapItems = 0;
}

TEST_F(DirLookup, ErrorsOfFilesHolesAndChains) {
  ErrorLogOn log;
  FSOperation op;
  Direct dir;
  BufferDesc* bd = nullptr;
  // A file that is no directory, and a directory of size 0.
  ASSERT_NO_FATAL_FAILURE(hold(op, f_, lmRO));
  EXPECT_EQ(accessDir(op, 0, 0, &bd, &dir, nullptr, 1), E_NOTDIR);
  EXPECT_EQ(bd, nullptr);
  release(op);
  OpenFile* empty = makeDir(400, {}, 0, {});
  ASSERT_NO_FATAL_FAILURE(hold(op, empty, lmRO));
  EXPECT_EQ(accessDir(op, 0, 0, &bd, &dir, nullptr, 1), E_NOTDIR);
  int64_t block = 0;
  LockModeEnum mode = lmNL;
  EXPECT_EQ(accessHashBucket(op, foldName("x"), &block, &mode), E_NOTDIR);
  release(op);

  // A hole: 238; block 0 a hole: the bucket search gives 214.
  OpenFile* holes = makeDir(401, {{0, -1, true}, {1}}, 1, manyNames(20));
  ASSERT_NO_FATAL_FAILURE(hold(op, holes, lmRO));
  EXPECT_EQ(accessDir(op, 0, 0, &bd, &dir, nullptr, 1), E_NO_BLOCK_ADDR);
  EXPECT_EQ(op.activeBuf, nullptr) << "no buffer held after an error";
  ASSERT_EQ(accessDir(op, 1, 0, &bd, &dir, nullptr, 1), E_OK);
  EXPECT_EQ(bd, op.activeBuf);
  EXPECT_EQ(dir.blockNum(), 1);
  EXPECT_EQ(dir.hashTreeLevel(), 1);
  // A successful accessDir leaves its block held as op.activeBuf, so it is given back before the
  // next search.
  op.releaseBuffer(1, 0, lmNL);
  // Bit 0 names block 0 at level 1 and again at level 0, so no shorter level leads past the hole.
  EXPECT_EQ(accessHashBucket(op, foldName(nameWith(0, 1).c_str()), &block, &mode), E_METADATA);
  EXPECT_EQ(accessHashBucket(op, foldName(nameWith(1, 1).c_str()), &block, &mode), E_OK);
  EXPECT_EQ(block, 1);
  release(op);

  // An overflow chain that goes round: longer than the directory.
  OpenFile* loop = makeDir(402, {{0, 1}, {0, 0}}, 0, manyNames(5));
  ASSERT_NO_FATAL_FAILURE(hold(op, loop, lmRF));
  FileUID out;
  EXPECT_EQ(lookup(op, "absent", &out), E_METADATA);
  EXPECT_EQ(lookup(op, "name-3", &out), E_OK);
  release(op);

  // A block whose header fails its check: reported, 214.
  OpenFile* bad = makeDir(403, {{0}}, 0, manyNames(5));
  ASSERT_NO_FATAL_FAILURE(hold(op, bad, lmRO));
  ASSERT_EQ(accessDir(op, 0, 0, &bd, &dir, nullptr, 1), E_OK);
  // The change goes straight into the buffered block, so it is made while the buffer is held, and
  // the next lookup reads the damaged header.
  reinterpret_cast<DirBlockHeaderRec*>(dir.data())->nEntries.set(1000);
  op.releaseBuffer(0, 0, lmNL);
  log.lines.clear();
  EXPECT_EQ(lookup(op, "name-1", &out), E_METADATA);
  EXPECT_EQ(log.count({"Error code 111."}), 1);
  // The last argument asks for the header check; with 0 the same damaged block is handed out.
  EXPECT_EQ(accessDir(op, 0, 0, &bd, &dir, nullptr, 0), E_OK) << "unchecked";
  op.releaseBuffer(0, 0, lmNL);
  release(op);
}

TEST_F(DirLookup, TheLockIsRaisedExactlyWhenTheDirectoryMayGrow) {
  const struct {
    const char* name;
    // Subblocks in the last block: 2 makes it a fragment, which can still grow, and 0 stands for a
    // full block. Only a fragment read under ro needs the stronger lock.
    int lastSubblocks;
    LockModeEnum held;
    LockModeEnum modeOut;
  } rows[] = {
      {"a fragment under ro", 2, lmRO, lmRF},
      {"a fragment under rf", 2, lmRF, lmNL},
      {"a fragment under xw", 2, lmXW, lmNL},
      {"full blocks under ro", 0, lmRO, lmNL},
  };
  uint32_t ino = 500;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    OpenFile* f = makeDir(ino++, {{0}}, 0, manyNames(10), r.lastSubblocks);
    FSOperation op;
    ASSERT_NO_FATAL_FAILURE(hold(op, f, r.held));
    FileUID out;
    LockModeEnum mode = lmNL;
    EXPECT_EQ(lookup(op, "name-4", &out, nullptr, &mode), E_OK);
    EXPECT_EQ(out.inodeNum, 1004u);
    EXPECT_EQ(mode, r.modeOut);
    EXPECT_EQ(op.fileLockMode, r.modeOut == lmRF ? lmRF : r.held);
    release(op);
  }
}

TEST_F(DirLookup, AnUpdatesLookupKeepsItsBlock) {
  const std::vector<std::string> names = manyNames(100);
  OpenFile* f = makeDir(600, {{1}, {1}}, 1, names);
  FSOperation op;
  ASSERT_NO_FATAL_FAILURE(hold(op, f, lmRO));
  const std::string name = names[7];
  const uint32_t fold = foldName(name.c_str());
  int64_t block = -1;
  LockModeEnum mode = lmNL;
  // The lookup is done in its two steps here, because lookupDirEntry searches the block it is
  // given and takes the update descriptor.
  ASSERT_EQ(accessHashBucket(op, fold, &block, &mode), E_OK);
  DirUpdateDesc dud;
  FileUID out;
  ASSERT_EQ(lookupDirEntry(op, name.c_str(), fold, block, &out, &mode, &dud), E_OK);
  EXPECT_EQ(out.inodeNum, 1007u);
  EXPECT_EQ(dud.blockNum, block);
  EXPECT_EQ(dud.hashTreeLevel, 1);
  ASSERT_NE(dud.bd, nullptr);
  EXPECT_EQ(dud.bd, op.activeBuf) << "the block stays held";
  EXPECT_EQ(op.activeBlock(), block);
  EXPECT_GT(dud.entryLen, 0);
  // The span is the space a delete gives up, so it covers at least the entry itself.
  EXPECT_GE(dud.spanLen, dud.entryLen);
  // The block of the first hit is still held on entry; a miss must let go of that one too.
  EXPECT_EQ(lookupDirEntry(op, "absent", foldName("absent"), block, &out, &mode, &dud), E_NOENT);
  EXPECT_EQ(op.activeBuf, nullptr) << "nothing held when not found";
  release(op);
}

}  // namespace
