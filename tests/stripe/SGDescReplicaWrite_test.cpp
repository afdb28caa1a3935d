// Writing the descriptor to its replicas on three file disks: where the
// quorum write stops, the second pass over disks marked down, the settings
// and flags that write more, the open of a closed disk, the limits of one
// disk's area, the commit of a pending quorum assignment, and propagation
// with the failure-group rule.

#include <gtest/gtest.h>

#include "stripe/ReplicaWorld.h"

namespace {

using sgtest::ReplicaWorld;

class SGDescReplicaWrite : public ReplicaWorld {
 protected:
  // Every test starts with version 5 on all three disks, so a disk that still shows 5 afterwards
  // was not written.
  void SetUp() override {
    ReplicaWorld::SetUp();
    for (int i = 0; i < NDisks; i++) put(i, 5);
  }
  // A reference into the live descriptor: a change made through it is seen by the next write.
  SGDiskData& r(int i) { return *sg->sgDesc.diskDataPP[i]; }
};

// The failing slots give I/O errors while inode0At gives error 28, so a row can mix both kinds and
// show which one becomes the result.
struct WriteCase {
  const char* what;
  int flags;
  bool writeAll;          // "writealldescreplicas"
  int unavailable;        // slot marked Unavailable, -1 none
  int failing[2];         // slots whose writes fail with an I/O error, -1 none
  int inode0At;           // slot whose inode-0 sector lies in the area, -1 none
  int excluded;           // slot excluded, -1 none
  int writeQ;
  bool panicked;
  Errno result;
  uint32_t after[3];      // the version each disk holds afterwards
};

TEST_F(SGDescReplicaWrite, TheQuorumWriteStopsAtTheWriteQuorum) {
  // Take the row where the second pass is needed: disk 0 is marked Unavailable and disk 2 fails,
  // so the first pass gets one replica, on disk 1. That is short of 2, so disk 0 is written after
  // all and the disks end at 6, 6, 5. In the row with write quorum 3, disks 0 and 1 are written
  // and the excluded disk 2 supplies the third vote.
  const WriteCase cases[] = {
      {"two disks make the quorum, the third is not written", 0, false, -1, {-1, -1}, -1, -1, 2,
       false, E_OK, {6, 6, 5}},
      {"a disk marked Unavailable waits for the second pass", 0, false, 0, {-1, -1}, -1, -1, 2,
       false, E_OK, {5, 6, 6}},
      {"the second pass writes it when the others are not enough", 0, false, 0, {2, -1}, -1, -1,
       2, false, E_OK, {6, 6, 5}},
      {"writealldescreplicas writes every weighted disk", 0, true, -1, {-1, -1}, -1, -1, 2,
       false, E_OK, {6, 6, 6}},
      {"flag 4 writes every weighted disk", SGDescWriteAllWeighted, false, -1, {-1, -1}, -1, -1,
       2, false, E_OK, {6, 6, 6}},
      {"flag 1 writes every disk in parallel", SGDescWriteEveryDisk, false, -1, {-1, -1}, -1, -1,
       2, false, E_OK, {6, 6, 6}},
      {"flag 1 leaves an excluded disk alone", SGDescWriteEveryDisk, false, -1, {-1, -1}, -1, 2,
       2, false, E_OK, {6, 6, 5}},
      {"an excluded disk counts when every tried disk was written", 0, false, -1, {-1, -1}, -1,
       2, 3, false, E_OK, {6, 6, 5}},
      {"write quorum 0 writes nothing", 0, false, -1, {-1, -1}, -1, -1, 0, false, E_OK,
       {5, 5, 5}},
      {"only I/O errors: 218, though one replica was written", 0, false, -1, {1, 2}, -1, -1, 2,
       false, E_TOO_MANY_UNAVAIL, {6, 5, 5}},
      {"another error is the result", 0, false, -1, {2, -1}, 1, -1, 2, false, 28, {6, 5, 5}},
      {"a panicked file system writes nothing", 0, false, -1, {-1, -1}, -1, -1, 2, true, 666,
       {5, 5, 5}},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.what);
    cxiDiskFaultClear();
    StripeGroupDesc& d = sg->sgDesc;
    // Write quorum 0 comes with no weight and read quorum 0, as a
    // consistent descriptor has it.
    const int16_t w = c.writeQ == 0 ? 0 : 1;
    d.writeQuorum[0] = d.writeQuorum[1] = int16_t(c.writeQ);
    d.readQuorum[0] = d.readQuorum[1] = int16_t(c.writeQ == 0 ? 0 : 2);
    for (int i = 0; i < NDisks; i++) r(i).quorumWeight[0] = r(i).quorumWeight[1] = w;
    for (int i = 0; i < NDisks; i++) {
      // Earlier rows leave version 6 behind, so each disk is put back to 5 before the next call.
      put(i, 5);
      r(i).availability = i == c.unavailable ? AvailUnavailable : AvailOK;
      // AreaSector + 1 places inode 0 inside the space the record needs, and that disk's write is
      // refused with 28. At 4096 it is out of the way.
      r(i).inode0Sector = i == c.inode0At ? AreaSector + 1 : 4096;
    }
    // The rules are added after the disks were prepared, so the set-up cannot run into them.
    for (int f : c.failing)
      if (f >= 0) areaRule(f, DiskFault::IOError, DiskFaultWrite);
    if (c.excluded >= 0)
      exclude({sg->disk(c.excluded)->nameP});
    else
      exclude({});
    cfgValues.writeAllDescReplicas = c.writeAll;
    // The panic state stays on the file system between rows and would make the following writes
    // return 666.
    sg->clearPanicState();
    if (c.panicked) sg->markPanicked(E_OK);
    // Memory is one version ahead of the disks, which is the state a descriptor is in when a
    // change is about to be written.
    d.configVersionOnDisk = 5;
    d.configVersion = 6;
    EXPECT_EQ(d.writeSGDesc(sg, c.flags), c.result);
    // configVersionOnDisk moves on success alone. In the 6, 5, 5 rows one disk already holds
    // version 6, but the quorum was missed and the field stays at 5.
    EXPECT_EQ(d.configVersionOnDisk, c.result == E_OK ? 6u : 5u);
    for (int i = 0; i < NDisks; i++) EXPECT_EQ(versionOn(i), c.after[i]) << "disk " << i;
  }
  sg->clearPanicState();
  cfgValues.writeAllDescReplicas = 0;
}

