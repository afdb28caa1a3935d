// DeferredDeletions.h: the walk of the inode allocation map's marked
// inodes, each finished under its inode token in xw, so that a node that
// still creates or uses it is never disturbed.

#include "dir/DeferredDeletions.h"

#include <cstdio>

#include "classes/basic/Console.h"
#include "classes/basic/LogAssert.h"
#include "fs/IAllocFormat.h"
#include "fs/InodeFormat.h"
#include "ialloc/SGInodeMap.h"
#include "inode/FileSystem.h"
#include "openfile/FSOperation.h"
#include "openfile/OpenFile.h"
#include "openfile/OpenInstance.h"
#include "stripe/StripeGroup.h"
#include "tasking/threads/Thread.h"

namespace {

constexpr uint32_t AnyGeneration = 0xFFFFFFFFu;
// createOpenInstance's purpose that accepts a deleted inode and a link
// count of 0.
constexpr int OpenEvenDeleted = 2;

// The marked inode ino, open through oi, finished: freed when it was never
// initialised, left to its last close when no link keeps it, else its mark
// cleared. A log file's link count is the log table's word. Values read
// from disk that make no sense leave the inode marked, with a line in the
// daemon's log.
Errno finishMarked(StripeGroup* sg, SGInodeMap* im, OpenInstance* oi, int ino) {
  OpenFile* f = oi->ofP;
  FileMetadata& m = f->metadata;
  if (m.inode.status() == InodeLogFile) {
    int count = 0;
    (void)sg->CheckLogFile(ino, &count);
    if (count != 0 && count != 1) {
      consprintf(stderr, "%s: inode %d is named by %d log-table entries; left marked\n", sg->getFullName(), ino,
                 count);
      return E_OK;
    }
    if (m.inode.nlink != uint16_t(count)) {
      m.setNlink(uint16_t(count));
      m.setInodeDirtyAndVerify(0);
    }
  }
  if (m.inode.status() == InodeDeleted) return im->deallocInode(ino, 0, nullptr);
  bool destroy = false;
  {
    ThMutexHolder h(&f->objMutex);
    const int xattrFile = StripeGroupDesc::specialFileInodeNow(sg->sgDesc.xAttrFileInode);
    if (m.inode.nlink == 0 && ino != xattrFile) f->destroyOnLastClose = destroy = true;
  }
  return destroy ? E_OK : im->finishAllocation(ino, 0);
}

}  // namespace

void QVSDoDeferredDeletions(StripeGroup* sg) {
  FileSystem* fs = __atomic_load_n(&sg->fsP, __ATOMIC_ACQUIRE);
  if (fs == nullptr || fs->inodeMapP == nullptr) return;
  SGInodeMap* im = fs->inodeMapP;
  int ino = -1;
  for (;;) {
    FatBit found = FatBit00;
    if (im->findNextToBeDeleted(&ino, &found) != E_OK || ino < 0) return;
    // An inode this node's own threads are creating is theirs alone: the
    // token keeps other nodes out, not this node's threads.
    if (im->IsInTransit(ino) != E_OK) continue;
    FSOperation op;
    OpenInstance* oi = nullptr;
    if (op.createOpenInstance(&oi, sg, FileUID{0, uint32_t(ino), AnyGeneration}, 0, lmXW, 0, OpenEvenDeleted,
                              nullptr, 0) != E_OK)
      continue;
    LOGASSERT(oi->ofP != nullptr && oi->ofP->firstoiP != nullptr && oi->ofP->getInodeNum() == uint32_t(ino));
    // Again under the token: another node may have finished it meanwhile.
    FatBit value = FatBit00;
    const Errno read = im->queryInode(ino, &value);
    Errno rc = E_OK;
    if (read == E_OK && value == FatBit(BeingCreatedBit) && im->CheckIntransitInode(ino) != E_OK)
      value = FatBit(InodeUsedBit);
    if (read == E_OK && (value == FatBit(ToBeDeletedBit) || value == FatBit(BeingCreatedBit)))
      rc = finishMarked(sg, im, oi, ino);
    if (rc != E_OK)
      consprintf(stderr, "%s: the deletion of inode %d deferred again: err %d\n", sg->getFullName(), ino, int(rc));
    op.relFileLock();
    // A file left to its last close is destroyed here.
    rc = oi->deleteOpenInstance();
    if (rc != E_OK)
      consprintf(stderr, "%s: inode %d not destroyed: err %d\n", sg->getFullName(), ino, int(rc));
    if (read != E_OK) return;
  }
}

namespace {

// The walks asked of one map, run on a thread of their own: a walk may wait
// for an inode's token, which neither the mount nor the recovery that asks
// for it should. Asks that come while it runs make it walk once more.
void walkBody(void* arg) {
  auto* sg = static_cast<StripeGroup*>(arg);
  SGInodeMap* im = sg->fsP->inodeMapP;
  for (;;) {
    const int asked = im->markedInodeWalks.load();
    QVSDoDeferredDeletions(sg);
    if (im->markedInodeWalks.fetch_sub(asked) == asked) break;
  }
  // The use that kept the file system open for the walk.
  sg->EndUse();
}

}  // namespace

void deferredDeletionsAfterRecovery(StripeGroup* sg, bool again) {
  FileSystem* fs = __atomic_load_n(&sg->fsP, __ATOMIC_ACQUIRE);
  if (fs == nullptr || fs->inodeMapP == nullptr) return;
  SGInodeMap* im = fs->inodeMapP;
  if (im->markedInodesWalked.exchange(true) && !again) return;
  if (im->markedInodeWalks.fetch_add(1) != 0) return;
  sg->BeginUse();
  if (newThread(ThNameBackgroundFileDeletion, walkBody, sg, ThPoolNonCritical) != nullptr) return;
  im->markedInodeWalks.store(0);
  sg->EndUse();
  consprintf(stderr, "%s: no thread for the walk of the inodes marked to be deleted; they stay marked\n",
             sg->getFullName());
}
