// Blocks onto and off the global dirty list, in the daemon and the kernel
// side alike. The kernel side's acquire of the list mutex can fail (the
// daemon is going down): then nothing changes.

#include "bufcache/BufferDirtyList.h"

#include "bufcache/BufferDesc.h"
#include "classes/basic/SegmentBase.h"
#include "tasking/segment/Shared.h"

BufferDirtyList* BufDirtyListP = nullptr;

namespace {

// The list of this side: the module finds the daemon's in the segment.
BufferDirtyList* dirtyList() {
  if (BufDirtyListP != nullptr) return BufDirtyListP;
  Shared* s = SharedSegmentBase;
  return s != nullptr ? static_cast<BufferDirtyList*>(s->gblFSP) : nullptr;
}

// The parity slot of a generation (negative generations included).
int parity(int32_t gen) { return int(uint32_t(gen) & 1u); }

}  // namespace

void BufferDesc::markDirtyCounting(std::atomic<int32_t>* fileDirtyCount) {
  if (dataDirty.fetch_or(1) != 0) return;
  if (fileDirtyCount != nullptr) fileDirtyCount->fetch_add(1);
  becomesDirty();
}

void BufferDesc::becomesDirty() {
  BufferDirtyList* l = dirtyList();
  if (l == nullptr) return;
  BufferDirtyList& g = *l;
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
  BufferDirtyList* l = dirtyList();
  if (l == nullptr) return E_OK;
  BufferDirtyList& g = *l;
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
