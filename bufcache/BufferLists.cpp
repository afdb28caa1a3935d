// The done and write-behind lists of block descriptors, the release
// of a block from the open instance that prefetched or wrote it, and the
// record of data-shipping prefetches kept with a block.

#include <new>

#include "bufmgr/Buffer.h"
#include "bufcache/BufferDesc.h"
#include "openfile/OpenFile.h"
#include "pagemgr/StoragePool.h"

namespace {

GlobalFS& gfs() { return *globalFS; }

}  // namespace

namespace {

// Appends d at the tail of the list of head and tail.
void appendM(BufferDesc* d, BufferDesc** head, BufferDesc** tail) {
  d->nextBdOnListP = nullptr;
  d->prevBdOnListP = *tail;
  if (*tail != nullptr)
    (*tail)->nextBdOnListP = d;
  else
    *head = d;
  *tail = d;
}

void unlinkM(BufferDesc* d, BufferDesc** head, BufferDesc** tail) {
  if (d->prevBdOnListP != nullptr)
    d->prevBdOnListP->nextBdOnListP = d->nextBdOnListP;
  else
    *head = d->nextBdOnListP;
  if (d->nextBdOnListP != nullptr)
    d->nextBdOnListP->prevBdOnListP = d->prevBdOnListP;
  else
    *tail = d->prevBdOnListP;
  d->nextBdOnListP = nullptr;
  d->prevBdOnListP = nullptr;
  d->list = bufListNone;
}

}  // namespace

void BufferDesc::moveToDoneM() {
  if (list != bufListNone) return;
  if (dataBufP != nullptr) dataBufP->setDone(1);
  appendM(this, &gfs().doneListHeadP, &gfs().doneListTailP);
  list = bufListDone;
}

void BufferDesc::moveToWritebehindM(unsigned wake) {
  {
    ThMutexHolder h(&objMutex);
    cacheObjHoldM();  // the list's hold
  }
  appendM(this, &gfs().wbListHeadP, &gfs().wbListTailP);
  list = bufListWritebehind;
  // No write-behind workers run in this system: nobody is to be woken.
  (void)wake;
}

void BufferDesc::removeFromDoneOrWritebehindM() {
  if (list == bufListDone) {
    unlinkM(this, &gfs().doneListHeadP, &gfs().doneListTailP);
  } else if (list == bufListWritebehind) {
    unlinkM(this, &gfs().wbListHeadP, &gfs().wbListTailP);
    objMutex.acquire();
    cacheObjReleM();  // the list's hold
  }
}

void BufferDesc::breakInstanceOwnershipM(unsigned reschedule) {
  OpenInstance* inst = ownerInstP;
  if (inst == nullptr) return;
  ownerInstP = nullptr;
  if (prefetched) {
    prefetched = 0;
    if (dataBufP != nullptr) dataBufP->setPrefetch(0);  // back to cold
    inst->nPrefetchedBuffers--;
  } else if (writebehind) {
    writebehind = 0;
    if (dataBufP != nullptr) dataBufP->setPrefetch(0);  // back to cold
    inst->nWritebehindBuffers--;
  }
  // Instances keep no prefetch schedule to rethink.
  (void)reschedule;
}

int BufferDesc::lookupAndAddDSBlockM(int64_t block) {
  DSPrefetchBufState* s = dsPrefetchBufState;
  if (s == nullptr) {
    void* p = sharedAlloc(int(sizeof(DSPrefetchBufState)), mdLong, muFsBufferDesc);
    if (p == nullptr) return 0;
    s = new (p) DSPrefetchBufState();
    s->blocks[0] = block;
    s->count = 1;
    dsPrefetchBufState = s;
    return 0;
  }
  for (int i = 0; i < s->count && i < DSPrefetchBufState::MaxBlocks; i++)
    if (s->blocks[i] == block) return 1;
  if (s->count < DSPrefetchBufState::MaxBlocks) {
    s->blocks[s->count++] = block;
  } else {
    // A negative block number's remainder is negative: its slot is the
    // one the same distance from the end.
    int slot = int(block % DSPrefetchBufState::MaxBlocks);
    if (slot < 0) slot += DSPrefetchBufState::MaxBlocks;
    s->blocks[slot] = block;
  }
  return 0;
}
