#pragma once
// What this node knows of a file system's open and mount: its device, the
// cached mount options and mount point, the local device name of a file
// system of another cluster, and the state and option flags that the open,
// the mount and the format set.
//
// Lock: openSGMutex serialises the opens (StripeGroup::openSG) and guards
// the cached options, mount point and local name; mountMutex serialises
// mount and unmount (quotaClientInitCond waits on it); openCloseLock is
// taken exclusive while the last use closes the file system, with
// SGTableMutex released. openSGMutex comes before descMutex.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "stripe/SGLocks.h"
#include "tasking/sync/ThCond.h"
#include "tasking/sync/ThMutex.h"
#include "tasking/sync/ThSXLock.h"

class PendingVfsMount;

class SGMountState {
 public:
  SGMountState();
  ~SGMountState();
  SGMountState(const SGMountState&) = delete;
  SGMountState& operator=(const SGMountState&) = delete;

  // Caller holds openSGMutex.
  Errno setMountPoint(const char* path);
  Errno setLocalName(const char* name);
  // The cached options become a copy of options; 12 leaves none.
  Errno setMountOptions(const char* options);
  // Forgets the device, the names, the options and every flag.
  void clearMountState();

  static constexpr uint64_t DevIdClosedFS = 0x00000000FFFFFFFFull;

  char* localNameP = nullptr;   // shared pool
  uint64_t devId = DevIdClosedFS;
  int32_t mountId = 0;
  char* mountOptionsP = nullptr;  // daemon heap
  char* mountPointP = nullptr;    // shared pool
  PendingVfsMount* pendingVfsMountP = nullptr;
  int32_t beingFormatted = 0;
  int32_t formatted = 0;
  int32_t beingRenamed = 0;
  int32_t open = 0;  // also read without the mutex, atomically
  int32_t mountedHere = 0;  // read without the mutex by prefetch workers, atomically
  int32_t readOnlyMount = 0;
  int32_t mountInProgress = 0;  // under mountMutex
  int32_t noAtimeUpdates = 0;
  int32_t treeQuotas = 0;
  int32_t nfsSync = 0;
  int32_t approxMtime = 1;
  int32_t fsckRecoveryRunning = 0;
  // Log replay skips metadata blocks that fail validation and takes
  // version gaps without stopping the daemon.
  int32_t replayTolerant = 0;
  int32_t aclMountOption = 1;
  int32_t xattrMountOption = 1;
  int32_t rootSquash = 0;
  uint32_t rootSquashUid = 0;
  uint32_t rootSquashGid = 0;
  SGMountMutex mountMutex;
  ThCond quotaClientInitCond;
  SGOpenMutex openSGMutex;
  ThSXLock openCloseLock;
};
