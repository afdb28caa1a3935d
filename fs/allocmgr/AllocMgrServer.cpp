// The allocation-manager server object: its creation, reset and teardown,
// the modified list of inode segments, the reports, and the manager's table
// of every segment's count, built by IAllocMgrWork's workers.

#include "fs/allocmgr/AllocMgrServer.h"

#include <cstring>
#include <new>

#include "classes/basic/LogAssert.h"
#include "classes/basic/Trace.h"
#include "fs/allocmgr/IAllocMgr.h"
#include "inode/FileSystem.h"
#include "pagemgr/StoragePool.h"
#include "stripe/StripeGroup.h"
#include "tasking/threads/MultiThreadWork.h"

namespace {

// As the largest int64_t it loses every comparison with a real free count, so the first figure
// reported for a closed disk replaces it.
constexpr int64_t NotClosed = 0x7FFFFFFFFFFFFFFFll;
constexpr uint32_t TRC_ISEG_UPDATE = 0x3B7C0001u;  // region, segment, old, new, total

bool managerHere(StripeGroup* sg) { return sg->sgMgrData.isMgr(); }

// Item i: the entry of region i mod columns, segment i div columns.
class IAllocMgrWork : public MultiThreadWork {
 public:
  // Items number the table row by row, one row per segment. With 4 columns, item 9 is region 9 % 4
  // = 1, segment 9 / 4 = 2.
  IAllocMgrWork(AllocMgrServer* s, int cols)
      : MultiThreadWork(s->sgP, -1), server(s), columns(cols) {}
  Errno doOneStep(int item) override {
    // Iinit stores the entry before it counts, so a segment passed over here still has one, with 0
    // free inodes and nothing added to the total.
    Errno rc = server->Iinit(item % columns, item / columns);
    // While a check runs (and keeps the allocation manager from
    // recovering) the table is counted past a segment of bad metadata.
    if (rc == E_METADATA && server->sgP->sgMgrData.pfsckOffline != 0) rc = E_OK;
    return rc;
  }

 private:
  AllocMgrServer* server;
  int columns;
};

}  // namespace

// Because this is noexcept, a null result makes the new expression skip the constructor and yield
// null, which create tests for.
void* AllocMgrServer::operator new(size_t n) noexcept {
  return sharedAlloc(int(n), mdPermanent, muGeneral);
}
void AllocMgrServer::operator delete(void* p) {
  if (p != nullptr) sharedFree(p, muGeneral);
}

// The allocation manager asks while the file system opens or closes.
AllocMgrServer* allocMgrServerOf(StripeGroup* sg) {
  // Either pointer can be null while the file system opens or closes, and the result is then null,
  // so callers must test it.
  FileSystem* fs = __atomic_load_n(&sg->fsP, __ATOMIC_ACQUIRE);
  return fs != nullptr ? __atomic_load_n(&fs->allocMgrServerP, __ATOMIC_ACQUIRE) : nullptr;
}

// An existing server is kept: it is reset in place and marked as recreated. A new one is published
// in *slot only once its disk tables are set up, and whatever kept it from being set up is
// reported as E_NOMEM.
Errno AllocMgrServer::create(StripeGroup* sg, AllocMgrServer** slot) {
  // A server that could not be set up is deleted after the mutex is let
  // go: its destructor takes the mutex.
  AllocMgrServer* failed = nullptr;
  {
    ThMutexHolder h(&sg->allocMgrServerMutex);
    if (*slot != nullptr) return (*slot)->resetAllocManager(1, 1);
    AllocMgrServer* s = new AllocMgrServer(sg);
    if (s == nullptr) return E_NOMEM;
    if (s->internalResetAllocManagerM() != E_OK)
      failed = s;
    else
      __atomic_store_n(slot, s, __ATOMIC_RELEASE);
  }
  if (failed != nullptr) {
    delete failed;
    return E_NOMEM;
  }
  // deallocSSI takes the server mutex itself, so it runs after the holder's scope has ended.
  return (*slot)->deallocSSI();
}

// Both calls take the server mutex and wait while sisiBusy is set, so the caller must not hold
// that mutex.
AllocMgrServer::~AllocMgrServer() {
  deallocSSI();
  deallocISSI();
  delete allocDisksBitmapP;
  delete[] allocDisksMinFree;
  delete[] modifiedSegs;
}

