#pragma once
// The file-system descriptor in memory: the root record of a file system (its
// identity, geometry, map layouts, replication defaults, descriptor quorum,
// one record per disk, per recovery log and per snapshot), the quantities
// every other layer derives from it, and its stored form (SGDescFormat.h).
//
// Ownership: the name, the disk records' strings and the log array are heap
// memory; the disk records, the snapshot table, the snapshot names and the
// two snapshot-directory names come from the shared pool. recycle() gives all
// of it back. Fields marked "stored form" hold the bytes as they are on disk.

#include <cstddef>
#include <cstdint>

#include "classes/basic/DiskUID.h"
#include "classes/basic/Errno.h"
#include "classes/basic/HiResTime.h"
#include "fs/fsDiskAddr.h"
#include "classes/basic/Suballocator.h"
#include "stripe/SGDescFormat.h"
#include "stripe/SGLocks.h"
#include "tasking/sync/ThMutex.h"

// Result flags of a descriptor search (readSGDesc), set on success.
enum : int {
  SGDescReadRewrite = 1,  // fewer replicas than a write quorum hold the version found
  SGDescReadDiffers = 2,  // a replica of the same version differs in content
  SGDescReadPartial = 4,  // not every replica was read
};
// Flags of writeSome and writeSGDesc.
enum : int {
  SGDescWriteEveryDisk = 1,    // every disk in parallel, no quorum accounting
  SGDescWriteKeepPending = 2,  // leave a pending quorum assignment pending
  SGDescWriteAllWeighted = 4,  // the first pass writes every weighted disk
};

class Bitmap;
class Buffer;
class DescReadList;
class Disk;
struct DescReadResult;
struct Disklist;
struct SGDescQuorumCount;
class LLOpenFile;
class StripeGroup;

enum DiskConfigStatus : int32_t {
  DiskUnchanged = -1,
  DiskNotInUse = 1,
  DiskInUse = 2,
  DiskSuspended = 3,
  DiskBeingFormatted = 4,
  DiskBeingAdded = 5,
  DiskBeingEmptied = 6,
  DiskBeingDeleted = 7,
  DiskBeingDeletedP = 8,
  DiskReferencesBeingRemoved = 9,
  DiskBeingReplaced = 10,
  DiskReplacement = 11,
};
// "??" outside the table (0 included).
const char* DiskConfigStatusName(int status);
inline bool diskIsInUse(int status) { return status == DiskInUse || status == DiskReplacement; }

enum DiskAvailability : int32_t {
  AvailUnchanged = -1,
  AvailOK = 1,
  AvailUnavailable = 2,
  AvailRecovering = 3,
};
const char* DiskAvailabilityName(int availability);

enum SGSnapStatus : int32_t {
  SnapInvalid = -1,
  SnapNotInUse = 0,
  SnapBeingAdded = 1,
  SnapValid = 2,
  SnapBeingEmptied = 3,
  SnapBeingDeleted = 4,
  SnapRestoring = 5,
};
const char* SGSnapStatusName(int status);  // "???" outside

enum StripeMethod : int32_t {
  StripeRestricted = 0,
  StripeBalancedRandom = 1,
  StripeRandom = 2,
  StripeRoundRobin = 3,
  StripeBalancedRoundRobin = 4,
  StripeBalancedRandomCapacity = 5,
};
const char* StripeMethodName(int method);  // "??" outside

enum ImapType : int32_t { ImapScatter = 0, ImapCluster = 1 };
const char* ImapTypeName(int type);  // "???" outside

enum AclSupport : int32_t { AclTraditional = 0, AclPosix = 1, AclNfs4 = 2, AclAll = 0x7FFFFFFF };

// The file-state summary flags, in stored order.
enum FileStateFlag : int {
  UserFilesUnbalanced,
  MetaFilesUnbalanced,
  UserFilesIllReplicated,
  MetaFilesIllReplicated,
  UserFilesExposed,
  MetaFilesExposed,
  NFileStateFlags
};

constexpr uint32_t SGStateNeedsRepair = 1;
constexpr uint32_t ResIdEnabled = 1u << 0;
constexpr uint32_t ResIdStarted = 1u << 4;
constexpr uint32_t ResIdClean = 1u << 8;

// origFmtSysFlags: bits 24-31 architecture, 8-15 operating system, 0 little-endian.
enum : uint32_t { SysArchShift = 24, SysOsShift = 8, SysLittleEndian = 1 };
enum : uint32_t { ArchPowerPC = 0, ArchIA32 = 1, ArchIA64 = 2, ArchPPC64 = 3, ArchX86_64 = 4 };
enum : uint32_t { OsUlmo = 0, OsLinux = 1 };

