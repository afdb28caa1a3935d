#pragma once
// The decisions of the dealloc queues' flush: when a freeing or flushing
// thread starts one more "Dealloc helper" thread, when a freeing thread is
// conscripted to flush itself, how far a flush goes, in which mode it
// starts, and which region on the dealloc list it takes next. The queue is
// bounded softly by 4096, 8192 and 16384 queued subblocks and at most 16
// helpers run; a region's frees wait until the log is forced past them
// unless the queue is long, the caller forces, or there is no log.

#include <cstdint>

#include "classes/basic/Errno.h"

// Flags of a queue flush.
enum : int {
  DeallocFlushHalf = 0x1,       // with Bounded: half the pending range
  DeallocFlushForce = 0x2,      // regions whose frees the log does not cover yet
  DeallocFlushBounded = 0x10,   // target highSeq (or half way), else unlimited
  DeallocFlushSync = 0x1000,    // the periodic sync
  DeallocFlushHelper = 0x2000,  // a "Dealloc helper" thread
  DeallocFlushDeleteReg = 0x8000,
  DeallocFlushConscript = 0x10000,
  DeallocFlushAlloc = 0x20000,  // an allocating thread that needs the space
};
// What dealloc conscripts its caller with, and what a helper runs.
constexpr int DeallocConscriptFlags = 0x10111;
constexpr int DeallocHelperFlags = 0x2121;
constexpr int DeallocMaxHelpers = 16;

// The dealloc list and the queue's counts as the rules read them.
struct DeallocQueueState {
  int32_t nRegions = 0;  // on the dealloc list
  int32_t nRemote = 0;   // of them owned by other nodes
  int32_t nUnknown = 0;  // of them of no known owner
  int32_t helpersRunning = 0;
  int32_t flushesRunning = 0;
  int32_t qSub = 0;      // subblocks queued
  int64_t highSeq = 0;
  int64_t flushSeq = 0;
};

// Whether one more helper is started.
bool deallocStartHelper(const DeallocQueueState& s);
// Whether a freeing thread flushes the queue itself.
bool deallocConscript(const DeallocQueueState& s);
// The sequence a flush with flags goes to.
int64_t deallocFlushTarget(const DeallocQueueState& s, int flags);

// The mode a flush starts in.
enum class DeallocMode { All, RemoteOnly, LocalOnly };
DeallocMode deallocStartMode(const DeallocQueueState& s, int flags);

// One region on the dealloc list as the choice reads it.
struct DeallocCandidate {
  bool flushedOrQueried;  // being flushed, or its owner being asked
  bool ownedHere;
  int64_t firstQueuedSeq;
  int64_t firstChunkMaxLsn;  // the highest log sequence number of its first chunk
};
// Whether the flush takes the region now: 1 take, 0 pass over, -1 skip.
// target: the flush's target; flushedOne: a region was flushed in this
// call already; hasLog and forceLsn: the log and how far it is forced.
int deallocTakeRegion(const DeallocCandidate& c, const DeallocQueueState& s, int flags, DeallocMode mode,
                      int64_t target, bool flushedOne, bool hasLog, int64_t forceLsn);
