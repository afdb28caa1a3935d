// Entry changes through the whole update transaction on directories of the
// in-process layer with its log: room or the entry found, log room
// reserved, the block locked, the updates begun, the record, the apply, the
// end. The strongest check is the log's own: the node fails before any
// block is written, its log is replayed by the routines the start-up
// registers, and each block on disk then holds exactly the names the live
// block held, its checks passing. Around it: the merge of two areas of one
// block, the delete of a block on unnamed space and of a name a split
// moved, "..", the spare buffer, and an apply that cannot reach its block.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "bufmgr/Buffer.h"
#include "bufmgr/PageAllocator.h"
#include "dir/DirGrow.h"
#include "dir/DirReplay.h"
#include "dir/DirUpdate.h"
#include "inode/LLOpenFile.h"
#include "log/InodeRecoveryList.h"
#include "log/LogRecovery.h"
#include "log/UpdateLogger.h"
#include "openfile/GlobalFS.h"
#include "tests/dir/DirWorld.h"
#include "tests/support/SyncFixture.h"

namespace {

constexpr uint32_t FileMode = 0x8000;
constexpr uint32_t DirMode = 0x4000;

class DirUpdate : public DirWorld {
 protected:
  static void SetUpTestSuite() {
    DirWorld::SetUpTestSuite();
    static bool once = false;
    if (once) return;
    once = true;
    // The test world registers 17 and 19 without routines; the daemon's
    // registration takes their place.
    for (LogRecordType t : {LogRecordType(17), LogRecordType(19)}) {
      free(LogConfig::typeDesc[t].fmtP);
      LogConfig::typeDesc[t].fmtP = nullptr;
    }
    ASSERT_EQ(InitDir(), E_OK);
  }

  void SetUp() override {
    DirWorld::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    // Replay reads the directory's blocks as the descriptor describes
    // them: its atomic sector.
    sg_->sgDesc.metadataAtomicSectorSize = BwSector;
  }

  DirInodeNum word(uint32_t ino, uint32_t mode = FileMode) const { return DirInodeNum(ino, mode, layout_.entryType); }

  void reserveInsert(const std::string& name) {
    ASSERT_EQ(sg_->lfP->reserve(dirInsertLogType(sg_->sgDesc), dirNameLogBytes(name.c_str()), 1), E_OK);
  }
  void reserveDelete() { ASSERT_EQ(sg_->lfP->reserve(LogDirDelete, 0, 1), E_OK); }

  // Room for name found (the block let go), as a create finds it; dud
  // keeps name's characters.
  void prepInsert(FSOperation& op, const std::string& name, DirUpdateDesc* dud) {
    const uint32_t fold = foldName(name.c_str());
    int64_t b = -1;
    LockModeEnum mode = lmNL;
    ASSERT_EQ(accessHashBucket(op, fold, &b, &mode), E_OK);
    ASSERT_EQ(prepInsertDir(op, name.c_str(), fold, b, dud, &mode, 1), E_OK) << name;
  }
  void prepDelete(FSOperation& op, const std::string& name, DirUpdateDesc* dud) {
    const uint32_t fold = foldName(name.c_str());
    int64_t b = -1;
    LockModeEnum mode = lmNL;
    ASSERT_EQ(accessHashBucket(op, fold, &b, &mode), E_OK);
    FileUID out;
    ASSERT_EQ(prepDeleteDir(op, name.c_str(), fold, b, dud, &out, &mode, 1), E_OK) << name;
  }

