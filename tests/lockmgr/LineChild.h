#pragma once
// A program of this build tree run as a child whose standard input and
// output are pipes, spoken to a line at a time.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

class LineChild {
 public:
  // prepare runs in the child before the program starts.
  LineChild(const std::string& path, const std::vector<std::string>& args,
            const std::function<void()>& prepare = nullptr) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> words = args;
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(126);
      dup2(in[0], 0);
      dup2(out[1], 1);
      if (prepare) prepare();
      execv(path.c_str(), argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~LineChild() {
    if (to_ >= 0) close(to_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (from_ >= 0) close(from_);
  }
  LineChild(const LineChild&) = delete;
  LineChild& operator=(const LineChild&) = delete;

  // The next line; "" at the end of the output.
  std::string line() {
    std::string s;
    char c;
    while (read(from_, &c, 1) == 1 && c != '\n') s += c;
    return s;
  }
  bool say(const std::string& text) {
    const std::string l = text + "\n";
    return write(to_, l.data(), l.size()) == static_cast<ssize_t>(l.size());
  }
  // Its exit status once it ends, 128 + the signal that ended it.
  int wait() {
    int st = 0;
    if (waitpid(pid_, &st, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};
