// Daemon and kernel threads of two processes on mutexes and condition
// variables in one shared region, mapped at the same address in both, with
// the module's wait records in it.

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <new>
#include <thread>
#include <vector>

#include "kernext/KernelSync.h"
#include "kernext/vlexModule.h"
#include "platform/cxi/cxiAddrRanges.h"
#include "tasking/sync/ThCond.h"
#include "tasking/sync/ThMutex.h"
#include "tests/support/Eventually.h"
#include "tests/support/ProcessWait.h"

namespace {

using namespace std::chrono_literals;

// Each test maps one SharedRegion and then forks, so parent and child use the same mutexes and
// condition variables at the same addresses. In the first test the child is the kernel side:
// threads of both processes compete for one mutex, while producers in the parent feed consumers in
// the child through a small queue. In the second the child is the daemon and exits with locks held
// while kernel threads of the parent sleep. Only the parent makes the checks.
constexpr int EventBlocks = 16;
constexpr int QueueSize = 4;

struct Objects {
  ThMutex lock{MutexNameTest};
  int inside;
  long total;
  std::atomic<int> violations;

  ThMutex qLock{MutexNameTest};
  ThCond notEmpty{&qLock, CondvarNameTest};
  ThCond notFull{&qLock, CondvarNameTest};
  int queue[QueueSize];
  // Both are guarded by qLock: head indexes the oldest item, count is the number queued. With head
  // 3 and count 2 the next item goes into slot (3 + 2) % 4 = 1.
  int head, count;
  long consumedSum;
  int consumed;

  std::atomic<int> step;  // hand-shakes of the death test
};

// The region: wait records first, then the objects.
class SharedRegion {
 public:
  bool map() {
    // Rounded up to whole pages, so that the objects start on a fresh page: 4097 bytes of records
    // would take 8192.
    const size_t recs = (synchRegionSize(EventBlocks) + 4095) / 4096 * 4096;
    len_ = recs + (sizeof(Objects) + 4095) / 4096 * 4096;
    const int fd = memfd_create("sync-test", 0);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(len_)) != 0) return false;
    void* want = reinterpret_cast<void*>(kAddrMap.sharedWindow.base + 0x100000);
    // The flag makes the call fail rather than displace a mapping already there. A kernel that
    // does not know it may map elsewhere, hence the comparison with want below.
    base_ = mmap(want, len_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
    close(fd);
    if (base_ != want) return false;
    region = KernelSynch::formatRegion(base_, EventBlocks, true);
    // The parentheses zero the members without an initializer, such as inside and count.
    objs = new (static_cast<char*>(base_) + recs) Objects();
    KernelSynch::attachShared(region, reinterpret_cast<uintptr_t>(base_), len_);
    KernelSynch::enableMutexWaits();
    return true;
  }
  ~SharedRegion() {
    KernelSynch::detachShared();
    if (base_ != MAP_FAILED && base_ != nullptr) munmap(base_, len_);
  }

  KernelSynchRegion* region = nullptr;
  Objects* objs = nullptr;

 private:
  void* base_ = nullptr;
  size_t len_ = 0;
};

constexpr int Rounds = 20000;
constexpr int Items = 20000;  // per producer

void hammer(Objects* o, bool kernel) {
  for (int r = 0; r < Rounds; r++) {
    if (kernel) {
      if (o->lock.kAcquire() != E_OK) return;
    } else {
      o->lock.acquire();
    }
    // The count goes into the region because a gtest failure raised in the child would not reach
    // the parent.
    if (++o->inside != 1) o->violations++;
    o->total++;
    o->inside--;
    o->lock.release();
  }
}

// Single wake-ups only, so a lost one shows as a hang.
void produce(Objects* o, int first) {
  for (int i = 0; i < Items; i++) {
    o->qLock.acquire();
    while (o->count == QueueSize) o->notFull.wait(0, "queue full");
    o->queue[(o->head + o->count) % QueueSize] = first + i;
    o->count++;
    o->notEmpty.signal();
    o->qLock.release();
  }
}

void consume(Objects* o, int n) {
  for (int i = 0; i < n; i++) {
    if (o->qLock.kAcquire() != E_OK) return;
    while (o->count == 0) {
      // Returns without a release, since a wait ended by daemon death does not leave the mutex
      // held. Any other result just tests count again.
      if (o->notEmpty.kWait(0, "queue empty") == E_DAEMON_DEATH) return;
    }
    o->consumedSum += o->queue[o->head];
    o->consumed++;
    o->head = (o->head + 1) % QueueSize;
    o->count--;
    o->notFull.signal();
    o->qLock.release();
  }
}

