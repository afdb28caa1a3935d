// The Data table's fetch: a block of a file that the kernel side reads in
// place (a directory block, a symbolic link's, an extended-attribute
// block, a block of the ACL file) made valid and locked for the requester, who finds it missing,
// not valid or not locked in the mode it needs (mailbox request 18). The
// request's record comes from another process: the file it names is taken
// only when the File table holds it and it owns this descriptor's key.

#include <cstring>

#include "bufcache/BufferDesc.h"
#include "fs/SysFileFormat.h"
#include "lockmgr/SharedHashTab.h"
#include "openfile/FSOperation.h"
#include "openfile/OpenFile.h"
#include "pagemgr/StoragePool.h"
#include "stripe/StripeGroup.h"

namespace {

// The request's file, when it is a cached file of the table whose block the
// descriptor's key names.
OpenFile* fileOfRequest(const BufferReq& r, const BufferDesc* d) {
  OpenFile* f = r.fileP;
  SharedHashTab* files = SharedHashTab::ofClass(ocFile);
  if (f == nullptr || files == nullptr || !inSharedPool(f, sizeof(OpenFile)) || !files->holdsObject(f))
    return nullptr;
  const ObjKey want = BufferDesc::keyOf(f->metadata.indBlockHashKey1, f->getInodeNum(), r.block);
  if (memcmp(&want, &d->key, sizeof want) != 0 || f->sgP != d->sgP) return nullptr;
  return f;
}

// A block without data of its own: no valid data and no address.
bool isHole(const BufferDesc* d) {
  if (d->dataValid) return false;
  const fsDiskAddr& a = d->currentAddr();
  return a.nReplicas == 0 || a.isBroken();
}

}  // namespace

Errno BufferDesc::fetchForKernel(SharedHashTab*, CacheObj* o, uint16_t type, LockModeEnum mode, int,
                                 void* data, int len) {
  auto* d = static_cast<BufferDesc*>(o);
  if (type != otData || mode == lmNL || data == nullptr || len != int(sizeof(BufferReq))) return E_INVAL;
  BufferReq r;
  memcpy(&r, data, sizeof r);
  // Reads and writes of file data come with their open instances.
  if (r.kind != BufReqDirBlock && r.kind != BufReqSymlink && r.kind != BufReqXattrBlock && r.kind != BufReqAclBlock)
    return E_NOSYS;
  OpenFile* f = fileOfRequest(r, d);
  if (f == nullptr || r.block < 0) return E_INVAL;
  if (r.kind == BufReqAclBlock && f->getInodeNum() != uint32_t(INODENUM_ACLDATA_FILE)) return E_INVAL;
  // The requester holds the file's inode lock: its inode is valid here.
  {
    ThMutexHolder h(&f->objMutex);
    if (f->inodeLk.status != lkValid) return E_INVAL;
    if (r.kind == BufReqDirBlock && !f->metadata.inode.isDirectory()) return E_INVAL;
  }
  FSOperation op;
  if (Errno rc = op.CheckSGUse(f->sgP)) return rc;
  // The block is read under a lock strong enough to fill it.
  const LockModeEnum held = mode <= lmWW ? lmWW : mode;
  if (Errno rc = op.acquireBuffer(r.block, held, f, ACQ_FILE_BLOCK)) return rc;
  if (op.activeBuf != d) {
    op.releaseBuffer(r.block, 0, lmNL);
    return E_INVAL;
  }
  if (r.kind != BufReqSymlink && isHole(d)) {
    {
      ThMutexHolder h(&d->objMutex);
      d->lk.status = lkValid;
    }
    op.releaseBuffer(r.block, 0, lmNL);
    // Every block of the ACL file has its records on disk.
    return r.kind == BufReqAclBlock ? Errno(E_INVAL) : Errno(E_NO_BLOCK_ADDR);
  }
  Errno rc = E_OK;
  // A valid window from the block's start serves as it is.
  if (!d->dataValid || d->blockOffset + d->bufferOffset != 0)
    rc = d->makeBufferValid(&op, 0, -1, r.kind == BufReqDirBlock ? MBV_SMALL : 0);
  if (rc != E_OK) {
    op.releaseBuffer(r.block, 0, lmNL);
    return rc;
  }
  {
    ThMutexHolder h(&d->objMutex);
    d->lk.status = lkValid;
  }
  // The lock stays, lowered to the mode asked, for the handler to hand over.
  op.releaseBuffer(r.block, 0, mode);
  return E_OK;
}
