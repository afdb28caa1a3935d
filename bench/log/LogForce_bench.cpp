// Forced appends of small records (append, then force up to the record)
// against raw O_DIRECT writes of the sector pattern that such forces make,
// one partly filled sector written in turn to two places, on the same disk
// file; by 1 and by 8 writers. The raw side is measured twice: each write
// alone, and each write followed by fdatasync. Ratios at the end, as time
// per forced append over time per raw write: with 8 writers the forces that
// wait on one buffer write share it.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/RatioReporter.h"
#include "log/LogWorld.h"

namespace {

// The tests' log world, set up once for the whole program.
class World : public logtest::LogWorld {
 public:
  void TestBody() override {}
  bool start() {
    SetUpTestSuite();
    SetUp();
    StripeGroup* sg = makeLogFS("fs1", 1);
    if (sg == nullptr) return false;
    // The largest log a replica inode addresses here.
    lf = openLog(sg, makeLog(sg, 110000, {0}));
    if (lf == nullptr) return false;
    path = diskFile(sg, 0);
    // Two sectors past the log's file, for the raw side.
    rawSector = cursor_[0] + 8;
    return rawSector + 2 < DiskSectors;
  }
  LogFile* lf = nullptr;
  std::string path;
  int64_t rawSector = 0;
};

World* world = nullptr;
int rawFd = -1;
const RepDiskAddr recordAddr = [] {
  RepDiskAddr r;
  r.append(DiskAddr96::make(1, 64));
  return r;
}();

void BM_LogForcedAppend(benchmark::State& state) {
  LogFile* lf = world->lf;
  for (auto _ : state) {
    int64_t lsn = 0;
    if (lf->append(12, singleRecord, 0, 0, &lsn, "r", &recordAddr) != E_OK) {
      state.SkipWithError("append");
      break;
    }
    ThMutexHolder h(&lf->mutex);
    if (lf->forceHaveLock(lsn) != E_OK) {
      state.SkipWithError("force");
      break;
    }
  }
}

void rawWrites(benchmark::State& state, bool sync) {
  char* buf = static_cast<char*>(aligned_alloc(4096, 4096));
  memset(buf, 0x5A, 4096);
  int64_t k = state.thread_index();
  for (auto _ : state) {
    const off_t off = off_t((world->rawSector + (k++ & 1)) * 512);
    if (pwrite(rawFd, buf, 512, off) != 512 || (sync && fdatasync(rawFd) != 0)) {
      state.SkipWithError("raw write");
      break;
    }
  }
  free(buf);
}
void BM_RawWrite(benchmark::State& state) { rawWrites(state, false); }
void BM_RawWriteSync(benchmark::State& state) { rawWrites(state, true); }

#define LOG_BENCH(fn) BENCHMARK(fn)->Threads(1)->Threads(8)->UseRealTime()->MinTime(0.5)
LOG_BENCH(BM_LogForcedAppend);
LOG_BENCH(BM_RawWrite);
LOG_BENCH(BM_RawWriteSync);

}  // namespace

int main(int argc, char** argv) {
  world = new World;
  if (!world->start() || (rawFd = open(world->path.c_str(), O_RDWR | O_DIRECT)) < 0) {
    fprintf(stderr, "log_bench: set-up failed\n");
    return 1;
  }
  // Repetitions in random order, so that a slow spell of the shared machine
  // does not fall on one side alone; the ratios take the medians.
  int n = argc;
  char** args = withRepetitions(&n, argv, 5);
  std::string mix = "--benchmark_enable_random_interleaving=true";
  std::vector<char*> all(args, args + n);
  all.push_back(mix.data());
  n = int(all.size());
  benchmark::Initialize(&n, all.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  printf("\n");
  for (int threads : {1, 8}) {
    const std::string suffix = "/min_time:0.500/real_time/threads:" + std::to_string(threads);
    const std::string who = std::to_string(threads) + (threads == 1 ? " writer" : " writers");
    const char* target = threads == 1 ? "at most 1.25, i.e. 80% of raw" : "at most 1.00";
    printRatio(reporter, (who + ": forced append / write").c_str(), "BM_LogForcedAppend" + suffix,
               "BM_RawWrite" + suffix, target);
    printRatio(reporter, (who + ": forced append / write+fdatasync").c_str(),
               "BM_LogForcedAppend" + suffix, "BM_RawWriteSync" + suffix, target);
  }
  fflush(stdout);
  // The world's threads are parked in the daemon's pools: the process ends
  // without tearing them down.
  _exit(0);
}
