#include "tests/cluster/ClusterFixture.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "classes/basic/SysPaths.h"
#include "tests/support/Eventually.h"
#include "tests/support/LogWait.h"
#include "tests/support/ProcessWait.h"
#include "tests/support/ScratchDir.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* NamePrefix = "orvoc";
constexpr const char* ScratchParent = "/var/tmp";  // never below /tmp: the nodes hide that
constexpr const char* NetnsDir = "/run/netns";
constexpr const char* BridgeName = "br0";
constexpr const char* NodeIfName = "eth0";
constexpr const char* CutOffTable = "orvo_cutoff";
const std::string StartMark = "=== start: ";
constexpr uint32_t SubnetWord = (10u << 24) | (91u << 16);  // 10.91.0.0/24
constexpr int SubnetBits = 24;
constexpr int SpawnReportTimeoutMs = 10000;
constexpr int ExitWaitMs = 5000;
constexpr int ThreadsGoneWaitMs = 60000;
// A stop is seen within milliseconds; this only bounds a fault.
constexpr int PauseWaitMs = 60000;

// Namespaces a node process joins, in this order; the mount namespace comes
// last because joining it moves the root and working folder.
constexpr int NsCount = 5;
constexpr int NsTypes[NsCount] = {CLONE_NEWIPC, CLONE_NEWUTS, CLONE_NEWNET, CLONE_NEWPID,
                                  CLONE_NEWNS};
constexpr const char* NsNames[NsCount] = {"ipc", "uts", "net", "pid", "mnt"};

std::mutex instanceMutex;
std::set<int> liveInstances;  // of this process
int nextInstance = 0;

