#pragma once
// A StripeGroup: one file system as this daemon knows it. Its name and
// identity, the in-memory descriptor with the disk records and the Disk
// objects, use counts and exception bookkeeping, panic state, the I/O gate,
// the file-system manager's data (sgMgrData) and the counters the dumps
// print. Objects live in the shared pool; the file-system table
// (StripeGroupCfg.h) alone makes and frees them.
//
// The disk layer reaches the object through DiskFileSystem; the cluster
// layer through StripeGroupMgrInfo, whose fields stand for the object's
// name (nameP points at it), its uid (id), its home cluster (ccP), the
// manager's address and sequence number and keepObject.
//
// Lock order of the file-system layer, held in this order when nested:
//   openSGMutex, allocMgrServerMutex
//   descMutex
//   SGTableMutex (a panic raised while the descriptor changes)
//   the cluster configuration's mutexes (ccMutex)
// descMutex is never taken with SGTableMutex held. openCloseLock is taken
// with SGTableMutex released. suspendIOMutex and fileAllocPoolMutex are
// leaves, never held across a transfer.

#include <cstddef>
#include <cstdint>

#include "cfgmgr/cluster/SGMgr.h"
#include "classes/basic/DiskAddr.h"
#include "classes/basic/Errno.h"
#include "classes/basic/HiResTime.h"
#include "classes/basic/IpAddr.h"
#include "classes/basic/NodeAddr.h"
#include "classes/zvcomm/NodeDirectory.h"
#include "disk/DiskFileSystem.h"
#include "stripe/StripeGroupCfg.h"
#include "stripe/StripeGroupDesc.h"
#include "tasking/ipc/DiskIOParms.h"
#include "tasking/sync/ThCond.h"
#include "tasking/sync/ThMutex.h"
#include "tasking/sync/ThSXLock.h"

class Buffer;
class ClusterConfiguration;
class Disk;
class DirLayout;
class FileSystem;
class LogFile;
class PendingVfsMount;
class TokenClass;
struct ParsedDiskDescEntryList;
class StripeGroup;

constexpr int SGMaxDisks = SGDescMaxDisks;
constexpr int SGMaxPanicNodes = 4096;
constexpr int SGNPrograms = 26;


// Flags of StripeGroup::openSG.
enum : int {
  OpenSGReadDesc = 1,          // read the descriptor when it has not been read
  OpenSGNoFailReport = 2,      // do not report disks that failed to open
  OpenSGListUnavailable = 4,   // list unavailable disks on the command
};

// The most disks a "disks=" list or the exclusion file may name.
constexpr int SGMaxSeedDisks = 2048;
// The most "Open disk" threads of one file system at once.
constexpr int SGMaxDiskOpens = 8;

// The disks a "disks=" option names: each clause "name[:driver[:sector size]]",
// clauses separated by ';'. On success *count and *list (delete[] it; the
// names point into work, which must hold the option's value) are set; on
// failure *count is -1 and *list null. 22 for a bad option, with its message.
Errno parseMInfoForDisks(const char* options, ClusterConfiguration* cc, char* work, int workLen,
                         int* count, StripeGroupDesc::SeedDiskInfo** list, int conn);

// panicMsgList of SGPanic: the extra message a panic prints.
enum : int { PanicMsgNone = 0, PanicMsgLogIOFailed = 1 };

enum SGMgrTakeover : int32_t { noTakeover = 0, takeoverNeeded = 1, takeoverInProgress = 2 };

// The validation callback of a replicated read: the data at the read's byte
// offset and the caller's argument.
using SGValidateFn = Errno (*)(const char* data, void* arg);


// The allocation reports of an online file-system check queued on this
// node; the check sets them on the manager's data while it runs.
class AllocMsgQueues {
 public:
  // Sends every queued report now.
  virtual Errno FlushAll() = 0;

 protected:
  ~AllocMsgQueues() = default;
};

// What this node keeps as the file-system manager's data. The manager's
// node address and sequence number live in StripeGroupMgrInfo (mgrAddr,
// mgrSeq), under the home cluster's ccMutex.
class SGMgrData {
 public:
  explicit SGMgrData(StripeGroup* sg) : sgP(sg) {}
  SGMgrData(const SGMgrData&) = delete;
  SGMgrData& operator=(const SGMgrData&) = delete;

