// Mounting and unmounting a file system here, the mount command's pending
// mount and its watcher, and the mounts made again after a restart.

#include "stripe/fsobj/SGMountFS.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cmdconn/CmdConn.h"
#include "cfgmgr/cmdconn/CmdLineErr.h"
#include "cfgmgr/cmdconn/CmdPrint.h"
#include "cfgmgr/cmdconn/CmdTable.h"
#include "cfgmgr/cmdproto/CmdCodes.h"
#include "classes/basic/Console.h"
#include "classes/basic/DumpOutput.h"
#include "classes/basic/StrParse.h"
#include "log/LogFile.h"
#include "logger/ErrorLog.h"
#include "logger/ErrorLogEntry.h"
#include "platform/cxi/cxiMountRecords.h"
#include "stripe/StripeGroup.h"
#include "stripe/fsobj/SGOpenFS.h"
#include "tasking/linux/kxCalls.h"
#include "tasking/threads/Thread.h"

namespace {

// Shared by the mount command and the remount after a restart, so both look a file system up under
// the same conditions.
constexpr int MountUseFlags = UseSGCreate | UseSGWaitCleanup | UseSGWaitPanicked;
constexpr int OptionValueMax = 64;  // 63 characters and the NUL
constexpr int MountKindNormal = 2;
constexpr int MountKindRestricted = 0;
constexpr int PageBytes = 4096;
constexpr int ReasonRunZVMount = 8251;
constexpr int ReasonWaitVmount = 8252;
constexpr int CmdSetMount = 8;
constexpr int CmdSetRemount = 28;
constexpr int ErrLogTextMax = 199;
constexpr int SnapNameMax = 256;
// The root's lock modes for the mount: rf, or rs for exact times.
constexpr int RootLockApproxMtime = 3;
constexpr int RootLockExactMtime = 7;
// The kernel's "how" of a forced unmount after a failed remount.
constexpr int UnmountHowForced = 1;

// The close path's writes, without closing anything: the allocation maps
// synced and flushed, the log forced to its last record.
Errno flushSync(StripeGroup* sg, int) {
  // Without fsP there is nothing to write back, which counts as success. If flushing the
  // allocation maps fails, the log is not forced and that error is returned.
  if (sg->fsP == nullptr) return E_OK;
  Errno rc = E_OK;
  if (fsLayerCalls.flushAllocation != nullptr) rc = fsLayerCalls.flushAllocation(sg);
  if (LogFile* lf = sg->lfP; lf != nullptr && rc == E_OK) {
    const int64_t last = lf->getLastLsn();
    if (last != 0) {
      // forceHaveLock is called with the log's mutex held. The target was read before the lock, so
      // records added since then need not be covered.
      ThMutexHolder h(&lf->mutex);
      rc = lf->forceHaveLock(last);
    }
  }
  return rc;
}

bool optionIs(const char* options, const char* name, char* value) {
  // True when the option is present; value must have room for OptionValueMax bytes.
  return parseOptions(options, name, value, OptionValueMax) != nullptr;
}

// A file system whose restore from a snapshot is unfinished holds files of
// both versions: only a restricted mount may see it, with a warning.
Errno checkRestore(StripeGroup* sg, bool restricted, int msgFd) {
  int id = -1;
  char name[SnapNameMax];
  if (!sg->isBeingRestored(&id, name, sizeof name)) return E_OK;
  // A snapshot without a name is shown by its number, for example "Snapshot Id 7".
  if (name[0] == 0) snprintf(name, sizeof name, "Snapshot Id %d", id);
  if (!restricted) {
    eprintf(msgFd, CmdSetMount, 144, "Mount of %s failed: snapshot %s must be restored before it can be mounted.\n",
            sg->getFullName(), name);
    return E_RESTORE_PENDING;
  }
  eprintf(msgFd, CmdSetMount, 143, "Warning: snapshot %s was being restored to %s.\n", name, sg->getFullName());
  return E_OK;
}

// 4096-byte pages of bytes, rounded up.
int32_t pagesOf(int32_t bytes) { return bytes <= 0 ? 0 : (bytes + PageBytes - 1) / PageBytes; }

}  // namespace