// A nonzero mutexHeld means the caller already owns allocMgrServerMutex. recreate_server is raised
// only after a reset that succeeded.
Errno AllocMgrServer::resetAllocManager(uint32_t mutexHeld, uint32_t recreate) {
  Errno rc;
  if (mutexHeld) {
    rc = internalResetAllocManagerM();
  } else {
    ThMutexHolder h(&sgP->allocMgrServerMutex);
    rc = internalResetAllocManagerM();
  }
  if (rc == E_OK && recreate) recreate_server = 1;
  return rc;
}

// The server mutex is held. Every disk becomes open again: its bit is one and its minimum is back
// at NotClosed, whatever was recorded before.
Errno AllocMgrServer::internalResetAllocManagerM() {
  int32_t n = sgP->sgDesc.nDiskDataItems;
  if (n < 0) n = 0;
  if (n > AlmMaxDisks) n = AlmMaxDisks;
  Bitmap* b = allocDisksBitmapP == nullptr ? newBitmap(n, OneBit)
                                           : reuseBitmap(allocDisksBitmapP, n, OneBit);
  allocDisksBitmapP = b;
  if (b == nullptr) return E_NOMEM;
  b->setAllToOne();
  if (allocDisksMinFree == nullptr || n != nDisks) {
    delete[] allocDisksMinFree;
    allocDisksMinFree = new (std::nothrow) int64_t[size_t(n > 0 ? n : 1)];
    if (allocDisksMinFree == nullptr) return E_NOMEM;
  }
  nDisks = n;
  for (int i = 0; i < n; i++) allocDisksMinFree[i] = NotClosed;
  return E_OK;
}

void AllocMgrServer::setAllocDisksBitmap(int disk, uint32_t open, int64_t free) {
  ThMutexHolder h(&sgP->allocMgrServerMutex);
  if (disk < 0 || disk >= nDisks || allocDisksBitmapP == nullptr) return;
  if (open) {
    allocDisksBitmapP->setToOne(disk);
    allocDisksMinFree[disk] = NotClosed;
  } else {
    allocDisksBitmapP->setToZero(disk);
    // While a disk stays closed the smallest figure is kept: reports of 500, 800 and 300 leave
    // 500, 500 and 300. Opening the disk forgets it.
    if (free < allocDisksMinFree[disk]) allocDisksMinFree[disk] = free;
  }
}

// The mutex is held. The condition is tested again after each wakeup, since another waiter may
// have set sisiBusy in the meantime.
void AllocMgrServer::waitIdleM(const char* why) {
  while (sisiBusy) sgP->allocMgrServerCond.wait(0, why);
}

// On any node: the sync count only matters where the manager reads it.
Errno AllocMgrServer::deallocSSI() {
  ThMutexHolder h(&sgP->allocMgrServerMutex);
  waitIdleM("waiting for SSI initialization/destruction termination");
  lastReportSyncCount = SyncCountNone;
  sgP->allocMgrServerCond.broadcast(E_OK);
  return E_OK;
}

// ---- The modified list

Errno AllocMgrServer::addM(uint32_t segNo, uint32_t regNo) {
  // A pair is listed at most once, which lets rm_from_interesting_list stop at its first match.
  for (int i = 0; i < nModified; i++)
    if (modifiedSegs[i].segNo == segNo && modifiedSegs[i].regNo == regNo) return E_OK;
  if (nModified == modifiedCapacity) {
    auto* grown = new (std::nothrow) imodified_segs[size_t(nModified + ListGrowth)];
    if (grown == nullptr) return E_NOMEM;
    // The old array goes only after the copy, so a failed allocation leaves the list intact. The
    // test avoids memcpy from the null pointer of a list not yet allocated.
    if (nModified > 0) memcpy(grown, modifiedSegs, size_t(nModified) * sizeof *grown);
    delete[] modifiedSegs;
    modifiedSegs = grown;
    modifiedCapacity = nModified + ListGrowth;
  }
  modifiedSegs[nModified++] = {segNo, regNo};
  return E_OK;
}

Errno AllocMgrServer::add_to_interesting_list(uint32_t segNo, uint32_t regNo,
                                              uint32_t mutexHeld) {
  if (mutexHeld) return addM(segNo, regNo);
  ThMutexHolder h(&sgP->allocMgrServerMutex);
  return addM(segNo, regNo);
}

void AllocMgrServer::rm_from_interesting_list(uint32_t segNo, uint32_t regNo,
                                              uint32_t mutexHeld) {
  if (!mutexHeld) sgP->allocMgrServerMutex.acquire();
  for (int i = 0; i < nModified; i++) {
    if (modifiedSegs[i].segNo != segNo || modifiedSegs[i].regNo != regNo) continue;
    // The last pair fills the gap, so order is not kept: removing A from A, B, C leaves C, B.
    modifiedSegs[i] = modifiedSegs[--nModified];
    break;
  }
  if (!mutexHeld) sgP->allocMgrServerMutex.release();
}