// A disk's part of an allocation region: a header, then 8 bytes per block.
constexpr int AllocRegionHeaderBytes = 72;
constexpr int AllocRegionBytesPerBlock = 8;
// The word before a disk's bits in an allocation segment.
constexpr int AllocSegHeaderWord = 4;

// One disk slot. Lives in the shared pool; cleared when allocated.
struct SGDiskData {
  DiskUID uid;                  // stored form
  int32_t status;               // DiskConfigStatus
  int32_t availability;         // DiskAvailability
  int32_t failureConfigVersion;  // configVersion when last marked unavailable
  char* devNameHintP;           // heap; null for none
  char* driverTypeP;            // heap; "disk", "file", "nsd", ...
  int32_t pSectorSize;
  int32_t failureGroupId;       // -1: a group of its own
  int16_t holdsData;
  int16_t holdsMetadata;        // both 0: only a descriptor replica
  uint32_t nSectors_low32;
  int16_t quorumWeight[2];
  int32_t inode0Sector;         // a descriptor written here must end before it
  int32_t allocBitsPerRegion;
  int32_t allocSegOffset;
  int32_t allocSegNum;
  int32_t reserved[2];
  int32_t alignSectors;         // sectors past the last efficient device boundary
  uint32_t nSectors_high32;     // stored only with wide disk addresses
  // Derived, and the outcome of the last descriptor read.
  int32_t fgIndex;
  int32_t isFenced;
  Errno fenceResult;
  int64_t nSectors;
  int32_t allocRegionLen;       // bytes of the disk's part of an allocation region
  BaseSuballocator suballoc;

  // The state words as a reader without the descriptor's mutex takes them,
  // each read whole: {status, holds data, holds metadata, failure group}.
  template <typename Info>
  Info stateNow() const {
    return Info{__atomic_load_n(&status, __ATOMIC_RELAXED), __atomic_load_n(&holdsData, __ATOMIC_RELAXED) != 0,
                __atomic_load_n(&holdsMetadata, __ATOMIC_RELAXED) != 0, __atomic_load_n(&fgIndex, __ATOMIC_RELAXED)};
  }
};
static_assert(sizeof(SGDiskData) == 280);
static_assert(offsetof(SGDiskData, devNameHintP) == 24 && offsetof(SGDiskData, nSectors) == 104);

struct SGLogData {
  int32_t logGroupNum;
  DiskAddr96 da;                // wide in memory whatever the stored width
  int32_t unused;
  uint32_t logGenNum;           // stored form
  int32_t logInodeNum;
  int32_t nSectors;
};
static_assert(sizeof(SGLogData) == 32);

// One snapshot slot. Lives in the shared pool.
struct SGSnapData {
  int32_t snapStatus;           // SGSnapStatus
  int32_t snapId;
  RepDiskAddr snapInodeDA;      // the snapshot's inode file
  int32_t snapMountId;          // the short id
  uint8_t resIdSnapId[8];       // stored form
  DiskUID resIdStripeId;        // stored form
  char* snapDirNameP;           // shared pool
  uint8_t snapTime[8];          // stored form: seconds, nanoseconds
  int32_t snapXAttrFileInode;   // -1 for none, and the two below
  int32_t snapUserQFInode;
  int32_t snapGroupQFInode;
  // In memory only.
  LLOpenFile* inodeFileP;
  int32_t execCount;
  int32_t openCount;
};
static_assert(sizeof(SGSnapData) == 104);
static_assert(offsetof(SGSnapData, snapDirNameP) == 56);

struct ImapLayout {
  int32_t imType;               // ImapType
  int32_t nRegions;
  int32_t nBitsPerSegment;
  int32_t nBitsPerSubsegment;
  int32_t nBitsTotal;           // derived: nRegions * nBitsPerSegment
  int32_t nSubsegBitsTotal;     // derived: nRegions * nBitsPerSubsegment
};

class StripeGroupDesc {
 public:
  StripeGroupDesc();
  ~StripeGroupDesc();
  StripeGroupDesc(const StripeGroupDesc&) = delete;
  StripeGroupDesc& operator=(const StripeGroupDesc&) = delete;

  // Gives back everything the descriptor owns and zeroes it. Returns 0.
  Errno recycle();

