// The kernel's file-system requests as the daemon registers them: one row
// per type with its class, record size, thread name, disposition and
// handler. A type whose operation this daemon does not run answers 38
// (ENOSYS): the module
// hears that it is not served, its records are still sized to hold the
// type's parameters, and nothing is left waiting.

#include "openfile/handlers/QVFSMailboxes.h"

#include <cstddef>

#include "openfile/handlers/DaemonRequests.h"
#include "openfile/handlers/FileRequests.h"
#include "openfile/handlers/OpenRequests.h"
#include "openfile/handlers/VfsMountCalls.h"

#include "tasking/ipc/KernelRequestParms.h"
#include "tasking/ipc/Mailbox.h"
#include "tasking/threads/Thread.h"

namespace {

// The result word of a record: written with 38 by a type not served.
template <typename Parms, Errno Parms::*result>
void notServed(Mailbox* mb) {
  reinterpret_cast<Parms*>(mb->parms())->*result = E_NOSYS;
}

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
#define QVFS_SERVED(type, cls, handler, Parms, name, disp) \
  QVFSRow { type, cls, handler, sizeOf<Parms>(), name, disp }

const QVFSRow rows[] = {
    QVFS_SERVED(MBOpenFileType, MBKernelWorker, HandleMBOpenFile, MBOpenFileParms, ThNameOpenHandler, sendReply),
    QVFS_SERVED(MBInodeDeleteType, MBKernelWorker, HandleMBInodeDelete, MBInodeDeleteParms, ThNameInodeDelete,
                sendReply),
    QVFS_SERVED(MBInodeDeleteNoReplyType, MBKernelWorker, HandleMBInodeDelete, MBInodeDeleteParms,
                ThNameInodeDelete, freeMailbox),
    QVFS_SERVED(MBCloseFileType, MBKernelWorker, HandleMBCloseFile, MBCloseFileParms, ThNameCloseHandler,
                sendReply),
    QVFS_SERVED(MBCreateFileType, MBKernelWorker, HandleMBCreateFile, MBCreateFileParms, ThNameCreateHandler,
                sendReply),
    QVFS_SERVED(MBFSyncFileType, MBKernelWorker, HandleMBFSyncFile, MBFSyncFileParms, ThNameFsyncHandler,
                sendReply),
    QVFS_SERVED(MBFTruncFileType, MBKernelWorker, HandleMBFTruncFile, MBFTruncFileParms, ThNameFtruncHandler,
                sendReply),
    QVFS_ROW(MBCreateMixType, MBKernelWorker, MBCreateMixParms, ThNameCreateMixHandler, sendReply),
    QVFS_SERVED(MBNoOpType, MBKernelWorker, HandleMBNoOp, MBNoOpParms, ThNameTestThread, sendReply),
    QVFS_SERVED(MBLinkFileType, MBKernelWorker, HandleMBLinkFile, MBLinkFileParms, ThNameLinkHandler,
                sendReply),
    QVFS_SERVED(MBMkdirType, MBKernelWorker, HandleMBMkdir, MBMkdirParms, ThNameMkdirHandler, sendReply),
    QVFS_SERVED(MBRmdirType, MBKernelWorker, HandleMBRmdir, MBRmdirParms, ThNameRmdirHandler, sendReply),
    QVFS_SERVED(MBRenameType, MBKernelWorker, HandleMBRename, MBRenameParms, ThNameRenameHandler, sendReply),
    QVFS_SERVED(MBRemoveFileType, MBKernelWorker, HandleMBRemoveFile, MBRemoveFileParms, ThNameRemoveHandler,
                sendReply),
    QVFS_SERVED(MBSymlinkType, MBKernelWorker, HandleMBSymlink, MBSymlinkParms, ThNameSymlinkHandler,
                sendReply),
    QVFS_SERVED(MBSyncType, MBKernelSync, HandleMBSync, MBSyncParms, ThNameSyncHandler, freeMailbox),
    QVFS_ROW(MBSyncOneType, MBKernelWorker, MBSyncOneParms, ThNameSyncHandler, sendReply),
    QVFS_SERVED(MBMountType, MBKernelWorker, HandleMBMount, MBMountParms, ThNameMountHandler, sendReply),
    QVFS_SERVED(MBMountAltType, MBKernelWorker, HandleMBMount, MBMountParms, ThNameMountHandler,
                sendReply),
    QVFS_SERVED(MBUnmountType, MBKernelWorker, HandleMBUnmount, MBUnmountParms, ThNameUnmountHandler,
                sendReply),
    QVFS_SERVED(MBNullType, MBKernelWorker, HandleMBNull, MBNullParms, ThNameNullHandler, sendReply),
    QVFS_SERVED(MBIsFileMappedType, MBKernelWorker, HandleMBIsFileMapped, MBIsFileMappedParms,
                ThNameIsFileMapped, sendReply),
    QVFS_SERVED(MBDaemonToDieType, MBKernelDaemonToDie, HandleMBDaemonToDie, MBDaemonToDieParms,
                ThNameTellDaemonToDie, sendReply),
    QVFS_SERVED(MBReduceStorageUseType, MBKernelWorker, HandleMBReduceStorageUse,
                MBReduceStorageUseParms, ThNameReduceStorageUse, sendReply),
    QVFS_ROW(MBGetSnapDirMinSnapIdType, MBKernelWorker, MBGetSnapDirMinSnapIdParms, ThNameZvlssnapshot,
             sendReply),
    QVFS_SERVED(MBMallocType, MBKernelWorker, HandleMBMalloc, MBMallocParms, ThNameDaemonUmalloc,
                sendReply),
    QVFS_SERVED(MBRetrieveDiskAddrType, MBKernelWorker, HandleMBRetrieveDiskAddr, MBRetrieveDiskAddrParms,
                ThNameRetrieveDiskAddr, sendReply),
};

#undef QVFS_ROW
#undef QVFS_SERVED

}  // namespace

void RegisterQVFSMailboxes() {
  for (const QVFSRow& r : rows)
    Mailbox::registerHandler(r.type, r.allocType, r.handler, r.size, r.name, r.disposition);
}
