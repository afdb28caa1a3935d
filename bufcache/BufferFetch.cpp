// The Data table's fetch: a block of a file that the kernel side reads in
// place (a directory block, a symbolic link's, an extended-attribute
// block, a block of the ACL file) or whose data it reads or writes, made
// valid and locked for the requester, who finds it missing, not valid or
// not locked in the mode it needs (mailbox request 18). The request's record
// comes from another process: the file it names is taken only when the File
// table holds it and it owns this descriptor's key, and is held while the
// request is served, so that no steal clears or reuses it; an open instance only
// when it is one its file handed out, and the block and byte range only
// inside the file's blocks.

#include <cstdint>
#include <cstring>

#include "bufcache/BufferDesc.h"
#include "classes/basic/Console.h"
#include "fs/InodeFormat.h"
#include "fs/SysFileFormat.h"
#include "lockmgr/SharedHashTab.h"
#include "openfile/FSOperation.h"
#include "openfile/OpenFile.h"
#include "openfile/OpenInstance.h"
#include "stripe/StripeGroup.h"

namespace {

// The request's file, held in named, when it is a cached file of the table
// whose block the descriptor's key names. The hold keeps its key and file
// system; the block key's first word, which a lookup of the file may set,
// is read under the file's mutex.
OpenFile* fileOfRequest(const void* fileP, int64_t block, const BufferDesc* d, KernelNamedFile* named) {
  named->take(fileP);
  OpenFile* f = named->get();
  if (f == nullptr) return nullptr;
  bool owns;
  {
    ThMutexHolder h(&f->objMutex);
    const ObjKey want = BufferDesc::keyOf(f->metadata.indBlockHashKey1, f->getInodeNum(), block);
    owns = memcmp(&want, &d->key, sizeof want) == 0 && f->sgP == d->sgP;
  }
  if (owns) return f;
  named->drop();
  return nullptr;
}

bool isDataKind(uint32_t kind) { return kind <= BufReqWrite; }
bool isWriteKind(uint32_t kind) { return kind == BufReqWriteInst || kind == BufReqWrite; }

// The file of a data request: for kinds 0 and 2 that of the instance, which
// must be one its file handed to an opener; else the named file.
OpenFile* dataFileOfRequest(const BufferReq& r, const BufferDesc* d, KernelNamedFile* named) {
  if (r.kind != BufReqReadInst && r.kind != BufReqWriteInst) return fileOfRequest(r.fileP, r.block, d, named);
  OpenInstance* oi = kernelHeldInstance(r.instP);
  if (oi == nullptr) return nullptr;
  return fileOfRequest(__atomic_load_n(&oi->ofP, __ATOMIC_RELAXED), r.block, d, named);
}

// Why a data request's block or byte range cannot be served (null: it can).
// B: the file's data bytes per block. The block's bytes lie below the
// largest file offset; the request lies inside the block.
const char* dataRangeFault(const BufferReq& r, int64_t B) {
  if (B <= 0) return "a file without a block size";
  if (r.block < 0 || r.block > INT64_MAX / B - 1) return "a block past the largest file";
  const int64_t start = r.block * B;
  if (r.length <= 0 || r.offset < start || r.offset - start >= B || int64_t(r.length) > B - (r.offset - start))
    return "a byte range outside its block";
  return nullptr;
}

// A data request refused: the daemon's log says what it named.
Errno refuseData(const BufferReq& r, const char* why) {
  consprintf(stderr, "kernel data request kind %u block %lld offset %lld length %d names %s: refused\n", r.kind,
             static_cast<long long>(r.block), static_cast<long long>(r.offset), r.length, why);
  return E_INVAL;
}

// The end of a fetch that filled d (block, locked by op) with the result
// rc: on success the lock stays, valid and lowered to the mode asked, for
// the handler to hand over; on failure it goes.
Errno handOver(FSOperation& op, BufferDesc* d, int64_t block, Errno rc, LockModeEnum mode) {
  if (rc != E_OK) {
    op.releaseBuffer(block, 0, lmNL);
    return rc;
  }
  {
    ThMutexHolder h(&d->objMutex);
    d->lk.status = lkValid;
  }
  op.releaseBuffer(block, 0, mode);
  return E_OK;
}

// A block without data of its own: no valid data and no address.
bool isHole(const BufferDesc* d) {
  if (d->dataValid) return false;
  const fsDiskAddr& a = d->currentAddr();
  return a.nReplicas == 0 || a.isBroken();
}

// A write past the file's last block: a last block whose fragment grew to
// a full block and is not committed yet is committed first, data only, so
// that the inode records a full last block before the file has another.
Errno commitFragmentChange(OpenFile* f, int64_t block) {
  int64_t last;
  {
    AVPHolder h;
    last = f->metadata.lastDataBlock;
  }
  if (block <= last || f->metadata.fragmentChanged == 0 || fileInodeCalls.flushFile == nullptr) return E_OK;
  return fileInodeCalls.flushFile(f, FF_DATA_ONLY);
}

// A block of a regular file made valid for the kernel side's read or write
// and left locked in mode. A read gets the whole block, zeros past the data
// on disk (a hole, a block past the end of file); a write gets the block's
// old contents and disk space covering the request.
Errno fetchFileData(BufferDesc* d, const BufferReq& r, LockModeEnum mode) {
  KernelNamedFile named(nullptr);
  OpenFile* f = dataFileOfRequest(r, d, &named);
  if (f == nullptr) return refuseData(r, "no open file of this block");
  const bool write = isWriteKind(r.kind);
  int64_t B;
  {
    ThMutexHolder h(&f->objMutex);
    // The requester holds the file's inode lock: its inode is valid here.
    if (f->inodeLk.status != lkValid) return refuseData(r, "a file whose inode is not valid");
    if ((f->metadata.inode.mode & InodeModeTypeMask) != InodeModeRegular)
      return refuseData(r, "a file that is not a regular file");
    if (write && f->metadata.isSnapshotFile()) return E_ROFS;
    B = f->metadata.getDataBytesPerFileBlock();
  }
  if (const char* why = dataRangeFault(r, B)) return refuseData(r, why);
  FSOperation op;
  if (Errno rc = op.CheckSGUse(f->sgP)) return rc;
  if (write)
    if (Errno rc = commitFragmentChange(f, r.block)) return rc;
  // Filling the window and assigning space take the block exclusively.
  if (Errno rc = op.acquireBuffer(r.block, lmXW, f, ACQ_FILE_BLOCK)) return rc;
  if (op.activeBuf != d) {
    op.releaseBuffer(r.block, 0, lmNL);
    return refuseData(r, "another descriptor of its block");
  }
  Errno rc = d->makeBufferValid(&op, 0, int(B), write ? MBV_MODIFY : MBV_NO_SMALL);
  if (rc == E_OK && write) {
    FilePosition pos{r.offset, r.block, int32_t(r.offset - r.block * B)};
    rc = d->modifyBuffer(&op, nullptr, r.length, &pos, MB_IS_FETCH);
  }
  return handOver(op, d, r.block, rc, mode);
}

}  // namespace

Errno BufferDesc::fetchForKernel(SharedHashTab*, CacheObj* o, uint16_t type, LockModeEnum mode, int,
                                 void* data, int len) {
  auto* d = static_cast<BufferDesc*>(o);
  if (type != otData || mode == lmNL || data == nullptr || len != int(sizeof(BufferReq))) return E_INVAL;
  BufferReq r;
  memcpy(&r, data, sizeof r);
  if (isDataKind(r.kind)) return fetchFileData(d, r, mode);
  if (r.kind != BufReqDirBlock && r.kind != BufReqSymlink && r.kind != BufReqXattrBlock && r.kind != BufReqAclBlock)
    return E_NOSYS;
  KernelNamedFile named(nullptr);
  OpenFile* f = fileOfRequest(r.fileP, r.block, d, &named);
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
  return handOver(op, d, r.block, rc, mode);
}
