// The calling process's environment, which the remapping requests carry to
// the daemon: read from the process's /proc entry, whole entries only, at
// most CXI_USER_ENV_MAX bytes. A caller whose pidfd no longer names a live
// process has none.

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/cxi/cxiKernel.h"

namespace {

// The environment of the calling process, cut after its last whole entry.
std::string callerEnvironment() {
  const CxiCaller* c = cxiCaller();
  const int pid = c ? c->pid : getpid();
  char path[32];
  snprintf(path, sizeof path, "/proc/%d/environ", pid);
  std::string env;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return env;
  char buf[4096];
  while (env.size() < static_cast<size_t>(CXI_USER_ENV_MAX)) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    env.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  if (env.size() > static_cast<size_t>(CXI_USER_ENV_MAX)) env.resize(CXI_USER_ENV_MAX);
  const size_t last = env.rfind('\0');
  env.resize(last == std::string::npos ? 0 : last + 1);
  // The pid was reused meanwhile: what was read is another process's.
  if (c && c->pidfd >= 0 && syscall(SYS_pidfd_send_signal, c->pidfd, 0, nullptr, 0) != 0) env.clear();
  return env;
}

}  // namespace

int cxiGetUserEnvironmentSize() { return static_cast<int>(callerEnvironment().size()); }

Errno cxiGetUserEnvironment(char* buf, int* lenP) {
  const std::string env = callerEnvironment();
  if (*lenP < 0) return E_INVAL;
  size_t n = env.size() < static_cast<size_t>(*lenP) ? env.size() : static_cast<size_t>(*lenP);
  // Whole entries only, when the room is smaller than the environment.
  if (n < env.size()) {
    const size_t last = n > 0 ? env.rfind('\0', n - 1) : std::string::npos;
    n = last == std::string::npos ? 0 : last + 1;
  }
  memcpy(buf, env.data(), n);
  *lenP = static_cast<int>(n);
  return E_OK;
}
