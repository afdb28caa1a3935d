// Moving log replicas with a test manager that hands out spare log files:
// the cases of migrate as a table, then the log's own I/O paths (a failed
// buffer write, a descriptor that cannot be read when the log opens).

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "log/LogWorld.h"
#include "platform/cxi/cxiDiskFaults.h"

namespace {

using namespace logtest;

// The manager's side of this node's log group, scripted by the test.
struct TestManager {
  std::deque<Errno> spareErrors;      // answered first, one per request
  std::deque<DiskAddr96> spares;      // then these; none left: the invalid address
  std::deque<Errno> changeErrors;
  std::vector<uint32_t> spareFlags;
  std::vector<std::pair<DiskAddr96, DiskAddr96>> changes;
  std::vector<DiskAddr96> released;
  std::function<void()> atChange;  // run as the manager records a change
  static TestManager* current;

  static void install(TestManager* m) {
    current = m;
    sgLogGroupService.getSpareLogFile = [](StripeGroup*, int32_t, uint32_t flags, const DiskAddr96&,
                                         DiskAddr96* spare) -> Errno {
      TestManager* t = current;
      t->spareFlags.push_back(flags);
      if (!t->spareErrors.empty()) {
        const Errno e = t->spareErrors.front();
        t->spareErrors.pop_front();
        return e;
      }
      *spare = realInvDiskAddr96;
      if (!t->spares.empty()) {
        *spare = t->spares.front();
        t->spares.pop_front();
      }
      return E_OK;
    };
    sgLogGroupService.releaseSpareLogFile = [](StripeGroup*, const DiskAddr96& s) -> Errno {
      current->released.push_back(s);
      return E_OK;
    };
    sgLogGroupService.changeLogGroup = [](StripeGroup*, int32_t, const DiskAddr96& o,
                                        const DiskAddr96& n) -> Errno {
      TestManager* t = current;
      if (!t->changeErrors.empty()) {
        const Errno e = t->changeErrors.front();
        t->changeErrors.pop_front();
        return e;
      }
      if (t->atChange) t->atChange();
      t->changes.emplace_back(o, n);
      return E_OK;
    };
  }
  static void remove() {
    sgLogGroupService = SGLogGroupService();
    current = nullptr;
  }
};
TestManager* TestManager::current = nullptr;

class LogMigrate : public LogWorld {
 public:
  void SetUp() override {
    LogWorld::SetUp();
    TestManager::install(&mgr);
  }
  void TearDown() override {
    for (StripeGroup* sg : fs_) closeLog(sg);
    TestManager::remove();
    LogWorld::TearDown();
  }
  // Four disks of their own failure groups, a log on disks 0 and 1, and a
  // spare file on each of disks 2 and 3.
  void setUpLog(int replicas = 2) {
    sg = makeLogFS("fs1", 4);
    sg->sgDesc.defaultMetadataReplicas = 2;
    ASSERT_EQ(sg->sgDesc.calcStripeGroupParms2(), E_OK);
    rda = replicas == 2 ? makeLog(sg, 10000, {0, 1}) : makeLog(sg, 10000, {0});
    spare2 = makeLog(sg, 10000, {2}).addrs[0];
    spare3 = makeLog(sg, 10000, {3}).addrs[0];
    sg->sgMgrData.logFileInodeDA = rda;
    lf = openLog(sg, rda);
    ASSERT_NE(lf, nullptr);
    // Records on every replica, to be found in the new one.
    ASSERT_EQ(lf->reserve(14, 0, 80), E_OK);
    for (int i = 0; i < 40; i++) {
      int64_t lsn;
      ASSERT_EQ(lf->append(14, beginCompound, AppendFlagsForTest, 0, &lsn, "24", i, uint32_t(i)), E_OK);
      ASSERT_EQ(lf->append(16, endCompound, AppendFlagsForTest, 0, &lsn, "24", i, uint32_t(i)), E_OK);
    }
    ThMutexHolder h(&lf->mutex);
    ASSERT_EQ(lf->forceHaveLock(lf->lastRecLsn), E_OK);
  }
  static constexpr int AppendFlagsForTest = LogFile::AppendReserved;
  SGDiskData& disk(int i) { return *sg->sgDesc.diskDataPP[i]; }
  // The records read back from the log's replica set as it now stands, or
  // from the replicas given.
  int recordsOnDisk() { return recordsOn(lf->inodeAddr); }
  int recordsOn(const RepDiskAddr& now) {
    LogFile::RecoveryNeed need;
    Errno rc;
    LogFile* r = recoverLog(sg, now, &need, &rc);
    EXPECT_EQ(rc, E_OK);
    if (rc != E_OK || need != LogFile::logDirty) return 0;
    int n = 0;
    for (;;) {
      CompoundLogRecordKind k;
      LogRecordType t;
      int64_t lsn;
      unsigned eol = 0;
      if (r->getNextRecordKindAndType(&k, &t, &lsn, &eol) != E_OK || eol) return n;
      int16_t a;
      uint32_t b;
      if (r->getNextRecord(t, &eol, "24", &a, &b) != E_OK || eol) return n;
      n++;
    }
  }

