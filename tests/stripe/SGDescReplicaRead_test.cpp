// The search for the current descriptor among the replicas on three file
// disks: which version wins, the result flags, which disks are read, the
// quorum failures and their messages, excluded disks, restricted mode and
// incompatible replicas.

#include <gtest/gtest.h>

#include "stripe/ReplicaWorld.h"

namespace {

using sgtest::ReplicaWorld;

// Works as a marker because the versions in the table are never 0.
constexpr uint32_t Bad = 0;  // the replica is unreadable (an I/O error)

// Changes the content but not the version, which is how two replicas of version 7 come to differ.
void otherInodes(StripeGroupDesc* d) { d->nInodes += 1; }
void otherSectorSize(StripeGroupDesc* d) { d->sectorSize = 4096; }
// No replica carries weight: every quorum is 0.
void quorumZero(StripeGroupDesc* d) {
  d->readQuorum[0] = d->readQuorum[1] = d->writeQuorum[0] = d->writeQuorum[1] = 0;
  for (int i = 0; i < d->nDiskDataItems; i++)
    d->diskDataPP[i]->quorumWeight[0] = d->diskDataPP[i]->quorumWeight[1] = 0;
}

// One search: what the three disks hold, how the call is made, and what must come back. The arrays
// are indexed by disk slot.
struct ReadCase {
  const char* what;
  uint32_t versions[3];
  void (*change[3])(StripeGroupDesc*);  // applied to that disk's replica
  // Excludes disk 2 and also drops its seed from the list handed to the search.
  bool excludeLast;
  bool restricted;
  bool namedSeeds;
  unsigned readAll;
  Errno result;
  uint32_t version;     // found, on success
  int flags;            // on success
  // In these cases a replica that is read to the end shows 2 transfers, the one with the wrong
  // sector size stops after 1, and a disk that is not tried shows 0.
  int reads[3];         // transfers each disk's area saw; -1: not checked
  std::vector<int> messages;  // catalogue numbers printed, in order
};

class SGDescReplicaRead : public ReplicaWorld {};

TEST_F(SGDescReplicaRead, TheNewestVersionAReadQuorumConfirms) {
  const auto none = nullptr;
  // readAll is 1 except in the two rows about stopping early. There the search ends after two
  // disks with a read quorum of 2, and after one disk when the quorums are 0.
  const ReadCase cases[] = {
      {"7,7,6: a write quorum holds 7", {7, 7, 6}, {none, none, none}, false, false, true, 1,
       E_OK, 7, 0, {2, 2, 2}, {}},
      {"7,6,6: one replica holds 7, it should be written again", {7, 6, 6}, {none, none, none},
       false, false, true, 1, E_OK, 7, SGDescReadRewrite, {2, 2, 2}, {}},
      {"6,6,7: the last disk's newer version restarts the count, earlier disks from the list",
       {6, 6, 7}, {none, none, none}, false, false, true, 1, E_OK, 7, SGDescReadRewrite,
       {2, 2, 2}, {}},
      {"without read-all the count stops at the read quorum", {7, 7, 7}, {none, none, none},
       false, false, true, 0, E_OK, 7, SGDescReadPartial, {2, 2, 0}, {}},
      {"read quorums 0: one replica is enough", {7, 7, 7}, {quorumZero, quorumZero, quorumZero},
       false, false, true, 0, E_OK, 7, SGDescReadPartial, {2, 0, 0}, {}},
      {"two disks unavailable: 218", {7, Bad, Bad}, {none, none, none}, false, false, true, 1,
       E_TOO_MANY_UNAVAIL, 0, 0, {-1, -1, -1}, {4}},
      {"an excluded disk is never read and counts when all others read well", {7, 7, 7},
       {none, none, none}, true, false, true, 1, E_OK, 7, 0, {2, 2, 0}, {97, 98}},
      {"an excluded disk does not count beside an unreadable one", {7, Bad, 7},
       {none, none, none}, true, false, true, 1, E_TOO_MANY_UNAVAIL, 0, 0, {-1, -1, 0},
       {97, 98, 4}},
      {"restricted mode: one good replica of a quorum of 2", {7, Bad, Bad}, {none, none, none},
       false, true, true, 1, E_OK, 7, SGDescReadPartial | SGDescReadRewrite, {-1, -1, -1},
       {81, 97}},
      {"same version, different content: flag 2", {7, 7, 7}, {none, otherInodes, none}, false,
       false, true, 1, E_OK, 7, SGDescReadDiffers, {2, 2, 2}, {}},
      {"no named seed: the pseudo-disk alone, then 5", {7, 7, 7}, {none, none, none}, false,
       false, false, 1, E_IO, 0, 0, {0, 0, 0}, {4}},
      {"a sector-size mismatch: 236 for that disk, the search goes on", {7, 7, 7},
       {otherSectorSize, none, none}, false, false, true, 1, E_OK, 7, SGDescReadPartial,
       {1, 2, 2}, {1}},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Rules and messages outlive a row, so both are emptied first; otherwise an earlier row's I/O
    // errors or message numbers would be counted in this one.
    cxiDiskFaultClear();
    sgdesctest::messages().clear();
    int seen[3];
    for (int i = 0; i < 3; i++) {
      // An unreadable replica still gets a well-formed version 7 on the disk. The failure then
      // comes from the fault rule alone and not from bad content.
      put(i, c.versions[i] == Bad ? 7 : c.versions[i], c.change[i]);
      if (c.versions[i] == Bad) areaRule(i, DiskFault::IOError, DiskFaultRead);
      // Added for every disk, failing ones included, to count the reads. Rows with an unreadable
      // disk give -1 for it and leave that count unchecked.
      seen[i] = areaRule(i, DiskFault::Latency, DiskFaultRead);
    }
    if (c.excludeLast)
      exclude({sg->disk(2)->nameP});
    else
      exclude({});
    // Set in each round, not just for the restricted row, so that the setting does not carry over
    // to the rows after it.
    sg->sgMgrData.mgrRestricted = c.restricted;
    Seeds seeds = allSeeds();
    // As the file system's own seeds leave it out.
    if (c.excludeLast) seeds.v.pop_back();
    if (!c.namedSeeds)
      for (auto& s : seeds.v) s.name = "";
    // A new descriptor for each row makes sure that the version found comes from this search and
    // not from the one before.
    std::unique_ptr<StripeGroupDesc> d(new StripeGroupDesc);
    int flags = -1;
    EXPECT_EQ(d->readSGDesc(seeds.n(), seeds.p(), sg, c.readAll, &flags, 1), c.result);
    if (c.result == E_OK) {
      EXPECT_EQ(d->configVersion, c.version);
      EXPECT_EQ(d->configVersionOnDisk, c.version);
      EXPECT_EQ(flags, c.flags);
    } else {
      // A failed search must leave the caller's flags as they were, here the -1 set before the
      // call.
      EXPECT_EQ(flags, -1);
    }
    for (int i = 0; i < 3; i++) {
      if (c.reads[i] >= 0) {
        EXPECT_EQ(cxiDiskFaultHits(seen[i]), c.reads[i]) << "disk " << i;
      }
    }
    EXPECT_EQ(msgNumbers(), c.messages);
  }
  sg->sgMgrData.mgrRestricted = 0;
}

TEST_F(SGDescReplicaRead, ATemporaryDiskServesASeedTheFileSystemHasNotOpen) {
  put(0, 8);
  put(1, 8);
  put(2, 8);
  // With the disks closed, the search cannot use the file system's own open handles for the seeds
  // it is given.
  for (int i = 0; i < 3; i++) sg->disk(i)->devClose(0, E_OK);
  Seeds seeds = allSeeds();
  std::unique_ptr<StripeGroupDesc> d(new StripeGroupDesc);
  int flags = -1;
  ASSERT_EQ(d->readSGDesc(seeds.n(), seeds.p(), sg, 1, &flags, 1), E_OK);
  EXPECT_EQ(d->configVersion, 8u);
  EXPECT_EQ(flags, 0);
  // The whole record came back, as the file holds it.
  std::unique_ptr<StripeGroupDesc> direct(new StripeGroupDesc);
  ASSERT_EQ(readDescFromDiskFile(diskFile(sg, 0).c_str(), -1, direct.get()), E_OK);
  EXPECT_TRUE(*d == *direct);
  // The search must not leave the file system's disks open as a side effect.
  for (int i = 0; i < 3; i++) EXPECT_FALSE(isOnline(sg->disk(i)));
}

TEST_F(SGDescReplicaRead, RereadSeedsWithTheFileSystemsOwnDisksAndFillsTheFencingState) {
  put(0, 9);
  put(1, 9);
  put(2, 8);
  // Cleared first, so that the 1 checked below can only have been set by the reread.
  for (int i = 0; i < 3; i++) sg->sgDesc.diskDataPP[i]->isFenced = 0;
  int flags = -1;
  ASSERT_EQ(sg->sgDesc.rereadSGDesc(sg, 1, &flags, 1), E_OK);
  EXPECT_EQ(sg->sgDesc.configVersion, 9u);
  // Versions 9, 9, 8 are like the 7, 7, 6 row of the table: two replicas already hold the newest
  // version, so no rewrite is asked for.
  EXPECT_EQ(flags, 0);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(sg->sgDesc.diskDataPP[i]->isFenced, 1);
    EXPECT_EQ(sg->sgDesc.diskDataPP[i]->fenceResult, E_OK);
  }
}

}  // namespace
