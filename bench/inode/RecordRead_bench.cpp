// An inode read from fs1's inode file in the daemon (readRecord of the
// record), against the replicated read of its sectors alone
// (StripeGroup::readRepDA), each as "vlexadm test llfile fs1 7 recread M N"
// runs it: N reads in a loop, the daemon's own clock around the loop alone
// (the console and the command's start are not in the figure). Rows:
//   - through the record address cached for the inode (attached): the
//     read touches the record's sectors without any lookup;
//   - through the lookup (no cached address), the inode file's pointer
//     block cached in its descriptor.
// Each row counts the disk reads the daemon made per read, which shows that
// every read went to the disk.

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/RatioReporter.h"
#include "vlexd/VlexdNode.h"

namespace {

constexpr int Reads = 20000;
VlexdNode* node = nullptr;

void recread(benchmark::State& state, int mode) {
  const std::string line = "test llfile fs1 7 recread " + std::to_string(mode) + " " +
                           std::to_string(Reads);
  const std::regex answer("recread \\d+ \\d+: err 0 reads (\\d+) disk reads (\\d+) ns (\\d+)\n");
  double reads = 0, diskReads = 0;
  for (auto _ : state) {
    const std::string out = node->vlexadm(line).out;
    std::smatch m;
    if (!std::regex_search(out, m, answer) || std::stoll(m[1].str()) != Reads) {
      state.SkipWithError(("recread: " + out).c_str());
      break;
    }
    reads += std::stod(m[1].str());
    diskReads += std::stod(m[2].str());
    state.SetIterationTime(std::stod(m[3].str()) / 1e9);
  }
  state.counters["disk reads per read"] = reads > 0 ? diskReads / reads : 0;
}

void BM_ReadRepDA(benchmark::State& state) { recread(state, 0); }
void BM_ReadRecordCached(benchmark::State& state) { recread(state, 1); }
void BM_ReadRecordLookup(benchmark::State& state) { recread(state, 2); }
BENCHMARK(BM_ReadRepDA)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadRecordCached)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadRecordLookup)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  VlexdNode n;
  node = &n;
  if (!n.startKernel()) {
    fprintf(stderr, "sysfile_bench: vlexkernel did not start\n");
    return 1;
  }
  std::vector<std::string> disks;
  std::string why;
  if (n.layOutFs1(16 << 20, &disks, &why) != VlexdNode::Fs1::Made) {
    fprintf(stderr, "sysfile_bench: fs1 not laid out: %s\n", why.c_str());
    return 1;
  }
  n.startDaemon();
  if (!n.waitForLog("vlexd ready\n", 60000)) {
    fprintf(stderr, "sysfile_bench: vlexd did not start\n%s", n.log().c_str());
    return 1;
  }
  RatioReporter reporter;
  runRepeated(argc, argv, 5, &reporter);
  printRatio(reporter, "readRecord through the cached address / readRepDA of its sectors",
             "BM_ReadRecordCached/manual_time", "BM_ReadRepDA/manual_time", "<= 1.1");
  printRatio(reporter, "readRecord through the lookup / readRepDA of its sectors",
             "BM_ReadRecordLookup/manual_time", "BM_ReadRepDA/manual_time", "<= 1.5");
  return 0;
}
