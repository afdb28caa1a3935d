#pragma once
// The module's mount catalogue: one orvoVfsData_t per mount of a file
// system on this node, linked newest first into vlex_mount_list, and the
// records the daemon's mount calls exchange with the module (ops 30, 46,
// 64 and 66). The mount operation of the kernel file-system layer makes the
// records; the catalogue finds them, attaches the daemon's file systems to
// them and detaches them again.
//
// The records pass only between our own processes of one node (the
// daemon's dumps may read the mount records): native order and pointers,
// the field order of the original layout with its 32-bit words for plain
// values. Their x86_64 layout is pinned at the end of this header.
//
// Lock order: the mounts mutex (vlex_mounts_lock) before SegmentLock; a
// mount's file system and DiskUID change under SegmentLock as well, since
// the holds read them there.

#include <cstddef>
#include <cstdint>

#include "classes/basic/DiskUID.h"
#include "classes/basic/Errno.h"
#include "fs/FileIds.h"
#include "kernext/SegmentHold.h"
#include "platform/cxi/cxiKernel.h"
#include "platform/cxi/cxiMountRecords.h"

class KernelOperation;
class OpenFile;
class OpenInstance;
class StripeGroup;
struct ext_cred_t;
struct orvoNode_t;  // a node of the kernel file-system layer's node cache

constexpr int VFS_MOUNT_VERSIONS = 32;  // one per snapshot slot of a mount
// The file-system value that says no file system is attached.
constexpr uint64_t VFS_NO_FILE_SYSTEM = 0x00000000FFFFFFFFull;

// State flags of a mount.
enum : uint32_t {
  VFS_READ_ONLY = 0x01,
  VFS_CATALOGUED = 0x02,  // the daemon sets this mount up: kxCatalogGetMounts lists it
  VFS_SHARED = 0x04,      // shares the file system of a mount the daemon set up
  VFS_UNMOUNTED = 0x08,
  VFS_MOUNTED = 0x10,
  VFS_UNMOUNT_IN_PROGRESS = 0x20,
  VFS_MOUNT_IN_PROGRESS = 0x40,
};

struct orvoVfsData_t {
  orvoVfsData_t* next;     // newest first
  void* osVfs;             // the layer's mounted file system; null while there is none
  orvoNode_t* rootNode;    // set with the mount information
  uint32_t flags;          // VFS_* above
  uint32_t pad0;
  uint64_t fsValue;        // VFS_NO_FILE_SYSTEM: none attached
  DiskUID uid;             // the file system's identifier
  int32_t fsNumber;        // the file system's number in the node's caches
  int32_t mountId;         // the daemon's key of the mount
  StripeGroup* sgP;        // the daemon's file system in the shared segment, or null
  uint64_t clusterValue;   // the daemon's cluster value when the information was set
  uint32_t mountVersion[VFS_MOUNT_VERSIONS];
  int32_t pageDeclSize;    // pages an operation on the mount declares
  int32_t syncSeen;        // the sync pass has reached this mount; under the mounts mutex
  char* devName;           // as given at mount, pinned
  char* options;           // the mount-option string, pinned
  char* mountPoint;        // where the operating system mounted it, pinned

  // The flag word, which changes under the mounts mutex, as one read.
  uint32_t stateFlags() const { return __atomic_load_n(&flags, __ATOMIC_ACQUIRE); }
  // The tests of the flags.
  bool fullyMounted() const { return (stateFlags() & 0x78) == VFS_MOUNTED; }
  bool mounted() const { return (stateFlags() & 0x18) == VFS_MOUNTED; }
  bool findableById() const { return (stateFlags() & (VFS_UNMOUNTED | VFS_UNMOUNT_IN_PROGRESS)) == 0; }
  bool catalogued() const { return (stateFlags() & 0x6A) == VFS_CATALOGUED; }
  bool readOnly() const { return (stateFlags() & VFS_READ_ONLY) != 0; }
  // The daemon's file system, which changes under the mounts mutex and
  // SegmentLock, as one read.
  StripeGroup* fileSystem() const { return __atomic_load_n(&sgP, __ATOMIC_ACQUIRE); }
};

