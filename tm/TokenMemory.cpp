// Token memory: the checks of the two pools against the share that tokens
// and ranges may use, the reclaim requests and the monitor thread that
// carries them out one at a time, at most one every five seconds.
//
// Checks read the pools' and subpools' counters without their locks (a
// snapshot is good enough). The request (ReclaimInProgress and its
// parameters) is set and cleared under GlobalClassTableMutex and tested
// without it.

#include "tm/TokenMemory.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "classes/basic/HiResTime.h"
#include "lockmgr/BRSubpools.h"
#include "pagemgr/StoragePool.h"
#include "pagemgr/StorageSubpool.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupCfg.h"
#include "tasking/config/ConfigKeys.h"
#include "tasking/threads/Thread.h"
#include "tm/CacheSizeChange.h"
#include "tm/DomainVisit.h"
#include "tm/TmSubpools.h"
#include "tm/TokenClass.h"

// CheckThresholds and ReclaimIfNeeded read their figures through this pointer, so replacing it
// changes what both of them judge.
StorageFigures (*storageFigures)(bool client) = measureStorage;
StorageWatermarks storageWM = {};
int64_t storageMonitorPauseMs = 5000;
// While this is null, a client-side ReclaimStorage gives nothing back.
int (*reclaimClientFiles)(StripeGroup* sg, TokenClass* tc, int level) = nullptr;

// The pools' and subpools' counters are changed under their mutexes and
// read here without them, a snapshot: the race checker is told so.
#define SNAPSHOT_READS __attribute__((no_sanitize("thread")))

namespace {

constexpr int WaitForWork = 28801;
constexpr int WaitDelayed = 28802;
constexpr int ShareStep = 5;

// A null domain means that none was chosen, as in a forced request, which also carries result 0.
struct ReclaimRequest {
  TokenClass* rangeDomain;
  TokenClass* tokenDomain;
  int level;
  unsigned isClient;
  int result;
};
int32_t ReclaimInProgress = 0;  // under GlobalClassTableMutex; read without it
ReclaimRequest ReclaimParams = {};
ReclaimCounts counts = {};  // under GlobalClassTableMutex

// Bytes of the objects handed out. A subpool that does not exist counts as 0, and the product is
// widened to 64 bits first so that it cannot overflow an int.
SNAPSHOT_READS int64_t bytesOf(const StorageSubpool* sp) {
  return sp == nullptr ? 0
                       : int64_t(__atomic_load_n(&sp->inUse, __ATOMIC_RELAXED)) *
                             __atomic_load_n(&sp->objSize, __ATOMIC_RELAXED);
}
// Bytes of the objects the subpool has carved, whether handed out or free; the difference to
// bytesOf is its free part.
SNAPSHOT_READS int64_t carvedOf(const StorageSubpool* sp) {
  return sp == nullptr ? 0
                       : int64_t(__atomic_load_n(&sp->total, __ATOMIC_RELAXED)) *
                             __atomic_load_n(&sp->objSize, __ATOMIC_RELAXED);
}
SNAPSHOT_READS double fullness(const StorageSubpool* sp) {
  const int64_t c = carvedOf(sp);
  return c > 0 ? double(bytesOf(sp)) / double(c) : 0.0;
}
const StoragePool* poolOf(bool client) { return storagePool(client ? SharedPoolId : TokenPoolId); }
// Returns 0 for a missing pool or allocator, which makes measureStorage report zeros.
SNAPSHOT_READS int64_t poolMax(const StoragePool* p) {
  return p != nullptr && p->allocator != nullptr ? p->allocator->absoluteMaxBytes : 0;
}
SNAPSHOT_READS int64_t poolUse(const StoragePool* p, int use) {
  return __atomic_load_n(&p->bytesInUseBy[use], __ATOMIC_RELAXED);
}
bool within1(int a, int b) { return a - b <= 1 && b - a <= 1; }

}  // namespace