  // The configuration manager appoints this node (sgmMsgManage): the role
  // holds a use of the file system until it resigns.
  Errno sg_manage(uint32_t seq);
  // Gives the role up and tells the configuration manager; chooseNew asks
  // it for a successor.
  Errno sg_resign_mgr(Errno reason, unsigned chooseNew);
  // The configuration manager says the file system has no manager.
  void no_mgr(uint32_t flag, NodeAddr oldMgr, Errno reason);
  // This node lost quorum: a node that is not the manager forgets it.
  void handleQuorumLoss();
  // Whether this node is the file system's manager.
  bool isMgr() const;
  void cleanup();
  void dump();

  StripeGroup* sgP;
  int32_t mgrChangeCount = 0;
  int32_t status = 0;  // state unknown
  int32_t mgrTakeover = noTakeover;
  int32_t mgrRestricted = 0;
  int32_t FenceDone = 0;
  NodeArray mounts;
  int32_t logGroupNum = -1;
  RepDiskAddr logFileInodeDA;
  // The token domain, made when the file system first opens here and kept
  // while the object is: revokes and cached objects reach it after a use
  // ended. Set under openSGMutex, read without it (atomic).
  TokenClass* tokenDomainP = nullptr;
  Errno lastNoMgrReason = 0;
  bool noMgrReported = false;
  // An offline check runs: replay does not assert on incomplete blocks.
  int32_t pfsckOffline = 0;
  // The online check's queued reports, and the mark that the manager failed
  // during that check (its reports are then not sent).
  AllocMsgQueues* allocMsgQueuesP = nullptr;
  int32_t allocMsgMgrFailed = 0;
};

// Registers service 2, the file-system manager's, with the requests this
// node serves; at start-up.
Errno registerSGMgrService();

// Allocator statistics of one file system, under fileAllocPoolMutex.
struct SGAllocatorCounts {
  int32_t dataInUse, dataMaxInUse, dataFree, dataMaxFree;
  int32_t dataAcquired, dataCreated, dataReset, dataDeleted, dataReUsed;
  int32_t metaInUse, metaMaxInUse, metaFree, metaMaxFree;
  int32_t metaAcquired, metaCreated, metaReset, metaDeleted;
  int32_t restripeCreates, restripeResets, restripeDeletes, restripeNoDisk;
};

class StripeGroup : public StripeGroupMgrInfo, public DiskFileSystem {
 public:
  static void* operator new(size_t n) noexcept;
  static void operator delete(void* p);

  // *err: 0, 12 without memory, 22 for a name that does not fit.
  StripeGroup(const char* name, ClusterConfiguration* cc, Errno* err);
  ~StripeGroup() override;
  StripeGroup(const StripeGroup&) = delete;
  StripeGroup& operator=(const StripeGroup&) = delete;

  // ---- Small operations (StripeGroup.cpp)
  bool isMountableRW() const;
  int getNUndeletedDisks() const;
  // Caller holds SGTableMutex.
  void incrUseCount() { useCount++; }
  void decrUseCount() { useCount--; }
  // "maxMBpS" in bytes per second.
  double getEstimatedMaxDiskThroughput();
  void updateFullBlockIOTimeEstimates(double* read, double* write);
  uint32_t getNodeFailurePlusSGPanicCount(NodeAddr node) const;
  // The replica of rda to read first.
  int getDiskIndexForRead(const RepDiskAddr& rda) const;
  // The first slot whose Disk has that name, or -1.
  int getDiskIndex(const char* name) const;
  // The disk's open state, as its scheduler's mutex guards it.
  static bool diskIsOnline(Disk* d);
  // Whether the cached excluded-disk list names the disk ("/dev/" aside).
  bool isDiskExcluded(const char* name) const;
  const char* getFullName() const { return fullNameP; }
  // The disk slot a replica address names: -2 for the special addresses,
  // otherwise disk number - 1 (valid below sgDesc.nDiskDataItems).
  static int diskIndexOf(const DiskAddr96& da);
  bool validDiskIndex(int index) const;
  // Caches the mount options (and, forced, the mount point) of the
  // cluster's definition; errors are printed to conn. Caller holds
  // openSGMutex, which guards the cached options and mount point.
  Errno cacheMountOptions(int conn, int flags, int force);

