// The device as a boundary between users, through the real socket of a real
// vlexkernel and processes of the test's own: whose memory a call touches,
// which calls a caller may make, addresses that lie in no region, state that
// a failed copy leaves alone, what one user can tie up, and calls that sleep
// on the daemon's objects.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/Eventually.h"
#include "classes/basic/HiResTime.h"
#include "tests/platform/cxi/ChildInts.h"
#include "tests/platform/cxi/RawDevice.h"
#include "tests/support/VlexKernelProcess.h"
#include "platform/cxi/cxiAddrRanges.h"
#include "platform/cxi/cxiDevServer.h"
#include "platform/cxi/cxiDevice.h"
#include "platform/cxi/cxiKernel.h"
#include "platform/trace/TraceDevice.h"
#include "tasking/linux/VfsStats.h"
#include "tasking/linux/kxCalls.h"
#include "tasking/segment/Shared.h"
#include "tasking/sync/ThCond.h"
#include "tasking/sync/ThMutex.h"

namespace {

constexpr uid_t NOBODY = 65534;

void becomeNobody() {
  if (setgid(NOBODY) != 0 || setuid(NOBODY) != 0) _exit(8);
}

// An address of the shared window that no region covers: reserved in every
// process, mapped in none.
uint64_t unmappedWindowAddr() { return kAddrMap.sharedWindow.end() - 16 * 4096; }

int threadsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return atoi(line.c_str() + 8);
  return -1;
}

class DeviceBoundary : public VlexKernelSuite {
 protected:
  void TearDown() override {
    kxThreadInitOrTerm(1);
    kxRegisterVLEXSeg(0);
    kxRegisterVLEXDaemon(-2);
    kxFreeAllSharedMemory();
  }
  // The test process as the daemon, with a registered segment; the room
  // behind its header.
  char* daemonWithSegment() {
    EXPECT_EQ(kxRegisterVLEXDaemon(getpid()), 0);
    seg_ = {nullptr, 64, -1, 0};
    char* room = registerTestSegment(&seg_);
    EXPECT_NE(room, nullptr);
    return room;
  }
  cxiMemoryMapping_t seg_{};
};

// ---- A caller's memory is only ever its own.

