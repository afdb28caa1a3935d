// Update loggers around writes: which begin and done records a sequence of
// updates and writes leaves in the log, an update that logs nothing leaving
// the logged-update list as it was, and the log wrap's main and helper
// passes over the list.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/LogWorld.h"
#include "log/UpdateLogger.h"

namespace {

using namespace logtest;

// What the tests keep of a replayed record: its type and the replicated address in it. The other
// fields are read only because the format has to cover the whole record.
struct Rec {
  LogRecordType type;
  RepDiskAddr addr;
};

// Every record from the tail to the end, with the block it names.
std::vector<Rec> readAll(LogFile* r) {
  std::vector<Rec> out;
  for (;;) {
    CompoundLogRecordKind kind;
    LogRecordType type;
    int64_t lsn;
    unsigned eol = 0;
    // An error and the end of the log both just end the loop, so a read that breaks off shows up
    // as a list shorter than the caller expects.
    if (r->getNextRecordKindAndType(&kind, &type, &lsn, &eol) != E_OK || eol) break;
    Rec x{type, {}};
    int16_t s16 = 0;
    uint32_t u32 = 0;
    int64_t v = 0;
    DiskAddr96 da;
    Errno rc;
    // Each format string must name the fields in the order in which the record was appended, with
    // a variable of matching width for each: in "248dr", s16, u32, v, da and then the block.
    switch (type) {
      case LogBeginRepInodeWrite:
        rc = r->getNextRecord(type, &eol, "r24", &x.addr, &s16, &u32);
        break;
      case LogUpdateDone:
        rc = r->getNextRecord(type, &eol, "r", &x.addr);
        break;
      case 1:
        rc = r->getNextRecord(type, &eol, "248dr", &s16, &u32, &v, &da, &x.addr);
        break;
      default:
        ADD_FAILURE() << "record type " << type;
        return out;
    }
    if (rc != E_OK || eol) break;
    out.push_back(x);
  }
  return out;
}

// An object under the log whose flush only notes the call. The logger is given this object's
// address, so an Obj must stay where it was built while its logger is in use.
struct Obj {
  Obj() : logger(flush, this, CondvarNameUpdateLoggerInstance) {}
  static Errno flush(void* arg, Buffer*) {
    auto* o = static_cast<Obj*>(arg);
    o->flushes.push_back(o->id);
    if (o->order != nullptr) o->order->push_back(o->id);
    return o->flushResult;
  }
  int id = 0;
  // Returned after the call has been noted, so an object whose flush fails still appears in the
  // order.
  Errno flushResult = E_OK;
  std::vector<int> flushes;
  // Shared by the objects of one pass to show their relative order; null when a test looks at one
  // object alone.
  std::vector<int>* order = nullptr;
  UpdateLogger logger;
};

class UpdateLoggerTest : public LogWorld {
 protected:
  void SetUp() override {
    LogWorld::SetUp();
    fresh("fs1");
  }
  // A file system of two disks with its log open on the first.
  void fresh(const std::string& name) {
    // Earlier file systems are not closed here, so callers pass a different name each time.
    sg_ = makeLogFS(name, 2);
    ASSERT_NE(sg_, nullptr);
    // The log itself has one replica; the replica counts in the tests concern the block written.
    rda_ = makeLog(sg_, 60000, {0});
    lf_ = openLog(sg_, rda_);
    ASSERT_NE(lf_, nullptr);
  }
  // One logged update of the object's block: a record of type 1.
  int64_t update(Obj& o, const RepDiskAddr& block) {
    // The update begins before its record is appended, so the object already pins the log when the
    // record gets its LSN.
    EXPECT_EQ(o.logger.beginUpdate(lf_, LLInodeBlock, nullptr, &block, Spb), E_OK);
    const DiskAddr96 da = DiskAddr96::make(1, 64);
    int64_t lsn = 0;
    EXPECT_EQ(lf_->append(1, singleRecord, 0, 0, &lsn, "248dr", 1, 2u, int64_t(3), &da, &block),
              E_OK);
    // First and last LSN are equal because the update logged one record; an update that logged
    // nothing passes three zeros instead.
    o.logger.endUpdate(lsn, lsn, 1);
    return lsn;
  }
  void write(Obj& o, const RepDiskAddr& block, unsigned spoolDone) {
    ASSERT_EQ(o.logger.beginWrite(lf_, LLInodeBlock, 9, 1, 0, nullptr, &block, Spb), E_OK);
    ASSERT_EQ(o.logger.endWrite(E_OK, spoolDone), E_OK);
  }
  // What the log holds once forced, read back as replay reads it.
  std::vector<LogRecordType> types() {
    // The records must be on disk first, as recoverLog reads the log from there.
    EXPECT_EQ(force(lf_, lf_->getLastLsn()), E_OK);
    std::vector<LogRecordType> out;
    LogFile::RecoveryNeed need;
    Errno rc;
    LogFile* r = recoverLog(sg_, rda_, &need, &rc);
    EXPECT_EQ(rc, E_OK);
    // A log with nothing to replay gives an empty list, which is what the cases expecting no
    // records compare with.
    if (need != LogFile::logDirty) return out;
    for (const Rec& x : readAll(r)) out.push_back(x.type);
    return out;
  }

