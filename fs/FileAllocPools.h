#pragma once
// The pools of reusable file allocators of one file system: one for data
// blocks, one for metadata blocks. An allocator handed out comes from its
// pool's free list when there is one, cleaned of another file's restripe
// state, and is rebuilt every FileAllocatorResetCount hand-outs; one given
// back while the free list is full is destroyed. Restricted allocators (one
// disk) are never pooled.
//
// Lock: the file system's fileAllocPoolMutex guards both pools, a leaf:
// allocators are cleaned, reset, made and destroyed outside it.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "fs/fileAlloc.h"
#include "stripe/SGAllocState.h"

struct FileAllocPool {
  FileAllocator* freeAllocators = nullptr;  // linked through next
  int32_t nInUse = 0;
  int32_t maxInUse = 0;
  int32_t nFree = 0;
  int32_t maxFree = 0;
  int32_t nGets = 0;
  int32_t nCreated = 0;
  int32_t nDiscarded = 0;
};

class FileAllocPools {
 public:
  // Allocators over map for the file system sg, its pool mutex and
  // counters; the free lists' limits are the file system's.
  FileAllocPools(BaseAllocMap* map, const AllocSGView& sg, SGAllocState* state);
  ~FileAllocPools();
  FileAllocPools(const FileAllocPools&) = delete;
  FileAllocPools& operator=(const FileAllocPools&) = delete;

  // keepState: a caller that carries restripe state across files (the
  // restripe). Null with *err on failure.
  FileAllocator* getDataAllocator(unsigned keepState, Errno* err);
  FileAllocator* getMetaAllocator(unsigned keepState, Errno* err);
  void freeDataAllocator(FileAllocator* a);
  void freeMetaAllocator(FileAllocator* a);
  // Metadata on one disk only; not pooled (freeDataAllocator destroys it).
  FileAllocator* getRestrictedAllocator(int disk, Errno* err);

  // Unmount: every pooled allocator destroyed, the counters cleared (the
  // limits kept).
  void freeFileAllocPools();
  void dumpFreeFileAllocators();

  FileAllocPool data, meta;

 private:
  FileAllocator* get(FileAllocPool& p, unsigned isData, unsigned keepState, Errno* err);
  void put(FileAllocPool& p, FileAllocator* a);

  BaseAllocMap* map_;
  AllocSGView sg_;
  SGAllocState* state_;
};
