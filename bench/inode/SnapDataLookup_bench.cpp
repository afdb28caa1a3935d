// A data block of a snapshot file whose pointer is DITTO, its address
// taken from the next newer version (getSnapDataBlockDiskAddr, one
// snapshot deep: the newest snapshot's version against the live file),
// against the live file's own lookup of the same block
// (retrieveDataBlockDiskAddr), each as "vlexadm test snapdata fs1 I
// lookups S B N W" runs it in the daemon: N lookups in a loop, the
// daemon's own clock around the loop alone. The live file stays in the
// file cache, as a file in use does. Each row counts the lookups that gave
// a usable address.

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/RatioReporter.h"
#include "vlexd/VlexdNode.h"

namespace {

constexpr int Lookups = 20000;
constexpr int Inode = 100;
VlexdNode* node = nullptr;

void lookups(benchmark::State& state, int snap, int through) {
  const std::string args = std::to_string(snap) + " 0 " + std::to_string(Lookups) + " " + std::to_string(through);
  const std::string line = "test snapdata fs1 " + std::to_string(Inode) + " lookups " + args;
  const std::regex answer("lookups " + args + ": ns (\\d+) found (\\d+) err 0\n");
  double found = 0;
  for (auto _ : state) {
    const std::string out = node->vlexadm(line).out;
    std::smatch m;
    if (!std::regex_search(out, m, answer)) {
      state.SkipWithError(("lookups: " + out).c_str());
      break;
    }
    found += std::stod(m[2].str());
    state.SetIterationTime(std::stod(m[1].str()) / 1e9);
  }
  state.counters["addresses found"] = countPerIteration(found);
}

void BM_LiveLookup(benchmark::State& state) { lookups(state, 0, 0); }
void BM_SnapshotThroughLive(benchmark::State& state) { lookups(state, 2, 1); }
BENCHMARK(BM_LiveLookup)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnapshotThroughLive)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  VlexdNode n;
  node = &n;
  if (!n.startKernel()) {
    fprintf(stderr, "snapdata_bench: vlexkernel did not start\n");
    return 1;
  }
  std::vector<std::string> disks;
  std::string why;
  if (n.layOutFs1(16 << 20, &disks, &why, "-s") != VlexdNode::Fs1::Made) {
    fprintf(stderr, "snapdata_bench: fs1 not laid out: %s\n", why.c_str());
    return 1;
  }
  n.startDaemon();
  if (!n.waitForLog("vlexd ready\n", 60000)) {
    fprintf(stderr, "snapdata_bench: vlexd did not start\n%s", n.log().c_str());
    return 1;
  }
  // fs1 opened with its log; the live file's block 0 on disk 1, the
  // newest snapshot's version all DITTO.
  const std::string made = n.vlexadm("test filecreate fs1 new file").out +
                           n.vlexadm("test snapdata fs1 " + std::to_string(Inode) +
                                     " new file place 0 0 1 40000 0 make 2 0")
                               .out;
  if (made.find("new: err 0 ") == std::string::npos || made.find("make 2 0: err 0\n") == std::string::npos) {
    fprintf(stderr, "snapdata_bench: the file's versions not made\n%s", made.c_str());
    return 1;
  }
  RatioReporter reporter;
  runInterleaved(argc, argv, 5, &reporter);
  printRatio(reporter, "snapshot block through the live file / live lookup",
             "BM_SnapshotThroughLive/manual_time", "BM_LiveLookup/manual_time", "<= 3");
  return 0;
}
