/*
 * Tests the thread lookups, the waiter and state dumps, the stack usage scan and the long-wait
 * script. FakeThread puts descriptors without a running thread on the real thread list, and each
 * test sets their fields to the state it wants to see reported. The clock is fixed, so waiting
 * times are exact and the captured text can be compared literally. Only the stack lookup test
 * starts a real thread. The freeze tests also move the system root to a scratch directory, where
 * they place their own script.
 */
#include "tests/support/DumpCapture.h"
#include "tasking/diag/ThreadDiag.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "classes/basic/DumpOutput.h"
#include "classes/basic/NodeAddr.h"
#include "classes/basic/SysPaths.h"
#include "tests/support/SyncFixture.h"
#include "tasking/threads/Thread.h"
#include "tests/support/Eventually.h"
#include "tests/support/LogWait.h"
#include "tests/support/ScratchDir.h"

namespace {

using namespace std::chrono_literals;

constexpr uint32_t Now = 1000000;

// Stands in for the system clock. A wait that starts at Now - 12 is therefore reported as exactly
// 12.000000000 seconds, however slowly the test runs.
int fixedClock(HiResTime* now) {
  *now = HiResTime(Now, 0u);
  return 0;
}

std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* format, ...) {
  // Longer text is cut at 511 characters, which is why the long expectations are joined from
  // several calls.
  char buf[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  return buf;
}

unsigned long ul(const void* p) { return reinterpret_cast<unsigned long>(p); }

// A descriptor on the thread list with no thread behind it, whose fields a
// test sets at will; unlinked again at the end.
class FakeThread {
 public:
  // Constructing the Thread already enters it in the global list, so the diagnostics find it with
  // no further step. No body is given and no thread is started.
  FakeThread() {
    Errno err = E_OK;
    t_ = new Thread(ThNameTestThread, ThPoolNonCritical, nullptr, nullptr, 0, &err);
    EXPECT_EQ(err, E_OK);
  }
  ~FakeThread() {
    {
      // The inner braces release the mutex before the delete. By then the descriptor is out of the
      // list, so a walk that starts later cannot reach it.
      ThMutexHolder h(&TH.threadStateMutex);
      // No predecessor means that this is the head of the list, so the head pointer itself has to
      // move on.
      if (t_->prev != nullptr) t_->prev->next = t_->next;
      else TH.threadList = t_->next;
      if (t_->next != nullptr) t_->next->prev = t_->prev;
      TH.slots[t_->handle & (MAX_ORVO_THREADS - 1)] = nullptr;
      // The expected dump header prints this count, so it has to match the list.
      TH.nThreads--;
    }
    delete t_;
  }
  Thread* operator->() { return t_; }
  Thread* get() { return t_; }

 private:
  Thread* t_;
};

std::string capture(const std::function<void()>& dump) { return captureDump(dump); }

class ThreadDiagTest : public testing::Test {
 protected:
  // Main was not started through newThread, so its stack is registered by hand. The address of a
  // local variable serves as the top.
  static void SetUpTestSuite() {
    char top;
    Thread::registerStack(&top, ThreadStackSize, TH.mainP);
  }
  void SetUp() override {
    synctest::syncTestSetUp();
    setThreadDiagClock(fixedClock);
  }
  // Passing nullptr takes the fixed clock out again, so it does not outlast the test.
  void TearDown() override { setThreadDiagClock(nullptr); }

  ThMutex mutex{MutexNameTest};
  ThCond cond{&mutex, CondvarNameTest};
};

// A pooled thread that reports its own stack and holds until released.
struct StackProbe {
  // Set only after self is filled in and the mutex is held. A test that has seen it may read both
  // self and the lock word.
  std::atomic<bool> ready{false};
  std::atomic<bool> hold{true};
  // Set as the thread's last access to the probe. The probe and its mutex are locals of the test,
  // which must not return before this is true.
  std::atomic<bool> done{false};
  Thread* self = nullptr;
  ThMutex* held = nullptr;
  static void body(void* p) {
    auto* s = static_cast<StackProbe*>(p);
    s->self = Thread::currentThP();
    s->held->acquire();
    s->ready = true;
    // Keeps the mutex held, and so the owner mark in its lock word, while the test looks at it.
    waitUntil([&] { return !s->hold; });
    s->held->release();
    s->done = true;
  }
};

TEST_F(ThreadDiagTest, Stack2ThPMapsStackAddressesAndTokensToTheirThread) {
  StackProbe probe;
  ThMutex heldByProbe(MutexNameTest);
  probe.held = &heldByProbe;
  ASSERT_NE(newThread(ThNameTestThread, StackProbe::body, &probe, ThPoolNone), nullptr);
  ASSERT_TRUE(eventually([&] { return probe.ready.load(); }));
  Thread* t = probe.self;
  const uintptr_t top = reinterpret_cast<uintptr_t>(t->highStackP);
  // The owner marks that lock words hold: a stack address for a pooled
  // thread, the token for Main, which runs off the fixed stack range.
  const uintptr_t probeMark = heldByProbe.lockWord.load() & LOCK_MARK_MASK;
  // The lock word carries its owner's mark only while the mutex is held, so it is read between
  // acquire and release.
  mutex.acquire();
  const uintptr_t mainMark = mutex.lockWord.load() & LOCK_MARK_MASK;
  mutex.release();

  FakeThread tokenOnly;
  // The shift leaves the two low bits clear. The token is 0x48D0, an address in no stack, so the
  // row below can match only through ownerToken.
  tokenOnly->ownerToken = 0x1234u << 2;

  struct Row {
    uintptr_t addr;
    Thread* thread;
    int dist;
  } rows[] = {
      {top - 16, t, 16},
      {probeMark, t, static_cast<int>(top - probeMark)},
      {mainMark, TH.mainP, 0},
      {0x1234u << 2, tokenOnly.get(), 0},
      {~uintptr_t{0} - 0xFFFF, nullptr, 0x7FFFFFFF},
  };
  for (const Row& r : rows) {
    // No row expects -5, so the check below also proves that the distance is written. It is the
    // gap to the top of the stack (16 for top - 16), 0 for a token, and 0x7FFFFFFF when no thread
    // is found.
    int dist = -5;
    EXPECT_EQ(Thread::stack2ThP(reinterpret_cast<char*>(r.addr), &dist), r.thread)
        << std::hex << r.addr;
    EXPECT_EQ(dist, r.dist) << std::hex << r.addr;
  }
  // The probe and its mutex live in this frame.
  probe.hold = false;
  EXPECT_TRUE(eventually([&] { return probe.done.load(); }));
}

TEST_F(ThreadDiagTest, Ptr2ThPAndTid2ThPFindTheirThread) {
  // Tops past any real stack, so that only these two are candidates.
  FakeThread low, high;
  low->highStackP = reinterpret_cast<char*>(0x800000000000ull);
  high->highStackP = reinterpret_cast<char*>(0x900000000000ull);
  low->kernelThreadId = 700001;
  high->kernelThreadId = 700002;

  // The result is the thread with the highest stack top strictly below the pointer. An address
  // equal to high's top therefore still belongs to low, and null has no top below it.
  EXPECT_EQ(Thread::ptr2ThP(reinterpret_cast<char*>(0x800000000008ull)), low.get());
  EXPECT_EQ(Thread::ptr2ThP(reinterpret_cast<char*>(0x900000000001ull)), high.get());
  EXPECT_EQ(Thread::ptr2ThP(reinterpret_cast<char*>(0x900000000000ull)), low.get());
  EXPECT_EQ(Thread::ptr2ThP(nullptr), nullptr);

  EXPECT_EQ(Thread::tid2ThP(700001), low.get());
  EXPECT_EQ(Thread::tid2ThP(700002), high.get());
  EXPECT_EQ(Thread::tid2ThP(700003), nullptr);
}

TEST_F(ThreadDiagTest, LongWaitersListsOnlyThreadsPastTheLimit) {
  FakeThread condLong, condShort, idle, delaying, mutexFor, nodeFor;
  condLong->waitCond = &cond;
  // The limit used below is 10 seconds: 12 is listed, the 5 of condShort is not.
  condLong->waitStart = HiResTime(Now - 12, 0u);
  condLong->reason = "waiting for the log";

  condShort->waitCond = &cond;
  condShort->waitStart = HiResTime(Now - 5, 0u);

  // Idle threads are left out however long they wait, here 100 seconds.
  idle->state = ThStateIdle;
  idle->waitCond = &cond;
  idle->waitStart = HiResTime(Now - 100, 0u);

  // The time left is delayEnd minus the clock, 100 seconds, while the 20 seconds already waited
  // decide whether the thread is listed.
  delaying->delayEnd = HiResTime(Now + 100, 0u);
  delaying->waitStart = HiResTime(Now - 20, 0u);
  delaying->reason = "nap";

  mutexFor->waitMutex = &mutex;
  // The second argument is nanoseconds. The wait began at Now - 29.5, so 29.500000000 is printed.
  mutexFor->waitStart = HiResTime(Now - 30, 500000000u);
  mutexFor->waitingFor = "poll on fd 7";
  // The kind selects which member of waitTarget is printed, so it must be set together with that
  // member.
  mutexFor->waitTargetKind = WaitTargetDisk;
  strcpy(mutexFor->waitTarget.diskName, "nsd1");

  nodeFor->waitingFor = "reply";
  nodeFor->waitStart = HiResTime(Now - 11, 0u);
  nodeFor->waitTargetKind = WaitTargetNode;
  nodeFor->waitTarget.node = 5;

  char node[NODEADDR_STRLEN];
  NodeAddr(5).tostring(node);
  // New descriptors enter at the head of the list.
  const std::string expected =
      fmt("0x%lX waiting 11.000000000 seconds, Test thread: for reply on node %s\n",
          ul(nodeFor.get()), node) +
      fmt("0x%lX waiting 29.500000000 seconds, Test thread: on ThMutex 0x%lX (0x%lX) (Test mutex)"
          " for poll on fd 7 on disk nsd1\n",
          ul(mutexFor.get()), ul(&mutex), ul(&mutex.lockWord)) +
      fmt("0x%lX waiting 20.000000000 seconds, Test thread: delaying for 100.000000000 more "
          "seconds, reason: nap\n",
          ul(delaying.get())) +
      fmt("0x%lX waiting 12.000000000 seconds, Test thread: on ThCond 0x%lX (0x%lX) (test "
          "condvar), reason 'waiting for the log'\n",
          ul(condLong.get()), ul(&cond), ul(&cond));
  EXPECT_EQ(capture([] { Thread::LongWaiters(HiResTime(10u, 0u), 0); }), expected);
  // The second argument makes no difference to this text: 0 and 1 give the same lines.
  EXPECT_EQ(capture([] { Thread::LongWaiters(HiResTime(10u, 0u), 1); }), expected);
}

TEST_F(ThreadDiagTest, DumpStateShowsEachThreadInItsSection) {
  FakeThread busy, idle;
  busy->handle = 0x00012345;
  busy->parm = reinterpret_cast<void*>(0xABCD);
  busy->highStackP = reinterpret_cast<char*>(0x1000);
  // A positive count is reported as suspended. The -1 of the idle descriptor means that the resume
  // came before the suspend.
  busy->suspendCount = 1;
  busy->reason = "held";
  busy->selectFd = 9;
  // Each word encodes its own index, so a misplaced one shows up in the expected text: word 3 is
  // 0x33, word 8 is 0x88.
  for (int i = 0; i < ThreadGlobalWords; i++) busy->perThreadGlobals[i] = i * 0x11;
  busy->waitCond = &cond;
  busy->waitStart = HiResTime(Now - 3, 0u);

  idle->state = ThStateIdle;
  idle->suspendCount = -1;
  idle->reason = "tea";
  // This dump prints the end of the delay as an absolute time, 1000007, where LongWaiters prints
  // the seconds that remain.
  idle->delayEnd = HiResTime(Now + 7, 0u);
  idle->waitingFor = "I/O";
  idle->waitTargetKind = WaitTargetDevices;
  idle->waitTarget.devices[0] = 0;
  // A device that cannot be resolved to a disk name is printed as its number in hex. The zero
  // entry before it prints nothing.
  idle->waitTarget.devices[1] = 0xFFFFFFF0FFFFull;  // no such device
  idle->waitStart = HiResTime(Now - 2, 0u);

  const std::string busyText =
      fmt("    Test thread: desc 0x%lX handle 0x00012345 parm 0xABCD highStackP 0x1000\n",
          ul(busy.get())) +
      "      pthread 0x0 kernel thread id -1 (slot -1) pool 1\n"
      "      suspended, reason 'held'\n"
      "      waiting in select on fd 9\n"
      "      per-thread gbls:\n"
      "        0:0x0 1:0x11 2:0x22 3:0x33 4:0x44 5:0x55 6:0x66 7:0x77\n"
      "        8:0x88\n" +
      fmt("      waiting on ThCond 0x%lX (0x%lX) (test condvar), reason 'held'\n", ul(&cond),
          ul(&cond)) +
      "      waiting for 3.000000000 seconds\n";
  const std::string idleText =
      fmt("    Test thread: desc 0x%lX handle 0x%08X parm 0x0 highStackP 0x0\n", ul(idle.get()),
          idle->handle) +
      "      pthread 0x0 kernel thread id -1 (slot -1) pool 1\n"
      "      resumed but not yet suspended\n"
      "      per-thread gbls:\n"
      "        0:0x0 1:0x0 2:0x0 3:0x0 4:0x0 5:0x0 6:0x0 7:0x0\n"
      "        8:0x0\n"
      "      waiting for I/O on disk 0xFFFFFFF0FFFF\n"
      "      waiting for 2.000000000 seconds\n" +
      fmt("      delaying until %u.000000000, reason 'tea'\n", Now + 7);

  // Counts and pool sizes are read from TH when the text is built, because earlier tests may have
  // changed them. No thread may be created between here and the captures.
  std::string head = fmt("Dump of thread system: TH at 0x%lX\n", ul(&TH)) +
                     fmt("  Running thread 0x%lX (Main)\n", ul(TH.mainP)) +
                     fmt("  nThreads %d sequenceNum %d\n", TH.nThreads,
                         static_cast<int>(TH.sequenceNum.load())) +
                     "  Thread pool utilization (current/highest/maximum):\n";
  const char* pools[] = {"ThPoolNonCritical",          "ThPoolDaemonStartup",
                         "ThPoolMBHandler",            "ThPoolRcvWorkers",
                         "ThPoolRevokeWorkers",        "ThPoolRangeRevokeWorkers",
                         "ThPoolRecLockRevokeWorkers", "ThPoolPrefetchWorkers",
                         "ThPoolSGException"};
  // Pools are numbered from 1 and the name array from 0, hence the p - 1. Pool 1 is the one the
  // fake descriptors belong to.
  for (int p = 1; p <= 9; p++)
    head += fmt("    %s: %d/%d/%d\n", pools[p - 1], TH.currentPoolSizeP[p],
                TH.highestPoolSizeP[p], TH.maxPoolSizeP[p]);
  head += "  All non-idle threads:\n";

  const std::string level0 = capture([] { Thread::dumpState(0, nullptr); });
  // rfind with position 0 tests for a prefix: the head must open the output, while the thread
  // entries are merely searched for, since Main and others are listed too.
  EXPECT_EQ(level0.rfind(head, 0), 0u) << level0;
  EXPECT_NE(level0.find(busyText), std::string::npos) << level0;
  EXPECT_EQ(level0.find("All idle threads"), std::string::npos);
  EXPECT_EQ(level0.find(fmt("desc 0x%lX", ul(idle.get()))), std::string::npos);

  // Level 1 keeps the non-idle section first and adds the idle one. The positions are compared to
  // prove that each descriptor is in its own section.
  const std::string level1 = capture([] { Thread::dumpState(1, nullptr); });
  const size_t idleSection = level1.find("  All idle threads:\n");
  ASSERT_NE(idleSection, std::string::npos) << level1;
  EXPECT_LT(level1.find(busyText), idleSection);
  const size_t idleAt = level1.find(idleText);
  EXPECT_NE(idleAt, std::string::npos) << level1;
  EXPECT_GT(idleAt, idleSection);
}

TEST_F(ThreadDiagTest, DumpStackUsageCountsUsedPagesFromTheTop) {
  constexpr int Page = 4096;
  const size_t size = ThreadStackFrameSize;
  // Fresh anonymous memory is page-aligned and reads as zero, which is what the scan takes for a
  // page never used.
  char* area = static_cast<char*>(
      mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(area, MAP_FAILED);
  char* topPage = area + size - Page;

  struct Row {
    std::vector<int> filled;  // pages below the top page that hold a word
    bool fromRegisteredTop;   // a thread without a stack area, like Main
    int usedK;
    int left;
    const char* last;
  } rows[] = {
      {{}, false, 0, 63, ""},
      {{0, 1, 2, 3, 4}, false, 20, 58, ""},
      // The scan ends at the first empty page.
      {{0, 1, 2, 4}, false, 12, 60, ""},
      {{}, true, 0, 63, ""},
      {{10, 11, 12}, true, 12, 60, ""},
  };
  std::vector<Row> all(std::begin(rows), std::end(rows));
  // With all 64 pages touched the scan counts 63 of them, 63 * 4 = 252K, and runs out of pages.
  // That is the one case with the last-page remark.
  Row full{{}, false, 252, 0, "(LAST PAGE WAS USED)"};
  for (int i = 0; i < 64; i++) full.filled.push_back(i);
  all.push_back(full);

  for (const Row& r : all) {
    // Clears the previous row's marks, which would otherwise count as used pages.
    memset(area, 0, size);
    // One nonzero byte is enough to mark a page. For p = 2 it lies at topPage - 8192 + 100.
    for (int p : r.filled) topPage[-static_cast<long>(p) * Page + 100] = 1;
    FakeThread t;
    // Without a stack area the scan starts at the page holding highStackP, ten pages down here.
    // Pages 10 to 12 are filled, so it reports 3 * 4 = 12K and 63 - 3 = 60 pages left.
    if (r.fromRegisteredTop)
      t->highStackP = topPage - 10 * Page + 200;
    else
      t->stackLowP = area;
    if (!r.fromRegisteredTop) t->highStackP = topPage + 64;
    const std::string expected =
        fmt("    thP 0x%lX: Test thread\n    nPagesLeftToScan %d highStackP 0x%lX stack usage "
            "%dK %s\n",
            ul(t.get()), r.left, ul(t->highStackP), r.usedK, r.last);
    const std::string out = capture([] { Thread::dumpStackUsage(); });
    EXPECT_EQ(out.rfind("  Thread stack usage:\n", 0), 0u);
    EXPECT_NE(out.find(expected), std::string::npos) << expected << "in\n" << out;
  }
  // Each FakeThread died at the end of its loop pass, so no listed descriptor points into this
  // area any more.
  munmap(area, size);
}

// The script of freezeIfLongWait writes its arguments here.
class FreezeTest : public ThreadDiagTest {
 protected:
  void SetUp() override {
    ThreadDiagTest::SetUp();
    // An empty path means that the scratch directory was not made. The test stops before the root
    // is switched to it.
    ASSERT_FALSE(root_.path().empty());
    setSysRoot(root_.path());
    // The root has to be switched first, since etcDir is derived from it.
    ASSERT_EQ(makeDirs(sysPaths().etcDir), E_OK);
    out_ = root_ / "args";
  }
  void TearDown() override {
    setSysRoot("");
    ThreadDiagTest::TearDown();
  }
  // The script records its first two arguments and ends with the given code. The output path
  // stands in single quotes because the root's name holds a space, a semicolon and a dollar sign.
  void writeScript(int exitCode) {
    std::ofstream s(sysPaths().etc("syncwait.scr"));
    s << "echo \"$1 $2\" > '" << out_ << "'\nexit " << exitCode << "\n";
  }
  std::string args() { return readFile(out_); }
  // A root whose path no shell may take apart.
  ScratchDir root_{"diag root; $x"};
  std::string out_;
};

TEST_F(FreezeTest, RunsTheSiteScriptForTheFirstLongWaiterOnly) {
  writeScript(0);
  FakeThread idleLong, shortWait, longWait;
  idleLong->state = ThStateIdle;
  idleLong->waitCond = &cond;
  idleLong->waitStart = HiResTime(Now - 1000, 0u);
  shortWait->waitMutex = &mutex;
  shortWait->waitStart = HiResTime(Now - 100, 0u);

  Thread::freezeIfLongWait(HiResTime(300u, 0u));
  // The recording file is created by the script alone, so empty contents show that it has not run.
  EXPECT_EQ(args(), "");  // nobody qualified

  longWait->waitingFor = "disk I/O";
  longWait->waitStart = HiResTime(Now - 400, 0u);
  Thread::freezeIfLongWait(HiResTime(300u, 0u));
  // The script is given the limit, not the 400 seconds waited, and the handle of the waiting
  // thread as eight hex digits.
  EXPECT_EQ(args(), fmt("300.000000000 %08X\n", longWait->handle));
}

TEST_F(FreezeTest, FailingScriptIsAnAssertion) {
  // In this style the child process runs the test again from its start up to the death statement,
  // so it builds its own script and descriptor.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  writeScript(3);
  FakeThread longWait;
  longWait->waitCond = &cond;
  longWait->waitStart = HiResTime(Now - 400, 0u);
  // The child runs this fixture again and dies without removing its root.
  setenv(ScratchParentEnv, root_.path().c_str(), 1);
  // The script's exit code 3 makes the call fail its check on rc. The pattern is matched against
  // what the dying child writes to stderr.
  EXPECT_DEATH(Thread::freezeIfLongWait(HiResTime(300u, 0u)), "rc == 0");
  // Removed again so that scratch directories made by later tests do not see it.
  unsetenv(ScratchParentEnv);
}

}  // namespace
