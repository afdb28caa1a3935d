// Writes of disk files started without waiting, on Linux asynchronous I/O: a
// thread that writes a block's replicas to several disks starts them all
// and then ends them together, so the disks work at once. Each thread has
// its own submission context and ends only its own writes, so a write ends
// on the thread that waits for it, with no hand-off to another.
//
// No locks: everything here belongs to the calling thread.

#include <errno.h>
#include <linux/aio_abi.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/cxi/cxiDiskFaults.h"
#include "platform/cxi/cxiDiskFence.h"
#include "platform/cxi/cxiDiskIO.h"

namespace {

// A block has at most this many replicas; a thread that has as many in
// flight moves its next write itself.
constexpr int MaxInFlight = 8;

struct Started {
  iocb cb;
  void* cookie;
  int fd;
  uint64_t devId;
  CxiXfer op;
  char* data;
  int64_t len;
  int64_t off;
  // A fence of this node waits for the write until it has ended.
  std::optional<CxiFenceGate> gate;
  bool used = false;
};

class ThreadSubmissions {
 public:
  ThreadSubmissions() = default;
  ThreadSubmissions(const ThreadSubmissions&) = delete;
  ThreadSubmissions& operator=(const ThreadSubmissions&) = delete;
  ~ThreadSubmissions() {
    // The kernel waits for what is still in flight.
    if (state_ == Ready) syscall(SYS_io_destroy, ctx_);
  }
  // A free record, the context made on first use; null without either.
  Started* freeRecord() {
    if (state_ == Untried) state_ = syscall(SYS_io_setup, MaxInFlight, &ctx_) == 0 ? Ready : Refused;
    if (state_ != Ready || inFlight_ == MaxInFlight) return nullptr;
    for (Started& s : records_)
      if (!s.used) return &s;
    return nullptr;
  }
  bool submit(Started* s) {
    iocb* list[1] = {&s->cb};
    for (;;) {
      const long n = syscall(SYS_io_submit, ctx_, 1, list);
      if (n == 1) break;
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    s->used = true;
    inFlight_++;
    return true;
  }
  int reap(void (*done)(void*, int64_t)) {
    if (inFlight_ == 0) return 0;
    io_event ev[MaxInFlight];
    long n;
    do {
      n = syscall(SYS_io_getevents, ctx_, 1, MaxInFlight, ev, nullptr);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      // The context is this thread's own and valid: nothing else fails here.
      fprintf(stderr, "cxiDiskReap: io_getevents failed with %d\n", errno);
      abort();
    }
    for (long i = 0; i < n; i++) {
      Started* s = reinterpret_cast<Started*>(static_cast<uintptr_t>(ev[i].data));
      int64_t res = ev[i].res;
      // The rest of a short write goes as a synchronous one would move it.
      if (res > 0 && res < s->len) {
        const int64_t more = cxiDiskXfer(s->fd, s->devId, s->op, s->data + res, s->len - res,
                                         s->off + res);
        res = more < 0 ? more : res + more;
      }
      void* cookie = s->cookie;
      s->gate.reset();
      s->used = false;
      inFlight_--;
      done(cookie, res);
    }
    return int(n);
  }
  int inFlight() const { return inFlight_; }

 private:
  enum State { Untried, Ready, Refused };
  State state_ = Untried;
  aio_context_t ctx_ = 0;
  int inFlight_ = 0;
  Started records_[MaxInFlight];
};

thread_local ThreadSubmissions submissions;

bool onDirectGrid(const char* data, int64_t len, int64_t off) {
  return ((static_cast<uint64_t>(len) | static_cast<uint64_t>(off)) & (CXI_DIO_BLOCK - 1)) == 0 &&
         (reinterpret_cast<uintptr_t>(data) & (CXI_DIO_ALIGN - 1)) == 0;
}

}  // namespace

bool cxiDiskStartWrite(int fd, uint64_t devId, CxiXfer op, char* data, int64_t len, int64_t off,
                       void* cookie) {
  if (op == CxiXfer::Read || len <= 0 || off < 0 || off > INT64_MAX - len) return false;
  // Faults and the recorder act in the synchronous transfer alone.
  if (!onDirectGrid(data, len, off) || cxiDiskFaultsActive()) return false;
  ThreadSubmissions& t = submissions;
  Started* s = t.freeRecord();
  if (s == nullptr) return false;
  s->gate.emplace(devId);
  // A fenced write fails in the synchronous transfer, which says so.
  if (!s->gate->admitted()) {
    s->gate.reset();
    return false;
  }
  memset(&s->cb, 0, sizeof s->cb);
  s->cb.aio_data = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(s));
  s->cb.aio_lio_opcode = IOCB_CMD_PWRITE;
  s->cb.aio_fildes = static_cast<uint32_t>(fd);
  s->cb.aio_buf = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(data));
  s->cb.aio_nbytes = static_cast<uint64_t>(len);
  s->cb.aio_offset = off;
  s->cb.aio_rw_flags = op == CxiXfer::DurableWrite ? RWF_DSYNC : 0;
  s->cookie = cookie;
  s->fd = fd;
  s->devId = devId;
  s->op = op;
  s->data = data;
  s->len = len;
  s->off = off;
  if (t.submit(s)) return true;
  s->gate.reset();
  return false;
}

int cxiDiskWritesInFlight() { return submissions.inFlight(); }

int cxiDiskReap(void (*done)(void* cookie, int64_t result)) { return submissions.reap(done); }