// A process that is not root connects, forks, and execs a setuid-root
// program; its child makes a call on the connection it kept. What the call
// writes lands in the child, which holds the connection, and never in the
// program its parent became.
TEST_F(DeviceBoundary, CopyOutLandsOnlyInTheProcessHoldingTheConnection) {
  const std::string probe = kernel_->root() + "/memprobe";
  {
    std::ifstream in(ORVO_BUILD_DIR "/tests/platform/cxi/memprobe", std::ios::binary);
    std::ofstream out(probe, std::ios::binary);
    out << in.rdbuf();
  }
  ASSERT_EQ(chown(probe.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(probe.c_str(), 04755), 0);
  // Free in every process of the test: the daemon's page-pool range.
  constexpr uint64_t Page = kAddrMap.pagePool.base + 0x100000;
  char pageArg[32];
  snprintf(pageArg, sizeof pageArg, "0x%llx", static_cast<unsigned long long>(Page));

  int toProbe[2], fromProbe[2], toChild[2], fromChild[2];
  ASSERT_EQ(pipe2(toProbe, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(fromProbe, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(toChild, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(fromChild, O_CLOEXEC), 0);
  const pid_t parent = fork();
  if (parent == 0) {
    becomeNobody();
    // Connected with close-on-exec, as the client library connects.
    auto* dev = new RawDevice(kernel_->device());
    void* p = mmap(reinterpret_cast<void*>(Page), 4096, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p != reinterpret_cast<void*>(Page) || dev->fd() < 0) _exit(7);
    memset(p, 0x11, 4096);
    if (fork() == 0) {
      char go;
      if (read(toChild[0], &go, 1) != 1) _exit(6);
      RawDevice::Result r = dev->call(KX_GET_TIME_OF_DAY, Page);
      put(fromChild[1], r.replied ? r.rc : -1000);
      put(fromChild[1], static_cast<int>(r.kinds.size()));
      put(fromChild[1], !r.kinds.empty() && r.kinds[0] == DEV_COPY_OUT);
      put(fromChild[1], !r.copyAddrs.empty() && r.copyAddrs[0] == Page);
      // The child's own page: a time's seconds word is never all 0x11 bytes
      // (its first byte alone is, once in 256 seconds).
      const unsigned char fill[8] = {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11};
      put(fromChild[1], memcmp(p, fill, sizeof fill) != 0);
      _exit(0);
    }
    dup2(toProbe[0], 0);
    dup2(fromProbe[1], 1);
    execl(probe.c_str(), "memprobe", pageArg, nullptr);
    _exit(127);
  }
  char line[64] = "";
  FILE* fromP = fdopen(fromProbe[0], "r");
  close(fromProbe[1]);
  ASSERT_NE(fgets(line, sizeof line, fromP), nullptr);
  EXPECT_STREQ(line, "ready 0\n") << "the program runs setuid root";
  ASSERT_EQ(write(toChild[1], "g", 1), 1);
  close(fromChild[1]);
  std::vector<int> got;
  for (int i = 0; i < 5; i++) got.push_back(take(fromChild[0]));
  EXPECT_EQ(got, (std::vector<int>{0, 2, 1, 1, 1}))
      << "result, frames, copy-out first, at the page, the child's page written";
  ASSERT_EQ(write(toProbe[1], "\n", 1), 1);
  ASSERT_NE(fgets(line, sizeof line, fromP), nullptr);
  EXPECT_STREQ(line, "intact\n");
  fclose(fromP);
  waitpid(parent, nullptr, 0);
  EXPECT_TRUE(kernel_->running());
}

// Who has its memory read and written directly, and who serves its copies
// itself: only a daemon that registered itself, as root, is reached directly.
TEST_F(DeviceBoundary, OnlyTheRootDaemonThatRegisteredItselfIsCopiedDirectly) {
  enum Registration { None, Itself, ByRoot, AnotherPid };
  struct Row {
    const char* who;
    bool root;
    Registration reg;
    bool direct;
  } rows[] = {
      {"root, not registered", true, None, false},
      {"root daemon registered by itself", true, Itself, true},
      {"root that registered another pid", true, AnotherPid, false},
      {"other user", false, None, false},
      {"other user registered by root as the daemon", false, ByRoot, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.who);
    int go[2], back[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(back), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      kxCloseORVO();
      if (!row.root) becomeNobody();
      RawDevice dev(kernel_->device());
      if (row.reg == Itself) put(back[1], dev.call(KX_REGISTER_DAEMON, getpid()).rc);
      if (row.reg == AnotherPid) put(back[1], dev.call(KX_REGISTER_DAEMON, getppid()).rc);
      if (row.reg == None) put(back[1], 0);
      if (take(go[0]) != 1) _exit(6);
      HiResTime t(0u, 0u);
      RawDevice::Result r = dev.call(KX_GET_TIME_OF_DAY, reinterpret_cast<uint64_t>(&t));
      put(back[1], r.replied ? r.rc : -1000);
      put(back[1], r.kinds.size() == 1 && r.kinds[0] == DEV_REPLY);
      put(back[1], t.seconds != 0);
      _exit(0);
    }
    if (row.reg == ByRoot) {
      ASSERT_EQ(kxRegisterVLEXDaemon(pid), 0);
      put(back[1], 0);
    }
    EXPECT_EQ(take(back[0]), 0) << "registration";
    put(go[1], 1);
    EXPECT_EQ(take(back[0]), 0) << "result";
    EXPECT_EQ(take(back[0]), row.direct ? 1 : 0) << "a reply and no copy frame";
    EXPECT_EQ(take(back[0]), 1) << "the time reached the caller";
    waitpid(pid, nullptr, 0);
    kxRegisterVLEXDaemon(-2);
    close(go[0]);
    close(go[1]);
    close(back[0]);
    close(back[1]);
  }
}

// A bad address is EFAULT on either side, and a caller that answers its
// copies wrongly loses its connection, never the kernel.
TEST_F(DeviceBoundary, BadAddressesAndBadAnswersAreTheCallersAlone) {
  std::vector<int> got = inChild([this](int out) {
    becomeNobody();
    kxOpenORVO();
    put(out, kxGetTimeOfDay(reinterpret_cast<HiResTime*>(0x10)));
    put(out, kxCheckBuildTime(reinterpret_cast<const char*>(0x10), kxBuildTime()));
    HiResTime t;
    RawDevice efault(kernel_->device());
    put(out, efault.call(KX_GET_TIME_OF_DAY, reinterpret_cast<uint64_t>(&t), nullptr,
                         RawDevice::Efault).rc);
    RawDevice garbage(kernel_->device());
    RawDevice::Result r = garbage.call(KX_GET_TIME_OF_DAY, reinterpret_cast<uint64_t>(&t), nullptr,
                                       RawDevice::Garbage);
    put(out, r.replied);
    put(out, garbage.call(KX_NO_OP, 0).replied);  // the connection is gone
    RawDevice hangup(kernel_->device());
    hangup.call(KX_CHECK_BUILD_TIME, 0, nullptr, RawDevice::Hangup);
    // An answer that nobody asked for ends that connection too.
    RawDevice stray(kernel_->device());
    DevCopyAnswer ans{DEV_COPY_ANSWER, 1, 0, 0};
    send(stray.fd(), &ans, sizeof ans, MSG_NOSIGNAL);
    put(out, stray.call(KX_NO_OP, 0).replied);
    put(out, kxNoOp(0, 0));
  });
  EXPECT_EQ(got, (std::vector<int>{E_FAULT, E_FAULT, E_FAULT, 0, 0, 0, 0}));
  EXPECT_EQ(kxNoOp(0, 0), 0);
  EXPECT_TRUE(kernel_->running());
}

// A call page is its caller's own to spoil: calls through it are served as
// on the socket, and whatever the caller writes there (states, lengths,
// doorbells) ends at most its own connection.
TEST_F(DeviceBoundary, ACallersPageSpoilsOnlyItsOwnConnection) {
  std::vector<int> got = inChild([this](int out) {
    becomeNobody();
    RawDevice dev(kernel_->device());
    DevCallPage* pg = dev.askPage();
    put(out, pg != nullptr);
    if (pg == nullptr) return;
    DevArgBlock b{};
    int rc = -1;
    put(out, dev.pageCall(KX_NO_OP, 0, &b, &rc) && rc == 0);
    for (int i = 0; i < 100; i++) dev.ring();
    pg->state.store(DEV_PAGE_REPLY);  // no request behind it
    dev.ring();
    put(out, dev.pageCall(KX_NO_OP, 0, &b, &rc) && rc == 0);
    pg->requestLen = 0xFFFFFFFFu;
    pg->state.store(DEV_PAGE_CALL);
    dev.ring();
    put(out, eventually([&] { return !dev.open(); }));
    RawDevice posting(kernel_->device());
    DevCallPage* pp = posting.askPage();
    if (pp == nullptr) return;
    pp->postLen = 0xFFFFFFFFu;
    pp->postState.store(DEV_PAGE_CALL);
    posting.ring();
    put(out, eventually([&] { return !posting.open(); }));
    RawDevice other(kernel_->device());
    put(out, other.call(KX_NO_OP, 0, &b).replied);
  });
  EXPECT_EQ(got, (std::vector<int>{1, 1, 1, 1, 1, 1}))
      << "page, call, call after stray wakes, spoilt length ends it, so does a spoilt post, others served";
  EXPECT_TRUE(kernel_->running());
}

// Every memory file the device hands out keeps its size for good: a caller
// that could shrink one would cut vlexkernel's own mapping of it, and
// vlexkernel would die at its next touch.
TEST_F(DeviceBoundary, MemoryFilesHandedOutCannotBeResized) {
  constexpr int Sealed = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
  std::vector<int> got = inChild([this](int out) {
    becomeNobody();
    RawDevice dev(kernel_->device());
    int fd = -1;
    DevCallPage* pg = dev.askPage(&fd);
    put(out, pg != nullptr);
    if (pg == nullptr) return;
    put(out, (fcntl(fd, F_GET_SEALS) & Sealed) == Sealed);
    // Each attempt is followed by a wake of the serving thread, which then
    // reads the page.
    for (off_t len : {off_t{0}, off_t{DEV_PAGE_BYTES / 2}, off_t{2 * DEV_PAGE_BYTES}}) {
      errno = 0;
      put(out, ftruncate(fd, len) == -1 && errno == EPERM);
      dev.ring();
    }
    put(out, fallocate(fd, 0, 0, 2 * DEV_PAGE_BYTES) == -1);
    put(out, fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE) == -1);
    DevArgBlock b{};
    int rc = -1;
    put(out, dev.pageCall(KX_NO_OP, 0, &b, &rc) && rc == 0);
    close(fd);
  });
  EXPECT_EQ(got, (std::vector<int>{1, 1, 1, 1, 1, 1, 1, 1}))
      << "page, sealed, no truncation to 0, to half, no growth, no allocation, no new seal, served";
  ASSERT_TRUE(kernel_->running()) << kernel_->log();

  // The daemon's regions and the kernel's region, as the daemon maps them.
  ASSERT_NE(daemonWithSegment(), nullptr);
  ASSERT_NE(cxiMapKernelRegion(), nullptr);
  struct Row {
    const char* what;
    uint64_t addr, len;
  } rows[] = {
      {"a region", reinterpret_cast<uint64_t>(seg_.vaddr), seg_.kBytes * 1024ull},
      {"the kernel's region", kAddrMap.kernelRegion.base, kAddrMap.kernelRegion.size},
  };
  for (const Row& r : rows) {
    char path[96];
    snprintf(path, sizeof path, "/proc/self/map_files/%llx-%llx", static_cast<unsigned long long>(r.addr),
             static_cast<unsigned long long>(r.addr + r.len));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << r.what << ": " << strerror(errno);
    EXPECT_EQ(fcntl(fd, F_GET_SEALS) & Sealed, Sealed) << r.what;
    close(fd);
  }
  EXPECT_TRUE(kernel_->running());
}

// What a call will read of its caller's memory, and the answer it writes
// back, travel in its request and its reply: the one reply is the only frame
// of such a call. What the request does not bring is still copied through
// frames, and pieces that are no list of pieces are refused.
TEST_F(DeviceBoundary, CopiesKnownBeforeTheCallTravelInItsRequestAndReply) {
  std::vector<int> got = inChild([this](int out) {
    becomeNobody();
    RawDevice dev(kernel_->device());
    const char* date = kxBuildDate();
    const char* time = kxBuildTime();
    const DevArgBlock build{{reinterpret_cast<uint64_t>(date), reinterpret_cast<uint64_t>(time), 0, 0, 0}};
    RawDevice::Pieces strings;
    strings.in(date, static_cast<uint32_t>(strlen(date) + 1)).in(time, static_cast<uint32_t>(strlen(time) + 1));
    RawDevice::Result r = dev.call(KX_CHECK_BUILD_TIME, 0, &build, RawDevice::Serve, 0, &strings);
    put(out, r.rc);
    put(out, static_cast<int>(r.kinds.size()));
    r = dev.call(KX_CHECK_BUILD_TIME, 0, &build);
    put(out, r.rc);
    put(out, r.kinds.size() > 1 && r.kinds[0] == DEV_COPY_IN);

    alignas(8) static unsigned char record[VfsStatRecordBytes];
    const DevArgBlock read{{VfsStatCopyBit, reinterpret_cast<uint64_t>(record), sizeof record, 0, 0}};
    RawDevice::Pieces answer;
    answer.out(record, sizeof record);
    r = dev.call(KX_VFS_STAT_CTL, 0, &read, RawDevice::Serve, 0, &answer);
    DevDataPiece p{};
    if (r.replyData.size() >= sizeof p) memcpy(&p, r.replyData.data(), sizeof p);
    put(out, r.rc);
    put(out, static_cast<int>(r.kinds.size()));
    put(out, r.replyData.size() == sizeof p + ((sizeof record + 7) & ~size_t{7}) && p.addr == reinterpret_cast<uint64_t>(record) &&
                 p.len == sizeof record && p.kind == DEV_PIECE_OUT);
    RawDevice::Pieces tooSmall;
    tooSmall.out(record, 4);
    r = dev.call(KX_VFS_STAT_CTL, 0, &read, RawDevice::Serve, 0, &tooSmall);
    put(out, r.rc);
    put(out, r.kinds.size() == 2 && r.kinds[0] == DEV_COPY_OUT && r.replyData.empty());

    RawDevice::Pieces junk;
    junk.bytes = {1, 2, 3, 4, 5};
    r = dev.call(KX_CHECK_BUILD_TIME, 0, &build, RawDevice::Serve, 0, &junk);
    put(out, r.rc);
    put(out, r.errnoWord);
    put(out, dev.call(KX_NO_OP, 0, &build).replied);
  });
  EXPECT_EQ(got, (std::vector<int>{0, 1, 0, 1, 0, 1, 1, 0, 1, -1, E_INVAL, 1}))
      << "strings in the request; without them, copy frames; the answer in the reply; "
         "an answer larger than its piece, a copy frame; pieces that are no list";
  EXPECT_TRUE(kernel_->running());
}

// Calls that map or touch memory for the daemon are the daemon's and root's.
TEST_F(DeviceBoundary, MemoryCallsOfTheDaemonAreRefusedToOtherUsers) {
  std::vector<int> got = inChild([](int out) {
    becomeNobody();
    kxOpenORVO();
    uint32_t word = 0;
    errno = 0;
    put(out, kxMapPrivate(reinterpret_cast<void*>(kAddrMap.pagePool.base), 1 << 20, 3, &word));
    put(out, errno);
    put(out, kxAllocEventWords(8, &word));
    put(out, kxPinKernelIOBuffer(&word, sizeof word, &word));
    put(out, kxDefineShSeg(&word, reinterpret_cast<uint64_t>(&word)));
  });
  EXPECT_EQ(got, (std::vector<int>{-1, E_PERM, E_PERM, E_PERM, E_PERM}));
}

// ---- No call crashes the kernel.

struct SyncObjects {
  ThMutex m{MutexNameTest};
  ThCond c{&m, CondvarNameTest};
  ThMutex wild{MutexNameTest};
  ThCond wildCond{&m, CondvarNameTest};
  ThCond lost{&m, CondvarNameTest};
};

TEST_F(DeviceBoundary, SyncCallsOnAddressesOutsideEveryRegionAreEfault) {
  char* room = daemonWithSegment();
  ASSERT_NE(room, nullptr);
  ASSERT_EQ(kxThreadInitOrTerm(0), 0);
  auto* o = new (room) SyncObjects();
  // Words the module would follow, made to point nowhere.
  o->wild.lockWord = 0x101;  // held, with a sleeper to wake
  o->wild.mutexEventWordP = reinterpret_cast<void*>(unmappedWindowAddr());
  o->wildCond.condvarEventWordP = reinterpret_cast<void*>(0x7f0000001000ull);
  o->lost.mutex = reinterpret_cast<ThMutex*>(unmappedWindowAddr());
  void* const outside = reinterpret_cast<void*>(unmappedWindowAddr());
  void* const kernelRegion = reinterpret_cast<void*>(kAddrMap.kernelRegion.base + 4096);
  void* const misaligned = room + 4096 + 2;
  void* const pastTheEnd = seg_.vaddr + seg_.kBytes * 1024 - 4;
  struct Row {
    const char* what;
    std::function<int()> call;
  } rows[] = {
      {"wait, reserved but unmapped", [&] { return kxWaitCondvar(outside); }},
      {"signal, reserved but unmapped", [&] { return kxSignalOrBroadcastCondvar(outside, 1, 0); }},
      {"acquire, reserved but unmapped", [&] { return kxAcquireMutex(outside, 0x100); }},
      {"release, reserved but unmapped", [&] { return kxReleaseMutex(outside); }},
      {"acquire in the kernel's region", [&] { return kxAcquireMutex(kernelRegion, 0x100); }},
      {"release, misaligned", [&] { return kxReleaseMutex(misaligned); }},
      {"release across the region's end", [&] { return kxReleaseMutex(pastTheEnd); }},
      {"release with a wild event word", [&] { return kxReleaseMutex(&o->wild); }},
      {"acquire with a wild event word", [&] { return kxAcquireMutex(&o->wild, 0x100); }},
      {"signal with a wild event word", [&] { return kxSignalOrBroadcastCondvar(&o->wildCond, 0, 0); }},
      {"wait with a wild event word", [&] { return kxWaitCondvar(&o->wildCond); }},
      {"wait on a mutex nowhere", [&] { return kxWaitCondvar(&o->lost); }},
      {"signal on a mutex nowhere", [&] { return kxSignalOrBroadcastCondvar(&o->lost, 1, 0); }},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.call(), E_FAULT) << r.what;
    ASSERT_TRUE(kernel_->running()) << r.what;
  }
  EXPECT_EQ(kxNoOp(0, 0), 0);
}

// A definition whose answer cannot be copied back, or whose base is not
// aligned for the segment, defines nothing; a refused
// registration leaves none in force, and a header that names its mailbox
// state nowhere is not followed.
TEST_F(DeviceBoundary, SegmentStateChangesOnlyAfterItsCopiesAndChecksSucceed) {
  ASSERT_EQ(kxRegisterVLEXDaemon(getpid()), 0);
  cxiMemoryMapping_t seg{nullptr, 64, -1, 0};
  ASSERT_EQ(kxAllocSharedMemory(&seg, 1, 1), 0);
  auto* s = reinterpret_cast<Shared*>(seg.vaddr);
  s->magic = SharedMagic;
  s->version = SharedVersion;

  uint32_t recorded = 0;
  ASSERT_EQ(kxDefineShSeg(seg.vaddr, reinterpret_cast<uint64_t>(&recorded)), 0);
  EXPECT_EQ(kxDefineShSeg(reinterpret_cast<void*>(unmappedWindowAddr()), 0x10), E_FAULT);
  // A base the segment's record cannot start at, inside the region.
  EXPECT_EQ(kxDefineShSeg(static_cast<char*>(seg.vaddr) + 1, reinterpret_cast<uint64_t>(&recorded)), E_INVAL);
  EXPECT_EQ(kxRegisterVLEXSeg(1), 0) << "the definition that was answered holds";
  ASSERT_EQ(kxRegisterVLEXSeg(0), 0);

  ASSERT_EQ(kxDefineShSeg(reinterpret_cast<void*>(unmappedWindowAddr()),
                          reinterpret_cast<uint64_t>(&recorded)), 0);
  errno = 0;
  EXPECT_EQ(kxRegisterVLEXSeg(1), -1);
  EXPECT_EQ(errno, E_NOMEM);
  EXPECT_EQ(kxInitKernelMailboxes(), E_DAEMON_DEATH) << "a refused registration is none";

  ASSERT_EQ(kxDefineShSeg(seg.vaddr, reinterpret_cast<uint64_t>(&recorded)), 0);
  s->version = SharedVersion + 1;
  errno = 0;
  EXPECT_EQ(kxRegisterVLEXSeg(1), -1);
  EXPECT_EQ(errno, E_INVAL);
  EXPECT_EQ(kxInitKernelMailboxes(), E_DAEMON_DEATH);

  s->version = SharedVersion;
  s->mailboxStateP = reinterpret_cast<void*>(unmappedWindowAddr());
  ASSERT_EQ(kxRegisterVLEXSeg(1), 0);
  EXPECT_EQ(kxInitKernelMailboxes(), E_DAEMON_DEATH);
  EXPECT_EQ(kxTerminateMailboxes(), E_OK);
  EXPECT_TRUE(kernel_->running());
  EXPECT_EQ(kxNoOp(0, 0), 0);
}

// ---- No caller exhausts the kernel.

TEST_F(DeviceBoundary, OneUsersConnectionsAreBoundedAndRootIsStillServed) {
  constexpr int Opened = 2000;
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    becomeNobody();
    std::vector<RawDevice*> conns;
    for (int i = 0; i < Opened; i++) conns.push_back(new RawDevice(kernel_->device()));
    // The kernel closes what it does not serve.
    int closed = 0;
    for (int tries = 0; tries < 3000 && closed < Opened - DEV_CONNS_PER_UID; tries++) {
      closed = 0;
      for (RawDevice* d : conns) {
        pollfd p{d->fd(), POLLRDHUP, 0};
        closed += d->fd() < 0 || (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLRDHUP)));
      }
      if (closed < Opened - DEV_CONNS_PER_UID) usleep(10000);
    }
    put(ready[1], closed);
    int served = 0;
    for (RawDevice* d : conns) served += d->call(KX_NO_OP, 0).replied;
    put(ready[1], served);
    take(done[0]);
    _exit(0);
  }
  EXPECT_EQ(take(ready[0]), Opened - DEV_CONNS_PER_UID);
  EXPECT_EQ(take(ready[0]), DEV_CONNS_PER_UID);
  // Root is served on a connection of its own, with the others still open.
  EXPECT_EQ(noOpOnANewConnection(), 0);
  EXPECT_LT(threadsOf(kernel_->pid()), Opened / 2);
  put(done[1], 1);
  waitpid(pid, nullptr, 0);
  EXPECT_TRUE(kernel_->running());
}

