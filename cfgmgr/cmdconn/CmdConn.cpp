/*
 * Holds the daemon's end of a command connection. socketConnect connects back to the waiting
 * program and returns the socket only after both sides have proved the request's token. getParams
 * and getDiskDesc then ask for data and check the reply's pid and sizes before reading it into a
 * new buffer. resetConnection and announceReconnect send a last record and close the descriptor
 * whatever happens, so the caller must not use it afterwards. The length-prefixed blocks at the
 * end serve the callback steps.
 */
#include "cfgmgr/cmdconn/CmdConn.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cfgmgr/cmdproto/CmdRecords.h"
#include "classes/basic/ByteOrder.h"
#include "classes/basic/Console.h"
#include "classes/basic/ErrnoConv.h"
#include "tasking/threads/Thread.h"

namespace {

// How long a program may take to close once its dialogue has ended; the
// connection is closed after it either way.
const HiResTime EndWait(10u, 0u);

Errno sendHeader(int fd, uint8_t type, uint32_t value, uint32_t pid) {
  uint8_t rec[CmdStreamHeaderSize];
  CmdStreamHeader h;
  h.type = type;
  h.value = value;
  h.pid = pid;
  encodeStreamHeader(h, rec);
  return cmdConnWrite(fd, rec, sizeof rec);
}

// Sends the request record and reads the program's data header; the pid in
// it must be the request's.
Errno exchangeForData(int fd, int pid, uint8_t type, CmdDataHeader* d) {
  // The program answers only when asked, so the request record must go out before the read. An
  // answer with a different pid gives E_CONNRESET, a short one E_BADMSG.
  if (Errno rc = sendHeader(fd, type, 0, static_cast<uint32_t>(pid))) return rc;
  uint8_t raw[CmdDataHeaderSize];
  if (CommandObj::read(fd, reinterpret_cast<char*>(raw), sizeof raw) != sizeof raw)
    return E_BADMSG;
  decodeDataHeader(raw, d);
  return d->pid == static_cast<uint32_t>(pid) ? E_OK : E_CONNRESET;
}

// Reads length bytes before deadline, however slowly the peer sends them.
bool readBefore(int fd, uint8_t* buffer, int length, const HiResTime& deadline) {
  int got = 0;
  while (got < length) {
    // The time left is worked out anew on each pass, so a peer that sends a byte now and then
    // cannot stretch the wait beyond the one deadline.
    HiResTime left = deadline - HiResTime::now();
    if (left == 0u || Thread::select(fd, 1, &left) != E_OK) return false;
    const ssize_t r = recv(fd, buffer + got, static_cast<size_t>(length - got), MSG_DONTWAIT);
    if (r == 0) return false;
    if (r < 0) {
      // select may report a socket that has nothing to read after all; the loop then waits again
      // within the same deadline.
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    got += static_cast<int>(r);
  }
  return true;
}

// The handshake that opens the connection: the program proves that it knows
// the request's token before anything of the command is asked of it, then
// this daemon proves it. A peer that cannot is logged and refused.
Errno proveEachOther(int fd, const sockaddr_in& address, uint32_t pid, uint64_t token) {
  // Both nonces and the pid go into the proofs, and the nonce is new for each connection. The
  // order is fixed: greeting out, proof in, MAC out, as advance expects on the program's side.
  const uint64_t nonce = cmdNonce();
  uint8_t rec[CmdStreamHeaderSize];
  encodeStreamHeader(cmdGreeting(nonce, pid), rec);
  if (Errno rc = cmdConnWrite(fd, rec, sizeof rec)) return rc;
  uint8_t proof[CmdProofSize];
  uint64_t programNonce = 0;
  // Splits milliseconds into seconds and nanoseconds: 2500 would give 2 s and 500000000 ns.
  const HiResTime deadline = HiResTime::now() + HiResTime(CmdHandshakeMs / 1000u,
                                                           CmdHandshakeMs % 1000u * 1000000u);
  if (!readBefore(fd, proof, sizeof proof, deadline) ||
      !programProofValid(proof, token, nonce, pid, &programNonce)) {
    char addr[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &address.sin_addr, addr, sizeof addr);
    consprintf(stdout,
               "Command connection to %s port %u refused: the peer did not prove the "
               "request's token.\n",
               addr, fromBE16(address.sin_port));
    return E_ACCES;
  }
  uint8_t mac[CmdMacSize];
  // programNonce was filled in by programProofValid, so the MAC can be made only after the proof
  // was accepted.
  cmdMac(CmdSide::Daemon, token, programNonce, nonce, pid, mac);
  return cmdConnWrite(fd, mac, sizeof mac);
}

// Waits for the program to answer or close, then closes: with a lingerless
// socket, closing first would reset the records still on their way.
void closeAfterAnswer(int fd, uint8_t* answer) {
  // answer, when given, must have room for CmdDataHeaderSize bytes. The outcome of the read is not
  // passed on, so a caller that wants the answer has to recognise a missing one by its content.
  uint8_t spare[CmdDataHeaderSize];
  uint8_t* into = answer != nullptr ? answer : spare;
  HiResTime limit = EndWait;
  Thread::read(fd, reinterpret_cast<char*>(into), CmdDataHeaderSize, &limit);
  close(fd);
}

}  // namespace

int CommandObj::read(int fd, char* buffer, int length) {
  return Thread::read(fd, buffer, length, nullptr);
}

Errno cmdConnWrite(int fd, const void* data, int length) {
  // Nothing to send is a success, which lets an empty block consist of its length alone.
  if (length <= 0) return E_OK;
  const int n = Thread::write(fd, static_cast<char*>(const_cast<void*>(data)), length, nullptr,
                              nullptr);
  return n == length ? E_OK : E_BADMSG;
}

Errno cmdConnReadNew(int fd, uint32_t length, char** out) {
  // length must be capped by the caller, since 0xFFFFFFFF + 1 would wrap to 0. The extra byte
  // holds a NUL that the length does not count. The caller frees the buffer; on failure none is
  // handed out.
  char* buf = static_cast<char*>(malloc(length + 1));
  if (buf == nullptr) return E_NOMEM;
  if (CommandObj::read(fd, buf, static_cast<int>(length)) != static_cast<int>(length)) {
    free(buf);
    return E_BADMSG;
  }
  buf[length] = '\0';
  *out = buf;
  return E_OK;
}

Errno socketConnect(sockaddr_in address, int pid, uint64_t token, int* fd) {
  *fd = -1;
  // Only the port and the address are taken over, so nothing else in the caller's structure
  // reaches connect.
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = address.sin_port;
  to.sin_addr = address.sin_addr;
  const int s = Thread::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return errno;
  // Linger with a time of 0 makes close drop unsent data and reset the connection, which is why
  // closeAfterAnswer waits before it closes.
  const linger lg{1, 0};
  const int on = 1;
  Errno rc = E_OK;
  // Records go out whole, each in one write: none waits for the one
  // before it to be acknowledged.
  if (setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0 ||
      setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
    rc = errno;
  if (rc == E_OK)
    rc = Thread::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to, 0, nullptr);
  // *fd is still -1 here and is set only when the handshake has succeeded. Each failure closes the
  // socket.
  if (rc == E_OK) rc = proveEachOther(s, to, static_cast<uint32_t>(pid), token);
  if (rc != E_OK) {
    close(s);
    return rc;
  }
  *fd = s;
  return E_OK;
}

Errno getParams(int fd, int pid, int* argc, char** block, int* length) {
  *argc = 0;
  *block = nullptr;
  *length = 0;
  // The block holds the strings with their NULs and then one zero byte per argument: "a" and "bc"
  // give a count of 2 and a length of 7, above the minimum of 4. The count is capped before it is
  // doubled, so the product cannot overflow. On success the caller owns *block.
  CmdDataHeader d;
  if (Errno rc = exchangeForData(fd, pid, CmdRecArgs, &d)) return rc;
  // Every string takes at least its NUL and one trailing zero byte.
  if (d.count < 1 || d.count > CmdMaxArgCount || d.length > CmdMaxArgBytes ||
      d.length < 2 * d.count)
    return E_BADMSG;
  if (Errno rc = cmdConnReadNew(fd, d.length, block)) return rc;
  *argc = static_cast<int>(d.count);
  *length = static_cast<int>(d.length);
  return E_OK;
}

Errno getDiskDesc(int fd, int pid, char** text) {
  *text = nullptr;
  CmdDataHeader d;
  if (Errno rc = exchangeForData(fd, pid, CmdRecDescFile, &d)) return rc;
  // The bound is checked before the length is used for an allocation. The program's count is not
  // looked at here, as sendDescFile sends 0.
  if (d.length > CmdMaxDescBytes) return E_BADMSG;
  return cmdConnReadNew(fd, d.length, text);
}

Errno resetConnection(int fd, int pid, int recordType, Errno result) {
  // Only the done record carries the result, converted to the program's error numbers. The
  // function returns whether the record could be sent, not the result itself.
  const uint32_t value = recordType == CmdRecDone ? static_cast<uint32_t>(VorleToUlmoErrno(result))
                                                  : 0;
  const Errno rc = sendHeader(fd, static_cast<uint8_t>(recordType), value,
                              static_cast<uint32_t>(pid));
  closeAfterAnswer(fd, nullptr);
  return rc;
}

Errno announceReconnect(int fd, int pid, IpAddr next, uint16_t* port) {
  *port = 0;
  Errno rc = sendHeader(fd, CmdRecReconnect, next.hostOrder(), static_cast<uint32_t>(pid));
  // Starts zeroed so that an answer that never came fails the check of the code below.
  uint8_t answer[CmdDataHeaderSize] = {};
  closeAfterAnswer(fd, rc == E_OK ? answer : nullptr);
  if (rc != E_OK) return rc;
  CmdDataHeader d;
  decodeDataHeader(answer, &d);
  // The length field carries a port here, so anything above 65535 is malformed. Port 0 is a valid
  // answer: the program opened no new listener.
  if (d.code != CmdRecReconnect || d.pid != static_cast<uint32_t>(pid) || d.length > 0xFFFF)
    return E_BADMSG;
  *port = static_cast<uint16_t>(d.length);
  return E_OK;
}

Errno CmdCallback(int fd, int value) {
  // A negative value travels as its 32-bit pattern, -1 as 0xFFFFFFFF. The pid is 0 because the
  // program does not look at it in this record.
  return sendHeader(fd, CmdRecCallback, static_cast<uint32_t>(value), 0);
}

Errno orvoCmdConnSendData(int fd, const char* data, int length) {
  uint8_t len[4];
  // The length goes first, most significant byte first: 258 is sent as 0, 0, 1, 2.
  putBE32(len, static_cast<uint32_t>(length));
  if (Errno rc = cmdConnWrite(fd, len, sizeof len)) return rc;
  return cmdConnWrite(fd, data, length);
}

namespace {

Errno readBlockLength(int fd, uint32_t* length) {
  uint8_t len[4];
  if (CommandObj::read(fd, reinterpret_cast<char*>(len), sizeof len) != sizeof len)
    return E_BADMSG;
  *length = getBE32(len);
  return E_OK;
}

}  // namespace

Errno orvoCmdConnRecvData(int fd, char** data, int* length) {
  *data = nullptr;
  *length = 0;
  uint32_t n;
  if (Errno rc = readBlockLength(fd, &n)) return rc;
  // An empty block is a success here, with *data null and *length 0; the overload with the
  // caller's buffer returns E_NOENT for it.
  if (n == 0) return E_OK;
  if (n > CmdMaxBlockBytes) return E_BADMSG;
  if (Errno rc = cmdConnReadNew(fd, n, data)) return rc;
  *length = static_cast<int>(n);
  return E_OK;
}

Errno orvoCmdConnRecvData(int fd, char* buffer, int capacity, int* length) {
  *length = 0;
  uint32_t n;
  if (Errno rc = readBlockLength(fd, &n)) return rc;
  if (n == 0) return E_NOENT;
  // A negative capacity is caught before the cast, which would turn -1 into 4294967295. The data
  // is not terminated with a NUL, so a block may fill the buffer exactly.
  if (capacity < 0 || n > static_cast<uint32_t>(capacity)) return E_BADMSG;
  if (CommandObj::read(fd, buffer, static_cast<int>(n)) != static_cast<int>(n))
    return E_BADMSG;
  *length = static_cast<int>(n);
  return E_OK;
}
