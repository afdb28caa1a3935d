// A warm statfs of fs1's mount point (the module reads the file system's
// figures from the daemon's shared segment) against a FUSE request on the
// same session that the layer answers at once: the FLUSH of a close on a
// file held open, made by close(dup(fd)). Both cost the kernel's round trip
// to vlexkernel; the ratio is what the module's statfs adds to it. statfs
// of a local directory is reported beside both. The module's statistics
// point of statfs counts its calls, read before and after each run: one per
// iteration shows every statfs reached the module, none the flushes.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/RatioReporter.h"
#include "bench/mount/MountedNode.h"
#include "classes/basic/SysPaths.h"
#include "kernext/kxTraceCalls.h"
#include "tasking/linux/VfsStats.h"
#include "tasking/linux/kxCalls.h"

namespace {

constexpr int StatEntryBytes = 12;  // of the record kxVFSStatCtl copies out

std::string fs1Dir;
std::string localDir;
int heldFd = -1;  // a file of fs1's, open through the mount for the runs

// The module's count of statfs calls, or -1 when the record cannot be read.
long moduleStatfsCalls() {
  alignas(8) static uint8_t record[VfsStatRecordBytes];
  if (kxVFSStatCtl(VfsStatCopyBit, reinterpret_cast<uint64_t>(record), sizeof record) != 0) return -1;
  uint32_t calls;
  memcpy(&calls, record + kext::VFS_STAT_STATFS * StatEntryBytes, sizeof calls);
  return calls;
}

// Runs body once per iteration; the counters are the calls made and the
// module's statfs calls in the same time, per iteration.
template <typename F>
void counted(benchmark::State& state, F body) {
  const long before = moduleStatfsCalls();
  if (before < 0) {
    state.SkipWithError("the module's statistics cannot be read");
    return;
  }
  long calls = 0;
  for (auto _ : state) {
    if (!body()) {
      state.SkipWithError(strerror(errno));
      break;
    }
    calls++;
  }
  const long after = moduleStatfsCalls();
  state.counters["calls"] = countPerIteration(double(calls));
  state.counters["module_statfs"] = countPerIteration(double(after - before));
}

bool statfsOf(const std::string& dir) {
  struct statfs s {};
  return statfs(dir.c_str(), &s) == 0;
}

bool flushOnce() {
  const int fd = dup(heldFd);
  return fd >= 0 && close(fd) == 0;
}

void BM_LocalStatfs(benchmark::State& state) { counted(state, [] { return statfsOf(localDir); }); }
void BM_Fs1Statfs(benchmark::State& state) { counted(state, [] { return statfsOf(fs1Dir); }); }
void BM_Fs1Flush(benchmark::State& state) { counted(state, flushOnce); }
BENCHMARK(BM_LocalStatfs);
BENCHMARK(BM_Fs1Statfs);
BENCHMARK(BM_Fs1Flush);

// The mount's file held open, the module's statistics counting, and each
// call made once; "" or the reason it failed.
std::string prepare(VlexdNode& node) {
  localDir = node.root() + "/local";
  mkdir(localDir.c_str(), 0755);
  heldFd = open((fs1Dir + "/held").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  if (heldFd < 0) return std::string("open of a file on fs1: ") + strerror(errno);
  // The device calls of this process go to the node's kernel side.
  setSysRoot(node.root());
  if (kxOpenORVO() < 0) return std::string("the device: ") + strerror(errno);
  if (int rc = kxVFSStatCtl(kext::VFS_STAT_ENABLE | kext::VFS_STAT_RESET, 0, 0)) return "statistics not enabled: " + std::to_string(rc);
  const long before = moduleStatfsCalls();
  if (!statfsOf(fs1Dir) || !statfsOf(localDir) || !flushOnce()) return std::string("warm-up: ") + strerror(errno);
  if (moduleStatfsCalls() != before + 1) return "the module did not count fs1's statfs";
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  VlexdNode node;
  fs1Dir = startMountedFs1(node, 16 << 20, "statfs_bench");
  if (fs1Dir.empty()) return 1;
  if (const std::string why = prepare(node); !why.empty()) {
    fprintf(stderr, "statfs_bench: %s\n%s%s", why.c_str(), node.kernel.log().c_str(), node.log().c_str());
    if (heldFd >= 0) close(heldFd);
    unmountBenchFs1(node, fs1Dir);
    return 1;
  }

  RatioReporter reporter;
  std::string byType;
  const unsigned requests = runCountingRequests(node, argc, argv, &reporter, &byType);

  printf("\ntime ratios\n");
  printRatio(reporter, "fs1 statfs / fs1 flush (the same session)", "BM_Fs1Statfs", "BM_Fs1Flush", "at most 1.5");
  printRatio(reporter, "fs1 statfs / local statfs", "BM_Fs1Statfs", "BM_LocalStatfs", "none: reported");
  printf("mailbox requests during the runs: %u%s\n", requests, byType.c_str());
  fflush(stdout);
  close(heldFd);
  if (int rc = unmountBenchFs1(node, fs1Dir)) fprintf(stderr, "statfs_bench: unmount: %s\n", strerror(rc));
  return 0;
}
