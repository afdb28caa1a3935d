/*
 * Exercises a bitmap stored in 32-bit words, with bit 0 as the most significant bit of word 0. The
 * tests read the public fields directly, because the cached count of ones, the end mask and the
 * words must agree after each kind of change. They cover filling, single bits, searches,
 * combinations, copying between sizes, storage supplied by the caller, reuse of an old object and
 * the printed forms. Broken preconditions are expected to end the process, while bad indexes
 * return an error or zero.
 */
#include "classes/basic/Bitmap.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>

#include "classes/basic/DumpOutput.h"

namespace {

std::unique_ptr<Bitmap> withBits(int size, std::initializer_list<int> bits) {
  auto b = std::make_unique<Bitmap>(size, ZeroBit);
  for (int i : bits) b->setToOne(i);
  return b;
}

// The end mask covers the used bits of the last word, from the top down. Size 33 needs a second
// word with one used bit, hence 0x80000000; size 32 fills its word, hence all ones.
TEST(Bitmap, SizesWordsAndEndMask) {
  struct Case {
    int size, nWords;
    unsigned endMask;
  } cases[] = {
      {1, 1, 0x80000000}, {31, 1, 0xFFFFFFFE}, {32, 1, 0xFFFFFFFF},
      {33, 2, 0x80000000}, {64, 2, 0xFFFFFFFF}, {65, 3, 0x80000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Bitmap b(c.size, OneBit);
    EXPECT_EQ(b.nWords, c.nWords);
    EXPECT_EQ(Bitmap::calcNWords(c.size), c.nWords);
    EXPECT_EQ(b.endMask, c.endMask);
    EXPECT_EQ(b.numberOfOnes, c.size);
    EXPECT_EQ(b.countOnes(), c.size);
    // Filling must leave the unused tail of the last word zero, or counts and comparisons by whole
    // words would include bits past the size.
    EXPECT_EQ(b.bitsP[c.nWords - 1], c.endMask);
    b.setAllToZero();
    EXPECT_EQ(b.numberOfOnes, 0);
    EXPECT_EQ(b.countOnes(), 0);
    b.setAllToOne();
    EXPECT_EQ(b.numberOfOnes, c.size);
    EXPECT_EQ(b.bitsP[c.nWords - 1], c.endMask);
  }
}

TEST(Bitmap, SetAndGetKeepTheCountAndReportTheOldValue) {
  Bitmap b(40, ZeroBit);
  Bit old = OneBit;
  EXPECT_EQ(b.setToOne(0, &old), 0);
  EXPECT_EQ(old, ZeroBit);
  EXPECT_EQ(b.bitsP[0], 0x80000000u);
  EXPECT_EQ(b.setToOne(39, &old), 0);
  // Bit 39 is bit 7 of word 1, and 0x80000000 >> 7 is 0x01000000.
  EXPECT_EQ(b.bitsP[1], 0x01000000u);
  // Setting a bit that is already one succeeds but must not raise the count; clearing a zero bit
  // below must not lower it either.
  EXPECT_EQ(b.setToOne(39, &old), 0);
  EXPECT_EQ(old, OneBit);
  EXPECT_EQ(b.numberOfOnes, 2);
  EXPECT_EQ(b.setToZero(39, &old), 0);
  EXPECT_EQ(old, OneBit);
  EXPECT_EQ(b.setToZero(39), 0);
  EXPECT_EQ(b.numberOfOnes, 1);

  Bit v;
  EXPECT_EQ(b.getValue(0, &v), 0);
  EXPECT_EQ(v, OneBit);
  EXPECT_EQ(b.getValue(1, &v), 0);
  EXPECT_EQ(v, ZeroBit);
  EXPECT_NE(b.testBit(0), 0);
  EXPECT_EQ(b.testBit(1), 0);
  // Valid indexes are 0 to 39, so 40 is the first one past the end. The count is checked again
  // after the loop to show that refused calls changed nothing.
  for (int i : {-1, 40, 1000}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(b.getValue(i, &v), E_INVAL);
    EXPECT_EQ(b.setToOne(i), E_INVAL);
    EXPECT_EQ(b.setToZero(i), E_INVAL);
    EXPECT_EQ(b.testBit(i), 0);
  }
  EXPECT_EQ(b.numberOfOnes, 1);
}

// The start position itself is included, and the search goes on from bit 0 when the end is
// reached. Starts of -1 and 64, just outside the range, are accepted as well.
TEST(Bitmap, FindNextOneBitWrapsAround) {
  auto one = withBits(64, {3});
  auto two = withBits(64, {3, 50});
  struct Case {
    Bitmap* b;
    int from, want;
  } cases[] = {
      {one.get(), 40, 3}, {one.get(), 3, 3},  {one.get(), 4, 3},   {one.get(), -1, 3},
      {one.get(), 64, 3}, {two.get(), 4, 50}, {two.get(), 50, 50}, {two.get(), 51, 3},
      {two.get(), 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    EXPECT_EQ(c.b->findNextOneBit(c.from), c.want);
  }
}

TEST(Bitmap, FindOneBitStartsAtTheWordOfI) {
  auto b = withBits(96, {3, 40});
  EXPECT_EQ(b->findOneBit(35), 40);
  // Bits of the start word before i are not skipped.
  EXPECT_EQ(b->findOneBit(5), 3);
  // Bit 45 lies in word 1, which holds bits 32 to 63, so 40 is found although it comes before 45.
  // Bit 70 lies in the empty word 2, so that search wraps to 3.
  EXPECT_EQ(b->findOneBit(45), 40);
  EXPECT_EQ(b->findOneBit(70), 3);
  for (int k = 0; k < 20; k++) {
    int found = b->findOneBit(-1);
    EXPECT_TRUE(found == 3 || found == 40) << found;
  }
}

// The index counts from 0 here, unlike PosOfIthOneBit, which counts from 1. The ones at 63 and 69
// check the last bit of a word and the partly used last word.
TEST(Bitmap, FindIthAndRandomOneBit) {
  auto b = withBits(70, {3, 40, 63, 69});
  EXPECT_EQ(b->findIthOneBit(0), 3);
  EXPECT_EQ(b->findIthOneBit(1), 40);
  EXPECT_EQ(b->findIthOneBit(2), 63);
  EXPECT_EQ(b->findIthOneBit(3), 69);
  EXPECT_EQ(b->findIthOneBit(4), -1);
  EXPECT_EQ(b->findIthOneBit(-1), -1);
  bool seen[70] = {};
  // With 200 draws, missing one of the four bits is very unlikely if they are drawn about equally
  // often.
  for (int k = 0; k < 200; k++) {
    int found = b->findRandomOneBit();
    ASSERT_TRUE(found >= 0 && found < 70 && b->testBit(found)) << found;
    seen[found] = true;
  }
  EXPECT_TRUE(seen[3] && seen[40] && seen[63] && seen[69]);
}

TEST(Bitmap, EveryFindOnAnEmptyBitmapIsMinusOne) {
  Bitmap b(100, ZeroBit);
  EXPECT_EQ(b.findOneBit(0), -1);
  EXPECT_EQ(b.findOneBit(-1), -1);
  EXPECT_EQ(b.findNextOneBit(10), -1);
  EXPECT_EQ(b.findIthOneBit(0), -1);
  EXPECT_EQ(b.findRandomOneBit(), -1);
}

TEST(Bitmap, CombinationsRecountTheResult) {
  auto a = withBits(40, {1, 2, 35});
  auto b = withBits(40, {2, 3, 39});
  // The result starts full, so a one left over from before would show up in the comparison or the
  // count.
  Bitmap r(40, OneBit);
  Bitmap::OR(a.get(), b.get(), &r);
  EXPECT_TRUE(r == *withBits(40, {1, 2, 3, 35, 39}));
  EXPECT_EQ(r.numberOfOnes, 5);
  Bitmap::AND(a.get(), b.get(), &r);
  EXPECT_TRUE(r == *withBits(40, {2}));
  EXPECT_EQ(r.numberOfOnes, 1);
  Bitmap::ANDNOT(a.get(), b.get(), &r);
  EXPECT_TRUE(r == *withBits(40, {1, 35}));
  EXPECT_EQ(r.numberOfOnes, 2);
  Bitmap::COPY(b.get(), &r);
  EXPECT_TRUE(r == *b);
  EXPECT_EQ(r.numberOfOnes, 3);

  // Equality takes the size into account: the same single bit in 40 and in 41 bits is not equal.
  EXPECT_FALSE(*withBits(40, {1}) == *withBits(41, {1}));
  EXPECT_FALSE(*withBits(40, {1}) == *withBits(40, {2}));
}

TEST(Bitmap, CopyFromAndPad) {
  // A larger source whose ones lie within the destination.
  auto big = withBits(100, {0, 20, 33});
  Bitmap small(40, OneBit);
  small.copyFromAndPad(big.get(), ZeroBit);
  EXPECT_TRUE(small == *withBits(40, {0, 20, 33}));
  EXPECT_EQ(small.numberOfOnes, 3);

  // A smaller source: the rest of the destination becomes zero.
  auto little = withBits(32, {5});
  Bitmap wide(96, OneBit);
  wide.copyFromAndPad(little.get(), ZeroBit);
  EXPECT_TRUE(wide == *withBits(96, {5}));
  EXPECT_EQ(wide.numberOfOnes, 1);
}

TEST(BitmapDeathTest, BrokenInvariantsAreFatal) {
  // The threadsafe style runs the test program afresh for each death check instead of carrying on
  // in a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Bitmap(0, ZeroBit), "size > 0");
  unsigned words[2] = {};
  Errno err;
  EXPECT_DEATH(Bitmap(0, words, 8, &err), "size > 0");
  EXPECT_DEATH(Bitmap(10, nullptr, 8, &err), "bitsP != NULL");

  Bitmap dest(40, ZeroBit);
  auto src = withBits(40, {1});
  EXPECT_DEATH(dest.copyFromAndPad(src.get(), OneBit), "padBit == ZeroBit");
  // Two separate checks are reached. Bit 45 is in the destination's last word but past bit 39, so
  // the end mask catches it; bit 70 is in word 2, which the destination does not have.
  auto beyondLastWord = withBits(100, {45});
  EXPECT_DEATH(dest.copyFromAndPad(beyondLastWord.get(), ZeroBit),
               "\\(sourceP->bitsP\\[this->nWords-1\\] & ~this->endMask\\) == 0");
  auto beyondWords = withBits(100, {70});
  EXPECT_DEATH(dest.copyFromAndPad(beyondWords.get(), ZeroBit), "sourceP->bitsP\\[i\\] == 0");
}

TEST(Bitmap, OverTheCallersWords) {
  // 64 bits take two of the three words; the third is there to show that nothing past the size is
  // written. The ones counted are 4 + 1 = 5.
  unsigned words[3] = {0xF0000000u, 0x00000001u, 0xDEADBEEFu};
  Errno err = -1;
  Bitmap b(64, words, sizeof words, &err);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(b.numberOfOnes, 5);
  EXPECT_FALSE(b.ownsBits);
  // Bit 4 is 0x08000000, and it appears in the caller's array because the bitmap works on those
  // words directly.
  b.setToOne(4);
  EXPECT_EQ(words[0], 0xF8000000u);
  EXPECT_EQ(words[2], 0xDEADBEEFu);
}

// 33 bits need two words, 8 bytes, and 4 are offered. The constructor reports this through err and
// leaves no words attached, so later calls fail quietly and the caller's word stays as it was.
TEST(Bitmap, CallersWordsTooShortLeaveAnEmptyBitmap) {
  unsigned words[1] = {0xFFFFFFFFu};
  Errno err = -1;
  Bitmap b(33, words, sizeof words, &err);
  EXPECT_EQ(err, E_INVAL);
  EXPECT_EQ(b.numberOfOnes, 0);
  EXPECT_EQ(b.bitsP, nullptr);
  EXPECT_EQ(b.findNextOneBit(0), -1);
  EXPECT_EQ(b.setToOne(32), E_INVAL);
  EXPECT_EQ(words[0], 0xFFFFFFFFu);
}

TEST(Bitmap, AssignBitsRecounts) {
  Bitmap b(48, ZeroBit);
  // The first word has ones at bits 0 and 31 and the second has 16, which makes 18.
  const unsigned words[2] = {0x80000001u, 0xFFFF0000u};
  b.assignBits(words);
  EXPECT_EQ(b.numberOfOnes, 18);
  EXPECT_EQ(b.findIthOneBit(1), 31);
}

TEST(Bitmap, ReuseKeepsTheWordsWhenTheyHoldTheNewSize) {
  Bitmap* b = newBitmap(96, ZeroBit);
  ASSERT_NE(b, nullptr);
  unsigned* words = b->bitsP;
  // 96 bits came with three words and 33 bits need two, so the same object and the same words must
  // come back.
  Bitmap* r = reuseBitmap(b, 33, OneBit);
  ASSERT_EQ(r, b);
  EXPECT_EQ(r->bitsP, words);
  EXPECT_EQ(r->size, 33);
  EXPECT_EQ(r->endMask, 0x80000000u);
  // Only bits within the new size are set, found and counted.
  EXPECT_EQ(r->numberOfOnes, 33);
  EXPECT_EQ(r->countOnes(), 33);
  EXPECT_EQ(r->findIthOneBit(33), -1);
  for (int k = 0; k < 20; k++) EXPECT_LT(r->findOneBit(-1), 33);

  // Growing back within the old words needs no new allocation.
  r = reuseBitmap(r, 96, ZeroBit);
  EXPECT_EQ(r->bitsP, words);
  EXPECT_EQ(r->numberOfOnes, 0);
  EXPECT_EQ(r->countOnes(), 0);

  // 200 bits need seven words, more than the three held. From here on just the returned pointer is
  // used and deleted.
  Bitmap* bigger = reuseBitmap(r, 200, OneBit);
  ASSERT_NE(bigger, nullptr);
  EXPECT_EQ(bigger->size, 200);
  EXPECT_EQ(bigger->numberOfOnes, 200);
  delete bigger;

  Bitmap* fresh = reuseBitmap(nullptr, 10, ZeroBit);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->size, 10);
  delete fresh;
}

class BitmapDumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    out = tmpfile();
    ASSERT_NE(out, nullptr);
    setThreadDumpStream(out);
  }
  void TearDown() override {
    // The stream is detached before it is closed, so no later dump on this thread can write to a
    // closed file.
    setThreadDumpStream(nullptr);
    fclose(out);
  }
  std::string written() {
    // Reading starts from the beginning, so pending output is flushed and the position moved back
    // first.
    fflush(out);
    rewind(out);
    std::string s;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, out)) > 0) s.append(buf, n);
    return s;
  }
  FILE* out = nullptr;
};

