// The operation table's mount-wide entry points and the module-level
// queries (see orvoOps.h).

#include "kernext/orvoOps.h"

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "classes/basic/ErrnoConv.h"
#include "classes/basic/SegmentBase.h"
#include "classes/basic/Trace.h"
#include "kernext/KernelOperation.h"
#include "kernext/SegmentHold.h"
#include "kernext/kxAccess.h"
#include "kernext/kxOpenClose.h"
#include "kernext/kxRdWr.h"
#include "kernext/kxCreate.h"
#include "kernext/kxFsync.h"
#include "kernext/kxFtrunc.h"
#include "kernext/kxGetattr.h"
#include "kernext/kxGlobals.h"
#include "kernext/kxLookup.h"
#include "kernext/kxReaddir.h"
#include "kernext/kxInodeDelete.h"
#include "kernext/kxRemove.h"
#include "kernext/kxReadlink.h"
#include "kernext/kxRequests.h"
#include "kernext/kxSetattr.h"
#include "kernext/kxTraceCalls.h"
#include "kernext/vlexMount.h"
#include "kernext/vlexNode.h"
#include "tasking/ipc/KernelRequestParms.h"
#include "platform/cxi/cxiKernel.h"
#include "tasking/segment/Shared.h"

namespace kext {

namespace {

// Uncache: both attribute bits and the permissions of every node dropped,
// its name entries and negative entries invalidated and pruned, unused OS
// nodes destroyed.
constexpr int UncacheFlags = 0x170003;

// Both bits must be set. With either one missing, neither unmount stage below sends the daemon a
// request, and the mount is taken down locally.
bool daemonMounted(uint32_t flags) {
  return (flags & (VFS_CATALOGUED | VFS_MOUNTED)) == (VFS_CATALOGUED | VFS_MOUNTED);
}

// The daemon's answers that leave nothing mounted there.
bool unmountDone(Errno rc) {
  return rc == E_OK || rc == E_NOTMOUNTED || rc == E_DAEMON_DEATH || rc == E_PANIC;
}

constexpr uint32_t NameMax = 255;
constexpr size_t PackChars = CXI_STATFS_NAME - 1;

// Free subblocks are turned into whole blocks, rounding down. With 32 subblocks per block and
// counts of 100 and 60 the sum 160 gives 5 blocks. If totalBlocks is 4, that passes the whole, so
// the first count alone is used: 100 / 32 = 3. A zero subblocksPerBlock, as in a KxSGStatfs nobody
// filled, returns before it could divide.
uint64_t freeBlocksOf(const KxSGStatfs& f) {
  if (!f.hasAllocMap || f.subblocksPerBlock == 0) return 0;
  // Two totals that together pass the whole come from counts in flux: the
  // first alone is the safer figure.
  uint64_t n = (f.freeSubblocks[0] + f.freeSubblocks[1]) / f.subblocksPerBlock;
  if (n > f.totalBlocks) n = f.freeSubblocks[0] / f.subblocksPerBlock;
  // The first count alone may still exceed the whole, so the result is capped once more.
  return n < f.totalBlocks ? n : f.totalBlocks;
}

uint32_t freeInodesOf(const KxSGStatfs& f) {
  if (!f.hasAllocMap || !f.hasInodeAlloc) return 0;
  // The sum is signed and 64 bits wide, because counts in flux can make it negative. A limit of
  // 1000 with 1100 allocated and no free ones elsewhere gives -100 and is reported as 0 instead of
  // wrapping to a huge number. With 900 allocated, 5 local and 20 in the map the answer is 125.
  const int64_t n = int64_t(f.inodeLimit) - int64_t(f.inodesAllocated) + f.localFreeInodes + f.mapFreeInodes;
  if (n < 0) return 0;
  return n > int64_t(f.inodeLimit) ? f.inodeLimit : static_cast<uint32_t>(n);
}

// The part of the full name after its last "/", its last 31 characters
// when longer; always terminated.
void packOf(const char* fullName, char* pack) {
  // A null name is treated as an empty one, which leaves pack an empty string.
  const char* base = fullName ? fullName : "";
  if (const char* slash = strrchr(base, '/')) base = slash + 1;
  const size_t len = strlen(base);
  // The tail is kept, not the head: a base name of 40 characters with room for 31 starts at its
  // tenth character.
  if (len > PackChars) base += len - PackChars;
  cxiStrncpy(pack, base, CXI_STATFS_NAME);
  pack[CXI_STATFS_NAME - 1] = 0;
}

constexpr int64_t RootInodeNumber = 3;
constexpr int DefaultMaxBlockSize = 1 << 20;
constexpr int OpBytes = 32768;  // what one operation touches besides a block

std::atomic<int> MountIdCounter{1};

int nextMountId() {
  // Ids stay positive: -1 asks for a new one.
  int id = MountIdCounter.load();
  // A failed exchange reloads id with the current counter, so the loop tries again from there and
  // two concurrent mounts cannot both take the same step of the counter. The value before the step
  // is the new id, and after INT32_MAX the counter goes back to 1.
  while (!MountIdCounter.compare_exchange_weak(id, id == INT32_MAX ? 1 : id + 1)) {
  }
  return id;
}

// The pages one operation may touch: OpBytes and one largest block, each rounded up to whole
// pages. With 4096-byte pages and a 1 MiB block that is 8 + 256 = 264, with 65536-byte pages 1 +
// 16 = 17. Without a segment, or with no block size in it, DefaultMaxBlockSize stands in.
// orvoMount calls this after its hold of the segment, which the read of maxBlockSize relies on.
int pagesPerOp(int pageSize) {
  const Shared* s = SharedSegmentBase.load();
  const int64_t block = s && s->maxBlockSize > 0 ? s->maxBlockSize : DefaultMaxBlockSize;
  const int64_t page = pageSize > 0 ? pageSize : 4096;
  return static_cast<int>((OpBytes + page - 1) / page + (block + page - 1) / page);
}

}  // namespace

Errno orvoMount(void* kernelVfs, int pageSize, const char* fsName, const char* mountPoint,
                const char* options, orvoVfsData_t** vfsPP, orvoNode_t** rootNodePP, int64_t* rootInodeP,
                orvoVfsData_t* sharedVfs, int mountCmdSock, int mountId, int readOnly, int flag) {
  *vfsPP = nullptr;
  *rootNodePP = nullptr;
  *rootInodeP = -1;
  (void)flag;
  if (mountPoint == nullptr || mountPoint[0] == 0) return E_INVAL;
  KernelOperation op;
  // A mount that shares another's file system holds that file system
  // while it copies its identity.
  if (Errno rc = op.holdDaemonSeg(sharedVfs, 1)) return VorleToUlmoErrno(rc);
  // The id has to be settled before the record is made, since the daemon's callbacks look the
  // record up by it.
  if (mountId == -1) mountId = nextMountId();
  orvoVfsData_t* vfs = nullptr;
  if (Errno rc = kxAddMount(mountId, fsName, mountPoint, options, readOnly != 0, kernelVfs,
                            pagesPerOp(pageSize), sharedVfs, &vfs))
    return VorleToUlmoErrno(rc);
  // A shared mount's file system is mounted at the daemon already: nothing
  // to ask, and no root of its own.
  if (sharedVfs == nullptr) {
    // The daemon's mount handling calls back into the catalogue, which
    // finds the record by its mount id and sets the file system and the
    // root up.
    Errno rc = kQVSMount(MBMountType, fsName, options, mountCmdSock, mountId, readOnly, E_OK);
    if (rc != E_OK) {
      // The undo runs while the record is still whole, because orvoUncache needs its fsNumber.
      // Then the record leaves the list, the operation ends, and the memory is freed last, so no
      // walk of the mount list can reach a freed record.
      orvoUncache(vfs);
      orvoNode_t::unCache(&op, vfs);
      kxRemoveMount(vfs);
      vfs->rootNode = nullptr;
      op.end();
      kxFreeMount(vfs);
      TRACE(TRC_KERNEL, 2, TRC_MOUNT_REFUSED, static_cast<uint32_t>(mountId), static_cast<uint32_t>(rc));
      return VorleToUlmoErrno(rc);
    }
    *rootNodePP = vfs->rootNode;
    *rootInodeP = RootInodeNumber;
  }
  kxChangeMountFlags(vfs, VFS_MOUNTED, VFS_MOUNT_IN_PROGRESS);
  // Counts a mount that succeeded; orvoFinishUnmount makes the matching call with 0. A refused
  // mount returns before this line and must not be counted.
  cxiIncModuleCounter(1);
  *vfsPP = vfs;
  return E_OK;
}

namespace {

Errno fillStatfs(orvoVfsData_t* vfs, cxiStatfs_t* out) {
  if (!vfs->fullyMounted()) return E_STALE;
  KernelOperation op;
  if (Errno rc = op.holdDaemonSeg(vfs, 1)) return rc;
  // Starts as zeros, so without an installed view the caller gets a valid answer with zero sizes
  // and counts, and freeBlocksOf meets a zero divisor that it checks for.
  KxSGStatfs f{};
  const KxSGView* view = kxSGView();
  if (view && view->statfsOf) view->statfsOf(op.sgP, &f);
  *out = cxiStatfs_t{};
  out->totalBlocks = f.totalBlocks;
  // Both figures are the same: no blocks are set apart for privileged users.
  out->freeBlocks = out->availBlocks = freeBlocksOf(f);
  out->blockSize = f.blockSize;
  out->totalInodes = f.inodeLimit;
  out->freeInodes = freeInodesOf(f);
  // The identifier is made of the low 32 bits of fsValue and the module's own file system number.
  out->fsId[0] = static_cast<uint32_t>(vfs->fsValue);
  out->fsId[1] = static_cast<uint32_t>(vfs->fsNumber);
  out->fragSize = f.subblockSize;
  cxiStrncpy(out->name, vfs->mountPoint, CXI_STATFS_NAME);
  packOf(f.fullName, out->pack);
  out->nameMax = NameMax;
  return E_OK;
}

}  // namespace

// Every call counts at its statistics point, a refused one too.
Errno orvoStatfs(orvoVfsData_t* vfs, cxiStatfs_t* out) {
  const uint64_t start = VFSStatPoint_begin(VFS_STAT_STATFS);
  // fillStatfs has several early returns. Keeping them in a function of their own lets one begin
  // and one end enclose them all.
  const Errno rc = fillStatfs(vfs, out);
  VFSStatPoint_end(VFS_STAT_STATFS, start);
  return rc;
}

// Take mounts A, B and C, all unmarked. The first pass marks each and sends nothing. In the
// second, A finds its mark, clears all three, marks itself again and sends the one request for
// every file system; B and C find their marks cleared, set them and return E_OK. Each later pass
// repeats the second.
Errno orvoSyncfs(orvoVfsData_t* vfs) {
  if (!vfs->fullyMounted()) return E_STALE;
  KernelOperation op;
  if (Errno rc = op.holdDaemonSeg(vfs, 1)) return rc;
  // The mark is tested and the list cleared under one hold of the list lock, so two callers cannot
  // both see the old mark and start the same pass twice. The lock is given up before the request
  // is sent.
  vlex_mounts_lock();
  const int seen = vfs->syncSeen;
  if (seen == 1)
    for (orvoVfsData_t* v = vlex_mount_list; v; v = v->next) v->syncSeen = 0;
  vfs->syncSeen = 1;
  vlex_mounts_unlock();
  if (seen != 1) return E_OK;
  return kQVSSyncFS(&op, cxiIsKupdateThread() ? 0 : 1, MBSyncAllFileSystems);
}

void orvoUncache(orvoVfsData_t* vfs) { (void)orvoNode_t::invalidateAllOSNode(vfs->fsNumber, UncacheFlags); }

Errno orvoUnmount(orvoVfsData_t* vfs, int force) {
  // Taken before any flag changes, so the state found on entry decides whether the daemon is
  // asked.
  const uint32_t was = vfs->stateFlags();
  kxChangeMountFlags(vfs, VFS_UNMOUNT_IN_PROGRESS, VFS_MOUNT_IN_PROGRESS);
  KernelOperation op;
  Errno rc = E_OK;
  if (daemonMounted(was)) {
    // A hold that fails means the daemon is gone: nothing is left to ask.
    if (op.holdDaemonSeg(vfs, 1) == E_OK) {
      const KxSGView* view = kxSGView();
      // Rights an application holds keep the file system unless forced.
      if (force == 0 && view && view->dmapiRightsHeld && view->dmapiRightsHeld(op.sgP) > 0) {
        // No request has been sent yet, so the refusal leaves VFS_MOUNTED set and the mount
        // usable.
        rc = E_BUSY;
      } else {
        rc = kQVSUnmount(&op, vfs->mountId, force);
        if (unmountDone(rc)) rc = E_OK;
      }
    }
    if (rc == E_OK) {
      // Also reached when the hold failed, as rc is still E_OK then. With VFS_MOUNTED cleared,
      // orvoFinishUnmount will not ask the daemon a second time.
      kxChangeMountFlags(vfs, 0, VFS_MOUNTED);
      incrAllMountVersions(vfs);
    }
  }
  // On success VFS_UNMOUNT_IN_PROGRESS stays set for the stage that follows, and VFS_UNMOUNTED is
  // set for a forced unmount but cleared for an ordinary one. A failure takes back the progress
  // mark alone.
  if (rc == E_OK)
    kxChangeMountFlags(vfs, force ? uint32_t(VFS_UNMOUNTED) : 0u, force ? 0u : uint32_t(VFS_UNMOUNTED));
  else
    kxChangeMountFlags(vfs, 0, VFS_UNMOUNT_IN_PROGRESS);
  // The trace carries the daemon's own code; the conversion to an errno value comes after it.
  TRACE(TRC_KERNEL, 2, TRC_MOUNT_UNMOUNT, static_cast<uint32_t>(vfs->mountId), static_cast<uint32_t>(rc));
  op.end();
  return VorleToUlmoErrno(rc);
}

void orvoFinishUnmount(orvoVfsData_t* vfs) {
  // With no record there is nothing to take down, but the module count is still given back.
  if (vfs == nullptr) {
    cxiIncModuleCounter(0);
    return;
  }
  KernelOperation op;
  // The hold is tried only for a mount still live at the daemon. The result is dropped because the
  // record goes away whatever the daemon answers.
  if (daemonMounted(vfs->stateFlags()) && op.holdDaemonSeg(vfs, 1) == E_OK)
    (void)kQVSUnmount(&op, vfs->mountId, 1);
  kxChangeMountFlags(vfs, 0, VFS_MOUNTED);
  kxRemoveMount(vfs);
  // The operation may hold the file system through this record, so it ends before the record is
  // freed.
  op.end();
  kxFreeMount(vfs);
  cxiIncModuleCounter(0);
}

int orvoReady() {
  SegMapStatus status;
  int cookie = 0;
  if (HoldDaemonSeg(&status, &cookie) != E_OK) return 1;
  const Shared* s = SharedSegmentBase.load();
  // The pointer and the magic are checked before the flag is trusted. The answer goes into a local
  // because the segment must not be read after the release below.
  const bool ready = s != nullptr && s->magic == SharedMagic &&
                     __atomic_load_n(&s->acceptingRequests, __ATOMIC_ACQUIRE) == 1;
  ReleaseDaemonSeg(status, cookie);
  return ready ? 0 : 1;
}

int UIDremapOn() { return enableUIDremap.load(); }

// The layer calls these slots through its own types of them.
static_assert(std::is_same_v<decltype(&orvoMount), OrvoMountFn>);
// The table stores plain void pointers, so a signature that differs from the layer's would go
// unnoticed once it is cast. These checks turn such a difference into a compile error.
static_assert(std::is_same_v<decltype(&orvoStatfs), OrvoStatfsFn>);
static_assert(std::is_same_v<decltype(&orvoSyncfs), OrvoSyncfsFn>);
static_assert(std::is_same_v<decltype(&orvoUnmount), OrvoUnmountFn>);
static_assert(std::is_same_v<decltype(&orvoGetattr), OrvoGetattrFn>);
static_assert(std::is_same_v<decltype(&orvoAccess), OrvoAccessFn>);
static_assert(std::is_same_v<decltype(&orvoReaddir), OrvoReaddirFn>);
static_assert(std::is_same_v<decltype(&orvoLookup), OrvoLookupFn>);
static_assert(std::is_same_v<decltype(&orvoRele), OrvoReleFn>);
static_assert(std::is_same_v<decltype(&orvoInodeDelete), OrvoInodeDeleteFn>);
static_assert(std::is_same_v<decltype(&orvoCreate), OrvoCreateFn>);
static_assert(std::is_same_v<decltype(&orvoMkdir), OrvoMkdirFn>);
static_assert(std::is_same_v<decltype(&orvoMknod), OrvoMknodFn>);
static_assert(std::is_same_v<decltype(&orvoRemove), OrvoRemoveFn>);
static_assert(std::is_same_v<decltype(&orvoRmdir), OrvoRmdirFn>);
static_assert(std::is_same_v<decltype(&orvoRename), OrvoRenameFn>);
static_assert(std::is_same_v<decltype(&orvoSymlink), OrvoSymlinkFn>);
static_assert(std::is_same_v<decltype(&orvoReadlink), OrvoReadlinkFn>);
static_assert(std::is_same_v<decltype(&orvoLink), OrvoLinkFn>);
static_assert(std::is_same_v<decltype(&orvoClose), OrvoCloseFn>);
static_assert(std::is_same_v<decltype(&orvoFsync), OrvoFsyncFn>);
static_assert(std::is_same_v<decltype(&orvoFtrunc), OrvoFtruncFn>);
static_assert(std::is_same_v<decltype(&orvoOpen), OrvoOpenFn>);
static_assert(std::is_same_v<decltype(&orvoRead), OrvoReadFn>);
static_assert(std::is_same_v<decltype(&orvoWrite), OrvoWriteFn>);
static_assert(std::is_same_v<decltype(&orvoUncache), OrvoVfsFn>);
static_assert(std::is_same_v<decltype(&orvoSetattr), OrvoSetattrFn>);
static_assert(std::is_same_v<decltype(&orvoFinishUnmount), OrvoVfsFn>);

void orvoFillOperations() {
  // The cast drops the function's type. A changed entry point has to keep to the layer's type for
  // its slot, since the table itself cannot show a mismatch.
  auto put = [](OrvoSlot slot, auto* fn) { orvo_ops[slot] = reinterpret_cast<void*>(fn); };
  put(OrvoSlotMount, &orvoMount);
  put(OrvoSlotStatfs, &orvoStatfs);
  put(OrvoSlotSyncfs, &orvoSyncfs);
  put(OrvoSlotInodeRead, &orvoNode_t::readOSNode);
  put(OrvoSlotInodeFindActor, &orvoInodeFindActor);
  put(OrvoSlotGetSnapIdPair, &orvoGetSnapIdPair);
  put(OrvoSlotGetattr, &orvoGetattr);
  put(OrvoSlotAccess, &orvoAccess);
  put(OrvoSlotReaddir, &orvoReaddir);
  put(OrvoSlotRele, &orvoRele);
  put(OrvoSlotInodeDelete, &orvoInodeDelete);
  put(OrvoSlotLookup, &orvoLookup);
  put(OrvoSlotCreate, &orvoCreate);
  put(OrvoSlotMkdir, &orvoMkdir);
  put(OrvoSlotMknod, &orvoMknod);
  put(OrvoSlotRemove, &orvoRemove);
  put(OrvoSlotRmdir, &orvoRmdir);
  put(OrvoSlotRename, &orvoRename);
  put(OrvoSlotSymlink, &orvoSymlink);
  put(OrvoSlotReadlink, &orvoReadlink);
  put(OrvoSlotLink, &orvoLink);
  put(OrvoSlotClose, &orvoClose);
  put(OrvoSlotOpen, &orvoOpen);
  put(OrvoSlotRead, &orvoRead);
  put(OrvoSlotWrite, &orvoWrite);
  put(OrvoSlotUncache, &orvoUncache);
  put(OrvoSlotUnmount, &orvoUnmount);
  put(OrvoSlotFinishUnmount, &orvoFinishUnmount);
  put(OrvoSlotReady, &orvoReady);
  put(OrvoSlotCleanup, &orvoCleanup);
  put(OrvoSlotUIDremapOn, &UIDremapOn);
  put(OrvoSlotSetattr, &orvoSetattr);
  put(OrvoSlotFsync, &orvoFsync);
  put(OrvoSlotFtrunc, &orvoFtrunc);
}

}  // namespace kext
