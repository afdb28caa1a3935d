// The scheduler around each transfer: the range checks, the plain-file
// transfer, quiescing, recovery after an EIO, the lease check per transfer,
// the count of transfers in progress per lease slot, and the end of an I/O
// thread once the module no longer accepts I/O.

#include <atomic>
#include <thread>

#include "DiskWorld.h"

namespace disktest {
namespace {

// Adds one short call for a transfer and locked reads of scheduler fields to DiskWorld. The lock
// matters because the tests look at those fields while other threads have transfers running.
class DiskSchedTest : public DiskWorld {
 protected:
  // Runs one transfer through doIO and waits for its result, so a caller whose transfer will be
  // held must call it from a thread of its own. With fsIO 1 the request counts as the file
  // system's own, which changes the error codes and turns on recovery after an EIO.
  Errno io(Disk* d, DiskOperation op, int64_t sector, int n, char* data, unsigned fsIO = 0,
           unsigned noLeaseAcct = 0) {
    return d->doIO(op, sector, n, nullptr, data, nullptr, 0, QueueHighPriority, fsIO, noLeaseAcct);
  }
  int32_t state(Disk* d) {
    ThMutexHolder h(&d->schedP->mutex);
    return d->schedP->state;
  }
  int inProgress(Disk* d) {
    ThMutexHolder h(&d->schedP->mutex);
    return d->schedP->inProgress.getNQueued();
  }
};

TEST_F(DiskSchedTest, TheLastSectorIsInsideAndOneMoreIsOutside) {
  TestFS fs;
  Disk* d = openFileDisk("range", 2000, &fs);
  // Set below the 2000 the file was made with, so a refusal at sector 1000 comes from the range
  // check and not from the end of the file.
  d->diskSize = 1000;
  ErrorLogLines log;
  // With 1000 sectors, 999 + 1 = 1000 just fits and 998 + 3 = 1001 does not. INT64_MAX + 1 would
  // overflow if the check simply added, so that row catches a sum that wraps to a small value. The
  // same bad range gives ENXIO from outside the file system and E_METADATA from inside it.
  struct Case {
    int64_t sector;
    int n;
    unsigned fsIO;
    Errno want;
  } cases[] = {
      {999, 1, 0, E_OK},        {999, 1, 1, E_OK},          {1000, 1, 0, ENXIO},
      {1000, 1, 1, E_METADATA}, {998, 3, 0, ENXIO},         {998, 3, 1, E_METADATA},
      {-1, 1, 0, ENXIO},        {INT64_MAX, 1, 1, E_METADATA}, {0, 1000, 0, E_OK},
  };
  // Room for the largest accepted case, 1000 sectors read at once.
  char buf[1000 * 512];
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "sector " << c.sector << " n " << c.n << " fs " << c.fsIO);
    EXPECT_EQ(io(d, DiskRead, c.sector, c.n, buf, c.fsIO), c.want);
  }
  // The refused rows with fsIO 1 must leave a structure error in the log that names the volume.
  EXPECT_TRUE(log.has("Invalid disk data structure.  Error code 110.")) << "214";
  EXPECT_TRUE(log.has("Volume testfs"));
}

// A request must describe its bytes in 32 bits: a sector count whose bytes
// wrap there would move a few bytes and call it the whole.
TEST_F(DiskSchedTest, ARequestOfMoreBytesThanARequestCountsIsRefused) {
  TestFS fs;
  Disk* d = openFileDisk("huge", 64, &fs);
  d->diskSize = DiskSizeUnlimited;  // as large as a file system may set it
  char buf[512];
  // (2^23 + 1) * 512 is 2^32 + 512, which is 512 in 32 bits: a one-sector read that would fit buf
  // and look like success.
  EXPECT_EQ(io(d, DiskRead, 1, (1 << 23) + 1, buf), E_INVAL) << "2^32 + 512 bytes";
  // 2^22 * 512 is 2^31, one more than a signed 32-bit count can hold.
  EXPECT_EQ(io(d, DiskRead, 1, 1 << 22, buf), E_INVAL) << "2^31 bytes";
  // The same start sector with a small count passes, so it was the size that was refused above.
  EXPECT_EQ(io(d, DiskRead, 1, 1, buf), E_OK);
}