  // ---- Opening the file system and its disks (SGOpen.cpp)
  // flags: OpenSG* below. Messages go to conn.
  Errno openSG(int conn, int flags);
  // The descriptor, found from the disks the mount options name.
  Errno readDesc(int flags, int* out, int conn);
  // The disks of every slot in use; *nFailed counts those that failed to open.
  Errno openSGDisks(int* nFailed, int conn);
  // Reports every disk in use, not down and not online, as failed.
  Errno markOfflineDisksUnavailable();
  // A Disk (and, unless down, an open device) for slot index.
  Errno makeDisk(const char* name, const char* driverType, int sectorSize, int index, int flags,
                 int availability);
  // Caller holds openSGMutex.
  Errno setMountPoint(const char* path);
  Errno setLocalName(const char* name);
  Errno cacheExclDiskList(int conn);
  void dropExclDiskList();
  // ---- Adding and naming disks (SGDisks.cpp)
  // New disks into free or new slots, fenced first and opened in parallel;
  // *sectorSize -1 until known. adding: to an existing file system; verify:
  // a disk that still holds a disk descriptor is refused.
  Errno makeDisks(int conn, ParsedDiskDescEntryList* list, int* sectorSize, int adding, int verify);
  Errno setDiskName(int index, const char* name);
  void setIOParallelism(int n);
  // The failed nodes of the cluster fenced off every disk of the
  // descriptor, the nodes that are up admitted; a disk that cannot be
  // fenced is reported failed.
  Errno fenceFailedNodes();

  // A descriptor this node changed: a new configVersion written to a quorum
  // of the replicas.
  Errno writeSGDescAndBcast(int flags);
  // This node, the manager, made ready to serve a command on the file
  // system: its descriptor read and the file system opened here, messages
  // to conn. 666 once panicked, 231 on a node that is not the manager.
  Errno SGMgrInit(int conn);
  // Before this node opens the file system: the manager, when another node
  // of this cluster, made ready by this node's registration (SGMount.cpp);
  // the manager's answer.
  Errno SGMount();

  // ---- The disk layer's view (DiskFileSystem)
  bool isPanicked() const override;
  bool wideDiskAddrs() const override;
  int homeCluster() const override;
  // The cluster the file system belongs to: its own, or this node's.
  ClusterConfiguration* clusterCfg() const;
  // The manager this node knows of (NODE_NONE without a cluster); the
  // appointment and the recovery change it under the cluster's ccMutex.
  NodeAddr knownManager() const;
  const char* volumeName() const override;
  bool diskIsDown(int index) const override;
  bool diskUIDOf(int index, DiskUID* out) const override;
  int descAreaBytes() const override;
  int fullBlockBytes() const override;
  HiResTime longIOWarningLength() const override;
  Errno SGDiskFailed(int nDisks, const int* indices, Errno* errors) override;
  void SGPanic(Errno rc, const char* where, int line) override;
  void setRemoteNodeFailed(bool failed) override {
    __atomic_store_n(&remoteNodeFailed, failed ? 1 : 0, __ATOMIC_RELAXED);
  }
  int diskIndexByName(const char* name) const override { return getDiskIndex(name); }

  // ---- Uses, exceptions, panic, cleanup (SGUse.cpp, SGException.cpp, SGPanic.cpp)
  void BeginUse();
  void EndUse();
  // Caller holds SGTableMutex; it may be released and taken again.
  void endUseInternal();
  void SGRaiseException(SGException kind);
  // Caller holds SGTableMutex.
  void raiseException(SGException kind);
  void SGPanic(const char* file, int line, Errno rc, Errno reason, int msgKind);
  void cleanup();
  void handleLocalSGPanic();
  void handleForceUnmount();
  void handleNodeFailureOrPanic();
  void handleQuiesceResign();
  void handleQuiesceQuota();
  void handleLogAlmostFull();
  void handleLogBufferFull();
  void handlePhase3Recovery();
  void handleRedriveOnLease();

  // ---- This node's log group at the file-system manager (SGLogGroup.cpp)
  // A spare log file for the replica at current (invalid: one is added);
  // allowCreate, widen and widenMore travel as the mask 8, 4, 2. *spare is
  // the invalid address when there is none.
  Errno SGGetSpareLogFile(int allowCreate, int widen, int widenMore, const DiskAddr96& current,
                          DiskAddr96* spare);
  Errno SGReleaseSpareLogFile(const DiskAddr96& spare);
  // Replaces replica oldDA of this node's log by newDA (oldDA invalid: adds
  // one; newDA invalid: removes one).
  Errno SGChangeLogGroup(const DiskAddr96& oldDA, const DiskAddr96& newDA);
  Errno SGDissolveLogGroup(int32_t group, int duringRecovery);

  // ---- Node failure (SGNodeFailure.cpp)
  void handleNodeFailurePhase1();

