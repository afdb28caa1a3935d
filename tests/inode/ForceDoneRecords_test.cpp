// The log forced for a file's logged updates on a file system of the
// in-process layer with its log open: up to the last update of whichever
// holds it (the inode's logger, a block cleaned from the cache, an indirect
// block on the file's list), not at all when none does, and the file found
// clean afterwards unless the checks are skipped.

#include <gtest/gtest.h>

#include "log/LogWorld.h"
#include "log/UpdateLogger.h"
#include "inode/IndBlockDesc.h"
#include "openfile/OpenFile.h"

namespace {

using namespace logtest;

class ForceDoneRecords : public LogWorld {
 protected:
  void SetUp() override {
    LogWorld::SetUp();
    sg_ = makeLogFS("fs1", 2);
    ASSERT_NE(sg_, nullptr);
    lf_ = openLog(sg_, makeLog(sg_, 60000, {0}));
    ASSERT_NE(lf_, nullptr);
    f_ = new OpenFile;
    f_->sgP = sg_;
    f_->key = {{1, 2, 7, 0}};
    block_.append(DiskAddr96::make(1, 64));
    // An indirect block on the file's list, held by it.
    FileMetadata& m = f_->metadata;
    ind_ = new indBlockDesc;
    ind_->holdCount = 1;
    ind_->links = {m.indBlockList.nextIndBlockP, &m.indBlockList};
    m.indBlockList.nextIndBlockP->prevIndBlockP = &ind_->links;
    m.indBlockList.nextIndBlockP = &ind_->links;
  }
  void TearDown() override {
    FileMetadata& m = f_->metadata;
    m.indBlockList = {&m.indBlockList, &m.indBlockList};
    delete ind_;
    delete f_;
    LogWorld::TearDown();
  }
  // One more record in the log, not forced yet.
  int64_t append() {
    const DiskAddr96 da = DiskAddr96::make(1, 64);
    int64_t lsn = 0;
    EXPECT_EQ(lf_->append(1, singleRecord, 0, 0, &lsn, "248dr", 1, 2u, int64_t(3), &da, &block_), E_OK);
    EXPECT_LT(lf_->getForceLsn(), lsn);
    return lsn;
  }
  static void setLast(UpdateLogger& l, int64_t lsn) {
    ThMutexHolder h(&UpdateLogger::classMutex);
    l.lastUpdateLsn = lsn;
  }

  StripeGroup* sg_ = nullptr;
  LogFile* lf_ = nullptr;
  OpenFile* f_ = nullptr;
  indBlockDesc* ind_ = nullptr;
  RepDiskAddr block_;
};

TEST_F(ForceDoneRecords, UpToTheLastUpdateOfWhicheverHoldsIt) {
  enum Holder { None, InodeLogger, StolenBlock, IndirectBlock };
  const struct {
    const char* what;
    Holder holder;
  } rows[] = {
      {"nothing logged", None},
      {"the inode's update", InodeLogger},
      {"a block cleaned from the cache", StolenBlock},
      {"an indirect block of the file", IndirectBlock},
  };
  FileMetadata& m = f_->metadata;
  for (const auto& r : rows) {
    const int64_t lsn = append();
    if (r.holder == InodeLogger) setLast(*m.inodeLoggerP, lsn);
    if (r.holder == StolenBlock) m.updateMaxStolenDoneLsn(lsn);
    if (r.holder == IndirectBlock) setLast(ind_->logger, lsn);
    EXPECT_EQ(m.forceDoneRecords(0), E_OK) << r.what;
    if (r.holder == None)
      EXPECT_LT(lf_->getForceLsn(), lsn) << r.what;
    else
      EXPECT_GE(lf_->getForceLsn(), lsn) << r.what;
    setLast(*m.inodeLoggerP, 0);
    setLast(ind_->logger, 0);
    m.lastLoggedUpdateLsn = 0;
  }
}

TEST_F(ForceDoneRecords, ADirtyInodeFailsTheCheckUnlessItIsSkipped) {
  FileMetadata& m = f_->metadata;
  m.setInodeDirtyAndVerify(0);
  EXPECT_DEATH(m.forceDoneRecords(0), "inodeDirtyCount == 0");
  EXPECT_EQ(m.forceDoneRecords(1), E_OK);
  m.inodeDirtyCount.store(0);
}

}  // namespace
