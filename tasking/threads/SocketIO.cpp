// Socket calls of daemon threads. Sockets are non-blocking; every wait goes
// through Thread::select or Thread::poll so that it shows in the thread dumps
// and honours the caller's deadline, which applies to each wait on its own.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "classes/basic/Catalog.h"
#include "classes/basic/Console.h"
#include "classes/basic/Trace.h"
#include "tasking/threads/Thread.h"

namespace {

// Half a millisecond between attempts when the kernel is out of buffers; write and writev make at
// most maxSockWriteRetries such pauses in a row.
const HiResTime sockWriteRetryDelay(0, 500000);

// coAccept passes its unsigned length to accept4 through a pointer cast, which needs both types to
// have the same size.
static_assert(sizeof(socklen_t) == sizeof(unsigned));

// A null timeout and the value of *HiResTime::neverP both mean waiting without limit.
bool hasDeadline(const HiResTime* timeout) {
  return timeout != nullptr && !(timeout->seconds == HiResTime::neverP->seconds &&
                                 timeout->nanoseconds == HiResTime::neverP->nanoseconds);
}

void printConnectFailure(const char* format, const sockaddr* addr, Errno err) {
  char peer[INET6_ADDRSTRLEN] = "?";
  if (addr->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, peer, sizeof peer);
  else if (addr->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, peer,
              sizeof peer);
  consprintf(stdout, format, peer, strerror(err));
}

// The unsent rest of a writev. The caller's array is copied to a private
// one before the first entry is cut, so that it is never written.
struct VectorRest {
  iovec* cur;
  int left;
  bool copied = false;
  iovec priv[MAX_ZVC_IOVCOUNT];
  iovec* heap = nullptr;

  VectorRest(iovec* iov, int count) : cur(iov), left(count > 0 ? count : 0) {}
  ~VectorRest() { free(heap); }

  // Skips the entries that were sent whole and cuts the one sent in part. With lengths 10 and 20
  // and sent 15, the first is dropped and the second starts 5 bytes further on with 15 left.
  // advance(0) drops empty leading entries and copies nothing.
  Errno advance(size_t sent) {
    while (left > 0 && sent >= cur->iov_len) {
      sent -= cur->iov_len;
      cur++;
      left--;
    }
    if (left == 0 || sent == 0) return E_OK;
    if (!copied) {
      iovec* copy = priv;
      // The heap serves arrays too long for priv. Later calls find copied set and cut the same
      // copy in place.
      if (left > MAX_ZVC_IOVCOUNT) {
        heap = static_cast<iovec*>(malloc(sizeof(iovec) * left));
        if (heap == nullptr) return E_NOMEM;
        copy = heap;
      }
      memcpy(copy, cur, sizeof(iovec) * left);
      cur = copy;
      copied = true;
    }
    cur->iov_base = static_cast<char*>(cur->iov_base) + sent;
    cur->iov_len -= sent;
    return E_OK;
  }
};

}  // namespace

int Thread::socket(int domain, int type, int protocol) {
  int fd = ::socket(domain, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) return fd;
  int flags = fcntl(fd, F_GETFL);
  int rc = flags < 0 ? flags : fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (rc < 0) {
    // close can overwrite errno, and the caller needs the one fcntl left.
    int e = errno;
    close(fd);
    errno = e;
    return rc;
  }
  return fd;
}

// Reads until n bytes have come, the peer closes or the connection fails. Bytes read before a
// close or failure are returned as a short count, and the next call meets the failure itself; a
// time-out gives -1 whatever has been read.
int Thread::read(int fd, char* buf, int n, HiResTime* timeout) {
  if (n <= 0) return 0;
  int got = 0;
  while (got < n) {
    // An error or hang-up may come with data that arrived before it: what
    // is there is read first, and the failure is what comes after it.
    const Errno rc = select(fd, 1, timeout);
    if (rc != E_OK && rc != E_NODE_FAILED) {
      errno = rc;
      return -1;
    }
    ssize_t r = ::recv(fd, buf + got, n - got, 0);
    if (r > 0) {
      got += static_cast<int>(r);
      continue;
    }
    if (r == 0 && rc == E_OK) return got;
    // The data announced by select can be gone by the time of the recv, so EAGAIN goes back to
    // waiting.
    if (r < 0 && rc == E_OK && (errno == EINTR || errno == EAGAIN)) continue;
    if (got > 0) return got;
    if (rc == E_NODE_FAILED) errno = rc;
    return -1;
  }
  return n;
}