// The per-open record of an open the kernel serves (kernext/kxVinfo.h):
// the operating system keeps it with its open file, and it points to the
// daemon's OpenInstance of the open. The marks and the instance pointer of
// a listed record change under VinfoListLock.
struct VLEXVInfo {
  uint8_t inUse;        // the open is live
  uint8_t detached;     // taken off the list while open: freed when the open ends
  uint8_t nfs;          // embedded in an NFS open-state record, never listed
  uint8_t flushNeeded;  // mapped pages of this open may need flushing
  uint32_t mountVersion;  // getMountVersion's; all bits set until then
  int32_t snapSlot;       // -1 until then
  uint32_t pad0;
  OpenInstance* instanceP;  // VINFO_DETACHED_INSTANCE once detached
  cxiBlockingMutex_t mutex;  // serialises the reads and writes of the open
  VLEXVInfo* next;           // on the module's record list
  // The synchronous-write group.
  int64_t syncStart;
  int64_t syncEnd;
  int32_t syncMode;
  int32_t syncWriters;  // changed atomically
  int32_t syncWaiters;
  int32_t pad1;
  cxiWaitEvent_t syncEvent;
  cxiWaitEvent_t event;
};
// The instance pointer of a record the daemon's cleanup detached.
inline OpenInstance* const VINFO_DETACHED_INSTANCE = reinterpret_cast<OpenInstance*>(~uintptr_t(0));

