// Inode allocation on a running daemon, against the log appends it is made
// of: "test ialloc fs1 7 log cycle N" allocates an inode, finishes its
// allocation with a record of its own and frees it, N times, from fs1's
// scratch map on the segments' tokens, which the first cycle takes and the
// rest hold; "appends N" makes the three LogFile::append calls of those
// records alone, N times, on the same log. Each command times its own loop
// and the benchmark takes that time, so that neither side pays for the
// console, the log's open or the map's set-up.

#include <cstdio>
#include <regex>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/RatioReporter.h"
#include "vlexd/VlexdNode.h"

namespace {

constexpr int Cycles = 20000;
VlexdNode* node = nullptr;

// One command's loop: its time set as the iteration's, its cycles and the
// bytes it appended to the log counted.
void timedLoop(benchmark::State& state, const char* op) {
  int64_t cycles = 0, bytes = 0;
  const std::regex line(std::string(op) + ": cycles (\\d+) bytes (\\d+) ns (\\d+)");
  for (auto _ : state) {
    const std::string out =
        node->vlexadm("test ialloc fs1 7 log " + std::string(op) + " " + std::to_string(Cycles)).out;
    std::smatch m;
    if (!std::regex_search(out, m, line) || std::stoll(m[1].str()) != Cycles ||
        out.find(std::string(op) + ": err 0") == std::string::npos) {
      state.SkipWithError(("the command failed: " + out).c_str());
      break;
    }
    cycles += std::stoll(m[1].str());
    bytes += std::stoll(m[2].str());
    state.SetIterationTime(double(std::stoll(m[3].str())) * 1e-9);
  }
  state.counters["cycles"] = countPerIteration(double(cycles));
  state.counters["log bytes"] = countPerIteration(double(bytes));
}

void BM_AllocFinishFree(benchmark::State& state) { timedLoop(state, "cycle"); }
void BM_ThreeAppends(benchmark::State& state) { timedLoop(state, "appends"); }
BENCHMARK(BM_AllocFinishFree)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThreeAppends)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  VlexdNode n;
  node = &n;
  if (!n.startKernel()) {
    fprintf(stderr, "ialloc_bench: vlexkernel did not start\n");
    return 1;
  }
  std::vector<std::string> disks;
  std::string why;
  const VlexdNode::Fs1 made = n.layOutFs1(16 << 20, &disks, &why);
  if (made == VlexdNode::Fs1::NoDeviceFiles) {
    fprintf(stderr, "ialloc_bench: %s\n", why.c_str());
    return 0;
  }
  if (made != VlexdNode::Fs1::Made) {
    fprintf(stderr, "ialloc_bench: fs1 was not laid out: %s\n", why.c_str());
    return 1;
  }
  n.startDaemon();
  if (!n.waitForLog("vlexd ready\n", 60000)) {
    fprintf(stderr, "ialloc_bench: vlexd did not start\n%s", n.log().c_str());
    return 1;
  }
  const std::string made7 = n.vlexadm("test ialloc fs1 7 create format 16").out;
  if (made7.find("format: err 0") == std::string::npos) {
    fprintf(stderr, "ialloc_bench: the scratch map was not made\n%s", made7.c_str());
    return 1;
  }
  RatioReporter reporter;
  runInterleaved(argc, argv, 5, &reporter);
  printf("\n");
  printRatio(reporter, "allocInode+finish+dealloc / three appends", "BM_AllocFinishFree/manual_time",
             "BM_ThreeAppends/manual_time", "<= 1.5");
  return 0;
}
