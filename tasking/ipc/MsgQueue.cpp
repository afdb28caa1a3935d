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

#include "classes/basic/Catalog.h"
#include "classes/basic/Trace.h"
#include "tasking/threads/Thread.h"
#include "tasking/linux/kxCalls.h"

namespace {

constexpr uint32_t TRC_MSGQ_CREATED = 0x3A82D001;
constexpr uint32_t TRC_MSGQ_STALE_SHUTDOWN = 0x3A82D002;
constexpr uint32_t TRC_MSGQ_STALE_COMMAND = 0x3A82D003;
constexpr uint32_t TRC_MSGQ_UNKNOWN_KIND = 0x3A82D004;
constexpr uint32_t TRC_MSGQ_SHORT = 0x3A82D005;
constexpr uint32_t TRC_MSGQ_NO_CLOSE = 0x3A82D006;
constexpr uint32_t TRC_MSGQ_COMMSTATE = 0x3A82D007;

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

void putBe32(uint8_t* p, uint32_t v) {
  const uint32_t be = htonl(v);
  memcpy(p, &be, 4);
}

void streamRecord(uint8_t* rec, CmdRecordType type, uint32_t first, uint32_t second) {
  memset(rec, 0, sizeof(CmdStreamRecord));
  rec[offsetof(CmdStreamRecord, marker)] = CmdStreamMarker;
  rec[offsetof(CmdStreamRecord, type)] = type;
  putBe32(rec + offsetof(CmdStreamRecord, first), first);
  putBe32(rec + offsetof(CmdStreamRecord, second), second);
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
void (*HandleCmdMsgP)(void* initMessage) = nullptr;
void (*CloseFSP)(void* unused) = nullptr;
void (*CmdRefuseConnectionP)(const InitMessage* request) = CmdRefuseConnectionDefault;

uint32_t msgTypeWord(const void* message) {
  uint32_t w;
  memcpy(&w, message, 4);
  return w;
}

void msgToQueueBuf(const void* message, int length, MsgQueueBuf* buf) {
  buf->mtype = static_cast<int64_t>(msgTypeWord(message));
  memcpy(buf->mtext, static_cast<const uint8_t*>(message) + 4, static_cast<size_t>(length - 4));
}

int queueBufToMsg(const MsgQueueBuf* buf, int textLength, void* message) {
  const uint32_t w = static_cast<uint32_t>(buf->mtype);
  memcpy(message, &w, 4);
  memcpy(static_cast<uint8_t*>(message) + 4, buf->mtext, static_cast<size_t>(textLength));
  return textLength + 4;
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
    exit(106);
  }
  *w->id = id;
  TRACE(TRC_TASKING, 1, TRC_MSGQ_CREATED, static_cast<uint32_t>(id));
  const int rc = kxSetCommState(1);
  if (rc != 0) TRACE(TRC_TASKING, 1, TRC_MSGQ_COMMSTATE, static_cast<uint32_t>(rc));
  return E_OK;
}

Errno SendMessage(void* message, int length) {
  MsgQueueWords* w = MsgQueueWordsP;
  const int queue = *w->id;
  if (queue == -1) return 43;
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
  MsgQueueBuf buf;
  ssize_t got;
  do {
    got = msgrcv(*MsgQueueWordsP->id, &buf, static_cast<size_t>(size - 4), 0,
                 wait == 0 ? IPC_NOWAIT : 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return errno;
  *len = queueBufToMsg(&buf, static_cast<int>(got), hdr);
  return E_OK;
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
      void (*body)(void*) = CloseFSP;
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
        CmdNoCortn(req);
        return;
      }
      // A whole request, zero-filled past what arrived, so that the name
      // always ends in a NUL inside the record.
      InitMessage* copy = static_cast<InitMessage*>(calloc(1, sizeof(InitMessage)));
      if (copy != nullptr) {
        memcpy(copy, message, static_cast<size_t>(length));
        copy->name[InitMessageNameMax - 1] = '\0';
      }
      void (*body)(void*) = HandleCmdMsgP;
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

namespace {

// The queue id is a header word that the cleanup clears, so it is loaded
// whole before every receive.
void processMsgQBody(void*) {
  MsgQueueBuf* buf = static_cast<MsgQueueBuf*>(malloc(sizeof(MsgQueueBuf)));
  uint8_t* msg = static_cast<uint8_t*>(malloc(MsgQueueMaxMessage));
  while (buf != nullptr && msg != nullptr && !DaemonShuttingDown.load()) {
    const int queue = __atomic_load_n(MsgQueueWordsP->id, __ATOMIC_RELAXED);
    if (queue == -1) break;
    const ssize_t got = msgrcv(queue, buf, sizeof buf->mtext, 0, 0);
    if (got < 0) {
      // The queue is gone: the cleanup removed it.
      if (errno == EIDRM || errno == EINVAL) break;
      continue;
    }
    HandleMessage(msg, queueBufToMsg(buf, static_cast<int>(got), msg));
  }
  free(msg);
  free(buf);
}

}  // namespace

Errno startMsgQueueThread() {
  return newThread(ThNameMsgQueueWorker, processMsgQBody, nullptr, ThPoolDaemonStartup) != nullptr
             ? E_OK
             : E_NOMEM;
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
  if (CmdRefuseConnectionP != nullptr) CmdRefuseConnectionP(request);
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
    uint8_t recs[2 * sizeof(CmdStreamRecord)];
    streamRecord(recs, CmdRecordGreeting, 0, request->clientPid);
    streamRecord(recs + sizeof(CmdStreamRecord), CmdRecordDone, E_NOMEM, request->clientPid);
    if (writeAll(fd, recs, sizeof(recs))) {
      // The program answers the done record; closing before it has read
      // our records would reset them away.
      uint8_t answer[sizeof(CmdStreamRecord)];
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
