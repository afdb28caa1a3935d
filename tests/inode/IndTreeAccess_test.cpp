// A user file's indirect tree on a file system of the in-process layer with
// its log and a page pool: accesses by level and option, the records that
// creating a leaf and raising the level write (read back from the log),
// DITTO leaves of a snapshot file, the leaf a fake metanode hands a node
// that is not the metanode, the data-block addresses at a leaf, the walk to
// the next node and block, and the tree the records replay to; a file's
// destruction: the blocks freed and behind which record, files with nothing
// of their own to free, the extended-attribute free's answers, and the
// empty deleted inode its record replays to.

#include "IndTreeWorld.h"

namespace {

// Rows differ in starting level, block and option, and accessIndirectBlock answers with an error
// code plus a descriptor. Let P pointers fit in the inode: a level-1 file then covers blocks 0 to
// P - 1 and a level-2 file blocks 0 to P * B() - 1. Block P therefore needs level 2, and block P *
// B() + 1 needs level 3, which is why the last row must rise twice in one call.
TEST_F(IndTree, AccessByLevelAndOption) {
  const int P = Inode::pointerEntries(InodeBytes, WIDEDASIZE);  // level 1, one replica
  const struct {
    const char* what;
    int level;
    int64_t block;
    int options;
    Errno result;
    int levelAfter;
  } rows[] = {
      {"a level-0 file has no block 0", 0, 0, FileMetadata::AIB_VALID, E_NO_BLOCK_ADDR, 0},
      {"nor with create", 0, 0, FileMetadata::AIB_CREATE, E_NO_BLOCK_ADDR, 0},
      {"the last inode pointer", 1, P - 1, FileMetadata::AIB_VALID, E_OK, 1},
      {"one past it without create", 1, P, FileMetadata::AIB_VALID, E_NO_BLOCK_ADDR, 1},
      {"one past it with create raises the level", 1, P, FileMetadata::AIB_CREATE, E_OK, 2},
      {"a hole in a level-2 file", 2, 5, FileMetadata::AIB_VALID, E_NO_BLOCK_ADDR, 2},
      {"far beyond a level-1 file raises it twice", 1, int64_t(P) * B() + 1, FileMetadata::AIB_CREATE, E_OK, 3},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // A new file for each row, since an access with create changes the level and would spoil the
    // next row's start.
    newFile(r.level);
    indBlockDesc* d = nullptr;
    EXPECT_EQ(md().accessIndirectBlock(r.block, r.options, &d), r.result);
    // The descriptor is set exactly when the result is E_OK. On an error the pointer stays null,
    // so there is nothing to release.
    EXPECT_EQ(d != nullptr, r.result == E_OK);
    if (d != nullptr) {
      EXPECT_EQ(d->getIndLevel(), 1);
      // In a level-1 file the inode's own pointers serve as the leaf, so the index is 0. Once the
      // level has risen, the leaf index is the block divided by B(): block P * B() + 1 lies in
      // leaf P.
      EXPECT_EQ(d->getIndex(), r.levelAfter == 1 ? 0 : r.block / B());
      md().releaseIndirectBlock(d);
    }
    EXPECT_EQ(md().inode.indirectionLevel(), r.levelAfter);
    // Releasing the descriptor, or failing without one, must leave no access flag behind.
    EXPECT_EQ(md().indAccessFlag, 0u);
    // The result is dropped here, but the call belongs to the case: throughout these tests each
    // newFile that follows an earlier file comes after a records() call. Keep that pairing when
    // adding cases.
    records();
  }
}

TEST_F(IndTree, CreatingALeafLogsItThenItsParentsPointer) {
  const int64_t span3 = int64_t(B()) * B();  // the blocks under one level-2 node
  const struct {
    const char* what;
    int level;
    int64_t before;  // a block made first (-1: none)
    int64_t block;
    std::vector<LogRecordType> types;  // the records of block's access
  } rows[] = {
      {"a leaf under the inode", 2, -1, 3 * B() + 7, {39, 34}},
      {"a leaf under an existing level-2 node", 3, 0, 2 * B() + 7, {39, 41}},
      {"a level-2 node and its leaf", 3, -1, span3 + 7, {39, 34, 39, 41}},
      {"a block whose leaf exists", 2, 3 * B(), 3 * B() + 7, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    newFile(r.level);
    // The number of records the preparatory access wrote, cut off the front below so that only the
    // access under test is compared.
    size_t first = 0;
    if (r.before >= 0) {
      ASSERT_EQ(md().intendModifyIndirect(r.before, 0), E_OK);
      // Making one leaf in a level-2 file writes two records, its create and the inode's pointer.
      // In an empty level-3 file the level-2 node needs the same two before the leaf's own two,
      // which makes four, as the third row lists.
      first = r.level == 2 ? 2 : 4;
    }
    // Read after the preparatory access, so that only version steps of the access under test are
    // counted.
    const uint64_t v0 = md().inode.objectVersion;
    ASSERT_EQ(md().intendModifyIndirect(r.block, 0), E_OK);
    indBlockDesc* leaf = cached(1, r.block / B());
    ASSERT_NE(leaf, nullptr);
    const RepDiskAddr leafAddr = leaf->assignedIndDA;
    EXPECT_TRUE(leafAddr.isALLOC());
    int inodeRecords = 0;
    // Only type 34 changes the inode; type 41 changes an entry of a level-2 node. The row 39, 34,
    // 39, 41 therefore raises the inode's version by one, and the row 39, 41 leaves it alone.
    for (LogRecordType t : r.types) inodeRecords += t == 34;
    EXPECT_EQ(md().inode.objectVersion, v0 + uint64_t(inodeRecords));
    std::vector<Rec> recs = records();
    ASSERT_GE(recs.size(), first);
    recs.erase(recs.begin(), recs.begin() + long(first));
    ASSERT_EQ(typesOf(recs), r.types);
    // The last row writes nothing, and the indexing from the end below needs at least two records.
    if (recs.empty()) continue;
    // The leaf's create names it; the last record stores it in its parent.
    const Rec& create = recs[recs.size() - 2];
    // The create stands just before the pointer record, so the leaf is second from the end even
    // when a level-2 node was made first. The order matters on replay: the block is formatted
    // before anything points to it.
    EXPECT_EQ(create.block, leafAddr);
    EXPECT_EQ(create.level, 1);
    EXPECT_EQ(create.index, r.block / B());
    EXPECT_EQ(recs.back().addr, leafAddr);
    // The parent is a level-2 node here. Block span3 + 7 lies in node 1 and in leaf B(), and B() %
    // B() gives entry 0 of that node. Block 2 * B() + 7 lies in node 0, entry 2.
    if (recs.back().type == 41) {
      EXPECT_EQ(recs.back().level, 2);
      EXPECT_EQ(recs.back().index, r.block / span3);
      EXPECT_EQ(recs.back().ptrnum, uint32_t((r.block / B()) % B()));
    } else {
      // The parent is the inode, whose entry number is the leaf's index: 3 for block 3 * B() + 7.
      // The record carries the version the inode has after the change, hence v0 + 1.
      EXPECT_EQ(recs.back().ptrnum, uint32_t(r.block / B()));
      EXPECT_EQ(uint64_t(recs.back().version), v0 + 1);
    }
  }
}

// A leaf made under the log is written through its logger, which names
// the file's inode: the leaf's records forced first, the logger off the
// log's list after.
TEST_F(IndTree, ALeafMadeUnderTheLogIsWrittenBehindItsRecords) {
  newFile(2);
  ASSERT_EQ(md().intendModifyIndirect(3 * B() + 7, 0), E_OK);
  indBlockDesc* leaf = cached(1, 3);
  ASSERT_NE(leaf, nullptr);
  EXPECT_TRUE(leaf->logger.listed());
  // Taken before the write, so the force checked at the end has to reach the leaf's create and its
  // pointer record. If the block could get to disk ahead of them, a crash would leave a change
  // there that no record explains.
  const int64_t last = sg_->lfP->getLastLsn();
  EXPECT_EQ(md().writeIndirect(leaf, 0), E_OK);
  EXPECT_FALSE(leaf->logger.listed());
  EXPECT_GE(sg_->lfP->getForceLsn(), last);
}

// Blocks keep their numbers when the level rises: the inode's pointers move into leaf 0 at the
// same positions, and the inode is left with one pointer, to that leaf. The records follow the
// same path, with the leaf filled first and the inode switched over last.
TEST_F(IndTree, RaisingALevelOneFileMovesItsPointersIntoANewLeaf) {
  // The inode holds pointers 0 to P - 1, so block P is the first that does not fit. It still lies
  // in leaf 0, which is why no second leaf shows up in the records.
  const int P = A();
  const struct {
    const char* what;
    std::vector<int> used;  // the inode pointers that hold a block
  } rows[] = {{"four pointers in use", {0, 1, 2, 5}}, {"none in use", {}}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    newFile(1);
    // Set straight in the cached inode, without the log, so that the records read later come from
    // the raise alone.
    for (int i : r.used) setPointer(md().pseudoIbdP, i, dataAt(i));
    ASSERT_EQ(md().intendModifyIndirect(P, 0), E_OK);
    EXPECT_EQ(md().inode.indirectionLevel(), 2);
    indBlockDesc* root = md().pseudoIbdP;
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->getIndLevel(), 2);
    // The level in a stored header is one less than the descriptor's: a level-2 node has 1 there.
    EXPECT_EQ(reinterpret_cast<IndirectBlockRec*>(root->bufferP->getDataP())->ibLevel, 1);
    indBlockDesc* leaf = cached(1, 0);
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(leaf->bufferP->getMemArea(), bufmgr::Buffer::areaPagePool);
    const RepDiskAddr D = leaf->assignedIndDA;
    EXPECT_EQ(pointer(root, 0), D);
    // The moved pointers must be gone from the inode. At level 2 each entry is taken as the
    // address of a leaf, so a data address left behind would be read as an indirect block.
    int others = 0;
    for (int i = 1; i < A(); i++) others += !pointer(root, i).isNULL();
    EXPECT_EQ(others, 0);
    // Entries that were unused stay NULL in the leaf, including those past the number of pointers
    // the inode could hold.
    for (int i = 0; i < B(); i++) {
      const bool used = std::find(r.used.begin(), r.used.end(), i) != r.used.end();
      EXPECT_EQ(pointer(leaf, i), used ? RepDiskAddr(dataAt(i)) : RepDiskAddr()) << i;
    }
    const std::vector<Rec> recs = records();
    // One create, one pointer record for each pointer in use and then the level: with 0, 1, 2 and
    // 5 in use that is 30, four times 41, and 36. NULL pointers need no record, as a type 30
    // create replays to a block of NULL pointers.
    std::vector<LogRecordType> want{30};
    for (size_t k = 0; k < r.used.size(); k++) want.push_back(41);
    want.push_back(36);
    ASSERT_EQ(typesOf(recs), want);
    EXPECT_EQ(recs[0].block, D);
    EXPECT_EQ(recs[0].level, 1);
    for (size_t k = 0; k < r.used.size(); k++) {
      EXPECT_EQ(recs[1 + k].block, D);
      EXPECT_EQ(recs[1 + k].ptrnum, uint32_t(r.used[k]));
      EXPECT_EQ(recs[1 + k].addr, RepDiskAddr(dataAt(r.used[k])));
    }
    EXPECT_EQ(recs.back().level, 2);
    EXPECT_EQ(recs.back().addr, D);
    // The level record is the only one about the inode, so the whole raise costs one version.
    EXPECT_EQ(uint64_t(recs.back().version), Version0 + 1);
  }
}

// updateChildPointer is given the child's level and index and finds the parent itself. It compares
// the stored address first, and when the two are equal it writes no record.
TEST_F(IndTree, AParentsPointerChangesUnderItsRecordOnlyWhenItDiffers) {
  const struct {
    const char* what;
    int level;
    bool same;
    std::vector<LogRecordType> types;
  } rows[] = {
      {"the inode's pointer to a leaf", 2, false, {34}},
      {"the address it holds", 2, true, {}},
      {"a level-2 node's pointer to a leaf", 3, false, {41}},
      {"... the address it holds", 3, true, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    newFile(r.level);
    // Block B() + 1 lies in leaf 1, so entry 1 of the parent is the one under test at either
    // level.
    ASSERT_EQ(md().intendModifyIndirect(B() + 1, 0), E_OK);
    indBlockDesc* leaf = cached(1, 1);
    ASSERT_NE(leaf, nullptr);
    const RepDiskAddr now = leaf->assignedIndDA;
    // The records of making the leaf, two in a level-2 file and four in a level-3 file, are
    // removed before the comparison.
    const size_t before = r.level == 2 ? 2 : 4;
    const RepDiskAddr to = r.same ? now : at(1, 3000);
    EXPECT_EQ(md().updateChildPointer(1, 1, to), E_OK);
    // In a level-2 file the leaf's parent is the inode, reached through pseudoIbdP; in a level-3
    // file it is level-2 node 0, which covers leaves 0 to B() - 1.
    indBlockDesc* parent = r.level == 2 ? md().pseudoIbdP : cached(2, 0);
    ASSERT_NE(parent, nullptr);
    EXPECT_EQ(pointer(parent, 1), to);
    EXPECT_EQ(md().indAccessFlag, 0u);
    std::vector<Rec> recs = records();
    ASSERT_GE(recs.size(), before);
    recs.erase(recs.begin(), recs.begin() + long(before));
    ASSERT_EQ(typesOf(recs), r.types);
    if (!recs.empty()) {
      EXPECT_EQ(recs[0].ptrnum, 1u);
      EXPECT_EQ(recs[0].addr, to);
    }
  }
}

// Two limits are met here: going from level 2 to 3 needs format 8, and INDIRECTION_INDIRECT_MAX is
// the end whatever the format.
TEST_F(IndTree, TheLevelCannotRiseBeyondWhatTheFileSystemTakes) {
  const struct {
    int level;
    int fmtVersion;
    Errno result;
  } rows[] = {{2, 7, E_FBIG}, {2, 8, E_OK}, {INDIRECTION_INDIRECT_MAX, 8, E_FBIG}};
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.level) + " on format " + std::to_string(r.fmtVersion));
    sg_->sgDesc.curFmtVersion = r.fmtVersion;
    newFile(r.level);
    // The fake allocator's position. A refused raise must leave it unmoved, because a block taken
    // before the check would belong to nobody.
    const int64_t next = fake->next;
    EXPECT_EQ(md().increaseIndirectionLevel(), r.result);
    EXPECT_EQ(md().inode.indirectionLevel(), r.result == E_OK ? r.level + 1 : r.level);
    EXPECT_EQ(fake->next != next, r.result == E_OK) << "allocated only when it can rise";
    const std::vector<Rec> recs = records();
    // A raise with no pointer to move writes two records, just as the row with none in use does in
    // the raising test. A refusal writes none.
    EXPECT_EQ(recs.size(), r.result == E_OK ? 2u : 0u);
  }
}