int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool processAlive(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

std::string findExecutable(const std::string& name) {
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
  const char* envPath = std::getenv("PATH");
  // Administration tools sit in sbin, which a test's PATH may lack.
  std::string dirs = std::string(envPath ? envPath : "") + ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::stringstream in(dirs);
  std::string dir;
  while (std::getline(in, dir, ':')) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// argv or envp for execve, built before fork: the child may not allocate.
class CStrings {
 public:
  explicit CStrings(const std::vector<std::string>& v) : v_(v) {
    for (auto& s : v_) p_.push_back(s.data());
    p_.push_back(nullptr);
  }
  char** get() { return p_.data(); }

 private:
  std::vector<std::string> v_;
  std::vector<char*> p_;
};

struct SpawnRequest {
  std::string path;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  const int* nsFds = nullptr;  // NsCount descriptors in NsTypes order, or none
  std::string dir;             // working folder, or "" to keep the caller's
  int outFd = -1;              // standard output and error; -1 keeps them
};

// Between clone and exec a child makes raw system calls only: sanitizer
// runtimes intercept the C library's wrappers, and their locks and threads
// did not come along into the child.
long sys(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
  return syscall(nr, a, b, c, d, e);
}

[[noreturn]] void sysExit(int code) {
  sys(SYS_exit_group, code);
  __builtin_unreachable();
}

template <typename T>
long ptr(T* p) {
  return reinterpret_cast<long>(p);
}

// The kernel's own sigaction record (x86_64).
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  uint64_t mask;
};

void sysSignal(int sig, void (*handler)(int)) {
  KernelSigaction act{handler, 0, nullptr, 0};
  sys(SYS_rt_sigaction, sig, ptr(&act), 0, sizeof act.mask);
}

pid_t cloneLikeFork(unsigned long flags) {
  return static_cast<pid_t>(sys(SYS_clone, static_cast<long>(flags | SIGCHLD), 0, 0, 0, 0));
}

// Records on the pipe through which a child reports before exec.
enum : int { ReportPid = 1, ReportError = 2 };

void report(int fd, int kind, int value) {
  int words[2] = {kind, value};
  sys(SYS_write, fd, ptr(words), sizeof words);
}

// True once the reader of the report pipe is gone: the fixture died. A child
// in a node's PID namespace cannot ask getppid(), which shows 0 there.
bool readerGone(int reportFd) {
  pollfd pfd{reportFd, 0, 0};
  return sys(SYS_poll, ptr(&pfd), 1, 0) == 1 && (pfd.revents & POLLERR) != 0;
}

// A process for a node is cloned twice: a PID namespace takes only the
// children of whoever joined it, and CLONE_PARENT makes the program the
// fixture's own child again, so that it can be reaped and dies with the
// calling thread.
Errno spawnProcess(const SpawnRequest& rq, pid_t* pidOut) {
  CStrings argv(rq.argv), envp(rq.env);
  int rp[2];
  if (pipe2(rp, O_CLOEXEC) != 0) return errno;
  int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devNull < 0) {
    Errno err = errno;
    close(rp[0]);
    close(rp[1]);
    return err;
  }
  const char* path = rq.path.c_str();
  const char* dir = rq.dir.empty() ? nullptr : rq.dir.c_str();
  auto becomeProgram = [&]() {
    auto fail = [&](int err) {
      report(rp[1], ReportError, err);
      sysExit(127);
    };
    if (sys(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    if (readerGone(rp[1])) sysExit(127);
    if (dir != nullptr && sys(SYS_chdir, ptr(dir)) != 0) fail(errno);
    if (sys(SYS_dup2, devNull, 0) < 0) fail(errno);
    if (rq.outFd >= 0 && (sys(SYS_dup2, rq.outFd, 1) < 0 || sys(SYS_dup2, rq.outFd, 2) < 0))
      fail(errno);
    // Descriptors the test process left inheritable stay out of the node.
    sys(SYS_close_range, 3, ~0u, CLOSE_RANGE_CLOEXEC);
    uint64_t none = 0;
    sys(SYS_rt_sigprocmask, SIG_SETMASK, ptr(&none), 0, sizeof none);
    for (int sig = 1; sig < NSIG; sig++) sysSignal(sig, SIG_DFL);
    sys(SYS_execve, ptr(path), ptr(argv.get()), ptr(envp.get()));
    fail(errno);
  };
  pid_t first = cloneLikeFork(0);
  if (first == 0) {
    sys(SYS_close, rp[0]);
    if (rq.nsFds == nullptr) {
      report(rp[1], ReportPid, static_cast<int>(sys(SYS_getpid)));
      becomeProgram();
    }
    for (int i = 0; i < NsCount; i++) {
      if (sys(SYS_setns, rq.nsFds[i], NsTypes[i]) != 0) {
        report(rp[1], ReportError, errno);
        sysExit(127);
      }
    }
    pid_t program = cloneLikeFork(CLONE_PARENT);
    if (program == 0) becomeProgram();
    if (program < 0) report(rp[1], ReportError, errno);
    else report(rp[1], ReportPid, program);
    sysExit(0);
  }
  Errno err = first < 0 ? errno : E_OK;
  close(rp[1]);
  close(devNull);
  if (first < 0) {
    close(rp[0]);
    return err;
  }
  // The pipe ends when exec (or exit) closed every copy of its write end.
  pid_t program = -1;
  auto deadline = Clock::now() + std::chrono::milliseconds(SpawnReportTimeoutMs);
  for (;;) {
    pollfd pfd{rp[0], POLLIN, 0};
    int words[2];
    if (poll(&pfd, 1, msLeft(deadline)) != 1) {
      err = E_TIMEDOUT;
      break;
    }
    ssize_t n = read(rp[0], words, sizeof words);
    if (n <= 0) break;
    if (n != sizeof words) continue;
    if (words[0] == ReportPid) program = words[1];
    else if (err == E_OK) err = words[1];
  }
  close(rp[0]);
  if (program < 0 && err == E_OK) err = ECHILD;
  if (err != E_OK) {
    if (program > 0) kill(program, SIGKILL);
    if (first != program) kill(first, SIGKILL);
  }
  if (first != program) reapWithin(first, ExitWaitMs, nullptr);
  if (err != E_OK) {
    if (program > 0) reapWithin(program, ExitWaitMs, nullptr);
    return err;
  }
  *pidOut = program;
  return E_OK;
}

// Collects the output of pid until it exits; its status code, or -E_TIMEDOUT
// with the process killed.
int collect(pid_t pid, int readFd, std::string* output, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  fcntl(readFd, F_SETFL, O_NONBLOCK);
  bool exited = false;
  int status = 0;
  char buf[4096];
  for (;;) {
    if (readFd >= 0) {
      pollfd pfd{readFd, POLLIN, 0};
      poll(&pfd, 1, exited ? 0 : 10);
      ssize_t n;
      // A grandchild may hold the pipe open after pid is gone: drain what is
      // there and stop at the exit, not at end of file.
      while ((n = read(readFd, buf, sizeof buf)) > 0)
        if (output) output->append(buf, n);
      if (n == 0) {
        close(readFd);
        readFd = -1;
      }
    } else if (!exited) {
      sleepMs(2);
    }
    if (exited) break;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      exited = true;
      continue;
    }
    if (msLeft(deadline) == 0) {
      kill(pid, SIGKILL);
      reapWithin(pid, ExitWaitMs, nullptr);
      if (readFd >= 0) close(readFd);
      return -E_TIMEDOUT;
    }
  }
  if (readFd >= 0) close(readFd);
  return exitCodeOf(status);
}

// Runs a command of this machine; its status code or -errno.
int runHost(const std::vector<std::string>& argv, std::string* output,
            int timeoutMs = ClusterFixture::DefaultCommandTimeoutMs) {
  SpawnRequest rq;
  rq.path = findExecutable(argv[0]);
  if (rq.path.empty()) return -E_NOENT;
  rq.argv = argv;
  for (char** e = environ; *e; e++) rq.env.push_back(*e);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return -errno;
  rq.outFd = out[1];
  pid_t pid;
  Errno err = spawnProcess(rq, &pid);
  close(out[1]);
  if (err != E_OK) {
    close(out[0]);
    return -err;
  }
  return collect(pid, out[0], output, timeoutMs);
}

std::string joined(const std::vector<std::string>& argv) {
  std::string s;
  for (auto& a : argv) s += (s.empty() ? "" : " ") + a;
  return s;
}

// One `ip` command; a failure is told on stderr with the tool's own words.
Errno ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  int rc = runHost(argv, &out);
  if (rc == 0) return E_OK;
  fprintf(stderr, "cluster fixture: '%s' failed (%d): %s\n", joined(argv).c_str(), rc,
          out.c_str());
  return rc < 0 ? -rc : E_IO;
}

