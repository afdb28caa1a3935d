/*
 * Runs the daemon's message queue code against real System V queues, from the byte layout of a
 * message to what is done with one that arrives. The fixture points MsgQueueWordsP at three local
 * words and installs hooks that only count and record. Tests that go through the daemon's queue
 * call CreateMsgQueue first, which fills in id; the others hand a message straight to
 * HandleMessage. Hooks may run on other threads, so their counters are atomic and tests wait for
 * an expected count before comparing.
 */
#include "tasking/ipc/MsgQueue.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "tests/support/SyncFixture.h"
#include "tasking/threads/Thread.h"

namespace {

using namespace std::chrono_literals;

// The whole program runs in an IPC namespace of its own, taken before any
// thread exists: the queues here never meet a real daemon's, and whatever a
// failed test leaves behind goes with the process.
const bool privateIpc = unshare(CLONE_NEWIPC) == 0;

uint32_t key = 0;
// -1 means there is no queue. TearDown relies on it to know whether one is left to remove.
int32_t id = -1;
uint32_t session = 0;
MsgQueueWords testWords{&key, &id, &session};

// What the registered bodies saw.
std::atomic<int> commandsRun{0};
std::atomic<int> shutdownsRun{0};
std::atomic<int> connectRefusals{0};
std::atomic<ThreadName> shutdownThreadName{0};
// A plain struct filled on another thread. recordCommand raises commandsRun last, so a test that
// has seen the count rise also sees the whole copy.
InitMessage lastCommand;
std::atomic<bool> lastCommandSet{false};

void recordCommand(void* p) {
  // Copies a full InitMessage whatever length was sent, so the block handed over must be at least
  // that large. The hook owns the block and frees it.
  memcpy(&lastCommand, p, sizeof(lastCommand));
  lastCommandSet = true;
  free(p);
  commandsRun++;
}

void recordShutdown(void*) {
  Thread* t = Thread::currentThP();
  // The thread may be one the library does not know; the name is then recorded as 0.
  shutdownThreadName = t != nullptr ? t->name : 0;
  shutdownsRun++;
}

void recordRefusal(const InitMessage*) { connectRefusals++; }

class MsgQueueTest : public testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves SetUp at once and the test body does not run, so no queue is made in the
    // system's shared namespace.
    if (!privateIpc) GTEST_SKIP() << "no private IPC namespace (needs root)";
    synctest::syncTestSetUp();
    MsgQueueWordsP = &testWords;
    key = 0;
    id = -1;
    session = 0x8001ABCD;  // the high bit set: a type word must not go negative
    commandsRun = shutdownsRun = connectRefusals = 0;
    lastCommandSet = false;
    handleCmdMsgHook = recordCommand;
    closeFSHook = recordShutdown;
    cmdRefuseConnectionHook = recordRefusal;
  }
  void TearDown() override {
    // A System V queue lives on until it is removed, so it would otherwise be met by the next
    // test.
    if (id != -1) msgctl(id, IPC_RMID, nullptr);
    for (int q : extraQueues) msgctl(q, IPC_RMID, nullptr);
    handleCmdMsgHook = nullptr;
    closeFSHook = nullptr;
    cmdRefuseConnectionHook = CmdRefuseConnectionDefault;
  }

  int privateQueue() {
    const int q = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    EXPECT_GE(q, 0);
    extraQueues.push_back(q);
    return q;
  }

  // Everything not set here stays zero, which also ends the name. strcpy checks no bound, so name
  // must fit in m.name.
  static InitMessage request(uint8_t code, uint32_t sessionId, int32_t replyQueue,
                             const char* name) {
    InitMessage m{};
    m.hdr = MessageHeader{MsgKindCommand, code, 0x4321, sessionId};
    m.replyQueue = replyQueue;
    m.listenAddr.sin_family = AF_INET;
    m.clientPid = 0x00ABCDEF;
    strcpy(m.name, name);
    return m;
  }
  static int requestLength(const InitMessage& m) {
    // The 4 extra bytes cover the ending NUL and zeros after it: "fs1" counts as 3 + 4 = 7 bytes
    // beyond the fixed part.
    return InitMessageFixed + static_cast<int>(strlen(m.name)) + 4;
  }

  std::vector<int> extraQueues;
};

