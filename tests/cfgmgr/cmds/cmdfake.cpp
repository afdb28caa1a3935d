// cmdfake: the tests' fake daemon and helpers around the command programs.
//   daemon RESULT   a daemon of its own (segment and queue in an IPC
//                   namespace of its own) that answers every command: it
//                   connects back proving the request's token, asks for the
//                   arguments, prints the request and the arguments on its
//                   standard output and ends with RESULT ("@FILE": the
//                   number in FILE when the request comes). "impostor"
//                   first connects three times without the token (one of
//                   them silent until the end), then ends with 0.
//   post CODE PORT TOKEN PID NAME [stale]
//                   puts a request on the running daemon's queue, as a
//                   program would (stale: with another session id).
//   seg FIELD [VALUE]  prints (or sets) a header word: accepting, ready,
//                   writebehind.

#include <arpa/inet.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cfgmgr/cmdproto/CmdRecords.h"
#include "platform/cxi/cxiDevice.h"
#include "tasking/ipc/MsgQueue.h"
#include "tasking/linux/kxCalls.h"
#include "tasking/segment/SharedSegment.h"

namespace {

bool sendAll(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    const ssize_t w = send(fd, c, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    c += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool recvAll(int fd, void* p, size_t n) {
  char* c = static_cast<char*>(p);
  while (n > 0) {
    const ssize_t r = recv(fd, c, n, 0);
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

int connectTo(const InitMessage& req) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = req.listenAddr.sin_port;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

void header(int fd, uint8_t type, uint32_t value, uint32_t pid) {
  CmdStreamHeader h;
  h.type = type;
  h.value = value;
  h.pid = pid;
  uint8_t raw[CmdStreamHeaderSize];
  encodeStreamHeader(h, raw);
  sendAll(fd, raw, sizeof raw);
}

// The connection's handshake as the daemon runs it, knowing token: false
// when the program's proof does not hold.
bool handshake(int fd, const InitMessage& req, uint64_t token) {
  const uint64_t nonce = cmdNonce();
  uint8_t raw[CmdStreamHeaderSize];
  encodeStreamHeader(cmdGreeting(nonce, req.clientPid), raw);
  uint8_t proof[CmdProofSize];
  uint64_t programNonce = 0;
  if (!sendAll(fd, raw, sizeof raw) || !recvAll(fd, proof, sizeof proof)) return false;
  const bool valid = programProofValid(proof, token, nonce, req.clientPid, &programNonce);
  uint8_t mac[CmdMacSize];
  cmdMac(CmdSide::Daemon, token, programNonce, nonce, req.clientPid, mac);
  sendAll(fd, mac, sizeof mac);
  return valid;
}

// Three strangers, each before the daemon: one that does not know the
// token, one that stays silent until the daemon is done, one that closes at
// once.
int impostors(const InitMessage& req) {
  int fd = connectTo(req);
  if (fd >= 0) {
    handshake(fd, req, cmdRequestToken(req.listenAddr) ^ 1);
    header(fd, CmdRecDone, 99, req.clientPid);
    close(fd);
  }
  const int silent = connectTo(req);
  fd = connectTo(req);
  if (fd >= 0) close(fd);
  return silent;
}

uint32_t resultOf(const char* text) {
  if (text[0] != '@') return static_cast<uint32_t>(strtol(text, nullptr, 0));
  long v = 0;
  if (FILE* f = fopen(text + 1, "r")) {
    if (fscanf(f, "%ld", &v) != 1) v = 0;
    fclose(f);
  }
  return static_cast<uint32_t>(v);
}

void serve(const InitMessage& req, int length, uint32_t result, bool impostor) {
  char addr[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &req.listenAddr.sin_addr, addr, sizeof addr);
  printf("request code=%u name=[%s] addr=%s token=%s pid=%u length=%d\n", req.hdr.cmdCode,
         req.name, addr, cmdRequestToken(req.listenAddr) != 0 ? "yes" : "no", req.clientPid,
         length);
  fflush(stdout);
  const int silent = impostor ? impostors(req) : -1;
  const int fd = connectTo(req);
  if (fd < 0 || !handshake(fd, req, cmdRequestToken(req.listenAddr))) {
    if (fd >= 0) close(fd);
    if (silent >= 0) close(silent);
    return;
  }
  header(fd, CmdRecArgs, 0, req.clientPid);
  uint8_t dh[CmdDataHeaderSize];
  CmdDataHeader d;
  if (recvAll(fd, dh, sizeof dh)) {
    decodeDataHeader(dh, &d);
    std::string data(d.length, '\0');
    if (d.length < (1u << 20) && recvAll(fd, data.data(), d.length)) {
      printf("args argc=%u", d.count);
      size_t pos = 0;
      for (uint32_t i = 0; i < d.count && pos < data.size(); i++) {
        printf(" [%s]", data.c_str() + pos);
        pos += strlen(data.c_str() + pos) + 1;
      }
      printf("\n");
      fflush(stdout);
    }
  }
  header(fd, CmdRecDone, result, req.clientPid);
  char spare[16];
  recv(fd, spare, sizeof spare, 0);
  close(fd);
  if (silent >= 0) close(silent);
}

int daemonMode(const char* resultText) {
  if (unshare(CLONE_NEWIPC) != 0) return 2;
  if (Errno rc = cxiInitDaemon()) return rc;
  if (kxRegisterVLEXDaemon(getpid()) != 0) return 3;
  char* start;
  char* end;
  if (Errno rc = InitMainProcess("cmdfake", &start, &end)) return rc;
  SharedSegmentBase->acceptingRequests = 1;
  const bool impostor = strcmp(resultText, "impostor") == 0;
  printf("ready %d\n", getpid());
  fflush(stdout);
  for (;;) {
    uint8_t msg[MsgQueueMaxMessage] = {};
    int len = 0;
    if (CallGetMessage(reinterpret_cast<MessageHeader*>(msg), sizeof msg, 1, &len) != E_OK) continue;
    const InitMessage* req = reinterpret_cast<const InitMessage*>(msg);
    if (len >= InitMessageFixed && req->hdr.kind == MsgKindCommand)
      serve(*req, len, impostor ? 0 : resultOf(resultText), impostor);
  }
}

int attach() {
  if (cxiMapShSeg() != 0) {
    fprintf(stderr, "cmdfake: no daemon segment\n");
    return 1;
  }
  Shared* s = SharedSegmentBase;
  static MsgQueueWords words{&s->msgQueueKey, &s->msgQueueId, &s->daemonSessionId};
  MsgQueueWordsP = &words;
  return 0;
}

int postMode(int argc, char** argv) {
  if (argc < 7 || attach() != 0) return 1;
  InitMessage m{};
  m.hdr.kind = MsgKindCommand;
  m.hdr.cmdCode = static_cast<uint8_t>(atoi(argv[2]));
  m.replyQueue = -1;
  m.listenAddr.sin_family = AF_INET;
  m.listenAddr.sin_port = htons(static_cast<uint16_t>(atoi(argv[3])));
  m.listenAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  setCmdRequestToken(&m.listenAddr, strtoull(argv[4], nullptr, 16));
  m.clientPid = static_cast<uint32_t>(strtoul(argv[5], nullptr, 0));
  snprintf(m.name, sizeof m.name, "%s", argv[6]);
  const int length = InitMessageFixed + static_cast<int>(strlen(m.name)) + 4;
  uint32_t staleSession = *MsgQueueWordsP->sessionId + 1;
  if (argc >= 8 && strcmp(argv[7], "stale") == 0) MsgQueueWordsP->sessionId = &staleSession;
  return SendMessage(&m, length);
}

int segMode(int argc, char** argv) {
  if (argc < 3 || attach() != 0) return 1;
  Shared* s = SharedSegmentBase;
  int32_t* word = strcmp(argv[2], "accepting") == 0   ? &s->acceptingRequests
                  : strcmp(argv[2], "ready") == 0     ? &s->serverReady
                  : strcmp(argv[2], "writebehind") == 0 ? &s->writeBehindThreshhold
                                                        : nullptr;
  if (word == nullptr) return 1;
  if (argc >= 4) __atomic_store_n(word, atoi(argv[3]), __ATOMIC_RELAXED);
  printf("%d\n", __atomic_load_n(word, __ATOMIC_RELAXED));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (cxiReserveAddressSpace() != E_OK) return 3;
  if (argc >= 3 && strcmp(argv[1], "daemon") == 0) return daemonMode(argv[2]);
  if (argc >= 2 && strcmp(argv[1], "post") == 0) return postMode(argc, argv);
  if (argc >= 2 && strcmp(argv[1], "seg") == 0) return segMode(argc, argv);
  fprintf(stderr, "usage: cmdfake daemon RESULT | post ... | seg FIELD [VALUE]\n");
  return 64;
}
