#pragma once
// A file system's I/O gate: the file-system manager closes it while it
// changes the disk configuration, and replicated reads and writes wait at
// it until it opens again; closing it waits for those already through.
// Single-address and direct per-disk transfers do not pass it.
//
// Lock: suspendIOMutex, a leaf, never held across a transfer; suspendIOCond
// wakes both the transfers waiting at the gate and the closer waiting for
// them.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "stripe/SGLocks.h"
#include "tasking/sync/ThCond.h"
#include "tasking/sync/ThMutex.h"

class SGIOGate {
 public:
  SGIOGate();
  SGIOGate(const SGIOGate&) = delete;
  SGIOGate& operator=(const SGIOGate&) = delete;

  // Through the gate, and out again.
  void sgIOBegin();
  void sgIOEnd();
  // Closes the gate; returns when nothing is through it.
  void closeIOGate();
  void resumeIO();

  // What the gate holds: closed or not, the transfers through it and the
  // threads waiting on it (transfers at the gate, the closer).
  struct Counts {
    bool suspended;
    int32_t pending;
    int32_t waiters;
  };
  // Read under the gate's mutex.
  Counts ioGateCounts();
  // Read without a lock, for the dump.
  __attribute__((no_sanitize("thread"))) Counts ioGateCountsUnlocked() const {
    return {ioSuspended != 0, nPendingIO, 0};
  }

 private:
  int32_t nPendingIO = 0;
  int32_t ioSuspended = 0;
  SGSuspendIOMutex suspendIOMutex;
  ThCond suspendIOCond;
};
