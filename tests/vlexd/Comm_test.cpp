// The daemon's node communication against a real vlexkernel: the port it
// listens on, what a peer hears from a node that has no node list, and
// peers that misbehave, which must neither stop the daemon nor leave
// descriptors behind in it; and a daemon whose cluster authenticates, whose
// peers must pass TLS before their connection carries a message.

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <chrono>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cfgmgr/cmds/CmdRun.h"
#include "tests/support/Eventually.h"
#include "classes/zvcomm/ConnMsg.h"
#include "classes/zvcomm/ZvcMsgHeader.h"
#include "tests/support/TestKeys.h"
#include "vlexd/VlexdNode.h"

namespace {

using namespace std::chrono_literals;

// A loopback address outside the daemon's node list (a peer in the
// authenticating daemon's list).
constexpr uint32_t PeerAddr = 0x7F000002u;

int descriptorsOf(pid_t pid) {
  int n = 0;
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') n++;
    closedir(d);
  }
  return n;
}

// Waits for n bytes or the peer's close; false on the close.
bool readFull(int fd, void* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, static_cast<char*>(buf) + got, n - got, 0);
    if (r <= 0) return false;
    got += size_t(r);
  }
  return true;
}

// True once the daemon closed the socket.
bool closedByDaemon(int fd) {
  char b[256];
  for (;;) {
    ssize_t r = ::recv(fd, b, sizeof b, 0);
    if (r <= 0) return true;
  }
}

class VlexdComm : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(node.startKernel());
    port = VlexdNode::freePort();
    // The daemon's own node is the only one in the list; the peers below
    // speak from an address outside it.
    node.defineLoopbackNodeList();
    VlexdNode::writeFile(node.etc("vlex.cfg"),
                         "clusterType lc\nclusterName somecluster\nclusterId 193\nzvcTcpPort " +
                             std::to_string(port) + "\n",
                         0644);
    node.startDaemon();
    ASSERT_TRUE(node.waitForLog("vlexd ready\n", ProcessStartMs)) << node.log();
  }
  void TearDown() override {
    // Nothing a peer did stopped it: it still closes in order.
    ASSERT_EQ(node.signal(0), 0) << node.log();
    node.signal(SIGTERM);
    EXPECT_EQ(node.waitDaemon(ProcessStartMs), 0) << node.log();
  }

  int dial(uint32_t fromAddr = PeerAddr) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(fromAddr);
    bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(s);
      return -1;
    }
    return s;
  }

  // The status of the daemon's reply to the request (sent from fromAddr,
  // with extra bytes after it in the same write), -1 without one.
  int statusFor(const ConnRequest& r, uint32_t fromAddr = PeerAddr, size_t extra = 0) {
    int s = dial(fromAddr);
    if (s < 0) return -1;
    uint8_t out[512];
    int n = encodeConnRequest(r, out);
    memset(out + n, 0x16, extra);
    n += int(extra);
    uint8_t head[CONN_REPLY_HDR_SIZE];
    int status = -1;
    if (send(s, out, size_t(n), MSG_NOSIGNAL) == n && readFull(s, head, sizeof head))
      status = int(getBE32(head + 4));
    EXPECT_TRUE(closedByDaemon(s));
    close(s);
    return status;
  }

  static ConnRequest request() {
    ConnRequest r;
    r.from_addr = IpAddr(htonl(PeerAddr));
    r.to_addr = IpAddr(htonl(INADDR_LOOPBACK));
    r.format = ZVC_FORMAT_BASE;
    r.clusterId = 0xC1;
    r.incarnation = 4242;
    return r;
  }

  VlexdNode node;
  int port = 0;
};

