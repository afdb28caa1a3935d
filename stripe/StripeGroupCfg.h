#pragma once
// The file-system layer's table of known file systems, as node failure and
// quorum loss reach it: each recovery phase runs on every file system of the
// cluster concerned.

#include "classes/basic/Errno.h"
#include "classes/basic/NodeAddr.h"

class ClusterConfiguration;
struct ZvcMsgHeader;

class StripeGroupCfg {
 public:
  // Phase 1 on every file system; then, when node is this node, it becomes
  // the configuration manager.
  static void HandleNodeFailurePhase1(ClusterConfiguration* cc, NodeAddr node);
  // The configuration manager re-appoints file-system managers.
  static Errno HandleNodeFailurePhase2(ClusterConfiguration* cc);
  // 1 when msg is kept and answered once the file systems finish recovery;
  // 0 when nothing is pending (the caller answers).
  static int HandleNodeFailurePhase3(ClusterConfiguration* cc, int nFailed, ZvcMsgHeader* msg);
  static void HandleQuorumLoss(ClusterConfiguration* cc);
  static bool isPhase2RecoveryPending(ClusterConfiguration* cc);
  // Sets the cluster layer's hooks to these.
  static void installClusterHooks();
};
