/*
 * Runs one command dialogue from the program's side. runCommand opens a listener, queues the
 * request with that address and a fresh token, and then serves records until one of them ends the
 * dialogue. waitForConnect polls the listener together with the connections still in their
 * handshake, and hands over only one whose peer proved the token. All steps share the CmdClient,
 * above all its two sockets, and from the request on each way out passes through endDialogue,
 * which closes them. A reconnect record replaces the connection in the middle of the dialogue,
 * after which the same wait runs again.
 */
#include "cfgmgr/cmdclient/CmdClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "cfgmgr/cmdclient/ClientAttach.h"
#include "cfgmgr/cmdclient/ClientIO.h"
#include "cfgmgr/cmdclient/ClientRecords.h"
#include "cfgmgr/cmdproto/CmdRecords.h"
#include "classes/basic/ByteOrder.h"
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
// Handshakes in progress at once; a further connection ends the oldest.
constexpr size_t MaxPending = 8;

const char* text(int number, const char* builtIn) { return CatGets(MsgSet, number, builtIn); }

// When the flags cannot be read, the descriptor keeps its mode.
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
  // Port 0 in the zeroed address makes the system pick one. getsockname then writes the real port
  // into a, which the caller needs to announce it.
  socklen_t len = sizeof a;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      listen(s, static_cast<int>(MaxPending)) != 0) {
    // close may change errno, so the value of the failing call is kept across it.
    const int e = errno;
    close(s);
    errno = e;
    return -1;
  }
  *bound = a;
  return s;
}

bool isLoopback(in_addr_t networkOrder) { return (fromBE32(networkOrder) >> 24) == 127; }

// This host (loopback, or the address the connection came in on) or the
// node the last reconnect record named.
bool peerAllowed(int fd, const sockaddr_in& peer, IpAddr named) {
  // All addresses here are compared in network byte order, including named.addr. The last test
  // admits a peer on this host that connected through one of its outside addresses: both ends then
  // show the same address.
  if (isLoopback(peer.sin_addr.s_addr)) return true;
  if (named.addr != 0 && peer.sin_addr.s_addr == named.addr) return true;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  return getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
         local.sin_addr.s_addr == peer.sin_addr.s_addr;
}

// A connection accepted on the listener, in its handshake. Each has its own
// time limit and all of them are served together, so a peer that connects
// and stays silent never keeps the daemon's connection waiting behind it.
struct Pending {
  // got counts the bytes of the message now being collected in buf, first the greeting, then the
  // MAC. The nonces and the pid are kept from the greeting on because the MAC is checked against
  // them.
  int fd = -1;
  sockaddr_in peer{};
  int64_t deadlineMs = 0;
  bool proofSent = false;
  uint64_t daemonNonce = 0;
  uint64_t programNonce = 0;
  uint32_t greetedPid = 0;
  int got = 0;
  uint8_t buf[CmdMacSize] = {};
};
// buf takes the greeting and the MAC in turn, so it must hold the longer of the two.
static_assert(CmdMacSize >= CmdStreamHeaderSize);

int64_t nowMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

enum class Step { Wait, Proven, Refused };

// Takes what has come on p: after the greeting, sends this program's
// proof; after the daemon's MAC, tells whether it proves the token.
Step advance(CmdClient* c, Pending& p) {
  const int need = p.proofSent ? CmdMacSize : CmdStreamHeaderSize;
  // Asks for no more than the current message still lacks. Bytes sent after the MAC are the first
  // record and must stay in the socket for runDialogue.
  const ssize_t r = recv(p.fd, p.buf + p.got, static_cast<size_t>(need - p.got), MSG_DONTWAIT);
  if (r < 0 && (errno == EAGAIN || errno == EINTR)) return Step::Wait;
  if (r <= 0) return Step::Refused;
  p.got += static_cast<int>(r);
  if (p.got < need) return Step::Wait;
  p.got = 0;
  if (p.proofSent)
    return daemonMacValid(p.buf, c->token, p.daemonNonce, p.programNonce, p.greetedPid)
               ? Step::Proven
               : Step::Refused;
  CmdStreamHeader h;
  if (!decodeStreamHeader(p.buf, &h) || h.type != CmdRecGreeting) return Step::Refused;
  p.daemonNonce = cmdGreetingNonce(h);
  p.greetedPid = h.pid;
  p.programNonce = cmdNonce();
  uint8_t proof[CmdProofSize];
  encodeProgramProof(c->token, p.daemonNonce, p.programNonce, p.greetedPid, proof);
  // The socket does not block, so a proof that does not fit at once counts as a refusal rather
  // than being finished later.
  if (send(p.fd, proof, sizeof proof, MSG_NOSIGNAL | MSG_DONTWAIT) !=
      static_cast<ssize_t>(sizeof proof))
    return Step::Refused;
  p.proofSent = true;
  return Step::Wait;
}

