// Update loggers: the logged-update list of each log and the wrap's pass
// over it, the begin and done records around writes of replicated blocks.
// The class mutex is dropped around every call into the log; the window is
// covered by updateInProgress, writeInProgress, spoolDoneRecordInProgress
// or a hold, and waiters are woken on the logger's condition afterwards.

#include "log/UpdateLogger.h"

#include "classes/basic/EnumNames.h"
#include "classes/basic/LogAssert.h"
#include "log/LogFile.h"
#include "log/LogRecovery.h"
#include "stripe/StripeGroup.h"

// One mutex serves the loggers of every log. In this code lf->mutex is taken only after classMutex
// is released, because the wrap calls LogWrapRtn, which takes classMutex itself. Methods ending in
// M are entered and left with classMutex held, but most of them drop it on the way, so a caller
// must reread logger fields after such a call.
UpdateLoggerMutex UpdateLogger::classMutex;

namespace {

constexpr int NonBlocking = LRF_NON_BLOCKING;

// The record address's block for kinds 1, 5 and 6, the block address
// otherwise.
const RepDiskAddr* blockOf(DiskBlockType what, LLCachedRecAddr* recAddr, const RepDiskAddr* repDA) {
  return what == FileInodeBlock || what == AllocSegmentBlock || what == InodeAllocRegionBlock
             ? &recAddr->recDA
             : repDA;
}

// Kinds without a done type of their own fall to LogUpdateDone. These include all the kinds
// beginRecordType accepts, which is why space for done records is reserved and released as
// LogUpdateDone throughout.
LogRecordType doneRecordType(DiskBlockType what) {
  return what == AllocSegmentBlock ? LogAllocSegDone
         : what == InodeAllocRegionBlock ? LogIallocRegionDone
                                         : LogUpdateDone;
}

}  // namespace

// The mutex is set up here, so this has to run before the first logger is built: the constructor
// ties its condition to it.
Errno UpdateLogger::classInit() {
  classMutex.BaseMutexClass::init(MutexNameUpdateLoggerClass);
  // The format strings must agree with the arguments passed to append. In "r24r2",
  // spoolBeginRecord passes an address, its sector count and the inode number, then a second
  // address and its sector count. Changing one side alone breaks the record.
  static const LogRecordTypeReg types[] = {
      {LogBeginRepInodeWrite, "r24", RecoverReplicatedInodeOrLLIndBlock, NonBlocking},
      {LogOldBeginWWInodeWrite, "r24", RecoverReplicatedInodeOrLLIndBlock, NonBlocking},
      {LogBeginRepLLIndWrite, "r2", RecoverReplicatedInodeOrLLIndBlock, NonBlocking},
      {LogBeginRepDataWrite, "r24r2", RecoverReplicatedBlockAndInode, NonBlocking},
      {LogBeginRepIndWrite, "r24r2", RecoverReplicatedBlockAndInode, NonBlocking},
      {LogUpdateDone, "r", RecoverUpdateDone, 0},
      {LogAllocSegDone, "r", RecoverUpdateDone, 0},
      {LogIallocRegionDone, "r", RecoverUpdateDone, 0},
      {LogOldRepInodeWrite, "r2", RecoverReplicatedInodeOrLLIndBlock, NonBlocking},
      {LogOldRepDataWrite, "r2r2", RecoverReplicatedBlockAndInode, NonBlocking},
  };
  return LogConfig::registerLogRecordFormats(types, int(sizeof types / sizeof types[0]));
}

UpdateLogger::UpdateLogger(FlushRoutine flush, void* arg, CondvarName condName)
    : flushRtn(flush), flushArg(arg) {
  cond.init(&classMutex, condName);
}

UpdateLogger::~UpdateLogger() {
  ThMutexHolder h(&classMutex);
  // A hold means LogWrapRtn is still using this logger, perhaps with the mutex dropped inside a
  // flush. Going on before the count is zero would free the object under it.
  while (holdCount > 0)
    cond.wait(WaitLoggerHold, "UpdateLogger::cleanup waiting for holdCount to go to zero");
  LOGASSERT(spoolDoneRecordPending == 0 && !updateInProgress && !writeInProgress);
  LOGASSERT(beginAndDoneRecordsReserved == 0 && !spoolDoneRecordInProgress);
  if (listed()) lfP->unlistLoggerM(this);
}

