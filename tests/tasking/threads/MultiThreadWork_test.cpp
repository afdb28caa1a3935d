/*
 * Runs whole jobs through a recording subclass of MultiThreadWork and checks from its log which
 * items ran, how often and in what order. A test sets the step function and the rendezvous items,
 * calls init with the first item, the end item and the rendezvous switch, and then doit with a
 * thread limit. The calling thread works on items beside the extra workers, and all of them append
 * to one log under its own mutex. Since doit returns after the last worker has left, the checks
 * that follow read the job's fields without a lock. The progress tests swap static hooks of the
 * class and put them back at the end.
 */
#include "tasking/threads/MultiThreadWork.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "classes/basic/Console.h"
#include "tests/support/SyncFixture.h"
#include "tasking/linux/kxCalls.h"

namespace {

using namespace std::chrono_literals;


// One job that records what ran, in order.
class RecordingJob : public MultiThreadWork {
 public:
  // Start and end are separate events, so that work overlapping on two threads shows up in their
  // log positions.
  enum Kind { StepStart, StepEnd, RvStart, RvEnd };
  struct Event {
    Kind kind;
    int item;
  };

  // With the default of -1 the job has no connection, and so prints no progress lines.
  explicit RecordingJob(int fd = -1) : MultiThreadWork(nullptr, fd) {}

  Errno doOneStep(int item) override {
    record(StepStart, item);
    Errno rc = step ? step(item) : E_OK;
    // The end is logged for a failing step too: StepEnd means that the step returned, not that it
    // succeeded.
    record(StepEnd, item);
    return rc;
  }
  bool doIsRendezvous(int item) override { return rendezvousItems.count(item) != 0; }
  Errno doRendezvous(int item) override {
    record(RvStart, item);
    // The pause widens the gap between the two events, so a step that wrongly ran during the
    // rendezvous would be likely to land between them.
    std::this_thread::sleep_for(1ms);
    record(RvEnd, item);
    return rendezvousResult;
  }
  // Called once on every thread that takes part, the caller of doit included, hence the atomic
  // counters.
  void initWorker() override { inits++; }
  void termWorker() override { terms++; }

  Errno errorNow() {
    // A step calls this while other workers may be storing an error, so the read goes through the
    // job's own mutex.
    ThMutexHolder h(&mutex);
    return error;
  }

  // Position of the first event of that kind and item, -1 for none.
  int at(Kind kind, int item) {
    std::lock_guard<std::mutex> g(logMutex);
    for (size_t i = 0; i < log.size(); i++)
      if (log[i].kind == kind && log[i].item == item) return static_cast<int>(i);
    return -1;
  }
  int count(Kind kind, int item) {
    std::lock_guard<std::mutex> g(logMutex);
    return static_cast<int>(std::count_if(log.begin(), log.end(), [&](const Event& e) {
      return e.kind == kind && e.item == item;
    }));
  }

  std::function<Errno(int)> step;
  std::set<int> rendezvousItems;
  Errno rendezvousResult = E_OK;
  std::atomic<int> inits{0};
  std::atomic<int> terms{0};

 private:
  void record(Kind kind, int item) {
    // Appending under one mutex puts the events of all threads in a single order, which is what
    // makes positions comparable.
    std::lock_guard<std::mutex> g(logMutex);
    log.push_back({kind, item});
  }
  std::mutex logMutex;
  std::vector<Event> log;
};

class MultiThreadWorkTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    char top;
    // The main thread runs items itself inside doit, so its stack is registered first, with the
    // address of a local as its top.
    Thread::registerStack(&top, ThreadStackSize, TH.mainP);
  }
  void SetUp() override { synctest::syncTestSetUp(); }
};

TEST_F(MultiThreadWorkTest, StartsOneWorkerLessThanThreadsAndRunsEveryItemOnce) {
  // The expected thread count is the smaller of items and n, but at least 1: 10 items with n 4
  // give 4, 2 with n 8 give 2, and an empty job still has its caller.
  struct Row {
    int items;
    int n;
    int threads;  // the caller included
  } rows[] = {{10, 4, 4}, {2, 8, 2}, {1, 4, 1}, {0, 4, 1}};
  for (const Row& r : rows) {
    RecordingJob job;
    job.step = [](int) {
      std::this_thread::sleep_for(1ms);
      return E_OK;
    };
    job.init(0, r.items, 0);
    EXPECT_EQ(job.doit(r.n, ThNameAllocSummaryWorker), E_OK);
    // doit returns only after the last worker has left.
    EXPECT_EQ(job.inits.load(), r.threads) << r.items << " items, n " << r.n;
    EXPECT_EQ(job.terms.load(), r.threads);
    EXPECT_EQ(job.nThreads, 0);
    EXPECT_EQ(job.nDone, r.items);
    for (int i = 0; i < r.items; i++) EXPECT_EQ(job.count(RecordingJob::StepEnd, i), 1) << i;
  }
}