TEST_F(SGDescReplicaWrite, AClosedDiskIsOpenedWrittenWithTheDescriptorEncodedAgainAndClosed) {
  sg->disk(0)->devClose(0, E_OK);
  ASSERT_FALSE(isOnline(sg->disk(0)));
  StripeGroupDesc& d = sg->sgDesc;
  d.configVersion = 6;
  ASSERT_EQ(d.writeSGDesc(sg, 0), E_OK);
  // The open read the label through the buffer: a replica that decodes
  // shows the descriptor was encoded again after it.
  EXPECT_EQ(versionOn(0), 6u);
  // The write quorum of 2 is met by disks 0 and 1, so disk 2 keeps version 5. Had the closed disk
  // been skipped, disk 2 would have been written in its place.
  EXPECT_EQ(versionOn(1), 6u);
  EXPECT_EQ(versionOn(2), 5u);
  EXPECT_FALSE(isOnline(sg->disk(0)));
}

// One call of writeToOneDisk: the disk's area, the position of inode 0 and the disk's state, with
// the error expected from them.
struct OneDiskCase {
  const char* what;
  int64_t first;
  int32_t nSectors;
  int32_t inode0;  // in sectors from the area's start
  bool online;
  bool notFormatted;
  Errno result;
};

TEST_F(SGDescReplicaWrite, OneDisksAreaBoundsTheWrite) {
  StripeGroupDesc& d = sg->sgDesc;
  // Held to the end of the test because the encoded record sits in the shared static buffer, and
  // every row writes it from there.
  ThMutexHolder h(&StripeGroupDesc::DescIoMutex);
  const int len = d.calcSize(0);
  // The length in whole sectors, rounded up: 512 bytes make 1 and 513 make 2.
  const int n = (len + 511) / 512;
  ASSERT_EQ(d.writeToBuf(StripeGroupDesc::DescIoBufferP->getDataP(), len,
                         StripeGroupDesc::DescIoBufferP->getDataLen(), 0),
            E_OK);
  // The record covers sectors 0 to n - 1 of the area. Inode 0 at n, directly behind it, is still
  // refused, and n + 1 is the first position accepted. The area itself must hold n sectors, so n -
  // 1 fails as well.
  const OneDiskCase cases[] = {
      {"fits", AreaSector, AreaSectors, 4000, true, false, E_OK},
      {"inode 0 just past the end", AreaSector, AreaSectors, n + 1, true, false, E_OK},
      {"ending exactly on inode 0", AreaSector, AreaSectors, n, true, false, 28},
      {"inode 0 inside", AreaSector, AreaSectors, 1, true, false, 28},
      {"inode 0 at the start", AreaSector, AreaSectors, 0, true, false, 28},
      {"an area smaller than the record", AreaSector, n - 1, 4000, true, false, 28},
      {"an area at sector 0", 0, AreaSectors, 4000, true, false, E_WRITE_SECTOR0},
      {"not open", AreaSector, AreaSectors, 4000, false, false, E_DISK_STOPPED},
      {"a foreign label", AreaSector, AreaSectors, 4000, true, true, E_NOT_FORMATTED},
  };
  Disk* disk = sg->disk(2);
  for (const OneDiskCase& c : cases) {
    SCOPED_TRACE(c.what);
    disk->firstSGDescSector = c.first;
    disk->nSGDescSectors = c.nSectors;
    r(2).inode0Sector = int32_t(c.first) + c.inode0;
    disk->notFormatted = c.notFormatted;
    {
      // The online flag is changed under the scheduler's mutex, and the inner block releases it
      // before writeToOneDisk is called.
      ThMutexHolder s(&disk->schedP->mutex);
      disk->online = c.online;
    }
    EXPECT_EQ(d.writeToOneDisk(disk, StripeGroupDesc::DescIoBufferP, len), c.result);
  }
  // The last row already uses the normal area and inode position, so the label flag is what has to
  // be put back; online is set again as well.
  disk->notFormatted = 0;
  ThMutexHolder s(&disk->schedP->mutex);
  disk->online = 1;
}

