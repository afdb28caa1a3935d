#pragma once
// A StripeGroup: one file system as this daemon knows it. Objects live in
// the shared pool; the file-system table (StripeGroupCfg.h) alone makes and
// frees them. The object is made of components, each with its own state and
// its lock:
//   SGDescriptor   the descriptor, its records and updates        descMutex
//   SGDiskTable    the Disk of each slot, the exclusion list      descMutex
//   SGIOGate       the gate of replicated I/O                     suspendIOMutex
//   SGUseState     use counts and exceptions                      SGTableMutex
//   SGPanicState   the panic mark, its reason, counts by node     atomic
//   SGMountState   device, mount options, open and mount flags    openSGMutex
//   SGAllocState   allocator statistics and attached allocators   fileAllocPoolMutex
//   SGCmdState     administration programs running against it     cmdConflictMutex
//   SGMgrData      the manager's data and the token domain's link ccMutex
// and the members below: its names, this node's address in its cluster,
// the log and the mounted file system that attach to it, the snapshot and
// quiesce state and the I/O estimates. The state that creating, mounting
// and snapshotting a file system adds joins as components of this list (the
// mount's beside SGMountState, the snapshots', quiesce), not as members.
// The methods here are those that use several components: opening,
// replicated I/O, uses and exceptions, panic, node failure, the dump.
//
// The disk layer reaches the object through DiskFileSystem; the cluster
// layer through StripeGroupMgrInfo, whose fields stand for the object's
// name (nameP points at it), its uid (id), its home cluster (ccP), the
// manager's address and sequence number and keepObject.
//
// The layer's mutexes and their order: the file-system object's band of
// tasking/sync/LockRanks.h (types in stripe/SGLocks.h).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "cfgmgr/cluster/SGMgr.h"
#include "classes/basic/Errno.h"
#include "classes/basic/HiResTime.h"
#include "classes/basic/IpAddr.h"
#include "classes/basic/NodeAddr.h"
#include "disk/DiskFileSystem.h"
#include "fs/FileIds.h"
#include "fs/fsDiskAddr.h"
#include "stripe/LLLockSync.h"
#include "stripe/SGAllocState.h"
#include "stripe/SGCmdState.h"
#include "stripe/SGDescriptor.h"
#include "stripe/SGDiskTable.h"
#include "stripe/SGIOGate.h"
#include "stripe/SGLocks.h"
#include "stripe/SGMgrData.h"
#include "stripe/SGMountState.h"
#include "stripe/SGPanicState.h"
#include "stripe/SGUseState.h"
#include "stripe/StripeGroupCfg.h"
#include "stripe/StripeGroupDesc.h"
#include "tasking/ipc/DiskIOParms.h"
#include "tasking/sync/ThMutex.h"

class Buffer;
class ClusterConfiguration;
struct ZvcReply;
class Disk;
struct DirLayout;
class FileSystem;
class LogFile;
class TokenClass;
class ParsedDiskDescEntryList;
class StripeGroup;
namespace kext {
struct SGModuleView;
}

constexpr int SGMaxDisks = SGDescMaxDisks;