// Adds up the subpools of one side and turns the sums into whole percents of the pool's maximum,
// rounded towards zero. On the client side T stays 0.
SNAPSHOT_READS StorageFigures measureStorage(bool client) {
  StorageFigures f{0, 0, 0};
  const StoragePool* pool = poolOf(client);
  const int64_t onePct = poolMax(pool) / 100;
  // A positive onePct also proves that pool is not null, so the reads below need no test of their
  // own.
  if (onePct <= 0) return f;
  const int64_t inUse = __atomic_load_n(&pool->bytesInUse, __ATOMIC_RELAXED);
  int64_t range = 0, token = 0, freeSub = 0;
  if (client) {
    const StorageSubpool* sp[] = {brSubpools.clientTree, brSubpools.clientNode};
    for (const StorageSubpool* s : sp) {
      range += bytesOf(s);
      freeSub += carvedOf(s) - bytesOf(s);
    }
  } else {
    const StorageSubpool* ranges[] = {brSubpools.serverTree, brSubpools.serverNode,
                                      brSubpools.holderBitmap, brSubpools.holderList};
    const StorageSubpool* tokens[] = {tmSubpools.superToken, tmSubpools.clientNode};
    // Two range subpools with 100 and 300 bytes carved, 50% and 90% full, count here as 0.9 * 400
    // = 360 bytes, where the exact sum is 320. The estimate can only raise the use and lower the
    // free part.
    if (inUse >= __atomic_load_n(&pool->limit, __ATOMIC_RELAXED)) {
      // At the limit the subpools' carved objects are taken as full as the
      // fullest of each kind.
      double fr = 0, ft = 0, carvedR = 0, carvedT = 0;
      for (const StorageSubpool* s : ranges) {
        if (fullness(s) > fr) fr = fullness(s);
        carvedR += double(carvedOf(s));
      }
      for (const StorageSubpool* s : tokens) {
        if (fullness(s) > ft) ft = fullness(s);
        carvedT += double(carvedOf(s));
      }
      range = int64_t(fr * carvedR) + poolUse(pool, muTmBitmap);
      token = int64_t(ft * carvedT) + poolUse(pool, muTmTokens);
      freeSub = int64_t((1.0 - (fr > ft ? fr : ft)) * (carvedR + carvedT));
    } else {
      for (const StorageSubpool* s : ranges) {
        range += bytesOf(s);
        freeSub += carvedOf(s) - bytesOf(s);
      }
      for (const StorageSubpool* s : tokens) {
        token += bytesOf(s);
        freeSub += carvedOf(s) - bytesOf(s);
      }
      range += poolUse(pool, muTmBitmap);
      token += poolUse(pool, muTmTokens);
    }
  }
  // Free objects inside subpools are part of the pool's bytes in use, so they are taken off. With
  // a maximum of 1000 MB, 800 MB in use and 50 MB of it free in subpools, S is 75.
  f.S = int((inUse - freeSub) / onePct);
  f.R = int(range / onePct);
  f.T = int(token / onePct);
  return f;
}

