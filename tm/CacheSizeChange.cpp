// The file system's manager moves its nodes' file-cache shares of one
// domain by a step: nodes that steal more than their share of files get
// more room when the domain grows, and keep theirs when it shrinks. The
// statistics it reads are written only by this routine's reply processing
// and by recovery: they are read without the domain lock.

#include "tm/CacheSizeChange.h"

#include <cstring>
#include <memory>
#include <new>

#include "cfgmgr/ClusterConfiguration.h"
#include "classes/basic/ByteOrder.h"
#include "classes/zvcomm/MsgTable.h"
#include "classes/zvcomm/RpcContext.h"
#include "classes/zvcomm/ZvcRpc.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupCfg.h"
#include "tm/TokenClass.h"
#include "tm/TokenMemory.h"

Errno (*tmChangeMaxFilesToCache)(int pct, const DiskUID& id, actEntry* out) = nullptr;

namespace {

constexpr int MaxPct = 100, MinPct = 10;

// The share of a node by its steals: ratio (1 without steals) of base.
uint64_t stealShare(int64_t steal, int64_t avg, int64_t base) {
  // Callers pass avg as a hundredth of all steals, at least 1, so ratio is roughly this node's
  // percentage of them. Because avg is rounded down, ratio can pass 100: 199 steals, all by one
  // node, give avg 1 and ratio 199.
  const int64_t ratio = steal == 0 ? 1 : steal / avg;
  return static_cast<uint64_t>(ratio * base / 100);
}

}  // namespace

void noteCacheReply(TcNodeStats* s, const actEntry& e) {
  // A node's words as its own handler bounds its share: 10 to 100, and no
  // steal count below 0.
  const int32_t steal = static_cast<int32_t>(e.word[1]);
  const int32_t pct = static_cast<int32_t>(e.word[2]);
  // Relaxed stores keep each field whole by itself, not the three together: a reader may find the
  // new steal count beside the old share.
  __atomic_store_n(&s->ReqCount, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&s->StealCount, steal < 0 ? 0 : steal, __ATOMIC_RELAXED);
  __atomic_store_n(&s->cliMaxFilesToCache, pct < MinPct ? MinPct : pct > MaxPct ? MaxPct : pct,
                   __ATOMIC_RELAXED);
}

// The results are not clamped here. Growing by 5, shares 50 and 50 with steals 150 and 50 give avg
// 2 and ratios 75 and 25. Of the sum 100 that is 75 and 25, so the first node goes to 60 and the
// second stays at 50.
int computeCacheShares(int n, const int32_t* pct, const int32_t* steal, int delta,
                       int32_t* newPct, int32_t* limit) {
  // In 64 bits: a node's steal count goes up to INT32_MAX.
  int64_t sumPct = 0, sumSteal = 0;
  for (int i = 0; i < n; i++) {
    sumPct += pct[i];
    sumSteal += steal[i];
  }
  if (delta >= 0) {
    for (int i = 0; i < n; i++) newPct[i] = pct[i] + delta;
    // With no share above 100, the sum gets this high only when every node is at 100.
    if (sumPct >= int64_t(MaxPct) * n) {
      *limit = MaxPct;
      return CacheShareAtLimit;
    }
    // Below 100 steals avg would be 0 and the division would trap, so the equal step set above
    // stands for every node.
    if (sumSteal >= 100) {
      const int64_t avg = sumSteal / 100;
      for (int i = 0; i < n; i++)
        newPct[i] = stealShare(steal[i], avg, sumPct) > static_cast<uint64_t>(pct[i])
                        ? pct[i] + 2 * delta
                        : pct[i];
    }
    return 0;
  }
  const int32_t d = -delta;
  const int64_t total = int64_t(d) * n;
  for (int i = 0; i < n; i++) newPct[i] = pct[i] - d;
  // With no share below 10, a sum this low means every node is at 10.
  if (sumPct >= 1 && sumPct <= int64_t(MinPct) * n) {
    *limit = MinPct;
    return CacheShareAtLimit;
  }
  const int64_t excess = sumPct - total;
  // A negative excess would turn into a huge unsigned share and make nodes look like heavy
  // stealers. Shrinking the example above by 5 leaves excess 90 and shares 67 and 22: the first
  // node keeps 50, the second drops to 40.
  if (excess > 0 && sumSteal >= 100) {
    const int64_t avg = sumSteal / 100;
    for (int i = 0; i < n; i++)
      newPct[i] = stealShare(steal[i], avg, excess) > static_cast<uint64_t>(pct[i]) ? pct[i]
                                                                                   : pct[i] - 2 * d;
  }
  return 0;
}

