#pragma once
// The accessor over one metadata block of a file that the module reads in
// place (a directory block, an extended-attribute block): a shared
// byte-range lock over the block's bytes and a read lock on its buffer,
// kept until it is released or moved to another block. Dirblock binds a
// directory block's accessor (Direct) over the held block. Both are stack
// objects of their caller, released on every exit path.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "fs/FileIds.h"
#include "kernext/kxBufferLock.h"
#include "lockmgr/ClientToken.h"
#include "lockmgr/LockModes.h"

class Direct;
class KernelOperation;
struct BufferDesc;
struct DirLayout;
struct OpenFile;

namespace kext {

class MetaFileBlock {
 public:
  MetaFileBlock() = default;
  ~MetaFileBlock() { release(); }
  MetaFileBlock(const MetaFileBlock&) = delete;
  MetaFileBlock& operator=(const MetaFileBlock&) = delete;

  // Block `block` of `of` locked for reading (reqType: the BufferReq kind):
  // 0 with *out its descriptor; 238 when the block lies outside the file;
  // an error of the byte-range lock or the buffer lock. The block held
  // already is returned at once.
  Errno xaccess(KernelOperation* op, OpenFile* of, const LocalFileId& lfid, int64_t block, uint32_t reqType,
                BufferDesc** out);
  // Releases what is held; harmless when nothing is.
  void release();

  int64_t block() const { return block_; }
  const KxBufferAttachment& attachment() const { return att_; }

 private:
  OpenFile* file_ = nullptr;
  int64_t block_ = -1;
  BufferDesc* buffer_ = nullptr;
  KxBufferAttachment att_;
  bool rangeLocked_ = false;
  ByteRange range_{0, 0};
  void* rangeHandle_ = nullptr;
};

class Dirblock : public MetaFileBlock {
 public:
  ~Dirblock() { drelease(); }
  // Block `block` of the directory of holds mapped into *d, its header
  // checked: 0, 238, 214 for a block whose header fails (reported), or an
  // error of xaccess.
  Errno daccess(KernelOperation* op, OpenFile* of, const LocalFileId& lfid, int64_t block, Direct* d);
  void drelease();

 private:
  Direct* mapped_ = nullptr;
};

// What a reader of a directory's blocks needs of it, read once under its
// mutex.
struct DirFacts {
  const DirLayout* layout = nullptr;
  int64_t lastBlock = -1;
  int maxLevel = 0;
  bool gone = false;  // deleted, or its last link removed
  LocalFileId lfid;
  FileUID uid;
};

// The facts of a held file: 0; 20 when it is no directory; 214 when its
// layout is missing or lies outside the daemon's memory; the mutex's error.
Errno dirFactsOf(OpenFile* of, DirFacts* f);

}  // namespace kext