Errno writeFile(const std::string& path, const void* data, size_t len) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  Errno err = write(fd, data, len) == static_cast<ssize_t>(len) ? E_OK : E_IO;
  if (close(fd) != 0 && err == E_OK) err = errno;
  return err;
}

// Processes whose network namespace is the one at nsPath.
std::vector<pid_t> processesInNetns(const std::string& nsPath, pid_t except) {
  std::vector<pid_t> pids;
  struct stat ns;
  if (stat(nsPath.c_str(), &ns) != 0) return pids;
  DIR* d = opendir("/proc");
  if (d == nullptr) return pids;
  while (dirent* e = readdir(d)) {
    char* end;
    long pid = strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid == except) continue;
    struct stat st;
    std::string link = std::string("/proc/") + e->d_name + "/ns/net";
    if (stat(link.c_str(), &st) == 0 && st.st_dev == ns.st_dev && st.st_ino == ns.st_ino)
      pids.push_back(static_cast<pid_t>(pid));
  }
  closedir(d);
  return pids;
}

// SIGKILL until nothing is left in the namespace; false if something stayed.
// True once every thread of pid is in one of the states (letters of its
// stat line), or pid is gone.
bool everyThreadIn(pid_t pid, const char* states) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(tasks.c_str());
  if (d == nullptr) return true;
  bool all = true;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string stat = readFile(tasks + "/" + e->d_name + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) continue;  // the thread ended
    if (strchr(states, stat[close + 2]) == nullptr) all = false;
  }
  closedir(d);
  return all;
}

// True once no thread of pid runs: a process whose first thread has ended
// shows no namespace while its other threads may still hold its files (a
// device socket a new server of the node would find served).
bool threadsGone(pid_t pid) { return everyThreadIn(pid, "ZX"); }

bool killAllIn(const std::string& nsPath, pid_t except, int ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  std::set<pid_t> seen;
  for (;;) {
    auto pids = processesInNetns(nsPath, except);
    if (pids.empty()) break;
    // A process that died no longer shows a namespace, zombie or not.
    for (pid_t p : pids) {
      kill(p, SIGKILL);
      seen.insert(p);
    }
    if (msLeft(deadline) == 0) return false;
    sleepMs(5);
  }
  // A loaded machine may take a while to end the last threads.
  deadline = Clock::now() + std::chrono::milliseconds(ThreadsGoneWaitMs);
  for (pid_t p : seen)
    while (!threadsGone(p)) {
      if (msLeft(deadline) == 0) return false;
      sleepMs(5);
    }
  return true;
}

// True once every thread of pid shows the stopped state, or pid is gone:
// SIGSTOP is delivered after kill() has returned.
bool stoppedOrGone(pid_t pid) { return everyThreadIn(pid, "TtZX"); }

// "orvoc<pid>-<instance>" at the start of name; false for other names.
bool parseOurName(const std::string& name, pid_t* pid, int* instance, std::string* rest) {
  size_t n = strlen(NamePrefix);
  if (name.compare(0, n, NamePrefix) != 0) return false;
  const char* p = name.c_str() + n;
  char* end;
  long v = strtol(p, &end, 10);
  if (end == p || *end != '-' || v <= 0) return false;
  p = end + 1;
  long k = strtol(p, &end, 10);
  if (end == p || k < 0) return false;
  *pid = static_cast<pid_t>(v);
  *instance = static_cast<int>(k);
  *rest = end;
  return true;
}

// Namespaces and folders of fixtures whose process is gone, and namespaces
// of this process's fixtures that are no longer in use.
void removeStaleLeftovers() {
  std::set<int> live;
  {
    std::lock_guard<std::mutex> hold(instanceMutex);
    live = liveInstances;
  }
  std::vector<std::string> netns, dirs;
  auto collectNames = [](const char* dirPath, std::vector<std::string>* out) {
    if (DIR* d = opendir(dirPath)) {
      while (dirent* e = readdir(d)) out->push_back(e->d_name);
      closedir(d);
    }
  };
  collectNames(NetnsDir, &netns);
  collectNames(ScratchParent, &dirs);
  for (auto& name : netns) {
    pid_t pid;
    int k;
    std::string rest;
    if (!parseOurName(name, &pid, &k, &rest)) continue;
    bool stale = pid == getpid() ? live.count(k) == 0 : !processAlive(pid);
    if (!stale) continue;
    killAllIn(std::string(NetnsDir) + "/" + name, -1, ExitWaitMs);
    ip({"netns", "delete", name});
  }
  for (auto& name : dirs) {
    pid_t pid;
    int k;
    std::string rest;
    // A folder of this process may be one a failed test kept.
    if (!parseOurName(name, &pid, &k, &rest) || !rest.empty() || pid == getpid()) continue;
    if (!processAlive(pid)) removeTree(std::string(ScratchParent) + "/" + name);
  }
}

