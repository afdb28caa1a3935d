// Replay of a log: sequences of begin, done and compound records and what
// replay makes of a block whose two replicas differ, the clock that writes
// a dirty block before its slot is reused and a failing write that ends the
// replay, the inodes flagged when a rewrite misses an unavailable disk, and
// the inode recovery list.

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/InodeRecoveryList.h"
#include "log/LogRecovery.h"
#include "log/LogWorld.h"
#include "log/UpdateLogger.h"

namespace {

using namespace logtest;

// Only these four types get a callback from this suite; the begin and done records go to the
// callbacks that LogConfig::classInit leaves in place.
constexpr LogRecordType CompBegin = 14, CompCont = 15, CompEnd = 16, Touch = 20;
constexpr int64_t BlockSector = 400;  // block k of the tests at BlockSector + k * Spb

// The log callbacks are plain functions without access to the fixture, so what they see goes into
// this one list. It outlives a test, which is why SetUp and each table case empty it before a
// replay.
std::vector<std::string>* events() {
  static std::vector<std::string> v;
  return &v;
}
int failFlushOf = -1;  // the block whose write the recording callback fails

// Works from the first replica's sector alone: sector 416 gives (416 - 400) / 8 = 2. Meaningful
// only for addresses made by block().
int indexOf(const RepDiskAddr& a) { return int((int64_t(a.addrs[0].getSector()) - BlockSector) / Spb); }

Errno recordCompound(StripeGroup*, LogRecovery*, LogFile* lf, LogRecordType type, int64_t,
                     int pass, unsigned* eol) {
  // The two variables must match the format "24" in width and order, a 2-byte field and then a
  // 4-byte one, as compound() appends them.
  int16_t p;
  uint32_t i;
  const Errno rc = lf->getNextRecord(type, eol, "24", &p, &i);
  // An event reads pass:type, so "2:14" is a begin part seen in pass 2. A read that fails or
  // reaches the end of the log leaves no event.
  if (rc == E_OK && !*eol) events()->push_back(std::to_string(pass) + ":" + std::to_string(type));
  return rc;
}

Errno recordFlush(StripeGroup*, LogRecovery* rec, int reason, Buffer*, void* handle, Errno error,
                  void*) {
  const int k = indexOf(rec->getBufRepDA(handle));
  events()->push_back((reason == LogRecovery::BeforeWrite ? "before " : "after ") +
                      std::to_string(k));
  // The event is already recorded here, so a failing block still shows its "after" entry as the
  // last one. In every other case the error handed in is passed on unchanged.
  if (reason == LogRecovery::AfterWrite && k == failFlushOf) return E_IO;
  return error;
}

// Pass 2 changes the block it names.
Errno touchBlock(StripeGroup*, LogRecovery* rec, LogFile* lf, LogRecordType type, int64_t,
                 int pass, unsigned* eol) {
  RepDiskAddr a;
  Errno rc = lf->getNextRecord(type, eol, "r", &a);
  // The record is read before the pass is looked at, so pass 1 consumes it too and merely changes
  // nothing.
  if (rc != E_OK || *eol || pass != 2) return rc;
  Buffer* buf;
  void* handle;
  // recordFlush travels with the buffer and runs around its later write, which may come while
  // another record is being applied. Getting the buffer can itself evict a block, so those events
  // precede this record's "touch".
  rc = rec->getData(a, Spb, &buf, &handle, nullptr, nullptr, recordFlush, nullptr, -1, RepDiskAddr());
  if (rc != E_OK) return rc;
  buf->getDataP()[0] = 'T';
  // Marking follows the change. A buffer left unmarked would count as unchanged, and neither the
  // 'T' nor the flush events could be expected.
  rec->makeBufDirty(handle);
  events()->push_back("touch " + std::to_string(indexOf(a)));
  return E_OK;
}

class LogRecoveryTest : public LogWorld {
 protected:
  // Hides LogWorld::SetUpTestSuite, so the base table of formats with null callbacks is not
  // registered for this suite and types 14 to 16 keep recordCompound.
  static void SetUpTestSuite() {
    LogConfig::classInit();
    for (LogRecordType t : {CompBegin, CompCont, CompEnd})
      LogConfig::registerLogRecordFormat(t, "24", recordCompound, LRF_RES_REQUIRED | LRF_COMPOUND);
    // Registered without LRF_RES_REQUIRED, which is why touch() appends with no reserve() before
    // it, unlike compound().
    LogConfig::registerLogRecordFormat(Touch, "r", touchBlock, 0);
  }
  void SetUp() override {
    // The base goes first: it sets the hook through which fresh() creates the log's file.
    LogWorld::SetUp();
    events()->clear();
    failFlushOf = -1;
    fresh("fs1");
  }
  // A file system of two disks with its log (group 4) open on the first.
  void fresh(const std::string& name) {
    sg_ = makeLogFS(name, 2);
    ASSERT_NE(sg_, nullptr);
    // The log has a single replica, on disk 0, so a test can take disk 1 away and still replay.
    rda_ = makeLog(sg_, 60000, {0});
    lf_ = openLog(sg_, rda_);
    ASSERT_NE(lf_, nullptr);
  }