// Returns the logger to its unused state so that it can serve again. Without a panic it must be
// off the list with no done record owed; after a panic, changes that were never written are simply
// dropped.
void UpdateLogger::cleanup(unsigned isPanicked) {
  ThMutexHolder h(&classMutex);
  while (holdCount > 0)
    cond.wait(WaitLoggerHold, "UpdateLogger::cleanup waiting for holdCount to go to zero");
  LOGASSERT(spoolDoneRecordPending == 0 && !updateInProgress && !writeInProgress);
  LOGASSERT(beginAndDoneRecordsReserved == 0 && !spoolDoneRecordInProgress);
  if (listed()) {
    LOGASSERT(isPanicked);
    lfP->unlistLoggerM(this);
  }
  LOGASSERT(doneLsn >= lastUpdateLsn || isPanicked);
  forceBeforeFlush = false;
  listedByUpdate = false;
  lfP = nullptr;
  lastUpdateLsn = doneLsn = 0;
  clearWriteDescM();
}

// True for a logger as built or as cleanup leaves it. lfP and forceBeforeFlush are not looked at.
bool UpdateLogger::isUnused() const {
  ThMutexHolder h(&classMutex);
  return holdCount == 0 && spoolDoneRecordPending == 0 && !updateInProgress && !writeInProgress &&
         beginAndDoneRecordsReserved == 0 && !spoolDoneRecordInProgress && firstUpdateLsn == 0 &&
         lastUpdateLsn == 0 && doneLsn == 0 && writeWhat == UnknownBlock;
}

void UpdateLogger::clearWriteDescM() {
  writeWhat = UnknownBlock;
  writeRecAddrP = nullptr;
  writeRepDAP = nullptr;
  writeNSectors = 0;
  doneRepDAP = nullptr;
}

// ---- Updates

Errno UpdateLogger::beginUpdateOrWriteM(LogFile* lf, DiskBlockType what, LLCachedRecAddr* recAddr,
                                        const RepDiskAddr* repDA, int nSectors, bool logged) {
  if (lfP != NULL && lfP != lf) {
    // A cached block outlives the log of an earlier open of its file
    // system: only a logger with nothing of that log left takes the new one,
    // its numbers those of no log.
    LOGASSERT(!listed() && lastUpdateLsn <= doneLsn && spoolDoneRecordPending == 0);
    forceBeforeFlush = false;
    lastUpdateLsn = doneLsn = 0;
    clearWriteDescM();
  }
  // Set before the wait below, so a thread waiting here has already bound the logger to lf.
  lfP = lf;
  switch (what) {
    case FileInodeBlock:
    case AllocSegmentBlock:
    case InodeAllocRegionBlock:
      LOGASSERT(recAddr != NULL);
      break;
    case LLInodeBlock:
    case LLIndirectBlock:
      LOGASSERT(repDA != NULL);
      break;
    case DataBlock:
    case IndirectBlock:
      LOGASSERT(recAddr != NULL);
      LOGASSERT(repDA != NULL);
      break;
    default:
      logAssertFailed(2, __FILE__, __LINE__, 0, 0, 0, nullptr,
                      "\"UpdateLogger::beginUpdateOrWrite: unexpected block type\" == 0");
  }
  // Everything but a logged change of a replicated block may pass a pending done record.
  // spoolDoneRecordM therefore has to expect lastUpdateLsn and doneRepDAP to change while it has
  // the mutex dropped.
  const RepDiskAddr* block = blockOf(what, recAddr, repDA);
  // A replicated block's pending done record must be in the log before a
  // logged change of the block follows it.
  while (updateInProgress || writeInProgress ||
         (logged && spoolDoneRecordPending > 0 && block->nReplicas >= 2))
    cond.wait(WaitLoggerBusy, "Waiting for UpdateLogger update/write/done to complete");
  // The first update or write fixes the description, and later ones leave it until
  // clearWriteDescM, so the done record's type follows the block kind first given. doneRepDAP is
  // renewed each time.
  if (writeWhat == UnknownBlock) {
    writeWhat = what;
    writeRecAddrP = recAddr;
    writeRepDAP = repDA;
    writeNSectors = nSectors;
  }
  doneRepDAP = block;
  return E_OK;
}