  TestManager mgr;
  StripeGroup* sg = nullptr;
  RepDiskAddr rda;
  DiskAddr96 spare2, spare3;
  LogFile* lf = nullptr;
};

TEST_F(LogMigrate, MigrationCases) {
  struct Case {
    const char* what;
    int replicas;
    void (*prepare)(LogMigrate* t);
    Errno rc;
    std::vector<int> disksAfter;  // 1-based disk numbers of the replicas after
    int spareRequests;
    uint32_t firstFlags;
    int released;
  };
  const Case cases[] = {
      {"nothing to do", 2, [](LogMigrate*) {}, E_OK, {1, 2}, 0, 0, 0},
      {"a bad replica moves to a spare", 2,
       [](LogMigrate* t) {
         t->disk(1).availability = AvailUnavailable;
         t->mgr.spares.push_back(t->spare2);
       },
       E_OK, {1, 3}, 1, 4 | 2, 0},
      {"without a spare the bad replica is dropped", 2,
       // and the second request, for the replica now missing, has none either
       [](LogMigrate* t) { t->disk(1).availability = AvailUnavailable; }, E_OK, {1}, 2, 4 | 2, 0},
      {"no metadata on it, no spare: the relaxed round keeps it", 2,
       [](LogMigrate* t) {
         t->disk(1).holdsMetadata = 0;
         t->mgr.spareErrors.push_back(E_NOSPC);
       },
       E_OK, {1, 2}, 1, 4 | 2, 0},
      {"unavailable, no spare: the manager's error", 2,
       [](LogMigrate* t) {
         t->disk(1).availability = AvailUnavailable;
         t->mgr.spareErrors.push_back(E_NOSPC);
       },
       E_NOSPC, {1, 2}, 1, 4 | 2, 0},
      {"the replica set changed under the move: a new round", 2,
       [](LogMigrate* t) {
         t->disk(1).availability = AvailUnavailable;
         t->mgr.changeErrors.push_back(E_CONFIGCHANGE);
         t->mgr.spares.push_back(t->spare2);
         t->mgr.spares.push_back(t->spare3);
       },
       E_OK, {1, 4}, 2, 4 | 2, 1},
      {"the spare's disk fails: the next spare", 2,
       [](LogMigrate* t) {
         t->disk(1).holdsMetadata = 0;
         t->mgr.spares.push_back(t->spare2);
         t->mgr.spares.push_back(t->spare3);
         cxiDiskFaultAdd(diskFaultSectors(DiskFault::IOError, t->sg->disk(2)->devId, DiskFaultWrite, 0,
                                          1 << 20));
       },
       E_OK, {1, 4}, 2, 4 | 2, 1},
      {"two replicas in one failure group: the second moves", 2,
       [](LogMigrate* t) {
         t->disk(1).failureGroupId = t->disk(0).failureGroupId;
         ASSERT_EQ(t->sg->sgDesc.calcStripeGroupParms2(), E_OK);
         t->mgr.spares.push_back(t->spare2);
       },
       E_OK, {1, 3}, 1, 0, 0},
      {"one failure group and no spare: tolerated", 2,
       [](LogMigrate* t) {
         t->disk(1).failureGroupId = t->disk(0).failureGroupId;
         ASSERT_EQ(t->sg->sgDesc.calcStripeGroupParms2(), E_OK);
         t->mgr.spareErrors.push_back(E_NOSPC);
       },
       E_OK, {1, 2}, 1, 0, 0},
      {"a missing replica is added", 1,
       [](LogMigrate* t) { t->mgr.spares.push_back(t->spare2); }, E_OK, {1, 3}, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mgr = TestManager();
    setUpLog(c.replicas);
    c.prepare(this);
    EXPECT_EQ(lf->migrate(), c.rc);
    std::vector<int> after;
    for (int r = 0; r < lf->nReplicas; r++) after.push_back(lf->inodeAddr.addrs[r].getDiskNum());
    EXPECT_EQ(after, c.disksAfter);
    EXPECT_EQ(lf->lfd0Addr.nReplicas, lf->nReplicas);
    EXPECT_EQ(lf->extentP[1].addr.nReplicas, lf->nReplicas);
    EXPECT_EQ(int(mgr.spareFlags.size()), c.spareRequests);
    if (!mgr.spareFlags.empty()) {
      EXPECT_EQ(mgr.spareFlags[0], c.firstFlags);
    }
    EXPECT_EQ(int(mgr.released.size()), c.released);
    EXPECT_EQ(lf->migrateInProgress, 0);
    cxiDiskFaultClear();
    // Whatever replicas remain hold the whole log.
    EXPECT_EQ(recordsOnDisk(), 80);
    closeLog(sg);
    fs_.clear();
    ThMutexHolder h(&StripeGroupCfg::SGTableMutex);
    sg->resetUseCountM();
    sg->keepObject = false;
    StripeGroupCfg::removeSG(sg);
  }
}

TEST_F(LogMigrate, AFailedBufferWriteMovesTheReplicaAndTheLogGoesOn) {
  setUpLog(2);
  mgr.spares.push_back(spare2);
  // Disk 1 refuses every write from now on.
  cxiDiskFaultAdd(diskFaultSectors(DiskFault::IOError, sg->disk(1)->devId, DiskFaultWrite, 0, 1 << 20));
  int64_t lsn = 0;
  ASSERT_EQ(lf->reserve(14, 0, 40), E_OK);
  for (int i = 0; i < 20; i++) {
    ASSERT_EQ(lf->append(14, beginCompound, AppendFlagsForTest, 0, &lsn, "24", i, 0u), E_OK);
    ASSERT_EQ(lf->append(16, endCompound, AppendFlagsForTest, 0, &lsn, "24", i, 0u), E_OK);
  }
  {
    ThMutexHolder h(&lf->mutex);
    EXPECT_EQ(lf->forceHaveLock(lsn), E_OK);
  }
  EXPECT_FALSE(sg->isPanicked());
  EXPECT_EQ(disk(1).availability, AvailUnavailable) << "reported failed";
  ASSERT_EQ(lf->nReplicas, 2);
  EXPECT_EQ(lf->inodeAddr.addrs[1].getDiskNum(), 3);
  ASSERT_EQ(mgr.changes.size(), 1u);
  EXPECT_EQ(mgr.changes[0].first, rda.addrs[1]);
  EXPECT_EQ(mgr.changes[0].second, spare2);
  EXPECT_EQ(sg->sgMgrData.logFileInodeDA.addrs[1], spare2) << "this node's copy of its group";
  cxiDiskFaultClear();
  EXPECT_EQ(recordsOnDisk(), 120);
}

TEST_F(LogMigrate, ADescriptorThatCannotBeReadWhenTheLogOpensMovesToASpare) {
  sg = makeLogFS("fs1", 4);
  sg->sgDesc.defaultMetadataReplicas = 2;
  ASSERT_EQ(sg->sgDesc.calcStripeGroupParms2(), E_OK);
  rda = makeLog(sg, 10000, {0, 1});
  spare2 = makeLog(sg, 10000, {2}).addrs[0];
  sg->sgMgrData.logFileInodeDA = rda;
  mgr.spares.push_back(spare2);
  const DiskAddr96 lfd1 = logAddrPlus(rda.addrs[1], Hdr);
  cxiDiskFaultAdd(diskFaultSectors(DiskFault::IOError, sg->disk(1)->devId, DiskFaultRead,
                                   int64_t(lfd1.getSector()), 2));
  lf = openLog(sg, rda);
  ASSERT_NE(lf, nullptr);
  EXPECT_EQ(lf->inodeAddr.addrs[1], spare2);
  EXPECT_EQ(lf->lfd0Addr.addrs[1], logAddrPlus(spare2, Hdr));
  ASSERT_EQ(mgr.spareFlags.size(), 1u);
  EXPECT_EQ(mgr.spareFlags[0], 8u | 4 | 2) << "not the manager: it may make a new file";
  EXPECT_EQ(diskDesc(lf, 1, 0).getStatus(), LogNeedsRecovery) << "the open wrote the new replica";
}

// A second replica added to a single one: the last forced sector, which
// stood in a slot only, is in its place on both before the manager records
// the new replica, so that a crash right after the switch loses nothing.
TEST_F(LogMigrate, AnAddedReplicaHoldsTheLastForcedSectorWhenTheManagerRecordsIt) {
  setUpLog(1);
  mgr.spares.push_back(spare2);
  RepDiskAddr both = rda;
  both.append(spare2);
  int atSwitch = -1;
  mgr.atChange = [&] { atSwitch = recordsOn(both); };
  ASSERT_EQ(lf->migrate(), E_OK);
  ASSERT_EQ(lf->nReplicas, 2);
  EXPECT_EQ(atSwitch, 80);
  EXPECT_EQ(recordsOnDisk(), 80);
}

// The slot's sector cannot be put in its place: the migration fails
// before the manager records the spare, which it gives back; no spare the
// manager recorded is ever given back.
TEST_F(LogMigrate, AFailedSlotRepairGivesBackOnlyASpareNeverRecorded) {
  setUpLog(1);
  mgr.spares.push_back(spare2);
  const int64_t data0 = int64_t(rda.addrs[0].getSector()) + Hdr + 4;
  cxiDiskFaultAdd(diskFaultSectors(DiskFault::IOError, sg->disk(0)->devId, DiskFaultWrite, data0,
                                   1 << 20));
  EXPECT_NE(lf->migrate(), E_OK);
  cxiDiskFaultClear();
  for (const DiskAddr96& r : mgr.released)
    for (const auto& c : mgr.changes) EXPECT_FALSE(c.second == r) << "a recorded replica released";
  EXPECT_EQ(mgr.released.size(), 1u);
  EXPECT_TRUE(mgr.changes.empty());
  EXPECT_EQ(lf->nReplicas, 1);
}

// A single replica's tail updates alternate between its two descriptor
// copies; once it has a second replica they go to copy 0, the one readers
// of several replicas read.
TEST_F(LogMigrate, TailUpdatesAfterASecondReplicaIsAddedGoToTheCopyReadersRead) {
  setUpLog(1);
  mgr.spares.push_back(spare2);
  // One tail update: the next one would go to copy 1.
  ASSERT_EQ(lf->advanceLogTail(lf->getLastLsn()), E_OK);
  ASSERT_EQ(lf->whichDesc, 1);
  ASSERT_EQ(lf->migrate(), E_OK);
  ASSERT_EQ(lf->nReplicas, 2);
  int64_t lsn;
  ASSERT_EQ(lf->reserve(14, 0, 2), E_OK);
  ASSERT_EQ(lf->append(14, beginCompound, AppendFlagsForTest, 0, &lsn, "24", 1, 1u), E_OK);
  ASSERT_EQ(lf->append(16, endCompound, AppendFlagsForTest, 0, &lsn, "24", 1, 1u), E_OK);
  ASSERT_EQ(lf->advanceLogTail(lsn), E_OK);
  for (int r = 0; r < 2; r++) EXPECT_EQ(diskDesc(lf, r, 0).getTailLsn(), lf->desc.getTailLsn()) << r;
}

// A buffer write whose replica fails while a tail update writes the
// descriptors with the log's mutex released: the write's migration waits
// for the tail update's I/O before it changes the replica set.
TEST_F(LogMigrate, ABufferWritesMigrationWaitsForATailUpdatesIO) {
  setUpLog(2);
  mgr.spares.push_back(spare2);
  int64_t lsn;
  ASSERT_EQ(lf->reserve(14, 0, 4), E_OK);
  ASSERT_EQ(lf->append(14, beginCompound, AppendFlagsForTest, 0, &lsn, "24", 1, 1u), E_OK);
  ASSERT_EQ(lf->append(16, endCompound, AppendFlagsForTest, 0, &lsn, "24", 1, 1u), E_OK);
  // The tail update's descriptor write on replica 0 is held.
  const DiskAddr96 lfd0 = lf->lfd0Addr.addrs[0];
  const int hold = cxiDiskFaultAdd(diskFaultSectors(DiskFault::Hold, sg->disk(0)->devId,
                                                    DiskFaultWrite, int64_t(lfd0.getSector()), 2));
  std::thread tail([&] { EXPECT_EQ(lf->advanceLogTail(lsn), E_OK); });
  EXPECT_TRUE(eventually([&] { return cxiDiskFaultHeld() == 1; }));
  // Replica 1's data sectors refuse writes from now on.
  const int64_t data1 = int64_t(rda.addrs[1].getSector()) + Hdr + 4;
  cxiDiskFaultAdd(diskFaultSectors(DiskFault::IOError, sg->disk(1)->devId, DiskFaultWrite, data1,
                                   1 << 20));
  std::thread writer([&] {
    int64_t l;
    EXPECT_EQ(lf->append(14, beginCompound, AppendFlagsForTest, 0, &l, "24", 2, 2u), E_OK);
    EXPECT_EQ(lf->append(16, endCompound, AppendFlagsForTest, 0, &l, "24", 2, 2u), E_OK);
    ThMutexHolder h(&lf->mutex);
    EXPECT_EQ(lf->forceHaveLock(l), E_OK);
  });
  EXPECT_TRUE(eventually([&] {
    ThMutexHolder h(&lf->mutex);
    return lf->migrateInProgress && lf->physIOCond.waitCount > 0;
  })) << "the migration waits";
  {
    ThMutexHolder h(&lf->mutex);
    EXPECT_TRUE(mgr.changes.empty()) << "the replica set changed under the tail update";
  }
  cxiDiskFaultRemove(hold);
  cxiDiskFaultRelease();
  tail.join();
  writer.join();
  EXPECT_FALSE(sg->isPanicked());
  ASSERT_EQ(mgr.changes.size(), 1u);
  EXPECT_EQ(lf->inodeAddr.addrs[1], spare2);
  cxiDiskFaultClear();
  for (int r = 0; r < 2; r++) EXPECT_EQ(diskDesc(lf, r, 0).getTailLsn(), lf->desc.getTailLsn()) << r;
  // From the new tail, the first record's end on: its end and the second.
  EXPECT_EQ(recordsOnDisk(), 3);
}

}  // namespace