  // ---- Stored form (SGDescCodec.cpp) ----
  // Encoded length; withoutLogs leaves the log records out.
  int calcSize(unsigned withoutLogs) const;
  // Encodes into buf. length below 1 means calcSize(0); 7 when length exceeds
  // bufLen or a piece would end past buf + length (the record is then left
  // without its magic). Refreshes each disk's nSectors words from nSectors.
  Errno writeToBuf(char* buf, int length, int bufLen, unsigned withoutLogs);
  // Decodes bufLen bytes into this empty descriptor and runs the checks;
  // messages go to printTarget. A failed decode leaves the object partly
  // filled: callers recycle it.
  Errno readFromBuf(const char* buf, int bufLen, int printTarget, StripeGroup* sg);

  // 0x01000101: IA32, Linux, little-endian.
  static uint32_t getSysFlags();
  // The clock of the write time at byte 20; tests pin it.
  static int (*clockP)(HiResTime* now);

  // ---- Shared-pool pieces ----
  static SGSnapData* allocSnapData(int n);  // not cleared; null when none
  static void freeSnapData(SGSnapData* p);
  // With a name, a copy of it; else length uninitialised bytes.
  static char* allocSnapName(const char* name, int length);
  static void freeSnapName(char* p);
  // Resizes the snapshot table: 23 below the snapshots in use, 12 for memory.
  Errno setMaxSnapItems(int n);

  // ---- Derived parameters and checks (SGDescParms.cpp) ----
  Errno calcStripeGroupParms1(int printTarget);
  Errno calcStripeGroupParms2();
  // The pages of one inode-map segment: whole sectors, then whole pages.
  void calcIallocSegPages();
  void calcActiveInodesPerISegment();

  // ---- Replicas on the disks ----
  // Every descriptor transfer of the daemon passes through DescIoBufferP,
  // held under DescIoMutex; init sets both up at daemon start (12 without
  // memory).
  static Errno init();
  static Buffer* DescIoBufferP;
  static SGDescIoMutex DescIoMutex;

  // A disk to look for the descriptor on. The pseudo-disk stands for a copy
  // kept outside the disks, which this system never has.
  struct SeedDiskInfo {
    const char* name;
    const char* driverType;
    int sectorSize;
  };
  static constexpr const char* PseudoDiskName = "catalog";
  static constexpr const char* PseudoDriverType = "Pseudo DriverType for Desc in Catalog Dir";

  // Reading (SGDescReplicaRead.cpp). The disk's replica into this empty
  // descriptor.
  Errno readFromOneDisk(Disk* d, int printTarget, StripeGroup* sg);
  // The same for a disk named by its device, opened for this read alone.
  Errno readFromTempDisk(const char* name, const char* driverType, int sectorSize,
                         int printTarget, StripeGroup* sg);
  // The newest descriptor a read quorum of replicas confirms, found from the
  // seed disks; *flagsP gets SGDescRead* flags on success.
  Errno readSGDesc(int nSeeds, const SeedDiskInfo* seeds, StripeGroup* sg, unsigned readAll,
                   int* flagsP, int printTarget);
  // readSGDesc seeded with the disks of the file system's own descriptor.
  Errno rereadSGDesc(StripeGroup* sg, unsigned readAll, int* flagsP, int printTarget);

  // Writing (SGDescReplicaWrite.cpp). The caller holds DescIoMutex for
  // writeToOneDisk; buf holds length encoded bytes.
  Errno writeToOneDisk(Disk* d, Buffer* buf, int length);
  Errno writeSome(StripeGroup* sg, int flags);
  // A quorum write of this descriptor, whose configVersion the caller
  // raised; on success it is the version on disk.
  Errno writeSGDesc(StripeGroup* sg, int flags);
  // Completes a pending migration by writing every disk.
  Errno propagateSGDesc(StripeGroup* sg);
  // Writes the descriptor to every disk that is Recovering.
  Errno repairSGDesc(StripeGroup* sg);

  // Quorum assignment (SGDescQuorum.cpp). weights: one per disk slot.
  Errno assignQuorums(int16_t* readQ, int16_t* writeQ, int16_t* catWeight,
                      int16_t* weights) const;
  // An assignment put into both entries, in force and pending.
  Errno assignQuorums();
  // Moves to a better assignment, when there is one, through the three
  // writes of a migration.
  Errno migrate(StripeGroup* sg);

  // Exchanges the whole contents with other (both own what they hold).
  void swapContents(StripeGroupDesc& other);