TEST_F(DiskSchedTest, AReadPastTheEndOfTheFileIsZeroFilled) {
  const std::string p = makeFile("short", 0);
  // Of the 700 bytes, 512 fill sector 0 and 188 begin sector 1. A read of sectors 1 to 3 therefore
  // finds 188 bytes of data and must supply 1536 - 188 = 1348 zeros itself.
  putFileBytes(p, 0, std::string(700, 'a'));
  Disk* d = newDisk(p);
  ASSERT_EQ(d->devOpen(nullptr, DevOpenQuiet, nullptr), E_OK);
  d->diskSize = 4;  // the file system's size reaches past the file's end
  char buf[3 * 512];
  // Filled with something other than zero, so that the zeros checked below must have been put
  // there by the read.
  memset(buf, 'x', sizeof buf);
  EXPECT_EQ(io(d, DiskRead, 1, 3, buf), E_OK);
  EXPECT_EQ(std::string(buf, 188), std::string(188, 'a'));
  EXPECT_EQ(std::string(buf + 188, sizeof buf - 188), std::string(sizeof buf - 188, '\0'));
}

TEST_F(DiskSchedTest, AWriteOfSector0IsRefusedAndSector0StaysAsItWas) {
  const std::string p = makeFile("zero", 64 * 512);
  putFileBytes(p, 0, std::string(512, 'S'));
  Disk* d = newDisk(p);
  ASSERT_EQ(d->devOpen(nullptr, DevOpenQuiet, nullptr), E_OK);
  char buf[2 * 512];
  memset(buf, 'W', sizeof buf);
  // The request also covers sector 1, which must stay zero too: the write is refused whole, not
  // trimmed to the sectors that are allowed.
  EXPECT_EQ(io(d, DiskWrite, 0, 2, buf), E_WRITE_SECTOR0);
  EXPECT_EQ(fileBytes(p, 0, 1024), std::string(512, 'S') + std::string(512, '\0'));
  EXPECT_EQ(io(d, DiskRead, 0, 1, buf), E_OK) << "reads of sector 0 are fine";
  EXPECT_EQ(std::string(buf, 512), std::string(512, 'S'));
}

TEST_F(DiskSchedTest, AnUnusuallyLongTransferIsLogged) {
  TestFS fs;
  fs.longIO = HiResTime(0u, 1000000u);
  Disk* d = openFileDisk("slow", 64, &fs);
  // Delays reads of sector 7 alone by 20 ms, which is over the limit set in fs.longIO. The read of
  // sector 6 runs at normal speed.
  DiskFaultRule slow = diskFaultSectors(DiskFault::Latency, d->devId, DiskFaultRead, 7, 1);
  slow.delayMs = 20;
  cxiDiskFaultAdd(slow);
  ErrorLogLines log;
  char buf[512];
  EXPECT_EQ(io(d, DiskRead, 6, 1, buf), E_OK);
  EXPECT_EQ(io(d, DiskRead, 7, 1, buf), E_OK);
  EXPECT_TRUE(log.has("Unusually long disk I/O warning. command read")) << "over the file system's length";
  EXPECT_TRUE(log.has(path("slow")));
}

TEST_F(DiskSchedTest, AClosedDiskRefusesRequests) {
  TestFS fs;
  Disk* d = openFileDisk("closed", 64, &fs);
  ASSERT_EQ(d->devClose(0, E_OK), E_OK);
  char buf[512];
  EXPECT_EQ(io(d, DiskRead, 1, 1, buf), E_DISK_STOPPED);
  // The disk is still closed, yet the answer changes: a panic of the file system takes precedence
  // over the stopped disk.
  fs.panicked = true;
  EXPECT_EQ(io(d, DiskRead, 1, 1, buf), E_PANIC);
}

