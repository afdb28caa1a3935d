#include "vlexd/ProcessCheck.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int pidfdOpen(int pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

int pidfdSignal(int fd, int sig) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0));
}

// The file name of the process's executable, without " (deleted)".
bool exeName(int pid, char* out, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/%d/exe", pid);
  char target[4096];
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  if (char* del = strstr(target, " (deleted)"); del != nullptr && del[10] == '\0') *del = '\0';
  const char* base = strrchr(target, '/');
  base = base != nullptr ? base + 1 : target;
  if (strlen(base) >= size) return false;
  memcpy(out, base, strlen(base) + 1);
  return true;
}

// Field 5 of /proc/<pid>/stat; the command name in field 2 may hold blanks
// and parentheses, so the fields are counted from its last ')'. Read without
// a stream: the cleanup asks this after a fault, when a stopped thread may
// hold the allocator's lock.
int processGroup(int pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[1024];
  ssize_t n;
  do n = read(fd, buf, sizeof buf - 1);
  while (n < 0 && errno == EINTR);
  close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  const char* p = strrchr(buf, ')');
  if (p == nullptr) return -1;
  char state;
  int ppid, pgrp;
  if (sscanf(p + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) return -1;
  return pgrp;
}

}  // namespace

int readPidFile(const char* path) {
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st;
  char text[9] = {};
  const bool trusted = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
                       (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  const ssize_t n = trusted ? read(fd, text, 8) : -1;
  close(fd);
  if (n <= 0) return -1;
  text[n] = '\0';
  char* end = nullptr;
  errno = 0;
  const long pid = strtol(text, &end, 10);
  if (errno != 0 || end == text || pid <= 1 || pid > 0x3FFFFFFF) return -1;
  while (*end == '\n' || *end == ' ') end++;
  if (*end != '\0') return -1;
  return static_cast<int>(pid);
}

Errno signalVerified(int pid, int sig, const char* programName, int wantPgrp) {
  if (pid <= 1) return ESRCH;
  const int fd = pidfdOpen(pid);
  if (fd < 0) return errno;
  // The handle pins this process: the checks below are about it, and the
  // signal can reach no other.
  bool ok = true;
  if (programName != nullptr) {
    char name[256];
    ok = exeName(pid, name, sizeof name) && strcmp(name, programName) == 0;
  }
  if (ok && wantPgrp > 0) ok = processGroup(pid) == wantPgrp;
  Errno rc = ESRCH;
  if (ok) rc = pidfdSignal(fd, sig) == 0 ? E_OK : errno;
  close(fd);
  return rc;
}
