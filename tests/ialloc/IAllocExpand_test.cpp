// The growth an expansion of the inode file computes from the descriptor's
// counts, before and after the count of free inodes.

#include <gtest/gtest.h>

#include "ialloc/SGInodeMap.h"

namespace {

// 100000 inodes of at most 1000000, 4 regions of 8192 inodes, 2 metadata
// disks of 32 inodes per block.
InodeGrowth base() {
  InodeGrowth g;
  g.nInodes = 100000;
  g.maxInodes = 1000000;
  g.nRegions = 4;
  g.bitsPerSegment = 8192;
  // Growth is rounded up to a multiple of this, 64 here: 25000 becomes 391 * 64 = 25024.
  g.unit = 2 * 32;
  g.fmtVersion = 9;
  return g;
}

// Each row edits a fresh base() so that another limit decides the result. The cut at maxInodes
// comes after the rounding, which is why 50 and 900000 need not be multiples of 64.
TEST(IAllocExpandTest, GrowthBeforeTheFreeCount) {
  const struct {
    const char* name;
    void (*edit)(InodeGrowth*);
    Errno want;
    int64_t n;
  } rows[] = {
      // min(25000, 62500, 32768), at least 128, up to a multiple of 64.
      {"a quarter of the inodes", [](InodeGrowth*) {}, E_OK, 25024},
      {"at most a row of segments", [](InodeGrowth* g) { g->nInodes = 200000; g->maxInodes = 2000000; }, E_OK,
       32768},
      {"at least 32 per region", [](InodeGrowth* g) { g->nInodes = 200; }, E_OK, 128},
      {"a sixteenth of the maximum", [](InodeGrowth* g) { g->maxInodes = 110000; }, E_OK, 6912},
      {"cut at the maximum", [](InodeGrowth* g) { g->maxInodes = 100050; }, E_OK, 50},
      {"a target beyond the growth",
       [](InodeGrowth* g) {
         // 150000 - 100000 = 50000 is more than the usual 25024, so the target decides; rounded up
         // to 782 units it gives 50048.
         g->target = 150000;
         g->force = 1;
       },
       E_OK, 50048},
      {"a target within the growth", [](InodeGrowth* g) { g->target = 100010; }, E_OK, 25024},
      {"a forced target at the maximum",
       [](InodeGrowth* g) {
         // With force set, a target equal to maxInodes is refused, while the same target unforced
         // is cut to the 900000 inodes left.
         g->target = 1000000;
         g->force = 1;
       },
       E_PERM, 0},
      {"an unforced target at the maximum: cut", [](InodeGrowth* g) { g->target = 1000000; }, E_OK, 900000},
      {"at the maximum", [](InodeGrowth* g) { g->maxInodes = 100000; }, E_PERM, 0},
      {"a format before 7", [](InodeGrowth* g) { g->fmtVersion = 6; }, E_PERM, 0},
  };
  for (const auto& r : rows) {
    InodeGrowth g = base();
    r.edit(&g);
    // Starting from -1 shows that growthOf stores 0 itself when it answers E_PERM.
    int64_t n = -1;
    EXPECT_EQ(SGInodeMap::growthOf(g, &n), r.want) << r.name;
    EXPECT_EQ(n, r.n) << r.name;
  }
}

// A quarter of the 100000 inodes is 25000: with that many free there is no growth, and below it
// the shortfall is compared with the growth n already computed.
TEST(IAllocExpandTest, GrowthOfAnUnforcedRequestByTheFreeInodes) {
  const InodeGrowth g = base();
  const struct {
    const char* name;
    int64_t n, nFree, want;
  } rows[] = {
      {"a quarter free: none", 25024, 25000, 0},
      {"more than a quarter free: none", 25024, 60000, 0},
      {"short by less than the growth: kept", 25024, 20000, 25024},
      // 64 * ((4 * 333 + 33333 + 64 + 4) / 64) = 64 * 542.
      {"short by more than the growth: by the count", 128, 1000, 34688},
  };
  for (const auto& r : rows) EXPECT_EQ(SGInodeMap::growthForFree(g, r.n, r.nFree), r.want) << r.name;
  InodeGrowth nearMax = g;
  // The 34688 of the last row would pass this maximum, so only the 10000 inodes left are granted.
  nearMax.maxInodes = 110000;
  EXPECT_EQ(SGInodeMap::growthForFree(nearMax, 128, 1000), 10000);
}

}  // namespace
