// The kernel's mount, unmount and sync requests (mailbox types 14, 22 and
// 23). The texts of a mount come in one block of the segment's pools; they
// are read only within it and within their bounds.

#include "openfile/handlers/VfsMountCalls.h"

#include <cstring>
#include <new>

#include <unistd.h>

#include "classes/basic/Console.h"
#include "classes/basic/LogAssert.h"
#include "fs/FileIds.h"
#include "fs/SysFileFormat.h"
#include "openfile/FSOperation.h"
#include "pagemgr/StoragePool.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupCfg.h"
#include "stripe/fsobj/SGMountFS.h"
#include "tasking/ipc/KernelRequestParms.h"
#include "tasking/ipc/Mailbox.h"
#include "tasking/threads/Thread.h"

VfsMountCalls vfsMountCalls;

namespace {

constexpr int64_t MountDevNameMax = 1024;
constexpr int64_t MountOptionsMax = 4096;
constexpr size_t LocalDevNameMax = 256;
// A use by name that makes the object, and waits out a cleanup or a panic.
constexpr int MountUseFlags = UseSGCreate | UseSGWaitCleanup | UseSGWaitPanicked;
// The flags of a sync that the module asks to wait for the file system's writes.
constexpr int SyncWaitFlags = 0x60004;
// The waits for the mount helper's socket: short ones first.
constexpr int MsgSockWaits = 30;
constexpr int MsgSockShortWaits = 9;
constexpr int WaitMsgSock = 8253;

// The value of option "ldev" in a comma-separated option list into out
// (room for LocalDevNameMax bytes and a NUL): 1 found, 0 absent, -1 longer
// than its bound.
int localDevName(const char* options, char* out) {
  for (const char* o = options; *o != 0;) {
    const char* end = strchr(o, ',');
    const size_t len = end != nullptr ? size_t(end - o) : strlen(o);
    if (len > 5 && memcmp(o, "ldev=", 5) == 0) {
      if (len - 5 > LocalDevNameMax) return -1;
      memcpy(out, o + 5, len - 5);
      out[len - 5] = 0;
      return 1;
    }
    if (end == nullptr) break;
    o = end + 1;
  }
  return 0;
}

Errno mount(Mailbox* mb, MBMountParms* p) {
  // The record stays writable by the kernel side: its pointers are read
  // once, and the texts copied after their check are the ones used.
  const char* const devP = p->devNameP;
  const char* const optP = p->optionsP;
  const int64_t devLen = segmentPoolText(devP, MountDevNameMax);
  const int64_t optLen = segmentPoolText(optP, MountOptionsMax);
  if (devLen <= 0 || optLen < 0) {
    consprintf(stderr, "mount request names no device or options in the segment's pools: refused\n");
    return E_INVAL;
  }
  char dev[MountDevNameMax + 1];
  char options[MountOptionsMax + 1];
  memcpy(dev, devP, size_t(devLen));
  dev[devLen] = 0;
  memcpy(options, optP, size_t(optLen));
  options[optLen] = 0;
  char ldev[LocalDevNameMax + 1];
  const int hasLdev = localDevName(options, ldev);
  if (hasLdev < 0) {
    consprintf(stderr, "mount request of %s: option ldev longer than %zu bytes: refused\n", dev,
               LocalDevNameMax);
    return E_INVAL;
  }
  // The module sends only type 14.
  if (mb->msgType != MBMountType) LOGASSERT(!"unexpected msgType in HandleMBMount");
  StripeGroup* fs = nullptr;
  if (StripeGroupCfg::useStripeGroupByName(&fs, dev, MountUseFlags, nullptr, -1) != E_OK)
    return E_CHILD;
  Errno rc = E_OK;
  if (hasLdev > 0) {
    ThMutexHolder h(&fs->openSGMutex());
    rc = fs->setLocalName(ldev);
  }
  const int pending = p->pendingMountId;
  int socket = -1;
  if (rc == E_OK && pending != -1 && vfsMountCalls.helperSocket != nullptr) {
    // The helper's command had to record its pending mount first.
    for (int waits = 0; (socket = vfsMountCalls.helperSocket(fs, pending)) < 0; waits++) {
      if (waits == MsgSockWaits) {
        rc = E_CHILD;
        break;
      }
      Thread::delayFor(waits < MsgSockShortWaits ? HiResTime(0u, 100000000u) : HiResTime(1u, 0u),
                       WaitMsgSock, "HandleMBMount: waiting for msg sock");
    }
  }
  if (rc == E_OK)
    rc = vfsMountCalls.mountFS != nullptr
             ? vfsMountCalls.mountFS(fs, p->mountId, p->readOnly, options, pending, socket)
             : Errno(E_NOSYS);
  if (socket >= 0) close(socket);
  if (pending != -1 && vfsMountCalls.helperDone != nullptr) vfsMountCalls.helperDone(fs, pending, rc);
  fs->EndUse();
  return rc;
}

// The mount's lock of the root directory: an operation of its own, which
// the mount keeps until the module has the mount.
Errno lockRootForMount(StripeGroup* sg, int mode, void** held) {
  auto* op = new (std::nothrow) FSOperation;
  if (op == nullptr) return E_NOMEM;
  const FileUID root{SNAPID_ROOT, uint32_t(INODENUM_ROOT_DIR), GenNum::fromHost(1).stored};
  OpenFile* f = nullptr;
  Errno rc = op->createLockedFile(sg, root, 0, LockModeEnum(mode), &f, nullptr, 0);
  if (rc == E_OK) rc = op->getFileLock(f, LockModeEnum(mode), 0, GFL_READ_INODE);
  if (rc != E_OK) {
    delete op;
    return rc;
  }
  *held = op;
  return E_OK;
}

}  // namespace

