#pragma once
// The module's node of a file (orvoNode_t), one per operating-system inode
// and stored with it: the layer's words first (cxiNode_t), then the file's
// identity, its hash link, mutex, mmap lock bits and wait event. A
// module-global hash table keyed by file system and inode number finds the
// node of a FileUID without the operating system. Nodes are made only
// through the layer's inode table (findOrCreateLinux), filled and hashed
// by the layer's fill of a new inode (slot 12), and leave through the
// releases (slots 36 and 13) or, for a mount that failed, unCache.
//
// Lock order: a bucket's hash lock entry, then the node's mutex, then the
// NFS lock; MmapLockWord only with the node's own state.

#include <cstddef>
#include <cstdint>

#include "classes/basic/Errno.h"
#include "fs/FileIds.h"
#include "platform/cxi/cxiKernel.h"
#include "platform/cxi/cxiNode.h"

class KernelOperation;
class OpenFile;
class StripeGroup;
struct orvoVfsData_t;

// Where a lookup found the file (its parent and the parent's block).
struct LookupDetails {
  FileUID parent;
  int64_t block;
  int16_t prefetchIndex;
  int16_t pad0;
  int32_t pad1;
};

// What invalidateOSNode makes stale.
constexpr int INVAL_PERM = 0x1;            // validity bit 0 and the layer's permission results
constexpr int INVAL_ATTR = 0x2;            // validity bit 1
constexpr int INVAL_DCACHE = 0x10000;      // the node's name-cache entries
constexpr int INVAL_NEG_DCACHE = 0x20000;  // negative name-cache entries under it
constexpr int INVAL_PRUNE = 0x40000;       // prune its name-cache entries
constexpr int INVAL_DESTROY = 0x80000;     // the OS inode now
constexpr int INVAL_DESTROY_IF_OK = 0x100000;  // the OS inode when the name-cache steps succeeded
constexpr int INVAL_REF_FLAG = 0x4000000;  // the lookup's reference flag 1 (by file id only)
// The volatile walk's selection.
constexpr int VOLATILE_ROOTS = 0x1000000;  // also each snapshot's root directory
constexpr int VOLATILE_ALL = 0x2000000;    // every directory

// A link of a circular list; a head or a member in no list points to itself.
struct NodeLink {
  NodeLink* next;
  NodeLink* prev;
};

// Bits of the node's atomic bit word (numbers for cxiSetBit and its kind).
constexpr int NODE_BIT_DESTROYED = 2;   // an invalidation destroyed the OS inode
constexpr int NODE_BIT_WALKED = 4;      // visited by the current walk of the table
constexpr int NODE_BIT_TO_RELEASE = 8;  // to be handed to the release thread

struct orvoNode_t {
  cxiNode_t layer;  // the layer's words
  int32_t openCount;
  uint32_t bits;    // NODE_BIT_*, changed only atomically
  NodeLink hashLink;
  NodeLink releaseLink;
  cxiBlockingMutex_t mutex;
  int32_t fsNumber;  // the mount's local file-system number
  FileUID fid;       // its generation in the inode's big-endian order; -1 none yet
  int32_t dirHashLevel;
  LookupDetails lookup;
  uint8_t mmapBits;  // under MmapLockWord
  uint8_t pad[7];
  cxiWaitEvent_t event;  // waiters for the mmap lock bits

  // The file's identity as one read: a later lookup may refresh the
  // generation while others read it.
  FileUID fileId() const {
    FileUID f;
    f.snapId = __atomic_load_n(&fid.snapId, __ATOMIC_ACQUIRE);
    f.inodeNum = __atomic_load_n(&fid.inodeNum, __ATOMIC_ACQUIRE);
    f.gen = __atomic_load_n(&fid.gen, __ATOMIC_ACQUIRE);
    return f;
  }

  // 0 and a counted reference on the OS inode (given back with the
  // layer's put); 2 without a node or a reference; 16 when the layer
  // refuses it (the inode is going).
  static Errno findButDontCreate(StripeGroup* sg, const FileUID& fid, void** osNodeOut,
                                 orvoNode_t** nodeOut, unsigned int refFlags);
  // The file's node and OS inode, made by the layer when it has none: 0
  // with a counted reference on the OS inode (given back with the layer's
  // put), or the layer's failure with both outputs null. of may be null
  // only for the snapshot link directory; attrs never.
  static Errno findOrCreateLinux(KernelOperation* op, orvoVfsData_t* vfs, const FileUID& fid, OpenFile* of,
                                 cxiVattr_t* attrs, void** osNodeOut, orvoNode_t** nodeOut);
  // As findOrCreateLinux, with the attributes read first under the file's
  // lock (lockGetattr); attrsOut, when given, gets them.
  static Errno findOrCreateWithAttrs(KernelOperation* op, orvoVfsData_t* vfs, const FileUID& fid,
                                     void** osNodeOut, orvoNode_t** nodeOut, LookupDetails* details,
                                     cxiVattr_t* attrsOut = nullptr);
  // Every node of the mount the layer lets go, removed (a mount that failed).
  static void unCache(KernelOperation* op, orvoVfsData_t* vfs);
  // Slot 12: fills a new node from the lookup record and hashes it.
  static Errno readOSNode(orvoVfsData_t* vfs, orvoNode_t* node, unsigned int inodeNum, void* record);
  // The operating system's release of the node (slots 36 and 13): always 0.
  Errno rele(KernelOperation* op, orvoVfsData_t* vfs, void* osNode, unsigned int updateOpenFile);
  // With bucket's lock held; gives it up.
  void remove(KernelOperation* op, orvoVfsData_t* vfs, void* osNode, int bucket, unsigned int mayStayCached,
              unsigned int updateOpenFile);
  // Waits while bits & waitMask and the cancel word is absent or 0; then
  // sets setMask and returns 0, or returns 1 (cancelled) setting nothing.
  int mmapLock(int waitMask, int setMask, const unsigned int* cancel);
  void mmapUnlock(int mask);

