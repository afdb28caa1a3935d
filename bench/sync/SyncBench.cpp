// ThMutex and ThCond against their baselines, printed as ratios at the end:
// uncontended acquire and release against a pthread mutex; a hand-off
// between two threads against a pthread mutex and condition variable; and a
// hand-off between a daemon and a kernel process against a two-process futex
// ping-pong.

#include <benchmark/benchmark.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <new>
#include <string>
#include <thread>

#include "bench/RatioReporter.h"
#include "classes/basic/SysPaths.h"
#include "kernext/KernelSync.h"
#include "platform/cxi/cxiDevice.h"
#include "platform/cxi/cxiKernel.h"
#include "platform/cxi/cxiAddrRanges.h"
#include "tasking/sync/ThCond.h"
#include "tasking/sync/ThMutex.h"
#include "tasking/linux/kxCalls.h"
#include "tests/support/VlexKernelProcess.h"

namespace {

// ---- Uncontended.

void BM_PthreadMutexUncontended(benchmark::State& state) {
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  for (auto _ : state) {
    pthread_mutex_lock(&m);
    benchmark::ClobberMemory();
    pthread_mutex_unlock(&m);
  }
}
BENCHMARK(BM_PthreadMutexUncontended);

void BM_ThMutexUncontended(benchmark::State& state) {
  static ThMutex m(MutexNameTest);
  for (auto _ : state) {
    m.acquire();
    benchmark::ClobberMemory();
    m.release();
  }
}
BENCHMARK(BM_ThMutexUncontended);

// ---- Hand-off between two threads of one process: each round trip passes
// the turn to the partner and back.

void BM_PthreadHandoff(benchmark::State& state) {
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t c = PTHREAD_COND_INITIALIZER;
  int turn = 0;
  bool stop = false;
  std::thread partner([&] {
    pthread_mutex_lock(&m);
    for (;;) {
      while (turn != 1 && !stop) pthread_cond_wait(&c, &m);
      if (stop) break;
      turn = 0;
      pthread_cond_signal(&c);
    }
    pthread_mutex_unlock(&m);
  });
  pthread_mutex_lock(&m);
  for (auto _ : state) {
    turn = 1;
    pthread_cond_signal(&c);
    while (turn != 0) pthread_cond_wait(&c, &m);
  }
  stop = true;
  pthread_cond_signal(&c);
  pthread_mutex_unlock(&m);
  partner.join();
}
BENCHMARK(BM_PthreadHandoff)->UseRealTime();

void BM_ThHandoff(benchmark::State& state) {
  static ThMutex m(MutexNameTest);
  static ThCond c(&m, CondvarNameTest);
  int turn = 0;
  bool stop = false;
  // The partner is a kernel thread: the hand-off crosses the two protocols.
  std::thread partner([&] {
    setKernelThread(true);
    m.kAcquire();
    for (;;) {
      while (turn != 1 && !stop) c.kWait(0, "bench");
      if (stop) break;
      turn = 0;
      c.signal();
    }
    m.release();
  });
  m.acquire();
  for (auto _ : state) {
    turn = 1;
    c.signal();
    while (turn != 0) c.wait(0, "bench");
  }
  stop = true;
  c.signal();
  m.release();
  partner.join();
}
BENCHMARK(BM_ThHandoff)->UseRealTime();

// ---- Across processes.

struct Shared {
  std::atomic<uint32_t> ping;
  std::atomic<uint32_t> pong;
  ThMutex m{MutexNameTest};
  ThCond c{&m, CondvarNameTest};
  int turn;
  int stop;
};

constexpr int EventBlocks = 8;

Shared* shared;

bool mapShared() {
  if (shared) return true;
  const size_t recs = (synchRegionSize(EventBlocks) + 4095) / 4096 * 4096;
  const size_t len = recs + 4096;
  const int fd = memfd_create("sync-bench", 0);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(len)) != 0) return false;
  // High in the window: vlexkernel hands its regions out from the bottom.
  void* want = reinterpret_cast<void*>(kAddrMap.sharedWindow.end() - 0x1000000);
  // The window is reserved (main), so this replaces part of the reservation.
  void* p = mmap(want, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
  close(fd);
  if (p != want) return false;
  KernelSynchRegion* r = KernelSynch::formatRegion(p, EventBlocks, true);
  KernelSynch::attachShared(r, reinterpret_cast<uintptr_t>(p), len);
  KernelSynch::enableMutexWaits();
  shared = new (static_cast<char*>(p) + recs) Shared();
  return true;
}

long futex(std::atomic<uint32_t>* w, int op, uint32_t v) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(w), op, v, nullptr, nullptr, 0);
}

void futexWaitFor(std::atomic<uint32_t>* w, uint32_t v) {
  for (uint32_t cur; (cur = w->load(std::memory_order_acquire)) != v;) futex(w, FUTEX_WAIT, cur);
}

void futexSet(std::atomic<uint32_t>* w, uint32_t v) {
  w->store(v, std::memory_order_release);
  futex(w, FUTEX_WAKE, 1);
}

