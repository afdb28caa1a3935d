/*
 * Holds a file system's mount strings, flags and locks, and replaces or resets them as it is
 * opened, mounted and closed. The local name and mount point live in the shared pool and the
 * options on the heap, so each is released by its own allocator. The setters take no lock
 * themselves; the destructor resets through clearMountState.
 */
#include "stripe/SGMountState.h"

#include <cstring>
#include <new>

#include "pagemgr/StoragePool.h"

// The condition is bound to mountMtx, which must therefore stay declared before it in the class.
SGMountState::SGMountState()
    : mountMtx(MutexNameMountSG),
      quotaClientInitCond(&mountMtx, CondvarNameQuotaClientInit),
      openSGMtx(MutexNameOpenSG),
      openCloseSX(MutexNameOpenCloseSGFS, CondvarNameOpenCloseSGFS) {}

SGMountState::~SGMountState() { clearMountState(); }

Errno SGMountState::setMountPoint(const char* path) {
  if (mountPointP != nullptr) sharedFree(mountPointP, muGeneral);
  mountPointP = sharedCopy(path);
  // After E_NOMEM no mount point is cached, since the old one is already freed.
  return mountPointP != nullptr ? Errno(E_OK) : Errno(E_NOMEM);
}

Errno SGMountState::setLocalName(const char* name) {
  // "/dev/fs1" and "fs1" both end up as "fs1", so the comparison below treats them as the same
  // name.
  if (strncmp(name, "/dev/", 5) == 0) name += 5;
  if (localNameP != nullptr && strcmp(localNameP, name) == 0) return E_OK;
  char* copy = sharedCopy(name);
  // The old name is still in place here, so a failed copy loses nothing.
  if (copy == nullptr) return E_NOMEM;
  if (localNameP != nullptr) sharedFree(localNameP, muGeneral);
  localNameP = copy;
  return E_OK;
}

Errno SGMountState::setMountOptions(const char* options) {
  delete[] mountOptionsP;
  mountOptionsP = new (std::nothrow) char[strlen(options) + 1];
  if (mountOptionsP == nullptr) return E_NOMEM;
  strcpy(mountOptionsP, options);
  return E_OK;
}

void SGMountState::clearMountState() {
  if (localNameP != nullptr) sharedFree(localNameP, muGeneral);
  localNameP = nullptr;
  pendingVfsMountP = nullptr;
  device = DevIdClosedFS;
  delete[] mountOptionsP;
  mountOptionsP = nullptr;
  if (mountPointP != nullptr) sharedFree(mountPointP, muGeneral);
  mountPointP = nullptr;
  __atomic_store_n(&open, 0, __ATOMIC_RELAXED);
  formatted = beingFormatted = beingRenamed = readOnlyMount = 0;
  __atomic_store_n(&mountedHere, 0, __ATOMIC_RELAXED);
  noAtimeUpdates = treeQuotas = nfsSync = fsckRecoveryRunning = 0;
  // Approximate mtimes are on by default, matching the member's initial value.
  approxMtime = 1;
  rootSquash = 0;
}

SGMountState::MountFlags SGMountState::mountFlags() const {
  return {noAtimeUpdates != 0, approxMtime != 0, nfsSync != 0, aclMountOption != 0, xattrMountOption != 0};
}

void SGMountState::setMountFlags(const MountFlags& f) {
  // Relaxed order covers this flag alone and publishes nothing about the four below.
  __atomic_store_n(&noAtimeUpdates, f.noAtime ? 1 : 0, __ATOMIC_RELAXED);
  approxMtime = f.approxMtime ? 1 : 0;
  nfsSync = f.nfsSync ? 1 : 0;
  aclMountOption = f.acl ? 1 : 0;
  xattrMountOption = f.xattr ? 1 : 0;
}

__attribute__((no_sanitize("thread"))) SGMountState::DumpView SGMountState::dumpViewUnlocked() const {
  DumpView v{};
  v.flags = {noAtimeUpdates != 0, approxMtime != 0, nfsSync != 0, aclMountOption != 0, xattrMountOption != 0};
  v.squash = {rootSquash != 0, rootSquashUid, rootSquashGid};
  v.readOnlyMount = readOnlyMount != 0;
  v.treeQuotas = treeQuotas != 0;
  v.fsckRecovery = fsckRecoveryRunning != 0;
  v.open = open != 0;
  v.formatted = formatted != 0;
  v.beingFormatted = beingFormatted != 0;
  v.beingRenamed = beingRenamed != 0;
  v.mountedHere = mountedHere != 0;
  v.mountId = vfsMountId;
  v.devId = device;
  // These three are the live pointers, not copies: they last only until a setter or
  // clearMountState frees the strings.
  v.mountOptions = mountOptionsP;
  v.mountPoint = mountPointP;
  v.localName = localNameP;
  return v;
}

void SGMountState::setRootSquash(const RootSquash& r) {
  rootSquashUid = r.uid;
  rootSquashGid = r.gid;
  rootSquash = r.on ? 1 : 0;
}
