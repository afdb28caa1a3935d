// The data blocks a system file's repair copies under one record lock:
// about 1 MiB, at least 1 and at most 16.

#include <gtest/gtest.h>

#include "inode/LLOpenFile.h"

namespace {

TEST(LLRepairBatch, AboutOneMebibyteBetweenOneAndSixteenBlocks) {
  const struct {
    int32_t bytes;
    int blocks;
  } rows[] = {{8192, 16},   {65536, 16},   {131072, 8},  {262144, 4},
              {524288, 2},  {1048576, 1},  {4194304, 1}, {1, 16}, {0, 1}};
  for (const auto& r : rows) EXPECT_EQ(llRepairBatchBlocks(r.bytes), r.blocks) << r.bytes;
}

}  // namespace
