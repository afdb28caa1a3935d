// Block allocation on a running daemon, against a plain first-fit scan of
// the same bits: fs1 laid out on three sparse disk files of 2^20 blocks in
// all, every region granted to the node, its changes logged in log group 0,
// and 98 % of the regions' subblocks in use ("test allocblocks fs1 fill
// 98"): every whole block taken, the 2 % left free as holes inside blocks,
// most too short for the runs asked, spread evenly over the regions.
// "cycle N S" allocates S subblocks through allocReplica N times, holding
// them, then frees them all at once (lsn 0); "scan N S" does the same on an
// in-memory copy of the granted regions' bits as a naive first-fit
// allocator would: each run searched from the first word and kept, then
// all given back. Runs of 4 and 8 subblocks are judged; full blocks, and
// both sides on the empty map (every held block freed first), are printed
// beside them without a target: there the first words the scan reads
// answer it. Each command times its own loop and the benchmark takes that
// time, so that neither side pays for the console. The ratio printed is
// our time per operation over the scan's.

#include <cstdio>
#include <regex>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/RatioReporter.h"
#include "vlexd/VlexdNode.h"

namespace {

constexpr int Ops = 2000;
// 2^20 blocks of 256 KiB over three disks.
constexpr int64_t DiskBytes = (int64_t(1) << 38) / 3 / (1 << 20) * (1 << 20);
VlexdNode* node = nullptr;

// The map as main filled it (98 % in use: both loops give back what they
// take), or emptied of every held block; the scan copies the bits once
// for each.
const char* const FullMap = "";
const char* const EmptyMap = "free 100 0";

// One command's loop after the map was brought to state: its time set as
// the iteration's, the work counted (allocations, frees and the log's
// growth in bytes for ours, runs found for the scan's).
void timedLoop(benchmark::State& state, const char* op, const char* mapState) {
  const int n = int(state.range(0));
  const bool ours = std::string(op) == "cycle";
  int64_t ops = 0, allocs = 0, frees = 0, logged = 0;
  const std::regex line(ours ? "cycle: ops (\\d+) allocs (\\d+) frees (\\d+) logged (\\d+) ns (\\d+) err 0"
                             : "scan: ops (\\d+) found (\\d+) ns (\\d+)");
  for (auto _ : state) {
    const std::string out = node->vlexadm("test allocblocks fs1 " + std::string(mapState) + " " + op +
                                          " " + std::to_string(Ops) + " " + std::to_string(n))
                                .out;
    std::smatch m;
    if (!std::regex_search(out, m, line) || std::stoll(m[2].str()) != Ops ||
        (ours && std::stoll(m[3].str()) != Ops)) {
      state.SkipWithError(("the command failed: " + out).c_str());
      break;
    }
    ops += Ops;
    allocs += std::stoll(m[2].str());
    if (ours) {
      frees += std::stoll(m[3].str());
      logged += std::stoll(m[4].str());
    }
    state.SetIterationTime(double(std::stoll(m[ours ? 5 : 3].str())) * 1e-9);
  }
  state.counters["ops"] = countPerIteration(double(ops));
  state.counters[ours ? "allocs" : "found"] = countPerIteration(double(allocs));
  if (ours) {
    state.counters["frees"] = countPerIteration(double(frees));
    state.counters["logged"] = countPerIteration(double(logged));
  }
}

void BM_AllocFree(benchmark::State& state) { timedLoop(state, "cycle", FullMap); }
void BM_FirstFitScan(benchmark::State& state) { timedLoop(state, "scan", FullMap); }
void BM_AllocFreeEmpty(benchmark::State& state) { timedLoop(state, "cycle", EmptyMap); }
void BM_FirstFitScanEmpty(benchmark::State& state) { timedLoop(state, "scan", EmptyMap); }
BENCHMARK(BM_AllocFree)->Arg(4)->Arg(8)->Arg(32)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FirstFitScan)->Arg(4)->Arg(8)->Arg(32)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AllocFreeEmpty)->Arg(8)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FirstFitScanEmpty)->Arg(8)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  VlexdNode n;
  node = &n;
  if (!n.startKernel()) {
    fprintf(stderr, "allocblocks_bench: vlexkernel did not start\n");
    return 1;
  }
  std::vector<std::string> disks;
  std::string why;
  const VlexdNode::Fs1 made = n.layOutFs1(DiskBytes, &disks, &why);
  if (made == VlexdNode::Fs1::NoDeviceFiles) {
    fprintf(stderr, "allocblocks_bench: %s\n", why.c_str());
    return 0;
  }
  if (made != VlexdNode::Fs1::Made) {
    fprintf(stderr, "allocblocks_bench: fs1 was not laid out: %s\n", why.c_str());
    return 1;
  }
  n.startDaemon();
  if (!n.waitForLog("vlexd ready\n", 60000)) {
    fprintf(stderr, "allocblocks_bench: vlexd did not start\n%s", n.log().c_str());
    return 1;
  }
  // A held token keeps fs1 in use, so that its map stays open and the
  // regions granted stay this node's between the commands.
  const std::string held = n.vlexadm("test token fs1 7 xw hold").out;
  const std::string granted = n.vlexadm("test allocblocks fs1 log 0 grant 1 0 0 fill 98 copy").out;
  if (held.find("err 0") == std::string::npos || granted.find("grant: err 0") == std::string::npos ||
      granted.find("fill: err 0") == std::string::npos || granted.find("copy: err 0") == std::string::npos) {
    fprintf(stderr, "allocblocks_bench: the map was not filled\n%s%s", held.c_str(), granted.c_str());
    return 1;
  }
  printf("%s", granted.c_str());
  RatioReporter reporter;
  // In the order registered, so that the map is filled once and emptied
  // once: a change of state costs a million allocations or frees.
  runRepeated(argc, argv, 3, &reporter);
  printf("\n");
  // A side that failed leaves its ratio unmeasured: told, not left out.
  bool all = true;
  auto ratio = [&](const char* what, const char* arg, const char* empty, const char* target) {
    const std::string ours = std::string("BM_AllocFree") + empty + "/" + arg + "/manual_time";
    const std::string base = std::string("BM_FirstFitScan") + empty + "/" + arg + "/manual_time";
    const std::vector<double> r = runRatios(reporter, ours, base);
    if (r.empty()) {
      printf("ratio %-44s not measured: a side failed (its error above)  (target %s)\n", what, target);
      all = false;
    }
    printRatios(what, r, target);
  };
  ratio("allocReplica+dealloc / first-fit scan, 4 subblocks", "4", "", "<= 0.2");
  ratio("allocReplica+dealloc / first-fit scan, 8 subblocks", "8", "", "<= 0.2");
  ratio("... full blocks", "32", "", "none");
  ratio("... 8 subblocks, empty map", "8", "Empty", "none");
  return all ? 0 : 1;
}
