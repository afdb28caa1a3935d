/*
 * Counts transfers in and out under one mutex; a close sets the flag before it waits, so new
 * arrivals block while the count drains, and they stay blocked until resumeIO.
 */
#include "stripe/SGIOGate.h"

namespace {

constexpr int WaitSuspendedIO = 28681;
constexpr int WaitPendingIO = 28682;

}  // namespace

SGIOGate::SGIOGate()
    : suspendIOMutex(MutexNameSuspendIO), suspendIOCond(&suspendIOMutex, CondvarNameSuspendIO) {}

void SGIOGate::sgIOBegin() {
  ThMutexHolder h(&suspendIOMutex);
  while (ioSuspended) suspendIOCond.wait(WaitSuspendedIO, "Wait for suspened IO to be resumed");
  nPendingIO++;
}

void SGIOGate::sgIOEnd() {
  ThMutexHolder h(&suspendIOMutex);
  nPendingIO--;
  // The broadcast also wakes transfers held at the gate; they find ioSuspended still set and wait
  // again.
  if (ioSuspended && nPendingIO == 0) suspendIOCond.broadcast(E_OK);
}

// A caller between its own sgIOBegin and sgIOEnd would wait here for itself.
void SGIOGate::closeIOGate() {
  ThMutexHolder h(&suspendIOMutex);
  ioSuspended = 1;
  while (nPendingIO > 0)
    suspendIOCond.wait(WaitPendingIO, "Suspend waiting for pending I/O to complete");
}

SGIOGate::Counts SGIOGate::ioGateCounts() {
  ThMutexHolder h(&suspendIOMutex);
  return {ioSuspended != 0, nPendingIO, suspendIOCond.waitCount};
}

void SGIOGate::resumeIO() {
  ThMutexHolder h(&suspendIOMutex);
  ioSuspended = 0;
  suspendIOCond.broadcast(E_OK);
}
