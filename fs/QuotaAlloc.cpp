// Quota-charged allocation and freeing of inodes and blocks. Order of the
// charges and lock order at the top of fs/QuotaAlloc.h.

#include "fs/QuotaAlloc.h"

#include "classes/basic/LogAssert.h"
#include "fs/InodeFormat.h"
#include "ialloc/SGInodeMap.h"
#include "openfile/OpenFile.h"

// A snapshot of the owner, replication and status as they stand now, except hint, which points
// into the open file. The file must therefore outlive the result, and an allocator that moves the
// hint moves the file's own. inodeLockValid records whether the inode lock was valid at this
// moment; allocBlockQuota asserts it.
QuotaFile quotaFileOf(OpenFile* file) {
  QuotaFile q;
  q.inodeLockValid = file->inodeLk.get_obj_status() == lkValid;
  q.id.inodeNum = file->metadata.inodeNumber();
  q.id.snapId = file->metadata.snapId();
  q.uid = file->metadata.inode.uid;
  q.gid = file->metadata.inode.gid;
  q.dataReplicas = file->metadata.inode.currentDataReplicas;
  q.status = file->metadata.inode.status();
  q.hint = &file->allocHint;
  return q;
}

Errno SGInodeMapQuota::deallocInode(int inode, unsigned allowFree, unsigned* wasFree) {
  return map_->deallocInode(inode, allowFree, wasFree);
}

bool SGInodeMapQuota::place(int inode, int* row, int* region, int* bit) {
  SGInodeMap::inode2IAllocSeg(inode, map_->sgDescP->imapLayout, region, row, bit);
  // With 4 regions, region 3 is accepted, 4 and -1 are refused. The outputs are filled in either
  // case, so a caller must look at the result before using them.
  return *region >= 0 && *region < map_->nRegions;
}

namespace {

// The shadow table's entry of a change, made while an online check runs
// (anyState), or while it runs in state 1.
template <typename Enter>
void whileChecking(QuotaClient* qc, bool anyState, Enter enter) {
  // The state is read and the entry made in one hold of the mutex, so the check cannot start or
  // end between the two.
  qc->lockOnlineCheck();
  const int32_t s = qc->onlineCheckState();
  if (anyState ? s != 0 : s == 1) enter();
  qc->unlockOnlineCheck();
}

FileUID inodeId(int inode, int snapId) {
  FileUID f;
  f.inodeNum = uint32_t(inode);
  f.snapId = snapId;
  return f;
}

}  // namespace

Errno allocInodeQuota(QuotaClient* qc, QuotaInodeMap* imap, int inode, int snapId, unsigned uid,
                      unsigned gid) {
  if (qc == nullptr) return E_OK;
  const FileUID id = inodeId(inode, snapId);
  Errno rc = qc->GetLocalQuota(uid, QuotaUser, 0, 1, id);
  // No quota for the user ends the work at once: the group is not asked and the shadow table gets
  // no entry.
  if (rc == E_NO_QUOTA) return E_OK;
  if (rc != E_OK) return rc;
  rc = qc->GetLocalQuota(gid, QuotaGroup, 0, 1, id);
  if (rc != E_OK) {
    qc->FixLocalQuota(uid, QuotaUser, 0, 1, 0);
    return rc;
  }
  LOGASSERT(imap != nullptr);
  int row = 0, region = 0, bit = 0;
  if (!imap->place(inode, &row, &region, &bit)) {
    // The caller does not allocate the inode: nothing stays charged.
    qc->FixLocalQuota(uid, QuotaUser, 0, 1, 0);
    qc->FixLocalQuota(gid, QuotaGroup, 0, 1, 0);
    return E_INVAL;
  }
  qc->FixLocalQuota(uid, QuotaUser, 0, 1, 1);
  qc->FixLocalQuota(gid, QuotaGroup, 0, 1, 1);
  // Entered after both charges are final, so that a charge undone above leaves no trace in the
  // shadow table.
  whileChecking(qc, true, [&] { qc->FixShadowTable(uid, gid, 0, 1, row, region, bit); });
  return E_OK;
}