TEST_F(MultiThreadWorkTest, FirstErrorStopsLaterItemsAndIsKept) {
  // Alone: items run in order and nothing after the failing one starts.
  {
    RecordingJob job;
    job.step = [](int item) { return item == 3 ? 5 : E_OK; };
    job.init(0, 10, 0);
    EXPECT_EQ(job.doit(1, ThNameAllocSummaryWorker), 5);
    EXPECT_EQ(job.count(RecordingJob::StepStart, 3), 1);
    for (int i = 4; i < 10; i++) EXPECT_EQ(job.at(RecordingJob::StepStart, i), -1) << i;
    // Items 0, 1 and 2 count as done; the failing item 3 does not.
    EXPECT_EQ(job.nDone, 3);
  }
  // Two threads: item 4 is running when item 3 fails; it finishes, and its
  // own later error does not replace the first.
  {
    RecordingJob job;
    std::atomic<bool> fourStarted{false};
    // The two waits force the order: item 3 fails only once item 4 is running, and item 4 returns
    // its 7 only once the 5 has been stored.
    job.step = [&](int item) -> Errno {
      if (item == 3) {
        EXPECT_TRUE(eventually([&] { return fourStarted.load(); }));
        return 5;
      }
      if (item == 4) {
        fourStarted = true;
        EXPECT_TRUE(eventually([&] { return job.errorNow() != E_OK; }));
        return 7;
      }
      return E_OK;
    };
    job.init(0, 10, 0);
    EXPECT_EQ(job.doit(2, ThNameAllocSummaryWorker), 5);
    EXPECT_EQ(job.count(RecordingJob::StepEnd, 4), 1);
    for (int i = 5; i < 10; i++) EXPECT_EQ(job.at(RecordingJob::StepStart, i), -1) << i;
  }
}

TEST_F(MultiThreadWorkTest, RendezvousWaitsForEarlierStepsAndHoldsBackLaterOnes) {
  struct Row {
    int n;
    int items;
    std::set<int> rendezvous;
  } rows[] = {
      {4, 10, {5}},
      // Many threads and an early rendezvous: workers that start while it is
      // pending must wait for it too.
      {8, 24, {1, 7, 15}},
      {3, 12, {0, 11}},
  };
  for (const Row& r : rows) {
    for (int round = 0; round < 3; round++) {
      RecordingJob job;
      job.rendezvousItems = r.rendezvous;
      job.step = [](int item) {
        // Steps last 300, 500 or 700 microseconds by item number, so neighbouring items tend to
        // finish out of order.
        std::this_thread::sleep_for(std::chrono::microseconds(300 + 200 * (item % 3)));
        return E_OK;
      };
      // The last argument, 1, turns rendezvous handling on.
      job.init(0, r.items, 1);
      ASSERT_EQ(job.doit(r.n, ThNameAllocSummaryWorker), E_OK);
      EXPECT_EQ(job.nDone, r.items);
      for (int rv : r.rendezvous) {
        SCOPED_TRACE("rendezvous item " + std::to_string(rv));
        ASSERT_EQ(job.count(RecordingJob::RvStart, rv), 1);
        const int rvStart = job.at(RecordingJob::RvStart, rv);
        const int rvEnd = job.at(RecordingJob::RvEnd, rv);
        // A missing StepEnd would give -1 and pass this comparison; the check of nDone above is
        // what rules that out.
        for (int i = 0; i < rv; i++) EXPECT_LT(job.at(RecordingJob::StepEnd, i), rvStart) << i;
        // The range begins at rv itself, because an item's own step runs after its rendezvous. For
        // rendezvous item 0 the loop before this one is empty, and for item 11 of 12 this one
        // checks a single step.
        for (int i = rv; i < r.items; i++)
          EXPECT_GT(job.at(RecordingJob::StepStart, i), rvEnd) << i;
      }
    }
  }
}

TEST_F(MultiThreadWorkTest, RendezvousItemsAreOrdinaryWhenNotEnabled) {
  RecordingJob job;
  job.rendezvousItems = {2, 3};
  // With 0 as the last argument doRendezvous is not called, whatever doIsRendezvous would answer.
  job.init(0, 6, 0);
  EXPECT_EQ(job.doit(3, ThNameAllocSummaryWorker), E_OK);
  EXPECT_EQ(job.at(RecordingJob::RvStart, 2), -1);
  EXPECT_EQ(job.at(RecordingJob::RvStart, 3), -1);
  EXPECT_EQ(job.nDone, 6);
}

