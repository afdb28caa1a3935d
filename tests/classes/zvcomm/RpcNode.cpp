// A node of the RPC layer for cluster tests. Every node serves the test
// service and service 3 below; once "/tmp/rpcgo" (the node's private /tmp)
// exists, the node runs its scenario and prints "R <key> <value>" lines,
// then "done".
//   rpcnode <my index> <scenario> <address>...
// A broken connection is reported as a node failure, as cluster management
// does once it has decided that the node is gone.

#include <arpa/inet.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestDirectory.h"
#include "classes/zvcomm/LlcAddrs.h"
#include "classes/zvcomm/RpcContext.h"
#include "classes/zvcomm/ServiceRegister.h"
#include "tests/classes/zvcomm/TestNode.h"
#include "classes/zvcomm/TcpConn.h"
#include "classes/zvcomm/TcpConnReceiver.h"
#include "classes/zvcomm/ZvcRpc.h"
#include "classes/basic/DumpOutput.h"
#include "classes/zvcomm/ZvcTestService.h"
#include "kernext/KernelSync.h"
#include "tasking/config/ConfigKeys.h"
#include "tasking/threads/Thread.h"
#include "tests/support/Eventually.h"

namespace {

using namespace std::chrono_literals;

TestDirectory cc;
int me = 0;
int nNodes = 0;
constexpr uint32_t SV3 = zvcServiceVersion(3, 1);

enum : uint8_t {
  T_LATER = 0, T_BIG = 1, T_NEVER = 2, T_PULL = 3, T_TID = 4, T_ECHO = 5, T_DIRECT = 6, T_RUNS = 7
};

NodeAddr addrOf(int i) { return NodeAddr(uint32_t(i + 1)); }

void R(const char* key, const std::string& v) { printf("R %s %s\n", key, v.c_str()); }
void R(const char* key, long v) { printf("R %s %ld\n", key, v); }
std::string slot(const ZvcReply& r) {
  return std::string(zvcStatus2Name(r.status)) + "/" + std::to_string(r.error) + "/" +
         std::to_string(r.replyLen);
}

// Answers later from a thread of its own, with the request's text.
Errno laterHandler(RpcContext* ctx, char* data) {
  auto* keep = new RpcContext(*ctx);
  std::string text(data != nullptr ? data : "", ctx->hdr.msg_len);
  std::thread([keep, text] {
    std::this_thread::sleep_for(200ms);
    zvcSendReplyVa(keep, nullptr, int(text.size()), text.data(), -1);
    delete keep;
  }).detach();
  return E_LATER2;
}

// Replies with as many bytes as the request's first word asks for.
Errno bigHandler(RpcContext* ctx, char* data) {
  if (data == nullptr || ctx->hdr.msg_len < 4) return E_INVAL;
  uint32_t n;
  memcpy(&n, data, 4);
  std::vector<char> out(n, 'b');
  zvcSendReplyVa(ctx, nullptr, int(n), out.data(), -1);
  return E_OK;
}

Errno neverHandler(RpcContext*, char*) { return E_LATER; }

// Pulls the sender's source buffer (length in the request) and answers
// with the sum of its bytes.
Errno pullHandler(RpcContext* ctx, char* data) {
  if (data == nullptr || ctx->hdr.msg_len < 4) return E_INVAL;
  uint32_t n;
  memcpy(&n, data, 4);
  std::vector<char> buf(n);
  Errno e = zvcGetData(ctx->ccP, &ctx->hdr, int(n), buf.data());
  if (e != E_OK) return e;
  uint32_t sum = 0;
  for (char c : buf) sum += static_cast<unsigned char>(c);
  zvcSendReplyVa(ctx, nullptr, 4, &sum, -1);
  return E_OK;
}

Errno tidHandler(RpcContext* ctx, char*) {
  int32_t tid = int32_t(syscall(SYS_gettid));
  zvcSendReplyVa(ctx, nullptr, 4, &tid, -1);
  return E_OK;
}

Errno echoHandler(RpcContext* ctx, char* data) {
  zvcSendReplyVa(ctx, nullptr, int(ctx->hdr.msg_len), data, -1);
  return E_OK;
}

// On the receiver thread; fails, so a worker runs it once more and answers.
std::atomic<int32_t> directRuns{0};
Errno directHandler(RpcContext*, char*) {
  directRuns++;
  return E_INVAL;
}

Errno runsHandler(RpcContext* ctx, char*) {
  int32_t n = directRuns;
  zvcSendReplyVa(ctx, nullptr, 4, &n, -1);
  return E_OK;
}

ZvcMsgDesc table3[] = {{laterHandler, "later", 0},    {bigHandler, "big", 0},
                       {neverHandler, "never", 0},    {pullHandler, "pull", 0},
                       {tidHandler, "tid", 0},        {echoHandler, "echo", 0},
                       {directHandler, "direct", 1},  {runsHandler, "runs", 0}};

// The requests waiting in this node's pending table.
int recordsInTable() {
  PendMsgTab* t = thePendMsgTab;
  ThMutexHolder h(&t->tabMutex);
  int n = 0;
  for (unsigned b = 0; b < t->table.nBuckets; b++)
    for (HashObj* o = t->table.buckets[b]; o != nullptr; o = o->next) n++;
  return n;
}

int sendText(uint8_t type, int n, NodeAddr* d, ZvcReply* r, const char* text,
             HiResTime* limit = nullptr) {
  return zvcSendVa(&cc, zvcServiceVersion(0, 1), type, n, d, r, limit, int(strlen(text) + 1),
                   text, -1);
}

void basic() {
  NodeAddr p1 = addrOf((me + 1) % nNodes), p2 = addrOf((me + 2) % nNodes), self = addrOf(me);
  {
    NodeAddr d[3] = {p1, p2, self};
    ZvcReply r[3];
    int rc = sendText(TESTSVC_ECHO, 3, d, r, "hi");
    R("echo3.rc", rc);
    for (int i = 0; i < 3; i++)
      R(("echo3." + std::to_string(i)).c_str(),
        slot(r[i]) + "/" + (r[i].replyP ? r[i].replyP : "-"));
    zvcFreeReplyData(3, r);
  }
  {
    ZvcReply r;
    sendText(TESTSVC_TOUPPER, 1, &p1, &r, "abc");
    R("upper", slot(r) + "/" + (r.replyP ? r.replyP : "-"));
    zvcFreeReplyData(1, &r);
    int rc = sendText(TESTSVC_BAD, 1, &p1, &r, "x");
    R("bad.remote", std::to_string(rc) + "/" + slot(r));
    uint32_t before = 0;
    for (int i = 1; i <= 6; i++) before += nTcpWrite[i];
    rc = sendText(TESTSVC_BAD, 1, &self, &r, "x");
    uint32_t after = 0;
    for (int i = 1; i <= 6; i++) after += nTcpWrite[i];
    R("bad.local", std::to_string(rc) + "/" + slot(r) + "/writes" + std::to_string(after - before));
    NodeAddr none = NODE_NONE;
    rc = sendText(TESTSVC_ECHO, 1, &none, &r, "x");
    R("none", std::to_string(rc) + "/" + slot(r));
  }
  {
    // Unregistered service: locally a lookup failure, remotely an error reply.
    ZvcReply r[2];
    NodeAddr d[2] = {p1, self};
    int rc = zvcSendVa(&cc, zvcServiceVersion(5, 1), 0, 2, d, r, nullptr, -1);
    R("nosvc", std::to_string(rc) + "/" + slot(r[0]) + "/" + slot(r[1]));
    rc = zvcSendVa(&cc, zvcServiceVersion(3, 2), 0, 1, &p1, r, nullptr, -1);
    R("badvers", std::to_string(rc) + "/" + slot(r[0]));
    rc = zvcSendVa(&cc, SV3, 30, 1, &p1, r, nullptr, -1);
    R("notype", std::to_string(rc) + "/" + slot(r[0]));
    rc = zvcSendVa(&cc, SV3, T_DIRECT, 1, &p1, r, nullptr, -1);
    R("direct", std::to_string(rc) + "/" + slot(r[0]));
    zvcSendVa(&cc, SV3, T_RUNS, 1, &p1, r, nullptr, -1);
    int32_t runs = -1;
    if (r[0].replyP) memcpy(&runs, r[0].replyP, 4);
    R("direct.runs", runs);
    zvcFreeReplyData(1, r);
  }
  {
    // Version window: this build is 813.
    ZvcReply r[2];
    NodeAddr d[2] = {p1, self};
    int rc = zvcSendVa(&cc, SV3, T_ECHO, 2, d, r, nullptr, -2, 900, 2, "x", -1);
    R("window.low", std::to_string(rc) + "/" + slot(r[0]) + "/" + slot(r[1]));
    rc = zvcSendVa(&cc, SV3, T_ECHO, 2, d, r, nullptr, -2, 806, -3, 814, 2, "x", -1);
    R("window.ok", std::to_string(rc) + "/" + slot(r[0]) + "/" + slot(r[1]));
    zvcFreeReplyData(2, r);
    rc = zvcResendVa(&cc, SV3, T_ECHO, 2, d, r, 2, "x", -1);
    R("resend.none", rc);
    rc = zvcSendVa(&cc, SV3, T_ECHO, 2, d, r, nullptr, -3, 813, 2, "x", -1);
    rc = zvcResendVa(&cc, SV3, T_ECHO, 2, d, r, 2, "x", -1);
    R("resend.again", std::to_string(rc) + "/" + slot(r[0]) + "/" + slot(r[1]));
    zvcFreeReplyData(2, r);
  }
  {
    ZvcReply r[2];
    NodeAddr d[2] = {p1, self};
    int rc = zvcSendVa(&cc, SV3, T_LATER, 2, d, r, nullptr, 6, "later", -1);
    R("later", std::to_string(rc) + "/" + slot(r[0]) + "/" + slot(r[1]));
    zvcFreeReplyData(2, r);
    HiResTime limit(1u, 0u);
    auto t0 = std::chrono::steady_clock::now();
    rc = zvcSendVa(&cc, SV3, T_NEVER, 2, d, r, &limit, -1);
    long ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - t0).count());
    R("limit", std::to_string(rc) + "/" + slot(r[0]) + "/" + slot(r[1]) + "/" +
                   (ms >= 900 && ms < 5000 ? "timely" : std::to_string(ms)));
  }
  {
    // Preset reply buffers.
    std::vector<char> small(4096), large(8192);
    uint32_t want = 5000;
    ZvcReply r;
    r.replyLen = 4096;
    r.replyP = small.data();
    zvcSendWithReplyBuf(&cc, SV3, T_BIG, 1, &p1, &r, nullptr, 0, 4, &want, -1);
    R("preset.small", slot(r));
    r.replyLen = 8192;
    r.replyP = large.data();
    zvcSendWithReplyBuf(&cc, SV3, T_BIG, 1, &p1, &r, nullptr, 0, 4, &want, -1);
    R("preset.large", slot(r) + "/" + (r.replyP == large.data() && large[4999] == 'b' ? "inbuf" : "moved"));
    r.replyLen = 4096;
    r.replyP = small.data();
    zvcSendWithReplyBuf(&cc, SV3, T_BIG, 1, &self, &r, nullptr, 0, 4, &want, -1);
    R("preset.local", slot(r));
  }
  {
    // Large data pulled by the receiver, remote and local.
    const uint32_t n = 3 * 1024 * 1024 + 7;
    std::vector<char> src(n);
    uint32_t sum = 0;
    for (uint32_t i = 0; i < n; i++) {
      src[i] = char(i * 31 + 7);
      sum += static_cast<unsigned char>(src[i]);
    }
    NodeAddr d[2] = {p1, self};
    ZvcReply r[2];
    int rc = zvcSendWithSrcAddr(&cc, SV3, T_PULL, 2, d, r, src.data(), int(n), 4, &n, -1);
    uint32_t got0 = 0, got1 = 0;
    if (r[0].replyP) memcpy(&got0, r[0].replyP, 4);
    if (r[1].replyP) memcpy(&got1, r[1].replyP, 4);
    R("pull", std::to_string(rc) + "/" + (got0 == sum ? "same" : "diff") + "/" +
                  (got1 == sum ? "same" : "diff"));
    zvcFreeReplyData(2, r);
    // A receiver asking for more than the RPC offered gets nothing of it.
    const uint32_t more = n + 1;
    ZvcReply over;
    zvcSendWithSrcAddr(&cc, SV3, T_PULL, 1, &p1, &over, src.data(), int(n), 4, &more, -1);
    R("pull.past", slot(over));
    zvcFreeReplyData(1, &over);
    testsvc_send(TESTSVC_DATA, const_cast<char*>("pulled text"), &p1);
  }
  {
    // The local handler runs on the sending thread.
    ZvcReply r;
    zvcSendVa(&cc, SV3, T_TID, 1, &self, &r, nullptr, -1);
    int32_t tid = 0;
    if (r.replyP) memcpy(&tid, r.replyP, 4);
    R("inline", tid == int32_t(syscall(SYS_gettid)) ? "same" : "other");
    zvcFreeReplyData(1, &r);
  }
  {
    // Without reply slots the send returns once sent and keeps no record,
    // though neither handler ever answers.
    NodeAddr d[2] = {p1, self};
    const int before = recordsInTable();
    int rc = zvcSendVa(&cc, SV3, T_NEVER, 2, d, nullptr, nullptr, -1);
    R("oneway", std::to_string(rc) + "/" + std::to_string(recordsInTable() - before));
  }
  {
    // No record: every slot fails, and the count says so.
    zvcFailRecordAllocs = 1;
    NodeAddr d[3] = {p1, p2, self};
    ZvcReply r[3];
    int rc = sendText(TESTSVC_ECHO, 3, d, r, "x");
    R("nomem", std::to_string(rc) + "/" + slot(r[0]) + "/" + slot(r[2]));
  }
  char t[] = "abc";
  testsvc_send(TESTSVC_TOUPPER, t, &p1);
  testsvc_send(TESTSVC_BAD, t, &p1);
  testsvc_send(TESTSVC_TOLOWER, const_cast<char*>("MiXeD"), &self);
}

