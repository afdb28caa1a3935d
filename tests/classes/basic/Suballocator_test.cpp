// The subblock allocator: the geometry every disk record carries, both
// index kinds on their edge cases, random sequences and damaged indexes.

#include "classes/basic/Suballocator.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/DumpOutput.h"

namespace {

// Row 0 is the root and row nRows has one entry per chunk. Going up, each length is half the one
// below, rounded up, and rowOff is the running sum of the lengths. For 33 chunks the lengths from
// the bottom are 33, 17, 9, 5, 3, 2, 1, so the last row starts at 20 + 17 = 37. One subblock past
// MaxSubSize leaves nChunks at 0, although subSize is still recorded.
TEST(BaseSuballocatorTest, SummaryTreeRowsHalveUpToTheRoot) {
  const struct {
    int subSize;
    uint32_t type;
    int nChunks, nRows;
    std::vector<int> rowLen, rowOff;
  } rows[] = {
      {0, BaseSuballocator::SummaryTree, 0, 0, {0}, {0}},
      {32, BaseSuballocator::SummaryTree, 1, 1, {1, 1}, {0, 1}},
      {256, BaseSuballocator::SummaryTree, 8, 3, {1, 2, 4, 8}, {0, 1, 3, 7}},
      {33 * 32, BaseSuballocator::SummaryTree, 33, 6, {1, 2, 3, 5, 9, 17, 33}, {0, 1, 3, 6, 11, 20, 37}},
      {BaseSuballocator::MaxSubSize, BaseSuballocator::SummaryTree, 65535, 16, {}, {}},
      {256, BaseSuballocator::RunLists, 8, 0, {0}, {0}},
      {BaseSuballocator::MaxSubSize + 1, BaseSuballocator::SummaryTree, 0, 0, {0}, {0}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.subSize);
    BaseSuballocator s;
    s.subInit(r.subSize, r.type, 52);
    EXPECT_EQ(s.subSize, r.subSize);
    EXPECT_EQ(s.dataOffset, 52);
    EXPECT_EQ(s.nChunks, r.nChunks);
    EXPECT_EQ(s.nRows, r.nRows);
    // Both loops are bounded by the expected lists, so the MaxSubSize row, whose lists are empty,
    // is checked by its counts only.
    for (size_t i = 0; i < r.rowLen.size(); i++) EXPECT_EQ(s.rowLen[i], r.rowLen[i]) << i;
    for (size_t i = 0; i < r.rowOff.size(); i++) EXPECT_EQ(s.rowOff[i], r.rowOff[i]) << i;
  }
}

}  // namespace