// A request handed to the scheduler itself (as replicated I/O does) for a
// disk that has gone offline meanwhile.
TEST_F(DiskSchedTest, ARequestForADiskGoneOfflineIsReportedForItsFileSystem) {
  TestFS fs;
  Disk* d = openFileDisk("offline", 64, &fs);
  ASSERT_EQ(d->devClose(0, E_OK), E_OK);
  // The rows build on each other and must keep their order. The reports add up, and the panic
  // caused by the failed report in row five stays set, so the last two rows expect E_PANIC and
  // still two reports. Row seven differs from row one in that panic alone, and gets E_PANIC
  // instead of E_IO.
  struct Case {
    const char* name;
    unsigned fsIO;
    bool down;
    Errno report;
    Errno want;
    size_t reports;
    bool panics;
  } cases[] = {
      {"outside the file system", 0, false, E_OK, E_IO, 0, false},
      {"marked down already", 1, true, E_OK, E_DISK_DOWN, 0, false},
      {"outside the file system, marked down", 0, true, E_OK, E_DISK_DOWN, 0, false},
      {"reported failed", 1, false, E_OK, E_DISK_DOWN, 1, false},
      {"the report fails", 1, false, E_IO, E_PANIC, 2, true},
      {"panicked", 1, false, E_OK, E_PANIC, 2, true},
      {"outside the file system, panicked", 0, false, E_OK, E_PANIC, 2, true},
  };
  char buf[512];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The down marks are reset for each row, while the reports and the panic are kept.
    fs.down.clear();
    if (c.down) fs.down.insert(0);
    fs.reportResult = c.report;
    DaemonMailbox *ioMb = nullptr, *reqMb = nullptr;
    ASSERT_EQ(DaemonMailbox::getFree(MBDaemonIO, &ioMb), E_OK);
    ASSERT_EQ(DaemonMailbox::getFree(MBDaemonDiskIO, &reqMb), E_OK);
    auto* io = static_cast<MBIOParms*>(ioMb);
    auto* r = static_cast<MBDoDiskIOParms*>(reqMb);
    io->repDA = RepDiskAddr{};
    io->repDA.append(DiskAddr96::make(realInvDiskAddr96.diskWord(), 5));
    io->repDAP = &io->repDA;
    io->firstDoioP = r;
    io->nSectors = 1;
    io->nBytes = 512;
    io->dataP = buf;
    io->bufferType = BufData;
    // An empty completion queue, so whatever awaitIOCompletion returns must be the request
    // scheduled below.
    io->cq.head = io->cq.tail = nullptr;
    io->cq.count = 0;
    r->ownerP = io;
    r->nextDoioP = nullptr;
    r->op = DiskRead;
    r->queueNum = QueueHighPriority;
    r->fsIO = c.fsIO;
    r->repDAIndex = r->replicaIndex = 0;
    r->diskP = d;
    r->byteOffset = 0;
    r->leaseSlot = NoLeaseSlot;
    // Goes past doIO, which would turn the closed disk away with E_DISK_STOPPED before the
    // scheduler saw the request.
    d->schedP->schedule(r);
    MBDoDiskIOParms* done = nullptr;
    // The failure arrives as a completion, and the finished request is handed back with it. The
    // mailboxes may be freed after that, not before.
    EXPECT_EQ(DiskSched::awaitIOCompletion(io, &done), c.want);
    EXPECT_EQ(done, r);
    EXPECT_EQ(fs.reports().size(), c.reports);
    EXPECT_EQ(fs.panicked.load(), c.panics);
    reqMb->dFree();
    ioMb->dFree();
  }
}

