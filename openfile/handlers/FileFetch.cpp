// The File class's fetch: a lock of one of a file's lock objects that the
// kernel side asks for (mailbox requests 18 and 106) or a look-up asks of
// the table. The file is cached and its inode read for the inode lock; a
// record the request carries is checked before it is believed.

#include <cstring>

#include "bufcache/InodePrefetch.h"
#include "classes/basic/Console.h"
#include "inode/FileMetadata.h"
#include "openfile/FSOperation.h"
#include "openfile/FileHashTab.h"
#include "openfile/OpenFile.h"
#include "stripe/StripeGroup.h"

namespace {

// getInode flags of the fetch: not counted as a read and a link count of 0
// taken; a deleted inode too for a file with open instances; the previous
// snapshot's copy made first for a mode that changes the inode.
constexpr int FetchInodeFlags = FileMetadata::GI_NO_STATS | FileMetadata::GI_NLINK0;

// The file system is open here with its files and not panicked.
bool servesFiles(StripeGroup* sg) {
  return sg != nullptr && sg->isOpen() && sg->fsP != nullptr &&
         !sg->isPanicked();
}

}  // namespace

Errno FileHashTab::fetch(SharedHashTab*, CacheObj* o, uint16_t type, LockModeEnum mode, int flags,
                         void* data, int len) {
  auto* f = static_cast<OpenFile*>(o);
  StripeGroup* sg = f->sgP;
  if (!servesFiles(sg)) return E_STALE;
  // The kernel side's record is checked before anything is locked.
  OpenFileReq req{};
  if (type == otInode) {
    if (len != int(sizeof(OpenFileReq)) || data == nullptr || mode == lmNL) return E_INVAL;
    memcpy(&req, data, sizeof req);
    if (req.inodeNum != f->getInodeNum() || req.snapId != int32_t(f->key.w[3])) return E_INVAL;
    if (req.snapId != 0 && sg->isSnapshotValid(req.snapId) == 0) return E_STALE;
    if (modeChangesInode(mode) && req.snapId != 0) return E_SNAP_NOT_PERMITTED;
    // The fetch ends a lookup in a directory that may start its prefetch.
    if (req.prefetchDirInode != -1 && InodePrefetchInstance::getInodePrefetchDepth() >= 1) {
      LookupDetails d;
      d.dir.inodeNum = uint32_t(req.prefetchDirInode);
      d.dir.snapId = req.prefetchSnapId;
      d.dir.gen = 0;
      d.block = req.prefetchBlock;
      ipsLookupDone(sg, d);
    }
  } else if (type != otDMAPI && type != otSMBOpen) {
    return E_INVAL;
  }
  const int acq = inodeTokenFlags(f, flags, sg->dmapiEnabled == 0);
  LkObj* lk = f->lkObjP(type);
  LockModeEnum got = lmNL;
  f->objMutex.acquire();
  Errno rc = type == otSMBOpen && isShareMode(mode)
                 ? f->smbOpenLk.SMBchange_lock_vorle_m(f, lmNL, mode, &got, acq, nullptr, 0)
                 : lk->lock_vorle_m(f, mode, &got, 0, acq);
  f->objMutex.release();
  if (rc != E_OK) return rc;
  if (type == otInode) {
    if (!f->cached) rc = f->InitOpenFile(FileUID{int32_t(f->key.w[3]), f->getInodeNum(), 0}, sg);
    if (rc == E_OK) {
      int gi = FetchInodeFlags | (f->openInstCount > 0 ? FileMetadata::GI_DELETED : 0);
      if (modeChangesInode(mode)) gi |= FileMetadata::GI_COPY_SNAP;
      rc = f->metadata.getInode(req.gen, gi, nullptr);
    }
  }
  if (rc == E_OK) {
    ThMutexHolder h(&f->objMutex);
    lk->status = lkValid;
  }
  if (rc != E_OK) {
    lk->unlock_vorle(f, got);
    return rc;
  }
  if (got != mode && !isShareMode(mode)) lk->downgrade_lock_vorle(f, got, mode, &got);
  return E_OK;
}
