#pragma once
// One node of the tests' own: a scratch root with the node's folders and a
// one-node configuration, a vlexkernel serving it, and the real vlexd
// started against it in a process group of its own.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "cfgmgr/cmds/CmdRun.h"
#include "classes/basic/SysPaths.h"
#include "tests/support/OwnNetwork.h"
#include "tests/support/TestPort.h"
#include "tests/support/VlexKernelProcess.h"
#include "platform/cxi/cxiDevice.h"
#include "tasking/linux/kxCalls.h"
#include "tasking/segment/SharedSegment.h"
#include "tests/support/LogWait.h"
#include "tests/support/ProcessWait.h"
#include "tests/support/ZvcrfsArgs.h"

class StripeGroup;

class VlexdNode {
 public:
  VlexdNode() {
    for (const char* d : {"/var", "/var/vlex", "/var/vlex/etc", "/var/vlex/gen", "/var/vlex/tmp",
                          "/usr", "/usr/lvq", "/usr/lvq/vlex", "/usr/lvq/vlex/bin", "/tmp"})
      mkdir((root() + d).c_str(), 0755);
    writeFile(etc("vlex.cfg"), "clusterType single\n", 0644);
  }
  ~VlexdNode() {
    killDaemon();
    // The daemon's sanitizer reports go to its log and leave its exit code
    // alone; any report fails the test that ran it.
    for (int n = 0; n < starts_; n++) {
      const std::string text = readFile(daemonLog(n));
      for (const char* what : {"ThreadSanitizer:", "AddressSanitizer:", "LeakSanitizer:",
                               "runtime error:"})
        if (text.find(what) != std::string::npos) ADD_FAILURE() << daemonLog(n) << ":\n" << text;
    }
  }

  const std::string& root() const { return kernel.root(); }
  std::string etc(const std::string& name) const { return root() + "/var/vlex/etc/" + name; }
  std::string gen(const std::string& name) const { return root() + "/var/vlex/gen/" + name; }
  std::string bin(const std::string& name) const { return root() + "/usr/lvq/vlex/bin/" + name; }

  static void writeFile(const std::string& path, const std::string& text, mode_t mode) {
    unlink(path.c_str());
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
  }
  static bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

  bool startKernel() { return kernel.start(); }

  // A loopback port for a daemon's zvcTcpPort that no other test takes.
  static int freePort() { return reserveTestPort(); }

  // A one-node cluster list naming this host's loopback address, read
  // through the administration script, for daemons that run as a cluster.
  void defineLoopbackNodeList() {
    writeFile(etc("nodes"), "1 127.0.0.1 localhost quorum\n", 0644);
    writeFile(bin("qecommon"), readFile(std::string(ORVO_SOURCE_DIR) + "/platform/scripts/qecommon"),
              0755);
  }

  // fs1 as ./dev.sh run lays it out: three disk files of diskBytes in the
  // root's disks folder, laid out by the layout tool, named in fsoptions
  // (read through the administration script), with the device special
  // file. *disks gets the disk paths; *why says what failed.
  enum class Fs1 { Made, NoDeviceFiles, Failed };
  // layoutFlags: the layout tool's options ("-s": with two snapshots).
  Fs1 layOutFs1(int64_t diskBytes, std::vector<std::string>* disks, std::string* why,
                const std::string& layoutFlags = "") {
    const Fs1 made = prepareFs1(diskBytes, disks, why);
    if (made != Fs1::Made) return made;
    std::string layout = std::string(ORVO_BUILD_DIR) + "/tests/cluster/orvolayout " +
                         (layoutFlags.empty() ? "" : layoutFlags + " ") + "fs1";
    for (const std::string& d : *disks) layout += " " + d;
    if (system((layout + " >/dev/null").c_str()) != 0) {
      *why = layout + " failed";
      return Fs1::Failed;
    }
    return Fs1::Made;
  }
  // fs1's disk files, new and zero, its fsoptions line and device, without
  // a file system on them: what zvcrfs formats.
  Fs1 prepareFs1(int64_t diskBytes, std::vector<std::string>* disks, std::string* why) {
    mkdir((root() + "/disks").c_str(), 0755);
    mkdir((root() + "/dev").c_str(), 0755);
    std::string option = "fs1 rw,disks=";
    for (int k = 1; k <= 3; k++) {
      disks->push_back(root() + "/disks/fs1.d" + std::to_string(k));
      const int fd = open(disks->back().c_str(), O_CREAT | O_WRONLY, 0644);
      const bool sized = fd >= 0 && ftruncate(fd, diskBytes) == 0;
      if (fd >= 0) close(fd);
      if (!sized) {
        *why = "cannot make " + disks->back();
        return Fs1::Failed;
      }
      option += (k > 1 ? ";" : "") + disks->back() + ":file";
    }
    writeFile(etc("fsoptions"), option + "\n", 0644);
    writeFile(bin("qecommon"), readFile(std::string(ORVO_SOURCE_DIR) + "/platform/scripts/qecommon"),
              0755);
    if (mknod((root() + "/dev/fs1").c_str(), S_IFCHR | 0600, makedev(240, 1)) != 0) {
      *why = "no device special files here";
      return Fs1::NoDeviceFiles;
    }
    return Fs1::Made;
  }

