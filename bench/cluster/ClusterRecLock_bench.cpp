// A process's write lock set and unlocked through a node's device while the
// node holds the file's Fcntl token over the range (cached from a first
// lock), against two null device calls of the same process beside it. Both
// are timed inside the node by reclocktool; every run checks that all its
// pairs succeeded and counts the node's Fcntl token requests, which stay 0.
// Two real nodes with fs1; needs root; the set-up is not timed.

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench/RatioReporter.h"
#include "bench/cluster/ClusterBenchMain.h"
#include "cluster/ClusterFixture.h"
#include "cluster/OrvoCluster.h"

namespace {

ClusterFixture* fxP = nullptr;
constexpr int Node = 1;
constexpr int Pairs = 20000;
std::string sgAddr, fsId;

std::string run(const std::vector<std::string>& argv) {
  std::string out;
  fxP->runInNode(Node, argv, &out, 600000);
  return out;
}
std::string vlexadm(const std::vector<std::string>& args) { return vlexadmOn(*fxP, Node, args); }

// The daemon's count of Fcntl token requests from its kernel (mailbox 44).
long long tokenRequests() {
  std::smatch m;
  const std::string d = vlexadm({"dump", "mb"});
  if (!std::regex_search(d, m, std::regex("\\n +([0-9]+)  type  44 "))) return 0;
  return std::stoll(m[1]);
}

struct Perf {
  long ok = -1;
  double lockSeconds = 0, nullSeconds = 0;
};
Perf perf(benchmark::State& state) {
  const std::string out = run({std::string(ORVO_BUILD_DIR) + "/tests/cluster/reclocktool", sgAddr, fsId, "9",
                               "perf:" + std::to_string(Pairs)});
  std::smatch m;
  Perf p;
  if (!std::regex_search(out, m, std::regex("ok ([0-9]+) lock pairs ([0-9.]+) s null pairs ([0-9.]+) s"))) {
    state.SkipWithError(("reclocktool failed: " + out).c_str());
    return p;
  }
  p.ok = std::stol(m[1]);
  p.lockSeconds = std::stod(m[2]);
  p.nullSeconds = std::stod(m[3]);
  if (p.ok != Pairs) state.SkipWithError(("pairs that failed: " + out).c_str());
  return p;
}

void BM_SetUnlockUnderToken(benchmark::State& state) {
  long pairs = 0;
  long long requests = 0;
  for (auto _ : state) {
    const long long before = tokenRequests();
    const Perf p = perf(state);
    if (p.ok != Pairs) return;
    requests += tokenRequests() - before;
    pairs += p.ok;
    state.SetIterationTime(p.lockSeconds / Pairs);
  }
  state.counters["pairs"] = countPerIteration(double(pairs) / Pairs);
  state.counters["token requests"] = double(requests);
}
BENCHMARK(BM_SetUnlockUnderToken)->Iterations(5)->UseManualTime()->Unit(benchmark::kNanosecond);

void BM_NullCallPair(benchmark::State& state) {
  for (auto _ : state) {
    const Perf p = perf(state);
    if (p.ok != Pairs) return;
    state.SetIterationTime(p.nullSeconds / Pairs);
  }
}
BENCHMARK(BM_NullCallPair)->Iterations(5)->UseManualTime()->Unit(benchmark::kNanosecond);

void ratios(const RatioReporter& r) {
  printRatio(r, "record lock set and unlocked under a cached Fcntl token / two null device calls",
             "BM_SetUnlockUnderToken/iterations:5/manual_time", "BM_NullCallPair/iterations:5/manual_time",
             "at most 2");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string why = ClusterFixture::unavailableReason();
  if (!why.empty()) return runClusterBenchmarks(argc, argv, "reclock_cluster_bench", ratios);
  ClusterFixture fx;
  fxP = &fx;
  OrvoCluster oc(fx);
  constexpr int Nodes = 2;
  std::vector<std::string> disks;
  bool up = fx.start(Nodes) == E_OK && oc.addFileSystem("fs1", 3, &disks) == E_OK;
  const std::string list = oc.nodeList(Nodes, "quorum,manager");
  for (int i = 0; up && i < Nodes; i++) up = oc.define(i, list) && oc.defineFileSystem(i, "fs1", disks);
  for (int i = 0; up && i < Nodes; i++) up = oc.start(i, false) == E_OK;
  for (int i = 0; up && i < Nodes; i++) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!(up = OrvoCluster::ready(fx, i)) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  up = up && vlexadm({"test", "openfs", "fs1"}).find("openfs fs1: err 0\n") != std::string::npos;
  std::smatch m;
  const std::string d = up ? vlexadm({"dump", "stripe"}) : "";
  if (!up || !std::regex_search(d, m,
                                std::regex("StripeGroup \"fs1\"  @0x([0-9A-F]+), uid ([0-9A-F]{8}:[0-9A-F]{8})"))) {
    fprintf(stderr, "reclock_cluster_bench: the cluster did not start with fs1 open\n");
    return 1;
  }
  sgAddr = m[1].str();
  fsId = m[2].str();
  // The first lock brings the token, which stays cached.
  const std::string first =
      run({std::string(ORVO_BUILD_DIR) + "/tests/cluster/reclocktool", sgAddr, fsId, "9", "setlk:w:0:10"});
  if (first.find("setlk:w:0:10: rc 0\n") == std::string::npos) {
    fprintf(stderr, "reclock_cluster_bench: the first lock failed: %s\n", first.c_str());
    return 1;
  }
  argv = withRepetitions(&argc, argv, 3);
  return runClusterBenchmarks(argc, argv, "reclock_cluster_bench", ratios);
}