bool waitChild(pid_t pid, int* status, std::chrono::seconds limit) {
  if (reapWithin(pid, int(std::chrono::milliseconds(limit).count()), status) == ReapResult::Reaped)
    return true;
  kill(pid, SIGKILL);
  waitpid(pid, status, 0);
  return false;
}

TEST(KernelSyncCrossProcess, ExclusionHoldsAndNoWakeUpIsLost) {
  SharedRegion shm;
  if (!shm.map()) GTEST_SKIP() << "the shared window is not free in this process";
  Objects* o = shm.objs;

  const pid_t kernelSide = fork();
  if (kernelSide == 0) {
    // Ends a hung child even if the parent is stuck in its own joins and never gets to waitChild.
    alarm(120);
    setKernelProcess(true);
    std::vector<std::thread> ts;
    for (int i = 0; i < 2; i++) ts.emplace_back(hammer, o, true);
    for (int i = 0; i < 2; i++) ts.emplace_back(consume, o, Items);
    for (std::thread& t : ts) t.join();
    _exit(0);
  }
  ASSERT_GT(kernelSide, 0);
  std::vector<std::thread> ts;
  for (int i = 0; i < 2; i++) ts.emplace_back(hammer, o, false);
  // The producers start at 1 and 20001, so together they queue each number from 1 to 40000 once.
  for (int i = 0; i < 2; i++) ts.emplace_back(produce, o, 1 + i * Items);
  for (std::thread& t : ts) t.join();
  int status = 0;
  ASSERT_TRUE(waitChild(kernelSide, &status, 100s)) << "the kernel side hung";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  EXPECT_EQ(o->violations, 0);
  EXPECT_EQ(o->total, 4L * Rounds);
  EXPECT_EQ(o->consumed, 2 * Items);
  const long n = 2L * Items;
  // 40000 * 40001 / 2 = 800020000; a lost or doubled item would normally shift this sum.
  EXPECT_EQ(o->consumedSum, n * (n + 1) / 2);
  EXPECT_EQ(o->lock.lockWord.load() & LOCK_MARK_MASK, 0u);
  EXPECT_EQ(o->qLock.lockWord.load() & LOCK_MARK_MASK, 0u);
}

// The daemon dies holding a mutex and, for good measure, an entry lock of
// the wait records: the clean-up step that the module registered wakes every
// kernel sleeper with 307, and later contended acquires do not sleep.
TEST(KernelSyncCrossProcess, DaemonDeathWakesEveryKernelSleeper) {
  SharedRegion shm;
  if (!shm.map()) GTEST_SKIP() << "the shared window is not free in this process";
  Objects* o = shm.objs;

  // The roles are swapped here: the parent is the kernel side, as it must outlive the daemon and
  // run the clean-up.
  const pid_t daemon = fork();
  if (daemon == 0) {
    alarm(60);
    o->lock.acquire();
    o->step = 1;
    waitUntil([&] { return o->step == 2; });
    pthread_mutex_lock(&shm.region->entries[0].synchLock);
    _exit(0);
  }
  ASSERT_GT(daemon, 0);
  setKernelProcess(true);
  waitUntil([&] { return o->step == 1; });

  std::atomic<Errno> mutexRc{-1}, condRc{-1};
  std::thread k1([&] { mutexRc = o->lock.kAcquire(); });
  std::thread k2([&] {
    o->qLock.kAcquire();
    condRc = o->notEmpty.kWait(0, "until the daemon goes");
  });
  eventually([&] {
    return KernelSynch::mutexSleepers(&o->lock) == 1 && KernelSynch::condSleepers(&o->notEmpty) == 1;
  }, 5s);
  ASSERT_EQ(KernelSynch::mutexSleepers(&o->lock), 1);
  // Given only after the wait for both sleepers, so that the daemon dies while they are asleep.
  o->step = 2;
  int status;
  waitpid(daemon, &status, 0);

  kext::kxLinkFacilities();
  kext::kxRunHooks(kext::KXH_DAEMON_GONE);
  k1.join();
  k2.join();
  EXPECT_EQ(mutexRc, E_DAEMON_DEATH);
  EXPECT_EQ(condRc, E_DAEMON_DEATH);
  // The dead daemon never released this mutex, so the acquire is contended and would hang if it
  // slept.
  EXPECT_EQ(o->lock.kAcquire(), E_DAEMON_DEATH);
  setKernelProcess(false);
  kext::kxClearHooks();
}

}  // namespace
