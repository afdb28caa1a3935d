// The module's disk I/O as the daemon's threads run it in-process: queueing
// and collecting finished requests, one transfer on a device by its number,
// the counts of transfers in progress, and the disk path switch.

#include <fcntl.h>

#include <thread>

#include "kernext/kxDiskIO.h"
#include "DiskWorld.h"

namespace disktest {
namespace {

class KxDiskIO : public DiskWorld {
 protected:
  void SetUp() override {
    DiskWorld::SetUp();
    ASSERT_EQ(DaemonMailbox::getFree(MBDaemonIO, &parentMb_), E_OK);
    parent_ = static_cast<MBIOParms*>(parentMb_);
    parent_->cq.head = parent_->cq.tail = nullptr;
    parent_->cq.count = 0;
    parent_->cq.waiterFlag = 0;
    for (DaemonMailbox*& mb : reqMb_) ASSERT_EQ(DaemonMailbox::getFree(MBDaemonDiskIO, &mb), E_OK);
  }
  void TearDown() override {
    if (fd_ >= 0) {
      cxiDiskUnregister(Dev, fd_);
      close(fd_);
    }
    for (DaemonMailbox* mb : reqMb_) mb->dFree();
    parentMb_->dFree();
    DiskWorld::TearDown();
  }
  MBDoDiskIOParms* req(int i) { return static_cast<MBDoDiskIOParms*>(reqMb_[i]); }
  bool collectorAsleep() {
    pthread_mutex_lock(&io_.linuxIOLock);
    const bool asleep = parent_->cq.waiterFlag != 0;
    pthread_mutex_unlock(&io_.linuxIOLock);
    return asleep;
  }
  // A file registered under a device number, as the daemon registers a
  // block device it opened; a request to transfer n sectors of it.
  MBDoDiskIOParms* deviceRequest(int i, DiskOperation op, int n, char* data) {
    if (fd_ < 0) {
      file_ = makeFile("device", 64 * 512);
      fd_ = open(file_.c_str(), O_RDWR | O_DIRECT);
      cxiDiskRegister(Dev, fd_);
    }
    MBDoDiskIOParms* r = req(i);
    r->ownerP = parent_;
    r->op = op;
    r->devId = Dev;
    r->sectorSize = 512;
    r->byteOffset = 0;
    r->leaseSlot = 3;
    r->status = -1;
    r->residual = 0;
    parent_->nSectors = n;
    parent_->dataP = data;
    return r;
  }

