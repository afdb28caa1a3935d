// The page pool of a running node: made at start-up where vlexkernel maps
// it too, its dump, the debug commands on it, its statistics reset, the
// change-pool command, a daemon that cannot pin it, and a restarted daemon
// that maps it at the same addresses once vlexkernel dropped the dead one's.

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cfgmgr/cmds/CmdRun.h"
#include "platform/cxi/cxiAddrRanges.h"
#include "tests/support/Eventually.h"
#include "vlexd/VlexdNode.h"

namespace {

constexpr int64_t MiB = 1 << 20;
// The sanitizers' run-times make mlock do nothing: what locking shows
// (locked memory, pages in the kernel side's files) is looked at only in
// the shipping build.
constexpr bool memoryLocks = kAddrMapIsProduction;

std::string vlexadm() { return std::string(ORVO_BUILD_DIR) + "/cfgmgr/vlexadm/vlexadm"; }

// The pool files vlexkernel holds, and the bytes they hold; each file once,
// as a descriptor just handed to a caller may still be open beside its own.
struct PoolFiles {
  int count = 0;
  int64_t allocated = 0;
};
PoolFiles poolFilesOf(pid_t pid) {
  PoolFiles f;
  std::set<ino_t> seen;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      char link[256] = {};
      const std::string path = dir + "/" + e->d_name;
      if (readlink(path.c_str(), link, sizeof link - 1) <= 0 || !strstr(link, "memfd:orvo-pagepool"))
        continue;
      struct stat st {};
      if (stat(path.c_str(), &st) != 0 || !seen.insert(st.st_ino).second) continue;
      f.count++;
      f.allocated += int64_t(st.st_blocks) * 512;
    }
    closedir(d);
  }
  return f;
}

// A field of /proc/PID/status in KiB ("VmLck").
int64_t statusKB(pid_t pid, const char* field) {
  const std::string text = readFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = text.find(std::string(field) + ":");
  return at == std::string::npos ? -1 : atoll(text.c_str() + at + strlen(field) + 1);
}

std::string hex(uint64_t a) {
  char b[32];
  snprintf(b, sizeof b, "0x%08lX", static_cast<unsigned long>(a));
  return b;
}

class PoolNode : public testing::Test {
 protected:
  void start() {
    ASSERT_TRUE(node.startKernel());
    node.startDaemon();
    ASSERT_TRUE(node.waitForLog("vlexd ready", ProcessStartMs)) << node.log();
  }
  ProgramRun adm(const std::string& line) {
    ProgramOptions o;
    o.ipcOf = node.daemon();
    return runProgram(vlexadm(), splitWords(line), node.root(), o);
  }
  ProgramRun chpool(const std::vector<std::string>& args) {
    ProgramOptions o;
    o.ipcOf = node.daemon();
    return runProgram(thinProgram("zvchpool"), args, node.root(), o);
  }
  // A counter of the dump's lines: the number after "name ".
  long counter(const std::string& dump, const std::string& name) {
    const size_t at = dump.find(name + " ");
    return at == std::string::npos ? -1 : atol(dump.c_str() + at + name.size() + 1);
  }
  VlexdNode node;
};

TEST_F(PoolNode, StartupMapsThePoolWhereVlexkernelMapsItAndTheDumpShowsIt) {
  ASSERT_NO_FATAL_FAILURE(start());
  ProgramRun r = adm("dump pgalloc");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string& d = r.out;
  EXPECT_NE(d.find("[statistics never reset]\n"), std::string::npos) << d;
  EXPECT_TRUE(std::regex_search(
      d, std::regex("Page Allocator Information:\n  PagePoolP 0x[0-9A-F]+, PAGE_SIZE 4096, "
                    "totalPages 16384, pinnedPages 16384\n")))
      << d;
  // The default 64 MiB in one region, slot 1 (slot 0 is the header's).
  EXPECT_NE(d.find("  mapping      vaddr     KB vindex\n"), std::string::npos);
  EXPECT_NE(d.find("        1 " + hex(kAddrMap.pagePool.base) + "  65536      1\n"), std::string::npos) << d;
  // The start-up's own buffers, never stolen, in one primary: the disk
  // descriptor buffer of error recovery, the file-system descriptors' I/O
  // buffer, the inode I/O buffer and the log wrap helpers' buffers.
  EXPECT_NE(d.find("  inactive[08] list: 63\n"), std::string::npos) << d;
  EXPECT_NE(d.find("  Total:       disk desc (1)         sg desc (1)           inode (1) \n"
                   "            log wrap buf (16) \n"),
            std::string::npos)
      << d;
  EXPECT_NE(d.find("  Total: compUsed 0 hashUsed 0 optHash 4 aboveOpt 0 largest 0\n"), std::string::npos);
  EXPECT_EQ(d.find("Descriptors by address"), std::string::npos) << "the short form";

  r = adm("dump pgalloc all");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  Descriptors by address:\n"), std::string::npos);
  EXPECT_NE(r.out.find("  compMap   hashMap (i.e. [index] key)\n"), std::string::npos);
  // Primaries numbered 26 apart, back to 1 after 209.
  for (const char* b : {" bnum   1 ", " bnum  27 ", " bnum 209 "})
    EXPECT_NE(r.out.find(b), std::string::npos) << b;

  // Both processes hold the same memory: the daemon locked, vlexkernel's
  // files every page of it.
  const PoolFiles f = poolFilesOf(node.kernel.pid());
  EXPECT_EQ(f.count, 1);
  if (memoryLocks) {
    EXPECT_GE(statusKB(node.daemon(), "VmLck"), 65536);
    EXPECT_EQ(f.allocated, 64 * MiB);
  }
}