// On success updateInProgress stays set, holding off other updates and writes, until endUpdate or
// cancelUpdate clears it.
Errno UpdateLogger::beginUpdate(LogFile* lf, DiskBlockType what, LLCachedRecAddr* recAddr,
                                const RepDiskAddr* repDA, int nSectors) {
  classMutex.acquire();
  const Errno rc = beginUpdateOrWriteM(lf, what, recAddr, repDA, nSectors, true);
  if (rc == E_OK) {
    updateInProgress = true;
    // A logger already listed keeps its older firstUpdateLsn, since its earlier change is still
    // unwritten. For a new one the next LSN is read before the caller logs anything, so it is no
    // higher than the LSN of the update's first record. updateInProgress covers the gap while the
    // mutex is dropped.
    if (!listed()) {
      classMutex.release();
      const int64_t next = lf->getNextLsn();
      classMutex.acquire();
      lfP->listLoggerM(this, next);
      listedByUpdate = true;
    }
  }
  classMutex.release();
  return rc;
}

// firstLsn of 0 means that nothing was logged, so a listing made by this very update is undone,
// while one from an earlier update stays. lastUpdateLsn only moves forward. EndWritten says the
// block is on disk already and takes the logger off the list; EndForce makes the next flush force
// the log first.
void UpdateLogger::endUpdate(int64_t firstLsn, int64_t lastLsn, unsigned flags) {
  ThMutexHolder h(&classMutex);
  if (listedByUpdate && firstLsn == 0) lfP->unlistLoggerM(this);
  if (lastLsn > lastUpdateLsn) lastUpdateLsn = lastLsn;
  updateInProgress = false;
  listedByUpdate = false;
  if (flags & EndWritten) {
    forceBeforeFlush = false;
    if (listed()) lfP->unlistLoggerM(this);
  } else if (flags & EndForce) {
    forceBeforeFlush = true;
  }
  cond.broadcast(E_OK);
}

void UpdateLogger::cancelUpdate() {
  ThMutexHolder h(&classMutex);
  if (listedByUpdate) {
    lfP->unlistLoggerM(this);
    listedByUpdate = false;
    // The description is kept while an earlier record still lacks its done record, because
    // spoolDoneRecordM needs it.
    if (lastUpdateLsn <= doneLsn) clearWriteDescM();
  }
  updateInProgress = false;
  cond.broadcast(E_OK);
}

// ---- Begin and done records

LogRecordType UpdateLogger::beginRecordType(DiskBlockType what) {
  switch (what) {
    case FileInodeBlock:
    case LLInodeBlock:
      return LogBeginRepInodeWrite;
    case LLIndirectBlock:
      return LogBeginRepLLIndWrite;
    case DataBlock:
      return LogBeginRepDataWrite;
    case IndirectBlock:
      return LogBeginRepIndWrite;
    default:
      logAssertFailed(2, __FILE__, __LINE__, 0, 0, 0, nullptr,
                      "\"UpdateLogger::beginRecordType: unexpected block type\" == 0");
  }
}

// Tells whether the log still holds a record of this block that no done record has cancelled. With
// lastUpdateLsn 500 and doneLsn 300, a tail of 400 gives true, and a tail of 600 gives false
// because the record has been left behind. The mutex is dropped for getTail, so callers that act
// on the answer set writeInProgress first.
bool UpdateLogger::hasLiveRecordM() {
  if (lastUpdateLsn <= doneLsn) return false;
  const int64_t last = lastUpdateLsn;
  LogFile* lf = lfP;
  classMutex.release();
  const int64_t tail = lf->getTail();
  classMutex.acquire();
  return last >= tail;
}