void installMountRootLock() {
  mountLockRoot = lockRootForMount;
  mountReleaseRoot = [](void* held) { delete static_cast<FSOperation*>(held); };
}

void HandleMBMount(Mailbox* mb) {
  auto* p = reinterpret_cast<MBMountParms*>(mb->parms());
  p->result = Mailbox::daemonAcceptsRequests() ? mount(mb, p) : Errno(E_STALE);
}

void HandleMBUnmount(Mailbox* mb) {
  auto* p = reinterpret_cast<MBUnmountParms*>(mb->parms());
  if (p->fsId == 0) {
    p->result = E_INVAL;
    return;
  }
  StripeGroup* fs = nullptr;
  Errno rc = StripeGroupCfg::useStripeGroup(&fs, nullptr, nullptr, p->fsId, 0, -1);
  // A file system no longer known is unmounted already.
  if (rc == E_NOENT || rc == E_NODEV) {
    p->result = E_OK;
    return;
  }
  if (rc == E_OK) {
    rc = vfsMountCalls.unmountFS != nullptr ? vfsMountCalls.unmountFS(fs, p->flags) : Errno(E_NOSYS);
    fs->EndUse();
  }
  p->result = rc;
}

void HandleMBSync(Mailbox* mb) {
  if (!Mailbox::daemonAcceptsRequests()) return;
  // A sync writes what is already charged: no limit of the caller's.
  Mailbox::setQuotaMask(3);
  auto* p = reinterpret_cast<MBSyncParms*>(mb->parms());
  if (p->fsId == MBSyncAllFileSystems) {
    if (vfsMountCalls.syncAllFS != nullptr) (void)vfsMountCalls.syncAllFS(p->syncArg);
    return;
  }
  StripeGroup* fs = nullptr;
  if (StripeGroupCfg::useStripeGroup(&fs, nullptr, nullptr, p->fsId, 0, -1) != E_OK) return;
  if (fs->isMountedHere() && !fs->isPanicked() &&
      vfsMountCalls.syncFSWait != nullptr)
    (void)vfsMountCalls.syncFSWait(fs, p->syncArg == 0 ? SyncWaitFlags : 0);
  fs->EndUse();
}
