#pragma once
// The cached metadata of one file: the member metadata of its OpenFile, so
// it lives in the shared segment and the kernel side reads and changes it in
// place. It holds a host-order copy of the inode header with a small pointer
// cache, the tree geometry read from the inode, the indirect-block list and
// the dirty and snapshot bookkeeping.
//
// The attribute setters (MetadataVfs.cpp) are built for both sides and take
// AVP around every 64-bit value and time pair, so that neither side reads
// half of one. inodeDirtyCount and the dirty-buffer counts change only
// atomically. The OpenFile's mutex guards the inode-flag words and the
// allocator hand-over; the chain mutex guards the indirect-update chain.

#include <atomic>
#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/HiResTime.h"
#include "classes/basic/NodeAddr.h"
#include "fs/FileIds.h"
#include "fs/IndirectBlockFormat.h"
#include "fs/fsDiskAddr.h"
#include "fs/InodeFormat.h"
#include "tasking/sync/LockRanks.h"
#include "tasking/sync/ThMutex.h"

class BaseCacheObj;
class BrokenAddrMsg;
class FSOperation;
class Buffer;
class CacheObj;
class UpdateLogger;
class FileAllocator;
class Inode;
class StripeGroup;
struct LLOpenFile;
struct OpenFile;
struct indBlockDesc;
struct LookupDetails;
struct orvo_iattr;
struct defragData;
struct ext_cred_t;
struct ext_id_t;
struct ObjKey;
struct FileMetadata;

// The global 64-bit access mutex ("Atomic variable mutex", in the shared
// pool); each side holds its own pointer to it. Null before the file-system
// layer made it: the holder then takes nothing, as a kernel thread does once
// the daemon is gone (nobody else writes then).
using AtomicVarMutex = RankedMutex<RankAtomicVar>;
extern AtomicVarMutex* AVP;
class AVPHolder {
 public:
  AVPHolder() : m_(AVP) {
    if (m_ != nullptr && m_->kAcquire() != E_OK) m_ = nullptr;
  }
  ~AVPHolder() {
    if (m_ != nullptr) m_->release();
  }
  AVPHolder(const AVPHolder&) = delete;
  AVPHolder& operator=(const AVPHolder&) = delete;

 private:
  AtomicVarMutex* m_;
};

// What the setters read of a file system, which the daemon's file-system
// layer installs; the kernel side, which has no file-system object, finds
// them null: no snapshot is newer and no data-management event is due.
struct MetadataFsCalls {
  int (*latestSnapId)(StripeGroup* sg);
  // Data-management events on and their attribute event wanted.
  bool (*dmAttrEvents)(StripeGroup* sg);
};
extern MetadataFsCalls metadataFsCalls;

// The inode layer's entries of the open-file layer's fileInodeCalls
// (OpenFile.h), installed when the global object is made.
void installFileInodeCalls();

// What a node that is not a file's metanode receives when it asks the
// metanode for the inode: the stored header and the first 24 bytes after it
// (a 152-byte image), the size and snapshot id last made
// durable there, its flush version and the inode flags it assigned.
constexpr int MnodeInodeImageBytes = 152;
struct MnodeInodeReply {
  uint8_t image[MnodeInodeImageBytes];
  int64_t synchedFileSize;
  uint64_t flushVersion;
  int32_t synchedFileModifiedSnapId;
  uint32_t assignedInodeFlags;
};
// The exchanges with another node that is a file's metanode, which the
// metanode service installs. A null entry, like a metanode that no longer
// is one, answers 235.
struct MetanodeCalls {
  Errno (*getInode)(OpenFile* f, NodeAddr metanode, MnodeInodeReply* reply);
  Errno (*forceInodeFlags)(OpenFile* f, NodeAddr metanode, uint32_t mask, unsigned on);
};
extern MetanodeCalls metanodeCalls;
// Each refusal of a metanode either makes this node the metanode or names
// another one: a request that meets this many gives up (a metanode that
// keeps moving away, or never answers).
constexpr int MaxMetanodeRefusals = 10000;
// The metanode's answer to this node's changes (its inode or its blocks'
// addresses): its synched size and its flush version before and after it
// merged them.
struct MnodeMergeReply {
  int64_t synchedFileSize;
  uint64_t flushVersionBefore;
  uint64_t flushVersionAfter;
};
// This node's inode changes (an image as copyInodeHeader builds it, of
// MnodeInodeImageBytes) sent to the file's metanode (NODE_UNKNOWN: the one
// the token server names), which the metanode service installs; null, like
// a metanode that no longer is one, answers 235.
extern Errno (*metanodePutInode)(OpenFile* f, NodeAddr metanode, const uint8_t* image, MnodeMergeReply* reply);
// Run by a take-over once the disk's inode is merged, before it records
// this node as the metanode (null: none); a test holds it there.
extern void (*takeOverMergedHook)(OpenFile* f);

// What a file's block allocation asks of its file system: its pools of
// file allocators and the quota-charged allocation and freeing of a block,
// which the allocation layer installs. A file system without them
// allocates nothing here (30).
struct FileAllocCalls {
  FileAllocator* (*getDataAllocator)(StripeGroup* sg, unsigned keepState, Errno* err);
  FileAllocator* (*getMetaAllocator)(StripeGroup* sg, unsigned keepState, Errno* err);
  void (*freeDataAllocator)(StripeGroup* sg, FileAllocator* a);
  void (*freeMetaAllocator)(StripeGroup* sg, FileAllocator* a);
  Errno (*allocBlock)(OpenFile* f, FileAllocator* a, int strict, fsDiskAddr* out, int nSubblocks);
  Errno (*deallocBlock)(const fsDiskAddr& addr, OpenFile* f, long long lsn, int flags);
  // nCopies copies of a metadata block, not charged to quota.
  Errno (*allocMetaBlock)(OpenFile* f, FileAllocator* a, int nCopies, int strict, fsDiskAddr* out,
                          int nSubblocks);
  // One more copy of prev on exactly disk slot diskIndex (replica repair).
  Errno (*allocReplica)(StripeGroup* sg, const fsDiskAddr& prev, int diskIndex, int nSubblocks,
                        unsigned isData, DiskAddr96* out, long long* hint) = nullptr;
};
extern FileAllocCalls fileAllocCalls;

