// The device through the real socket: round trips, caller checks judged on
// the peer's credentials, bad addresses, the daemon's death, shared memory
// seen by a second program, the trace of both processes, and the unload.

#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "classes/basic/HiResTime.h"
#include "classes/basic/SysPaths.h"
#include "classes/basic/Trace.h"
#include "tests/support/VlexKernelProcess.h"
#include "platform/cxi/cxiAddrRanges.h"
#include "platform/cxi/cxiDevice.h"
#include "platform/cxi/cxiKernel.h"
#include "platform/trace/TraceDevice.h"
#include "tasking/sync/ThMutex.h"
#include "tasking/linux/kxCalls.h"
#include "tests/support/Eventually.h"
#include "tests/support/LogWait.h"
#include "tests/support/ProcessWait.h"
#include "tests/support/ScratchDir.h"

namespace {

// One number serves as both group id and user id when a child gives up its privileges.
constexpr uid_t NOBODY = 65534;

// Runs body in a forked child and returns the ints it wrote.
std::vector<int> inChild(const std::function<void(int out, int in)>& body, int* inFd = nullptr,
                         pid_t* childP = nullptr, bool wait = true) {
  int toParent[2], toChild[2];
  if (pipe(toParent) != 0 || pipe(toChild) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    // Each side closes the pipe ends it does not use. The child's copy of toChild[1] has to go
    // too, or its own read could never see the parent hang up.
    close(toParent[0]);
    close(toChild[1]);
    body(toParent[1], toChild[0]);
    // _exit skips the exit handlers and the stdio buffers that the fork copied from the test
    // runner, so nothing is run or printed twice.
    _exit(0);
  }
  // The read loop below ends at end of file, which comes only when no write end is left open, this
  // one included.
  close(toParent[1]);
  close(toChild[0]);
  // With inFd the caller owns this write end and must close it; until then a child that reads from
  // its end stays blocked.
  if (inFd) *inFd = toChild[1];
  else close(toChild[1]);
  if (childP) *childP = pid;
  std::vector<int> got;
  // Without waiting, one int is taken as the sign that the child got that far, and the child runs
  // on. The caller must end and reap it through childP. A child that died before writing gives an
  // empty vector.
  if (!wait) {
    int v;
    if (read(toParent[0], &v, sizeof v) == sizeof v) got.push_back(v);
    close(toParent[0]);
    return got;
  }
  int v;
  while (read(toParent[0], &v, sizeof v) == sizeof v) got.push_back(v);
  close(toParent[0]);
  // The child is reaped only after the pipe is drained, since a child blocked on a full pipe would
  // never exit.
  waitpid(pid, nullptr, 0);
  return got;
}

// For the child's side only: a failed write ends the whole process with status 9.
void put(int fd, int v) {
  if (write(fd, &v, sizeof v) != sizeof v) _exit(9);
}

// The second program finds the device under the test's root.
std::string clientCommand(const std::string& args) {
  // exec puts the client in the place of the shell that popen starts, so the process popen knows
  // is the client itself. The root stands in single quotes and so must not contain one.
  return "ORVO_ROOT='" + sysPaths().root + "' exec " ORVO_BUILD_DIR "/tests/platform/cxi/klinkclient " + args;
}

// Collects standard output only. The exit status is dropped, and a failed popen gives an empty
// string, so callers compare the text.
std::string runProgram(const std::string& args) {
  std::string cmd = clientCommand(args);
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  if (p) pclose(p);
  return out;
}

class DeviceSocket : public VlexKernelSuite {
 protected:
  void SetUp() override {
    VlexKernelSuite::SetUp();
    if (HasFatalFailure()) return;
  }
  // Tests may end with a process still registered as the daemon and with segments allocated, as
  // CallerChecksRefuseOtherUsers does. Both are cleared here so that they do not reach the next
  // test.
  void TearDown() override {
    kxRegisterVLEXDaemon(-2);
    kxFreeAllSharedMemory();
  }
};

TEST_F(DeviceSocket, RoundTripsAnswerAsTheModule) {
  EXPECT_EQ(kxNoOp(0, 0), 0);
  HiResTime t;
  ASSERT_EQ(kxGetTimeOfDay(&t), 0);
  // The two clocks are read one after the other, so a second may turn between them; the casts to
  // long let the difference go below zero.
  EXPECT_LE(labs(static_cast<long>(t.seconds) - static_cast<long>(time(nullptr))), 2);
  EXPECT_EQ(kxGetThreadID(), gettid());
  EXPECT_EQ(kxGetStructSize(16), static_cast<int>(sizeof(ThMutex)));
  EXPECT_EQ(kxCheckBuildTime(kxBuildDate(), kxBuildTime()), 0);
  EXPECT_EQ(kxCheckBuildTime(kxBuildDate(), "different"), E_INVAL);
}

// An answer that reached the wrong thread, or was worked out for another one, would fail the
// comparison with gettid() and lower the count. 8 threads with 50 rounds each make the 400
// expected.
TEST_F(DeviceSocket, EveryThreadHasItsOwnConnection) {
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; i++)
    threads.emplace_back([&good] {
      for (int k = 0; k < 50; k++)
        if (kxNoOp(0, 0) == 0 && kxGetThreadID() == gettid()) good++;
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(good.load(), 400);
}

TEST_F(DeviceSocket, OpsOutsideTheTableAnswerMinusOne) {
  DevArgBlock b{};
  for (unsigned op : {0u, 37u, 121u, 125u, 4000u}) EXPECT_EQ(cxiDevCallBlock(op, b), -1) << op;
}

TEST_F(DeviceSocket, BadAddressesAreEfaultAndTheKernelGoesOn) {
  // Not null, but in the lowest page, which Linux does not normally map, so an access through it
  // faults.
  auto* bad = reinterpret_cast<uint32_t*>(0x10);
  // Two ways of reporting are checked: kxRegisterNodeAddr answers -1 and leaves the code in errno,
  // while the calls after it return the code itself.
  errno = 0;
  EXPECT_EQ(kxRegisterNodeAddr(bad), -1);
  EXPECT_EQ(errno, E_FAULT);
  EXPECT_EQ(kxGetSimpleLock(5, bad), E_FAULT);
  EXPECT_EQ(kxGetTimeOfDay(reinterpret_cast<HiResTime*>(0x10)), E_FAULT);
  EXPECT_EQ(kxCheckBuildTime(reinterpret_cast<const char*>(0x10), kxBuildTime()), E_FAULT);
  EXPECT_EQ(kxGetKernelBoundary(bad), E_FAULT);
  EXPECT_EQ(kxAllocSharedMemory(reinterpret_cast<cxiMemoryMapping_t*>(0x10), 1, 1), E_FAULT);
  // The same thread's connection must still answer after the faults, and the process behind it
  // must still be up.
  EXPECT_EQ(kxNoOp(0, 0), 0);
  EXPECT_TRUE(kernel_->running());
}

// What a process that is not root gets, and what it gets once it is the
// registered daemon: judged on its credentials, never on its request.
TEST_F(DeviceSocket, CallerChecksRefuseOtherUsers) {
  pid_t child = 0;
  int fromChild[2];
  ASSERT_EQ(pipe(fromChild), 0);
  int toChild[2];
  ASSERT_EQ(pipe(toChild), 0);
  child = fork();
  if (child == 0) {
    close(fromChild[0]);
    close(toChild[1]);
    // The group goes first, because once the user id is dropped the process may no longer change
    // its group.
    if (setgid(NOBODY) != 0 || setuid(NOBODY) != 0) _exit(8);
    // A Unix socket's peer credentials are fixed when it connects. The connection inherited from
    // the parent would still carry the parent's, so the child opens its own after the change of
    // user.
    kxCloseORVO();
    if (kxOpenORVO() < 0) _exit(7);
    int out = fromChild[1];
    uint32_t w = 0;
    cxiMemoryMapping_t rec{nullptr, 64, -1, 0};
    errno = 0;
    put(out, kxRegisterVLEXDaemon(getpid()));
    put(out, kxRegisterVLEXSessionId(5));
    // Has to follow the session id call directly, before another kx call can change errno.
    put(out, errno);
    put(out, kxRegisterNodeAddr(&w));
    put(out, kxGetMapCount());
    put(out, kxAllocSharedMemory(&rec, 1, 1));
    put(out, kxAttachSharedMemory(&rec, 1));
    put(out, kxSetLockTables(1));
    put(out, kxGetKernelBoundary(&w));
    put(out, kxStartDMS(1, 10));
    put(out, kxStopDMS(1));
    put(out, kxFreeAllSharedMemory());
    put(out, kxNoOp(0, 0));
    put(out, kxGetStructSize(0));
    put(out, kxCheckBuildTime(kxBuildDate(), kxBuildTime()));
    put(out, cxiMapKernelRegion() == nullptr ? errno : 0);
    char c;
    // Splits the answers into two halves: the child blocks here until the parent has read the
    // first half and registered this pid. If the parent gives up and closes the pipe, the read
    // returns 0 and the child ends.
    if (read(toChild[0], &c, 1) != 1) _exit(6);  // the parent made us the daemon
    put(out, kxGetMapCount());
    put(out, kxSetLockTables(1));
    put(out, kxRegisterVLEXSessionId(5));  // the superuser's alone still
    _exit(0);
  }
  close(fromChild[1]);
  close(toChild[0]);
  // The pipe carries bare ints, so answers are matched by order alone. The -999 marks an answer
  // that never came.
  auto next = [&] {
    int v = -999;
    EXPECT_EQ(read(fromChild[0], &v, sizeof v), static_cast<ssize_t>(sizeof v));
    return v;
  };
  cxiMemoryMapping_t seg{nullptr, 64, -1, 0};
  ASSERT_EQ(kxAllocSharedMemory(&seg, 1, 1), 0);  // the free-all below must leave it
  // The rows must stay in the order of the child's put calls, one row for each call before its
  // read. "Free all" answers 0 even to a refused caller, which is why the attach below checks that
  // the segment survived.
  struct Expect {
    const char* what;
    int rc;
  } first[] = {{"register daemon", 1},  {"session id", -1},  {"its errno", E_PERM},
               {"node address", -1},    {"map count", -1},   {"alloc", 1},
               {"attach", 1},           {"lock tables", 1},  {"kernel boundary", 1},
               {"start dms", 1},        {"stop dms", 0},     {"free all", 0},
               {"no-op", 0},            {"struct size", 8},  {"build check", 0},
               {"kernel region", E_PERM}};
  for (const Expect& e : first) EXPECT_EQ(next(), e.rc) << e.what;
  cxiMemoryMapping_t still{nullptr, 0, -1, 0};
  EXPECT_EQ(kxAttachSharedMemory(&still, 1), 0);  // nobody's free-all freed nothing
  EXPECT_EQ(still.vaddr, seg.vaddr);

  // The child keeps the connection it already has, so its changed answers show that the daemon's
  // pid is looked at on each call and not once at connect.
  ASSERT_EQ(kxRegisterVLEXDaemon(child), 0);
  ASSERT_EQ(write(toChild[1], "g", 1), 1);
  EXPECT_EQ(next(), 0) << "map count as the daemon";
  EXPECT_EQ(next(), 0) << "lock tables as the daemon";
  EXPECT_EQ(next(), -1) << "session id stays the superuser's";
  close(fromChild[0]);
  close(toChild[1]);
  waitpid(child, nullptr, 0);
}

// The child registers as the daemon and blocks on its pipe until it is killed. The parent must
// hold the write end until then, as closing it would let the child exit by itself.
TEST_F(DeviceSocket, DaemonDeathRunsTheCleanupAndANewDaemonRegisters) {
  int in = -1;
  pid_t child = 0;
  std::vector<int> got = inChild(
      [](int out, int waitFd) {
        kxCloseORVO();
        kxOpenORVO();
        put(out, kxRegisterVLEXDaemon(getpid()));
        char c;
        if (read(waitFd, &c, 1) < 0) _exit(1);
      },
      &in, &child, false);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0], 0);
  EXPECT_EQ(kxRegisterVLEXDaemon(getpid()), E_BUSY);  // the old daemon lives
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(in);
  int rc = -1;
  // The registration may be freed a little after the death, so the call is repeated every 10 ms
  // for up to a minute. rc keeps the last answer for the check below.
  eventuallyEvery(
      std::chrono::milliseconds(10), [&] { return (rc = kxRegisterVLEXDaemon(getpid())) == 0; },
      std::chrono::milliseconds(60000));
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(kxNoOp(0, 0), 0);
}

