#pragma once
// The ready list of a token type's revoke requests as both sides reach it in
// the shared segment: the list, its counters and the condition variable the
// daemon's revoke workers wait on, all under the one revoke mutex. The
// daemon's revoke table (tm/RevokeTab.h) is built on it; the module puts
// back through it a request parked on a lock object whose holder it
// releases, and the waiting worker takes it from there.
//
// Lock order: a cached object's mutex, then the revoke mutex
// (RankRevokeTable).

#include <cstdint>

#include "classes/basic/Errno.h"
#include "tasking/sync/LockRanks.h"
#include "tasking/sync/ThCond.h"

enum RevokeRequestState : int32_t {
  rrNew = 0,
  rrLockWait = 1,
  rrUnlocked = 2,
  rrProcessing = 3,
  rrDFSPending = 4,  // named only
  rrDFSReplied = 5,  // named only
  rrDone = 6,
};

class RevokeQueue;

// What the queue moves of a revoke request.
struct RevokeQueueEntry {
  int32_t state;         // RevokeRequestState; changed by disposeRevokeRequest
  RevokeQueue* queue;    // of the request's token type
  RevokeQueueEntry* next;  // ready list
};

class RevokeQueue {
 public:
  using RevokeMutex = RankedMutex<RankRevokeTable>;
  // The daemon's, allocated in the shared pool at its start-up; the module
  // learns it from the daemon (kxInitializeRevokeTab).
  static RevokeMutex* revokeMutexP;

  RevokeQueue();
  RevokeQueue(const RevokeQueue&) = delete;
  RevokeQueue& operator=(const RevokeQueue&) = delete;

  // The one place a request changes list and counters; signals the queue.
  // Takes the revoke mutex itself: its error when that fails (the daemon
  // going down).
  Errno disposeRevokeRequest(RevokeQueueEntry* r, RevokeRequestState newState);

  // A request parked on a lock object back on its queue as unlocked, for a
  // waiting revoke worker (one stays while any request is pending). The
  // module's hand-back; the daemon's also starts workers as needed. Does
  // nothing once the daemon is gone.
  static void handBackParked(void* revokeRequest);

  ThCond cond;  // "Revoke Table", on revokeMutexP
  RevokeQueueEntry* readyHead;
  RevokeQueueEntry* readyTail;
  int32_t pending;     // accepted, not finished
  int32_t ready;       // on the ready list
  int32_t processing;  // with a worker
  int32_t waiting;     // parked on their lock objects
  int32_t workers;
};
