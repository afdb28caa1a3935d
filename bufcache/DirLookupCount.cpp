// A directory's count of lookups per block, which starts its inode
// prefetch on the fifth lookup in one block, each within the window of the
// one before.

#include "classes/basic/DumpOutput.h"
#include "lockmgr/SharedHashTab.h"
#include "bufcache/InodePrefetch.h"
#include "openfile/OpenFile.h"
#include "stripe/StripeGroup.h"

namespace {

bool within(const HiResTime& later, const HiResTime& earlier, unsigned ns) {
  return later - earlier <= ns;
}
bool earlier(const HiResTime& a, const HiResTime& b) {
  return a.seconds < b.seconds || (a.seconds == b.seconds && a.nanoseconds < b.nanoseconds);
}

}  // namespace

// Entered and left with the directory's objMutex held, as ipsLookupDone does through
// lookupAndHold. The mutex is let go around the start of a prefetch, so directory state read
// before that call may have changed after it.
void FileMetadata::ipsFetchDone(const LookupDetails* d) {
  OpenFile* dir = ofP;
  {
    InodePrefetchStatics* s = InodePrefetchInstance::statics();
    if (s == nullptr) return;
    // Taken inside objMutex and dropped at the end of this block. A block the running prefetch
    // already covers is not counted.
    ThMutexHolder h(&s->mutex);
    if (InodePrefetchInstance::isPrefetching(dir, d->block)) return;
  }
  const HiResTime now = inodePrefetchClock();
  // Lookups count in a directory someone has open or has just listed.
  if (dir->openInstCount == 0 && !within(now, fetchStats.lastReaddir, InodePrefetchWindowNs)) return;
  InodeFetchStats::Lookups* r = fetchStats.records;
  int hit = -1;
  for (int i = 0; i < InodeFetchStats::Records && hit < 0; i++)
    if (r[i].block == d->block) hit = i;
  // Slot 0 is kept for the block looked up last, so the steps below only update r[0].
  if (hit > 0) std::swap(r[0], r[hit]);
  if (hit >= 0) {
    // With four lookups counted, a fifth inside the window gives 5; one that comes later starts
    // again at 1.
    r[0].count = within(now, r[0].time, InodePrefetchWindowNs) ? r[0].count + 1 : 1;
    r[0].time = now;
  } else {
    int oldest = 0;
    for (int i = 1; i < InodeFetchStats::Records; i++)
      if (earlier(r[i].time, r[oldest].time)) oldest = i;
    // If slot 2 is the oldest, slot 0's record moves there and the new block takes slot 0, so only
    // the stalest count is lost.
    if (oldest != 0) r[oldest] = r[0];
    r[0] = {d->block, 1, now};
  }
  // A start does not reset the count, so after one that returned -1 the next lookup within the
  // window tries again.
  if (r[0].count < PrefetchStartLookups) return;
  StripeGroup* sg = dir->sgP;
  const ObjKey& k = static_cast<CacheObj*>(dir)->key;
  FileUID uid;
  uid.snapId = int32_t(k.w[3]);
  uid.inodeNum = k.w[2];
  uid.gen = 0;
  // The start may end another paused prefetch, which looks up and holds that one's directory,
  // possibly this very one; holding objMutex across it could deadlock.
  dir->objMutex.release();
  const int index = InodePrefetchInstance::StartInodePrefetch(sg, uid, d->block, &fetchStats.inodePrefetchIndex);
  (void)dir->objMutex.kAcquire();
  __atomic_store_n(&fetchStats.inodePrefetchIndex, index, __ATOMIC_RELEASE);
}

// With lastReaddir at zero, lookups in a directory nobody has open stop counting until it is set
// again.
void FileMetadata::ipsEndPrefetch() {
  __atomic_store_n(&fetchStats.inodePrefetchIndex, -1, __ATOMIC_RELEASE);
  fetchStats.lastReaddir = HiResTime(0);
}

void FileMetadata::dumpFetchStats() const {
  const double now = double(inodePrefetchClock());
  dprintf("  inodePrefetchIndex %d lastReaddir now-%f [", __atomic_load_n(&fetchStats.inodePrefetchIndex, __ATOMIC_ACQUIRE),
          now - double(fetchStats.lastReaddir));
  for (int i = InodeFetchStats::Records - 1; i >= 0; i--) {
    const InodeFetchStats::Lookups& r = fetchStats.records[i];
    dprintf(" (b %d n %d t now-%f)", r.block, r.count, now - double(r.time));
  }
  dprintf(" ]\n");
}

void ipsLookupDone(StripeGroup* sg, const LookupDetails& d) {
  if (d.dir.inodeNum == INVALID_INODE_NUMBER || !sg->isMountedHere() || sg->isPanicked() ||
      InodePrefetchInstance::getInodePrefetchDepth() < 1)
    return;
  SharedHashTab* t = SharedHashTab::ofClass(ocFile);
  if (t == nullptr) return;
  // Must match dirKey in InodePrefetch.cpp: a negative snapId such as -1 is keyed as 0.
  const ObjKey key{{sg->id.words[0], sg->id.words[1], d.dir.inodeNum,
                    uint32_t(d.dir.snapId < 0 ? 0 : d.dir.snapId)}};
  CacheObj* o = nullptr;
  if (t->lookupAndHold(&o, key, sg, 0) != E_OK) return;
  auto* dir = static_cast<OpenFile*>(o);
  dir->metadata.ipsFetchDone(&d);
  dir->cacheObjReleM();
}