TEST_F(DeviceSocket, SegmentIsSharedAtOneAddressWithASecondProgram) {
  uint32_t most = 0;
  ASSERT_EQ(kxCalcMaxSharedSegment(1u << 30, &most), 0);
  EXPECT_EQ(most, std::min<uint64_t>(1u << 30, kAddrMap.sharedWindow.size));
  cxiMemoryMapping_t seg{nullptr, 512, -1, 0};
  ASSERT_EQ(kxAllocSharedMemory(&seg, 1, 1), 0);
  ASSERT_EQ(seg.vindex, 0);
  auto* p = reinterpret_cast<unsigned char*>(seg.vaddr);
  p[0] = 0xAB;
  char want[128];
  // The address printed by the other program must equal this process's own, and ab is the byte
  // stored above, so both see the same memory at the same place.
  snprintf(want, sizeof want, "0 %p 512 0 ab\n0\n", static_cast<void*>(seg.vaddr));
  EXPECT_EQ(runProgram("attach"), want);
  EXPECT_EQ(p[1], 0x77);  // written by the other program

  char lookup[64], listed[128];
  // An address 4000 bytes into the segment must be answered with the segment's start and full
  // length: 512 KB is 512 * 1024 = 524288 bytes.
  snprintf(lookup, sizeof lookup, "lookup %p", static_cast<void*>(seg.vaddr + 4000));
  snprintf(listed, sizeof listed, "0 %p 524288 ro\n", static_cast<void*>(seg.vaddr));
  EXPECT_EQ(runProgram(lookup), listed);

  // The free clears the record it is given, so a copy is taken first to try a second free with the
  // old values.
  cxiMemoryMapping_t copy = seg;
  ASSERT_EQ(kxFreeSharedMemory(&seg, 1), 0);
  EXPECT_EQ(seg.kBytes, 0u);
  EXPECT_EQ(kxFreeSharedMemory(&copy, 1), 114);
  EXPECT_EQ(runProgram("attach"), "2\n");
  EXPECT_EQ(runProgram(lookup), "2 0x0 0 -\n");  // the list lost it
}

