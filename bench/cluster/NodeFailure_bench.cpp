// Time from kill -9 of a member to the survivors starting its recovery
// ("Recovering nodes"), on 3 and 8 real nodes, against the lease time the
// killed node could still hold: a member that has just joined holds a lease
// of leaseDuration, and recovery may not start before it has run out. The
// baseline waits that long; a ratio above 1.1 means recovery waits longer
// than the lease demands. Needs root; forming the cluster is not timed.

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "bench/RatioReporter.h"
#include "bench/cluster/ClusterBenchMain.h"
#include "cluster/ClusterFixture.h"
#include "cluster/OrvoCluster.h"

namespace {

constexpr int LeaseDuration = 5;

void BM_KillToRecovering(benchmark::State& state) {
  const int n = int(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    ClusterFixture fx;
    OrvoCluster oc(fx);
    if (!defineCluster(state, fx, oc, n, "leaseDuration " + std::to_string(LeaseDuration) + "\n"))
      return;
    if (!startAndWaitReady(state, fx, oc, n)) return;
    // Every node joined: the last one to print its join is the victim.
    const int victim = n - 1;
    const std::string mark = "Recovering nodes: " + fx.hostName(victim);
    state.ResumeTiming();
    fx.killNode(victim);
    while (fx.runLog(0, "vlexstart").find(mark) == std::string::npos)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    state.PauseTiming();
    fx.stop();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_KillToRecovering)->Arg(3)->Arg(8)->Iterations(2)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The lease time still outstanding at the kill, by the settings.
void BM_OutstandingLease(benchmark::State& state) {
  for (auto _ : state) std::this_thread::sleep_for(std::chrono::seconds(LeaseDuration));
}
BENCHMARK(BM_OutstandingLease)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return runClusterBenchmarks(argc, argv, "cluster_failure_bench", [](const RatioReporter& r) {
    const char* base = "BM_OutstandingLease/iterations:1/real_time";
    printRatio(r, "kill to recovery, 3 nodes / outstanding lease",
               "BM_KillToRecovering/3/iterations:2/real_time", base, "at most 1.1");
    printRatio(r, "kill to recovery, 8 nodes / outstanding lease",
               "BM_KillToRecovering/8/iterations:2/real_time", base, "at most 1.1");
  });
}
