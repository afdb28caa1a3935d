// Update loggers as the log wrap sees them: the logged-update list of each
// log and the pass that writes the objects pinning a log below an LSN.

#include "log/UpdateLogger.h"

#include "classes/basic/EnumNames.h"
#include "classes/basic/LogAssert.h"
#include "disk/Disk.h"
#include "log/LogFile.h"
#include "stripe/StripeGroup.h"

StaticThMutex UpdateLogger::classMutex;

Errno UpdateLogger::classInit() {
  classMutex.BaseMutexClass::init(MutexNameUpdateLoggerClass);
  return E_OK;
}

UpdateLogger::UpdateLogger(FlushRoutine flush, void* arg, CondvarName condName)
    : flushRtn(flush), flushArg(arg) {
  cond.init(&classMutex, condName);
}

UpdateLogger::~UpdateLogger() {
  ThMutexHolder h(&classMutex);
  while (holdCount > 0)
    cond.wait(WaitLoggerHold, "UpdateLogger::cleanup waiting for holdCount to go to zero");
  LOGASSERT(!updateInProgress && !writeInProgress);
  if (listed()) unlistM();
}

// Inserted from the tail past every logger that began later, so that equal
// LSNs keep their order of arrival.
void UpdateLogger::listM(int64_t lsn) {
  firstUpdateLsn = lsn;
  UpdateLogger* after = lfP->loggedUpdatesTailP;
  while (after != nullptr && after->firstUpdateLsn > lsn) after = after->loggedPrev;
  loggedPrev = after;
  loggedNext = after != nullptr ? after->loggedNext : lfP->loggedUpdatesHeadP;
  if (loggedNext != nullptr)
    loggedNext->loggedPrev = this;
  else
    lfP->loggedUpdatesTailP = this;
  if (after != nullptr)
    after->loggedNext = this;
  else
    lfP->loggedUpdatesHeadP = this;
  lfP->nLoggedUpdates++;
}

void UpdateLogger::unlistM() {
  if (loggedPrev != nullptr)
    loggedPrev->loggedNext = loggedNext;
  else
    lfP->loggedUpdatesHeadP = loggedNext;
  if (loggedNext != nullptr)
    loggedNext->loggedPrev = loggedPrev;
  else
    lfP->loggedUpdatesTailP = loggedPrev;
  loggedPrev = loggedNext = nullptr;
  firstUpdateLsn = 0;
  lfP->nLoggedUpdates--;
}

Errno UpdateLogger::beginUpdate(LogFile* lf) {
  classMutex.acquire();
  LOGASSERT(lfP == NULL || lfP == lf);
  lfP = lf;
  while (updateInProgress || writeInProgress)
    cond.wait(WaitLoggerBusy, "Waiting for UpdateLogger update/write/done to complete");
  updateInProgress = true;
  if (!listed()) {
    classMutex.release();
    const int64_t next = lf->getNextLsn();
    classMutex.acquire();
    listM(next);
    listedByUpdate = true;
  }
  classMutex.release();
  return E_OK;
}

void UpdateLogger::endUpdate(int64_t firstLsn, int64_t lastLsn, unsigned flags) {
  ThMutexHolder h(&classMutex);
  if (listedByUpdate && firstLsn == 0) unlistM();
  if (lastLsn > lastUpdateLsn) lastUpdateLsn = lastLsn;
  updateInProgress = false;
  listedByUpdate = false;
  if (flags & 1) forceBeforeFlush = true;
  cond.broadcast(E_OK);
}

Errno UpdateLogger::flushForLogWrapM(Buffer* scratch) {
  writeInProgress = true;
  const bool force = forceBeforeFlush && lastUpdateLsn != 0;
  const int64_t upTo = lastUpdateLsn;
  LogFile* lf = lfP;
  classMutex.release();
  Errno rc = E_OK;
  if (force) {
    ThMutexHolder h(&lf->mutex);
    rc = lf->forceHaveLock(upTo);
  }
  if (rc == E_OK) rc = lf->sgP->isPanicked() ? E_PANIC : flushRtn(flushArg, scratch);
  classMutex.acquire();
  writeInProgress = false;
  cond.broadcast(E_OK);
  if (rc == E_OK) {
    forceBeforeFlush = false;
    if (listed()) unlistM();
  }
  return rc;
}

Errno UpdateLogger::LogWrapRtn(LogFile* lf, int64_t lsn, Buffer* scratch, int helper) {
  ThMutexHolder h(&classMutex);
  if (!helper) {
    Errno rc = E_OK;
    for (UpdateLogger* u; rc == E_OK && (u = lf->loggedUpdatesHeadP) != nullptr &&
                          u->firstUpdateLsn < lsn;) {
      u->holdCount++;
      if (!u->updateInProgress && !u->writeInProgress)
        rc = u->flushForLogWrapM(scratch);
      else
        u->cond.wait(WaitLogWrapRtnBusy, "LogWrapRtn waiting for UpdateLogger update/write to complete");
      u->holdCount--;
      u->cond.broadcast(E_OK);
    }
    return rc;
  }
  for (UpdateLogger* u = lf->loggedUpdatesHeadP; u != nullptr && u->firstUpdateLsn < lsn;) {
    if (u->updateInProgress || u->writeInProgress) {
      u = u->loggedNext;
      continue;
    }
    u->holdCount++;
    const Errno rc = u->flushForLogWrapM(scratch);
    u->holdCount--;
    u->cond.broadcast(E_OK);
    if (rc != E_OK) return rc;
    u = lf->loggedUpdatesHeadP;
  }
  return E_INPROGRESS;
}