// Called without a null test, so a replacement must be a real function, never null.
Errno (*mountSyncFS)(StripeGroup* sg, int mode) = flushSync;
// May stay null, and the mount then goes on without a root lock. Whoever sets it must set
// mountReleaseRoot too, because that one is called untested whenever a lock was handed back.
Errno (*mountLockRoot)(StripeGroup* sg, int mode, void** held) = nullptr;
void (*mountReleaseRoot)(void* held) = nullptr;

// ---- Mount options.

void scanMountOptions(StripeGroup* sg, const char* options, unsigned allowRootSquash) {
  if (options == nullptr) return;
  char v[OptionValueMax];
  // Starts from the flags already set, so an option that is not named keeps its value and a second
  // scan overrides the first. Within one string the order of the tests decides, not the order of
  // the text: "atime=1,noatime" and "noatime,atime=1" both end with noAtime false.
  SGMountState::MountFlags f = sg->mountFlags();
  if (optionIs(options, "noatime", v)) f.noAtime = true;
  if (optionIs(options, "atime", v)) f.noAtime = strcmp(v, "0") == 0;
  if (optionIs(options, "mtime", v)) f.approxMtime = strcmp(v, "0") == 0;
  if (optionIs(options, "nomtime", v)) f.approxMtime = true;
  if (optionIs(options, "nfssync", v)) f.nfsSync = strcmp(v, "0") != 0;
  if (optionIs(options, "nonfssync", v)) f.nfsSync = false;
  if (optionIs(options, "acl", v)) f.acl = strcmp(v, "0") != 0;
  if (optionIs(options, "noacl", v)) f.acl = false;
  if (optionIs(options, "xattr", v)) f.xattr = strcmp(v, "0") != 0;
  if (optionIs(options, "noxattr", v)) f.xattr = false;
  sg->setMountFlags(f);
  // Root squashing is taken only from the file system's own options, which QVSMountFS scans with
  // allowRootSquash 1, and only when its cluster is not the local one. The options given with a
  // mount cannot change it.
  if (allowRootSquash && sg->ccP != nullptr && !sg->ccP->isLocal() &&
      optionIs(options, "rootSquash", v) && v[0] != 0)
    parseRootSquashOptions(sg, v);
}

void parseRootSquashOptions(StripeGroup* sg, const char* value) {
  // Expects two decimal numbers: "99:100" sets uid 99 and gid 100. For ":5", "5:" or "5x:6" the
  // function returns before setRootSquash, and the previous setting stays.
  const char* colon = strchr(value, ':');
  if (colon == nullptr || colon == value || colon[1] == 0) return;
  char* end = nullptr;
  const unsigned long uid = strtoul(value, &end, 10);
  if (end != colon || uid > UINT32_MAX) return;
  const unsigned long gid = strtoul(colon + 1, &end, 10);
  if (*end != 0 || gid > UINT32_MAX) return;
  sg->setRootSquash({true, static_cast<uint32_t>(uid), static_cast<uint32_t>(gid)});
}

// ---- The pending mount.

PendingVfsMount::PendingVfsMount(StripeGroup* sg, int sock, int pid)
    : sgP(sg), socket(sock), mountHelperPid(pid) {}

// Called with SGTableMutex held. The last use deletes the object, so the caller must not touch it
// afterwards.
void PendingVfsMount::endUse() {
  if (--refCount == 0) delete this;
}

// The caller holds SGTableMutex. Both the file system and the helper's pid must match, so a late
// call for an earlier helper cannot act on another helper's mount.
PendingVfsMount* PendingVfsMount::findM(StripeGroup* sg, int pid) {
  PendingVfsMount* p = sg->pendingVfsMount();
  return p != nullptr && p->mountHelperPid == pid ? p : nullptr;
}

// The caller holds SGTableMutex. The first result wins: once running is 0, a later call leaves err
// alone. The broadcast wakes run().
void PendingVfsMount::doneInternal(Errno e) {
  if (!running) return;
  running = 0;
  if (sgP->pendingVfsMount() == this) sgP->setPendingVfsMount(nullptr);
  err = e;
  StripeGroupCfg::SGTableCond.broadcast(E_OK);
}