namespace {

constexpr uint32_t Kinds[] = {BaseSuballocator::SummaryTree, BaseSuballocator::RunLists};

// A suballocator with an area of exactly the bytes its layout needs, so
// that the address sanitizer sees any read past it.
struct Area {
  // subInit must come first because areaBytes depends on the geometry it sets. The 0xEE fill shows
  // which bytes reinit leaves alone.
  Area(int subSize, uint32_t type, int offset = 0) {
    s.subInit(subSize, type, offset);
    bytes.assign(size_t(offset + s.areaBytes()), 0xEE);
    EXPECT_EQ(s.reinit(false, data()), E_OK);
  }
  SuballocData* data() { return bytes.data(); }
  // Free subblocks in wholly free chunks; frag gives those in partly used ones. A fresh area of 70
  // has 64 and 6.
  int unfrag() {
    int u, f;
    s.getTotalFreeSpace(data(), &u, &f);
    return u;
  }
  int frag() {
    int u, f;
    s.getTotalFreeSpace(data(), &u, &f);
    return f;
  }
  BaseSuballocator s;
  std::vector<SuballocData> bytes;
};

std::string kindName(uint32_t k) { return k == BaseSuballocator::SummaryTree ? "tree" : "lists"; }

// Bit 31 of a status word stands for the chunk's first subblock, and a set bit means free. Size 70
// needs 3 chunks, the last with only 70 - 64 = 6 real subblocks, so its word is 0xFC000000. The 26
// bits past the end stay clear, or an allocation could hand out subblocks that do not exist.
TEST(SuballocatorTest, FreshAreaMarksTheTailInUse) {
  for (uint32_t kind : Kinds) {
    SCOPED_TRACE(kindName(kind));
    Area a(70, kind, 12);
    EXPECT_EQ(a.s.nChunks, 3);
    EXPECT_EQ(a.s.getStatus(2, a.data()), 0xFC000000u);
    EXPECT_EQ(a.s.getStatus(0, a.data()), 0xFFFFFFFFu);
    EXPECT_EQ(a.unfrag(), 64);
    EXPECT_EQ(a.frag(), 6);
    EXPECT_EQ(a.s.checkStructure(a.data()), E_OK);
    EXPECT_EQ(a.bytes[0], 0xEE);  // nothing before dataOffset written
    int bit;
    EXPECT_EQ(a.s.testSubblock(69, a.data(), &bit), E_OK);
    EXPECT_EQ(bit, 1);
    EXPECT_EQ(a.s.testSubblock(70, a.data(), &bit), E_INVAL);
  }
  Area lists(70, BaseSuballocator::RunLists);
  const uint8_t* d = lists.data();
  // The list heads are 16-bit big-endian chunk numbers at twice the run length: chunk 2 heads list
  // 6 and chunk 0 heads list 32. 0xFFFF stands for no chunk.
  EXPECT_EQ(getBE16(d + 2 * 6), 2);
  EXPECT_EQ(getBE16(d + 2 * 32), 0);
  EXPECT_EQ(getBE16(d + 2 * 33), 0xFFFF);
}

TEST(SuballocatorTest, AllocationAndFreeingReportTheirDeltas) {
  for (uint32_t kind : Kinds) {
    SCOPED_TRACE(kindName(kind));
    {
      // Only chunk 2's subblocks 0 to 5 free: a run of 4 comes from there.
      Area a(70, kind);
      int du, df;
      // markInUse may span chunks, which subDealloc may not. Taking chunks 0 and 1 whole costs the
      // unfragmented total 64 and the fragmented one nothing.
      ASSERT_EQ(a.s.markInUse(0, 64, a.data(), &du, &df), E_OK);
      EXPECT_EQ(du, -64);
      EXPECT_EQ(df, 0);
      EXPECT_EQ(a.s.subAlloc(4, a.data(), &du, &df), 64);
      EXPECT_EQ(du, 0);
      EXPECT_EQ(df, -4);
      // The leading four of the free bits 111111 are cleared, leaving 000011. The longest run is
      // now 2, so the chunk moves to list 2 and the later request for 3 finds nothing.
      EXPECT_EQ(a.s.getStatus(2, a.data()), 0x0C000000u);
      if (kind == BaseSuballocator::RunLists) {
        EXPECT_EQ(getBE16(a.data() + 2 * 2), 2);
      }
      EXPECT_EQ(a.s.checkStructure(a.data()), E_OK);
      EXPECT_EQ(a.s.subAlloc(3, a.data(), &du, &df), -1);
    }
    // Breaking a wholly free chunk takes all 32 from the unfragmented total and adds the remainder
    // to the fragmented one: a run of 5 gives -32 and 32 - 5 = 27. Freeing it makes the chunk
    // whole again, so the deltas reverse.
    const struct {
      int n, allocU, allocF, freeU, freeF;
    } rows[] = {{32, -32, 0, 32, 0}, {1, -32, 31, 32, -31}, {5, -32, 27, 32, -27}};
    for (const auto& r : rows) {
      SCOPED_TRACE(r.n);
      Area a(64, kind);
      int du, df;
      const int got = a.s.subAlloc(r.n, a.data(), &du, &df);
      ASSERT_GE(got, 0);
      EXPECT_EQ(got % 32, 0);
      EXPECT_EQ(du, r.allocU);
      EXPECT_EQ(df, r.allocF);
      ASSERT_EQ(a.s.subDealloc(got, r.n, a.data(), &du, &df), E_OK);
      EXPECT_EQ(du, r.freeU);
      EXPECT_EQ(df, r.freeF);
      EXPECT_EQ(a.unfrag(), 64);
      EXPECT_EQ(a.s.checkStructure(a.data()), E_OK);
    }
  }
}

TEST(SuballocatorTest, RefusedRunsChangeNothing) {
  for (uint32_t kind : Kinds) {
    SCOPED_TRACE(kindName(kind));
    Area a(70, kind);
    int du, df;
    ASSERT_EQ(a.s.markInUse(0, 70, a.data(), &du, &df), E_OK);
    const std::vector<SuballocData> before = a.bytes;
    EXPECT_EQ(a.s.subDealloc(30, 4, a.data(), &du, &df), E_INVAL);  // crosses chunks 0 and 1
    EXPECT_EQ(a.s.subDealloc(68, 2, a.data(), &du, &df), E_OK);
    EXPECT_EQ(a.s.subDealloc(68, 3, a.data(), &du, &df), E_INVAL);  // ends at subSize
    EXPECT_EQ(a.s.subDealloc(-1, 1, a.data(), &du, &df), E_INVAL);
    const std::vector<SuballocData> one = a.bytes;
    // The refusal must come before a bit changes: 66 and 67 are in use and could be freed, but
    // they stay as they are because 68 is free.
    EXPECT_EQ(a.s.subDealloc(66, 3, a.data(), &du, &df), E_BUSY);  // 68 is free already
    EXPECT_EQ(a.bytes, one);
    // 60 + 11 = 71 passes the end at 70. The two allocations below fail because a run must be 1 to
    // 32 subblocks long.
    EXPECT_EQ(a.s.markInUse(60, 11, a.data(), &du, &df), E_INVAL);
    EXPECT_EQ(a.s.subAlloc(0, a.data(), &du, &df), -1);
    EXPECT_EQ(a.s.subAlloc(33, a.data(), &du, &df), -1);
    EXPECT_NE(before, one);
  }
}

TEST(SuballocatorTest, TreeTakesTheLeftChunkUnderTheBestFittingNode) {
  Area a(64, BaseSuballocator::SummaryTree);
  EXPECT_EQ(a.s.nRows, 1);
  EXPECT_EQ(a.s.rowLen[0], 1);
  a.s.setStatus(0, 0xF8000000u, a.data());  // a run of 5
  a.s.setStatus(1, 0xE0000000u, a.data());  // a run of 3
  // In a tree node, bit n - 1 says that a chunk below has a longest free run of n. The root is the
  // word at offset 8, here with bit 4 for the run of 5 and bit 2 for the run of 3.
  EXPECT_EQ(getBE32(a.data() + 8), (1u << 4) | (1u << 2));
  int du, df;
  // The root is the only node above the two chunks, so the left one is taken, though chunk 1 would
  // fit 3 exactly. Its bits 11111 become 00011.
  EXPECT_EQ(a.s.subAlloc(3, a.data(), &du, &df), 0);
  EXPECT_EQ(a.s.getStatus(0, a.data()), 0x18000000u);
  EXPECT_EQ(a.s.checkStructure(a.data()), E_OK);
  Area one(32, BaseSuballocator::SummaryTree);
  EXPECT_EQ(one.s.nRows, 1);
  EXPECT_EQ(one.s.rowLen[0], 1);
  EXPECT_EQ(getBE32(one.data() + 8), 0x80000000u);
}

TEST(SuballocatorTest, AllocHereTakesThePlaceOrLaterInTheChunk) {
  for (uint32_t kind : Kinds) {
    SCOPED_TRACE(kindName(kind));
    Area a(64, kind);
    a.s.setStatus(1, 0x0F0F0000u, a.data());
    defragAllocResults res{};
    int du, df;
    // 0x0F0F0000 has free runs at offsets 4 to 7 and 12 to 15. Subblock 36 is offset 4 of chunk 1,
    // so that run is taken in place. The next request starts at offset 1, finds the run at 12 and
    // gets 32 + 12 = 44.
    EXPECT_EQ(a.s.allocHere(36, 4, a.data(), &res, &du, &df), 36);
    EXPECT_EQ(res.outcome, defragAllocResults::AtPlace);
    EXPECT_EQ(res.chunkStatus, 0x000F0000u);
    EXPECT_EQ(a.s.allocHere(33, 4, a.data(), &res, &du, &df), 44);
    EXPECT_EQ(res.outcome, defragAllocResults::Later);
    EXPECT_EQ(res.offsetInChunk, 12);
    EXPECT_EQ(df, -4);
    // Chunk 0 is still wholly free, yet the answer is -1: the search does not leave the chunk of
    // the given subblock.
    EXPECT_EQ(a.s.allocHere(32, 1, a.data(), &res, &du, &df), -1);
    EXPECT_EQ(res.outcome, defragAllocResults::NoRoom);
    EXPECT_EQ(a.s.checkStructure(a.data()), E_OK);
    uint16_t chunks[4];
    uint32_t masks[4];
    a.s.setStatus(1, 0x0F000000u, a.data());
    // Up to 4 entries may be filled, but the wholly free chunk 0 is passed over and only chunk 1
    // comes back.
    EXPECT_EQ(a.s.nmostFree(4, a.data(), chunks, masks), 1);
    EXPECT_EQ(chunks[0], 1);
    EXPECT_EQ(masks[0], 0x0F000000u);
  }
}

TEST(SuballocatorTest, SizeLimitOfTheChunkNumbers) {
  // 0x1FFFE0 is 65535 * 32. Links hold 16-bit chunk numbers with 0xFFFF for no chunk, so 65534 is
  // the last usable number and one more subblock would need chunk 65535.
  std::unique_ptr<Suballocator> big(
      Suballocator::newSuballocator(0x1FFFE0, BaseSuballocator::RunLists, nullptr));
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->nChunks, 65535);
  EXPECT_EQ(big->ownsData, 1);
  EXPECT_EQ(big->getTotalUnfragmentedSpace(big->areaP), 0x1FFFE0);
  EXPECT_EQ(big->checkStructure(big->areaP), E_OK);
  EXPECT_EQ(Suballocator::newSuballocator(0x1FFFE1, BaseSuballocator::RunLists, nullptr), nullptr);
  std::unique_ptr<Suballocator> tree(
      Suballocator::newSuballocator(0x1FFFE0, BaseSuballocator::SummaryTree, nullptr));
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(tree->checkStructure(tree->areaP), E_OK);
}

