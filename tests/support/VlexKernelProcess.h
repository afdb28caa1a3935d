#pragma once
// A vlexkernel of the test's own: started under a scratch root, its device
// and trace file there, stopped and removed at the end.

#include <fcntl.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "classes/basic/SysPaths.h"
#include "platform/cxi/cxiDevice.h"
#include "platform/cxi/cxiKernel.h"
#include "tasking/linux/kxCalls.h"
#include "tasking/segment/Shared.h"
#include "tests/support/Eventually.h"
#include "tests/support/LogWait.h"
#include "tests/support/ProcessWait.h"
#include "tests/support/ScratchDir.h"

class VlexKernelProcess {
 public:
  // Other users reach the device as they would /dev.
  VlexKernelProcess() : dir_("vlexkernel", 0755) { mkdir((root() + "/dev").c_str(), 0755); }
  // One that ended by itself (a sanitizer's report stops it) leaves its
  // log in the test's output: its daemon's failure alone would not say why.
  ~VlexKernelProcess() {
    if (!running() && endedByItself_ && status_ != 0)
      fprintf(stderr, "vlexkernel ended by itself (%s); its log:\n%s\n", waitStatusText(status_).c_str(),
              log().c_str());
    kill9();
  }
  const std::string& root() const { return dir_.path(); }
  pid_t pid() const { return pid_; }
  std::string device() const { return root() + "/dev/qk0"; }
  std::string traceFile() const { return root() + "/dev/trace0"; }
  std::string log() const { return readFile(root() + "/vlexkernel.log"); }
  // Settings of the next start beyond its root (test settings of the module).
  std::map<std::string, std::string> env;

  bool start() {
    endedByItself_ = false;
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // A test that dies takes its vlexkernel along.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(126);
      int fd = open((root() + "/vlexkernel.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      setenv("ORVO_ROOT", root().c_str(), 1);
      unsetenv("ORVO_DEVICE");
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      execl(ORVO_BUILD_DIR "/platform/vlexkernel/vlexkernel", "vlexkernel", nullptr);
      _exit(127);
    }
    return eventuallyEvery(std::chrono::milliseconds(10), [&] { return answers() || !running(); },
                           std::chrono::milliseconds(ProcessStartMs)) &&
           running();
  }
  bool running() {
    if (pid_ <= 0) return false;
    int st;
    if (reapChild(pid_, &st) == ReapResult::Reaped) {
      status_ = st;
      endedByItself_ = true;
      pid_ = -1;
      return false;
    }
    return true;
  }
  // How it stands, for a test's message: running, or how it ended.
  std::string state() {
    if (running()) return "running";
    if (!endedByItself_) return "stopped by the test";
    return "ended by itself, " + waitStatusText(status_);
  }
  // Sends sig and waits up to ms for the exit; the exit status, or -1 while
  // it still runs.
  int signalAndWait(int sig, int ms) {
    if (pid_ > 0) kill(pid_, sig);
    if (pid_ > 0 && reapWithin(pid_, ms, &status_) == ReapResult::Reaped) pid_ = -1;
    return pid_ > 0 ? -1 : exitCodeOf(status_);
  }
  void kill9() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  bool answers() {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", device().c_str());
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(fd);
    return ok;
  }

  ScratchDir dir_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool endedByItself_ = false;  // status_ is then how it ended
};

// Allocates seg (its size set by the caller) as the daemon's segment with a
// header the module's registration accepts, defines and registers it: the
// calls that hold the segment are served from then on. The test's objects
// go behind the header, at the address returned; null on failure.
inline char* registerTestSegment(cxiMemoryMapping_t* seg) {
  if (kxAllocSharedMemory(seg, 1, 1) != 0) return nullptr;
  auto* s = reinterpret_cast<Shared*>(seg->vaddr);
  s->magic = SharedMagic;
  s->version = SharedVersion;
  uint32_t recorded = 0;
  if (kxDefineShSeg(seg->vaddr, reinterpret_cast<uint64_t>(&recorded)) != 0) return nullptr;
  if (kxRegisterVLEXSeg(1) != 0) return nullptr;
  return seg->vaddr + SharedHeaderBytes;
}

// A null call on a connection made for it now, from a thread of its own:
// whether the kernel still takes and serves new callers.
inline int noOpOnANewConnection() {
  int rc = -1;
  std::thread([&rc] {
    if (cxiDevOpen() >= 0) rc = kxNoOp(0, 0);
  }).join();
  return rc;
}

// The results of device calls made by a child process that runs as uid
// with a device connection of its own; -9 each when it could not become
// that user or connect.
template <size_t N>
std::array<int, N> callsAsUser(uid_t uid, const std::function<std::array<int, N>()>& calls) {
  std::array<int, N> rc;
  rc.fill(-9);
  int fromChild[2];
  if (pipe(fromChild) != 0) return rc;
  const pid_t pid = fork();
  if (pid == 0) {
    kxCloseORVO();
    if (setuid(uid) == 0 && kxOpenORVO() >= 0) rc = calls();
    if (write(fromChild[1], rc.data(), sizeof rc) != static_cast<ssize_t>(sizeof rc)) _exit(8);
    _exit(0);
  }
  close(fromChild[1]);
  if (read(fromChild[0], rc.data(), sizeof rc) != static_cast<ssize_t>(sizeof rc)) rc.fill(-9);
  close(fromChild[0]);
  waitpid(pid, nullptr, 0);
  return rc;
}

// One vlexkernel for a whole test suite, under its own scratch root, with the
// calling thread's device connection open for every test.
class VlexKernelSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    kernel_ = new VlexKernelProcess;
    setSysRoot(kernel_->root());
    ASSERT_TRUE(kernel_->start()) << kernel_->log();
  }
  static void TearDownTestSuite() {
    kxCloseORVO();
    delete kernel_;
    kernel_ = nullptr;
    setSysRoot("");
  }
  void SetUp() override {
    ASSERT_TRUE(kernel_->running());
    ASSERT_GE(kxOpenORVO(), 0);
  }
  static inline VlexKernelProcess* kernel_ = nullptr;
};