namespace kext {

// ---- What the catalogue asks of the kernel file-system layer: the
// portability layer's mount calls and the node cache. The layer that
// mounts file systems installs it; without one no mount exists, and every
// entry does nothing (0).
struct KxVfsLayer {
  // cxiSetMountInfo: *dropRoot tells whether the module lets go of its
  // reference to the root OS node.
  Errno (*setMountInfo)(void* osVfs, uint64_t value, int passOn, void* rootOSNode,
                        orvoNode_t* rootNode, orvoNode_t* currentRoot, bool* dropRoot);
  Errno (*unmount)(void* osVfs, int how, int force);  // cxiUnmount
  // orvoNode_t::findOrCreateWithAttrs for the root directory.
  Errno (*findRoot)(KernelOperation* op, orvoVfsData_t* vfs, void** rootOSNode,
                    orvoNode_t** rootNode);
  void (*putOSNode)(void* osNode);                           // cxiPutOSNode
  void (*invalidateAllOSNode)(int fsNumber, int flags);
  Errno (*invalidateOSNodeByUID)(StripeGroup* sg, const FileUID& uid, int flags);
  Errno (*updateOSNode)(OpenFile* file, int flags);
  Errno (*invalidateVolatileOSNodes)(int fsNumber, int flags);
  Errno (*cleanupStaleNFS)();
  VLEXVInfo* (*checkOpen)(void* osNode);                     // cxiCheckOpen
  // The calling thread serves the kernel's NFS server, or SMB or the lock
  // daemon.
  bool (*isNFSThread)();
  bool (*isSambaOrLockdThread)();
};
void kxSetVfsLayer(const KxVfsLayer* layer);
const KxVfsLayer* kxVfsLayer();

// The remapping settings of a file system: its owning cluster's index (0
// the local cluster) and uid-domain name (null: none), the local cluster's
// uid-domain name, the mount option "rootSquash", and the panic state.
struct KxSGRemap {
  int clusterIndex;
  bool rootSquash;
  uint32_t squashUid;
  uint32_t squashGid;
  bool panicked;
  const char* domainName;
  const char* localDomainName;
};

// The figures of a file system that its statistics come from.
struct KxSGStatfs {
  bool hasAllocMap;     // the allocation-map object exists
  bool hasInodeAlloc;   // the inode-allocation data exists
  uint64_t totalBlocks;      // full blocks
  uint64_t freeSubblocks[2]; // the allocation map's two free-data totals
  uint32_t subblocksPerBlock;
  uint32_t blockSize;
  uint32_t subblockSize;
  uint32_t inodeLimit;
  uint32_t inodesAllocated;
  int64_t localFreeInodes;   // the local free-inode activity of the inode allocation
  int64_t mapFreeInodes;     // the allocation map's free-inode total
  const char* fullName;      // StripeGroup::getFullName; valid while the file system is held
};

// ACL semantics of a file system.
enum KxAclSemantics : int32_t {
  KxAclTraditional = 0,
  KxAclPosix = 1,
  KxAclNfs4 = 2,
  KxAclAll = 0x7FFFFFFF,
};

// What the ACL checks read of a file system (KxSGView::aclOf).
struct KxSGAcl {
  int32_t semantics;      // KxAclSemantics
  uint32_t otherOrder;    // its ACLs are stored in the other byte order
  int32_t aclBlockBytes;  // data bytes per block of the ACL file; 0 none
};

// ---- What the module reads of a daemon's file system. The owner of the
// file-system records installs it; without one the module reads nothing of
// them (no use can be taken: 116).
struct KxSGView {
  SGVfsUse* (*vfsUseOf)(StripeGroup* sg);
  int (*mountIdOf)(StripeGroup* sg);
  bool (*nameIs)(StripeGroup* sg, const char* name);
  uint64_t (*clusterValueOf)(StripeGroup* sg);   // its ClusterConfiguration's value
  int (*mountSnapIdOf)(StripeGroup* sg, int snapId);  // StripeGroup::getMountSnapId
  int (*shareModeOf)(StripeGroup* sg);           // nonzero: rename and remove ask 120
  // What remapping needs of the file system and its owning cluster; null
  // reads as a file system of the local cluster.
  void (*remapOf)(StripeGroup* sg, KxSGRemap* out);
  // The owning cluster's uid-domain caches, each looked up under the
  // domain's shared lock: 0 found and fresh, 2 absent, 116 older than the
  // configured age. findCachedID's kind is 2 for a user, 3 for a group.
  Errno (*findCachedCred)(StripeGroup* sg, uint32_t uid, ext_cred_t* out);
  Errno (*findCachedID)(StripeGroup* sg, uint32_t id, uint32_t kind, uint32_t* mapped);
  // The statistics' figures; the read also asks the daemon to refresh the
  // free-space figures at its next periodic pass.
  void (*statfsOf)(StripeGroup* sg, KxSGStatfs* out);
  // The DMAPI access rights held on the file system's files, read in one
  // atomic read; 0 when DMAPI is not enabled for it.
  int (*dmapiRightsHeld)(StripeGroup* sg);
  // What the access checks need of the file system's ACLs; null reads as
  // traditional semantics without an ACL file.
  void (*aclOf)(StripeGroup* sg, KxSGAcl* out);
  // The bytes the view reads at a file system's address and after it; a
  // caller's address must hold them (kxSGOfCaller).
  size_t bytesAtAddress;
};
void kxSetSGView(const KxSGView* view);
const KxSGView* kxSGView();
// The view of the running module: the record each of the daemon's
// StripeGroups carries (kernext/SGModuleView.h).
void kxUseDaemonSGView();

extern orvoVfsData_t* vlex_mount_list;
extern cxiBlockingMutex_t vorle_mounts_lock;
void vlex_mounts_lock();
void vlex_mounts_unlock();

// diag gets 14 when the result is not 0, for the caller's trace.
Errno getVfsByMountid(unsigned int mountId, orvoVfsData_t** vfsOut, int* diag);
Errno getVfsBySgUid(DiskUID uid, orvoVfsData_t** vfsOut, int* diag);
// On success the operation op holds the mount and its file system; the
// caller ends it.
Errno getVfsBySgName(const char* name, orvoVfsData_t** vfsOut, KernelOperation* op);
Errno setMountInfo(orvoVfsData_t* vfs, uint64_t value, DiskUID uid, int fsNumber, StripeGroup* sg,
                   int passOn, const BlockSizeInfo* bsi, int flags);
void getMountVersion(orvoVfsData_t* vfs, const FileUID& file, VLEXVInfo* vinfo);
// Whether the open of the record was made in the mount as it is now (a
// remount or a snapshot's change makes it stale).
bool vinfoCurrent(orvoVfsData_t* vfs, const VLEXVInfo* vinfo);
void incrAllMountVersions(orvoVfsData_t* vfs);
// The number in the caches of the file system a mount holds; 0 when no
// mount holds it.
int kxFsNumberOf(StripeGroup* sg);
// Every mount detached from the daemon's file systems (deregistration, and
// the daemon's death: its segment goes at its next start).
void markAllDaemonUnmounted();

// Device calls 30, 46, 64 and 66; the addresses are the caller's.
Errno kxSetMountInfoByID(int mountId, const uint64_t* valueAddr, const DiskUID* uidAddr,
                         const KxMountInfoIn* recAddr, const BlockSizeInfo* bsiAddr);
Errno kxClearMountInfo(const DiskUID* uidAddr);
Errno kxCatalogGetMounts(KxMountList* outAddr);
Errno kxUnmount(int mountId, int how, int force);

// The name routines of the remove and rename operations.
Errno RemoveFile(KernelOperation* op, orvoVfsData_t* vfs, void* fileOSNode, const FileUID& file,
                 const FileUID& dir, const char* name, ext_cred_t* cred);
Errno RenameFile(KernelOperation* op, const FileUID& src, const FileUID& oldDir, const char* oldName,
                 const FileUID* target, const FileUID& newDir, const char* newName, ext_cred_t* cred);

// The mount operation's part that the catalogue owns: a new record (mount
// in progress, catalogued with a new file-system number, no file system;
// or, sharing the mount shares, shared with its file system and identity)
// added at the head of the list (17 for a mount id in use, 16 for a
// mount point a live mount holds); its removal by the unmount operation.
Errno kxAddMount(int mountId, const char* devName, const char* mountPoint, const char* options,
                 bool readOnly, void* osVfs, int pageDeclSize, const orvoVfsData_t* shares,
                 orvoVfsData_t** out);
// Off the list; the record stays until kxFreeMount, which only a layer
// that knows nobody follows it any more calls.
void kxRemoveMount(orvoVfsData_t* vfs);
void kxFreeMount(orvoVfsData_t* vfs);
// Sets and clears state flags of a mount under the mounts mutex.
void kxChangeMountFlags(orvoVfsData_t* vfs, uint32_t set, uint32_t clear);

// Joins the module's set-up; kxLinkFacilities calls it.
void kxMountCatalogLink();

}  // namespace kext

