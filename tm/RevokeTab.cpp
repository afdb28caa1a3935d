// The revoke tables: one per token type of a class with token use, their
// ready lists and counters under the one revoke mutex (lockmgr/RevokeQueue),
// and the revoke workers, started on demand and leaving when in surplus.
//
// Lock order: the token band of tasking/sync/LockRanks.h; a worker is
// started with the revoke mutex held.

#include "tm/RevokeTab.h"

#include <new>

#include "classes/basic/AllocFaults.h"
#include "classes/basic/Console.h"
#include "classes/basic/DumpOutput.h"
#include "classes/basic/FifoLinks.h"
#include "classes/basic/LogAssert.h"
#include "classes/basic/NameTable.h"
#include "lockmgr/LkObj.h"
#include "lockmgr/RevokeTabCalls.h"
#include "lockmgr/SharedHashTab.h"
#include "logger/ErrorLog.h"
#include "pagemgr/StoragePool.h"
#include "stripe/StripeGroup.h"
#include "tasking/linux/kxCalls.h"
#include "tasking/threads/Thread.h"

int32_t RevokeTab::nRevokeWorkersTotal = 0;

namespace {

// Rows of the thread-name table by token type; 0 for a type without workers.
constexpr ThreadName RevokeWorkerThreadNameTab[objTypeMax] = {
    0,    // None
    45,   // "Test revoke worker"
    46,   // "Inode revoke worker"
    50,   // "Mnode revoke worker"
    162,  // "DM LkObj revoke worker"
    196,  // "SMBOpen LkObj revoke worker"
    197,  // "SMBOpLk LkObj revoke worker"
    52,   // "Range revoke worker"
    94,   // "fcntl revoke worker"
    0,    // Data
    48,   // "Alloc revoke worker"
    49,   // "Inode alloc revoke worker"
    0,    // IndBlock
};
static_assert(RevokeWorkerThreadNameTab[otInode] == ThNameInodeRevokeWorker);

constexpr const char* RevokeRequestStateNames[] = {
    "New", "LockWait", "Unlocked", "Processing", "DFS Pending", "DFS Replied", "Done"};
static_assert(namesCount(RevokeRequestStateNames, rrDone + 1));

// The slots hold the queue, which the module reads without the daemon's
// revoke table.
void* makeRevokeTab(SharedHashTab* table, uint16_t type) {
  RevokeTab* tab = new RevokeTab(table, type);
  return tab != nullptr ? static_cast<RevokeQueue*>(tab) : nullptr;
}

void freeRevokeTab(void* tab) { delete static_cast<RevokeTab*>(static_cast<RevokeQueue*>(tab)); }

void unparkRevokeRequest(void* p) {
  auto* r = static_cast<RevokeRequest*>(p);
  RevokeQueue::handBackParked(r);
  static_cast<RevokeTab*>(r->queue)->startRevokeWorker();
}

void dumpParkedRevokeRequest(const char* prefix, const void* p) {
  static_cast<const RevokeRequest*>(p)->dump(prefix);
}

void dumpRevokeTabOfType(uint16_t type) {
  if (const RevokeTab* tab = RevokeTab::ofType(type)) tab->dump();
}

}  // namespace

const char* revokeRequestStateName(int state) {
  return state >= rrNew && state <= rrDone ? RevokeRequestStateNames[state] : "???";
}

Errno RevokeTab::Initialize() {
  if (revokeMutexP == nullptr) {
    void* p = sharedAlloc(sizeof(RevokeMutex), mdPermanent, muGeneral);
    if (p == nullptr) return E_NOMEM;
    revokeMutexP = new (p) RevokeMutex(MutexNameRevokeTable);
  }
  // The kernel side only learns where the mutex is; it has no revoke work.
  kxInitializeRevokeTab(revokeMutexP);
  if (tokensBetweenNodes()) Thread::changeThreadPoolSize(ThPoolRevokeWorkers, RevokePoolThreads);
  revokeTabCalls = RevokeTabCalls{unparkRevokeRequest, dumpParkedRevokeRequest,
                                  dumpRevokeTabOfType, makeRevokeTab, freeRevokeTab};
  return E_OK;
}

