// Time for a cluster of real nodes to form (every vlexd ready) on the
// fixture, for 3, 8 and 32 nodes. The 3-node time is the baseline; forming
// should grow no faster than linearly with the number of nodes. The
// program also runs the lease-failure benchmark (LeaseFailure_bench.cpp).
// Needs root; the nodes' set-up and tear-down are not timed.

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "bench/RatioReporter.h"
#include "bench/cluster/ClusterBenchMain.h"
#include "bench/cluster/LeaseFailure.h"
#include "cluster/ClusterFixture.h"
#include "cluster/OrvoCluster.h"

namespace {

void BM_FormCluster(benchmark::State& state) {
  const int n = int(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    ClusterFixture fx;
    OrvoCluster oc(fx);
    if (!defineCluster(state, fx, oc, n)) return;
    state.ResumeTiming();
    if (!startAndWaitReady(state, fx, oc, n)) return;
    state.PauseTiming();
    fx.stop();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FormCluster)->Arg(3)->Arg(8)->Arg(32)->Iterations(2)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return runClusterBenchmarks(argc, argv, "cluster_bench", [](const RatioReporter& reporter) {
    printRatio(reporter, "form 8 nodes / form 3 nodes", "BM_FormCluster/8/iterations:2/real_time",
               "BM_FormCluster/3/iterations:2/real_time", "at most 2.7, linear in nodes");
    printRatio(reporter, "form 32 nodes / form 3 nodes",
               "BM_FormCluster/32/iterations:2/real_time",
               "BM_FormCluster/3/iterations:2/real_time", "at most 10.7, linear in nodes");
    printLeaseFailureRatios();
  });
}
