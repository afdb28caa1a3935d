// Time from a silent cut of a member (every packet dropped) to the group
// leader declaring it failed, on 3 and 8 real nodes, as a ratio of what the
// lease settings allow: the member is overdue leaseDuration after its last
// lease request, then failed after at most maxMissedPings unanswered pings,
// pingPeriod apart. The time runs on the leader's clock, from the member's
// last request as the leader recorded it to the first dump that shows the
// failure. Needs root; the nodes' set-up is not timed.

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/RatioReporter.h"
#include "bench/cluster/LeaseFailure.h"
#include "cluster/ClusterFixture.h"
#include "cluster/OrvoCluster.h"

namespace {

// maxMissedPings = (leaseRecoveryWait 20 - checkInterval 1) / pingPeriod 1 = 19.
constexpr int LeaseDuration = 5, PingPeriod = 1, MaxMissedPings = 19;
const char* const Cfg =
    "leaseDuration 5\nleaseRecoveryWait 20\npingPeriod 1\ntotalPingTimeout 120\n";

std::map<int, std::vector<double>> ratios;  // by node count

// From the leader's dump: its clock, and the member's row (failure count
// and the time of its last lease request).
struct LeaderView {
  double clock = -1, lastRequest = -1;
  int fail = -1;
};

LeaderView view(const std::string& dump, const std::string& ip) {
  LeaderView v;
  std::istringstream in(dump);
  std::string line;
  const std::string tick = "Current clock tick (seconds since boot): ";
  while (std::getline(in, line)) {
    if (line.rfind(tick, 0) == 0) v.clock = std::stod(line.substr(tick.size()));
    std::istringstream f(line);
    std::string num, idx, name, addr, flags, tr, g, status, join, sgs, renewal, prev, last;
    int fail;
    if (f >> num >> idx >> name >> addr >> flags >> tr >> g >> status >> join >> fail >> sgs >>
            renewal >> prev >> last &&
        addr == ip) {
      v.fail = fail;
      v.lastRequest = std::stod(last);
    }
  }
  if (v.clock >= 0) v.clock -= 100000.0 * int(v.clock / 100000);
  return v;
}

bool waitFor(const std::function<bool()>& f, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void BM_CutToFailed(benchmark::State& state) {
  const int n = int(state.range(0));
  for (auto _ : state) {
    ClusterFixture fx;
    if (fx.start(n) != E_OK) {
      state.SkipWithError("the fixture could not start the nodes");
      return;
    }
    OrvoCluster oc(fx);
    const std::string list = oc.nodeList(n);
    for (int i = 0; i < n; i++) oc.define(i, list, Cfg);
    for (int i = 0; i < n; i++) oc.start(i, false);
    int leader = -1;
    const bool up = waitFor(
        [&] {
          for (int i = 0; i < n; i++)
            if (!OrvoCluster::ready(fx, i) ||
                oc.liveDump(i).find("sec left (ok)") == std::string::npos)
              return false;
          for (int i = 0; i < n && leader < 0; i++)
            if (oc.leads(i)) leader = i;
          return leader >= 0;
        },
        300);
    if (!up) {
      state.SkipWithError("the cluster did not form with leases");
      return;
    }
    const int member = leader == n - 1 ? 0 : n - 1;
    const std::string ip = fx.address(member);
    fx.cutOff(member);
    LeaderView seen;
    if (!waitFor(
            [&] {
              seen = view(oc.liveDump(leader), ip);
              return seen.fail >= 1;
            },
            300)) {
      state.SkipWithError("the cut member was not declared failed");
      return;
    }
    const double measured = seen.clock - seen.lastRequest;
    const double expected = LeaseDuration + MaxMissedPings * PingPeriod;
    ratios[n].push_back(measured / expected);
    state.counters["seconds"] = measured;
    fx.stop();
  }
}
BENCHMARK(BM_CutToFailed)->Arg(3)->Arg(8)->Iterations(3)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace


void printLeaseFailureRatios() {
  for (auto& [n, r] : ratios) {
    if (r.empty()) continue;
    char what[64];
    snprintf(what, sizeof what, "cut to failed / lease arithmetic, %d nodes", n);
    printRatios(what, r, "at most 1.1");
  }
}
