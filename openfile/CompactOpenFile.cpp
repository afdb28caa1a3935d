// The File class's stat cache: an OpenFile packed into a compacted entry at
// its last release, and rebuilt from it at its next lookup, with its tokens.

#include "openfile/CompactOpenFile.h"

#include <ctime>
#include <new>

#include "classes/basic/LogAssert.h"
#include "fs/FileIds.h"
#include "lockmgr/SharedHashTab.h"
#include "openfile/OpenFile.h"
#include "pagemgr/StoragePool.h"
#include "stripe/StripeGroup.h"
#include "tasking/linux/kxCalls.h"

#pragma GCC diagnostic ignored "-Winvalid-offsetof"

namespace {

// The object-flag bits that ask the next acquire of each byte-range type to
// drop its old ranges (crtCompact's objFlagMask).
constexpr int BrHeldMask = CO_BR_HELD;
constexpr int FcntlHeldMask = CO_FCNTL_HELD;

// Module flags of an invalidation of the kernel side's node of a file.
constexpr unsigned InvalidateNodeFlags = 0x30003;
constexpr unsigned InvalidateDirData = 0x20000;


// The kernel side drops its node of the file: 0, or 16 while it uses it.
Errno invalidateOSNode(StripeGroup* sg, const ObjKey& key, uint32_t gen, unsigned flags) {
  FileUID file;
  file.snapId = static_cast<int32_t>(key.w[3]);
  file.inodeNum = key.w[2];
  file.gen = gen;
  const int rc = kxInvalidateOSNode(sg, &file, static_cast<int>(flags));
  return rc == E_BUSY ? E_BUSY : E_OK;
}

// The kernel side's reference of a file or its entry dropped: 0, or 16
// while it still uses the node (the reference stays).
Errno dropReference(uint8_t* ref, StripeGroup* sg, const ObjKey& key, uint32_t gen,
                    unsigned flags) {
  if (!*ref) return E_OK;
  if (invalidateOSNode(sg, key, gen, flags | InvalidateNodeFlags) == E_BUSY) return E_BUSY;
  *ref = 0;
  return E_OK;
}

CompactOpenFile* asCompact(BaseCacheObj* e) { return static_cast<CompactOpenFile*>(e); }
const CompactOpenFile* asCompact(const BaseCacheObj* e) {
  return static_cast<const CompactOpenFile*>(e);
}

}  // namespace

Errno CompactOpenFile::invalidateVFSReference(unsigned flags) {
  return dropReference(&vfsReference, sgP, key, inodeHdr.generation, flags);
}

void CompactOpenFile::set_vfsAccess() { vfsAccess = vfsAccessNow(); }

Errno OpenFile::invalidateVFSReference(unsigned flags) {
  return dropReference(&vfsReference, sgP, key, metadata.inode.generation, flags);
}

void compactFile(SharedHashTab*, CacheObj* obj, BaseCacheObj* e) {
  auto* f = static_cast<OpenFile*>(obj);
  CompactOpenFile* c = asCompact(e);
  f->metadata.inode.compact(&c->inodeHdr);
  LOGASSERT(!f->isCompacted());
  c->vfsReference = f->vfsReference;
  if (c->vfsReference) LOGASSERT(c->inodeHdr.nlink > 0);
  c->carried = f->carried;
  f->dmapiLk.compactToken(f, &c->dmapiState);
  f->inodeLk.compactToken(f, &c->inodeState);
  f->mnodeLk.compactToken(f, &c->mnodeState, &c->mnodeAddr);
  if (f->metadata.inode.isDirectory() && f->vfsReference)
    invalidateOSNode(f->sgP, f->key, f->metadata.inode.generation, InvalidateDirData);
  f->brToken.compactToken(f, &c->brState, BrHeldMask);
  f->fcntlToken.compactToken(f, &c->fcntlState, FcntlHeldMask);
  f->smbOpenLk.compactToken(f, &c->smbOpenState);
  f->smbOpLkLk.compactToken(f, &c->smbOpLkState);
  c->vfsAccess = f->vfsAccess;
}

BaseCacheObj* newCompactFile(SharedHashTab*) {
  void* p = sharedAlloc(sizeof(CompactOpenFile), mdLong, muFsCompactOpenFile);
  if (p == nullptr) return nullptr;
  auto* c = new (p) CompactOpenFile{};
  c->mnodeAddr = NODE_UNKNOWN;
  return c;
}

Errno expandFile(SharedHashTab*, BaseCacheObj* e, CacheObj* obj) {
  auto* f = static_cast<OpenFile*>(obj);
  const CompactOpenFile* c = asCompact(e);
  f->metadata.inode.expand(c->inodeHdr);
  // The kept header is read again through it before the inode is valid.
  f->setInodeValid(false);
  LOGASSERT(e->isCompacted());
  if (c->carried) LOGASSERT(!f->carried);
  f->carried = c->carried;
  f->vfsReference = c->vfsReference;
  f->dmapiLk.expandToken(f, &c->dmapiState);
  f->inodeLk.expandToken(f, &c->inodeState);
  f->mnodeLk.expandToken(f, &c->mnodeState, c->mnodeAddr);
  if (Errno rc = f->brToken.expandToken(f, &c->brState)) return rc;
  if (Errno rc = f->fcntlToken.expandToken(f, &c->fcntlState)) return rc;
  f->smbOpenLk.expandToken(f, &c->smbOpenState);
  f->smbOpLkLk.expandToken(f, &c->smbOpLkState);
  f->vfsAccess = c->vfsAccess;
  return E_OK;
}

bool compactIsDirectory(const BaseCacheObj* e) { return asCompact(e)->inodeHdr.isDirectory(); }

int32_t compactLastAccess(const BaseCacheObj* e) { return asCompact(e)->vfsAccess; }

void compactSetVfsAccess(BaseCacheObj* e) { asCompact(e)->set_vfsAccess(); }

Errno compactInvalidateVFSReference(BaseCacheObj* e, unsigned flags) {
  return asCompact(e)->invalidateVFSReference(flags);
}

void destroyFileExtras(CacheObj* obj, int pass) {
  auto* f = static_cast<OpenFile*>(obj);
  if (pass == 0) {
    f->carried = 0;
    f->vfsReference = 0;
    fileInodeCalls.forgetInode(f);
    // The opens' share and oplock counts belong to this file alone.
    f->smbOpenLk.shareBits = 0;
    for (int32_t& c : f->smbOpenLk.counts) c = 0;
    for (int32_t& c : f->smbOpLkLk.counts) c = 0;
  } else {
    f->mnodeLk.CleanMnodeToken();
  }
}
