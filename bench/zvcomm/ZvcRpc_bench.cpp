// RPCs between two nodes on loopback (this process and a child, 127.0.0.1
// and 127.0.0.2) against plain TCP between the same two addresses: small
// round trip against a ping-pong of the same bytes, bulk messages against a
// stream of the same blocks, each acknowledged as the RPC's reply is.
// Ratios at the end. The TCP partner blocks in every read; the RPC layer's
// waits watch briefly for the next message before they sleep.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/RatioReporter.h"
#include "tests/support/TestDirectory.h"
#include "classes/zvcomm/LlcAddrs.h"
#include "classes/zvcomm/RpcContext.h"
#include "classes/zvcomm/ServiceRegister.h"
#include "classes/zvcomm/TcpConn.h"
#include "classes/zvcomm/TcpConnReceiver.h"
#include "classes/zvcomm/ZvcRpc.h"
#include "classes/zvcomm/ZvcTestService.h"
#include "kernext/KernelSync.h"
#include "tasking/config/ConfigKeys.h"
#include "tasking/threads/Thread.h"

namespace {

// Times RPCs and plain TCP between two processes: the parent is node 1 and runs the benchmarks,
// while a child started from the same binary is node 2 and answers them. Both go through setUpNode
// with the same port number, and the child also runs rawServer on the port one above it. port is
// shared by all of these and has to be set before any of them runs. The parent measures once a raw
// connection succeeds, then prints each RPC time over that of its TCP counterpart.
const char* const kAddr[2] = {"127.0.0.1", "127.0.0.2"};
constexpr int kBulk = 1 << 20;
constexpr int kSmall = 8;
int port = 0;
TestDirectory cc;

// The reply carries the request's own bytes, their count taken from the message header, so an
// 8-byte request gets 8 bytes back. The -1 ends the list of length and pointer pairs.
Errno echo(RpcContext* ctx, char* data) {
  zvcSendReplyVa(ctx, nullptr, int(ctx->hdr.msg_len), data, -1);
  return E_OK;
}
ZvcMsgDesc table3[] = {{echo, "echo", 0}};

// Moves exactly n bytes, looping because one read or write on a stream socket may move fewer. An
// error or the end of the stream gives false, without telling how much was already moved.
bool full(int fd, char* p, size_t n, bool rd) {
  while (n > 0) {
    ssize_t k = rd ? ::read(fd, p, n) : ::write(fd, p, n);
    if (k <= 0) return false;
    p += k;
    n -= size_t(k);
  }
  return true;
}

// The plain TCP partner: 'p' echoes 40-byte messages, 's' acknowledges
// every block of kBulk bytes with one byte.
void rawServer() {
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port + 1));
  a.sin_addr.s_addr = inet_addr(kAddr[1]);
  // exit ends the whole child, not just this thread; the parent then finds no listener, and its
  // rawConnect gives up with -1.
  if (bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ls, 8) != 0) exit(5);
  for (;;) {
    int s = accept(ls, nullptr, nullptr);
    if (s < 0) continue;
    std::thread([s] {
      int one = 1;
      // Without this, small writes could be held back until earlier data is acknowledged, and the
      // baseline would measure that delay.
      setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      char mode;
      if (!full(s, &mode, 1, true)) return;
      // Sized for the larger of the two modes; 'p' uses only the first 40 bytes.
      std::vector<char> buf(kBulk);
      const size_t n = mode == 'p' ? 32 + kSmall : kBulk;
      // The partner closing its socket makes the read return 0, so full gives false and the loop
      // ends.
      while (full(s, buf.data(), n, true))
        if (!full(s, buf.data(), mode == 'p' ? n : 1, false)) break;
      close(s);
    }).detach();
  }
}

// me is 0 or 1 and indexes kAddr, while node addresses start at 1: me = 1 is node 2 at 127.0.0.2.
// A result other than 0 becomes the exit status of the process through main.
int setUpNode(int me) {
  // Static because listHeadsP goes on pointing here after the function returns.
  static StaticThMutex heads[2];
  DaemonShuttingDown = 0;
  BaseMutexClass::listHeadsP = heads;
  BaseMutexClass::initMutexLists();
  SharedSegmentValid = 1;
  KernelSynch::kxThreadInitOrTerm(0);
  static char top;
  Thread::registerStack(&top, ThreadStackSize, TH.mainP);
  Thread::changeThreadPoolSize(ThPoolDaemonStartup, 16);
  StartTimeoutWatcherThread();
  cfgValues.clusterType = CLUSTER_LC;
  cfgValues.zvcWorkerPool = 4;
  // Both nodes use the same port number on one machine, which works only while each listens on its
  // own loopback address.
  cfgValues.listenOnAllInterfaces = 0;
  cfgValues.zvcTcpPort = port;
  cc.clusterIndex = 0;
  cc.clusterId = 0xC1;
  cc.listAsLocal();
  for (int i = 0; i < 2; i++)
    cc.addNode(NodeAddr(uint32_t(i + 1)), inet_addr(kAddr[i]), nullptr)->tcpPort = port;
  myNodeAddr = NodeAddr(uint32_t(me + 1));
  if (zvcInitialize() != E_OK || zvcRegisterService(3, 1, 1, table3) != E_OK) return 3;
  llc_my_addr = inet_addr(kAddr[me]);
  if (llc_complete_init() != E_OK) return 4;
  theReceiver->receiverThreadWait();
  return 0;
}