// ---- x86_64 layout.
static_assert(offsetof(orvoVfsData_t, osVfs) == 8);
static_assert(offsetof(orvoVfsData_t, rootNode) == 16);
static_assert(offsetof(orvoVfsData_t, flags) == 24);
static_assert(offsetof(orvoVfsData_t, fsValue) == 32);
static_assert(offsetof(orvoVfsData_t, uid) == 40);
static_assert(offsetof(orvoVfsData_t, fsNumber) == 48);
static_assert(offsetof(orvoVfsData_t, mountId) == 52);
static_assert(offsetof(orvoVfsData_t, sgP) == 56);
static_assert(offsetof(orvoVfsData_t, clusterValue) == 64);
static_assert(offsetof(orvoVfsData_t, mountVersion) == 72);
static_assert(offsetof(orvoVfsData_t, pageDeclSize) == 200);
static_assert(offsetof(orvoVfsData_t, devName) == 208);
static_assert(offsetof(orvoVfsData_t, mountPoint) == 224);
static_assert(sizeof(orvoVfsData_t) == 232);
static_assert(sizeof(DiskUID) == KX_DISK_UID_BYTES);
static_assert(offsetof(VLEXVInfo, mountVersion) == 4 && offsetof(VLEXVInfo, snapSlot) == 8);
static_assert(offsetof(VLEXVInfo, instanceP) == 16 && offsetof(VLEXVInfo, mutex) == 24);
static_assert(offsetof(VLEXVInfo, syncStart) == 96 && sizeof(VLEXVInfo) == 160);
