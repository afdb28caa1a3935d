/*
 * Checks the exact layout of a memory dump: lines of 16 bytes with an offset, four groups of hex
 * digits and a text column. The dump helper calls DumpMemory with collect as its receiver, which
 * stores each line, so a test compares whole lists of lines. Flags select the byte line and the
 * value lines below it. With a null receiver the output goes to stdout instead.
 */
#include "classes/basic/MemoryDump.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

int collect(void* arg, const char* line) {
  // arg is the vector that was handed to DumpMemory. The line is copied, so it need not outlive
  // this call.
  static_cast<std::vector<std::string>*>(arg)->push_back(line);
  return 0;
}

std::vector<std::string> dump(const void* p, uint32_t len, uint32_t offset, int flags) {
  std::vector<std::string> lines;
  DumpMemory(collect, &lines, p, len, offset, flags);
  return lines;
}

using Lines = std::vector<std::string>;

TEST(DumpMemory, FortyBytesPrintThreeLines) {
  // The last line is printed whole, so a dump of 40 bytes also reads bytes 40 to 47. The array is
  // rounded up to 48 for that.
  unsigned char mem[48];
  for (int i = 0; i < 48; i++) mem[i] = static_cast<unsigned char>(i < 16 ? i : 'A' + i - 16);
  EXPECT_EQ(dump(mem, 40, 0, DUMP_BYTES),
            (Lines{"00000000: 00010203 04050607 08090a0b 0c0d0e0f  *................*\n",
                   "00000010: 41424344 45464748 494a4b4c 4d4e4f50  *ABCDEFGHIJKLMNOP*\n",
                   "00000020: 51525354 55565758 595a5b5c 5d5e5f60  *QRSTUVWXYZ[\\]^_`*\n"}));
}

TEST(DumpMemory, RepeatedLinesFoldIntoOneMark) {
  unsigned char mem[80];
  memset(mem, 0x20, 64);            // lines 0 to 3 alike (blanks print as dots)
  memset(mem + 64, 'z', 16);        // line 4 differs
  Lines lines = dump(mem, 80, 0x1000, DUMP_BYTES);
  EXPECT_EQ(lines, (Lines{"00001000: 20202020 20202020 20202020 20202020  *................*\n",
                          " ...\n",
                          "00001040: 7a7a7a7a 7a7a7a7a 7a7a7a7a 7a7a7a7a  *zzzzzzzzzzzzzzzz*\n"}));
  // Three equal lines and nothing after them.
  EXPECT_EQ(dump(mem, 48, 0, DUMP_BYTES).size(), 2u);
}

TEST(DumpMemory, PercentIsDoubledForUseAsFormat) {
  unsigned char mem[16];
  memset(mem, '.', 16);
  // 0x25 is the percent sign. The receiver gets it doubled, while the output on stdout below shows
  // it once. The hex column is the same in both.
  mem[3] = 0x25;
  Lines lines = dump(mem, 16, 0, DUMP_BYTES);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "00000000: 2e2e2e25 2e2e2e2e 2e2e2e2e 2e2e2e2e  *...%%............*\n");

  testing::internal::CaptureStdout();
  DumpMemory(nullptr, nullptr, mem, 16, 0, DUMP_BYTES);
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "00000000: 2e2e2e25 2e2e2e2e 2e2e2e2e 2e2e2e2e  *...%............*\n");
}

TEST(DumpMemory, ValueLinesInHostOrder) {
  // Aligned to 8 so that the memory can also be read as 8-byte values.
  alignas(8) unsigned char mem[16];
  for (int i = 0; i < 16; i++) mem[i] = static_cast<unsigned char>(0x10 + i);
  const std::string bytes = "00000000: 10111213 14151617 18191a1b 1c1d1e1f  *................*\n";
  // The value lines expect a little-endian host: bytes 10 11 read as the short 1110.
  const std::string shorts = "          1110 1312 1514 1716 1918 1b1a 1d1c 1f1e\n";
  const std::string words = "          13121110 17161514 1b1a1918 1f1e1d1c\n";
  const std::string longs = "          1716151413121110  1f1e1d1c1b1a1918\n";
  struct {
    int flags;
    Lines expected;
  } cases[] = {
      {DUMP_BYTES, {bytes}},
      {DUMP_SHORTS, {bytes, shorts}},
      {DUMP_WORDS, {bytes, words}},
      {DUMP_LONGS, {bytes, longs}},
      {15, {bytes, shorts, words, longs}},
  };
  // With 15 all four kinds are on, and the value lines follow the byte line from the narrowest to
  // the widest.
  for (const auto& c : cases) EXPECT_EQ(dump(mem, 16, 0, c.flags), c.expected) << c.flags;
}

TEST(DumpMemory, AlignStartsAtTheLineOfTheOffset) {
  unsigned char mem[32];
  // The array reaches beyond the 3 bytes asked for on both sides. The aligned dump reads the 5
  // bytes in front of the pointer, and both dumps fill their line to 16 bytes.
  for (int i = 0; i < 32; i++) mem[i] = static_cast<unsigned char>('a' + i % 26);
  // Offset 0x105 is 5 bytes into its line: the dump backs up to mem[0].
  Lines lines = dump(mem + 5, 3, 0x105, DUMP_BYTES | DUMP_ALIGN);
  EXPECT_EQ(lines, (Lines{"00000100: 61626364 65666768 696a6b6c 6d6e6f70  *abcdefghijklmnop*\n"}));
  // Unaligned, the same range starts at the given byte.
  lines = dump(mem + 5, 3, 0x105, DUMP_BYTES);
  EXPECT_EQ(lines, (Lines{"00000105: 66676869 6a6b6c6d 6e6f7071 72737475  *fghijklmnopqrstu*\n"}));
}

TEST(DumpMemory, EmptyRangePrintsNothing) { EXPECT_TRUE(dump("", 0, 0, 15).empty()); }

}  // namespace
