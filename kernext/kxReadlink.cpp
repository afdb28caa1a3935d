// Slot 33 (kxReadlink.h): a link's text is block 0's data; its size is the
// text's length.

#include "kernext/kxReadlink.h"

#include <algorithm>
#include <cstring>

#include "bufcache/BufferDesc.h"
#include "classes/basic/ErrnoConv.h"
#include "kernext/KernelOperation.h"
#include "kernext/kxFileLock.h"
#include "kernext/kxMetaBlock.h"
#include "kernext/vlexMount.h"
#include "kernext/vlexNode.h"
#include "openfile/OpenFile.h"

namespace kext {

namespace {

// The text of the locked link of into buf.
Errno readLocked(KernelOperation* op, OpenFile* of, char* buf, size_t bufLen, size_t* copied) {
  if (Errno rc = of->objMutex.kAcquire()) return rc;
  const int64_t size = of->metadata.inode.fileSize;
  of->objMutex.release();
  if (size <= 0 || bufLen == 0) return E_OK;
  LocalFileId lfid;
  if (Errno rc = localFileIdOf(of, &lfid)) return rc;
  MetaFileBlock block;
  BufferDesc* d = nullptr;
  if (Errno rc = block.xaccess(op, of, lfid, 0, BufReqSymlink, &d)) return rc;
  // The text starts at the block's first byte and lies inside what the
  // buffer holds valid.
  if (d->blockOffset + d->bufferOffset != 0) return E_METADATA;
  const KxBufferAttachment& a = block.attachment();
  const int64_t valid = std::min<int64_t>(a.len, d->windowEnd());
  if (valid < std::min<int64_t>(size, int64_t(bufLen))) return E_METADATA;
  const size_t n = size_t(std::min<int64_t>(size, int64_t(bufLen)));
  memcpy(buf, a.addr, n);
  *copied = n;
  return E_OK;
}

}  // namespace

Errno orvoReadlink(orvoVfsData_t* vfs, orvoNode_t* link, char* buf, size_t bufLen, size_t* copied) {
  *copied = 0;
  // A read-only mount reads links as any mount does.
  if (!vfs->fullyMounted()) return E_STALE;
  if (link == nullptr || cxiNodeTypeOf(&link->layer) != CXI_NODE_LNK) return E_INVAL;
  KernelOperation op;
  if (Errno rc = op.holdDaemonSeg(vfs, 1)) return VorleToUlmoErrno(rc);
  // Fetching the block may wait for the daemon: no pages stay declared.
  op.resetPageUsage();
  OpenFile* of = nullptr;
  WhatLocked wl;
  Errno rc = lockFile(&op, vfs, 1, link->fileId(), lmRF, &of, &wl, 0);
  if (rc == E_OK) {
    rc = readLocked(&op, of, buf, bufLen, copied);
    if (rc != E_OK) *copied = 0;
    if (rc != E_DAEMON_DEATH) unlockFile(of, wl);
  }
  return VorleToUlmoErrno(rc);
}

}  // namespace kext