// The queue's mtype is made from the first four bytes of a message, read as a little-endian word,
// and the rest goes into mtext. Kind 3, code 17 (0x11) and pid 0x1234 are stored as 03 11 34 12
// and give 0x12341103.
TEST(MsgQueueLayoutTest, TypeWordIsTheFirstFourBytes) {
  MessageHeader h{MsgKindCommand, 17, 0x1234, 0xDEADBEEF};
  uint8_t raw[8];
  memcpy(raw, &h, 8);
  const uint8_t expect[8] = {0x03, 0x11, 0x34, 0x12, 0xEF, 0xBE, 0xAD, 0xDE};
  EXPECT_EQ(memcmp(raw, expect, 8), 0);

  MsgQueueBuf buf;
  msgToQueueBuf(&h, 8, &buf);
  EXPECT_EQ(buf.mtype, 0x12341103);
  EXPECT_EQ(memcmp(buf.mtext, expect + 4, 4), 0);

  // A type word with its top bit set stays a positive long.
  MessageHeader high{MsgKindShutdown, 0, 0xFFFF, 0};
  msgToQueueBuf(&high, 8, &buf);
  // If the word were sign-extended from 32 bits, mtype would be negative, and msgsnd refuses any
  // type below 1.
  EXPECT_EQ(buf.mtype, 0xFFFF0002);

  MessageHeader back{};
  msgToQueueBuf(&h, 8, &buf);
  // The length from the queue leaves out the type word, so 4 bytes of text come back as an 8-byte
  // message.
  EXPECT_EQ(queueBufToMsg(&buf, 4, &back), 8);
  EXPECT_EQ(memcmp(&back, &h, 8), 0);
}

TEST_F(MsgQueueTest, CreationReplacesAStaleOrForeignQueue) {
  const int old = msgget(static_cast<key_t>(MsgQueueKey), IPC_CREAT | 0666);
  ASSERT_GE(old, 0);
  msqid_ds ds;
  // IPC_SET takes owner, mode and size limit from one struct, so the current values are read first
  // and only uid and mode are changed.
  ASSERT_EQ(msgctl(old, IPC_STAT, &ds), 0);
  ds.msg_perm.uid = 4321;
  ds.msg_perm.mode = 0666;
  ASSERT_EQ(msgctl(old, IPC_SET, &ds), 0);
  // A leftover message, so that the empty new queue below shows nothing was carried over.
  MsgQueueBuf stale{};
  stale.mtype = 3;
  ASSERT_EQ(msgsnd(old, &stale, 4, 0), 0);

  ASSERT_EQ(CreateMsgQueue(), E_OK);
  EXPECT_EQ(key, MsgQueueKey);
  ASSERT_NE(id, -1);
  EXPECT_NE(id, old);
  // The old id no longer works, so the queue was removed and not taken over with new permissions.
  EXPECT_NE(msgctl(old, IPC_STAT, &ds), 0);

  ASSERT_EQ(msgctl(id, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.msg_perm.uid, geteuid());
  EXPECT_EQ(ds.msg_perm.cuid, geteuid());
  // Only the owner's write bit: the owner may send, while receiving takes root's privilege.
  EXPECT_EQ(ds.msg_perm.mode & 0777, 0200u);
  EXPECT_EQ(ds.msg_qnum, 0u);
  EXPECT_EQ(msgget(static_cast<key_t>(MsgQueueKey), 0), id);
}

TEST_F(MsgQueueTest, CreationFailureEndsTheDaemonWith106) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child's exit code tells which step went wrong: 1 or 2 for the preparation, 3 if
  // CreateMsgQueue returned, 4 if exit handlers ran. The limit in msgmni belongs to the IPC
  // namespace, so the child takes a new one before setting it to 0.
  EXPECT_EXIT(
      {
        // No queue may be made in this namespace.
        if (unshare(CLONE_NEWIPC) != 0) _exit(1);
        FILE* f = fopen("/proc/sys/kernel/msgmni", "w");
        if (f == nullptr || fputs("0", f) < 0 || fclose(f) != 0) _exit(2);
        // The daemon's exit path: other threads may run, no exit handler does.
        atexit([] { _exit(4); });
        CreateMsgQueue();
        _exit(3);
      },
      testing::ExitedWithCode(106), "Could not create message queue for main process: ");
}

