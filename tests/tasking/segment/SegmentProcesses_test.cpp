// The shared segment across processes: this test is the daemon, a vlexkernel
// of its own serves the device, and segattach plays a command program (and,
// in one test, an older daemon).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "classes/basic/SysPaths.h"
#include "kernext/KernelSync.h"
#include "tests/support/VlexKernelProcess.h"
#include "platform/cxi/cxiAddrRanges.h"
#include "platform/cxi/cxiDevice.h"
#include "tasking/config/ConfigFile.h"
#include "tasking/segment/SharedSegment.h"
#include "tasking/linux/kxCalls.h"
#include "tests/support/Eventually.h"
#include "tests/support/ProcessWait.h"

namespace {

using namespace std::chrono_literals;

// A child running segattach, its output read through a pipe.
class Child {
 public:
  Child(const std::string& root, std::initializer_list<const char*> args) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      setenv("ORVO_ROOT", root.c_str(), 1);
      const char* argv[8] = {"segattach"};
      int i = 1;
      for (const char* a : args) argv[i++] = a;
      argv[i] = nullptr;
      execv(ORVO_BUILD_DIR "/tests/tasking/segment/segattach", const_cast<char**>(argv));
      _exit(127);
    }
    close(fds[1]);
    fd_ = fds[0];
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }
  // One line of output, or "" after ms without one.
  std::string line(int ms = 10000) {
    std::string s;
    char c;
    while (true) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, ms) <= 0) return s;
      if (read(fd_, &c, 1) != 1 || c == '\n') return s;
      s += c;
    }
  }
  // The exit status, or -1 when it does not end within ms.
  int wait(int ms = 10000) {
    const int code = exitCodeWithin(pid_, ms);
    if (code != -1) pid_ = -1;
    return code;
  }
  void kill9() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

class SegmentProcesses : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The daemon's message queue key is fixed: keep it off the machine's.
    unshare(CLONE_NEWIPC);
  }
  void SetUp() override {
    cxiReserveAddressSpace();
    setSysRoot(vk_.root());
    ASSERT_TRUE(vk_.start()) << vk_.log();
  }
  void TearDown() override {
    KernelSynch::detachShared();
    traceLevelsFromSegment(nullptr);
    BaseMutexClass::listHeadsP = nullptr;
    SharedSegmentValid = 0;
    SharedSegmentBase = nullptr;
    kxCloseORVO();
    setSysRoot("");
  }

  VlexKernelProcess vk_;
};

std::string field(const std::string& line, const std::string& key) {
  size_t at = line.find(key + "=");
  if (at == std::string::npos) return "";
  at += key.size() + 1;
  return line.substr(at, line.find(' ', at) - at);
}

// Contended hand-off of a mutex at mem in the segment: a command waits in
// vlexkernel on the segment's wait records, this thread releases in place on
// the same records and so wakes it.
void handOff(const std::string& root, void* mem) {
  ASSERT_NE(mem, nullptr);
  ASSERT_EQ(kxThreadInitOrTerm(0), 0);  // waiting on, as the thread system's start does
  ThMutex* m = new (mem) ThMutex(MutexNameTest);
  m->acquire();
  char addr[32];
  snprintf(addr, sizeof addr, "%lx", reinterpret_cast<unsigned long>(m));
  Child locker(root, {"lock", addr});
  const bool asleep = eventuallyEvery(
      10ms, [&] { return KernelSynch::mutexSleepers(m) == 1; }, 60000ms);
  EXPECT_TRUE(asleep) << "vlexkernel's sleeper is on the shared records";
  m->release();
  EXPECT_EQ(locker.line(), "locked");
  EXPECT_EQ(locker.wait(), 0);
}