TEST_F(VlexdComm, ANodeOutsideTheNodeListIsRefusedAndStrangersAreToldWhy) {
  ConnRequest byId = request();
  EXPECT_EQ(statusFor(byId), CONN_NOT_IN_LIST);
  // Without this cluster's id a node counts as another cluster's, and this
  // node does not allow remote connections: by name alone, or flagged
  // remote with another cluster's id.
  ConnRequest byName = request();
  byName.clusterId = 0;
  byName.hasName = true;
  snprintf(byName.clusterName, sizeof byName.clusterName, "somecluster");
  ConnRequest remote = request();
  remote.flags = CONN_FLAG_REMOTE;
  remote.clusterId = 0xD1;
  for (const ConnRequest& r : {byName, remote}) EXPECT_EQ(statusFor(r), CONN_NOT_ALLOWED);
  EXPECT_TRUE(node.waitForLog(
      "Kill accepted connection from 127.0.0.2 because remote connections are not allowed",
      ProcessStartMs))
      << node.log();
  int s = dial();
  ASSERT_GE(s, 0);
  const char junk[] = "GET / HTTP/1.0\r\n\r\nxxxxxxxxxxxx";
  ASSERT_EQ(send(s, junk, sizeof junk, MSG_NOSIGNAL), ssize_t(sizeof junk));
  uint8_t head[CONN_REPLY_HDR_SIZE];
  ASSERT_TRUE(readFull(s, head, sizeof head));
  EXPECT_EQ(getBE32(head + 4), uint32_t(CONN_BAD_REQUEST));
  close(s);
  EXPECT_TRUE(node.waitForLog("Kill accepted connection from 127.0.0.2, err 74", ProcessStartMs))
      << node.log();
}

