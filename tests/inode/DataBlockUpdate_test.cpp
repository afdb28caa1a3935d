// Changes of a user file's data-block addresses on a file system of the
// in-process layer with its log: the records one update, a batch and a
// double update write (read back from the log), the full-block count, the
// size logged when the last block goes, the change a node that is not the
// metanode queues, and the tree and inode the records replay to.

#include "IndTreeWorld.h"

namespace {

// Adds to the tree fixture a file whose metanode is another node, for the tests of queued and
// shipped changes. The other tests use newFile directly and log their own updates.
class DataUpdate : public IndTree {
 protected:
  // A level-2 file on a node of a cluster that is not its metanode; the
  // metanode answers each request with 0.
  void newFileNotMetanode() {
    cfgValues.clusterType = CLUSTER_LC;
    newFile(2);
    f_->mnodeLk.effToken = lmNL;
    f_->mnodeLk.status = lkValid;
    // A failed ASSERT leaves only this helper, not the test that called it, so callers wrap the
    // call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(f_->mnodeStatusIs(NOT_MN));
    metanode->answer = E_OK;
  }
};

// The kinds show how records are grouped: a group of two is begin and end, and a longer one has
// continue records between them.
std::vector<CompoundLogRecordKind> kindsOf(const std::vector<Rec>& recs) {
  std::vector<CompoundLogRecordKind> k;
  for (const Rec& r : recs) k.push_back(r.kind);
  return k;
}
// The assignment through the base class sets only the address part, so the subblock count is set
// on its own. It is stored in 8 bits; the default of 0 serves for a DITTO, which has no block of
// its own.
fsDiskAddr fs(const RepDiskAddr& a, int subblocks = 0) {
  fsDiskAddr f;
  static_cast<RepDiskAddr&>(f) = a;
  f.nSubblocks = uint8_t(subblocks);
  return f;
}

TEST_F(DataUpdate, OneUpdateLogsItsPointerAndTheSizeAsOneGroup) {
  const struct {
    const char* what;
    int level;
    int64_t block;
    bool sameValue;
    int status;
    std::vector<LogRecordType> types;  // after those that make the leaf
  } rows[] = {
      {"a pointer in the inode", 1, 3, false, InodeUserFile, {32, 43}},
      {"a pointer in a leaf", 2, 0, false, InodeUserFile, {40, 43}},
      {"a pointer set to its value", 1, 3, true, InodeUserFile, {}},
      {"a deleted inode", 1, 3, false, InodeDeleted, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    newFile(r.level);
    FileMetadata& m = md();
    // At level 2 the block is entry 2 of the second leaf, which is why the record is expected to
    // carry index 1 and pointer number 2.
    const int64_t b = r.level == 1 ? r.block : int64_t(B()) + 2;
    // Keeps b below the last block, so that the special handling of a file's last block does not
    // enter here.
    m.lastDataBlock = b + 5;
    ASSERT_EQ(m.intendModifyIndirect(b, 0), E_OK);
    const size_t made = r.level == 1 ? 0 : 2;  // the leaf's 39 and the inode's 34
    // The pointer and the count are set by hand, which logs nothing. The update then finds its
    // value already there and must leave the count at 1.
    if (r.sameValue) {
      setPointer(m.pseudoIbdP, int(b), dataAt(b));
      m.inode.nFullBlocks = 1;
    }
    // For a deleted inode the pointer and the count still change in memory; only the records are
    // left out.
    m.inode.setStatus(r.status);
    // Read after the setup, since making the leaf may already have raised the version. The
    // versions expected below are counted from here.
    const uint64_t v0 = m.inode.objectVersion;
    ASSERT_EQ(m.updateDataBlockDiskAddr(b, nullptr, dataAt(b), 0, nullptr), E_OK);
    indBlockDesc* leaf = nullptr;
    ASSERT_EQ(m.accessIndirectBlock(b, FileMetadata::AIB_VALID, &leaf), E_OK);
    // Turns the file's block number into an entry of the leaf: for the second leaf, B() + 2 less
    // one leaf's worth of blocks is 2. The descriptor has to be released once it has been read.
    EXPECT_EQ(pointer(leaf, int(b - leaf->getIndex() * m.dataBlocksPerIndirectBlock)),
              static_cast<const RepDiskAddr&>(dataAt(b)));
    m.releaseIndirectBlock(leaf);
    EXPECT_EQ(m.inode.nFullBlocks, 1);
    const std::vector<Rec> all = records();
    ASSERT_GE(all.size(), made);
    const std::vector<Rec> recs(all.begin() + long(made), all.end());
    ASSERT_EQ(typesOf(recs), r.types);
    if (recs.empty()) continue;
    EXPECT_EQ(kindsOf(recs), (std::vector<CompoundLogRecordKind>{beginCompound, endCompound}));
    const Rec& p = recs[0];
    EXPECT_EQ(p.addr, static_cast<const RepDiskAddr&>(dataAt(b)));
    // A pointer held in the inode changes the inode, so it takes version v0 + 1 and the size
    // record v0 + 2. A pointer in a leaf takes no inode version, and the size record is then v0 +
    // 1.
    if (r.level == 1) {
      EXPECT_EQ(p.ptrnum, uint32_t(b));
      EXPECT_EQ(p.version, int64_t(v0 + 1));
      EXPECT_EQ(recs[1].version, int64_t(v0 + 2));
    } else {
      EXPECT_EQ(p.level, 1);
      EXPECT_EQ(p.index, 1);
      EXPECT_EQ(p.ptrnum, 2u);
      EXPECT_EQ(recs[1].version, int64_t(v0 + 1));
    }
    EXPECT_EQ(recs[1].nFull, 1);
  }
}

TEST_F(DataUpdate, OnlyFullBlocksOfTheLiveFileSystemAreCounted) {
  const struct {
    const char* what;
    uint32_t snap;
    int subblocksPerBlock;
    fsDiskAddr was;
    fsDiskAddr now;
    int64_t before;
    int64_t after;
  } rows[] = {
      {"a full block allocated", 0, 1, fsDiskAddr{}, dataAt(3), 4, 5},
      {"a full block freed", 0, 1, dataAt(3), fsDiskAddr{}, 4, 3},
      {"a full block replaced", 0, 1, dataAt(3), dataAt(4), 4, 4},
      {"a fragment of the last block", 0, 4, fsDiskAddr{}, dataAt(3, 2), 4, 4},
      {"a DITTO", 0, 1, fsDiskAddr{}, fs(ditto()), 4, 4},
      {"a snapshot file", 3, 1, fs(ditto()), dataAt(3), 4, 4},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    newFile(1, r.snap);
    FileMetadata& m = md();
    m.subblocksPerFileBlock = r.subblocksPerBlock;
    // Block 3 is made the last one, the place where a fragment may lie. With 4 subblocks to a
    // block, a fragment of 2 leaves the count at 4.
    m.lastDataBlock = 3;
    setPointer(m.pseudoIbdP, 3, r.was);
    m.inode.nFullBlocks = r.before;
    fsDiskAddr was = r.was;
    // An allocated old address gets the subblock count of a full block, so that losing it lowers
    // the count: 4 becomes 3 when it is freed and stays 4 when another full block replaces it.
    if (was.isALLOC()) was.nSubblocks = uint8_t(r.subblocksPerBlock);
    ASSERT_EQ(m.updateDataBlockDiskAddr(3, &was, r.now, 0, nullptr), E_OK);
    EXPECT_EQ(m.inode.nFullBlocks, r.after);
    const std::vector<Rec> recs = records();
    // The size record is logged for a snapshot file too.
    ASSERT_EQ(typesOf(recs), (std::vector<LogRecordType>{32, 43}));
    EXPECT_EQ(recs[1].nFull, r.after);
  }
}

TEST_F(DataUpdate, FreeingTheLastBlockLogsTheSizeAtItsStart) {
  newFile(1);
  FileMetadata& m = md();
  m.dataBytesPerFileBlock = 4096;
  m.lastDataBlock = 7;
  // The size is 28772, so block 7 holds the last 100 bytes. Freeing block 6 logs 28772, while
  // freeing block 7 logs its start, 28672.
  m.inode.fileSize = 7 * 4096 + 100;
  setPointer(m.pseudoIbdP, 6, dataAt(6));
  setPointer(m.pseudoIbdP, 7, dataAt(7));
  // Matches the two pointers set by hand, so that the two frees bring the count to exactly 0.
  m.inode.nFullBlocks = 2;
  ASSERT_EQ(m.updateDataBlockDiskAddr(6, nullptr, fsDiskAddr{}, 0, nullptr), E_OK);
  ASSERT_EQ(m.updateDataBlockDiskAddr(7, nullptr, fsDiskAddr{}, 0, nullptr), E_OK);
  EXPECT_EQ(m.inode.fileSize, 7 * 4096 + 100) << "the cached size stays";
  EXPECT_EQ(m.inode.nFullBlocks, 0);
  const std::vector<Rec> recs = records();
  ASSERT_EQ(typesOf(recs), (std::vector<LogRecordType>{32, 43, 32, 43}));
  EXPECT_EQ(recs[1].size, 7 * 4096 + 100) << "another block: the file's size";
  EXPECT_EQ(recs[3].size, 7 * 4096);
}

TEST_F(DataUpdate, ANodeThatIsNotTheMetanodeQueuesTheChangeUnlogged) {
  ASSERT_NO_FATAL_FAILURE(newFileNotMetanode());
  FileMetadata& m = md();
  const int64_t b = 2 * int64_t(B()) + 1;
  // One change more than a batch holds, all to the same block. The queue does not merge them: each
  // keeps its own entry, and the last one opens a second batch.
  for (int i = 0; i < IndirectUpdatesPerBatch + 1; i++)
    ASSERT_EQ(m.updateDataBlockDiskAddr(b, nullptr, dataAt(i), 0, nullptr), E_OK) << i;
  EXPECT_EQ(metanode->asked, 1) << "the leaf stays cached";
  indBlockDesc* leaf = nullptr;
  ASSERT_EQ(m.getIndirectDescriptor(1, 2, 0, &leaf, nullptr), E_OK);
  // The cached leaf shows the last change at once, though the metanode has not been told of any.
  EXPECT_EQ(pointer(leaf, 1), static_cast<const RepDiskAddr&>(dataAt(IndirectUpdatesPerBatch)));
  m.releaseIndirectBlock(leaf);
  // In order, in a second batch once the first is full.
  ASSERT_NE(m.indirectUpdateChainP, nullptr);
  IndirectUpdateBatch* second = m.indirectUpdateChainP->next;
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(m.indirectUpdateChainP->nEntries, IndirectUpdatesPerBatch);
  ASSERT_EQ(second->nEntries, 1);
  EXPECT_EQ(m.indirectUpdateChainP->entries[0].blockNum, b);
  EXPECT_EQ(static_cast<RepDiskAddr&>(m.indirectUpdateChainP->entries[0].newDiskAddr),
            static_cast<const RepDiskAddr&>(dataAt(0)));
  // State 0 marks a change not yet sent. The full-block count is 1 because only the first change
  // filled an empty pointer; the later ones replaced a block with a block.
  EXPECT_EQ(second->entries[0].state, 0);
  EXPECT_EQ(m.inode.nFullBlocks, 1);
  EXPECT_TRUE(records().empty());
}

// The metanode's side of a batch, as the metanode service would carry it:
// what it was sent and what it answers.
struct FakeShipping {
  int calls = 0;
  std::vector<IndirectUpdate> sent;
  MnodeAddrsRequest req{};
  MnodeMergeReply reply{};
  Errno answer = E_OK;
};
FakeShipping ship;
Errno fakeUpdateAddrs(OpenFile*, NodeAddr, const MnodeAddrsRequest& req, const IndirectUpdate* entries, int n,
                      MnodeMergeReply* reply) {
  ship.calls++;
  ship.req = req;
  // Copies the entries, because the queue they come from may be gone by the time the test compares
  // them. With n of 0 the copy is empty, which is how a message without records shows.
  ship.sent.assign(entries, entries + n);
  // A failing call leaves the caller's reply untouched, so the flush versions count only after a
  // successful answer.
  if (ship.answer == E_OK) *reply = ship.reply;
  return ship.answer;
}

// Three queued changes (one block twice) go to the metanode in queue
// order. The metanode's flush versions decide what stays: entries it
// merged before a flush stay sent (shipped again only when asked for sent
// entries), those that a flush covered go, and a batch it fails stays
// dirty and ends the shipping with its error.
TEST_F(DataUpdate, ShippingSendsTheQueueInOrderAndKeepsWhatTheMetanodeHasNotMadeDurable) {
  const struct {
    const char* what;
    Errno answer;
    uint64_t flushesAfter;  // the metanode's flushes between merge and answer
    int leftState;          // -1: nothing queued afterwards
  } rows[] = {
      {"merged and flushed", E_OK, 1, -1},
      {"merged, not flushed", E_OK, 0, 1},
      {"failed", E_IO, 0, 0},
  };
  const auto saved = metanodeUpdateAddrs;
  metanodeUpdateAddrs = fakeUpdateAddrs;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    dropFile();
    ASSERT_NO_FATAL_FAILURE(newFileNotMetanode());
    FileMetadata& m = md();
    m.dataBytesPerFileBlock = 4096;  // the byte range's blocks
    const int64_t b = 2 * int64_t(B()) + 1;
    // Block b comes twice with different addresses, so order matters: the metanode has to see
    // address 0 before address 2 to end with the newer one.
    const int64_t blocks[] = {b, b + 1, b};
    for (int i = 0; i < 3; i++)
      ASSERT_EQ(m.updateDataBlockDiskAddr(blocks[i], nullptr, dataAt(i), 0, nullptr), E_OK) << i;
    ship = FakeShipping{};
    ship.answer = r.answer;
    // The versions start 7 above this node's own, so the metanode's numbers differ from the local
    // one. If before and after are equal, no flush followed the merge and the entries stay; if
    // after is one higher, a flush covered them and they go.
    ship.reply = {.synchedFileSize = 4096, .flushVersionBefore = m.flushVersion + 7,
                  .flushVersionAfter = m.flushVersion + 7 + r.flushesAfter};
    EXPECT_EQ(m.mnUpdateSomeDataBlockDiskAddrs(0, INT64_MAX, 0), r.answer);
    ASSERT_EQ(ship.calls, 1);
    ASSERT_EQ(ship.sent.size(), 3u);
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(ship.sent[size_t(i)].blockNum, blocks[i]) << i;
      EXPECT_EQ(static_cast<RepDiskAddr&>(ship.sent[size_t(i)].newDiskAddr),
                static_cast<const RepDiskAddr&>(dataAt(i)))
          << i;
    }
    if (r.leftState < 0) {
      EXPECT_EQ(m.indirectUpdateChainP, nullptr);
      EXPECT_EQ(m.dirtyIndirectUpdates, 0);
      continue;
    }
    ASSERT_NE(m.indirectUpdateChainP, nullptr);
    ASSERT_EQ(m.indirectUpdateChainP->nEntries, 3);
    for (int i = 0; i < 3; i++) EXPECT_EQ(m.indirectUpdateChainP->entries[i].state, r.leftState) << i;
    // The counter covers only unsent entries: all 3 after a failure, and 0 once they are sent,
    // although they are still in the queue.
    EXPECT_EQ(m.dirtyIndirectUpdates, r.leftState == 0 ? 3 : 0);
    if (r.leftState != 1) continue;
    // Sent entries go again only when asked for; then in a message of no
    // records, which makes the metanode flush.
    EXPECT_EQ(m.mnUpdateSomeDataBlockDiskAddrs(0, INT64_MAX, 0), E_OK);
    // Nothing is dirty and sent entries were not asked for, so no second message goes out.
    EXPECT_EQ(ship.calls, 1);
    // The reply now reports a flush later than the merge, which is what lets the sent entries be
    // dropped by the next call.
    ship.reply.flushVersionAfter++;
    EXPECT_EQ(m.mnUpdateSomeDataBlockDiskAddrs(0, INT64_MAX, ShipSentInRange), E_OK);
    EXPECT_EQ(ship.calls, 2);
    EXPECT_TRUE(ship.sent.empty());
    EXPECT_EQ(ship.req.flags, ShipSentInRange);
    EXPECT_EQ(m.indirectUpdateChainP, nullptr) << "the flush covered them";
  }
  // The hook is shared by the whole process, so the real function goes back in for whatever runs
  // next.
  metanodeUpdateAddrs = saved;
}

