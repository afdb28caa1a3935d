// A node of the transport for cluster tests: serves echo requests and, when
// asked, sends its own to every other node once the file "/tmp/zvcgo" (the
// node's private /tmp) exists.
//   zvcnode <my index> <count> <address>...

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "tests/support/TestDirectory.h"
#include "classes/zvcomm/LlcAddrs.h"
#include "classes/zvcomm/RpcContext.h"
#include "classes/zvcomm/ServiceRegister.h"
#include "tests/classes/zvcomm/TestNode.h"
#include "classes/zvcomm/TcpConn.h"
#include "classes/zvcomm/TcpConnReceiver.h"
#include "kernext/KernelSync.h"
#include "tasking/config/ConfigKeys.h"
#include "tasking/threads/Thread.h"
#include "tests/support/Eventually.h"

extern Errno (*zvcReplyHookP)(RpcContext* ctx, char* data);

namespace {

std::atomic<int> replies{0};
TestDirectory cc;

Errno echo(RpcContext* ctx, char* data) {
  ZvcMsgHeader h = ctx->hdr;
  h.msg_type = MSGT_REPLY;
  iovec v[2] = {{&h, sizeof h}, {data, ctx->hdr.msg_len}};
  return llc_send_msg(ctx->ccP, ctx->hdr.sender_addr, v, data != nullptr ? 2 : 1, 0, 99999,
                      nullptr);
}

ZvcMsgDesc table[1] = {{echo, "echo", 0}};

void printPair(int peer) {
  NodeAddr a = NodeAddr(uint32_t(peer + 1));
  TcpConn* c;
  if (theConnTab->acquireConn(&cc, &a, false, &c) != E_OK) return;
  sockaddr_in l{}, r{};
  socklen_t len = sizeof l;
  getsockname(c->tcSock, reinterpret_cast<sockaddr*>(&l), &len);
  len = sizeof r;
  getpeername(c->tcSock, reinterpret_cast<sockaddr*>(&r), &len);
  printf("pair %d %s %u %u\n", peer, TcpConn::status_id2name(c->connstatus), ntohs(l.sin_port),
         ntohs(r.sin_port));
  c->connMutex.release();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const int me = atoi(argv[1]);
  const int count = atoi(argv[2]);
  const int n = argc - 3;

  setUpTestNode(cc, me, n, argv + 3, 4, 0);
  cc.listAsLocal();
  zvcReplyHookP = [](RpcContext*, char*) -> Errno {
    replies++;
    return E_OK;
  };
  if (zvcRegisterService(3, 1, 1, table) != E_OK || llc_initialize() != E_OK) return 3;
  llc_my_addr = inet_addr(argv[3 + me]);
  if (llc_complete_init() != E_OK) return 4;
  theReceiver->receiverThreadWait();
  printf("serving\n");

  if (count > 0) {
    waitUntil([] { return access("/tmp/zvcgo", F_OK) == 0; });
    // One sender per peer, so that connects to different nodes overlap.
    std::thread senders[64];
    for (int p = 0; p < n && p < 64; p++) {
      if (p == me) continue;
      senders[p] = std::thread([p, count] {
        for (int i = 0; i < count; i++) {
          ZvcMsgHeader h{ZVCOMM_MAGIC, 3, 1, 0, uint32_t(i), 0, 0, 0, 4, 0, 0};
          char data[4] = {'p', 'i', 'n', 'g'};
          iovec v[2] = {{&h, sizeof h}, {data, 4}};
          HiResTime limit(10u, 0u);
          Errno e = llc_send_msg(&cc, NodeAddr(uint32_t(p + 1)), v, 2, 0, 99999, &limit);
          if (e != E_OK) printf("send to %d failed %d\n", p, e);
        }
      });
    }
    for (auto& t : senders)
      if (t.joinable()) t.join();
    const int want = (n - 1) * count;
    eventuallyEvery(std::chrono::milliseconds(10), [&] { return replies >= want; },
                    std::chrono::milliseconds(20000));
    printf("echo %s %d\n", replies == want ? "ok" : "short", replies.load());
    for (int p = 0; p < n; p++)
      if (p != me) printPair(p);
  }
  for (;;) pause();
}
