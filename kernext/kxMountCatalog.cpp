// The mount catalogue: lookups of the node's mounts, the daemon's calls that
// attach its file systems to them, detach them, list them and unmount one,
// the mount versions, and the name routines of remove and rename.
//
// Lock order: vorle_mounts_lock before SegmentLock (kernext/SegmentHold.cpp).
// The flags and mount versions are single words that readers outside the
// mounts mutex (the holds, the node cache, the open-file code) read
// atomically; they change under the mutex.

#include "kernext/vlexMount.h"

#include <atomic>
#include <cstring>
#include <new>

#include "classes/basic/Trace.h"
#include "kernext/KernelOperation.h"
#include "kernext/SegmentHold.h"
#include "kernext/kxDaemonCalls.h"
#include "kernext/kxGlobals.h"
#include "kernext/kxRequests.h"
#include "kernext/kxSharedSegment.h"
#include "kernext/vfsLock.h"
#include "kernext/vlexModule.h"
#include "platform/cxi/cxiKernel.h"
#include "tasking/sync/LockRanks.h"

namespace kext {

orvoVfsData_t* vlex_mount_list = nullptr;
cxiBlockingMutex_t vorle_mounts_lock;

namespace {

constexpr int DiagMountLookup = 14;
constexpr int InvalidateAllFlags = 0x30003;

// Set once the layer is installed; read by any thread, the daemon's death
// watcher among them.
std::atomic<const KxVfsLayer*> vfsLayer{nullptr};
const KxSGView* sgView = nullptr;

void setFlagsM(orvoVfsData_t* v, uint32_t set, uint32_t clear) {
  __atomic_store_n(&v->flags, (v->flags & ~clear) | set, __ATOMIC_RELEASE);
}

bool hasOSVfs(const orvoVfsData_t* v) { return v->osVfs != nullptr; }

class MountsLock {
 public:
  MountsLock() { vlex_mounts_lock(); }
  ~MountsLock() { vlex_mounts_unlock(); }
  MountsLock(const MountsLock&) = delete;
  MountsLock& operator=(const MountsLock&) = delete;
};

// getVfsByMountid with the mounts mutex held.
Errno byIdM(unsigned int mountId, orvoVfsData_t** vfsOut) {
  *vfsOut = nullptr;
  for (orvoVfsData_t* v = vlex_mount_list; v; v = v->next) {
    if (static_cast<unsigned int>(v->mountId) != mountId) continue;
    if (!v->findableById() || !hasOSVfs(v)) return E_STALE;
    *vfsOut = v;
    return E_OK;
  }
  return E_NOENT;
}

// Mounts mutex held: the mount loses its file system (clearing one mount's
// information).
void detachM(orvoVfsData_t* v) {
  setFlagsM(v, 0, VFS_MOUNTED);
  incrAllMountVersions(v);
  cxiBlockingMutexAcquire(&SegmentLock);
  __atomic_store_n(&v->sgP, nullptr, __ATOMIC_RELEASE);
  cxiBlockingMutexRelease(&SegmentLock);
  TRACE(TRC_KERNEL, 3, TRC_MOUNT_DETACH, static_cast<uint32_t>(v->mountId));
}

// Op 24's mount: the one of devName whose file-system value is fsValue.
int mountLookup(const char* devName, uint64_t fsValue) {
  MountsLock g;
  for (orvoVfsData_t* v = vlex_mount_list; v; v = v->next)
    if (v->fsValue == fsValue && v->devName && strcmp(v->devName, devName) == 0) return v->fsNumber;
  return 0;
}

void copyText(char* to, const char* from) {
  if (from == nullptr) return;
  strncpy(to, from, KX_MOUNT_NAME_FIELD - 1);
  to[KX_MOUNT_NAME_FIELD - 1] = 0;
}

// Op 65's record: the module's data of the mount.
Errno mountInfo(int mountId, KxMountInfo* out) {
  MountsLock g;
  orvoVfsData_t* v = nullptr;
  if (Errno rc = byIdM(static_cast<unsigned int>(mountId), &v)) return rc;
  out->readOnly = v->readOnly() ? 1 : 0;
  out->fsNumber = v->fsNumber;
  out->clusterValue = v->clusterValue;
  copyText(out->devName, v->devName);
  copyText(out->options, v->options);
  return E_OK;
}

const KxFsAccess catalogAccess = {
    [](orvoVfsData_t* v) { return v ? v->fileSystem() : nullptr; },
    [](StripeGroup* sg) { return sg && sgView && sgView->vfsUseOf ? sgView->vfsUseOf(sg) : nullptr; },
    [](orvoVfsData_t* v) { return v ? v->pageDeclSize : 0; },
    [](orvoVfsData_t* v) { return v && v->fullyMounted(); },
    [](orvoVfsData_t* v) { return v && v->readOnly(); },
};

char* pinnedCopy(const char* s) {
  if (s == nullptr) s = "";
  const size_t n = strlen(s) + 1;
  char* p = static_cast<char*>(cxiMallocPinned(n));
  if (p) memcpy(p, s, n);
  return p;
}

void freeRecord(orvoVfsData_t* v) {
  cxiFreePinned(v->devName);
  cxiFreePinned(v->options);
  cxiFreePinned(v->mountPoint);
  cxiFreePinned(v);
}

// A live mount on the point: neither going nor gone, and mounted or being
// set up by the daemon. A record left by an unmount does not count, nor
// does a shared mount.
bool holdsMountPoint(const orvoVfsData_t* m, const char* mountPoint) {
  const uint32_t f = m->stateFlags();
  if (f & (VFS_UNMOUNT_IN_PROGRESS | VFS_UNMOUNTED | VFS_SHARED)) return false;
  if (!(f & (VFS_MOUNTED | VFS_CATALOGUED))) return false;
  return m->mountPoint && strcmp(m->mountPoint, mountPoint) == 0;
}

}  // namespace

void kxSetVfsLayer(const KxVfsLayer* layer) { vfsLayer.store(layer, std::memory_order_release); }
const KxVfsLayer* kxVfsLayer() { return vfsLayer.load(std::memory_order_acquire); }
void kxSetSGView(const KxSGView* view) { sgView = view; }
const KxSGView* kxSGView() { return sgView; }

void vlex_mounts_lock() { cxiBlockingMutexAcquire(&vorle_mounts_lock); }
void vlex_mounts_unlock() { cxiBlockingMutexRelease(&vorle_mounts_lock); }

Errno getVfsByMountid(unsigned int mountId, orvoVfsData_t** vfsOut, int* diag) {
  MountsLock g;
  const Errno rc = byIdM(mountId, vfsOut);
  if (diag) *diag = rc ? DiagMountLookup : 0;
  return rc;
}

Errno getVfsBySgUid(DiskUID uid, orvoVfsData_t** vfsOut, int* diag) {
  *vfsOut = nullptr;
  if (diag) *diag = 0;
  MountsLock g;
  for (orvoVfsData_t* v = vlex_mount_list; v; v = v->next) {
    if (!(v->uid == uid)) continue;
    *vfsOut = v;
    // One being unmounted is as good as gone for its file system.
    const bool stale = !v->mounted() || (v->stateFlags() & VFS_UNMOUNT_IN_PROGRESS) || !hasOSVfs(v);
    const Errno rc = stale ? E_STALE : E_OK;
    if (rc && diag) *diag = DiagMountLookup;
    return rc;
  }
  if (diag) *diag = DiagMountLookup;
  return E_NOENT;
}

Errno getVfsBySgName(const char* name, orvoVfsData_t** vfsOut, KernelOperation* op) {
  *vfsOut = nullptr;
  MountsLock g;
  for (orvoVfsData_t* v = vlex_mount_list; v; v = v->next) {
    if (!v->mounted() || !hasOSVfs(v)) continue;
    // The holds are taken and given back under the mounts mutex: it comes
    // before SegmentLock.
    if (Errno rc = op->kBegin(v, 1, PudDeclNone, 0)) {
      op->end();
      return rc;
    }
    if (op->sgP && sgView && sgView->nameIs && sgView->nameIs(op->sgP, name)) {
      *vfsOut = v;
      return E_OK;
    }
    op->end();
  }
  return E_NOENT;
}

void incrAllMountVersions(orvoVfsData_t* vfs) {
  for (uint32_t& ver : vfs->mountVersion) __atomic_fetch_add(&ver, 1u, __ATOMIC_RELEASE);
}

void getMountVersion(orvoVfsData_t* vfs, const FileUID& file, VLEXVInfo* vinfo) {
  StripeGroup* sg = vfs ? vfs->fileSystem() : nullptr;
  if (sg == nullptr) {
    vinfo->snapSlot = 0;
    vinfo->mountVersion = 0;
    return;
  }
  const int slot = sgView && sgView->mountSnapIdOf ? sgView->mountSnapIdOf(sg, file.snapId)
                                                   : (file.snapId == 0 ? 0 : -1);
  vinfo->snapSlot = slot;
  vinfo->mountVersion = slot >= 0 && slot < VFS_MOUNT_VERSIONS
                            ? __atomic_load_n(&vfs->mountVersion[slot], __ATOMIC_ACQUIRE)
                            : 0;
}

bool vinfoCurrent(orvoVfsData_t* vfs, const VLEXVInfo* vinfo) {
  return vinfo->snapSlot >= 0 && vinfo->snapSlot < VFS_MOUNT_VERSIONS &&
         vinfo->mountVersion == __atomic_load_n(&vfs->mountVersion[vinfo->snapSlot], __ATOMIC_ACQUIRE);
}

Errno setMountInfo(orvoVfsData_t* vfs, uint64_t value, DiskUID uid, int fsNumber, StripeGroup* sg,
                   int passOn, const BlockSizeInfo* bsi, int flags) {
  cxiBlockingMutexAcquire(&SegmentLock);
  vfs->uid = uid;
  vfs->fsNumber = fsNumber;
  vfs->fsValue = value;
  __atomic_store_n(&vfs->sgP, value == VFS_NO_FILE_SYSTEM ? nullptr : sg, __ATOMIC_RELEASE);
  if (bsi) vfs->pageDeclSize = bsi->w[0] + bsi->w[1];
  cxiBlockingMutexRelease(&SegmentLock);

  KernelOperation op;
  void* rootOS = nullptr;
  orvoNode_t* root = nullptr;
  bool dropRoot = false;
  const KxVfsLayer* l = kxVfsLayer();
  Errno rc = op.holdDaemonSeg(vfs, 0);
  if (rc == E_OK) {
    const uint64_t cluster = sgView && sgView->clusterValueOf ? sgView->clusterValueOf(op.sgP) : 0;
    cxiBlockingMutexAcquire(&SegmentLock);
    vfs->clusterValue = cluster;
    cxiBlockingMutexRelease(&SegmentLock);
    if (l && l->findRoot) rc = l->findRoot(&op, vfs, &rootOS, &root);
  }
  if (rc == E_OK && l && l->setMountInfo) {
    rc = l->setMountInfo(vfs->osVfs, value, passOn, rootOS, root, vfs->rootNode, &dropRoot);
    if (rc == E_OK) vfs->rootNode = root;
  }
  // This kernel generates no data-management mount events: the flag that
  // asks for one changes nothing here.
  (void)flags;
  if (rc == E_OK) {
    MountsLock g;
    if (!(vfs->flags & VFS_MOUNT_IN_PROGRESS)) setFlagsM(vfs, VFS_MOUNTED, 0);
  }
  if (rootOS && l && l->putOSNode) {
    if (rc != E_OK) op.resetPageUsage();
    if (rc != E_OK || dropRoot) l->putOSNode(rootOS);
  }
  incrAllMountVersions(vfs);
  op.end();
  TRACE(TRC_KERNEL, 2, TRC_MOUNT_SET_INFO, static_cast<uint32_t>(vfs->mountId),
        static_cast<uint32_t>(rc));
  return rc;
}

Errno kxSetMountInfoByID(int mountId, const uint64_t* valueAddr, const DiskUID* uidAddr,
                         const KxMountInfoIn* recAddr, const BlockSizeInfo* bsiAddr) {
  uint64_t value = VFS_NO_FILE_SYSTEM;
  DiskUID uid;
  if (valueAddr)
    if (Errno rc = cxiCopyIn(valueAddr, &value, sizeof value)) return rc;
  // The daemon always names the file system: without its identifier the
  // call means nothing.
  if (uidAddr == nullptr) return E_INVAL;
  if (Errno rc = cxiCopyIn(uidAddr, &uid, sizeof uid)) return rc;
  if (value == VFS_NO_FILE_SYSTEM || mountId == 0 || recAddr == nullptr) return E_INVAL;
  orvoVfsData_t* vfs = nullptr;
  int diag = 0;
  if (Errno rc = getVfsByMountid(static_cast<unsigned int>(mountId), &vfs, &diag)) return rc;
  KxMountInfoIn rec;
  BlockSizeInfo bsi;
  if (Errno rc = cxiCopyIn(recAddr, &rec, sizeof rec)) return rc;
  if (bsiAddr)
    if (Errno rc = cxiCopyIn(bsiAddr, &bsi, sizeof bsi)) return rc;
  // The module follows the file system's address: only one that lies in
  // the daemon's shared memory, checked and used under a hold.
  bool refused = false;
  const auto set = [&](StripeGroup* sg) {
    return setMountInfo(vfs, value, uid, rec.fsNumber, sg, rec.passOn, bsiAddr ? &bsi : nullptr, rec.flags);
  };
  const Errno rc = rec.sgP == nullptr ? set(nullptr)
                                      : withSGOfCaller(reinterpret_cast<uint64_t>(rec.sgP), [&](StripeGroup* sg) {
                                          refused = sg == nullptr;
                                          return refused ? E_INVAL : set(sg);
                                        });
  if (refused) return rc;
  // The number just set, not the mount's: the mount may be gone by now.
  const KxVfsLayer* l = kxVfsLayer();
  if (l && l->invalidateAllOSNode) l->invalidateAllOSNode(rec.fsNumber, InvalidateAllFlags);
  return rc;
}

Errno kxClearMountInfo(const DiskUID* uidAddr) {
  if (uidAddr == nullptr) return E_INVAL;
  DiskUID uid;
  if (Errno rc = cxiCopyIn(uidAddr, &uid, sizeof uid)) return rc;
  MountsLock g;
  for (orvoVfsData_t* v = vlex_mount_list; v; v = v->next)
    if (v->uid == uid) detachM(v);
  return E_OK;
}

Errno kxCatalogGetMounts(KxMountList* outAddr) {
  KxMountList list{};
  {
    MountsLock g;
    for (orvoVfsData_t* v = vlex_mount_list; v && list.count < KX_MOUNT_LIST_MAX; v = v->next)
      if (v->catalogued()) list.mountId[list.count++] = v->mountId;
  }
  // The copy may wait on the caller: the mounts mutex is let go first.
  return cxiCopyOut(&list, outAddr, sizeof list);
}

Errno kxUnmount(int mountId, int how, int force) {
  orvoVfsData_t* vfs = nullptr;
  int diag = 0;
  if (Errno rc = getVfsByMountid(static_cast<unsigned int>(mountId), &vfs, &diag)) return rc;
  const KxVfsLayer* l = kxVfsLayer();
  if (l == nullptr || l->unmount == nullptr) return E_NOSYS;
  const Errno rc = l->unmount(vfs->osVfs, how, force == 1 ? 1 : 0);
  TRACE(TRC_KERNEL, 2, TRC_MOUNT_UNMOUNT, static_cast<uint32_t>(mountId), static_cast<uint32_t>(rc));
  return rc;
}

int kxFsNumberOf(StripeGroup* sg) {
  if (sg == nullptr) return 0;
  MountsLock g;
  for (orvoVfsData_t* v = vlex_mount_list; v; v = v->next)
    if (v->fileSystem() == sg) return v->fsNumber;
  return 0;
}

void markAllDaemonUnmounted() {
  MountsLock g;
  for (orvoVfsData_t* v = vlex_mount_list; v; v = v->next) detachM(v);
}

Errno kxAddMount(int mountId, const char* devName, const char* mountPoint, const char* options,
                 bool readOnly, void* osVfs, int pageDeclSize, const orvoVfsData_t* shares,
                 orvoVfsData_t** out) {
  *out = nullptr;
  void* mem = cxiMallocPinned(sizeof(orvoVfsData_t));
  if (mem == nullptr) return E_NOMEM;
  auto* v = new (mem) orvoVfsData_t{};
  v->devName = pinnedCopy(devName);
  v->options = pinnedCopy(options);
  v->mountPoint = pinnedCopy(mountPoint);
  if (v->devName == nullptr || v->options == nullptr || v->mountPoint == nullptr) {
    freeRecord(v);
    return E_NOMEM;
  }
  v->osVfs = osVfs;
  v->fsValue = VFS_NO_FILE_SYSTEM;
  v->mountId = mountId;
  v->pageDeclSize = pageDeclSize;
  v->flags = VFS_MOUNT_IN_PROGRESS | (shares ? uint32_t(VFS_SHARED) : uint32_t(VFS_CATALOGUED)) |
             (readOnly ? uint32_t(VFS_READ_ONLY) : 0u);
  if (shares) {
    // The file system's identity, which changes under SegmentLock.
    cxiBlockingMutexAcquire(&SegmentLock);
    v->fsValue = shares->fsValue;
    v->uid = shares->uid;
    v->fsNumber = shares->fsNumber;
    v->clusterValue = shares->clusterValue;
    v->sgP = shares->fileSystem();
    cxiBlockingMutexRelease(&SegmentLock);
  }
  incrAllMountVersions(v);
  MountsLock g;
  // The daemon keeps at most as many file systems as a mount list names:
  // a mount it could never set up again after a restart is refused.
  int catalogued = 0;
  for (orvoVfsData_t* m = vlex_mount_list; m; m = m->next) {
    if (m->catalogued()) catalogued++;
    if (m->mountId == mountId && m->findableById()) {
      freeRecord(v);
      return E_EXIST;
    }
    if (v->mountPoint[0] != 0 && holdsMountPoint(m, v->mountPoint)) {
      freeRecord(v);
      return E_BUSY;
    }
  }
  if (catalogued >= KX_MOUNT_LIST_MAX) {
    freeRecord(v);
    return E_NOSPC;
  }
  if (!shares) v->fsNumber = LocalSGIdCounter.fetch_add(1);
  v->next = vlex_mount_list;
  vlex_mount_list = v;
  *out = v;
  return E_OK;
}

void kxRemoveMount(orvoVfsData_t* vfs) {
  MountsLock g;
  for (orvoVfsData_t** p = &vlex_mount_list; *p; p = &(*p)->next)
    if (*p == vfs) {
      *p = vfs->next;
      break;
    }
  vfs->next = nullptr;
}

void kxFreeMount(orvoVfsData_t* vfs) { freeRecord(vfs); }

void kxChangeMountFlags(orvoVfsData_t* vfs, uint32_t set, uint32_t clear) {
  MountsLock g;
  setFlagsM(vfs, set, clear);
}

Errno RemoveFile(KernelOperation* op, orvoVfsData_t* vfs, void* fileOSNode, const FileUID& file,
                 const FileUID& dir, const char* name, ext_cred_t* cred) {
  int flag = 0;
  const KxVfsLayer* l = kxVfsLayer();
  VLEXVInfo* vi = l && l->checkOpen ? l->checkOpen(fileOSNode) : nullptr;
  if (vi && vfs && vinfoCurrent(vfs, vi)) {
    const int oplock = kxOplockModeOf(vi->instanceP);
    if (oplock == 1 || oplock == 2) flag = 1;
  }
  return kQVSRemove(op, dir, name, file, cred, flag);
}

Errno RenameFile(KernelOperation* op, const FileUID& src, const FileUID& oldDir, const char* oldName,
                 const FileUID* target, const FileUID& newDir, const char* newName, ext_cred_t* cred) {
  if (strcmp(oldName, ".") == 0 || strcmp(oldName, "..") == 0) return E_INVAL;
  if (target && *target == src) return E_OK;
  FileUID none;
  none.snapId = -1;
  none.inodeNum = 0xFFFFFFFFu;
  none.gen = 0xFFFFFFFFu;
  return kQVSRename(op, oldDir, oldName, src, newDir, newName, target ? *target : none, cred);
}

void kxMountCatalogLink() {
  // The mutex lives as long as the process; the list is empty at load.
  static const bool made = [] {
    cxiBlockingMutexInitRanked(&vorle_mounts_lock, KX_CLASS_MOUNTS, RankKxMounts, "mounts_lock");
    return true;
  }();
  (void)made;
  vlex_mount_list = nullptr;
  kxSetFsAccess(&catalogAccess);
  kxSetMountLookup(mountLookup);
  kxSetMountInfoSource(mountInfo);
  kxAddHook(KXH_MARK_ALL_UNMOUNTED, markAllDaemonUnmounted);
  // A dead daemon's file systems go with its segment at its next start: no
  // mount may still name them.
  kxAddHook(KXH_DAEMON_GONE, markAllDaemonUnmounted);
}

}  // namespace kext