TEST_F(SegmentProcesses, DaemonLaysOutTheSegmentAndACommandSeesItAtTheSameAddress) {
  ASSERT_EQ(cxiInitDaemon(), E_OK);
  EXPECT_EQ(KernelBoundary, kAddrMap.kernelRegion.base);
  ASSERT_EQ(kxRegisterVLEXDaemon(getpid()), 0);
  char* poolStart = nullptr;
  char* poolEnd = nullptr;
  ASSERT_EQ(InitMainProcess("vlexd", &poolStart, &poolEnd), E_OK);
  Shared* s = SharedSegmentBase;
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(kAddrMap.sharedWindow.contains(reinterpret_cast<uint64_t>(s), SharedHeaderBytes));
  EXPECT_EQ(s->magic, SharedMagic);
  EXPECT_EQ(s->version, 7u);
  EXPECT_EQ(s->memMapping[0].vaddr, reinterpret_cast<char*>(s));
  EXPECT_EQ(s->daemonPid, getpid());
  EXPECT_EQ(s->daemonPgrp, getpgrp());
  EXPECT_EQ(s->daemonSessionId >> 16, static_cast<uint32_t>(getpid()) & 0xFFFF);
  // The launch time is the one clock reading the session id was made of.
  EXPECT_NE(launchTime.seconds, 0u);
  EXPECT_EQ(s->daemonSessionId & 0xFFFF, launchTime.seconds & 0xFFFF);
  EXPECT_EQ(s->msgQueueKey, 0x9283A0D2u);
  EXPECT_GE(s->msgQueueId, 0);
  EXPECT_EQ(s->acceptingRequests, 0);
  EXPECT_EQ(s->helperPid, -1);
  EXPECT_EQ(s->watchdogTimeout, 20);
  EXPECT_EQ(s->maxBlockSize, 1048576);
  EXPECT_EQ(s->uidExpiration, 36000);
  EXPECT_EQ(s->EnableDmapi, 1);
  EXPECT_EQ(s->errLog.errorLoggingOn, 1);
  EXPECT_STREQ(s->errLog.programName, "vlexd");
  EXPECT_EQ(ErrLogHdrP, &s->errLog);
  EXPECT_EQ(TraceFlagsP, s->traceLevels);
  EXPECT_EQ(PerfMonTable::anchorP, &s->perfMon);
  ASSERT_NE(s->configDirP, nullptr);
  EXPECT_STREQ(s->configDirP, configDir());
  EXPECT_EQ(storagePool(SharedPoolId), &s->sharedPool);
  EXPECT_EQ(storagePool(TokenPoolId), &s->tokenPool);
  EXPECT_EQ(poolStart, reinterpret_cast<char*>(kAddrMap.pagePool.base));
  EXPECT_EQ(poolEnd, reinterpret_cast<char*>(kAddrMap.pagePool.end()));
  if (kAddrMapIsProduction) {
    EXPECT_EQ(reinterpret_cast<uint64_t>(poolStart), 0x44000000u);
    EXPECT_EQ(reinterpret_cast<uint64_t>(poolEnd), 0xA7FFF000u);
  }
  // Pool 3 hands out token memory at its fixed address.
  void* tok = storagePool(TokenPoolId)->shAlloc(64, mdShort, muGeneral);
  EXPECT_TRUE(kAddrMap.tokenMem.contains(reinterpret_cast<uint64_t>(tok)));

  // The segment's memory is root's alone.
  char path[96];
  snprintf(path, sizeof path, "/proc/self/map_files/%lx-%lx", reinterpret_cast<unsigned long>(s),
           reinterpret_cast<unsigned long>(s) + 4096);
  struct stat st;
  ASSERT_EQ(stat(path, &st), 0) << path;
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A command program attaches the same header at the same address and reads
  // the pool-2 string behind its pointer too.
  Child show(vk_.root(), {"show"});
  std::string out = show.line();
  EXPECT_EQ(show.wait(), 0) << out;
  char base[32];
  snprintf(base, sizeof base, "%p", static_cast<void*>(s));
  EXPECT_EQ(field(out, "base"), base) << out;
  EXPECT_EQ(field(out, "magic"), "62f30b4c");
  EXPECT_EQ(field(out, "version"), "7");
  EXPECT_EQ(field(out, "pid"), std::to_string(getpid()));
  EXPECT_EQ(field(out, "session"), std::to_string(s->daemonSessionId));
  EXPECT_EQ(field(out, "queue"), std::to_string(s->msgQueueId));
  EXPECT_EQ(field(out, "configdir"), configDir());

  handOff(vk_.root(), sharedAlloc(sizeof(ThMutex), mdLong, muGeneral));

  // Callers that are neither the daemon nor root get nothing of it.
  pid_t other = fork();
  if (other == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    int bad = 0;
    cxiMemoryMapping_t rec{};
    if (kxAttachSharedMemory(&rec, 1) != 1) bad |= 1;
    uint32_t out32;
    if (kxDefineShSeg(nullptr, reinterpret_cast<uint64_t>(&out32)) != 1) bad |= 2;
    errno = 0;
    if (kxRegisterVLEXSeg(0) != -1 || errno != EPERM) bad |= 4;
    char buf[64];
    if (kxPinKernelIOBuffer(buf, sizeof buf, &out32) != 1) bad |= 8;
    if (kxSetPageoutThread() != 0) bad |= 16;
    _exit(bad);
  }
  int status;
  ASSERT_EQ(waitpid(other, &status, 0), other);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "refusals missed (bits): " << WEXITSTATUS(status);

  // Deregistration: the module lets go and counts no user.
  EXPECT_EQ(kxRegisterVLEXSeg(0), 0);
  EXPECT_EQ(kxGetMapCount(), 0);
  waitForSegmentUsers([] {});
}

TEST_F(SegmentProcesses, AnOldDaemonsSegmentIsRefusedWhileItLivesAndCleanedAfter) {
  Child old(vk_.root(), {"daemon"});
  std::string ready = old.line();
  ASSERT_EQ(ready, "ready " + std::to_string(old.pid())) << vk_.log();
  ASSERT_GE(kxOpenORVO(), 0);

  testing::internal::CaptureStderr();
  EXPECT_EQ(CleanOldSharedMemory(), E_OLD_DAEMON_RUNNING);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("still running"), std::string::npos) << err;
  DaemonShuttingDown = 0;
  {
    Child show(vk_.root(), {"show"});
    EXPECT_EQ(field(show.line(), "pid"), std::to_string(old.pid())) << "left as it was";
  }

  // Once it is dead and reaped, the very next start takes its segment over.
  old.kill9();
  testing::internal::CaptureStderr();
  EXPECT_EQ(CleanOldSharedMemory(), E_OK);
  testing::internal::GetCapturedStderr();
  DaemonShuttingDown = 0;
  {
    Child show(vk_.root(), {"show"});
    EXPECT_EQ(show.line(), "nomap") << "the old segment is marked deleted";
  }
  // The module serves no daemon any more: this one registers and creates.
  EXPECT_EQ(kxRegisterVLEXDaemon(getpid()), 0);
  uint32_t remaining = 0;
  EXPECT_EQ(CreateSharedMemory(&remaining), E_OK);
  ASSERT_NE(SharedSegmentBase, nullptr);
  EXPECT_EQ(SharedSegmentBase->magic, SharedMagic);
  // vlexkernel serves waits on the new records, not on the dead daemon's.
  cxiMemoryMapping_t piece{nullptr, 4, -1, 0};
  ASSERT_EQ(kxAllocSharedMemory(&piece, 1, 0), 0);
  handOff(vk_.root(), piece.vaddr);
}

}  // namespace
