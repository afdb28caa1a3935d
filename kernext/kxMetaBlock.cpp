// The module's accessor of one metadata block of a file: the block's bytes
// locked shared in the file's byte ranges, its buffer locked ro, and for a
// directory block the block's accessor bound over the buffer's memory.

#include "kernext/kxMetaBlock.h"

#include "bufcache/BufferDesc.h"
#include "dir/Direct.h"
#include "fs/DirBlockFormat.h"
#include "kernext/KernelMailbox.h"
#include "lockmgr/BRLock.h"
#include "openfile/OpenFile.h"

namespace kext {

namespace {

// The file's last block index and size, read together under its mutex (a
// 64-bit build reads each in one access).
Errno fileExtent(OpenFile* of, int64_t* lastBlock, int64_t* size) {
  if (Errno rc = of->objMutex.kAcquire()) return rc;
  *lastBlock = of->metadata.lastDataBlock.load();
  *size = of->metadata.inode.fileSize;
  of->objMutex.release();
  return E_OK;
}

}  // namespace

Errno MetaFileBlock::xaccess(KernelOperation* op, OpenFile* of, const LocalFileId& lfid, int64_t block,
                             uint32_t reqType, BufferDesc** out) {
  *out = nullptr;
  int64_t last = -1, size = 0;
  if (Errno rc = fileExtent(of, &last, &size)) return rc;
  if (block < 0 || block > last) return E_NO_BLOCK_ADDR;
  if (buffer_ != nullptr && block_ == block) {
    *out = buffer_;
    return E_OK;
  }
  release();
  file_ = of;
  const int64_t B = of->metadata.getDataBytesPerFileBlock();
  if (B <= 0) return E_INVAL;
  const int64_t length = size < B ? size : B;
  if (length <= 0) return E_NO_BLOCK_ADDR;
  const ByteRange r{static_cast<uint64_t>(block * B), static_cast<uint64_t>(block * B + length - 1)};
  void* handle = nullptr;
  Errno rc = of->brl.brLock(r, brRO, &handle, 0, 0, nullptr);
  if (rc == E_OK) {
    rangeLocked_ = true;
    range_ = r;
    rangeHandle_ = handle;
  } else if (rc != E_NOSYS) {
    return rc;
  }
  // Without this node's byte-range token (the module cannot ask for one)
  // the buffer's ro lock alone keeps the block's writers away: they
  // change a directory block under its lock in lx.
  BufferReq req{};
  req.kind = reqType;
  req.fileP = of;
  req.block = block;
  req.offset = block * B;
  req.length = static_cast<int32_t>(length);
  req.credBits = 7;
  unsigned fromCache = 0;
  BufferDesc* d = nullptr;
  if ((rc = lockBuffer(op, lfid, lmRO, 0, &req, 0, &d, &att_, &fromCache)) != E_OK) return rc;
  buffer_ = d;
  block_ = block;
  *out = d;
  return E_OK;
}

void MetaFileBlock::release() {
  block_ = -1;
  if (buffer_ != nullptr) {
    unlockBuffer(buffer_, lmRO);
    buffer_ = nullptr;
    att_ = KxBufferAttachment{};
  }
  if (rangeLocked_) {
    file_->brl.brUnlock(range_, brRO, rangeHandle_);
    rangeLocked_ = false;
    rangeHandle_ = nullptr;
  }
  file_ = nullptr;
}

Errno Dirblock::daccess(KernelOperation* op, OpenFile* of, const LocalFileId& lfid, int64_t block, Direct* d) {
  mapped_ = nullptr;
  BufferDesc* bd = nullptr;
  if (Errno rc = xaccess(op, of, lfid, block, BufReqDirBlock, &bd)) return rc;
  const auto* layout = static_cast<const DirLayout*>(of->metadata.dirLayoutP);
  if (layout == nullptr || !kxFollowsDaemonAddress(layout, sizeof *layout)) return E_METADATA;
  // The block's pages as they lie in the buffer, up to the valid window's end.
  const KxBufferAttachment& a = attachment();
  // The buffer holds the block from its first byte (a block's fetch reads
  // it so, and a granted lock covered the whole block).
  if (bd->blockOffset + bd->bufferOffset != 0) return E_METADATA;
  int len = a.len;
  const int window = bd->windowEnd();
  if (window < len) len = window;
  if (len > layout->dirBlockSize) len = layout->dirBlockSize;
  if (len < DirHeaderBytes) return E_METADATA;
  char* pages[DirMaxPages];
  const int nPages = (len + DirPageBytes - 1) / DirPageBytes;
  for (int i = 0; i < nPages; i++) pages[i] = const_cast<char*>(a.addr) + i * DirPageBytes;
  const FileUID uid{static_cast<int32_t>(of->key.w[3]), of->getInodeNum(), 0xFFFFFFFFu};
  if (Errno rc = d->dinitDiscontig(layout, DirFsFacts{}, uid, block, pages, nPages, len, 1)) return rc;
  mapped_ = d;
  return E_OK;
}

void Dirblock::drelease() {
  mapped_ = nullptr;
  release();
}

Errno dirFactsOf(OpenFile* of, DirFacts* f) {
  if (Errno rc = of->objMutex.kAcquire()) return rc;
  const auto* layout = static_cast<const DirLayout*>(of->metadata.dirLayoutP);
  const bool isDir = of->metadata.inode.isDirectory();
  f->lastBlock = of->metadata.lastDataBlock.load();
  f->maxLevel = of->metadata.inode.dirHashLevel & DirHashLevelMask;
  f->gone = of->metadata.inode.status() == 0 || of->metadata.inode.nlink == 0;
  f->lfid = LocalFileId{of->sgP, of->metadata.indBlockHashKey1, of->getInodeNum()};
  f->uid = FileUID{static_cast<int32_t>(of->key.w[3]), of->getInodeNum(), of->metadata.inode.generation};
  of->objMutex.release();
  if (!isDir) return E_NOTDIR;
  if (layout == nullptr || !kxFollowsDaemonAddress(layout, sizeof *layout) || !layout->serves()) return E_METADATA;
  f->layout = layout;
  return E_OK;
}

}  // namespace kext