TEST_F(DiskSchedTest, WhileQuiescingRequestsAreRefusedAndTheLastCompletionClosesTheDisk) {
  TestFS fs;
  Disk* d = openFileDisk("quiesce", 256, &fs);
  // Stops the write of sector 10 in the middle of its transfer until it is released, which gives
  // the test a transfer in flight for as long as it needs one.
  const int hold = cxiDiskFaultAdd(diskFaultSectors(DiskFault::Hold, d->devId, DiskFaultWrite, 10, 1));
  char held[512];
  memset(held, 'h', sizeof held);
  Errno heldResult = -1;
  std::thread writer([&] { heldResult = io(d, DiskWrite, 10, 1, held, 1); });
  // Without this wait quiesce could run before the write has started and find the disk idle.
  ASSERT_TRUE(eventually([] { return cxiDiskFaultHeld() == 1; }));

  EXPECT_EQ(d->schedP->quiesce(1, E_OK), 1) << "a transfer is in flight";
  EXPECT_EQ(state(d), SchedQuiescing);
  char buf[512];
  // E_DISK_DOWN with or without fsIO, unlike a disk already closed, where doIO answers
  // E_DISK_STOPPED.
  EXPECT_EQ(io(d, DiskRead, 20, 1, buf), E_DISK_DOWN) << "refused for the close";
  EXPECT_EQ(io(d, DiskRead, 20, 1, buf, 1), E_DISK_DOWN);
  // A first argument of 1 makes devClose return at once with E_DISK_QUIESCED; the 0 used further
  // down makes it wait for the transfer.
  EXPECT_EQ(d->devClose(1, E_OK), E_DISK_QUIESCED) << "no wait, I/O in progress";
  EXPECT_TRUE(d->isOnline()) << "the refused requests leave it open while a transfer runs";

  // Removing the rule spares later transfers; the release lets the one already held go on.
  cxiDiskFaultRemove(hold);
  cxiDiskFaultRelease();
  writer.join();
  EXPECT_EQ(heldResult, E_OK) << "its transfer happened";
  EXPECT_EQ(fileBytes(path("quiesce"), 10 * 512, 512), std::string(held, 512));
  EXPECT_FALSE(d->isOnline()) << "the last completion closed the disk";

  // Opened again it takes all I/O; a quiesce with nothing in flight is idle.
  ASSERT_EQ(d->devOpen(&fs, DevOpenQuiet, nullptr), E_OK);
  EXPECT_EQ(state(d), SchedAllIO);
  EXPECT_EQ(d->schedP->quiesce(1, E_OK), 0);
  // Takes back the quiesce of an idle disk, so it accepts I/O again without being reopened.
  d->resetIOifQuiescing();
  EXPECT_EQ(state(d), SchedAllIO);
  EXPECT_EQ(io(d, DiskRead, 20, 1, buf), E_OK);

  // A close that waits: it returns once the transfer in flight is done.
  cxiDiskFaultAdd(diskFaultSectors(DiskFault::Hold, d->devId, DiskFaultWrite, 11, 1));
  std::thread second([&] { heldResult = io(d, DiskWrite, 11, 1, held, 1); });
  ASSERT_TRUE(eventually([] { return cxiDiskFaultHeld() == 1; }));
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    EXPECT_EQ(d->devClose(0, E_OK), E_OK);
    closed = true;
  });
  // Once the closer sleeps on the scheduler's condition it is known to be inside the wait, so the
  // check that it has not finished does not depend on timing.
  ASSERT_TRUE(eventually([&] { return KernelSynch::condSleepers(&d->schedP->cond) == 1; }));
  EXPECT_FALSE(closed.load());
  // Drops the rules and lets the held write go on, which in turn wakes the closer.
  cxiDiskFaultClear();
  second.join();
  closer.join();
  EXPECT_EQ(heldResult, E_OK);
  EXPECT_FALSE(d->isOnline());

  // A request outside a file system that finishes while its disk closes
  // is an EIO.
  Disk* plain = openFileDisk("plainquiesce", 64);
  cxiDiskFaultAdd(diskFaultSectors(DiskFault::Hold, plain->devId, DiskFaultRead, 12, 1));
  Errno plainResult = -1;
  // Runs with fsIO 0, which is why its result becomes E_IO where the file system's held writes
  // above ended with E_OK.
  std::thread reader([&] { plainResult = io(plain, DiskRead, 12, 1, buf); });
  ASSERT_TRUE(eventually([] { return cxiDiskFaultHeld() == 1; }));
  EXPECT_EQ(plain->schedP->quiesce(1, E_OK), 1);
  cxiDiskFaultClear();
  reader.join();
  EXPECT_EQ(plainResult, E_IO);
  EXPECT_FALSE(plain->isOnline());
}

