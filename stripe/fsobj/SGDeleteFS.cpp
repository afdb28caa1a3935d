// Deleting a file system and invalidating its disks: one sector of fill
// bytes, with a text saying when, written over the descriptor sectors of
// every disk by up to 16 threads; a disk that cannot be written is named
// and the others are still invalidated.

#include "stripe/fsobj/SGDeleteFS.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "cfgmgr/cmdconn/CmdLineErr.h"
#include "cfgmgr/cmdconn/CmdPrint.h"
#include "cfgmgr/cmdconn/CmdTable.h"
#include "disk/Buffer.h"
#include "disk/Disk.h"
#include "stripe/StripeGroup.h"
#include "tasking/threads/MultiThreadWork.h"
#include "tasking/threads/Thread.h"

namespace {

constexpr ThreadName ThNameDiskInvalidate = 257;  // "Disk invalidate worker"
constexpr int InvalidateThreads = 16;
constexpr unsigned char InvalidateFill = 0x69;
// A sector shorter than this holds the fill bytes alone.
constexpr int InvalidateTextMin = 128;
constexpr int CmdMsgSet = 8;
// A use still there after 50 pauses of 0.1 s is a lasting one.
constexpr int PassingUsePauses = 50;
constexpr int PassingUsePauseNs = 100000000;

class InvalDiskDescWork : public MultiThreadWork {
 public:
  InvalDiskDescWork(StripeGroup* sg, int conn, Buffer* b, int ignore)
      : MultiThreadWork(sg, conn), buf(b), ignoreErrors(ignore) {}

  Errno doOneStep(int i) override {
    Disk* d = sgP->disk(i);
    if (d == nullptr) return E_OK;
    // A disk whose sector is longer than the buffer is not written from it.
    const Errno rc = d->effectiveSectorSize() <= buf->getDataLen() ? d->invalidate(buf) : Errno(E_INVAL);
    if (rc == E_OK) return E_OK;
    {
      // Messages of the workers one at a time.
      ThMutexHolder h(&mutex);
      eprintf(cmdFd, CmdMsgSet, 62, "Could not invalidate disk %s of %s.\n", d->nameP,
              sgP->getFullName());
    }
    return ignoreErrors ? Errno(E_OK) : rc;
  }

  Buffer* buf;
  int ignoreErrors;
};

void usageZVDELFS(int fd, const char* program) {
  const char* slash = strrchr(program, '/');
  eprintf(fd, CmdMsgSet, 93, "Usage: %s Device\n", slash != nullptr ? slash + 1 : program);
}

}  // namespace

Errno QVSInvalidate(StripeGroup* sg, int cmdFd, int ignoreErrors) {
  const int sector = sg->sgDesc.sectorSize > 0 ? sg->sgDesc.sectorSize : 512;
  Buffer* buf = Buffer::newBuffer(sector, BufDiskDesc);
  if (buf == nullptr) return E_NOMEM;
  char* data = buf->getDataP();
  memset(data, InvalidateFill, size_t(sector));
  if (sector >= InvalidateTextMin) {
    const time_t now = time(nullptr);
    char when[32] = "";
    ctime_r(&now, when);
    const int n = snprintf(data, size_t(sector), "Disk invalidated by ORVO %s", when);
    (void)n;  // the NUL snprintf writes ends the text
  }
  const int nSlots = sg->sgDesc.nDiskDataItems < SGMaxDisks ? sg->sgDesc.nDiskDataItems : SGMaxDisks;
  Errno rc = E_OK;
  if (nSlots > 0) {
    InvalDiskDescWork work(sg, cmdFd, buf, ignoreErrors);
    work.init(0, nSlots, 0);
    rc = work.doit(nSlots < InvalidateThreads ? nSlots : InvalidateThreads, ThNameDiskInvalidate);
  }
  delete buf;
  return rc;
}

Errno sgUseElsewhere(StripeGroup* sg, std::atomic<int>* pauses) {
  for (int pause = 0;; pause++) {
    if (sg->isMountedHere()) return E_BUSY;
    // The caller's use, and the manager role's while it holds one.
    const int own = 1 + (sg->sgMgrData.roleHoldsUse() ? 1 : 0);
    if (sg->useCountNow() <= own) break;
    if (pause == PassingUsePauses) return E_BUSY;
    if (pauses != nullptr) pauses->fetch_add(1);
    Thread::delayFor(HiResTime(PassingUsePauseNs), 0, "waiting for passing uses to end");
  }
  // Another node that has it open is known to its manager alone: what
  // cannot be known is not taken for unused.
  if (!sg->sgMgrData.isMgr()) return E_NOT_LEADER;
  std::vector<NodeAddr> others(size_t(StripeGroup::SGMaxMountDests));
  int n = 0;
  if (Errno rc = sg->getMountDests(others.data(), &n)) return rc;
  return n > 0 ? Errno(E_BUSY) : Errno(E_OK);
}

Errno runZVDeleteFS(CmdCall& call) {
  const int fd = *call.fdP;
  StripeGroup* sg = call.fs;
  const char* program = call.argc > 0 ? call.argv[0] : "zvdelfs";
  if (sg == nullptr) {
    if (call.argc <= 1) printCLEM(fd, CLEM_NO_DEVICE);
    usageZVDELFS(fd, program);
    return E_NODEV;
  }
  if (call.argc >= 3) {
    printCLEM(fd, CLEM_TOO_MANY_ARGS);
    usageZVDELFS(fd, program);
    return E_INVAL;
  }
  if (Errno rc = sg->getPermissionToRun(fd, PgmDelFS)) return rc;
  Errno rc = E_OK;
  {
    ThMutexHolder m(&sg->mountMutex());
    rc = sgUseElsewhere(sg);
    if (rc == E_BUSY)
      eprintf(fd, CmdMsgSet, 64, "%s is still in use.\n", sg->getFullName());
    else if (rc != E_OK)
      printErrnoMsg(fd, rc, sg);
    if (rc == E_OK) {
      cprintf(fd, CmdMsgSet, 94, "All data on following disks of %s will be destroyed:\n",
              sg->getFullName());
      for (int i = 0; i < sg->sgDesc.nDiskDataItems && i < SGMaxDisks; i++)
        if (const Disk* d = sg->disk(i)) cprintf(fd, CmdMsgSet, 0, "    %s\n", d->nameP);
      rc = QVSInvalidate(sg, fd, 1);
      if (rc != E_OK)
        eprintf(fd, CmdMsgSet, 58, "Unable to clear descriptor areas for %s.\n", sg->getFullName());
    }
    if (rc == E_OK) {
      sg->setFormatted(false);
      {
        ThMutexHolder t(&StripeGroupCfg::SGTableMutex);
        sg->keepObject = false;
      }
      cprintf(fd, CmdMsgSet, 95, "Completed deletion of file system %s.\n", sg->nameP);
    }
  }
  sg->relPermissionToRun(fd, PgmDelFS);
  // The manager's role holds a use of its own: given up, the object leaves
  // with the command's use, and no node manages what is gone.
  if (rc == E_OK && sg->sgMgrData.isMgr()) sg->sgMgrData.sg_resign_mgr(E_FS_DELETED, 0);
  return rc;
}

void deleteFSCmdInit() { registerCmdHandler(CmdCodeDeleteFS, runZVDeleteFS); }
