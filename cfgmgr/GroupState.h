#pragma once
// The group state every node keeps of one cluster: where the protocol that
// changes the membership stands (cfgmgr/cluster/GroupProtocol.cpp drives
// it on the leader, every member passes its messages through a gate), who
// leads, and whether this node is a member. The group's id and sequence,
// which the transport reads as it sends, are the node directory's.
//
// Lock: gpdMutex (cfgmgr/ClusterLocks.h). gpdMsgHandlerCond waits for the
// gate and for a join's commit; gpdFailureNotifyCond for the driver and the
// failure-notice thread. The lease state (MyLeaseState) is guarded by it too.

#include <atomic>
#include <cstdint>

#include "cfgmgr/ClusterLocks.h"
#include "classes/basic/NodeAddr.h"
#include "tasking/sync/ThCond.h"

enum GpdStatus : int32_t {
  gpdNoQuorum = 0,
  gpdIdle = 1,
  gpdNull = 2,
  gpdJoin = 3,
  gpdLeave = 4,
  gpdAttr = 5,
};

class GroupState {
 public:
  void initGroupLocks();

  // The driver is idle; the failure-notice thread and the quorum loss wait
  // for it.
  void SetGroupProtocolIdleM();
  // A handler leaves the gate (recovery: the phase it ran was a recovery
  // phase), or hands it over to recovery.
  void gpdMsgHandlerEnd(bool recovery);
  void gpdMsgHandlerSwitchToRecovery();
  // A message of group sequence groupSeq, in a group at sequence seq, came
  // before this node's join committed.
  bool isEarlyMessageM(uint32_t groupSeq, uint32_t seq) const;

  GpdMutex gpdMutex;
  StaticThCond gpdMsgHandlerCond, gpdFailureNotifyCond;
  // Read without gpdMutex by the transport's hooks and the dumps.
  std::atomic<int32_t> gpdStatus{gpdNoQuorum};
  uint32_t pendingSeq = 0;
  int32_t phase = 0;
  bool gpdThread1Running = false;
  // A start asked for after the driver's last look at the nodes: it runs
  // again before it ends.
  bool gpdThread1Again = false;
  bool gpdHandlerActive = false;
  bool gpdRecoveryActive = false;
  bool nullPending = false;
  bool gpdLeaveRestart = false;
  bool gpdNotifyNeeded = false;
  bool gpdThread2Running = false;
  std::atomic<NodeAddr> groupLeader{NodeAddr()};
  std::atomic<bool> joined{false};
  std::atomic<bool> iAmGroupLeader{false};
};
