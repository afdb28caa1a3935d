// The token servers' shares of this node's file cache: each file system's
// server sets its share in percent, and the node's limits follow the
// lowest share over its file systems. The cut goes to the stat cache
// first, then to the files; files over the new limit are stolen.

#include <algorithm>

#include "openfile/FileCache.h"
#include "openfile/FileHashTab.h"
#include "openfile/OpenFile.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupCfg.h"
#include "tasking/config/ConfigKeys.h"
#include "tm/DomainVisit.h"
#include "tm/TokenClass.h"

namespace {

constexpr int MinSharePct = 10, MaxSharePct = 100;

// The lowest share over the file systems with a token domain here; 100
// when none has one.
int lowestShare() {
  int lowest = MaxSharePct;
  visitActiveDomains(false, [&](TokenClass* tc) {
    lowest = std::min(lowest, int(__atomic_load_n(&tc->tcPctMaxFilesToCache, __ATOMIC_RELAXED)));
    return true;
  });
  return lowest;
}

// The stat cache's size: the configured one, or the one the start-up
// sized when the configuration leaves it.
int statCacheSize(const GlobalFS* g) {
  const int configured = cfgValues.maxStatCache;
  return configured >= 0 ? configured : g->statCacheLimit;
}

}  // namespace

void GlobalFS::setCleanerTargets() {
  if (OpenFileHTP != nullptr) OpenFileHTP->setTargets(__atomic_load_n(&fileCacheLimit, __ATOMIC_RELAXED));
}

Errno GlobalFS::changeMaxFilesToCache(int pct, const DiskUID& id, actEntry* out) {
  StripeGroup* sg = nullptr;
  if (Errno rc = StripeGroupCfg::useStripeGroup(&sg, nullptr, &id, 0, 0, -1)) return rc;
  TokenClass* tc = Domain2TClass(id);
  if (tc == nullptr) {
    sg->EndUse();
    return E_NOENT;
  }
  pct = std::clamp(pct, MinSharePct, MaxSharePct);
  __atomic_store_n(&tc->tcPctMaxFilesToCache, pct, __ATOMIC_RELAXED);
  Domain2TClassRelease(tc);
  const int lowest = lowestShare();

  // The cut of the lowest share: the stat cache takes it first.
  const int64_t S = statCacheSize(this);
  const int64_t total = int64_t(fileCacheLimitMax) + S;
  const int64_t cut = total - total * lowest / 100;
  int64_t compact = 0, target = fileCacheLimitMax;
  if (cut < S)
    compact = S - cut;
  else
    target = fileCacheLimitMax - (cut - S);
  if (OpenFileHTP != nullptr) OpenFileHTP->setMaxCompact(int(compact));
  const int32_t previous = __atomic_load_n(&fileCacheLimit, __ATOMIC_RELAXED);
  const int32_t limit = target > fileCacheLimitMax ? fileCacheLimitMax
                                                   : int32_t(std::max<int64_t>(target, fileCacheLimitMin));
  __atomic_store_n(&fileCacheLimit, limit, __ATOMIC_RELAXED);
  setCleanerTargets();
  if (target < previous && nCachedFiles.load() > getEffFileCacheLimit()) (void)StealOpenFile(StealToLimit, 0);

  CachedFileList* list = fileInodeCalls.fileList != nullptr ? fileInodeCalls.fileList(sg) : nullptr;
  out->word[1] = list != nullptr ? uint32_t(list->stealsForNewFiles.exchange(0)) : 0;
  out->word[2] = uint32_t(lowest);
  sg->EndUse();
  return E_OK;
}
