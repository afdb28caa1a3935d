// The ACL data file's blocks read and written through its system file,
// opened at the file system's first use of an ACL; its first block written
// when a file system is formatted. The kernel side reads the file's blocks
// in place from the Data table: each write here keeps a cached copy's
// readers away and leaves the copy to be read again.

#include <cstring>
#include <memory>
#include <new>

#include "bufcache/BufferDesc.h"
#include "disk/Buffer.h"
#include "inode/AclDataFile.h"
#include "inode/FileMetadata.h"
#include "inode/FileSystem.h"
#include "inode/LLOpenFile.h"
#include "lockmgr/ObjTypes.h"
#include "lockmgr/SharedHashTab.h"
#include "stripe/StripeGroup.h"

namespace {

// The Data table's copy of block b of the active file system's ACL file,
// when one is cached, locked in xw for as long as this object lives (the
// kernel's readers hold it ro), then marked not valid: the next reader has
// the block read again, with what the write left on disk.
class CachedAclBlockHold {
 public:
  CachedAclBlockHold(StripeGroup* sg, int64_t b) {
    SharedHashTab* t = SharedHashTab::ofClass(ocData);
    if (t == nullptr || sg == nullptr) return;
    const ObjKey key =
        BufferDesc::keyOf(fileBlockKey1(SNAPID_ROOT, uint32_t(sg->localId)), INODENUM_ACLDATA_FILE, b);
    CacheObj* o = nullptr;
    // Not cached: no reader can hold it, and a later one reads the disk.
    if (t->lookupAndHold(&o, key, sg, 0) != E_OK) return;
    auto* d = static_cast<BufferDesc*>(o);
    if (d->lk.modify_lock_vorle(d, lmNL, lmXW, 0) == E_OK) {
      d->holdCount++;  // the lock's hold
      d_ = d;
    } else {
      // Unlocked, the copy is at least not taken as it is again.
      d->dataValid = 0;
    }
    d->cacheObjReleM();
  }
  ~CachedAclBlockHold() {
    if (d_ == nullptr) return;
    {
      ThMutexHolder h(&d_->objMutex);
      d_->dataValid = 0;
    }
    d_->unlockBlock(lmXW);
  }
  CachedAclBlockHold(const CachedAclBlockHold&) = delete;
  CachedAclBlockHold& operator=(const CachedAclBlockHold&) = delete;

 private:
  BufferDesc* d_ = nullptr;
};

class LLAclFileBlocks : public AclFileBlocks {
 public:
  explicit LLAclFileBlocks(LLOpenFile* f) : f_(f) {}
  ~LLAclFileBlocks() override { delete f_; }
  int blockSize() const override { return f_->dataBytesPerFileBlock; }
  int64_t nBlocks() const override { return f_->fileSize() / f_->dataBytesPerFileBlock; }
  Errno readBlock(int64_t b, uint8_t* out) override {
    std::unique_ptr<Buffer> buf(Buffer::newBuffer(blockSize(), BufLLData));
    if (buf == nullptr) return E_NOMEM;
    if (Errno rc = f_->readBlock(b, buf.get(), LLReadLock, nullptr, nullptr)) return rc;
    memcpy(out, buf->getDataP(), size_t(blockSize()));
    return E_OK;
  }
  Errno writeBlock(int64_t b, const uint8_t* data) override {
    std::unique_ptr<Buffer> buf(Buffer::newBuffer(blockSize(), BufLLData));
    if (buf == nullptr) return E_NOMEM;
    memcpy(buf->getDataP(), data, size_t(blockSize()));
    const CachedAclBlockHold cached(f_->sgP, b);
    return f_->writeBlock(b, buf.get());
  }
  Errno appendBlock(const uint8_t* data) override {
    // Only a node that allocates for the file system's own files grows one.
    if (f_->metadataAllocP == nullptr) return E_ROFS;
    std::unique_ptr<Buffer> buf(Buffer::newBuffer(blockSize(), BufLLData));
    if (buf == nullptr) return E_NOMEM;
    memcpy(buf->getDataP(), data, size_t(blockSize()));
    // A copy cached as a hole past the old end is read again too.
    const CachedAclBlockHold cached(f_->sgP, nBlocks());
    return f_->append(buf.get(), nullptr);
  }

 private:
  LLOpenFile* f_;
};

}  // namespace

Errno AclDataFile::initFile(StripeGroup*, LLOpenFile& aclFile, Buffer* buffer) {
  const int len = aclFile.dataBytesPerFileBlock;
  if (len < int(sizeof(AclFileHeaderRec)) + AclUnit || buffer->getDataLen() < len) return E_INVAL;
  aclFormatBlock(reinterpret_cast<uint8_t*>(buffer->getDataP()), len, 0);
  return aclFile.append(buffer, nullptr);
}

Errno openAclDataFile(StripeGroup* sg, AclDataFile** out) {
  *out = nullptr;
  if (sg->fsP == nullptr || sg->fsP->inodeFileP == nullptr) return E_NOENT;
  // A file system formatted without one has no reserved inode there: its
  // inode is not opened as a system file (whose checks would log it).
  {
    std::unique_ptr<Buffer> ib(Buffer::newBuffer(sg->sgDesc.inodeSize, BufLLInode));
    if (ib == nullptr) return E_NOMEM;
    if (Errno rc = sg->fsP->inodeFileP->readInodeRecord(INODENUM_ACLDATA_FILE, ib.get(), 0, 1, nullptr)) return rc;
    if (reinterpret_cast<const InodeHeaderRec*>(ib->getDataP())->status() != InodeReserved) return E_NOENT;
  }
  Errno rc = E_OK;
  LLOpenFile* f = new LLOpenFile(sg, sg->fsP->inodeFileP, &rc);
  if (f == nullptr) return E_NOMEM;
  if (rc == E_OK) rc = f->open(INODENUM_ACLDATA_FILE, SNAPID_ROOT, -1, nullptr);
  if (rc != E_OK) {
    delete f;
    return rc;
  }
  std::unique_ptr<AclFileBlocks> blocks(new (std::nothrow) LLAclFileBlocks(f));
  if (blocks == nullptr) {
    delete f;
    return E_NOMEM;
  }
  *out = new (std::nothrow) AclDataFile(std::move(blocks), (sg->sgDesc.origFmtSysFlags & SysLittleEndian) != 0);
  if (*out == nullptr) return E_NOMEM;
  return E_OK;
}
