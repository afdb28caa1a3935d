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
//   random:SEED:OPS       OPS random steps from SEED over [0, 4095] (now and then
//                         to the end of the file): a read or write lock set
//                         with F_SETLK beside up to three held ones of its own
//                         that it does not overlap, with F_SETLKW while it
//                         holds none (so no two waiters wait on each other),
//                         or a held one unlocked. Each lock held prints
//                         "held r|w START END FROM TO" once it goes, FROM the
//                         monotonic clock's nanoseconds after its grant, TO
//                         before its unlock; an unlock that fails prints
//                         "unlock ... rc N"; at the end "random ops N held H
//                         busy B"
// and the program lets its locks go and ends with "done".

#include <arpa/inet.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/cxi/cxiRecLock.h"
#include "tasking/linux/kxCalls.h"

namespace {

volatile sig_atomic_t letGo = 0;
void onUsr1(int) { letGo = 1; }

int16_t typeOf(char c) { return c == 'r' ? F_RDLCK_ : c == 'w' ? F_WRLCK_ : c == 'u' ? F_UNLCK_ : -1; }

uint64_t nowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

cxiFlock_t lockOf(int16_t type, uint64_t start, uint64_t len) {
  cxiFlock_t l{};
  l.l_type = type;
  l.l_start = start;
  l.l_len = len;
  l.l_pid = l.l_owner = static_cast<uint32_t>(getpid());
  return l;
}

// The random steps of "random:SEED:OPS" on one file.
void randomLocks(uint64_t sg, uint64_t fsWords, uint32_t inode, uint32_t seed, long ops) {
  struct Held {
    bool write;
    uint64_t start, len, from;  // len 0: to the end of the file
    uint64_t end() const { return len == 0 ? ~0ull : start + len - 1; }
  };
  std::mt19937 rnd(seed);
  std::vector<Held> held;
  long busy = 0, granted = 0;
  auto unlock = [&](size_t i) {
    const Held h = held[i];
    held.erase(held.begin() + static_cast<long>(i));
    const uint64_t to = nowNs();
    cxiFlock_t l = lockOf(F_UNLCK_, h.start, h.len);
    const int rc = kxFcntl(sg, fsWords, inode, &l, F_SETLK_);
    printf("held %c %llu %llu %llu %llu\n", h.write ? 'w' : 'r', static_cast<unsigned long long>(h.start),
           static_cast<unsigned long long>(h.end()), static_cast<unsigned long long>(h.from),
           static_cast<unsigned long long>(to));
    if (rc != 0) printf("unlock %llu:%llu rc %d\n", static_cast<unsigned long long>(h.start),
                        static_cast<unsigned long long>(h.len), rc);
  };
  for (long op = 0; op < ops; op++) {
    if (!held.empty() && (held.size() == 3 || rnd() % 3 == 0)) {
      unlock(rnd() % held.size());
      continue;
    }
    Held h{rnd() % 2 == 0, rnd() % 4096, rnd() % 16 == 0 ? 0 : 1 + rnd() % 512, 0};
    bool mine = false;
    for (const Held& o : held) mine |= o.start <= h.end() && h.start <= o.end();
    if (mine) {
      unlock(rnd() % held.size());
      continue;
    }
    const int cmd = held.empty() && rnd() % 2 == 0 ? F_SETLKW_ : F_SETLK_;
    cxiFlock_t l = lockOf(h.write ? F_WRLCK_ : F_RDLCK_, h.start, h.len);
    const int rc = kxFcntl(sg, fsWords, inode, &l, cmd);
    if (rc == 0) {
      h.from = nowNs();
      held.push_back(h);
      granted++;
    } else if (rc == 11 && cmd == F_SETLK_) {
      busy++;
    } else {
      printf("%s %c %llu:%llu rc %d\n", cmd == F_SETLK_ ? "setlk" : "setlkw", h.write ? 'w' : 'r',
             static_cast<unsigned long long>(h.start), static_cast<unsigned long long>(h.len), rc);
    }
  }
  while (!held.empty()) unlock(held.size() - 1);
  printf("random ops %ld held %ld busy %ld\n", ops, granted, busy);
  fflush(stdout);
}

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
    if (step.rfind("random:", 0) == 0) {
      unsigned seed = 0;
      long ops = 0;
      if (sscanf(step.c_str(), "random:%u:%ld", &seed, &ops) != 2) {
        fprintf(stderr, "reclocktool: step %s\n", step.c_str());
        return 2;
      }
      used.insert(inode);
      randomLocks(sg, fsWords, inode, seed, ops);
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