TEST_F(DataUpdate, WithoutWaitingOnlyACachedLeafIsUpdated) {
  newFile(2);
  FileMetadata& m = md();
  const int64_t b = int64_t(B()) + 1;
  // With UDA_NOWAIT a leaf that is not in the cache gives E_NOENT, and neither the cache nor the
  // count changes. The plain update after it brings the leaf in, so the same flag then succeeds.
  EXPECT_EQ(m.updateDataBlockDiskAddr(b, nullptr, dataAt(1), FileMetadata::UDA_NOWAIT, nullptr), E_NOENT)
      << "the leaf is not looked for";
  EXPECT_EQ(cached(1, 1), nullptr);
  EXPECT_EQ(m.inode.nFullBlocks, 0);
  ASSERT_EQ(m.updateDataBlockDiskAddr(b, nullptr, dataAt(1), 0, nullptr), E_OK);
  ASSERT_EQ(m.updateDataBlockDiskAddr(b, nullptr, dataAt(2), FileMetadata::UDA_NOWAIT, nullptr), E_OK)
      << "a cached leaf";
  EXPECT_EQ(m.inode.nFullBlocks, 1);
  std::vector<Rec> recs = records();
  // Guards the erase below, which steps four back from the end. What comes before those four
  // belongs to making the leaf; the four are a pointer and a size record for each of the two
  // successful updates.
  ASSERT_GE(recs.size(), 4u);
  recs.erase(recs.begin(), recs.end() - 4);
  EXPECT_EQ(typesOf(recs), (std::vector<LogRecordType>{40, 43, 40, 43}));
}

