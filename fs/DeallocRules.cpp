// The dealloc queues' flush decisions; the thresholds at the top of
// fs/DeallocRules.h.

#include "fs/DeallocRules.h"

#include <limits>

bool deallocStartHelper(const DeallocQueueState& s) {
  const int32_t r = s.nRemote;
  // All regions of unknown owner together justify one helper.
  const int32_t u = s.nUnknown > 0 ? 1 : 0;
  const int32_t lo = s.nRegions - s.nRemote - s.nUnknown;
  const int32_t h = s.helpersRunning;
  if (h > DeallocMaxHelpers - 1) return false;
  if (s.flushesRunning >= r + lo + u) return false;
  // With r 4, lo 4 and u 1, helpers start while h is below 1 for a short queue, 2 from 4096
  // subblocks and 6 from 8192.
  return h < u || (s.qSub > 4095 && h < r / 2) || (s.qSub > 8191 && (h == 0 || h < u + r + lo / 4));
}

bool deallocConscript(const DeallocQueueState& s) { return s.qSub > 16383; }

int64_t deallocFlushTarget(const DeallocQueueState& s, int flags) {
  // DeallocHelperFlags lacks the Bounded bit, so a helper has no limit and its Half bit has no
  // effect.
  if ((flags & DeallocFlushBounded) == 0) return std::numeric_limits<int64_t>::max();
  if (flags & DeallocFlushHalf) return s.flushSeq + (s.highSeq - s.flushSeq) / 2;
  return s.highSeq;
}

DeallocMode deallocStartMode(const DeallocQueueState& s, int flags) {
  // Tested before the conscript flag, so it wins when both are set.
  if ((flags & DeallocFlushHelper) && s.qSub <= 8191) return DeallocMode::RemoteOnly;
  if (flags & DeallocFlushConscript) return DeallocMode::LocalOnly;
  return DeallocMode::All;
}

int deallocTakeRegion(const DeallocCandidate& c, const DeallocQueueState& s, int flags, DeallocMode mode,
                      int64_t target, bool flushedOne, bool hasLog, int64_t forceLsn) {
  if (c.flushedOrQueried) return -1;
  // The target applies only after a first region was flushed, so it cannot keep a call from
  // flushing anything.
  if (flushedOne && c.firstQueuedSeq >= target) return -1;
  const bool elsewhere = !c.ownedHere;
  if (mode == DeallocMode::RemoteOnly && c.ownedHere) return -1;
  if (mode == DeallocMode::LocalOnly && elsewhere) return -1;
  if ((flags & DeallocFlushForce) || s.qSub > 8192 || !hasLog || c.firstChunkMaxLsn <= forceLsn) return 1;
  // A helper need not wait for the log on remote regions once 4097 subblocks are queued.
  if ((flags & DeallocFlushHelper) && elsewhere && s.qSub >= 4097) return 1;
  return 0;
}
