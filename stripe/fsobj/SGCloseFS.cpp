// Closing a file system here: prepare writes back (the file system synced,
// the open instances of its cached files closed, the files still dirty
// flushed, the quota client ended, the allocation maps synced and flushed,
// the log forced), finish gives the per-node objects up once nothing is
// busy. The last use of the file system runs both; busy, the last use
// tries again.

#include "stripe/fsobj/SGOpenFS.h"

#include "log/LogFile.h"
#include "stripe/StripeGroup.h"
#include "stripe/fsobj/SGMountFS.h"
#include "tasking/threads/Thread.h"

namespace {

constexpr int WaitCloseBusy = 28693;

// Prepare's failures each panic the file system; the last one is kept.
void failed(StripeGroup* sg, Errno rc, Errno* result) {
  if (rc == E_OK) return;
  sg->SGPanic("fs/mount", __LINE__, rc, 0, PanicMsgNone);
  *result = rc;
}

// Up to the last record; the LSN is read under the log's mutex first.
Errno forceLog(LogFile* lf) {
  if (lf == nullptr) return E_OK;
  const int64_t last = lf->getLastLsn();
  if (last == 0) return E_OK;
  ThMutexHolder h(&lf->mutex);
  return lf->forceHaveLock(last);
}

// Finish, with the per-node object dropped too when no other use holds
// the file system.
Errno closeFinish(StripeGroup* sg, bool lastUse) {
  if (sg->fsP == nullptr) return E_OK;
  const bool panicked = sg->isPanicked();
  if (fsLayerCalls.filesBusy != nullptr && fsLayerCalls.filesBusy(sg)) return E_BUSY;
  if (!panicked && fsLayerCalls.quotaBusy != nullptr && fsLayerCalls.quotaBusy(sg)) return E_BUSY;
  if (!panicked && fsLayerCalls.allocationBusy != nullptr && fsLayerCalls.allocationBusy(sg))
    return E_BUSY;
  if (fsLayerCalls.dropQuotaClient != nullptr) fsLayerCalls.dropQuotaClient(sg);
  if (fsLayerCalls.closeAllocation != nullptr) fsLayerCalls.closeAllocation(sg);
  if (lastUse && fsLayerCalls.closeFiles != nullptr) fsLayerCalls.closeFiles(sg);
  return E_OK;
}

Errno finishAtLastUse(StripeGroup* sg) { return closeFinish(sg, true); }

}  // namespace

Errno QVSCloseFSPrepare(StripeGroup* sg) {
  if (sg->fsP == nullptr) return E_OK;
  // Every file written back first; what fails here is found again by the
  // flushes below, whose failures count.
  (void)mountSyncFS(sg, 1);
  if (fsLayerCalls.closeOpenFiles != nullptr)
    if (Errno rc = fsLayerCalls.closeOpenFiles(sg); rc == E_BUSY) return rc;
  Errno result = E_OK;
  // What is still dirty reaches its buffers before the log is forced.
  if (fsLayerCalls.flushCachedFiles != nullptr) failed(sg, fsLayerCalls.flushCachedFiles(sg), &result);
  if (fsLayerCalls.endQuotaClient != nullptr) failed(sg, fsLayerCalls.endQuotaClient(sg), &result);
  if (fsLayerCalls.flushAllocation != nullptr) failed(sg, fsLayerCalls.flushAllocation(sg), &result);
  failed(sg, forceLog(sg->lfP), &result);
  if (result == E_OK && sg->isPanicked()) result = E_PANIC;
  return result;
}

Errno QVSCloseFSFinish(StripeGroup* sg) {
  int uses = 0;
  {
    ThMutexHolder h(&StripeGroupCfg::SGTableMutex);
    uses = sg->useCountNow();
  }
  return closeFinish(sg, uses == 0);
}

Errno QVSCloseFSForFsck(StripeGroup* sg) {
  for (;;) {
    if (Errno rc = QVSCloseFSPrepare(sg)) return rc;
    if (QVSCloseFSFinish(sg) != E_BUSY) return E_OK;
    Thread::delayFor(HiResTime(0u, 200000000u), WaitCloseBusy, "QVSCloseFSForFsck waiting for busy files");
  }
}

void installSGOpenClose() {
  sgUpperHooks.closePrepare = QVSCloseFSPrepare;
  sgUpperHooks.closeFinish = finishAtLastUse;
}
