// QVSOpen and QVSInodeDelete (FileOpen.h).

#include "dir/FileOpen.h"

#include "classes/basic/HiResTime.h"
#include "openfile/FSOperation.h"
#include "openfile/OpenFile.h"
#include "openfile/OpenInstance.h"
#include "stripe/StripeGroup.h"
#include "classes/basic/LogAssert.h"
#include "tasking/linux/kxCalls.h"

Errno (*openTruncation)(FSOperation* op, OpenFile* f, int openFlags, unsigned quiet, unsigned retried) =
    nullptr;

namespace {

// kxUpdateOSNode's flags: the node's times, and its size and blocks.
constexpr int KxRefreshTimes = 0x20;
constexpr int KxRefreshAfterTrunc = 0x28;

bool isQuotaFile(StripeGroup* sg, const FileUID& fid) {
  const int32_t ino = int32_t(fid.inodeNum);
  return fid.snapId <= 0 && (ino == sg->sgDesc.userQFInode || ino == sg->sgDesc.groupQFInode);
}

// Data shipping serves the file past its first phase of entering.
bool dataShipped(const OpenFile* f) {
  return f->dsMode == dsEnteringP2 || f->dsMode == dsInDS || f->dsMode == dsExiting;
}

// The file's instance and its open's state, once the instance exists and
// the operation holds the file's lock; the open's error.
Errno openInstance(FSOperation& op, StripeGroup* sg, FileUID* fid, int openFlags, int mode, void* mmapData,
                   OpenInstance* oi, unsigned quiet, unsigned* truncRetry) {
  OpenFile* f = oi->ofP;
  LOGASSERT(f != nullptr && f->getInodeNum() == fid->inodeNum);
  {
    // Another instance's close changes the count under the file's mutex.
    ThMutexHolder h(&f->objMutex);
    LOGASSERT(f->openInstCount > 0);
    if (!(openFlags & OF_WRITE) && f->bufDescHeadP == nullptr) oi->flags |= OINoFastRdWr;
  }
  // A pure read open without access-time updates reads the inode as it
  // is; any other copies it to the previous snapshot first.
  const bool pureRead = (openFlags & (OF_READ | OF_WRITE | OF_TRUNC | OF_APPEND)) == OF_READ;
  const bool noAtime = sg->skipsAtimeUpdates();
  const int gi = pureRead && (noAtime || quiet) ? FileMetadata::GI_NLINK0
                                                : FileMetadata::GI_NLINK0 | FileMetadata::GI_COPY_SNAP;
  if (Errno rc = f->metadata.getInode(fid->gen, gi, nullptr)) return rc;
  if (dataShipped(f) && ((openFlags & OF_TRUNC) || ((openFlags & OF_WRITE) && mode != OpenForNFS)))
    return E_TXTBSY;

  fid->gen = f->metadata.inode.generation;
  oi->openFlags = openFlags;
  if (mmapData != nullptr) {
    f->mmapFlag = 1;
    oi->flags |= OIIsMmap;
    oi->flags2 |= OI2Mmap;
  }
  if (mode == OpenForNFS) oi->flags |= OIIsNFS;
  if ((openFlags & OF_DIRECT) || f->metadata.checkDioAttr()) oi->flags |= OIOpenedDirect;

  if (openFlags & OF_TRUNC) {
    LOGASSERT(op.fileLockMode == lmXW && mode != OpenForNFS);
    oi->flags |= OIHasWritten;
    if (openTruncation == nullptr) return E_NOSYS;
    if (Errno rc = openTruncation(&op, f, openFlags | OF_WRITE, quiet, *truncRetry)) return rc;
    (void)kxUpdateOSNode(f, KxRefreshAfterTrunc);
  }
  if ((openFlags & OF_CREATE) && !quiet) {
    f->metadata.setTimes(6, nullptr);
    (void)kxUpdateOSNode(f, KxRefreshTimes);
  }
  if (oi->flags & OIOpenedDirect) f->dioCount.fetch_add(1);
  return E_OK;
}

}  // namespace

Errno QVSOpen(StripeGroup* sg, FileUID* fid, int openFlags, int mode, ext_cred_t*, void* mmapData,
              OpenInstance** oiOut, unsigned quiet, int, unsigned) {
  *oiOut = nullptr;
  if (fid->inodeNum == INVALID_INODE_NUMBER) return E_INVAL;
  if (fid->snapId > 0 && ((openFlags & OF_TRUNC) || !(openFlags & OF_READ))) return E_PERM;
  OperationLockMode opMode = 1;
  LockModeEnum lockMode = lmRO;
  int tag = openFlags & OF_APPEND ? OpenTagAppend : openFlags & OF_WRITE ? OpenTagWrite : OpenTagRead;
  if (openFlags & OF_TRUNC) {
    if (isQuotaFile(sg, *fid)) return E_PERM;
    // NFS never truncates through an open: a request that asks it is
    // refused before anything is locked.
    if (mode == OpenForNFS) return E_INVAL;
    opMode = 2;
    lockMode = lmXW;
    tag = OpenTagTrunc;
  }
  unsigned truncRetry = 0;
  for (;;) {
    FSOperation op;
    OpenInstance* oi = nullptr;
    if (Errno rc = op.createOpenInstance(&oi, sg, *fid, opMode, lockMode, 0, 0, nullptr, tag)) return rc;
    const Errno rc = openInstance(op, sg, fid, openFlags, mode, mmapData, oi, quiet, &truncRetry);
    op.relFileLock();
    if (rc == E_OK) {
      oi->owner = 1;
      *oiOut = oi;
      return E_OK;
    }
    if (oi->flags & OIIsMmap) oi->ofP->mmapFlag = 0;
    (void)oi->deleteOpenInstance();
    if (rc != E_FILE_MUST_BE_COPIED || truncRetry) return rc;
    truncRetry = 1;
  }
}

Errno QVSInodeDelete(StripeGroup* sg, FileUID* fid, int openFlags, int mode, ext_cred_t*) {
  if (fid->inodeNum == INVALID_INODE_NUMBER) return E_INVAL;
  FSOperation op;
  OpenInstance* oi = nullptr;
  const Errno rc = op.createOpenInstance(&oi, sg, *fid, 1, lmRO, 0, 2, nullptr, OpenTagRead);
  if (rc != E_OK) return rc;
  OpenFile* f = oi->ofP;
  {
    // The kernel's reference is a mark, not an open: the count belongs to
    // the instance made here, whose deletion is the file's last close.
    ThMutexHolder h(&f->objMutex);
    f->vfsReference = 0;
  }
  oi->openFlags = openFlags;
  if (mode == OpenForNFS) {
    oi->flags |= OIIsNFS;
    if (f->getFileSize() > 0) oi->flags |= OIKeepLastBlock;
  }
  op.relFileLock();
  (void)oi->deleteOpenInstance();
  return rc;
}
