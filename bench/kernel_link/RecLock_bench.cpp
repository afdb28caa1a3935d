// A record lock set and unlocked in a file's lock list of vlexkernel
// (device call 40, under the revoke lock) against a pair of null device
// calls beside it: the ratio is what the lock list adds to two calls.

#include <cstdio>

#include <benchmark/benchmark.h>

#include "bench/RatioReporter.h"
#include "classes/basic/SysPaths.h"
#include "platform/cxi/cxiRecLock.h"
#include "tests/support/VlexKernelProcess.h"
#include "tasking/linux/kxCalls.h"

namespace {

void BM_NullCallPair(benchmark::State& state) {
  long calls = 0;
  for (auto _ : state) {
    if (kxNoOp(0, 0) != 0 || kxNoOp(0, 0) != 0) state.SkipWithError("kxNoOp");
    calls += 2;
  }
  state.counters["calls"] = countPerIteration(double(calls));
}
BENCHMARK(BM_NullCallPair);

void BM_SetUnlockPair(benchmark::State& state) {
  long locks = 0;
  for (auto _ : state) {
    cxiFlock_t l{};
    l.l_type = F_WRLCK_;
    l.l_start = 4096;
    l.l_len = 4096;
    l.l_pid = 77;
    l.l_owner = 77;
    if (kxCommonReclock(7, 7, &l, F_SETLK_, nullptr) != 0) state.SkipWithError("F_SETLK");
    l.l_type = F_UNLCK_;
    if (kxCommonReclock(7, 7, &l, F_SETLK_, nullptr) != 0) state.SkipWithError("F_UNLCK");
    locks++;
  }
  state.counters["locks"] = countPerIteration(double(locks));
}
BENCHMARK(BM_SetUnlockPair);

}  // namespace

int main(int argc, char** argv) {
  VlexKernelProcess kernel;
  setSysRoot(kernel.root());
  if (!kernel.start() || kxOpenORVO() < 0) {
    fprintf(stderr, "reclock_bench: vlexkernel did not start\n%s", kernel.log().c_str());
    return 1;
  }
  // Daemon locks on, and the revoke lock held, as the daemon holds it.
  if (kxSetCommState(1) != 0 || kxRLlockRevoke(0) != 0) {
    fprintf(stderr, "reclock_bench: the revoke lock could not be had\n");
    return 1;
  }
  RatioReporter reporter;
  runRepeated(argc, argv, 5, &reporter);
  printRatio(reporter, "record lock set and unlocked / two null device calls", "BM_SetUnlockPair",
             "BM_NullCallPair", "2");
  kxRLunLockRevoke(0);
  kxSetCommState(0);
  kxCloseORVO();
  return 0;
}