// The disk sections of the block map give each suballocator 68 + 8 nChunks
// bytes, whichever index it keeps.
TEST(SuballocatorTest, SummaryTreeFitsTheRunListArea) {
  // Row lengths are rounded up, so the tree does not grow evenly with n. Trying each count covers
  // those just past a power of two, such as 33 chunks with 6 rows.
  for (int n = 1; n <= BaseSuballocator::MaxChunks; n++) {
    BaseSuballocator s;
    s.subInit(n * 32, BaseSuballocator::SummaryTree, 0);
    ASSERT_LE(s.areaBytes(), 68 + 8 * n) << n;
  }
}

TEST(SuballocatorTest, RandomSequencesKeepTheIndexAndTheTotals) {
  std::mt19937 rng(1234);
  for (uint32_t kind : Kinds) {
    // One size is a single full chunk; the others end in tails of 6, 8 and 17 subblocks.
    for (const int size : {32, 70, 1000, 4096 + 17}) {
      SCOPED_TRACE(kindName(kind) + " " + std::to_string(size));
      Area a(size, kind);
      int u = a.unfrag(), f = a.frag();
      std::vector<std::pair<int, int>> held;
      for (int step = 0; step < 3000; step++) {
        int du = 0, df = 0;
        // About two steps in three allocate, so the area fills and refusals occur. Runs are freed
        // in random order, but with exactly the start and length they were given.
        if (held.empty() || rng() % 3 != 0) {
          const int n = 1 + int(rng() % 32);
          const int got = a.s.subAlloc(n, a.data(), &du, &df);
          if (got < 0) {
            ASSERT_EQ(got, -1);
            continue;
          }
          held.emplace_back(got, n);
        } else {
          const size_t k = rng() % held.size();
          ASSERT_EQ(a.s.subDealloc(held[k].first, held[k].second, a.data(), &du, &df), E_OK);
          held.erase(held.begin() + long(k));
        }
        // The deltas are added to the fresh totals and compared with getTotalFreeSpace after each
        // successful step, so a wrong delta shows at the step that reported it.
        u += du;
        f += df;
        ASSERT_EQ(a.s.checkStructure(a.data()), E_OK) << step;
        ASSERT_EQ(a.unfrag(), u) << step;
        ASSERT_EQ(a.frag(), f) << step;
      }
    }
  }
}