TEST_F(SGDescReplicaWrite, AWriteCommitsAPendingAssignmentUnlessAskedToKeepIt) {
  StripeGroupDesc& d = sg->sgDesc;
  // Entry 1 is the pending assignment and entry 0, still 2 and 2, the one in force. Quorums of 1
  // and 3 overlap on three disks, since 1 + 3 > 3.
  d.readQuorum[1] = 1;
  d.writeQuorum[1] = 3;
  r(2).quorumWeight[1] = 1;
  r(0).quorumWeight[1] = 1;
  const int32_t dataVersion = d.diskDataVersion;
  d.configVersion = 6;
  // With the keep flag the version 6 write goes out under the old quorums, and diskDataVersion
  // does not move.
  ASSERT_EQ(d.writeSGDesc(sg, SGDescWriteKeepPending), E_OK);
  EXPECT_EQ(d.readQuorum[0], 2);
  EXPECT_EQ(d.writeQuorum[0], 2);
  EXPECT_EQ(d.diskDataVersion, dataVersion);
  d.configVersion = 7;
  // Without the flag entry 1 is copied to entry 0 and diskDataVersion grows by one. The new write
  // quorum already governs this same write: under the old 2, one disk would not have reached
  // version 7.
  ASSERT_EQ(d.writeSGDesc(sg, 0), E_OK);
  EXPECT_EQ(d.readQuorum[0], 1);
  EXPECT_EQ(d.writeQuorum[0], 3);
  EXPECT_EQ(d.diskDataVersion, dataVersion + 1);
  // Entry 0 now asks for all three.
  for (int i = 0; i < NDisks; i++) EXPECT_EQ(versionOn(i), 7u);
}

