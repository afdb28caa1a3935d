#include "tasking/ipc/MsgQueue.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cfgmgr/cmdproto/CmdRecords.h"
#include "classes/basic/Catalog.h"
#include "classes/basic/ProcessExit.h"
#include "classes/basic/Trace.h"
#include "logger/ErrorLog.h"
#include "tasking/threads/Thread.h"
#include "tasking/linux/kxCalls.h"

namespace {

constexpr int ExitMsgQueueFailed = 106;

// A removed queue that a stranger re-creates under our key between our
// remove and our create is removed again, a few times at most.
constexpr int CreateAttempts = 5;

// How long a refused program may take to take our records.
constexpr int RefuseWaitMs = 10000;

uint32_t privateKey = 0;
int32_t privateId = -1;
uint32_t privateSessionId = 0;
MsgQueueWords privateWords{&privateKey, &privateId, &privateSessionId};

// Creates the queue under key afresh: whatever queue holds the key now is
// from an earlier daemon or not ours at all, and an inherited queue could
// carry a stranger's mode or owner.
int createFresh(uint32_t key) {
  const key_t k = static_cast<key_t>(key);
  for (int attempt = 0; attempt < CreateAttempts; attempt++) {
    const int old = msgget(k, 0);
    if (old >= 0 && msgctl(old, IPC_RMID, nullptr) != 0 && errno != EINVAL && errno != EIDRM)
      return -1;
    const int id = msgget(k, IPC_CREAT | IPC_EXCL | MsgQueueMode);
    if (id >= 0) {
      msqid_ds ds;
      if (msgctl(id, IPC_STAT, &ds) != 0) return -1;
      if (ds.msg_perm.uid != geteuid() || (ds.msg_perm.mode & 0777) != MsgQueueMode) {
        msgctl(id, IPC_RMID, nullptr);
        errno = EPERM;
        return -1;
      }
      return id;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

// A whole request, zero-filled past what arrived, so that the name always
// ends in a NUL inside the record; null when memory is short.
InitMessage* copyRequest(const void* message, int length) {
  InitMessage* copy = static_cast<InitMessage*>(calloc(1, sizeof(InitMessage)));
  if (copy != nullptr) {
    memcpy(copy, message, static_cast<size_t>(length));
    copy->name[InitMessageNameMax - 1] = '\0';
  }
  return copy;
}

void refuseBody(void* request) {
  CmdNoCortn(static_cast<const InitMessage*>(request));
  free(request);
}

// A refusal by connection waits for the program to take it: on a thread of
// its own, so that the reader goes on with the queue (a shutdown message may
// be next). Where no thread can be had, the reader refuses itself.
void refuseAside(const void* message, int length) {
  const InitMessage* req = static_cast<const InitMessage*>(message);
  if (req->replyQueue == -1) {
    if (InitMessage* copy = copyRequest(message, length)) {
      if (newThread(ThNameCmdMsgHandler, refuseBody, copy, ThPoolNone) != nullptr) return;
      free(copy);
    }
  }
  CmdNoCortn(req);
}

void streamRecord(uint8_t* rec, CmdRecordType type, uint32_t value, uint32_t pid) {
  CmdStreamHeader h;
  h.type = type;
  h.value = value;
  h.pid = pid;
  encodeStreamHeader(h, rec);
}

bool waitFd(int fd, short events) {
  pollfd p{fd, events, 0};
  int r;
  do {
    r = ::poll(&p, 1, RefuseWaitMs);
  } while (r < 0 && errno == EINTR);
  return r == 1 && (p.revents & events) != 0;
}

bool writeAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) {
      if (!waitFd(fd, POLLOUT)) return false;
      continue;
    }
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

MsgQueueWords* MsgQueueWordsP = &privateWords;
void (*handleCmdMsgHook)(void* initMessage) = nullptr;
void (*closeFSHook)(void* unused) = nullptr;
void (*cmdRefuseConnectionHook)(const InitMessage* request) = CmdRefuseConnectionDefault;

uint32_t msgTypeWord(const void* message) {
  uint32_t w;
  memcpy(&w, message, 4);
  return w;
}

void msgToQueueBuf(const void* message, int length, MsgQueueBuf* buf) {
  buf->mtype = static_cast<int64_t>(msgTypeWord(message));
  memcpy(buf->mtext, static_cast<const uint8_t*>(message) + 4, static_cast<size_t>(length - 4));
}

namespace {

int textToMsg(int64_t mtype, const uint8_t* text, int textLength, void* message) {
  const uint32_t w = static_cast<uint32_t>(mtype);
  memcpy(message, &w, 4);
  memcpy(static_cast<uint8_t*>(message) + 4, text, static_cast<size_t>(textLength));
  return textLength + 4;
}

// The reader's buffer: one byte more than a message may hold, so that a
// longer one shows as such (MSG_NOERROR cuts it there and takes it off the
// queue, where it would otherwise stay at the head for good).
struct MsgQueueRecvBuf {
  int64_t mtype;
  uint8_t mtext[MsgQueueMaxMessage - 4 + 1];
};

}  // namespace

int queueBufToMsg(const MsgQueueBuf* buf, int textLength, void* message) {
  return textToMsg(buf->mtype, buf->mtext, textLength, message);
}

Errno CreateMsgQueue() {
  MsgQueueWords* w = MsgQueueWordsP;
  *w->key = MsgQueueKey;
  const int id = createFresh(*w->key);
  if (id < 0) {
    const int e = errno;
    fprintf(stderr, "%s: %s\n",
            CatGets(18, 16, "Could not create message queue for main process"), strerror(e));
    DaemonShuttingDown = 1;
    daemonExit(ExitMsgQueueFailed);
  }
  __atomic_store_n(w->id, id, __ATOMIC_RELAXED);
  TRACE(TRC_TASKING, 1, TRC_MSGQ_CREATED, static_cast<uint32_t>(id));
  const int rc = kxSetCommState(1);
  if (rc != 0) TRACE(TRC_TASKING, 1, TRC_MSGQ_COMMSTATE, static_cast<uint32_t>(rc));
  return E_OK;
}

Errno SendMessage(void* message, int length) {
  MsgQueueWords* w = MsgQueueWordsP;
  // The cleanup clears the id word while other threads send and receive.
  const int queue = __atomic_load_n(w->id, __ATOMIC_RELAXED);
  if (queue == -1) return E_IDRM;
  if (message == nullptr || length < static_cast<int>(sizeof(MessageHeader)) ||
      length > MsgQueueMaxMessage)
    return E_INVAL;
  MessageHeader* hdr = static_cast<MessageHeader*>(message);
  hdr->senderPid = static_cast<uint16_t>(getpid() & 0xFFFF);
  hdr->sessionId = *w->sessionId;
  MsgQueueBuf buf;
  msgToQueueBuf(message, length, &buf);
  while (msgsnd(queue, &buf, static_cast<size_t>(length - 4), 0) != 0) {
    if (errno != EINTR) return errno;
  }
  // Let the receiving thread run before the sender goes on.
  sched_yield();
  return E_OK;
}

Errno CallGetMessage(MessageHeader* hdr, int size, unsigned wait, int* len) {
  *len = 0;
  if (size < static_cast<int>(sizeof(MessageHeader))) return E_INVAL;
  if (size > MsgQueueMaxMessage) size = MsgQueueMaxMessage;
  const size_t room = static_cast<size_t>(size - 4);
  MsgQueueRecvBuf buf;
  for (;;) {
    // The cleanup clears the header word: one whole load per receive.
    const int queue = __atomic_load_n(MsgQueueWordsP->id, __ATOMIC_RELAXED);
    const ssize_t got = msgrcv(queue, &buf, room + 1, 0, MSG_NOERROR | (wait == 0 ? IPC_NOWAIT : 0));
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (static_cast<size_t>(got) <= room) {
      *len = textToMsg(buf.mtype, buf.mtext, static_cast<int>(got), hdr);
      return E_OK;
    }
    // Longer than any message of ours: not one, and nobody to answer.
    TRACE(TRC_TASKING, 0, TRC_MSGQ_TOO_LONG, static_cast<uint32_t>(buf.mtype));
    logGenIF(0, __FILE__, __LINE__, E2BIG, static_cast<int32_t>(buf.mtype),
             "command queue message longer than any message dropped", nullptr, 0);
  }
}

void Thread::processMsgQBody(void*) {
  alignas(MessageHeader) uint8_t msg[MsgQueueMaxMessage];
  Thread* self = currentThP();
  for (;;) {
    if (self != nullptr) self->state = ThStateIdle;
    int len = 0;
    const Errno rc =
        CallGetMessage(reinterpret_cast<MessageHeader*>(msg), MsgQueueMaxMessage, 1, &len);
    if (self != nullptr) self->state = ThStateRunning;
    // The queue is gone (the cleanup removed it), or broken.
    if (rc != E_OK || len == 0) {
      TRACE(TRC_TASKING, 1, TRC_MSGQ_READER_END, static_cast<uint32_t>(rc),
            static_cast<uint32_t>(len));
      return;
    }
    HandleMessage(msg, len);
  }
}

void HandleMessage(void* message, int length) {
  const MessageHeader* hdr = static_cast<const MessageHeader*>(message);
  if (length < static_cast<int>(sizeof(MessageHeader))) {
    TRACE(TRC_TASKING, 1, TRC_MSGQ_SHORT, static_cast<uint32_t>(length));
    return;
  }
  const bool current = hdr->sessionId == *MsgQueueWordsP->sessionId;

  switch (hdr->kind) {
    case MsgKindShutdown: {
      if (!current) {
        TRACE(TRC_TASKING, 1, TRC_MSGQ_STALE_SHUTDOWN, hdr->sessionId);
        return;
      }
      void (*body)(void*) = closeFSHook;
      if (body == nullptr) {
        TRACE(TRC_TASKING, 0, TRC_MSGQ_NO_CLOSE, hdr->sessionId);
        return;
      }
      if (newThread(ThNameDaemonShutdown, body, nullptr, ThPoolNone) != nullptr) return;
      Thread::changeName(ThNameDaemonShutdown);
      body(nullptr);
      return;
    }

    case MsgKindCommand: {
      // Without the request's fixed part there is no program to answer.
      if (length < InitMessageFixed) {
        TRACE(TRC_TASKING, 1, TRC_MSGQ_SHORT, static_cast<uint32_t>(length));
        return;
      }
      const InitMessage* req = static_cast<const InitMessage*>(message);
      if (!current) {
        TRACE(TRC_TASKING, 1, TRC_MSGQ_STALE_COMMAND, hdr->sessionId, req->clientPid);
        refuseAside(message, length);
        return;
      }
      InitMessage* copy = copyRequest(message, length);
      void (*body)(void*) = handleCmdMsgHook;
      if (copy != nullptr && body != nullptr &&
          newThread(ThNameCmdMsgHandler, body, copy, ThPoolNone) != nullptr)
        return;
      free(copy);
      CmdNoCortn(req);
      return;
    }

    default: {
      uint32_t words[5] = {};
      const int avail = length - static_cast<int>(sizeof(MessageHeader));
      memcpy(words, static_cast<const uint8_t*>(message) + sizeof(MessageHeader),
             static_cast<size_t>(avail < 20 ? avail : 20));
      TRACE(TRC_TASKING, 1, TRC_MSGQ_UNKNOWN_KIND, hdr->kind, words[0], words[1], words[2],
            words[3], words[4]);
      return;
    }
  }
}

void CmdNoCortn(const InitMessage* request) {
  if (request->replyQueue != -1) {
    struct {
      int64_t mtype;
      CmdReplyText text;
    } reply;
    static_assert(offsetof(decltype(reply), text) == offsetof(MsgQueueBuf, mtext));
    reply.mtype = static_cast<int64_t>(msgTypeWord(request));
    reply.text = CmdReplyText{-1, 12, request->clientPid};
    while (msgsnd(request->replyQueue, &reply, sizeof(reply.text), IPC_NOWAIT) != 0 &&
           errno == EINTR) {
    }
    return;
  }
  if (cmdRefuseConnectionHook != nullptr) cmdRefuseConnectionHook(request);
}

void CmdRefuseConnectionDefault(const InitMessage* request) {
  sockaddr_in addr = request->listenAddr;
  addr.sin_family = AF_INET;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  const linger lg{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
  bool connected = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  if (!connected && errno == EINPROGRESS && waitFd(fd, POLLOUT)) {
    int err = 0;
    socklen_t len = sizeof(err);
    connected = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
  if (connected) {
    uint8_t recs[2 * CmdStreamHeaderSize];
    streamRecord(recs, CmdRecGreeting, 0, request->clientPid);
    streamRecord(recs + CmdStreamHeaderSize, CmdRecDone, E_NOMEM, request->clientPid);
    if (writeAll(fd, recs, sizeof(recs))) {
      // The program answers the done record; closing before it has read
      // our records would reset them away.
      uint8_t answer[CmdStreamHeaderSize];
      size_t got = 0;
      while (got < sizeof(answer) && waitFd(fd, POLLIN)) {
        const ssize_t r = recv(fd, answer + got, sizeof(answer) - got, 0);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
      }
    }
  }
  close(fd);
}
