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

  // The locks the note at the top describes.
  SGMountMutex& mountMutex() { return mountMtx; }
  SGOpenMutex& openSGMutex() { return openSGMtx; }
  ThSXLock& openCloseLock() { return openCloseSX; }

  // The cached mount options and mount point (nullptr until read), the
  // local device name (nullptr for a file system of this cluster) and the
  // device number the open found. Caller holds openSGMutex.
  const char* mountOptions() const { return mountOptionsP; }
  const char* mountPoint() const { return mountPointP; }
  const char* localName() const { return localNameP; }
  uint64_t devId() const { return device; }
  void setDevId(uint64_t dev) { device = dev; }

  // Caller holds openSGMutex.
  Errno setMountPoint(const char* path);
  Errno setLocalName(const char* name);
  // The cached options become a copy of options; 12 leaves none.
  Errno setMountOptions(const char* options);
  // Forgets the device, the names, the options and every flag.
  void clearMountState();

  // The file system's open, format and mount here. Each flag is read and
  // set atomically: the file operations and the prefetch workers read them
  // without a lock. Open is set by the open; formatted by the open, the
  // format and the delete; being formatted by the create; mounted here by
  // the mount and the unmount.
  bool isOpen() const { return __atomic_load_n(&open, __ATOMIC_RELAXED) != 0; }
  void setOpen(bool on) { __atomic_store_n(&open, on ? 1 : 0, __ATOMIC_RELAXED); }
  bool isFormatted() const { return __atomic_load_n(&formatted, __ATOMIC_RELAXED) != 0; }
  void setFormatted(bool on) { __atomic_store_n(&formatted, on ? 1 : 0, __ATOMIC_RELAXED); }
  bool isBeingFormatted() const { return __atomic_load_n(&beingFormatted, __ATOMIC_RELAXED) != 0; }
  void setBeingFormatted(bool on) { __atomic_store_n(&beingFormatted, on ? 1 : 0, __ATOMIC_RELAXED); }
  bool isBeingRenamed() const { return __atomic_load_n(&beingRenamed, __ATOMIC_RELAXED) != 0; }
  bool isMountedHere() const { return __atomic_load_n(&mountedHere, __ATOMIC_RELAXED) != 0; }
  void setMountedHere(bool on) { __atomic_store_n(&mountedHere, on ? 1 : 0, __ATOMIC_RELAXED); }
  // The kernel's number of this node's mount, 0 for none; set by the mount
  // and the unmount with mountMutex held.
  int32_t mountId() const { return vfsMountId; }
  void setMountId(int32_t id) { vfsMountId = id; }
  // The mount helper's mount that waits for the daemon, if any; caller
  // holds mountMutex.
  PendingVfsMount* pendingVfsMount() const { return pendingVfsMountP; }
  void setPendingVfsMount(PendingVfsMount* p) { pendingVfsMountP = p; }

  // The options the mount takes, set while the mount holds mountMutex.
  // Whether access times are left as they are (read without the mutex,
  // atomically), modification times kept approximate, writes over NFS
  // made synchronous, and ACLs and extended attributes allowed.
  struct MountFlags {
    bool noAtime;
    bool approxMtime;
    bool nfsSync;
    bool acl;
    bool xattr;
  };
  MountFlags mountFlags() const;
  void setMountFlags(const MountFlags& f);
  bool skipsAtimeUpdates() const { return __atomic_load_n(&noAtimeUpdates, __ATOMIC_RELAXED) != 0; }
  bool approxMtimes() const { return approxMtime != 0; }
  // Root squashing of another cluster's file system: root's requests act
  // as uid:gid.
  struct RootSquash {
    bool on;
    uint32_t uid;
    uint32_t gid;
  };
  RootSquash rootSquashing() const { return {rootSquash != 0, rootSquashUid, rootSquashGid}; }
  void setRootSquash(const RootSquash& r);
  // Mounted read-only (or restricted); set by the mount.
  bool mountedReadOnly() const { return readOnlyMount != 0; }
  void setReadOnlyMount(bool ro) { readOnlyMount = ro ? 1 : 0; }
  // Caller holds mountMutex: the mount runs from here to endMount.
  void beginMount() { mountInProgress = 1; }
  void endMount() { mountInProgress = 0; }
  bool treeQuotasEnabled() const { return treeQuotas != 0; }
  // Log replay skips metadata blocks that fail validation and takes
  // version gaps without stopping the daemon.
  bool replayTolerant() const { return replayTolerantMode != 0; }
  // An fsck's recovery runs: snapshot copies are left alone meanwhile.
  // Read and set without a lock, atomically.
  bool fsckRecovering() const { return __atomic_load_n(&fsckRecoveryRunning, __ATOMIC_ACQUIRE) != 0; }
  void setFsckRecovering(bool running) {
    __atomic_store_n(&fsckRecoveryRunning, running ? 1 : 0, __ATOMIC_RELEASE);
  }

  // What the dump shows, read without a lock: the open or mount may run
  // meanwhile.
  struct DumpView {
    MountFlags flags;
    RootSquash squash;
    bool readOnlyMount;
    bool treeQuotas;
    bool fsckRecovery;
    bool open;
    bool formatted;
    bool beingFormatted;
    bool beingRenamed;
    bool mountedHere;
    int32_t mountId;
    uint64_t devId;
    const char* mountOptions;
    const char* mountPoint;
    const char* localName;
  };
  DumpView dumpViewUnlocked() const;

  static constexpr uint64_t DevIdClosedFS = 0x00000000FFFFFFFFull;

 private:
  char* localNameP = nullptr;   // shared pool
  uint64_t device = DevIdClosedFS;
  char* mountOptionsP = nullptr;  // daemon heap
  char* mountPointP = nullptr;    // shared pool
  SGMountMutex mountMtx;
  ThCond quotaClientInitCond;
  SGOpenMutex openSGMtx;
  ThSXLock openCloseSX;
  int32_t vfsMountId = 0;
  PendingVfsMount* pendingVfsMountP = nullptr;
  int32_t beingFormatted = 0;
  int32_t formatted = 0;
  int32_t beingRenamed = 0;
  int32_t open = 0;
  int32_t mountedHere = 0;
  int32_t readOnlyMount = 0;
  int32_t mountInProgress = 0;  // under mountMutex
  int32_t noAtimeUpdates = 0;
  int32_t treeQuotas = 0;
  int32_t nfsSync = 0;
  int32_t approxMtime = 1;
  int32_t fsckRecoveryRunning = 0;
  int32_t replayTolerantMode = 0;
  int32_t aclMountOption = 1;
  int32_t xattrMountOption = 1;
  int32_t rootSquash = 0;
  uint32_t rootSquashUid = 0;
  uint32_t rootSquashGid = 0;
};
