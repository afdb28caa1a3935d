#include "cfgmgr/cmdclient/CmdClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cfgmgr/cmdclient/ClientAttach.h"
#include "cfgmgr/cmdclient/ClientIO.h"
#include "cfgmgr/cmdclient/ClientRecords.h"
#include "cfgmgr/cmdproto/CmdRecords.h"
#include "classes/basic/Catalog.h"
#include "tasking/ipc/MsgQueue.h"
#include "tasking/segment/SharedSegment.h"

namespace {

constexpr int MsgSet = 1;
constexpr int ResultChangedSession = 103;
constexpr int ResultNoConnection = -1;
constexpr int ResultNoDaemon = 127;
constexpr int ExitStatusMask = 0xFF;
constexpr int ExitStatusFailed = 255;

const char* text(int number, const char* builtIn) { return CatGets(MsgSet, number, builtIn); }

void setBlocking(int fd, bool blocking) {
  const int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, blocking ? fl & ~O_NONBLOCK : fl | O_NONBLOCK);
}

// A TCP listener on addr with the port the system picks; -1 with errno set.
int listenOn(in_addr_t addr, sockaddr_in* bound) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = addr;
  socklen_t len = sizeof a;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0 || listen(s, 1) != 0) {
    const int e = errno;
    close(s);
    errno = e;
    return -1;
  }
  *bound = a;
  return s;
}

bool isLoopback(in_addr_t networkOrder) { return (ntohl(networkOrder) >> 24) == 127; }

// This host (loopback, or the address the connection came in on) or the
// node the last reconnect record named.
bool peerAllowed(int fd, const sockaddr_in& peer, IpAddr named) {
  if (isLoopback(peer.sin_addr.s_addr)) return true;
  if (named.addr != 0 && peer.sin_addr.s_addr == named.addr) return true;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  return getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
         local.sin_addr.s_addr == peer.sin_addr.s_addr;
}