// Another process that attaches while the daemon allocates and frees its
// segment finds the whole record or none, and vlexkernel reads its table
// only under the table's lock.
TEST_F(DeviceSocket, AttachesBesideAllocationsAndFreesFindWholeRecords) {
  constexpr int Attaches = 300;
  int done[2];
  ASSERT_EQ(pipe(done), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    kxCloseORVO();
    if (kxOpenORVO() < 0) _exit(3);
    int bad = 0, found = 0;
    for (int i = 0; i < Attaches; i++) {
      cxiMemoryMapping_t rec{nullptr, 0, -1, 0};
      const int rc = kxAttachSharedMemory(&rec, 1);
      // 22: the region went between the look at the table and the mapping.
      if (rc != 0) {
        // With the segment coming and going, finding none is a proper outcome, so only other codes
        // count as bad.
        bad += rc != E_NOENT && rc != E_INVAL;
        continue;
      }
      found++;
      // A record caught half written would show here as a size or index other than the one the
      // parent allocates with.
      bad += rec.kBytes != 512 || rec.vindex != 0;
      kxDetachSharedMemory(&rec, 1);
    }
    // Written only after the last attach, because the first bytes in the pipe are what stops the
    // parent's loop.
    put(done[1], bad);
    put(done[1], found);
    _exit(0);
  }
  close(done[1]);
  int rounds = 0;
  // poll with a zero timeout returns 0 while the child is still busy, so segments are allocated
  // and freed for just that long. A child that dies early hangs up the pipe, which ends the loop
  // too, and the reads below then fail.
  for (pollfd p{done[0], POLLIN, 0}; poll(&p, 1, 0) == 0; rounds++) {
    cxiMemoryMapping_t seg{nullptr, 512, -1, 0};
    ASSERT_EQ(kxAllocSharedMemory(&seg, 1, 1), 0);
    ASSERT_EQ(kxFreeSharedMemory(&seg, 1), 0);
  }
  int bad = -1, found = -1;
  ASSERT_EQ(read(done[0], &bad, sizeof bad), static_cast<ssize_t>(sizeof bad));
  ASSERT_EQ(read(done[0], &found, sizeof found), static_cast<ssize_t>(sizeof found));
  close(done[0]);
  waitpid(pid, nullptr, 0);
  // How many attaches hit the segment depends on scheduling, so that number is reported but not
  // required.
  EXPECT_EQ(bad, 0) << found << " attaches found the segment, beside " << rounds << " allocations";
  EXPECT_TRUE(kernel_->running()) << kernel_->log();
}

