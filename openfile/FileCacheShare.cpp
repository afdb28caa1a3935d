// The token servers' shares of this node's file cache: each file system's
// server sets its share in percent, and the node's limit on cached files
// follows the lowest share over its file systems. Files are stolen from
// the cache as it fills, so a lower limit steals nothing here.

#include "openfile/OpenFile.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupCfg.h"
#include "tm/TokenClass.h"

Errno GlobalFS::changeMaxFilesToCache(int pct, const DiskUID& id, actEntry* out) {
  constexpr int MinPct = 10, MaxPct = 100;
  StripeGroup* sg = nullptr;
  if (Errno rc = StripeGroupCfg::useStripeGroup(&sg, nullptr, &id, 0, 0, -1)) return rc;
  sg->EndUse();
  TokenClass* tc = Domain2TClass(id);
  if (tc == nullptr) return E_NOENT;
  Domain2TClassRelease(tc);
  if (pct < MinPct) pct = MinPct;
  if (pct > MaxPct) pct = MaxPct;
  int32_t lowest = MaxPct;
  {
    ThMutexHolder h(&mutex);
    int at = 0;
    while (at < nCacheShares && cacheShares[at].id != id) at++;
    if (at == nCacheShares) {
      // A full table reuses the last entry: the limit follows the lowest
      // share all the same.
      if (nCacheShares < CacheShares) nCacheShares++;
      at = nCacheShares - 1;
      cacheShares[at].id = id;
    }
    cacheShares[at].pct = pct;
    for (int i = 0; i < nCacheShares; i++)
      if (cacheShares[i].pct < lowest) lowest = cacheShares[i].pct;
    const int64_t limit = int64_t(fileCacheLimitMax) * lowest / 100;
    __atomic_store_n(&fileCacheLimit, limit < fileCacheLimitMin ? fileCacheLimitMin : int32_t(limit),
                     __ATOMIC_RELAXED);
  }
  out->word[1] = static_cast<uint32_t>(stealsSinceReport.exchange(0));
  out->word[2] = static_cast<uint32_t>(lowest);
  return E_OK;
}