// Flags of StripeGroup::openSG.
enum : int {
  OpenSGReadDesc = 1,          // read the descriptor when it has not been read
  OpenSGNoFailReport = 2,      // do not report disks that failed to open
  OpenSGListUnavailable = 4,   // list unavailable disks on the command
  OpenSGNoRegister = 8,        // do not register with the manager first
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

// The validation callback of a replicated read: the data at the read's byte
// offset and the caller's argument.
using SGValidateFn = Errno (*)(const char* data, void* arg);

class StripeGroup : public StripeGroupMgrInfo,
                    public DiskFileSystem,
                    public SGDescriptor,
                    public SGDiskTable,
                    public SGIOGate,
                    public SGUseState,
                    public SGPanicState,
                    public SGMountState,
                    public SGAllocState,
                    public SGCmdState {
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
  // What the module reads of the object (its names, home cluster, mount id
  // and statistics figures) written to the record before it; after each
  // change of the mount.
  void publishModuleView();
  // The allocation map's free data space (subblocks: the manager's base
  // and this node's change since) for the module's statistics; has false
  // once the map is gone.
  void publishFreeSpace(bool has, int64_t freeData, int64_t freeDataLocal);
  // The inode figures of the module's statistics: the inodes the inode
  // file holds, this node's changes not yet reported, the manager's free
  // total; has false without an inode map.
  void publishInodeFigures(bool has, int32_t inodesAllocated, int64_t localFree, int64_t mapFree);
  // Whether the module's statistics asked for fresh free figures since the
  // last call; the request is taken (cleared).
  bool takeFreeSpaceWanted();
  // In use, not panicked and no cleanup running: the lock layer gives a
  // released object's tokens back only then, else it forgets them. Read
  // without SGTableMutex.
  bool inNormalUse() const { return usedAndNotCleaning() && !isPanicked(); }
  // The mount keeps only approximate modification times ("nomtime"); the
  // flag means nothing while the file system is not mounted here.
  bool keepsApproxMtime() const { return isMountedHere() && approxMtimes(); }
  // "maxMBpS" in bytes per second.
  double getEstimatedMaxDiskThroughput();
  void updateFullBlockIOTimeEstimates(double* read, double* write);
  uint32_t getNodeFailurePlusSGPanicCount(NodeAddr node) const;
  // The name messages and error records use: the local device name once a
  // mount set it, else the cluster-qualified name, else the base's name.
  const char* getFullName() const {
    return localName() != nullptr ? localName() : fullNameP != nullptr ? fullNameP : nameP;
  }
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
  Errno cacheExclDiskList(int conn);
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
  // of the replicas and, by the manager, sent to the other nodes; a node
  // that has the file system open and does not take it panics it
  // (SGDescBcast.cpp).
  Errno writeSGDescAndBcast(int flags);
  // The manager's descriptor merged into the file system open here, when it
  // is newer than this node's (StripeGroupDesc::update); 0 when closed.
  Errno mergeDescUpdate(const StripeGroupDesc& desc);
  // ---- Disk settings local to this node (SGLocalDiskSettings.cpp), under
  // descMutex. A console test changes a disk's record here only: the
  // shared values are kept first, and every descriptor written or sent
  // holds them instead of the local ones.
  struct LocalDiskSetting {
    int slot;
    int16_t holdsMetadata;  // the other value of the two: shared while set
    int32_t availability;
  };
  // slot's shared values kept, once; false for a slot with no record.
  bool keepSharedDiskValuesM(int slot);
  // The records and the kept values exchanged (twice: as before).
  void swapLocalDiskSettingsM();
  // Every record given its shared values back, the settings ended.
  void dropLocalDiskSettingsM();
  std::vector<LocalDiskSetting> localDiskSettings;
  // ---- Failed disks (SGDiskFailure.cpp)
  // Marks the disks down here (descMutex held); true when one changed.
  bool markDisksDownM(int n, const int* indices);
  // The manager: the disks marked down, the descriptor written and sent.
  Errno changeDiskStates(int n, const int* indices);
  // The disks marked down here and, when another node manages the file
  // system open here, reported to it; the manager's error, or 0.
  Errno reportFailedDisks(int n, const int* indices);
  // This node, the manager, made ready to serve a command on the file
  // system: its descriptor read and the file system opened here, messages
  // to conn. 666 once panicked, 231 on a node that is not the manager.
  Errno SGMgrInit(int conn);
  // Before this node opens the file system: the manager, when another node
  // of this cluster, made ready by this node's registration (SGMount.cpp);
  // the manager's answer. With logGroup the node asks for its log group
  // too: *logGroup gets its number, -1 when the manager has none to give
  // (or when this node is the manager, which gives itself its own).
  Errno SGMount(int32_t* logGroup = nullptr);
  // The manager's list of the nodes that have the file system open
  // (SGMountDests.cpp): out has room for SGMaxMountDests addresses; the
  // nodes that are up, this one included (getAllMountDests) or not
  // (getMountDests). 231 unless this node is the manager or the file
  // system has panicked here.
  Errno getAllMountDests(NodeAddr* out, int* n);
  Errno getMountDests(NodeAddr* out, int* n);
  // Every node's dealloc queues flushed (SGFlushDealloc.cpp): the nodes
  // that have the file system open and this one. Node failures and nodes
  // without it open pass; another answer panics the file system (666).
  // The second form with the caller's room: dests for SGMaxMountDests + 1
  // addresses, replies as many.
  Errno flushDeallocQueues();
  Errno flushDeallocQueues(NodeAddr* dests, ZvcReply* replies);
  // The manager: nodes that are no longer up leave the list.
  void dropFailedMounts();
  // This node leaves the manager's list (sgmMsgSGUmount; releaseLog as the
  // message's flag); the manager's answer.
  Errno SGUmount(bool releaseLog);

  static constexpr int SGMaxMountDests = MAX_NODES;

  // ---- The disk layer's view (DiskFileSystem)
  bool isPanicked() const override { return SGPanicState::isPanicked(); }
  bool wideDiskAddrs() const override;
  int homeCluster() const override;
  // The cluster the file system belongs to: its own, or this node's.
  ClusterConfiguration* clusterCfg() const;
  // The manager this node knows of (NODE_NONE without a cluster); the
  // appointment and the recovery change it under the cluster's ccMutex.
  NodeAddr knownManager() const;
  const char* volumeName() const override;
  bool diskIsDown(int index) const override { return SGDescriptor::diskIsDown(index); }
  bool diskUIDOf(int index, DiskUID* out) const override {
    return SGDescriptor::diskUIDOf(index, out);
  }
  int descAreaBytes() const override;
  int fullBlockBytes() const override;
  HiResTime longIOWarningLength() const override;
  Errno SGDiskFailed(int nDisks, const int* indices, Errno* errors) override;
  void SGPanic(Errno rc, const char* where, int line) override;
  void setRemoteNodeFailed(bool failed) override {
    __atomic_store_n(&remoteNodeFailed, failed ? 1 : 0, __ATOMIC_RELAXED);
  }
  int diskIndexByName(const char* name) const override { return getDiskIndex(name); }
  // A disk opened here, a disk the descriptor records in use, or one that
  // makeDisks adds; during a descriptor search, a seed of the search in
  // place of the descriptor's disks (SGDisks.cpp).
  bool isOwnDiskFile(const char* name) const override;
  // The seeds of a running search (n -1: none, the descriptor's disks count).
  void setFenceSeeds(const StripeGroupDesc::SeedDiskInfo* seeds, int n);

  // ---- The parallel inode traversal's work on this node. Per-file work
  // asks before each step whether to go on: 0, or the code with which the
  // traversal stops. This node runs no traversal's work item that can be
  // stopped, so the answer is 0.
  Errno pitContinue() const { return E_OK; }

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
  // While a test holds the replay of failed nodes' logs (failedLogReplayGate).
  void waitAtReplayGate();
  // Whether a failed node's log may not be replayed yet: from phase 1 of
  // its failure on this node until the manager's replay of it (off the
  // manager, phase 3). The regions such a node held must not be handed out
  // before: its allocations there would be lost to the replay.
  bool failedLogsPending() const {
    return failuresSeen.load(std::memory_order_acquire) !=
           failuresReplayed.load(std::memory_order_acquire);
  }
  std::atomic<uint32_t> failuresSeen{0};
  std::atomic<uint32_t> failuresReplayed{0};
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
  // *count: the log-table entries that name inode as their log file, read
  // under descMutex. Always 0.
  Errno CheckLogFile(int inode, int* count);

  // ---- Node failure (SGNodeFailure.cpp)
  void handleNodeFailurePhase1();

  // ---- Replicated block I/O (SGRepIO.cpp)
  Errno readRepDA(const RepDiskAddr& rda, int nSectors, Buffer* buf, int flags,
                  SGValidateFn validate, void* arg);
  Errno readRepDAExt(const RepDiskAddr& rda, int nSectors, Buffer* buf, int flags,
                     SGValidateFn validate, void* arg, int byteOffset, int32_t inode,
                     int64_t block);
  Errno writeRepDA(const RepDiskAddr& rda, int nSectors, Buffer* buf, int flags);
  Errno writeRepDAExt(const RepDiskAddr& rda, int nSectors, Buffer* buf, int flags,
                      int byteOffset, int32_t inode, int64_t block);
  // The same on memory of dataLen bytes that is no disk-layer buffer (a
  // cached block's page-pool memory).
  Errno readRepDAData(const RepDiskAddr& rda, int nSectors, char* data, int dataLen, int flags,
                      SGValidateFn validate, void* arg, int byteOffset, int32_t inode,
                      int64_t block);
  Errno writeRepDAData(const RepDiskAddr& rda, int nSectors, char* data, int dataLen, int flags,
                       int byteOffset, int32_t inode, int64_t block);
  Errno directioFSDA(const RepDiskAddr& rda, int nSectors, unsigned read, int flags, char* data,
                     const uint32_t* xmem, int32_t inode, int64_t block);
  Errno readDA(DiskAddr96 da, int nSectors, Buffer* buf, int flags);
  Errno writeDA(DiskAddr96 da, int nSectors, Buffer* buf, int flags);
  // Closes the I/O gate (SGIOGate.h). The recovery log's tail is advanced
  // first when the file system has one; without a log there is nothing to
  // advance.
  Errno suspendIO(int advanceLog);

  // ---- Snapshot lookups (SGSnapLookup.cpp), under descMutex, which guards
  // the snapshot table. An entry is valid with status 2 or 5.
  // Id of the first entry with exactly that name; -1 for none.
  int getSnapIdViaName(const char* name);
  // 0 and the entry's status, inode-file address and name; 2 for no entry.
  int getSnapItemViaId(int snapId, SGSnapStatus* status, RepDiskAddr* inodeFileDA,
                       const char** name);
  // The manager's change of an entry (SGSnapItem.cpp): its status and
  // inode-file address set, the descriptor written and sent to the other
  // nodes. name null or the entry's own (an entry is not renamed here: 22
  // for another); 2 for no entry; else writeSGDescAndBcast's result.
  Errno setSnapItem(int snapId, SGSnapStatus status, const RepDiskAddr& inodeFileDA,
                    const char* name);
  // Id of the first entry whose id modulo 65536 is localId; -1 for none.
  int getSnapIdFromLocalId(int localId);
  // 0 for the active file system (id 0), 32 for id 0xFFFFFFFE, else the
  // entry's mount id; -1 for none.
  int getMountSnapId(int snapId);
  // Id of the entry with that mount id; -1 for none.
  int getSnapIdFromMountId(int mountId);
  // The kernel side drops what it caches of the snapshot mounted under the
  // entry's mount id, when an entry has the id (its answer; 0 for none).
  Errno invalidateSnapMount(int snapId);
  // The entry's base values, from their stored forms; 0 also when no entry
  // has the id (the outputs untouched).
  Errno getSnapBaseId(int snapId, long long* baseSnapId, DiskUID* baseStripeId,
                      long long* baseTime);
  // 1 for id 0 and for a valid entry of that id, else 0.
  int isSnapshotValid(int snapId);
  // Whether an entry is in status Restoring: *id the first such entry's
  // (-1 for none) and, given room, its name into name ("" for none).
  bool isBeingRestored(int* id, char* name = nullptr, size_t nameSize = 0);
  // The valid entry nearest the table's end with an id of at least minId;
  // null for none. The caller holds descMutex or accepts an unlocked read.
  SGSnapData* getLatestSnapItem(int minId);
  // The newest snapshot id the descriptor records (0: none taken): what a
  // file's copied and modified snapshot ids are measured against.
  int newestSnapId();
  // -1 without a latest-snapshot link name; else the latest valid id,
  // cached with its mount id on first use (*mountId, when given, gets it).
  int getSnapDirLatestId(int* mountId);
  // The name in the snapshot directory: "." the directory itself, ".." its
  // parent, both directories; anything else as lookupSnapDirEntry from the
  // parent.
  int lookupSnapLinkEntry(const char* name, unsigned fold, FileUID dir, FileUID parent,
                          FileUID* entry, unsigned* type, unsigned* isVolatile);
  // A valid snapshot's name, or the latest-snapshot link name (volatile):
  // the base directory in that snapshot, a directory; 2 for none.
  int lookupSnapDirEntry(const char* name, unsigned fold, FileUID base, FileUID* entry,
                         unsigned* type, unsigned* isVolatile);
  // 1 when inode is the snapshot's group (group set) or user quota file.
  int isSnapQuotaFile(int inode, int snapId, int group);
  // 1 when inode is either quota file of the snapshot.
  int isSnapQuotaFile(int inode, int snapId);
  // 1 when inode is the snapshot's extended-attribute file.
  int isSnapXAttrFile(int inode, int snapId);

  // ---- The state dump (SGDump.cpp)
  void display();
  void dumpSnapshotFiles(int withFiles);

  // ---- Fields, in the order of the file system's record.
  char* nameP;        // the base's name: the object is in the shared pool
  // The module's record before the object (kernext/SGModuleView.h); null
  // for an object that the class's own allocation did not make.
  kext::SGModuleView* moduleViewP = nullptr;
  char* fullNameP = nullptr;
  int32_t localId = 0;
  NodeAddr myAddr;
  bool addrStale = false;
  // The disks fencing may reach besides those opened (descMutex).
  const StripeGroupDesc::SeedDiskInfo* fenceSeedsP = nullptr;
  int nFenceSeeds = -1;
  const ParsedDiskDescEntryList* fenceNewP = nullptr;  // myAddr is no longer this node's: dropped at its last use
  IpAddr myIpAddr;
  DirLayout* dirLayoutP = nullptr;
  SGMgrData sgMgrData;
  int32_t dmapiEnabled = 0;
  int32_t PyxolonEnabled = 0;
  int32_t PyxolonExport = 0;
  int32_t nDmapiAccessRights = 0;
  FileSystem* fsP = nullptr;
  LogFile* lfP = nullptr;
  HiResTime stateTime;  // creation, then the last cleanup
  int32_t quiesceAll = 0;
  int32_t quiesceUsers = 0;
  int32_t externalQuiesce = 0;
  uint32_t snapDirInode = 0;
  uint32_t snapDirGen = 0;
  int32_t snapDirSnap = 0;
  int32_t nextMountId = 0;
  int32_t latestSnapId = -1;
  int32_t latestMountId = -1;
  SGLLMetadataMutex llMetadataMutex;
  // How many system-file record locks may be held in the file system (0:
  // none, and an open asks the manager for no lock state).
  int32_t getLlLockMask() const { return llLockMask.load(std::memory_order_acquire); }
  void raiseLlLockMask() { llLockMask.fetch_add(1, std::memory_order_acq_rel); }
  void lowerLlLockMask() { llLockMask.fetch_sub(1, std::memory_order_acq_rel); }
  // Lowered unless it is 0 (a release whose lock the count never took).
  void lowerLlLockMaskIfRaised() {
    int32_t n = llLockMask.load(std::memory_order_acquire);
    while (n > 0 && !llLockMask.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) {
    }
  }
  void clearLlLockMask() { llLockMask.store(0, std::memory_order_release); }
  std::atomic<int32_t> llLockMask{0};
  LLLockSync llLockSync;
  double estMaxDiskThroughput = 0;
  double estFullBlockReadTime = FullBlockTimeDefault;
  double estFullBlockWriteTime = FullBlockTimeDefault;
  void* fcvP = nullptr;
  int32_t remoteNodeFailed = 1;
  int32_t reportsOut = 0;  // disk-failure reports at the manager, under descMutex
  void* pyxMdcConfigP = nullptr;
  SGPyxDataMutex pyxDataMutex;

  static constexpr double FullBlockTimeDefault = 0.05;

 private:
  Errno mountDests(bool withSelf, NodeAddr* out, int* n);
  // Steps of makeDisks (SGDisks.cpp).
  Errno fenceNewDisks(int conn, const ParsedDiskDescEntryList* list);
  Errno chooseDiskSlotsM(int conn, ParsedDiskDescEntryList* list, int* sectorSize, int adding,
                         bool* reported);
  Errno fillNewDiskRecordsM(const ParsedDiskDescEntryList* list, int sectorSize, int adding,
                            Disk** made);
  void dropNewDisksM(const ParsedDiskDescEntryList* list, Disk* const* made);
  // Steps of openSG (SGOpen.cpp).
  Errno findDevice(int conn, bool local);
  // A rename in progress that this open completes: the new name, or null
  // where the descriptor already holds it.
  struct DescRename {
    bool due = false;
    std::unique_ptr<char[]> nameP;
  };
  Errno checkDescName(int conn, DescRename* rename);
  void applyDescName(DescRename* rename);
  void listUnavailableDisks(int conn);
  // One replicated read or write on a disk-layer buffer, or (buf null) on
  // dataLen bytes of memory.
  Errno replicatedIO(bool write, const RepDiskAddr& rda, int nSectors, Buffer* buf, char* data, int dataLen,
                     int flags, SGValidateFn validate, void* arg, int byteOffset, int32_t inode, int64_t block);
  Errno doReplicatedRead(MBIOParms* io, int flags, SGValidateFn validate, void* arg,
                         int byteOffset);
  Errno doReplicatedWrite(MBIOParms* io, int flags, int byteOffset);
  // Each replica's request of a write, attached to its disk or marked down;
  // false when a replica names no disk.
  bool attachReplicaWrites(MBIOParms* io, MBDoDiskIOParms** reqs, int* index, int flags,
                           int byteOffset);
  // The write's result from its replicas' (the failed disks reported).
  Errno judgeReplicaWrites(MBDoDiskIOParms** reqs, const int* index, int n);
  // What cleanup gives back and resets, but the disks and the descriptor.
  void forgetState();
  Errno singleDA(DiskOperation op, const DiskAddr96& da, int nSectors, Buffer* buf, int flags);
};

// What the file-system object's core runs in the layers above it: its
// token domain, found and made when it opens and dropped when the object
// leaves the table; its log, closed with the last use; the manager's token
// moves; and the file layer's and the allocation manager's parts of an
// open, a panic, a last use and a recovery. The object's upper part
// (stripe/fsobj), above the log and the token manager, sets the token and
// log entries at start-up (installSGUpperHooks), and serves node failure,
// the log's exceptions and the manager's recovery itself
// (StripeGroupCfg::setExceptionHandler); the file and allocation layers set
// theirs. A process without those layers leaves them unset, and an unset
// entry does nothing.
struct SGUpperHooks {
  // Before the file system opens here, without openSGMutex (an appointment
  // of this node takes it): its manager known, asked for when not.
  Errno (*findServer)(StripeGroup* sg) = nullptr;
  // The file system opens here (openSGMutex held): its token domain, served
  // by its manager; an error fails the open.
  Errno (*openDomain)(StripeGroup* sg) = nullptr;
  // The object leaves the table: its domain goes.
  void (*dropDomain)(StripeGroup* sg) = nullptr;
  // The object is about to leave the table, its file system closed: the
  // files still cached for it go (before its manager role and its domain).
  void (*dropFiles)(StripeGroup* sg) = nullptr;
  // A token recovery phase the manager sent: run on this node's domain.
  Errno (*execTMPhase)(StripeGroup* sg, int phase, const NodeAddr* nodes, int n) = nullptr;
  // The manager before it gives the file system up: the server's tables
  // discarded, every registered node's domain recovering.
  Errno (*migrateTokens)(StripeGroup* sg) = nullptr;
  // A manager appointed in place of one that gave the file system up: the
  // token service taken over, every node reporting its tokens here.
  Errno (*takeOverTokens)(StripeGroup* sg) = nullptr;
  // The log of a file system whose last use ends: marked available when ok,
  // then destroyed.
  void (*closeLog)(LogFile* lf, bool ok) = nullptr;
  // A local panic, first: the file system's inode prefetches stop.
  void (*stopInodePrefetches)(StripeGroup* sg) = nullptr;
  // A local panic: the record locks and byte-range tokens of its cached
  // files go.
  void (*localPanicFiles)(StripeGroup* sg) = nullptr;
  // Log recovery around its rewrite of n inodes of the live inode file:
  // their records locked on every node (*locked: whether a lock was taken;
  // none without an inode file or off the manager, where a console replays
  // a log), then released (changed: the records changed outside the
  // normal path).
  Errno (*lockInodeRecords)(StripeGroup* sg, int n, unsigned int* inodes, bool* locked) = nullptr;
  Errno (*unlockInodeRecords)(StripeGroup* sg, int n, unsigned int* inodes,
                              unsigned int changed) = nullptr;
  // The last use ends: what is dirty is written back (an error panics the
  // file system), then the per-node objects go, before the log: 0, or 16
  // while something is busy, which the last use tries again.
  Errno (*closePrepare)(StripeGroup* sg) = nullptr;
  Errno (*closeFinish)(StripeGroup* sg) = nullptr;
  // This node is the file system's manager and the file system is open
  // here: its allocation manager made when there is none; an error fails
  // the open.
  Errno (*startAllocManager)(StripeGroup* sg) = nullptr;
  // The role ends, or the last use: the allocation manager shut down.
  void (*stopAllocManager)(StripeGroup* sg) = nullptr;
  // The logs of the failed nodes are replayed: the allocation manager
  // reclaims their regions.
  Errno (*notifyAllocManager)(StripeGroup* sg, int n, const uint32_t* nodes) = nullptr;
};
extern SGUpperHooks sgUpperHooks;

// A test's gate before a manager replays failed nodes' logs (after their
// fencing): closed, the replay waits until it opens again or the file
// system panics; waiting counts the replays held.
struct FailedLogReplayGate {
  std::atomic<bool> closed{false};
  std::atomic<int> waiting{0};
};
extern FailedLogReplayGate failedLogReplayGate;

// The daemon's part, set by its start-up: the internal dump of a file
// system's first panic ("tag" names the file system), written when
// "datastructuredumponsgpanic" is on; and the debug console's hold of a
// local panic's handler before it closes the disks, which keeps the
// panic's cleanup from ending until the console lets it go.
struct SGDaemonHooks {
  void (*panicDump)(const char* tag) = nullptr;
  void (*localPanicHold)(StripeGroup* sg) = nullptr;
};
extern SGDaemonHooks sgDaemonHooks;

// The file-system manager's side of a node's log group, as the calls above
// reach it. No layer of this daemon serves it: every entry answers 125 (no
// manager status) unless a test puts a manager of its own there.
struct SGLogGroupService {
  Errno (*getSpareLogFile)(StripeGroup* sg, int32_t group, uint32_t flags,
                           const DiskAddr96& current, DiskAddr96* spare);
  Errno (*releaseSpareLogFile)(StripeGroup* sg, const DiskAddr96& spare);
  Errno (*changeLogGroup)(StripeGroup* sg, int32_t group, const DiskAddr96& oldDA,
                          const DiskAddr96& newDA);
  Errno (*dissolveLogGroup)(StripeGroup* sg, int32_t group, int duringRecovery);
  SGLogGroupService();
};
extern SGLogGroupService sgLogGroupService;
