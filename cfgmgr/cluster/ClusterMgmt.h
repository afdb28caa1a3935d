#pragma once
// Cluster management as the daemon's start-up table reaches it: one call per
// start-up row, server readiness, and the hook through which a node that has
// joined its group completes the daemon's start.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/NodeAddr.h"

class ClusterConfiguration;

// "ClusterConfiguration::init": the local cluster, its node list and services.
Errno clusterConfigInitStep();
// "Pinger".
Errno pingerInitStep();
// "ProbeCluster": the probe of the local cluster starts.
Errno probeClusterStep();
// "TryServerReady": single-node mode and a configured primary are ready at
// once; otherwise the join completes the start. 122 when the configured
// primary is not in the node list (the start stops).
Errno TryServerReady();
// The administrator's quorum command: arg is a number above 0 or "reset".
void SetNodeQuorum(int fd, const char* arg);
// Prints the join-rejection message and its error-log entry.
void JoinIncompatMsg();

// The record the ready hook takes and frees: the configuration and the
// manager's NodeAddr.
struct ClusterReadyArg {
  ClusterConfiguration* cc;
  uint32_t manager;
};
// Set by the daemon at start-up; runs on a thread of its own.
extern void (*serverReadyHookP)(void* arg);
// Settles the configuration-manager role once the node is ready.
Errno clusterChangeMgr(ClusterConfiguration* cc, uint32_t manager);
// Called after every committed membership change and manager change, with
// gpdMutex held;
// the daemon's test hooks write the cluster dump there.
extern void (*groupChangeHookP)(ClusterConfiguration* cc);

struct ZvcMsgHeader;

// The file-system layer's part of node failure and quorum loss; the daemon
// sets it at start-up. Unset entries do nothing.
struct FsClusterHooks {
  void (*nodeFailurePhase1)(ClusterConfiguration* cc, NodeAddr node) = nullptr;
  Errno (*nodeFailurePhase2)(ClusterConfiguration* cc) = nullptr;
  // 1 when the file-system layer keeps msg and answers it later.
  int (*nodeFailurePhase3)(ClusterConfiguration* cc, int nFailed, ZvcMsgHeader* msg) = nullptr;
  void (*quorumLoss)(ClusterConfiguration* cc) = nullptr;
  // A phase-2 recovery is pending for a file system of the cluster.
  bool (*phase2RecoveryPending)(ClusterConfiguration* cc) = nullptr;
};
extern FsClusterHooks fsClusterHooks;

// One phase of node-failure recovery (1 failure known, 2 managers
// re-appointed, 3 file systems finish); 1 when the reply is sent later.
int ZVRecovery(ClusterConfiguration* cc, int phase, NodeAddr node, int nFailed,
               ZvcMsgHeader* msg);
// 0, or 16 when a join must be refused because phase 2 is still running.
Errno WaitForPreviousRecoveryPhase(ClusterConfiguration* cc);
bool IsPreviousRecoveryPhaseRunning(ClusterConfiguration* cc);
// "Recovered %d nodes."
void RecoveryDoneMsg(int n);