// Not the daemon that holds the request: it neither speaks for the daemon
// nor ends the wait.
void refuse(CmdClient* c, const Pending& p) {
  char addr[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &p.peer.sin_addr, addr, sizeof addr);
  fprintf(c->err, "Refused a connection from %s: it did not prove the request's token.\n", addr);
  close(p.fd);
}

// Record 9: answers with the port this program listens on for the node it
// names, and closes the connection.
void reconnect(CmdClient* c, const CmdStreamHeader& h) {
  IpAddr next = IpAddr::ofHostOrder(h.value);
  uint16_t port = 0;
  // A new listener is opened only for another node. It replaces the old one once it is ready, so
  // when listenOn fails the old listener stays and the answer carries port 0.
  if (next.addr != 0 && !isLoopback(next.addr)) {
    sockaddr_in bound;
    const int s = listenOn(toBE32(INADDR_ANY), &bound);
    if (s >= 0) {
      close(c->listenSock);
      c->listenSock = s;
      c->listenAddr = bound;
      port = fromBE16(bound.sin_port);
    }
  }
  c->nextPeer = next;
  uint8_t answer[CmdDataHeaderSize];
  // The port travels in the header's length field, where announceReconnect looks for it; no data
  // follows.
  encodeDataHeader(CmdDataHeader{CmdRecReconnect, 0, port, static_cast<uint32_t>(c->pid)}, answer);
  cmdclient::sendAll(c->connSock, answer, sizeof answer);
  close(c->connSock);
  c->connSock = -1;
}

// waitForConnect returns an errno for the message, while the dialogue ends with the separate
// result: 103 for a changed session, otherwise -1.
int waitOrReport(CmdClient* c) {
  int result = ResultNoConnection;
  const int e = waitForConnect(c, &result);
  if (e == 0) return 0;
  fprintf(c->err, text(6, "Failed to connect to file system daemon: %s\n"), strerror(e));
  return result;
}

}  // namespace

CmdClient::CmdClient() { listenAddr.sin_family = AF_INET; }

// For example 103 stays 103 and 710 becomes 198. A result of 256 has only zero bits in its low
// byte and would look like success, so it becomes 255.
int cmdExitStatus(int result) {
  if (result == 0) return 0;
  return (result & ExitStatusMask) == 0 ? ExitStatusFailed : result & ExitStatusMask;
}

// Must come before sendRequest, which copies the bound address into the request.
int setupListen(CmdClient* c) {
  c->listenSock = listenOn(toBE32(INADDR_LOOPBACK), &c->listenAddr);
  if (c->listenSock >= 0) return 0;
  const int e = errno;
  printWithErrno(c->err, text(8, "Could not set up socket"), e);
  return e;
}

