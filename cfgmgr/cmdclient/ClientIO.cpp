/*
 * Moves whole blocks of bytes over a command connection, repeating calls that were interrupted or
 * transferred only a part. On top of that it sends and receives data preceded by a 4-byte
 * big-endian length, so that 300 bytes follow 00 00 01 2C.
 */
#include "cfgmgr/cmdclient/ClientIO.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "cfgmgr/cmdproto/CmdRecords.h"

namespace cmdclient {

namespace {

int readLength(int fd, uint32_t* length) {
  uint8_t raw[4];
  if (recvAll(fd, raw, sizeof raw) != sizeof raw) return E_BADMSG;
  *length = getBE32(raw);
  return 0;
}

}  // namespace

// An error is not told apart from end of file: both just give a count below n.
int readAll(int fd, void* buffer, int n) {
  int got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, static_cast<char*>(buffer) + got, static_cast<size_t>(n - got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<int>(r);
  }
  return got;
}

int sendAll(int fd, const void* data, int n) {
  int sent = 0;
  while (sent < n) {
    // With MSG_NOSIGNAL a closed peer gives an error here instead of a SIGPIPE that could end the
    // program.
    const ssize_t r = ::send(fd, static_cast<const char*>(data) + sent,
                             static_cast<size_t>(n - sent), MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    sent += static_cast<int>(r);
  }
  return sent;
}

int recvAll(int fd, void* buffer, int n) {
  int got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, static_cast<char*>(buffer) + got, static_cast<size_t>(n - got), 0);
    if (r < 0 && errno == EINTR) continue;
    // Bytes already received are not reported; only an orderly close gives a short count.
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<int>(r);
  }
  return got;
}

int orvoCmdConnSendData(int fd, const char* data, int length) {
  uint8_t raw[4];
  putBE32(raw, static_cast<uint32_t>(length));
  int n = sendAll(fd, raw, sizeof raw);
  if (n != sizeof raw) return n;
  if (length <= 0) return 0;
  n = sendAll(fd, data, length);
  return n == length ? 0 : n;
}

int orvoCmdConnRecvData(int fd, char** data, int* length) {
  *data = nullptr;
  *length = 0;
  uint32_t n;
  if (int rc = readLength(fd, &n)) return rc;
  if (n == 0) return ENOENT;
  // The length comes from the peer, so it is bounded before it sizes the allocation.
  if (n > CmdMaxBlockBytes) return E_BADMSG;
  char* buf = static_cast<char*>(malloc(n));
  if (buf == nullptr) return ENOMEM;
  if (recvAll(fd, buf, static_cast<int>(n)) != static_cast<int>(n)) {
    free(buf);
    return E_BADMSG;
  }
  *data = buf;
  *length = static_cast<int>(n);
  return 0;
}

// Same framing into the caller's buffer; a block larger than capacity is rejected with its data
// still unread.
int orvoCmdConnRecvData(int fd, char* buffer, int capacity, int* length) {
  *length = 0;
  uint32_t n;
  if (int rc = readLength(fd, &n)) return rc;
  if (n == 0) return ENOENT;
  if (capacity < 0 || n > static_cast<uint32_t>(capacity)) return E_BADMSG;
  if (recvAll(fd, buffer, static_cast<int>(n)) != static_cast<int>(n)) return E_BADMSG;
  *length = static_cast<int>(n);
  return 0;
}

}  // namespace cmdclient
