#pragma once
// The device's serving side in vlexkernel: a sequenced-packet socket at the
// device path, one serving thread per connection, the caller known from the
// socket's peer credentials. Every user but root has at most
// DEV_CONNS_PER_UID connections (and so serving threads) at a time; the
// ones beyond are closed as they come. Their serving threads never watch
// the call pages: they sleep on the socket until the caller rings, so that
// a call in the page costs vlexkernel what it costs on the socket, however
// many pages a caller keeps busy. Root's serving threads watch.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "classes/basic/Errno.h"

constexpr int DEV_CONNS_PER_UID = 256;
// How long a caller's side may take to answer a copy frame: past it the call
// fails with EFAULT and the connection is dropped.
constexpr int DEV_COPY_ANSWER_MS = 2000;

// What the serving threads of users other than root did with their call
// pages since the start: requests taken from a page, looks at a page for
// one, and wake-ups on the socket while they waited. Threads that sleep
// until the caller rings look a few times per request and wake at most once
// per doorbell; one that watched its page would look thousands of times.
struct DevPageCounts {
  uint32_t taken = 0;
  uint32_t looks = 0;
  uint32_t wakeups = 0;
};

class DevServer {
 public:
  // Binds path (owned by root, open to local users) and starts accepting.
  Errno start(const std::string& path);
  // Stops accepting and waits for the accepting thread; connections being
  // served run on, so the object must outlive them (vlexkernel never frees it).
  void stop();
  int liveConnections() const { return live_.load(); }
  // Drops the connections of users other than root whose calls wait for
  // their caller's copy answer: the unload does not wait for them.
  static void cutOffCopiesOfOtherUsers();
  static DevPageCounts pageCountsOfOtherUsers();

 private:
  void acceptLoop();
  void serve(int fd);
  // False when uid has its most connections already.
  bool admitConnection(uint32_t uid);
  void connectionEnded(uint32_t uid);

  int listenFd_ = -1;
  std::thread acceptor_;
  std::string path_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> live_{0};
  struct UserConns {
    int open = 0;
    bool refusalLogged = false;
  };
  std::mutex usersLock_;
  std::unordered_map<uint32_t, UserConns> users_;  // callers other than root
};