// DITTO pointers stand where the snapshot holds no block of its own. Both rows must end alike,
// since a cached descriptor with a DITTO address is no more a block of this file than an uncached
// one.
TEST_F(IndTree, ASnapshotFilesDittoLeafIsMadeAnewAllDitto) {
  const struct {
    const char* what;
    bool leafCached;  // a cached leaf whose address is DITTO
  } rows[] = {{"the leaf not cached", false}, {"a cached DITTO leaf", true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    newFile(2, 3);
    for (int i = 0; i < md().indPtrsPerInode; i++) setPointer(md().pseudoIbdP, i, ditto());
    if (r.leafCached) {
      indBlockDesc* d = nullptr;
      ASSERT_EQ(md().getIndirectDescriptor(1, 1, IBD_CREATE, &d, nullptr), E_OK);
      // The whole address is cleared before its replica part is set, because the assignment below
      // covers only the RepDiskAddr base and would leave the other fields as they were.
      d->assignedIndDA = fsDiskAddr{};
      static_cast<RepDiskAddr&>(d->assignedIndDA) = ditto();
      md().releaseIndirectBlock(d);
    }
    // Reading sees the DITTO leaf as it stands; creating makes it anew.
    unsigned resolve = 0;
    fsDiskAddr a;
    EXPECT_EQ(md().retrieveDataBlockDiskAddr(B() + 4, &resolve, &a, nullptr, 0), E_OK);
    EXPECT_TRUE(a.isDITTO());
    // A read reports DITTO with E_OK and sets this flag, which tells the caller that the address
    // is still to be resolved.
    EXPECT_EQ(resolve, 1u);
    ASSERT_EQ(md().intendModifyIndirect(B() + 4, 0), E_OK);
    indBlockDesc* leaf = cached(1, 1);
    ASSERT_NE(leaf, nullptr);
    EXPECT_TRUE(leaf->assignedIndDA.isALLOC());
    // The new leaf must hold DITTO in all its entries, not NULL. A NULL entry would read as a
    // hole, while a DITTO one still asks to be resolved, as the read above did.
    int notDitto = 0;
    for (int i = 0; i < B(); i++) notDitto += !pointer(leaf, i).isDITTO();
    EXPECT_EQ(notDitto, 0);
    EXPECT_EQ(pointer(md().pseudoIbdP, 1), static_cast<RepDiskAddr&>(leaf->assignedIndDA));
    const std::vector<Rec> recs = records();
    ASSERT_EQ(typesOf(recs), (std::vector<LogRecordType>{39, 34}));
    // The create record carries the snapshot id given to newFile.
    EXPECT_EQ(recs[0].snap, 3u);
  }
}

// The node holds no metanode token, so accessIndirectBlock asks the fake metanode for the leaf.
// The rows show which answers become an empty leaf: E_NO_BLOCK_ADDR under option 64 and E_RANGE
// with create. Otherwise the metanode's answer is the caller's result.
TEST_F(IndTree, ANodeThatIsNotTheMetanodeTakesTheLeafFromIt) {
  const struct {
    const char* what;
    Errno answer;
    int options;
    Errno result;
    bool empty;  // the leaf handed back holds NULL pointers only
  } rows[] = {
      {"the metanode's leaf", E_OK, 0, E_OK, false},
      {"a leaf the metanode lacks", E_NO_BLOCK_ADDR, 0, E_NO_BLOCK_ADDR, false},
      {"... empty under option 64", E_NO_BLOCK_ADDR, FileMetadata::AIB_EMPTY_LEAF, E_OK, true},
      {"... a range outside the file, with create", E_RANGE, FileMetadata::AIB_CREATE, E_OK, true},
      {"the metanode's error", E_IO, 0, E_IO, false},
  };
  cfgValues.clusterType = CLUSTER_LC;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    newFile(2);
    f_->mnodeLk.effToken = lmNL;
    f_->mnodeLk.status = lkValid;
    // Guards the premise: on an active metanode the access would not go through the fake, and the
    // rows would test nothing.
    ASSERT_FALSE(f_->mnodeStatusIs(ACTIVE_MN));
    metanode->answer = r.answer;
    metanode->asked = 0;
    metanode->ptr0 = dataAt(9);
    indBlockDesc* d = nullptr;
    EXPECT_EQ(md().accessIndirectBlock(2 * B() + 1, FileMetadata::AIB_VALID | r.options, &d), r.result);
    EXPECT_EQ(metanode->asked, 1);
    // Block 2 * B() + 1 is entry 1 of leaf 2, yet the request runs to the leaf's last entry, B() -
    // 1, and not just to the block wanted.
    EXPECT_EQ(metanode->req.leafIndex, 2);
    EXPECT_EQ(metanode->req.last, B() - 1);
    if (d != nullptr) {
      EXPECT_EQ(d->lk.status, lkValid);
      EXPECT_EQ(pointer(d, 0), r.empty ? RepDiskAddr() : static_cast<RepDiskAddr&>(metanode->ptr0));
      // The leaf is a copy of what the metanode holds, so this node has nothing of it to write.
      EXPECT_EQ(d->indDirty.load(), 0u);
      md().releaseIndirectBlock(d);
    }
    if (r.result == E_NO_BLOCK_ADDR) {
      // A leaf kept after this answer could satisfy a later access from the cache, without asking
      // the metanode again.
      EXPECT_EQ(cached(1, 2), nullptr) << "no leaf is kept";
    }
    // Compared with the starting value and not with a reading taken in each row, so it covers the
    // earlier rows too, the one with create among them.
    EXPECT_EQ(fake->next, FirstBlockSector) << "nothing is created here";
    EXPECT_EQ(records().size(), 0u);
  }
}