  // name (inode ino, generation gen) through the transaction up to its
  // record: room, log room, the block locked, the updates begun (the
  // directory's inode with dirInodeToo), the record.
  void loggedInsert(FSOperation& op, const std::string& name, uint32_t ino, uint32_t gen, unsigned dirInodeToo,
                    DirUpdateDesc* dud, int64_t* lsn) {
    ASSERT_NO_FATAL_FAILURE(prepInsert(op, name, dud));
    ASSERT_NO_FATAL_FAILURE(reserveInsert(name));
    ASSERT_EQ(dud->lockBufDesc(op), E_OK);
    ASSERT_EQ(dud->beginUpdates(nullptr, dirInodeToo, nullptr), E_OK);
    ASSERT_EQ(logInsertDir(op, dud, word(ino), gen, singleRecord, lsn, nullptr), E_OK);
  }
  // ... and the apply and the end.
  void insertTx(FSOperation& op, const std::string& name, uint32_t ino, uint32_t gen) {
    DirUpdateDesc dud;
    int64_t lsn = 0;
    ASSERT_NO_FATAL_FAILURE(loggedInsert(op, name, ino, gen, 1, &dud, &lsn));
    ASSERT_EQ(applyInsertDir(op, &dud, nullptr, 0), E_OK);
    dud.endUpdates(lsn, lsn, nullptr, 1);
    op.releaseBuffer(dud.blockNum, 0, lmNL);
  }
  void deleteTx(FSOperation& op, const std::string& name, unsigned* empty = nullptr) {
    DirUpdateDesc dud;
    ASSERT_NO_FATAL_FAILURE(prepDelete(op, name, &dud));
    ASSERT_NO_FATAL_FAILURE(reserveDelete());
    ASSERT_EQ(dud.lockBufDesc(op), E_OK);
    ASSERT_EQ(dud.beginUpdates(nullptr, 1, nullptr), E_OK);
    int64_t lsn = 0;
    ASSERT_EQ(logDeleteDir(op, &dud, singleRecord, &lsn), E_OK);
    unsigned e = 0;
    ASSERT_EQ(applyDeleteDir(op, &dud, &e, nullptr, 0), E_OK);
    if (empty != nullptr) *empty = e;
    dud.endUpdates(lsn, lsn, nullptr, 1);
    op.releaseBuffer(dud.blockNum, 0, lmNL);
  }

  // The names of a directory block's bytes, and its check.
  std::map<std::string, FileUID> namesOf(const std::string& bytes, int64_t b, int* check) {
    std::string copy = bytes;
    Direct d;
    EXPECT_EQ(d.dinitContig(&layout_, sg_, FileUID{0, 1, 1}, b, copy.data(), int(copy.size()), 1), E_OK);
    *check = d.check();
    std::map<std::string, FileUID> names;
    int cursor = 0;
    FileUID f;
    char name[MAX_DIR_NAME + 1];
    while (d.getEntry(&cursor, &f, name) == E_OK) names[name] = f;
    return names;
  }
  // Block b as the cache holds it.
  std::string cached(FSOperation& op, int64_t b) {
    Direct d;
    BufferDesc* bd = nullptr;
    EXPECT_EQ(accessDir(op, b, 0, &bd, &d, nullptr, 1), E_OK);
    if (bd == nullptr) return {};
    std::string s(d.data(), size_t(d.sizeBytes()));
    op.releaseBuffer(b, 0, lmNL);
    return s;
  }