TEST_F(MsgQueueTest, MessagesCarrySenderAndSession) {
  ASSERT_EQ(CreateMsgQueue(), E_OK);
  // The request carries pid 0x4321 and session 0. Both must be overwritten by SendMessage, as the
  // checks on the received header show.
  InitMessage m = request(24, 0, -1, "fs1");
  const int length = requestLength(m);
  ASSERT_EQ(SendMessage(&m, length), E_OK);

  alignas(8) uint8_t buffer[MsgQueueMaxMessage];
  int len = -1;
  ASSERT_EQ(CallGetMessage(reinterpret_cast<MessageHeader*>(buffer), sizeof(buffer), 1, &len),
            E_OK);
  ASSERT_EQ(len, length);
  const InitMessage* got = reinterpret_cast<const InitMessage*>(buffer);
  EXPECT_EQ(got->hdr.kind, MsgKindCommand);
  EXPECT_EQ(got->hdr.cmdCode, 24);
  // Only the low 16 bits of the pid fit: 70000 would travel as 4464.
  EXPECT_EQ(got->hdr.senderPid, static_cast<uint16_t>(getpid() & 0xFFFF));
  EXPECT_EQ(got->hdr.sessionId, 0x8001ABCDu);
  EXPECT_EQ(got->replyQueue, -1);
  EXPECT_EQ(got->clientPid, 0x00ABCDEFu);
  EXPECT_STREQ(got->name, "fs1");

  // With 0 in place of 1 the call does not wait, so an empty queue gives ENOMSG and a length of 0.
  EXPECT_EQ(CallGetMessage(reinterpret_cast<MessageHeader*>(buffer), sizeof(buffer), 0, &len),
            ENOMSG);
  EXPECT_EQ(len, 0);

  // One byte less than the 8-byte header, then one more than the largest message.
  EXPECT_EQ(SendMessage(&m, 7), E_INVAL);
  EXPECT_EQ(SendMessage(&m, MsgQueueMaxMessage + 1), E_INVAL);
}

// A message longer than any of ours would stay at the head of the queue,
// and every receive would fail on it again: it is taken off and dropped,
// and the message behind it is read.
TEST_F(MsgQueueTest, OverlongMessageIsDroppedAndTheNextOneRead) {
  ASSERT_EQ(CreateMsgQueue(), E_OK);
  // Built by hand and sent with msgsnd, because SendMessage refuses anything this long.
  struct {
    int64_t mtype;
    uint8_t mtext[1000];
  } big{};
  big.mtype = MsgKindCommand;
  ASSERT_EQ(msgsnd(id, &big, sizeof big.mtext, 0), 0);
  MessageHeader stop{MsgKindShutdown, 0, 0, 0};
  ASSERT_EQ(SendMessage(&stop, sizeof stop), E_OK);
  alignas(MessageHeader) uint8_t msg[MsgQueueMaxMessage];
  int len = -1;
  // A single call drops the long message and returns the next one, so the caller sees no error.
  ASSERT_EQ(CallGetMessage(reinterpret_cast<MessageHeader*>(msg), sizeof msg, 0, &len), E_OK);
  EXPECT_EQ(len, 8);
  EXPECT_EQ(msg[0], MsgKindShutdown);
  EXPECT_EQ(CallGetMessage(reinterpret_cast<MessageHeader*>(msg), sizeof msg, 0, &len), ENOMSG);
  EXPECT_EQ(len, 0);
}

