// Block allocation scaling across nodes: allocate + free pairs per second of
// two real nodes allocating at the same time, each in its own regions of
// fs1, against one of them allocating alone, beside it on the same cluster.
// Three daemons share fs1 on sparse disk files; neither allocating node is
// fs1's manager, so that both do the same work. Node A is granted every
// second region from 0, node B every second from 1, each with its own log
// group, under which its frees are logged. "test allocblocks fs1 cycle N S"
// allocates S subblocks N times through allocReplica, holding them, then
// frees them all at once (lsn 0), and times its own loop: each side gives
// everything back, so every run starts from the same map state (the
// granted regions empty), with the same N and S.
//
// The two nodes' figure is their combined pairs over the wall time from the
// first loop's start to the last one's end. The ends are taken here, as
// each command returns; the starts are those ends less the loop's own time,
// so that neither the start of vlexadm in a node nor its connection to the
// daemon (tens of milliseconds apart on a loaded machine) is counted, while
// a node that starts late still stretches the window, which a sum of each
// node's own pairs per second would hide. The share of that window during
// which both loops ran is shown as a counter ("overlap").
//
// The ratio printed is one node's time per pair over the two nodes' time
// per pair, that is the two nodes' pairs per second over one node's; the
// runs of both sides come in random order. The disk files of one machine
// share its disk, which takes every node's log and map writes: the nodes
// meet there, not in the map.
// Needs root; the cluster's set-up is not timed.

#include <algorithm>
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

using Clock = std::chrono::steady_clock;

ClusterFixture* fxP = nullptr;
int nodeA = -1, nodeB = -1;
constexpr int Nodes = 3;
constexpr int Ops = 80000;
// Three sparse disks of 16 GiB, 192 Ki blocks of 256 KiB: each node's half of
// the regions holds a run's Ops full blocks.
constexpr uint64_t DiskBytes = uint64_t(16) << 30;

std::string vlexadm(int node, const std::vector<std::string>& args) { return vlexadmOn(*fxP, node, args); }

// One cycle on a node: its output's figures and when the command returned.
struct Cycle {
  bool ok = false;
  long long allocs = 0, frees = 0, logged = 0, ns = 0;
  Clock::time_point end;
  std::string out;
};

Cycle cycle(int node, int s) {
  Cycle c;
  c.out = vlexadm(node, {"test", "allocblocks fs1 cycle " + std::to_string(Ops) + " " +
                                     std::to_string(s)});
  c.end = Clock::now();
  static const std::regex line("cycle: ops (\\d+) allocs (\\d+) frees (\\d+) logged (\\d+) ns (\\d+) err 0");
  std::smatch m;
  if (!std::regex_search(c.out, m, line)) return c;
  c.allocs = std::stoll(m[2].str());
  c.frees = std::stoll(m[3].str());
  c.logged = std::stoll(m[4].str());
  c.ns = std::stoll(m[5].str());
  c.ok = c.allocs == Ops && c.frees == Ops && c.ns > 0;
  return c;
}

struct Counts {
  long long allocs = 0, frees = 0, logged = 0;
  void add(const Cycle& c) {
    allocs += c.allocs;
    frees += c.frees;
    logged += c.logged;
  }
  void report(benchmark::State& state) const {
    state.counters["allocs"] = countPerIteration(double(allocs));
    state.counters["frees"] = countPerIteration(double(frees));
    state.counters["logged"] = countPerIteration(double(logged));
  }
};

void BM_OneNode(benchmark::State& state) {
  const int s = int(state.range(0));
  Counts n;
  for (auto _ : state) {
    const Cycle c = cycle(nodeA, s);
    if (!c.ok) {
      state.SkipWithError(("node A's cycle failed: " + c.out).c_str());
      return;
    }
    n.add(c);
    state.SetIterationTime(double(c.ns) * 1e-9 / double(c.allocs));
  }
  n.report(state);
}

void BM_TwoNodes(benchmark::State& state) {
  const int s = int(state.range(0));
  Counts n;
  double overlap = 0;
  for (auto _ : state) {
    Cycle a, b;
    std::thread t([&] { b = cycle(nodeB, s); });
    a = cycle(nodeA, s);
    t.join();
    if (!a.ok || !b.ok) {
      state.SkipWithError(("a node's cycle failed: " + a.out + b.out).c_str());
      return;
    }
    n.add(a);
    n.add(b);
    const auto startA = a.end - std::chrono::nanoseconds(a.ns);
    const auto startB = b.end - std::chrono::nanoseconds(b.ns);
    const double window =
        std::chrono::duration<double>(std::max(a.end, b.end) - std::min(startA, startB)).count();
    const double both =
        std::chrono::duration<double>(std::min(a.end, b.end) - std::max(startA, startB)).count();
    overlap += std::max(0.0, both) / window;
    state.SetIterationTime(window / double(a.allocs + b.allocs));
  }
  n.report(state);
  state.counters["overlap"] = overlap / double(state.iterations());
}

