/*
 * Moves the group protocol's status and handler flags, waking the waiters after each change.
 */
#include "cfgmgr/GroupState.h"

void GroupState::initGroupLocks() {
  gpdMutex.init(MutexNameGPD);
  gpdMsgHandlerCond.init(&gpdMutex, CondvarNameGPDMsgHandler);
  gpdFailureNotifyCond.init(&gpdMutex, CondvarNameGPDFailureNotify);
}

void GroupState::SetGroupProtocolIdleM() {
  gpdStatus = gpdIdle;
  gpdFailureNotifyCond.broadcast(0);
}

void GroupState::gpdMsgHandlerSwitchToRecovery() {
  ThMutexHolder h(&gpdMutex);
  // Both flags change under one hold of the mutex, so no waiter sees the gate free in between.
  gpdHandlerActive = false;
  gpdRecoveryActive = true;
  gpdMsgHandlerCond.broadcast(0);
}

void GroupState::gpdMsgHandlerEnd(bool recovery) {
  ThMutexHolder h(&gpdMutex);
  if (recovery)
    gpdRecoveryActive = false;
  else
    gpdHandlerActive = false;
  gpdMsgHandlerCond.broadcast(0);
}

// With this node still joining at sequence 7, a message of sequence 8 is early and one of 7 is
// not.
bool GroupState::isEarlyMessageM(uint32_t groupSeq, uint32_t seq) const {
  return groupSeq > seq && gpdStatus == gpdJoin && !joined;
}