// What destroying a file asks of the layers around it, installed by them.
// A null entry: no extended-attribute block to free (0), no destroy event,
// no dealloc helper threads, no log listed at the file's first block.
struct FileDestroyCalls {
  // The file's block in the extended-attribute file freed; 238 nothing
  // there.
  Errno (*clearXAttrBlock)(StripeGroup* sg, OpenFile* f);
  // The data-management destroy event, when that interface is active.
  void (*destroyEvent)(OpenFile* f);
  bool (*deallocHelpersRunning)(StripeGroup* sg);
  // Whether a log of the file-system descriptor starts at first (asked
  // under the file system's mutex by the implementation).
  bool (*isListedLog)(StripeGroup* sg, const RepDiskAddr& first);
};
extern FileDestroyCalls fileDestroyCalls;
// The file's extended-attribute block freed, for a file of the active file
// system that has one: 0, or the free's error.
Errno QVSClearXAttrs(StripeGroup* sg, OpenFile* f);

// What reading a file's extended attributes asks of the layer that stores
// them, installed by it. Null: no attribute is stored (none found).
struct FileXAttrCalls {
  // The value of the attribute name, at most room bytes into value: its
  // length, or -1 when the file has none of that name.
  int (*getAttr)(FileMetadata* m, const char* name, uint8_t* value, int room);
};
extern FileXAttrCalls fileXAttrCalls;

// Data-management attribute events generated (subsystem 20 is not here:
// they are counted only).
extern std::atomic<uint32_t> dmAttributeEvents;

// hdrComplete.
enum : uint32_t {
  civInvalid = 0,    // "inval"
  civNoPtrs = 1,     // "no ptrs": the header; slots 0 and 1 hold entries 0 and 1
  civComplete = 2,   // "compl": the header and every pointer inline
  civCompleteX = 3,  // "complX": the header and every pointer in chunks
};
constexpr int PtrCacheSlots = 4;
constexpr int PtrChunkSlots = 12;  // 12-byte slots of a subpool-6 chunk
constexpr int MaxPtrChunks = 6;

// A time as the inode keeps it: seconds, nanoseconds, each big-endian.
struct InodeTimeValue {
  uint32_t words[2] = {0, 0};
  // The current time of day.
  void now();
};

// The inode header in host order at the stored offsets (InodeFormat.h),
// but for the generation, which stays in its stored form.
struct CachedInodeHeader {
  uint64_t objectVersion;        //   0
  uint8_t levelStatus;           //   8 bits 7-3 level, 2-0 status
  uint8_t dirHashLevel;          //   9
  uint8_t blockCodeFlags;        //  10
  uint8_t lastBlockSubblocks;    //  11
  uint32_t checksum;             //  12
  int64_t fileSize;              //  16
  int64_t nFullBlocks;           //  24
  uint8_t dmBits;                //  32
  uint8_t currentMetadataReplicas;
  uint8_t dmSummary;
  uint8_t maxMetadataReplicas;
  uint8_t reserved36;
  uint8_t currentDataReplicas;
  uint8_t reserved38;
  uint8_t maxDataReplicas;       //  39
  HiResTime atime;               //  40
  HiResTime mtime;               //  48
  HiResTime ctime;               //  56
  uint32_t generation;           //  64 stored form
  uint32_t mode;                 //  68
  uint32_t uid;
  uint32_t gid;
  uint32_t dataRate;
  uint16_t nlink;                //  84
  uint16_t reserved86;
  int32_t fileModifiedSnapId;    //  88
  int32_t dataCopiedSnapId;
  uint32_t accessAcl;            //  96
  uint32_t defaultAcl;
  uint32_t reserved104[6];       // 104 zero with 6-byte addresses
  // Four 12-byte slots; with civCompleteX the first 48 bytes hold up to six
  // chunk pointers instead.
  union {
    uint8_t slots[PtrCacheSlots][WIDEDASIZE];
    uint8_t* chunks[MaxPtrChunks];
  } ptrs;                        // 128
  uint32_t hdrComplete;          // 176
  uint32_t inodeRecHint;         // 180

  int status() const { return levelStatus & InodeHeaderRec::InodeStatusMask; }
  int indirectionLevel() const { return levelStatus >> InodeHeaderRec::InodeLevelShift; }
  void setStatus(int s) {
    levelStatus = uint8_t((levelStatus & ~InodeHeaderRec::InodeStatusMask) |
                          (s & InodeHeaderRec::InodeStatusMask));
  }
  bool isDevice() const {
    const uint32_t t = mode & InodeModeTypeMask;
    return t == InodeModeBlockDev || t == InodeModeCharDev;
  }
  bool isDirectory() const { return (mode & InodeModeTypeMask) == InodeModeDirectory; }
  // The header as a compacted entry keeps it: its pointer chunks stay with
  // the file, so a header holding them keeps the header alone (no ptrs,
  // slots cleared).
  void compact(CachedInodeHeader* to) const {
    *to = *this;
    if (to->hdrComplete == civCompleteX) {
      to->ptrs = {};
      to->hdrComplete = civNoPtrs;
    }
  }
  void expand(const CachedInodeHeader& from) { *this = from; }

  // A stored inode (at least its header and two pointer entries) into this
  // header: fields converted, reserved bytes kept, the generation as
  // stored, bytes 104-127 zero with 6-byte addresses; slots 0 and 1 from
  // the first two pointer entries (a device's word and the two after it).
  void copyToInodeHeader(const void* inode, int diskAddrSize);
  // The same under AVP.
  void importFromInode(const void* inode, int diskAddrSize);
  // The inverse: this header into a stored inode's header, and (withSlots)
  // slots 0 and 1 into its first two pointer entries (a device's words).
  void copyToStored(void* inode, int diskAddrSize, bool withSlots = true) const;
};
static_assert(sizeof(HiResTime) == 8);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(CachedInodeHeader, fileSize) == 16);
static_assert(offsetof(CachedInodeHeader, dmBits) == 32);
static_assert(offsetof(CachedInodeHeader, atime) == 40);
static_assert(offsetof(CachedInodeHeader, generation) == 64);
static_assert(offsetof(CachedInodeHeader, nlink) == 84);
static_assert(offsetof(CachedInodeHeader, defaultAcl) == 100);
static_assert(offsetof(CachedInodeHeader, ptrs) == 128);
static_assert(offsetof(CachedInodeHeader, hdrComplete) == 176);
static_assert(sizeof(CachedInodeHeader) == 184);
#pragma GCC diagnostic pop

// What a stored inode is built from: the cached header, the pointer array
// (the pseudo-indirect block's, in the file system's width; null for an
// inode without pointers), the last data block and the geometry.
struct InodeImageSource {
  const CachedInodeHeader* hdr;
  const char* ptrs;
  int64_t lastDataBlock;
  int inodeSize;
  int diskAddrSize;
  unsigned avpHeld;
};
// The whole stored inode (header, variable area, checksum) into image of
// len bytes: 0; 12 when len is below the inode size; 214 for a state no
// stored inode may have (nonzero block counts of an empty file, a negative
// count, an inode of level 0 that is no device, an address in a direct
// inode's entries past its last block's pointer that is not marked "S").
// A deleted inode gets level 0, zero sizes and NULL pointers.
Errno marshallInodeImage(const InodeImageSource& src, void* image, int len);

