#pragma once
// One in-process transport as "this node" (127.0.0.100) and test peers
// written here that play the other nodes over loopback: they speak the
// handshake by hand, in either byte order, and send bad frames on purpose.

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestDirectory.h"
#include "tests/support/TestPort.h"
#include "classes/zvcomm/ConnMsg.h"
#include "classes/zvcomm/LlcAddrs.h"
#include "classes/zvcomm/RcvPool.h"
#include "classes/zvcomm/RpcContext.h"
#include "classes/zvcomm/ServiceRegister.h"
#include "classes/zvcomm/TcpConn.h"
#include "classes/zvcomm/TcpConnReceiver.h"
#include "classes/zvcomm/ZvcRpc.h"
#include "tasking/config/ConfigKeys.h"
#include "tests/support/SyncFixture.h"
#include "tasking/threads/Thread.h"
#include "tests/support/Eventually.h"

extern Errno (*zvcReplyHookP)(RpcContext* ctx, char* data);

namespace zvctest {

using namespace std::chrono_literals;

constexpr uint16_t kService = 3;
enum : uint8_t { kEcho = 0, kDirect = 1, kBeforeJoin = 2, kFailedOk = 3, kPlain = 4 };

inline IpAddr ip(const char* text) { return IpAddr(inet_addr(text)); }
inline const char* kMyIp = "127.0.0.100";

// What the hooks saw.
struct Seen {
  std::mutex m;
  std::map<uint32_t, int> broke;  // node -> ConnectionBroke calls
  std::vector<Errno> fatal;       // fatal stops asked for
  std::vector<ZvcMsgHeader> handled;
  std::vector<std::string> data;
  std::vector<bool> onReceiver;  // handler ran on the receiver thread
  std::atomic<int> directCalls{0};
  int brokeCount(NodeAddr a) {
    std::lock_guard<std::mutex> g(m);
    return broke[a];
  }
  int handledCount() {
    std::lock_guard<std::mutex> g(m);
    return int(handled.size());
  }
};
// Never destroyed: the transport's threads outlive the test program's exit.
inline Seen& seen = *new Seen;
inline TestDirectory* cc = nullptr;
inline int port = 0;
inline int nextNode = 2;

inline void record(RpcContext* ctx, char* data) {
  std::lock_guard<std::mutex> g(seen.m);
  seen.handled.push_back(ctx->hdr);
  seen.data.push_back(data != nullptr ? std::string(data, ctx->hdr.msg_len) : std::string());
  Thread* t = Thread::currentThP();
  seen.onReceiver.push_back(t != nullptr && t == theReceiver->rcvThread);
}

// Answers with a reply of the same id and data.
inline Errno echoHandler(RpcContext* ctx, char* data) {
  record(ctx, data);
  ZvcMsgHeader h = ctx->hdr;
  h.msg_type = MSGT_REPLY;
  h.group_seq = 0;
  iovec v[2] = {{&h, sizeof h}, {data, ctx->hdr.msg_len}};
  return llc_send_msg(ctx->ccP, ctx->hdr.sender_addr, v, data != nullptr ? 2 : 1, 0, 99999,
                      nullptr);
}

// Refuses the receiver thread once, so that the worker runs it again.
inline Errno directHandler(RpcContext* ctx, char* data) {
  if (seen.directCalls++ % 2 == 0) return 1;
  record(ctx, data);
  return E_OK;
}

inline Errno recordHandler(RpcContext* ctx, char* data) {
  record(ctx, data);
  return E_OK;
}

inline ZvcMsgDesc serviceTable[5] = {
    {echoHandler, "echo", 0},
    {directHandler, "direct", ZVC_FLAG_DIRECT},
    {recordHandler, "beforeJoin", ZVC_FLAG_BEFORE_JOIN},
    {recordHandler, "failedOk", ZVC_FLAG_FAILED_OK},
    {recordHandler, "plain", 0},
};

// Brings up the transport once per test program; poll selects poll mode.
inline void startTransport(bool poll) {
  // List heads that outlive exit: threads that end unlink their mutexes.
  if (BaseMutexClass::listHeadsP == nullptr) {
    BaseMutexClass::listHeadsP = new StaticThMutex[2];
    BaseMutexClass::initMutexLists();
  }
  synctest::syncTestSetUp();
  char top;
  Thread::registerStack(&top, ThreadStackSize, TH.mainP);
  Thread::changeThreadPoolSize(ThPoolDaemonStartup, 16);
  StartTimeoutWatcherThread();
  srandom(unsigned(getpid()));

  cfgValues.clusterType = CLUSTER_LC;
  cfgValues.zvcWorkerPool = 4;
  cfgValues.listenOnAllInterfaces = 0;
  port = reserveTestPort();
  cfgValues.zvcTcpPort = port;
  socketMethod = poll ? 2 : 0;

  cc = new TestDirectory;
  cc->clusterIndex = 0;
  cc->clusterId = 0xC1;
  snprintf(cc->clusterName, sizeof cc->clusterName, "testcl");
  cc->setGid(1, 2);
  cc->leaseDuration = 1;
  cc->listAsLocal();
  cc->addNode(1, ip(kMyIp), "self");
  myNodeAddr = 1;

  cc->brokeP = [](TestDirectory*, NodeAddr a) {
    std::lock_guard<std::mutex> g(seen.m);
    seen.broke[a]++;
  };
  llcFatalStopP = [](Errno rc, const char*) {
    std::lock_guard<std::mutex> g(seen.m);
    seen.fatal.push_back(rc);
  };
  ASSERT_EQ(zvcRegisterService(kService, 1, 5, serviceTable), E_OK);
  ASSERT_EQ(llc_initialize(), E_OK);
  llc_my_addr = ip(kMyIp);
  ASSERT_EQ(llc_complete_init(), E_OK);
  theReceiver->receiverThreadWait();
}

// A node of the cluster at the address, up.
inline NodeAddr addNode(const char* addr, NodeStatus st = NodeUp) {
  NodeAddr a = nextNode++;
  NodeInfo* ni = cc->addNode(a, ip(addr), nullptr);
  ni->status = st;
  ni->tcpPort = port;
  return a;
}

inline int tcpSocket() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  return s;
}

