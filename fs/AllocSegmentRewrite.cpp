// One segment of the block allocation map rewritten in the present layout
// after disks were added or deleted: an existing segment keeps its
// sections and takes the new data length; a segment beyond the old layout
// gets a fresh header. A disk being added gets a fresh section with its
// reserved ranges in use. The change is bracketed by the segment's update
// logger; on any failure the segment's cached data is dropped, so nothing
// half-changed is written.

#include <cstring>

#include "classes/basic/ByteOrder.h"
#include "fs/SGAllocMap.h"
#include "log/LogFile.h"
#include "inode/LLOpenFile.h"

namespace {

// The cached data dropped, the mutex released: the error returned.
Errno discard(AllocSegment* s, Errno rc) {
  delete s->dataP;
  s->dataP = nullptr;
  s->dataValid = 0;
  s->release();
  return rc;
}

}  // namespace

Errno allocSegmentRewrite(AllocSegment* s) {
  const StripeGroupDesc& d = *s->amP->sgDescP;
  const bool old = s->segNo < d.nSegmentsPerRegion;
  const bool wasCached = s->dataP != nullptr;
  if (Errno rc = s->access(AllocSegment::LockBuffer, old ? 1 : 0, 1, nullptr)) return rc;
  if (old) {
    if (s->dataP->modified)
      if (Errno rc = s->flush(nullptr)) return discard(s, rc);
  } else {
    const Errno rc = s->amP->allocFileP->setCachedRecAddr(s->recordNo, s->activeBytes, 0, &s->recDA);
    if (rc == E_NO_BLOCK_ADDR) {
      // The record lies beyond the file: an error only when a disk needs it.
      bool needed = false;
      for (int i = 0; i < d.nDiskDataItems && i < SGDescMaxDisks; i++)
        needed = needed || s->hasAllocInfoForDisk(i);
      return discard(s, needed ? Errno(E_METADATA) : Errno(E_OK));
    }
    if (rc != E_OK) return discard(s, rc);
  }
  LogFile* lf = s->amP->lfP;
  if (lf != nullptr)
    if (Errno rc = s->allocUpdate.beginUpdate(lf, AllocSegmentBlock, &s->recDA, &s->recDA.recDA,
                                              s->recDA.nSectors))
      return discard(s, rc);
  char* data = s->segData();
  AllocSegHeader* h = s->hdr();
  const uint32_t len = uint32_t(calcNewSegmentDataLen(d, s->segNo));
  if (old) {
    h->dataLen.set(len);
  } else {
    std::memset(data, 0, size_t(s->bufSize));
    h->magic.set(ALLOCMAP_MAGIC);
    h->format.set(AllocMapFormat);
    h->dataLen.set(len);
    h->checksum.set(AllocChecksumUnchecked);
  }
  Errno rc = E_OK;
  for (int i = 0; rc == E_OK && i < d.nDiskDataItems && i < SGDescMaxDisks; i++) {
    const SGDiskData* x = d.diskDataPP[i];
    if (x == nullptr || x->status != DiskBeingAdded || !s->hasAllocInfoForDisk(i)) continue;
    if (x->allocSegOffset < AllocSegHeaderBytes || x->allocSegOffset + x->allocRegionLen > s->bufSize) {
      rc = E_METADATA;
      break;
    }
    putBE32(data + x->allocSegOffset, allocSectionMagic(i));
    rc = x->suballoc.reinit(d.blockMapType == 0, reinterpret_cast<SuballocData*>(data));
    if (rc == E_OK) rc = s->markReserved(i);
  }
  if (rc != E_OK) {
    if (lf != nullptr) s->allocUpdate.cancelUpdate();
    return discard(s, rc);
  }
  s->dataValid = 1;
  s->dataP->modified = 1;
  h->objectVersion.set(s->objectVersion() + 1);
  if (lf != nullptr) s->allocUpdate.endUpdate(0, 0, 0);
  rc = wasCached ? s->flush(nullptr) : s->flushAndDiscardData();
  if (rc != E_OK) return discard(s, rc);
  s->release();
  return E_OK;
}