// One entry of an indirect update that this node made while not the
// metanode, queued for it; states: 0 pending, 1 applied, 2 done. The block
// and its new address are what the metanode applies.
struct IndirectUpdate {
  uint8_t state;
  uint64_t version;
  int64_t blockNum = 0;
  fsDiskAddr newDiskAddr{};
};
constexpr int IndirectUpdatesPerBatch = 32;
struct IndirectUpdateBatch {
  IndirectUpdateBatch* next;
  int32_t nEntries;
  IndirectUpdate entries[IndirectUpdatesPerBatch];
};
// The most dirty entries a file's queue keeps, and the most one message to
// the metanode carries.
constexpr int MaxIndirectUpdatesPerMessage = 13107;
// A batch of this node's queued block addresses for the file's metanode:
// this node's cached size and last-block subblocks, the byte range flushed
// and the flags of the shipping (Ship*).
struct MnodeAddrsRequest {
  int64_t fileSize;
  int32_t lastBlockSubblocks;
  int64_t rangeStart;
  int64_t rangeEnd;
  uint32_t flags;
};
// Shipping flags: everything not yet on disk; also sent entries of the
// range; a message even with nothing queued. The last two make the
// metanode flush the file after the merge.
constexpr uint32_t ShipAllUnsynced = 0x4;
constexpr uint32_t ShipSentInRange = 0x10;
constexpr uint32_t ShipAlways = 0x20;
// The batch sent to the file's metanode (n entries, in queue order), which
// the metanode service installs; null, like a metanode that no longer is
// one, answers 235.
extern Errno (*metanodeUpdateAddrs)(OpenFile* f, NodeAddr metanode, const MnodeAddrsRequest& req,
                                    const IndirectUpdate* entries, int n, MnodeMergeReply* reply);

// Links of a file's circular list of indirect-block descriptors; the anchor
// in FileMetadata is one too.
struct IndBlockLink {
  IndBlockLink* nextIndBlockP;
  IndBlockLink* prevIndBlockP;
};

struct indBlockDesc;

// A directory's lookups as the inode prefetch counts them
// (bufcache/InodePrefetch.h): the instance prefetching it, the kernel
// side's last readdir, and the lookups of the four blocks looked up last,
// record 0 the block of the latest counted lookup.
struct InodeFetchStats {
  struct Lookups {
    int32_t block;
    int32_t count;
    HiResTime time;
  };
  static constexpr int Records = 4;
  int32_t inodePrefetchIndex;  // -1 none; read and written atomically (the workers read it)
  HiResTime lastReaddir;       // zero: none since the last prefetch
  Lookups records[Records];
  void reset() {
    inodePrefetchIndex = -1;
    lastReaddir = HiResTime(0);
    for (Lookups& r : records) r = {0, 0, HiResTime(0)};
  }
};
static_assert(sizeof(InodeFetchStats) == 76);

// The first key word of a file's blocks and indirect blocks: its snapshot
// and file system, complemented so that they stay apart from the system
// files' own descriptors, keyed by the same two numbers.
inline uint32_t fileBlockKey1(uint32_t snapId, uint32_t localId) {
  return ~((snapId & 0xFFFF) << 16 | (localId & 0xFFFF));
}

struct FileMetadata {
  explicit FileMetadata(OpenFile* of);
  ~FileMetadata();
  FileMetadata(const FileMetadata&) = delete;
  FileMetadata& operator=(const FileMetadata&) = delete;

  // Once at start-up: the indirect tree's log record types, the inode I/O
  // buffer and its mutex.
  static Errno classInit();

  // Ready for a (re)opened file: the header cleared unless the OpenFile
  // marks it kept, every count and the geometry reset.
  void init();
  void invalidateInodeHeader();
  void invalidateInodeGeneration() { inode.generation = 0xFFFFFFFF; }
  void invalidateInodePtrs();
  bool isInodeHeaderValid() const { return inode.hdrComplete != civInvalid; }

  // The file leaves the cache or is compacted: while it is cached, its
  // indirect blocks, its inode logger's state, its allocator, a private
  // directory layout and its finished indirect updates go. Nothing of the
  // tree, the chain or the allocator may stay.
  void clean();
  // The log forced up to the last logged update of the file, its inode's
  // and its cached and stolen blocks': 0 or the force's error. Unless
  // skipChecks or the file system panicked, the inode is then clean and no
  // indirect update is queued.
  Errno forceDoneRecords(unsigned skipChecks);
  // Drops finished indirect updates; the chain mutex held.
  void cleanIndirectUpdates();
  // A flush of the file's metadata done on its active metanode: its flush
  // version one higher, and the queued updates it covers dropped.
  void metadataFlushed();
  // Before the file is compacted: the inode's pointers and its own address
  // (n entries, n the replica count of its record) into the cached header.
  void saveInodePtrs();
  // Before the file leaves the cache, whether it is cached or a lookup made
  // it and it never was: its logged updates on disk (the open-file layer's
  // fileInodeCalls.forceLoggedUpdates).
  void forceLoggedUpdates();
  // As the file leaves the cache (fileInodeCalls.leaveCache): with
  // keepHeader the pointers saved into the header; its descriptors, its
  // allocator and its inode's record address go, and the logger of a file
  // that was never cached forgets its log. A cached file's flush version,
  // on its active metanode, raises the daemon's (GlobalFS::raiseFlushVersion).
  void leaveCache(bool keepHeader);
  // The file stays cached past its file system's last use, when the log
  // and the inode file close: its logged updates on disk, its logger off
  // the log and its inode's record address gone (the next read finds it).
  void outliveFileSystemUse();

  // ---- Block allocation (FileBlockAlloc.cpp). The file's mutex not held.
  // A new block of nSubblocks into out through the file's data allocator
  // (installed at its first block), or a metadata allocator for this call
  // when allocAsMetadata; placement relaxed as the outcome asks, and the
  // inode flags a short placement calls for forced: 0 with out allocated,
  // else the allocation's or the force's error with out NULL.
  Errno allocDataBlock(int nSubblocks, fsDiskAddr* out);
  // The file's data allocator given back, allocation no longer restricted.
  void clearFileAllocators();
  // The data allocator's per-file placement state dropped.
  void cleanFileAllocators();
  void setRestrictedAllocationDisk(int disk) { restrictedAllocationDisk = disk; }
  FileAllocator* getDataAllocP() const;