// The event words come from the module's own region: no count a caller
// passes allocates for it.
TEST_F(DeviceBoundary, EventWordsAreBoundedByTheirRegion) {
  void* first = nullptr;
  void* again = nullptr;
  EXPECT_EQ(kxAllocEventWords(1 << 24, &first), E_NOMEM);
  EXPECT_EQ(kxAllocEventWords(INT_MAX, &first), E_NOMEM);
  EXPECT_EQ(kxAllocEventWords(-1, &first), E_INVAL);
  EXPECT_EQ(kxAllocEventWords(520, &first), 0);
  EXPECT_EQ(kxAllocEventWords(8, &again), 0);
  EXPECT_EQ(again, first);
  EXPECT_EQ(kxFreeMailboxStorage(), 0);
}

// What the serving threads of users other than root did with their pages.
DevPageCounts pageCountsOfOtherUsers() {
  return DevPageCounts{static_cast<uint32_t>(kxNoOp(2, 0)), static_cast<uint32_t>(kxNoOp(2, 1)),
                       static_cast<uint32_t>(kxNoOp(2, 2))};
}

// The serving threads of an unprivileged caller posting round its many pages
// sleep until it rings: each looks at its page a couple of times per pass
// and passes once per request or doorbell, where one that watched its page
// would look thousands of times, holding a processor that the caller never
// waits on (what that costs: bench/kernel_link/PostedCalls_bench). The
// counts run from when every page is there until every post was taken.
TEST_F(DeviceBoundary, OneCallersPostsWakeItsServingThreadsThatDoNotWatchThePages) {
  constexpr int Conns = DEV_CONNS_PER_UID / 2 - 8;
  constexpr uint32_t Posts = 20000;
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    kxCloseORVO();
    becomeNobody();
    std::vector<std::unique_ptr<RawDevice>> pages;
    for (int i = 0; i < Conns; i++) {
      pages.push_back(std::make_unique<RawDevice>(kernel_->device()));
      if (pages.back()->askPage() == nullptr) _exit(7);
    }
    const DevArgBlock b{};
    put(ready[1], 1);
    take(go[0]);
    for (uint32_t i = 0; i < Posts; i++)
      while (!pages[i % Conns]->post(KX_NO_OP, b)) sched_yield();
    for (auto& d : pages)
      while (!d->postTaken()) sched_yield();
    put(ready[1], Posts);
    take(go[0]);
    _exit(0);
  }
  ASSERT_EQ(take(ready[0]), 1) << "every page";
  const DevPageCounts before = pageCountsOfOtherUsers();
  put(go[1], 1);
  EXPECT_EQ(take(ready[0]), static_cast<int>(Posts));
  const DevPageCounts after = pageCountsOfOtherUsers();
  put(go[1], 1);
  waitpid(pid, nullptr, 0);
  // The counts come as 31 bits.
  auto since = [](uint32_t now, uint32_t was) { return (now - was) & INT32_MAX; };
  const uint32_t taken = since(after.taken, before.taken);
  const uint32_t wakeups = since(after.wakeups, before.wakeups);
  const uint32_t looks = since(after.looks, before.looks);
  EXPECT_EQ(taken, Posts);
  // A doorbell at most per post; a stray signal may wake a thread too.
  EXPECT_LE(wakeups, Posts + Conns);
  // Two looks a pass, and a pass of each thread may have begun before the
  // counts did or end in the sleep after the last post.
  EXPECT_LE(looks, 2 * (taken + wakeups) + 4 * Conns)
      << "looks at the pages for " << taken << " posts and " << wakeups << " wake-ups";
  EXPECT_TRUE(kernel_->running());
}