// Damaged indexes, as a disk may hand them over: the walks end, allocation
// answers a code, and nothing outside the area is read or written.
TEST(SuballocatorTest, DamagedIndexesGiveCodesNotLoops) {
  {
    Area a(128, BaseSuballocator::RunLists);
    int du, df;
    putBE16(a.data() + 2 * 32, 7);  // head names chunk 7 of 4
    EXPECT_EQ(a.s.subAlloc(32, a.data(), &du, &df), -2);
    EXPECT_EQ(a.s.checkStructure(a.data()), E_INVAL);
  }
  {
    Area a(128, BaseSuballocator::RunLists);
    int du, df;
    // List 4 is an exact fit for the request, so its head is followed first; the emptied mask of
    // chunk 1 then has no run of 4 to give.
    a.s.setStatus(1, 0, a.data());
    putBE16(a.data() + 2 * 4, 1);  // list 4 names a chunk with no free subblock
    EXPECT_EQ(a.s.subAlloc(4, a.data(), &du, &df), -3);
  }
  {
    Area a(128, BaseSuballocator::RunLists);
    int du, df;
    const int head = getBE16(a.data() + 2 * 32);
    putBE16(a.data() + 68 + 8 * head + 4, 9);  // its next link out of range
    const std::vector<SuballocData> before = a.bytes;
    // Taking 1 of 32 leaves a run of 31, so the chunk has to leave list 32, and the bad next link
    // is met on the way out.
    EXPECT_EQ(a.s.subAlloc(1, a.data(), &du, &df), -4);
    EXPECT_EQ(a.bytes, before);  // the mask change undone
    // 0xFFFF ends the list after this chunk, so leaving it now works. Taking 20 leaves a run of
    // 12, which sends the chunk to list 12, whose head is damaged next.
    putBE16(a.data() + 68 + 8 * head + 4, 0xFFFF);
    putBE16(a.data() + 2 * 12, 200);  // the list it would join names chunk 200
    EXPECT_EQ(a.s.subAlloc(20, a.data(), &du, &df), -5);
  }
  {
    Area a(96, BaseSuballocator::SummaryTree);  // 3 chunks, 2 rows
    int du, df;
    // Row 1 node 1 covers chunk 2 alone, whose mask is now empty. The root still promises a run of
    // 32 from chunks 0 and 1, so with node 0 cleared the descent goes to node 1 and finds nothing
    // behind its claim.
    a.s.setStatus(2, 0, a.data());
    putBE32(a.data() + 8 + 4 * 2, 0x80000000u);  // row 1 node 1 claims a free chunk 2/3
    putBE32(a.data() + 8 + 4 * 1, 0);
    EXPECT_EQ(a.s.subAlloc(32, a.data(), &du, &df), -4);
    EXPECT_EQ(a.s.checkStructure(a.data()), E_INVAL);
  }
  // Cycles and links anywhere: every walk stops.
  std::mt19937 rng(99);
  for (uint32_t kind : Kinds) {
    for (int round = 0; round < 400; round++) {
      Area a(32 * (1 + int(rng() % 40)), kind);
      for (int k = 0, n = 1 + int(rng() % 12); k < n; k++)
        a.bytes[rng() % a.bytes.size()] = SuballocData(rng());
      // The cycle needs chunk 1's entry, which starts at 68 + 8, so an area of one chunk is left
      // out.
      if (kind == BaseSuballocator::RunLists && a.s.nChunks > 1) {
        putBE16(a.data() + 68 + 4, 1);  // chunk 0 -> 1 -> 0
        putBE16(a.data() + 68 + 8 + 4, 0);
      }
      int du, df, u, f;
      const int got = a.s.subAlloc(1 + int(rng() % 32), a.data(), &du, &df);
      EXPECT_GE(got, -5);
      EXPECT_LT(got, a.s.subSize);
      a.s.getTotalFreeSpace(a.data(), &u, &f);
      EXPECT_GE(u, 0);
      uint16_t chunks[8];
      uint32_t masks[8];
      EXPECT_LE(a.s.nmostFree(8, a.data(), chunks, masks), 8);
      const Errno check = a.s.checkStructure(a.data());
      EXPECT_TRUE(check == E_OK || check == E_INVAL);
      FILE* null = fopen("/dev/null", "w");
      setThreadDumpStream(null);
      a.s.display(a.data(), -1, true);
      dprintfFlush();
      setThreadDumpStream(nullptr);
      fclose(null);
      // The random bytes may have hit masks as well as links, so the repaired area need not have
      // its old contents, only a consistent index.
      a.s.repairStructure(a.data());
      EXPECT_EQ(a.s.checkStructure(a.data()), E_OK);
    }
  }
}

}  // namespace

