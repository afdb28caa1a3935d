#pragma once
// The file systems this node knows, with what each knows of its
// file-system manager. The names come from the cluster's file-system
// definitions ("qecommon getFSNames"); the managers from the configuration
// manager (cfgmgr/cluster/SGMgr.h).
//
// Lock order: SGTableMutex before the cluster configuration's mutexes; a
// file system's fields under its configuration's ccMutex.

#include <cstdint>

#include "cfgmgr/cluster/SGMgr.h"
#include "classes/basic/Errno.h"
#include "tasking/sync/ThCond.h"
#include "tasking/sync/ThMutex.h"

constexpr int MAX_STRIPE_GROUPS = 32;

class StripeGroup;

// The file-system manager's data of one file system, as far as this node
// keeps it.
class SGMgrData {
 public:
  // The configuration manager says the file system has no manager.
  void no_mgr(uint32_t flag, NodeAddr oldMgr, Errno reason);
  StripeGroup* sgP = nullptr;
  uint32_t mgrChanges = 0;  // no-manager notices received
  Errno lastNoMgrReason = 0;
  bool errorReported = false;
};

class StripeGroup : public StripeGroupMgrInfo {
 public:
  void EndUse();
  int32_t useCount = 0;
  SGMgrData mgrData;
};

struct ZvcMsgHeader;

class StripeGroupCfg {
 public:
  // Starts the table: its mutex, the file systems of the cluster's
  // definitions, the handlers of the file-system manager service and the
  // hooks cluster management calls.
  static Errno init();
  // 19 when no file system has the name; the caller ends the use.
  static Errno useStripeGroupByName(StripeGroup** fs, const char* name, int flags,
                                    ClusterConfiguration* cluster, int);
  static void takeover_query(ClusterConfiguration* cc, int* n, char** buf, int* cap, int* len);
  // Node failure and quorum loss, each phase on every file system of the
  // cluster concerned. Phase 1; then, when node is this node, it becomes the
  // configuration manager.
  static void HandleNodeFailurePhase1(ClusterConfiguration* cc, NodeAddr node);
  // The configuration manager re-appoints file-system managers.
  static Errno HandleNodeFailurePhase2(ClusterConfiguration* cc);
  // 1 when msg is kept and answered once the file systems finish recovery;
  // 0 when nothing is pending (the caller answers).
  static int HandleNodeFailurePhase3(ClusterConfiguration* cc, int nFailed, ZvcMsgHeader* msg);
  static void HandleQuorumLoss(ClusterConfiguration* cc);
  static bool isPhase2RecoveryPending(ClusterConfiguration* cc);
  // The file systems of the cluster that are mounted in this daemon.
  static int hasFSMountedInDaemon(const char* clusterName);
  // Sets cluster management's failure hooks to these.
  static void installClusterHooks();
  static void dump();

  static StripeGroup* table[MAX_STRIPE_GROUPS];
  static int nStripeGroups;
  static StaticThMutex SGTableMutex;
  static StaticThCond SGTableCond;
};
