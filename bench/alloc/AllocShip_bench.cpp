// A block allocation shipped to the node that owns the regions (service 8
// message 14, one record of one full block), on a real daemon, against one
// round trip of the same service beside it. One daemon has fs1 open for
// allocation, its changes logged in its log group, and every region of fs1
// granted to it; a peer joined to its cluster (the hostile peer,
// tests/cluster/HostilePeer.cpp, on a second, listed node) sends the
// allocations one after another, each waiting for its reply, and frees what
// it was given with shipped frees (message 15) outside the timed replies.
// The owner forces its log to each allocation's record before it replies,
// so that the block stays in use if it fails: the log writes are counted.
//
// The baseline is message 14 carrying fs1's uid and no record: the same
// handler finds the file system, its map's client and the sender up,
// takes its reply buffer and answers with an empty reply. It is the
// cheapest round trip the service has that still does everything a
// shipped allocation does but the record's own work (a record of any other
// type adds its import, a refused one a log line, the flush of message 18
// the dealloc queues' lock), so the ratio shows what the allocation adds.
//
// Each benchmark iteration is one run of the peer: it joins, sends its
// loop and prints the time its replies took, the start and join not in it;
// the ratio is our time per message over the baseline's. The peer's leaving
// is a node failure, recovered before the next run. Needs root.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench/RatioReporter.h"
#include "bench/cluster/ClusterBenchMain.h"
#include "cluster/ClusterFixture.h"
#include "cluster/GroupView.h"
#include "cluster/HostileRun.h"
#include "cluster/OrvoCluster.h"

