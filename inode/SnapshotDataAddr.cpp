// A snapshot file's data-block address: a DITTO pointer resolved to the
// block of the next newer version that has one, and what tells two
// versions of one inode number apart.
//
// The resolution opens the newer version read-only and holds a byte-range
// lock over the block while it reads the address, so that the block can be
// neither moved nor rewritten meanwhile; each version's locks go before the
// next version is looked at.

#include "classes/basic/LogAssert.h"
#include "fs/InodeFormat.h"
#include "fs/fsDiskAddr.h"
#include "fs/fserrlog.h"
#include "logger/ErrorLog.h"
#include "openfile/FSOperation.h"
#include "inode/FileSystem.h"
#include "inode/IndBlockDesc.h"
#include "openfile/OpenFile.h"
#include "inode/SnapshotVersion.h"
#include "stripe/StripeGroup.h"

namespace {

bool sameGeneration(uint32_t a, uint32_t b) {
  if ((a >> 16) != 0 && (b >> 16) != 0) return a == b;
  return (a & 0xFFFF) == (b & 0xFFFF);
}

bool quotaPair(const SnapVersion& user, const SnapVersion& reserved) {
  return user.status == InodeUserFile && reserved.status == InodeReserved && reserved.quota;
}

}  // namespace

bool isSameSnapFile(const SnapVersion& a, const SnapVersion& b) {
  if (!sameGeneration(a.gen, b.gen)) return false;
  return a.status == b.status || quotaPair(a, b) || quotaPair(b, a);
}

SnapVersion snapVersionOf(const FileMetadata& m) {
  StripeGroup* sg = m.stripeGroup();
  const int ino = int(m.inodeNumber());
  const int snap = m.snapId();
  SnapVersion v{GenNum{m.inode.generation}.host(), m.inode.status(), false};
  if (snap != 0) {
    v.quota = sg->isSnapQuotaFile(ino, snap) != 0;
  } else {
    ThMutexHolder h(&sg->descMutex);
    v.quota = ino == sg->sgDesc.userQFInode || ino == sg->sgDesc.groupQFInode;
  }
  return v;
}

Errno FileMetadata::getSnapDataBlockDiskAddr(indBlockDesc*, int64_t blockNum, unsigned* flags,
                                             fsDiskAddr* addr, int* snapIdBound) {
  StripeGroup* sg = stripeGroup();
  const uint32_t ino = inodeNumber();
  const SnapVersion mine = snapVersionOf(*this);
  for (int s = snapId();;) {
    uint32_t beingDeleted = 0;
    const int n = getNextSnapshotId(sg, s, &beingDeleted);
    // A snapshot that left the list meanwhile (or a live file's DITTO):
    // there is no newer version to read.
    if (n < 0) {
      logGenIF(1, __FILE__, __LINE__, E_METADATA, int32_t(ino), "a DITTO data pointer has no newer version to read",
               nullptr, 0);
      return E_METADATA;
    }
    if (snapIdBound != nullptr && *snapIdBound != 0 && n >= *snapIdBound) {
      *snapIdBound = s;
      return E_OK;
    }
    FSOperation op;
    OpenFile* f = nullptr;
    if (Errno rc = op.createLockedFile(sg, FileUID{n, ino, 0xFFFFFFFF}, 0, lmRO, &f, nullptr, 0)) return rc;
    FileMetadata& nm = f->metadata;
    if (Errno rc = nm.getInode(0xFFFFFFFF, GI_DELETED | GI_NLINK0 | GI_NO_STATS, nullptr)) return rc;
    if (beingDeleted && nm.inode.status() == InodeDeleted) {
      s = n;
      continue;
    }
    const SnapVersion theirs = snapVersionOf(nm);
    if (!isSameSnapFile(mine, theirs)) {
      LogFSError(FSErrSnapDataBlock, sg->volumeName(), "4444 4444 8", ino, mine.gen, uint32_t(snapId()),
                 uint32_t(mine.status), ino, theirs.gen, uint32_t(n), uint32_t(theirs.status),
                 static_cast<long long>(blockNum));
      if (flags != nullptr) *flags = 1;
      if (snapIdBound != nullptr) *snapIdBound = n;
      *addr = fsDiskAddr{};
      addr->broken = 1;
      return E_SNAP_NOT_SAME_FILE;
    }
    const int64_t B = nm.getDataBytesPerFileBlock();
    LOGASSERT(B != -1);
    const ByteRange range{uint64_t(blockNum) * uint64_t(B), uint64_t(blockNum + 1) * uint64_t(B) - 1};
    void* lock = nullptr;
    if (Errno rc = f->brl.brLock(range, brRO, &lock, 0, 0, nullptr)) return rc;
    const Errno rc = nm.retrieveDataBlockDiskAddr(blockNum, flags, addr, snapIdBound, 0);
    f->brl.brUnlock(range, brRO, lock);
    return rc;
  }
}