  StripeGroup* sg_ = nullptr;
  RepDiskAddr rda_;
  LogFile* lf_ = nullptr;
};

enum Op { Update, Write, WriteDone, WrapAll };

// In the case of four writes, the first logs 25 and the second nothing, as that begin record is
// still live. The third adds only 12, which ends it, so the fourth logs 25 and 12 again.
TEST_F(UpdateLoggerTest, BeginAndDoneRecordsOfWrites) {
  const struct {
    const char* name;
    int replicas;
    std::vector<Op> ops;
    std::vector<LogRecordType> records;
  } cases[] = {
      {"a single replica gets no begin record, a done record after updates", 1,
       {Update, WriteDone}, {1, 12}},
      {"a single replica without updates logs nothing", 1, {WriteDone}, {}},
      {"a replicated block: begin, then done", 2, {WriteDone}, {25, 12}},
      {"a live update record suppresses the begin record", 2, {Update, WriteDone}, {1, 12}},
      {"a live begin record suppresses the next; after its done a new one", 2,
       {Write, Write, WriteDone, WriteDone}, {25, 12, 25, 12}},
      {"no done record once the tail has passed the update", 1, {Update, WrapAll, WriteDone}, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new log for each case, so that the records read back are its own.
    fresh("case" + std::to_string(n++));
    RepDiskAddr block = sgtest::SGWorld::addr(200, 0, c.replicas == 2 ? 1 : -1);
    Obj o;
    int64_t lastUpdate = 0;
    for (Op op : c.ops) {
      switch (op) {
        case Update:
          lastUpdate = update(o, block);
          break;
        case Write:
          write(o, block, 0);
          break;
        case WriteDone:
          write(o, block, 1);
          break;
        case WrapAll:
          // Zero stands for the end of the log, which lies past the update, so the object has to
          // be flushed before the tail can move.
          ASSERT_EQ(lf_->advanceLogTail(0), E_OK);
          ASSERT_EQ(o.flushes.size(), 1u) << "the wrap wrote the object first";
          break;
      }
    }
    EXPECT_EQ(types(), c.records);
    EXPECT_GE(o.logger.doneLsn, o.logger.lastUpdateLsn) << "every update is done";
    // Picks out the last case. The size is tested first because some cases have a single operation
    // and no ops[1]. With no done record there is no later LSN to take, so doneLsn equals the
    // update's own.
    if (c.ops.size() == 3 && c.ops[1] == WrapAll) {
      EXPECT_EQ(o.logger.doneLsn, lastUpdate) << "the done LSN takes the update's";
    }
    EXPECT_FALSE(o.logger.listed());
    o.logger.cleanup(0);
    EXPECT_TRUE(o.logger.isUnused());
  }
}

// The block has two replicas and no live update, so the write logs a begin and a done record, and
// both must carry the full replicated address.
TEST_F(UpdateLoggerTest, TheDoneRecordNamesTheBlockWritten) {
  RepDiskAddr block = sgtest::SGWorld::addr(300, 0, 1);
  Obj o;
  write(o, block, 1);
  ASSERT_EQ(force(lf_, lf_->getLastLsn()), E_OK);
  LogFile::RecoveryNeed need;
  Errno rc;
  LogFile* r = recoverLog(sg_, rda_, &need, &rc);
  ASSERT_EQ(rc, E_OK);
  const std::vector<Rec> recs = readAll(r);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_TRUE(recs[0].addr == block);
  EXPECT_TRUE(recs[1].addr == block);
}

TEST_F(UpdateLoggerTest, AnUpdateThatLogsNothingLeavesTheListAsItWas) {
  const RepDiskAddr block = sgtest::SGWorld::addr(200, 0);
  for (bool listedBefore : {false, true}) {
    SCOPED_TRACE(listedBefore ? "listed by an earlier update" : "not listed");
    Obj o;
    if (listedBefore) update(o, block);
    const int64_t first = o.logger.firstUpdateLsn;
    const int before = lf_->nLoggedUpdates;
    ASSERT_EQ(o.logger.beginUpdate(lf_, LLInodeBlock, nullptr, &block, Spb), E_OK);
    EXPECT_TRUE(o.logger.listed()) << "an update in progress pins the log";
    o.logger.endUpdate(0, 0, 0);
    EXPECT_EQ(o.logger.listed(), listedBefore);
    EXPECT_EQ(o.logger.firstUpdateLsn, first);
    EXPECT_EQ(lf_->nLoggedUpdates, before);
    if (listedBefore) {
      // The list points at the logger inside o, so it must come off before o goes out of scope.
      ASSERT_EQ(o.logger.doneUpdate(1), E_OK);
    }
  }
}

TEST_F(UpdateLoggerTest, TheWrapPassesOverTheList) {
  const RepDiskAddr block = sgtest::SGWorld::addr(200, 0);
  const struct {
    const char* name;
    int helper;
    int busy;       // the object with an update in progress, or -1
    int failing;    // the object whose flush fails with 5, or -1
    int64_t below;  // objects whose first update lies below the pass's LSN
    std::vector<int> flushed;
    // A helper pass gives E_INPROGRESS even when it has flushed everything it could; E_OK comes
    // only from the main pass.
    Errno result;
  } cases[] = {
      {"main pass: oldest first up to the LSN", 0, -1, -1, 3, {0, 1, 2}, E_OK},
      {"main pass: the first error ends it", 0, -1, 1, 3, {0, 1}, E_IO},
      {"helper pass: busy objects are passed over", 1, 1, -1, 4, {0, 2, 3}, E_INPROGRESS},
      {"helper pass: nothing to do", 1, -1, -1, 0, {}, E_INPROGRESS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> order;
    Obj objs[4];
    int64_t firsts[4];
    for (int i = 0; i < 4; i++) {
      objs[i].id = i;
      objs[i].order = &order;
      if (i == c.failing) objs[i].flushResult = E_IO;
      update(objs[i], block);
      firsts[i] = objs[i].logger.firstUpdateLsn;
    }
    if (c.busy >= 0) {
      // A second update is left open on this object during the pass, which makes a helper skip it:
      // with object 1 busy, the order is 0, 2, 3.
      ASSERT_EQ(objs[c.busy].logger.beginUpdate(lf_, LLInodeBlock, nullptr, &block, Spb), E_OK);
    }
    // The pass takes objects whose first LSN is strictly below this one. With below at 3 it is
    // firsts[3], so objects 0 to 2 qualify and 3 does not; with 4 it is one past firsts[3], which
    // takes in all four.
    const int64_t lsn = c.below == 0 ? firsts[0] : c.below == 4 ? firsts[3] + 1 : firsts[c.below];
    Buffer* scratch = Buffer::newBuffer(4096, BufLogWrap);
    EXPECT_EQ(UpdateLogger::LogWrapRtn(lf_, lsn, scratch, c.helper), c.result);
    delete scratch;
    EXPECT_EQ(order, c.flushed);
    // The open update ends, with nothing logged, before doneUpdate is called on the object below.
    if (c.busy >= 0) objs[c.busy].logger.endUpdate(0, 0, 0);
    // All cases share one log, so whatever the pass left listed is taken off here; otherwise the
    // next case would find loggers of destroyed objects on the list.
    for (Obj& o : objs) {
      if (o.logger.listed()) {
        o.flushResult = E_OK;
        ASSERT_EQ(o.logger.doneUpdate(1), E_OK);
      }
    }
  }
}

// The last use of a file system closes its log: marked available only
// once no update it holds is off the disk, else left for the replay that
// the next open makes.
TEST_F(UpdateLoggerTest, ALogClosedAtItsLastUseKeepsWhatIsOffTheDisk) {
  const RepDiskAddr block = sgtest::SGWorld::addr(200, 0);
  for (bool written : {false, true}) {
    SCOPED_TRACE(written ? "every update written" : "an update off the disk");
    fresh(written ? "written" : "pinned");
    Obj o;
    update(o, block);
    // This write logs the done record and takes the logger off the list; without it the update
    // still pins the log at the close.
    if (written) write(o, block, 1);
    ASSERT_EQ(force(lf_, lf_->getLastLsn()), E_OK);
    ASSERT_EQ(o.logger.listed(), !written);
    // The file system lets go of the log before it is closed, so that sg_ keeps no pointer to it.
    sg_->lfP = nullptr;
    closeLogAtLastUse(lf_, true);
    lf_ = nullptr;
    if (!written) {
      // The log went with the logger on its list; the object is lost
      // here as in a crash.
      ThMutexHolder h(&UpdateLogger::classMutex);
      // Reset by hand, because lfP refers to a log that no longer exists and the logger cannot be
      // taken off its list in the usual way.
      o.logger.firstUpdateLsn = o.logger.lastUpdateLsn = o.logger.doneLsn = 0;
      o.logger.lfP = nullptr;
      o.logger.loggedPrev = o.logger.loggedNext = nullptr;
    }
    LogFile::RecoveryNeed need;
    Errno rc;
    recoverLog(sg_, rda_, &need, &rc);
    ASSERT_EQ(rc, E_OK);
    // The pinned log must come back dirty, so that its update is replayed, and the written one
    // must not.
    EXPECT_EQ(need == LogFile::logDirty, !written);
    o.logger.cleanup(0);
  }
}

}  // namespace
