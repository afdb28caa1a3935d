// DiskUID and TickTime under concurrent callers.
#include <endian.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "classes/basic/DiskUID.h"
#include "classes/basic/TickTime.h"

namespace {

constexpr int kThreads = 8;
constexpr int kCalls = 500;

TEST(DiskUIDThreads, NoTwoCallersGetTheSameSequenceNumber) {
  DiskUID::DiskUIDInit();
  // Far ahead of the clock, so every number is the previous one plus one.
  const uint32_t base = 0xF0000000u;
  // Set before the threads start, so the first number handed out is base + 1.
  DiskUID::lastSeqNum = base;
  // One vector per thread, sized before the threads start, lets each thread append to its own
  // without a lock.
  std::vector<std::vector<uint32_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&seen, t] {
      for (int k = 0; k < kCalls; k++) {
        DiskUID u;
        DiskUID::generate(&u);
        // The sequence number is stored big-endian, so it is turned to host order before it is
        // sorted and compared.
        seen[t].push_back(be32toh(u.words[1]));
      }
    });
  for (auto& th : threads) th.join();
  std::vector<uint32_t> all;
  for (auto& v : seen) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  // The 8 × 500 = 4000 numbers must run from base + 1 to base + 4000. A repeated or skipped number
  // breaks the run at its place.
  for (size_t i = 0; i < all.size(); i++) ASSERT_EQ(all[i], base + 1 + i);
}

// Steps by one on every read; only ever read under the class mutex.
uint32_t counter;
uint32_t steppingTicks() { return counter++; }

TEST(TickTimeThreads, AWrapSeenByManyThreadsIsCountedOnce) {
  // Starts 2000 ticks below the largest value, so the wrap falls about halfway through the 4000
  // reads.
  counter = 0xFFFFFFFFu - kThreads * kCalls / 2;
  // The stepping source is in place before classInit and is replaced only after the join, so the
  // threads never mix two clocks.
  TickTime::tickSourceP = steppingTicks;
  TickTime::classInit();
  std::vector<std::vector<TickTime>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&seen, t] {
      for (int k = 0; k < kCalls; k++) seen[t].push_back(TickTime::now());
    });
  for (auto& th : threads) th.join();
  TickTime::tickSourceP = cxiGetTicks;

  std::vector<TickTime> all;
  for (auto& v : seen) {
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    all.insert(all.end(), v.begin(), v.end());
  }
  std::sort(all.begin(), all.end());
  // The counter gives a new value on each read, so two equal times would mean a lost step or a
  // wrap that was missed. Equal values are neighbours only because of the sort above.
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.back().wraps(), 1u);
  // If two threads had both counted the same wrap, this would be 2.
  EXPECT_EQ(TickTime::nClockTickWraps, 1u);
}

}  // namespace
