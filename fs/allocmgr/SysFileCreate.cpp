// Reserved system files made in a fresh inode of the inode allocation map
// and destroyed again: the inode allocated, its file locked xw and read as
// the deleted inode it is, prepared, finished as a system file, written,
// and its allocation finished in the map.

#include "fs/allocmgr/SysFileCreate.h"

#include "fs/InodeFormat.h"
#include "fs/SysFileFormat.h"
#include "ialloc/SGInodeMap.h"
#include "log/LogFile.h"
#include "openfile/FSOperation.h"
#include "openfile/OpenFile.h"
#include "stripe/StripeGroup.h"

namespace {

constexpr unsigned SysFileMode = 0x8000;  // a regular file, no permissions

// The size in subblocks is first turned into the code createFilePrepare takes; a size without one
// ends here. The metadata replication defaults fill both pairs of replica arguments.
Errno prepare(StripeGroup* sg, FileMetadata& m, int subblocksPerBlock) {
  const StripeGroupDesc& d = sg->sgDesc;
  int code = 0;
  if (Errno rc = GetFblockSize(subblocksPerBlock, &code)) return rc;
  return m.createFilePrepare(code, d.defaultMetadataReplicas, d.defaultMaxMetadataReplicas,
                             d.defaultMetadataReplicas, d.defaultMaxMetadataReplicas, HiResTime::now(), 0, 0, 0,
                             SysFileMode, nullptr, 0, 0);
}

}  // namespace

Errno sysFileCreate(StripeGroup* sg, SGInodeMap* im, int disk, int subblocksPerBlock, FileUID* uid) {
  *uid = FileUID{};
  int ino = -1;
  int64_t lsn = 0;
  Errno rc = im->allocInode(&ino, &lsn);
  // A success that leaves ino at -1 means that the map had no free inode to give.
  if (rc == E_OK && ino < 0) rc = E_NOSPC;
  if (rc != E_OK) return rc;
  bool prepared = false;
  uint32_t gen = 0;
  {
    FSOperation op;
    OpenFile* f = nullptr;
    rc = op.createLockedFile(sg, FileUID{SNAPID_ROOT, uint32_t(ino), 0}, 2, lmXW, &f, nullptr, 0);
    FileMetadata* m = f != nullptr ? &f->metadata : nullptr;
    if (rc == E_OK) {
      // A fresh inode: read as the deleted one the map handed out.
      if (f->isInodeValid()) {
        // Whatever header is cached is dropped first, so that getInode reads the inode anew, with
        // flags that admit a deleted one.
        ThMutexHolder h(&f->objMutex);
        f->setInodeValid(false);
        m->invalidateInodeHeader();
      }
      rc = m->getInode(0xFFFFFFFF, FileMetadata::GI_DELETED | FileMetadata::GI_NLINK0, nullptr);
      if (rc == E_OK && m->inode.status() != InodeDeleted) rc = E_METADATA;
    }
    if (rc == E_OK) {
      rc = prepare(sg, *m, subblocksPerBlock);
      prepared = rc == E_OK;
    }
    if (rc == E_OK) {
      m->createFileFinish(InodeReserved);
      if (disk >= 0) m->setRestrictedAllocationDisk(disk);
      rc = m->writeInode(nullptr, 0);
      // createFileFinish has already changed the status, so a failed write sets it back to
      // deleted; the cancel below is made only for that status.
      if (rc != E_OK) {
        ThMutexHolder h(&f->objMutex);
        m->inode.setStatus(InodeDeleted);
      }
    }
    // prepared is tested before m is used, since m is null when no file was opened.
    if (rc != E_OK && prepared && m->inode.status() == InodeDeleted) m->createFileCancel();
    // The cached header of a failed creation is invalidated, so a later user of the open file does
    // not take it for a real one.
    if (rc != E_OK && f != nullptr) {
      ThMutexHolder h(&f->objMutex);
      f->setInodeValid(false);
      m->invalidateInodeHeader();
    }
    if (rc == E_OK) gen = m->inode.generation;
  }
  if (rc == E_OK) rc = im->markAllocated(ino, lsn);
  // The inode goes back to the map whichever step failed. The result of giving it back is ignored,
  // so the caller sees the first error, with *uid still empty.
  if (rc != E_OK) {
    unsigned wasFree = 0;
    im->deallocInode(ino, 0, &wasFree);
    return rc;
  }
  *uid = FileUID{SNAPID_ROOT, uint32_t(ino), gen};
  return E_OK;
}

Errno sysFileRemove(StripeGroup* sg, SGInodeMap* im, uint32_t ino) {
  Errno rc = E_OK;
  {
    FSOperation op;
    OpenFile* f = nullptr;
    rc = op.createLockedFile(sg, FileUID{SNAPID_ROOT, ino, 0}, 2, lmXW, &f, nullptr, 0);
    if (rc == E_OK && !f->isInodeValid()) rc = f->metadata.getInode(0xFFFFFFFF, 0, nullptr);
    if (rc == E_OK) rc = f->metadata.destroyFile();
    if (rc == E_OK) rc = f->metadata.writeInode(nullptr, 0);
  }
  // The map gets the inode back only once its deletion is written; the other order could hand it
  // out while it still describes the old file.
  if (rc == E_OK) {
    unsigned wasFree = 0;
    rc = im->deallocInode(int(ino), 0, &wasFree);
  }
  // The log is forced up to its last record as of now, which includes what the removal logged
  // before this point.
  if (rc == E_OK && sg->lfP != nullptr) {
    LogFile* lf = sg->lfP;
    const int64_t last = lf->getLastLsn();
    ThMutexHolder h(&lf->mutex);
    rc = lf->forceHaveLock(last);
  }
  return rc;
}