std::atomic<int> cbDone{0};
std::string cbThread;
ZvcReply cbReplies[2];

void failCallback(void*, NodeDirectory*, int n, NodeAddr*, ZvcReply* r) {
  char buf[64];
  Thread* t = Thread::currentThP();
  cbThread = t != nullptr ? ThreadName2String(t->name, buf) : "none";
  std::string s;
  for (int i = 0; i < n; i++) s += slot(r[i]) + ";";
  R("cb.slots", s);
  R("cb.thread", cbThread);
  cbDone = 1;
}

// Node 2 is stopped; its failure is reported once the test says so.
void nodefail() {
  NodeAddr d[2] = {addrOf(1), addrOf(2)};
  {
    ZvcReply r[2];
    int rc = zvcSendVa(&cc, SV3, T_ECHO, 2, d, r, nullptr, 2, "w", -1);
    zvcFreeReplyData(2, r);
    R("warm", rc);
  }
  waitUntil([] { return access("/tmp/rpcpaused", F_OK) == 0; });
  // To the stopped node alone: its failure completes the record, so the
  // callback cannot run where another node's late answer arrives.
  zvcSendWithCallback(&cc, SV3, T_ECHO, 1, &d[1], cbReplies, failCallback, nullptr, 2, "x", -1);
  int rc = -1;
  ZvcReply w[2];
  std::thread waiter([&] { rc = zvcSendVa(&cc, SV3, T_ECHO, 2, d, w, nullptr, 2, "y", -1); });
  R("sent", 1);
  waitUntil([] { return access("/tmp/rpcfail", F_OK) == 0; });
  zvcNodeFailed(&cc, addrOf(2));
  waiter.join();
  R("wait.rc", std::to_string(rc) + "/" + slot(w[0]) + "/" + slot(w[1]));
  zvcFreeReplyData(2, w);
  eventuallyEvery(10ms, [] { return cbDone.load() != 0; }, 5000ms);
  R("cb.done", cbDone.load());
}

