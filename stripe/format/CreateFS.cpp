// The creation of a file system in the command's thread, under the create
// command's run permission and the file system's mount mutex, which the
// option reading takes and its end releases.

#include "stripe/format/CreateFS.h"

#include <memory>

#include "cfgmgr/cmdconn/CmdLineErr.h"
#include "cfgmgr/cmdconn/CmdPrint.h"
#include "cfgmgr/cmdconn/CmdTable.h"
#include "cfgmgr/cmdproto/CmdCodes.h"
#include "classes/basic/DiskUID.h"
#include "stripe/ParsedDiskDesc.h"
#include "stripe/SGMapLayout.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupCfg.h"
#include "stripe/format/Format.h"
#include "stripe/fsobj/SGCreateFSParams.h"
#include "stripe/fsobj/SGDeleteFS.h"
#include "stripe/fsobj/SGOpenFS.h"
#include "stripe/fsobj/WriteDiskDescWork.h"

namespace {

constexpr int CmdMsgSet = SGFormatMsgSet;

void formatError(int fd, Errno rc, StripeGroup* sg) {
  eprintf(fd, CmdMsgSet, 60, "Error formatting file system.\n");
  printErrnoMsg(fd, rc, sg);
}

// The new file system's uid, on the object and in its descriptor.
Errno newFileSystemUid(StripeGroup* sg) {
  DiskUID uid;
  if (Errno rc = DiskUID::generate(&uid)) return rc;
  {
    ThMutexHolder h(&sg->descMutex);
    sg->sgDesc.uid = uid;
    sg->sgDesc.resIdStripeId = uid;
  }
  ThMutexHolder t(&StripeGroupCfg::SGTableMutex);
  sg->id = uid;
  return E_OK;
}

// Steps from the disk descriptors to the file-system descriptor; *written
// once a disk may carry a disk descriptor.
Errno createOnDisks(StripeGroup* sg, int fd, ParsedDiskDescEntryList* list, bool* written) {
  if (Errno rc = chk_for_client_term(fd)) return rc;
  *written = true;
  if (Errno rc = writeNewDiskDescs(sg, fd, list, nullptr, 0)) {
    formatError(fd, rc, sg);
    return rc;
  }
  cprintf(fd, CmdMsgSet, 59, "Formatting file system ...\n");
  if (Errno rc = chk_for_client_term(fd)) return rc;
  if (Errno rc = newFileSystemUid(sg)) {
    formatError(fd, rc, sg);
    return rc;
  }
  if (Errno rc = QVSFormat(sg, fd)) return rc;
  if (Errno rc = QVSCloseFSPrepare(sg)) {
    abandonFormatOpen(sg);
    formatError(fd, rc, sg);
    return rc;
  }
  Errno rc;
  {
    ThMutexHolder h(&sg->descMutex);
    sg->setBeingFormatted(false);
    rc = sg->sgDesc.writeSGDesc(sg, SGDescWriteEveryDisk);
  }
  if (rc != E_OK) {
    // Not formatted: the end of the creation lets the object go.
    abandonFormatOpen(sg);
    eprintf(fd, CmdMsgSet, 61, "Error writing file system descriptor for %s.\n", sg->getFullName());
    printErrnoMsg(fd, rc, sg);
    return rc;
  }
  // The create's open is given up: a use from now on opens the file system
  // as it stands on its disks.
  dropFormatOpen(sg);
  return E_OK;
}

}  // namespace

Errno runZVCreateFS(CmdCall& call) {
  const int fd = *call.fdP;
  StripeGroup* sg = call.fs;
  const char* program = call.argc > 0 ? call.argv[0] : "zvcrfs";
  if (sg == nullptr) {
    usageZVCRFS(fd, program);
    return E_INVAL;
  }
  Errno rc = E_OK;
  std::unique_ptr<ParsedDiskDescEntryList> list(new (std::nothrow) ParsedDiskDescEntryList(&rc));
  if (list == nullptr || rc != E_OK) {
    if (rc == E_OK) rc = E_NOMEM;
    printErrnoMsg(fd, rc, sg);
    return rc;
  }
  if ((rc = parseCreateFSParams(call.argc, call.argv, fd, sg, list.get(), call.pid))) return rc;
  bool written = false;
  rc = createOnDisks(sg, fd, list.get(), &written);
  if (rc == E_OK) {
    cprintf(fd, CmdMsgSet, 92, "Completed creation of file system %s.\n", call.argc > 1 ? call.argv[1] : sg->nameP);
  } else if (written) {
    // The disks can be taken by a new creation again.
    QVSInvalidate(sg, fd, 1);
  }
  endCreateFSParams(sg, fd);
  // The manager role was taken for a file system that did not exist yet,
  // without its token service: given up, the next use appoints a manager
  // that takes the file system as its disks now hold it.
  if (sg->sgMgrData.isMgr()) sg->sgMgrData.sg_resign_mgr(E_OK, 0);
  return rc;
}

void createFSCmdInit() { registerCmdHandler(CmdCodeCreateFS, runZVCreateFS); }