TEST_F(PoolNode, TestBufmgrRunsItsSubcommandsAndCheckIsSilentAfterAFullPool) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string usage =
      "test bufmgr testio <nSimulatedIOs> <nBuffers> <bufSize> <IOdelayMS>\n"
      "test bufmgr check\ntest bufmgr historyReset\n";
  EXPECT_EQ(adm("test bufmgr ?").out, usage);
  EXPECT_EQ(adm("test bufmgr frobnicate").out, usage);
  EXPECT_EQ(adm("test bufmgr testio 1 2 4096").out,
            "test bufmgr testio <nSimulatedIOs> <nBuffers> <bufSize> <IOdelayMS>\n");
  const std::string before = adm("dump pgalloc").out;
  // More than the pool holds, of buffers that are never stolen: the last
  // ones cannot be had. The start-up's buffers hold one primary.
  ProgramRun r = adm("test bufmgr testio 50 66 1048576 0");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Could not allocate buffer 63\nCould not allocate buffer 64\nCould not allocate buffer 65\n");
  EXPECT_EQ(adm("test bufmgr check").out, "");
  // Larger than any piece of the pool.
  EXPECT_EQ(adm("test bufmgr testio 1 1 33554432 0").out, "Could not allocate buffer 0\n");
  EXPECT_EQ(adm("test bufmgr historyReset").out, "");
  // Every buffer went back: the pool is as it was.
  const std::string d = adm("dump pgalloc").out;
  EXPECT_EQ(counter(d, "nBytesNonStealable"), counter(before, "nBytesNonStealable")) << d;
  EXPECT_NE(d.find("  inactive[08] list: 63\n"), std::string::npos) << d;
  const auto totals = [](const std::string& dump) {
    const size_t q = dump.find("  noSteal queue:\n");
    return q == std::string::npos ? std::string() : dump.substr(q, dump.find('\n', dump.find("  Total: ", q)) - q);
  };
  EXPECT_EQ(totals(d), totals(before)) << d;
}

TEST_F(PoolNode, ResetstatsZeroesTheAllocationCounts) {
  ASSERT_NO_FATAL_FAILURE(start());
  const long started = counter(adm("dump pgalloc").out, "    buffer allocs");
  ASSERT_EQ(adm("test bufmgr testio 0 3 8192 0").status, 0);
  EXPECT_EQ(counter(adm("dump pgalloc").out, "    buffer allocs"), started + 3);
  ASSERT_EQ(adm("resetstats").status, 0);
  const std::string d = adm("dump pgalloc").out;
  EXPECT_EQ(counter(d, "    buffer allocs"), 0) << d;
  EXPECT_NE(d.find("[statistics last reset at "), std::string::npos);
}

TEST_F(PoolNode, ADeadDaemonsPoolGoesAndTheNextDaemonMapsItsAtTheSameAddresses) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(poolFilesOf(node.kernel.pid()).count, 1);
  node.killDaemon();
  EXPECT_TRUE(eventually([&] { return poolFilesOf(node.kernel.pid()).count == 0; }))
      << "vlexkernel let go of the dead daemon's pool";
  node.startDaemon();
  ASSERT_TRUE(node.waitForLog("vlexd ready", ProcessStartMs)) << node.log();
  const std::string d = adm("dump pgalloc").out;
  EXPECT_NE(d.find("        1 " + hex(kAddrMap.pagePool.base) + "  65536      1\n"), std::string::npos) << d;
  if (memoryLocks) {
    EXPECT_EQ(poolFilesOf(node.kernel.pid()).allocated, 64 * MiB);
  }
}