  // ---- The indirect-block descriptors (IndBlockDesc.cpp).
  // The descriptor of (level, index), locked lx: 0; 2 not attached and
  // IBD_CREATE not given; 12 none could be stolen; the table's or the
  // lock's error. *created: this call attached it.
  Errno getIndirectDescriptor(int level, int64_t index, int flags, indBlockDesc** out,
                              int* created);
  // The leaf of key when it is lastLeafP, locked lx (0), or the lock's
  // error; 2 when it is not, or was detached before it was locked.
  Errno lockLastLeaf(const ObjKey& key, int flags, indBlockDesc** out);
  void releaseIndirectBlock(indBlockDesc* d);
  // A locked descriptor without an address: cleaned, and unlocked.
  void deleteIndirectBlock(indBlockDesc* d);
  Errno invalidateIndirectBlock(int64_t leafIndex);
  // Detaches every descriptor of any level whose index lies in
  // [first, last] (with dittoOnly: whose address is DITTO).
  void discardIndirects(int64_t first, int64_t last, unsigned dittoOnly);
  // Writes a descriptor's block to all its replicas between its logger's
  // write marks.
  Errno writeIndirect(indBlockDesc* d, int flags);
  // The file's dirty indirect blocks made durable on its metanode (flush
  // flags as flushFile's): written with FF_INODE unless FF_DATA_ONLY, else
  // the log forced past their changes. A dirty pseudo-indirect block marks
  // the inode dirty instead: its pointers are written with the inode.
  Errno flushIndirects(int flags);
  uint32_t inodeNumber() const;

  // ---- Writing the inode (InodeWrite.cpp). Only the metanode writes.
  // The cached header into a stored image's header (bytes 0 to the header
  // length, and the two pointer slots or the device words after it); AVP
  // taken unless avpHeld.
  void copyInodeHeader(void* image, unsigned avpHeld) const;
  // The whole inode into image (len bytes): header, variable area,
  // checksum. 12 when len is below the inode size.
  Errno marshallInode(void* image, int len);
  // Marshals and writes the inode record (buf null: a buffer of its own).
  // flags: WriteInodeNoBracket, WriteInodeLogWrap. 666 after a panic,
  // nothing written.
  Errno writeInode(Buffer* buf, int flags);
  Errno writeInodeForLogWrap(Buffer* buf);
  static Errno writeInodeForLogWrapCB(void* md, Buffer* scratch);
  static constexpr int WriteInodeNoBracket = 0x1;
  static constexpr int WriteInodeLogWrap = 0x2;
  // The inode file holding this file's inode: its snapshot's, or the live
  // one; null when not open.
  struct LLOpenFile* inodeFile() const;

  // ---- Inode flags (InodeFlags.cpp). Flags are kept in two forms: the
  // inode's byte-10 bits and the masks assignedInodeFlags and
  // committedInodeFlags use (InodeMask*), the same five flags in the
  // reverse bit order.
  static uint32_t flagsToMask(uint32_t inodeFlags);
  static uint32_t maskToFlags(uint32_t mask);
  // The flags of mask on disk: written here on the metanode (the whole
  // inode, or its flag byte), else by the metanode. second: passed on by
  // logMissingUpdate; mayWriteInode: 1 for callers on this node.
  Errno forceInodeFlags(uint32_t mask, unsigned second, unsigned mayWriteInode);
  // The on-disk flags merged into the cached ones (never clearing one); 12
  // without a buffer.
  Errno refreshInodeFlags(Buffer* buf);
  // A replica missed a write of the file's metadata or data: the flag is
  // forced; a failure panics the file system (666).
  Errno logMissingUpdate(uint32_t mask, unsigned second);
  // After a truncation: the flags that no longer hold are cleared; 1 when
  // the inode was marked dirty.
  int resetInodeFlagsAfterTrunc();
  // At size 0: block counts the inode still keeps reported as file-system
  // error 101 and set to 0, the inode dirty (openfile/handlers/Truncate.cpp).
  void logAndFixDataBlocks();

  // ---- Replication and in-core metadata (ReplicationChange.cpp).
  // Out record of changeReplicationFactors.
  struct ReasonCodeInfo {
    int code = 0;
    int value1 = 0;
    int value2 = 0;
  };
  // New replica counts (0: keep); 0, 22 with a reason, or the inode
  // write's error.
  Errno changeReplicationFactors(int currentData, int maxData, int currentMeta, int maxMeta,
                                 ReasonCodeInfo* reasonP);
  // How strictly new blocks' replicas must be placed: 0, 1 or 2.
  int strictAlloc() const;
  // A done LSN of a cleaned block of the file; the highest is kept.
  void updateMaxStolenDoneLsn(int64_t lsn);
  // The inode's update bracket; 116 while its block is being moved.
  Errno beginUpdate();
  void setNlink(uint16_t n);
  // Each disk address that the file's cached, unwritten metadata holds, to
  // report (the online check's record of addresses in use): the indirect
  // blocks' own addresses, and the pointers of the dirty ones with their
  // subblocks.
  using IncoreReport = void (*)(StripeGroup* sg, const RepDiskAddr& addr, int nSubblocks, void* arg);
  Errno recordIncoreMetadata(StripeGroup* sg, IncoreReport report, void* arg);

  // ---- Repairing the file's replicas (FileRepair.cpp). opP holds the
  // file's inode lock, in xw when there is something to repair; the repair
  // lowers it to rf. flags: the repair options (RPR_*, FileRepair.h).
  // Data blocks go through the buffer cache, indirect blocks are repaired
  // here, level by level; the inode's problem flags are cleared for what
  // was repaired and not raised again meanwhile. A block that no replica
  // could give is added to bamP (when given). 0, the worst result of a
  // block that did not stop the repair, or the error that stopped it: the
  // flags it was to clear are then forced back, and *inodeFlagsOK (when
  // given) set to 0 if that fails.
  Errno repairFile(int flags, FSOperation* opP, unsigned* inodeFlagsOK, BrokenAddrMsg* bamP);
  // The start of a per-file step over a valid inode whose block size is
  // known: a snapshot file's inode file opened, the inode's flags read
  // again when its record was changed out of band. 0 or that error.
  Errno beginFileStep();
  // The indirect block (level, index) held in *desc, valid with its
  // buffer, given the address newDA: its logged changes written out, the
  // new replicas copyDA written from the cache (a write that missed only
  // replicas the block keeps elsewhere, or disks marked down, is recorded as
  // a missed metadata update), the parent's pointer and the block's own
  // address changed when newDA differs, and the old replicas freeDA freed
  // behind the log. *unused (replicas allocated for newDA) is cleared once
  // the parent names them. *desc is held again on success.
  Errno moveIndirectBlock(indBlockDesc** desc, int level, int64_t index, const fsDiskAddr& newDA,
                          const fsDiskAddr& copyDA, const fsDiskAddr& freeDA, fsDiskAddr* unused);

