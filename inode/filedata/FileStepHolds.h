#pragma once
// What a per-file step (a repair, a defragmentation) holds at a moment of
// its walk over the file's blocks, given back on every way out: a leaf's
// descriptor, the file's flush flag, the byte-range lock over the leaf's
// range, a scratch block buffer, and replicas allocated but not yet in
// use. The open file carries the step's mark for as long as it runs.

#include "bufmgr/Buffer.h"
#include "inode/FileMetadata.h"
#include "openfile/OpenFile.h"

struct FileStepHolds {
  FileStepHolds(OpenFile* f, uint8_t OpenFile::*m) : file(f), mark(m) {
    ThMutexHolder h(&f->objMutex);
    f->*mark = 1;
  }
  ~FileStepHolds() {
    releaseSteps();
    delete scratch;
    if (unusedAlloc.isALLOC() && fileAllocCalls.deallocBlock != nullptr)
      (void)fileAllocCalls.deallocBlock(unusedAlloc, file, -1, 0);
    if (rangeLocked) file->brl.brUnlock(range, brXW, rangeLock);
    ThMutexHolder h(&file->objMutex);
    file->*mark = 0;
  }
  FileStepHolds(const FileStepHolds&) = delete;
  FileStepHolds& operator=(const FileStepHolds&) = delete;

  // A held descriptor and the flush flag.
  void releaseSteps() {
    if (desc != nullptr) file->metadata.releaseIndirectBlock(desc);
    desc = nullptr;
    if (flushFlag) file->ReleaseFlushFlag(0);
    flushFlag = false;
  }
  void takeFlushFlag() {
    (void)file->AcquireFlushFlag(0, 0);
    flushFlag = true;
  }
  void dropFlushFlag() {
    file->ReleaseFlushFlag(0);
    flushFlag = false;
  }
  // The xw byte-range lock over [start, end] taken, and given up.
  Errno lockRange(uint64_t start, uint64_t end) {
    range = {start, end};
    if (Errno rc = file->brl.brLock(range, brXW, &rangeLock, 0, 0, nullptr)) return rc;
    rangeLocked = true;
    return E_OK;
  }
  void unlockRange() {
    file->brl.brUnlock(range, brXW, rangeLock);
    rangeLocked = false;
  }

  OpenFile* file;
  uint8_t OpenFile::*mark;
  indBlockDesc* desc = nullptr;
  bool flushFlag = false;
  bufmgr::Buffer* scratch = nullptr;  // the block moves', kept across blocks
  fsDiskAddr unusedAlloc;             // replicas allocated, not yet in use
  ByteRange range{0, 0};
  void* rangeLock = nullptr;
  bool rangeLocked = false;
};
