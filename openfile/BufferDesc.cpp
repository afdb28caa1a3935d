// Block descriptors: construction, the Data table, buffers, addresses,
// recycling, the descriptor limit and reservations.

#include "openfile/BufferDesc.h"

#include "classes/basic/LogAssert.h"
#include "fs/DiskAddrFormat.h"
#include "openfile/OpenFile.h"
#include "stripe/StripeGroup.h"

// Builds block descriptors in an empty state and keeps the file's count of dirty data buffers in
// step with each descriptor's dataDirty flag. markDirty and markClean swap the flag atomically, so
// of several racing callers just the one that flips it moves the count and calls the list hook.
// Disk addresses enter through setAddr, while isPrealloc and allocatedBytes judge an address
// passed in and change nothing.
std::atomic<int64_t> BuffAccessCount{33};

BufferDesc::BufferDesc()
    : CacheObj(ocData), smallBufferUse(0), lk(this, otData), addrValid(0), dataValid(0),
      addrDirty(0), synchedStale(0), mapped(0), mmapNeedFlush(0), dataDirty(0), prefetched(0),
      writebehind(0), ownerInstP(nullptr), ioState(BufferNoIO), dsPrefetchBufState(nullptr),
      accessTime(), bufferdataBlockNum(-1), blockOffset(0), bufferOffset(0), validBufferLength(0),
      initDataLength(0), synched(), assigned(),
      dataUpdate(writeForLogWrap, this, CondvarNameUpdateLoggerInstance), dataBufP(nullptr),
      ofP(nullptr), nextInFileP(nullptr), prevInFileP(nullptr), nextBdOnDirtyP(nullptr),
      prevBdOnDirtyP(nullptr), syncNum(0), isOnDirtyList(0), nextBdOnListP(nullptr),
      prevBdOnListP(nullptr), list(bufListNone), dataCopiedSnapId(0) {
  lk.status = lkInvalid;
}

BufferDesc::~BufferDesc() = default;

const char* whichBufListName(uint32_t list) {
  switch (list) {
    case bufListNone:
      return "none";
    case bufListDone:
      return "done";
    case bufListWritebehind:
      return "wb";
  }
  return "??";
}

// Judged by the first replica alone. The special disk word is ruled out as a whole before the flag
// bit is tested, since in that word the bit would not mean preallocation.
bool BufferDesc::isPrealloc(const RepDiskAddr& a) {
  if (a.nReplicas == 0 || a.broken) return false;
  const uint32_t w = a.addrs[0].diskWord();
  return w != DASpecialDiskWord && (w & DAFlagP) != 0;
}

// Example: 8 subblocks of 8192 bytes give 65536. An address with no allocation, or a descriptor
// without a file system, gives 0.
int BufferDesc::allocatedBytes(const fsDiskAddr& a) const {
  if (!a.isALLOC() || sgP == nullptr) return 0;
  return a.getNSubblocks() * sgP->sgDesc.subblockSize;
}

void BufferDesc::markDirty() {
  // fetch_or returns the old value, so a block already dirty is not counted twice.
  if (dataDirty.fetch_or(1) != 0) return;
  if (ofP != nullptr) ofP->metadata.dirtyDataBufs.fetch_add(1);
  becomesDirty();
}

void BufferDesc::markClean() {
  // The counterpart of markDirty: a block already clean must not lower the count again.
  if (dataDirty.exchange(0) == 0) return;
  if (ofP != nullptr) ofP->metadata.dirtyDataBufs.fetch_sub(1);
  becomesClean();
}

// ---- To be built.
Errno BufferDesc::classInit() { return E_OK; }
void BufferDesc::setAddr(const fsDiskAddr& addr) {
  LOGASSERT(!addrValid && !addrDirty && !synchedStale);
  // Both copies start equal, so no newly assigned space is pending. addrValid is set after them.
  synched = addr;
  assigned = addr;
  addrValid = 1;
}
Errno BufferDesc::getDatabuf(int, BufferType) { return E_NOSYS; }
void BufferDesc::recycleBufferDesc(int) {}
Errno BufferDesc::recycleDataBuffer(bufmgr::Buffer*, int, int, uint16_t*) { return E_NOSYS; }
Errno BufferDesc::StealBufferDesc() { return E_NOSYS; }
Errno BufferDesc::StealBuffersForTest(StripeGroup*, const FileUID&, int) { return E_NOSYS; }
void BufferDesc::cleanBuffer(unsigned) {}
void BufferDesc::GetDescriptorReservation(int) {}
void BufferDesc::ReleaseDescriptorReservation(int) {}
void BufferDesc::deleteAllDSBlocksM() {}
int StealDataBufferCallback(bufmgr::Buffer*, CacheObj*, int, int, uint16_t*) { return E_BUSY; }
Errno BufferHashTabInit() { return E_OK; }