  // ---- Defragmentation and the attribute export (FileDefrag.cpp).
  // The file's blocks with a replica on a disk of dd's pass moved to the
  // places the pass gives: its data blocks (all, or only the last when a
  // file block fills a disk block; none when dd->curInoFragm is
  // DEFRAG_IND_ONLY) through the buffer cache under an xw byte-range lock
  // over each leaf's range, then its indirect blocks below the inode,
  // level by level, under the flush flag. opP holds the file's inode lock
  // in xw, lowered to rf here; dd is on this file. 0 or the first error
  // (what moved before stays moved); a data block that fails to move does
  // not stop the others.
  Errno defragFile(FSOperation* opP, defragData* dd);
  // The file's attributes as the inode-scan attribute record (orvo_iattr,
  // OrvoIattrBytes bytes, host order) into iattr of length bytes; nothing
  // when length is shorter than the record.
  void cachedInode2iattr(char* iattr, int length);

  // ---- The metanode's side (MetaNode.cpp). The file's mutex not held.
  // From the metanode, on a node that is not it: the inode image (at least
  // MnodeInodeImageBytes) with the synched size and snapshot id, the
  // assigned flags and, when no metanode change came meanwhile, the flush
  // version; then the inode's cached record address. 0; 235 when no usable
  // metanode answers; 2 when the file's inode file is not open; 666.
  Errno mnGetInode(Inode* image);
  // The inode flags of mask set (on) or cleared by the metanode: 0; 235
  // when this node is not NOT_MN or no usable metanode answers; 666; or the
  // metanode's error.
  Errno mnForceInodeFlags(uint32_t mask, unsigned on);
  // This node's inode changes sent to the metanode, which merges them; the
  // changes counted before the image was taken are then no longer dirty
  // here. 0; 235 when this node is not NOT_MN or no metanode takes the
  // change (none is known, it failed or could not be reached, or it
  // answered an error); 666.
  Errno mnPutInode();
  // On the metanode: another node's image (MnodeInodeImageBytes) merged
  // into the cached inode: later times, a larger size, a newer
  // modification snapshot; every other field stays. 22 when the image is
  // not of the cached file (another status or generation, or deleted);
  // 235 when the cached inode is not valid; the snapshot copy's or the
  // tree's error.
  Errno mhPutInode(const uint8_t* image);
  // On a node that is not the metanode: the metanode's image
  // (MnodeInodeImageBytes) merged into the cached inode without marking
  // anything dirty: its flag bits ORed in, a larger size, level or
  // modification snapshot, its last-block subblocks and full blocks, later
  // times. 22 when the image is not of the cached file (another status or
  // generation, or deleted); 235 when the cached inode is not valid.
  Errno mnUpdateInode(const uint8_t* image);
  // This node takes the metanode role over (its token permits it): a valid
  // cached inode is merged with the disk's first. 0 or the merge's error
  // (the role stays being taken over); 235 when the role went to another
  // node before or while it was taken over (the revoke's record stands).
  Errno MetaNodeBegin(int flags);

  // ---- Creating a file (FileCreate.cpp). The caller holds the file's
  // inode lock exclusively (xw or lx) throughout and the cached inode is
  // deleted; nothing here writes the inode: finishing leaves it dirty.
  // The new inode laid out in the cache: block-size code fblockSize, the
  // replica counts, all three times t, owner, mode (type and permission
  // bits), the device number for a character or block device (bits 15-8
  // major, 7-0 minor; null: 0) and the two ACL indices; status still
  // deleted, the next generation only in a new pseudo-indirect block. 0,
  // or 12 with the cache untouched.
  Errno createFilePrepare(int fblockSize, int curMetaReplicas, int maxMetaReplicas, int curDataReplicas,
                          int maxDataReplicas, const HiResTime& t, unsigned uid, unsigned gid, int unused,
                          unsigned mode, const uint32_t* devP, unsigned accessAcl, unsigned defaultAcl);
  // The prepared inode live with status (low three bits) and the next
  // generation; a restore takes the generation, owner, group and link
  // count from its record instead.
  void createFileFinish(int status);
  void createInodeFinish(int status, const orvo_iattr& attrs);
  // A preparation undone, its first block freed if it got one; the inode
  // still deleted.
  void createFileCancel();
  // The five cached inode flags (not the block-size code), the assigned
  // and committed ones and the record's moved mark cleared; the file's
  // mutex held.
  void clearInodeFlags();

  // ---- Destroying a file (FileDestroy.cpp). The file's disk space freed
  // and its inode marked deleted under one log record (type 27); the
  // cached metadata left an empty deleted inode without a pseudo-indirect
  // block. The inode number stays allocated; the inode is written later.
  // 22 not valid; 0 at once when already deleted; else the first error of
  // the freeing and logging (the inode still live, a later call goes on
  // with what is left), or the result of freeing the extended attributes.
  Errno destroyFile();
  // Frees each allocated data block that the descriptor's pointers name, up
  // to lastDataBlock, behind the log's last LSN; NULL, broken and DITTO
  // pointers free nothing and the pointers stay as they are.
  void destroyDataBlocks(indBlockDesc* ibdP);
  // The destroy record's LSN: the last change of the inode's status.
  int64_t inodeStatusFieldChangeLSN = 0;

  // ---- Reading the inode (InodeRead.cpp). The file's inode token held.
  // getInode flags.
  static constexpr int GI_NLINK0 = 2;       // accept a link count of 0
  static constexpr int GI_DELETED = 4;      // accept a DELETED inode
  static constexpr int GI_NO_MNODE = 8;     // do not finish becoming metanode here
  static constexpr int GI_NO_STATS = 16;    // not counted as an inode read
  static constexpr int GI_COPY_SNAP = 32;   // copy into the previous snapshot first
  static constexpr int GI_MNODE_FLAG = 64;  // passed to the metanode token
  // The cached inode made valid from image (when given), the header a
  // compacted file kept, the inode file, or the metanode; checked, its
  // geometry derived and its pointers put into the pseudo-indirect block.
  // expectedGen 0xFFFFFFFF for any, else compared in stored form. 0; 2 no
  // such file (deleted, unlinked, another generation, no snapshot inode
  // file); 12; 214 an inconsistent inode (logged); 228 no inode file;
  // the metanode's or the read's error.
  Errno getInode(uint32_t expectedGen, int flags, Inode* image);
  // On becoming metanode: the inode read from disk again and this node's
  // changes to the cached copy merged into it. 0; 2 deleted or another
  // generation on disk; 12; 214 (logged); the read's error. A failure
  // leaves the cached header as it was.
  Errno mergeInode();

