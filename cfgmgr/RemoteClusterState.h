#pragma once
// What a cluster configuration keeps as a remote cluster that this node
// uses: its use count, its contact list's refresh, a leave in progress;
// and the table of all clusters that these guard
// (cfgmgr/cluster/RemoteCluster.cpp, RemoteProbe.cpp).
//
// Lock: SGTableMutex (cfgmgr/ClusterLocks.h) guards ClusterTablePP,
// nClusters, the use counts, leavePending and the contact-list flag;
// SGTableCond waits for a pending contact list and a pending leave.

#include <atomic>
#include <cstdint>

#include "cfgmgr/ClusterLocks.h"
#include "classes/basic/HiResTime.h"
#include "tasking/sync/ThCond.h"

class ClusterConfiguration;

class RemoteClusterState {
 public:
  // Letters, digits, ".", "_" and "-", not starting with ".": the name
  // builds file names.
  static bool isSafeClusterName(const char* name);

  // A user more or less (file-system use, a lookup, the quorum loss);
  // unusedSince is when the count last fell to 0. Caller holds SGTableMutex.
  void incrCCUseCount();
  void decrCCUseCount();

  static ClusterTableMutex SGTableMutex;
  static StaticThCond SGTableCond;
  static bool getContactListPending;
  // Remote clusters unused this long are left.
  static int remoteIdleSeconds;

  int32_t contactListRefreshMethod = 0;
  int32_t ccUseCount = 0;
  // Set under SGTableMutex; read by the probe and quorum-loss threads.
  std::atomic<bool> leavePending{false};
  bool fsStillMounted = false;
  HiResTime lastContactRefresh;
  HiResTime unusedSince;
};