// Sends first and waits only when the socket is full, so a write that fits costs no poll. The
// result is n or -1, never a partial count.
int Thread::write(int fd, char* buf, int n, int* retries, HiResTime* timeout) {
  if (n <= 0) return 0;
  int sent = 0;
  int consecutive = 0;
  for (;;) {
    // MSG_NOSIGNAL: a peer that went away is an error here, never a SIGPIPE.
    ssize_t r = ::send(fd, buf + sent, n - sent, MSG_NOSIGNAL);
    if (r > 0) {
      sent += static_cast<int>(r);
      consecutive = 0;
      if (sent == n) return n;
      continue;
    }
    int e = r == 0 ? ECONNRESET : errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      if (hasDeadline(timeout)) {
        // Whatever makes this wait fail is reported as ETIMEDOUT, while writev hands on the answer
        // of poll itself.
        if (poll(fd, POLLOUT, timeout) != E_OK) {
          e = ETIMEDOUT;
        } else {
          continue;
        }
      } else {
        poll(fd, POLLOUT, nullptr);
        continue;
      }
    } else if ((e == ENOBUFS || e == ENOMEM) && consecutive < maxSockWriteRetries) {
      HiResTime pause = sockWriteRetryDelay;
      delayFor(pause, 0, "waiting for kernel mbufs");
      consecutive++;
      if (retries != nullptr) (*retries)++;
      continue;
    }
    TRACE(TRC_TASKING, 1, TRC_SOCK_WRITE_FAILED, static_cast<uint32_t>(fd),
          static_cast<uint32_t>(sent), static_cast<uint32_t>(n), static_cast<uint32_t>(e));
    errno = e;
    return -1;
  }
}

// Returns the error number directly and gives no byte count. An array of nothing but empty entries
// ends as E_OK without a sendmsg.
Errno Thread::writev(int fd, iovec* iov, int count, int* retries, HiResTime* timeout) {
  VectorRest rest(iov, count);
  int consecutive = 0;
  size_t total = 0;
  Errno rc = rest.advance(0);
  while (rc == E_OK && rest.left > 0) {
    msghdr m{};
    m.msg_iov = rest.cur;
    m.msg_iovlen = static_cast<size_t>(rest.left);
    ssize_t r = ::sendmsg(fd, &m, MSG_NOSIGNAL);
    if (r > 0) {
      consecutive = 0;
      total += static_cast<size_t>(r);
      rc = rest.advance(static_cast<size_t>(r));
      continue;
    }
    int e = r == 0 ? ECONNRESET : errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      if (hasDeadline(timeout)) {
        rc = poll(fd, POLLOUT, timeout);
      } else {
        poll(fd, POLLOUT, nullptr);
      }
      continue;
    }
    if ((e == ENOBUFS || e == ENOMEM) && consecutive < maxSockWriteRetries) {
      HiResTime pause = sockWriteRetryDelay;
      delayFor(pause, 0, "waiting for kernel mbufs");
      consecutive++;
      if (retries != nullptr) (*retries)++;
      continue;
    }
    rc = e;
  }
  if (rc != E_OK)
    TRACE(TRC_TASKING, 1, TRC_SOCK_WRITEV_FAILED, static_cast<uint32_t>(fd),
          static_cast<uint32_t>(total), static_cast<uint32_t>(rc));
  return rc;
}

Errno Thread::connect(int fd, sockaddr* addr, unsigned len, unsigned report,
                      HiResTime* timeout) {
  int r;
  do {
    r = ::connect(fd, addr, len);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return E_OK;
  Errno e = errno;
  // A call repeated after an interruption can find the connection already made.
  if (e == EISCONN) return E_OK;
  if (e == EINPROGRESS) {
    // The socket turns writable once the connection is made; a refused one raises an error event,
    // for which select answers E_NODE_FAILED. That answer goes back without a printed message even
    // when report is set.
    Errno rc = select(fd, 2, hasDeadline(timeout) ? timeout : nullptr);
    if (rc == E_OK || rc == E_NODE_FAILED) return rc;
    if (report)
      printConnectFailure(CatGets(18, 34, "Connect progress select failed to %s: %s\n"), addr, rc);
    return rc;
  }
  if (report) printConnectFailure(CatGets(18, 32, "Connect failed to %s: %s\n"), addr, e);
  return e;
}

// Waits for a connection without a time limit. A failed wait is turned into -1 and errno, so the
// caller handles it like a failed accept.
int Thread::coAccept(int fd, sockaddr* addr, unsigned* len) {
  Errno rc = select(fd, 1, nullptr);
  if (rc != E_OK) {
    errno = rc;
    return -1;
  }
  return ::accept4(fd, addr, reinterpret_cast<socklen_t*>(len), SOCK_CLOEXEC);
}
