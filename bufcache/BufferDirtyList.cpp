// Blocks onto and off the global dirty list, in the daemon and the kernel
// side alike. The kernel side's acquire of the list mutex can fail (the
// daemon is going down): then nothing changes.

#include "bufcache/BufferDirtyList.h"

#include "bufcache/BufferDesc.h"

BufferDirtyList* BufDirtyListP = nullptr;

namespace {

// The parity slot of a generation (negative generations included).
int parity(int32_t gen) { return int(uint32_t(gen) & 1u); }

}  // namespace

void BufferDesc::becomesDirty() {
  BufferDirtyList& g = *BufDirtyListP;
  if (g.dirtyListMutex.kAcquire() != E_OK) return;
  nextBdOnDirtyP = nullptr;
  prevBdOnDirtyP = g.dirtyListTailP;
  if (g.dirtyListTailP != nullptr)
    g.dirtyListTailP->nextBdOnDirtyP = this;
  else
    g.dirtyListHeadP = this;
  g.dirtyListTailP = this;
  syncNum = g.syncNum;
  g.numBufsOnDirtyList[parity(syncNum)].fetch_add(1);
  g.bufferDirtyListChangeCount++;
  isOnDirtyList = 1;
  g.dirtyListMutex.release();
}

Errno BufferDesc::becomesClean() {
  BufferDirtyList& g = *BufDirtyListP;
  if (Errno rc = g.dirtyListMutex.kAcquire()) return rc;
  if (isOnDirtyList) {
    if (prevBdOnDirtyP != nullptr)
      prevBdOnDirtyP->nextBdOnDirtyP = nextBdOnDirtyP;
    else
      g.dirtyListHeadP = nextBdOnDirtyP;
    if (nextBdOnDirtyP != nullptr)
      nextBdOnDirtyP->prevBdOnDirtyP = prevBdOnDirtyP;
    else
      g.dirtyListTailP = prevBdOnDirtyP;
    g.numBufsOnDirtyList[parity(syncNum)].fetch_sub(1);
    g.bufferDirtyListChangeCount++;
    isOnDirtyList = 0;
    nextBdOnDirtyP = nullptr;
    prevBdOnDirtyP = nullptr;
  }
  g.dirtyListMutex.release();
  return E_OK;
}
