// The per-block repair decision on the fixture's two disks (failure groups
// of their own): what stays, what is made, copied and freed, and how the
// results rank.

#include <gtest/gtest.h>

#include "tests/bufcache/BufRepairWorld.h"

namespace {

// Appends the replicas in the order listed, each as a pair of disk and sector.
RepDiskAddr replicas(std::initializer_list<std::pair<int, int64_t>> rs) {
  RepDiskAddr a;
  for (auto [disk, sector] : rs) a.append(DiskAddr96::make(uint32_t(disk), uint64_t(sector)));
  return a;
}

constexpr int64_t S0 = BwLayoutFirst;  // block 0's sector on both disks

TEST_F(BufRepair, DecisionPerBlock) {
  RepDiskAddr broken;
  broken.broken = 1;
  struct Case {
    const char* name;
    int flags;
    int wanted;
    RepDiskAddr old;
    // disk states: status and availability of disks 1 and 2; disk 2's
    // failure version and the newest
    int status[2];
    int avail[2];
    Errno result;
    // The expected outputs: the block's address after the repair, the replicas to be written,
    // those newly allocated and those to be freed. A rewritten replica on a recovering disk is in
    // copyDA without being in allocDA.
    RepDiskAddr newDA, copyDA, allocDA, freeDA;
  };
  const RepDiskAddr both = replicas({{1, S0}, {2, S0}});
  const RepDiskAddr on1 = replicas({{1, S0}});
  const RepDiskAddr on2 = replicas({{2, S0}});
  // The fake allocator starts each case at BwAllocFirst, so a first new replica has that sector
  // whichever disk it goes to.
  const RepDiskAddr made1 = replicas({{1, BwAllocFirst}});
  const RepDiskAddr made2 = replicas({{2, BwAllocFirst}});
  const Case cases[] = {
      {"good disks, distinct groups: no change", RPR_REPLICATE, 2, both, {DiskInUse, DiskInUse},
       {AvailOK, AvailOK}, E_OK, both, {}, {}, {}},
      {"replication lowered: the last replica dropped", RPR_REPLICATE, 1, both,
       {DiskInUse, DiskInUse}, {AvailOK, AvailOK}, E_OK, on1, {}, {}, on2},
      {"replication lowered: the replica on a suspended disk dropped", RPR_REPLICATE, 1, both,
       {DiskSuspended, DiskInUse}, {AvailOK, AvailOK}, E_OK, on2, {}, {}, on1},
      {"one replica short: one made in the other group", RPR_REPLICATE, 2, on1,
       {DiskInUse, DiskInUse}, {AvailOK, AvailOK}, E_OK, replicas({{1, S0}, {2, BwAllocFirst}}),
       made2, made2, {}},
      {"emptied disk: its replica moved to the other group", RPR_REPLICATE | RPR_DELDISK, 1, on2,
       {DiskInUse, DiskBeingEmptied}, {AvailOK, AvailOK}, E_OK, made1, made1, made1, on2},
      {"emptied disk, no move asked: the replica freed", RPR_DELDISK, 2, both,
       {DiskInUse, DiskBeingEmptied}, {AvailOK, AvailOK}, E_OK, on1, {}, {}, on2},
      {"references removed: the replica forgotten", RPR_DELDISK, 2, both,
       {DiskInUse, DiskReferencesBeingRemoved}, {AvailOK, AvailOK}, E_OK, on1, {}, {}, {}},
      {"suspended, migrate with another replica usable: kept", RPR_MIGRATE, 2, both,
       {DiskInUse, DiskSuspended}, {AvailOK, AvailOK}, E_OK, both, {}, {}, {}},
      {"suspended, migrate, no usable replica: moved", RPR_MIGRATE, 1, on2,
       {DiskInUse, DiskSuspended}, {AvailOK, AvailOK}, E_OK, made1, made1, made1, on2},
      {"nowhere to move: 28, nothing allocated or freed", RPR_REPLICATE, 1, on2,
       {DiskSuspended, DiskSuspended}, {AvailOK, AvailOK}, E_NOSPC, {}, {}, {}, {}},
      {"every replica unavailable: one replaced", 0, 1, on2, {DiskInUse, DiskInUse},
       {AvailOK, AvailUnavailable}, E_OK, made1, made1, made1, on2},
      {"every disk unavailable: 218", 0, 2, both, {DiskInUse, DiskInUse},
       {AvailUnavailable, AvailUnavailable}, E_TOO_MANY_UNAVAIL, both, {}, {}, {}},
      {"recovering disk of an older failure version: rewritten", RPR_RECOVER, 2, both,
       {DiskInUse, DiskInUse}, {AvailOK, AvailRecovering}, E_OK, both, on2, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Record i describes disk i + 1, so the second element of status and avail belongs to disk 2.
    for (int i = 0; i < 2; i++) {
      rec(sg_, i).status = c.status[i];
      rec(sg_, i).availability = c.avail[i];
    }
    rec(sg_, 1).failureConfigVersion = 3;
    // The cases share one fixture. Without this reset the next new replica would get a later
    // sector than made1 and made2 expect, and the counts below would include earlier cases.
    fakeData->next = BwAllocFirst;
    fakeData->allocated.clear();
    fake->freed.clear();
    fsDiskAddr old = withSubblocks(c.old, BwSubblocksPerBlock);
    fsDiskAddr n, cp, al, fr;
    long long hint = 0;
    EXPECT_EQ(PrepareRepair(sg_, c.flags, RepairKindData, old, c.wanted, 0, n, cp, al, fr, nullptr,
                            &hint, f_),
              c.result);
    // After a fatal result only the allocation and free outputs are checked. 218 ranks 6 and is
    // not fatal, so its case goes on to the full comparison, where the old address must be kept.
    if (ErrorSeverity(c.flags, c.result) > 6) {
      EXPECT_TRUE(al.isNULL());
      EXPECT_TRUE(fr.isNULL());
      // What was placed before the failure is given back.
      EXPECT_EQ(freed().size(), allocated().size());
      continue;
    }
    EXPECT_TRUE(n.compAddr(c.newDA)) << "newDA";
    EXPECT_TRUE(cp.compAddr(c.copyDA)) << "copyDA";
    EXPECT_TRUE(al.compAddr(c.allocDA)) << "allocDA";
    EXPECT_TRUE(fr.compAddr(c.freeDA)) << "freeDA";
    // The subblock count is expected on an output without replicas as well.
    for (const fsDiskAddr* o : {&n, &cp, &al, &fr}) EXPECT_EQ(o->nSubblocks, BwSubblocksPerBlock);
    EXPECT_EQ(allocated().size(), size_t(c.allocDA.nReplicas));
    // PrepareRepair only reports in fr what is to be freed. Even where freeDA names a replica,
    // nothing has been freed at this point.
    EXPECT_TRUE(freed().empty());
  }
}

// The block's only replica is on the disk being removed, and without RPR_REPLICATE no other is
// made. The result is a broken address with no subblocks, and the old replica is handed back in
// fr. In the table's case with a second replica left, fr stays empty.
TEST_F(BufRepair, BrokenAddressUnderDiskDeletion) {
  rec(sg_, 1).status = DiskReferencesBeingRemoved;
  const fsDiskAddr old = withSubblocks(replicas({{2, S0}}), BwSubblocksPerBlock);
  fsDiskAddr n, cp, al, fr;
  long long hint = 0;
  EXPECT_EQ(PrepareRepair(sg_, RPR_DELDISK, RepairKindData, old, 1, 0, n, cp, al, fr, nullptr, &hint, f_),
            Errno(226));
  EXPECT_TRUE(n.isBroken());
  EXPECT_EQ(n.nSubblocks, 0);
  EXPECT_TRUE(fr.compAddr(old));
  EXPECT_TRUE(al.isNULL());
}

// The preallocated mark of the old address is carried onto every output.
TEST_F(BufRepair, BlockFlagsCarriedOver) {
  const fsDiskAddr old = withSubblocks(preallocated(replicas({{1, S0}})), BwSubblocksPerBlock);
  fsDiskAddr n, cp, al, fr;
  long long hint = 0;
  ASSERT_EQ(PrepareRepair(sg_, RPR_REPLICATE, RepairKindData, old, 2, 0, n, cp, al, fr, nullptr, &hint, f_),
            E_OK);
  // Checked first, because the loop below looks at no more replicas than an output has. The new
  // replica on disk 2 must carry the mark as well as the old one.
  ASSERT_EQ(n.nReplicas, 2);
  for (const fsDiskAddr* o : {&n, &cp, &al})
    for (int r = 0; r < o->nReplicas; r++) EXPECT_TRUE(o->addrs[r].diskWord() & DAFlagP);
}

TEST(RepairSeverity, RankAndFatal) {
  struct Case {
    int err;
    int severity;
  };
  const Case cases[] = {{0, 0},   {219, 1}, {220, 2}, {221, 3}, {222, 4},
                        {226, 5}, {218, 6}, {223, 7}, {5, 7},   {666, 7}};
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorSeverity(0, Errno(c.err)), c.severity) << c.err;
    // Starting from 226, which ranks 5, shows when the worst error is replaced: 222 with rank 4
    // leaves it, 218 with rank 6 replaces it without being fatal, and an error of rank 7 does
    // both.
    Errno worst = Errno(226);
    EXPECT_EQ(IsFatalRepairError(0, Errno(c.err), &worst), c.severity > 6) << c.err;
    EXPECT_EQ(int(worst), c.severity > 5 ? c.err : 226) << c.err;
  }
}

}  // namespace