Errno sendChangeCacheSize(TokenClass* tc, int delta, unsigned int) {
  StripeGroup* sg = nullptr;
  if (Errno rc = StripeGroupCfg::useStripeGroup(&sg, nullptr, &tc->domainId, 0, 0, -1)) return rc;
  const Errno rc = sendChangeCacheSizeOn(sg, tc, delta);
  // Pairs with the successful look-up above; a failed look-up returns earlier and has no use to
  // end.
  sg->EndUse();
  return rc;
}

Errno sendChangeCacheSizeOn(StripeGroup* sg, TokenClass* tc, int delta) {
  constexpr int Max = StripeGroup::SGMaxMountDests;
  std::unique_ptr<NodeAddr[]> dests(new (std::nothrow) NodeAddr[Max]);
  std::unique_ptr<ZvcReply[]> replies(new (std::nothrow) ZvcReply[Max]);
  std::unique_ptr<int32_t[]> table(new (std::nothrow) int32_t[4 * Max]);
  std::unique_ptr<ChangeCacheReq[]> list(new (std::nothrow) ChangeCacheReq[Max]);
  if (!dests || !replies || !table || !list) return E_NOMEM;
  if (!sg->sgMgrData.isMgr()) return E_NOT_LEADER;
  int n = 0;
  if (Errno rc = sg->getAllMountDests(dests.get(), &n)) return rc;
  // Without destinations the sums are 0: a growing step would be taken for the upper limit, and
  // the mean below would divide by 0.
  if (n == 0) return E_OK;
  int32_t* pct = table.get();
  // The table is cut into runs of Max words: old shares, steal counts, new shares. Index i means
  // the same node in each run as in dests.
  int32_t* steal = pct + Max;
  int32_t* newPct = steal + Max;
  for (int i = 0; i < n; i++) {
    const int id = dests[i].nodeNumber();
    // The node number indexes nodeStats, so one out of range is counted as a full share without
    // steals instead of being looked up.
    const bool known = id >= 0 && id < TmMaxNodes;
    pct[i] = known ? __atomic_load_n(&tc->nodeStats[id].cliMaxFilesToCache, __ATOMIC_RELAXED) : MaxPct;
    steal[i] = known ? __atomic_load_n(&tc->nodeStats[id].StealCount, __ATOMIC_RELAXED) : 0;
  }
  int32_t limit = MaxPct;
  if (computeCacheShares(n, pct, steal, delta, newPct, &limit) == CacheShareAtLimit) {
    tc->tcPctMaxFilesToCache = limit;
    // Raised after the share is stored, with release order, so a reader that acquires the new
    // counter value also sees the new share.
    __atomic_add_fetch(&cacheShareChanges, 1, __ATOMIC_RELEASE);
    return CacheShareAtLimit;
  }
  // The domain's share follows its nodes' mean, so that a shrunk domain can
  // grow again.
  int64_t sum = 0;
  for (int i = 0; i < n; i++) {
    // The mean uses clamped values, while the entry carries the unclamped one. New shares 110 and
    // 50 count as 100 and 50, which makes the domain's share 75.
    const int32_t p = newPct[i] < MinPct ? MinPct : newPct[i] > MaxPct ? MaxPct : newPct[i];
    sum += p;
    ChangeCacheReq r{static_cast<uint16_t>(dests[i].nodeNumber()), static_cast<uint16_t>(newPct[i])};
    wirePut(ChangeCacheReqLayout, &r, reinterpret_cast<char*>(&list[i]));
  }
  tc->tcPctMaxFilesToCache = static_cast<int32_t>(sum / n);
  __atomic_add_fetch(&cacheShareChanges, 1, __ATOMIC_RELEASE);
  const uint32_t count = static_cast<uint32_t>(n);
  // The body is the 8-byte domain id, the 4-byte count, then the entries, which is the order
  // tmHandleChangeCacheSize reads. Every destination gets the whole list and picks out its own
  // entry.
  const int sent = zvcSendVa(sg->ccP, zvcServiceVersion(TM_SERVICE, TM_VERSION), tmMsgChangeCacheSize,
                             n, dests.get(), replies.get(), nullptr, 8, tc->domainId.words, 4,
                             &count, n * int(sizeof(ChangeCacheReq)), list.get(), -1);
  for (int i = 0; i < n; i++) {
    const ZvcReply& r = replies[i];
    // A node that failed or answered too briefly keeps its old statistics, and the next change is
    // computed from those.
    if (r.status != zvc_success || r.replyP == nullptr || r.replyLen < int(sizeof(actEntry)))
      continue;
    actEntry e;
    wireGet(actEntryLayout, r.replyP, r.replierP != nullptr && r.replierP->swap.load() != 0, &e);
    const int id = dests[i].nodeNumber();
    if (id < 0 || id >= TmMaxNodes) continue;
    noteCacheReply(&tc->nodeStats[id], e);
  }
  // The entries are decoded straight from the reply buffers, so these are released only after the
  // loop.
  zvcFreeReplyData(n, replies.get());
  return sent;
}

