// A null device call through vlexkernel against a raw sequenced-packet echo
// between two processes of the same sizes: the ratio is the kernel link's
// own cost per call.

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/RatioReporter.h"
#include "classes/basic/SysPaths.h"
#include "tests/support/VlexKernelProcess.h"
#include "platform/cxi/cxiDevProto.h"
#include "tasking/linux/kxCalls.h"

namespace {

// Measures a request-sized packet answered by a reply-sized one from a forked echo process, then
// kxNoOp calls through the opened device, and prints their ratio. The echo child is forked before
// the kernel process starts, and echoFd, the parent's end of the socket pair, is set before the
// runs.
int echoFd = -1;

void BM_RawSeqpacketEcho(benchmark::State& state) {
  DevRequest req{};
  DevReply rep{};
  for (auto _ : state) {
    if (send(echoFd, &req, sizeof req, 0) != sizeof req) state.SkipWithError("send");
    if (recv(echoFd, &rep, sizeof rep, 0) != sizeof rep) state.SkipWithError("recv");
  }
}
BENCHMARK(BM_RawSeqpacketEcho);

void BM_NullDeviceCall(benchmark::State& state) {
  for (auto _ : state)
    if (kxNoOp(0, 0) != 0) state.SkipWithError("kxNoOp");
}
BENCHMARK(BM_NullDeviceCall);


}  // namespace

int main(int argc, char** argv) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return 1;
  pid_t echo = fork();
  if (echo == 0) {
    // Without this the child would itself hold the peer end open, and its recv would not see the
    // end of the stream when the parent closes echoFd.
    close(sv[0]);
    DevRequest req;
    DevReply rep{};
    while (recv(sv[1], &req, sizeof req, 0) == sizeof req) send(sv[1], &rep, sizeof rep, 0);
    _exit(0);
  }
  close(sv[1]);
  echoFd = sv[0];

  VlexKernelProcess kernel;
  setSysRoot(kernel.root());
  if (!kernel.start() || kxOpenORVO() < 0) {
    fprintf(stderr, "kernel_link_bench: vlexkernel did not start\n%s", kernel.log().c_str());
    return 1;
  }

  RatioReporter reporter;
  runRepeated(argc, argv, 5, &reporter);

  printRatio(reporter, "null device call / raw seqpacket echo", "BM_NullDeviceCall",
             "BM_RawSeqpacketEcho", "none set");

  kxCloseORVO();
  // Closed before the wait: the child leaves its loop when recv returns 0, so waiting first would
  // hang.
  close(echoFd);
  waitpid(echo, nullptr, 0);
  return 0;
}
