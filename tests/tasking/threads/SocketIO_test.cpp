/*
 * Tests the socket calls of Thread over real loopback TCP. SetUp connects a client to a listener
 * and accepts the server end, so each test starts with a working pair, and as a rule writes on the
 * client and reads on the server. Where one side would block the other, a helper thread takes the
 * reading or the sending. Timeouts are passed as a pointer, null meaning no deadline. Failures
 * come back in two ways: read and write return -1 and set errno, while connect and writev return
 * the error code.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "tests/support/Eventually.h"
#include "TestCatalogue.h"
#include "tasking/threads/Thread.h"

namespace {

using namespace std::chrono_literals;

// A connected pair of loopback TCP sockets made through the calls under test.
class SocketIOTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    char top;
    Thread::registerStack(&top, ThreadStackSize, TH.mainP);
  }

  void SetUp() override {
    listener = Thread::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    // Port 0 lets the system pick a free port; getsockname below reads it back into a for the
    // client to connect to.
    sockaddr_in a = loopback(0);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);

    client = Thread::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    HiResTime timeout(5, 0);
    // The system completes the connection from the listen queue, so one thread can connect first
    // and accept afterwards.
    ASSERT_EQ(Thread::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a, 1, &timeout),
              E_OK);
    sockaddr_in peer;
    unsigned peerLen = sizeof peer;
    server = Thread::coAccept(listener, reinterpret_cast<sockaddr*>(&peer), &peerLen);
    ASSERT_GE(server, 0);
    EXPECT_EQ(peerLen, sizeof peer);
  }

  void TearDown() override {
    for (int fd : {client, server, listener})
      if (fd >= 0) close(fd);
  }

  static sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }

  // Small buffers, so that a peer that does not read blocks the writer soon.
  void shrinkBuffers() {
    int small = 4096;
    setsockopt(client, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(server, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }

  // A send buffer far below the data, so that sends are cut short, while the
  // receiver keeps a window wide enough not to stall the transfer.
  void limitSendBuffer() {
    int size = 65536;
    setsockopt(client, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }

  // Everything the server receives until the client closes.
  std::vector<char> drain() {
    std::vector<char> got;
    char buf[65536];
    for (;;) {
      HiResTime t(10, 0);
      int n = Thread::read(server, buf, sizeof buf, &t);
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
      // Thread::read goes on until the buffer is full or the stream ends, so a short count already
      // means the end and no further read is needed.
      if (n < static_cast<int>(sizeof buf)) break;
    }
    return got;
  }

  int listener = -1;
  int client = -1;
  int server = -1;
};

TEST_F(SocketIOTest, SocketsAreNonBlockingAndCloseOnExec) {
  // The client comes from Thread::socket and the server from coAccept, so both ways of getting a
  // descriptor are covered.
  for (int fd : {client, server}) {
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
  }
  EXPECT_TRUE(fcntl(client, F_GETFL) & O_NONBLOCK);
}

TEST_F(SocketIOTest, ReadReturnsWhatCameBeforeEndOfFile) {
  char out[40];
  memset(out, 'a', sizeof out);
  HiResTime t(5, 0);
  ASSERT_EQ(Thread::write(client, out, sizeof out, nullptr, &t), 40);
  close(client);
  // Marks the descriptor as closed, so that TearDown does not close the number again.
  client = -1;
  char in[100];
  // The read asks for 100 bytes; the end of the stream after 40 completes it instead of making it
  // wait for the rest.
  EXPECT_EQ(Thread::read(server, in, sizeof in, &t), 40);
  EXPECT_EQ(memcmp(in, out, 40), 0);
  EXPECT_EQ(Thread::read(server, in, 0, &t), 0);
}

// Data that came before the peer reset the connection is read; the reset is
// what the next read reports.
TEST_F(SocketIOTest, ReadTakesWhatArrivedBeforeAReset) {
  char out[40];
  memset(out, 'r', sizeof out);
  HiResTime t(5, 0);
  ASSERT_EQ(Thread::write(client, out, sizeof out, nullptr, &t), 40);
  // Lingering switched on with a time of zero makes close reset the connection instead of ending
  // it in order.
  const linger reset{1, 0};
  ASSERT_EQ(setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  close(client);
  client = -1;
  // Waits until the reset has reached the server, otherwise the first read might run ahead of it
  // and test nothing. poll reports error and hang-up without being asked for them.
  ASSERT_TRUE(eventually([&] {
    pollfd p{server, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
  }));
  char in[100];
  EXPECT_EQ(Thread::read(server, in, sizeof in, &t), 40);
  EXPECT_EQ(memcmp(in, out, 40), 0);
  errno = 0;
  EXPECT_EQ(Thread::read(server, in, sizeof in, &t), -1);
  EXPECT_TRUE(errno == ECONNRESET || errno == E_NODE_FAILED) << errno;
}

TEST_F(SocketIOTest, ReadOfASilentPeerTimesOut) {
  char in[100];
  HiResTime t(1, 0);
  auto start = std::chrono::steady_clock::now();
  errno = 0;
  EXPECT_EQ(Thread::read(server, in, sizeof in, &t), -1);
  EXPECT_EQ(errno, E_TIMEDOUT);
  // The deadline is 1 second; the bound is a little lower to leave room for timer inaccuracy.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
}

TEST_F(SocketIOTest, ReadCollectsAllBytesOverSeveralSends) {
  std::thread sender([&] {
    // Four pieces of 25 bytes, 20 ms apart, must come back from a single read of 100. The last
    // piece is filled with 'a' + 3, which is the 'd' expected at index 99.
    for (int i = 0; i < 4; i++) {
      char piece[25];
      memset(piece, 'a' + i, sizeof piece);
      HiResTime t(5, 0);
      EXPECT_EQ(Thread::write(client, piece, sizeof piece, nullptr, &t), 25);
      std::this_thread::sleep_for(20ms);
    }
  });
  char in[100];
  HiResTime t(5, 0);
  EXPECT_EQ(Thread::read(server, in, sizeof in, &t), 100);
  sender.join();
  EXPECT_EQ(in[0], 'a');
  EXPECT_EQ(in[99], 'd');
}

TEST_F(SocketIOTest, WriterBlockedByAPeerThatDoesNotReadTimesOut) {
  shrinkBuffers();
  // 8 MiB is far more than the shrunken buffers take, so the write cannot finish while nobody
  // reads.
  std::vector<char> big(8 << 20, 'x');
  HiResTime t(1, 0);
  errno = 0;
  EXPECT_EQ(Thread::write(client, big.data(), static_cast<int>(big.size()), nullptr, &t), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
}

TEST_F(SocketIOTest, WriteWithoutDeadlineWaitsForTheReader) {
  limitSendBuffer();
  std::vector<char> big(2 << 20);
  // The pattern repeats every 256 bytes, so lost, doubled or shifted data shows unless it is off
  // by a multiple of that.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7);
  std::vector<char> got;
  std::thread reader([&] { got = drain(); });
  int retries = 0;
  EXPECT_EQ(Thread::write(client, big.data(), static_cast<int>(big.size()), &retries, nullptr),
            static_cast<int>(big.size()));
  // Waiting for room in the send buffer is not a retry; the counter is for sends that failed for
  // lack of kernel buffers.
  EXPECT_EQ(retries, 0);
  // The data is exactly 32 full buffers of drain, so no short read ends its loop. It takes the end
  // of stream from this close, and without it the reader would sit out its timeout.
  close(client);
  client = -1;
  reader.join();
  EXPECT_EQ(got, big);
}

TEST_F(SocketIOTest, WriteToAClosedPeerFailsWithoutASignal) {
  close(server);
  server = -1;
  std::vector<char> big(1 << 20, 'x');
  HiResTime t(2, 0);
  int rc = 0;
  // The first writes can still succeed, because the system accepts data before it learns that the
  // peer is gone. The loop stops at the first failure, and errno is still that of the failed call.
  for (int i = 0; i < 5 && rc >= 0; i++)
    rc = Thread::write(client, big.data(), static_cast<int>(big.size()), nullptr, &t);
  EXPECT_EQ(rc, -1);
  EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << errno;
}

// Pieces of which one is large: with a limited send buffer the first partial
// send ends inside it, and the rest of it goes out from the private copy.
struct Vector {
  std::vector<std::vector<char>> pieces;
  std::vector<iovec> iov;
  std::vector<char> joined;
  explicit Vector(int count, int largeIndex) {
    for (int i = 0; i < count; i++) {
      // The large piece is 3 MiB and 17 bytes, the others 100 bytes plus their index, so no two
      // pieces have the same length.
      size_t size = i == largeIndex ? (3 << 20) + 17 : 100 + i;
      std::vector<char> p(size);
      for (size_t j = 0; j < size; j++) p[j] = static_cast<char>(i * 31 + j);
      pieces.push_back(std::move(p));
    }
    // The entries point into pieces, which must therefore stay as it is while iov is in use.
    for (auto& p : pieces) {
      iov.push_back({p.data(), p.size()});
      joined.insert(joined.end(), p.begin(), p.end());
    }
  }
  // Compares addresses and lengths with those of pieces, so an array that was advanced in place
  // during a partial send would be noticed.
  bool unchanged(const std::vector<iovec>& after) const {
    for (size_t i = 0; i < iov.size(); i++)
      if (after[i].iov_base != pieces[i].data() || after[i].iov_len != pieces[i].size())
        return false;
    return true;
  }
};

TEST_F(SocketIOTest, WritevCutInsideAnEntryGoesOnAndLeavesTheCallersArray) {
  limitSendBuffer();
  for (int count : {11, 20}) {
    SCOPED_TRACE(count);
    // Only 100 + 101 = 201 bytes come before the large piece at index 2, so a send cut short by
    // the limited buffer ends inside that piece.
    Vector v(count, 2);
    std::vector<char> got;
    std::thread reader([&] { got = drain(); });
    HiResTime t(5, 0);
    EXPECT_EQ(Thread::writev(client, v.iov.data(), count, nullptr, &t), E_OK);
    EXPECT_TRUE(v.unchanged(v.iov));
    // Ends the stream for the reader but keeps the descriptor open, so TearDown can close it as
    // usual.
    shutdown(client, SHUT_WR);
    reader.join();
    EXPECT_EQ(got.size(), v.joined.size());
    EXPECT_TRUE(got == v.joined);
    // The client can send no more after the shutdown, so the next count needs a new pair. The
    // buffer limit belongs to the old socket and has to be set again.
    TearDown();
    SetUp();
    limitSendBuffer();
  }
}

TEST_F(SocketIOTest, WritevToAPeerThatDoesNotReadTimesOut) {
  shrinkBuffers();
  Vector v(11, 2);
  HiResTime t(1, 0);
  EXPECT_EQ(Thread::writev(client, v.iov.data(), 11, nullptr, &t), E_TIMEDOUT);
  // The caller's array must be intact after a failure too, when part of the data has already gone
  // out.
  EXPECT_TRUE(v.unchanged(v.iov));
}

TEST_F(SocketIOTest, WritevOfEmptyEntriesSendsNothing) {
  char c = 'z';
  iovec iov[3] = {{&c, 0}, {&c, 0}, {&c, 1}};
  HiResTime t(1, 0);
  // Two empty entries make a total of 0 bytes, which is a success. The second call has one real
  // byte behind the empty ones, and the read must find that byte first.
  EXPECT_EQ(Thread::writev(client, iov, 2, nullptr, &t), E_OK);
  EXPECT_EQ(Thread::writev(client, iov, 3, nullptr, &t), E_OK);
  char in;
  EXPECT_EQ(Thread::read(server, &in, 1, &t), 1);
  EXPECT_EQ(in, 'z');
}

TEST_F(SocketIOTest, RefusedConnectReturns233AndPrintsNothing) {
  // A port that was just free: bind, learn it, close.
  int probe = Thread::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(0);
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len), 0);
  close(probe);

  int fd = Thread::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  HiResTime t(5, 0);
  testing::internal::CaptureStdout();
  // Reporting is asked for with the 1, so the silence depends on the kind of error and not on the
  // caller's choice.
  Errno rc = Thread::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a, 1, &t);
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, E_NODE_FAILED);
  EXPECT_EQ(printed, "");
  close(fd);
}

TEST_F(SocketIOTest, FailedConnectIsPrintedWhenAsked) {
  int fd = Thread::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(1191);
  // TCP cannot connect to the broadcast address, so the call fails without needing a peer.
  a.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  HiResTime t(1, 0);
  for (unsigned report : {0u, 1u}) {
    testing::internal::CaptureStdout();
    Errno rc = Thread::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a, report, &t);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(rc, E_OK);
    if (report)
      EXPECT_NE(printed.find("Connect failed to 255.255.255.255: "), std::string::npos) << printed;
    else
      EXPECT_EQ(printed, "");
  }
  // A catalogue text that would read more arguments than the call passes is
  // not used as the format.
  TestCatalogue catalogue;
  catalogue.build("tasking/threads/vlex_cat.msg");
  // From here the message text can come from the catalogue just built, and the printed line must
  // still begin with the same words and address.
  InitVorleNLS();
  testing::internal::CaptureStdout();
  EXPECT_NE(Thread::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a, 1, &t), E_OK);
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("Connect failed to 255.255.255.255: "), std::string::npos) << printed;
  close(fd);
}

TEST_F(SocketIOTest, ConnectOnAConnectedSocketSucceeds) {
  sockaddr_in a;
  socklen_t len = sizeof a;
  ASSERT_EQ(getpeername(client, reinterpret_cast<sockaddr*>(&a), &len), 0);
  HiResTime t(1, 0);
  // The system call itself reports an already connected socket as an error, which connect must
  // turn into success.
  EXPECT_EQ(Thread::connect(client, reinterpret_cast<sockaddr*>(&a), len, 1, &t), E_OK);
}

}  // namespace
