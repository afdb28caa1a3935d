// The module's hold of one ACL-file block: the ACL file's inode lock (ro)
// for the block's address and size, then the block's metadata accessor,
// which takes the byte-range and buffer locks in ro.

#include "kernext/kxAclBlock.h"

#include <new>

#include "bufcache/BufferDesc.h"
#include "fs/SysFileFormat.h"
#include "kernext/kxFileLock.h"
#include "kernext/kxMetaBlock.h"
#include "openfile/OpenFile.h"

namespace kext {

namespace {

// The ACL file of the mount's active file system.
constexpr FileUID AclDataFileUID{0, INODENUM_ACLDATA_FILE, AnyGeneration};

struct HeldAclBlock {
  OpenFile* file = nullptr;
  WhatLocked wl;
  MetaFileBlock block;
};

void releaseHeld(HeldAclBlock* h) {
  h->block.release();
  if (h->file != nullptr) unlockFile(h->file, h->wl);
  delete h;
}

Errno lockAclBlockRO(KernelOperation* op, orvoVfsData_t* vfs, int64_t block, KxAclBlock* out) {
  *out = KxAclBlock{};
  if (vfs == nullptr || block < 0) return E_INVAL;
  auto* h = new (std::nothrow) HeldAclBlock;
  if (h == nullptr) return E_NOMEM;
  OpenFile* of = nullptr;
  Errno rc = lockFile(op, vfs, 0, AclDataFileUID, lmRO, &of, &h->wl, 0);
  if (rc != E_OK) {
    delete h;
    return rc;
  }
  h->file = of;
  LocalFileId lfid;
  BufferDesc* d = nullptr;
  if ((rc = localFileIdOf(of, &lfid)) == E_OK) rc = h->block.xaccess(op, of, lfid, block, BufReqAclBlock, &d);
  // The record is looked for from the block's first byte, inside what the
  // buffer holds valid.
  if (rc == E_OK && d->blockOffset + d->bufferOffset != 0) rc = E_METADATA;
  if (rc != E_OK) {
    // A block past the file's end holds no record.
    releaseHeld(h);
    return rc == E_NO_BLOCK_ADDR ? Errno(E_METADATA) : rc;
  }
  const KxBufferAttachment& a = h->block.attachment();
  int32_t len = a.len;
  if (d->windowEnd() < len) len = d->windowEnd();
  out->holder = h;
  out->data = reinterpret_cast<const uint8_t*>(a.addr);
  out->bytes = len;
  return E_OK;
}

void releaseAclBlock(KxAclBlock* b) {
  if (b->holder != nullptr) releaseHeld(static_cast<HeldAclBlock*>(b->holder));
  *b = KxAclBlock{};
}

const KxAclBlockReader bufferReader = {&lockAclBlockRO, &releaseAclBlock};

}  // namespace

const KxAclBlockReader* kxBufferAclReader() { return &bufferReader; }

}  // namespace kext
