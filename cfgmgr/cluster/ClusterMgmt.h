#pragma once
// Cluster management as the daemon's start-up table reaches it: one call per
// start-up row, server readiness, and the hook through which a node that has
// joined its group completes the daemon's start.

#include <cstdint>

#include "classes/basic/Errno.h"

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