// Judges the figures in three steps: comparison with the last periodic check, the threshold bits,
// then the choice of domains if a flag asks for it. Both out parameters stay null when no choice
// is made. Only a CtPeriodic call changes the watermarks.
int CheckThresholds(TokenClass** rangeDomain, TokenClass** tokenDomain, int flags) {
  *rangeDomain = nullptr;
  *tokenDomain = nullptr;
  const bool client = (flags & CtClient) != 0;
  const bool periodic = (flags & CtPeriodic) != 0;
  const StorageFigures f = storageFigures(client);
  const int S = f.S, R = f.R, T = client ? 0 : f.T, U = R + T;
  const int L = cfgValues.pctTokenMgrStorageUse;
  StorageWatermarks& wm = storageWM;
  int result = 0;
  if (periodic) {
    const int rangeWM = client ? wm.pctClientRangeWM : wm.pctRangeTokensWM;
    if ((wm.lastCheckThreshold & CtRanges) && within1(S, wm.pctStorageUseWM) && within1(R, rangeWM))
      result |= CtRangesStill;
    if (wm.lastCheckThreshold == 0 && within1(S, wm.pctStorageUseWM) && within1(T, wm.pctTokensWM))
      result |= CtNoChange;
  }
  // With S from 70 to 79 no threshold bit is set at all, which keeps the shares from swinging
  // between growing and shrinking.
  if (S <= 69 && U < L) {
    if (T < L / 2) result |= CtTokenRoom;
  } else {
    // With L = 30, S = 85, R = 12 and T = 17, U is 29: R is over 10 and T over 15, so both plain
    // bits are set.
    if (S > 79 && U >= L - 1) {
      if (R > L / 3) result |= CtRanges;
      if (T > L / 2) result |= CtTokens;
    }
    // In the same example T = 18 brings U to 30 and makes the case heavy. R and T then need to
    // exceed only L / 10 = 3 to get their heavy bits. Above S = 90 a U of 3 is enough, even
    // without a plain bit.
    const bool heavy = (S > 90 && U >= L / 10) || (U >= L && (result & (CtRanges | CtTokens)));
    if (heavy) {
      if (R > L / 10) result |= CtRanges | CtHeavyRanges;
      if (T > L / 10) result |= CtTokens | CtHeavyTokens;
    }
  }
  const bool choose = (flags & CtAlwaysChoose) || ((flags & CtChooseOnRoom) && (result & CtTokenRoom)) ||
                      ((flags & CtChooseOnRanges) && (result & (CtRanges | CtTokens))) ||
                      ((flags & CtChooseOnHeavy) && (result & (CtHeavyRanges | CtHeavyTokens)));
  if (choose) {
    TokenClass* range = nullptr;
    TokenClass* token = nullptr;
    // The flag, not the result, decides whether the domain with the fewest or the most ranges is
    // taken.
    const bool fewest = (flags & CtChooseOnRoom) != 0;
    visitActiveDomains(!client, [&](TokenClass* tc) {
      if (range == nullptr) {
        range = tc;
      } else {
        const uint32_t mine = __atomic_load_n(&tc->ServerRanges, __ATOMIC_RELAXED);
        const uint32_t kept = __atomic_load_n(&range->ServerRanges, __ATOMIC_RELAXED);
        if (fewest ? mine < kept
                   : mine > kept || (client && __atomic_load_n(&tc->ClientRanges, __ATOMIC_RELAXED) >
                                                   __atomic_load_n(&range->ClientRanges, __ATOMIC_RELAXED)))
          range = tc;
      }
      const int32_t share = __atomic_load_n(&tc->tcPctMaxFilesToCache, __ATOMIC_RELAXED);
      const uint32_t n = __atomic_load_n(&tc->nTokens, __ATOMIC_RELAXED);
      // Growth goes to the domain with the smallest share, shrinking to the one with the largest.
      // Equal shares are settled by the token count, fewest for growth and most for shrinking.
      // With neither bit set, no token domain is chosen.
      if (result & CtTokenRoom) {
        if (token == nullptr || share < token->tcPctMaxFilesToCache ||
            (share == token->tcPctMaxFilesToCache && n < token->nTokens))
          token = tc;
        // A domain at 100 cannot grow: the next one visited starts anew.
        if (token->tcPctMaxFilesToCache == 100) token = nullptr;
      } else if (result & CtTokens) {
        if (token == nullptr || share > token->tcPctMaxFilesToCache ||
            (share == token->tcPctMaxFilesToCache && n > token->nTokens))
          token = tc;
      }
      return true;
    });
    // A bit without a domain to act on is dropped, so a caller that asked for a choice does not
    // start work that has no target.
    if (range == nullptr) result &= ~CtRangeBits;
    if (token == nullptr) result &= ~CtTokenBits;
    // Heavy tokens whose chosen domain is already at share 10 count as no change, so
    // ReclaimIfNeeded does not schedule a reclaim for them.
    if (periodic && token != nullptr &&
        (((result & CtHeavyTokens) && !(result & CtNoChange) && token->tcPctMaxFilesToCache == 10) ||
         ((result & CtTokenRoom) && token->tcPctMaxFilesToCache == 100)))
      result |= CtNoChange;
    *rangeDomain = range;
    *tokenDomain = token;
  }
  // A mark stays where it was while its figure counts as unchanged, so slow drift adds up. With S
  // steady and a range mark of 20, a reading of 21 keeps the mark, and a following 22 is 2 away
  // and counts as movement.
  if (periodic) {
    wm.lastCheckThreshold = result;
    wm.pctStorageUseWM = S;
    if (!(result & CtNoChange)) wm.pctTokensWM = T;
    if (!(result & CtRangesStill)) (client ? wm.pctClientRangeWM : wm.pctRangeTokensWM) = R;
  }
  // Token bits are masked for the client side, but lastCheckThreshold has kept the full result.
  return client ? result & (CtRanges | CtHeavyRanges | CtRangesStill) : result;
}

void (*tokenMemoryCheck)(int level, unsigned isClient) = ReclaimIfNeeded;
uint32_t cacheShareChanges = 0;

namespace {
// The last unforced check per side that scheduled nothing (its key + 1).
std::atomic<uint64_t> lastQuietCheck[2];
}  // namespace

bool reclaimInProgress() { return __atomic_load_n(&ReclaimInProgress, __ATOMIC_ACQUIRE) != 0; }

// Both counters are copied under the mutex, so they belong to the same moment.
ReclaimCounts reclaimCounts() {
  ThMutexHolder h(&GlobalClassTableMutex);
  return counts;
}

