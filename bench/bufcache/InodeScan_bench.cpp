// An inode scan of fs1's inode file in the daemon, with read-ahead, against
// the same blocks read one after another through LLOpenFile::readBlock,
// each as "vlexadm test iscan bench (scan|sync) fs1 N US" runs it: N
// blocks, US microseconds of busy work (a loop on the clock, no sleep)
// after each block as a scanner's work on its inodes, the daemon's own
// clock around the loop alone. The scan makes its requests as the kernel's
// handler does (getInstance, getNextBlock, releaseInstance) and gives each
// buffer back; fs1's inode file has 16 blocks, so the N blocks are scans
// of it one after another, each to its end. Counters: blocks read, and for
// the scan the blocks read ahead, and the requests that found their block
// read, waited for it, or read it themselves.
//
// Blocks of fs1's disk files come from the machine's cache in a fraction
// of the scanner's work, so that no read-ahead can save more than that
// fraction; the last two rows run on a second node whose disks take 1 ms
// more for every read (the disk layer's latency fault), as a disk that
// seeks does.

#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/RatioReporter.h"
#include "vlexd/VlexdNode.h"

namespace {

constexpr int Blocks = 20000;
VlexdNode* node = nullptr;
VlexdNode* slowNode = nullptr;

void run(benchmark::State& state, const char* mode, int us, VlexdNode* on = nullptr) {
  VlexdNode* const target = on != nullptr ? on : node;
  const std::string line = std::string("test iscan bench ") + mode + " fs1 " + std::to_string(Blocks) + " " +
                           std::to_string(us);
  const std::regex answer(
      "iscan bench \\w+: err 0 blocks (\\d+) fileBlocks \\d+ ns (\\d+) prefetched (\\d+) ready (\\d+) "
      "wait (\\d+) sync (\\d+)\n");
  double blocks = 0, prefetched = 0, ready = 0, wait = 0, sync = 0;
  for (auto _ : state) {
    const std::string out = target->vlexadm(line).out;
    std::smatch m;
    if (!std::regex_search(out, m, answer) || std::stoll(m[1].str()) != Blocks) {
      state.SkipWithError(("iscan bench: " + out).c_str());
      break;
    }
    blocks += std::stod(m[1].str());
    prefetched += std::stod(m[3].str());
    ready += std::stod(m[4].str());
    wait += std::stod(m[5].str());
    sync += std::stod(m[6].str());
    state.SetIterationTime(std::stod(m[2].str()) / 1e9);
  }
  state.counters["blocks"] = countPerIteration(blocks);
  state.counters["read ahead"] = countPerIteration(prefetched);
  state.counters["found read"] = countPerIteration(ready);
  state.counters["waited"] = countPerIteration(wait);
  state.counters["read itself"] = countPerIteration(sync);
}

void BM_ReadBlock(benchmark::State& state) { run(state, "sync", 0); }
void BM_Scan(benchmark::State& state) { run(state, "scan", 0); }
void BM_ReadBlockWork(benchmark::State& state) { run(state, "sync", 500); }
void BM_ScanWork(benchmark::State& state) { run(state, "scan", 500); }
void BM_ReadBlockWorkSlowDisk(benchmark::State& state) { run(state, "sync", 500, slowNode); }
void BM_ScanWorkSlowDisk(benchmark::State& state) { run(state, "scan", 500, slowNode); }
BENCHMARK(BM_ReadBlock)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Scan)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ReadBlockWork)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ScanWork)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ReadBlockWorkSlowDisk)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ScanWorkSlowDisk)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// A node with fs1 held open, its daemon started with env; false when not.
bool startNode(VlexdNode* n, const std::map<std::string, std::string>& env) {
  if (!n->startKernel()) {
    fprintf(stderr, "iscan_bench: vlexkernel did not start\n");
    return false;
  }
  std::vector<std::string> disks;
  std::string why;
  if (n->layOutFs1(16 << 20, &disks, &why) != VlexdNode::Fs1::Made) {
    fprintf(stderr, "iscan_bench: fs1 not laid out: %s\n", why.c_str());
    return false;
  }
  n->startDaemon({}, env);
  if (!n->waitForLog("vlexd ready\n", 60000)) {
    fprintf(stderr, "iscan_bench: vlexd did not start\n%s", n->log().c_str());
    return false;
  }
  // fs1 held open as a mount holds it.
  if (n->vlexadm("test iscan use fs1").out.find("err 0") == std::string::npos) {
    fprintf(stderr, "iscan_bench: fs1 not opened\n%s", n->log().c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  VlexdNode n, slow;
  node = &n;
  slowNode = &slow;
  if (!startNode(&n, {}) || !startNode(&slow, {{"ORVO_TEST_DISK_FAULT", "latency read 0 1000000000000 1"}}))
    return 1;
  RatioReporter reporter;
  runInterleaved(argc, argv, 3, &reporter);
  printRatio(reporter, "inode scan / readBlock, no work between", "BM_Scan/iterations:1/manual_time",
             "BM_ReadBlock/iterations:1/manual_time", "<= 1.1");
  printRatio(reporter, "inode scan / readBlock, 0.5 ms work a block", "BM_ScanWork/iterations:1/manual_time",
             "BM_ReadBlockWork/iterations:1/manual_time", "<= 0.5");
  printRatio(reporter, "... on disks of 1 ms a read", "BM_ScanWorkSlowDisk/iterations:1/manual_time",
             "BM_ReadBlockWorkSlowDisk/iterations:1/manual_time", "<= 0.5");
  return 0;
}
