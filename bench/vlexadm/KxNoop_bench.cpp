// "vlexadm test kxnoop 100000" (the console, the command path and the
// daemon making 100000 null device calls) against 100000 null device calls
// made straight from this process: the ratio is what the console and the
// daemon's command path add to the calls themselves.

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/RatioReporter.h"
#include "classes/basic/SysPaths.h"
#include "tasking/linux/kxCalls.h"
#include "vlexd/VlexdNode.h"

extern char** environ;

namespace {

constexpr int Calls = 100000;
std::string vlexadm = ORVO_BUILD_DIR "/cfgmgr/vlexadm/vlexadm";

void BM_NullDeviceCalls(benchmark::State& state) {
  for (auto _ : state)
    for (int i = 0; i < Calls; i++)
      if (kxNoOp(0, 0) < 0) state.SkipWithError("kxNoOp");
}
BENCHMARK(BM_NullDeviceCalls)->Unit(benchmark::kMillisecond);

void BM_ConsoleKxnoop(benchmark::State& state) {
  std::string count = std::to_string(Calls);
  char* argv[] = {vlexadm.data(), const_cast<char*>("test"), const_cast<char*>("kxnoop"),
                  count.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawn(&pid, vlexadm.c_str(), &fa, nullptr, argv, environ) != 0) {
      state.SkipWithError("spawn");
      break;
    }
    int st = 0;
    waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) state.SkipWithError("vlexadm failed");
  }
  posix_spawn_file_actions_destroy(&fa);
}
BENCHMARK(BM_ConsoleKxnoop)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  VlexdNode node;
  node.startKernel();
  node.startDaemon();
  if (!node.waitForLog("vlexd ready", 60000)) {
    fprintf(stderr, "vlexadm_kxnoop_bench: vlexd did not start\n%s", node.log().c_str());
    return 1;
  }
  // The console reaches the daemon's queue in its IPC namespace.
  const std::string ns = "/proc/" + std::to_string(node.daemon()) + "/ns/ipc";
  const int nsFd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
  if (nsFd < 0 || setns(nsFd, CLONE_NEWIPC) != 0) {
    perror("vlexadm_kxnoop_bench: setns");
    return 1;
  }
  setenv("ORVO_ROOT", node.root().c_str(), 1);
  unsetenv("ORVO_DEVICE");
  setSysRoot(node.root());
  if (kxOpenORVO() < 0) {
    fprintf(stderr, "vlexadm_kxnoop_bench: cannot open the device\n");
    return 1;
  }

  RatioReporter reporter;
  runRepeated(argc, argv, 3, &reporter);

  printRatio(reporter, "vlexadm test kxnoop 100000 / 100000 null device calls",
             "BM_ConsoleKxnoop", "BM_NullDeviceCalls", "none set");
  kxCloseORVO();
  return 0;
}