  // ---- Replicated block I/O and the I/O gate (SGRepIO.cpp)
  Errno readRepDA(const RepDiskAddr& rda, int nSectors, Buffer* buf, int flags,
                  SGValidateFn validate, void* arg);
  Errno readRepDAExt(const RepDiskAddr& rda, int nSectors, Buffer* buf, int flags,
                     SGValidateFn validate, void* arg, int byteOffset, int32_t inode,
                     int64_t block);
  Errno writeRepDA(const RepDiskAddr& rda, int nSectors, Buffer* buf, int flags);
  Errno writeRepDAExt(const RepDiskAddr& rda, int nSectors, Buffer* buf, int flags,
                      int byteOffset, int32_t inode, int64_t block);
  Errno directioFSDA(const RepDiskAddr& rda, int nSectors, unsigned read, int flags, char* data,
                     const uint32_t* xmem, int32_t inode, int64_t block);
  Errno readDA(DiskAddr96 da, int nSectors, Buffer* buf, int flags);
  Errno writeDA(DiskAddr96 da, int nSectors, Buffer* buf, int flags);
  uint32_t getLatestFailureConfigVersion(const RepDiskAddr& rda);
  Errno suspendIO(int advanceLog);
  void resumeIO();
  void sgIOBegin();
  void sgIOEnd();
  void waitPendingSGDescChange(int mask);

  // ---- The state dump (SGDump.cpp)
  void display();
  void dumpSnapshotFiles(int withFiles);

  // ---- Fields, in the order of the file system's record.
  char* nameP;        // the base's name: the object is in the shared pool
  char* localNameP = nullptr;
  char* fullNameP = nullptr;
  int32_t localId = 0;
  uint64_t devId = DevIdClosedFS;
  int32_t mountId = 0;
  ThMutex descMutex;
  ThCond descUpdateCond;
  StripeGroupDesc sgDesc;
  int32_t diskStatusChangeCount = 0;
  int32_t nDiskSuspensions = 0;
  int32_t DescUpdateFlags = 0;
  NodeAddr myAddr;
  IpAddr myIpAddr;
  DirLayout* dirLayoutP = nullptr;
  SGMgrData sgMgrData;
  char* mountOptionsP = nullptr;  // daemon heap
  char* mountPointP = nullptr;
  PendingVfsMount* pendingVfsMountP = nullptr;
  int32_t dmapiEnabled = 0;
  int32_t PyxolonEnabled = 0;
  int32_t PyxolonExport = 0;
  int32_t nDmapiAccessRights = 0;
  FileSystem* fsP = nullptr;
  LogFile* lfP = nullptr;
  ThMutex allocMgrServerMutex;
  ThCond allocMgrServerCond;
  ThMutex fileAllocPoolMutex;
  SGAllocatorCounts alloc{};
  void* allocMgrP = nullptr;
  void* allocMapP = nullptr;
  void* quotaMgrP = nullptr;
  void* quotaClientP = nullptr;
  Disk* disks[SGMaxDisks] = {};
  int32_t useCount = 0;
  int32_t vfsUsers = 0;
  int32_t cleanupInProgress = 0;
  int32_t finalCleanupInProgress = 0;
  int32_t panicked = 0;
  Errno panicReason = 0;
  int32_t panicMsgPrinted = 0;
  int32_t exceptionNeeded[sgExceptionMax] = {};
  int32_t exceptionRunning[sgExceptionMax] = {};
  int32_t deallocErrors = 0;
  int32_t deallocFullBlocks = 0;
  int32_t deallocSubblocks = 0;
  int32_t panicCountByNode[SGMaxPanicNodes] = {};
  int32_t nFreeSpaceDiskChanges = 1;
  int32_t beingFormatted = 0;
  int32_t formatted = 0;
  int32_t beingRenamed = 0;
  int32_t open = 0;
  int32_t mountedHere = 0;
  int32_t readOnlyMount = 0;
  int32_t noAtimeUpdates = 0;
  int32_t treeQuotas = 0;
  int32_t nfsSync = 0;
  int32_t approxMtime = 1;
  int32_t fsckRecoveryRunning = 0;
  HiResTime stateTime;  // creation, then the last cleanup
  ThMutex newVfsUserMutex;
  ThCond newVfsUserCond;
  ThCond openSnapFileCond;
  int32_t quiesceAll = 0;
  int32_t quiesceUsers = 0;
  int32_t externalQuiesce = 0;
  int32_t nPendingIO = 0;
  int32_t ioSuspended = 0;
  ThMutex suspendIOMutex;
  ThCond suspendIOCond;
  uint32_t snapDirInode = 0;
  uint32_t snapDirGen = 0;
  int32_t snapDirSnap = 0;
  int32_t nextMountId = 0;
  int32_t latestSnapId = -1;
  int32_t latestMountId = -1;
  ThMutex mountMutex;
  ThCond quotaClientInitCond;
  ThMutex openSGMutex;
  ThMutex llMetadataMutex;
  ThSXLock openCloseLock;
  ThMutex cmdConflictMutex;
  ThCond cmdConflictCond;
  int32_t pgmCount[SGNPrograms] = {};
  double estMaxDiskThroughput = 0;
  double estFullBlockReadTime = FullBlockTimeDefault;
  double estFullBlockWriteTime = FullBlockTimeDefault;
  void* fcvP = nullptr;
  int32_t remoteNodeFailed = 1;
  char* exclDisksBufP = nullptr;
  char** exclDisksPP = nullptr;
  int32_t nExclDisks = 0;
  int32_t rootSquash = 0;
  uint32_t rootSquashUid = 0;
  uint32_t rootSquashGid = 0;
  void* pyxMdcConfigP = nullptr;
  ThMutex pyxDataMutex;

