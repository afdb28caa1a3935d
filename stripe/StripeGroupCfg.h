#pragma once
// The daemon's table of the file systems it knows, with the lookups that
// hand out uses of a StripeGroup, its node-failure phases and quorum loss,
// the exception threads and the dumps. The table is empty at start; a
// lookup with the create bit adds an object, and the last use of an object
// that is not kept removes it. All state is static.
//
// SGTableMutex is the cluster layer's table mutex (it guards the remote
// clusters' use counts too): it guards this table, every object's use
// count, cleanup flags and exception flags, the exception table, the
// failures pending and the deferred replies. It comes before the cluster
// configuration's mutexes and is released around every long wait.

#include <cstdint>

#include "cfgmgr/ClusterLocks.h"
#include "classes/basic/DiskUID.h"
#include "classes/basic/Errno.h"
#include "classes/basic/NodeAddr.h"
#include "classes/zvcomm/ZvcMsgHeader.h"
#include "stripe/SGUseState.h"
#include "tasking/sync/ThCond.h"
#include "tasking/sync/ThMutex.h"

class ClusterConfiguration;
class StripeGroup;
class StripeGroupDesc;
struct RpcContext;

constexpr int MAX_STRIPE_GROUPS = 32;

// Flags of useStripeGroup.
enum : int {
  UseSGCreate = 1,        // make the object when none is found
  UseSGWaitCleanup = 2,   // wait while the object is being cleaned up
  UseSGWaitPanicked = 4,  // wait while it is panicked
};

// A node-failure message whose reply waits for the file systems' recovery.
struct SGLeaveMsg {
  ZvcMsgHeader hdr;  // as received, in this node's byte order
  ClusterConfiguration* cc;
  SGLeaveMsg* next;
};

class StripeGroupCfg {
 public:
  // The start-up row: service 2's handlers, the hooks of cluster management
  // and of the command path, the dump sections.
  static Errno init();
  // The lock layer's questions of a cached object's file system
  // (lockmgr/SharedHashTab.h, CacheFsCalls); part of init.
  static void installLockLayerCalls();

  // One use of the file system named (device name, "cluster:name",
  // "//cluster/name"), else of the uid, else of the mount id. *out is null
  // on failure: 7 table full, 12 no memory, 19 not found, 22 bad name, 125
  // as 19 when create was asked, or the remote cluster's lookup error.
  static Errno useStripeGroup(StripeGroup** out, const char* name, const DiskUID* uid,
                              int mountId, int flags, int localId);
  // name for the cluster cc (null: the name's own cluster).
  static Errno useStripeGroupByName(StripeGroup** out, const char* name, int flags,
                                    ClusterConfiguration* cc, int localId);
  // Creates when needed, prints a failure to conn and caches the mount
  // options of a file system of the local cluster; the object is kept.
  static Errno useAndVerifyStripeGroup(StripeGroup** out, const char* name, int conn, int flags);
  // An unused object that is not kept leaves the table and is freed.
  static void removeSG(StripeGroup* sg);
  // Every object of the table, each held against removal but without a
  // use, into out (room for MAX_STRIPE_GROUPS); the count is returned. The
  // caller gives the holds back with unpinSGTable.
  static int pinSGTable(StripeGroup** out);
  static void unpinSGTable(StripeGroup** sgs, int n);
  // Every object in use (of cc, or of all clusters), each with one more
  // use; the caller ends the uses and deletes the array.
  static void takeSGTableSnapshot(ClusterConfiguration* cc, StripeGroup*** array, int* count);
  // Known file systems of the cluster that are mounted here.
  static int hasFSMountedInDaemon(const char* clusterName);
  // Service 2's requests of the configuration manager to this node, taken
  // from it alone (231 from any other node): the appointment
  // (sgmMsgManage) and the quiesce before a migration (sgmMsgQuiesce). 22
  // for a malformed body, which is not answered.
  static Errno SGHandleManage(RpcContext* ctx, char* data);
  static Errno SGHandleQuiesce(RpcContext* ctx, char* data);
  // 0 when the sender of ctx's message is an up member of this node's own
  // cluster; otherwise the message is refused as what says, with 1.
  static Errno checkUpMember(const RpcContext* ctx, const char* what);
  // A node's registration before it opens the file system (sgmMsgSGMount):
  // the manager's role made ready, 231 on a node that is not the manager.
  static Errno SGHandleMount(RpcContext* ctx, char* data);
  // A node leaves the manager's list of nodes with the file system open
  // (sgmMsgSGUmount: uid, u32 release-log); 231 on a node that is not the
  // manager.
  static Errno SGHandleUmount(RpcContext* ctx, char* data);
  // A node that registered reports failed disks (sgmMsgSGDiskFailed: uid,
  // u32 set-suspended, i32 n, n x i32 disk index): the manager marks them
  // down, writes the descriptor and broadcasts it. 231 on a node that is
  // not the manager, 248 from a node that did not register.
  static Errno SGHandleDiskFailed(RpcContext* ctx, char* data);
  // The manager's new descriptor (sgmMsgSGDescUpdate: uid, u32 update
  // flags, the encoded descriptor) merged into the file system open here;
  // taken only from the node this one knows as the file system's manager.
  static Errno SGHandleDescUpdate(RpcContext* ctx, char* data);
  // The manager's token recovery phase for this node's domain of the file
  // system (sgmMsgExeTMPhase, SGTMPhase.h); taken only from the node this
  // one knows as the file system's manager.
  static Errno SGHandleExeTMPhase(RpcContext* ctx, char* data);
  // The records of file systems this node manages, for a new configuration
  // manager (SGMgr.h, ccMsgTakeoverQuery).
  static void takeover_query(ClusterConfiguration* cc, int* n, char** buf, int* cap, int* len);

