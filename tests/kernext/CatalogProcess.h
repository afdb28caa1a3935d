#pragma once
// A catdaemon run: the daemon's mount calls made by a process of its own
// against the module behind ORVO_DEVICE (or under a root given), its output
// lines read back. A run that ends with "wait" stays until it is killed.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/support/ProcessWait.h"

class CatDaemon {
 public:
  ~CatDaemon() { kill9(); }

  // Runs the commands; with a trailing "wait" returns once the process
  // waits, else once it ended. The output lines, each "<command> <rc> ...".
  std::vector<std::string> run(const std::vector<std::string>& commands,
                               const std::map<std::string, std::string>& env = {}) {
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) return {};
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(126);
      dup2(toChild[0], 0);
      dup2(fromChild[1], 1);
      close(toChild[1]);
      close(fromChild[0]);
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> argv;
      std::string prog = ORVO_BUILD_DIR "/tests/kernext/catdaemon";
      argv.push_back(prog.data());
      std::vector<std::string> copy = commands;
      for (std::string& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(prog.c_str(), argv.data());
      _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    in_ = toChild[1];
    out_ = fdopen(fromChild[0], "r");
    std::vector<std::string> lines;
    char line[512];
    while (fgets(line, sizeof line, out_)) {
      std::string l(line);
      if (!l.empty() && l.back() == '\n') l.pop_back();
      if (l == "waiting") return lines;
      lines.push_back(l);
    }
    exit_ = exitCodeWithin(pid_, ProcessStartMs);
    pid_ = -1;
    return lines;
  }
  // The exit code of a run that ended.
  int exitCode() const { return exit_; }
  pid_t pid() const { return pid_; }
  void kill9() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (in_ >= 0) close(in_);
    in_ = -1;
    if (out_) fclose(out_);
    out_ = nullptr;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  FILE* out_ = nullptr;
  int exit_ = -1;
};

// The result word of the line of command c ("<c> <rc> ...") at index i.
inline int resultOf(const std::vector<std::string>& lines, size_t i) {
  if (i >= lines.size()) return -1000;
  const size_t sp = lines[i].find(' ');
  return sp == std::string::npos ? -1000 : atoi(lines[i].c_str() + sp + 1);
}
