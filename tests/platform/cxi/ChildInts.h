#pragma once
// A child process that reports ints to its parent: for calls whose effects
// must not stay in the test process (a user switched to, memory mapped at
// a fixed address), made in a child with its own device connection.

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include "tasking/linux/kxCalls.h"

inline void put(int fd, int v) {
  if (write(fd, &v, sizeof v) != sizeof v) _exit(9);
}

inline int take(int fd) {
  int v = -999;
  if (read(fd, &v, sizeof v) != sizeof v) return -999;
  return v;
}

// Runs body in a child, the parent's device connection dropped there, and
// returns the ints it wrote.
inline std::vector<int> inChild(const std::function<void(int out)>& body) {
  int p[2];
  if (pipe(p) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    kxCloseORVO();
    body(p[1]);
    _exit(0);
  }
  close(p[1]);
  std::vector<int> got;
  for (int v = take(p[0]); v != -999; v = take(p[0])) got.push_back(v);
  close(p[0]);
  waitpid(pid, nullptr, 0);
  return got;
}