void PendingVfsMount::watch(void* arg) {
  auto* p = static_cast<PendingVfsMount*>(arg);
  ThMutexHolder h(&StripeGroupCfg::SGTableMutex);
  for (int polls = 0; p->running; polls++) {
    // Until getMsgSock has set mbMountMsg, the helper gets MaxPolls polls, about one a second, and
    // then the mount ends with E_PIPE. After that there is no time limit, and only the loss of the
    // client ends the wait from here.
    const Errno status =
        p->mbMountMsg || polls < MaxPolls ? chk_for_client_term(p->socket) : Errno(E_PIPE);
    if (status != E_OK) {
      p->doneInternal(status);
      break;
    }
    // The mutex is let go for the pause so that done, killed and getMsgSock can get in. The
    // watcher's own use keeps p alive meanwhile, even if run() has returned.
    StripeGroupCfg::SGTableMutex.release();
    Thread::delayFor(HiResTime(1u, 0u), ReasonRunZVMount, "runZVMount");
    StripeGroupCfg::SGTableMutex.acquire();
  }
  p->endUse();
}

Errno PendingVfsMount::run() {
  ThMutexHolder h(&StripeGroupCfg::SGTableMutex);
  // This use belongs to run() itself and keeps err readable until the result has been copied.
  beginUse();
  running = 1;
  sgP->setPendingVfsMount(this);
  beginUse();  // the watcher's
  if (newThread(ThNameCmdSocketWatcher, watch, this, ThPoolNone) == nullptr) {
    // No watcher was started to give its use back, so it is dropped here by hand. The endUse below
    // then gives up run()'s own use, and the object must not be touched after it.
    refCount--;
    running = 0;
    sgP->setPendingVfsMount(nullptr);
    endUse();
    return E_NOMEM;
  }
  // The helper's mount comes back through getMsgSock, killed and done, which take this same mutex;
  // holding it across the callback would block them.
  StripeGroupCfg::SGTableMutex.release();
  // The helper makes the operating system's mount call now.
  (void)CmdCallback(socket, socket);
  StripeGroupCfg::SGTableMutex.acquire();
  while (running) StripeGroupCfg::SGTableCond.wait(ReasonWaitVmount, "waiting for vmount to complete");
  // Copied first, because endUse may delete the object if the watcher has already left. The mount
  // may also have finished before the mutex was taken again, in which case the loop above does not
  // wait at all.
  const Errno result = err;
  endUse();
  return result;
}