TEST_F(MsgQueueTest, SendAfterTheQueueIsGone) {
  ASSERT_EQ(CreateMsgQueue(), E_OK);
  MessageHeader shutdown{MsgKindShutdown, 0, 0, 0};
  // Removed under us: the system's error.
  ASSERT_EQ(msgctl(id, IPC_RMID, nullptr), 0);
  const Errno rc = SendMessage(&shutdown, sizeof(shutdown));
  // The kernel gives EINVAL for an id that no longer exists and EIDRM for a queue removed during
  // the call.
  EXPECT_TRUE(rc == EINVAL || rc == EIDRM) << rc;
  // Removed by the cleanup, which marks it gone.
  id = -1;
  // 43 is EIDRM on Linux. The kernel itself would answer EINVAL to an id of -1, so the mark is
  // checked before any system call.
  EXPECT_EQ(SendMessage(&shutdown, sizeof(shutdown)), 43);
}

TEST_F(MsgQueueTest, MessagesAreActedOnOnlyWithTheCurrentSession) {
  const uint32_t stale = 0x7000ABCD;
  struct Case {
    const char* what;
    uint8_t kind;
    uint32_t session;
    bool withHandler;
    // The last three numbers are the expected calls of each hook. A command that cannot run is
    // refused, while a stale shutdown or an unknown kind is dropped without an answer.
    int commands, shutdowns, refusals;
  } cases[] = {
      {"current command", MsgKindCommand, 0x8001ABCD, true, 1, 0, 0},
      {"stale command", MsgKindCommand, stale, true, 0, 0, 1},
      {"command without handler", MsgKindCommand, 0x8001ABCD, false, 0, 0, 1},
      {"current shutdown", MsgKindShutdown, 0x8001ABCD, true, 0, 1, 0},
      {"stale shutdown", MsgKindShutdown, stale, true, 0, 0, 0},
      {"kind 5", 5, 0x8001ABCD, true, 0, 0, 0},
  };
  for (const Case& c : cases) {
    commandsRun = shutdownsRun = connectRefusals = 0;
    handleCmdMsgHook = c.withHandler ? recordCommand : nullptr;
    InitMessage m = request(4, c.session, -1, "fs0");
    m.hdr.kind = c.kind;
    HandleMessage(&m, c.kind == MsgKindShutdown ? 8 : requestLength(m));
    // The hooks may run on threads of their own, so an expected call is waited for before the
    // exact counts are compared.
    if (c.commands > 0) {
      ASSERT_TRUE(eventually([] { return commandsRun > 0; })) << c.what;
    }
    if (c.shutdowns > 0) {
      ASSERT_TRUE(eventually([] { return shutdownsRun > 0; })) << c.what;
    }
    if (c.refusals > 0) {
      ASSERT_TRUE(eventually([] { return connectRefusals > 0; })) << c.what;
    }
    EXPECT_EQ(commandsRun, c.commands) << c.what;
    EXPECT_EQ(shutdownsRun, c.shutdowns) << c.what;
    EXPECT_EQ(connectRefusals, c.refusals) << c.what;
  }
  // recordShutdown stores 0 when the library does not know the thread, so 56 also proves that the
  // shutdown ran on one of its named threads.
  EXPECT_EQ(shutdownThreadName, 56u);
  ASSERT_TRUE(lastCommandSet);
  // Only the first row runs a command, so this is that row's copy.
  EXPECT_STREQ(lastCommand.name, "fs0");
  EXPECT_EQ(lastCommand.clientPid, 0x00ABCDEFu);
}