TEST_F(DiskSchedTest, AnEIOOfFileSystemIOIsRecoveredByRetestingTheDisk) {
  TestFS fs;
  Disk* d = openFileDisk("eio", 256, &fs);
  char buf[512];
  // Fails sector 50 alone. The retest of the disk reads sector 1, so it still succeeds until a
  // second fault is added below.
  cxiDiskFaultAdd(diskFaultSectors(DiskFault::IOError, d->devId, DiskFaultRead, 50, 1));

  EXPECT_EQ(io(d, DiskRead, 50, 1, buf), E_IO) << "outside the file system: no recovery";
  EXPECT_EQ(io(d, DiskRead, 50, 1, buf, 1), E_IO) << "the disk answers: the error is the data's";
  EXPECT_TRUE(fs.reports().empty());
  EXPECT_EQ(state(d), SchedAllIO);

  // A disk already marked down gives E_DISK_DOWN instead of the plain I/O error.
  fs.down.insert(0);
  EXPECT_EQ(io(d, DiskRead, 50, 1, buf, 1), E_DISK_DOWN);
  fs.down.clear();

  // Now the retest fails as well, so the error is put down to the disk: it is reported failed and
  // the caller gets E_DISK_DOWN.
  const int retest = cxiDiskFaultAdd(diskFaultSectors(DiskFault::IOError, d->devId, DiskFaultRead, 1, 1));
  EXPECT_EQ(io(d, DiskRead, 50, 1, buf, 1), E_DISK_DOWN);
  EXPECT_EQ(fs.reports(), std::vector<int>{0}) << "reported failed";
  EXPECT_GE(cxiDiskFaultHits(retest), 1);

  // When the failure cannot be reported, the file system panics, and later requests get E_PANIC
  // too.
  fs.reportResult = E_IO;
  EXPECT_EQ(io(d, DiskRead, 50, 1, buf, 1), E_PANIC) << "a failed report panics";
  EXPECT_TRUE(fs.panicked.load());
  EXPECT_EQ(io(d, DiskRead, 50, 1, buf, 1), E_PANIC);
}

TEST_F(DiskSchedTest, TwoEIOsOnOneDiskRecoverOneAfterTheOther) {
  TestFS fs;
  Disk* d = openFileDisk("eio2", 256, &fs);
  cxiDiskFaultAdd(diskFaultSectors(DiskFault::IOError, d->devId, DiskFaultRead, 60, 1));
  cxiDiskFaultAdd(diskFaultSectors(DiskFault::IOError, d->devId, DiskFaultRead, 70, 1));
  // Holds the retest read of sector 1, which freezes the first recovery halfway while the second
  // error comes in.
  const int hold = cxiDiskFaultAdd(diskFaultSectors(DiskFault::Hold, d->devId, DiskFaultRead, 1, 1));
  Errno a = -1, b = -1;
  char bufA[512], bufB[512];
  std::thread first([&] { a = io(d, DiskRead, 60, 1, bufA, 1); });
  ASSERT_TRUE(eventually([] { return cxiDiskFaultHeld() == 1; })) << "the first retest runs";
  EXPECT_EQ(state(d), SchedErrorRecovery);
  std::thread second([&] { b = io(d, DiskRead, 70, 1, bufB, 1); });
  // The second request has hit its own error and sleeps until the state leaves SchedErrorRecovery.
  ASSERT_TRUE(eventually([&] { return KernelSynch::condSleepers(&d->schedP->cond) == 1; }))
      << "the second waits for the first recovery";
  EXPECT_EQ(cxiDiskFaultHeld(), 1) << "no second retest meanwhile";
  // The rule must go before the release, as the second recovery reads sector 1 in its turn and
  // would be held there again.
  cxiDiskFaultRemove(hold);
  cxiDiskFaultRelease();
  first.join();
  second.join();
  EXPECT_EQ(a, E_IO);
  EXPECT_EQ(b, E_IO);
  EXPECT_EQ(cxiDiskFaultHits(hold), 0) << "removed";
  EXPECT_EQ(state(d), SchedAllIO);
  EXPECT_TRUE(fs.reports().empty());
}