namespace {

// The memory stream's buffer and length are settled once the stream is closed, so the copy comes
// after fclose; the buffer is then freed here. dprintfFlush runs while the stream is still set, so
// that text held back reaches it.
std::string displayOf(const BaseSuballocator& s, const SuballocData* area, bool all) {
  char* text = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&text, &len);
  setThreadDumpStream(f);
  s.display(area, -1, all);
  dprintfFlush();
  setThreadDumpStream(nullptr);
  fclose(f);
  std::string out(text, len);
  free(text);
  return out;
}

TEST(SuballocatorTest, DumpOfBothIndexes) {
  Area lists(70, BaseSuballocator::RunLists);
  std::string out = displayOf(lists.s, lists.data(), false);
  EXPECT_NE(out.find("type 1 size 70 subblocks in 3 chunks\n"), std::string::npos) << out;
  EXPECT_NE(out.find("    totalUnfragmentedSpace 64, totalFragmentedSpace 6\n"), std::string::npos);
  EXPECT_NE(out.find("      chunks with max of  6 adjacent free subblocks:\n"
                     "        block    2 status: 11111100000000000000000000000000\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("      chunks with max of 32 adjacent free subblocks:\n        2 blocks\n"),
            std::string::npos);
  putBE16(lists.data() + 68 + 4, 9);  // chunk 0's successor out of range
  out = displayOf(lists.s, lists.data(), false);
  EXPECT_NE(out.find("Invalid pointer 9 for chunk with max of 32 adjacent free subblocks\n"),
            std::string::npos)
      << out;

  Area tree(96, BaseSuballocator::SummaryTree);
  // With chunk 1 in use, rows 1 and 0 stay at 80000000 because chunk 0 still offers 32. A chunk
  // with nothing free is dropped from the dump unless all is set; its line then ends after the run
  // length, the nodes above it having been printed beside chunk 0.
  tree.s.setStatus(1, 0, tree.data());
  out = displayOf(tree.s, tree.data(), false);
  EXPECT_NE(out.find("  index  -status- lmax  L1     2 L0     1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("      0: ffffffff [32]  80000000 80000000\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("      1: 00000000"), std::string::npos) << out;
  EXPECT_NE(displayOf(tree.s, tree.data(), true).find("      1: 00000000 [ 0] \n"),
            std::string::npos);
}

}  // namespace
