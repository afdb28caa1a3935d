// A file's inode block made sure of in the previous snapshot before the
// inode changes: the snapshot then keeps the inode as it was when the
// snapshot was taken. Only the file system's manager changes snapshot inode
// files; this asks it where the previous snapshot lacks the block. A
// previous snapshot being deleted is passed over to the one before it,
// into which the deleted one's version of the file is pushed first.
//
// Success only is remembered (inodeCopiedSnapId): after a failure the next
// change checks again.

#include "fs/FileIds.h"
#include "inode/FileSystem.h"
#include "inode/LLOpenFile.h"
#include "openfile/OpenFile.h"
#include "inode/SnapshotPush.h"
#include "stripe/StripeGroup.h"

namespace {

// The copy holds up to the version's own snapshot, for the live file up
// to the newest snapshot.
void rememberCopied(FileMetadata& m) {
  const int v = m.snapId();
  m.inodeCopiedSnapId = v == SNAPID_ROOT ? m.stripeGroup()->newestSnapId() : v;
  m.inodeCopiedSnapIdValid = 1;
}

LLOpenFile* inodeFileOf(StripeGroup* sg, int snap) {
  Errno err = E_OK;
  return getSnapshotFileP(sg, snap, 1, &err);
}

}  // namespace

bool FileMetadata::inodeCopyDue() {
  return snapId() == SNAPID_ROOT && inodeCopiedSnapId < stripeGroup()->newestSnapId();
}

Errno FileMetadata::copyInodeToPrevSnapshot() {
  StripeGroup* sg = stripeGroup();
  const int v = snapId();
  const int ino = int(inodeNumber());
  uint32_t deleted = 0;
  int p = getPrevSnapshotId(sg, v, &deleted);
  if (p < 0) return E_OK;
  if (deleted) {
    const int p2 = getPrevSnapshotId(sg, p, nullptr);
    if (p2 >= 0)
      if (Errno rc = QVSPushSnapshotFile(sg, FileUID{p, uint32_t(ino), 0xFFFFFFFF}, p2)) return rc;
    p = p2;
  }
  if (p >= 0) {
    LLOpenFile* pf = inodeFileOf(sg, p);
    if (pf == nullptr) return E_SNAP_INODE_FILE;
    Errno rc = pf->checkInodeAddr(ino, nullptr);
    if (rc == E_NO_BLOCK_ADDR) {
      // The manager's recovery-time cleanup runs: nothing is copied, and
      // nothing remembered.
      if (sg->fsckRecovering()) return E_OK;
      LLOpenFile* vf = inodeFileOf(sg, v);
      rc = vf != nullptr ? vf->copyBlockToSnapshot(ino) : Errno(E_SNAP_INODE_FILE);
    }
    if (rc != E_OK) return rc;
  }
  rememberCopied(*this);
  return E_OK;
}

Errno FileMetadata::verifyInodeWasCopied() {
  StripeGroup* sg = stripeGroup();
  const int ino = int(inodeNumber());
  uint32_t deleted = 0;
  const int p = getPrevSnapshotId(sg, snapId(), &deleted);
  if (p < 0) return E_OK;
  LLOpenFile* pf = inodeFileOf(sg, p);
  if (pf == nullptr) return E_SNAP_INODE_FILE;
  Errno rc = pf->checkInodeAddr(ino, nullptr);
  if (rc == E_NO_BLOCK_ADDR) {
    bool ask = true;
    if (deleted) {
      const int p2 = getPrevSnapshotId(sg, p, nullptr);
      LLOpenFile* p2f = p2 >= 0 ? inodeFileOf(sg, p2) : nullptr;
      if (p2 < 0) {
        rc = E_OK;
        ask = false;
      } else if (p2f == nullptr) {
        return E_SNAP_INODE_FILE;
      } else if (Errno older = p2f->checkInodeAddr(ino, nullptr); older != E_NO_BLOCK_ADDR) {
        rc = older;
        ask = false;
      }
    }
    // This node's view may lag the manager's: its answer holds.
    if (ask) rc = pf->checkInodeAddrAtSGMgr(ino);
  }
  if (rc == E_OK) rememberCopied(*this);
  return rc;
}
