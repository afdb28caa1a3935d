#pragma once
// One node of the tests' own: a scratch root with the node's folders and a
// one-node configuration, a vlexkernel serving it, and the real vlexd
// started against it in a process group of its own.

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/VlexKernelProcess.h"

class VlexdNode {
 public:
  VlexdNode() {
    for (const char* d : {"/var", "/var/vlex", "/var/vlex/etc", "/var/vlex/gen", "/var/vlex/tmp",
                          "/usr", "/usr/lvq", "/usr/lvq/vlex", "/usr/lvq/vlex/bin", "/tmp"})
      mkdir((root() + d).c_str(), 0755);
    writeFile(etc("vlex.cfg"), "clusterType single\n", 0644);
  }
  ~VlexdNode() { killDaemon(); }

  const std::string& root() const { return kernel.root(); }
  std::string etc(const std::string& name) const { return root() + "/var/vlex/etc/" + name; }
  std::string gen(const std::string& name) const { return root() + "/var/vlex/gen/" + name; }
  std::string bin(const std::string& name) const { return root() + "/usr/lvq/vlex/bin/" + name; }

  static void writeFile(const std::string& path, const std::string& text, mode_t mode) {
    unlink(path.c_str());
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
  }
  static std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

  bool startKernel() { return kernel.start(); }

  // A one-node cluster list naming this host's loopback address, read
  // through the administration script, for daemons that run as a cluster.
  void defineLoopbackNodeList() {
    writeFile(etc("nodes"), "1 127.0.0.1 localhost quorum\n", 0644);
    writeFile(bin("qecommon"), readFile(std::string(ORVO_SOURCE_DIR) + "/platform/scripts/qecommon"),
              0755);
  }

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
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
      dup2(fd, 1);
      dup2(fd, 2);
      setenv("ORVO_ROOT", root().c_str(), 1);
      unsetenv("ORVO_DEVICE");
      unsetenv("ORVO_TEST_FAIL_STEP");
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      // Under the thread sanitizer the daemon's own reports go to its log
      // and leave its exit code alone: these tests judge the exit codes.
      // Its threads are never joined: the process ends with all of them.
      const char* tsan = getenv("TSAN_OPTIONS");
      std::string opts =
          std::string(tsan ? tsan : "") + " halt_on_error=0 exitcode=0 report_thread_leaks=0";
      setenv("TSAN_OPTIONS", opts.c_str(), 1);
      if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(125);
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
  static int waitExit(pid_t pid, int ms) {
    for (int i = 0; i < ms / 10; i++) {
      int st;
      pid_t r = waitpid(pid, &st, WNOHANG);
      if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  int waitDaemon(int ms) {
    int rc = waitExit(daemon_, ms);
    if (rc != -1) daemon_ = -1;
    return rc;
  }
  bool waitForLog(const std::string& text, int ms) const {
    for (int i = 0; i < ms / 10; i++) {
      if (log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  static bool waitForFile(const std::string& path, int ms) {
    for (int i = 0; i < ms / 10; i++) {
      if (exists(path)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Any thread of pid but its initial one.
  static pid_t workerThread(pid_t pid) {
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    pid_t found = -1;
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) {
        pid_t tid = atoi(e->d_name);
        if (tid > 0 && tid != pid) found = tid;
      }
      closedir(d);
    }
    return found;
  }
  static int tgkill(pid_t pid, pid_t tid, int sig) {
    return static_cast<int>(syscall(SYS_tgkill, pid, tid, sig));
  }
  pid_t daemon() const { return daemon_; }
  void forgetDaemon() { daemon_ = -1; }
  void killDaemon() {
    if (daemon_ > 0) {
      kill(daemon_, SIGKILL);
      waitpid(daemon_, nullptr, 0);
      daemon_ = -1;
    }
  }

  VlexKernelProcess kernel;

 private:
  pid_t daemon_ = -1;
  int starts_ = 0;
  std::string lastLog_;
};

inline int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
  return n;
}
