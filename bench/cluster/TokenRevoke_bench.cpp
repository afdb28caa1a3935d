// Whole-object tokens between three real nodes holding fs1, whose manager
// serves its tokens. The acquire that needs a revoke: node A takes in xw
// objects whose tokens node B holds, so each acquisition asks the server,
// revokes from B and tells the server again; against three RPC round trips
// from A to the server, measured beside it (zvcperf). Both nodes keep the
// objects cached between the runs (a kept nl lock of "test token" each), so
// that a token stays with its last holder; every run checks that the
// holder's domain counted one revoke per acquisition. The cached re-acquire:
// A locks an object whose token it holds, against the same lock and unlock
// of a local object that needs no token, in this process. The daemon times
// its own runs ("test tokenperf", "test zvcperf"); the programs' start is not
// in the figures. Needs root; the cluster's set-up is not timed.
//
// The byte-range acquire that revokes another node's range: node A locks
// the whole range of files xw and keeps them cached with their ranges
// ("tokenperf ... b new cache"); B then locks the same files, each lock
// revoking A's range, and the runs alternate. Against the same three round
// trips; every run checks that the holder's domain counted one revoke per
// file.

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
#include "lockmgr/LockWorld.h"
#include "tasking/sync/ThMutex.h"

namespace {

ClusterFixture* fxP = nullptr;
int nodeA = -1, nodeB = -1, manager = -1;

// Objects a run takes: few enough that every one stays cached, with its
// token, between the runs.
constexpr int RevokeTokens = 20;
// The key of tokenperf's first "new" object.
constexpr unsigned NewKeyBase = 0x40000000u;
// Files a byte-range run locks: each stays cached on the node that locked
// it last, with its range.
constexpr int RangeFiles = 20;
constexpr int CachedTokens = 200000;
constexpr int RpcMessages = 2000;

std::string vlexadm(int node, const std::vector<std::string>& args) { return vlexadmOn(*fxP, node, args); }

// The seconds a daemon printed after `before` in out, -1 when it did not.
double secondsAfter(const std::string& out, const std::string& before) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(before + " ([0-9]+\\.[0-9]+)"))) return -1;
  return std::stod(m[1]);
}

// One tokenperf run of n acquisitions by one thread: the seconds each took.
double tokenperf(benchmark::State& state, int node, int n, const std::string& kind) {
  const std::string out =
      vlexadm(node, {"test", "tokenperf 1 fs1 " + std::to_string(n) + " " + kind});
  const double s = secondsAfter(out, "tokens using 1 threads is");
  if (s < 0 || out.find("err ") != std::string::npos) {
    state.SkipWithError(("tokenperf failed: " + out).c_str());
    return -1;
  }
  return s / n;
}

// The revokes that node's fs1 domain has received, -1 when its dump does
// not show them.
long long revokesOf(int node) {
  std::smatch m;
  const std::string d = vlexadm(node, {"dump", "domains"});
  if (!std::regex_search(d, m, std::regex(" revokes ([0-9]+) "))) return -1;
  return std::stoll(m[1]);
}

// Each run takes the n objects of kind the other node took last: every
// acquisition revokes the token from it, which its domain counts.
void alternatingRevokes(benchmark::State& state, int n, const std::string& kind) {
  bool onA = false;
  long long revokes = 0;
  for (auto _ : state) {
    const int taker = onA ? nodeA : nodeB, holder = onA ? nodeB : nodeA;
    const long long before = revokesOf(holder);
    const double each = tokenperf(state, taker, n, kind);
    if (each < 0) return;
    const long long got = revokesOf(holder) - before;
    if (before < 0 || got != n) {
      state.SkipWithError(("the holder counted " + std::to_string(got) + " revokes for " +
                           std::to_string(n) + " acquisitions")
                              .c_str());
      return;
    }
    revokes += got;
    state.SetIterationTime(each);
    onA = !onA;
  }
  state.counters["revokes per acquisition"] =
      static_cast<double>(revokes) / (static_cast<double>(state.iterations()) * n);
}

void BM_RevokeAcquire(benchmark::State& state) { alternatingRevokes(state, RevokeTokens, "i new"); }
BENCHMARK(BM_RevokeAcquire)->Iterations(10)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The whole range of each file locked xw, revoked from the other node.
void BM_RangeRevokeAcquire(benchmark::State& state) {
  alternatingRevokes(state, RangeFiles, "b new cache");
}
BENCHMARK(BM_RangeRevokeAcquire)->Iterations(10)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Tell, revoke and second tell: three round trips of a small RPC.
void BM_ThreeRpcRoundTrips(benchmark::State& state) {
  for (auto _ : state) {
    const std::string out =
        vlexadm(nodeA, {"test", "zvcperf " + fxP->address(manager) + " 1 " +
                                    std::to_string(RpcMessages) + " 64"});
    const double s = secondsAfter(out, "using 1 threads in");
    if (s < 0) {
      state.SkipWithError(("zvcperf failed: " + out).c_str());
      return;
    }
    state.SetIterationTime(3 * s / RpcMessages);
  }
}
BENCHMARK(BM_ThreeRpcRoundTrips)->Iterations(10)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_CachedReacquire(benchmark::State& state) {
  for (auto _ : state) {
    const double each = tokenperf(state, nodeA, CachedTokens, "i same");
    if (each < 0) return;
    state.SetIterationTime(each);
  }
}
BENCHMARK(BM_CachedReacquire)->Iterations(5)->UseManualTime()->Unit(benchmark::kNanosecond);