  // ---- Indirect-block buffers (InodeRead.cpp).
  // The locked descriptor given a buffer: a page-pool block when real, else
  // the pseudo-indirect block's shared-segment one; mode 1 or 2 formats it
  // (2: DITTO entries for a snapshot file). 12 without a buffer.
  Errno getIndirectBuffer(indBlockDesc* d, int mode, unsigned real);
  // The file's pseudo-indirect descriptor (level, index 0) attached with a
  // formatted header, locked and not yet valid (init: every entry NULL, or
  // DITTO for a snapshot file). 12 without a buffer.
  Errno makePseudoIndirect(int level, uint32_t storedGeneration, unsigned init);
  // A locked descriptor's contents made valid: formatted when it has no
  // address, else read and checked on the metanode.
  Errno makeIndBufferValid(indBlockDesc* d);
  // Serialises the walks that may create or change the file's indirect
  // blocks.
  void acquireIndAccessFlag();
  void releaseIndAccessFlag();

  // ---- Walking and growing the indirect tree (IndTreeAccess.cpp); only
  // the metanode (or a caller acting as one) creates blocks, each logged
  // first.
  // accessIndirectBlock options.
  static constexpr int AIB_VALID = 0x01;       // contents made valid (inode read first)
  static constexpr int AIB_CREATE = 0x02;      // level raised, missing blocks created
  static constexpr int AIB_AS_MNODE = 0x04;    // the metanode's path whatever the status
  static constexpr int AIB_NOWAIT = 0x08;      // no flag, no wait; 308 where a read is due
  static constexpr int AIB_EMPTY_LEAF = 0x40;  // a leaf the metanode lacks comes back empty
  // accessParentIndBlock options.
  static constexpr int API_CREATE = 0x02;   // missing blocks created
  static constexpr int API_DEEPEST = 0x20;  // a missing block: the deepest existing ancestor
  // The leaf of data block b, locked: 0; 238 a hole or a level-0 file;
  // 226 a broken pointer on the path; 308 under AIB_NOWAIT; 235; 27; 12.
  Errno accessIndirectBlock(int64_t b, int options, indBlockDesc** out);
  // The node of level v holding the pointer of child c of level v - 1 (a
  // data block at v 1), locked and valid when above the deepest cached
  // node.
  Errno accessParentIndBlock(int v, int64_t c, int options, indBlockDesc** out);
  // A new block of (level, index), formatted and logged; its address.
  Errno createIndirectBlock(int level, int64_t index, fsDiskAddr* out);
  // Space of one indirect block (FileBlockAlloc.cpp).
  Errno allocIndirect(fsDiskAddr* out);
  // One level more; 27 at the highest level the file system takes.
  Errno increaseIndirectionLevel();
  // The parent's pointer to the indirect block (v, c) set to addr.
  Errno updateChildPointer(int v, int64_t c, RepDiskAddr addr);
  // The first existing node of level v at or after (dir +1) or at or
  // before (dir -1) index s, locked, contents not made valid; null none.
  Errno accessNextIndBlock(int v, int64_t s, int dir, indBlockDesc** out);
  // The first allocated or broken data block after b; -1 none.
  int64_t nextDataBlock(int64_t b);

  // ---- The file-id search (IndTreeSearch.cpp). The inode valid.
  // Every pointer of the tree tested against the manager data's sought
  // ranges under a use of them (22 when there are none); the last block,
  // when a fragment, with its own size; inodes 5 and 6 are not searched.
  // The first match (or, when broken addresses are sought, a broken last
  // block) goes to report, and the result is then 0. Without a report: 0,
  // 17 when the last block tested matched, or a read's error. The other
  // arguments are not used.
  Errno traverseIndBlock(int what, FSOperation* op, unsigned int* complete, BrokenAddrMsg* report);

  // ---- Data-block addresses (DataBlockAddr.cpp). The leaf locked and
  // valid where one is passed.
  // Block b's address from its leaf (null: a hole). *resolve in: resolve
  // a DITTO (null pointer: yes); out: a DITTO was found, which comes back
  // unresolved. *snapIdP: the snapshot whose file holds the address.
  Errno getDataBlockDiskAddr(indBlockDesc* leaf, int64_t b, unsigned* resolve, fsDiskAddr* out,
                             int* snapIdP);
  // The same through an access of the tree; a block beyond it is a hole.
  Errno retrieveDataBlockDiskAddr(int64_t b, unsigned* resolve, fsDiskAddr* out, int* snapIdP,
                                  int options);
  // Block b's pointer := addr; the old one and whether it changed.
  void setDataBlockDiskAddr(indBlockDesc* leaf, int64_t b, const fsDiskAddr& addr,
                            unsigned asMetanode, fsDiskAddr* old, int* changed);
  // The path to block b made before it changes.
  Errno intendModifyIndirect(int64_t b, unsigned asMetanode);
  // 0 when b's leaf is cached, valid and on disk; else 1.
  int isIndBlockPossiblyNotAllocated(int64_t b);
  // The replicas of an allocated address freed once the log passes lsn
  // (flags 1: no quota credit); others are skipped.
  Errno deallocDiskAddr(const fsDiskAddr& addr, int64_t lsn, int flags);

  // ---- Snapshot copy-on-write of file data (SnapshotData.cpp).
  // On a snapshot file: block blockNum's address in the next newer version
  // that has one of its own (DITTO pointers followed version by version).
  // *snapIdBound (may be null), in: a non-zero id stops the search before a
  // version at or above it; out: the id of the version that gave the
  // answer. A newer version that is not the same file: 319, *flags 1, a
  // broken address, the error recorded.
  Errno getSnapDataBlockDiskAddr(indBlockDesc* ibd, int64_t blockNum, unsigned* flags, fsDiskAddr* addr,
                                 int* snapIdBound);
  // On a snapshot file: block blockNum of the newer version (its address
  // newerAddr) copied into a new block of this file, written behind.
  Errno copyDataToSnapshot(OpenFile* newer, int64_t blockNum, const RepDiskAddr& newerAddr);
  // On a snapshot file: the newer version's block srcRepDA made this
  // file's block blockNum, the newer one's pointer NULL, in one logged step
  // (*out: its last LSN).
  Errno moveDataToSnapshot(OpenFile* newer, int64_t blockNum, const RepDiskAddr& srcRepDA, int64_t* out);
  // On the live file: block blockNum written with the snapshot file's
  // data of it; nothing when the snapshot's block is NULL.
  Errno copyDataFromSnapshot(OpenFile* snapFile, int64_t blockNum);
  // On a snapshot file: the bytes its own data blocks and indirect blocks
  // take added to the two totals (nothing on an error).
  Errno CountSnapshotFileBytes(long long* dataBytes, long long* metaBytes);

