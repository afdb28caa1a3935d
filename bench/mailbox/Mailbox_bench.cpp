// One mailbox round trip (a kernel thread's request to a daemon handler in
// another process and its reply) against a two-process futex ping-pong:
// the ratio is the mailboxes' own cost. Both ways of waiting: through the
// device, and on the module's wait records in the daemon's region.

#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <map>
#include <memory>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/RatioReporter.h"
#include "kernext/kxRequests.h"
#include "tests/kernext/MailboxProto.h"

namespace {

struct PingPong {
  std::atomic<uint32_t> turn;  // 0: the parent's, 1: the child's
};

void futexWait(std::atomic<uint32_t>* w, uint32_t val) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(w), FUTEX_WAIT, val, nullptr, nullptr, 0);
}
void futexWake(std::atomic<uint32_t>* w) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(w), FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

PingPong* pp = nullptr;

void BM_FutexPingPong(benchmark::State& state) {
  for (auto _ : state) {
    pp->turn.store(1);
    futexWake(&pp->turn);
    while (pp->turn.load() == 1) futexWait(&pp->turn, 1);
  }
}
BENCHMARK(BM_FutexPingPong)->UseRealTime();

std::unique_ptr<mbproto::Daemon> daemon;

void roundTrips(benchmark::State& state) {
  mbproto::Payload io{1, 0, 0, 0};
  for (auto _ : state)
    if (mbproto::roundTrip(12, &io) != E_OK) state.SkipWithError("round trip");
}

void BM_MailboxRoundTripViaDevice(benchmark::State& state) {
  daemon = std::make_unique<mbproto::Daemon>();
  if (!daemon->start(false)) state.SkipWithError("mbdaemon");
  roundTrips(state);
  daemon.reset();
}
BENCHMARK(BM_MailboxRoundTripViaDevice)->UseRealTime();

void BM_MailboxRoundTripInRegion(benchmark::State& state) {
  daemon = std::make_unique<mbproto::Daemon>();
  if (!daemon->start(true)) state.SkipWithError("mbdaemon");
  roundTrips(state);
  daemon.reset();
}
BENCHMARK(BM_MailboxRoundTripInRegion)->UseRealTime();

// The module's Null request (type 7) with all its sender's steps: the
// segment hold, the record check, the mailbox, the reply. Against the bare
// round trip above, in the same run.
void BM_NullRequestInRegion(benchmark::State& state) {
  daemon = std::make_unique<mbproto::Daemon>();
  if (!daemon->start(true)) state.SkipWithError("mbdaemon");
  int64_t answered = 0;
  for (auto _ : state) {
    if (kext::kQVSNull(nullptr, 0) != E_OK) state.SkipWithError("Null request");
    answered++;
  }
  state.counters["answered"] = countPerIteration(double(answered));
  daemon.reset();
}
BENCHMARK(BM_NullRequestInRegion)->UseRealTime();


}  // namespace

int main(int argc, char** argv) {
  pp = static_cast<PingPong*>(
      mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (pp == MAP_FAILED) return 1;
  pp->turn = 0;
  pid_t child = fork();
  if (child == 0) {
    for (;;) {
      while (pp->turn.load() == 0) futexWait(&pp->turn, 0);
      if (pp->turn.load() == 2) _exit(0);
      pp->turn.store(0);
      futexWake(&pp->turn);
    }
  }

  char tmpl[] = "/tmp/mbbench.XXXXXX";
  std::string dir = mkdtemp(tmpl);
  if (!mbproto::loadKernelSide(dir + "/qk0")) {
    fprintf(stderr, "mailbox_bench: the module did not load\n");
    return 1;
  }

  RatioReporter reporter;
  runRepeated(argc, argv, 5, &reporter);

  pp->turn.store(2);
  futexWake(&pp->turn);
  waitpid(child, nullptr, 0);

  printRatio(reporter, "mailbox round trip via device / futex ping-pong",
             "BM_MailboxRoundTripViaDevice/real_time", "BM_FutexPingPong/real_time",
             "at most 3.0");
  printRatio(reporter, "mailbox round trip in region / futex ping-pong",
             "BM_MailboxRoundTripInRegion/real_time", "BM_FutexPingPong/real_time",
             "at most 3.0");
  printRatio(reporter, "Null request / mailbox round trip in region",
             "BM_NullRequestInRegion/real_time", "BM_MailboxRoundTripInRegion/real_time",
             "at most 1.2");
  fflush(stdout);
  std::error_code ignored;  // a scratch folder left behind harms nobody
  std::filesystem::remove_all(dir, ignored);
  _exit(0);
}
