#pragma once
// Cluster management as the daemon's start-up table reaches it: one call per
// start-up row, server readiness, and the hook through which a node that has
// joined its group completes the daemon's start.

#include <cstdint>
#include <source_location>

#include "classes/basic/Errno.h"
#include "classes/basic/NodeAddr.h"
#include "tasking/threads/Thread.h"

class ClusterConfiguration;
struct DiskUID;
struct SgNewHomeStats;
struct newHomeStats;

// "ClusterConfiguration::init": the local cluster, its node list and services.
Errno clusterConfigInitStep();
// "Pinger".
Errno pingerInitStep();
// "ProbeCluster": the probe of the local cluster starts.
Errno probeClusterStep();
// "ClusterConfiguration::diskLeaseInit": the lease thread starts and the disk
// layer checks each transfer against the lease of its cluster
// (clusterLeaseChecks).
Errno diskLeaseInitStep();
class DiskLeaseChecks;
DiskLeaseChecks* clusterLeaseChecks();
// Fencing's view of the local cluster (fenceHooks), and the admission of a
// member node to the disk files it opens.
void installClusterFenceHooks();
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
// A thread of cluster management on body(arg), in the start-up pool; the
// daemon stops (12) when none can be made.
void startClusterThread(ThreadName name, void (*body)(void*), void* arg,
                        std::source_location where = std::source_location::current());

// Settles the configuration-manager role once the node is ready.
Errno clusterChangeMgr(ClusterConfiguration* cc, uint32_t manager);

struct ZvcMsgHeader;
struct RpcContext;

// What cluster management calls in the layers above it: one struct per
// layer, which that layer fills at start-up; an entry left unset does
// nothing. (The test seams that default to this layer's own code are the
// static members ending in P, such as nodeListCommandP.)

// The file-system layer's part (StripeGroupCfg::init and installClusterHooks).
struct FsClusterHooks {
  void (*nodeFailurePhase1)(ClusterConfiguration* cc, NodeAddr node) = nullptr;
  Errno (*nodeFailurePhase2)(ClusterConfiguration* cc) = nullptr;
  // 1 when the file-system layer keeps msg and answers it later.
  int (*nodeFailurePhase3)(ClusterConfiguration* cc, int nFailed, ZvcMsgHeader* msg) = nullptr;
  void (*quorumLoss)(ClusterConfiguration* cc) = nullptr;
  // A phase-2 recovery is pending for a file system of the cluster.
  bool (*phase2RecoveryPending)(ClusterConfiguration* cc) = nullptr;
  // ccMsgNoMgr: the named file system, if this node knows it, loses its manager.
  void (*noMgr)(ClusterConfiguration* cc, const char* name, uint32_t flag, NodeAddr oldMgr,
                Errno reason) = nullptr;
  // ccMsgTakeoverQuery: appends this node's records to *buf (malloc'ed,
  // *cap bytes, grown with realloc), counts them in *n, length in *len.
  void (*takeoverQuery)(ClusterConfiguration* cc, int* n, char** buf, int* cap, int* len) = nullptr;
  // Whether file systems of the cluster are mounted in this daemon.
  bool (*hasFSMounted)(const char* clusterName) = nullptr;
};
extern FsClusterHooks fsClusterHooks;

// The token manager's part (TMInit): its load figures.
struct TmClusterHooks {
  // ccMsgNewHomeLocate: this node's figures; kind 2 shrinks the token
  // caches of the domains this node serves first.
  void (*newHomeQuery)(uint32_t kind, newHomeStats* out) = nullptr;
  // One file system's figures: 0, or 2 when it is not in use here.
  Errno (*sgStats)(SgNewHomeStats* out, const DiskUID& id) = nullptr;
};
extern TmClusterHooks tmClusterHooks;

// The NSD layer's part (nsdInit): node changes of the local cluster.
struct NsdClusterHooks {
  // A join was committed: the nodes that joined, this node among them when
  // it was one.
  void (*nodesJoined)(ClusterConfiguration* cc, const NodeAddr* nodes, int n) = nullptr;
  // Phase 1 of the recovery of failed nodes: the nodes that left.
  void (*nodesFailed)(ClusterConfiguration* cc, const NodeAddr* nodes, int n) = nullptr;
};
extern NsdClusterHooks nsdClusterHooks;

// The daemon's part (vlexd, at start-up).
struct DaemonClusterHooks {
  // Completes the daemon's start once this node has joined its group; runs
  // on a thread of its own and frees its ClusterReadyArg.
  void (*serverReady)(void* arg) = nullptr;
  // After every committed membership change and manager change, with
  // gpdMutex held; the daemon's test hooks write the cluster dump there.
  void (*groupChanged)(ClusterConfiguration* cc) = nullptr;
  // The administration script's contact list of a remote cluster.
  void (*getContactList)(const char* name, char** names, int* tcpPort,
                         int* refreshMethod) = nullptr;
  // Message 10: runs a command that another node forwarded, answering the
  // message once it takes the command; an error refuses it unanswered.
  Errno (*runForwardedCmd)(char* initMessage, int length, RpcContext* ctx) = nullptr;
};
extern DaemonClusterHooks daemonClusterHooks;

// One phase of node-failure recovery (1 failure known, 2 managers
// re-appointed, 3 file systems finish); 1 when the reply is sent later.
int ZVRecovery(ClusterConfiguration* cc, int phase, NodeAddr node, int nFailed,
               ZvcMsgHeader* msg);
// 0, or 16 when a join must be refused because phase 2 is still running.
Errno WaitForPreviousRecoveryPhase(ClusterConfiguration* cc);
bool IsPreviousRecoveryPhaseRunning(ClusterConfiguration* cc);
// "Recovered %d nodes."
void RecoveryDoneMsg(int n);
