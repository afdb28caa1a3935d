// The refresh of the free figures that the module's statistics read: a
// daemon thread looks at every file system once a second, and one whose
// statistics were read since (the free-space-wanted word) gets the
// allocation manager's current totals and this node's inode figures. The
// manager is asked only while someone wants the figures.

#include "fs/AllocStatsRefresh.h"

#include <ctime>

#include "classes/basic/Trace.h"
#include "fs/AllocMapClient.h"
#include "fs/SGAllocMap.h"
#include "fs/SGAllocMapRegions.h"
#include "fs/allocmgr/AllocMgrServer.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupCfg.h"
#include "tasking/threads/Thread.h"

namespace {

constexpr uint32_t TRC_STATS_REFRESH_FAILED = 0x3A2F5001u;

void publishInodes(StripeGroup* sg, AllocMapClient* client) {
  AllocMgrServer* server = allocMgrServerOf(sg);
  const bool has = server != nullptr && server->imapP != nullptr;
  const int64_t local = has ? __atomic_load_n(&server->local_inode_activity, __ATOMIC_RELAXED) : 0;
  const int64_t mapFree = int32_t(client->mgr.amStatus().freeInodes);
  int32_t allocated;
  {
    ThMutexHolder h(&sg->descMutex);
    allocated = sg->sgDesc.nInodes;
  }
  sg->publishInodeFigures(has, allocated, local, mapFree);
}

void refreshAll() {
  StripeGroup** sgs = nullptr;
  int n = 0;
  StripeGroupCfg::takeSGTableSnapshot(nullptr, &sgs, &n);
  for (int i = 0; i < n; i++) {
    if (sgs[i]->isMountedHere()) allocMgrSegmentsInfo(sgs[i]);
    sgs[i]->EndUse();
  }
  delete[] sgs;
}

void refreshBody(void*) {
  for (;;) {
    timespec pause{1, 0};
    nanosleep(&pause, nullptr);
    refreshAll();
  }
}

}  // namespace

void allocMgrSegmentsInfo(StripeGroup* sg) {
  if (!sg->takeFreeSpaceWanted()) return;
  SGAllocMap* map = SGAllocMap::useForService(sg);
  if (map == nullptr) return;
  if (auto* client = dynamic_cast<AllocMapClient*>(map->client)) {
    // The manager's totals count nothing before its recovery. The first
    // forced update reports this node's changed regions and inode
    // segments; its reply's totals are taken before the manager applies
    // the inode report, so a second one brings the totals after it.
    Errno rc = client->mgr.awaitManagerRecovery();
    if (rc == E_OK) {
      map->acquireAllocFlag(AllocFlagShared, 0);
      rc = map->regions->flushChangedList(0, 0, 1);
      if (rc == E_OK) rc = map->regions->flushChangedList(0, 0, 1);
      map->releaseAllocFlag(0);
    }
    if (rc != E_OK) TRACE(TRC_FS, 2, TRC_STATS_REFRESH_FAILED, uint32_t(rc));
    publishInodes(sg, client);
  }
  map->endServiceUse();
}

Errno startAllocStatsRefresh() {
  return newThread(ThNameSyncWatchdog, refreshBody, nullptr, ThPoolDaemonStartup) != nullptr ? E_OK
                                                                                            : E_NOMEM;
}