TEST_F(IndTree, DataBlockAddressesAtTheLeaf) {
  // A level-1 file of 32-subblock blocks whose block 5 is its last, of 3.
  newFile(1);
  FileMetadata& m = md();
  m.subblocksPerFileBlock = 32;
  m.lastDataBlock = 5;
  m.inode.lastBlockSubblocks = 3;
  for (int i = 0; i <= 5; i++) setPointer(m.pseudoIbdP, i, dataAt(i, 32));
  setPointer(m.pseudoIbdP, 6, broken());
  const int P = m.dataPtrsPerInode;
  const struct {
    int64_t block;
    bool null;
    int subblocks;
  } reads[] = {{4, false, 32}, {5, false, 3}, {6, false, 0}, {P + 2, true, 0}};
  for (const auto& r : reads) {
    SCOPED_TRACE(r.block);
    // The outputs start with values no row expects, so each of them must be written by the call.
    fsDiskAddr a = dataAt(99);
    unsigned resolve = 7;
    int snap = -1;
    EXPECT_EQ(m.getDataBlockDiskAddr(m.pseudoIbdP, r.block, &resolve, &a, &snap), E_OK);
    EXPECT_EQ(a.isNULL(), r.null);
    // Pointer 5 was stored with 32 subblocks and comes back with 3: the length follows from the
    // block's place in the file, not from the pointer. A block before the last is full, the last
    // takes lastBlockSubblocks, and the broken pointer after it has none. A block past the inode's
    // pointers reads as NULL without an error.
    EXPECT_EQ(a.nSubblocks, r.subblocks);
    EXPECT_EQ(resolve, 0u);
    EXPECT_EQ(snap, 0);
  }
  // Stores: the same value changes nothing; NULL at the last block makes
  // it empty.
  const struct {
    const char* what;
    int64_t block;
    fsDiskAddr addr;
    int changed;
    int lastSubblocks;
  } stores[] = {
      {"the value it holds", 4, dataAt(4, 32), 0, 3},
      {"NULL at the last block", 5, fsDiskAddr{}, 1, 0},
      {"a partial last block", 5, dataAt(50, 7), 1, 7},
      {"a new full block", 2, dataAt(20, 32), 1, 7},
  };
  // The rows build on each other. NULL at block 5 sets lastBlockSubblocks to 0, the partial
  // address sets it to 7, and the store at block 2 leaves it at 7, since only the last block's
  // length is kept in the inode.
  for (const auto& s : stores) {
    SCOPED_TRACE(s.what);
    const int dirtyBufs = m.dirtyIndBufs.load();
    const uint32_t wasDirty = m.pseudoIbdP->indDirty.load();
    fsDiskAddr old;
    int changed = -1;
    m.setDataBlockDiskAddr(m.pseudoIbdP, s.block, s.addr, 0, &old, &changed);
    EXPECT_EQ(changed, s.changed);
    EXPECT_EQ(m.inode.lastBlockSubblocks, s.lastSubblocks);
    EXPECT_EQ(pointer(m.pseudoIbdP, int(s.block)), static_cast<const RepDiskAddr&>(s.addr));
    if (!s.changed) {
      EXPECT_EQ(m.pseudoIbdP->indDirty.load(), wasDirty) << "the leaf stays clean";
      EXPECT_EQ(m.dirtyIndBufs.load(), dirtyBufs);
    } else {
      EXPECT_EQ(m.pseudoIbdP->indDirty.load() & 1, 1u);
    }
  }
  // Freeing: only an allocated address is handed to the map.
  const struct {
    const char* what;
    fsDiskAddr addr;
    size_t freed;
  } frees[] = {{"DITTO", [] { fsDiskAddr a; static_cast<RepDiskAddr&>(a) = ditto(); return a; }(), 0},
               {"broken", [] { fsDiskAddr a; a.broken = 1; return a; }(), 0},
               {"NULL", fsDiskAddr{}, 0},
               {"a block", dataAt(3, 32), 1}};
  // DITTO and broken pointers name no block this file owns, so freeing them must succeed without
  // reaching the allocation map. The list is cleared first, because the fake adds to it on every
  // free.
  for (const auto& fr : frees) {
    fake->freed.clear();
    EXPECT_EQ(m.deallocDiskAddr(fr.addr, 5, 1), E_OK) << fr.what;
    EXPECT_EQ(fake->freed.size(), fr.freed) << fr.what;
  }
  records();

  // A level-0 file: every block is a hole.
  newFile(0);
  fsDiskAddr a = dataAt(1);
  // A read of a hole gives E_OK and a NULL address, whereas accessIndirectBlock answers
  // E_NO_BLOCK_ADDR for the same block, as the first test shows.
  EXPECT_EQ(md().retrieveDataBlockDiskAddr(0, nullptr, &a, nullptr, 0), E_OK);
  EXPECT_TRUE(a.isNULL());
  EXPECT_EQ(md().isIndBlockPossiblyNotAllocated(0), 1);
  records();

  // A snapshot file's DITTO pointer, not resolved when asked not to.
  newFile(1, 3);
  unsigned resolve = 0;
  int snap = -1;
  EXPECT_EQ(md().getDataBlockDiskAddr(md().pseudoIbdP, 2, &resolve, &a, &snap), E_OK);
  EXPECT_TRUE(a.isDITTO());
  EXPECT_EQ(a.nSubblocks, 0);
  EXPECT_EQ(resolve, 1u);
  EXPECT_EQ(snap, 3);
}

