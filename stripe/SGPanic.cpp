// Panicking a file system on this node: it is marked unusable at once, the
// first panic is reported on the console and in the error log (and, when
// configured, in an internal dump), and the exception threads close its
// disks and unmount it. Later panics change nothing but a reason still 0.

#include <cstdio>

#include "cfgmgr/cmdconn/CmdLineErr.h"
#include "disk/Disk.h"
#include "logger/ErrorLog.h"
#include "logger/ErrorLogEntry.h"
#include "stripe/SGPrint.h"
#include "stripe/StripeGroup.h"
#include "tasking/config/ConfigKeys.h"

SGDaemonHooks sgDaemonHooks;

namespace {

constexpr int ConsoleErr = 2;

}  // namespace

void StripeGroup::SGPanic(const char* file, int line, Errno rc, Errno reason, int msgKind) {
  Errno oldReason = 0;
  const bool before = !markPanicked(reason != 0 ? reason : rc, &oldReason);
  if (!before && msgKind == PanicMsgLogIOFailed) {
    sgEprintf(ConsoleErr, SGDescMsgSet, 79, "Recovery Log I/O Failed, Unmounting file system %s\n",
              getFullName());
    printErrnoMsg(ConsoleErr, rc, this);
  }
  if (rc != E_PANIC) {
    if (before) return;
    sgEprintf(ConsoleErr, SGDescMsgSet, 78,
              "File System %s unmounted by the system with return code %d reason code %d\n",
              getFullName(), rc, reason);
    printErrnoMsg(ConsoleErr, rc, this);
    LOGSPECIFIC(1, ELOG_ID_SYSTEM_UNMOUNT, logGetTag(),
                "Unrecoverable file system operation error.  Status code %d.  Volume %64s", rc,
                getFullName());
    if (cfgValues.dataStructureDumpOnSGPanic && sgDaemonHooks.panicDump != nullptr) {
      char banner[512];
      snprintf(banner, sizeof banner,
               "\nSGPanic(devId %08lX, reason %d): rc %d, reason %d, at line %d in %s\n",
               static_cast<unsigned long>(devId() & 0xFFFFFFFFu), oldReason, rc, reason, line, file);
      const bool mineBanner = DumpBannerSetFirst(banner);
      StripeGroupCfg::panicDumpRunning = true;
      sgDaemonHooks.panicDump(nameP);
      StripeGroupCfg::panicDumpRunning = false;
      if (mineBanner) DumpBannerClear();
    }
  }
  if (!before && rc != E_PANIC_NO_UNMOUNT) {
    ThMutexHolder h(&StripeGroupCfg::SGTableMutex);
    raiseException(sgExceptionLocalPanic);
    raiseException(sgExceptionForcedUnmount);
  }
}