// ---- Calls that sleep on the daemon's objects.

// A sleeper holds the daemon's segment for as long as it sleeps: the free of
// the daemon's memory waits for it, and without the segment the calls
// answer 307.
TEST_F(DeviceBoundary, SleepingCallsHoldTheDaemonsSegment) {
  char* room = daemonWithSegment();
  ASSERT_NE(room, nullptr);
  ASSERT_EQ(kxThreadInitOrTerm(0), 0);
  auto* o = new (room) SyncObjects();
  ASSERT_TRUE(synchViaDevice(&o->c));
  std::atomic<int> woke{-1};
  std::thread sleeper([&] { woke = kxWaitCondvar(&o->c); });
  ASSERT_TRUE(eventually([&] { return kxGetMapCount() == 1; }));
  // What the next daemon's start does: free everything, under the sleeper.
  std::thread freer([] { kxFreeAllSharedMemory(); });
  // The wake reaches the condition in the memory the sleeper holds.
  EXPECT_EQ(kxSignalOrBroadcastCondvar(&o->c, 1, 110), 0);
  sleeper.join();
  freer.join();
  EXPECT_EQ(woke.load(), 110);
  EXPECT_EQ(kxGetMapCount(), 0);
  EXPECT_TRUE(kernel_->running());

  // With no segment to hold, the calls are refused.
  ASSERT_EQ(kxRegisterVLEXSeg(0), 0);
  EXPECT_EQ(kxAcquireMutex(room, 0x100), E_DAEMON_DEATH);
  EXPECT_EQ(kxReleaseMutex(room), E_DAEMON_DEATH);
  EXPECT_EQ(kxSignalOrBroadcastCondvar(room, 1, 0), E_DAEMON_DEATH);
  EXPECT_EQ(kxWaitCondvar(room), E_DAEMON_DEATH);
  EXPECT_EQ(kxNoOp(0, 0), 0);
}

