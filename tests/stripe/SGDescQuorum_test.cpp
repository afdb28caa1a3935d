// The descriptor quorum: the assignment chosen for mixes of failure groups,
// status and availability; and a migration on three file disks, run once
// and twice, cut by a crash at every write of its sequence, every cut read
// back.

#include <gtest/gtest.h>

#include <map>

#include "stripe/ReplicaWorld.h"

namespace {

using sgdesctest::SGDescTest;
using sgtest::ReplicaWorld;

// Fields a case leaves out keep these defaults, so {1} is a disk of failure group 1 that is in
// use, available and holds metadata, and {2, DiskSuspended} changes the status alone.
struct DiskSpec {
  int fg;
  int status = DiskInUse;
  int avail = AvailOK;
  int meta = 1;
};

// When result is not E_OK the quorums and the chosen slots are not compared; such rows carry 0, 0
// and an empty list as fillers.
struct AssignCase {
  const char* what;
  std::vector<DiskSpec> disks;
  Errno result;
  int readQ, writeQ;
  std::vector<int> chosen;  // slots of weight 1, ascending
};

// Each disk gets a group of its own, numbered from 1. With groups(12, 6), slots 0 to 5 hold no
// metadata and slots 6 to 11 do, which is why that case expects 6 to 11 to be chosen.
std::vector<DiskSpec> groups(int n, int firstMeta) {
  std::vector<DiskSpec> v;
  for (int i = 0; i < n; i++) v.push_back({i + 1, DiskInUse, AvailOK, i >= firstMeta ? 1 : 0});
  return v;
}

class SGDescQuorum : public SGDescTest {};

TEST_F(SGDescQuorum, TheAssignmentSpreadsDescriptorDisksOverFailureGroups) {
  const int Un = AvailUnavailable;
  // In every successful row the read and write quorums add up to more than the number of chosen
  // disks, so a read set always meets the last write set: 3 + 4 > 6, 3 + 3 > 5, 2 + 2 > 3, 1 + 1 >
  // 1.
  const AssignCase cases[] = {
      {"12 disks in 12 groups: 6 disks, 3 and 4, metadata groups first", groups(12, 6), E_OK, 3,
       4, {6, 7, 8, 9, 10, 11}},
      {"5 groups: 5 disks, 3 and 3", groups(5, 0), E_OK, 3, 3, {0, 1, 2, 3, 4}},
      {"4 disks in 2 groups: 3 disks, the third from the group used first",
       {{1}, {1}, {2}, {2}}, E_OK, 2, 2, {0, 1, 2}},
      {"a single available disk", {{1}}, E_OK, 1, 1, {0}},
      {"two available and one unavailable: the unavailable one last",
       {{1, DiskInUse, Un}, {2}, {3}}, E_OK, 2, 2, {0, 1, 2}},
      {"only unavailable disks", {{1, DiskInUse, Un}, {2, DiskInUse, Un}}, E_TOO_MANY_UNAVAIL, 0,
       0, {}},
      {"a disk being deleted is not chosen", {{1, DiskBeingDeleted}, {2}}, E_OK, 1, 1, {1}},
      {"not even when nothing else is left", {{1, DiskBeingDeleted}, {2, DiskBeingDeletedP}},
       E_TOO_MANY_UNAVAIL, 0, 0, {}},
      {"a suspended disk is an other candidate", {{1}, {2, DiskSuspended}, {3, DiskNotInUse}},
       E_OK, 2, 2, {0, 1}},
  };
  for (const AssignCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<StripeGroupDesc> d(new StripeGroupDesc);
    d->nDiskDataItems = int(c.disks.size());
    for (size_t i = 0; i < c.disks.size(); i++) {
      const DiskSpec& s = c.disks[i];
      // The starting weight 7 is neither 0 nor 1, so a weight that assignQuorums left untouched
      // would fail the comparison at the end of the loop.
      sgdesctest::fillDisk(sgdesctest::newDisk(d.get(), int(i)), "d", "file", s.status, s.avail,
                           s.fg, 1, s.meta, 65536, 7, 0);
    }
    ASSERT_EQ(d->calcStripeGroupParms2(), E_OK);
    // The -1 in cat shows that the call stored a value there. The array w starts uninitialised, so
    // the call must fill a weight for each slot in use; 16 entries cover the largest case of 12
    // disks.
    int16_t rq = 0, wq = 0, cat = -1, w[16];
    ASSERT_EQ(d->assignQuorums(&rq, &wq, &cat, w), c.result);
    if (c.result != E_OK) continue;
    EXPECT_EQ(rq, c.readQ);
    EXPECT_EQ(wq, c.writeQ);
    EXPECT_EQ(cat, 0);
    std::vector<int> chosen;
    // Walking the slots in order yields an ascending list, which is what lets it be compared
    // directly with the expected one.
    for (int i = 0; i < d->nDiskDataItems; i++)
      if (w[i] == 1) chosen.push_back(i);
      else EXPECT_EQ(w[i], 0);
    EXPECT_EQ(chosen, c.chosen);
    // Both entries take the assignment.
    ASSERT_EQ(d->assignQuorums(), E_OK);
    EXPECT_EQ(d->readQuorum[0], rq);
    EXPECT_EQ(d->readQuorum[1], rq);
    EXPECT_EQ(d->diskDataPP[0]->quorumWeight[0], w[0]);
    EXPECT_EQ(d->diskDataPP[0]->quorumWeight[1], w[0]);
  }
}

// Three disks whose descriptor weights only disk 0: migrate moves to all
// three, with read and write quorum 2.
class SGDescMigrate : public ReplicaWorld {
 protected:
  void SetUp() override {
    ReplicaWorld::SetUp();
    StripeGroupDesc& d = sg->sgDesc;
    // Both quorum entries start out equal, so no different assignment is pending before migrate is
    // called.
    for (int q = 0; q < 2; q++) {
      d.readQuorum[q] = d.writeQuorum[q] = 1;
      for (int i = 0; i < NDisks; i++) d.diskDataPP[i]->quorumWeight[q] = i == 0 ? 1 : 0;
    }
    for (int i = 0; i < NDisks; i++) put(i, 5);
  }
};

TEST_F(SGDescMigrate, MigratingTwiceStartsOneMigration) {
  StripeGroupDesc& d = sg->sgDesc;
  // The latency rule lets writes through and is used here as a counter of the transfers that reach
  // disk 0's area.
  const int writes = areaRule(0, DiskFault::Latency, DiskFaultWrite);
  ASSERT_EQ(d.migrate(sg), E_OK);
  EXPECT_EQ(d.configVersion, 8u);
  EXPECT_EQ(d.descMigratePending, 0);
  for (int q = 0; q < 2; q++) {
    EXPECT_EQ(d.readQuorum[q], 2);
    EXPECT_EQ(d.writeQuorum[q], 2);
    for (int i = 0; i < NDisks; i++) EXPECT_EQ(d.diskDataPP[i]->quorumWeight[q], 1);
  }
  uint32_t v = 0;
  ASSERT_EQ(readBack(&v), E_OK);
  EXPECT_EQ(v, 8u);
  // The count is taken after the first migration, so an equal count later means that the second
  // call wrote nothing to disk 0.
  const int before = cxiDiskFaultHits(writes);
  ASSERT_EQ(d.migrate(sg), E_OK);
  EXPECT_EQ(d.configVersion, 8u);
  EXPECT_EQ(cxiDiskFaultHits(writes), before);
}

TEST_F(SGDescMigrate, RestrictedModeChangesNothing) {
  StripeGroupDesc& d = sg->sgDesc;
  sg->sgMgrData.mgrRestricted = 1;
  // An EXPECT lets the test run on to the next line, which takes the restricted flag back, even
  // when the call fails.
  EXPECT_EQ(d.migrate(sg), E_OK);
  sg->sgMgrData.mgrRestricted = 0;
  EXPECT_EQ(d.configVersion, 5u);
  EXPECT_EQ(d.writeQuorum[1], 1);
  EXPECT_EQ(versionOn(0), 5u);
}

TEST_F(SGDescMigrate, ACrashAtAnyWriteOfTheMigrationLeavesTheNewestAcknowledgedVersion) {
  // Starts as a value other than E_OK, so a call whose result was never stored cannot pass for a
  // success.
  Errno rc = -1;
  const std::vector<Image> cuts = cutAtEveryWrite([&] { return sg->sgDesc.migrate(sg); }, &rc);
  ASSERT_EQ(rc, E_OK);
  ASSERT_EQ(cuts.size(), 8u);  // 2 writes of 6, 3 of 7, 2 of 8

  // The version each write carried, from what changed between cuts; a
  // version is acknowledged once its last write has landed.
  std::vector<uint32_t> writeVersion;
  // Neighbouring cuts differ by one write, so the disk whose image changed is the one written, and
  // its version is read from the later image. A write that changed nothing would leave v at 0 and
  // fail the comparison with the expected list.
  for (size_t k = 0; k + 1 < cuts.size(); k++) {
    restore(cuts[k + 1]);
    uint32_t v = 0;
    for (int i = 0; i < NDisks; i++)
      if (cuts[k][i] != cuts[k + 1][i]) v = versionOn(i);
    writeVersion.push_back(v);
  }
  EXPECT_EQ(writeVersion, (std::vector<uint32_t>{6, 6, 7, 7, 7, 8, 8}));
  std::map<uint32_t, size_t> lastWrite;
  // Later indexes overwrite earlier ones, which leaves 6 at 1, 7 at 4 and 8 at 6.
  for (size_t k = 0; k < writeVersion.size(); k++) lastWrite[writeVersion[k]] = k;

  uint32_t newestRead = 0;
  for (size_t k = 0; k < cuts.size(); k++) {
    SCOPED_TRACE("crash after " + std::to_string(k) + " writes");
    restore(cuts[k]);
    uint32_t acked = 5;
    // Cut k holds writes 0 to k - 1, so a version counts once its last index is below k. At k = 4
    // that gives 6, at k = 5 it gives 7. The map runs in ascending order, so the highest such
    // version is kept.
    for (const auto& [v, last] : lastWrite)
      if (last < k) acked = v;
    uint32_t v = 0;
    ASSERT_EQ(readBack(&v), E_OK);
    // A reader may already find a version that is still being written, but it may not fall behind
    // the acknowledged one, nor behind what an earlier cut showed.
    EXPECT_GE(v, acked);
    EXPECT_GE(v, newestRead);
    newestRead = v;
  }
  EXPECT_EQ(newestRead, 8u);
}

}  // namespace