// The greeting on a new connection, read within the wait's time.
bool readGreeting(CmdClient* c, int fd, CmdStreamHeader* h) {
  timeval tv{c->waitMs / 1000, (c->waitMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  uint8_t raw[CmdStreamHeaderSize];
  const int n = cmdclient::recvAll(fd, raw, sizeof raw);
  timeval none{0, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  return n == sizeof raw && decodeStreamHeader(raw, h) && h->type == CmdRecGreeting;
}

uint64_t newToken() {
  uint64_t t = 0;
  while (t == 0) {
    if (getrandom(&t, sizeof t, 0) != static_cast<ssize_t>(sizeof t)) t = 0;
  }
  return t;
}

// Record 9: answers with the port this program listens on for the node it
// names, and closes the connection.
void reconnect(CmdClient* c, const CmdStreamHeader& h) {
  IpAddr next(htonl(h.value));
  uint16_t port = 0;
  if (next.addr != 0 && !isLoopback(next.addr)) {
    sockaddr_in bound;
    const int s = listenOn(htonl(INADDR_ANY), &bound);
    if (s >= 0) {
      close(c->listenSock);
      c->listenSock = s;
      c->listenAddr = bound;
      port = ntohs(bound.sin_port);
    }
  }
  c->nextPeer = next;
  uint8_t answer[CmdDataHeaderSize];
  encodeDataHeader(CmdDataHeader{CmdRecReconnect, 0, port, static_cast<uint32_t>(c->pid)}, answer);
  cmdclient::sendAll(c->connSock, answer, sizeof answer);
  close(c->connSock);
  c->connSock = -1;
}

int waitOrReport(CmdClient* c) {
  int result = ResultNoConnection;
  const int e = waitForConnect(c, &result);
  if (e == 0) return 0;
  fprintf(c->err, text(6, "Failed to connect to file system daemon: %s\n"), strerror(e));
  return result;
}

}  // namespace

CmdClient::CmdClient() { listenAddr.sin_family = AF_INET; }

int cmdExitStatus(int result) {
  if (result == 0) return 0;
  return (result & ExitStatusMask) == 0 ? ExitStatusFailed : result & ExitStatusMask;
}

int setupListen(CmdClient* c) {
  c->listenSock = listenOn(htonl(INADDR_LOOPBACK), &c->listenAddr);
  if (c->listenSock >= 0) return 0;
  const int e = errno;
  printWithErrno(c->err, text(8, "Could not set up socket"), e);
  return e;
}

int sendRequest(CmdClient* c, int code, const char* name) {
  c->pid = getpid();
  c->sessionId = attachedSessionId();
  c->token = newToken();
  InitMessage m{};
  m.hdr.kind = MsgKindCommand;
  m.hdr.cmdCode = static_cast<uint8_t>(code);
  m.replyQueue = -1;
  m.listenAddr = c->listenAddr;
  setCmdRequestToken(&m.listenAddr, c->token);
  m.clientPid = static_cast<uint32_t>(c->pid);
  snprintf(m.name, InitMessageNameMax - 3, "%s", name != nullptr ? name : "");
  const int length = InitMessageFixed + static_cast<int>(strlen(m.name)) + 4;
  const Errno rc = SendMessage(&m, length);
  if (rc != E_OK) {
    printWithErrno(c->err, text(9, "Could not send message to file system daemon"), rc);
    return ResultNoDaemon;
  }
  c->requestSent = 1;
  return 0;
}

int waitForConnect(CmdClient* c, int* result) {
  *result = ResultNoConnection;
  c->connSock = -1;
  setBlocking(c->listenSock, false);
  int budget = c->rechecks;
  for (;;) {
    pollfd p{c->listenSock, POLLIN, 0};
    const int r = poll(&p, 1, c->waitMs);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errno;
    if (r == 0) {
      if (budget == 0) return ETIMEDOUT;
      budget--;
      const uint32_t now = c->sessionNow != nullptr ? c->sessionNow() : currentDaemonSession();
      if (now == c->sessionId) continue;
      *result = ResultChangedSession;
      return ECONNABORTED;
    }
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int fd = accept4(c->listenSock, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
      return errno;
    }
    setBlocking(fd, true);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    CmdStreamHeader h;
    if (!peerAllowed(fd, peer, c->nextPeer) || !readGreeting(c, fd, &h) ||
        cmdGreetingToken(h) != c->token) {
      // Not the daemon that holds the request: it neither speaks for the
      // daemon nor ends the wait.
      close(fd);
      continue;
    }
    if (h.pid != static_cast<uint32_t>(c->pid)) {
      close(fd);
      return ECONNABORTED;
    }
    c->connSock = fd;
    return 0;
  }
}

int endDialogue(CmdClient* c, int result) {
  c->requestSent = 0;
  if (c->connSock >= 0) close(c->connSock);
  if (c->listenSock >= 0) close(c->listenSock);
  c->connSock = c->listenSock = -1;
  return result;
}

int runDialogue(CmdClient* c, int code, int argc, char** argv, CmdCallbackStep callback) {
  if (int rc = waitOrReport(c)) return endDialogue(c, rc);
  for (;;) {
    uint8_t raw[CmdStreamHeaderSize];
    const int n = cmdclient::readAll(c->connSock, raw, sizeof raw);
    CmdStreamHeader h;
    if (n == 0) {
      fputs(text(4, "Lost connection to file system daemon.\n"), c->err);
      return endDialogue(c, CmdLost);
    }
    if (n != sizeof raw || !decodeStreamHeader(raw, &h)) {
      fputs(text(5, "Unexpected message from file system daemon.\n"), c->err);
      return endDialogue(c, CmdShort);
    }
    int rc = 0;
    switch (h.type) {
      case CmdRecPrintOut:
      case CmdRecPrintErr:
      case CmdRecYesNo:
      case CmdRecLine:
      case CmdRecLocaleText:
      case CmdRecCatalogText:
      case CmdRecErrorText:
        rc = showMessage(c, h.type);
        if (rc == CmdShort || rc == CmdLost) {
          fputs(rc == CmdShort ? text(5, "Unexpected message from file system daemon.\n")
                               : text(4, "Lost connection to file system daemon.\n"),
                c->err);
          return endDialogue(c, rc);
        }
        if (rc != 0) printWithErrno(c->err, text(1, "Error displaying message from vlexd"), rc);
        break;
      case CmdRecArgs:
        sendArgv(c, c->connSock, code, argc, argv);
        break;
      case CmdRecReconnect:
        reconnect(c, h);
        if ((rc = waitOrReport(c)) != 0) return endDialogue(c, rc);
        break;
      case CmdRecEdit:
        rc = editText(c);
        if (rc == CmdShort || rc == CmdLost) {
          fputs(rc == CmdShort ? text(5, "Unexpected message from file system daemon.\n")
                               : text(4, "Lost connection to file system daemon.\n"),
                c->err);
          return endDialogue(c, rc);
        }
        if (rc == CmdEditorNotAbsolute) {
          fputs(text(250, "EDITOR environment variable must be full pathname.\n"), c->err);
          return endDialogue(c, rc);
        }
        if (rc != 0) printWithErrno(c->err, text(121, "Error editing string from vlexd\n"), rc);
        break;
      case CmdRecDone:
        return endDialogue(c, static_cast<int>(h.value));
      case CmdRecDescFile:
        if ((rc = sendDescFile(c, c->connSock, code, argc, argv)) != 0) return endDialogue(c, rc);
        break;
      case CmdRecCallback:
        if (callback != nullptr && (rc = callback(h.value)) != 0) return endDialogue(c, rc);
        break;
      default:
        fputs(text(5, "Unexpected message from file system daemon.\n"), c->err);
        return endDialogue(c, CmdShort);
    }
  }
}

int runCommand(CmdClient* c, int code, const char* name, int argc, char** argv,
               CmdCallbackStep callback) {
  if (int rc = setupListen(c)) return rc;
  if (int rc = sendRequest(c, code, name)) return endDialogue(c, rc);
  detachDaemon();
  return runDialogue(c, code, argc, argv, callback);
}