Errno tmHandleChangeCacheSize(RpcContext* ctx, char* data) {
  const int len = static_cast<int>(ctx->hdr.msg_len);
  const bool swap = ctx->nodeChar.swap.load() != 0;
  if (data == nullptr || len < TmChangeCacheHeadBytes)
    return zvcRefuse(ctx, "cache-size change shorter than its head", E_BADMSG);
  const uint32_t count = rdSw32(data + 8, swap);
  // The count is bounded first and the length is worked out in 64 bits, so a huge count cannot
  // wrap round to a small length.
  if (count > static_cast<uint32_t>(TmMaxNodes) ||
      TmChangeCacheHeadBytes + static_cast<int64_t>(count) * int(sizeof(ChangeCacheReq)) > len)
    return zvcRefuse(ctx, "cache-size change's count past its body", E_BADMSG);
  const uint16_t me = static_cast<uint16_t>(myNodeAddr.get().nodeNumber());
  const char* entries = data + TmChangeCacheHeadBytes;
  int mine = -1;
  for (uint32_t i = 0; i < count; i++) {
    ChangeCacheReq r;
    wireGet(ChangeCacheReqLayout, entries + i * sizeof(ChangeCacheReq), swap, &r);
    if (r.node >= TmMaxNodes) return zvcRefuse(ctx, "cache-size change names a node out of range");
    // The first entry for this node counts. The loop still runs on, so an out-of-range node
    // anywhere in the list refuses the whole message before anything is applied.
    if (r.node == me && mine < 0) mine = static_cast<int>(i);
  }
  // Words 1 and 2 of an answer without an entry would say nothing.
  if (mine < 0) return zvcRefuse(ctx, "cache-size change without an entry for this node", E_NOENT);
  DiskUID id;
  memcpy(id.words, data, 8);
  StripeGroup* sg = nullptr;
  if (StripeGroupCfg::useStripeGroup(&sg, nullptr, &id, 0, 0, -1) != E_OK)
    return zvcRefuse(ctx, "cache-size change for a file system not known here", E_NOENT);
  // The file system is held only for reading its manager; the sender must be that node before the
  // share is touched.
  const bool fromMgr = sg->knownManager() == NodeAddr(ctx->hdr.sender_addr);
  sg->EndUse();
  if (!fromMgr)
    return zvcRefuse(ctx, "cache-size change from a node that is not the file system's manager",
                     E_NOT_LEADER);
  ChangeCacheReq r;
  wireGet(ChangeCacheReqLayout, entries + mine * sizeof(ChangeCacheReq), swap, &r);
  if (tmChangeMaxFilesToCache == nullptr) return E_NOENT;
  actEntry e{};
  // The 16 bits are read back as signed, so a share computed below 0 arrives as a small negative
  // number and not as one near 65535.
  if (Errno rc = tmChangeMaxFilesToCache(static_cast<int16_t>(r.pct), id, &e)) return rc;
  zvcSendReplyVa(ctx, nullptr, int(sizeof e), &e, -1);
  return E_OK;
}