TEST_F(DeviceBoundary, OfDaemonsRegisteringAtOnceExactlyOneWins) {
  constexpr int Contenders = 8;
  constexpr int Rounds = 40;
  for (int round = 0; round < Rounds; round++) {
    int go[2], back[2], stay[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(back), 0);
    ASSERT_EQ(pipe(stay), 0);
    std::vector<pid_t> pids;
    for (int i = 0; i < Contenders; i++) {
      const pid_t pid = fork();
      if (pid == 0) {
        close(go[1]);
        close(stay[1]);
        kxCloseORVO();
        kxOpenORVO();
        kxNoOp(0, 0);  // connected before the start
        char c;
        if (read(go[0], &c, 1) != 0) _exit(6);
        put(back[1], kxRegisterVLEXDaemon(getpid()));
        // Alive until every contender has answered: a winner's end would
        // let the next one in.
        if (read(stay[0], &c, 1) != 0) _exit(6);
        _exit(0);
      }
      pids.push_back(pid);
    }
    close(go[0]);
    close(go[1]);  // all start at once
    close(back[1]);
    close(stay[0]);
    int wins = 0, busy = 0;
    for (int i = 0; i < Contenders; i++) {
      const int rc = take(back[0]);
      wins += rc == 0;
      busy += rc == E_BUSY;
    }
    close(back[0]);
    close(stay[1]);
    for (pid_t p : pids) waitpid(p, nullptr, 0);
    ASSERT_EQ(wins, 1) << "round " << round;
    EXPECT_EQ(busy, Contenders - 1);
    ASSERT_EQ(kxRegisterVLEXDaemon(-2), 0);
  }
}

