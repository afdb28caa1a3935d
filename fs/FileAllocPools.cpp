// The pools of reusable file allocators. Lock order at the top of
// fs/FileAllocPools.h.

#include "fs/FileAllocPools.h"

#include "classes/basic/DumpOutput.h"
#include "fs/fileMethods.h"

namespace {

// The file system's counters of the pool, as its dump shows them.
struct Mirror {
  // Pointers into the shared SGAllocatorCounts, so an increment through them changes the file
  // system's own counter. Every such change is made with fileAllocPoolMutex held.
  int32_t *inUse, *free, *acquired, *created, *reset, *deleted, *reUsed;
};
Mirror mirrorOf(SGAllocatorCounts& c, bool isData) {
  // Metadata has no reuse counter, so its increments land here and the callers need no special
  // case.
  static int32_t none = 0;
  if (isData)
    return {&c.dataInUse, &c.dataFree, &c.dataAcquired, &c.dataCreated, &c.dataReset, &c.dataDeleted,
            &c.dataReUsed};
  return {&c.metaInUse, &c.metaFree, &c.metaAcquired, &c.metaCreated, &c.metaReset, &c.metaDeleted, &none};
}

}  // namespace

FileAllocPools::FileAllocPools(BaseAllocMap* map, const AllocSGView& sg, SGAllocState* state)
    : map_(map), sg_(sg), state_(state) {
  ThMutexHolder h(&state_->fileAllocPoolMutex);
  // The limits are copied once, here: a later change of the file system's maximum does not reach
  // an existing pool.
  data.maxFree = state_->allocatorCounts()->dataMaxInUse;
  meta.maxFree = state_->allocatorCounts()->metaMaxInUse;
}

// Only allocators on the free lists are destroyed. One still handed out belongs to its holder, who
// must give it back before this object goes.
FileAllocPools::~FileAllocPools() { freeFileAllocPools(); }

// The hand-out is counted first, under the mutex, and the slow work (clean, reset, creation)
// follows outside it. A failure after that must therefore take the in-use counts back under the
// mutex again.
FileAllocator* FileAllocPools::get(FileAllocPool& p, unsigned isData, unsigned keepState, Errno* err) {
  *err = E_OK;
  const Mirror m = mirrorOf(*state_->allocatorCounts(), isData != 0);
  FileAllocator* a = nullptr;
  bool clean = false;
  {
    ThMutexHolder h(&state_->fileAllocPoolMutex);
    p.nGets++;
    (*m.acquired)++;
    // Counted before the allocator exists, so maxInUse keeps a peak that includes a request that
    // fails later.
    if (++p.nInUse > p.maxInUse) p.maxInUse = p.nInUse;
    (*m.inUse)++;
    if (p.freeAllocators != nullptr) {
      a = p.freeAllocators;
      p.freeAllocators = a->next;
      a->next = nullptr;
      p.nFree--;
      (*m.free)--;
      (*m.reUsed)++;
      // An allocator without a stripe method, or whose method has no restripe data, has nothing to
      // clean.
      clean = !keepState && a->stripeMethod != nullptr && a->stripeMethod->restripeData != nullptr;
    } else {
      p.nCreated++;
      (*m.created)++;
    }
  }
  if (a != nullptr) {
    if (clean) a->clean();
    // The increment comes last in the condition, so hand-outs of an allocator without hasSG or a
    // stripe method are not counted towards a reset.
    if (a->hasSG && a->stripeMethod != nullptr && ++a->used >= FileAllocatorResetCount) {
      // A copy, so the argument does not refer to a member of the object being reset.
      const AllocSGView view = a->sg;
      *err = a->reset(view, a->isData, a->stripeMethod->getStripeMethod());
      ThMutexHolder h(&state_->fileAllocPoolMutex);
      if (*err == E_OK) {
        (*m.reset)++;
      } else {
        p.nInUse--;
        (*m.inUse)--;
      }
    }
    if (*err != E_OK) {
      // After a failed reset the allocator is on no list and its in-use count is already taken
      // back, so it is destroyed here.
      delete a;
      return nullptr;
    }
    return a;
  }
  a = newFileAllocator(map_, sg_, StripeRoundRobin, isData, -1, err);
  if (a == nullptr) {
    ThMutexHolder h(&state_->fileAllocPoolMutex);
    p.nInUse--;
    (*m.inUse)--;
  }
  return a;
}

void FileAllocPools::put(FileAllocPool& p, FileAllocator* a) {
  // The pool is recognised by its address, so p must be this object's data or meta, not a copy.
  const Mirror m = mirrorOf(*state_->allocatorCounts(), &p == &data);
  {
    ThMutexHolder h(&state_->fileAllocPoolMutex);
    p.nInUse--;
    (*m.inUse)--;
    // With maxFree 2, the first two allocators given back are kept and a third is destroyed; with
    // 0 none is kept.
    if (p.nFree < p.maxFree) {
      a->next = p.freeAllocators;
      p.freeAllocators = a;
      p.nFree++;
      (*m.free)++;
      return;
    }
    p.nDiscarded++;
    (*m.deleted)++;
  }
  delete a;
}

FileAllocator* FileAllocPools::getDataAllocator(unsigned keepState, Errno* err) {
  return get(data, 1, keepState, err);
}

FileAllocator* FileAllocPools::getMetaAllocator(unsigned keepState, Errno* err) {
  return get(meta, 0, keepState, err);
}

void FileAllocPools::freeDataAllocator(FileAllocator* a) {
  // A restricted allocator was never counted by get, so passing it to put would lower nInUse for a
  // hand-out that did not happen.
  if (a->stripeMethod != nullptr && a->stripeMethod->isRestrictedAlloc()) {
    delete a;
    return;
  }
  put(data, a);
}

void FileAllocPools::freeMetaAllocator(FileAllocator* a) { put(meta, a); }

FileAllocator* FileAllocPools::getRestrictedAllocator(int disk, Errno* err) {
  return newFileAllocator(map_, sg_, StripeRestricted, 0, disk, err);
}

void FileAllocPools::freeFileAllocPools() {
  FileAllocator* lists[2];
  {
    // The lists are detached under the mutex and destroyed after it is released. A second call
    // finds them empty and does no harm, so the destructor may follow an explicit call.
    ThMutexHolder h(&state_->fileAllocPoolMutex);
    FileAllocPool* pools[2] = {&data, &meta};
    for (int i = 0; i < 2; i++) {
      const Mirror m = mirrorOf(*state_->allocatorCounts(), i == 0);
      lists[i] = pools[i]->freeAllocators;
      const int32_t limit = pools[i]->maxFree;
      *pools[i] = FileAllocPool{};
      pools[i]->maxFree = limit;
      *m.free = 0;
    }
  }
  for (FileAllocator* a : lists)
    while (a != nullptr) {
      // Read before the delete, which takes the link with it.
      FileAllocator* next = a->next;
      delete a;
      a = next;
    }
}

void FileAllocPools::dumpFreeFileAllocators() {
  // Held over both walks so that no allocator is taken or destroyed meanwhile.
  ThMutexHolder h(&state_->fileAllocPoolMutex);
  dprintf("\n  Free data file allocators: (%d on free list)\n", data.nFree);
  for (const FileAllocator* a = data.freeAllocators; a != nullptr; a = a->next) a->dump();
  dprintf("\n  Free metadata file allocators: (%d in free pool)\n", meta.nFree);
  for (const FileAllocator* a = meta.freeAllocators; a != nullptr; a = a->next) a->dump();
}