TEST_F(DeviceSocket, RestartingDaemonFindsTheSegmentOfTheOneThatDied) {
  FILE* d = popen(clientCommand("daemon").c_str(), "r");
  ASSERT_NE(d, nullptr);
  char line[128] = "";
  // The line comes once the client is ready, so reading it also keeps the kill from coming too
  // early.
  ASSERT_NE(fgets(line, sizeof line, d), nullptr);
  void* addr = nullptr;
  int daemonPid = -1;
  ASSERT_EQ(sscanf(line, "ready %d %p", &daemonPid, &addr), 2);
  // The daemon is killed as a crash would end it.
  kill(daemonPid, SIGKILL);
  // Since the client took the shell's place, this reaps the killed daemon itself.
  pclose(d);

  cxiMemoryMapping_t rec{nullptr, 0, -1, 0};
  ASSERT_EQ(kxAttachSharedMemory(&rec, 1), 0);
  EXPECT_EQ(static_cast<void*>(rec.vaddr), addr);
  EXPECT_EQ(rec.kBytes, 256u);
  // This test never writes that byte, so it must come from the dead daemon. Without the cast, a
  // signed char would hold 0xC3 as -61 and never match.
  EXPECT_EQ(static_cast<unsigned char>(rec.vaddr[4095]), 0xC3);
  // Dead and reaped: its registration is gone the moment a new daemon asks.
  EXPECT_EQ(kxRegisterVLEXDaemon(getpid()), 0);
}

