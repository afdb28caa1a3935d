// A trivial command (zvctl showCfgValue maxMBpS) through the real program,
// the daemon's message queue and the connect-back, against a raw round
// trip of one 16-byte record over a Unix socket between two processes: the
// ratio is what the command path costs beyond moving its bytes.

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/RatioReporter.h"
#include "vlexd/VlexdNode.h"

extern char** environ;

namespace {

int echoFd = -1;
std::string zvctl = ORVO_BUILD_DIR "/cfgmgr/cmds/zvctl";

void BM_RawUnixSocketRoundTrip(benchmark::State& state) {
  char rec[16] = {3};
  for (auto _ : state) {
    if (send(echoFd, rec, sizeof rec, 0) != sizeof rec) state.SkipWithError("send");
    if (recv(echoFd, rec, sizeof rec, MSG_WAITALL) != sizeof rec) state.SkipWithError("recv");
  }
}
BENCHMARK(BM_RawUnixSocketRoundTrip);

void BM_ZvctlShowCfgValue(benchmark::State& state) {
  char* argv[] = {zvctl.data(), const_cast<char*>("showCfgValue"), const_cast<char*>("maxMBpS"),
                  nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawn(&pid, zvctl.c_str(), &fa, nullptr, argv, environ) != 0) {
      state.SkipWithError("spawn");
      break;
    }
    int st = 0;
    waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) state.SkipWithError("zvctl failed");
  }
  posix_spawn_file_actions_destroy(&fa);
}
BENCHMARK(BM_ZvctlShowCfgValue);

}  // namespace

int main(int argc, char** argv) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 1;
  const pid_t echo = fork();
  if (echo == 0) {
    close(sv[0]);
    char rec[16];
    while (recv(sv[1], rec, sizeof rec, MSG_WAITALL) == sizeof rec) send(sv[1], rec, sizeof rec, 0);
    _exit(0);
  }
  close(sv[1]);
  echoFd = sv[0];

  VlexdNode node;
  node.startKernel();
  node.startDaemon();
  if (!node.waitForLog("vlexd ready", 60000)) {
    fprintf(stderr, "cmd_roundtrip_bench: vlexd did not start\n%s", node.log().c_str());
    return 1;
  }
  // The programs reach the daemon's queue in its IPC namespace.
  const std::string ns = "/proc/" + std::to_string(node.daemon()) + "/ns/ipc";
  const int nsFd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
  if (nsFd < 0 || setns(nsFd, CLONE_NEWIPC) != 0) {
    perror("cmd_roundtrip_bench: setns");
    return 1;
  }
  setenv("ORVO_ROOT", node.root().c_str(), 1);
  unsetenv("ORVO_DEVICE");

  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  printRatio(reporter, "zvctl showCfgValue / raw unix-socket round trip", "BM_ZvctlShowCfgValue",
             "BM_RawUnixSocketRoundTrip", "none set");
  close(echoFd);
  waitpid(echo, nullptr, 0);
  return 0;
}