int PendingVfsMount::getMsgSock(StripeGroup* sg, int pid) {
  ThMutexHolder h(&StripeGroupCfg::SGTableMutex);
  PendingVfsMount* p = findM(sg, pid);
  if (p == nullptr || !p->running) return -1;
  // The caller's own descriptor: the command closes its socket when the
  // helper goes, while the mount may still be reporting to it.
  const int fd = fcntl(p->socket, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Set only once the duplicate exists. It lifts the watcher's poll limit, since the mount is now
  // known to have started.
  p->mbMountMsg = 1;
  return fd;
}

bool PendingVfsMount::killed(StripeGroup* sg, int pid) {
  ThMutexHolder h(&StripeGroupCfg::SGTableMutex);
  PendingVfsMount* p = findM(sg, pid);
  // No matching entry counts as killed: the watcher or done has already taken the pending mount
  // away.
  if (p == nullptr) return true;
  // Asks the socket directly instead of waiting up to a second for the watcher's next poll, and
  // records the loss so that run() wakes too.
  if (p->running)
    if (const Errno status = chk_for_client_term(p->socket); status != E_OK) p->doneInternal(status);
  return !p->running;
}

void PendingVfsMount::done(StripeGroup* sg, int pid, Errno e) {
  ThMutexHolder h(&StripeGroupCfg::SGTableMutex);
  // Without a matching pending mount the result is dropped.
  if (PendingVfsMount* p = findM(sg, pid); p != nullptr) p->doneInternal(e);
}

void PendingVfsMount::dump() const {
  dprintf("  PendingVfsMount: socket %d mountHelperPid %d refCount %d running %d mbMountMsg %d err %d\n",
          socket, mountHelperPid, refCount, running, mbMountMsg, err);
}

// ---- Mount and unmount.

namespace {

void stopPrefetches(StripeGroup* sg) {
  if (sgUpperHooks.stopInodePrefetches != nullptr) sgUpperHooks.stopInodePrefetches(sg);
}

}  // namespace

// Mounts under mountMutex in one pass with a single exit: each step runs only while rc is E_OK, so
// that endMount, the release of the root and the undoing of a failed mount are reached on every
// path. A new step should set rc rather than return.
Errno QVSMountFS(StripeGroup* sg, unsigned mountId, unsigned readOnly, int, const char* options,
                 int helperPid, int msgFd) {
  char v[OptionValueMax];
  const bool restricted = options != nullptr && optionIs(options, "rs", v);
  // The "rs" option implies read-only, whatever readOnly says.
  const bool ro = readOnly != 0 || restricted;
  ThMutexHolder m(&sg->mountMutex());
  sg->beginMount();
  Errno rc = E_OK;
  // With E_BUSY the steps below are skipped and kernelCalled stays false, so the state of the
  // existing mount is not undone at the end.
  if (sg->isMountedHere()) rc = E_BUSY;
  if (rc == E_OK) {
    const OpenFSForWhat what = restricted ? OpenForRestrictedMount : ro ? OpenForROMount : OpenForRWMount;
    rc = QVSOpenFS(sg, what, restricted ? 1 : 0, msgFd);
    if (rc == E_ROFS && !ro)
      eprintf(msgFd, CmdSetMount, 142, "Mount of %s failed: cannot mount restorable file system read/write.\n",
              sg->getFullName());
  }
  bool kernelCalled = false;
  if (rc == E_OK) {
    {
      ThMutexHolder o(&sg->openSGMutex());
      // The file system's own options come first and the caller's second, so the caller's win
      // where both name the same flag.
      scanMountOptions(sg, sg->mountOptions(), 1);
    }
    scanMountOptions(sg, options, 0);
    if (restricted) {
      // Done after both scans, so that an "atime" option cannot turn access times back on for a
      // restricted mount.
      SGMountState::MountFlags f = sg->mountFlags();
      f.noAtime = true;
      sg->setMountFlags(f);
    }
    sg->setReadOnlyMount(ro);
    rc = checkRestore(sg, restricted, msgFd);
  }
  // The root stays readable to the module while it takes the mount.
  void* root = nullptr;
  // Harmless to call twice, because root is cleared. The first call follows the kernel's answer;
  // the one near the end covers the paths that never got that far.
  const auto releaseRoot = [&root] {
    if (root != nullptr) mountReleaseRoot(root);
    root = nullptr;
  };
  if (rc == E_OK && mountLockRoot != nullptr)
    rc = mountLockRoot(sg, sg->approxMtimes() ? RootLockApproxMtime : RootLockExactMtime, &root);
  // A helper that is gone has no mount to complete, so this is checked before the module is told
  // anything. The remount after a restart passes -1, having no helper to watch.
  if (rc == E_OK && helperPid != -1 && PendingVfsMount::killed(sg, helperPid)) rc = E_CHILD;
  if (rc == E_OK) {
    // The id, the module's view and the mounted mark are all in place before the kernel call,
    // which is why a failure from here on has to take them back.
    sg->setMountId(static_cast<int32_t>(mountId));
    sg->publishModuleView();
    sg->setMountedHere(true);
    const uint64_t value = sg->devId();
    const DiskUID uid = sg->id;
    KxMountInfoIn rec{};
    rec.fsNumber = sg->localId;
    rec.flags = 0;
    rec.passOn = restricted ? MountKindRestricted : MountKindNormal;
    rec.sgP = sg;
    BlockSizeInfo bsi{};
    // The module gets both sizes in 4096-byte pages: a full block of 262144 bytes is passed as 64,
    // and 4097 bytes would be passed as 2.
    bsi.w[0] = pagesOf(sg->sgDesc.fullBlockSize);
    bsi.w[1] = pagesOf(sg->sgDesc.indirectBlockSize);
    kernelCalled = true;
    rc = kxSetMountInfoByID(static_cast<int>(mountId), &value, &uid, &rec, &bsi);
    releaseRoot();
    // Asked again because the helper can go away during the kernel call. The module has accepted
    // the mount by then, so its record must be cleared as well.
    if (rc == E_OK && helperPid != -1 && PendingVfsMount::killed(sg, helperPid)) {
      // The module keeps no mount that this node does not hold.
      (void)kxClearMountInfo(&uid);
      rc = E_CHILD;
    }
    // The mount holds a use of its own, independent of the caller's; QVSUnmountFS gives it back.
    if (rc == E_OK) sg->BeginUse();
  }
  releaseRoot();
  // Undoes only what was set just before the kernel call; failures before that point changed
  // neither the mounted mark nor the id.
  if (rc != E_OK && kernelCalled) {
    sg->setMountedHere(false);
    sg->setMountId(0);
    stopPrefetches(sg);
  }
  sg->endMount();
  // After E_BUSY the file system is still mounted, and its id must survive the failed attempt.
  if (rc != E_OK && !sg->isMountedHere()) sg->setMountId(0);
  sg->publishModuleView();
  // The command channel may be gone; the daemon's log keeps the reason.
  if (rc != E_OK) consprintf(stderr, "File system %s: mount failed: error %d.\n", sg->getFullName(), int(rc));
  return rc;
}

Errno QVSUnmountFS(StripeGroup* sg, unsigned forced) {
  const bool here = sg->isMountedHere();
  consprintf(stdout, "Command: unmount %s%s%s\n", sg->getFullName(), forced ? " forced" : "",
             here ? "" : "internal");
  Errno rc = E_OK;
  if (here) {
    // Written back before mountMutex is taken. E_PANIC does not stop the unmount, and a forced one
    // ignores any error; otherwise a failed sync leaves the file system mounted and returns its
    // error.
    rc = mountSyncFS(sg, 1);
    if (rc == E_PANIC || forced) rc = E_OK;
    if (rc == E_OK && forced) {
      // No process of this node holds a record lock past the mount, and
      // the kernel's requests held back for recovery go on.
      if (fsLayerCalls.resetRecordLocks != nullptr) (void)fsLayerCalls.resetRecordLocks(sg);
      (void)kxRetryRecover(1);
    }
  }
  if (rc == E_OK) {
    // Reached for a file system that is not mounted here too: the module's record and the mount id
    // are then cleared all the same.
    ThMutexHolder m(&sg->mountMutex());
    const DiskUID uid = sg->id;
    (void)kxClearMountInfo(&uid);
    sg->setMountId(0);
    sg->publishModuleView();
    // Looked at again under the mutex, since the first look was made without it. Of two unmounts
    // at once only one gives back the mount's use.
    if (sg->isMountedHere()) {
      sg->setMountedHere(false);
      stopPrefetches(sg);
      // The use taken by QVSMountFS. sg is still touched below, so the caller has to hold a use of
      // its own.
      sg->EndUse();
      (void)sg->SGUmount(false);
    }
  }
  consprintf(stdout, "Command: err %d: unmount %s\n", rc, sg->getFullName());
  if (rc != E_OK) printErrnoMsg(1, rc, sg);
  return rc;
}

// ---- The mount command.

Errno runZVMount(CmdCall& call) {
  if (call.argc < 3 || call.argv[1] == nullptr || call.argv[2] == nullptr) return E_INVAL;
  char* end = nullptr;
  const long pid = strtol(call.argv[2], &end, 10);
  // The whole argument must be a positive number: "12a", "0" and "-5" are refused. That also keeps
  // out -1, which elsewhere means that there is no helper.
  if (end == call.argv[2] || *end != 0 || pid <= 0 || pid > INT32_MAX) return E_INVAL;
  StripeGroup* sg = nullptr;
  if (Errno rc = StripeGroupCfg::useStripeGroupByName(&sg, call.argv[1], MountUseFlags, nullptr, -1))
    return rc;
  const int fd = *call.fdP;
  Errno rc = E_OK;
  // An early answer without mountMutex; QVSMountFS checks again under it when the helper's mount
  // arrives.
  if (sg->isMountedHere()) {
    rc = E_BUSY;
  } else if ((rc = sg->getPermissionToRun(fd, PgmMount)) == E_OK) {
    // Never deleted here: run() and the watcher share it by use count, and the last of them frees
    // it. The run permission is held until run() returns, so for the whole of the helper's mount.
    auto* p = new (std::nothrow) PendingVfsMount(sg, fd, static_cast<int>(pid));
    rc = p != nullptr ? p->run() : Errno(E_NOMEM);
    sg->relPermissionToRun(fd, PgmMount);
  }
  // Gives back the use from the lookup by name. A mount that succeeded keeps its own.
  sg->EndUse();
  return rc;
}

void mountFSCmdInit() { registerCmdHandler(CmdCodeMount, runZVMount); }

// ---- Mounts again after a restart.

namespace {

void remountFailed(int mountId, const char* dev, Errno rc) {
  // dev is null when the mount's record could not be read, and only the mount id can be named
  // then.
  if (dev != nullptr)
    eprintf(2, CmdSetRemount, 89, "Remount failed for device %s: %s\n", dev, strerror(rc));
  else
    eprintf(2, CmdSetRemount, 88, "Remount failed for mountid %d: %s\n", mountId, strerror(rc));
  (void)kxUnmount(mountId, UnmountHowForced, 1);
  char text[ErrLogTextMax + 1];
  snprintf(text, sizeof text, "Remount failed for %.150s after daemon restart.\n", dev != nullptr ? dev : "");
  LOGSPECIFIC(0, ELOG_ID_TORVEN, logGetTag(), " Reason code %d Failure Reason %200s", rc, text);
  snprintf(text, sizeof text, "Perform qelsdisk for any disk failures and re-mount.\n");
  LOGSPECIFIC(0, ELOG_ID_TORVEN, logGetTag(), " Reason code %d Failure Reason %200s", rc, text);
}

}  // namespace

Errno RemountFS(int) {
  KxMountList list{};
  // Only a failure to get the list is returned. Trouble with a single mount is reported by
  // remountFailed, and the loop goes on with the next one.
  if (int rc = kxCatalogGetMounts(&list); rc != 0) return Errno(rc);
  // The count is held between 0 and the size of the array, so the loop cannot run past mountId.
  const int n = list.count < 0 ? 0 : list.count > KX_MOUNT_LIST_MAX ? KX_MOUNT_LIST_MAX : list.count;
  for (int i = 0; i < n; i++) {
    const int mountId = list.mountId[i];
    KxMountInfo info{};
    Errno rc = Errno(kxGetMountInfoByID(static_cast<uint64_t>(mountId), reinterpret_cast<uint64_t>(&info)));
    const char* dev = nullptr;
    char devName[KX_MOUNT_NAME_FIELD];
    if (rc == E_OK) {
      // Both fields are ended by force before they are read as strings, so a field filled to its
      // last byte cannot be overrun.
      info.devName[KX_MOUNT_NAME_FIELD - 1] = 0;
      info.options[KX_MOUNT_NAME_FIELD - 1] = 0;
      char v[KX_MOUNT_NAME_FIELD];
      // A non-empty "dev" option takes precedence over the recorded device name. The choice is
      // copied into devName because v is used again for "ldev".
      const char* name = parseOptions(info.options, "dev", v, sizeof v) != nullptr && v[0] != 0 ? v : info.devName;
      snprintf(devName, sizeof devName, "%s", name);
      dev = devName;
      StripeGroup* sg = nullptr;
      rc = StripeGroupCfg::useStripeGroupByName(&sg, devName, MountUseFlags, nullptr, info.fsNumber);
      if (rc == E_OK) {
        if (parseOptions(info.options, "ldev", v, sizeof v) != nullptr && v[0] != 0) {
          ThMutexHolder h(&sg->openSGMutex());
          (void)sg->setLocalName(v);
        }
        rc = QVSMountFS(sg, static_cast<unsigned>(mountId), info.readOnly != 0, info.fsNumber, info.options,
                        -1, 2);
        // Already mounted here is as good as remounted, and the message is printed for it as well.
        if (rc == E_BUSY) rc = E_OK;
        if (rc == E_OK) cprintf(2, CmdSetRemount, 90, "Remounted %s\n", devName);
        sg->EndUse();
      }
    }
    // E_AGAIN is passed over in silence: nothing is logged and the kernel's mount is left in
    // place, whereas any other error forces it off.
    if (rc != E_OK && rc != E_AGAIN) remountFailed(mountId, dev, rc);
  }
  return E_OK;
}
