// The token server's byte-range grant and exact release with the token
// memory check that every grant and release runs, against the same pair
// without it; printed as a ratio at the end. Each counts the grants.

#include <benchmark/benchmark.h>

#include <cstdio>

#include "bench/RatioReporter.h"
#include "tests/tm/TmWorld.h"
#include "tm/TokenMemory.h"

namespace {

struct World : tmtest::DomainTest {
  void TestBody() override {}
  using DomainTest::SetUp;
  // Node 2's request for mode over [0, 4095] of file 9; the reply's length.
  int tell(int mode, uint32_t flags) {
    RangeRequest rr{};
    rr.req.domain = sg->id;
    rr.req.tokenId = tmtest::tokenId(sg, 9, 0, 7);
    rr.req.mode = static_cast<int16_t>(mode);
    rr.req.node = 2;
    rr.req.flags = flags;
    rr.req.seqNum = ++seq;
    rr.required = {0, 4095};
    rr.desired = {0, 4095};
    char body[TmRangeRequestBytes];
    tmExportRequest(rr, body);
    return serverTell(2, rr.req, body, TmRangeRequestBytes, &reply);
  }
  int64_t seq = 0;
  std::vector<char> reply;
};
World* world = nullptr;

void noCheck(int, unsigned) {}

void grants(benchmark::State& state, void (*check)(int, unsigned)) {
  tokenMemoryCheck = check;
  int64_t granted = 0;
  for (auto _ : state) {
    granted += world->tell(2, 0) > 0;
    world->tell(0, CTM_A_EXACT);
  }
  tokenMemoryCheck = ReclaimIfNeeded;
  state.counters["grants"] = countPerIteration(double(granted));
}

void BM_GrantWithoutCheck(benchmark::State& state) { grants(state, noCheck); }
BENCHMARK(BM_GrantWithoutCheck);
void BM_GrantWithCheck(benchmark::State& state) { grants(state, ReclaimIfNeeded); }
BENCHMARK(BM_GrantWithCheck);

}  // namespace

int main(int argc, char** argv) {
  world = new World;
  world->SetUp();
  RatioReporter reporter;
  runRepeated(argc, argv, 9, &reporter);
  printRatio(reporter, "byte-range grant with the memory check", "BM_GrantWithCheck",
             "BM_GrantWithoutCheck", "<= 1.05");
  return 0;
}