  // ---- Comparison (SGDescCompare.cpp) ----
  // Traces every difference of the compared fields.
  bool operator==(const StripeGroupDesc& other) const;

  // ---- Update (SGDescUpdate.cpp) ----
  // Merges n, a newer descriptor of the file system sg (whose live
  // descriptor this is, descMutex held): values copied, disks opened,
  // closed, made and destroyed as their records change. 22 for a
  // descriptor of another file system, one of this version with other
  // contents, or one that still differs after the merge (this copy is then
  // stale); 236 for an unusable format; errors of the disks' changes, the
  // merge then partly done.
  Errno update(const StripeGroupDesc& n, StripeGroup* sg);

  // ---- Dump (SGDescDump.cpp) ----
  void dump(int target) const;

  // 1. Versions
  int32_t origFmtVersion;
  uint32_t origFmtSysFlags;
  int32_t curFmtVersion;
  int32_t curSGMgrVersion;
  int32_t curHelperVersion;
  int32_t curMNodeVersion;
  // 2-4. Identity
  DiskUID uid;                  // stored form
  char* nameP;                  // heap; may be null
  uint32_t configVersion;
  // Read whole by readers that do not take the descriptor's mutex.
  int32_t configVersionNow() const { return int32_t(__atomic_load_n(&configVersion, __ATOMIC_RELAXED)); }
  // 5-10. Quorum and state
  int16_t readQuorum[2];        // [0] in force, [1] being migrated to
  int16_t writeQuorum[2];
  int16_t catQuorumWeight[2];
  int32_t descMigratePending;
  uint32_t sgState;
  int32_t sgDescAreaSize;
  int32_t SMBCIFSSemantic;      // 0 posix, 1 nfs4
  int32_t prefetchBuffers;
  // 11-13. Geometry
  int32_t sectorSize;
  int32_t metadataAtomicSectorSize;
  int32_t subblockSize;
  int32_t subblocksPerFullBlock;
  int32_t inodeSize;
  int32_t indirectBlockSize;
  int32_t logFileSize;
  int32_t stripeMethod;
  HiResTime longIOWarnLen;
  int32_t longIOWarnSpare;      // kept 0
  // 14-15
  int32_t defaultMetadataReplicas;
  int32_t defaultMaxMetadataReplicas;
  int32_t defaultDataReplicas;
  int32_t defaultMaxDataReplicas;
  int32_t nNodes;
  int32_t avgFileSize;
  int32_t ioParallelism;
  int32_t zvchfsVersion;
  int32_t nReservedInodes;
  // 16-19. Map layouts
  int32_t bytesPerAllocSegment;
  int32_t nAllocRegions;
  int32_t blockMapType;         // ImapType
  int32_t nSegmentsPerRegion;
  int32_t nInodes;
  int32_t maxInodes;
  int32_t surplusInodes;
  ImapLayout imapLayout;
  int32_t nSegmentsPerIRegion;
  int32_t subblocksPerInodeBlock;
  int32_t subblocksPerAllocMapBlock;
  int32_t subblocksPerIAllocMapBlock;
  int32_t subblocksPerDirBlock;
  int32_t dirAlignmentShift;
  int32_t AllocBlockTime;
  // 21. File-state summary flags (FileStateFlag order): 0 none, 1 some, 2 all.
  int32_t fileStateFlags[NFileStateFlags];
  // 22
  int32_t maxAllowedReplicas;
  uint32_t dmSGEventList;
  int32_t EnableDmapi;
  int32_t tokenPrefetchLevel;
  int32_t diskAddrSize;         // NARROWDASIZE or WIDEDASIZE
  // 23. Derived geometry
  int32_t fullBlockSize;
  int32_t sectorsPerSubblock;
  int32_t sectorsPerFullBlock;
  int32_t sectorsPerInode;
  int32_t sectorsPerIndBlock;
  int32_t subblocksPerIndBlock;
  int32_t inodeDiskAddrs;
  int32_t indBlockDiskAddrs;
  int32_t dataBytesPerFullBlock;
  int32_t inodesPerBlock;
  int32_t iallocSegPages;
  int32_t activeInodesPerISegment;
  int32_t subblockShift;
  // 24-26. inode 0, disks, logs
  RepDiskAddr inode0Addr;
  int32_t nDiskDataItems;
  int32_t diskDataVersion;
  SGDiskData* diskDataPP[SGDescMaxDisks];  // null beyond nDiskDataItems
  int32_t maxLogGroupNum;
  int32_t nLogDataItems;
  int32_t logDataVersion;
  SGLogData* logDataP;          // heap array
  // 27. Special files
  int32_t userQFInode;
  int32_t groupQFInode;
  int32_t xAttrFileInode;       // -1 for none
  int32_t sumFileInode;         // -1 for none
  // Inode reads test these without the descriptor's mutex; changes of a
  // live descriptor store them with setSpecialFileInode.
  static int32_t specialFileInodeNow(const int32_t& field) { return __atomic_load_n(&field, __ATOMIC_RELAXED); }
  static void setSpecialFileInode(int32_t* field, int32_t ino) { __atomic_store_n(field, ino, __ATOMIC_RELAXED); }
  // 28. Snapshots
  int32_t snapDataVersion;
  int32_t nSGSnapItems;
  int32_t maxSGSnapItems;
  int32_t maxSGSnapId;
  SGSnapData* snapDataP;        // maxSGSnapItems slots
  // 29. Restore id, stored form
  uint32_t resIdVersion;
  uint8_t resIdSnapId[8];
  DiskUID resIdStripeId;
  uint8_t resIdTime[8];
  uint32_t resIdFlags;
  // 30. Snapshot directory
  char* snapDirLatestP;         // shared pool; may be null
  char* snaplinkNameP;          // shared pool; null when unset
  int32_t snaplinkMTime;
  int32_t snaplinkAllDirs;      // 1 all directories, 0 the root only
  int32_t snaplinkEnabled;
  // 31
  int32_t diskConfigVersion;
  int32_t EnablePyxolon;
  int32_t AclSupport;
  int32_t sgnameChgInProgress;
  // 32. Derived disk and failure-group data
  int32_t nDisksInUse;
  int32_t nDisksForLog;         // in use, holding metadata, not unavailable
  int32_t nFailureGroups;
  int32_t nDataFailureGroups;
  int32_t nMetadataFailureGroups;
  int32_t nAvailMetadataFailureGroups;
  Bitmap* failureGroupBitmapP[SGDescMaxDisks];
  Bitmap* dataDisksBitmapP;
  Bitmap* metadataDisksBitmapP;
  int64_t nFullBlocks;
  int64_t nMFullBlocks;
  // 33-34
  uint32_t configVersionOnDisk;
  int32_t reportedFileStateFlags[NFileStateFlags];  // as last reported to the events exporter