// ---- What a caller other than root can hold up, or change.

// A caller that leaves a copy frame unanswered fails its own call and loses
// its connection, which is logged; every other caller is served meanwhile.
TEST_F(DeviceBoundary, ACopyAnswerThatDoesNotComeEndsTheCallAndTheConnection) {
  std::vector<int> got = inChild([this](int out) {
    becomeNobody();
    RawDevice dev(kernel_->device());
    const DevArgBlock b{{0x1000, 0x2000, 0, 0, 0}};
    RawDevice::Result r = dev.call(KX_CHECK_BUILD_TIME, 0, &b, RawDevice::Silent);
    put(out, r.kinds.size() == 1 && r.kinds[0] == DEV_COPY_IN);
    RawDevice other(kernel_->device());
    put(out, other.call(KX_NO_OP, 0, &b).replied);
    put(out, eventually([&] { return !dev.open(); }, std::chrono::milliseconds(30000)));
  });
  EXPECT_EQ(got, (std::vector<int>{1, 1, 1})) << "the copy frame; others served; its connection dropped";
  EXPECT_TRUE(eventually([&] { return kernel_->log().find("left a copy unanswered") != std::string::npos; }))
      << kernel_->log();
  EXPECT_TRUE(kernel_->running());
}

// Who calls is known before anything of the caller's is read: a refused
// caller's block, which did not come with its request, is never asked for.
TEST_F(DeviceBoundary, CallersAreCheckedBeforeTheirBlocksAreCopied) {
  std::vector<int> got = inChild([this](int out) {
    becomeNobody();
    RawDevice dev(kernel_->device());
    DevArgBlock b{};
    for (unsigned op : {6u, 4u, 16u, 36u, 44u, 83u, 110u}) {
      RawDevice::Result r = dev.call(op, reinterpret_cast<uint64_t>(&b));
      put(out, r.replied && r.rc == E_PERM && r.kinds.size() == 1 ? 0 : static_cast<int>(op));
    }
    RawDevice::Result r = dev.call(KX_GET_COND_WAITERS, reinterpret_cast<uint64_t>(&b));
    put(out, r.replied && r.rc == -1 && r.errnoWord == E_PERM && r.kinds.size() == 1 ? 0 : 5);
  });
  EXPECT_EQ(got, (std::vector<int>(8, 0))) << "ops refused after a copy frame";
}

// The daemon's shared segment is held by no call that waits on its caller:
// the buffer of a pin is probed before the hold is taken, and its handle
// goes back after the hold is given up, so that a root caller that never
// answers holds up no daemon's end.
TEST_F(DeviceBoundary, PinnedBufferCopiesRunWithoutTheSegmentHeld) {
  ASSERT_NE(daemonWithSegment(), nullptr);
  struct Row {
    const char* what;
    RawDevice::Answer how;
    uint32_t standsAt;
  } rows[] = {
      {"the probe of the buffer", RawDevice::Silent, DEV_COPY_IN},
      {"the handle's way back", RawDevice::InOnly, DEV_COPY_OUT},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    int stands[2], done[2];
    ASSERT_EQ(pipe(stands), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      kxCloseORVO();
      RawDevice dev(kernel_->device());
      alignas(64) static char buf[4096];
      uint32_t handle = 0;
      const DevArgBlock b{{reinterpret_cast<uint64_t>(buf), sizeof buf, reinterpret_cast<uint64_t>(&handle), 0, 0}};
      RawDevice::Result r = dev.call(KX_PIN_KERNEL_IO_BUFFER, 0, &b, row.how);
      put(stands[1], !r.kinds.empty() && r.kinds.back() == row.standsAt);
      take(done[0]);
      _exit(0);
    }
    EXPECT_EQ(take(stands[0]), 1) << "the call stands at its copy";
    EXPECT_EQ(kxGetMapCount(), 0);
    put(done[1], 1);
    waitpid(pid, nullptr, 0);
    for (int fd : {stands[0], stands[1], done[0], done[1]}) close(fd);
  }
  EXPECT_TRUE(kernel_->running());
}

// Whether root's call was answered while another caller stood at a copy
// frame that it leaves unanswered, before the kernel cut that copy off:
// stand makes the other caller's call (as nobody, or as root), and returns
// once it stands at its copy. Tried a few rounds: on a loaded machine one
// call may take a copy's whole deadline.
bool answeredWhileACopyStands(bool asNobody, const std::string& device,
                              const std::function<bool(RawDevice&)>& stand, const std::function<int()>& call,
                              int want) {
  constexpr int Rounds = 5;
  for (int round = 0; round < Rounds; round++) {
    int back[2], go[2];
    if (pipe(back) != 0 || pipe(go) != 0) return false;
    const pid_t pid = fork();
    if (pid == 0) {
      kxCloseORVO();
      if (asNobody) becomeNobody();
      RawDevice dev(device);
      put(back[1], stand(dev));
      take(go[0]);
      put(back[1], dev.open());
      _exit(0);
    }
    const bool stood = take(back[0]) == 1;
    const int rc = stood ? call() : -1;
    put(go[1], 1);
    const int open = take(back[0]);
    waitpid(pid, nullptr, 0);
    for (int fd : {back[0], back[1], go[0], go[1]}) close(fd);
    EXPECT_TRUE(stood) << "round " << round;
    EXPECT_EQ(rc, want) << "round " << round;
    if (!stood || rc != want) return false;
    if (open == 1) return true;
  }
  return false;
}