TEST_F(DiskSchedTest, WithDiskLeasesEveryTransferChecksTheLease) {
  TestLeases leases;
  setDiskLeaseChecks(&leases);
  TestFS fs;
  Disk* d = openFileDisk("lease", 256, &fs);
  char buf[512];
  // Taken after the open, so that checks made while opening the disk do not count.
  const int before = leases.checks();
  EXPECT_EQ(io(d, DiskRead, 5, 1, buf), E_OK);
  EXPECT_EQ(io(d, DiskWrite, 5, 1, buf), E_OK);
  // Two transfers with two checks each make four.
  EXPECT_EQ(leases.checks(), before + 4) << "before each, and again once it is counted";

  leases.set(TestLeases::Expired);
  EXPECT_EQ(d->schedP->haveDiskLease(nullptr, 0), E_LEASE_EXPIRED) << "without the wait flag";
  Errno waited = -1;
  std::thread t([&] { waited = io(d, DiskWrite, 6, 1, buf); });
  ASSERT_TRUE(eventually([&] { return leases.waiting() == 1; }));
  // The wait leaves the scheduler's mutex to the disk's other transfers.
  ASSERT_NE(d->schedP->mutex.tryAcquire(), 0) << "held across the lease wait";
  d->schedP->mutex.release();
  leases.set(TestLeases::Valid);
  t.join();
  EXPECT_EQ(waited, E_OK);

  leases.set(TestLeases::Expired);
  std::thread lost([&] { waited = io(d, DiskRead, 6, 1, buf); });
  ASSERT_TRUE(eventually([&] { return leases.waiting() == 1; }));
  // A lost lease ends the wait with an error, where a renewed one lets the transfer run.
  leases.set(TestLeases::Lost);
  lost.join();
  EXPECT_EQ(waited, E_NO_QUORUM);

  // A disk of no file system that this node does not serve has no lease.
  Disk* plain = openFileDisk("nolease", 64);
  const int n = leases.checks();
  EXPECT_EQ(io(plain, DiskRead, 5, 1, buf), E_OK);
  EXPECT_EQ(leases.checks(), n);
  leases.enabled = false;
  EXPECT_EQ(io(d, DiskRead, 5, 1, buf), E_OK);
  EXPECT_EQ(leases.checks(), n) << "leases off for the cluster";
}

// Every transfer of a plain file counts, as a block device's does, under
// the slot of the cluster whose lease covers it, while it runs: the dead-man
// switch and the end of the mailboxes look at these counts.
TEST_F(DiskSchedTest, AFileTransferIsCountedUnderItsLeaseSlotWhileItRuns) {
  TestFS fs;
  fs.cluster = 3;
  Disk* ofFs = openFileDisk("counted", 64, &fs);
  Disk* alone = openFileDisk("alone", 64);
  Disk* tiebreaker = newDisk(makeFile("tiebreaker", 64 * 512), "file", 512, -1, FT_QLD);
  ASSERT_EQ(tiebreaker->devOpen(nullptr, DevOpenQuiet, nullptr), E_OK);
  // The same write is held on each disk, and the slot that counts it is what differs. NoLeaseSlot
  // has a count of its own, so a transfer without lease accounting still shows up as in progress.
  struct Case {
    const char* name;
    Disk* d;
    unsigned noLeaseAcct;
    int slot;
  } cases[] = {
      {"a disk of a file system, under its cluster", ofFs, 0, 3},
      {"asked for without lease accounting", ofFs, 1, NoLeaseSlot},
      {"a disk of no file system, under the local cluster", alone, 0, 0},
      {"a tiebreaker disk", tiebreaker, 0, NoLeaseSlot},
  };
  char buf[512] = {};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The hold keeps the transfer running while its count is read; without it the count could be
    // back at 0 by then.
    cxiDiskFaultAdd(diskFaultSectors(DiskFault::Hold, c.d->devId, DiskFaultWrite, 7, 1));
    Errno rc = -1;
    std::thread t([&] { rc = io(c.d, DiskWrite, 7, 1, buf, 0, c.noLeaseAcct); });
    ASSERT_TRUE(eventually([] { return cxiDiskFaultHeld() == 1; }));
    EXPECT_EQ(kext::kxDiskIOInProgress(c.slot), 1);
    cxiDiskFaultClear();
    t.join();
    EXPECT_EQ(rc, E_OK);
    EXPECT_EQ(kext::kxDiskIOInProgress(c.slot), 0);
  }
}

