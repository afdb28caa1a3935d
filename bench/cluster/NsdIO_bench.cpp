// NSD client I/O against the same I/O on the server's own disk layer: a
// 64 MiB NSD served by node 1 of two real nodes; node 2 reads and writes it
// through the NSD client, node 1 through its own disk layer on the device
// (the baseline, measured beside it). Each iteration is one "vlexadm test
// nsdio" run: 32 MiB in 1 MiB transfers, or 1024 transfers of 4 KiB one after
// another (each a full round trip), in order or each at a block picked at
// random, so that the program's start is a small part of the time. Every row
// runs five times; the ratios are of the medians. The "transfers" counter
// is what the server's disk layer counted done in the row's runs (its I/O
// counters in "vlexadm dump iocounters"); a row whose count is not the
// transfers it asked for fails. Needs root; the cluster's set-up is not timed.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench/RatioReporter.h"
#include "bench/cluster/ClusterBenchMain.h"
#include "cluster/ClusterFixture.h"
#include "cluster/OrvoCluster.h"

namespace {

ClusterFixture* fxP = nullptr;

constexpr int Server = 0, Client = 1;

struct Load {
  int sectors;  // of one run
  int chunk;    // sectors a transfer
  bool random;  // each transfer at a block picked at random
};
constexpr Load Seq{65536, 2048, false};
constexpr Load Small{8192, 8, false};
constexpr Load SmallRandom{8192, 8, true};

// The data reads or writes that the server's disk layer did so far, its
// own and its NSD workers' for the client, as the server's I/O counters
// say ("  data: N reads M writes", a count of 0 left out); -1 when the
// dump has none.
long serverTransfers(const char* op) {
  std::string out;
  fxP->runInNode(Server,
                 {std::string(ORVO_BUILD_DIR) + "/cfgmgr/vlexadm/vlexadm", "dump", "iocounters"},
                 &out, 600000);
  const size_t sizes = out.find("\nI/O sizes by buffer type:\n");
  if (sizes == std::string::npos) return -1;
  const size_t data = out.find("\n  data:", sizes);
  if (data == std::string::npos) return 0;
  const std::string line = out.substr(data + 1, out.find('\n', data + 1) - data - 1);
  const std::string what = op[0] == 'r' ? " reads" : " writes";
  const size_t at = line.find(what);
  if (at == std::string::npos) return 0;
  const size_t from = line.find_last_of(' ', at - 1);
  return atol(line.c_str() + from + 1);
}

bool nsdio(int node, const char* op, const Load& l) {
  const std::string file = op[0] == 'r' ? "/dev/null" : "/dev/zero";
  std::string out;
  fxP->runInNode(node,
                 {std::string(ORVO_BUILD_DIR) + "/cfgmgr/vlexadm/vlexadm", "test",
                  "nsdio disk1 " + std::string(op) + " 2048 " + std::to_string(l.sectors) + " " +
                      file + " " + std::to_string(l.chunk) + (l.random ? " random" : "")},
                 &out, 600000);
  return out.find(op[0] == 'r' ? "read " : "wrote ") != std::string::npos;
}

void BM_Nsd(benchmark::State& state, int node, const char* op, Load l) {
  const long before = serverTransfers(op);
  for (auto _ : state)
    if (!nsdio(node, op, l)) {
      state.SkipWithError("nsdio failed");
      return;
    }
  const long done = serverTransfers(op) - before;
  state.SetBytesProcessed(int64_t(state.iterations()) * l.sectors * 512);
  // The transfers done, each a round trip to the disk, as the server
  // counted them.
  state.counters["transfers"] = double(done);
  const long asked = long(state.iterations()) * ((l.sectors + l.chunk - 1) / l.chunk);
  if (before < 0 || done != asked) {
    const std::string why = "the server counted " + std::to_string(done) + " transfers of " +
                            std::to_string(asked);
    state.SkipWithError(why.c_str());
  }
}

void registerAll() {
  const struct {
    const char* name;
    int node;
    const char* op;
    Load l;
  } rows[] = {
      {"local/seq_read", Server, "read", Seq},
      {"client/seq_read", Client, "read", Seq},
      {"local/seq_write", Server, "write", Seq},
      {"client/seq_write", Client, "write", Seq},
      {"local/4k_seq_read", Server, "read", Small},
      {"client/4k_seq_read", Client, "read", Small},
      {"local/4k_seq_write", Server, "write", Small},
      {"client/4k_seq_write", Client, "write", Small},
      {"local/4k_rand_read", Server, "read", SmallRandom},
      {"client/4k_rand_read", Client, "read", SmallRandom},
      {"local/4k_rand_write", Server, "write", SmallRandom},
      {"client/4k_rand_write", Client, "write", SmallRandom},
  };
  for (const auto& r : rows)
    benchmark::RegisterBenchmark(r.name, BM_Nsd, r.node, r.op, r.l)
        ->Iterations(3)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
}

void ratios(const RatioReporter& rep) {
  const char* suffix = "/iterations:3/real_time";
  const struct {
    const char* what;
    const char* name;
    const char* target;
  } rows[] = {
      {"client / local, 1 MiB sequential read", "seq_read", "at most 1.25 (80% of local)"},
      {"client / local, 1 MiB sequential write", "seq_write", "at most 1.25 (80% of local)"},
      {"client / local, 4 KiB sequential read", "4k_seq_read", "at most 2"},
      {"client / local, 4 KiB sequential write", "4k_seq_write", "at most 2"},
      {"client / local, 4 KiB random read", "4k_rand_read", "at most 2"},
      {"client / local, 4 KiB random write", "4k_rand_write", "at most 2"},
  };
  for (const auto& r : rows)
    printRatio(rep, r.what, std::string("client/") + r.name + suffix,
               std::string("local/") + r.name + suffix, r.target);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string why = ClusterFixture::unavailableReason();
  if (!why.empty()) {
    fprintf(stderr, "nsd_bench: %s\n", why.c_str());
    return 0;
  }
  ClusterFixture fx;
  OrvoCluster oc(fx);
  fxP = &fx;
  std::string disk;
  const std::string list = oc.nodeList(2, "quorum,manager");
  if (fx.start(2) != E_OK || !oc.define(0, list) || !oc.define(1, list) ||
      oc.addNsd(2, "disk1", 1, {Server}, 64u << 20, &disk) != E_OK ||
      oc.start(0, false) != E_OK || oc.start(1, false) != E_OK) {
    fprintf(stderr, "nsd_bench: the cluster did not start\n");
    return 1;
  }
  // The server takes the disk once it has opened it: wait for a read to go.
  bool up = false;
  for (int tries = 0; tries < 600 && !(up = nsdio(Client, "read", {8, 8, false})); tries++)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  if (!up) {
    fprintf(stderr, "nsd_bench: the NSD was not served\n");
    return 1;
  }
  registerAll();
  argv = withRepetitions(&argc, argv, 5);
  return runClusterBenchmarks(argc, argv, "nsd_bench", ratios);
}