  // ---- The inode's block in the previous snapshot (SnapshotInodeCopy.cpp).
  // Before this version's inode changes: its inode block copied into the
  // next older snapshot unless that holds it (a version there of a
  // snapshot being deleted pushed into the one before first). 0 is
  // remembered in inodeCopiedSnapId.
  Errno copyInodeToPrevSnapshot();
  // A file of the live file system whose inode went into no snapshot since
  // the newest was taken.
  bool inodeCopyDue();
  // On the metanode before it applies another node's change of the inode:
  // 0 when the previous snapshot (or, past one being deleted, the one
  // before) holds the inode's block, else the manager's answer (238: not
  // copied).
  Errno verifyInodeWasCopied();

  // ---- Updating data-block addresses (DataBlockUpdate.cpp). On the
  // metanode (or as one) each change is logged ahead: the pointer's record
  // and the size record in one compound group; any other node changes its
  // cache and queues the change for the metanode. Nothing is freed here
  // but what a move inside one file leaves unused.
  // updateDataBlockDiskAddr options; AIB_VALID and AIB_CREATE are always
  // added for the leaf's access.
  static constexpr int UDA_AS_MNODE = AIB_AS_MNODE;  // logged, nothing queued
  static constexpr int UDA_NOWAIT = AIB_NOWAIT;      // 308 where a buffer must be made
  // Block blockNum's pointer := newDiskAddr; oldDiskAddrP (or null): the
  // address the caller replaces. With ibdP (the locked leaf the caller
  // holds) the cache alone changes. 0 or the first failing step's error.
  Errno updateDataBlockDiskAddr(int64_t blockNum, const fsDiskAddr* oldDiskAddrP,
                                const fsDiskAddr& newDiskAddr, int options, indBlockDesc* ibdP);
  // The updates from *nextIndex to lastIndex that lie in the first one's
  // leaf, as far as one record holds them, applied and logged as one
  // batch; *nextIndex then names the first not applied.
  Errno updateDataBlockDiskAddrBatch(IndirectUpdate* const* updates, int* nextIndex, int lastIndex);
  // Two pointers (of two files or one) changed under one log group;
  // *lsnP the group's last LSN. A move inside one file frees an old
  // address that neither pointer keeps.
  static Errno doubleUpdateDiskAddr(OpenFile* of1P, int64_t blockNum1, fsDiskAddr oldAddr1,
                                    fsDiskAddr newAddr1, OpenFile* of2P, int64_t blockNum2,
                                    fsDiskAddr oldAddr2, fsDiskAddr newAddr2, int64_t* lsnP);
  // The change queued for the metanode: 0, 12 without memory, or the error
  // of shipping a full queue first.
  Errno pushIndirectUpdate(int64_t blockNum, const fsDiskAddr& newDiskAddr, int options);
  // On a node that is not the metanode: the queued addresses of the blocks
  // of bytes start to end (and more, by flags Ship*) sent to the metanode
  // in batches, after the log holds their allocations; a metanode that
  // refuses makes this node try to take the role and send again. Entries
  // the metanode has made durable go. 0, 12, 666, or the error of a batch.
  Errno mnUpdateSomeDataBlockDiskAddrs(int64_t start, int64_t end, uint32_t flags);
  // On the metanode: another node's n addresses (sorted by block, message
  // order for equal blocks) applied as this node's own changes, the size
  // raised to the sender's; batchOK: every one a full, valid block. 22 for
  // a record that is no block of the file (nothing applied then).
  Errno mhUpdateDataBlockDiskAddrs(int64_t senderSize, int senderLastSubblocks, uint32_t flags,
                                   IndirectUpdate* const* sorted, int n, bool batchOK);
  // On the metanode: the size raised to size when that is larger, the tree
  // reaching its last block first.
  Errno raiseSizeAsMetanode(int64_t size);

  // What a node that is not the metanode asks of the metanode about the
  // tree, which the metanode service installs: a leaf's stored pointers
  // first to last into ptrs (0, 34 outside the file, 238 no such leaf; a
  // null entry, like a node that is no longer the metanode, 235), and this
  // node's changes not yet sent applied to a fetched leaf (null: none are
  // kept, the answer stands).
  struct SubIndirectBlock {
    int64_t leafIndex;
    int32_t first;
    int32_t last;
  };
  struct MetanodeTreeCalls {
    Errno (*getSubIndirectBlock)(OpenFile* f, NodeAddr metanode, const SubIndirectBlock& req,
                                 char* ptrs);
    Errno (*applyLocalUnsentUpdates)(OpenFile* f, indBlockDesc* leaf, Errno answer);
  };
  static MetanodeTreeCalls metanodeTreeCalls;

  // ---- The tree geometry (IndirectBlockFormat.h).
  IndGeometry geometry() const {
    return {inode.indirectionLevel(), dataPtrsPerInode, indPtrsPerInode,
            dataBlocksPerIndirectBlock, indPtrsPerIndirectBlock};
  }
  int indFanout(int lev) const { return geometry().indFanout(lev); }
  int needIndirectionLevelIncrease(int64_t blockNum) const {
    return geometry().needIndirectionLevelIncrease(blockNum) ? 1 : 0;
  }

  // ---- Directory lookups for the inode prefetch (DirLookupCount.cpp);
  // the directory's mutex held, released while a prefetch starts.
  void ipsFetchDone(const LookupDetails* d);
  // The directory's prefetch has ended.
  void ipsEndPrefetch();
  // "  inodePrefetchIndex %d lastReaddir now-%f [ (b %d n %d t now-%f)... ]".
  void dumpFetchStats() const;

  // ---- Access checks and ACL parameters (FileAccess.cpp).
  // The caller's right to the file: the low 6 bits of mode asked (4 read,
  // 2 write, 1 execute, 8 control, 16 and 32 insert and delete, which write
  // implies on a directory), nfs4Mask the same in NFSv4 access-mask bits
  // for an NFSv4 ACL. 0 granted, 13 denied, 214 a damaged ACL, or the
  // error of reading it.
  Errno iaccess(unsigned int mode, unsigned int nfs4Mask, ext_cred_t* cred);
  // On a directory, for a new file of mode *mode created in it: the mode
  // it keeps and the ACL indexes it takes from the directory's default
  // ACL (0 none). 0, 214, or the error of reading the ACL.
  Errno getAclParms(unsigned int* mode, unsigned int umask, unsigned int* accessAcl, unsigned int* defaultAcl);
  // 1 when the file carries the attribute "DIRECTIO" with bit 0 of its
  // first value byte set, else 0.
  int checkDioAttr();
  // The value of the named extended attribute (at most room bytes): its
  // length, or -1 when there is none.
  int getAttrs(const char* name, uint8_t* value, int room);

