#pragma once
// The device spoken frame by frame, as any program may speak it: what the
// kernel side sends during a call is recorded, and its copy frames are served
// on this process's own memory, or answered as the test says.

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "classes/basic/Errno.h"
#include "platform/cxi/cxiDevProto.h"

class RawDevice {
 public:
  enum Answer {
    Serve,    // read or write this process's memory, as the client library does
    Efault,   // answer every copy with EFAULT
    Garbage,  // answer with a frame that is no answer
    Hangup,   // close the connection at the first copy frame
    Silent,   // leave the first copy frame unanswered, the connection open
    InOnly,   // serve copy-ins; leave the first copy-out unanswered
  };
  struct Result {
    bool replied = false;  // a whole reply came
    int rc = 0;
    int errnoWord = 0;
    std::vector<uint32_t> kinds;  // of every frame the kernel side sent
    std::vector<uint64_t> copyAddrs;
    std::vector<unsigned char> replyData;  // the pieces behind the reply's header
  };

  // Data pieces for a request, as the client library lays them out.
  struct Pieces {
    std::vector<unsigned char> bytes;
    Pieces& in(const void* addr, uint32_t len) { return add(addr, len, DEV_PIECE_IN, true); }
    Pieces& out(const void* addr, uint32_t len) { return add(addr, len, DEV_PIECE_OUT, false); }
    Pieces& add(const void* addr, uint32_t len, uint32_t kind, bool withBytes) {
      const DevDataPiece p{reinterpret_cast<uint64_t>(addr), len, kind};
      const auto* h = reinterpret_cast<const unsigned char*>(&p);
      bytes.insert(bytes.end(), h, h + sizeof p);
      if (withBytes) {
        const auto* b = static_cast<const unsigned char*>(addr);
        bytes.insert(bytes.end(), b, b + len);
        bytes.resize(bytes.size() + ((8 - len % 8) % 8), 0);
      }
      return *this;
    }
  };