// 260 bits take nine words: eight on the first line and one on the next. Bit 259 is bit 3 of the
// ninth word, printed as 10000000.
TEST_F(BitmapDumpTest, DisplayPrintsEightWordsALine) {
  Bitmap b(260, ZeroBit);
  b.setToOne(0);
  b.setToOne(259);
  b.display(1);
  EXPECT_EQ(written(),
            "      Bitmap size = 260; number of ones = 2\n"
            "        80000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000\n"
            "        10000000\n");
}

TEST_F(BitmapDumpTest, DisplayWarnsOfAWrongCountAndDumpIsOneLine) {
  Bitmap b(64, OneBit);
  // Overwriting the cached count makes it disagree with the 64 ones in the words, which display
  // must notice. With argument 0 it prints no words.
  b.numberOfOnes = 3;
  b.display(0);
  b.dump(-1);
  EXPECT_EQ(written(),
            "      Bitmap size = 64; number of ones = 3\n"
            "      Warning: this->countOnes() != numberOfOnes\n"
            "Bitmap size 64 1s 3 : FFFFFFFF FFFFFFFF\n");
}

// 256 bits are eight words, exactly one full line, where a line break after the eighth word and a
// closing one could both be printed.
TEST_F(BitmapDumpTest, FullLinesEndWithoutAnExtraNewline) {
  Bitmap b(256, ZeroBit);
  b.xcdb();
  std::string s = written();
  EXPECT_EQ(s.substr(s.size() - 10), " 00000000\n");
  EXPECT_EQ(s.find("\n\n"), std::string::npos);
}

}  // namespace