// Needs no mutex. gatherInodeInfo sets the sum back to 0 when its report empties the modified
// list.
void AllocMgrServer::addLocalInodeActivity(int32_t delta) {
  __atomic_add_fetch(&local_inode_activity, delta, __ATOMIC_RELAXED);
}

// ---- Reports

int AllocMgrServer::gatherInodeInfo(int most, InodeSegmentInfo* out) {
  if (imapP == nullptr || most <= 0) return 0;
  // The map lock comes before the server mutex, here as in updateInodeInfo and
  // initServerDataStructures; the opposite order could deadlock.
  imapP->lockMap();
  int written = 0;
  {
    ThMutexHolder h(&sgP->allocMgrServerMutex);
    int used = 0;
    for (; used < nModified && written < most; used++) {
      const imodified_segs p = modifiedSegs[used];
      IAllocMgr* m = imapP->segmentMgr(int(p.regNo), int(p.segNo));
      // A pair with no manager object, or with a negative count, takes no output slot but still
      // counts as walked. With most 2 and five pairs of which the first is skipped, three leave
      // the list and two stay.
      if (m == nullptr) continue;
      int32_t free = -1;
      HiResTime t;
      iallocMgrReadCount(m, &free, &t);
      if (free < 0) continue;
      out[written++] = {p.regNo, p.segNo, uint32_t(free), t.seconds, t.nanoseconds};
    }
    // The pairs walked leave the list; the rest moves to the front. A node
    // that never changed a segment has no list at all.
    if (nModified > used)
      memmove(modifiedSegs, modifiedSegs + used, size_t(nModified - used) * sizeof *modifiedSegs);
    nModified -= used;
    // The report carries every changed segment's count: the changes it
    // covers are no longer this node's alone.
    if (nModified == 0) __atomic_store_n(&local_inode_activity, 0, __ATOMIC_RELAXED);
  }
  imapP->unlockMap();
  return written;
}

// Takes in reported counts and returns the new total of free inodes, or 0 when this node holds no
// table.
int32_t AllocMgrServer::updateInodeInfo(int n, const InodeSegmentInfo* entries) {
  if (imapP != nullptr) imapP->lockMap();
  int32_t total = 0;
  {
    ThMutexHolder h(&sgP->allocMgrServerMutex);
    if (sisiP != nullptr) {
      for (int i = 0; i < n; i++) {
        const InodeSegmentInfo& e = entries[i];
        // Entries outside the table are ignored; the rest of the report still applies.
        if (e.segment >= uint32_t(sisiRows) || e.region >= uint32_t(sisiCols)) continue;
        ISegEntry* t = sisiP[e.segment][e.region];
        if (t == nullptr) continue;
        const int64_t reported = int64_t(e.freeInodes);
        TRACE(TRC_FS, 3, TRC_ISEG_UPDATE, e.region, e.segment, uint32_t(t->freeInodes),
              uint32_t(reported), uint32_t(__atomic_load_n(&total_free_inodes, __ATOMIC_RELAXED)));
        // Reports carry absolute counts, so only the difference reaches the total. An entry going
        // from 100 to 130 moves a total of 1000 to 1030, and the same report repeated adds 0.
        __atomic_add_fetch(&total_free_inodes, int32_t(reported - t->freeInodes), __ATOMIC_RELAXED);
        t->freeInodes = reported;
        t->time = HiResTime(e.seconds, e.nanoseconds);
      }
      total = __atomic_load_n(&total_free_inodes, __ATOMIC_RELAXED);
    }
  }
  if (imapP != nullptr) imapP->unlockMap();
  return total;
}

// ---- The manager's table

const ISegEntry* AllocMgrServer::entryM(int region, int segment) const {
  if (sisiP == nullptr || segment < 0 || segment >= sisiRows || region < 0 || region >= sisiCols)
    return nullptr;
  return sisiP[segment][region];
}

