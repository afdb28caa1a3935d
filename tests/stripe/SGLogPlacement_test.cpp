// Where log files may lie: whether a log group still fits the disks and
// failure groups, how many replicas a reused group needs, and the spare or
// disk the next file of a group comes from as the placement is relaxed.

#include "stripe/SGLogPlacement.h"

#include <gtest/gtest.h>

#include <vector>

#include "SGDescTestUtil.h"
#include "stripe/StripeGroupDesc.h"

using namespace sgdesctest;

namespace {

struct DiskRow {
  int fg;
  int meta = 1;
  int status = DiskInUse;
  int avail = AvailOK;
};

struct LogRow {
  int group;
  int disk;  // 1-based, as addresses carry it
};

class SGLogPlacementTest : public SGDescTest {
 protected:
  // d holds the disks and the log table, its derived data computed.
  void build(StripeGroupDesc* d, const std::vector<DiskRow>& disks, const std::vector<LogRow>& logs,
             int metadataReplicas = 2) {
    d->nDiskDataItems = int(disks.size());
    for (size_t i = 0; i < disks.size(); i++) {
      const DiskRow& r = disks[i];
      fillDisk(newDisk(d, int(i)), nullptr, "file", r.status, r.avail, r.fg, 1, r.meta, 32768, 1, 0);
    }
    d->defaultMetadataReplicas = metadataReplicas;
    d->nLogDataItems = int(logs.size());
    d->logDataP = new SGLogData[logs.size() + 1]();
    for (size_t i = 0; i < logs.size(); i++) {
      d->logDataP[i].logGroupNum = logs[i].group;
      d->logDataP[i].da = DiskAddr96::make(uint32_t(logs[i].disk), 1000 + 100 * i);
    }
    ASSERT_EQ(d->calcStripeGroupParms2(), E_OK);
  }
};

TEST_F(SGLogPlacementTest, AGroupFitsWhenItsReplicasLieApartAsFarAsTheDisksAllow) {
  const DiskRow own1{1}, own2{2}, own3{3}, fgA{7}, fgB{8};
  const struct {
    const char* name;
    std::vector<DiskRow> disks;
    std::vector<LogRow> logs;
    bool ok;
  } rows[] = {
      {"two failure groups", {own1, own2, own3}, {{5, 1}, {5, 2}}, true},
      {"one failure group of two disks among two", {fgA, fgA, fgB}, {{5, 1}, {5, 2}}, false},
      {"a single failure group", {fgA, fgA}, {{5, 1}, {5, 2}}, true},
      {"one disk among three", {own1, own2, own3}, {{5, 2}, {5, 2}}, false},
      {"the only disk", {own1}, {{5, 1}, {5, 1}}, true},
      {"a single replica", {own1, own2}, {{5, 2}}, true},
      {"a replica on an unavailable disk", {own1, {2, 1, DiskInUse, AvailUnavailable}, own3}, {{5, 1}, {5, 2}}, false},
      {"a replica on a disk without metadata", {own1, {2, 0}, own3}, {{5, 1}, {5, 2}}, false},
      {"a replica on a disk out of use", {own1, {2, 1, DiskNotInUse}, own3}, {{5, 1}, {5, 2}}, false},
      {"a replica on a replacement disk", {own1, {2, 1, DiskReplacement}}, {{5, 1}, {5, 2}}, true},
      {"a replica past the disks", {own1, own2}, {{5, 1}, {5, 3}}, false},
      {"no replica", {own1, own2}, {{4, 1}, {-1, 2}}, false},
  };
  for (const auto& r : rows) {
    StripeGroupDesc d;
    ASSERT_NO_FATAL_FAILURE(build(&d, r.disks, r.logs));
    EXPECT_EQ(logGroupIsOk(d, 5), r.ok) << r.name;
  }
}

TEST_F(SGLogPlacementTest, AReusedGroupNeedsTheMetadataReplicasTheLogDisksCanHold) {
  const struct {
    int replicas;
    std::vector<DiskRow> disks;
    int want;
  } rows[] = {
      {2, {{1}, {2}, {3}}, 2},
      {2, {{1}}, 1},
      {2, {{1}, {2, 0}}, 1},
      {1, {{1}, {2}}, 1},
      {2, {{1}, {2, 1, DiskInUse, AvailUnavailable}}, 1},
  };
  for (const auto& r : rows) {
    StripeGroupDesc d;
    ASSERT_NO_FATAL_FAILURE(build(&d, r.disks, {}, r.replicas));
    EXPECT_EQ(desiredNLogReplicas(d), r.want) << r.replicas << " replicas, " << r.disks.size() << " disks";
  }
}

TEST_F(SGLogPlacementTest, TheNextFileLeavesTheGroupsFailureGroupsAndDisksUntilRelaxed) {
  // Disks 1 and 2 share failure group 7; disk 3 is alone; disk 4 holds
  // no metadata. Spares on every disk, two on disk 1.
  StripeGroupDesc d;
  ASSERT_NO_FATAL_FAILURE(build(&d, {{7}, {7}, {9}, {10, 0}}, {{-1, 1}, {-1, 1}, {-1, 2}, {-1, 3}, {-1, 4}}));
  LogCandidates c;
  ASSERT_EQ(c.init(d), E_OK);
  std::vector<int> chosen;
  auto take = [&](uint32_t flags) {
    const int i = findSpareLog(d, flags, c, chosen);
    if (i >= 0) {
      chosen.push_back(i);
      c.taken(d, int(d.logDataP[i].da.getDiskNum()) - 1);
    }
    return i;
  };
  EXPECT_EQ(take(0), 0);
  // Failure group 7 is used: disk 3 next, then nothing without relaxing.
  EXPECT_EQ(take(0), 3);
  EXPECT_EQ(take(0), -1);
  // Another disk of a used failure group, then the same disk again.
  EXPECT_EQ(take(LogPlaceSameFailureGroup), 2);
  EXPECT_EQ(take(LogPlaceSameFailureGroup), -1);
  EXPECT_EQ(take(LogPlaceSameFailureGroup | LogPlaceSameDisk), 1);
  // Last, a disk that holds no metadata.
  EXPECT_EQ(take(LogPlaceSameFailureGroup | LogPlaceSameDisk), -1);
  EXPECT_EQ(take(LogPlaceSameFailureGroup | LogPlaceSameDisk | LogPlaceNoMetadata), 4);

  // A new file goes outside the used failure groups while one is left,
  // and a disk where a creation failed is not tried again.
  LogCandidates fresh;
  ASSERT_EQ(fresh.init(d), E_OK);
  fresh.taken(d, 0);
  EXPECT_EQ(fresh.diskToCreateOn(0), 2);
  fresh.failed(2);
  EXPECT_EQ(fresh.diskToCreateOn(0), -1);
  EXPECT_EQ(fresh.diskToCreateOn(LogPlaceSameFailureGroup), 1);
  fresh.failed(1);
  EXPECT_EQ(fresh.diskToCreateOn(LogPlaceSameFailureGroup), -1);
  EXPECT_EQ(fresh.diskToCreateOn(LogPlaceSameFailureGroup | LogPlaceSameDisk), 0);
  fresh.failed(0);
  EXPECT_EQ(fresh.diskToCreateOn(LogPlaceSameFailureGroup | LogPlaceSameDisk), -1);
  EXPECT_EQ(fresh.diskToCreateOn(LogPlaceSameDisk | LogPlaceNoMetadata), 3);
}

}  // namespace
