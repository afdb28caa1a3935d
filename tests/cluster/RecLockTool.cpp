// reclocktool SG FSID INODE STEP...: record locks of this process on a file
// of a node's file system, taken through the device as a process's fcntl
// takes them. SG is the daemon's file system (its address in "dump stripe"),
// FSID its id as the dump prints it ("XXXXXXXX:XXXXXXXX"), INODE the file.
// Each step prints one line:
//   getlk:r|w:START:LEN   "getlk:...: rc N type T sysid S start X len L"
//   setlk:r|w|u:START:LEN, setlkw:r|w|u:START:LEN   "setlk...: rc N"
//   wait                  "waiting", then waits for SIGUSR1
//   file:N                the later steps on inode N
//   perf:N                N write locks of [0, 9] set and unlocked, then N pairs
//                         of null device calls: "perf N ok K lock pairs S s null
//                         pairs S s"
//   freeze, thaw          the node's revoke lock taken and given back as the
//                         daemon takes it ("freeze: rc N"): the daemon's
//                         revokes of Fcntl ranges wait meanwhile
// and the program lets its locks go and ends with "done".

#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "platform/cxi/cxiRecLock.h"
#include "tasking/linux/kxCalls.h"

namespace {

volatile sig_atomic_t letGo = 0;
void onUsr1(int) { letGo = 1; }

int16_t typeOf(char c) { return c == 'r' ? F_RDLCK_ : c == 'w' ? F_WRLCK_ : c == 'u' ? F_UNLCK_ : -1; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: reclocktool SG FSID INODE STEP...\n");
    return 2;
  }
  const uint64_t sg = strtoull(argv[1], nullptr, 16);
  unsigned hi = 0, lo = 0;
  if (sscanf(argv[2], "%x:%x", &hi, &lo) != 2) {
    fprintf(stderr, "reclocktool: FSID is XXXXXXXX:XXXXXXXX\n");
    return 2;
  }
  const uint64_t fsWords = (uint64_t{htonl(hi)} << 32) | htonl(lo);
  uint32_t inode = static_cast<uint32_t>(strtoul(argv[3], nullptr, 0));
  struct sigaction sa {};
  sa.sa_handler = onUsr1;
  sigaction(SIGUSR1, &sa, nullptr);
  if (kxOpenORVO() < 0) {
    fprintf(stderr, "reclocktool: the device does not open\n");
    return 3;
  }
  std::set<uint32_t> used;
  for (int i = 4; i < argc; i++) {
    const std::string step = argv[i];
    if (step == "wait") {
      printf("waiting\n");
      fflush(stdout);
      while (!letGo) pause();
      letGo = 0;
      continue;
    }
    if (step.rfind("file:", 0) == 0) {
      inode = static_cast<uint32_t>(strtoul(step.c_str() + 5, nullptr, 0));
      continue;
    }
    if (step == "freeze" || step == "thaw") {
      printf("%s: rc %d\n", step.c_str(), step == "freeze" ? kxRLlockRevoke(0) : kxRLunLockRevoke(0));
      fflush(stdout);
      continue;
    }
    if (step.rfind("perf:", 0) == 0) {
      const long n = strtol(step.c_str() + 5, nullptr, 10);
      used.insert(inode);
      long ok = 0;
      cxiFlock_t l{};
      l.l_pid = l.l_owner = static_cast<uint32_t>(getpid());
      l.l_len = 10;
      const auto t0 = std::chrono::steady_clock::now();
      for (long k = 0; k < n; k++) {
        l.l_type = F_WRLCK_;
        const int a = kxFcntl(sg, fsWords, inode, &l, F_SETLK_);
        l.l_type = F_UNLCK_;
        const int b = kxFcntl(sg, fsWords, inode, &l, F_SETLK_);
        ok += a == 0 && b == 0;
      }
      const auto t1 = std::chrono::steady_clock::now();
      for (long k = 0; k < n; k++) {
        kxNoOp(0, 0);
        kxNoOp(0, 0);
      }
      const auto t2 = std::chrono::steady_clock::now();
      printf("perf %ld ok %ld lock pairs %.9f s null pairs %.9f s\n", n, ok,
             std::chrono::duration<double>(t1 - t0).count(), std::chrono::duration<double>(t2 - t1).count());
      fflush(stdout);
      continue;
    }
    char cmdName[8] = {}, type = 0;
    unsigned long long start = 0;
    long long len = 0;
    if (sscanf(step.c_str(), "%7[a-z]:%c:%llu:%lld", cmdName, &type, &start, &len) != 4) {
      fprintf(stderr, "reclocktool: step %s\n", step.c_str());
      return 2;
    }
    const std::string cmd = cmdName;
    cxiFlock_t l{};
    l.l_type = typeOf(type);
    l.l_start = start;
    l.l_len = static_cast<uint64_t>(len);
    l.l_pid = static_cast<uint32_t>(getpid());
    l.l_owner = static_cast<uint32_t>(getpid());
    const int c = cmd == "getlk" ? F_GETLK_ : cmd == "setlk" ? F_SETLK_ : cmd == "setlkw" ? F_SETLKW_ : -1;
    if (c < 0 || l.l_type < 0) {
      fprintf(stderr, "reclocktool: step %s\n", step.c_str());
      return 2;
    }
    used.insert(inode);
    const int rc = kxFcntl(sg, fsWords, inode, &l, c);
    if (c == F_GETLK_)
      printf("%s: rc %d type %d sysid %u start %llu len %llu\n", step.c_str(), rc, l.l_type, l.l_sysid,
             static_cast<unsigned long long>(l.l_start), static_cast<unsigned long long>(l.l_len));
    else
      printf("%s: rc %d\n", step.c_str(), rc);
    fflush(stdout);
  }
  // Its locks go before it ends.
  for (uint32_t i : used) {
    cxiFlock_t all{};
    all.l_type = F_UNLCK_;
    all.l_pid = all.l_owner = static_cast<uint32_t>(getpid());
    kxFcntl(sg, fsWords, i, &all, F_SETLK_);
  }
  printf("done\n");
  fflush(stdout);
  kxCloseORVO();
  return 0;
}