TEST_F(DeviceSocket, BothProcessesWriteWholeRecordsIntoOneTrace) {
  ASSERT_EQ(traceDevOpen(kernel_->traceFile()), E_OK);
  _STrace(0x30611101u, 2, TRACE_NO_STRING, 11u, 22u);
  ASSERT_EQ(ktrace("hello %d", 5), 0);
  // Called for the trace record that the mismatch leaves, not for its answer.
  kxCheckBuildTime(kxBuildDate(), "other");
  // Here argument 0 is the string, so "tail" is decoded as the record's text and 33 as its only
  // word; the first record has two words and no string.
  _STrace(0x30611102u, 1, 0, "tail", 33u);
  traceDevClose();
  std::vector<TraceRecord> recs;
  ASSERT_EQ(traceDecodeFile(kernel_->traceFile(), &recs), E_OK);
  bool mine = false, ktraced = false, checked = false, tail = false;
  for (const TraceRecord& r : recs) {
    if (r.id == 0x30611101u) mine = r.words == std::vector<uint32_t>{11, 22};
    if (r.text.find("hello 5") != std::string::npos) ktraced = true;
    // The text has to begin with this message, and 22 is the E_INVAL that a differing build time
    // gets.
    if (r.text.find("kxCheckBuildTime: kernel extension built on") == 0 &&
        r.text.find("rc 22") != std::string::npos)
      checked = true;
    if (r.id == 0x30611102u) tail = r.text == "tail" && r.words == std::vector<uint32_t>{33};
  }
  EXPECT_TRUE(mine);
  EXPECT_TRUE(ktraced);
  EXPECT_TRUE(checked);
  EXPECT_TRUE(tail);
}

