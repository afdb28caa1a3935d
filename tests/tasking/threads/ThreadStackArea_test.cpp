#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

#include "platform/cxi/cxiAddrRanges.h"
#include "tasking/threads/Thread.h"
#include "tests/support/Eventually.h"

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

// With every frame taken a new thread is refused as a full pool refuses
// one: no thread, its slot and pool count given back, and an idle thread
// still takes work.
TEST(ThreadStackAreaTest, WithNoFrameLeftANewThreadIsRefusedAndIdleOnesServe) {
  char top;
  Thread::registerStack(&top, ThreadStackSize, TH.mainP);
  struct Gate {
    std::atomic<bool> open{false};
    std::atomic<int> ran{0};
    static void body(void* p) {
      auto* g = static_cast<Gate*>(p);
      g->ran++;
      waitUntil(g->open);
    }
  };
  const auto idle = [](Thread* t) {
    ThMutexHolder h(&TH.threadStateMutex);
    for (Thread* p = TH.idleList; p != nullptr; p = p->idleNext)
      if (p == t) return true;
    return false;
  };
  Gate first;
  first.open = true;
  Thread* t = newThread(ThNameTestThread, Gate::body, &first, ThPoolNone);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(eventually([&] { return idle(t); }));
  while (get_next_stack_frame() != nullptr) {
  }
  int threads = 0, pool = 0;
  {
    ThMutexHolder h(&TH.threadStateMutex);
    threads = TH.nThreads;
    pool = TH.currentPoolSizeP[t->pool];
  }
  Gate busy;
  ASSERT_EQ(newThread(ThNameTestThread, Gate::body, &busy, ThPoolNone), t);
  Gate refused;
  EXPECT_EQ(newThread(ThNameTestThread, Gate::body, &refused, ThPoolNone), nullptr);
  EXPECT_EQ(newThread(ThNameTestThread, Gate::body, &refused, ThPoolNone), nullptr);
  {
    ThMutexHolder h(&TH.threadStateMutex);
    EXPECT_EQ(TH.nThreads, threads);
    EXPECT_EQ(TH.currentPoolSizeP[t->pool], pool + 1);
  }
  EXPECT_EQ(refused.ran.load(), 0);
  busy.open = true;
  ASSERT_TRUE(eventually([&] { return idle(t); }));
  Gate again;
  again.open = true;
  EXPECT_EQ(newThread(ThNameTestThread, Gate::body, &again, ThPoolNone), t);
  ASSERT_TRUE(eventually([&] { return again.ran.load() == 1 && idle(t); }));
}

}  // namespace
