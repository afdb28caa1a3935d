// The kernel's file-system requests as the daemon registers them: one row
// per type with its class, record size, thread name and disposition. A type
// whose operation this daemon does not run answers 38 (ENOSYS): the module
// hears that it is not served, its records are still sized to hold the
// type's parameters, and nothing is left waiting.

#include "openfile/handlers/QVFSMailboxes.h"

#include <cstddef>

#include "tasking/ipc/KernelRequestParms.h"
#include "tasking/ipc/Mailbox.h"
#include "tasking/threads/Thread.h"

namespace {

// The result word of a record: written with 38 by a type not served.
template <typename Parms, Errno Parms::*result>
void notServed(Mailbox* mb) {
  reinterpret_cast<Parms*>(mb->parms())->*result = E_NOSYS;
}

// A request without a reply has nobody to answer.
void ignored(Mailbox*) {}

struct QVFSRow {
  MailboxMsgType type;
  MailboxAllocType allocType;
  void (*handler)(Mailbox*);
  int size;  // header and record
  ThreadName name;
  MailboxMsgDisposition disposition;
};

template <typename Parms>
constexpr int sizeOf() {
  return static_cast<int>(sizeof(Mailbox) + sizeof(Parms));
}

#define QVFS_ROW(type, cls, Parms, name, disp) \
  QVFSRow { type, cls, notServed<Parms, &Parms::result>, sizeOf<Parms>(), name, disp }

const QVFSRow rows[] = {
    QVFS_ROW(MBOpenFileType, MBKernelWorker, MBOpenFileParms, ThNameOpenHandler, sendReply),
    QVFS_ROW(MBInodeDeleteType, MBKernelWorker, MBInodeDeleteParms, ThNameInodeDelete, sendReply),
    QVFS_ROW(MBInodeDeleteNoReplyType, MBKernelWorker, MBInodeDeleteParms, ThNameInodeDelete, freeMailbox),
    QVFS_ROW(MBCloseFileType, MBKernelWorker, MBCloseFileParms, ThNameCloseHandler, sendReply),
    QVFS_ROW(MBCreateFileType, MBKernelWorker, MBCreateFileParms, ThNameCreateHandler, sendReply),
    QVFS_ROW(MBCreateMixType, MBKernelWorker, MBCreateMixParms, ThNameCreateMixHandler, sendReply),
    QVFS_ROW(MBNoOpType, MBKernelWorker, MBNoOpParms, ThNameTestThread, sendReply),
    QVFS_ROW(MBLinkFileType, MBKernelWorker, MBLinkFileParms, ThNameLinkHandler, sendReply),
    QVFS_ROW(MBMkdirType, MBKernelWorker, MBMkdirParms, ThNameMkdirHandler, sendReply),
    QVFS_ROW(MBRmdirType, MBKernelWorker, MBRmdirParms, ThNameRmdirHandler, sendReply),
    QVFS_ROW(MBRenameType, MBKernelWorker, MBRenameParms, ThNameRenameHandler, sendReply),
    QVFS_ROW(MBRemoveFileType, MBKernelWorker, MBRemoveFileParms, ThNameRemoveHandler, sendReply),
    QVFS_ROW(MBSymlinkType, MBKernelWorker, MBSymlinkParms, ThNameSymlinkHandler, sendReply),
    QVFSRow{MBSyncType, MBKernelSync, ignored, sizeOf<MBSyncParms>(), ThNameSyncHandler, freeMailbox},
    QVFS_ROW(MBSyncOneType, MBKernelWorker, MBSyncOneParms, ThNameSyncHandler, sendReply),
    QVFS_ROW(MBMountType, MBKernelWorker, MBMountParms, ThNameMountHandler, sendReply),
    QVFS_ROW(MBMountAltType, MBKernelWorker, MBMountParms, ThNameMountHandler, sendReply),
    QVFS_ROW(MBUnmountType, MBKernelWorker, MBUnmountParms, ThNameUnmountHandler, sendReply),
    QVFS_ROW(MBNullType, MBKernelWorker, MBNullParms, ThNameNullHandler, sendReply),
    QVFS_ROW(MBDaemonToDieType, MBKernelDaemonToDie, MBDaemonToDieParms, ThNameTellDaemonToDie,
             sendReply),
    QVFS_ROW(MBReduceStorageUseType, MBKernelWorker, MBReduceStorageUseParms, ThNameReduceStorageUse,
             sendReply),
    QVFS_ROW(MBGetSnapDirMinSnapIdType, MBKernelWorker, MBGetSnapDirMinSnapIdParms, ThNameZvlssnapshot,
             sendReply),
};

#undef QVFS_ROW

}  // namespace

void RegisterQVFSMailboxes() {
  for (const QVFSRow& r : rows)
    Mailbox::registerHandler(r.type, r.allocType, r.handler, r.size, r.name, r.disposition);
}