// Called without the mutex, under the caller's writeInProgress. Allocation segments and inode
// allocation regions have no begin record and fail the assertion in beginRecordType. On failure,
// E_LOG_FULL included, the logger is unchanged, so the caller can wrap the log and try again.
Errno UpdateLogger::spoolBeginRecord(DiskBlockType what, int inodeNum, LLCachedRecAddr* recAddr,
                                     const RepDiskAddr* repDA, int nSectors, bool reserved) {
  const LogRecordType type = beginRecordType(what);
  const int flags = reserved ? LogFile::AppendReserved : 0;
  int64_t lsn = 0;
  Errno rc;
  switch (what) {
    case FileInodeBlock:
      LOGASSERT(repDA == NULL);
      rc = lfP->append(type, singleRecord, flags, 0, &lsn, "r24", &recAddr->recDA,
                       recAddr->nSectors, uint32_t(inodeNum));
      break;
    case LLInodeBlock:
      LOGASSERT(recAddr == NULL);
      rc = lfP->append(type, singleRecord, flags, 0, &lsn, "r24", repDA, nSectors,
                       uint32_t(inodeNum));
      break;
    case LLIndirectBlock:
      LOGASSERT(recAddr == NULL);
      rc = lfP->append(type, singleRecord, flags, 0, &lsn, "r2", repDA, nSectors);
      break;
    case DataBlock:
    case IndirectBlock:
      rc = lfP->append(type, singleRecord, flags, 0, &lsn, "r24r2", repDA, nSectors,
                       uint32_t(inodeNum), &recAddr->recDA, recAddr->nSectors);
      break;
    default:
      logAssertFailed(2, __FILE__, __LINE__, 0, 0, 0, nullptr,
                      "\"UpdateLogger::spoolBeginRecord: unexpected block type\" == 0");
  }
  if (rc != E_OK) return rc;
  ThMutexHolder h(&classMutex);
  lastUpdateLsn = lsn;
  // Replay can repair replicas left unequal by a broken write only if the begin record reached the
  // disk before the write started.
  forceBeforeFlush = true;
  return E_OK;
}

// Loops until doneLsn has caught up with lastUpdateLsn. With lastUpdateLsn 500 and doneLsn 0, a
// done record appended at 620 sets doneLsn to 620 and ends the loop. Had the tail been at 600,
// doneLsn would become 500 with no record written. A reservation passed in is either used by the
// append or given back before returning.
Errno UpdateLogger::spoolDoneRecordM(bool reserved) {
  spoolDoneRecordPending++;
  bool doneRecordReserved = reserved;
  Errno rc = E_OK;
  while (rc == E_OK && lastUpdateLsn > doneLsn) {
    LOGASSERT(writeWhat != UnknownBlock && doneRepDAP != NULL);
    LOGASSERT(!updateInProgress && !listed());
    LogFile* lf = lfP;
    const int64_t last = lastUpdateLsn;
    classMutex.release();
    const int64_t tail = lf->getTail();
    classMutex.acquire();
    // The records it would cancel are no longer in the log.
    if (last < tail) {
      // If a newer record came in while the mutex was dropped, doneLsn stays and the loop looks
      // again.
      if (lastUpdateLsn == last) doneLsn = last;
      continue;
    }
    if (spoolDoneRecordInProgress) {
      cond.wait(WaitLoggerSpoolDone, "Waiting for UpdateLogger spoolDoneRecord to complete");
      continue;
    }
    spoolDoneRecordInProgress = true;
    int flags = doneRecordReserved ? LogFile::AppendReserved : LogFile::AppendNoWait;
    if (writeWhat == LLInodeBlock || writeWhat == LLIndirectBlock || writeWhat == DataBlock ||
        writeWhat == IndirectBlock)
      flags |= LogFile::AppendDone;
    const LogRecordType type = doneRecordType(writeWhat);
    // Copied while the mutex is held, since another thread may repoint doneRepDAP during the
    // append.
    const RepDiskAddr addr = *doneRepDAP;
    classMutex.release();
    int64_t lsn = 0;
    rc = lf->append(type, singleRecord, flags, 0, &lsn, "r", &addr);
    classMutex.acquire();
    spoolDoneRecordInProgress = false;
    cond.broadcast(E_OK);
    if (rc == E_OK) {
      doneLsn = lsn;
      doneRecordReserved = false;
    } else if (rc == E_LOG_FULL) {
      // An append from reserved space is not expected to find the log full. Without a reservation
      // the log is wrapped here and the loop tries again, rechecking the tail, which the wrap may
      // have moved past the record.
      LOGASSERT(doneRecordReserved == false);
      classMutex.release();
      {
        ThMutexHolder l(&lf->mutex);
        lf->wrapLogInternal(LogFile::wrapForSpace, 0);
      }
      classMutex.acquire();
      rc = E_OK;
    }
  }
  if (rc == E_OK) clearWriteDescM();
  if (doneRecordReserved) {
    LogFile* lf = lfP;
    classMutex.release();
    lf->releaseReservation(LogUpdateDone, 0, 1);
    classMutex.acquire();
  }
  LOGASSERT(spoolDoneRecordPending > 0);
  // Wakes logged updates held back in beginUpdateOrWriteM, also when the append failed.
  if (--spoolDoneRecordPending == 0) cond.broadcast(E_OK);
  return rc;
}

