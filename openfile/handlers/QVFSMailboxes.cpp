// The kernel's file-system requests as the daemon registers them: one row
// per type with its class, record size, thread name, disposition and
// handler, the inode-scan, record-lock and id-remapping types among them
// (their handlers stay with their layers). A type whose operation this
// daemon does not run answers 38 (ENOSYS): the module hears that it is not
// served, its records are still sized to hold the type's parameters, and
// nothing is left waiting.

#include "openfile/handlers/QVFSMailboxes.h"

#include "bufcache/InodeScanInstance.h"
#include "bufcache/InodeScanMB.h"
#include "classes/basic/LogAssert.h"
#include "openfile/handlers/DaemonRequests.h"
#include "openfile/handlers/FileRequests.h"
#include "openfile/handlers/OpenRequests.h"
#include "openfile/handlers/VfsMountCalls.h"
#include "openfile/RecLock.h"
#include "platform/cxi/cxiRecLock.h"
#include "tasking/ipc/KernelRequestParms.h"
#include "tasking/ipc/Mailbox.h"
#include "tasking/threads/Thread.h"

namespace {

// The result word of a record: written with 38 by a type not served.
template <typename Parms, Errno Parms::*result>
void notServed(Mailbox* mb) {
  // The member to write is a template argument, so each record type gets its own function with the
  // plain void(Mailbox*) signature a row needs. Nothing else in the record is read or changed, so
  // the request's parameters go back as they came.
  reinterpret_cast<Parms*>(mb->parms())->*result = E_NOSYS;
}

// Size of a whole mailbox for one record type: the header plus the record, not the record alone.
// It is an int because QVFSRow::size is one.
template <typename Parms>
constexpr int sizeOf() {
  return static_cast<int>(sizeof(Mailbox) + sizeof(Parms));
}

// Row for a type that is not served. Parms gives both the record size and the field that takes the
// error, so the two cannot disagree; a record without an Errno member called result does not
// compile. The reply is what carries the 38 back, which is why the disposition is fixed to
// sendReply here.
#define QVFS_ROW(type, Parms, name) \
  QVFSRow { type, MBKernelWorker, notServed<Parms, &Parms::result>, sizeOf<Parms>(), name, sendReply }
// Row with its own class and disposition. The compiler does not check that the handler reads the
// same record as Parms: the size comes from Parms alone, so a smaller record named here would let
// the handler run past the end of the mailbox. The disposition belongs to the row and not to the
// handler: HandleMBInodeDelete stands in one row with sendReply and in another with freeMailbox.
#define QVFS_SERVED(type, cls, handler, Parms, name, disp) \
  QVFSRow { type, cls, handler, sizeOf<Parms>(), name, disp }
// The common case of a served type, run by a kernel worker and answered. A null handler is
// accepted here and must then be filled in by RegisterQVFSMailboxes.
#define QVFS_WORKER(type, handler, Parms, name) \
  QVFS_SERVED(type, MBKernelWorker, handler, Parms, name, sendReply)

// In the order the module's table lists them.
const QVFSRow rows[] = {
    QVFS_WORKER(MBGetInodeBlockType, HandleMBGetInodeBlock, MBGetInodeBlockParms, ThNameGetInodeBlock),
    QVFS_WORKER(MBFreeInodeBlockType, HandleMBFreeInodeBlock, MBFreeInodeBlockParms, ThNameFreeInodeBlock),
    QVFS_WORKER(MBOpenFileType, HandleMBOpenFile, MBOpenFileParms, ThNameOpenHandler),
    QVFS_WORKER(MBInodeDeleteType, HandleMBInodeDelete, MBInodeDeleteParms, ThNameInodeDelete),
    QVFS_SERVED(MBInodeDeleteNoReplyType, MBKernelWorker, HandleMBInodeDelete, MBInodeDeleteParms,
                ThNameInodeDelete, freeMailbox),
    QVFS_WORKER(MBCloseFileType, HandleMBCloseFile, MBCloseFileParms, ThNameCloseHandler),
    QVFS_WORKER(MBCreateFileType, HandleMBCreateFile, MBCreateFileParms, ThNameCreateHandler),
    QVFS_ROW(MBCreateMixType, MBCreateMixParms, ThNameCreateMixHandler),
    QVFS_WORKER(MBNoOpType, HandleMBNoOp, MBNoOpParms, ThNameTestThread),
    QVFS_WORKER(MBLinkFileType, HandleMBLinkFile, MBLinkFileParms, ThNameLinkHandler),
    QVFS_WORKER(MBMkdirType, HandleMBMkdir, MBMkdirParms, ThNameMkdirHandler),
    QVFS_WORKER(MBRmdirType, HandleMBRmdir, MBRmdirParms, ThNameRmdirHandler),
    QVFS_WORKER(MBRenameType, HandleMBRename, MBRenameParms, ThNameRenameHandler),
    QVFS_WORKER(MBRemoveFileType, HandleMBRemoveFile, MBRemoveFileParms, ThNameRemoveHandler),
    QVFS_ROW(MBFClearFileType, MBFClearFileParms, ThNameFclearHandler),
    QVFS_ROW(MBFPreAllocType, MBFPreAllocParms, ThNameFpreAllocHandler),
    QVFS_WORKER(MBFSyncFileType, HandleMBFSyncFile, MBFSyncFileParms, ThNameFsyncHandler),
    QVFS_WORKER(MBFTruncFileType, HandleMBFTruncFile, MBFTruncFileParms, ThNameFtruncHandler),
    QVFS_WORKER(MBSymlinkType, HandleMBSymlink, MBSymlinkParms, ThNameSymlinkHandler),
    QVFS_ROW(MBSetBuffgFileType, MBSetBuffgFileParms, ThNameSetBuffgHandler),
    QVFS_ROW(MBSetZVfattrFileType, MBSetZVfattrFileParms, ThNameSetReplicationHandler),
    QVFS_ROW(MBChownType, MBChownParms, ThNameChownHandler),
    QVFS_SERVED(MBSyncType, MBKernelSync, HandleMBSync, MBSyncParms, ThNameSyncHandler, freeMailbox),
    QVFS_ROW(MBSyncOneType, MBSyncOneParms, ThNameSyncHandler),
    QVFS_WORKER(MBMountType, HandleMBMount, MBMountParms, ThNameMountHandler),
    QVFS_WORKER(MBMountAltType, HandleMBMount, MBMountParms, ThNameMountHandler),
    QVFS_WORKER(MBUnmountType, HandleMBUnmount, MBUnmountParms, ThNameUnmountHandler),
    QVFS_WORKER(MBByteRangeType, HandleMBByteRange, MBByteRangeParms, ThNameByteRangeLock),
    QVFS_ROW(MBAcquireBRTType, MBAcquireBRTParms, ThNameBRTHandler),
    QVFS_ROW(MBRelinquishBRTType, MBRelinquishBRTParms, ThNameBRTRelinquish),
    QVFS_ROW(MBExpandLastBlockType, MBExpandLastBlockParms, ThNameExpandLastBlockHandler),
    QVFS_WORKER(MBRemoteRetryType, HandleMBRemoteRetry, MBRemoteRetryParms, ThNameFcntlRemoteRetry),
    QVFS_WORKER(MBNullType, HandleMBNull, MBNullParms, ThNameNullHandler),
    QVFS_WORKER(MBPutACLType, HandleMBPutACL, MBPutACLParms, ThNamePutACLHandler),
    QVFS_ROW(MBUpdateMtimeType, MBUpdateMtimeParms, ThNameUpdateMtime),
    QVFS_WORKER(MBSetXAttrType, HandleMBSetXAttr, MBSetXAttrParms, ThNameSetXAttrHandler),
    QVFS_WORKER(MBIsFileMappedType, HandleMBIsFileMapped, MBIsFileMappedParms, ThNameIsFileMapped),
    QVFS_SERVED(MBDaemonToDieType, MBKernelDaemonToDie, HandleMBDaemonToDie, MBDaemonToDieParms,
                ThNameTellDaemonToDie, sendReply),
    QVFS_WORKER(MBReduceStorageUseType, HandleMBReduceStorageUse, MBReduceStorageUseParms,
                ThNameReduceStorageUse),
    QVFS_ROW(MBDioType, MBDioParms, ThNameDirectIOHandler),
    QVFS_WORKER(MBTossBuffersType, HandleMBTossBuffers, MBTossBuffersParms, ThNameTossBuffersHandler),
    QVFS_ROW(MBGetSnapDirMinSnapIdType, MBGetSnapDirMinSnapIdParms, ThNameZvlssnapshot),
    QVFS_WORKER(MBMallocType, HandleMBMalloc, MBMallocParms, ThNameDaemonUmalloc),
    QVFS_ROW(MBCopyDataOnWriteType, MBCopyDataOnWriteParms, ThNameSnapshotCopyOnWrite),
    QVFS_ROW(MBIReadXType, MBIReadXParms, ThNameCreateMixHandler),
    QVFS_WORKER(MBRetrieveDiskAddrType, HandleMBRetrieveDiskAddr, MBRetrieveDiskAddrParms,
                ThNameRetrieveDiskAddr),
    QVFS_WORKER(MB_REMAP_CREDENTIALS, nullptr, MBRemapCredentialsParms, ThNameUidRemapWorker),
    QVFS_WORKER(MB_REMAP_STAT_ID_PAIR, nullptr, MBRemapStatIDPairParms, ThNameUidRemapWorker),
};

#undef QVFS_ROW
#undef QVFS_SERVED
#undef QVFS_WORKER

}  // namespace

// The table is static and constant: the caller neither frees nor changes it. The two id-remapping
// rows show a null handler here even after registration, so test a handler before calling through
// it.
const QVFSRow* qvfsRows(size_t* n) {
  *n = sizeof rows / sizeof rows[0];
  return rows;
}

// The remapping handlers come in as arguments, so this layer needs no include of the one above it.
// Both must be set.
void RegisterQVFSMailboxes(const QVFSUpperHandlers& upper) {
  for (const QVFSRow& r : rows) {
    // Copied because the rows are constant; the substitution below changes only what is
    // registered.
    void (*handler)(Mailbox*) = r.handler;
    // Chosen by type, not by finding a null handler: a further row with a null handler needs its
    // own line here, or the assertion below fails.
    if (r.type == MB_REMAP_CREDENTIALS) handler = upper.remapCredentials;
    if (r.type == MB_REMAP_STAT_ID_PAIR) handler = upper.remapStatIDPair;
    // Stops a missing handler at registration, before a request of that type could reach a null
    // pointer. The remapping rows stand last, so the other types are already registered when one
    // of these two fails.
    LOGASSERT(handler != nullptr);
    Mailbox::registerHandler(r.type, r.allocType, handler, r.size, r.name, r.disposition);
  }
}