// The metanode's leaf handed over as this node takes the metanode role:
// it lies on disk at becomeLeaf.
RepDiskAddr becomeLeaf;
// Runs as the hook in the middle of the leaf access. Changing the cluster type makes this node the
// metanode from here on, and the leaf gets a disk address because the log record has to name its
// block. The answer it was given is passed on unchanged.
Errno becomeMetanode(OpenFile*, indBlockDesc* leaf, Errno answer) {
  cfgValues.clusterType = CLUSTER_SINGLE;
  leaf->assignedIndDA = fs(becomeLeaf, 1);
  return answer;
}

// The role changes between the start of the access and the change of the pointer. The update
// therefore has to go by the role it holds after the access; going by the earlier one, it would
// queue the change and log nothing.
TEST_F(DataUpdate, BecomingTheMetanodeDuringTheAccessLogsTheUpdate) {
  ASSERT_NO_FATAL_FAILURE(newFileNotMetanode());
  FileMetadata& m = md();
  becomeLeaf = at(1, 2000);
  FileMetadata::metanodeTreeCalls.applyLocalUnsentUpdates = becomeMetanode;
  const int64_t b = 2 * int64_t(B()) + 1;
  ASSERT_EQ(m.updateDataBlockDiskAddr(b, nullptr, dataAt(1), 0, nullptr), E_OK);
  EXPECT_EQ(metanode->asked, 1);
  EXPECT_EQ(m.indirectUpdateChainP, nullptr) << "nothing queued";
  const std::vector<Rec> recs = records();
  ASSERT_EQ(typesOf(recs), (std::vector<LogRecordType>{40, 43}));
  // The record names the block the hook assigned, with index 2 and pointer number 1, from block 2
  // * B() + 1.
  EXPECT_EQ(recs[0].block, becomeLeaf);
  EXPECT_EQ(recs[0].index, 2);
  EXPECT_EQ(recs[0].ptrnum, 1u);
}