BENCHMARK(BM_OneNode)->Arg(8)->Arg(32)->Iterations(2)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TwoNodes)->Arg(8)->Arg(32)->Iterations(2)->UseManualTime()->Unit(benchmark::kMicrosecond);

void ratios(const RatioReporter& r) {
  for (const char* s : {"8", "32"}) {
    const std::string one = std::string("BM_OneNode/") + s + "/iterations:2/manual_time";
    const std::string two = std::string("BM_TwoNodes/") + s + "/iterations:2/manual_time";
    const std::string what = std::string("two nodes' pairs/s / one node's, ") + s + " subblocks";
    const std::vector<double> v = runRatios(r, one, two);
    if (v.empty())
      printf("ratio %-44s not measured: a side failed (its error above)  (target >= 1.8)\n",
             what.c_str());
    printRatios(what.c_str(), v, ">= 1.8");
  }
}

// The manager of fs1 by the stripe dump, -1 when no node manages it.
int managerOf() {
  for (int i = 0; i < Nodes; i++)
    if (vlexadm(i, {"dump", "stripe"}).find(" (this node), mgrChangeCount") != std::string::npos)
      return i;
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string why = ClusterFixture::unavailableReason();
  if (!why.empty()) return runClusterBenchmarks(argc, argv, "alloctwonodes_bench", ratios);
  ClusterFixture fx;
  fxP = &fx;
  OrvoCluster oc(fx);
  std::vector<std::string> disks;
  bool up = fx.start(Nodes) == E_OK && oc.addFileSystem("fs1", 3, &disks, DiskBytes) == E_OK;
  const std::string list = oc.nodeList(Nodes, "quorum,manager");
  for (int i = 0; up && i < Nodes; i++)
    up = oc.define(i, list) && oc.defineFileSystem(i, "fs1", disks);
  for (int i = 0; up && i < Nodes; i++) up = oc.start(i, false) == E_OK;
  for (int i = 0; up && i < Nodes; i++) {
    const auto end = Clock::now() + std::chrono::minutes(5);
    while (!(up = OrvoCluster::ready(fx, i)) && Clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // A held token keeps fs1 in use on each node, so that its map stays open
  // and the regions granted stay the node's between the commands.
  for (int i = 0; up && i < Nodes; i++)
    up = vlexadm(i, {"test", "token fs1 " + std::to_string(7 + i) + " xw hold"}).find("err 0") !=
             std::string::npos &&
         vlexadm(i, {"test", "openfs", "fs1"}).find("openfs fs1: err 0\n") != std::string::npos;
  const int manager = up ? managerOf() : -1;
  if (manager < 0) {
    fprintf(stderr, "alloctwonodes_bench: the cluster did not start with fs1 open and managed\n");
    return 1;
  }
  nodeA = (manager + 1) % Nodes;
  nodeB = (manager + 2) % Nodes;
  for (int k = 0; k < 2; k++) {
    const int node = k == 0 ? nodeA : nodeB;
    const std::string out = vlexadm(node, {"test", "allocblocks fs1 log " + std::to_string(node) +
                                                       " grant 2 " + std::to_string(k) + " 0"});
    if (out.find("log: err 0") == std::string::npos ||
        out.find("grant: err 0 regions") == std::string::npos) {
      fprintf(stderr, "alloctwonodes_bench: node %d was not granted its regions\n%s", node + 1,
              out.c_str());
      return 1;
    }
    printf("node %d (%s): %s", node + 1, k == 0 ? "A" : "B", out.c_str());
  }
  printf("fs1's manager: node %d\n", manager + 1);
  // In random order, so that a slow spell of the loaded machine does not
  // fall on one side of a ratio alone.
  argv = withRepetitions(&argc, argv, 5);
  static std::string mix = "--benchmark_enable_random_interleaving=true";
  std::vector<char*> all(argv, argv + argc);
  all.push_back(mix.data());
  argc = int(all.size());
  all.push_back(nullptr);
  return runClusterBenchmarks(argc, all.data(), "alloctwonodes_bench", ratios);
}
