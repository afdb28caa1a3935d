// The two-bit map: its word layout, counts, searches and dump, and words
// read from disk whose padding past the last item is not zero.

#include "classes/basic/FatBitmap.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/DumpOutput.h"
#include "classes/basic/RandomInteger.h"

namespace {

class FatBitmapTest : public ::testing::Test {
 protected:
  // Runs once, ahead of every test here, because findRandomFatBit and findOneBit(-1) choose among
  // items.
  static void SetUpTestSuite() { RandomInteger::classInit(); }
};

// freq[v] counts the items of value v, so the sum equals size whenever the counts are kept;
// padding must not add to it.
int total(const FatBitmap& m) { return m.freq[0] + m.freq[1] + m.freq[2] + m.freq[3]; }

// A word holds 16 items of two bits, and endMask covers the items used in the last word. 17 items
// leave one there, 0xC0000000; 40 leave eight, 0xFFFF0000; 16 fill their word, so the mask is all
// ones and not zero.
TEST_F(FatBitmapTest, SizesGiveWordsAndEndMask) {
  const struct {
    int size, nWords;
    uint32_t endMask;
  } rows[] = {{1, 1, 0xC0000000u}, {16, 1, 0xFFFFFFFFu}, {17, 2, 0xC0000000u}, {40, 3, 0xFFFF0000u}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.size);
    FatBitmap m(r.size, 0, nullptr);
    ASSERT_NE(m.bitsP, nullptr);
    EXPECT_EQ(m.nWords, r.nWords);
    EXPECT_EQ(m.endMask, r.endMask);
    EXPECT_EQ(m.ownBits, 1);
    EXPECT_EQ(m.freq[0], r.size);
  }
}

TEST_F(FatBitmapTest, InitialValueFillsWordsAndLeavesPaddingZero) {
  FatBitmap m(17, 3, nullptr);
  ASSERT_NE(m.bitsP, nullptr);
  const uint8_t* b = reinterpret_cast<const uint8_t*>(m.bitsP);
  EXPECT_EQ(getBE32(b), 0xFFFFFFFFu);
  EXPECT_EQ(getBE32(b + 4), 0xC0000000u);
  EXPECT_EQ(b[0], 0xFF);  // stored big-endian: item 0 in the top bits of byte 0
  EXPECT_EQ(m.freq[3], 17);
  EXPECT_EQ(m.freq[0] + m.freq[1] + m.freq[2], 0);
  // Value 1 repeated is 0x55555555; masked to the one item in the last word, 0xC0000000, it leaves
  // 0x40000000.
  FatBitmap slim(17, 1, nullptr);
  EXPECT_EQ(getBE32(reinterpret_cast<uint8_t*>(slim.bitsP) + 4), 0x40000000u);
  // Any other initial value leaves the words and the counts alone.
  uint32_t words[2] = {0x12345678u, 0x9ABCDEF0u};
  // The words belong to the caller here, so ownBits is 0. The counts stay zero because nothing has
  // counted the existing content.
  FatBitmap raw(17, -1, words);
  EXPECT_EQ(words[0], 0x12345678u);
  EXPECT_EQ(total(raw), 0);
  EXPECT_EQ(raw.ownBits, 0);
}

TEST_F(FatBitmapTest, ItemsOutOfRangeAreRefusedAndSettersKeepCounts) {
  FatBitmap m(20, 0, nullptr);
  // Preset to a value the map does not hold, so a refused call that wrote its output would show.
  FatBit v = FatBit10;
  EXPECT_EQ(m.getValue(20, &v), E_INVAL);
  EXPECT_EQ(v, FatBit10);
  FatBit old = FatBit10;
  EXPECT_EQ(m.setToZero(-1, &old), E_INVAL);
  EXPECT_EQ(m.setToValue(20, FatBit11, &old), E_INVAL);
  EXPECT_EQ(old, FatBit10);
  EXPECT_FALSE(m.testBit(-1));
  EXPECT_FALSE(m.testBit(20));
  EXPECT_EQ(m.freq[0], 20);

  ASSERT_EQ(m.setToOne(17, &old), E_OK);
  EXPECT_EQ(old, FatBit00);
  EXPECT_TRUE(m.testBit(17));
  ASSERT_EQ(m.setToValue(17, FatBit11, &old), E_OK);
  // setToOne stores 11, both bits, so this call replaces 11 with 11 and the counts must not move:
  // one item of 3 and 19 of 0.
  EXPECT_EQ(old, FatBit11);
  EXPECT_EQ(m.freq[3], 1);
  EXPECT_EQ(m.freq[0], 19);
  ASSERT_EQ(m.setToValue(3, FatBit01, nullptr), E_OK);
  ASSERT_EQ(m.getValue(3, &v), E_OK);
  EXPECT_EQ(v, FatBit01);
  EXPECT_EQ(getBE32(m.bitsP), 0x01000000u);  // item 3: bits 25 and 24
  EXPECT_EQ(extractFatBitfromWord(0x01000000u, 3), FatBit01);
}