TEST_F(DataUpdate, ABatchStopsAtTheNextLeaf) {
  newFile(2);
  FileMetadata& m = md();
  const int64_t L1 = B();
  // Both leaves are made beforehand, so the records for making them come before those of the
  // batches and are cut off below.
  ASSERT_EQ(m.intendModifyIndirect(0, 0), E_OK);
  ASSERT_EQ(m.intendModifyIndirect(L1, 0), E_OK);
  // Block 3 already has the value the batch brings for it. It is passed over: the first record
  // lists only blocks 1 and 2, yet next still moves beyond it.
  ASSERT_EQ(m.updateDataBlockDiskAddr(3, nullptr, dataAt(3), 0, nullptr), E_OK);
  std::vector<IndirectUpdate> u(5);
  const int64_t blocks[] = {1, 2, 3, L1 + 1, L1 + 4};
  for (int i = 0; i < 5; i++) {
    u[size_t(i)].blockNum = blocks[i];
    u[size_t(i)].newDiskAddr = dataAt(blocks[i]);
  }
  std::vector<IndirectUpdate*> ptrs;
  // The pointers refer into u, which must not grow or be reallocated while they are in use.
  for (IndirectUpdate& e : u) ptrs.push_back(&e);
  int next = 0;
  // The call starts at next and takes updates up to and including index 4, but stops where the
  // leaf changes. It sets next to the first update not handled, here 3, so the caller repeats the
  // call until next is past the last index.
  ASSERT_EQ(m.updateDataBlockDiskAddrBatch(ptrs.data(), &next, 4), E_OK);
  EXPECT_EQ(next, 3) << "the first update of the second leaf";
  ASSERT_EQ(m.updateDataBlockDiskAddrBatch(ptrs.data(), &next, 4), E_OK);
  EXPECT_EQ(next, 5);
  next = 0;
  ASSERT_EQ(m.updateDataBlockDiskAddrBatch(ptrs.data(), &next, 2), E_OK);
  EXPECT_EQ(next, 3) << "nothing changed, nothing logged";
  // One from the single update of block 3 and two from each batch that changed something.
  EXPECT_EQ(m.inode.nFullBlocks, 5);
  std::vector<Rec> recs = records();
  recs.erase(recs.begin(), recs.end() - 4);
  ASSERT_EQ(typesOf(recs), (std::vector<LogRecordType>{49, 43, 49, 43}));
  EXPECT_EQ(kindsOf(recs),
            (std::vector<CompoundLogRecordKind>{beginCompound, endCompound, beginCompound, endCompound}));
  const struct {
    int64_t index;
    std::vector<std::pair<uint32_t, int64_t>> entries;  // ptrnum, block
  } want[] = {{0, {{1, 1}, {2, 2}}}, {1, {{1, L1 + 1}, {4, L1 + 4}}}};
  for (int k = 0; k < 2; k++) {
    // Each batch logged a pointer record followed by a size record, so the pointer records are at
    // 0 and 2.
    const Rec& r = recs[size_t(2 * k)];
    EXPECT_EQ(r.index, want[k].index);
    EXPECT_EQ(r.level, 1);
    ASSERT_EQ(r.count, int16_t(want[k].entries.size()));
    size_t at = 0;
    for (const auto& [ptrnum, block] : want[k].entries) {
      uint32_t p = 0;
      ASSERT_LE(at + 4, r.entries.size());
      // Entries are packed without padding: a 4-byte pointer number in this machine's order, then
      // 2 + WIDEDASIZE bytes of address. The number is copied out because it need not be aligned.
      memcpy(&p, r.entries.data() + at, 4);
      EXPECT_EQ(p, ptrnum);
      RepDiskAddr a;
      const int n = 2 + WIDEDASIZE;
      ASSERT_EQ(a.importDA(r.entries.data() + at + 4, n, WIDEDASIZE, false), E_OK);
      EXPECT_EQ(a, static_cast<const RepDiskAddr&>(dataAt(block)));
      at += size_t(4 + n);
    }
    // The entries fill the record's data exactly, with nothing left over.
    EXPECT_EQ(at, r.entries.size());
  }
}