// The count comes before the last look at the lease: a dead-man probe that
// found no transfer in progress has seen every later one still ahead of
// that look, which refuses it once the lease has run out.
TEST_F(DiskSchedTest, ALeaseThatRunsOutBeforeTheTransferSendsItBackToWait) {
  TestLeases leases;
  setDiskLeaseChecks(&leases);
  TestFS fs;
  Disk* d = openFileDisk("lapse", 64, &fs);
  // The first check passes and the lease lapses right after it, so the second look, made once the
  // transfer is counted, is the one that refuses.
  leases.expireAfterNextCheck = true;
  char buf[512];
  memset(buf, 'n', sizeof buf);
  Errno rc = -1;
  std::thread t([&] { rc = io(d, DiskWrite, 5, 1, buf, 1); });
  // Kept in a variable and checked with EXPECT, so the test goes on to renew the lease and join
  // the thread even if the wait is not seen.
  const bool waits = eventually([&] { return leases.waiting() == 1; });
  EXPECT_TRUE(waits) << "waiting for the lease again";
  EXPECT_EQ(leases.countedAtLook.load(), 1) << "counted when it was looked at";
  EXPECT_EQ(kext::kxDiskIOInProgress(0), 0) << "and no longer once refused";
  EXPECT_EQ(fileBytes(path("lapse"), 5 * 512, 512), std::string(512, '\0')) << "nothing moved";
  leases.set(TestLeases::Valid);
  t.join();
  EXPECT_EQ(rc, E_OK);
  EXPECT_EQ(fileBytes(path("lapse"), 5 * 512, 512), std::string(512, 'n'));
}