  // zvcrfs making fs1 on disks through the running daemon, as a user makes
  // it (zvcrfsArgs).
  ProgramRun createFs1(const std::vector<std::string>& disks) const {
    ProgramOptions o;
    o.ipcOf = daemon_;
    return runProgram(thinProgram("zvcrfs"), zvcrfsArgs("fs1", disks), root(), o);
  }

  // The daemons started from now on get a network of their own with its
  // loopback device: for a daemon that listens on its configuration's
  // default port, which daemons of tests running at once would share.
  void useOwnNetwork() { ownNetwork_ = true; }

  // Starts vlexd with args and extra environment; uid other than 0 runs it
  // as that user. Its output goes to daemonLog(n) of this start.
  pid_t startDaemon(const std::vector<std::string>& args = {},
                    const std::map<std::string, std::string>& env = {}, uid_t uid = 0) {
    const int n = starts_++;
    std::string log = daemonLog(n);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(126);
      setpgid(0, 0);
      // The command queue's key is fixed: daemons of tests that run side by
      // side each get a queue namespace of their own, as nodes do.
      if (unshare(CLONE_NEWIPC) != 0) _exit(124);
      if (ownNetwork_ && !enterOwnNetwork()) _exit(123);
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
      dup2(fd, 1);
      dup2(fd, 2);
      setenv("ORVO_ROOT", root().c_str(), 1);
      unsetenv("ORVO_DEVICE");
      unsetenv("ORVO_TEST_FAIL_STEP");
      unsetenv("ORVO_TEST_FAIL_CODE");
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      // Under the thread sanitizer the daemon's own reports go to its log
      // and leave its exit code alone: these tests judge the exit codes.
      // Its threads are never joined: the process ends with all of them.
      const char* tsan = getenv("TSAN_OPTIONS");
      std::string opts =
          std::string(tsan ? tsan : "") + " halt_on_error=0 exitcode=0 report_thread_leaks=0";
      setenv("TSAN_OPTIONS", opts.c_str(), 1);
      if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(125);
      if (beforeExec && !beforeExec()) _exit(122);
      std::vector<char*> argv;
      std::string prog = ORVO_BUILD_DIR "/vlexd/vlexd";
      argv.push_back(prog.data());
      std::vector<std::string> copy = args;
      for (std::string& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(prog.c_str(), argv.data());
      _exit(127);
    }
    daemon_ = pid;
    lastLog_ = log;
    return pid;
  }
  std::string daemonLog(int n) const { return root() + "/vlexd." + std::to_string(n) + ".log"; }
  std::string log() const { return readFile(lastLog_); }

