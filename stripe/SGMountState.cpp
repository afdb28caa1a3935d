#include "stripe/SGMountState.h"

#include <cstring>
#include <new>

#include "pagemgr/StoragePool.h"

SGMountState::SGMountState()
    : mountMutex(MutexNameMountSG),
      quotaClientInitCond(&mountMutex, CondvarNameQuotaClientInit),
      openSGMutex(MutexNameOpenSG),
      openCloseLock(MutexNameOpenCloseSGFS, CondvarNameOpenCloseSGFS) {}

SGMountState::~SGMountState() { clearMountState(); }

Errno SGMountState::setMountPoint(const char* path) {
  if (mountPointP != nullptr) sharedFree(mountPointP, muGeneral);
  mountPointP = sharedCopy(path);
  return mountPointP != nullptr ? Errno(E_OK) : Errno(E_NOMEM);
}

Errno SGMountState::setLocalName(const char* name) {
  if (strncmp(name, "/dev/", 5) == 0) name += 5;
  if (localNameP != nullptr && strcmp(localNameP, name) == 0) return E_OK;
  char* copy = sharedCopy(name);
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
  devId = DevIdClosedFS;
  delete[] mountOptionsP;
  mountOptionsP = nullptr;
  if (mountPointP != nullptr) sharedFree(mountPointP, muGeneral);
  mountPointP = nullptr;
  __atomic_store_n(&open, 0, __ATOMIC_RELAXED);
  formatted = beingFormatted = beingRenamed = readOnlyMount = 0;
  __atomic_store_n(&mountedHere, 0, __ATOMIC_RELAXED);
  noAtimeUpdates = treeQuotas = nfsSync = fsckRecoveryRunning = 0;
  approxMtime = 1;
  rootSquash = 0;
}
