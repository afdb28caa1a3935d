#pragma once
// A fake device for the caller's side: a sequenced-packet socket at the
// device path that records what arrives and answers as it is told.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/cxi/cxiDevProto.h"

class FakeDevice {
 public:
  // Answer each call with result; with waitInterrupt, hold the reply until
  // an interrupt frame for the call arrives and answer 4 then.
  explicit FakeDevice(const std::string& path, int result = 0, bool waitInterrupt = false)
      : path_(path), result_(result), waitInterrupt_(waitInterrupt) {
    fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    unlink(path.c_str());
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(fd_, 16);
    thread_ = std::thread([this] { run(); });
  }
  ~FakeDevice() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
    unlink(path_.c_str());
  }
  std::atomic<int> connections{0};
  std::atomic<int> interrupts{0};
  std::atomic<unsigned> lastOp{0};

 private:
  void run() {
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      connections++;
      for (;;) {
        DevRequest req;
        ssize_t n = recv(c, &req, sizeof req, 0);
        if (n <= 0) break;
        if (req.kind != DEV_CALL) continue;
        DevReply rep{};
        rep.kind = DEV_REPLY;
        rep.seq = req.seq;
        if (req.op == CXI_OP_CALL_PAGE) {
          // No call page here: the caller goes on with its calls on the socket.
          rep.result = -1;
          send(c, &rep, sizeof rep, MSG_NOSIGNAL);
          continue;
        }
        lastOp = req.op;
        rep.result = result_;
        if (waitInterrupt_) {
          DevInterrupt f{};
          while (recv(c, &f, sizeof f, 0) == sizeof f)
            if (f.kind == DEV_INTERRUPT && f.seq == req.seq) break;
          interrupts++;
          rep.result = 4;
        }
        send(c, &rep, sizeof rep, MSG_NOSIGNAL);
      }
      close(c);
    }
  }

  std::string path_;
  int result_;
  bool waitInterrupt_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};