TEST(VlexKernel, UnloadWaitsUntilTheSessionIsGone) {
  VlexKernelProcess k;
  setSysRoot(k.root());
  ASSERT_TRUE(k.start()) << k.log();
  ASSERT_GE(kxOpenORVO(), 0);
  ASSERT_EQ(kxRegisterVLEXSessionId(0x10001), 0);
  // With no time to wait, -1 says that the process has not ended.
  EXPECT_EQ(k.signalAndWait(SIGTERM, 0), -1);
  // The refusal follows the signal at its own pace, so the log is awaited before the process is
  // checked.
  EXPECT_TRUE(waitForLogText(k.root() + "/vlexkernel.log",
                             "unload refused (a daemon session is registered)", 60000))
      << k.log();
  EXPECT_TRUE(k.running());
  EXPECT_EQ(kxNoOp(0, 0), 0);
  // -1 takes the session away. The connection stays open until after the unload, which shows that
  // the session alone held it up.
  ASSERT_EQ(kxRegisterVLEXSessionId(-1), 0);
  EXPECT_EQ(k.signalAndWait(SIGINT, 60000), 0);
  kxCloseORVO();
  setSysRoot("");
}

// The start script's stop waits for the kernel side's unload within a
// limit: a kernel side that refuses it (here a session that the test holds)
// goes on serving, and the script says so and ends instead of waiting for
// ever.
// The names of the threads of process pid.
std::vector<std::string> threadNames(pid_t pid) {
  std::vector<std::string> names;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(tasks.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string name = readFile(tasks + "/" + e->d_name + "/comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(name);
  }
  closedir(d);
  return names;
}

// The flush thread runs from the start with the period set, and the unload
// stops it without waiting the period out (a day here); a period of 0
// starts none, and a setting that is no number of seconds up to a day
// refuses the start.
TEST(VlexKernel, TheFlushThreadRunsAsSetAndTheUnloadStopsItAtOnce) {
  // 86400 seconds is the longest period taken and 86401 the first one refused.
  const struct {
    const char* setting;
    bool starts;
    bool flushThread;
  } rows[] = {
      {"86400", true, true}, {"0", true, false},   {"86401", false, false},
      {"", false, false},    {"-1", false, false}, {"30s", false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string("ORVO_FLUSH_SECONDS \"") + row.setting + "\"");
    VlexKernelProcess k;
    k.env["ORVO_FLUSH_SECONDS"] = row.setting;
    if (!row.starts) {
      EXPECT_FALSE(k.start()) << k.log();
      EXPECT_NE(k.log().find("no number of seconds from 0 to 86400"), std::string::npos) << k.log();
      continue;
    }
    ASSERT_TRUE(k.start()) << k.log();
    const std::vector<std::string> names = threadNames(k.pid());
    EXPECT_EQ(std::count(names.begin(), names.end(), "vlexflush"), row.flushThread ? 1 : 0);
    // With the period at 86400 seconds, an exit within 60 can only mean that the flush thread's
    // wait was cut short.
    EXPECT_EQ(k.signalAndWait(SIGTERM, 60000), 0) << k.log();
    EXPECT_NE(k.log().find("vlexkernel: unloaded"), std::string::npos) << k.log();
  }
}

// Runs the real start script on a made-up build tree: the kernel side is a link to the real
// program, and the daemon is a small script. A session held by the test makes the kernel side
// refuse, and the script must then give up with status 1.
TEST(VlexStart, AKernelSideThatRefusesItsUnloadEndsTheStopAtItsLimit) {
  ScratchDir root("vlexstart", 0755);
  ScratchDir build("vlexstart-build", 0755);
  // mkdir makes one level at a time, so parents are listed before their children.
  for (const char* d : {"/dev", "/var", "/var/vlex", "/var/vlex/tmp"}) mkdir((root.path() + d).c_str(), 0755);
  mkdir((build / "platform").c_str(), 0755);
  mkdir((build / "platform/vlexkernel").c_str(), 0755);
  mkdir((build / "vlexd").c_str(), 0755);
  ASSERT_EQ(symlink(ORVO_BUILD_DIR "/platform/vlexkernel/vlexkernel", (build / "platform/vlexkernel/vlexkernel").c_str()), 0);
  // A daemon that is up until it is told to stop; its sleep goes with it.
  const std::string marker = root / "daemon.up";
  {
    FILE* f = fopen((build / "vlexd/vlexd").c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The trap is set before the marker is touched, so a stop sent after the marker appears is
    // handled. The sleep runs in the background because a shell runs a trap only after its
    // foreground command ends, while wait is interrupted at once.
    fprintf(f, "#!/bin/ksh\ntrap 'kill $! 2>/dev/null; exit 0' TERM\ntouch '%s'\nsleep 1000 &\nwait $!\n",
            marker.c_str());
    fclose(f);
    chmod((build / "vlexd/vlexd").c_str(), 0755);
  }
  const std::string out = root / "vlexstart.out";
  const pid_t script = fork();
  if (script == 0) {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    setenv("ORVO_ROOT", root.path().c_str(), 1);
    // The message looked for below, "after 3s", depends on this value.
    setenv("VLEXSTART_KERNEL_WAIT", "3", 1);
    unsetenv("ORVO_DEVICE");
    execl("/bin/ksh", "ksh", ORVO_SOURCE_DIR "/platform/scripts/vlexstart", build.path().c_str(), nullptr);
    _exit(127);
  }
  ASSERT_TRUE(eventually([&] { return access(marker.c_str(), F_OK) == 0; }, std::chrono::milliseconds(60000)))
      << readFile(out);
  setSysRoot(root.path());
  ASSERT_GE(kxOpenORVO(), 0);
  // This session is what makes the kernel side refuse its unload; it must be in place before the
  // script is told to stop.
  ASSERT_EQ(kxRegisterVLEXSessionId(0x10002), 0);
  // The kernel side's pid, from the connection's peer.
  ucred peer{};
  socklen_t len = sizeof peer;
  ASSERT_EQ(getsockopt(kxDeviceFd(), SOL_SOCKET, SO_PEERCRED, &peer, &len), 0);
  kill(script, SIGTERM);
  const int rc = exitCodeWithin(script, 60000);
  EXPECT_EQ(rc, 1) << readFile(out);
  EXPECT_NE(readFile(out).find("vlexstart: vlexkernel still serving after 3s"), std::string::npos)
      << readFile(out);
  // Signal 0 delivers nothing and only tells whether the process exists.
  EXPECT_EQ(kill(peer.pid, 0), 0) << "the kernel side serves on";
  EXPECT_EQ(kxNoOp(0, 0), 0);
  // -1 stands for a script that did not end in time; it is killed and reaped here so that it does
  // not outlive the test.
  if (rc == -1) {
    kill(script, SIGKILL);
    waitpid(script, nullptr, 0);
  }
  // Now it may go.
  kxRegisterVLEXSessionId(-1);
  kxCloseORVO();
  setSysRoot("");
  kill(peer.pid, SIGTERM);
  // The script started this process, not the test, so it cannot be reaped with waitpid; its end is
  // seen by polling, and it is killed if it is still there after a minute.
  if (!eventually([&] { return kill(peer.pid, 0) != 0; }, std::chrono::milliseconds(60000))) kill(peer.pid, SIGKILL);
}

}  // namespace
