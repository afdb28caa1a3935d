#include "tests/support/TestPort.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

namespace {

int ephemeralLow() {
  int low = 32768;
  if (FILE* f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (fscanf(f, "%d", &low) != 1) low = 32768;
    fclose(f);
  }
  return low;
}

// Holds the port's lock file open until the process ends; false if another
// process holds it.
bool lockPort(int port) {
  const std::string dir = "/tmp/orvo-test-ports";
  mkdir(dir.c_str(), 01777);
  const std::string path = dir + "/" + std::to_string(port);
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return false;
  }
  return true;  // fd stays open: the lock lasts as long as this process
}

bool unbound(int port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  const bool free = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return free;
}

}  // namespace

int reserveTestPort() {
  const int base = 10000;
  const int low = ephemeralLow();
  const int span = low - base > 1000 ? low - base : 1000;
  std::minstd_rand pick(uint32_t(getpid()) * 2654435761u ^
                        uint32_t(std::chrono::steady_clock::now().time_since_epoch().count()));
  for (int tries = 0; tries < 1000; tries++) {
    const int port = base + int(pick() % uint32_t(span));
    if (lockPort(port) && unbound(port)) return port;
  }
  return 0;
}
