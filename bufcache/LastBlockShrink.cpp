// OpenFile::shrinkLastBuffer (OpenFile.h): a file's last block trimmed, on
// a writer's close, to the subblocks its data needs, so that a small file
// keeps a fragment on each replica in place of a whole block. The trimmed
// block stays dirty; the close's flush writes it to its new space, commits
// the pointer and frees the old space.

#include "classes/basic/LogAssert.h"
#include "bufcache/BufferDesc.h"
#include "fs/SysFileFormat.h"
#include "openfile/FSOperation.h"
#include "openfile/OpenFile.h"
#include "stripe/StripeGroup.h"

namespace {

// The trim itself, on the file's active metanode.
Errno trimLastBlock(OpenFile* f, FSOperation* opP) {
  FileMetadata& m = f->metadata;
  StripeGroup* sgP = f->sgP;
  // The inode changes below: a snapshot taken since its last copy keeps it
  // as it was.
  if (m.inodeCopyDue())
    if (Errno rc = m.copyInodeToPrevSnapshot()) return rc;
  int64_t size, last;
  {
    AVPHolder a;
    size = m.inode.fileSize;
    last = m.lastDataBlock;
  }
  if (last < 0) return E_OK;
  if (Errno rc = opP->acquireBuffer(last, lmLX, f, ACQ_FILE_BLOCK)) return rc;
  BufferDesc* d = opP->activeBuf;
  LOGASSERT(d->blockNum() == last && "opP->bgP->bufferdataBlockNum == lastDataBlock");
  const int64_t B = m.getDataBytesPerFileBlock();
  const int64_t dataLen = size - last * B;
  LOGASSERT(dataLen >= 0 && dataLen <= B);
  const int64_t sub = sgP->sgDesc.subblockSize;
  const int64_t need = (dataLen + sub - 1) / sub;
  Errno rc = E_OK;
  // The whole block in the buffer: the new space gets all of its data.
  if (need >= 1 && need < d->assigned.nSubblocks) {
    rc = d->makeBufferValid(opP, 0, -1, 0);
    if (rc == E_OK) rc = d->shrinkToFit();
  }
  opP->releaseBuffer(last, 0, lmNL);
  return rc;
}

}  // namespace

Errno OpenFile::shrinkLastBuffer(FSOperation* opP) {
  // Elsewhere than on the metanode the new address would only be queued,
  // and the pointers the metanode writes would keep naming the old space:
  // the role is kept from its check to the trim's end. Held elsewhere on
  // this node, the block keeps its size.
  MnodeWork how;
  return runAsMetanode(ACTIVE_MN, &how, [this, opP] { return trimLastBlock(this, opP); });
}
