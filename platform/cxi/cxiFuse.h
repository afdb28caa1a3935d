#pragma once
// The operating system's side of each mount: one FUSE low-level session per
// mounted file system, whose requests call the slots of orvo_ops. The
// device's mount call makes it; device call 123, or the kernel's own
// unmount (then libfuse's destroy), ends it.

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "classes/basic/Errno.h"
#include "classes/basic/ExtCred.h"
#include "platform/cxi/cxiDevProto.h"
#include "platform/cxi/cxiNode.h"
#include "platform/cxi/cxiStatfs.h"
#include "platform/cxi/cxiVattr.h"

// CXI_OP_MOUNT's case: 0, or -1 with the errno word set.
int cxiMountCall(const DevArgBlock& b);
// Device call 123's case {mount point address, force}: 0, or -1 with the
// errno word set. A refusal (unforced, a kernel mount in use; or the first
// stage's) leaves the mount serving.
int cxiUnmountCall(uint64_t mountPointAddr, uint64_t force);

// The module's calls of the layer. cxiUnmount: the operating system's
// unmount of the mount the module keeps as osVfs, as device call 123 makes
// it (how is the kernel's detail and means nothing here; force 1 forces).
// cxiSetMountInfo: the mount's root node, as the daemon set the mount up;
// *dropRoot tells the module to let go of the reference it found it with.
Errno cxiUnmount(void* osVfs, int how, int force);
Errno cxiSetMountInfo(void* osVfs, uint64_t value, int passOn, void* rootOSNode, struct orvoNode_t* rootNode,
                      struct orvoNode_t* currentRoot, bool* dropRoot);

// The layer's inode table of a mount (osVfs), one entry per node id with
// its node: what the module's node cache asks of it. cxiNewOSNode finds
// the entry of the record's file (slot 14 tells) or makes one, filled
// through slot 12 with vfs (the module's record of osVfs), and gives a
// counted reference; the put gives it back. An entry goes once neither
// the kernel (its lookups) nor the module (references) holds it, through
// slot 36.
Errno cxiNewOSNode(void* osVfs, struct orvoVfsData_t* vfs, cxiNode_t** nodeOut, void** osNodeOut, uint32_t extInodeNum,
                   size_t nodeSize, cxiIGetArg_t* record);
int cxiRefOSNode(void* unused, cxiNode_t* node, void* osNode, int count, unsigned int refFlags);
void cxiPutOSNode(void* osNode);
void cxiSetOSNode(void* osVfs, cxiNode_t* node, const cxiVattr_t* attr);
void cxiSetOSNodeType(cxiNode_t* node, uint32_t mode, uint32_t rdev);
int cxiInactiveOSNode(void* osVfs, cxiNode_t* node, void* osNode, int* mayStayCached, int* keepNode);
void cxiFreeOSNode(void* osVfs, cxiNode_t* node, void* osNode);
int cxiCanUncacheOSNode(void* osVfs, cxiNode_t* node, void** osNodeOut);
// What the kernel caches of a node made stale, by notifications a thread of
// the mount sends (a request thread may never send one: the kernel may wait
// for the request's own locks). Attributes (and with them the permission
// results) are told before the call returns, except on a request thread;
// the kernel's entries of names the layer answered go at once after. A
// node or name the kernel has forgotten meanwhile is no failure: 0 always.
int cxiInvalidatePerm(cxiNode_t* node);
int cxiInvalidateAttr(cxiNode_t* node);
// The kernel's entries of the names the layer answered with the node.
int cxiInvalidateDCacheEntry(cxiNode_t* node);
int cxiPruneDCacheEntry(cxiNode_t* node);
// The kernel's entries of the names the layer answered in the directory
// node: the kernel is never told a name is missing, and the names it was
// told may have gone.
int cxiInvalidateNegDCacheEntry(cxiNode_t* node);
// The kernel lets go of the inode: its names and attributes dropped.
void cxiDestroyOSNode(void* osNode);

// The errno a slot's result is answered with: codes of 200 and above are
// the system's own and are mapped (the original traced), others pass.
int cxiSlotErrno(unsigned slot, int rc);
// What FUSE's reply carries of the module's statistics.
struct statvfs cxiStatfsToStatvfs(const cxiStatfs_t& s);
// What FUSE's reply carries of the module's attributes: the external inode
// number, the device number split from major x 256 + minor.
struct stat cxiVattrToStat(const cxiVattr_t& va);
// One pass of the operating system's periodic flusher: slot 3 for each
// mount set up in the module, in turn, under one hold of the tables; its
// results are traced only. The caller is the flush thread
// (cxiIsKupdateThread), from whose passes the slot asks the daemon for
// periodic syncs.
void cxiFlushMounts();
// The flush thread: a pass every period seconds from the start, none for
// 0. The stop wakes it and joins it; a pass under way ends first.
Errno cxiStartFlusher(unsigned periodSeconds);
void cxiStopFlusher();
// A caller's credential with every one of its supplementary groups, as the
// module checks it: read(room, list) gives their total (beyond room too) or
// a negative errno, as fuse_req_getgroups does, and is asked again with
// room for the total. One of more than EXT_CRED_MAX_GROUPS lies in storage
// of its length, held as long as the object. rc() is 13 for groups that
// cannot be read or that a credential cannot count (more than 65535): a
// group left out could pass an ACL entry that refuses it.
class cxiCallerCred {
 public:
  using GroupsRead = std::function<int(int room, gid_t* list)>;
  cxiCallerCred(uint32_t uid, uint32_t gid, const GroupsRead& read);
  cxiCallerCred(const cxiCallerCred&) = delete;
  cxiCallerCred& operator=(const cxiCallerCred&) = delete;
  Errno rc() const { return rc_; }
  ext_cred_t* get() { return cred_; }

 private:
  ext_cred_t small_{};
  std::unique_ptr<unsigned char[]> large_;
  ext_cred_t* cred_ = &small_;
  Errno rc_ = E_OK;
};

// Mounts whose session is live (made and not yet ended).
int cxiFuseMountCount();
// Whether a mount point has a session of this layer.
bool cxiFuseMounted(const char* mountPoint);
// Whether a mount point's session still serves: the kernel has not ended
// its connection (its end may still be running).
bool cxiFuseServing(const char* mountPoint);