// Leaves 0 and 5 of a level-2 file on disk; in a level-3 file, leaf 0
// under node 0 and leaf 3 under node 1.
TEST_F(IndTree, TheWalkToTheNextNodeAndBlock) {
  newFile(2);
  FileMetadata& m = md();
  const RepDiskAddr leaf0 = storeBlock(1500, 1, 0, {{2, dataAt(2)}, {7, broken()}});
  const RepDiskAddr leaf5 = storeBlock(1510, 1, 5, {{1, dataAt(5 * B() + 1)}});
  setPointer(m.pseudoIbdP, 0, leaf0);
  setPointer(m.pseudoIbdP, 5, leaf5);
  const struct {
    int64_t from;
    int dir;
    int64_t found;  // -1: none
  } walks[] = {{1, 1, 5}, {4, -1, 0}, {6, 1, -1}, {0, 1, 0}, {5, -1, 5}, {-1, 1, -1}};
  for (const auto& w : walks) {
    SCOPED_TRACE(std::to_string(w.from) + (w.dir > 0 ? " forward" : " backward"));
    indBlockDesc* d = nullptr;
    // Running out of blocks is no error: the call gives E_OK and leaves the descriptor null.
    EXPECT_EQ(m.accessNextIndBlock(1, w.from, w.dir, &d), E_OK);
    EXPECT_EQ(d == nullptr ? -1 : d->getIndex(), w.found);
    if (d != nullptr) {
      EXPECT_EQ(d->assignedIndDA, w.found == 0 ? leaf0 : leaf5);
      m.releaseIndirectBlock(d);
    }
    EXPECT_EQ(m.indAccessFlag, 0u);
  }
  const struct {
    int64_t last;  // lastDataBlock
    int64_t after;
    int64_t next;
  } nexts[] = {{5 * B() + 10, -1, 2}, {5 * B() + 10, 2, 7}, {5 * B() + 10, 7, 5 * B() + 1},
               {5 * B() + 10, 5 * B() + 1, -1}, {100, 7, -1}};
  // Here the position given is excluded, so -1 starts at block 0. The broken pointer at 7 counts
  // as a block. With the last block at 100 the search ends after 7, although leaf 5 still holds a
  // pointer.
  for (const auto& n : nexts) {
    m.lastDataBlock = n.last;
    EXPECT_EQ(m.nextDataBlock(n.after), n.next) << n.after << " last " << n.last;
  }
  records();

  // Two levels of nodes: a child found on another branch is entered at its
  // edge, not at the position the walk started from.
  newFile(3);
  const RepDiskAddr l0 = storeBlock(1520, 1, 0, {});
  // Leaf indexes run through the whole file, so entry 3 of node 1 is leaf B() + 3.
  const RepDiskAddr l3 = storeBlock(1530, 1, B() + 3, {});
  const RepDiskAddr n0 = storeBlock(1540, 2, 0, {{0, l0}});
  const RepDiskAddr n1 = storeBlock(1550, 2, 1, {{3, l3}});
  setPointer(md().pseudoIbdP, 0, n0);
  setPointer(md().pseudoIbdP, 1, n1);
  const struct {
    int64_t from;
    int dir;
    int64_t found;
  } deep[] = {{1, 1, B() + 3}, {B() + 2, -1, 0}, {B() + 4, 1, -1}, {B() + 100, -1, B() + 3}};
  // From leaf 1 forward, node 0 has nothing more, so the walk goes up, enters node 1 at entry 0
  // and finds entry 3. From B() + 2 backward it enters node 0 at its last entry and comes down to
  // leaf 0.
  for (const auto& w : deep) {
    SCOPED_TRACE(std::to_string(w.from) + (w.dir > 0 ? " forward" : " backward"));
    indBlockDesc* d = nullptr;
    EXPECT_EQ(md().accessNextIndBlock(1, w.from, w.dir, &d), E_OK);
    EXPECT_EQ(d == nullptr ? -1 : d->getIndex(), w.found);
    if (d != nullptr) md().releaseIndirectBlock(d);
  }
}