void* RevokeTab::operator new(size_t size) noexcept {
  return sharedAlloc(static_cast<int>(size), mdPermanent, muGeneral);
}

void RevokeTab::operator delete(void* p) { sharedFree(p, muGeneral); }

RevokeTab::RevokeTab(SharedHashTab* tableArg, uint16_t typeArg)
    : table(tableArg), type(typeArg) {
  if (!(type > 0 && type < objTypeMax))
    logAssertFailed(2, __FILE__, __LINE__, type, 0, 0, nullptr, "otype > 0 && otype < objTypeMax");
}

RevokeTab* RevokeTab::ofType(int type) {
  return static_cast<RevokeTab*>(static_cast<RevokeQueue*>(revokeTabOfType(type)));
}

void RevokeTab::startRevokeWorker() {
  ThMutexHolder h(revokeMutexP);
  startRevokeWorkerMutexHeld();
}

void RevokeTab::startRevokeWorkerMutexHeld() {
  const ThreadName name = RevokeWorkerThreadNameTab[type];
  while ((pending > 0 && workers == 0) ||
         (ready > 0 && ready + processing > workers && nRevokeWorkersTotal < MaxRevokeWorkers)) {
    if (newThread(name, workerBody, this, ThPoolNone) == nullptr) {
      // The running workers take the request in time; without any, none
      // ever would.
      if (workers > 0) return;
      char buf[ThreadNameBufSize];
      consprintf(stderr, "RevokeTab: could not start a %s\n", ThreadName2String(name, buf));
      logShutdownCalled(1, __FILE__, __LINE__, E_NOMEM, type, name);
    }
    workers++;
    nRevokeWorkersTotal++;
    // The dumps read the marks without the revoke mutex.
    if (workers > __atomic_load_n(&revokeWorkerHighSingle, __ATOMIC_RELAXED))
      __atomic_store_n(&revokeWorkerHighSingle, workers, __ATOMIC_RELAXED);
    if (nRevokeWorkersTotal > __atomic_load_n(&revokeWorkerHighTotal, __ATOMIC_RELAXED))
      __atomic_store_n(&revokeWorkerHighTotal, nRevokeWorkersTotal, __ATOMIC_RELAXED);
  }
}

bool RevokeTab::surplusM() const { return workers > 1 && workers > ready + processing; }

void RevokeTab::workerBody(void* p) {
  auto* tab = static_cast<RevokeTab*>(p);
  RevokeMutex* m = revokeMutexP;
  m->acquire();
  if (tab->pending != 0 && !tab->surplusM()) {
    for (;;) {
      while (tab->readyHead == nullptr)
        tab->cond.wait(0, "RevokeWorkerThread waiting for revoke or unlock");
      auto* r = static_cast<RevokeRequest*>(fifoTake(tab->readyHead, tab->readyTail));
      r->state = rrProcessing;
      tab->ready--;
      tab->processing++;
      tab->startRevokeWorkerMutexHeld();
      m->release();
      allocTakeOver(r);
      if (r->handle(tab) == 1) {
        CacheObj* obj = r->obj;
        StripeGroup* sg = obj->sgP;
        obj->objMutex.acquire();
        obj->cacheObjReleM();
        if (sg != nullptr) sg->EndUse();
        sharedFree(r, muGeneral);
        allocRunEnd();
        m->acquire();
        tab->pending--;
        tab->processing--;
      } else {
        m->acquire();
      }
      if (tab->pending == 0 || tab->surplusM()) break;
    }
  }
  tab->workers--;
  nRevokeWorkersTotal--;
  m->release();
}

void RevokeTab::dump() const {
  ThMutexHolder h(revokeMutexP);
  dprintf("\n  Revoke table for object type %d '%s':\n", type, objTypeName(type));
  dprintf("    revoke requests: pending %d (ready %d, processing %d, waiting %d)\n", pending, ready,
          processing, waiting);
  dprintf("    revoke workers: %d of %d active (max %d)\n", workers, nRevokeWorkersTotal,
          MaxRevokeWorkers);
  for (const RevokeQueueEntry* r = readyHead; r != nullptr; r = r->next)
    static_cast<const RevokeRequest*>(r)->dump("  ");
}