TEST_F(VlexdComm, MisbehavingPeersLeaveNoDescriptorsInTheDaemon) {
  const pid_t pid = node.daemon();
  ASSERT_EQ(statusFor(request()), CONN_NOT_IN_LIST);
  const int base = descriptorsOf(pid);
  // Half a request, then gone; and a reset in the middle of one.
  for (int i = 0; i < 20; i++) {
    int s = dial();
    ASSERT_GE(s, 0);
    uint8_t out[512];
    encodeConnRequest(request(), out);
    ASSERT_EQ(send(s, out, 40, MSG_NOSIGNAL), 40);
    if (i % 2 == 1) {
      ::linger l{1, 0};
      setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    close(s);
  }
  // Strangers that never speak: only so many wait at once, the oldest go.
  std::vector<int> silent;
  for (int i = 0; i < 100; i++) {
    silent.push_back(dial());
    ASSERT_GE(silent.back(), 0);
  }
  for (int i = 0; i < 100 - 64; i++) EXPECT_TRUE(closedByDaemon(silent[size_t(i)])) << i;
  EXPECT_EQ(statusFor(request()), CONN_NOT_IN_LIST);
  EXPECT_LE(descriptorsOf(pid), base + 64 + 1);
  for (int s : silent) close(s);
  EXPECT_TRUE(eventually([&] { return descriptorsOf(pid) == base; }, 60000ms))
      << descriptorsOf(pid) << " open, " << base << " before";
  EXPECT_EQ(statusFor(request()), CONN_NOT_IN_LIST);
}

// "zvctl rereadnodelist" reads the node list as the daemon's start does,
// without asking the script to refresh it.
TEST_F(VlexdComm, ZvctlRereadsTheNodeListWithoutRefresh) {
  const std::string script = node.bin("qecommon");
  const std::string calls = node.root() + "/qecommon.calls";
  ASSERT_EQ(rename(script.c_str(), (script + ".real").c_str()), 0);
  VlexdNode::writeFile(script,
                       "#!/bin/sh\nprintf '%s\\n' \"$*\" >>" + calls + "\nexec " + script +
                           ".real \"$@\"\n",
                       0755);
  ProgramOptions o;
  o.ipcOf = node.daemon();
  const ProgramRun r = runProgram(thinProgram("zvctl"), {"rereadnodelist"}, node.root(), o);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string seen = readFile(calls);
  EXPECT_NE(seen.find("getNodeList norefresh\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("getNodeList\n"), std::string::npos) << seen;
}

// A node outside the list makes the daemon read the list again, in case it
// is new. A stranger that keeps connecting from its own address makes it
// read the list once per interval, not once per request, and a list read
// for it that no longer holds this node changes nothing and stops nothing.
TEST_F(VlexdComm, AStrangerNeitherRereadsTheNodeListAtWillNorStopsTheDaemon) {
  const std::string script = node.bin("qecommon");
  const std::string calls = node.root() + "/qecommon.calls";
  ASSERT_EQ(rename(script.c_str(), (script + ".real").c_str()), 0);
  VlexdNode::writeFile(script,
                       "#!/bin/sh\nprintf '%s\\n' \"$*\" >>" + calls +
                           "\nif [ \"$*\" = getNodeList ]; then\n"
                           "  echo '2 127.0.0.2 peer quorum'; exit 0\nfi\nexec " +
                           script + ".real \"$@\"\n",
                       0755);
  const auto start = std::chrono::steady_clock::now();
  constexpr int Requests = 20;
  for (int i = 0; i < Requests; i++) EXPECT_EQ(statusFor(request()), CONN_NOT_IN_LIST) << i;
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  EXPECT_TRUE(node.waitForLog("Node list read for a connecting node does not hold this node.",
                              ProcessStartMs))
      << node.log();
  std::istringstream in(readFile(calls));
  int rereads = 0;
  for (std::string line; std::getline(in, line);)
    if (line == "getNodeList") rereads++;
  EXPECT_GE(rereads, 1);
  EXPECT_LE(rereads, 1 + seconds / 10) << "in " << seconds << " s";
  // The list it had still serves: the daemon answers its commands.
  ProgramOptions o;
  o.ipcOf = node.daemon();
  const ProgramRun r = runProgram(thinProgram("zvctl"), {"rereadnodelist"}, node.root(), o);
  EXPECT_EQ(r.status, 0) << r.err << node.log();
}

// Its cluster authenticates every connection; the peer at PeerAddr is the
// list's second node.
class VlexdCommAuth : public VlexdComm {
 protected:
  void SetUp() override { startAuthenticating("127.0.0.2", "", {}); }
  // The daemon of a two-node list whose second node is at peer.
  void startAuthenticating(const std::string& peer, const std::string& moreConfig,
                           const std::map<std::string, std::string>& env) {
    ASSERT_TRUE(node.startKernel());
    port = VlexdNode::freePort();
    const std::string ssl = node.root() + "/var/vlex/ssl";
    ASSERT_EQ(makeDirs(ssl), E_OK);
    ASSERT_TRUE(makeTestKey(ssl, "id_rsa"));
    VlexdNode::writeFile(ssl + "/authorized_keys", readFile(ssl + "/id_rsa.pub"), 0644);
    node.defineLoopbackNodeList();
    VlexdNode::writeFile(node.etc("nodes"),
                         "1 127.0.0.1 localhost quorum\n2 " + peer + " peer quorum\n", 0644);
    VlexdNode::writeFile(node.etc("vlex.cfg"),
                         "clusterType lc\nclusterName somecluster\nclusterId 193\n"
                         "cipherList AUTHONLY\nzvcTcpPort " +
                             std::to_string(port) + "\n" + moreConfig,
                         0644);
    if (beforeStart) beforeStart();
    node.startDaemon({}, env);
    // It listens before its peer is there to form the group with.
    ASSERT_TRUE(node.waitForLog("OpenSSL library loaded", ProcessStartMs)) << node.log();
    ASSERT_TRUE(node.waitForLog("Connecting to " + peer, ProcessStartMs)) << node.log();
  }
  std::function<void()> beforeStart;

  // The count of nodes and, of each record, its numbers, name, address and
  // designations, as "dump cfgmgr" shows them.
  std::string records() {
    ProgramOptions o;
    o.ipcOf = node.daemon();
    const ProgramRun r = runProgram(std::string(ORVO_BUILD_DIR) + "/cfgmgr/vlexadm/vlexadm",
                                    {"dump", "cfgmgr"}, node.root(), o);
    std::istringstream in(r.out);
    std::string line, kept;
    while (std::getline(in, line)) {
      if (line.rfind("No of nodes:", 0) == 0) kept += line + "\n";
      std::istringstream f(line);
      std::string number, naddr, name, ip, flags;
      if (f >> number >> naddr >> name >> ip >> flags && ip.rfind("127.", 0) == 0)
        kept += number + " " + naddr + " " + name + " " + ip + " " + flags + "\n";
    }
    return kept;
  }
  // Sends the request; the reply's status, -1 without one.
  int handshake(int s, uint32_t flags) {
    ConnRequest r = request();
    r.flags = flags;
    uint8_t out[512];
    const int n = encodeConnRequest(r, out);
    uint8_t head[CONN_REPLY_HDR_SIZE];
    if (send(s, out, size_t(n), MSG_NOSIGNAL) != n || !readFull(s, head, sizeof head)) return -1;
    const uint32_t extLen = getBE32(head + 12);
    uint8_t rest[256];
    if (extLen > 0 && (extLen > sizeof rest || !readFull(s, rest, extLen))) return -1;
    if (getBE32(head + 4) == uint32_t(CONN_OK) && !readFull(s, rest, 16)) return -1;
    return int(getBE32(head + 4));
  }
  // A connection of the peer's, and the status of its request. The daemon
  // keeps dialling the peer: while its own attempt runs, it answers that
  // the connections cross and that its own wins, and the peer dials again,
  // as a node does. *sock is open, or -1 when the dial failed.
  int dialAndHandshake(uint32_t flags, int* sock) {
    for (;;) {
      *sock = dial();
      if (*sock < 0) return -1;
      const int status = handshake(*sock, flags);
      if (status != CONN_CROSSING) return status;
      close(*sock);
      std::this_thread::sleep_for(10ms);
    }
  }
};

TEST_F(VlexdCommAuth, APeerMustAuthenticateBeforeItsConnectionCarriesAMessage) {
  int s = -1;
  EXPECT_EQ(dialAndHandshake(0, &s), CONN_SEC_REQUIRED);
  ASSERT_GE(s, 0);
  close(s);
  EXPECT_TRUE(node.waitForLog("because security is required", ProcessStartMs)) << node.log();

  // Accepted with the offer to authenticate, then a plain message where the
  // TLS handshake belongs: the daemon cuts the connection.
  ASSERT_EQ(dialAndHandshake(CONN_FLAG_AUTH, &s), CONN_OK) << node.log();
  ZvcMsgHeader h{};
  h.magic = ZVCOMM_MAGIC;
  h.service = 1;
  h.version = 1;
  h.msg_id = 7;
  h.msg_type = 0;  // a ping of the cluster service, which would be answered
  ASSERT_EQ(send(s, &h, sizeof h, MSG_NOSIGNAL), ssize_t(sizeof h));
  char b[256];
  ssize_t r;
  while ((r = recv(s, b, sizeof b, 0)) > 0) {
    // Only the daemon's TLS alert may come back, never a reply message.
    EXPECT_NE(r, ssize_t(sizeof h)) << "a reply of the size of a message header";
  }
  close(s);
  EXPECT_TRUE(node.waitForLog("Connection from 127.0.0.2 peer refused, authentication failed",
                              ProcessStartMs))
      << node.log();
}


TEST_F(VlexdCommAuth, APeerThatNeverAuthenticatesLosesItsConnectionAfterTheWait) {
  int s = -1;
  ASSERT_EQ(dialAndHandshake(CONN_FLAG_AUTH, &s), CONN_OK) << node.log();
  // Silent from here on: the handshake handler's wait for authentication
  // ends the connection.
  EXPECT_TRUE(closedByDaemon(s));
  close(s);
  // The daemon serves the next peer as before.
  EXPECT_EQ(dialAndHandshake(0, &s), CONN_SEC_REQUIRED);
  ASSERT_GE(s, 0);
  close(s);
}

// A stranger on the same network that knows the cluster's name and id but
// no key: connect requests with every flag that claim the listed peer's
// address or an unknown one, bytes sent before TLS, and a flood of claimed
// addresses. None is accepted, and the daemon's node records and its
// service of the real peer stay as they were.
TEST_F(VlexdCommAuth, AStrangerLeavesEveryRecordLinkAndWorkerAsItWas) {
  constexpr uint32_t Stranger = 0x7F000003u;
  const std::string before = records();
  ASSERT_NE(before.find("127.0.0.2"), std::string::npos) << before;

  const uint32_t claims[] = {PeerAddr, 0x7F000009u};
  for (uint32_t claim : claims) {
    for (uint32_t flags = 0; flags < 8; flags++) {
      for (size_t extra : {size_t(0), size_t(64)}) {
        SCOPED_TRACE(std::to_string(claim) + " flags " + std::to_string(flags) + " extra " +
                     std::to_string(extra));
        ConnRequest r = request();
        r.from_addr = IpAddr(htonl(claim));
        r.flags = flags;
        EXPECT_NE(statusFor(r, Stranger, extra), CONN_OK);
      }
    }
  }
  // Bytes sent with the listed peer's own request, where TLS belongs.
  EXPECT_NE(statusFor(request(), PeerAddr, 64), CONN_OK);
  // With the flag for TLS the request itself may be taken, the key being
  // proven in TLS next: the bytes that are no TLS end the connection there
  // (statusFor sees the daemon close it), and no record changes.
  ConnRequest authed = request();
  authed.flags = CONN_FLAG_AUTH;
  (void)statusFor(authed, PeerAddr, 64);
  // A flood of claimed addresses.
  for (uint32_t i = 0; i < 300; i++) {
    ConnRequest r = request();
    r.from_addr = IpAddr(htonl(0x7F010000u + i));
    r.flags = CONN_FLAG_REMOTE | CONN_FLAG_AUTH;
    EXPECT_NE(statusFor(r, Stranger), CONN_OK) << i;
  }
  EXPECT_EQ(records(), before);
  // The peer is served as before.
  int s = -1;
  EXPECT_EQ(dialAndHandshake(0, &s), CONN_SEC_REQUIRED);
  ASSERT_GE(s, 0);
  close(s);
}

// The peer is at the lower address: when both connect at once, the
// daemon's attempt gives way (status 4) and its handler takes the peer's
// connection instead. The handler marks the connection connected before
// the peer has authenticated and pauses there (a test hook), past the
// daemon's connect time limit; the peer never starts TLS. Nothing the
// daemon sends may reach it: the connection goes once the handler's wait
// for the authentication ends.
class VlexdCommCrossing : public VlexdCommAuth {
 protected:
  static constexpr uint32_t LowPeer = 0x7F000000u;  // 127.0.0.0, below the daemon's

  void SetUp() override {
    beforeStart = [this] {
      // Where the daemon dials its peer, there before it starts.
      listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int on = 1;
      setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(uint16_t(port));
      a.sin_addr.s_addr = htonl(LowPeer);
      ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
      ASSERT_EQ(listen(listener, 16), 0);
    };
    // The daemon listens on its own address only, the peer on its own.
    startAuthenticating("127.0.0.0", "listenOnAllInterfaces no\n",
                        {{"ORVO_TEST_CONNECT_TIMEOUT", "5"}, {"ORVO_TEST_ACCEPT_HOLD", "8"}});
  }
  void TearDown() override {
    if (listener >= 0) close(listener);
    VlexdCommAuth::TearDown();
  }
  int listener = -1;
};

TEST_F(VlexdCommCrossing, TheSideThatGaveWaySendsNothingBeforeThePeerAuthenticates) {
  // The daemon's attempt: its request, which the peer answers last.
  const int theirs = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(theirs, 0);
  uint8_t req[CONN_REQ_FIXED_SIZE + CONN_NODE_REC_SIZE + CONN_VERSION_REC_SIZE];
  ASSERT_TRUE(readFull(theirs, req, sizeof req));
  // The peer's own connection, offering to authenticate, while the
  // daemon's attempt waits for its reply.
  const int ours = dial(LowPeer);
  ASSERT_GE(ours, 0);
  ConnRequest r = request();
  r.from_addr = IpAddr(htonl(LowPeer));
  r.flags = CONN_FLAG_AUTH;
  uint8_t out[CONN_REQ_MAX_SIZE];
  const int n = encodeConnRequest(r, out);
  ASSERT_EQ(send(ours, out, size_t(n), MSG_NOSIGNAL), n);
  ConnReply crossing;
  crossing.status = CONN_CROSSING;
  uint8_t reply[CONN_REPLY_MAX_SIZE];
  const int m = encodeConnReply(crossing, reply);
  ASSERT_EQ(send(theirs, reply, size_t(m), MSG_NOSIGNAL), m);
  // The daemon takes the peer's connection.
  uint8_t got[CONN_REPLY_MAX_SIZE];
  ASSERT_TRUE(readFull(ours, got, sizeof got)) << node.log();
  EXPECT_EQ(getBE32(got + 4), uint32_t(CONN_OK));
  // Silent from here on: until the daemon drops the connection, no byte
  // of its arrives.
  char b[256];
  size_t after = 0;
  for (ssize_t k; (k = recv(ours, b, sizeof b, 0)) > 0;) after += size_t(k);
  EXPECT_EQ(after, 0u) << node.log();
  close(ours);
  close(theirs);
}

// The cluster takes nodes of other clusters. A stranger that speaks from
// addresses of its own, each one's connect request offering to
// authenticate as a node of another cluster would, and that never starts
// TLS: only so many of its requests wait for their authentication at once,
// the listed peer is served meanwhile, and when the waits end no record of
// the stranger is left.
class VlexdCommRemote : public VlexdCommAuth {
 protected:
  void SetUp() override {
    // The waits last long enough for every stranger to be there at once.
    startAuthenticating("127.0.0.2", "allowRemoteConnections yes\nzvcWorkerPool 10\n",
                        {{"ORVO_TEST_CONNECT_TIMEOUT", "20"}});
  }
};

TEST_F(VlexdCommRemote, StrangersThatNeverAuthenticateHoldFewWorkersAndLeaveNoRecord) {
  const std::string before = records();
  ASSERT_NE(before.find("127.0.0.2"), std::string::npos) << before;
  constexpr int Strangers = 10;
  std::vector<int> socks;
  int accepted = 0;
  for (int i = 0; i < Strangers; i++) {
    const uint32_t own = 0x7F000003u + uint32_t(i);
    const int s = dial(own);
    ASSERT_GE(s, 0);
    ConnRequest r = request();
    r.from_addr = IpAddr(htonl(own));
    r.flags = CONN_FLAG_REMOTE | CONN_FLAG_AUTH;
    uint8_t out[CONN_REQ_MAX_SIZE];
    const int n = encodeConnRequest(r, out);
    ASSERT_EQ(send(s, out, size_t(n), MSG_NOSIGNAL), n);
    uint8_t head[CONN_REPLY_HDR_SIZE];
    if (readFull(s, head, sizeof head) && getBE32(head + 4) == uint32_t(CONN_OK)) accepted++;
    socks.push_back(s);
  }
  // Half of the ten workers at most; the rest serve the listed peer.
  EXPECT_GE(accepted, 1);
  EXPECT_LE(accepted, 5);
  int s = -1;
  EXPECT_EQ(dialAndHandshake(0, &s), CONN_SEC_REQUIRED);
  ASSERT_GE(s, 0);
  close(s);
  for (int k : socks) {
    EXPECT_TRUE(closedByDaemon(k));
    close(k);
  }
  EXPECT_TRUE(eventually([&] { return records() == before; }, 60000ms))
      << records() << "\n----\n" << before;
}

}  // namespace