inline sockaddr_in sockAddr(const char* addr, int p) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(p));
  a.sin_addr.s_addr = inet_addr(addr);
  return a;
}

// Reads exactly n bytes within the limit; false on EOF or time-out.
inline bool readFull(int fd, void* buf, size_t n, int ms = 5000) {
  size_t got = 0;
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    ssize_t r = ::recv(fd, static_cast<char*>(buf) + got, n - got, 0);
    if (r <= 0) return false;
    got += size_t(r);
  }
  return true;
}

inline bool writeAll(int fd, const void* buf, size_t n) {
  return ::send(fd, buf, n, MSG_NOSIGNAL) == ssize_t(n);
}

// True when the peer closed (EOF or reset) within the limit; a negative
// limit waits as long as it takes.
inline bool closedByPeer(int fd, int ms = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (ms < 0 || std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      char b[256];
      ssize_t r = ::recv(fd, b, sizeof b, 0);
      if (r <= 0) return true;
    }
  }
  return false;
}

// Nothing arrives within ms.
inline bool silent(int fd, int ms = 200) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 0;
}

// A test peer that listens at its address on the cluster's port.
class Listener {
 public:
  explicit Listener(const char* addr) {
    fd = tcpSocket();
    sockaddr_in a = sockAddr(addr, port);
    ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 8) == 0;
  }
  ~Listener() { close(fd); }
  int accept(int ms = 5000) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return -1;
    return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  }
  int fd;
  bool ok;
};