 private:
  void clearFields();
  // Steps of readSGDesc (SGDescReplicaRead.cpp): the seeds fenced; one
  // candidate's weighted replicas counted (true: a newer replica met took
  // its place); the excluded disks and a restricted mount credited; the set
  // found accepted, the disks not read fenced; the search traced.
  Errno fenceSeedDisks(DescReadList& list, Disklist* fl, int nSeeds, const SeedDiskInfo* seeds,
                       StripeGroup* sg);
  bool countReplicaWeights(DescReadList& list, StripeGroupDesc* T, StripeGroup* sg,
                           unsigned readAll, SGDescQuorumCount* q, bool* overrideShown,
                           Errno* lastErr, DescReadResult** start);
  void creditExcludedAndRestricted(SGDescQuorumCount* q, StripeGroup* sg, int printTarget) const;
  Errno acceptReplicaSet(DescReadList& list, Disklist* fl, StripeGroup* sg, unsigned readAll,
                         const SGDescQuorumCount& q, int* flags);
  Errno endSearch(Errno result, int flags);
  // Steps of update.
  void copyAttributes(const StripeGroupDesc& n, StripeGroup* sg);
  Errno mergeSnapshots(const StripeGroupDesc& n);
  Errno mergeDisks(const StripeGroupDesc& n, StripeGroup* sg, bool* freeSpaceChanged);
  // Sections of dump (SGDescDump.cpp).
  void dumpIdentity(int target) const;
  void dumpGeometry(int target) const;
  void dumpSettings(int target) const;
  void dumpSnapshots(int target) const;
  void dumpRecords(int target) const;
};

// A heap string made equal to src (both null: nothing); 12 keeps the old one.
Errno replaceString(char** s, const char* src);
// One disk record copied onto another, the strings as copies, the fencing
// outcome kept; 12 for memory.
Errno copyDiskData(SGDiskData* to, const SGDiskData* from);

// The page pool's largest buffer: 4096 shifted left until it holds
// maxBlockSize bytes. A file system whose full block is larger cannot be used.
int PrimaryDescAllocBytesFor(int maxBlockSize);
// The same for this daemon's "maxblocksize".
int PrimaryDescAllocBytes();