void perf() {
  NodeAddr p1 = addrOf((me + 1) % nNodes);
  MeasureZVCPerf(4, 2000, 0, &cc, &p1, 0);
  MeasureZVCPerf(2, 200, 65536, &cc, nullptr, nNodes - 1);
  MeasureZVCPerf(1, 1, ZVCPERF_MAX_DATA + 1, &cc, &p1, 0);
}

// Every other node, from several threads, a bounded number of times.
void storm(int threads, int perThread) {
  std::vector<NodeAddr> d;
  for (int i = 0; i < nNodes; i++)
    if (i != me) d.push_back(addrOf(i));
  std::atomic<long> total{0}, ok{0}, failed{0}, other{0};
  std::atomic<bool> begun{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; t++)
    ts.emplace_back([&, t] {
      std::vector<ZvcReply> r(d.size());
      char text[32];
      for (int i = 0; i < perThread; i++) {
        snprintf(text, sizeof text, "%d.%d.%d", me, t, i);
        HiResTime limit(30u, 0u);
        zvcSendVa(&cc, SV3, T_ECHO, int(d.size()), d.data(), r.data(), &limit,
                  int(strlen(text) + 1), text, -1);
        for (auto& s : r) {
          total++;
          if (s.status == zvc_success && s.replyP != nullptr && strcmp(s.replyP, text) == 0) {
            // The storm is under way once a reply is in.
            if (ok++ == 0 && !begun.exchange(true)) R("stormbegun", 1L);
          } else if (s.status == zvc_node_failed)
            failed++;
          else
            other++;
        }
        zvcFreeReplyData(int(r.size()), r.data());
      }
    });
  for (auto& t : ts) t.join();
  R("storm", std::to_string(total) + "/" + std::to_string(ok) + "/" + std::to_string(failed) +
                 "/" + std::to_string(other));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // The test senders print as a console command does; here to the log.
  setThreadDumpStream(stdout);
  me = atoi(argv[1]);
  const std::string scenario = argv[2];
  nNodes = argc - 3;

  setUpTestNode(cc, me, nNodes, argv + 3, 16, 64);
  cc.listAsLocal();
  cc.brokeP = [](TestDirectory* c, NodeAddr a) {
    if (NodeInfo* ni = c->addr2NodeInfo(a)) ni->status = NodeFailed;
    std::thread([c, a] { zvcNodeFailed(c, a); }).detach();
  };
  if (zvcInitialize() != E_OK || zvcRegisterService(3, 1, 8, table3) != E_OK) return 3;
  llc_my_addr = inet_addr(argv[3 + me]);
  if (llc_complete_init() != E_OK) return 4;
  theReceiver->receiverThreadWait();
  printf("serving\n");
  if (scenario == "serve") {
    for (;;) pause();
  }
  waitUntil([] { return access("/tmp/rpcgo", F_OK) == 0; });
  if (scenario == "basic") basic();
  if (scenario == "nodefail") nodefail();
  if (scenario == "perf") perf();
  if (scenario == "storm") storm(8, 100);
  if (scenario == "longstorm") storm(8, 400);
  printf("done\n");
  for (;;) pause();
}