TEST_F(MsgQueueTest, CommandCopyAlwaysEndsInANul) {
  InitMessage m = request(4, 0x8001ABCD, -1, "");
  // Fills the name to its last byte and leaves no NUL. The copy gives up that last byte for one,
  // hence the expected length of sizeof - 1.
  memset(m.name, 'x', sizeof(m.name));
  HandleMessage(&m, MsgQueueMaxMessage);
  ASSERT_TRUE(eventually([] { return commandsRun > 0; }));
  EXPECT_EQ(strlen(lastCommand.name), sizeof(lastCommand.name) - 1);

  // Too short to name a program: nobody to answer, nothing runs.
  commandsRun = 0;
  HandleMessage(&m, InitMessageFixed - 1);
  EXPECT_EQ(commandsRun, 0);
  EXPECT_EQ(connectRefusals, 0);
}

TEST_F(MsgQueueTest, StaleCommandIsRefusedOnItsReplyQueue) {
  const int reply = privateQueue();
  InitMessage m = request(9, 0x1111, reply, "fs1");
  HandleMessage(&m, requestLength(m));
  struct {
    int64_t mtype;
    CmdReplyText text;
  } got{};
  // Does not wait, so the refusal must already be in the queue when HandleMessage returns. Type 0
  // takes the first message whatever its type.
  const ssize_t n = msgrcv(reply, &got, sizeof(got.text), 0, IPC_NOWAIT);
  ASSERT_EQ(n, static_cast<ssize_t>(sizeof(CmdReplyText)));
  EXPECT_EQ(got.mtype, static_cast<int64_t>(msgTypeWord(&m)));
  // The reply repeats the request's type word, so the program can pick out its own answer: pid
  // 0x4321, code 9 and kind 3 give 0x43210903.
  EXPECT_EQ(got.mtype, 0x43210903);
  EXPECT_EQ(got.text.marker, -1);
  EXPECT_EQ(got.text.result, 12u);
  EXPECT_EQ(got.text.clientPid, 0x00ABCDEFu);
  // A request that names a reply queue is answered there, and the connection hook is not called.
  EXPECT_EQ(connectRefusals, 0);
  EXPECT_EQ(commandsRun, 0);
}

TEST_F(MsgQueueTest, RefusalByConnectionSendsDoneWith12) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  socklen_t len = sizeof(addr);
  // The port was left at 0, so the system chose one. It is read back here and later put into the
  // request as the address to connect to.
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ASSERT_EQ(listen(listener, 1), 0);

  uint8_t records[32] = {};
  ssize_t got = 0;
  std::thread program([&] {
    const int c = accept(listener, nullptr, nullptr);
    if (c < 0) return;
    // TCP may deliver the two 16-byte records in pieces, so reading goes on until all 32 bytes are
    // in or the peer stops.
    while (got < 32) {
      const ssize_t r = recv(c, records + got, sizeof(records) - got, 0);
      if (r <= 0) break;
      got += r;
    }
    uint8_t answer[16] = {};
    // MSG_NOSIGNAL keeps SIGPIPE from ending the test if the other side has already closed.
    send(c, answer, sizeof(answer), MSG_NOSIGNAL);
    close(c);
  });

  // SetUp installed the counting hook; the real one is needed here to make the connection.
  cmdRefuseConnectionHook = CmdRefuseConnectionDefault;
  InitMessage m = request(9, 0x1111, -1, "fs1");
  m.listenAddr = addr;
  HandleMessage(&m, requestLength(m));
  // got and records are plain variables written by the other thread, so they may be read only
  // after the join.
  program.join();
  close(listener);

  ASSERT_EQ(got, 32);
  // Numbers in these records are big-endian, unlike the queue header: pid 0x00ABCDEF ends each
  // record as 00 AB CD EF. In the second record the result 12 fills the four bytes before it.
  const uint8_t greeting[16] = {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0xAB, 0xCD, 0xEF};
  const uint8_t done[16] = {3, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 12, 0x00, 0xAB, 0xCD, 0xEF};
  EXPECT_EQ(memcmp(records, greeting, 16), 0);
  EXPECT_EQ(memcmp(records + 16, done, 16), 0);
  EXPECT_EQ(commandsRun, 0);
}