  // Node failure, called by the cluster's recovery (cfgmgr/cluster/ClusterMgmt.h).
  static void HandleNodeFailurePhase1(ClusterConfiguration* cc, NodeAddr node);
  static Errno HandleNodeFailurePhase2(ClusterConfiguration* cc);
  // 1 when msg is kept and answered once the managed file systems finish
  // their recovery; 0 when the caller answers now.
  static int HandleNodeFailurePhase3(ClusterConfiguration* cc, int nFailures, ZvcMsgHeader* msg);
  static void HandleQuorumLoss(ClusterConfiguration* cc);
  static bool isPhase2RecoveryPending(ClusterConfiguration* cc);
  static void installClusterHooks();

  // Exceptions (SGException.cpp). Caller holds SGTableMutex.
  static int nSGExceptionPendingM(SGException kind, ClusterConfiguration* cc, StripeGroup* sg);
  static bool isSGExceptionPending(SGException kind, ClusterConfiguration* cc, StripeGroup* sg);
  static void exceptionHandlerBody(void* kind);
  // The handler of an exception kind that the layers above the core serve
  // (the log's exceptions, the manager's recovery after node failures),
  // set at start-up by the file-system object's upper part; a kind
  // without one is only taken off the file system.
  using ExceptionHandler = void (*)(StripeGroup* sg);
  static void setExceptionHandler(SGException kind, ExceptionHandler handler);
  static ExceptionHandler exceptionHandler(SGException kind);
  // The deferred replies and the failures they cover, taken off the table
  // (caller holds SGTableMutex); then answered without it.
  static SGLeaveMsg* takeDeferredM(int* nFailures);
  static void replyDeferred(SGLeaveMsg* list);

  // The dump sections "stripe" and "sgmgr" (SGDump.cpp).
  static void dump();
  // Set on the thread that writes a panic's dump: it may hold any object's
  // open or descriptor mutex, so the dump takes neither.
  static thread_local bool panicDumpRunning;
  // Folds an opened file system's block sizes into the daemon's extremes.
  static void noteBlockSizes(const StripeGroupDesc& d);
  static int32_t minDataBytesPerFullBlock, maxDataBytesPerFullBlock;
  static int32_t minBlockSize, maxBlockSize;
  static void dumpSGMgr();

  static StripeGroup* stripeGroupP[MAX_STRIPE_GROUPS];
  static int nStripeGroups;
  static ClusterTableMutex& SGTableMutex;
  static StaticThCond& SGTableCond;
  static int nFailuresPending;
  static SGLeaveMsg* SGLeaveMsgP;

 private:
  // Under SGTableMutex: the object of name (nullptr: any) in cluster cc
  // (nullptr: any), else by uid, else by mount id.
  static StripeGroup* findM(const char* name, const DiskUID* uid, int mountId,
                            ClusterConfiguration* cc);
};