TEST_F(MultiThreadWorkTest, FailedRendezvousEndsTheJobWithoutItsStep) {
  for (int n : {1, 3}) {
    RecordingJob job;
    job.rendezvousItems = {5};
    job.rendezvousResult = 9;
    job.step = [](int) {
      std::this_thread::sleep_for(1ms);
      return E_OK;
    };
    job.init(0, 10, 1);
    // The result of the rendezvous becomes the result of doit, with or without helpers, and item 5
    // counts among the steps that do not start.
    EXPECT_EQ(job.doit(n, ThNameAllocSummaryWorker), 9) << n;
    EXPECT_EQ(job.count(RecordingJob::RvStart, 5), 1);
    for (int i = 5; i < 10; i++) EXPECT_EQ(job.at(RecordingJob::StepStart, i), -1) << n << " " << i;
  }
}

// The fake clock of the progress lines: each step advances it.
std::atomic<uint32_t> fakeSeconds{0};
int fakeClock(HiResTime* now) {
  *now = HiResTime(fakeSeconds.load(), 0u);
  return 0;
}
// A fixed time keeps the date text the same in every line, so it can be formatted once and
// compared exactly.
time_t pinnedConsoleTime() { return 1700000000; }

std::string drain(int fd) {
  std::string out;
  char buf[512];
  // The pipe is non-blocking, so reading it empty fails and ends the loop. A blocking read would
  // hang, as the write end is still open.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, n);
  return out;
}

TEST_F(MultiThreadWorkTest, ProgressLinesEveryFourSecondsAndOneHundredAtTheEnd) {
  setConsoleClock(pinnedConsoleTime);
  MultiThreadWork::clockP = fakeClock;
  char when[32];
  consoleTime(when);
  auto line = [&](int percent) {
    char buf[96];
    snprintf(buf, sizeof buf, " %3d %% complete on %s\n", percent, when);
    return std::string(buf);
  };
  // A percentage is the finished items over the end item, cut to a whole number: after item 5 of a
  // 5 to 10 job it is 6 * 100 / 10 = 60, and 1 of 3 gives 33. At 3 seconds a step the second step
  // makes 6 seconds, which is over 4, so 20 comes first.
  struct Row {
    int first;
    int items;
    uint32_t secondsPerStep;
    std::vector<int> percents;
  } rows[] = {
      {0, 10, 5, {10, 20, 30, 40, 50, 60, 70, 80, 90, 100}},
      // 3 seconds a step: a line only once more than 4 seconds have passed.
      {0, 10, 3, {20, 40, 60, 80, 100}},
      // Shorter than the interval: nothing was printed, so no closing line.
      {0, 10, 0, {}},
      {5, 10, 5, {60, 70, 80, 90, 100}},
      {0, 3, 5, {33, 66, 100}},
  };
  for (const Row& r : rows) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    fakeSeconds = 1000;
    RecordingJob job(fds[1]);
    job.step = [&](int) {
      fakeSeconds += r.secondsPerStep;
      return E_OK;
    };
    job.init(r.first, r.items, 0);
    // A single thread makes the clock advance in step with the finished items, so the lines are
    // predictable.
    EXPECT_EQ(job.doit(1, ThNameAllocSummaryWorker), E_OK);
    std::string expected;
    for (int p : r.percents) expected += line(p);
    EXPECT_EQ(drain(fds[0]), expected) << r.items << " items at " << r.secondsPerStep << " s";
    close(fds[0]);
    close(fds[1]);
  }
  // Both clocks are shared by the whole program, so later tests would otherwise run on the fake
  // ones.
  MultiThreadWork::clockP = kxGetTimeOfDay;
  setConsoleClock(nullptr);
}

std::atomic<int> printerCalls{0};
Errno countingPrinter(int, int, int, const char*, ...) {
  printerCalls++;
  return E_OK;
}

TEST_F(MultiThreadWorkTest, NoProgressWithoutConnection) {
  MultiThreadWork::clockP = fakeClock;
  MultiThreadWork::CmdPrintf saved = MultiThreadWork::cmdPrintfP;
  MultiThreadWork::cmdPrintfP = countingPrinter;
  fakeSeconds = 1000;
  RecordingJob job(-1);
  job.step = [](int) {
    // Ten seconds a step is well over the interval, so only the missing connection can explain
    // that the printer is not called.
    fakeSeconds += 10;
    return E_OK;
  };
  job.init(0, 5, 0);
  EXPECT_EQ(job.doit(2, ThNameAllocSummaryWorker), E_OK);
  EXPECT_EQ(printerCalls.load(), 0);
  MultiThreadWork::cmdPrintfP = saved;
  MultiThreadWork::clockP = kxGetTimeOfDay;
}

}  // namespace