TEST_F(MsgQueueTest, ShutdownRunsOnTheCallerWhenNoThreadCanStart) {
  int saved;
  {
    ThMutexHolder h(&TH.threadStateMutex);
    saved = TH.maxPoolSizeP[ThPoolNonCritical];
    // With a limit of 0 the pool can start no thread. The old limit is kept and put back after the
    // call, as TH is shared by the whole program.
    TH.maxPoolSizeP[ThPoolNonCritical] = 0;
  }
  // Static, so that the lambda needs no capture and can be stored as a plain function pointer.
  static std::thread::id ranOn;
  closeFSHook = [](void*) {
    ranOn = std::this_thread::get_id();
    shutdownsRun++;
  };
  MessageHeader h{MsgKindShutdown, 0, 0, 0x8001ABCD};
  HandleMessage(&h, sizeof(h));
  {
    ThMutexHolder hold(&TH.threadStateMutex);
    TH.maxPoolSizeP[ThPoolNonCritical] = saved;
  }
  // Compared without waiting: the hook ran on this thread, so it was finished before HandleMessage
  // returned.
  EXPECT_EQ(shutdownsRun, 1);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST_F(MsgQueueTest, StopSignalPathReachesTheCleanupThroughTheQueue) {
  ASSERT_EQ(CreateMsgQueue(), E_OK);
  std::atomic<int> handled{0};
  std::atomic<Errno> endedWith{0};
  // The daemon's message-queue thread, in short.
  std::thread receiver([&] {
    alignas(8) uint8_t buffer[MsgQueueMaxMessage];
    for (;;) {
      int len = 0;
      const Errno rc =
          CallGetMessage(reinterpret_cast<MessageHeader*>(buffer), sizeof(buffer), 1, &len);
      // An error or an empty result ends the loop. In this test that happens when the queue is
      // removed.
      if (rc != E_OK || len == 0) {
        endedWith = rc;
        return;
      }
      HandleMessage(buffer, len);
      handled++;
    }
  });
  // A command left by a program of an earlier daemon, then the stop.
  InitMessage old = request(4, 0, -1, "fs1");
  const int length = requestLength(old);
  MsgQueueBuf buf;
  old.hdr.sessionId = 0x1234;
  msgToQueueBuf(&old, length, &buf);
  // SendMessage would stamp the current session on the message, so the stale one goes in through
  // msgsnd. The length is 4 less because msgsnd does not count the type word.
  ASSERT_EQ(msgsnd(id, &buf, length - 4, 0), 0);
  MessageHeader stop{MsgKindShutdown, 0, 0, 0};
  ASSERT_EQ(SendMessage(&stop, sizeof(stop)), E_OK);

  ASSERT_TRUE(eventually([] { return shutdownsRun == 1; }));
  // The refusal is made on the command's own thread, which may end later.
  EXPECT_TRUE(eventually([] { return connectRefusals == 1; }));
  EXPECT_EQ(commandsRun, 0);
  // The receiver waits without a time limit, and removing the queue is what makes its call fail so
  // that it can be joined.
  ASSERT_EQ(msgctl(id, IPC_RMID, nullptr), 0);
  receiver.join();
  // Set only after the join, since the receiver reads id until it ends. TearDown then has nothing
  // left to remove.
  id = -1;
  // The refused command and the shutdown both count as handled.
  EXPECT_EQ(handled, 2);
  // Removed while it waited, or before it asked again: either way gone.
  EXPECT_TRUE(endedWith == EIDRM || endedWith == EINVAL) << endedWith;
}

}  // namespace