// Tries up to 500 times with 10 ms between tries, about 5 s when each connect is refused at once,
// which gives the child time to start. Each try takes a new socket. The mode byte goes first
// because the server reads it before any message. The caller closes the returned socket; -1 means
// no connection.
int rawConnect(char mode) {
  for (int tries = 0; tries < 500; tries++) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port + 1));
    a.sin_addr.s_addr = inet_addr(kAddr[1]);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      int one = 1;
      setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      full(s, &mode, 1, false);
      return s;
    }
    close(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

NodeAddr peer = NodeAddr(2u);

void BM_RawPingPong(benchmark::State& state) {
  int s = rawConnect('p');
  if (s < 0) return state.SkipWithError("no partner");
  // The size, 32 + 8 = 40 bytes, must equal the server's n for 'p': with fewer bytes the server
  // would wait for the rest and neither side would go on.
  char buf[32 + kSmall] = {};
  for (auto _ : state)
    if (!full(s, buf, sizeof buf, false) || !full(s, buf, sizeof buf, true))
      return state.SkipWithError("partner gone");
  close(s);
}
BENCHMARK(BM_RawPingPong)->UseRealTime();

void BM_RpcRoundTrip(benchmark::State& state) {
  char data[kSmall] = {};
  ZvcReply r;
  for (auto _ : state) {
    // One destination: peer and r are each arrays of one element, matching the count 1 before
    // them.
    if (zvcSendVa(&cc, zvcServiceVersion(3, 1), 0, 1, &peer, &r, nullptr, kSmall, data, -1) != 0)
      return state.SkipWithError("rpc failed");
    // Releases this pass's reply data before r takes the next reply.
    zvcFreeReplyData(1, &r);
  }
}
BENCHMARK(BM_RpcRoundTrip)->UseRealTime();

void BM_RawStream(benchmark::State& state) {
  int s = rawConnect('s');
  if (s < 0) return state.SkipWithError("no partner");
  std::vector<char> buf(kBulk, 0x33);
  char ack;
  for (auto _ : state)
    if (!full(s, buf.data(), kBulk, false) || !full(s, &ack, 1, true))
      return state.SkipWithError("partner gone");
  state.SetBytesProcessed(int64_t(state.iterations()) * kBulk);
  close(s);
}
BENCHMARK(BM_RawStream)->UseRealTime();

void BM_RpcBulk(benchmark::State& state) {
  // With the 8 bytes of head each message carries 1048576 bytes, the same as a block of
  // BM_RawStream, so the two times compare directly.
  std::vector<char> buf(kBulk - 8, 0x33);
  char head[8] = {};
  ZvcReply r;
  for (auto _ : state) {
    if (zvcSendVa(&cc, zvcServiceVersion(0, 1), TESTSVC_PERF, 1, &peer, &r, nullptr, 8, head,
                  kBulk - 8, buf.data(), -1) != 0)
      return state.SkipWithError("rpc failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kBulk);
}
BENCHMARK(BM_RpcBulk)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && strcmp(argv[1], "--node") == 0) {
    port = atoi(argv[2]);
    if (int rc = setUpNode(1)) return rc;
    // Detached because rawServer never returns; it ends with the process.
    std::thread(rawServer).detach();
    // Ends with the parent.
    while (getppid() != 1) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return 0;
  }
  // Gives 20000 to 39999, so port + 1 stays a valid port too: pid 45000 gives 25000, and the raw
  // server listens on 25001. Runs side by side usually get different ports.
  port = 20000 + getpid() % 20000;
  // Forked before setUpNode starts threads in the parent; the exec then gives the child fresh
  // globals, so the port has to travel as an argument.
  pid_t child = fork();
  if (child == 0) {
    std::string p = std::to_string(port);
    execl("/proc/self/exe", argv[0], "--node", p.c_str(), nullptr);
    _exit(127);
  }
  if (int rc = setUpNode(0)) return rc;
  // The partner is up once its plain port answers.
  int probe = rawConnect('p');
  if (probe < 0) return 6;
  close(probe);
  argv = withRepetitions(&argc, argv, 5);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printf("\n");
  // UseRealTime adds "/real_time" to a benchmark's name, so the names looked up here must carry
  // it.
  printRatio(reporter, "small RPC round trip / TCP ping-pong", "BM_RpcRoundTrip/real_time",
             "BM_RawPingPong/real_time", "at most 1.5");
  printRatio(reporter, "bulk RPC time / TCP stream time", "BM_RpcBulk/real_time",
             "BM_RawStream/real_time", "at most 1.11, i.e. 90% throughput");
  benchmark::Shutdown();
  // The child loops for as long as its parent lives, so waitpid without the kill would block.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return 0;
}
