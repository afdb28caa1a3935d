// The module's half of openclose_bench, a program of the module's build run
// as a process of the node:
//   openclose_module SG W0 W1 INODE [benchmark options]
// opens the file INODE of the file system at SG read-only and closes it
// again through the module's senders (mailbox types 1 and 2), against two
// Null requests (type 7) in the same mailbox class, and prints the ratio.
// Every request sent is counted by type, for the daemon's counts beside
// them. Exits 0, or with the number of the step that failed.

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <benchmark/benchmark.h>

#include "bench/RatioReporter.h"
#include "kernext/KernelOperation.h"
#include "kernext/kxRequests.h"
#include "kernext/vlexMount.h"
#include "tests/vlexd/ActAsModule.h"

using namespace kext;

namespace {

constexpr int OpenRead = 0x1;  // the open flags' read bit

StripeGroup* fs = nullptr;
uint32_t inode = 0;
int64_t opensSent = 0, closesSent = 0, nullsSent = 0;

// One open of the file and its close; the first error.
Errno openAndClose(KernelOperation* op) {
  FileUID fid{0, inode, AnyGeneration};
  ext_cred_t cred{};
  OpenInstance* oi = nullptr;
  opensSent++;
  if (Errno rc = kQVSOpen(op, &fid, OpenRead, &oi, &cred, nullptr, 0, 0, nullptr)) return rc;
  if (oi == nullptr) return E_INVAL;
  VLEXVInfo vinfo{};
  vinfo.instanceP = oi;
  closesSent++;
  return kQVSClose(op, &vinfo, 0);
}

Errno null(KernelOperation* op) {
  nullsSent++;
  return kQVSNull(op, 0);
}

void BM_OpenCloseCached(benchmark::State& state) {
  KernelOperation op;
  op.sgP = fs;
  int64_t done = 0;
  for (auto _ : state) {
    if (openAndClose(&op) != E_OK) {
      state.SkipWithError("open and close");
      break;
    }
    done++;
  }
  state.counters["opened_closed"] = countPerIteration(double(done));
}
BENCHMARK(BM_OpenCloseCached)->UseRealTime();

void BM_TwoNullRequests(benchmark::State& state) {
  KernelOperation op;
  op.sgP = fs;
  int64_t answered = 0;
  for (auto _ : state) {
    if (null(&op) != E_OK || null(&op) != E_OK) {
      state.SkipWithError("Null request");
      break;
    }
    answered += 2;
  }
  state.counters["answered"] = countPerIteration(double(answered));
}
BENCHMARK(BM_TwoNullRequests)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  if (!actAsModule()) return 3;
  fs = reinterpret_cast<StripeGroup*>(strtoull(argv[1], nullptr, 0));
  inode = static_cast<uint32_t>(strtoul(argv[4], nullptr, 0));
  {
    // The first open reads the file into the daemon's cache; the runs find
    // it there.
    KernelOperation op;
    op.sgP = fs;
    if (Errno rc = openAndClose(&op)) {
      fprintf(stderr, "openclose_module: open and close of inode %u: %d\n", inode, rc);
      return 4;
    }
    if (Errno rc = null(&op)) {
      fprintf(stderr, "openclose_module: Null request: %d\n", rc);
      return 5;
    }
  }
  // The benchmark library reads the program's name and the caller's options.
  argv[4] = argv[0];
  RatioReporter reporter;
  runInterleaved(argc - 4, argv + 4, 7, &reporter);
  printf("\ntime ratios\n");
  printRatio(reporter, "two Null requests / open and close (cached)", "BM_TwoNullRequests/real_time",
             "BM_OpenCloseCached/real_time", "at least 0.6");
  printf("requests sent: type 1: %" PRId64 " type 2: %" PRId64 " type 7: %" PRId64 "\n", opensSent, closesSent,
         nullsSent);
  fflush(stdout);
  _exit(0);
}