  // ---- The id realm of the file's ACLs (FileAclRealm.cpp).
  Errno getObjectRealm(ext_id_t* realm);
  // The file's ACLs given the realm (null: all zero); a file without an
  // ACL gets one that only carries it. 0, 12, or the ACL file's error.
  Errno putObjectRealm(ext_id_t* realm);
  // The ACL of *aclIndex rewritten for realm, *aclIndex the new record's.
  Errno convertAcl(unsigned int* aclIndex, ext_id_t* realm, unsigned int isDefault);

  // ---- The attribute setters, shared with the kernel side.
  void setCtime(const HiResTime& t);
  void setAtime(const HiResTime& t);
  void setMtime(const HiResTime& t);
  void newCtime();
  void set_mtimeUpdate();
  // mask 4: keep the uid, 32: keep the gid.
  void setOwn(int mask, unsigned uid, unsigned gid);
  // flags: 1 atime, 2 mtime, 4 ctime; 8 only a later time; 16 no
  // bookkeeping. A null time is now.
  enum : int { SetAtime = 1, SetMtime = 2, SetCtime = 4 };
  // A directory's entries changed.
  static constexpr int DirChangeTimes = SetMtime | SetCtime;
  void setTimes(int flags, const HiResTime* t);
  // 1 when the size was raised.
  int setFileSizeIfBigger(long long size, long long lastBlock, unsigned markDirty);
  void updateFileModifiedSnapId();
  // One more change not in the stored inode; counted atomically, so that a
  // write racing with it leaves the inode dirty.
  void setInodeDirtyAndVerify(unsigned) { inodeDirtyCount.fetch_add(1); }
  // Bytes of block blockNum before the end of the file (the given size
  // when useGiven is 1).
  int calcEOFOffset(int64_t blockNum, long long size, unsigned useGiven) const;
  int getDataBytesPerFileBlock() const { return dataBytesPerFileBlock; }

  // The owner's snapshot id (0: the live file system) and file system.
  int snapId() const;
  StripeGroup* stripeGroup() const;
  bool isSnapshotFile() const { return snapId() != 0; }

  // ---- The object, in its fields' order.
  OpenFile* ofP;
  CachedInodeHeader inode;
  uint32_t mtimeUpdate;
  std::atomic<uint32_t> inodeDirtyCount;
  uint64_t inodeUpdateVersion;
  int64_t synchedFileSize;
  int32_t synchedFileModifiedSnapId;
  uint64_t synchedFileModifiedSnapIdLsn;
  LLCachedRecAddr* inodeDAm;
  int64_t lastLoggedUpdateLsn;
  // Read by a close and a revoke without the flush flag a write holds.
  std::atomic<uint32_t> atimeDirty;
  uint32_t assignedInodeFlags;
  uint32_t committedInodeFlags;
  // Read without the atomic-variable mutex by the block-address lookup.
  std::atomic<int64_t> lastDataBlock;
  uint32_t fragmentChanged;
  int16_t fragmentSubblocks;
  int16_t log2DataBytesPerFileBlock;
  int32_t dataBytesPerFileBlock;
  int32_t subblocksPerFileBlock;
  int32_t dataPtrsPerInode;
  int32_t indPtrsPerInode;
  int32_t dataBlocksPerIndirectBlock;
  int32_t indPtrsPerIndirectBlock;
  uint32_t indBlockHashKey1;
  IndBlockLink indBlockList;  // the anchor: empty when it points to itself
  int32_t indListChangeCount;
  // The leaf descriptor this file found last, attached to it, under the
  // OpenFile's mutex: found again without the descriptor table.
  indBlockDesc* lastLeafP = nullptr;
  indBlockDesc* pseudoIbdP;
  uint32_t indAccessFlag;
  void* dirLayoutP;
  InodeFetchStats fetchStats;
  std::atomic<int32_t> dirtyIndBufs;
  std::atomic<int32_t> dirtyDataBufs;
  std::atomic<int32_t> staleDataBufs;
  uint32_t loggedUpdatesPresent;
  int32_t restrictedAllocationDisk;
  FileAllocator* dataAllocP;
  uint32_t allocAsMetadata;
  uint64_t flushVersion;
  std::atomic<uint32_t> mtimeDirty;
  IndirectUpdateBatch* indirectUpdateChainP;
  IndirectUpdateBatch* indirectUpdateChainTailP;
  RankedMutex<RankIndUpdateChain> indirectUpdateChainMutex{MutexNameIndUpdateChain};
  int32_t dirtyIndirectUpdates;
  uint32_t indirectUpdateMergeWasInProgress;
  int32_t nDirtyIndirectUpdates;
  uint32_t mnodeChangeCount;
  int32_t inodeCopiedSnapId;
  uint32_t inodeCopiedSnapIdValid;
  // The inode's update logger, made with the object (the kernel side never
  // uses it).
  UpdateLogger* inodeLoggerP = nullptr;

 private:
  void resetCounts();
  void returnPtrChunks();
  // The flags of mask forced by the metanode; 11: this node became the
  // metanode and forces them itself.
  Errno forceFlagsAtMetanode(uint32_t mask, unsigned second);
  // forceInodeFlags' write on the metanode, the flags of mask (already
  // assigned) made committed.
  Errno forceFlagsAsMetanode(uint32_t mask, unsigned second, unsigned mayWriteInode);
  // The flag bits set in the stored record's flag byte, its checksum
  // renewed; 214 when the record holds another generation.
  Errno rewriteFlagByte(Buffer* buf, uint8_t bits);
  // flushIndirects' work, the role held.
  Errno flushIndirectsHeld(OpenFile* of, int flags);
  bool panicked() const;
  // The read's steps after the header is in (InodeRead.cpp).
  Errno finishInode(const void* source, bool* mutexHeld);
  Errno fillPseudoIndirect(const char* image);
  void freeDirLayout();
  // The inode's record in ifile cached in the OpenFile's entry (cookie as
  // setCachedRecAddr takes it).
  Errno setInodeRecAddr(LLOpenFile* ifile, uint32_t cookie);
  LLCachedRecAddr* inodeRecFor(LLOpenFile* ifile);
};

// The inode I/O buffer (4096 bytes, type inode) and its mutex.
extern RankedMutex<RankInodeIOBuf>* InodeIOBufMutex;
extern Buffer* InodeIOBufP;

// The inode flags in mask order.
enum : uint32_t {
  InodeMaskExposed = 0x01,
  InodeMaskIllReplicated = 0x02,
  InodeMaskUnbalanced = 0x04,
  InodeMaskDataUpdateMiss = 0x08,
  InodeMaskMetaUpdateMiss = 0x10,
  InodeMaskAll = 0x1F,
};