  static constexpr uint64_t DevIdClosedFS = 0x00000000FFFFFFFFull;
  static constexpr double FullBlockTimeDefault = 0.05;

 private:
  void setDescDefaults();
  void resetAllocatorCounts();
  Errno doReplicatedRead(MBIOParms* io, int flags, SGValidateFn validate, void* arg,
                         int byteOffset);
  Errno doReplicatedWrite(MBIOParms* io, int flags, int byteOffset);
  Errno singleDA(DiskOperation op, const DiskAddr96& da, int nSectors, Buffer* buf, int flags);
};

// The recovery log's part of a file system's exceptions and of its last
// use; the log layer sets it at start-up. Unset entries do nothing.
struct SGLogHooks {
  void (*logAlmostFull)(LogFile* lf) = nullptr;   // wraps the log in the background
  void (*logBufferFull)(LogFile* lf) = nullptr;   // writes the full buffers
  // The log of a file system whose last use ends: marked available when ok,
  // then destroyed.
  void (*closeLog)(LogFile* lf, bool ok) = nullptr;
  // On the manager, after node failures: the logs of failed nodes replayed
  // before the file system is used again.
  Errno (*recoverFailedLogs)(StripeGroup* sg) = nullptr;
};
extern SGLogHooks sgLogHooks;

// The token manager's part of a file system; the token layer sets it at
// start-up. Unset entries do nothing.
struct SGTokenHooks {
  // Before the file system opens here, without openSGMutex (an appointment
  // of this node takes it): its manager known, asked for when not.
  Errno (*findServer)(StripeGroup* sg) = nullptr;
  // The file system opens here (openSGMutex held): its token domain, served
  // by its manager; an error fails the open.
  Errno (*openDomain)(StripeGroup* sg) = nullptr;
  // The object leaves the table: its domain goes.
  void (*dropDomain)(StripeGroup* sg) = nullptr;
  // Phase 1 of a node failure: the nodes that are not up are recovering in
  // the domain this node serves.
  void (*nodesFailed)(StripeGroup* sg) = nullptr;
};
extern SGTokenHooks sgTokenHooks;

// The file-system manager's side of a node's log group, as the calls above
// reach it; the manager's layer sets it. An unset entry answers 125 (no
// manager status).
struct SGLogGroupHooks {
  Errno (*getSpareLogFile)(StripeGroup* sg, int32_t group, uint32_t flags,
                           const DiskAddr96& current, DiskAddr96* spare) = nullptr;
  Errno (*releaseSpareLogFile)(StripeGroup* sg, const DiskAddr96& spare) = nullptr;
  Errno (*changeLogGroup)(StripeGroup* sg, int32_t group, const DiskAddr96& oldDA,
                          const DiskAddr96& newDA) = nullptr;
  Errno (*dissolveLogGroup)(StripeGroup* sg, int32_t group, int duringRecovery) = nullptr;
};
extern SGLogGroupHooks sgLogGroupHooks;

// Writes the internal dump of a file system's first panic ("tag" names the
// file system) when "datastructuredumponsgpanic" is on; the daemon sets it.
extern void (*sgPanicDumpHook)(const char* tag);

// The names of the 26 administration programs, by their pgmCount index.
extern const char* const SGProgramNames[SGNPrograms];
