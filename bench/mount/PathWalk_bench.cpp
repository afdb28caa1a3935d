// Warm stats of a path below fs1's mount point (each name looked up by the
// module in the directory's cached blocks under the node's tokens, the
// attributes from the cached inode) against stats of the same tree on the
// local file system beside it; and the stat of a name the kernel has not
// looked up before, in the same cached directory, against the warm one.
// fs1's root is the deepest directory the console makes, so the path is
// one name below the mount point on both sides. The daemon's count of the
// module's requests, by mailbox type, is read before and after the runs:
// the walks are the module's alone when it does not move.

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/RatioReporter.h"
#include "classes/basic/SysPaths.h"
#include "bench/mount/MountedNode.h"

namespace {

// Names of first lookups: one per iteration, a fresh set per repetition.
constexpr int FirstLookupsPerRun = 96;
constexpr int FreshNames = 8 * FirstLookupsPerRun;
constexpr int NamesPerCommand = 20;

std::string fs1Path;    // the warm name below fs1's mount point
std::string localPath;  // the same name in the local tree
std::string fs1Dir;     // fs1's mount point
int nextFresh = 0;

std::string freshName(int i) { return "n" + std::to_string(i); }

void statLoop(benchmark::State& state, const std::string& path) {
  long stats = 0;
  struct stat st {};
  for (auto _ : state) {
    if (stat(path.c_str(), &st) != 0) {
      state.SkipWithError(strerror(errno));
      break;
    }
    stats++;
  }
  state.counters["stats"] = countPerIteration(double(stats));
}

void BM_LocalWarmStat(benchmark::State& state) { statLoop(state, localPath); }
BENCHMARK(BM_LocalWarmStat);

void BM_Fs1WarmStat(benchmark::State& state) { statLoop(state, fs1Path); }
BENCHMARK(BM_Fs1WarmStat);

// Each iteration a name of the root no walk has asked for yet.
void BM_Fs1FirstLookup(benchmark::State& state) {
  long stats = 0;
  struct stat st {};
  for (auto _ : state) {
    if (nextFresh >= FreshNames) {
      state.SkipWithError("no fresh name is left: fewer repetitions");
      break;
    }
    if (stat((fs1Dir + "/" + freshName(nextFresh++)).c_str(), &st) != 0) {
      state.SkipWithError(strerror(errno));
      break;
    }
    stats++;
  }
  state.counters["stats"] = countPerIteration(double(stats));
}
BENCHMARK(BM_Fs1FirstLookup)->Iterations(FirstLookupsPerRun);

// fs1's root and the local tree alike: the warm file and the fresh files,
// fs1's made as the kernel's create requests make them; false with the
// reason in *why.
bool makeTrees(VlexdNode& node, const std::string& local, std::string* why) {
  mkdir(local.c_str(), 0755);
  std::vector<std::string> names = {"warm-file"};
  for (int i = 0; i < FreshNames; i++) names.push_back(freshName(i));
  for (size_t i = 0; i < names.size(); i += NamesPerCommand) {
    std::string line = "test qvsopen fs1 3 log 0 maps";
    std::string last;
    for (size_t k = i; k < names.size() && k < i + NamesPerCommand; k++) {
      line += " create " + names[k] + " 42";
      last = "create " + names[k] + ": err 0 ";
      const std::string path = local + "/" + names[k];
      FILE* f = fopen(path.c_str(), "w");
      if (f == nullptr) {
        *why = "cannot make " + path;
        return false;
      }
      fclose(f);
    }
    const ProgramRun r = node.vlexadm(line);
    if (r.status != 0 || r.out.find(last) == std::string::npos) {
      *why = r.out + r.err;
      return false;
    }
  }
  return true;
}

// Every block of the directory read once: a listing.
long listOnce(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::vector<char> buf(32768);
  long entries = 0;
  for (;;) {
    const long n = syscall(SYS_getdents64, fd, buf.data(), buf.size());
    if (n <= 0) break;
    for (long at = 0; at < n; entries++)
      at += reinterpret_cast<const struct dirent64*>(buf.data() + at)->d_reclen;
  }
  close(fd);
  return entries;
}

}  // namespace

int main(int argc, char** argv) {
  VlexdNode node;
  std::string why;
  fs1Dir = startMountedFs1(node, 16 << 20, "pathwalk_bench");
  if (fs1Dir.empty()) return 1;
  const std::string local = node.root() + "/local";
  if (!makeTrees(node, local, &why)) {
    fprintf(stderr, "pathwalk_bench: the trees were not made: %s\n%s", why.c_str(), node.log().c_str());
    unmountBenchFs1(node, fs1Dir);
    return 1;
  }
  fs1Path = fs1Dir + "/warm-file";
  localPath = local + "/warm-file";
  // The directories' blocks read, and the warm name looked up once.
  struct stat st {};
  const long listed = listOnce(fs1Dir);
  const long listedLocal = listOnce(local);
  if (listed != FreshNames + 3 || listedLocal != listed) {
    fprintf(stderr, "pathwalk_bench: the trees do not list alike (fs1 %ld entries, local %ld)\n", listed,
            listedLocal);
    unmountBenchFs1(node, fs1Dir);
    return 1;
  }
  if (stat(fs1Path.c_str(), &st) != 0 || stat(localPath.c_str(), &st) != 0) {
    fprintf(stderr, "pathwalk_bench: the warm file: %s\n%s%s", strerror(errno), node.kernel.log().c_str(), node.log().c_str());
    unmountBenchFs1(node, fs1Dir);
    return 1;
  }

  RatioReporter reporter;
  std::string byType;
  const unsigned requests = runCountingRequests(node, argc, argv, &reporter, &byType);

  printf("\ntime ratios (a rate of at least r is a time ratio of at most 1/r)\n");
  printRatio(reporter, "fs1 warm stat / local warm stat", "BM_Fs1WarmStat", "BM_LocalWarmStat",
             "at most 10: 0.1x the local rate");
  printRatio(reporter, "fs1 first lookup / fs1 warm stat",
             "BM_Fs1FirstLookup/iterations:" + std::to_string(FirstLookupsPerRun), "BM_Fs1WarmStat", "at most 2");
  printf("mailbox requests during the runs: %u%s (target 0)\n", requests, byType.c_str());
  fflush(stdout);
  if (int rc = unmountBenchFs1(node, fs1Dir)) fprintf(stderr, "pathwalk_bench: unmount: %s\n", strerror(rc));
  return 0;
}