  static RepDiskAddr block(int k) { return sgtest::SGWorld::addr(BlockSector + k * Spb, 0, 1); }

  // Replica r of the block holds fill.
  void put(const RepDiskAddr& a, int r, char fill, int sectors = Spb) {
    Buffer* buf = Buffer::newBuffer(sectors * Sector, BufData);
    memset(buf->getDataP(), fill, size_t(sectors * Sector));
    // Writes one address and not the replicated one, which is how a test makes the two replicas
    // differ.
    ASSERT_EQ(sg_->writeDA(a.addrs[r], sectors, buf, 0), E_OK);
    delete buf;
  }
  std::string get(const DiskAddr96& da, int sectors = Spb) {
    Buffer* buf = Buffer::newBuffer(sectors * Sector, BufData);
    // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_EQ(sg_->readDA(da, sectors, buf, 0), E_OK);
    std::string s(buf->getDataP(), size_t(sectors * Sector));
    delete buf;
    return s;
  }
  bool replicasEqual(const RepDiskAddr& a) { return get(a.addrs[0]) == get(a.addrs[1]); }

  void beginRec(const RepDiskAddr& a, int sectors = Spb) {
    int64_t lsn;
    ASSERT_EQ(lf_->append(LogBeginRepLLIndWrite, singleRecord, 0, 0, &lsn, "r2", &a, sectors), E_OK);
  }
  void doneRec(const RepDiskAddr& a) {
    int64_t lsn;
    ASSERT_EQ(lf_->append(LogUpdateDone, singleRecord, 0, 0, &lsn, "r", &a), E_OK);
  }
  // The begin reserves all three parts: its append holds the log's append
  // right until the end.
  void compound(LogRecordType type) {
    // The later parts draw on what the begin reserved, so CompCont and CompEnd are valid only
    // after a CompBegin. A test that leaves a compound record unfinished must append nothing after
    // it.
    if (type == CompBegin) {
      for (LogRecordType t : {CompBegin, CompCont, CompEnd}) ASSERT_EQ(lf_->reserve(t, 0, 1), E_OK);
    }
    const CompoundLogRecordKind kind = type == CompBegin  ? beginCompound
                                       : type == CompCont ? continueCompound
                                                          : endCompound;
    int64_t lsn;
    ASSERT_EQ(lf_->append(type, kind, 0, 0, &lsn, "24", 1, 2u), E_OK);
  }
  void touch(int k) {
    const RepDiskAddr a = block(k);
    int64_t lsn;
    ASSERT_EQ(lf_->append(Touch, singleRecord, 0, 0, &lsn, "r", &a), E_OK);
  }

  Errno replay() {
    // Replay reads the log from disk, so records still in the log's buffers have to be forced out
    // first. The appending log stays open meanwhile.
    EXPECT_EQ(force(lf_, lf_->getLastLsn()), E_OK);
    LogRecovery r(sg_, nullptr);
    unsigned needed = 0;
    if (Errno rc = r.open(4, rda_, &needed)) return rc;
    EXPECT_EQ(needed, 1u);
    // The 4 is the number of blocks replay may hold at once; the clock test depends on it, as its
    // fifth block forces an eviction.
    return r.recover(4);
  }