// The replicas of a write are started one after the other and run at once;
// a thread whose next replica must wait for the lease ends those in flight
// first, so that no count or fence hold of theirs lasts through the wait.
TEST_F(DiskSchedTest, AReplicaThatWaitsForTheLeaseEndsTheWritesInFlightFirst) {
  TestLeases leases;
  setDiskLeaseChecks(&leases);
  TestFS fs;
  Disk* disks[2] = {openFileDisk("replica1", 64, &fs), openFileDisk("replica2", 64, &fs)};
  DaemonMailbox* ioMb = nullptr;
  DaemonMailbox* reqMb[2] = {};
  ASSERT_EQ(DaemonMailbox::getFree(MBDaemonIO, &ioMb), E_OK);
  for (DaemonMailbox*& mb : reqMb) ASSERT_EQ(DaemonMailbox::getFree(MBDaemonDiskIO, &mb), E_OK);
  auto* io = static_cast<MBIOParms*>(ioMb);
  // Eight sectors of 512 bytes, aligned to 4096; aligned_alloc wants a size that is a multiple of
  // the alignment.
  char* data = static_cast<char*>(aligned_alloc(4096, 4096));
  memset(data, 'q', 4096);
  io->msgType = MBIOWrite;
  io->nRepDAs = 1;
  io->repDA = RepDiskAddr{};
  // Both replicas sit at sector 16, each on its own disk, so the same offset is checked in both
  // files.
  for (int i = 0; i < 2; i++) io->repDA.append(DiskAddr96::make(realInvDiskAddr96.diskWord(), 16));
  io->repDAP = &io->repDA;
  io->nDoios = 2;
  io->nSectors = 8;
  io->nBytes = 4096;
  io->dataP = data;
  io->bufP = nullptr;
  io->bufferType = BufLogData;
  io->cq.waiterFlag = 0;
  io->cq.head = io->cq.tail = nullptr;
  io->cq.count = 0;
  MBDoDiskIOParms* reqs[2];
  for (int i = 0; i < 2; i++) {
    reqs[i] = static_cast<MBDoDiskIOParms*>(reqMb[i]);
    DiskSched::initRequest(reqs[i], io, disks[i], DiskWrite, QueueHighPriority, 0);
    reqs[i]->replicaIndex = i;
  }
  io->firstDoioP = reqs[0];
  reqs[0]->nextDoioP = reqs[1];

  // Puts the two threads in step: 1 says the first replica is scheduled under a valid lease, 2
  // says the lease has since expired and the second may be scheduled.
  std::atomic<int> step{0};
  Errno results[2] = {-1, -1};
  std::thread writer([&] {
    disks[0]->schedP->schedule(reqs[0]);
    step = 1;
    waitUntil([&] { return step.load() == 2; });
    disks[1]->schedP->schedule(reqs[1]);
    // Each call hands back one finished request, so two calls are needed for the two replicas.
    for (Errno& rc : results) {
      MBDoDiskIOParms* done = nullptr;
      rc = DiskSched::awaitIOCompletion(io, &done);
    }
  });
  waitUntil([&] { return step.load() == 1; });
  leases.set(TestLeases::Expired);
  step = 2;
  ASSERT_TRUE(eventually([&] { return leases.waiting() == 1; }));
  EXPECT_EQ(kext::kxDiskIOInProgress(0), 0) << "the first replica's write has ended";
  // The completion queue is shared with whoever finishes a transfer, so its count is read under
  // the I/O lock.
  pthread_mutex_lock(&io_.linuxIOLock);
  EXPECT_EQ(io->cq.count, 1u) << "and is queued as finished";
  pthread_mutex_unlock(&io_.linuxIOLock);
  // The data is in the file while the writer still waits for the lease, so the first write has
  // really ended.
  EXPECT_EQ(fileBytes(path("replica1"), 16 * 512, 4096), std::string(4096, 'q'));
  leases.set(TestLeases::Valid);
  writer.join();
  EXPECT_EQ(results[0], E_OK);
  EXPECT_EQ(results[1], E_OK);
  EXPECT_EQ(fileBytes(path("replica2"), 16 * 512, 4096), std::string(4096, 'q'));
  for (DaemonMailbox* mb : reqMb) mb->dFree();
  ioMb->dFree();
  free(data);
}

TEST_F(DiskSchedTest, OnceTheModuleStopsAcceptingIOTheIOThreadParksBeforeItsTransfer) {
  Disk* d = openFileDisk("park", 64);
  // The parked thread keeps its request: the disk is left to the process.
  disks_.clear();
  ASSERT_EQ(kxEnableIO(0), 0);
  // The counter covers the whole process, so the test looks for one more than there were before.
  const int parked = BaseMutexClass::parkedThreads.load();
  // Detached because the thread parks for good and a join would hang. It copies the disk pointer
  // and keeps the buffer on its own stack, so it depends on nothing in the test's frame.
  std::thread([d] {
    char buf[512];
    memset(buf, 'p', sizeof buf);
    d->doIO(DiskWrite, 1, 1, nullptr, buf, nullptr, 0, QueueHighPriority, 0, 0);
    ADD_FAILURE() << "returned";
  }).detach();
  EXPECT_TRUE(eventually([&] { return BaseMutexClass::parkedThreads.load() == parked + 1; }));
  EXPECT_EQ(fileBytes(path("park"), 512, 512), std::string(512, '\0')) << "never reached the file";
  // The parked thread must not leave a transfer counted, or whoever waits for the count to reach
  // zero would wait forever.
  EXPECT_EQ(kext::kxDiskIOInProgress(0), 0);
}

}  // namespace
}  // namespace disktest