bool validProgramName(const std::string& name) {
  if (name.empty() || name[0] == '.' || name.size() > 64) return false;
  for (char c : name)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
  return true;
}

std::string wordToText(uint32_t w) {
  in_addr a;
  a.s_addr = htonl(w);
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

}  // namespace

std::string ClusterFixture::unavailableReason() {
  if (geteuid() != 0) return "the cluster fixture needs root";
  if (findExecutable("ip").empty()) return "no ip command (package iproute2)";
  if (findExecutable("nft").empty()) return "no nft command (package nftables)";
  pid_t pid = cloneLikeFork(0);
  if (pid == 0) {
    long flags = CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWUTS | CLONE_NEWPID;
    sysExit(sys(SYS_unshare, flags) == 0 ? 0 : errno);
  }
  if (pid < 0) return std::string("fork: ") + strerror(errno);
  int status = 0;
  if (reapWithin(pid, ExitWaitMs, &status) == ReapResult::Running) {
    kill(pid, SIGKILL);
    reapWithin(pid, ExitWaitMs, nullptr);
    return "namespace probe hung";
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::string("namespaces unavailable: ") + strerror(WEXITSTATUS(status));
  return "";
}

ClusterFixture::ClusterFixture() {
  std::lock_guard<std::mutex> hold(instanceMutex);
  int k = nextInstance++;
  liveInstances.insert(k);
  prefix_ = std::string(NamePrefix) + std::to_string(getpid()) + "-" + std::to_string(k);
  base_ = std::string(ScratchParent) + "/" + prefix_;
}

ClusterFixture::~ClusterFixture() {
  teardown();
  pid_t pid;
  int k;
  std::string rest;
  if (parseOurName(prefix_, &pid, &k, &rest)) {
    std::lock_guard<std::mutex> hold(instanceMutex);
    liveInstances.erase(k);
  }
}

std::string ClusterFixture::address(int node) const { return wordToText(addressWord(node)); }

uint32_t ClusterFixture::addressWord(int node) const {
  return SubnetWord | static_cast<uint32_t>(node + 1);
}

uint32_t ClusterFixture::hostId(int node) const {
  // gethostid's convention: the address as it lies in memory, read as a
  // host word, with its 16-bit halves exchanged.
  uint32_t inMemory = htonl(addressWord(node));
  return (inMemory << 16) | (inMemory >> 16);
}

std::string ClusterFixture::hostName(int node) const { return "node" + std::to_string(node + 1); }

std::string ClusterFixture::netnsName(int node) const {
  return prefix_ + "-n" + std::to_string(node + 1);
}

std::string ClusterFixture::bridgeNetnsName() const { return prefix_ + "-b"; }

std::string ClusterFixture::nodeDir(int node) const { return base_ + "/" + hostName(node); }

std::string ClusterFixture::nodeRoot(int node) const { return nodeDir(node) + "/root"; }

Errno ClusterFixture::start(int count) {
  if (!nodes_.empty()) return E_BUSY;
  if (count < 1 || count > MaxNodes) return E_INVAL;
  if (geteuid() != 0) return E_PERM;
  removeStaleLeftovers();
  Errno err = makeDirs(base_ + "/disks", 0755);
  if (err == E_OK) err = ip({"netns", "add", bridgeNetnsName()});
  if (err == E_OK) {
    bridgeMade_ = true;
    err = ip({"-n", bridgeNetnsName(), "link", "add", BridgeName, "type", "bridge"});
  }
  if (err == E_OK) err = ip({"-n", bridgeNetnsName(), "link", "set", BridgeName, "up"});
  nodes_.resize(count);
  for (int i = 0; i < count && err == E_OK; i++) {
    nodes_[i].dir = nodeDir(i);
    err = makeNodeFiles(i);
    if (err == E_OK) err = makeNetwork(i);
    if (err == E_OK) err = startHolder(i);
  }
  if (err != E_OK) teardown();
  return err;
}

void ClusterFixture::stop() { teardown(); }

// The folder directly below /tmp that holds the running test program, when
// it lives there (a checkout under /tmp): the nodes hide the host's /tmp, so
// they get that one folder back, or they could not run the build's programs.
static std::string hostTmpKeep() {
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "";
  exe[n] = '\0';
  const std::string path(exe);
  if (path.rfind("/tmp/", 0) != 0) return "";
  const size_t end = path.find('/', 5);
  return end == std::string::npos ? "" : path.substr(0, end);
}

Errno ClusterFixture::makeNodeFiles(int node) {
  const std::string dir = nodeDir(node), root = nodeRoot(node);
  // The system's folders, as sysPaths() places them, below the node's root.
  const SysPaths& p = sysPaths();
  auto below = [&](const std::string& path) { return root + path.substr(p.root.size()); };
  auto parent = [](const std::string& path) { return path.substr(0, path.rfind('/')); };
  for (const std::string& d : {p.etcDir, p.genDir, p.tmpDir, p.sslDir, p.binDir, p.dumpDir,
                               parent(p.device), parent(p.traceDevice), parent(p.mountHelperPid)}) {
    if (Errno err = makeDirs(below(d), 0755)) return err;
  }
  if (Errno err = makeDirs(dir + "/tmp", 0755)) return err;
  if (chmod((dir + "/tmp").c_str(), 01777) != 0) return errno;
  if (const std::string keep = hostTmpKeep(); !keep.empty()) {
    if (Errno err = makeDirs(dir + keep, 0755)) return err;         // its place in the node's /tmp
    if (Errno err = makeDirs(dir + "/hosttmp-keep", 0755)) return err;  // where it waits meanwhile
  }
  if (Errno err = makeDirs(dir + "/etc", 0755)) return err;
  if (Errno err = makeDirs(dir + "/etc-work", 0755)) return err;
  uint32_t id = hostId(node);  // gethostid reads 4 bytes in host order
  return writeFile(dir + "/etc/hostid", &id, sizeof id);
}

Errno ClusterFixture::makeNetwork(int node) {
  const std::string ns = netnsName(node), peer = "veth" + std::to_string(node + 1);
  Node& n = nodes_[node];
  Errno err = ip({"netns", "add", ns});
  if (err != E_OK) return err;
  n.netns = ns;
  const std::string cidr = address(node) + "/" + std::to_string(SubnetBits);
  const std::vector<std::vector<std::string>> steps = {
      {"-n", bridgeNetnsName(), "link", "add", peer, "type", "veth", "peer", "name", NodeIfName,
       "netns", ns},
      {"-n", bridgeNetnsName(), "link", "set", peer, "master", BridgeName, "up"},
      {"-n", ns, "addr", "add", cidr, "dev", NodeIfName},
      {"-n", ns, "link", "set", NodeIfName, "up"},
      {"-n", ns, "link", "set", "lo", "up"},
  };
  for (auto& step : steps)
    if ((err = ip(step)) != E_OK) return err;
  return E_OK;
}

// The holder is the init of the node's PID namespace: when it dies, so does
// every process of the node. It joins the node's network namespace, makes the
// IPC, mount and UTS namespaces and lays out the node's private files; then
// it sleeps, and every node process joins its namespaces.
Errno ClusterFixture::startHolder(int node) {
  Node& n = nodes_[node];
  const std::string netnsPath = std::string(NetnsDir) + "/" + n.netns;
  const std::string tmpDir = n.dir + "/tmp", etcUpper = n.dir + "/etc",
                    etcWork = n.dir + "/etc-work", hostIdFile = etcUpper + "/hostid",
                    name = hostName(node), keep = hostTmpKeep(),
                    keepStash = n.dir + "/hosttmp-keep";
  // Bind over the host's /etc/hostid where it has one; else an overlay of
  // /etc adds the node's file without touching the host's /etc.
  struct stat st;
  const bool hostHasHostId = stat("/etc/hostid", &st) == 0;
  const std::string overlayOpts = "lowerdir=/etc,upperdir=" + etcUpper + ",workdir=" + etcWork;

  int netFd = open(netnsPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (netFd < 0) return errno;
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    Errno err = errno;
    close(netFd);
    return err;
  }
  pid_t pid = cloneLikeFork(CLONE_NEWPID);
  if (pid == 0) {
    int step = 0;
    auto check = [&](bool ok) {
      step++;
      if (ok) return;
      int words[2] = {errno, step};
      sys(SYS_write, ready[1], ptr(words), sizeof words);
      sysExit(127);
    };
    sys(SYS_close, ready[0]);
    check(sys(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL) == 0);
    if (readerGone(ready[1])) sysExit(127);
    check(sys(SYS_setns, netFd, CLONE_NEWNET) == 0);
    // The holder lives as long as the node: it keeps none of the test's files.
    if (ready[1] > 3) sys(SYS_close_range, 3, ready[1] - 1, 0);
    sys(SYS_close_range, ready[1] + 1, ~0u, 0);
    check(sys(SYS_chdir, ptr("/")) == 0);
    check(sys(SYS_unshare, CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWUTS) == 0);
    // Slave, not private: the host's `ip netns delete` must still reach the
    // copies of /run/netns in here, or they would keep namespaces alive.
    check(sys(SYS_mount, 0, ptr("/"), 0, MS_REC | MS_SLAVE, 0) == 0);
    // /sys and /proc as this node's network and PID namespaces show them,
    // as `ip netns exec` does for /sys.
    if (sys(SYS_umount2, ptr("/sys"), MNT_DETACH) == 0)
      check(sys(SYS_mount, ptr("sysfs"), ptr("/sys"), ptr("sysfs"), 0, 0) == 0);
    check(sys(SYS_mount, ptr("proc"), ptr("/proc"), ptr("proc"), MS_NOSUID | MS_NODEV | MS_NOEXEC,
              0) == 0);
    if (!keep.empty())
      check(sys(SYS_mount, ptr(keep.c_str()), ptr(keepStash.c_str()), 0, MS_BIND | MS_REC, 0) == 0);
    check(sys(SYS_mount, ptr(tmpDir.c_str()), ptr("/tmp"), 0, MS_BIND | MS_REC, 0) == 0);
    if (!keep.empty())
      check(sys(SYS_mount, ptr(keepStash.c_str()), ptr(keep.c_str()), 0, MS_BIND | MS_REC,
                0) == 0);
    if (hostHasHostId) {
      check(sys(SYS_mount, ptr(hostIdFile.c_str()), ptr("/etc/hostid"), 0, MS_BIND, 0) == 0);
    } else {
      check(sys(SYS_mount, ptr("overlay"), ptr("/etc"), ptr("overlay"), 0,
                ptr(overlayOpts.c_str())) == 0);
    }
    check(sys(SYS_sethostname, ptr(name.c_str()), static_cast<long>(name.size())) == 0);
    // Orphans of the node come to the init; ignoring SIGCHLD reaps them.
    sysSignal(SIGCHLD, SIG_IGN);
    int words[2] = {0, 0};
    if (sys(SYS_write, ready[1], ptr(words), sizeof words) != sizeof words) sysExit(127);
    sys(SYS_close, ready[1]);
    for (;;) sys(SYS_pause);
  }
  Errno err = pid < 0 ? errno : E_OK;
  close(netFd);
  close(ready[1]);
  if (pid > 0) {
    n.holder = pid;
    pollfd pfd{ready[0], POLLIN, 0};
    int words[2] = {E_TIMEDOUT, 0};
    if (poll(&pfd, 1, SpawnReportTimeoutMs) > 0 &&
        read(ready[0], words, sizeof words) != sizeof words) {
      words[0] = E_IO;
    }
    if (words[0] != 0) {
      fprintf(stderr, "cluster fixture: node %d set-up step %d failed: %s\n", node, words[1],
              strerror(words[0]));
      err = words[0];
    }
  }
  close(ready[0]);
  for (int i = 0; i < NsCount && err == E_OK; i++) {
    std::string path = "/proc/" + std::to_string(pid) + "/ns/" + NsNames[i];
    n.nsFds[i] = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (n.nsFds[i] < 0) err = errno;
  }
  return err;
}

Errno ClusterFixture::addDisk(const std::string& name, uint64_t bytes, std::string* path) {
  if (!validProgramName(name)) return E_INVAL;
  std::string file = diskDir() + "/" + name;
  int fd = open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  Errno err = ftruncate(fd, static_cast<off_t>(bytes)) == 0 ? E_OK : errno;
  close(fd);
  if (err != E_OK) unlink(file.c_str());
  else if (path) *path = file;
  return err;
}

Errno ClusterFixture::attachDisk(const std::string& name, uint64_t bytes,
                                 const std::vector<int>& nodes, std::string* hostPath) {
  if (!validProgramName(name) || nodes.empty()) return E_INVAL;
  for (int i : nodes)
    if (!validNode(i)) return E_INVAL;
  const std::string dir = base_ + "/attached";
  if (Errno err = makeDirs(dir, 0755)) return err;
  const std::string file = dir + "/" + name;
  int fd = open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  Errno err = ftruncate(fd, static_cast<off_t>(bytes)) == 0 ? E_OK : errno;
  close(fd);
  // The same file under the same path in each chosen node's own /tmp.
  for (int i : nodes) {
    if (err != E_OK) break;
    const std::string linkDir = nodes_[i].dir + "/tmp/disks";
    if ((err = makeDirs(linkDir, 0755)) != E_OK) break;
    if (link(file.c_str(), (linkDir + "/" + name).c_str()) != 0) err = errno;
  }
  if (err != E_OK) {
    for (int i : nodes) unlink((nodes_[i].dir + "/tmp/disks/" + name).c_str());
    unlink(file.c_str());
  } else if (hostPath) {
    *hostPath = file;
  }
  return err;
}

Errno ClusterFixture::spawn(int node, const std::vector<std::string>& argv,
                            const std::vector<std::string>& env, int outFd, pid_t* pid) {
  if (argv.empty()) return E_INVAL;
  SpawnRequest rq;
  rq.path = findExecutable(argv[0]);
  if (rq.path.empty()) return E_NOENT;
  rq.argv = argv;
  rq.nsFds = nodes_[node].nsFds;
  rq.dir = nodes_[node].dir;
  auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::set<std::string> replaced{"ORVO_ROOT", "ORVO_DEVICE"};
  for (auto& e : env) replaced.insert(nameOf(e));
  for (char** e = environ; *e; e++)
    if (replaced.count(nameOf(*e)) == 0) rq.env.push_back(*e);
  rq.env.push_back("ORVO_ROOT=" + nodeRoot(node));
  rq.env.insert(rq.env.end(), env.begin(), env.end());
  rq.outFd = outFd;
  return spawnProcess(rq, pid);
}

int ClusterFixture::runInNode(int node, const std::vector<std::string>& argv, std::string* output,
                              int timeoutMs) {
  if (!validNode(node) || nodes_[node].holder < 0) return -E_INVAL;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return -errno;
  pid_t pid;
  Errno err = spawn(node, argv, {}, out[1], &pid);
  close(out[1]);
  if (err != E_OK) {
    close(out[0]);
    return -err;
  }
  return collect(pid, out[0], output, timeoutMs);
}

ClusterFixture::Program* ClusterFixture::findProgram(int node, const std::string& name) {
  if (!validNode(node)) return nullptr;
  for (auto& p : nodes_[node].programs)
    if (p.spec.name == name) return &p;
  return nullptr;
}

const ClusterFixture::Program* ClusterFixture::findProgram(int node,
                                                           const std::string& name) const {
  return const_cast<ClusterFixture*>(this)->findProgram(node, name);
}

void ClusterFixture::reap(Program* p, bool block) {
  if (p->pid <= 0) return;
  int st = 0;
  const ReapResult r = block ? reapWithin(p->pid, ExitWaitMs, &st) : reapChild(p->pid, &st);
  if (r == ReapResult::Reaped || (block && r == ReapResult::NotAChild)) {
    p->status = st;
    p->pid = -1;
  }
}

Errno ClusterFixture::launch(int node, Program* p) {
  int fd = open(logPath(node, p->spec.name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                0644);
  if (fd < 0) return errno;
  // Restarts append; a line marks where each run begins.
  std::string mark = StartMark + joined(p->spec.argv) + "\n";
  ssize_t w = write(fd, mark.data(), mark.size());
  (void)w;
  p->status = -1;
  Errno err = spawn(node, p->spec.argv, p->spec.env, fd, &p->pid);
  close(fd);
  if (err != E_OK) {
    p->pid = -1;
    return err;
  }
  if (!p->spec.ready) return E_OK;
  auto deadline = Clock::now() + std::chrono::milliseconds(p->spec.readyTimeoutMs);
  for (;;) {
    if (p->spec.ready(*this, node)) return E_OK;
    reap(p, false);
    if (p->pid < 0) return ECHILD;
    if (msLeft(deadline) == 0) return E_TIMEDOUT;
    sleepMs(10);
  }
}

Errno ClusterFixture::startProgram(int node, const NodeProgram& program) {
  if (!validNode(node) || nodes_[node].holder < 0 || !validProgramName(program.name) ||
      program.argv.empty())
    return E_INVAL;
  Program* p = findProgram(node, program.name);
  if (p != nullptr) {
    reap(p, false);
    if (p->pid > 0) return E_EXIST;
  } else {
    p = &nodes_[node].programs.emplace_back();
  }
  p->spec = program;
  return launch(node, p);
}

bool ClusterFixture::running(int node, const std::string& name) {
  Program* p = findProgram(node, name);
  if (p == nullptr) return false;
  reap(p, false);
  return p->pid > 0;
}

pid_t ClusterFixture::pidOf(int node, const std::string& name) const {
  const Program* p = findProgram(node, name);
  return p ? p->pid : -1;
}

int ClusterFixture::exitStatus(int node, const std::string& name) {
  Program* p = findProgram(node, name);
  if (p == nullptr) return -1;
  reap(p, false);
  return p->pid > 0 ? -1 : p->status;
}

Errno ClusterFixture::signalProgram(int node, const std::string& name, int sig) {
  Program* p = findProgram(node, name);
  if (p == nullptr) return E_INVAL;
  reap(p, false);
  if (p->pid <= 0) return ESRCH;
  return kill(p->pid, sig) == 0 ? E_OK : errno;
}

Errno ClusterFixture::killProgram(int node, const std::string& name) {
  Program* p = findProgram(node, name);
  if (p == nullptr) return E_INVAL;
  if (p->pid > 0) {
    kill(p->pid, SIGKILL);
    reap(p, true);
    if (p->pid > 0) return E_TIMEDOUT;
  }
  return E_OK;
}

Errno ClusterFixture::restartProgram(int node, const std::string& name) {
  if (Errno err = killProgram(node, name)) return err;
  return launch(node, findProgram(node, name));
}

std::string ClusterFixture::logPath(int node, const std::string& name) const {
  return nodeDir(node) + "/" + name + ".log";
}

std::string ClusterFixture::readLog(int node, const std::string& name) const {
  return readFile(logPath(node, name));
}

std::string ClusterFixture::runLog(int node, const std::string& name) const {
  std::string log = readLog(node, name);
  size_t at = log.rfind(StartMark);
  return at == std::string::npos ? log : log.substr(at);
}

std::vector<pid_t> ClusterFixture::nodeProcesses(int node) const {
  if (!validNode(node) || nodes_[node].netns.empty()) return {};
  return processesInNetns(std::string(NetnsDir) + "/" + nodes_[node].netns, nodes_[node].holder);
}

Errno ClusterFixture::killNode(int node) {
  if (!validNode(node) || nodes_[node].netns.empty()) return E_INVAL;
  Node& n = nodes_[node];
  bool gone = killAllIn(std::string(NetnsDir) + "/" + n.netns, n.holder, ExitWaitMs);
  for (auto& p : n.programs) {
    if (p.pid > 0) kill(p.pid, SIGKILL);  // a zombie is no longer seen in the namespace
    reap(&p, true);
  }
  return gone ? E_OK : E_TIMEDOUT;
}

Errno ClusterFixture::signalNode(int node, int sig) {
  if (!validNode(node) || nodes_[node].netns.empty()) return E_INVAL;
  // A second pass catches what forked during the first.
  std::set<pid_t> done;
  for (int pass = 0; pass < 2; pass++) {
    for (pid_t p : nodeProcesses(node))
      if (done.insert(p).second) kill(p, sig);
  }
  return E_OK;
}

Errno ClusterFixture::pauseNode(int node) {
  if (Errno err = signalNode(node, SIGSTOP)) return err;
  // Paused means no process of the node runs on: callers send to it next.
  const bool stopped = eventuallyEvery(std::chrono::milliseconds(1), [&] {
    for (pid_t p : nodeProcesses(node))
      if (!stoppedOrGone(p)) return false;
    return true;
  }, std::chrono::milliseconds(PauseWaitMs));
  return stopped ? E_OK : E_TIMEDOUT;
}

Errno ClusterFixture::resumeNode(int node) { return signalNode(node, SIGCONT); }

Errno ClusterFixture::restartNode(int node) {
  if (Errno err = killNode(node)) return err;
  for (auto& p : nodes_[node].programs)
    if (Errno err = launch(node, &p)) return err;
  return E_OK;
}

Errno ClusterFixture::cutOff(int node) {
  if (!validNode(node) || nodes_[node].holder < 0) return E_INVAL;
  if (nodes_[node].cutOff) return E_OK;
  // The node's only way to the others is its veth; its own address goes over
  // the loopback and keeps working.
  const std::string rules = std::string("table inet ") + CutOffTable + " {\n" +
                            "  chain input { type filter hook input priority -300; iifname \"" +
                            NodeIfName + "\" drop; }\n" +
                            "  chain output { type filter hook output priority -300; oifname \"" +
                            NodeIfName + "\" drop; }\n}\n";
  const std::string file = nodeDir(node) + "/cutoff.nft";
  if (Errno err = writeFile(file, rules.data(), rules.size())) return err;
  std::string out;
  int rc = runInNode(node, {"nft", "-f", file}, &out);
  if (rc != 0) {
    fprintf(stderr, "cluster fixture: nft on node %d failed (%d): %s\n", node, rc, out.c_str());
    return rc < 0 ? -rc : E_IO;
  }
  nodes_[node].cutOff = true;
  return E_OK;
}

Errno ClusterFixture::heal(int node) {
  if (!validNode(node) || nodes_[node].holder < 0) return E_INVAL;
  if (!nodes_[node].cutOff) return E_OK;
  std::string out;
  int rc = runInNode(node, {"nft", "delete", "table", "inet", CutOffTable}, &out);
  if (rc != 0) {
    fprintf(stderr, "cluster fixture: nft on node %d failed (%d): %s\n", node, rc, out.c_str());
    return rc < 0 ? -rc : E_IO;
  }
  nodes_[node].cutOff = false;
  return E_OK;
}

bool ClusterFixture::isCutOff(int node) const { return validNode(node) && nodes_[node].cutOff; }

void ClusterFixture::teardown() {
  for (int i = 0; i < nodeCount(); i++) {
    Node& n = nodes_[i];
    if (!n.netns.empty()) killNode(i);
    for (int& fd : n.nsFds) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
    if (n.holder > 0) {
      kill(n.holder, SIGKILL);
      reapWithin(n.holder, ExitWaitMs, nullptr);
      n.holder = -1;
    }
    // Deleting the node's namespace also removes its veth and the peer on
    // the bridge.
    if (!n.netns.empty()) ip({"netns", "delete", n.netns});
  }
  nodes_.clear();
  if (bridgeMade_) ip({"netns", "delete", bridgeNetnsName()});
  bridgeMade_ = false;
  if (!keepFiles_) removeTree(base_);
}

namespace {
std::string pairTable(int peer) { return std::string(CutOffTable) + "_peer" + std::to_string(peer); }
}  // namespace

Errno ClusterFixture::cutBetween(int a, int b) {
  if (!validNode(a) || !validNode(b) || a == b) return E_INVAL;
  for (auto [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
    if (nodes_[from].holder < 0) return E_INVAL;
    const std::string peer = address(to);
    const std::string rules = "table inet " + pairTable(to) + " {\n" +
                              "  chain input { type filter hook input priority -300; ip saddr " +
                              peer + " drop; }\n" +
                              "  chain output { type filter hook output priority -300; ip daddr " +
                              peer + " drop; }\n}\n";
    const std::string file = nodeDir(from) + "/" + pairTable(to) + ".nft";
    if (Errno err = writeFile(file, rules.data(), rules.size())) return err;
    std::string out;
    const int rc = runInNode(from, {"nft", "-f", file}, &out);
    if (rc != 0) {
      fprintf(stderr, "cluster fixture: nft on node %d failed (%d): %s\n", from, rc, out.c_str());
      return rc < 0 ? -rc : E_IO;
    }
  }
  return E_OK;
}

Errno ClusterFixture::healBetween(int a, int b) {
  if (!validNode(a) || !validNode(b) || a == b) return E_INVAL;
  for (auto [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
    if (nodes_[from].holder < 0) return E_INVAL;
    std::string out;
    // Absent rules are fine: healing twice is harmless.
    runInNode(from, {"nft", "delete", "table", "inet", pairTable(to)}, &out);
  }
  return E_OK;
}
