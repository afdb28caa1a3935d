#pragma once
// The free-space account of a log open for appending, and the wrap that
// refills it: the record bytes free between the tail and the write
// position, those reserved for coming appends, and the mark below which the
// log counts as almost full; whether a wrap runs and to which new tail,
// whether one was wanted for space, whether the almost-full exception waits
// to be handled; the wrap's buffer and statistics. The tail itself is the
// descriptor's (LogReplicas); a tail update moves it and frees the sectors
// it passed.
//
// Lock: the log's mutex (the log band of tasking/sync/LockRanks.h); "Log
// not full" waits for the end of a running wrap. The dumps read the
// statistics without it.

#include <cstdint>

#include "log/LogFormat.h"
#include "tasking/sync/ThCond.h"

class Buffer;
class ThMutex;

class LogSpace {
 public:
  enum WrapWhat : int32_t { wrapForSpace = 0, wrapAlmostFull = 1, wrapToLsn = 2, wrapAll = 3 };

  // The condition waits on the log's mutex.
  void initSpaceConds(ThMutex* logMutex);
  void freeWrapBuffer();

  // The bytes that count reservations of a type take (a variable field of
  // varLen data bytes); 0 for an unregistered type.
  static int64_t reservationBytes(LogRecordType type, int varLen, int count);
  // The bytes neither written nor reserved.
  int64_t unreservedM() const { return int64_t(nBytesFree) - nBytesReserved; }
  // A log of freeBytes record bytes, nothing reserved.
  void startSpaceM(int32_t freeBytes);
  // An append wrote `written` bytes; `reserved` of them (0 unless it used
  // a reservation) leave the reservations.
  void consumeM(int written, int reserved);
  // Free bytes fell below the mark and no wrap runs or is asked for yet.
  bool almostFullM() const {
    return int64_t(nBytesFree) < wrapDelta && !logWrapActive && !logAlmostFullRaised;
  }
  // The new tail a wrap of kind `what` aims at (lsn for wrapToLsn), counted
  // in the wrap statistics; afterLast is the LSN after the last record.
  int64_t wrapTargetM(WrapWhat what, int64_t lsn, int64_t afterLast);
  // The tail moved `sectors` sectors of sectorSize bytes on.
  void tailMovedM(int64_t sectors, int sectorSize);
  void resetWrapStats();

  int32_t nBytesFree = 0;
  int32_t nBytesReserved = 0;
  int32_t logWrapActive = 0;
  int64_t logWrapNewTailLsn = 0;
  ThCond notFullCond;    // "Log not full"
  int32_t wrapForSpacePending = 0;
  int32_t logAlmostFullRaised = 0;
  int64_t wrapDelta = 0;
  Buffer* wrapbufP = nullptr;
  int32_t nLogWrapWaiters = 0;
  int32_t nLogWrapThread = 0;
  int32_t nLogWrapSync = 0;
  int32_t nLogWrapSyncTimeout = 0;
  int32_t nLogWrapNeeded = 0;
};