// The count of buffers of a type on the dump's no-steal queue: the number
// after the type's name in its "Total:" lines, 0 without one.
long noStealOf(const std::string& dump, const std::string& type) {
  const size_t q = dump.find("  noSteal queue:\n");
  if (q == std::string::npos) return 0;
  const size_t total = dump.find("  Total: ", q);
  if (total == std::string::npos) return 0;
  // The line and its continuations, which are indented further.
  size_t end = dump.find('\n', total);
  while (end != std::string::npos && dump.compare(end + 1, 3, "   ") == 0) end = dump.find('\n', end + 1);
  const std::string line = dump.substr(total, end == std::string::npos ? std::string::npos : end - total);
  const size_t at = line.find(type + " (");
  return at == std::string::npos ? 0 : atol(line.c_str() + at + type.size() + 2);
}

// fs1 opened and its log written on a daemon: the descriptors' and the log's
// buffers are buffers of the pool, never stolen, while they are in use, and
// the log's go back to it when the write is done. Every write from log
// group 0 on lasts a while, so that the dump finds the log open.
TEST_F(PoolNode, TheDescriptorsAndTheLogsBuffersComeFromThePoolAndGoBack) {
  ASSERT_TRUE(node.startKernel());
  std::vector<std::string> disks;
  std::string why;
  const VlexdNode::Fs1 made = node.layOutFs1(16 << 20, &disks, &why);
  if (made == VlexdNode::Fs1::NoDeviceFiles) GTEST_SKIP() << why;
  ASSERT_EQ(made, VlexdNode::Fs1::Made) << why;
  node.startDaemon({}, {{"ORVO_TEST_DISK_FAULT", "latency write 15872 1000000 1000"}});
  ASSERT_TRUE(node.waitForLog("vlexd ready", ProcessStartMs)) << node.log();
  const long idle = counter(adm("dump pgalloc").out, "nBytesNonStealable");

  ASSERT_NE(adm("test openfs fs1").out.find("openfs fs1: err 0\n"), std::string::npos) << node.log();
  std::string d = adm("dump pgalloc").out;
  EXPECT_EQ(noStealOf(d, "sg desc"), 1) << d;
  const long open = counter(d, "nBytesNonStealable");
  EXPECT_GE(open, idle) << d;

  ProgramRun write;
  std::atomic<bool> written{false};
  std::thread writer([&] {
    write = adm("test log write fs1 1 15872 2 15872 20");
    written = true;
  });
  // The log's open makes its data buffers before its descriptor's: a look
  // in between sees data buffers alone.
  EXPECT_TRUE(eventually([&] {
    d = adm("dump pgalloc").out;
    return (noStealOf(d, "log data") > 0 && noStealOf(d, "log desc") == 1) || written;
  })) << d;
  EXPECT_GT(noStealOf(d, "log data"), 0) << "the log's buffers while it is written\n" << d;
  EXPECT_EQ(noStealOf(d, "log desc"), 1) << d;
  EXPECT_GT(counter(d, "nBytesNonStealable"), open) << d;
  writer.join();
  EXPECT_NE(write.out.find("Log write test done\n"), std::string::npos) << write.out << node.log();

  d = adm("dump pgalloc").out;
  EXPECT_EQ(noStealOf(d, "log data"), 0) << d;
  EXPECT_EQ(noStealOf(d, "log desc"), 0) << d;
  EXPECT_EQ(counter(d, "nBytesNonStealable"), open) << d;
}