// On E_OK with release 0 both the map lock and the server mutex are still held, and the caller
// must let them go. On any error neither is held.
Errno AllocMgrServer::initServerDataStructures(uint32_t release) {
  Errno rc;
  do {
    if (imapP != nullptr) imapP->lockMap();
    sgP->allocMgrServerMutex.acquire();
    rc = E_OK;
    if (!managerHere(sgP)) rc = E_NOT_LEADER;
    else if (sgP->isPanicked()) rc = E_PANIC;
    if (rc == E_OK) {
      waitIdleM("waiting for SISI initialization termination");
      // Another thread may have built the table during the wait; it is then used as it is.
      if (sisiP == nullptr) {
        // initISSI lets the mutex go while its workers run. This flag keeps other threads from
        // freeing the table or building a second one meanwhile.
        sisiBusy = true;
        rc = initISSI();
        sisiBusy = false;
        sgP->allocMgrServerCond.broadcast(E_OK);
      }
      LOGASSERT(sisiP != nullptr || rc != E_OK);
    }
    if (rc != E_OK) {
      sgP->allocMgrServerMutex.release();
      if (imapP != nullptr) imapP->unlockMap();
      // Frees what a failed build left, so that a retry after E_AGAIN starts without a table. It
      // takes the mutex itself and therefore follows the release.
      if (rc != E_PANIC && rc != E_NOT_LEADER) deallocISSI();
    }
  } while (rc == E_AGAIN);
  if (rc == E_OK && release) {
    sgP->allocMgrServerMutex.release();
    if (imapP != nullptr) imapP->unlockMap();
  }
  return rc;
}

// Entered and left with the server mutex held, but not held throughout. On failure the partial
// table stays in sisiP for deallocISSI.
Errno AllocMgrServer::initISSI() {
  if (imapP == nullptr) return E_CANCELED;
  const int rows = imapP->iSegmentsPerRegion();
  const int cols = imapP->iRegions();
  if (rows <= 0 || cols <= 0) return E_METADATA;
  auto*** table = new (std::nothrow) ISegEntry**[size_t(rows)]();
  if (table == nullptr) return E_NOMEM;
  sisiP = table;
  sisiRows = rows;
  // Until all rows exist the column count stays 0, so freeTableM looks for no entries. Rows not
  // yet allocated are null and it skips them.
  sisiCols = 0;
  for (int r = 0; r < rows; r++) {
    table[r] = new (std::nothrow) ISegEntry*[size_t(cols)]();
    if (table[r] == nullptr) return E_NOMEM;
  }
  sisiCols = cols;
  __atomic_store_n(&total_free_inodes, 0, __ATOMIC_RELAXED);
  // The workers index the table without this mutex; sisiBusy, set by the caller, protects the
  // table until they finish.
  sgP->allocMgrServerMutex.release();
  IAllocMgrWork work(this, cols);
  work.init(0, rows * cols, 0);
  Errno rc = work.doit(InitWorkers, ThNameIallocMgrInit);
  sgP->allocMgrServerMutex.acquire();
  if (rc != E_OK) sgP->SGPanic("fs/allocmgr", __LINE__, rc, 0, PanicMsgNone);
  return rc;
}

Errno AllocMgrServer::Iinit(int region, int segment) {
  auto* e = new (std::nothrow) ISegEntry{0, HiResTime(0)};
  // Stored before counting, so that the table owns the entry and freeTableM deletes it even when
  // the count fails.
  if (e == nullptr) return E_NOMEM;
  // Each worker writes its own entry; the table's rows stay as built.
  sisiP[segment][region] = e;
  int n = 0;
  const Errno rc = imapP->countFreeInodes(region, segment, &n);
  if (rc != E_OK) return rc;
  e->freeInodes = n;
  // Atomic because several workers add their counts at once.
  __atomic_add_fetch(&total_free_inodes, n, __ATOMIC_RELAXED);
  e->time = HiResTime::now();
  return E_OK;
}

void AllocMgrServer::freeTableM() {
  for (int r = 0; r < sisiRows && sisiP != nullptr; r++) {
    if (sisiP[r] == nullptr) continue;
    // Slots no worker reached are null, and deleting null does nothing.
    for (int c = 0; c < sisiCols; c++) delete sisiP[r][c];
    delete[] sisiP[r];
  }
  delete[] sisiP;
  sisiP = nullptr;
  sisiRows = sisiCols = 0;
}

// Only the manager builds a table; whichever node holds one frees it.
Errno AllocMgrServer::deallocISSI() {
  ThMutexHolder h(&sgP->allocMgrServerMutex);
  // With a build running this does not return early: it waits, then frees the finished or partial
  // table.
  if (sisiP == nullptr && !sisiBusy) return E_OK;
  waitIdleM("waiting for SISI initialization/destruction termination");
  sisiBusy = true;
  freeTableM();
  sisiBusy = false;
  sgP->allocMgrServerCond.broadcast(E_OK);
  return E_OK;
}
