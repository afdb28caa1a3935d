// The resource monitor's passes. The per-domain samples are touched only by
// the monitor; domains are visited under their slots' shared holds; the
// totals are single words that the query handlers read without locks.

#include "tm/ResourceMonitor.h"

#include <sys/times.h>
#include <unistd.h>

#include <cstring>

#include "cfgmgr/ClusterConfiguration.h"
#include "classes/basic/HiResTime.h"
#include "lockmgr/BRSubpools.h"
#include "pagemgr/StoragePool.h"
#include "pagemgr/StorageSubpool.h"
#include "tasking/config/ConfigKeys.h"
#include "tasking/threads/Thread.h"
#include "tm/DomainVisit.h"
#include "tm/NewHomeStats.h"
#include "tm/TmSubpools.h"
#include "tm/TokenClass.h"

namespace {

constexpr int WaitDelayed = 28803;
constexpr uint32_t PassSeconds = 30;
// A candidate whose clients keep this share or more is left where it is.
constexpr int32_t LeastMovableShare = 11;

// A missing subpool counts as 0. The product is formed in 64 bits: 1000 objects of 64 bytes give
// 64000.
uint64_t subpoolBytes(const StorageSubpool* sp) {
  return sp == nullptr ? 0
                       : uint64_t(__atomic_load_n(&sp->inUse, __ATOMIC_RELAXED)) *
                             uint64_t(__atomic_load_n(&sp->objSize, __ATOMIC_RELAXED));
}

ClusterConfiguration* localCfg() { return myClusterCfg; }

// Without a cluster configuration the calls do nothing and answer 0 or false, so a pass can run
// before there is one.
const MonitorReports clusterReports = {
    [](SgNewHomeStats* sg) { return localCfg() != nullptr ? localCfg()->sendSgStats(sg) : 0; },
    [](SgNewHomeStats* sg, newHomeStats* node) {
      return localCfg() != nullptr ? localCfg()->setSgStats(sg, node) : 0;
    },
    [](SgNewHomeStats* sg) { return localCfg() != nullptr ? localCfg()->findNewHomeForSG(sg) : 0; },
    [] { return localCfg() != nullptr && localCfg()->IamPreferredAdminNode(); },
    [] { return localCfg() != nullptr && localCfg()->getNewPreferred(); },
    [] {
      if (localCfg() != nullptr) localCfg()->resetNewPreferred();
    },
    [] { return cfgValues.autoSgLoadBalance != 0; },
};

}  // namespace

const MonitorReports& clusterMonitorReports() { return clusterReports; }