// The error log's lines reach a socket of the test: the daemon gets a /dev
// of its own whose "log" is that socket.
class SyslogCatcher {
 public:
  explicit SyslogCatcher(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    unlink(path.c_str());
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~SyslogCatcher() {
    close(fd_);
    unlink(path_.c_str());
  }
  bool bound() const { return bound_; }
  // In the daemon's child: /dev is a tmpfs of its own with the usual nodes
  // and the socket as /dev/log.
  bool privateDev() const {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0)
      return false;
    const struct {
      const char* name;
      int minor;
    } nodes[] = {{"/dev/null", 3}, {"/dev/zero", 5}, {"/dev/random", 8}, {"/dev/urandom", 9}};
    for (const auto& n : nodes)
      if (mknod(n.name, S_IFCHR | 0666, makedev(1, n.minor)) != 0) return false;
    const int f = open("/dev/log", O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
    if (f < 0) return false;
    close(f);
    return mount(path_.c_str(), "/dev/log", nullptr, MS_BIND, nullptr) == 0;
  }
  std::vector<std::string> lines() {
    std::vector<std::string> got;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.emplace_back(buf, size_t(n));
    return got;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST_F(PoolNode, APoolThatCannotBePinnedStopsTheDaemonWithoutRestart) {
  if (!memoryLocks) GTEST_SKIP() << "mlock does nothing under the sanitizers";
  ASSERT_TRUE(node.startKernel());
  SyslogCatcher syslog(node.root() + "/syslog.sock");
  ASSERT_TRUE(syslog.bound());
  VlexdNode::writeFile(node.gen("rerunvlexFile"), "", 0644);
  // Below the pool, and without the capability that lifts the limit.
  node.beforeExec = [&] {
    const rlimit lim{MiB, MiB};
    return syslog.privateDev() && prctl(PR_CAPBSET_DROP, CAP_IPC_LOCK, 0, 0, 0) == 0 &&
           setrlimit(RLIMIT_MEMLOCK, &lim) == 0;
  };
  node.startDaemon();
  EXPECT_EQ(node.waitDaemon(ProcessStartMs), 116) << node.log();
  EXPECT_NE(node.log().find("Cannot pin a page pool of size 67108864 bytes.\nReduce page pool memory "
                            "size with the qechconfig command.\n"),
            std::string::npos)
      << node.log();
  EXPECT_NE(node.log().find("The vlex daemon is shutting down abnormally.\n"), std::string::npos) << node.log();
  EXPECT_FALSE(VlexdNode::exists(node.gen("rerunvlexFile"))) << "no restart";
  int entries = 0;
  for (const std::string& l : syslog.lines())
    if (l.find("Error=VLEX_ENVIRON, ID=0xE699CB8A") != std::string::npos &&
        l.find("Reason Code 12,  Cannot pin a page pool of size 67108864 bytes.") != std::string::npos)
      entries++;
  EXPECT_EQ(entries, 1);
}

// A shared pool too small for the block descriptors the page pool asks
// for: the daemon says so, records it and stops without a restart.
TEST_F(PoolNode, ASharedPoolThatCannotHoldTheBlockDescriptorsStopsTheDaemonWithoutRestart) {
  ASSERT_TRUE(node.startKernel());
  SyslogCatcher syslog(node.root() + "/syslog.sock");
  ASSERT_TRUE(syslog.bound());
  VlexdNode::writeFile(node.gen("rerunvlexFile"), "", 0644);
  VlexdNode::writeFile(node.etc("vlex.cfg"), "clusterType single\nsharedMemLimit 6000000\n", 0644);
  node.beforeExec = [&] { return syslog.privateDev(); };
  node.startDaemon();
  EXPECT_EQ(node.waitDaemon(ProcessStartMs), 116) << node.log();
  EXPECT_NE(node.log().find("Insufficient system memory to run ORVO daemon.\nReduce page pool memory size "
                            "with the qechconfig command or add additional RAM to system.\n"),
            std::string::npos)
      << node.log();
  EXPECT_EQ(node.log().find("vlexd ready"), std::string::npos) << node.log();
  EXPECT_FALSE(VlexdNode::exists(node.gen("rerunvlexFile"))) << "no restart";
  int entries = 0;
  for (const std::string& l : syslog.lines())
    if (l.find("Error=VLEX_ENVIRON, ID=0xE699CB8A") != std::string::npos &&
        l.find("Reason Code 12") != std::string::npos && l.find("Insufficient system memory") != std::string::npos)
      entries++;
  EXPECT_EQ(entries, 1);
}

TEST_F(PoolNode, ZvchpoolShowsAndChangesThePoolInWholePrimaries) {
  ASSERT_NO_FATAL_FAILURE(start());
  ProgramRun r = chpool({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Current pool size 65536K = 64.00M\nmax block size: 1024K = 1.00M\n");

  r = chpool({"-s", "128M"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Pool size changed to 131072K = 128.00M\n");
  std::string d = adm("dump pgalloc").out;
  EXPECT_NE(d.find("totalPages 32768, pinnedPages 32768"), std::string::npos) << d;
  EXPECT_NE(d.find("        2 " + hex(kAddrMap.pagePool.base + 64 * MiB) + "  65536      2\n"),
            std::string::npos)
      << d;
  if (memoryLocks) {
    EXPECT_EQ(poolFilesOf(node.kernel.pid()).allocated, 128 * MiB);
    EXPECT_GE(statusKB(node.daemon(), "VmLck"), 131072);
  }
  ProgramOptions o;
  o.ipcOf = node.daemon();
  EXPECT_EQ(runProgram(thinProgram("zvctl"), {"showCfgValue", "pagepool"}, node.root(), o).out,
            "134217728\n");

  // Down to 32 MiB: whole primaries leave, and their pages leave both
  // processes.
  r = chpool({"-s", "32M"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Pool size changed to 32768K = 32.00M\n");
  d = adm("dump pgalloc").out;
  EXPECT_NE(d.find("totalPages 8192, pinnedPages 8192"), std::string::npos) << d;
  EXPECT_NE(d.find("  outside list: 96\n"), std::string::npos) << d;
  if (memoryLocks) {
    EXPECT_EQ(poolFilesOf(node.kernel.pid()).allocated, 32 * MiB);
    EXPECT_LT(statusKB(node.daemon(), "VmLck"), 65536);
  }

  // Not on a primary's bound: the pool keeps the primary the size lies in.
  r = chpool({"-s", "30000K"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Pool size changed to 30720K = 30.00M\n");
}

struct ChpoolCase {
  std::vector<std::string> args;
  int status;
  const char* err;
};

TEST_F(PoolNode, ZvchpoolRefusesWhatItCannotTake) {
  ASSERT_NO_FATAL_FAILURE(start());
  const char* usage = "Usage: zvchpool [-s new_pagepool] [-h[elp]]\n";
  const ChpoolCase cases[] = {
      {{"-s", "4194303"}, 34, "out of range"},
      {{"-s", "lots"}, 22, "Value 'lots' for option '-s' is incorrect.\n"},
      {{"-s"}, 22, usage},
      {{"-s", "8M", "-s", "8M"}, 22, usage},
      {{"-h"}, 22, usage},
      {{"-help"}, 22, usage},
      {{"big"}, 22, "Misplaced or incorrect parameter 'big'.\n"},
  };
  for (const ChpoolCase& c : cases) {
    ProgramRun r = chpool(c.args);
    const std::string what = c.args.empty() ? "" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_EQ(r.status, c.status) << what << "\n" << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << what << "\n" << r.err;
  }
  EXPECT_EQ(chpool({}).out, "Current pool size 65536K = 64.00M\nmax block size: 1024K = 1.00M\n")
      << "nothing changed";
  ProgramOptions o;
  o.ipcOf = node.daemon();
  ProgramRun r = runProgram(thinProgram("zvctl"), {"setCfgValue", "pagepool", "128M"}, node.root(), o);
  EXPECT_EQ(r.status, 22);
  EXPECT_EQ(r.out, "pagepool must be set using zvchpool command.\n");
}

// A shrink that finds no primary-size buffer for 1200 passes keeps the size
// it reached: every other primary is held by buffers never stolen, one of
// them by the start-up's.
TEST_F(PoolNode, AShrinkThatFindsNoMorePrimariesStopsAtTheSizeReached) {
  ASSERT_NO_FATAL_FAILURE(start());
  const long started = counter(adm("dump pgalloc").out, "nBytesNonStealable");
  // 60 of the 64 primaries held for minutes; the test ends the daemon first.
  ProgramOptions o;
  o.ipcOf = node.daemon();
  const std::string root = node.root();
  std::thread holder([o, root] {
    runProgram(vlexadm(), splitWords("test bufmgr testio 3000 60 1048576 100"), root, o);
  });
  EXPECT_TRUE(eventually([&] { return counter(adm("dump pgalloc").out, "nBytesNonStealable") == started + 60 * MiB; },
                         std::chrono::milliseconds(ProcessStartMs)));
  ProgramRun r = chpool({"-s", "4M"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Pool size changed to 62464K = 61.00M\n");
  EXPECT_NE(adm("dump pgalloc").out.find("totalPages 15616, pinnedPages 15616"), std::string::npos);
  node.killDaemon();
  holder.join();
}

}  // namespace
