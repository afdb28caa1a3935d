// The suballocator geometry that every disk record carries.

#include "stripe/BaseSuballocator.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(BaseSuballocatorTest, SummaryTreeRowsHalveUpToTheRoot) {
  const struct {
    int subSize;
    uint32_t type;
    // nRows is the index of the leaf row, so a tree has nRows + 1 rows: 33 chunks halve, rounding
    // up, through 17, 9, 5, 3 and 2 to 1, giving 6.
    int nChunks, nRows;
    // Each offset is the sum of the row lengths before it, as 1 + 2 + 4 = 7; an empty vector
    // leaves its array unchecked.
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
    // Even a size past MaxSubSize is stored as given, though it yields no chunks or rows.
    EXPECT_EQ(s.subSize, r.subSize);
    EXPECT_EQ(s.dataOffset, 52);
    EXPECT_EQ(s.nChunks, r.nChunks);
    EXPECT_EQ(s.nRows, r.nRows);
    for (size_t i = 0; i < r.rowLen.size(); i++) EXPECT_EQ(s.rowLen[i], r.rowLen[i]) << i;
    for (size_t i = 0; i < r.rowOff.size(); i++) EXPECT_EQ(s.rowOff[i], r.rowOff[i]) << i;
  }
}

}  // namespace