  // The exit code, 128 + signal for a death by signal, -1 on time-out.
  int waitDaemon(int ms) {
    int rc = exitCodeWithin(daemon_, ms);
    if (rc != -1) daemon_ = -1;
    return rc;
  }
  bool waitForLog(const std::string& text, int ms) const {
    return waitForLogText(lastLog_, text, ms);
  }
  // The first thread that pid started after its initial one: the daemon's
  // "Daemon startup", which runs its body from before "vlexd ready" is
  // printed and idles in the thread loop after; a thread started later may
  // not have reached its body yet. Threads are ordered by their start time
  // (field 22 of their stat), then by id.
  static pid_t firstWorkerThread(pid_t pid) {
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    pid_t found = -1;
    unsigned long long foundStart = 0;
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) {
        pid_t tid = atoi(e->d_name);
        if (tid <= 0 || tid == pid) continue;
        const std::string stat = readFile(dir + "/" + e->d_name + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        for (int i = 3; i < 22 && fields >> field; i++) {
        }
        unsigned long long start = 0;
        if (!(fields >> start)) continue;
        if (found < 0 || start < foundStart || (start == foundStart && tid < found)) {
          found = tid;
          foundStart = start;
        }
      }
      closedir(d);
    }
    return found;
  }
  // The system call that thread tid of pid is blocked in; -1 while it runs
  // or once it is gone.
  static long threadSyscall(pid_t pid, pid_t tid) {
    const std::string text = readFile("/proc/" + std::to_string(pid) + "/task/" +
                                      std::to_string(tid) + "/syscall");
    if (text.empty() || text[0] < '0' || text[0] > '9') return -1;
    return strtol(text.c_str(), nullptr, 10);
  }
  static int tgkill(pid_t pid, pid_t tid, int sig) {
    return static_cast<int>(syscall(SYS_tgkill, pid, tid, sig));
  }
  // A child of the test inside the daemon's IPC namespace (where its command
  // queue is) and under the node's paths, as a program of the node runs;
  // body's result is the child's exit code.
  pid_t startHelper(const std::function<int()>& body) const {
    const std::string ns = "/proc/" + std::to_string(daemon_) + "/ns/ipc";
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(126);
      int fd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, CLONE_NEWIPC) != 0) _exit(120);
      setSysRoot(root());
      _exit(body());
    }
    return pid;
  }
  // In a helper: the device and the daemon's segment, attached as a command
  // program attaches them.
  static bool attachSegment() {
    return cxiReserveAddressSpace() == E_OK && kxOpenORVO() >= 0 && cxiMapShSeg() == 0;
  }

  pid_t daemon() const { return daemon_; }
  // A program of the module's build started as a process of the node, told
  // fs1's StripeGroup and id words (as openFs1 gives them), then args.
  pid_t startModuleProgram(const std::string& program, StripeGroup* sg, const uint32_t words[2],
                           const std::vector<std::string>& args = {}) const {
    char a[3][32];
    snprintf(a[0], sizeof a[0], "%#lx", reinterpret_cast<unsigned long>(sg));
    snprintf(a[1], sizeof a[1], "%#x", words[0]);
    snprintf(a[2], sizeof a[2], "%#x", words[1]);
    std::vector<char*> argv{const_cast<char*>(program.c_str()), a[0], a[1], a[2]};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const std::string rootDir = root();
    return startHelper([&] {
      setenv("ORVO_ROOT", rootDir.c_str(), 1);
      execv(program.c_str(), argv.data());
      return 125;
    });
  }
  // fs1 opened in the daemon: its StripeGroup's address and its id's two
  // words in key order, as "dump stripe" shows them; false when it did not.
  bool openFs1(StripeGroup** sg, uint32_t words[2]) const {
    if (vlexadm("test openfs fs1").out.find("openfs fs1: err 0") == std::string::npos) return false;
    const std::string d = vlexadm("dump stripe").out;
    std::smatch m;
    if (!std::regex_search(d, m, std::regex("StripeGroup \"fs1\"  @0x([0-9A-F]+), uid ([0-9A-F]{8}):([0-9A-F]{8})")))
      return false;
    *sg = reinterpret_cast<StripeGroup*>(std::stoull(m[1].str(), nullptr, 16));
    words[0] = htonl(static_cast<uint32_t>(std::stoul(m[2].str(), nullptr, 16)));
    words[1] = htonl(static_cast<uint32_t>(std::stoul(m[3].str(), nullptr, 16)));
    return true;
  }
  // vlexadm with the words of line, against this node's daemon.
  ProgramRun vlexadm(const std::string& line) const {
    ProgramOptions o;
    o.ipcOf = daemon_;
    return runProgram(std::string(ORVO_BUILD_DIR) + "/cfgmgr/vlexadm/vlexadm", splitWords(line),
                      root(), o);
  }
  void forgetDaemon() { daemon_ = -1; }
  // Signals the daemon; never another process: with no daemon running (it
  // was reaped, or never started) kill(-1, sig) would signal every process.
  int signal(int sig) const {
    if (daemon_ <= 0) {
      errno = ESRCH;
      return -1;
    }
    return kill(daemon_, sig);
  }
  void killDaemon() {
    if (daemon_ > 0) {
      kill(daemon_, SIGKILL);
      waitpid(daemon_, nullptr, 0);
      daemon_ = -1;
    }
  }

  VlexKernelProcess kernel;
  // Runs in the daemon's child just before the program starts (limits,
  // capabilities, mounts of its own); false ends the child with 122.
  std::function<bool()> beforeExec;

 private:
  // In the forked child: a new network namespace, its loopback device up.
  pid_t daemon_ = -1;
  int starts_ = 0;
  bool ownNetwork_ = false;
  std::string lastLog_;
};

inline int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
  return n;
}