void BM_FutexPingPongTwoProcesses(benchmark::State& state) {
  if (!mapShared()) {
    state.SkipWithError("shared window busy");
    return;
  }
  shared->ping = 0;
  shared->pong = 0;
  const uint32_t n = static_cast<uint32_t>(state.max_iterations);
  const pid_t pid = fork();
  if (pid == 0) {
    for (uint32_t i = 1; i <= n; i++) {
      futexWaitFor(&shared->ping, i);
      futexSet(&shared->pong, i);
    }
    _exit(0);
  }
  uint32_t i = 0;
  for (auto _ : state) {
    ++i;
    futexSet(&shared->ping, i);
    futexWaitFor(&shared->pong, i);
  }
  waitpid(pid, nullptr, 0);
}
BENCHMARK(BM_FutexPingPongTwoProcesses)->UseRealTime();

void BM_ThHandoffTwoProcesses(benchmark::State& state) {
  if (!mapShared()) {
    state.SkipWithError("shared window busy");
    return;
  }
  Shared* s = shared;
  s->turn = 0;
  s->stop = 0;
  const pid_t pid = fork();
  if (pid == 0) {
    // The module's side: a kernel thread of another process.
    setKernelProcess(true);
    s->m.kAcquire();
    for (;;) {
      while (s->turn != 1 && !s->stop) s->c.kWait(0, "bench");
      if (s->stop) break;
      s->turn = 0;
      s->c.signal();
    }
    s->m.release();
    _exit(0);
  }
  s->m.acquire();
  for (auto _ : state) {
    s->turn = 1;
    s->c.signal();
    while (s->turn != 0) s->c.wait(0, "bench");
  }
  s->stop = 1;
  s->c.signal();
  s->m.release();
  waitpid(pid, nullptr, 0);
}
BENCHMARK(BM_ThHandoffTwoProcesses)->UseRealTime();

// The same hand-off with the module in vlexkernel and no wait records here:
// every contended step is a device call (the path the faster one replaces).
void BM_ThHandoffThroughDevice(benchmark::State& state) {
  static VlexKernelProcess* kernel = nullptr;
  static Shared* s = nullptr;
  if (kernel == nullptr) {
    kernel = new VlexKernelProcess;
    setSysRoot(kernel->root());
    cxiMemoryMapping_t seg{nullptr, 64, -1, 0};
    const bool up = kernel->start();
    const int fd = up ? kxOpenORVO() : -1;
    const int reg = fd >= 0 ? kxRegisterVLEXDaemon(getpid()) : -1;
    const int init = reg == 0 ? kxThreadInitOrTerm(0) : -1;
    char* room = init == 0 ? registerTestSegment(&seg) : nullptr;
    const int alloc = room != nullptr ? 0 : -1;
    if (alloc != 0) {
      fprintf(stderr, "vlexkernel: up %d fd %d register %d init %d alloc %d\n%s", up, fd, reg, init,
              alloc, kernel->log().c_str());
      state.SkipWithError("no vlexkernel");
      return;
    }
    s = new (room) Shared();
  }
  if (s == nullptr || !synchViaDevice(&s->m)) {
    state.SkipWithError("no vlexkernel");
    return;
  }
  s->turn = 0;
  s->stop = 0;
  std::thread partner([] {
    s->m.acquire();
    for (;;) {
      while (s->turn != 1 && !s->stop) s->c.wait(0, "bench");
      if (s->stop) break;
      s->turn = 0;
      s->c.signal();
    }
    s->m.release();
  });
  s->m.acquire();
  for (auto _ : state) {
    s->turn = 1;
    s->c.signal();
    while (s->turn != 0) s->c.wait(0, "bench");
  }
  s->stop = 1;
  s->c.signal();
  s->m.release();
  partner.join();
}
BENCHMARK(BM_ThHandoffThroughDevice)->UseRealTime();

// Keeps the time per iteration of every run, for the ratios.


}  // namespace

int main(int argc, char** argv) {
  // The C library skips the bus lock of its mutexes while a process has one
  // thread; the daemon never has one, and neither must the baseline.
  std::thread([] {}).join();
  if (cxiReserveAddressSpace() != E_OK) return 1;
  argv = withRepetitions(&argc, argv, 5);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printf("\n");
  printRatio(reporter, "uncontended ThMutex / pthread mutex", "BM_ThMutexUncontended",
             "BM_PthreadMutexUncontended", "at most 1.2");
  printRatio(reporter, "hand-off in one process / pthread", "BM_ThHandoff/real_time",
             "BM_PthreadHandoff/real_time", "at most 3.0");
  printRatio(reporter, "hand-off across processes / futex ping-pong",
             "BM_ThHandoffTwoProcesses/real_time", "BM_FutexPingPongTwoProcesses/real_time", "at most 3.0");
  printRatio(reporter, "hand-off through the device / futex ping-pong",
             "BM_ThHandoffThroughDevice/real_time", "BM_FutexPingPongTwoProcesses/real_time", "at most 3.0");
  benchmark::Shutdown();
  kxRegisterVLEXDaemon(-2);
  kxCloseORVO();
  return 0;
}