// ---- Writes

Errno UpdateLogger::reserveLogSpace(LogFile* lf, DiskBlockType what) {
  const LogRecordType begin = beginRecordType(what);
  if (Errno rc = lf->reserve(begin, 0, 1)) return rc;
  if (Errno rc = lf->reserve(LogUpdateDone, 0, 1)) {
    lf->releaseReservation(begin, 0, 1);
    return rc;
  }
  return E_OK;
}

void UpdateLogger::releaseLogSpace(LogFile* lf, DiskBlockType what) {
  lf->releaseReservation(beginRecordType(what), 0, 1);
  lf->releaseReservation(LogUpdateDone, 0, 1);
}

// On E_OK writeInProgress stays set and the caller must finish with endWrite, which also settles
// the done reservation. On any error both reservations have been given back and the write has not
// begun, so endWrite must not follow.
Errno UpdateLogger::beginWrite(LogFile* lf, DiskBlockType what, int inodeNum, unsigned mustLog,
                               unsigned reserved, LLCachedRecAddr* recAddr,
                               const RepDiskAddr* repDA, int nSectors) {
  bool beginReserved = reserved != 0;
  Errno rc;
  for (;;) {
    classMutex.acquire();
    rc = beginUpdateOrWriteM(lf, what, recAddr, repDA, nSectors, mustLog != 0);
    if (rc != E_OK) {
      classMutex.release();
      if (beginReserved) lf->releaseReservation(beginRecordType(what), 0, 1);
      if (reserved) lf->releaseReservation(LogUpdateDone, 0, 1);
      return rc;
    }
    writeInProgress = true;
    beginAndDoneRecordsReserved = int32_t(reserved);
    // A single copy cannot differ from itself, and a live record already makes replay look at the
    // block, so neither case needs a new begin record.
    const bool spool = mustLog && doneRepDAP->nReplicas >= 2 && !hasLiveRecordM();
    classMutex.release();
    if (!spool) break;
    rc = spoolBeginRecord(what, inodeNum, recAddr, repDA, nSectors, reserved != 0);
    if (rc == E_OK) beginReserved = false;
    if (rc != E_LOG_FULL) break;
    // Waiters go first: the wrap may have to write this very object.
    classMutex.acquire();
    writeInProgress = false;
    beginAndDoneRecordsReserved = 0;
    cond.broadcast(E_OK);
    classMutex.release();
    ThMutexHolder l(&lf->mutex);
    lf->wrapLogInternal(LogFile::wrapForSpace, 0);
  }
  if (rc == E_OK) {
    // No begin record was needed, so its space goes back at once; the space for the done record is
    // kept for endWrite.
    if (beginReserved) {
      lf->releaseReservation(beginRecordType(what), 0, 1);
      beginReserved = false;
    }
    classMutex.acquire();
    // Write-ahead rule: the log must be on disk up to the block's last record before the block
    // itself is written.
    const bool force = forceBeforeFlush && lastUpdateLsn != 0;
    const int64_t upTo = lastUpdateLsn;
    classMutex.release();
    if (force) {
      ThMutexHolder l(&lf->mutex);
      rc = lf->forceHaveLock(upTo);
    }
    if (rc == E_OK) return E_OK;
  }
  classMutex.acquire();
  writeInProgress = false;
  beginAndDoneRecordsReserved = 0;
  cond.broadcast(E_OK);
  classMutex.release();
  if (beginReserved) lf->releaseReservation(beginRecordType(what), 0, 1);
  if (reserved) lf->releaseReservation(LogUpdateDone, 0, 1);
  return rc;
}

