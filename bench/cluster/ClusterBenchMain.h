#pragma once
// The main of a benchmark program on real nodes: it says why it does
// nothing on a machine that cannot run a cluster, runs the benchmarks and
// prints the program's ratios.

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/RatioReporter.h"
#include "cluster/ClusterFixture.h"
#include "cluster/OrvoCluster.h"

inline int runClusterBenchmarks(int argc, char** argv, const char* program,
                                void (*ratios)(const RatioReporter&)) {
  const std::string why = ClusterFixture::unavailableReason();
  if (!why.empty()) {
    fprintf(stderr, "%s: %s\n", program, why.c_str());
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printf("\n");
  ratios(reporter);
  benchmark::Shutdown();
  return 0;
}

// Brings up n nodes and gives each the definition of the cluster; false
// (the benchmark told) when the fixture fails.
inline bool defineCluster(benchmark::State& state, ClusterFixture& fx, OrvoCluster& oc, int n,
                          const std::string& settings = "") {
  if (fx.start(n) != E_OK) {
    state.SkipWithError("the fixture could not start the nodes");
    return false;
  }
  const std::string list = oc.nodeList(n);
  for (int i = 0; i < n; i++) oc.define(i, list, settings);
  return true;
}

// Starts every node and waits until each is ready; false (the benchmark
// told) when one stops first.
inline bool startAndWaitReady(benchmark::State& state, ClusterFixture& fx, OrvoCluster& oc, int n) {
  for (int i = 0; i < n; i++) oc.start(i, false);
  for (int i = 0; i < n; i++)
    while (!OrvoCluster::ready(fx, i)) {
      if (!fx.running(i, "vlexstart")) {
        state.SkipWithError("a node stopped");
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  return true;
}

#ifdef ORVO_BUILD_DIR
// vlexadm with args, run on node; what it printed.
inline std::string vlexadmOn(ClusterFixture& fx, int node, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {std::string(ORVO_BUILD_DIR) + "/cfgmgr/vlexadm/vlexadm"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  fx.runInNode(node, argv, &out, 600000);
  return out;
}
#endif
