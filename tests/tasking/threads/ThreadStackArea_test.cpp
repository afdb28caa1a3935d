#include <gtest/gtest.h>

#include <cstdint>

#include "platform/cxi/cxiAddrRanges.h"
#include "tasking/threads/Thread.h"

namespace {

// Its own program: the frames handed out here are gone for good.
TEST(ThreadStackAreaTest, HandsOutEveryFrameTopOnceThenNull) {
  saveStackStorage();
  saveStackStorage();  // a second reservation changes nothing
  const uint64_t frames = kAddrMap.threadStacks.size / ThreadStackFrameSize - 1;
  if (kAddrMapIsProduction) {
    EXPECT_EQ(kAddrMap.threadStacks.base, 0xA8000000u);
    EXPECT_EQ(frames, 511u);
  }
  for (uint64_t i = 1; i <= frames; i++) {
    char* top = get_next_stack_frame();
    uint64_t want = kAddrMap.threadStacks.base + i * ThreadStackFrameSize;
    ASSERT_EQ(reinterpret_cast<uint64_t>(top), want) << i;
    top[-1] = 1;  // the frame is mapped and writable
  }
  EXPECT_EQ(get_next_stack_frame(), nullptr);
  EXPECT_EQ(get_next_stack_frame(), nullptr);
}

}  // namespace
