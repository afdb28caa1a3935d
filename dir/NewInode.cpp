// NewInode.h: the fresh inode of a create or mkdir.

#include "dir/NewInode.h"

#include <algorithm>

#include "fs/InodeFormat.h"
#include "fs/QuotaAlloc.h"
#include "fs/fserrlog.h"
#include "ialloc/SGInodeMap.h"
#include "openfile/OpenFile.h"
#include "stripe/StripeGroup.h"

namespace {

QuotaClient* quotaOfSg(StripeGroup* sg) { return static_cast<QuotaClient*>(sg->quotaClient()); }

}  // namespace

Errno allocNewInode(SGInodeMap* im, int* ino, int64_t* lsn) {
  *ino = -1;
  if (Errno rc = im->allocInode(ino, lsn)) return rc;
  // The map can succeed and still leave *ino at the preset -1; that is how a full map is told from
  // a map error.
  return *ino < 0 ? E_NOSPC : E_OK;
}

Errno readFreeInode(StripeGroup* sg, OpenFile* f, int ino, bool read, bool* inUse) {
  *inUse = false;
  // A valid cached inode is the current one under the exclusive token: a
  // file destroyed here holds its deleted inode, with the generation the
  // next one follows, there alone until it is written.
  if (read) {
    if (Errno rc = f->metadata.getInode(0xFFFFFFFFu, FileMetadata::GI_DELETED | FileMetadata::GI_COPY_SNAP,
                                        nullptr))
      return rc;
  }
  // Deleted is the one status that counts as free; with read false the inode already held in f is
  // judged as it stands.
  if (f->metadata.inode.status() == InodeDeleted) return E_OK;
  const std::vector<char> image = storedInodeImage(sg, f->metadata);
  LogFSError(FSErrCreate, sg->volumeName(), "4 v", uint32_t(ino), image.data(),
             uint32_t(Inode::getHeaderLen(sg->sgDesc.diskAddrSize) + 24));
  *inUse = true;
  return E_METADATA;
}

Errno chargeNewInode(StripeGroup* sg, SGInodeMap* im, int ino, unsigned uid, unsigned gid, bool* charged) {
  SGInodeMapQuota q(im);
  // The map goes along wrapped as q. *charged is set just on success, and giveNewInodeBack depends
  // on it to choose how to undo this step.
  const Errno rc = allocInodeQuota(quotaOfSg(sg), &q, ino, 0, uid, gid);
  *charged = rc == E_OK;
  return rc;
}

void giveNewInodeBack(StripeGroup* sg, SGInodeMap* im, int ino, bool charged, unsigned uid, unsigned gid) {
  if (charged) {
    SGInodeMapQuota q(im);
    (void)deallocInodeQuota(quotaOfSg(sg), &q, ino, 0, 0, uid, gid);
    // The quota call was given the map through q and returns the inode together with the charge,
    // so going on to deallocInode would free it a second time.
    return;
  }
  unsigned wasFree = 0;
  (void)im->deallocInode(ino, 0, &wasFree);
}

std::vector<char> storedInodeImage(StripeGroup* sg, const FileMetadata& m) {
  const StripeGroupDesc& d = sg->sgDesc;
  // Sized for the larger of the two, so that a wide header fits even where the inode size is
  // smaller; the bytes not written stay zero.
  std::vector<char> image(size_t(std::max<int>(d.inodeSize, InodeWideHeaderLen)), 0);
  m.inode.copyToStored(image.data(), d.diskAddrSize, false);
  return image;
}

void noteModifiedSnapLsn(FileMetadata& m, int64_t lsn) {
  // Zero means no LSN is noted yet. With snapshot ids 7 over 5, calls with LSN 100 and then 200
  // leave 100.
  if (m.inode.fileModifiedSnapId > m.synchedFileModifiedSnapId && m.synchedFileModifiedSnapIdLsn == 0)
    m.synchedFileModifiedSnapIdLsn = uint64_t(lsn);
}
