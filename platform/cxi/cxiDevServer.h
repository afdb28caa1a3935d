#pragma once
// The device's serving side in vlexkernel: a sequenced-packet socket at the
// device path, one serving thread per connection, the caller known from the
// socket's peer credentials.

#include <atomic>
#include <string>
#include <thread>

#include "classes/basic/Errno.h"

class DevServer {
 public:
  // Binds path (owned by root, open to local users) and starts accepting.
  Errno start(const std::string& path);
  // Stops accepting and waits for the accepting thread; connections being
  // served run on, so the object must outlive them (vlexkernel never frees it).
  void stop();
  int liveConnections() const { return live_.load(); }

 private:
  void acceptLoop();
  void serve(int fd);

  int listenFd_ = -1;
  std::thread acceptor_;
  std::string path_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> live_{0};
};
