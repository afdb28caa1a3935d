#pragma once
// The NSD server: on a node that the NSD configuration names as primary or
// backup server of an NSD, the table of server disks, the queue of Read and
// Write requests that a pool of "NSD I/O Worker" threads performs with
// buffers of their own, the local client's direct path, and the machinery
// that decides which of the two servers is active for a disk (control
// messages, deferred reopen, hand-over after an I/O error, node changes).
//
// Lock order: the NSD band of tasking/sync/LockRanks.h; the server mutex
// ("NsdServerState class mutex") is released around device I/O, data
// pulls, replies, messages and device opens.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/NodeAddr.h"
#include "nsd/NsdId.h"
#include "nsd/NsdMsgs.h"
#include "tasking/ipc/DiskIOParms.h"

class NsdDiskConfig;
class ClusterConfiguration;
struct RpcContext;

enum NsdServerDiskStatus : int32_t {
  NSD_INACTIVE = 0,
  NSD_OPENING = 1,
  NSD_BROKEN = 2,
  NSD_FAILED = 3,
  NSD_MOVED = 4,
  NSD_READY = 5,
  NSD_ACTIVE = 6,
  NSD_ERROR = 7,
  NSD_DELETING = 8,
};
const char* nsdStatusText(int status);

// Reopen request bits, served in this order: 1 failed or moved disks become
// broken; 2 closed disks are opened; 4 the primary's ready disks become
// active; 8 the backup hands disks back to an up primary and takes those
// whose primary is down.
enum : uint32_t { OSD_BROKEN = 1, OSD_OPEN = 2, OSD_PRIMARY = 4, OSD_BACKUP = 8, OSD_ALL = 15 };

// Workers wanted: threads per disk times disks, within the two bounds.
int nsdDesiredThreads(int nServerDisks, int perDisk, int minThreads, int maxThreads);

// Registers service 16 version 1 with its nine types.
Errno nsdServerInit();
Errno nsdServerStart();
void nsdServerStop();
bool isNsdServerStarted();
Errno addServerDisk(NsdDiskConfig* cfg);
void removeServerDisk(NsdDiskConfig* cfg);
void reOpenServerDisks(uint32_t bits);
// An entry's server list changed (configuration lock held): under the server
// mutex too, since the server's threads read it under that mutex alone.
void setServerSlots(NsdDiskConfig* cfg, int nServers, const NodeAddr* slots);
// The server mutex and conditions, made once before the first entry: a node
// that serves nothing still guards its entries' servers with that mutex.
void nsdServerSyncInit();
// A copy of the server list taken as setServerSlots leaves it, for readers
// outside the server's workers (the dump). Returns the number of servers.
int getServerSlots(const NsdDiskConfig* cfg, NodeAddr* slots);
// An entry's NSD id, changed by a merge of another cluster's records while
// client threads of this node send it: both under the server mutex.
void setEntryNsdId(NsdDiskConfig* cfg, NsdId id);
NsdId getEntryNsdId(const NsdDiskConfig* cfg);

// The local client's path: the I/O on this node's server disk.
Errno nsdLocalIO(NsdId id, DiskOperation op, int64_t sector, int32_t nBytes, char* data,
                 bool durable);

// Handlers of service 16, one per row of its message table: read and
// write, the disk's information and a fence, from nodes of this cluster
// only (NsdServer.cpp); the control messages between a disk's servers and
// their clients (NsdRecovery.cpp).
Errno nsdHandleIO(RpcContext* ctx, char* data);
Errno nsdHandleGetInfo(RpcContext* ctx, char* data);
Errno nsdHandleFence(RpcContext* ctx, char* data);
Errno nsdHandleIOVerify(RpcContext* ctx, char* data);
Errno nsdHandleStartServer(RpcContext* ctx, char* data);
Errno nsdHandleStopServer(RpcContext* ctx, char* data);
Errno nsdHandleQueryServer(RpcContext* ctx, char* data);
Errno nsdHandleUnfenceServer(RpcContext* ctx, char* data);
// The length of a message's body, 0 without one.
uint32_t nsdBodyLen(const RpcContext* ctx, const char* data);

// Node changes from cluster management.
void NsdNodeJoinSinglePhase(ClusterConfiguration* cc, const NodeAddr* nodes, int n);
void NsdNodeLeavePhaseOne(ClusterConfiguration* cc, const NodeAddr* nodes, int n);

void nsdServerDump();
// One event line "_nsddisk_ _name_ ..." about the NSD named name, into buf
// (len bytes, cut to fit); the number of characters written.
int eeNsdDiskInfoDump(const char* name, char* buf, int len);

// The server's counters, for the tests and the dump.
struct NsdServerCounts {
  int nServerDisks, nThreads, startedThreads, desiredThreads, curRequests;
  int64_t nsdMemUse;
};
NsdServerCounts nsdServerCounts();
// The status of this node's server disk of id, or -1 when none.
int nsdServerDiskStatus(NsdId id);
