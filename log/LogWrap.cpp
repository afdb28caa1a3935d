// The free-space account of a log open for appending, reservations against
// it, and the wrap that frees space: every object whose logged updates lie
// below a target LSN is written (the update loggers' pass, helped by the
// wrap helpers), then the tail in the descriptor moves up to the target.
//
// Every field here is guarded by the log's mutex. A wrap and a tail update
// release it around their I/O; logWrapActive and the tail update's flag
// keep one of each at a time, and a tail update waits for a replica
// migration.

#include "classes/basic/EnumNames.h"
#include "classes/basic/LogAssert.h"
#include "disk/Disk.h"
#include "log/LogFile.h"
#include "log/LogWrapHelper.h"
#include "log/UpdateLogger.h"
#include "stripe/StripeGroup.h"

Errno LogFile::reserve(LogRecordType type, int varLen, int count) {
  const int64_t need = reservationBytes(type, varLen, count);
  ThMutexHolder h(&mutex);
  LOGASSERT(state == lfOpenForAppend);
  int32_t lastFree = -1, lastReserved = -1;
  for (;;) {
    nReservesInProgress++;
    // A reserver that found no room waits for a change rather than
    // wrapping again.
    auto noRoomNoChange = [&] {
      return need > unreservedM() && nBytesFree == lastFree && nBytesReserved == lastReserved &&
             !sgP->isPanicked();
    };
    while (appendOrReserveInProgress || noRoomNoChange())
      logWriteCond.wait(WaitLogReserveRight, "wait for other append/reserve threads");
    appendOrReserveInProgress = 1;
    Errno rc = E_OK;
    if (sgP->isPanicked()) {
      rc = E_PANIC;
    } else if (need <= unreservedM()) {
      nBytesReserved += int32_t(need);
    } else {
      giveAppendRightBackM(true);
      lastFree = nBytesFree;
      lastReserved = nBytesReserved;
      wrapLogInternal(wrapForSpace, 0);
      continue;
    }
    giveAppendRightBackM(true);
    return rc;
  }
}

void LogFile::releaseReservation(LogRecordType type, int varLen, int count) {
  const int64_t bytes = reservationBytes(type, varLen, count);
  ThMutexHolder h(&mutex);
  LOGASSERT(state == lfOpenForAppend);
  LOGASSERT(int64_t(nBytesReserved) - bytes >= 0);
  nBytesReserved -= int32_t(bytes);
  if (nReservesInProgress > 0) logWriteCond.broadcast(E_OK);
}

int64_t LogFile::getTail() {
  ThMutexHolder h(&mutex);
  LOGASSERT(state == lfOpenForAppend);
  return desc.getTailLsn();
}

Errno LogFile::advanceLogTail(int64_t lsn) {
  ThMutexHolder h(&mutex);
  return wrapLogInternal(lsn == 0 ? wrapAll : wrapToLsn, lsn);
}

Errno LogFile::wrapLogInternal(WrapWhat what, int64_t lsn) {
  LOGASSERT(state == lfOpenForAppend);
  const int64_t target = wrapTargetM(what, lsn, afterLastRecLsn);
  while (logWrapActive) {
    if (desc.getTailLsn() >= target) break;
    helpLogWrap(logWrapNewTailLsn);
    if (!logWrapActive) break;
    if (desc.getTailLsn() < target) notFullCond.wait(WaitLogWrap, "makeFreeLogSpace wait for log wrap");
  }
  if (desc.getTailLsn() >= target) return E_OK;
  LOGASSERT(!logWrapActive);
  if (sgP->isPanicked()) return E_PANIC;
  logWrapActive = 1;
  logWrapNewTailLsn = target;
  LWH.startHelper(this, target);
  mutex.release();
  Errno rc = UpdateLogger::LogWrapRtn(this, target, wrapbufP, 0);
  mutex.acquire();
  if (rc == E_OK) rc = setTail(target);
  logWrapActive = 0;
  notFullCond.broadcast(E_OK);
  if (rc == E_OK) return E_OK;
  sgP->SGPanic("log/wraplog", __LINE__, rc, 0, PanicMsgNone);
  return E_PANIC;
}

void LogFile::helpLogWrap(int64_t lsn) {
  Buffer* buf = LWH.newWrapBuf();
  if (buf == nullptr) return;
  mutex.release();
  const Errno rc = UpdateLogger::LogWrapRtn(this, lsn, buf, 1);
  mutex.acquire();
  LWH.deleteWrapBuf(buf);
  if (rc != E_INPROGRESS) sgP->SGPanic("log/wraplog", __LINE__, rc, 0, PanicMsgNone);
}

Errno LogFile::setTail(int64_t lsn) {
  LOGASSERT(state == lfOpenForAppend);
  if (lsn <= desc.getTailLsn()) return E_OK;
  if (Errno rc = forceHaveLock(lsn)) return rc;
  beginTailWriteM();
  Errno rc = E_OK;
  if (lsn > desc.getTailLsn()) {
    LogFileDescriptor copy = desc;
    copy.stampNow();
    const int64_t oldSector = desc.getTailLsn() / sectorSize, newSector = lsn / sectorSize;
    const int64_t inUse = desc.getInUse();
    copy.tailLsn.set(uint64_t(lsn));
    copy.tailSectorOffset.set(uint32_t((desc.getTailOffset() + (newSector - oldSector)) % inUse));
    for (int r = 0; r < nReplicas;) {
      // The descriptor buffer and the replica set stay as they are: other
      // tail updates and migrations wait for setTailInProgress.
      mutex.release();
      rc = writeLogFileDescriptor(copy, r, whichDesc);
      mutex.acquire();
      if (rc == E_OK) {
        r++;
        continue;
      }
      rc = handleIOError(r, rc, errSetTail);
      if (rc != E_OK) break;
      r = 0;
    }
    if (rc == E_OK) {
      desc = copy;
      tailMovedM(newSector - oldSector, sectorSize);
      if (nReservesInProgress > 0) logWriteCond.broadcast(E_OK);
      // A single replica alternates between its two descriptor sectors, so
      // that a torn write leaves the other whole.
      if (nReplicas == 1) whichDesc ^= 1;
    }
  }
  endTailWriteM();
  if (rc == E_OK && wrapForSpacePending) {
    nLogWrapNeeded++;
    wrapForSpacePending = 0;
  }
  return rc;
}