// One propagation to a failing disk: the replicas still up, the panic setting, and the state the
// descriptor must be left in.
struct PropagateCase {
  const char* what;
  bool firstDown;   // slot 0, weighted, already marked Unavailable
  int panicMode;    // "panicondiskfail"
  Errno result;
  int lastAvail;    // slot 2's availability afterwards
  int pending;      // descMigratePending afterwards
  uint32_t version;  // configVersion afterwards
};

TEST_F(SGDescReplicaWrite, PropagationMarksDownWhatFailsWhileReplicasRemain) {
  // Slot 2 holds no weight: only propagation writes it, and its writes fail.
  const PropagateCase cases[] = {
      {"one failure group fails of two replicas: marked down, completed", false, 0, E_OK,
       AvailUnavailable, 0, 8},
      {"a second group already down: the error, still pending", true, 0, E_IO, AvailOK, 1, 7},
      {"panicondiskfail: any failure is the error", false, 1, E_IO, AvailOK, 1, 7},
  };
  for (const PropagateCase& c : cases) {
    SCOPED_TRACE(c.what);
    cxiDiskFaultClear();
    // The first row leaves disk 2 marked down and closed. It has to be opened and labelled again
    // before the next row can fail its writes, and the open waits until the disk has its scheduler
    // back.
    if (!isOnline(sg->disk(2))) {
      ASSERT_TRUE(eventually([&] { return sg->disk(2)->schedP != nullptr; }));
      ASSERT_EQ(sg->disk(2)->devOpen(sg, DevOpenQuiet, nullptr), E_OK);
      label(2);
    }
    StripeGroupDesc& d = sg->sgDesc;
    r(2).quorumWeight[0] = r(2).quorumWeight[1] = 0;
    r(2).availability = AvailOK;
    r(0).availability = c.firstDown ? AvailUnavailable : AvailOK;
    cfgValues.unmountOnDiskFail = c.panicMode;
    // Added after the disk was opened and labelled, so that neither step meets the failing writes.
    areaRule(2, DiskFault::IOError, DiskFaultWrite);
    d.configVersion = d.configVersionOnDisk = 6;
    d.descMigratePending = 1;
    EXPECT_EQ(d.propagateSGDesc(sg), c.result);
    EXPECT_EQ(r(2).availability, c.lastAvail);
    EXPECT_EQ(d.descMigratePending, c.pending);
    EXPECT_EQ(d.configVersion, c.version);
    if (c.lastAvail == AvailUnavailable) {
      // The failure is recorded with version 7, the one being propagated when the write failed,
      // and not with the 8 that follows.
      EXPECT_EQ(r(2).failureConfigVersion, 7);
      // The disk need not be closed yet when propagateSGDesc returns, so the check waits for it.
      EXPECT_TRUE(eventually([&] { return !isOnline(sg->disk(2)); }));
      EXPECT_EQ(versionOn(0), 8u);
    }
  }
  cfgValues.unmountOnDiskFail = 0;
}

TEST_F(SGDescReplicaWrite, RepairWritesTheRecoveringDisks) {
  StripeGroupDesc& d = sg->sgDesc;
  d.configVersion = 6;
  r(1).availability = AvailRecovering;
  // Only the recovering disk is brought up to date: disk 1 gets version 6, while disk 0, which is
  // available, keeps 5.
  EXPECT_EQ(d.repairSGDesc(sg), E_OK);
  EXPECT_EQ(versionOn(0), 5u);
  EXPECT_EQ(versionOn(1), 6u);
  r(2).availability = AvailRecovering;
  sg->disk(2)->devClose(0, E_OK);
  // A recovering disk that is closed cannot be repaired, and the call reports it with 125.
  EXPECT_EQ(d.repairSGDesc(sg), 125);
}

}  // namespace