namespace {

// The daemon's node and the peer's: listed as a node that is no quorum
// node, so that the daemon alone makes the quorum.
constexpr int Owner = 0, Peer = 1;
constexpr int Messages = 2000;
// Room for the owner's regions and its log.
constexpr uint64_t DiskBytes = 256u << 20;

ClusterFixture* fxP = nullptr;
OrvoCluster* ocP = nullptr;
// fs1's id as the peer's steps name it, and its map's geometry (--alloc-map).
std::string fsId, allocMap;

std::string vlexadm(int node, const std::vector<std::string>& args) { return vlexadmOn(*fxP, node, args); }

// The owner has marked the peer down and recovered it: the next join is
// admitted.
bool peerRecovered() {
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (std::chrono::steady_clock::now() < end) {
    const GroupView v = parseGroupView(ocP->dump(Owner));
    const auto row = v.rows.find(fxP->address(Peer));
    if ((row == v.rows.end() || row->second.find(" down") != std::string::npos) &&
        vlexadm(Owner, {"saferdump", "tokenmgr"}).find("recovering nodes: <") == std::string::npos)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// One run of the peer's loop of Messages rounds, its output in *out: the
// groups of `fields` (its line after "LOOP:FSID:COUNT: ") in *m, and then
// the time of the timed replies in nanoseconds.
bool runLoop(benchmark::State& state, const char* loop, const std::string& fields, std::smatch* m,
             std::string* out) {
  const std::string step = std::string(loop) + ":" + fsId + ":" + std::to_string(Messages);
  const std::vector<std::string> argv =
      hostilePeerArgv(*fxP, *ocP, Peer, Owner, Peer + 1,
                      {"--join", fxP->address(Owner), "--alloc-map", allocMap, "--steps", step});
  if (argv.empty() || fxP->runInNode(Peer, argv, out, 600000) != 0) {
    state.SkipWithError(("the peer failed: " + *out).c_str());
    return false;
  }
  if (!std::regex_search(*out, *m, std::regex(step + ": " + fields + " ns (\\d+)\n"))) {
    state.SkipWithError(("the peer's loop failed: " + *out).c_str());
    return false;
  }
  if (!peerRecovered()) {
    state.SkipWithError("the owner did not recover the peer's leaving");
    return false;
  }
  return true;
}

// The log writes that forces of fs1's log started on the owner, -1 when
// its dump does not show them.
long long logWrites() {
  std::smatch m;
  const std::string d = vlexadm(Owner, {"dump", "log"});
  if (!std::regex_search(d, m, std::regex(" nForceStartIO (\\d+)\n"))) return -1;
  return std::stoll(m[1]);
}

// The ship loop's line: ops, answered, allocated, freed, refused (and the
// first refusal's error).
const char* const ShipFields =
    "ops (\\d+) answered (\\d+) allocated (\\d+) freed (\\d+) refused (\\d+)(?: first error "
    "-?\\d+)?";

void BM_ShippedAlloc(benchmark::State& state) {
  int64_t allocated = 0, freed = 0, writes = 0;
  for (auto _ : state) {
    std::smatch m;
    std::string out;
    const long long before = logWrites();
    if (!runLoop(state, "allocshiploop", ShipFields, &m, &out)) break;
    // Every message answered with an address, and every block freed again.
    if (std::stoll(m[3]) != Messages || std::stoll(m[4]) != Messages) {
      state.SkipWithError(("not every allocation was answered and freed: " + out).c_str());
      break;
    }
    allocated += std::stoll(m[3]);
    freed += std::stoll(m[4]);
    writes += logWrites() - before;
    state.SetIterationTime(double(std::stoll(m[6])) * 1e-9 / Messages);
  }
  state.counters["allocated"] = countPerIteration(double(allocated));
  state.counters["freed"] = countPerIteration(double(freed));
  // Each allocation is made durable before its reply: a forced log write
  // (the frees', which are not forced, add none).
  state.counters["log writes"] = countPerIteration(double(writes));
}

void BM_Service8RoundTrip(benchmark::State& state) {
  int64_t trips = 0;
  for (auto _ : state) {
    std::smatch m;
    std::string out;
    if (!runLoop(state, "allocpingloop", "ops (\\d+) replies (\\d+)", &m, &out)) break;
    if (std::stoll(m[2]) != Messages) {
      state.SkipWithError(("not every message had its empty reply: " + out).c_str());
      break;
    }
    trips += std::stoll(m[2]);
    state.SetIterationTime(double(std::stoll(m[3])) * 1e-9 / Messages);
  }
  state.counters["round trips"] = countPerIteration(double(trips));
}

BENCHMARK(BM_ShippedAlloc)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Service8RoundTrip)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The geometry of fs1's block map from the descriptor on its first disk,
// as --alloc-map takes it; empty when the dump does not show it.
std::string mapGeometry(const std::string& disk) {
  const std::string d = vlexadm(Owner, {"test", "readdesc", disk});
  std::smatch spb, sps, type;
  if (!std::regex_search(d, spb, std::regex("subblocksPerFullBlock (\\d+)\n")) ||
      !std::regex_search(d, sps, std::regex("\n    subblock size \\d+ \\((\\d+) sectors\\)")) ||
      !std::regex_search(d, type, std::regex("\n    alloc map: type '(\\w+)', regns (\\d+),")))
    return "";
  std::string g = std::string(type[1] == "scatter" ? "0" : "1") + "," + type[2].str() + "," +
                  spb[1].str() + "," + sps[1].str();
  const std::regex disks(
      "alloc region: no of bits (\\d+),[\\s\\S]*?sectors past efficient device boundary: "
      "(-?\\d+)\n");
  int n = 0;
  for (auto it = std::sregex_iterator(d.begin(), d.end(), disks); it != std::sregex_iterator();
       ++it, ++n)
    g += "," + (*it)[1].str() + "," + (*it)[2].str();
  return n > 0 ? g : "";
}

bool setUp(ClusterFixture& fx, OrvoCluster& oc) {
  std::vector<std::string> disks;
  if (fx.start(2) != E_OK || oc.addFileSystem("fs1", 3, &disks, DiskBytes) != E_OK) return false;
  const std::string list = oc.nodeList(2, "quorum,manager", Peer);
  if (!oc.define(Owner, list) || !oc.defineFileSystem(Owner, "fs1", disks) ||
      oc.start(Owner, false) != E_OK)
    return false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (!OrvoCluster::ready(fx, Owner)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // A held token keeps fs1 in use, so that its map stays open for the
  // peer's messages; the map logs its changes in log group 0 and holds
  // every region.
  const std::string held = vlexadm(Owner, {"test", "token fs1 7 xw hold"});
  const std::string opened = vlexadm(Owner, {"test", "openfs", "fs1"});
  const std::string granted = vlexadm(Owner, {"test", "allocblocks fs1 log 0 grant 1 0 0"});
  if (held.find("err 0") == std::string::npos ||
      opened.find("openfs fs1: err 0\n") == std::string::npos ||
      granted.find("log: err 0") == std::string::npos ||
      granted.find("grant: err 0") == std::string::npos) {
    fprintf(stderr, "allocship_bench: fs1 was not opened for allocation\n%s%s%s", held.c_str(),
            opened.c_str(), granted.c_str());
    return false;
  }
  printf("%s", granted.c_str());
  std::smatch m;
  const std::string domains = vlexadm(Owner, {"dump", "domains"});
  if (!std::regex_search(domains, m, std::regex("Domain: \\S+ id: ([0-9A-F]{8}):([0-9A-F]{8})"))) {
    fprintf(stderr, "allocship_bench: fs1's id not found\n%s", domains.c_str());
    return false;
  }
  fsId = "0x" + m[1].str() + m[2].str();
  allocMap = mapGeometry(disks[0]);
  if (allocMap.empty()) {
    fprintf(stderr, "allocship_bench: fs1's map geometry not found\n");
    return false;
  }
  printf("fs1 %s, map geometry %s\n", fsId.c_str(), allocMap.c_str());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string why = ClusterFixture::unavailableReason();
  if (!why.empty()) {
    fprintf(stderr, "allocship_bench: %s\n", why.c_str());
    return 0;
  }
  ClusterFixture fx;
  OrvoCluster oc(fx);
  fxP = &fx;
  ocP = &oc;
  if (!setUp(fx, oc)) {
    fprintf(stderr, "allocship_bench: the daemon did not start with fs1 open\n%s",
            oc.log(Owner).c_str());
    fx.keepFiles(true);
    return 1;
  }
  RatioReporter reporter;
  runInterleaved(argc, argv, 5, &reporter);
  printf("\n");
  const std::vector<double> r = runRatios(reporter, "BM_ShippedAlloc/iterations:1/manual_time",
                                          "BM_Service8RoundTrip/iterations:1/manual_time");
  if (r.empty()) {
    printf("ratio %-44s not measured: a side failed (its error above)  (target <= 1.5)\n",
           "shipped allocation / service 8 round trip");
    return 1;
  }
  printRatios("shipped allocation / service 8 round trip", r, "<= 1.5");
  return 0;
}