  // Call 75: the file's node, when it has one, takes the daemon's new
  // attributes: what the operating system caches of them is made stale.
  static Errno updateOSNode(OpenFile* of, int flags);
  // Makes what the operating system caches of the node stale, as the
  // INVAL_* flags say: 0, or 16 when the last name-cache step failed.
  static Errno invalidateOSNode(orvoNode_t* node, void* osNode, int flags);
  // 2 when the file has no node, else invalidateOSNode's result.
  static Errno invalidateOSNodeByUID(StripeGroup* sg, const FileUID& fid, int flags);
  // Every node of the file system (-1: of every mount): 16 when one gave 16.
  static Errno invalidateAllOSNode(int fsNumber, int flags);
  // The directories of the file system the VOLATILE_* walk flags select.
  static Errno invalidateVolatileOSNodes(int fsNumber, int flags);

  static void classInit();
  // The buckets of a table not yet published made empty.
  static void classHashInit(NodeLink* t, int size);
  static void classHashTerm();
};

namespace kext {

void emptyLookupDetails(LookupDetails* d);

// What the module asks of the layer about its inodes; installed by the
// layer that mounts file systems.
struct KxNodeLayer {
  // cxiRefOsNode: positive when given, -1 when the inode is going, else 0.
  int (*refOsNode)(void* unused, cxiNode_t* node, void* osNode, int count, unsigned int refFlags);
  void (*setOSNode)(void* osVfs, cxiNode_t* node, const cxiVattr_t* attr);
  void (*setOSNodeType)(cxiNode_t* node, uint32_t mode, uint32_t rdev);
  // cxiInactiveOSNode: 0 and what the layer does, or non-zero to refuse.
  int (*inactiveOSNode)(void* osVfs, cxiNode_t* node, void* osNode, int* mayStayCached, int* keepNode);
  void (*freeOSNode)(void* osVfs, cxiNode_t* node, void* osNode);
  void (*putOSNode)(void* osNode);
  // The operating system's cached state of the node: 0, or the code with
  // which a step could not be done.
  int (*invalidatePerm)(cxiNode_t* node);
  int (*invalidateDCacheEntry)(cxiNode_t* node);
  int (*invalidateNegDCacheEntry)(cxiNode_t* node);
  int (*pruneDCacheEntry)(cxiNode_t* node);
  void (*destroyOSNode)(void* osNode);
  // cxiNewOSNode: the OS inode of the external number whose node the find
  // actor (slot 14) matches with the record, made and filled through slot
  // 12 when there is none; 0 with a counted reference, else the failure.
  Errno (*newOSNode)(void* osVfs, orvoVfsData_t* vfs, cxiNode_t** nodeOut, void** osNodeOut, uint32_t extInodeNum,
                     size_t nodeSize, cxiIGetArg_t* record);
  // cxiCanUncacheOSNode: 1 with *osNodeOut when the node may go now.
  int (*canUncacheOSNode)(void* osVfs, cxiNode_t* node, void** osNodeOut);
  // The attributes the operating system caches of the node are stale
  // (validity bit 1 cleared): 0, or the code with which it could not be
  // told.
  int (*invalidateAttr)(cxiNode_t* node);
};
void kxSetNodeLayer(const KxNodeLayer* layer);
const KxNodeLayer* kxNodeLayer();  // null while none is installed
// The release thread's queue (slot 57), set while the thread runs: a node
// whose bit 8 is set goes there after any invalidation.
void kxSetReleaseQueue(void (*enqueue)(cxiNode_t* node));

// Slot 14: the node is the record's (inode number and snapshot id).
int orvoInodeFindActor(cxiNode_t* node, unsigned int inodeNum, void* record);
// Slot 15: the snapshot id, and 0 for a snapshot's root directory (inode 3)
// else the snapshot id again. Always 0.
int orvoGetSnapIdPair(cxiNode_t* node, unsigned int* snapId, unsigned int* dirSnapId);

// Call 87: the hash table of HashTabSize buckets, sized once; 1 for a
// caller not the superuser, 12 when not even 1023 buckets fit.
Errno kxInitializeNodeHashTab(int size);
int kxNodeHashTabSize();  // 0 while there is none

struct OrvoNodeStats {
  uint64_t lookups;
  uint64_t examined;
  uint64_t obtained;
  uint64_t keptCached;
  uint64_t releaseMissed;  // not in the table, or refused by the layer
  uint64_t invalidated;
  uint64_t destroyed;
};
OrvoNodeStats orvoNodeStats();

// Joins the module's set-up with the per-open records (KXF_NODECACHE).
void kxNodeCacheLink();

}  // namespace kext