// Returns the result of spooling the done record, not writeResult. After a failed write a listed
// logger stays listed, keeps its force flag and gets no done record, so the change still awaits a
// flush or replay.
Errno UpdateLogger::endWrite(Errno writeResult, unsigned spoolDone) {
  ThMutexHolder h(&classMutex);
  if (writeResult == E_OK) {
    forceBeforeFlush = false;
    if (listed()) lfP->unlistLoggerM(this);
  }
  writeInProgress = false;
  const bool reserved = beginAndDoneRecordsReserved != 0;
  beginAndDoneRecordsReserved = 0;
  cond.broadcast(E_OK);
  if (spoolDone && !listed()) return spoolDoneRecordM(reserved);
  if (reserved) {
    LogFile* lf = lfP;
    classMutex.release();
    lf->releaseReservation(LogUpdateDone, 0, 1);
    classMutex.acquire();
  }
  return E_OK;
}

// Makes sure a live begin record exists ahead of a later write, without starting that write:
// writeInProgress is set only while the record is spooled. The record is not forced here;
// forceBeforeFlush leaves that to the flush.
Errno UpdateLogger::intendWrite(LogFile* lf, DiskBlockType what, int inodeNum,
                                LLCachedRecAddr* recAddr, const RepDiskAddr* repDA, int nSectors) {
  ThMutexHolder h(&classMutex);
  if (lfP != nullptr && hasLiveRecordM()) return E_OK;
  Errno rc;
  for (;;) {
    rc = beginUpdateOrWriteM(lf, what, recAddr, repDA, nSectors, true);
    if (rc != E_OK) return rc;
    writeInProgress = true;
    // Asked again because another thread may have logged a record while this one waited for the
    // logger.
    if (hasLiveRecordM()) break;
    classMutex.release();
    rc = spoolBeginRecord(what, inodeNum, recAddr, repDA, nSectors, false);
    classMutex.acquire();
    if (rc != E_LOG_FULL) break;
    writeInProgress = false;
    cond.broadcast(E_OK);
    classMutex.release();
    {
      ThMutexHolder l(&lf->mutex);
      lf->wrapLogInternal(LogFile::wrapForSpace, 0);
    }
    classMutex.acquire();
  }
  writeInProgress = false;
  cond.broadcast(E_OK);
  return rc;
}

void UpdateLogger::waitForWrites() {
  ThMutexHolder h(&classMutex);
  while (writeInProgress) cond.wait(WaitLoggerWrites, "Waiting for UpdateLogger write to complete");
}

// Lets a running update or write finish, then cancels the block's records. A nonzero written says
// the block is on disk. With zero, the logger must already be off the list if a done record is
// owed, or spoolDoneRecordM asserts.
Errno UpdateLogger::doneUpdate(unsigned written) {
  ThMutexHolder h(&classMutex);
  while (updateInProgress || writeInProgress)
    cond.wait(WaitLoggerDoneUpdate, "doneUpdate waiting for UpdateLogger update/write to complete");
  if (written) {
    forceBeforeFlush = false;
    if (listed()) lfP->unlistLoggerM(this);
  }
  return spoolDoneRecordM(false);
}

// ---- The log wrap's passes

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
    if (listed()) lfP->unlistLoggerM(this);
  }
  return rc;
}

// Flushes the loggers whose first unwritten record lies before lsn, relying on the list being in
// firstUpdateLsn order. With lsn 800 and loggers at 300, 750 and 900, the first two are flushed
// and the pass stops at 900.
Errno UpdateLogger::LogWrapRtn(LogFile* lf, int64_t lsn, Buffer* scratch, int helper) {
  ThMutexHolder h(&classMutex);
  if (!helper) {
    Errno rc = E_OK;
    // Starts from the head each time, because the list may change whenever the mutex is dropped. A
    // busy logger is waited for, then judged afresh.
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
    // Helpers pass over busy loggers instead of waiting. The mutex is not dropped on this path, so
    // loggedNext is still valid; after a flush it may not be, hence the restart from the head.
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
  // A helper never reports E_OK, as loggers it passed over may still be listed before lsn.
  return E_INPROGRESS;
}
