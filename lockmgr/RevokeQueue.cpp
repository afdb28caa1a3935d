// The revoke requests' ready list and its counters, shared by the daemon's
// revoke table and the module's hand-back of parked requests.

#include "lockmgr/RevokeQueue.h"

#include "classes/basic/FifoLinks.h"
#include "classes/basic/LogAssert.h"

// Moves a revoke request onto the ready list or into the parked count, keeping its state, the list
// and the counters in step under one mutex shared by the queues.
RevokeQueue::RevokeMutex* RevokeQueue::revokeMutexP = nullptr;

RevokeQueue::RevokeQueue()
    : readyHead(nullptr), readyTail(nullptr), pending(0), ready(0), processing(0), waiting(0),
      workers(0) {
  // Reads revokeMutexP, so the pointer has to be set before a queue is constructed.
  cond.init(revokeMutexP, CondvarNameRevokeTable);
}

Errno RevokeQueue::disposeRevokeRequest(RevokeQueueEntry* r, RevokeRequestState newState) {
  if (Errno rc = revokeMutexP->kAcquire()) return rc;
  bool append = false;
  switch (newState) {
    case rrNew:
      if (r->state != rrNew) logAssertFailed(2, __FILE__, __LINE__, r->state, 0, 0, nullptr, "r->state == rrNew");
      pending++;
      ready++;
      append = true;
      break;
    case rrLockWait:
      if (r->state != rrProcessing)
        logAssertFailed(2, __FILE__, __LINE__, r->state, 0, 0, nullptr, "r->state == rrProcessing");
      processing--;
      waiting++;
      break;
    case rrUnlocked:
      if (r->state != rrLockWait)
        logAssertFailed(2, __FILE__, __LINE__, r->state, 0, 0, nullptr, "r->state == rrLockWait");
      waiting--;
      // Unparking takes waiting from 1 to 0 and ready from 0 to 1; pending stays 1, as the request
      // was counted at rrNew.
      ready++;
      append = true;
      break;
    default:
      logAssertFailed(2, __FILE__, __LINE__, newState, 0, 0, nullptr,
                      "unexpected revoke request state");
  }
  r->state = newState;
  if (append) fifoAppend(readyHead, readyTail, r);
  // Parking signals too without adding an entry, so a woken waiter must recheck the list.
  cond.signal();
  revokeMutexP->release();
  return E_OK;
}

void RevokeQueue::handBackParked(void* p) {
  // The void pointer must be the RevokeQueueEntry's own address, since this cast adjusts nothing.
  auto* r = static_cast<RevokeQueueEntry*>(p);
  r->queue->disposeRevokeRequest(r, rrUnlocked);
}
