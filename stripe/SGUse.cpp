// Uses of a file system: taking and ending them, the cleanup that the last
// use starts (waiting out the kernel's users, shutting the log, resigning
// the manager role of a file system that is not kept), and the release of
// everything an object holds.
//
// Every long wait here is made with SGTableMutex released and a use held, so
// that a use another thread takes meanwhile is seen afterwards and ends the
// cleanup: the new user's last use starts it again.

#include <cstring>

#include "cfgmgr/ClusterConfiguration.h"
#include "classes/basic/LogAssert.h"
#include "disk/Disk.h"
#include "logger/ErrorLog.h"
#include "pagemgr/StoragePool.h"
#include "stripe/StripeGroup.h"
#include "tasking/ipc/Mailbox.h"
#include "tasking/linux/kxCalls.h"
#include "tasking/threads/Thread.h"

namespace {

constexpr int WaitVfsUsers = 28677;
constexpr int WaitCacheObjHolds = 28678;

// The sleep between looks at the kernel's users: short at first.
HiResTime vfsUserDelay(int tries) {
  if (tries < 5) return HiResTime(0u, 100000000u);
  if (tries < 10) return HiResTime(1u, 0u);
  return HiResTime(5u, 0u);
}

}  // namespace

void StripeGroup::BeginUse() {
  ThMutexHolder h(&StripeGroupCfg::SGTableMutex);
  LOGASSERT(useCountNow() > 0 || keepObject);
  incrUseCount();
}

void StripeGroup::EndUse() {
  ThMutexHolder h(&StripeGroupCfg::SGTableMutex);
  endUseInternal();
}

void StripeGroup::endUseInternal() {
  ClusterTableMutex& table = StripeGroupCfg::SGTableMutex;
  LOGASSERT(useCountNow() > 0);
  // A kernel request must not wait for the kernel's own users to go: the
  // EndUse thread drops this use instead.
  if (useCountNow() == 1 && vfsUserCountM() > 0 && Mailbox::servingKernelRequest()) {
    raiseException(sgExceptionEndUse);
    return;
  }
  decrUseCount();
  if (useCountNow() > 0) return;

  setCleanupInProgressM(true);
  // A use taken meanwhile ends this cleanup; the object is in use again.
  auto revived = [&] {
    if (useCountNow() == 0) return false;
    setCleanupInProgressM(false);
    StripeGroupCfg::SGTableCond.broadcast(E_OK);
    return true;
  };
  for (;;) {
    for (int tries = 0; vfsUserCountM() > 0; tries++) {
      incrUseCount();
      table.release();
      Thread::delayFor(vfsUserDelay(tries), WaitVfsUsers, "StripeGroup::EndUse waiting for vfsUsers");
      table.acquire();
      decrUseCount();
      if (revived()) return;
    }
    kxCleanupVinfo(reinterpret_cast<uintptr_t>(this), static_cast<uint64_t>(-1));

    incrUseCount();
    table.release();
    Errno prepared = E_OK;
    if (fsP != nullptr && sgUpperHooks.closePrepare != nullptr) prepared = sgUpperHooks.closePrepare(this);
    openCloseLock().acquireExclusive();
    Errno finished = E_OK;
    if (fsP != nullptr && sgUpperHooks.closeFinish != nullptr) finished = sgUpperHooks.closeFinish(this);
    // The node's own log is marked available, unless an update it holds is
    // still off the disk or the write-back failed, and goes with the last
    // use; no cached objects are left here.
    if (fsP == nullptr && lfP != nullptr) {
      LogFile* lf = lfP;
      lfP = nullptr;
      if (sgUpperHooks.closeLog != nullptr) sgUpperHooks.closeLog(lf, !isPanicked() && prepared == E_OK);
    }
    // Closed here: this node leaves the manager's list of the nodes that
    // have it open (an unmount's own word leaves it there while uses last),
    // so that a deletion elsewhere is no longer refused for it.
    if (fsP == nullptr && prepared == E_OK && sgDesc.curFmtVersion != 0) (void)SGUmount(true);
    openCloseLock().releaseExclusive();
    // Something of the file system is still busy (a file locked or open):
    // the close is tried again a little later.
    if (finished == E_BUSY) Thread::delayFor(HiResTime(0u, 200000000u), WaitCacheObjHolds,
                                             "StripeGroup::EndUse waiting for CacheObj holds");
    table.acquire();
    decrUseCount();
    if (revived()) return;
    if (fsP != nullptr) continue;

    // Files cached past the close point at the object: they go with it.
    if (!keepObject && sgUpperHooks.dropFiles != nullptr) {
      incrUseCount();
      table.release();
      sgUpperHooks.dropFiles(this);
      table.acquire();
      decrUseCount();
      if (revived()) return;
      if (fsP != nullptr) continue;
    }
    if (keepObject || !sgMgrData.isMgr()) break;
    // This node manages a file system that goes away here: another node
    // takes the role.
    const Errno reason = !isFormatted()     ? Errno(E_FS_DELETED)
                         : isBeingRenamed() ? Errno(E_FS_RENAMED)
                                        : Errno(E_NODEV);
    incrUseCount();
    table.release();
    sgMgrData.sg_resign_mgr(reason, 1);
    table.acquire();
    decrUseCount();
    if (revived()) return;
    if (fsP == nullptr) break;
  }

  // Exception handlers read every object's flags under the table's mutex.
  clearExceptionsM();
  setFinalCleanupM(true);
  const bool leaves = !keepObject;
  table.release();
  if (leaves && sgUpperHooks.dropDomain != nullptr) sgUpperHooks.dropDomain(this);
  if (sgUpperHooks.stopAllocManager != nullptr) sgUpperHooks.stopAllocManager(this);
  cleanup();
  table.acquire();
  if (ccP != nullptr) ccP->decrCCUseCount();
  setCleanupInProgressM(false);
  setFinalCleanupM(false);
  // A dump holding the object removes it when it lets it go.
  if (!keepObject && dumpPinnedM())
    setRemovalDueM(true);
  else if (!keepObject)
    StripeGroupCfg::removeSG(this);
  StripeGroupCfg::SGTableCond.broadcast(E_OK);
}

void StripeGroup::cleanup() {
  {
    // A dump holding the object reads the descriptor, and prints the mount
    // options, mount point and excluded disks, under descMutex.
    ThMutexHolder h(&descMutex);
    deleteDisks();
    resetDesc();
    clearMountState();
    dropExclDiskList();
  }
  forgetState();
  // A file-id lookup may still walk the ranges: they go once it is done.
  sgMgrData.destroyFIDUDiskAddrList();
}

void StripeGroup::forgetState() {
  LOGASSERT(useCountNow() == 0 && fsP == nullptr && lfP == nullptr && fcvP == nullptr);
  sgMgrData.cleanup();
  clearMountState();
  dropExclDiskList();
  clearPanicState();
  dmapiEnabled = 0;
  nDmapiAccessRights = 0;
  clearDeallocCounts();
  resetFreeSpaceDiskChanges();
  stateTime = HiResTime::now();
  resetProgramCounts();
  estFullBlockReadTime = estFullBlockWriteTime = FullBlockTimeDefault;
  getEstimatedMaxDiskThroughput();
  pyxMdcConfigP = nullptr;
  PyxolonExport = 0;
}
