// QVSClose and OpenInstance::closeInst (FileOpen.h): the end of an
// instance's read-ahead, and for a writer the trim of the file's last block
// with the flush of its buffers and the release of its allocators.

#include "classes/basic/LogAssert.h"
#include "dir/FileOpen.h"
#include "log/LogFile.h"
#include "log/UpdateLogger.h"
#include "openfile/FSOperation.h"
#include "openfile/OpenFile.h"
#include "openfile/OpenInstance.h"
#include "stripe/StripeGroup.h"

Errno (*closeShrinkLastBuffer)(OpenFile* f, FSOperation* op) = nullptr;
std::atomic<uint64_t> closeShrinks{0};

namespace {

// The tags of a close's file lock; both read the inode.
constexpr int CloseTagReader = GFL_READ_INODE;
constexpr int CloseTagWriter = 0x3000000 | GFL_READ_INODE;

// Another instance of the file has written.
bool otherWriter(OpenFile* f, OpenInstance* self) {
  ThMutexHolder h(&f->objMutex);
  for (OpenInstance* i = f->firstoiP; i != nullptr; i = i->nextoiP)
    if (i != self && (i->flags & OIHasWritten)) return true;
  return false;
}

// A reader's close: a dirty access time written (the inode copied to the
// newest snapshot first when one was taken since).
Errno closeReader(OpenFile* f) {
  if (!f->metadata.atimeDirty) return E_OK;
  StripeGroup* sg = f->sgP;
  LOGASSERT(sg->fsP != nullptr);
  FSOperation op;
  if (Errno rc = op.getFileLock(f, lmRO, 0, CloseTagReader)) return rc;
  Errno rc = E_OK;
  const int newest = sg->newestSnapId();
  if (newest > 0 && f->metadata.inodeCopiedSnapId < newest)
    rc = f->metadata.copyInodeToPrevSnapshot();
  f->metadata.setInodeDirtyAndVerify(0);
  op.relFileLock();
  return rc;
}

// Whether the writer's close may trim the last block: the file's own
// tokens decide (tail: the bytes of the last block in use).
bool mayShrink(OpenFile* f, const OpenInstance* oi, int64_t lastBlockStart, int64_t size) {
  if (f->mnodeLk.effToken == lmXW) return true;
  if ((oi->openFlags & OF_APPEND) && f->mnodeLk.effToken <= lmWF) return false;
  const ByteRange range{uint64_t(lastBlockStart), uint64_t(size)};
  return f->brToken.crtTestRange(f, range, brRO, f->brl.localNode) == E_OK;
}

// A writer's close of a file with no data, on its metanode: all its inode
// holds beyond its logged updates (the create, link changes) are its times.
// The log forced up to those updates keeps the file across a crash as the
// inode's write after that force did, at one write in place of two; the
// inode goes to disk with the log's wrap, a sync, a token revoke or the
// unmount, as a new directory's does.
bool inodeLeftToLog(OpenFile* f) {
  const FileMetadata& md = f->metadata;
  return f->mnodeStatusIs(ACTIVE_MN) && md.inodeLoggerP != nullptr && md.inode.fileSize == 0 &&
         md.lastDataBlock.load() < 0;
}

Errno forceInodeUpdates(OpenFile* f) {
  LogFile* lf = f->sgP->lfP;
  if (lf == nullptr) return E_OK;
  int64_t lsn;
  {
    ThMutexHolder h(&UpdateLogger::classMutex);
    lsn = f->metadata.inodeLoggerP->lastUpdateLsn;
  }
  if (lsn == 0) return E_OK;
  ThMutexHolder h(&lf->mutex);
  return lf->forceHaveLock(lsn);
}

// A writer's close, repeated once with the lock taken again in wa when
// the change to wa had to let it go.
Errno closeWriter(OpenFile* f, OpenInstance* oi) {
  LockModeEnum mode = lmRO;
  for (;;) {
    FSOperation op;
    if (Errno rc = op.getFileLock(f, mode, 0, CloseTagWriter)) return rc;
    FileMetadata& md = f->metadata;
    if (md.atimeDirty) md.setInodeDirtyAndVerify(0);
    void* range = nullptr;
    ByteRange last{0, 0};
    const bool trim = !otherWriter(f, oi) && f->dsMode == dsNotDS && f->pyxState == 0 &&
                      md.inode.status() == InodeUserFile && md.inode.nlink > 0;
    const int64_t lastBlock = md.lastDataBlock.load();
    if (trim && !(oi->flags & OIKeepLastBlock) && lastBlock >= 0) {
      const int64_t bytes = md.getDataBytesPerFileBlock();
      const int64_t size = md.inode.fileSize;
      const int64_t tail = size - lastBlock * bytes;
      const int64_t full = int64_t(md.subblocksPerFileBlock - 1) * f->sgP->sgDesc.subblockSize;
      if (tail <= full && mayShrink(f, oi, lastBlock * bytes, size)) {
        LockModeEnum got = op.fileLockMode;
        Errno rc = E_OK;
        if (op.fileLockMode != lmWA)
          rc = f->inodeLk.change_lock_vorle(f, op.fileLockMode, lmWA, &got, LKF_NOWAIT, 0);
        if (rc == E_WOULDBLOCK) {
          // Taken again in wa from the start: what was read may have moved.
          mode = lmWA;
          continue;
        }
        if (rc == E_OK) {
          op.fileLockMode = got;
          last = ByteRange{uint64_t(lastBlock * bytes), uint64_t((lastBlock + 1) * bytes - 1)};
          if (f->brl.brLock(last, brXW, &range, 0, 0, nullptr) != E_OK) range = nullptr;
          if (range != nullptr) {
            (void)f->AcquireFlushFlag(0, 0);
            closeShrinks.fetch_add(1);
            if (closeShrinkLastBuffer != nullptr) (void)closeShrinkLastBuffer(f, &op);
            f->ReleaseFlushFlag(0);
          }
        }
      }
    }
    Errno rc;
    if (inodeLeftToLog(f)) {
      rc = fileInodeCalls.flushFile != nullptr ? fileInodeCalls.flushFile(f, FF_DATA_ONLY) : Errno(E_OK);
      if (rc == E_OK) rc = forceInodeUpdates(f);
    } else {
      rc = fileInodeCalls.flushFile != nullptr ? fileInodeCalls.flushFile(f, FF_DATA | FF_INODE) : Errno(E_OK);
    }
    if (range != nullptr) f->brl.brUnlock(last, brXW, range);
    md.clearFileAllocators();
    op.relFileLock();
    return rc;
  }
}

}  // namespace

Errno OpenInstance::closeInst(int closeFlags, unsigned quick) {
  OpenFile* f = ofP;
  {
    ThMutexHolder h(&mutex);
    pendingPrefetches.reset();
    pendingReleases.reset();
    active = 0;
  }
  if (quick) return E_OK;
  Errno rc = hideAndWaitUntilIdle();
  if (rc == E_OK) {
    const bool writer = (flags & OIHasWritten) || (closeFlags & OF_WRITE);
    rc = writer ? closeWriter(f, this) : closeReader(f);
  }
  if (flags & OIIsMmap) f->mmapFlag = 0;
  if (flags & OIOpenedDirect) {
    const int32_t left = f->dioCount.fetch_sub(1) - 1;
    LOGASSERT(left >= 0 && "ofP->dioCount >= 0");
  }
  return rc;
}

Errno QVSClose(OpenInstance* oi, int closeFlags) {
  StripeGroup* sg = oi->ofP->sgP;
  sg->BeginUse();
  if (sg->isPanicked()) {
    sg->EndUse();
    return E_PANIC;
  }
  const Errno rc = oi->closeInst(closeFlags, 0);
  (void)oi->deleteOpenInstance();
  sg->EndUse();
  return rc;
}