// What tokenperf does for one acquisition of its object, on an object of
// a single node's lock layer: the run's count under its mutex, the object's
// hold, the lock and unlock in xw.
void BM_LocalLockUnlock(benchmark::State& state) {
  LockWorld world;
  SharedHashTab* table = world.table(ocTest, 0, 64, 8, 0);
  CacheObj* o = nullptr;
  table->lookupAndHold(&o, LockWorld::key(1), nullptr, LO_CREAT);
  o->cached = 1;
  auto* obj = static_cast<TestObj*>(o);
  obj->lk.status = lkValid;
  o->objMutex.release();
  ThMutex control{MutexNameTest};
  int left = 0;
  for (auto _ : state) {
    control.acquire();
    left--;
    control.release();
    obj->objMutex.acquire();
    obj->cacheObjHoldM();
    LockModeEnum got = lmNL;
    if (obj->lk.lock_vorle_m(obj, lmXW, &got, 0, 0) == E_OK) obj->lk.unlock_vorle_m(obj, lmXW);
    obj->cacheObjReleM();
    control.acquire();
    left++;
    control.release();
  }
  benchmark::DoNotOptimize(left);
}
BENCHMARK(BM_LocalLockUnlock)->Unit(benchmark::kNanosecond);

void ratios(const RatioReporter& r) {
  printRatio(r, "acquire needing a revoke / 3 RPC round trips",
             "BM_RevokeAcquire/iterations:10/manual_time",
             "BM_ThreeRpcRoundTrips/iterations:10/manual_time", "at most 1");
  printRatio(r, "xw range acquire revoking a range / 3 RPC round trips",
             "BM_RangeRevokeAcquire/iterations:10/manual_time",
             "BM_ThreeRpcRoundTrips/iterations:10/manual_time", "at most 1.2");
  printRatio(r, "cached re-acquire / local lock and unlock",
             "BM_CachedReacquire/iterations:5/manual_time", "BM_LocalLockUnlock", "at most 1.5");
}

// The manager of fs1 by the stripe dump, -1 when no node manages it.
int managerOf(int nodes) {
  for (int i = 0; i < nodes; i++)
    if (vlexadm(i, {"dump", "stripe"}).find(" (this node), mgrChangeCount") != std::string::npos)
      return i;
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  // The daemon's mutexes run with other threads alive; so must the baseline's.
  std::thread([] {}).join();
  const std::string why = ClusterFixture::unavailableReason();
  if (!why.empty()) return runClusterBenchmarks(argc, argv, "token_bench", ratios);
  ClusterFixture fx;
  fxP = &fx;
  OrvoCluster oc(fx);
  constexpr int Nodes = 3;
  std::vector<std::string> disks;
  bool up = fx.start(Nodes) == E_OK && oc.addFileSystem("fs1", 3, &disks) == E_OK;
  const std::string list = oc.nodeList(Nodes, "quorum,manager");
  for (int i = 0; up && i < Nodes; i++)
    up = oc.define(i, list) && oc.defineFileSystem(i, "fs1", disks);
  for (int i = 0; up && i < Nodes; i++) up = oc.start(i, false) == E_OK;
  for (int i = 0; up && i < Nodes; i++) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!(up = OrvoCluster::ready(fx, i)) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (int i = 0; up && i < Nodes; i++)
    up = vlexadm(i, {"test", "openfs", "fs1"}).find("openfs fs1: err 0\n") != std::string::npos;
  if (up) manager = managerOf(Nodes);
  if (!up || manager < 0) {
    fprintf(stderr, "token_bench: the cluster did not start with fs1 managed\n");
    return 1;
  }
  nodeA = (manager + 1) % Nodes;
  nodeB = (manager + 2) % Nodes;
  // Both nodes keep the run's objects cached: the last holder of a token
  // keeps it until the other node revokes it.
  for (int node : {nodeA, nodeB})
    for (int i = 0; i < RevokeTokens; i++) {
      const std::string key = std::to_string(NewKeyBase + i);
      if (vlexadm(node, {"test", "token", "fs1 " + key + " nl once"}).find(": err 0\n") ==
          std::string::npos) {
        fprintf(stderr, "token_bench: object %s not kept on node %d\n", key.c_str(), node);
        return 1;
      }
    }
  // A takes the objects first, with no one to revoke from.
  const std::string first = vlexadm(
      nodeA, {"test", "tokenperf 1 fs1 " + std::to_string(RevokeTokens) + " i new"});
  if (first.find("Time to acquire") == std::string::npos) {
    fprintf(stderr, "token_bench: tokenperf failed: %s\n", first.c_str());
    return 1;
  }
  // A locks the files' ranges, B revokes them, A revokes them back: both
  // nodes have every file cached (and its inode token, which a revoke on the
  // holder takes) before the runs.
  for (int node : {nodeA, nodeB, nodeA}) {
    const std::string out = vlexadm(
        node, {"test", "tokenperf 1 fs1 " + std::to_string(RangeFiles) + " b new cache"});
    if (out.find("Time to acquire") == std::string::npos || out.find("err ") != std::string::npos) {
      fprintf(stderr, "token_bench: tokenperf failed on node %d: %s\n", node, out.c_str());
      return 1;
    }
  }
  argv = withRepetitions(&argc, argv, 3);
  return runClusterBenchmarks(argc, argv, "token_bench", ratios);
}
