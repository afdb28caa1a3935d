// Descriptor comparison: what counts as a difference and what does not.

#include <gtest/gtest.h>

#include <functional>

#include "SGDescTestUtil.h"
#include "stripe/SGDescCompare.h"
#include "stripe/StripeGroupDesc.h"

using namespace sgdesctest;

namespace {

// Each rule starts from a sample descriptor that is encoded once and decoded twice, so both sides
// begin as separate objects with the same stored content. A row then alters one or both of them,
// and operator== must give the row's verdict whichever side it is called on. The string comparison
// strcmpn is checked directly in a test of its own.
class SGDescCompareTest : public SGDescTest {};

struct CompareRow {
  const char* name;
  // Receives both decoded copies, because some rules need the two sides altered together.
  std::function<void(StripeGroupDesc& a, StripeGroupDesc& b)> change;
  bool equal;
  // Decides whether the high word of a disk size counts: the same kind of change is ignored with
  // 6-byte addresses and is a difference with 12-byte ones.
  int diskAddrSize = 6;
};

TEST_F(SGDescCompareTest, ComparisonRules) {
  // The sample's first log holds generation 0x00010005, stored big-endian, hence htobe32. An upper
  // half of 0 matches the 1 as long as the lower halves agree, while 2 against 1 differs.
  const CompareRow rows[] = {
      {"the same image twice", [](auto&, auto&) {}, true},
      {"log generation 1:5 against 5",
       [](auto&, auto& b) { b.logDataP[0].logGenNum = htobe32(5); }, true},
      {"log generation 1:5 against 2:5",
       [](auto&, auto& b) { b.logDataP[0].logGenNum = htobe32(0x00020005); }, false},
      {"log generation 1:5 against 1:6",
       [](auto&, auto& b) { b.logDataP[0].logGenNum = htobe32(0x00010006); }, false},
      {"event list bit 23", [](auto&, auto& b) { b.dmSGEventList ^= 1u << 23; }, true},
      {"event list bit 31", [](auto&, auto& b) { b.dmSGEventList ^= 1u << 31; }, true},
      {"event list bit 22", [](auto&, auto& b) { b.dmSGEventList ^= 1u << 22; }, false},
      {"a NotInUse slot compares only its status",
       [](auto& a, auto& b) {
         // The status must change on both sides, otherwise the statuses alone would make the
         // descriptors differ and the row would prove nothing about the other fields.
         a.diskDataPP[2]->status = b.diskDataPP[2]->status = DiskNotInUse;
         b.diskDataPP[2]->uid.words[1] ^= 1;
         b.diskDataPP[2]->pSectorSize = 4096;
       },
       true},
      {"a slot in use compares its uid",
       [](auto&, auto& b) { b.diskDataPP[2]->uid.words[1] ^= 1; }, false},
      {"disk statuses", [](auto&, auto& b) { b.diskDataPP[0]->status = DiskSuspended; }, false},
      {"a disk name against none",
       [](auto&, auto& b) {
         delete[] b.diskDataPP[0]->devNameHintP;
         b.diskDataPP[0]->devNameHintP = nullptr;
       },
       false},
      {"a file-system name against none",
       [](auto&, auto& b) {
         // A missing file-system name matches any name, unlike a missing disk name above. Only two
         // names that are both present are compared, as the next row shows.
         delete[] b.nameP;
         b.nameP = nullptr;
       },
       true},
      {"two file-system names", [](auto&, auto& b) { b.nameP[0] = 'x'; }, false},
      {"an empty latest link against none",
       [](auto& a, auto& b) {
         StripeGroupDesc::freeSnapName(a.snapDirLatestP);
         a.snapDirLatestP = nullptr;
         StripeGroupDesc::freeSnapName(b.snapDirLatestP);
         b.snapDirLatestP = StripeGroupDesc::allocSnapName("", 0);
       },
       true},
      {"derived values, fencing outcomes, reserved words and in-memory snapshot counts",
       [](auto&, auto& b) {
         // Many fields share one row, so a single one that took part in the comparison would fail
         // it.
         b.diskDataPP[0]->fgIndex = 7;
         b.diskDataPP[0]->isFenced = 1;
         b.diskDataPP[0]->fenceResult = 5;
         b.diskDataPP[0]->reserved[0] = 99;
         b.diskDataPP[0]->allocRegionLen = 1;
         b.nFullBlocks = 1;
         b.fullBlockSize = 1;
         b.configVersionOnDisk = 9;
         b.snapDataP[0].execCount = 3;
         b.snapDataP[0].openCount = 2;
         b.logDataP[0].unused = 4;
       },
       true},
      {"disk size high word with narrow addresses",
       [](auto&, auto& b) { b.diskDataPP[0]->nSectors_high32 = 1; }, true},
      {"disk size high word with wide addresses",
       [](auto&, auto& b) { b.diskDataPP[0]->nSectors_high32 ^= 1; }, false, 12},
      {"inode 0 address",
       [](auto&, auto& b) { b.inode0Addr.addrs[1] = DiskAddr96::make(2, 81); }, false},
      {"snapshot name", [](auto&, auto& b) { b.snapDataP[0].snapDirNameP[0] = 'x'; }, false},
      {"snapshot inode file",
       [](auto&, auto& b) { b.snapDataP[0].snapInodeDA.nReplicas = 1; }, false},
      {"restore time", [](auto&, auto& b) { b.resIdTime[7] ^= 1; }, false},
      {"warning time nanoseconds", [](auto&, auto& b) { b.longIOWarnLen.nanoseconds += 1000000; },
       false},
      {"number of disks", [](auto&, auto& b) { b.nDiskDataItems = 2; }, false},
      {"file-state flag", [](auto&, auto& b) { b.fileStateFlags[MetaFilesExposed] = 0; }, false},
  };
  for (const CompareRow& r : rows) {
    SCOPED_TRACE(r.name);
    StripeGroupDesc sample;
    buildSample(&sample, Shape{r.diskAddrSize});
    const std::vector<char> image = encode(sample);
    StripeGroupDesc a, b;
    ASSERT_EQ(decode(image, &a), E_OK);
    ASSERT_EQ(decode(image, &b), E_OK);
    r.change(a, b);
    EXPECT_EQ(a == b, r.equal);
    // Most rows alter only b, so a rule that looked at one side alone would show up here.
    EXPECT_EQ(b == a, r.equal);
  }
}

TEST_F(SGDescCompareTest, NullStringsCompareAsEmpty) {
  EXPECT_EQ(strcmpn(nullptr, ""), 0);
  EXPECT_EQ(strcmpn(nullptr, nullptr), 0);
  EXPECT_LT(strcmpn(nullptr, "a"), 0);
  EXPECT_GT(strcmpn("b", "a"), 0);
}

}  // namespace