// No lock of the kernel is held while a call waits for its caller's copy
// answer: root's reading of the VFS statistics, and a recorded allocation,
// are answered while callers leave those calls' copies unanswered.
TEST_F(DeviceBoundary, NoLockIsHeldAcrossACopyToACaller) {
  alignas(8) static unsigned char record[VfsStatRecordBytes];
  EXPECT_TRUE(answeredWhileACopyStands(
      true, kernel_->device(),
      [](RawDevice& dev) {
        // The statistics copied out through a frame: no piece for them.
        const DevArgBlock b{{VfsStatCopyBit, reinterpret_cast<uint64_t>(record), sizeof record, 0, 0}};
        RawDevice::Result r = dev.call(KX_VFS_STAT_CTL, 0, &b, RawDevice::Silent);
        return r.kinds.size() == 1 && r.kinds[0] == DEV_COPY_OUT;
      },
      [this] {
        const std::string cmd = "ORVO_ROOT='" + kernel_->root() + "' " ORVO_BUILD_DIR "/cfgmgr/vlexadm/vlexadm vfsstats show";
        FILE* p = popen(cmd.c_str(), "r");
        char line[128] = "";
        const bool shown = p && fgets(line, sizeof line, p) && strstr(line, "vfs statistics currently") == line;
        if (p) pclose(p);
        return shown ? 0 : -1;
      },
      0))
      << "root's vlexadm vfsstats show while nobody stands at the statistics' copy";

  ASSERT_NE(daemonWithSegment(), nullptr);
  EXPECT_TRUE(answeredWhileACopyStands(
      false, kernel_->device(),
      [](RawDevice& dev) {
        static cxiMemoryMapping_t rec{nullptr, 64, -1, 0};
        const DevArgBlock b{{reinterpret_cast<uint64_t>(&rec), 0, 1, 0, 0}};
        RawDevice::Result r = dev.call(KX_ALLOC_SHARED_MEMORY, 0, &b, RawDevice::InOnly);
        return !r.kinds.empty() && r.kinds.back() == DEV_COPY_OUT;
      },
      [] {
        cxiMemoryMapping_t rec{nullptr, 64, -1, 0};
        const int rc = kxAllocSharedMemory(&rec, 0, 1);
        if (rc == 0) kxFreeSharedMemory(&rec, 0);
        return rc;
      },
      0))
      << "a recorded allocation while another root caller stands at the copy of its own";
  EXPECT_TRUE(kernel_->running());
}

// A region handed out without a record, whose answer its caller does not
// take, is freed again, unless a free-all came meanwhile: that freed it,
// and a region of the same size handed out since then lies at its address.
TEST_F(DeviceBoundary, AnUnansweredUnrecordedRegionNeverFreesTheRegionAfterAFreeAll) {
  int stands[2], go[2], back[2];
  ASSERT_EQ(pipe(stands), 0);
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(back), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    kxCloseORVO();
    RawDevice dev(kernel_->device());
    static cxiMemoryMapping_t rec{nullptr, 64, -1, 0};
    const DevArgBlock b{{reinterpret_cast<uint64_t>(&rec), 1, 0, 0, 0}};
    RawDevice::Result r = dev.call(KX_ALLOC_SHARED_MEMORY, 0, &b, RawDevice::InOnly);
    cxiMemoryMapping_t given{};
    const bool stood = !r.kinds.empty() && r.kinds.back() == DEV_COPY_OUT && dev.standingData();
    if (stood) memcpy(&given, dev.standingData(), sizeof given);
    put(stands[1], stood);
    put(stands[1], int(reinterpret_cast<uint64_t>(given.vaddr) >> 12));
    take(go[0]);
    r = dev.resume(r, RawDevice::Efault);
    put(back[1], r.replied ? r.rc : -1000);
    _exit(0);
  }
  ASSERT_EQ(take(stands[0]), 1) << "the allocation stands at its answer";
  const int givenPage = take(stands[0]);
  kxFreeAllSharedMemory();
  cxiMemoryMapping_t mine{nullptr, 64, -1, 0};
  ASSERT_EQ(kxAllocSharedMemory(&mine, 1, 0), 0);
  EXPECT_EQ(int(reinterpret_cast<uint64_t>(mine.vaddr) >> 12), givenPage)
      << "the same address, else nothing is shown";
  put(go[1], 1);
  EXPECT_EQ(take(back[0]), E_FAULT);
  waitpid(pid, nullptr, 0);
  for (int fd : {stands[0], stands[1], go[0], go[1], back[0], back[1]}) close(fd);
  EXPECT_EQ(kxAttachSharedMemory(&mine, 1), 0) << "the free-all's successor keeps its region";
  EXPECT_EQ(kxFreeSharedMemory(&mine, 1), 0);
  EXPECT_TRUE(kernel_->running());
}