// Takes one sample from each active domain, stores the node's totals, reports them and may ask for
// a domain to be moved. Only the monitor's thread may call it, as rings and samples have no lock.
void ResourceMonitor::pass(double interval, uint64_t cpuTicks, int64_t ticksPerSec) {
  if (interval <= 0) interval = 1;
  if (ticksPerSec < 1) ticksPerSec = 1;
  // Slots run from 1 to RingSlots; after the last the index returns to 1 and overwrites the oldest
  // sample.
  index_ = index_ % RingSlots + 1;
  if (index_ == RingSlots) ringFull_ = true;
  nodeRing_[index_] = 0;
  candidate_ = nullptr;
  uint32_t candidateRate = 0;
  visitActiveDomains(true, [&](TokenClass* tc) {
    const uint64_t total = __atomic_load_n(&tc->totalRequests, __ATOMIC_RELAXED);
    // The domain's counter only grows, so the sample is its difference from the previous pass.
    const uint64_t fresh = total - tc->requestsAtLastSample;
    tc->requestsAtLastSample = total;
    tc->samples[index_] = uint32_t(fresh);
    nodeRing_[index_] += fresh;
    uint64_t sum = 0;
    for (int i = 1; i <= RingSlots; i++) sum += tc->samples[i];
    // Requests per second over the whole ring, taking the latest interval as the length of every
    // slot.
    const uint32_t rate = uint32_t(double(sum) / (RingSlots * interval));
    __atomic_store_n(&tc->lastIntervalRequests, rate, __ATOMIC_RELAXED);
    // The previous domain's record goes first.
    if (pending_) {
      reports_.sendSgStats(&record_);
      pending_ = false;
    }
    // The last domain's record stays pending after the visit and goes out below, together with the
    // node's own figures.
    if (setSGStats(&record_, tc->domainId) == E_OK) pending_ = true;
    const int32_t share = __atomic_load_n(&tc->tcPctMaxFilesToCache, __ATOMIC_RELAXED);
    // The first domain is taken as it comes. A later one replaces it only with a lower share and
    // at least its rate: against share 40 and rate 5, share 20 with rate 5 wins, but with rate 4
    // it does not.
    if (candidate_ == nullptr || (share < candidateShare_ && rate >= candidateRate)) {
      candidate_ = tc;
      candidateRate = rate;
      candidateShare_ = share;
      candidateRecord_ = pending_ ? record_ : SgNewHomeStats{};
      memcpy(candidateRecord_.sgId, tc->domainId.words, sizeof candidateRecord_.sgId);
    }
    return true;
  });
  const StoragePool* pool = storagePool(TokenPoolId);
  uint64_t space = subpoolBytes(brSubpools.serverTree) + subpoolBytes(brSubpools.serverNode) +
                   subpoolBytes(brSubpools.holderBitmap) + subpoolBytes(brSubpools.holderList) +
                   subpoolBytes(tmSubpools.superToken) + subpoolBytes(tmSubpools.clientNode);
  if (pool != nullptr)
    space += uint64_t(__atomic_load_n(&pool->bytesInUseBy[muTmTokens], __ATOMIC_RELAXED)) +
             uint64_t(__atomic_load_n(&pool->bytesInUseBy[muTmBitmap], __ATOMIC_RELAXED));
  __atomic_store_n(&totalTmSpace, space, __ATOMIC_RELAXED);
  uint64_t requests = 0;
  for (int i = 1; i <= RingSlots; i++) requests += nodeRing_[i];
  __atomic_store_n(&totalTmRequests, uint32_t(double(requests) / (RingSlots * interval)),
                   __ATOMIC_RELAXED);
  cpuRing_[index_] = cpuTicks - lastCpuTicks_;
  lastCpuTicks_ = cpuTicks;
  uint64_t ticks = 0;
  for (int i = 1; i <= RingSlots; i++) ticks += cpuRing_[i];
  // CPU ticks that make one percent: 30 seconds at 100 ticks per second give 30, so an average of
  // 60 ticks per slot is 2 percent.
  const double onePct = interval * double(ticksPerSec) / 100;
  __atomic_store_n(&totalTmTime, uint32_t(double(ticks) / RingSlots / onePct), __ATOMIC_RELAXED);

  const bool preferred = reports_.preferredAdminNode();
  // The preferred admin node reports its figures even with no domain record, using an empty one.
  if (pending_ || preferred) {
    newHomeStats node;
    handleNewHomeQuery(&node);
    SgNewHomeStats none{};
    reports_.setSgStats(pending_ ? &record_ : &none, &node);
    pending_ = false;
  }
  // The pointer is only tested here; share and record were copied during the visit, while the
  // domain was held.
  if (candidate_ != nullptr && reports_.autoLoadBalance()) {
    const bool newPreferred = reports_.newPreferredKnown();
    if (candidateShare_ >= LeastMovableShare || !ringFull_) {
      if (preferred || !newPreferred) reports_.resetNewPreferred();
    }
    // A share of 10 with a full ring asks for a new home, 11 does not. Apart from that, a node
    // that is not preferred asks once a new preferred one is known.
    if ((candidateShare_ < LeastMovableShare && ringFull_) || (!preferred && newPreferred)) {
      reports_.findNewHomeForSG(&candidateRecord_);
      // The ring must reach its last slot again before a low share can cause another request.
      ringFull_ = false;
    }
  }
}

// Runs forever. The first pass has no measured interval and uses 1 second.
void monitorResources(void*) {
  ResourceMonitor m;
  double interval = 1;
  const int64_t tps = sysconf(_SC_CLK_TCK);
  for (;;) {
    tms t;
    times(&t);
    m.pass(interval, uint64_t(t.tms_utime + t.tms_stime), tps);
    const HiResTime before = HiResTime::now();
    Thread::delayFor(HiResTime(PassSeconds, 0u), WaitDelayed, "delayed");
    const HiResTime after = HiResTime::now();
    const HiResTime slept = after - before;
    // The measured sleep, not the nominal one: 30 seconds and 250 million nanoseconds give 30.25.
    interval = double(slept.seconds) + double(slept.nanoseconds) / 1e9;
  }
}