// A start of 0 or more gives the first set item at or after it, or -1, and never goes back to
// earlier items.
TEST_F(FatBitmapTest, FindOneBitDoesNotWrapFromAStartInside) {
  FatBitmap m(64, 0, nullptr);
  ASSERT_EQ(m.setToOne(2, nullptr), E_OK);
  ASSERT_EQ(m.setToOne(5, nullptr), E_OK);
  EXPECT_EQ(m.findOneBit(0), 2);
  EXPECT_EQ(m.findOneBit(3), 5);
  EXPECT_EQ(m.findOneBit(16), -1);  // only items before the start's word
  EXPECT_EQ(m.findOneBit(6), -1);   // the start's word, items before start masked
  // With -1 the search chooses its own start, so either set item may come back, but not -1 while
  // one is set. The loop repeats the call to cover different choices.
  for (int i = 0; i < 20; i++) {
    const int got = m.findOneBit(-1);
    EXPECT_TRUE(got == 2 || got == 5) << got;
  }
  FatBitmap none(64, 0, nullptr);
  EXPECT_EQ(none.findOneBit(-1), -1);
}

TEST_F(FatBitmapTest, SlimOrWideAndIthAndRandomSearches) {
  // All items are 11 except 20, which is 10, and 33, which is 01; these two are what the
  // slim-or-wide search stops at.
  FatBitmap m(40, 3, nullptr);
  ASSERT_EQ(m.setToValue(20, FatBit10, nullptr), E_OK);
  ASSERT_EQ(m.setToValue(33, FatBit01, nullptr), E_OK);
  FatBit v;
  EXPECT_EQ(m.findNextSlimOrWideBit(0, &v), 20);
  EXPECT_EQ(v, FatBit10);
  EXPECT_EQ(m.findNextSlimOrWideBit(21, &v), 33);
  EXPECT_EQ(v, FatBit01);
  EXPECT_EQ(m.findNextSlimOrWideBit(34, &v), -1);
  EXPECT_EQ(m.findIthFatBit(0, FatBit11), 0);
  // The index counts matching items from 0. Items 0 to 19 take indexes 0 to 19, item 20 does not
  // match, so index 20 is item 21. There are 38 matches in all, which makes 37 the last valid
  // index.
  EXPECT_EQ(m.findIthFatBit(20, FatBit11), 21);
  EXPECT_EQ(m.findIthFatBit(37, FatBit11), 39);
  EXPECT_EQ(m.findIthFatBit(38, FatBit11), -1);
  EXPECT_EQ(m.findIthFatBit(0, FatBit00), -1);  // the padding is no item
  EXPECT_EQ(m.findRandomFatBit(FatBit00), -1);
  // Only one item has this value, so even a random choice has a fixed answer.
  EXPECT_EQ(m.findRandomFatBit(FatBit10), 20);
}

TEST_F(FatBitmapTest, SetRangeToOne) {
  const struct {
    int size, first, n;
    std::vector<uint32_t> words;
  } rows[] = {
      {40, 0, 0, {0, 0, 0}},
      {40, 3, 5, {0x03FF0000u, 0, 0}},
      {40, 14, 20, {0x0000000Fu, 0xFFFFFFFFu, 0xF0000000u}},
      {40, 16, 16, {0, 0xFFFFFFFFu, 0}},
      {40, 30, 10, {0, 0x0000000Fu, 0xFFFF0000u}},
      {17, 0, 17, {0xFFFFFFFFu, 0xC0000000u}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.first) + "+" + std::to_string(r.n));
    // Filled with 2 to show that setRangeToOne also clears everything outside the range: with n =
    // 0 the whole map becomes 0. For 14+20, items 14 and 15 are the low four bits of word 0, word
    // 1 is full, and items 32 and 33 are the top four bits of word 2.
    FatBitmap m(r.size, 2, nullptr);
    m.setRangeToOne(r.first, r.n);
    for (size_t w = 0; w < r.words.size(); w++) EXPECT_EQ(getBE32(&m.bitsP[w]), r.words[w]) << w;
    EXPECT_EQ(m.freq[3], r.n);
    EXPECT_EQ(m.freq[0], r.size - r.n);
    EXPECT_EQ(m.freq[1] + m.freq[2], 0);
  }
}