// Calls that change the module's state are the daemon's and root's: the
// call counts, the VFS statistics, the trace word and the trace itself.
// Reading the statistics stays open to everybody.
TEST_F(DeviceBoundary, StateChangingCallsAreRefusedToOtherUsers) {
  ASSERT_GE(kxGetStructSize(16), 0);
  const int counted = kxNoOp(0, KX_GET_STRUCT_SIZE);
  ASSERT_GT(counted, 0);
  alignas(8) static unsigned char record[VfsStatRecordBytes];
  std::vector<int> got = inChild([](int out) {
    becomeNobody();
    kxOpenORVO();
    put(out, kxNoOp(1, 0));
    for (int cmd : {1, 2, 4, 5, 12, 16, 0}) put(out, kxVFSStatCtl(cmd, reinterpret_cast<uint64_t>(record), sizeof record));
    put(out, kxVFSStatCtl(VfsStatCopyBit, reinterpret_cast<uint64_t>(record), sizeof record));
    put(out, kxTrace(1));
    errno = 0;
    fflush(stdout);
    put(out, ktrace("%s", "a line from another user"));
    put(out, errno);
    // The check itself is anybody's; the trace line of it is not.
    put(out, kxCheckBuildTime(kxBuildDate(), "a time from another user"));
  });
  EXPECT_EQ(got, (std::vector<int>{E_PERM, E_PERM, E_PERM, E_PERM, E_PERM, E_PERM, E_PERM, E_PERM, 0,
                                   E_PERM, -1, E_PERM, E_INVAL}));
  std::vector<TraceRecord> recs;
  ASSERT_EQ(traceDecodeFile(kernel_->traceFile(), &recs), E_OK);
  for (const TraceRecord& r : recs) EXPECT_EQ(r.text.find("from another user"), std::string::npos) << r.text;
  EXPECT_GE(kxNoOp(0, KX_GET_STRUCT_SIZE), counted) << "the counts were not zeroed";
  const uint32_t enabledAt = 768;
  uint32_t enabled = 1;
  ASSERT_EQ(kxVFSStatCtl(VfsStatCopyBit, reinterpret_cast<uint64_t>(record), sizeof record), 0);
  memcpy(&enabled, record + enabledAt, sizeof enabled);
  EXPECT_EQ(enabled, 0u) << "the statistics were not switched on";
  EXPECT_EQ(kxNoOp(1, 0), 0);
  EXPECT_EQ(kxVFSStatCtl(4, 0, 0), 0);
}

// The words of a call are 64 bits wide here; one meant as a 32-bit count,
// size or index whose value no 32-bit word holds is refused, not cut.
TEST_F(DeviceBoundary, NumbersThatNoWordHoldsAreRefused) {
  ASSERT_NE(daemonWithSegment(), nullptr);
  constexpr uint64_t Big = 1ull << 40;
  void* first = nullptr;
  uint32_t handle = 0;
  alignas(64) static char buf[4096];
  struct Row {
    const char* what;
    unsigned op;
    bool direct;
    DevArgBlock b;
    int rc;
  } rows[] = {
      {"event words, 2^40 of them", KX_ALLOC_EVENT_WORDS, false, {{Big, reinterpret_cast<uint64_t>(&first)}}, E_INVAL},
      {"a pin of 2^32 + 8 bytes", KX_PIN_KERNEL_IO_BUFFER, false,
       {{reinterpret_cast<uint64_t>(buf), (1ull << 32) + 8, reinterpret_cast<uint64_t>(&handle)}}, E_INVAL},
      {"a dead-man timer of 2^33 ms", KX_DMS, false, {{3, 1ull << 33}}, E_INVAL},
      {"a trace level of 2^40", KX_SET_TRACE_LEVEL, false, {{1, Big}}, -1},
      {"pages available, 2^40", KX_SET_NPAGES_AVAILABLE, true, {{Big}}, E_INVAL},
      {"a daemon pid of 2^32 + 1", KX_REGISTER_DAEMON, true, {{(1ull << 32) + 1}}, E_INVAL},
      {"a negative count, sign-extended", KX_ALLOC_EVENT_WORDS, false,
       {{static_cast<uint64_t>(-1), reinterpret_cast<uint64_t>(&first)}}, E_INVAL},
  };
  for (const Row& r : rows) {
    errno = 0;
    const int rc = r.direct ? cxiDevCall(r.op, r.b.w[0]) : cxiDevCallBlock(r.op, r.b);
    EXPECT_EQ(rc, r.rc) << r.what;
    if (r.rc == -1) {
      EXPECT_EQ(errno, E_INVAL) << r.what;
    }
  }
  EXPECT_TRUE(kernel_->running());
}

// An unload waits for the calls in progress, but never for a caller other
// than root: callers that leave their copies unanswered, one after another
// on many connections, neither keep it waiting nor make it refuse.
TEST(DeviceUnload, UnprivilegedCallersThatNeverAnswerDoNotHoldItUp) {
  VlexKernelProcess kernel;
  ASSERT_TRUE(kernel.start()) << kernel.log();
  constexpr int Callers = 16;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    becomeNobody();
    std::vector<std::thread> callers;
    for (int i = 0; i < Callers; i++)
      callers.emplace_back([&kernel, &ready, i] {
        // Each call stops at its first copy frame; the next one follows at
        // once on a new connection, until the device is gone.
        for (int n = 0;; n++) {
          RawDevice dev(kernel.device());
          if (dev.fd() < 0) return;
          const DevArgBlock b{{0x1000, 0x2000, 0, 0, 0}};
          RawDevice::Result r = i % 2 ? dev.call(KX_CHECK_BUILD_TIME, 0, &b, RawDevice::Silent)
                                      : dev.call(KX_NO_OP, 0x1000, nullptr, RawDevice::Silent);
          if (n == 0) put(ready[1], !r.kinds.empty() && r.kinds[0] == DEV_COPY_IN);
          while (dev.open()) usleep(1000);
        }
      });
    for (std::thread& t : callers) t.join();
    _exit(0);
  }
  close(ready[1]);
  for (int i = 0; i < Callers; i++) ASSERT_EQ(take(ready[0]), 1) << "caller " << i << " stands at a copy";
  EXPECT_EQ(kernel.signalAndWait(SIGTERM, 60000), 0) << kernel.log();
  EXPECT_NE(kernel.log().find("vlexkernel: unloaded"), std::string::npos) << kernel.log();
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Kernel holders are named by their thread ids, whatever pid_max allows.
TEST_F(DeviceBoundary, KernelHolderMarksNameThreadIdsAbove32767) {
  struct Row {
    uint64_t mark;
    uint32_t tid;
  } rows[] = {
      {(40000u << 2) | LOCK_KERNEL, 40000},
      {(CXI_MAX_THREAD_ID << 2) | LOCK_KERNEL, CXI_MAX_THREAD_ID},
      {(5u << 2) | LOCK_KERNEL, 5},
      {uint64_t(CXI_MAX_THREAD_ID + 1) << 2, 0},
  };
  for (const Row& r : rows) {
    uint32_t tid = 12345;
    EXPECT_EQ(kxStackAddrToThreadID(reinterpret_cast<void*>(r.mark), &tid), 0);
    EXPECT_EQ(tid, r.tid) << r.mark;
  }
}

}  // namespace