  // The node fails: its log forced, none of the directory's blocks written
  // (their loggers and the inode's let go of the log without a done
  // record), the log closed; then the log is replayed onto the disks. The
  // live blocks, as the cache held them, are returned.
  std::map<int64_t, std::string> crashAndReplay(FSOperation& op, OpenFile* f) {
    std::map<int64_t, std::string> live;
    LogFile* lf = sg_->lfP;
    EXPECT_EQ(force(lf, lf->getLastLsn()), E_OK);
    for (int64_t b = 0; b <= f->metadata.lastDataBlock; b++) {
      live[b] = cached(op, b);
      if (op.acquireBuffer(b, lmXW, f, ACQ_THROUGH_FILE) != E_OK) continue;
      op.activeBuf->markClean();
      op.activeBuf->dataUpdate.cleanup(1);
      op.releaseBuffer(b, 0, lmNL);
    }
    f->metadata.inodeLoggerP->cleanup(1);
    closeLog(sg_);
    InodeRecoveryList list;
    EXPECT_EQ(replayFailedLog(sg_, rda_, &list), E_OK);
    return live;
  }
  // Each block on disk holds the names its live block held.
  void expectDiskAsLive(OpenFile* f, const std::map<int64_t, std::string>& live) {
    for (const auto& [b, bytes] : live) {
      SCOPED_TRACE("block " + std::to_string(b));
      int liveCheck = -1, diskCheck = -1;
      const auto want = namesOf(bytes, b, &liveCheck);
      const fsDiskAddr a = blockAddr(f, b);
      const auto got = namesOf(read(a, int(bytes.size()) / BwSector), b, &diskCheck);
      EXPECT_EQ(liveCheck, 0);
      EXPECT_EQ(diskCheck, 0);
      ASSERT_EQ(got.size(), want.size());
      for (const auto& [name, uid] : want) {
        auto it = got.find(name);
        ASSERT_NE(it, got.end()) << name;
        EXPECT_EQ(it->second.inodeNum, uid.inodeNum) << name;
        EXPECT_EQ(it->second.gen, uid.gen) << name;
      }
    }
  }
};

// Two areas of one block merge when they overlap or meet inside a sector;
// at a sector's boundary they stay two. Units of 16 bytes, 512-byte sectors.
TEST(DirAreas, MergeWhereTheyOverlapOrMeetInsideASector) {
  const struct {
    const char* what;
    uint16_t a;
    int aLen;
    uint16_t b;
    int bLen;
    bool merged;
    uint16_t start;
    int len;
  } rows[] = {
      {"overlapping", 5, 432, 6, 416, true, 5, 432},
      {"the second inside the first", 2, 64, 3, 16, true, 2, 64},
      {"meeting inside a sector, first below", 2, 48, 5, 32, true, 2, 80},
      {"meeting inside a sector, first above", 5, 32, 2, 48, true, 2, 80},
      {"meeting at a sector boundary", 28, 64, 32, 48, false, 0, 0},
      {"apart", 2, 16, 8, 16, false, 0, 0},
  };
  for (const auto& r : rows) {
    uint16_t start = 0;
    int16_t len = 0;
    EXPECT_EQ(mergeDirAreas(r.a, r.aLen, r.b, r.bLen, 16, 512, &start, &len), r.merged) << r.what;
    if (!r.merged) continue;
    EXPECT_EQ(start, r.start) << r.what;
    EXPECT_EQ(len, r.len) << r.what;
  }
}

// Inserts of odd and even name lengths, a delete, a rename within the
// block whose delete and insert lie side by side (one merged area for the
// insert), and ".." naming a new parent in place at level 0: the node fails
// before any block is written, and replay gives the live block.
TEST_F(DirUpdate, TransactionsReplayToTheLiveBlock) {
  OpenFile* f = makeDir(800, {{0}}, 0, {"a1", "a2", "a3"});
  FSOperation op;
  ASSERT_NO_FATAL_FAILURE(hold(op, f, lmXW));
  {
    // The rename of a3, the last entry before its sector's free rest: the
    // new name's room is that free rest, which a3's span takes in.
    const std::string from = "a3", to = "renamed-a3";
    DirUpdateDesc ins, del;
    ASSERT_NO_FATAL_FAILURE(prepInsert(op, to, &ins));
    ASSERT_NO_FATAL_FAILURE(prepDelete(op, from, &del));
    ASSERT_EQ(ins.blockNum, del.blockNum);
    ASSERT_GT(ins.start, del.start);
    ASSERT_NO_FATAL_FAILURE(reserveDelete());
    ASSERT_NO_FATAL_FAILURE(reserveInsert(to));
    ASSERT_EQ(del.lockBufDesc(op), E_OK);
    ASSERT_EQ(ins.lockBufDesc(op), E_OK);
    ASSERT_EQ(del.beginUpdates(nullptr, 1, nullptr), E_OK);
    int64_t first = 0, last = 0;
    ASSERT_EQ(logDeleteDir(op, &del, beginCompound, &first), E_OK);
    ASSERT_EQ(logInsertDir(op, &ins, word(1900), 7, endCompound, &last, &del), E_OK);
    EXPECT_EQ(ins.start, del.start) << "the insert's area takes in the delete's";
    EXPECT_EQ(ins.spanLen, del.spanLen);
    unsigned empty = 1;
    ASSERT_EQ(applyDeleteDir(op, &del, &empty, nullptr, 0), E_OK);
    EXPECT_EQ(empty, 0u);
    ASSERT_EQ(applyInsertDir(op, &ins, nullptr, 0), E_OK);
    del.endUpdates(first, last, nullptr, 1);
    op.releaseBuffer(del.blockNum, 0, lmNL);
  }
  ASSERT_NO_FATAL_FAILURE(insertTx(op, "odd", 1901, 8));
  ASSERT_NO_FATAL_FAILURE(insertTx(op, "even", 1902, 9));
  ASSERT_NO_FATAL_FAILURE(insertTx(op, std::string(MAX_DIR_NAME, 'L'), 1903, 10));
  ASSERT_NO_FATAL_FAILURE(deleteTx(op, "a2"));
  {
    DirUpdateDesc dd;
    ASSERT_EQ(prepChangeDotDot(op, FileUID{0, 2, 1}, &dd, 0), E_OK);
    EXPECT_EQ(dd.hashTreeLevel, 0);
    EXPECT_EQ(dd.start * layout_.alignUnit, layout_.firstEntryOffset()) << "\"..\" at its own start";
    ASSERT_NO_FATAL_FAILURE(reserveInsert(".."));
    ASSERT_EQ(dd.beginUpdates(nullptr, 1, nullptr), E_OK);
    int64_t lsn = 0;
    ASSERT_EQ(logReplaceDir(op, &dd, word(44, DirMode), 3, singleRecord, &lsn, nullptr), E_OK);
    ASSERT_EQ(applyReplaceDir(op, &dd, nullptr, 0), E_OK);
    dd.endUpdates(lsn, lsn, nullptr, 1);
    op.releaseBuffer(0, 0, lmNL);
  }
  FileUID out;
  ASSERT_EQ(lookup(op, "renamed-a3", &out), E_OK);
  EXPECT_EQ(out.inodeNum, 1900u);
  EXPECT_EQ(lookup(op, "a3", &out), E_NOENT);
  ASSERT_EQ(lookup(op, "..", &out), E_OK);
  EXPECT_EQ(out.inodeNum, 44u);
  const auto live = crashAndReplay(op, f);
  ASSERT_NO_FATAL_FAILURE(expectDiskAsLive(f, live));
  release(op);
}

// The delete of a name whose block lies on new space the directory does not
// name yet: the directory is flushed first (nothing held after), the entry
// found again, and the delete's record names the block the directory names.
// Replayed after a failure, the block is the live one.
TEST_F(DirUpdate, ADeleteOnUnnamedSpaceFlushesThenFindsTheNameAgain) {
  OpenFile* f = makeDir(840, {{0}}, 0, {"first"}, 2);
  // Replay changes the directory's inode too (the block's new address).
  storeInode(f);
  FSOperation op;
  ASSERT_NO_FATAL_FAILURE(hold(op, f, lmXW));
  ASSERT_NO_FATAL_FAILURE(toUnnamedSpace(op, 2));
  const fsDiskAddr fresh = fakeData->allocated.back();
  const std::string name = "first";
  DirUpdateDesc dud;
  FileUID out;
  LockModeEnum mode = lmNL;
  ASSERT_EQ(prepDeleteDir(op, name.c_str(), foldName(name.c_str()), 0, &dud, &out, &mode, 0), E_OK);
  EXPECT_EQ(op.activeBuf, nullptr);
  EXPECT_TRUE(blockAddr(f, 0).compAddr(fresh)) << "the new space is named";
  ASSERT_EQ(adjustDeleteDir(op, &dud), E_OK);
  EXPECT_EQ(dud.blockNum, 0);
  EXPECT_EQ(op.activeBuf, nullptr);
  ASSERT_NO_FATAL_FAILURE(reserveDelete());
  ASSERT_EQ(dud.lockBufDesc(op), E_OK);
  ASSERT_EQ(dud.beginUpdates(nullptr, 1, nullptr), E_OK);
  int64_t lsn = 0;
  ASSERT_EQ(logDeleteDir(op, &dud, singleRecord, &lsn), E_OK);
  unsigned empty = 0;
  ASSERT_EQ(applyDeleteDir(op, &dud, &empty, nullptr, 0), E_OK);
  EXPECT_EQ(empty, 1u) << "\"..\" alone, no overflow block";
  dud.endUpdates(lsn, lsn, nullptr, 1);
  op.releaseBuffer(0, 0, lmNL);
  const auto live = crashAndReplay(op, f);
  ASSERT_NO_FATAL_FAILURE(expectDiskAsLive(f, live));
  release(op);
}

// A split between the delete's preparation and its transaction moves the
// name to the new sibling: adjustDeleteDir finds it there, and the delete
// goes to that block. Both blocks replay to the live ones.
TEST_F(DirUpdate, ANameASplitMovedIsDeletedInItsNewBlock) {
  OpenFile* f = makeDir(850, {{0}}, 1, {});
  storeInode(f);
  FSOperation op;
  ASSERT_NO_FATAL_FAILURE(hold(op, f, lmXW));
  int placed = 0;
  ASSERT_NO_FATAL_FAILURE(fill(op, 0, "full", &placed));
  std::string victim;
  for (int i = 0; i < placed && victim.empty(); i++) {
    const std::string n = "full-name-" + std::to_string(i);
    if (hashExternal(foldName(n.c_str())) & 1) victim = n;
  }
  ASSERT_FALSE(victim.empty());
  DirUpdateDesc dud;
  ASSERT_NO_FATAL_FAILURE(prepDelete(op, victim, &dud));
  ASSERT_EQ(dud.blockNum, 0);
  {
    // A create's room for a name of block 1 splits the full block.
    const std::string other = nameWith(1, 1);
    DirUpdateDesc room;
    ASSERT_NO_FATAL_FAILURE(prepInsert(op, other, &room));
    ASSERT_EQ(f->metadata.lastDataBlock.load(), 1);
  }
  ASSERT_EQ(adjustDeleteDir(op, &dud), E_OK);
  EXPECT_EQ(dud.blockNum, 1);
  EXPECT_EQ(dud.hashTreeLevel, 1);
  ASSERT_NO_FATAL_FAILURE(reserveDelete());
  ASSERT_EQ(dud.lockBufDesc(op), E_OK);
  ASSERT_EQ(dud.beginUpdates(nullptr, 1, nullptr), E_OK);
  int64_t lsn = 0;
  ASSERT_EQ(logDeleteDir(op, &dud, singleRecord, &lsn), E_OK);
  unsigned empty = 1;
  ASSERT_EQ(applyDeleteDir(op, &dud, &empty, nullptr, 0), E_OK);
  EXPECT_EQ(empty, 0u);
  dud.endUpdates(lsn, lsn, nullptr, 1);
  op.releaseBuffer(1, 0, lmNL);
  FileUID out;
  EXPECT_EQ(lookup(op, victim, &out), E_NOENT);
  const auto live = crashAndReplay(op, f);
  ASSERT_NO_FATAL_FAILURE(expectDiskAsLive(f, live));
  release(op);
}

// A block that lost its buffer between its record and the apply takes the
// caller's spare. Given back, the block is written first (its record
// forced before), and the descriptor is left without data; the update's
// end takes it off the log's list, and its next flush writes only its done
// record. Read again, the block holds the name.
TEST_F(DirUpdate, ASpareBufferServesTheApplyAndGoesBackAfterTheWrite) {
  OpenFile* f = makeDir(860, {{0}}, 0, {"x"});
  FSOperation op;
  ASSERT_NO_FATAL_FAILURE(hold(op, f, lmXW));
  const std::string name = "spare-name";
  DirUpdateDesc dud;
  int64_t lsn = 0;
  ASSERT_NO_FATAL_FAILURE(loggedInsert(op, name, 1950, 4, 0, &dud, &lsn));
  BufferDesc* bd = dud.bd;
  {
    // Taken as the steal engine takes a clean block's buffer.
    ThMutexHolder h(&globalFS->prefetchListMutex);
    delete bd->dataBufP;
    bd->dataBufP = nullptr;
    bd->dataValid = 0;
  }
  bufmgr::Buffer* spare = bufmgr::newBuffer(dirBytes(), BufMetadata, bufmgr::StealNever, nullptr, 0, 12);
  ASSERT_NE(spare, nullptr);
  bufmgr::Buffer* const given = spare;
  ASSERT_EQ(applyInsertDir(op, &dud, &spare, 1), E_OK);
  EXPECT_EQ(spare, given) << "the spare back in its slot";
  EXPECT_EQ(bd->dataBufP, nullptr);
  EXPECT_FALSE(bd->dataValid);
  EXPECT_FALSE(bd->isDirty());
  EXPECT_GE(sg_->lfP->getForceLsn(), lsn) << "the record forced before the block's write";
  dud.endUpdates(lsn, lsn, nullptr, 0);
  op.releaseBuffer(0, 0, lmNL);
  int check = -1;
  const auto onDisk = namesOf(read(blockAddr(f, 0), dirBytes() / BwSector), 0, &check);
  EXPECT_EQ(check, 0);
  ASSERT_EQ(onDisk.count(name), 1u);
  EXPECT_EQ(onDisk.at(name).inodeNum, 1950u);
  EXPECT_FALSE(bd->dataUpdate.listed()) << "the write covered the records: the log's tail may pass them";
  EXPECT_LT(bd->dataUpdate.doneLsn, lsn);
  EXPECT_EQ(UpdateLogger::LogWrapRtn(sg_->lfP, sg_->lfP->getNextLsn(), nullptr, 0), E_OK);
  EXPECT_EQ(bd->flushBuffer(0), E_OK);
  EXPECT_GE(bd->dataUpdate.doneLsn, lsn) << "the done record follows the write";
  EXPECT_GT(sg_->lfP->getLastDoneLsn(), lsn);
  FileUID out;
  ASSERT_EQ(lookup(op, name, &out), E_OK);
  EXPECT_EQ(out.inodeNum, 1950u);
  {
    ThMutexHolder h(&globalFS->prefetchListMutex);
    delete spare;
  }
  release(op);
}

// An apply whose block cannot be had after its record was written panics
// the file system: 666.
TEST_F(DirUpdate, AnApplyThatCannotReachItsBlockPanics) {
  OpenFile* f = makeDir(870, {{0}}, 0, {"x"});
  FSOperation op;
  ASSERT_NO_FATAL_FAILURE(hold(op, f, lmXW));
  const std::string name = "lost";
  DirUpdateDesc dud;
  int64_t lsn = 0;
  ASSERT_NO_FATAL_FAILURE(loggedInsert(op, name, 1960, 4, 0, &dud, &lsn));
  // The directory's size gone meanwhile: accessDir answers 20.
  const int64_t size = f->metadata.inode.fileSize;
  f->metadata.inode.fileSize = 0;
  EXPECT_EQ(applyInsertDir(op, &dud, nullptr, 0), E_PANIC);
  EXPECT_TRUE(sg_->isPanicked());
  f->metadata.inode.fileSize = size;
  dud.endUpdates(lsn, lsn, nullptr, 0);
  op.releaseBuffer(0, 0, lmNL);
  release(op);
}

// While the directory inode's record moves, a begin gives 116 and waits for
// the move; nothing of the block's update is held meanwhile, and once the
// record is in place the updates begin.
TEST_F(DirUpdate, BeginsWaitWhileTheDirectorysRecordMoves) {
  OpenFile* f = makeDir(880, {{0}}, 0, {"x"});
  FSOperation op;
  ASSERT_NO_FATAL_FAILURE(hold(op, f, lmXW));
  const std::string name = "moved";
  DirUpdateDesc dud;
  ASSERT_NO_FATAL_FAILURE(prepInsert(op, name, &dud));
  ASSERT_NO_FATAL_FAILURE(reserveInsert(name));
  ASSERT_EQ(dud.lockBufDesc(op), E_OK);
  Errno made = E_OK;
  LLOpenFile inodes(sg_, nullptr, &made);
  ASSERT_EQ(made, E_OK);
  inodes.recordsPerBlock = 1;
  inodes.migratingBlockBgn = 0;
  inodes.migratingBlockEnd = 1;
  LLCachedRecAddr& rec = *f->metadata.inodeDAm;
  rec.llfP = &inodes;
  rec.recordNum = 0;
  EXPECT_EQ(dud.beginUpdate(), E_STALE);
  std::atomic<int> begun{-1};
  std::thread t([&] { begun = dud.beginUpdates(nullptr, 1, nullptr); });
  EXPECT_TRUE(eventually([&] { return synctest::condSleepers(inodes.rangeLockCond) == 1; }));
  EXPECT_FALSE(dud.bd->dataUpdate.updateInProgress);
  EXPECT_FALSE(f->metadata.inodeLoggerP->updateInProgress);
  {
    ThMutexHolder h(&inodes.rangeLockMutex);
    inodes.migratingBlockEnd = 0;
    inodes.rangeLockCond.broadcast(E_OK);
  }
  t.join();
  rec.llfP = nullptr;
  EXPECT_EQ(begun.load(), E_OK);
  EXPECT_TRUE(dud.bd->dataUpdate.updateInProgress);
  int64_t lsn = 0;
  ASSERT_EQ(logInsertDir(op, &dud, word(1970), 2, singleRecord, &lsn, nullptr), E_OK);
  ASSERT_EQ(applyInsertDir(op, &dud, nullptr, 0), E_OK);
  dud.endUpdates(lsn, lsn, nullptr, 1);
  op.releaseBuffer(0, 0, lmNL);
  FileUID out;
  EXPECT_EQ(lookup(op, name, &out), E_OK);
  ASSERT_NO_FATAL_FAILURE(writeBack(op, 0));
  release(op);
}

// ".." that names another inode than the old parent: reported, 214, and
// nothing held.
TEST_F(DirUpdate, DotDotOfAnotherParentIsRefused) {
  OpenFile* f = makeDir(810, {{0}}, 0, {"x"});
  FSOperation op;
  ASSERT_NO_FATAL_FAILURE(hold(op, f, lmXW));
  DirUpdateDesc dd;
  EXPECT_EQ(prepChangeDotDot(op, FileUID{0, 9, 1}, &dd, 0), E_METADATA);
  EXPECT_EQ(op.activeBuf, nullptr);
  release(op);
}

}  // namespace
