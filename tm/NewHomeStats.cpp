// The load figures the configuration manager asks for: this node's free
// token memory and totals, one file system's token space and request rate,
// and the space request, which shrinks the file caches of the domains this
// node serves before the node answers.

#include "tm/NewHomeStats.h"

#include <cstring>

#include "cfgmgr/cluster/ClusterMgmt.h"
#include "pagemgr/StoragePool.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupCfg.h"
#include "tm/CacheSizeChange.h"
#include "tm/DomainVisit.h"
#include "tm/TokenClass.h"

uint64_t totalTmSpace = 0;
uint32_t totalTmRequests = 0;
uint32_t totalTmTime = 0;

namespace {

constexpr uint64_t RangeBytes = 128, TokenBytes = 164;
// A domain at a share of 11 is still asked to shrink; one at 10 is passed over.
constexpr int SpaceStep = 5;
constexpr int32_t LeastShrinkable = 11;

// The difference is taken in signed arithmetic, from one relaxed load without a lock, so it is
// only a snapshot. Without a pool or its allocator the answer is 0.
int64_t freeTokenMemory() {
  const StoragePool* p = storagePool(TokenPoolId);
  if (p == nullptr || p->allocator == nullptr) return 0;
  return int64_t(p->allocator->absoluteMaxBytes) - __atomic_load_n(&p->bytesInUse, __ATOMIC_RELAXED);
}

}  // namespace

// The casts make both products 64 bits wide. For example 10 ranges and 3 tokens give 1280 + 492 =
// 1772 bytes. The two counters are loaded one after the other, so they may belong to slightly
// different moments.
uint64_t domainTokenSpace(const TokenClass* tc) {
  return uint64_t(__atomic_load_n(&tc->ServerRanges, __ATOMIC_RELAXED)) * RangeBytes +
         uint64_t(__atomic_load_n(&tc->nTokens, __ATOMIC_RELAXED)) * TokenBytes;
}

int percentFreeSpace() {
  const StoragePool* p = storagePool(TokenPoolId);
  if (p == nullptr || p->allocator == nullptr) return 0;
  // The limit is divided first and truncated: a limit of 1000 bytes with 255 free gives 10 and
  // then 25 percent. A limit under 100 bytes makes onePct 0, which the test below keeps from being
  // a divisor.
  const int64_t onePct = p->allocator->absoluteMaxBytes / 100;
  return onePct > 0 ? int(freeTokenMemory() / onePct) : 0;
}

Errno setSGStats(SgNewHomeStats* record, DiskUID id) {
  StripeGroup* sg = nullptr;
  if (StripeGroupCfg::useStripeGroup(&sg, nullptr, &id, 0, 0, -1) != E_OK) return E_NOENT;
  TokenClass* tc = Domain2TClass(id);
  if (tc == nullptr) {
    // The use of the file system taken above has to end on this path too.
    sg->EndUse();
    return E_NOENT;
  }
  // Filled as a local copy and handed over only at the end, so the error returns above leave
  // *record untouched.
  SgNewHomeStats r{};
  memcpy(r.sgId, id.words, sizeof r.sgId);
  r.tmSpace = domainTokenSpace(tc);
  r.freeSpace = uint64_t(freeTokenMemory());
  r.tmRequests = __atomic_load_n(&tc->lastIntervalRequests, __ATOMIC_RELAXED);
  r.cpuUsage = __atomic_load_n(&totalTmTime, __ATOMIC_RELAXED);
  r.totalTmRequests = __atomic_load_n(&totalTmRequests, __ATOMIC_RELAXED);
  // The figures are already copied into r, so tc and sg are not touched once they are given back,
  // in the reverse order of taking them.
  Domain2TClassRelease(tc);
  sg->EndUse();
  *record = r;
  return E_OK;
}

// freeSpace and pctFree come from two separate readings of the pool, so they can differ slightly
// while memory is being used.
void handleNewHomeQuery(newHomeStats* out) {
  newHomeStats s{};
  s.freeSpace = uint64_t(freeTokenMemory());
  s.pctFree = uint32_t(percentFreeSpace());
  s.cpuUsage = __atomic_load_n(&totalTmTime, __ATOMIC_RELAXED);
  s.tmRequests = __atomic_load_n(&totalTmRequests, __ATOMIC_RELAXED);
  s.grade = 0;
  s.tmSpace = __atomic_load_n(&totalTmSpace, __ATOMIC_RELAXED);
  *out = s;
}

void handleNewHomeSpace() {
  visitActiveDomains(true, [](TokenClass* tc) {
    if (__atomic_load_n(&tc->tcPctMaxFilesToCache, __ATOMIC_RELAXED) >= LeastShrinkable)
      sendChangeCacheSize(tc, -SpaceStep, 0);
    return true;
  });
}

void installNewHomeStats() {
  tmClusterHooks.newHomeQuery = [](uint32_t kind, newHomeStats* out) {
    // A space request is answered with the ordinary load record as well; the shrinking is only
    // started before the figures are read.
    if (kind == NewHomeKindSpace) handleNewHomeSpace();
    handleNewHomeQuery(out);
  };
  tmClusterHooks.sgStats = [](SgNewHomeStats* out, const DiskUID& id) { return setSGStats(out, id); };
}
