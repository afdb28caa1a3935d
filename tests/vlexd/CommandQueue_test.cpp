// The command queue of the real daemon against a real vlexkernel: what a
// program of the node puts on it, and how the reader goes on after it.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/msg.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

#include "tasking/ipc/Mailbox.h"
#include "tasking/ipc/MsgQueue.h"
#include "cfgmgr/cmdproto/CmdRecords.h"
#include "vlexd/VlexdNode.h"

namespace {


class VlexdCommandQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(node.startKernel());
    node.startDaemon();
    ASSERT_TRUE(node.waitForLog("vlexd ready\n", ProcessStartMs)) << node.log();
  }

  // Puts a message of length bytes (its first 4 the type word) on the
  // daemon's queue, as a program does; 0 when it is queued.
  int post(const void* message, size_t length) {
    std::vector<uint8_t> copy(static_cast<const uint8_t*>(message),
                              static_cast<const uint8_t*>(message) + length);
    pid_t pid = node.startHelper([&copy] {
      const int queue = msgget(static_cast<key_t>(MsgQueueKey), 0);
      if (queue < 0) return 1;
      std::vector<uint8_t> buf(sizeof(int64_t) + copy.size() - 4);
      const int64_t type = msgTypeWord(copy.data());
      memcpy(buf.data(), &type, sizeof type);
      memcpy(buf.data() + sizeof type, copy.data() + 4, copy.size() - 4);
      return msgsnd(queue, buf.data(), copy.size() - 4, 0) == 0 ? 0 : 2;
    });
    return exitCodeWithin(pid, ProcessStartMs);
  }

  VlexdNode node;
};

// A message longer than any of the system's stayed at the head of the queue:
// the reader spun on it and never read the shutdown message behind it.
TEST_F(VlexdCommandQueue, OverlongMessageIsDroppedAndAStopSignalStillStopsTheDaemon) {
  std::vector<uint8_t> message(2000, 'x');
  message[0] = MsgKindCommand;
  ASSERT_EQ(post(message.data(), message.size()), 0);
  node.signal(SIGTERM);
  EXPECT_EQ(node.waitDaemon(ProcessStartMs), 0) << node.log();
  EXPECT_NE(node.log().find("Reason for shutdown: Normal shutdown\n"), std::string::npos);
}

// A command of an earlier daemon is refused by connecting back to its
// program, which may take its time to answer: the refusal waits on a thread
// of its own, and a shutdown queued behind it starts at once. The refused
// program here never answers; an I/O in progress in the module (a counter
// that the module keeps in the mailbox state) holds the daemon in its
// cleanup while the test looks.
TEST_F(VlexdCommandQueue, StaleCommandIsRefusedAsideAndAShutdownBehindItIsRead) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ASSERT_EQ(listen(listener, 1), 0);

  InitMessage req{};
  req.hdr = MessageHeader{MsgKindCommand, 4, 0, 1};  // no daemon has session 1
  req.replyQueue = -1;
  req.listenAddr = addr;
  req.clientPid = static_cast<uint32_t>(getpid());
  ASSERT_EQ(post(&req, InitMessageFixed + 4), 0);

  const int conn = accept(listener, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  const auto receive = [conn](uint8_t* into, size_t n) {
    size_t got = 0;
    while (got < n) {
      const ssize_t r = recv(conn, into + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  };
  // The handshake, with the request's token (0), then the records.
  uint8_t greeting[CmdStreamHeaderSize];
  ASSERT_TRUE(receive(greeting, sizeof greeting));
  CmdStreamHeader h;
  ASSERT_TRUE(decodeStreamHeader(greeting, &h));
  uint8_t proof[CmdProofSize];
  encodeProgramProof(0, cmdGreetingNonce(h), 1, req.clientPid, proof);
  ASSERT_EQ(send(conn, proof, sizeof proof, MSG_NOSIGNAL), ssize_t(sizeof proof));
  uint8_t mac[CmdMacSize];
  ASSERT_TRUE(receive(mac, sizeof mac));
  uint8_t records[16];
  ASSERT_TRUE(receive(records, sizeof records));
  EXPECT_EQ(records[1], 11) << "the done record";
  EXPECT_EQ(records[11], 12) << "with result 12";

  int fromHolder[2], toHolder[2];
  ASSERT_EQ(pipe(fromHolder), 0);
  ASSERT_EQ(pipe(toHolder), 0);
  pid_t holder = node.startHelper([&] {
    close(fromHolder[0]);
    close(toHolder[1]);
    if (!VlexdNode::attachSegment()) return 1;
    auto* state = static_cast<MailboxState*>(SharedSegmentBase->mailboxStateP);
    if (state == nullptr) return 2;
    state->nIOsInProgress[0]++;
    char ok = 'A';
    if (write(fromHolder[1], &ok, 1) != 1) return 3;
    char c;
    while (read(toHolder[0], &c, 1) > 0) {
    }
    state->nIOsInProgress[0]--;
    return 0;
  });
  close(fromHolder[1]);
  close(toHolder[0]);
  char c = 0;
  ASSERT_EQ(read(fromHolder[0], &c, 1), 1);

  node.signal(SIGTERM);
  ASSERT_TRUE(node.waitForLog("vlexd is shutting down.\n", ProcessStartMs)) << node.log();
  // The refusal is still waiting for the program's answer.
  pollfd p{conn, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0) << "the refusal had ended before the shutdown began";

  close(toHolder[1]);
  EXPECT_EQ(exitCodeWithin(holder, ProcessStartMs), 0);
  EXPECT_EQ(node.waitDaemon(ProcessStartMs), 0) << node.log();
  close(fromHolder[0]);
  close(conn);
  close(listener);
}

}  // namespace