TEST_F(FatBitmapTest, WordsFromDiskAreCountedAndBounded) {
  uint32_t words[3];
  putBE32(&words[0], 0xFFFFFFFFu);
  putBE32(&words[1], 0x5AFFFFFFu);  // items 16..19: 01 01 10 10, then 11s
  putBE32(&words[2], 0x00000000u);
  Errno rc = E_OK;
  // 40 items need three words, 12 bytes; a length of 8 is refused through rc.
  FatBitmap short_(40, words, 8, &rc);
  EXPECT_EQ(rc, E_INVAL);
  FatBitmap m(40, words, sizeof words, &rc);
  ASSERT_EQ(rc, E_OK);
  EXPECT_EQ(m.freq[1], 2);
  EXPECT_EQ(m.freq[2], 2);
  // 16 items from the first word and 12 from the second. The last word adds its eight real items
  // to freq[0], not all 16.
  EXPECT_EQ(m.freq[3], 28);
  EXPECT_EQ(m.freq[0], 8);
  // makeCopy hands over a new object that the caller must delete.
  std::unique_ptr<FatBitmap> copy(m.makeCopy());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(getBE32(&copy->bitsP[1]), 0x5AFFFFFFu);
  EXPECT_EQ(copy->freq[3], 28);
}

// Padding past size may hold anything on disk: no search returns an item at
// or past size, and the counts still add up to size.
TEST_F(FatBitmapTest, PaddingFromDiskIsMasked) {
  for (const uint32_t pad : {0xFFFFFFFFu, 0x55555555u, 0xAAAAAAAAu}) {
    SCOPED_TRACE(pad);
    uint32_t words[2];
    putBE32(&words[0], 0);
    // The mask clears the top four bits, items 16 and 17, and leaves the pattern in the 14 unused
    // places after them.
    putBE32(&words[1], 0x00000000u | (pad & 0x0FFFFFFFu));  // items 16, 17 are 0
    Errno rc;
    FatBitmap m(18, words, sizeof words, &rc);
    ASSERT_EQ(rc, E_OK);
    EXPECT_EQ(total(m), 18);
    EXPECT_EQ(m.freq[0], 18);
    FatBit v;
    EXPECT_EQ(m.findOneBit(0), -1);
    EXPECT_EQ(m.findOneBit(-1), -1);
    EXPECT_EQ(m.findNextSlimOrWideBit(0, &v), -1);
    EXPECT_EQ(m.findIthFatBit(17, FatBit00), 17);
    EXPECT_EQ(m.findIthFatBit(18, FatBit00), -1);
    for (int i = 0; i < 32; i++) {
      const int r = m.findRandomFatBit(FatBit00);
      EXPECT_TRUE(r >= 0 && r < 18) << r;
    }
    // A search that counts may not be fooled either: one item of 3 inside.
    ASSERT_EQ(m.setToOne(16, nullptr), E_OK);
    EXPECT_EQ(m.findOneBit(1), 16);
    // Item 16 is the only 3, at index 0. With a pad of all ones, an unmasked search would take a
    // padding place as the second match.
    EXPECT_EQ(m.findIthFatBit(1, FatBit11), -1);
    // Counts again from the words, padding included in what it reads; without the mask the
    // all-ones pad would give 15 items of 3.
    m.countBits();
    EXPECT_EQ(m.freq[3], 1);
    EXPECT_EQ(total(m), 18);
  }
}

std::string dumpOf(const FatBitmap& m, int level) {
  char* text = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&text, &len);
  setThreadDumpStream(f);
  m.display(level);
  dprintfFlush();
  setThreadDumpStream(nullptr);
  // Completes text and len, so the copy below has to follow it; the stream is detached from the
  // thread first, so no later dump writes to a closed file.
  fclose(f);
  std::string s(text, len);
  free(text);
  return s;
}

TEST_F(FatBitmapTest, DumpFoldsRunsOfIdenticalLines) {
  FatBitmap m(640, 0, nullptr);  // 40 zero words
  const std::string out = dumpOf(m, 1);
  const std::string zeros = "        00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000";
  EXPECT_NE(out.find("      FatBitMap size 640 nWords 40\n"), std::string::npos) << out;
  EXPECT_NE(out.find("freq[00]=640 freq[01]=0 freq[10]=0 freq[11]=0\n"), std::string::npos);
  // Eight words to a line make five equal lines of the 40 words, printed once with their number.
  EXPECT_NE(out.find(zeros + " (*5)\n"), std::string::npos) << out;
  EXPECT_EQ(out.find(zeros + "\n"), std::string::npos) << out;
  EXPECT_EQ(out.substr(out.size() - 5), "(*5)\n");
  // 170 items are ten full words and ten items more, 20 bits, hence FFFFF000 at the end. The
  // second line is shorter than the first, so nothing is folded and no repeat number appears.
  FatBitmap odd(170, 3, nullptr);  // 11 words: one line, then three words
  const std::string o = dumpOf(odd, 1);
  EXPECT_NE(o.find("\n        FFFFFFFF FFFFFFFF FFFFFFFF FFFFFFFF FFFFFFFF FFFFFFFF FFFFFFFF FFFFFFFF\n"
                   "        FFFFFFFF FFFFFFFF FFFFF000\n"),
            std::string::npos)
      << o;
}

}  // namespace
