/*
 * Accounts for a log's free and reserved bytes and chooses the LSN up to which a wrap is to move
 * the tail. Writing a record lowers the account through consumeM, and a moved tail raises the free
 * bytes again through tailMovedM.
 */
#include "log/LogSpace.h"

#include "classes/basic/EnumNames.h"
#include "classes/basic/LogAssert.h"
#include "disk/Buffer.h"
#include "log/LogConfig.h"

void LogSpace::initSpaceConds(ThMutex* logMutex) { notFullCond.init(logMutex, CondvarNameLogNotFull); }

void LogSpace::freeWrapBuffer() {
  delete wrapbufP;
  wrapbufP = nullptr;
}

int64_t LogSpace::reservationBytes(LogRecordType type, int varLen, int count) {
  LOGASSERT(type >= 1 && type <= MAX_LOG_RECORD_TYPE);
  const LogRecordTypeDesc& d = LogConfig::typeDesc[type];
  int len = 0;
  if (d.hasVarField) {
    LOGASSERT(varLen >= 0);
    len = logVarDataBytes(varLen);
  }
  // Widened before multiplying, so a large count does not overflow an int: 100 record bytes plus
  // 24 variable ones, 3 times, is 372.
  return (int64_t(d.maxRecordBytes) + len) * count;
}

void LogSpace::startSpaceM(int32_t freeBytes) {
  nBytesReserved = 0;
  nBytesFree = freeBytes;
  wrapDelta = nBytesFree / 4;
}

void LogSpace::consumeM(int written, int reserved) {
  nBytesReserved -= reserved;
  nBytesFree -= written;
}

int64_t LogSpace::wrapTargetM(WrapWhat what, int64_t lsn, int64_t afterLast) {
  switch (what) {
    case wrapForSpace:
      nLogWrapWaiters++;
      wrapForSpacePending = 1;
      // A request for space joins a running wrap's target; wrapToLsn and wrapAll set their own.
      return logWrapActive ? logWrapNewTailLsn : afterLast;
    case wrapAlmostFull:
      nLogWrapThread++;
      return logWrapActive ? logWrapNewTailLsn : afterLast;
    case wrapToLsn:
      nLogWrapSync++;
      return lsn;
    case wrapAll:
      nLogWrapSyncTimeout++;
      return afterLast;
  }
  return 0;
}

void LogSpace::tailMovedM(int64_t sectors, int sectorSize) {
  // Sector headers carry no record data, so they are not counted as free.
  nBytesFree += int32_t(sectors * (sectorSize - LogSectorHeaderBytes));
}

void LogSpace::resetWrapStats() {
  nLogWrapWaiters = nLogWrapThread = nLogWrapSync = nLogWrapSyncTimeout = nLogWrapNeeded = 0;
}