// The records of a growing tree replayed onto the blocks as they were give
// the tree the cache holds: every indirect block and the inode's pointers.
TEST_F(IndTree, TheRecordsReplayToTheCachedTree) {
  newFile(1);
  FileMetadata& m = md();
  for (int i : {0, 3, 4, 9}) setPointer(m.pseudoIbdP, i, dataAt(i));
  // The stored inode as the cached one stands before the changes.
  storeInode();
  // The first block raises the file to level 2 and lies in leaf 0, the second makes leaf 3, the
  // third lies past level 2, so it raises the file to level 3 and makes leaf A(), and the last
  // makes leaf 7.
  for (int64_t b : {int64_t(A()), int64_t(3) * B() + 1, int64_t(A()) * B() + 5, int64_t(7) * B()})
    ASSERT_EQ(m.intendModifyIndirect(b, 0), E_OK) << b;
  ASSERT_EQ(m.inode.indirectionLevel(), 3);
  std::vector<std::pair<RepDiskAddr, std::string>> blocks;
  // The list is a ring with indBlockList as its end mark. The inode's own descriptor is on it too
  // and is skipped, since it has no block of its own.
  for (IndBlockLink* l = m.indBlockList.nextIndBlockP; l != &m.indBlockList; l = l->nextIndBlockP) {
    indBlockDesc* d = descOfLink(l);
    if (d == m.pseudoIbdP) continue;
    ASSERT_TRUE(d->assignedIndDA.isALLOC());
    // The bytes are copied before the replay, to be compared with what it leaves on disk.
    blocks.emplace_back(d->assignedIndDA, std::string(d->bufferP->getDataP(), IndBytes));
  }
  EXPECT_EQ(blocks.size(), 5u);  // the level-2 node and four leaves
  const std::string rootPtrs(ptrs(m.pseudoIbdP), size_t(A()) * WIDEDASIZE);
  const uint64_t version = m.inode.objectVersion;

  replay();
  // An ASSERT that fails inside replay() only leaves that function, so the test has to stop
  // itself.
  if (HasFatalFailure()) return;
  for (const auto& [addr, bytes] : blocks) EXPECT_TRUE(read(addr, IndSectors) == bytes) << addr.addrs[0].getSector();
  const std::string ino = read(at(1, InodeSector), 1);
  const auto* h = reinterpret_cast<const InodeHeaderRec*>(ino.data());
  EXPECT_EQ(h->indirectionLevel(), 3);
  EXPECT_EQ(h->objectVersion.get(), version);
  EXPECT_TRUE(std::string(Inode::getVar(ino.data(), WIDEDASIZE), size_t(A()) * WIDEDASIZE) == rootPtrs);
}