  explicit RawDevice(const std::string& path, bool closeOnExec = true) {
    fd_ = socket(AF_UNIX, SOCK_SEQPACKET | (closeOnExec ? SOCK_CLOEXEC : 0), 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    if (connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~RawDevice() {
    if (fd_ >= 0) close(fd_);
    if (page_) munmap(page_, DEV_PAGE_BYTES);
  }
  RawDevice(const RawDevice&) = delete;
  RawDevice& operator=(const RawDevice&) = delete;
  int fd() const { return fd_; }

  // Asks for the connection's call page and maps it; null when none came.
  // With fdP, the page's descriptor is kept there (the caller closes it).
  DevCallPage* askPage(int* fdP = nullptr) {
    DevRequest req{};
    req.kind = DEV_CALL;
    req.op = CXI_OP_CALL_PAGE;
    req.seq = ++seq_;
    if (fd_ < 0 || send(fd_, &req, sizeof req, MSG_NOSIGNAL) != sizeof req) return nullptr;
    DevReply rep{};
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))];
    iovec iov{&rep, sizeof rep};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctl;
    msg.msg_controllen = sizeof ctl;
    if (recvmsg(fd_, &msg, 0) != sizeof rep || !(rep.flags & DEV_REP_CALL_PAGE)) return nullptr;
    int pageFd = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) memcpy(&pageFd, CMSG_DATA(c), sizeof pageFd);
    if (pageFd < 0) return nullptr;
    void* p = mmap(nullptr, DEV_PAGE_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, pageFd, 0);
    if (fdP)
      *fdP = pageFd;
    else
      close(pageFd);
    page_ = p == MAP_FAILED ? nullptr : static_cast<DevCallPage*>(p);
    return page_;
  }

  // A call through the page as the client library makes it: the request in
  // place, a doorbell, and the reply awaited there (copy frames are not
  // served; a signal ends the wait, as it ends call's). Whether a reply came.
  bool pageCall(unsigned op, uint64_t arg, const DevArgBlock* block, int* rcP) {
    if (page_ == nullptr) return false;
    DevRequest req{};
    req.kind = DEV_CALL;
    req.op = op;
    req.seq = ++seq_;
    req.arg = arg;
    if (block) {
      req.flags = DEV_REQ_BLOCK;
      req.block = *block;
    }
    memcpy(page_->request, &req, sizeof req);
    page_->requestLen = sizeof req;
    page_->state.store(DEV_PAGE_CALL);
    ring();
    for (;;) {
      const uint32_t st = page_->state.load();
      if (st == DEV_PAGE_REPLY) {
        DevReply rep;
        memcpy(&rep, page_->reply, sizeof rep);
        page_->state.store(DEV_PAGE_IDLE);
        *rcP = rep.result;
        return rep.seq == req.seq;
      }
      if (st != DEV_PAGE_CALL || !open()) return false;
      timespec pause{0, 1000000};
      if (nanosleep(&pause, nullptr) != 0) return false;
    }
  }
  // A call sent and not waited for: its reply is taken by takeReply, which
  // waits for it; false when the request did not go or no reply came.
  bool sendCall(unsigned op, const DevArgBlock& block) {
    const DevRequest req = blockRequest(op, block);
    return fd_ >= 0 && send(fd_, &req, sizeof req, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof req);
  }
  bool takeReply(int* rcP = nullptr) {
    DevReply rep{};
    const bool whole = fd_ >= 0 && recv(fd_, &rep, sizeof rep, 0) == static_cast<ssize_t>(sizeof rep) &&
                       rep.kind == DEV_REPLY && rep.seq == seq_;
    if (whole && rcP) *rcP = rep.result;
    return whole;
  }
  // The number of the connection's last call.
  uint32_t seq() const { return seq_; }

  // Posts a call in the page as the client library posts one: the request
  // in the post slot, a doorbell only for a server that sleeps. False while
  // the last post is not taken yet.
  bool post(unsigned op, const DevArgBlock& block) {
    if (page_ == nullptr || page_->postState.load() != DEV_PAGE_IDLE) return false;
    const DevRequest req = blockRequest(op, block);
    memcpy(page_->post, &req, sizeof req);
    page_->postLen = sizeof req;
    page_->postState.store(DEV_PAGE_CALL);
    if (page_->sleepers.load() & DEV_PAGE_SERVER_SLEEPS) ring();
    return true;
  }
  bool postTaken() const { return page_ && page_->postState.load() == DEV_PAGE_IDLE; }
  void ring() {
    DevDoorbell d{DEV_DOORBELL, seq_};
    send(fd_, &d, sizeof d, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  // Whether the kernel side still holds the connection.
  bool open() const {
    pollfd p{fd_, POLLRDHUP, 0};
    return fd_ >= 0 && !(poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLRDHUP)));
  }

  Result call(unsigned op, uint64_t arg, const DevArgBlock* block = nullptr, Answer how = Serve,
              uint32_t flags = 0, const Pieces* data = nullptr) {
    Result r;
    DevRequest req{};
    req.kind = DEV_CALL;
    req.op = op;
    req.tid = static_cast<uint32_t>(gettid());
    req.seq = ++seq_;
    req.arg = arg;
    req.flags = flags;
    if (block) {
      req.flags |= DEV_REQ_BLOCK;
      req.block = *block;
    }
    std::vector<unsigned char> frame(sizeof req);
    if (data) {
      req.dataLen = static_cast<uint32_t>(data->bytes.size());
      frame.insert(frame.end(), data->bytes.begin(), data->bytes.end());
    }
    memcpy(frame.data(), &req, sizeof req);
    if (fd_ < 0 || send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size()))
      return r;
    callSeq_ = req.seq;
    return frames(&r, how);
  }

  // The bytes of the copy-out frame a call stands at.
  const char* standingData() const { return standing_ ? standingData_ : nullptr; }

  // A call that stood at a copy frame (Silent, InOnly) goes on: that frame,
  // and the ones after it, answered as `how` says, until the reply. The
  // frames of the whole call are in the result.
  Result resume(Result r, Answer how) {
    if (!standing_) return r;
    standing_ = false;
    answer(standingCopy_, standingData_, how == InOnly ? Serve : how);
    return frames(&r, how);
  }

 private:
  Result frames(Result* rp, Answer how) {
    Result& r = *rp;
    for (;;) {
      alignas(8) char frame[sizeof(DevCopy) + DEV_COPY_MAX];
      const ssize_t n = recv(fd_, frame, sizeof frame, 0);
      if (n < static_cast<ssize_t>(sizeof(uint32_t))) return r;
      uint32_t kind;
      memcpy(&kind, frame, sizeof kind);
      r.kinds.push_back(kind);
      DevReply rep;
      if (kind == DEV_REPLY && n >= static_cast<ssize_t>(sizeof rep)) {
        memcpy(&rep, frame, sizeof rep);
        if (n != static_cast<ssize_t>(sizeof rep + rep.dataLen)) return r;
        r.replied = rep.seq == callSeq_;
        r.rc = rep.result;
        r.errnoWord = rep.errnoWord;
        r.replyData.assign(frame + sizeof rep, frame + n);
        return r;
      }
      if ((kind != DEV_COPY_IN && kind != DEV_COPY_OUT) || n < static_cast<ssize_t>(sizeof(DevCopy)))
        return r;
      DevCopy cp;
      memcpy(&cp, frame, sizeof cp);
      r.copyAddrs.push_back(cp.addr);
      if (how == Hangup) {
        close(fd_);
        fd_ = -1;
        return r;
      }
      if (how == Silent || (how == InOnly && cp.kind == DEV_COPY_OUT)) {
        standing_ = true;
        standingCopy_ = cp;
        memcpy(standingData_, frame + sizeof cp,
               size_t(n) - sizeof cp < sizeof standingData_ ? size_t(n) - sizeof cp : sizeof standingData_);
        return r;
      }
      answer(cp, frame + sizeof cp, how == InOnly ? Serve : how);
    }
  }

 public:

 private:
  // The next request of this connection, its words in a block.
  DevRequest blockRequest(unsigned op, const DevArgBlock& block) {
    DevRequest req{};
    req.kind = DEV_CALL;
    req.op = op;
    req.seq = ++seq_;
    req.flags = DEV_REQ_BLOCK;
    req.block = block;
    return req;
  }
  void answer(const DevCopy& cp, const char* data, Answer how) {
    DevCopyAnswer ans{DEV_COPY_ANSWER, cp.seq, E_FAULT, 0};
    if (how == Garbage) ans.kind = DEV_CALL;
    char buf[DEV_COPY_MAX];
    iovec local{buf, cp.len};
    iovec remote{reinterpret_cast<void*>(cp.addr), cp.len};
    if (how == Serve && cp.kind == DEV_COPY_IN &&
        process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(cp.len)) {
      ans.result = 0;
      ans.len = cp.len;
    }
    if (how == Serve && cp.kind == DEV_COPY_OUT) {
      local.iov_base = const_cast<char*>(data);
      if (process_vm_writev(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(cp.len))
        ans.result = 0;
    }
    iovec iov[2] = {{&ans, sizeof ans}, {buf, ans.len}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    sendmsg(fd_, &msg, MSG_NOSIGNAL);
  }

  int fd_ = -1;
  uint32_t seq_ = 0;
  DevCallPage* page_ = nullptr;
  // The call whose frames are read, and the copy frame it stands at.
  uint32_t callSeq_ = 0;
  bool standing_ = false;
  DevCopy standingCopy_{};
  char standingData_[DEV_COPY_MAX];
};