  StripeGroup* sg_ = nullptr;
  RepDiskAddr rda_;
  // Owned by the file system through its lfP and freed by closeLog in TearDown, so tests must not
  // delete it. It points to the log of the latest fresh().
  LogFile* lf_ = nullptr;
};

TEST_F(LogRecoveryTest, RecordSequences) {
  // B: begin record of block 0, D: its done record, C1/C2/C3: the parts of
  // a compound record, W: a begin record of block 0 with 4 sectors.
  const struct {
    const char* name;
    // Words separated by single spaces, appended from left to right.
    const char* seq;
    bool replicasEqual;  // replay copied the first replica over the second
    std::vector<std::string> compound;
    Errno result;
  } cases[] = {
      {"a begin record without a done record is applied", "B", true, {}, E_OK},
      {"a done record after the begin record skips it", "B D", false, {}, E_OK},
      {"a begin record after a done record is applied", "D B", true, {}, E_OK},
      {"of two done records the later counts", "D B D", false, {}, E_OK},
      {"an incomplete compound record is not applied", "C1 C2 C3 B C1 C2", true,
       {"1:14", "1:15", "1:16", "1:14", "1:15", "2:14", "2:15", "2:16"}, E_OK},
      {"another sector count for the same block is refused", "B W", false, {}, E_METADATA},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case uses fs1 from SetUp. In the second, n is 1 before the increment and 2 after
    // it, giving "fs2", so no case sees an earlier one's log.
    if (n++ > 0) fresh("fs" + std::to_string(n));
    events()->clear();
    const RepDiskAddr a = block(0);
    put(a, 0, 'a');
    put(a, 1, 'b');
    std::string seq = c.seq;
    // Splits at spaces: "B D" yields "B" with end 1 and at 2, then "D" with end 3 and at 4, which
    // is past the size and stops the loop.
    for (size_t at = 0; at < seq.size();) {
      size_t end = seq.find(' ', at);
      if (end == std::string::npos) end = seq.size();
      const std::string w = seq.substr(at, end - at);
      at = end + 1;
      if (w == "B") beginRec(a);
      if (w == "W") beginRec(a, 4);
      if (w == "D") doneRec(a);
      if (w == "C1") compound(CompBegin);
      if (w == "C2") compound(CompCont);
      if (w == "C3") compound(CompEnd);
    }
    EXPECT_EQ(replay(), c.result);
    EXPECT_EQ(replicasEqual(a), c.replicasEqual);
    // Pass 1 meets all five compound parts, the unfinished pair included; pass 2 gets only the
    // three of the finished record. The B between them leaves no event, having another callback.
    EXPECT_EQ(*events(), c.compound);
  }
}

// With four slots, block 4 evicts block 0 and takes its slot. The final writes go by slot and not
// by age, hence the order 4, 1, 2, 3. A failed write stops everything after it, so later blocks
// have no events.
TEST_F(LogRecoveryTest, TheClockWritesADirtyBlockBeforeReusingItsSlot) {
  const struct {
    const char* name;
    int failing;
    std::vector<std::string> events;
    Errno result;
  } cases[] = {
      {"the oldest dirty block is written when a fifth is needed", -1,
       {"touch 0", "touch 1", "touch 2", "touch 3", "before 0", "after 0", "touch 4", "before 4",
        "after 4", "before 1", "after 1", "before 2", "after 2", "before 3", "after 3"},
       E_OK},
      {"a failing write of the evicted block ends the replay", 0,
       {"touch 0", "touch 1", "touch 2", "touch 3", "before 0", "after 0"}, E_IO},
      {"a failing write at the end ends the replay", 2,
       {"touch 0", "touch 1", "touch 2", "touch 3", "before 0", "after 0", "touch 4", "before 4",
        "after 4", "before 1", "after 1", "before 2", "after 2"},
       E_IO},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (n++ > 0) fresh("fs" + std::to_string(n));
    for (int k = 0; k < 5; k++) touch(k);
    events()->clear();
    failFlushOf = c.failing;
    EXPECT_EQ(replay(), c.result);
    EXPECT_EQ(*events(), c.events);
    if (c.result == E_OK) {
      // Reads the second replica, so a block written to its first address only would be noticed.
      for (int k = 0; k < 5; k++) EXPECT_EQ(get(block(k).addrs[1])[0], 'T') << k;
    }
  }
}

TEST_F(LogRecoveryTest, ARewriteThatMissesADiskFlagsTheOwningInode) {
  const struct {
    const char* name;
    LogRecordType type;
    bool diskDown;
    uint8_t flags;
  } cases[] = {
      {"a data block: missed data", LogBeginRepDataWrite, true, InodeFlagDataUpdateMiss},
      {"an indirect block: missed metadata", LogBeginRepIndWrite, true, InodeFlagMetaUpdateMiss},
      {"every disk up: no flag, the inode rewritten", LogBeginRepDataWrite, false, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (n++ > 0) fresh("fs" + std::to_string(n));
    const RepDiskAddr data = block(0);
    // Sector 480, well clear of the data block at sectors 400 to 407.
    const RepDiskAddr inode = sgtest::SGWorld::addr(BlockSector + 10 * Spb, 0, 1);
    put(data, 0, 'a');
    put(data, 1, 'b');
    char image[InodeBytes];
    // The image is zeroed before its header is filled and gets a valid checksum, so a flag found
    // after replay was set by replay.
    TestMetaFile::makeInodeImage(sg_, 0, 0, 0, image, InodeBytes);
    Buffer* buf = Buffer::newBuffer(InodeBytes, BufData);
    memcpy(buf->getDataP(), image, InodeBytes);
    ASSERT_EQ(sg_->writeRepDA(inode, Hdr, buf, 0), E_OK);
    delete buf;
    int64_t lsn;
    ASSERT_EQ(lf_->append(c.type, singleRecord, 0, 0, &lsn, "r24r2", &data, Spb, 77u, &inode, Hdr),
              E_OK);
    ASSERT_EQ(force(lf_, lsn), E_OK);
    // Taken down only after both replicas and the log record are on disk, and brought back before
    // anything is read again.
    if (c.diskDown) rec(sg_, 1).availability = AvailUnavailable;
    // The global function; without the qualifier the name would find the fixture's own recoverLog,
    // which only opens the log.
    EXPECT_EQ(::recoverLog(sg_, 4, rda_), E_OK);
    rec(sg_, 1).availability = AvailOK;
    const std::string stored = get(inode.addrs[0], Hdr);
    EXPECT_EQ(uint8_t(stored[InodeFlagsOffset]), c.flags);
    EXPECT_EQ(Inode::validateInode(stored.data(), InodeBytes), E_OK) << "the checksum follows";
    EXPECT_EQ(get(data.addrs[0]), std::string(size_t(Block), 'a'));
    if (!c.diskDown) {
      EXPECT_TRUE(replicasEqual(data));
    }
    LogFile::RecoveryNeed need;
    Errno rc;
    recoverLog(sg_, rda_, &need, &rc);
    EXPECT_EQ(rc, E_OK);
    EXPECT_EQ(need, LogFile::nothingToDo) << "the replayed log is available";
  }
}

TEST_F(LogRecoveryTest, TheManagerReplaysTheLogsOfFailedNodesOnly) {
  NodeInfo* node2 = cc_->addNode(NodeAddr(2u), IpAddr(inet_addr("127.0.0.2")), "node2");
  {
    ThMutexHolder h(&cc_->ccMutex);
    sg_->mgrAddr = cc_->myAddr;
  }
  // Its disks are open: the manager's recovery finds the file system open.
  sg_->setOpen(true);
  const struct {
    const char* name;
    NodeStatus status;
    bool replayed;
  } cases[] = {
      {"its last user failed", NodeFailed, true},
      {"its last user is up", NodeUp, false},
  };
  // This node's log is group 4; the other node's, group 6, in the
  // descriptor beside it.
  const RepDiskAddr theirs = makeLog(sg_, 60000, {0});
  sg_->sgDesc.logDataP = new SGLogData[2]();
  sg_->sgDesc.nLogDataItems = 2;
  sg_->sgDesc.logDataP[0].logGroupNum = 4;
  sg_->sgDesc.logDataP[0].da = rda_.addrs[0];
  sg_->sgDesc.logDataP[1].logGroupNum = 6;
  sg_->sgDesc.logDataP[1].da = theirs.addrs[0];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    node2->status = c.status;
    const RepDiskAddr a = block(0);
    // Both cases share one file system and one block, so the replicas are made to differ again
    // after the first case has equalised them.
    put(a, 0, 'a');
    put(a, 1, 'b');
    // Node 2 appended a begin record and forced it; its log stands in for
    // this node's meanwhile, as the file system's log is written by its
    // exceptions.
    LogFile* mine = sg_->lfP;
    auto* lf = new LogFile;
    ASSERT_EQ(lf->openForAppend(sg_, 6, theirs, LogMountBuffers, LogBufferBytes), E_OK);
    sg_->lfP = lf;
    int64_t lsn;
    ASSERT_EQ(lf->append(LogBeginRepLLIndWrite, singleRecord, 0, 0, &lsn, "r2", &a, Spb), E_OK);
    ASSERT_EQ(force(lf, lsn), E_OK);
    // Ties the log to node2, whose status the case has just set. Both descriptor copies are
    // rewritten, so neither still names another user.
    lf->desc.lastLogUser.set(2);
    for (int copy = 0; copy < 2; copy++) ASSERT_EQ(lf->writeLogFileDescriptor(lf->desc, 0, copy), E_OK);
    // closeLog frees whatever lfP points to, so it must run while the other log is installed and
    // before this node's is put back. It writes no descriptor, so the log stays dirty on disk.
    closeLog(sg_);
    sg_->lfP = mine;

    sg_->SGRaiseException(sgExceptionPhase2Recovery);
    // The exception is handled on another thread, so its pending mark is polled under the table
    // mutex before results are checked.
    ASSERT_TRUE(eventually([&] {
      ThMutexHolder h(&StripeGroupCfg::SGTableMutex);
      return !sg_->exceptionPendingM(sgExceptionPhase2Recovery);
    }));
    EXPECT_EQ(replicasEqual(a), c.replayed);
    LogFile::RecoveryNeed need;
    Errno rc;
    recoverLog(sg_, theirs, &need, &rc, 6);
    EXPECT_EQ(rc, E_OK);
    // The log of a node that is up must still be dirty: replaying it would interfere with its
    // user.
    EXPECT_EQ(need == LogFile::logDirty, !c.replayed);
  }
}

TEST_F(LogRecoveryTest, InodeRecoveryListEntriesMergeByInodeAndGrow) {
  InodeRecoveryList list;
  RepDiskAddr a = addr(100, 0, 1), b = addr(108, 0, 1);
  EXPECT_EQ(list.addInode(5, 0, a, InodeRecoveryList::FlagDataMissed), E_OK);
  EXPECT_EQ(list.addInode(5, 0, a, InodeRecoveryList::FlagMetaMissed), E_OK);
  // Flags accumulate: adding the inode with FlagNone clears neither of the two set before.
  EXPECT_EQ(list.addInode(5, 0, a, InodeRecoveryList::FlagNone), E_OK);
  ASSERT_EQ(list.count, 1);
  EXPECT_EQ(list.entries[0].setDataMissed, 1);
  EXPECT_EQ(list.entries[0].setMetaMissed, 1);
  EXPECT_EQ(list.addInode(5, 0, b, InodeRecoveryList::FlagNone), E_METADATA)
      << "one inode at two addresses";
  EXPECT_EQ(list.addInode(5, 1, b, InodeRecoveryList::FlagNone), E_OK) << "another snapshot";
  // Old records name no inode: told apart by address.
  EXPECT_EQ(list.addInode(-1, 0, a, InodeRecoveryList::FlagNone), E_OK);
  EXPECT_EQ(list.addInode(-1, 0, b, InodeRecoveryList::FlagDataMissed), E_OK);
  // The refused address added nothing. The four entries are inode 5 in snapshots 0 and 1, and the
  // two unnamed inodes at a and b.
  EXPECT_EQ(list.count, 4);
  for (int i = 0; i < 130; i++) {
    RepDiskAddr c = addr(1000 + i, 0);
    ASSERT_EQ(list.addInode(100 + i, 0, c, InodeRecoveryList::FlagNone), E_OK);
  }
  EXPECT_EQ(list.count, 134);
  EXPECT_EQ(list.capacity, 192);
  // The loop's last inode, 100 + 129 = 229, sits at index 4 + 129 = 133, so entries keep their
  // order when the list grows.
  EXPECT_EQ(list.entries[133].inodeNum, 229);
}

}  // namespace