// Destroying a file: which blocks go, with which LSN and quota flag, and
// the empty deleted inode that stays.
constexpr int64_t NodeOf0 = -100;                       // the level-2 node 0
// Negative keys keep indirect blocks apart from data blocks in one map: leaf 0 is -1 and leaf 3 is
// -4. Leaf 99 would fall on NodeOf0, so rows must use lower leaf indexes.
constexpr int64_t leafOf(int64_t k) { return -1 - k; }  // leaf k
// One expected free, compared by position with the fake's freed, freedFlags and freedLsn.
struct Freed {
  int64_t block;  // a data block, or leafOf(k), NodeOf0
  int subblocks;
  int flags;
  bool behindRecord;  // at or after the destroy record's LSN; else before it
};

TEST_F(IndTree, DestroyFreesEachBlockOnceBehindTheRightRecord) {
  const int b = B();
  const struct {
    const char* what;
    int level;
    std::vector<int64_t> blocks;  // data blocks with an address
    int64_t last;                 // lastDataBlock
    int lastSubblocks;
    std::vector<Freed> freed;     // in the order freed
  } rows[] = {
      {"a level-1 file: its data after the record, the fragment by its subblocks", 1, {0, 3, 9}, 9, 3,
       {{0, 1, 0, true}, {3, 1, 0, true}, {9, 3, 0, true}}},
      {"a level-1 file: blocks beyond the last are not freed", 1, {0, 3, 9}, 3, 0,
       {{0, 1, 0, true}, {3, 1, 0, true}}},
      {"a level-2 file: each leaf's data, then the leaf without quota credit", 2, {1, int64_t(3) * b + 2}, 3 * b + 2, 0,
       {{1, 1, 0, false}, {leafOf(0), 1, 1, false}, {3 * b + 2, 1, 0, false}, {leafOf(3), 1, 1, false}}},
      {"a level-3 file: the level-2 node behind the record", 3, {5}, 5, 0,
       {{5, 1, 0, false}, {leafOf(0), 1, 1, false}, {NodeOf0, 1, 1, true}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    newFile(r.level);
    FileMetadata& m = md();
    // Sectors are noted while the tree stands, because no descriptor is left to ask after the
    // destruction.
    std::map<int64_t, int64_t> sectorOf;  // leafOf(k), NodeOf0 -> its sector
    for (int64_t blk : r.blocks) {
      sectorOf[blk] = dataAt(blk).addrs[0].getSector();
      if (r.level == 1) {
        setPointer(m.pseudoIbdP, int(blk), dataAt(blk));
        continue;
      }
      ASSERT_EQ(m.intendModifyIndirect(blk, 0), E_OK);
      indBlockDesc* leaf = cached(1, blk / b);
      ASSERT_NE(leaf, nullptr);
      // Block 3 * b + 2 goes to entry 2 of leaf 3. The leaf's address is noted as well, since the
      // leaf is to be freed after its data.
      setPointer(leaf, int(blk % b), dataAt(blk));
      sectorOf[leafOf(blk / b)] = int64_t(leaf->assignedIndDA.addrs[0].getSector());
    }
    if (r.level == 3) sectorOf[NodeOf0] = int64_t(cached(2, 0)->assignedIndDA.addrs[0].getSector());
    m.lastDataBlock = r.last;
    m.inode.lastBlockSubblocks = uint8_t(r.lastSubblocks);
    // Cleared after the tree is built, so that the lists hold the destruction's frees only.
    fake->freed.clear();
    fake->freedLsn.clear();
    fake->freedFlags.clear();
    const uint32_t gen = m.inode.generation;

    ASSERT_EQ(m.destroyFile(), E_OK);
    const int64_t statusLsn = m.inodeStatusFieldChangeLSN;
    // Taken after the first call: the second one must add neither a version nor a record.
    const uint64_t version = m.inode.objectVersion;
    EXPECT_EQ(m.inode.status(), InodeDeleted);
    EXPECT_EQ(m.inode.indirectionLevel(), 0);
    EXPECT_EQ(m.inode.fileSize, 0);
    EXPECT_EQ(m.lastDataBlock, -1);
    EXPECT_EQ(m.pseudoIbdP, nullptr);
    EXPECT_EQ(m.dirtyIndBufs.load(), 0);
    EXPECT_EQ(m.indBlockList.nextIndBlockP, &m.indBlockList) << "no descriptor left";
    // Again: already deleted, nothing more.
    EXPECT_EQ(m.destroyFile(), E_OK);
    EXPECT_EQ(m.inode.objectVersion, version);

    // Making the leaves wrote records too, so the destroy record is searched for. There must be
    // just one after both calls.
    const std::vector<Rec> recs = records();
    const auto destroy =
        std::find_if(recs.begin(), recs.end(), [](const Rec& x) { return x.type == LogFileDestroy; });
    ASSERT_NE(destroy, recs.end());
    EXPECT_EQ(std::count_if(recs.begin(), recs.end(), [](const Rec& x) { return x.type == LogFileDestroy; }), 1);
    EXPECT_EQ(destroy->lsn, statusLsn);
    EXPECT_EQ(destroy->version, int64_t(version));
    // For this record type the ptrnum field of the read-back record holds the generation.
    EXPECT_EQ(destroy->ptrnum, gen) << "the generation kept";
    ASSERT_EQ(fake->freed.size(), r.freed.size());
    for (size_t i = 0; i < r.freed.size(); i++) {
      SCOPED_TRACE(i);
      EXPECT_EQ(int64_t(fake->freed[i].addrs[0].getSector()), sectorOf[r.freed[i].block]);
      EXPECT_EQ(fake->freed[i].nSubblocks, r.freed[i].subblocks);
      EXPECT_EQ(fake->freedFlags[i], r.freed[i].flags);
      // A free at the record's own LSN already counts as behind it; one expected ahead must be
      // strictly lower.
      if (r.freed[i].behindRecord)
        EXPECT_GE(fake->freedLsn[i], destroy->lsn);
      else
        EXPECT_LT(fake->freedLsn[i], destroy->lsn);
    }
  }
}

TEST_F(IndTree, DestroyWithNothingOfItsOwnToFree) {
  const struct {
    const char* what;
    bool valid;
    bool deleted;
    bool dittoLeaf;  // a snapshot file whose cached leaf is DITTO
    Errno result;
    size_t records;
  } rows[] = {
      {"an inode not valid", false, false, false, E_INVAL, 0},
      {"a deleted inode", true, true, false, E_OK, 0},
      {"a snapshot file's DITTO leaf", true, false, true, E_OK, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    newFile(2, r.dittoLeaf ? 3 : 0);
    FileMetadata& m = md();
    if (r.dittoLeaf) {
      for (int i = 0; i < m.indPtrsPerInode; i++) setPointer(m.pseudoIbdP, i, ditto());
      indBlockDesc* d = nullptr;
      ASSERT_EQ(m.getIndirectDescriptor(1, 1, IBD_CREATE, &d, nullptr), E_OK);
      d->assignedIndDA = fsDiskAddr{};
      static_cast<RepDiskAddr&>(d->assignedIndDA) = ditto();
      m.releaseIndirectBlock(d);
    }
    // Invalidated only after the tree is set up, and made valid again before the records are read.
    f_->setInodeValid(r.valid);
    if (r.deleted) m.inode.setStatus(InodeDeleted);
    const uint64_t v0 = m.inode.objectVersion;
    EXPECT_EQ(m.destroyFile(), r.result);
    EXPECT_TRUE(fake->freed.empty());
    // Each record expected here is a destroy record and costs one inode version, so the count of
    // records is also the step in version. The snapshot file gets its record although it has no
    // block to free.
    EXPECT_EQ(m.inode.objectVersion, v0 + r.records);
    if (r.dittoLeaf) {
      EXPECT_EQ(cached(1, 1), nullptr) << "the DITTO leaf forgotten";
    }
    f_->setInodeValid(true);
    EXPECT_EQ(records().size(), r.records);
  }
}

// In the row without attributes this answer is a trap: had the free been asked, E_IO would show up
// in the result.
Errno failingXAttrFree(StripeGroup*, OpenFile*) { return E_IO; }
Errno noXAttrBlock(StripeGroup*, OpenFile*) { return E_NO_BLOCK_ADDR; }
bool listedLog(StripeGroup*, const RepDiskAddr&) { return true; }

TEST_F(IndTree, DestroyWithItsNeighboursAnswers) {
  const struct {
    const char* what;
    Errno (*xattr)(StripeGroup*, OpenFile*);
    bool hasXAttr;
    bool log;  // a log file listed in the descriptor, in a panicked file system
    Errno result;
    size_t freed;
  } rows[] = {
      {"the attribute block's free fails: all else goes", failingXAttrFree, true, false, E_IO, 2},
      {"no attribute block to free", noXAttrBlock, true, false, E_OK, 2},
      {"no attributes: the free is not asked", failingXAttrFree, false, false, E_OK, 2},
  };
  // The table of calls is shared state, so it is put back right after each destruction.
  const FileDestroyCalls saved = fileDestroyCalls;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    newFile(1);
    FileMetadata& m = md();
    setPointer(m.pseudoIbdP, 0, dataAt(0));
    setPointer(m.pseudoIbdP, 1, dataAt(1));
    m.lastDataBlock = 1;
    if (r.hasXAttr) m.inode.dmSummary |= 0x02;
    fileDestroyCalls = {r.xattr, nullptr, nullptr, r.log ? listedLog : nullptr};
    Errno first = E_OK;
    if (r.log) {
      m.inode.setStatus(InodeLogFile);
      sg_->markPanicked(E_IO, &first);
    }
    fake->freed.clear();
    // The attribute error is reported but stops nothing: in the first row both data blocks are
    // still freed and the inode still ends deleted.
    EXPECT_EQ(m.destroyFile(), r.result);
    EXPECT_EQ(fake->freed.size(), r.freed);
    EXPECT_EQ(m.inode.status(), InodeDeleted);
    fileDestroyCalls = saved;
    if (r.log) sg_->clearPanicState();
    EXPECT_EQ(typesOf(records()), (std::vector<LogRecordType>{LogFileDestroy}));
  }
}

TEST_F(IndTree, TheDestroyRecordReplaysToAnEmptyDeletedInode) {
  newFile(2);
  FileMetadata& m = md();
  ASSERT_EQ(m.intendModifyIndirect(7, 0), E_OK);
  // The stored inode as it stands before the destruction, with the leaf's
  // pointer.
  storeInode();
  // Read before the destruction, so that the replayed inode is held against the generation the
  // file had while it lived.
  const uint32_t gen = m.inode.generation;
  ASSERT_EQ(m.destroyFile(), E_OK);
  const uint64_t version = m.inode.objectVersion;

  replay();
  if (HasFatalFailure()) return;
  const std::string ino = read(at(1, InodeSector), 1);
  const auto* h = reinterpret_cast<const InodeHeaderRec*>(ino.data());
  EXPECT_EQ(h->objectVersion.get(), version);
  EXPECT_EQ(h->status(), InodeDeleted);
  EXPECT_EQ(h->indirectionLevel(), 0);
  EXPECT_EQ(memcmp(&h->generation, &gen, sizeof gen), 0);
  EXPECT_EQ(h->fileSize.get(), 0u);
  // The checksum must fit the emptied inode, so replay has to compute it after its last change.
  EXPECT_EQ(h->checksum.get(), Inode::checksumOf(ino.data(), InodeBytes));
  // The stored inode had a leaf's address in entry 0, so this shows that replay cleared it and
  // left no entry naming a block.
  for (int i = 0; i < A(); i++) {
    RepDiskAddr a;
    a.getFromArray(Inode::getVar(ino.data(), WIDEDASIZE), i, 1, WIDEDASIZE);
    EXPECT_FALSE(a.isALLOC()) << i;
  }
}

}  // namespace
