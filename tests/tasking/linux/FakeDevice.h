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
  // What a reply brings back as written at addr.
  struct Written {
    uint64_t addr;
    std::vector<unsigned char> bytes;
  };
  // Answer each call with result; with waitInterrupt, hold the reply until
  // an interrupt frame for the call arrives and answer 4 then. Every reply
  // carries written as its OUT pieces.
  explicit FakeDevice(const std::string& path, int result = 0, bool waitInterrupt = false,
                      std::vector<Written> written = {})
      : path_(path), result_(result), waitInterrupt_(waitInterrupt), written_(std::move(written)) {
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
        std::vector<unsigned char> frame(sizeof rep);
        for (const Written& w : written_) {
          const DevDataPiece p{w.addr, static_cast<uint32_t>(w.bytes.size()), DEV_PIECE_OUT};
          const auto* h = reinterpret_cast<const unsigned char*>(&p);
          frame.insert(frame.end(), h, h + sizeof p);
          frame.insert(frame.end(), w.bytes.begin(), w.bytes.end());
          frame.resize(frame.size() + (8 - w.bytes.size() % 8) % 8, 0);
        }
        rep.dataLen = static_cast<uint32_t>(frame.size() - sizeof rep);
        memcpy(frame.data(), &rep, sizeof rep);
        send(c, frame.data(), frame.size(), MSG_NOSIGNAL);
      }
      close(c);
    }
  }

  std::string path_;
  int result_;
  bool waitInterrupt_;
  std::vector<Written> written_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};