// There is room for one request, so a second one is counted and dropped, not queued. The
// parameters are stored before the flag, and the mutex is held through the broadcast so that the
// monitor cannot miss it between its test and its wait.
void ScheduleTheReclaim(TokenClass* rangeDomain, TokenClass* tokenDomain, int result, int level,
                        unsigned isClient) {
  ThMutexHolder h(&GlobalClassTableMutex);
  if (ReclaimInProgress) {
    counts.dropped++;
    return;
  }
  counts.scheduled++;
  ReclaimParams = ReclaimRequest{rangeDomain, tokenDomain, level, isClient, result};
  __atomic_store_n(&ReclaimInProgress, 1, __ATOMIC_RELEASE);
  GlobalClassTableCond.broadcast(E_OK);
}

// A level above 0 skips the check and is scheduled without domains. Level 0 is scheduled only for
// heavy ranges or tokens that have moved, or for token room with a domain that can grow; a plain
// CtRanges or CtTokens is not enough.
void ReclaimIfNeeded(int level, unsigned isClient) {
  if (reclaimInProgress()) return;
  if (level > 0) {
    ScheduleTheReclaim(nullptr, nullptr, 0, level, isClient);
    return;
  }
  const StorageFigures f = storageFigures(isClient != 0);
  // CheckThresholds would set no threshold bit in this band, so the watermarks are left as they
  // are.
  if (f.S >= 70 && f.S <= 79) return;
  // The figures and shares of the last check that asked for nothing give
  // the same answer again: every grant runs this check.
  const uint32_t shares = __atomic_load_n(&cacheShareChanges, __ATOMIC_ACQUIRE);
  // S, R and T take 8 bits each, the change counter 23 bits and the side the lowest bit. The
  // counter is read before the check, so a share that changes meanwhile makes the stored key
  // outdated and the next check runs. Storing key + 1 leaves 0 to mean that nothing is stored yet.
  const uint64_t key = (uint64_t(uint8_t(f.S)) << 40) | (uint64_t(uint8_t(f.R)) << 32) |
                       (uint64_t(uint8_t(f.T)) << 24) | (uint64_t(shares & 0x7FFFFF) << 1) |
                       (isClient != 0 ? 1 : 0);
  std::atomic<uint64_t>& quiet = lastQuietCheck[isClient != 0 ? 1 : 0];
  if (quiet.load(std::memory_order_relaxed) == key + 1) return;
  TokenClass* range = nullptr;
  TokenClass* token = nullptr;
  const int r = CheckThresholds(&range, &token, isClient ? 0x38 : 0x5A);
  if (((r & CtHeavyRanges) && !(r & CtRangesStill)) || ((r & CtHeavyTokens) && !(r & CtNoChange)) ||
      ((r & CtTokenRoom) && token != nullptr))
    ScheduleTheReclaim(range, token, r, level, isClient);
  else
    quiet.store(key + 1, std::memory_order_relaxed);
}

namespace {

// Every domain of the side: the ones this node serves, or on the client
// side the domains of the file systems mounted here.
void reclaimEvery(TokenClass* except, int level, unsigned isClient) {
  // The domains are collected first and reclaimed after the visit has ended, so no reclaim runs
  // inside the visitor.
  std::vector<TokenClass*> all;
  visitActiveDomains(!isClient, [&](TokenClass* tc) {
    if (tc != except) all.push_back(tc);
    return true;
  });
  for (TokenClass* tc : all) ReclaimStorage(tc, zero2infinity, level, isClient);
}

// Chooses the range domain anew from the present figures. It is not a periodic check, so the
// watermarks keep their values; range may come back null.
int recheck(unsigned isClient, TokenClass** range) {
  TokenClass* token = nullptr;
  return CheckThresholds(range, &token, isClient ? 0x21 : 0x41);
}

}  // namespace