TEST_F(DataUpdate, ADoubleUpdateInsideOneFileFreesWhatNeitherPointerKeeps) {
  const struct {
    const char* what;
    fsDiskAddr new2, new5;
    std::vector<RepDiskAddr> freed;
  } rows[] = {
      {"a block moved from 2 onto 5", fsDiskAddr{}, dataAt(2), {dataAt(5)}},
      {"two blocks swapped", dataAt(5), dataAt(2), {}},
      {"both replaced", dataAt(20), fsDiskAddr{}, {dataAt(2), dataAt(5)}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    newFile(1);
    FileMetadata& m = md();
    m.lastDataBlock = 9;
    setPointer(m.pseudoIbdP, 2, dataAt(2));
    setPointer(m.pseudoIbdP, 5, dataAt(5));
    m.inode.nFullBlocks = 2;
    // Drops what the setup or an earlier row freed, so that the list holds only this update's
    // blocks.
    fake->freed.clear();
    int64_t lsn = 0;
    // Each side gives its expected old address and its new one. An old address is freed only if
    // neither new pointer holds it: after moving 2 onto 5, the old block of 5 goes, while a swap
    // frees nothing.
    ASSERT_EQ(FileMetadata::doubleUpdateDiskAddr(f_, 2, dataAt(2), r.new2, f_, 5, dataAt(5), r.new5, &lsn), E_OK);
    EXPECT_GT(lsn, 0);
    EXPECT_EQ(pointer(m.pseudoIbdP, 2), static_cast<const RepDiskAddr&>(r.new2));
    EXPECT_EQ(pointer(m.pseudoIbdP, 5), static_cast<const RepDiskAddr&>(r.new5));
    EXPECT_EQ(m.inode.nFullBlocks, int64_t(r.new2.isALLOC()) + int64_t(r.new5.isALLOC()));
    // Copying to the base type drops the subblock counts, so only the addresses and their order
    // are compared.
    std::vector<RepDiskAddr> freed;
    for (const fsDiskAddr& a : fake->freed) freed.push_back(a);
    EXPECT_EQ(freed, r.freed);
    const std::vector<Rec> recs = records();
    ASSERT_EQ(typesOf(recs), (std::vector<LogRecordType>{32, 32, 43}));
    EXPECT_EQ(kindsOf(recs),
              (std::vector<CompoundLogRecordKind>{beginCompound, continueCompound, endCompound}));
    EXPECT_EQ(recs[0].ptrnum, 2u);
    EXPECT_EQ(recs[1].ptrnum, 5u);
    // Both pointers lie in one inode, so one size record closes the group and takes the version
    // right after the second pointer's.
    EXPECT_EQ(recs[2].version, recs[1].version + 1);
  }
}

TEST_F(DataUpdate, ADoubleUpdateIntoASnapshotFileEndsWithTheLiveFilesPointer) {
  newFile(1);
  OpenFile* snap = makeFile(1, 3, 1, Ino, InodeSector + 1);
  FileMetadata& live = md();
  live.lastDataBlock = snap->metadata.lastDataBlock = 9;
  setPointer(live.pseudoIbdP, 4, dataAt(4));
  live.inode.nFullBlocks = 1;
  snap->metadata.inode.nFullBlocks = 0;
  fake->freed.clear();
  int64_t lsn = 0;
  // The snapshot's DITTO becomes the live file's old block and the live file gets a new one. The
  // snapshot side is passed first, so the group ends with the live file's pointer. Unlike a double
  // update inside one file, no size record follows.
  ASSERT_EQ(FileMetadata::doubleUpdateDiskAddr(snap, 4, fs(ditto()), dataAt(4), f_, 4, dataAt(4), dataAt(40),
                                               &lsn),
            E_OK);
  EXPECT_EQ(pointer(snap->metadata.pseudoIbdP, 4), static_cast<const RepDiskAddr&>(dataAt(4)));
  EXPECT_EQ(pointer(live.pseudoIbdP, 4), static_cast<const RepDiskAddr&>(dataAt(40)));
  // The snapshot's count stays 0 although it gained a block, and the live file's stays 1 because
  // one full block replaced another.
  EXPECT_EQ(snap->metadata.inode.nFullBlocks, 0);
  EXPECT_EQ(live.inode.nFullBlocks, 1);
  EXPECT_TRUE(fake->freed.empty()) << "the block moved between the files";
  const std::vector<Rec> recs = records(&snap);
  ASSERT_EQ(typesOf(recs), (std::vector<LogRecordType>{32, 32}));
  EXPECT_EQ(kindsOf(recs), (std::vector<CompoundLogRecordKind>{beginCompound, endCompound}));
}

TEST_F(DataUpdate, TheRecordsReplayToTheCachedTreeAndSizes) {
  for (const int level : {1, 2}) {
    SCOPED_TRACE(level);
    newFile(level);
    FileMetadata& m = md();
    m.dataBytesPerFileBlock = 4096;
    m.subblocksPerFileBlock = 4;
    m.inode.fileSize = 100 * 4096;
    // Puts the inode on disk before any update, so that the later changes found there after the
    // replay come from the log.
    storeInode();
    const int64_t base = level == 1 ? 0 : B();
    m.lastDataBlock = base + 9;
    for (int64_t b : {base + 1, base + 2, base + 5})
      ASSERT_EQ(m.updateDataBlockDiskAddr(b, nullptr, dataAt(b, 4), 0, nullptr), E_OK) << b;
    // The last block gets 3 of its 4 subblocks. It does not count as full, but its size has to
    // come back as lastBlockSubblocks.
    ASSERT_EQ(m.updateDataBlockDiskAddr(base + 9, nullptr, dataAt(9, 3), 0, nullptr), E_OK);
    ASSERT_EQ(m.updateDataBlockDiskAddr(base + 2, nullptr, fsDiskAddr{}, 0, nullptr), E_OK);
    if (level == 2) {
      std::vector<IndirectUpdate> u(2);
      u[0].blockNum = base + 3;
      u[0].newDiskAddr = dataAt(3, 4);
      u[1].blockNum = base + 5;
      u[1].newDiskAddr = dataAt(50, 4);
      IndirectUpdate* ptrs[] = {&u[0], &u[1]};
      int next = 0;
      ASSERT_EQ(m.updateDataBlockDiskAddrBatch(ptrs, &next, 1), E_OK);
      EXPECT_EQ(next, 2);
    }
    int64_t lsn = 0;
    ASSERT_EQ(FileMetadata::doubleUpdateDiskAddr(f_, base + 1, dataAt(base + 1, 4), fsDiskAddr{}, f_, base + 6,
                                                 fsDiskAddr{}, dataAt(base + 1, 4), &lsn),
              E_OK);
    indBlockDesc* leaf = level == 1 ? m.pseudoIbdP : cached(1, 1);
    ASSERT_NE(leaf, nullptr);
    // The address, the pointers and the header are copied before the replay; the checks after it
    // compare these copies with the disk, not with cached objects.
    const RepDiskAddr leafAddr = leaf->assignedIndDA;
    const std::string leafPtrs(ptrs(leaf), size_t(level == 1 ? A() : B()) * WIDEDASIZE);
    const CachedInodeHeader h = m.inode;
    // Three full blocks less the freed one make 2. At level 2 the batch adds block base + 3 and
    // replaces base + 5, which makes 3. The double update only moves a block, and the last block
    // is a fragment.
    EXPECT_EQ(h.nFullBlocks, level == 1 ? 2 : 3);
    EXPECT_EQ(h.lastBlockSubblocks, 3);
    replay();
    // An ASSERT that fails inside replay() returns only from there, so the test stops here instead
    // of reading a disk that was not replayed.
    if (HasFatalFailure()) return;
    const std::string ino = read(at(1, InodeSector), 1);
    const auto* d = reinterpret_cast<const InodeHeaderRec*>(ino.data());
    EXPECT_EQ(d->objectVersion.get(), h.objectVersion);
    EXPECT_EQ(int64_t(d->fileSize.get()), h.fileSize);
    EXPECT_EQ(int64_t(d->nFullBlocks.get()), h.nFullBlocks);
    EXPECT_EQ(d->lastBlockSubblocks, h.lastBlockSubblocks);
    // Level 1 pointers are in the inode's variable part, level 2 pointers in the leaf block behind
    // its header. Both are cut to the length of the copy, as the rest of a block is not compared.
    const std::string stored = level == 1 ? std::string(Inode::getVar(ino.data(), WIDEDASIZE), leafPtrs.size())
                                          : read(leafAddr, IndSectors).substr(IndirectBlockHeaderLen, leafPtrs.size());
    EXPECT_TRUE(stored == leafPtrs);
  }
}

}  // namespace
