// Disk addresses in the two stored widths and the replicated address of a
// block, as stored pointer arrays hold them.

#include "classes/basic/DiskAddr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Each special value must turn into its counterpart of the other width, not into a cut-off
// ordinary address. Its disk number reads as -1.
TEST(DiskAddrTest, SpecialValuesKeepTheirMeaningInBothWidths) {
  const struct {
    const DiskAddr96* wide;
    const DiskAddr48* narrow;
  } rows[] = {{&realInvDiskAddr96, &realInvDiskAddr48},
              {&realBrknDiskAddr96, &realBrknDiskAddr48},
              {&realDittoDiskAddr96, &realDittoDiskAddr48}};
  for (const auto& r : rows) {
    DiskAddr48 n{};
    n = *r.wide;
    EXPECT_TRUE(n == *r.narrow);
    DiskAddr96 w{};
    w = *r.narrow;
    EXPECT_TRUE(w == *r.wide);
    EXPECT_EQ(w.getDiskNum(), -1);
  }
}

TEST(DiskAddrTest, OrdinaryAddressesSurviveNarrowingWithTheirFlags) {
  const DiskAddr96 a = DiskAddr96::make(0xC0000FFFu, 0xFFFFFFF0u);
  DiskAddr48 n{};
  n = a;
  // The narrow disk word keeps the four flag bits on top of a 12-bit disk number: 0xC0000FFF
  // becomes 0xCFFF. The sector follows in four bytes, most significant first.
  const uint8_t want[6] = {0xCF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0};
  EXPECT_EQ(memcmp(n.b, want, 6), 0);
  DiskAddr96 back{};
  back = n;
  EXPECT_TRUE(back == a);
  EXPECT_EQ(back.getDiskNum(), 0xFFF);
  EXPECT_EQ(back.getSector(), 0xFFFFFFF0u);
  // All ones in the narrow disk word but no special value: disk 4095, all flags.
  const DiskAddr48 odd{{0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01}};
  back = odd;
  EXPECT_EQ(back.diskWord(), 0xF0000FFFu);
  EXPECT_EQ(back.getSector(), 1u);
}

// Lays the entries end to end as raw bytes, converting them first for the narrow width, so one
// table of cases serves both.
std::vector<uint8_t> arrayOf(std::initializer_list<DiskAddr96> entries, int width) {
  std::vector<uint8_t> v;
  for (const DiskAddr96& e : entries) {
    if (width == WIDEDASIZE) {
      v.insert(v.end(), e.b, e.b + WIDEDASIZE);
    } else {
      DiskAddr48 n{};
      n = e;
      v.insert(v.end(), n.b, n.b + NARROWDASIZE);
    }
  }
  return v;
}

// A valid entry wins even after a broken one. Broken is reported when no valid entry is found, and
// a ditto entry after NULL counts as a replica.
TEST(DiskAddrTest, ReadingAPointerPrefersValidEntriesThenBrokenThenDitto) {
  const DiskAddr96 valid = DiskAddr96::make(3, 77);
  const struct {
    const char* name;
    std::initializer_list<DiskAddr96> entries;
    int broken, nReplicas;
  } rows[] = {
      {"NULL then DITTO", {realInvDiskAddr96, realDittoDiskAddr96}, 0, 1},
      {"BROKEN then valid", {realBrknDiskAddr96, valid}, 0, 1},
      {"BROKEN then NULL", {realBrknDiskAddr96, realInvDiskAddr96}, 1, 0},
      {"NULL then NULL", {realInvDiskAddr96, realInvDiskAddr96}, 0, 0},
  };
  for (int width : {NARROWDASIZE, WIDEDASIZE})
    for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      const std::vector<uint8_t> array = arrayOf(r.entries, width);
      RepDiskAddr a;
      a.getFromArray(array.data(), 0, 2, width);
      EXPECT_EQ(a.broken, r.broken);
      EXPECT_EQ(a.nReplicas, r.nReplicas);
    }
}

TEST(DiskAddrTest, StoringComparesBeforeWriting) {
  for (int width : {NARROWDASIZE, WIDEDASIZE}) {
    std::vector<uint8_t> array =
        arrayOf({DiskAddr96::make(1, 10), DiskAddr96::make(2, 20)}, width);
    RepDiskAddr a;
    a.getFromArray(array.data(), 0, 2, width);
    // Writing back what was just read changes nothing, so the result is 0; the result is 1 when
    // the array was altered.
    EXPECT_EQ(a.putIntoArray(array.data(), 0, 2, width), 0);
    RepDiskAddr broken;
    broken.broken = 1;
    EXPECT_EQ(broken.putIntoArray(array.data(), 0, 2, width), 1);
    // The second entry must become NULL as well. If disk 2, sector 20 stayed there, a later read
    // would prefer that valid entry and lose the broken mark.
    EXPECT_TRUE(array == arrayOf({realBrknDiskAddr96, realInvDiskAddr96}, width));
  }
}

}  // namespace