// Works on a copy of the request and clears the flag as its last step, so new requests are dropped
// until the reclaim has ended.
void DriveReclaimStorage() {
  ReclaimRequest p;
  {
    ThMutexHolder h(&GlobalClassTableMutex);
    p = ReclaimParams;
  }
  TokenClass* range = p.rangeDomain;
  switch (p.level) {
    case 0: {
      // Without CtRanges there are no ranges to give back; a request for tokens or token room is
      // served by the share change in monitorStorageLevel.
      if (!(p.result & CtRanges)) break;
      int r = 0;
      // The pass number is also the reclaim level, so the narrow level 1 is tried first. The
      // figures are taken again after each pass, and pass 2 may therefore work on another domain.
      for (int pass = 1; pass <= 2; pass++) {
        if (range != nullptr) ReclaimStorage(range, zero2infinity, pass, p.isClient);
        r = recheck(p.isClient, &range);
        if (!(r & CtRanges)) break;
      }
      if (r != 0) reclaimEvery(range, 3, p.isClient);
      break;
    }
    case 1:
    case 2:
      // A forced request names no domain, so one has to be chosen before the reclaim.
      recheck(p.isClient, &range);
      if (range != nullptr) ReclaimStorage(range, zero2infinity, p.level, p.isClient);
      recheck(p.isClient, &range);
      break;
    case 3:
      reclaimEvery(nullptr, 3, p.isClient);
      recheck(p.isClient, &range);
      break;
    default:
      break;
  }
  ThMutexHolder h(&GlobalClassTableMutex);
  __atomic_store_n(&ReclaimInProgress, 0, __ATOMIC_RELEASE);
}

// The server side is handed on whole. The client side needs the file system in use for the length
// of the call, and each successful useStripeGroup is paired with EndUse.
void ReclaimStorage(TokenClass* tc, ByteRange range, int level, unsigned isClient) {
  if (!isClient) {
    reclaimServerRanges(tc, range, level);
    return;
  }
  // The domain's file system held; none in use: nothing.
  StripeGroup* sg = nullptr;
  if (StripeGroupCfg::useStripeGroup(&sg, nullptr, &tc->domainId, 0, 0, -1) != E_OK) return;
  // A domain without cached client ranges is skipped. The number returned is added to the domain's
  // ClientReclaims.
  if (isClient && __atomic_load_n(&tc->ClientRanges, __ATOMIC_RELAXED) != 0 && reclaimClientFiles != nullptr) {
    const int n = reclaimClientFiles(sg, tc, level);
    __atomic_add_fetch(&tc->ClientReclaims, uint64_t(n), __ATOMIC_RELAXED);
  }
  sg->EndUse();
}

// Waits for a request, carries it out, adjusts one domain's share and then pauses. The flag is
// tested before waiting, so a request stored during the pause is found without another broadcast,
// though it starts only after the pause.
void monitorStorageLevel(void*) {
  for (;;) {
    {
      ThMutexHolder h(&GlobalClassTableMutex);
      while (!ReclaimInProgress) GlobalClassTableCond.wait(WaitForWork, "REASON_WAIT_FOR_WORK");
    }
    unsigned isClient;
    {
      // The side is read before the reclaim: once DriveReclaimStorage has cleared the flag, a new
      // request may overwrite the parameters.
      ThMutexHolder h(&GlobalClassTableMutex);
      isClient = ReclaimParams.isClient;
    }
    DriveReclaimStorage();
    TokenClass* range = nullptr;
    TokenClass* token = nullptr;
    // The figures are judged again after the reclaim, so the share follows what is still in use. A
    // client-side check returns range bits only, so shares move only after a server-side request.
    const int r = CheckThresholds(&range, &token, isClient ? 0x24 : 0x46);
    if (token != nullptr) {
      if ((r & CtTokens) && token->tcRecoveryState == tcActive)
        sendChangeCacheSize(token, -ShareStep, 1);
      else if (r & CtTokenRoom)
        sendChangeCacheSize(token, ShareStep, 0);
    }
    // The pause is read in each round, so a change takes effect at the next one. It is split into
    // seconds and nanoseconds: 1500 gives 1 and 500000000.
    const int64_t ms = __atomic_load_n(&storageMonitorPauseMs, __ATOMIC_RELAXED);
    Thread::delayFor(HiResTime(uint32_t(ms / 1000), uint32_t(ms % 1000) * 1000000u), WaitDelayed,
                     "delayed");
  }
}

Errno startStorageMonitor() {
  return newThread(ThNameTmMonitorStorage, monitorStorageLevel, nullptr, ThPoolNone) != nullptr
             ? Errno(E_OK)
             : Errno(E_NOMEM);
}

// Text that does not start with a number, and numbers outside 0 to 5, become level 0, which is an
// ordinary check and may schedule nothing. Trailing text is ignored, so "3x" is level 3.
void tokenMgrReclaimCmd(const char* levelText, unsigned isClient) {
  if (cfgValues.clusterType == CLUSTER_SINGLE) return;
  char* end = nullptr;
  long level = strtol(levelText, &end, 10);
  if (end == levelText || level < 0 || level > 5) level = 0;
  ReclaimIfNeeded(int(level), isClient);
}
