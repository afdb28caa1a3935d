#pragma once
// Running the command programs of this build tree the way an administrator
// does: in the IPC namespace of the daemon they talk to (each test daemon
// has one of its own), under the node's root, with a given standard input
// and user; and a child whose output a test reads line by line.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

struct ProgramRun {
  int status = -1;  // exit status, 128 + signal, -1 when it did not end
  std::string out;
  std::string err;
};

struct ProgramOptions {
  pid_t ipcOf = 0;  // join the IPC namespace of this process
  std::string input;
  uid_t uid = 0;
  std::vector<gid_t> groups;  // the supplementary groups, when given
  std::map<std::string, std::string> env;
};

// The blank-separated words of a console line.
inline std::vector<std::string> splitWords(const std::string& line) {
  std::vector<std::string> w;
  std::string cur;
  for (char c : line) {
    if (c == ' ') {
      if (!cur.empty()) w.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) w.push_back(cur);
  return w;
}

inline std::string thinProgram(const std::string& name) {
  return std::string(ORVO_BUILD_DIR) + "/cfgmgr/cmds/" + name;
}

inline std::string slurp(int fd) {
  std::string s;
  lseek(fd, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

inline int scratchFile() {
  char tmpl[] = "/tmp/cmdrun.XXXXXX";
  const int fd = mkstemp(tmpl);
  unlink(tmpl);
  return fd;
}

// In a child: path with argv[0] and args; never returns.
[[noreturn]] inline void execProgram(const std::string& path, const std::string& argv0,
                                     const std::vector<std::string>& args) {
  std::vector<std::string> words{argv0};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  execv(path.c_str(), argv.data());
  _exit(127);
}

// Runs path with args (argv[0] is path's last part) under root.
inline ProgramRun runProgram(const std::string& path, const std::vector<std::string>& args,
                             const std::string& root, const ProgramOptions& o = {}) {
  ProgramRun r;
  const int in = scratchFile(), out = scratchFile(), err = scratchFile();
  if (write(in, o.input.data(), o.input.size()) != static_cast<ssize_t>(o.input.size())) return r;
  lseek(in, 0, SEEK_SET);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(126);
    if (o.ipcOf > 0) {
      const std::string ns = "/proc/" + std::to_string(o.ipcOf) + "/ns/ipc";
      const int nsFd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
      if (nsFd < 0 || setns(nsFd, CLONE_NEWIPC) != 0) _exit(124);
    }
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    setenv("ORVO_ROOT", root.c_str(), 1);
    unsetenv("ORVO_DEVICE");
    for (const auto& [k, v] : o.env) setenv(k.c_str(), v.c_str(), 1);
    if (!o.groups.empty() && setgroups(o.groups.size(), o.groups.data()) != 0) _exit(123);
    if (o.uid != 0 && (setgid(o.uid) != 0 || setuid(o.uid) != 0)) _exit(125);
    execProgram(path, path.substr(path.rfind('/') + 1), args);
  }
  // A bound for a program that hangs, so that the test reports it.
  for (int i = 0; i < 240000 / 5; i++) {
    int st;
    if (waitpid(pid, &st, WNOHANG) == pid) {
      r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (r.status == -1) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  r.out = slurp(out);
  r.err = slurp(err);
  close(in);
  close(out);
  close(err);
  return r;
}

// A child that runs on while the test reads its standard output.
class LiveChild {
 public:
  LiveChild(const std::string& path, const std::vector<std::string>& args,
            const std::string& root) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(126);
      dup2(fds[1], 1);
      setenv("ORVO_ROOT", root.c_str(), 1);
      unsetenv("ORVO_DEVICE");
      execProgram(path, path, args);
    }
    close(fds[1]);
    fd_ = fds[0];
  }
  ~LiveChild() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }
  LiveChild(const LiveChild&) = delete;
  LiveChild& operator=(const LiveChild&) = delete;

  // The next line, or "" when none comes within ms.
  std::string line(int ms = 60000) {
    std::string s;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, ms) <= 0) return s;
      char c;
      if (read(fd_, &c, 1) != 1 || c == '\n') return s;
      s += c;
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};