int sendRequest(CmdClient* c, int code, const char* name) {
  // The pid, the session and the token are fixed here for the whole dialogue. The greeting's pid,
  // the session checks and each handshake are compared with them.
  c->pid = getpid();
  c->sessionId = attachedSessionId();
  c->token = cmdNonce();
  InitMessage m{};
  m.hdr.kind = MsgKindCommand;
  m.hdr.cmdCode = static_cast<uint8_t>(code);
  m.replyQueue = -1;
  m.listenAddr = c->listenAddr;
  // The token goes into the message's copy of the address; c->listenAddr stays as it was bound.
  setCmdRequestToken(&m.listenAddr, c->token);
  m.clientPid = static_cast<uint32_t>(c->pid);
  // The name is cut to InitMessageNameMax - 4 characters, so that the 4 bytes added to the length
  // still lie within the field. They are zero because m starts zeroed.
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

// Waits in periods of waitMs. With the defaults, each of the first 10 expired periods costs one
// recheck of the session and the 11th ends the wait, after about 330 seconds. Connections that
// come and are refused do not extend a period.
int waitForConnect(CmdClient* c, int* result) {
  *result = ResultNoConnection;
  c->connSock = -1;
  // A connection can vanish between poll and accept4; on a blocking listener accept4 would then
  // hold up the handshakes already running.
  setBlocking(c->listenSock, false);
  std::vector<Pending> pending;
  const auto endAll = [&pending] {
    for (const Pending& p : pending) close(p.fd);
  };
  int budget = c->rechecks;
  int64_t periodEnd = nowMs() + c->waitMs;
  for (;;) {
    int64_t now = nowMs();
    // After an erase the next entry has moved to index i, so i advances only when an entry is
    // kept.
    for (size_t i = 0; i < pending.size();) {
      if (pending[i].deadlineMs > now) {
        i++;
        continue;
      }
      refuse(c, pending[i]);
      pending.erase(pending.begin() + static_cast<long>(i));
    }
    if (now >= periodEnd) {
      if (budget == 0) {
        endAll();
        return ETIMEDOUT;
      }
      budget--;
      // Another session number means that the daemon which got the request is gone, so waiting
      // longer would be pointless.
      const uint32_t session = c->sessionNow != nullptr ? c->sessionNow() : currentDaemonSession();
      if (session != c->sessionId) {
        endAll();
        *result = ResultChangedSession;
        return ECONNABORTED;
      }
      periodEnd = now + c->waitMs;
    }
    int64_t until = periodEnd;
    // poll must wake for the nearest handshake deadline as well as for the end of the period.
    for (const Pending& p : pending) until = std::min(until, p.deadlineMs);
    std::vector<pollfd> fds{{c->listenSock, POLLIN, 0}};
    for (const Pending& p : pending) fds.push_back({p.fd, POLLIN, 0});
    const int r = poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(until - now, 0)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      const int e = errno;
      endAll();
      return e;
    }
    // fds[i + 1] belongs to pending[i], since the listener is fds[0]. Going backwards keeps that
    // pairing: an erase only moves entries that were already visited.
    for (size_t i = pending.size(); i-- > 0;) {
      if (fds[i + 1].revents == 0) continue;
      const Step step = advance(c, pending[i]);
      if (step == Step::Wait) continue;
      const Pending p = pending[i];
      pending.erase(pending.begin() + static_cast<long>(i));
      if (step == Step::Refused) {
        refuse(c, p);
        continue;
      }
      // The proven connection was taken out of pending above, so this closes only the others.
      endAll();
      // The token fits but the greeting names another process; the wait ends instead of going on.
      if (p.greetedPid != static_cast<uint32_t>(c->pid)) {
        close(p.fd);
        return ECONNABORTED;
      }
      // Accepted sockets start non-blocking. readAll stops at any error other than EINTR, so
      // without this a pause between records would look like a lost connection.
      setBlocking(p.fd, true);
      c->connSock = p.fd;
      return 0;
    }
    if (fds[0].revents == 0) continue;
    Pending p;
    socklen_t len = sizeof p.peer;
    p.fd = accept4(c->listenSock, reinterpret_cast<sockaddr*>(&p.peer), &len,
                   SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (p.fd < 0) {
      // These errors concern a single connection or none at all, so the listener is polled again.
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
      const int e = errno;
      endAll();
      return e;
    }
    const int on = 1;
    setsockopt(p.fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(p.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (!peerAllowed(p.fd, p.peer, c->nextPeer)) {
      refuse(c, p);
      continue;
    }
    // Entries are appended and erased without changing their order, so the front one is the
    // oldest.
    if (pending.size() == MaxPending) {
      refuse(c, pending.front());
      pending.erase(pending.begin());
    }
    p.deadlineMs = nowMs() + CmdHandshakeMs;
    pending.push_back(p);
  }
}

// Returns result unchanged so that callers can close and return in one statement. A socket that is
// already -1 is skipped.
int endDialogue(CmdClient* c, int result) {
  c->requestSent = 0;
  if (c->connSock >= 0) close(c->connSock);
  if (c->listenSock >= 0) close(c->listenSock);
  c->connSock = c->listenSock = -1;
  return result;
}

// Each pass reads one header and serves that record completely, so the next read begins at a
// header again. No bytes at all means the connection ended between records; a part of a header, or
// one that does not decode, is an unexpected message.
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
        // The old connection is closed by now, and the loop can read the next header only from the
        // new one.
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
        // Without a callback step the record is passed over; a step that returns non-zero ends the
        // dialogue with that value.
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
  // Nothing is open yet when this fails, so endDialogue is not needed.
  if (int rc = setupListen(c)) return rc;
  if (int rc = sendRequest(c, code, name)) return endDialogue(c, rc);
  // The session number was read in sendRequest and is kept in c, so the attachment is not held
  // during the dialogue.
  detachDaemon();
  return runDialogue(c, code, argc, argv, callback);
}
