// What vlexkernel spends per call of one unprivileged caller that has many
// connections: calls posted in the call pages against the same calls made
// on the sockets, each waited for, or going round as the posts do (each
// connection's call outstanding while the caller makes the others'). The
// figure is vlexkernel's CPU time (all its threads) per call, not the
// caller's wall time: posts that keep serving threads watching their pages
// cost processors that no caller waits on.

#include <sched.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/RatioReporter.h"
#include "classes/basic/SysPaths.h"
#include "tests/platform/cxi/RawDevice.h"
#include "tests/support/VlexKernelProcess.h"
#include "tasking/linux/kxCalls.h"

namespace {

constexpr uid_t NOBODY = 65534;
constexpr int Pages = 250;        // connections of the one caller
constexpr int CallsPerBatch = 20000;

VlexKernelProcess* kernel = nullptr;

double kernelCpuSeconds() {
  clockid_t clock;
  timespec ts{};
  if (clock_getcpuclockid(kernel->pid(), &clock) != 0 || clock_gettime(clock, &ts) != 0) return -1;
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

enum class Calls { Waited, Round, Posted };

// The caller: a process of nobody's with Pages connections, each with its
// page when it posts. It makes a batch of calls, round the connections, each
// time it reads a byte, and answers once the last of them was served.
class Caller {
 public:
  explicit Caller(Calls how) {
    int toCaller[2], fromCaller[2];
    if (pipe(toCaller) != 0 || pipe(fromCaller) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(toCaller[1]);
      close(fromCaller[0]);
      kxCloseORVO();
      if (setgid(NOBODY) != 0 || setuid(NOBODY) != 0) _exit(8);
      run(how, toCaller[0], fromCaller[1]);
      _exit(0);
    }
    close(toCaller[0]);
    close(fromCaller[1]);
    to_ = toCaller[1];
    from_ = fromCaller[0];
    char c = 0;
    ready_ = read(from_, &c, 1) == 1 && c == 'r';
  }
  ~Caller() {
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  bool ready() const { return ready_; }
  bool batch() {
    char c = 'b';
    return write(to_, &c, 1) == 1 && read(from_, &c, 1) == 1 && c == 'd';
  }

 private:
  static void run(Calls how, int in, int out) {
    const bool posted = how == Calls::Posted;
    std::vector<std::unique_ptr<RawDevice>> devs;
    // Connections of an earlier caller may still be closing: their user's
    // count lets new ones in as they go.
    while (devs.size() < Pages) {
      auto d = std::make_unique<RawDevice>(kernel->device());
      if (d->fd() < 0 || (posted ? d->askPage() == nullptr : !d->call(KX_NO_OP, 0).replied)) {
        sched_yield();
        continue;
      }
      devs.push_back(std::move(d));
    }
    char c = 'r';
    if (write(out, &c, 1) != 1) return;
    const DevArgBlock b{};
    while (read(in, &c, 1) == 1) {
      for (int i = 0; i < CallsPerBatch; i++) {
        RawDevice& d = *devs[i % Pages];
        if (how == Calls::Waited) {
          d.call(KX_NO_OP, 0, &b);
        } else if (how == Calls::Round) {
          if (i >= Pages) d.takeReply();
          d.sendCall(KX_NO_OP, b);
        } else {
          while (!d.post(KX_NO_OP, b)) sched_yield();
        }
      }
      for (int i = CallsPerBatch; how == Calls::Round && i < CallsPerBatch + Pages; i++)
        devs[i % Pages]->takeReply();
      for (auto& d : devs)
        while (posted && !d->postTaken()) sched_yield();
      // The serving threads' last watches end within their length.
      usleep(2000);
      c = 'd';
      if (write(out, &c, 1) != 1) return;
    }
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  bool ready_ = false;
};

void runBatches(benchmark::State& state, Calls how) {
  Caller caller(how);
  if (!caller.ready()) {
    state.SkipWithError("the caller found no device");
    return;
  }
  double calls = 0;
  // vlexkernel's own count of the requests it took from the pages.
  const int takenBefore = kxNoOp(2, 0);
  for (auto _ : state) {
    const double before = kernelCpuSeconds();
    if (!caller.batch()) {
      state.SkipWithError("the caller stopped");
      break;
    }
    const double spent = kernelCpuSeconds() - before;
    state.SetIterationTime(spent / CallsPerBatch);
    calls += CallsPerBatch;
  }
  state.counters["calls"] = calls;
  state.counters["taken_from_pages"] = double((kxNoOp(2, 0) - takenBefore) & INT32_MAX);
}

// Each iteration is one batch; its time is vlexkernel's CPU time per call.
void BM_SocketCallsOfOneCallerKernelCpu(benchmark::State& state) { runBatches(state, Calls::Waited); }
BENCHMARK(BM_SocketCallsOfOneCallerKernelCpu)->UseManualTime()->Iterations(10);

void BM_SocketCallsGoingRoundKernelCpu(benchmark::State& state) { runBatches(state, Calls::Round); }
BENCHMARK(BM_SocketCallsGoingRoundKernelCpu)->UseManualTime()->Iterations(10);

void BM_PostedCallsOfOneCallerKernelCpu(benchmark::State& state) { runBatches(state, Calls::Posted); }
BENCHMARK(BM_PostedCallsOfOneCallerKernelCpu)->UseManualTime()->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  VlexKernelProcess k;
  kernel = &k;
  setSysRoot(k.root());
  if (!k.start()) {
    fprintf(stderr, "posted_calls_bench: vlexkernel did not start\n%s", k.log().c_str());
    return 1;
  }
  // For vlexkernel's counts, read outside the measured batches.
  if (kxOpenORVO() < 0) {
    fprintf(stderr, "posted_calls_bench: no device\n");
    return 1;
  }
  RatioReporter reporter;
  runRepeated(argc, argv, 3, &reporter);
  const std::string suffix = "/iterations:10/manual_time";
  printRatio(reporter, "vlexkernel CPU per call, posted / socket", "BM_PostedCallsOfOneCallerKernelCpu" + suffix,
             "BM_SocketCallsOfOneCallerKernelCpu" + suffix, "<= 1.5");
  printRatio(reporter, "vlexkernel CPU per call, posted / socket going round",
             "BM_PostedCallsOfOneCallerKernelCpu" + suffix, "BM_SocketCallsGoingRoundKernelCpu" + suffix, "<= 1.5");
  return 0;
}