Errno deallocInodeQuota(QuotaClient* qc, QuotaInodeMap* imap, int inode, int snapId, unsigned allowFree,
                        unsigned uid, unsigned gid) {
  unsigned wasFree = 0;
  Errno rc = imap->deallocInode(inode, allowFree, &wasFree);
  if (rc != E_OK) return rc;
  // Crediting an inode that was free already would take it off the owner's usage twice.
  if (wasFree || qc == nullptr) return E_OK;
  const FileUID id = inodeId(inode, snapId);
  rc = qc->FreeLocalQuota(uid, QuotaUser, 0, 1, id);
  if (rc == E_NO_QUOTA) return E_OK;
  qc->FreeLocalQuota(gid, QuotaGroup, 0, 1, id);
  whileChecking(qc, false, [&] {
    int row = 0, region = 0, bit = 0;
    if (!imap->place(inode, &row, &region, &bit)) {
      rc = E_INVAL;
      return;
    }
    rc = E_OK;
    qc->FixShadowTable(uid, gid, 0, -1, row, region, bit);
  });
  return rc;
}

Errno allocBlockQuota(QuotaClient* qc, const QuotaFile& file, FileAllocator* allocator, int strict,
                      fsDiskAddr* out, int nSubblocks) {
  LOGASSERT(file.inodeLockValid);
  const int r = file.dataReplicas;
  // Widened before the multiplication. 32 subblocks at 2 replicas charge 64.
  const int64_t amount = int64_t(nSubblocks) * r;
  bool charging = qc != nullptr && file.status != InodeReserved && file.status != InodeLogFile;
  auto clearOut = [&] {
    out->broken = 0;
    out->nReplicas = 0;
    out->nSubblocks = nSubblocks;
  };
  if (charging) {
    Errno rc = qc->GetLocalQuota(file.uid, QuotaUser, amount, 0, file.id);
    if (rc == E_NO_QUOTA) {
      // The block is still allocated, just without a charge to settle afterwards; the group is not
      // asked.
      charging = false;
    } else if (rc != E_OK) {
      clearOut();
      return rc;
    } else if ((rc = qc->GetLocalQuota(file.gid, QuotaGroup, amount, 0, file.id)) != E_OK) {
      // The user's charge is already standing here and must be undone, or it would count subblocks
      // that were not allocated.
      qc->FixLocalQuota(file.uid, QuotaUser, amount, 0, 0);
      clearOut();
      return rc;
    }
  }
  const Errno rc = allocator->alloc(r, nSubblocks, strict, out, file.hint);
  if (charging) {
    // One report settles both charges: 1 keeps them after a successful allocation, 0 takes both
    // back. Without this step they would stay pending.
    const int report = rc == E_OK ? 1 : 0;
    qc->FixLocalQuota(file.uid, QuotaUser, amount, 0, report);
    qc->FixLocalQuota(file.gid, QuotaGroup, amount, 0, report);
    if (rc == E_OK)
      whileChecking(qc, false,
                    [&] { qc->FixShadowTableBlockCount(file.id, file.uid, file.gid, amount); });
  }
  return rc;
}

Errno deallocBlockQuota(QuotaClient* qc, BaseAllocMap* map, const fsDiskAddr& addr, const QuotaFile& file,
                        long long lsn, int flags) {
  // The address's own replica count is used, not the file's current one: an address with 2
  // replicas of 32 subblocks credits 64 even if the file has since gone to 3.
  const int64_t amount = int64_t(addr.nReplicas) * addr.nSubblocks;
  const bool crediting = (flags & 1) == 0 && qc != nullptr;
  Errno rc = map->dealloc(addr, lsn, flags);
  // The credit follows the free, so a failed dealloc leaves the owner charged for blocks still in
  // use.
  if (rc != E_OK || !crediting) return rc;
  rc = qc->FreeLocalQuota(file.uid, QuotaUser, amount, 0, file.id);
  if (rc == E_NO_QUOTA) return E_OK;
  qc->FreeLocalQuota(file.gid, QuotaGroup, amount, 0, file.id);
  whileChecking(qc, false, [&] { qc->FixShadowTableBlockCount(file.id, file.uid, file.gid, -amount); });
  return rc;
}