// A socket to this node, leaving from the given address.
inline int dialFrom(const char* from) {
  int s = tcpSocket();
  sockaddr_in la = sockAddr(from, 0);
  sockaddr_in ra = sockAddr(kMyIp, port);
  if (bind(s, reinterpret_cast<sockaddr*>(&la), sizeof la) != 0 ||
      connect(s, reinterpret_cast<sockaddr*>(&ra), sizeof ra) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// The request a peer at addr sends to this node.
inline ConnRequest peerRequest(const char* addr) {
  ConnRequest r;
  r.from_addr = ip(addr);
  r.to_addr = ip(kMyIp);
  r.format = ZVC_FORMAT_BASE;
  r.clusterId = 0xC1;
  r.gid[0] = 1;
  r.gid[1] = 2;
  r.incarnation = 4242;
  return r;
}

// Reads this node's request on an accepted socket.
inline bool readRequest(int fd, ConnRequest* out) {
  uint8_t buf[116];
  if (!readFull(fd, buf, sizeof buf)) return false;
  return decodeConnRequest(buf, sizeof buf, out) == E_OK;
}

inline bool sendReply(int fd, int32_t status, uint32_t format = ZVC_FORMAT_BASE,
                      uint32_t incarnation = 777) {
  ConnReply r;
  r.status = status;
  r.format = format;
  r.incarnation = incarnation;
  r.clusterId = 0xC1;
  uint8_t out[108];
  int n = encodeConnReply(r, out);
  return writeAll(fd, out, size_t(n));
}

inline ZvcMsgHeader msgHeader(uint8_t type, uint32_t len, uint32_t id = 1) {
  ZvcMsgHeader h{};
  h.magic = ZVCOMM_MAGIC;
  h.service = kService;
  h.version = 1;
  h.sender_addr = 1;
  h.msg_id = id;
  h.msg_type = type;
  h.msg_len = len;
  return h;
}

// Sends one message from this node; the result of llc_send_msg.
inline Errno sendMsg(NodeAddr to, uint8_t type, const std::string& data, int minV = 0,
                     int maxV = 99999, uint32_t id = 1, unsigned limitSeconds = 5) {
  ZvcMsgHeader h = msgHeader(type, uint32_t(data.size()), id);
  iovec v[2] = {{&h, sizeof h}, {const_cast<char*>(data.data()), data.size()}};
  HiResTime limit(limitSeconds, 0u);
  return llc_send_msg(cc, to, v, data.empty() ? 1 : 2, minV, maxV, &limit);
}

// The connection's state, read under its mutex.
inline int connState(NodeAddr a) {
  TcpConn* c;
  if (theConnTab->acquireConn(cc, &a, false, &c) != E_OK) return -1;
  int s = c->connstatus;
  c->connMutex.release();
  return s;
}

// Messages the connection passed on since it was made.
inline uint32_t connReceived(NodeAddr a) {
  TcpConn* c;
  if (theConnTab->acquireConn(cc, &a, false, &c) != E_OK) return 0;
  uint32_t n = c->nRecvd;
  c->connMutex.release();
  return n;
}

inline size_t fatalCount() {
  std::lock_guard<std::mutex> g(seen.m);
  return seen.fatal.size();
}

// Descriptors this process has open.
inline int openDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') n++;
    closedir(d);
  }
  return n - 1;  // the directory's own
}

// A test peer that listens at its address and treats every connection it
// accepts with the given behaviour, on a thread of its own.
class ScriptedPeer {
 public:
  ScriptedPeer(const char* addr, std::function<void(int)> behaviour)
      : listener_(addr), behaviour_(std::move(behaviour)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        int s = listener_.accept(20);
        if (s < 0) continue;
        behaviour_(s);
        accepted++;
        close(s);
      }
    });
  }
  ~ScriptedPeer() {
    stop_ = true;
    thread_.join();
  }
  bool ok() const { return listener_.ok; }
  std::atomic<int> accepted{0};
  std::atomic<bool> release{false};  // ends a behaviour that holds its socket

 private:
  Listener listener_;
  std::function<void(int)> behaviour_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A node whose connection this node accepted from a test peer: the peer's
// socket, handshake done.
inline int acceptedPeer(const char* addr, NodeAddr* node, uint32_t format = ZVC_FORMAT_BASE) {
  *node = addNode(addr);
  int s = dialFrom(addr);
  if (s < 0) return -1;
  ConnRequest r = peerRequest(addr);
  r.format = format;
  uint8_t out[512];
  int n = encodeConnRequest(r, out);
  uint8_t reply[108];
  if (!writeAll(s, out, size_t(n)) || !readFull(s, reply, sizeof reply) ||
      getBE32(reply + 4) != 0) {
    close(s);
    return -1;
  }
  return s;
}

}  // namespace zvctest