  static constexpr uint64_t Dev = 0x7A0001;
  DaemonMailbox* parentMb_ = nullptr;
  MBIOParms* parent_ = nullptr;
  DaemonMailbox* reqMb_[3] = {};
  std::string file_;
  int fd_ = -1;
};

TEST_F(KxDiskIO, FinishedRequestsAreCollectedInTheOrderTheyWereQueued) {
  EXPECT_EQ(kxQueueCompletedIO(req(0), parent_), 0);
  EXPECT_EQ(kxQueueCompletedIO(req(1), parent_), 0);
  MBDoDiskIOParms* out = nullptr;
  EXPECT_EQ(kxAwaitIOCompletion(parent_, &out), 0);
  EXPECT_EQ(out, req(0));
  EXPECT_EQ(kxAwaitIOCompletion(parent_, &out), 0);
  EXPECT_EQ(out, req(1));
  EXPECT_EQ(parent_->cq.count, 0u);
  EXPECT_EQ(parent_->cq.tail, nullptr);

  // A collector asleep on the empty queue gets the next request queued.
  MBDoDiskIOParms* got = nullptr;
  std::thread collector([&] { EXPECT_EQ(kxAwaitIOCompletion(parent_, &got), 0); });
  ASSERT_TRUE(eventually([&] { return collectorAsleep(); }));
  EXPECT_EQ(kxQueueCompletedIO(req(2), parent_), 0);
  collector.join();
  EXPECT_EQ(got, req(2));
}

TEST_F(KxDiskIO, ATransferRunsOnTheDescriptorOfItsDeviceNumber) {
  char* data = static_cast<char*>(aligned_alloc(4096, 4096));
  memset(data, 'k', 4096);
  MBDoDiskIOParms* r = deviceRequest(0, DiskWrite, 8, data);
  EXPECT_EQ(kxStartIO(r, 4), 0);
  EXPECT_EQ(r->status, E_OK);
  EXPECT_EQ(r->residual, 0u);
  EXPECT_EQ(r->inProgress, 0u);
  EXPECT_EQ(parent_->cq.head, r) << "queued as finished";
  EXPECT_EQ(fileBytes(file_, 4 * 512, 4096), std::string(4096, 'k'));
  MBDoDiskIOParms* out = nullptr;
  EXPECT_EQ(kxAwaitIOCompletion(parent_, &out), 0);

  // The layer's failure is the request's status, the whole transfer left over.
  cxiDiskFaultAdd(diskFaultSectors(DiskFault::IOError, Dev, DiskFaultRead, 4, 1));
  r = deviceRequest(0, DiskRead, 8, data);
  EXPECT_EQ(kxStartIO(r, 4), 0);
  EXPECT_EQ(r->status, E_IO);
  EXPECT_EQ(r->residual, 4096u);
  EXPECT_EQ(kxAwaitIOCompletion(parent_, &out), 0);

  // A read past the device's end moves less: an EIO with the rest left over.
  r = deviceRequest(0, DiskRead, 8, data);
  EXPECT_EQ(kxStartIO(r, 60), 0);
  EXPECT_EQ(r->status, E_IO);
  EXPECT_EQ(r->residual, 2048u);
  EXPECT_EQ(kxAwaitIOCompletion(parent_, &out), 0);

  // Sector 0 is never written, and the refused request is not queued.
  r = deviceRequest(0, DiskWrite, 1, data);
  EXPECT_EQ(kxStartIO(r, 0), E_WRITE_SECTOR0);
  EXPECT_EQ(parent_->cq.count, 0u);
  EXPECT_EQ(fileBytes(file_, 0, 512), std::string(512, '\0'));
  r = deviceRequest(0, DiskRead, 1, data);
  EXPECT_EQ(kxStartIO(r, 0), 0) << "reads of sector 0 are performed";
  EXPECT_EQ(r->status, E_OK);
  EXPECT_EQ(kxAwaitIOCompletion(parent_, &out), 0);
  free(data);
}

// A sector whose byte offset does not fit 64 bits is refused: wrapped, it
// would land on the label.
TEST_F(KxDiskIO, ASectorBeyondWhatAnOffsetHoldsIsRefusedAndNothingLands) {
  char* data = static_cast<char*>(aligned_alloc(4096, 4096));
  memset(data, 'w', 4096);
  for (int64_t sector : {int64_t{1} << 55, INT64_MAX / 512 + 1, int64_t{-1}}) {
    SCOPED_TRACE(sector);
    MBDoDiskIOParms* r = deviceRequest(0, DiskWrite, 1, data);
    EXPECT_EQ(kxStartIO(r, sector), 0);
    EXPECT_EQ(r->status, E_INVAL);
    EXPECT_EQ(r->residual, 512u);
    MBDoDiskIOParms* out = nullptr;
    EXPECT_EQ(kxAwaitIOCompletion(parent_, &out), 0);
  }
  EXPECT_EQ(fileBytes(file_, 0, 512), std::string(512, '\0'));
  free(data);
}

TEST_F(KxDiskIO, TransfersInProgressAreCountedUnderTheirLeaseSlot) {
  char* data = static_cast<char*>(aligned_alloc(4096, 4096));
  MBDoDiskIOParms* r = deviceRequest(0, DiskRead, 1, data);
  cxiDiskFaultAdd(diskFaultSectors(DiskFault::Hold, Dev, DiskFaultRead, 5, 1));
  std::thread t([&] { EXPECT_EQ(kxStartIO(r, 5), 0); });
  ASSERT_TRUE(eventually([] { return cxiDiskFaultHeld() == 1; }));
  EXPECT_EQ(kext::kxDiskIOInProgress(3), 1);
  EXPECT_EQ(kext::kxDiskIOInProgress(NoLeaseSlot), 0);
  EXPECT_EQ(r->inProgress, 1u);
  cxiDiskFaultClear();
  t.join();
  EXPECT_EQ(kext::kxDiskIOInProgress(3), 0);
  MBDoDiskIOParms* out = nullptr;
  EXPECT_EQ(kxAwaitIOCompletion(parent_, &out), 0);
  free(data);
}

TEST_F(KxDiskIO, AClosedDiskPathRefusesTransfersAndCollectionsButNotQueueing) {
  ASSERT_EQ(kxEnableIO(0), 0);
  char* data = static_cast<char*>(aligned_alloc(4096, 4096));
  MBDoDiskIOParms* r = deviceRequest(0, DiskRead, 1, data);
  EXPECT_EQ(kxStartIO(r, 5), E_DAEMON_DEATH);
  EXPECT_EQ(r->status, -1) << "untouched";
  EXPECT_EQ(kext::kxDiskIOInProgress(3), 0);
  EXPECT_EQ(kxQueueCompletedIO(req(1), parent_), 0);
  MBDoDiskIOParms* out = nullptr;
  EXPECT_EQ(kxAwaitIOCompletion(parent_, &out), E_DAEMON_DEATH);
  ASSERT_EQ(kxEnableIO(1), 0);
  EXPECT_EQ(kxAwaitIOCompletion(parent_, &out), 0);
  EXPECT_EQ(out, req(1));
  free(data);
}

// The replicas of a block are written at once: a write of a file whose
// parent has more than one request runs on, counted, while the thread starts
// the next, and every one ends at the thread's first collection.
TEST_F(KxDiskIO, AReplicasWriteRunsOnUntilItsThreadCollects) {
  char* data = static_cast<char*>(aligned_alloc(4096, 4096));
  memset(data, 'r', 4096);
  int fds[2];
  std::string files[2];
  for (int i = 0; i < 2; i++) {
    files[i] = makeFile("replica" + std::to_string(i), 64 * 512);
    fds[i] = open(files[i].c_str(), O_RDWR | O_DIRECT);
    ASSERT_GE(fds[i], 0);
  }
  for (int replicas : {2, 1}) {
    SCOPED_TRACE(replicas);
    parent_->nDoios = uint32_t(replicas);
    parent_->nBytes = 4096;
    parent_->bufferType = BufLogData;
    for (int i = 0; i < replicas; i++) {
      MBDoDiskIOParms* r = deviceRequest(i, DiskWrite, 8, data);
      r->devId = 0x7A0100 + uint64_t(i);
      EXPECT_EQ(kxStartFileIO(r, 8 + 8 * replicas, fds[i]), 0);
    }
    if (replicas == 2) {
      EXPECT_EQ(parent_->cq.count, 0u) << "both in flight";
      EXPECT_EQ(kext::kxDiskIOInProgress(3), 2);
      EXPECT_EQ(req(0)->inProgress, 1u);
    } else {
      EXPECT_EQ(parent_->cq.count, 1u) << "a write alone moves at once";
    }
    MBDoDiskIOParms* out = nullptr;
    EXPECT_EQ(kxAwaitIOCompletion(parent_, &out), 0);
    EXPECT_EQ(kext::kxDiskIOInProgress(3), 0);
    EXPECT_EQ(parent_->cq.count, uint32_t(replicas - 1));
    for (int i = 1; i < replicas; i++) EXPECT_EQ(kxAwaitIOCompletion(parent_, &out), 0);
    for (int i = 0; i < replicas; i++) {
      EXPECT_EQ(req(i)->status, E_OK);
      EXPECT_EQ(req(i)->residual, 0u);
      EXPECT_EQ(req(i)->inProgress, 0u);
      EXPECT_EQ(fileBytes(files[i], (8 + 8 * replicas) * 512, 4096), std::string(4096, 'r'));
    }
  }
  for (int fd : fds) close(fd);
  free(data);
}

TEST_F(KxDiskIO, TheGeometryOfAnUnknownDeviceIsThePositiveErrno) {
  uint64_t dev = 0x7A0099;
  cxiDiskInfo_t info{};
  EXPECT_EQ(kxGetDiskInfo(&dev, &info), ENXIO);
}

}  // namespace
}  // namespace disktest
