// The four changes of an entry and the queries of one segment. Every change
// is logged before the segment changes in memory (write-ahead through the
// segment's update logger), with the segment's objectVersion after it; a
// full log (213) undoes the change, wraps the log and tries again.
//
//   from            to             operation          record
//   InodeFree       BeingCreated   allocInode         6
//   BeingCreated    InodeUsed      finishAllocation   28, or none
//   any but free    InodeFree      markInode          7
//   any but free    ToBeDeleted    markInode          23

#include "classes/basic/LogAssert.h"
#include "ialloc/InodeAllocSegment.h"
#include "ialloc/SGInodeMap.h"
#include "log/LogFile.h"
#include "stripe/StripeGroup.h"

namespace {

void setVersion(char* rec, int64_t v) {
  IAllocSegHdr h;
  decodeIAllocHdr(rec, IAllocHeaderBytes, &h);
  h.objectVersion = v;
  encodeIAllocHdr(h, rec);
}

}  // namespace

Errno InodeAllocSegment::logChange(LogRecordType type, int bit, int64_t* lsnP) {
  LogFile* lf = imP->lfP;
  const int ss = imP->sgDescP->sectorSize > 0 ? imP->sgDescP->sectorSize : 512;
  // The block's address and the record's sector offset in it.
  const int perBlock = imP->llFileP->recordsPerBlock > 0 ? imP->llFileP->recordsPerBlock : 1;
  const int offset = (recordNumber() % perBlock) * ((imP->bytesPerSegment + ss - 1) / ss);
  RepDiskAddr block = recda.recDA;
  block.incSectorAddress(-offset);
  return lf->append(type, singleRecord, 0, 0, lsnP, IAllocLogFormat, &block, offset,
                    objectVersion() + 1, uint32_t(bit));
}

// The record of a change already made to the entry: without it the entry
// goes back to old and the update is cancelled; a full log is wrapped and
// E_AGAIN asks the caller to make the change again.
Errno InodeAllocSegment::logOrUndo(LogRecordType type, int bit, FatBit old, int64_t* lsnP) {
  Errno rc = logChange(type, bit, lsnP);
  if (rc == E_OK) return E_OK;
  LOGASSERT(rc == E_LOG_FULL || rc == E_PANIC);
  fatBitmapP->setToValue(bit, old, nullptr);
  allocUpdate.cancelUpdate();
  if (rc != E_LOG_FULL) return rc;
  rc = wrapLog();
  return rc == E_OK ? Errno(E_AGAIN) : rc;
}

Errno InodeAllocSegment::wrapLog() {
  ThMutexHolder h(&imP->lfP->mutex);
  return imP->lfP->wrapLogInternal(LogFile::wrapForSpace, 0);
}

// The in-transit bitmap changes under the object's mutex: another node's
// question (IsInTransit) reads it without the segment's lock.
void InodeAllocSegment::leaveTransitM(int bit, bool keepEmpty) {
  ThMutexHolder h(&objMutex);
  if (inTransitP == nullptr || bit >= inTransitP->size) return;
  inTransitP->setToZero(bit);
  if (!keepEmpty && inTransitP->countOnes() == 0) {
    delete inTransitP;
    inTransitP = nullptr;
  }
}

Errno InodeAllocSegment::allocInode(int* bitP, int64_t* lsnP, int* nFreeLeftP, unsigned exactOnly) {
  const int wanted = *bitP;
  *bitP = -1;
  if (imP->lfP == nullptr) return E_NO_LOG;
  Errno rc = accessIAlloc(lmXW, 1, 1);
  if (rc == E_NOSPC) return E_OK;
  if (rc != E_OK) return rc;
  {
    ThMutexHolder h(&objMutex);
    if (inTransitP == nullptr) inTransitP = newBitmap(imP->activeInodesPerSegment, ZeroBit);
  }
  if (inTransitP == nullptr) {
    unlockIAlloc(lmXW);
    return E_NOMEM;
  }
  for (;;) {
    if ((rc = allocUpdate.beginUpdate(imP->lfP, InodeAllocRegionBlock, &recda, &recda.recDA,
                                      recda.nSectors)) != E_OK)
      break;
    int bit;
    if (wanted < 0) {
      const bool scatter = imP->sgDescP->imapLayout.imType == ImapScatter;
      // A start outside the map scans every word from a random one.
      bit = fatBitmapP->findOneBit(scatter ? -1 : 0);
    } else if (wanted < fatBitmapP->size && fatBitmapP->testBit(wanted)) {
      bit = wanted;
    } else {
      bit = exactOnly || wanted >= fatBitmapP->size ? -1 : fatBitmapP->findOneBit(wanted);
    }
    if (bit < 0) {
      allocUpdate.cancelUpdate();
      break;
    }
    LOGASSERT(!recda.recDA.isNULL());
    int64_t lsn = 0;
    rc = logChange(LogIAlloc, bit, &lsn);
    if (rc == E_LOG_FULL) {
      allocUpdate.cancelUpdate();
      rc = wrapLog();
      if (rc != E_OK) break;
      continue;
    }
    if (rc != E_OK) {
      LOGASSERT(rc == E_PANIC);
      allocUpdate.cancelUpdate();
      break;
    }
    FatBit old;
    fatBitmapP->setToValue(bit, FatBit(BeingCreatedBit), &old);
    LOGASSERT(old == FatBit(InodeFreeBit));
    {
      ThMutexHolder h(&objMutex);
      inTransitP->setToOne(bit);
    }
    modified = 1;
    setVersion(dataP, objectVersion() + 1);
    allocUpdate.endUpdate(lsn, lsn, 1);
    if (nFreeLeftP != nullptr) *nFreeLeftP = fatBitmapP->freq[InodeFreeBit];
    if (fatBitmapP->freq[InodeFreeBit] == 0) {
      ThMutexHolder h(&imP->hintMutex);
      imP->setSegStatusM(region, segment, SegNoInodes);
    }
    if (lsnP != nullptr) *lsnP = lsn;
    *bitP = bit;
    if (iallocClientCalls.updateClient != nullptr) iallocClientCalls.updateClient(this, 1);
    break;
  }
  unlockIAlloc(lmXW);
  return rc;
}

Errno InodeAllocSegment::markInode(int bit, FatBit value, unsigned allowFree, unsigned* wasFreeP) {
  if (imP->lfP == nullptr) return E_NO_LOG;
  if (Errno rc = accessIAlloc(lmXW, 0, 1)) return rc;
  Errno rc = E_OK;
  if (bit < 0 || bit >= imP->activeInodesPerSegment) {
    unlockIAlloc(lmXW);
    return E_INVAL;
  }
  bool freed = false;
  for (;;) {
    if ((rc = allocUpdate.beginUpdate(imP->lfP, InodeAllocRegionBlock, &recda, &recda.recDA,
                                      recda.nSectors)) != E_OK)
      break;
    FatBit old;
    fatBitmapP->setToValue(bit, value, &old);
    if (old == FatBit(InodeFreeBit)) {
      if (wasFreeP != nullptr) *wasFreeP = 1;
      if (!allowFree) rc = E_BUSY;
      if (rc == E_BUSY || value == FatBit(InodeFreeBit)) {
        fatBitmapP->setToValue(bit, FatBit(InodeFreeBit), nullptr);
        allocUpdate.cancelUpdate();
        break;
      }
    } else if (wasFreeP != nullptr) {
      *wasFreeP = 0;
    }
    int64_t lsn = 0;
    rc = logOrUndo(value == FatBit(ToBeDeletedBit) ? LogIMarkToBeDeleted : LogIDealloc, bit, old, &lsn);
    if (rc == E_AGAIN) continue;
    if (rc != E_OK) break;
    if (old == FatBit(BeingCreatedBit))
      leaveTransitM(bit, region == imP->curRegion && segment == imP->curSegment);
    modified = 1;
    setVersion(dataP, objectVersion() + 1);
    allocUpdate.endUpdate(lsn, lsn, 1);
    if (fatBitmapP->freq[InodeFreeBit] > 0) {
      ThMutexHolder h(&imP->hintMutex);
      imP->setSegStatusM(region, segment, SegHasInodes);
    }
    freed = value == FatBit(InodeFreeBit) && old != FatBit(InodeFreeBit);
    break;
  }
  if (freed && iallocClientCalls.updateClient != nullptr) iallocClientCalls.updateClient(this, 0);
  unlockIAlloc(lmXW);
  return rc;
}

Errno InodeAllocSegment::finishAllocation(int bit, int64_t lsn, unsigned forceLog) {
  if (Errno rc = accessIAlloc(lmXW, 0, 1)) return rc;
  LOGASSERT(imP->lfP != NULL);
  if (bit < 0 || bit >= imP->activeInodesPerSegment) {
    unlockIAlloc(lmXW);
    return E_INVAL;
  }
  Errno rc = E_OK;
  for (;;) {
    if ((rc = allocUpdate.beginUpdate(imP->lfP, InodeAllocRegionBlock, &recda, &recda.recDA,
                                      recda.nSectors)) != E_OK)
      break;
    FatBit old;
    fatBitmapP->setToValue(bit, FatBit(InodeUsedBit), &old);
    // Unlogged only while the creation record guards the change: a block of
    // two or more replicas whose last logged update is on disk or behind
    // the log's tail would otherwise be torn apart from its record.
    const bool logIt = forceLog || !(recda.recDA.nReplicas > 1 &&
                                     (allocUpdate.doneLsn >= allocUpdate.lastUpdateLsn ||
                                      allocUpdate.lastUpdateLsn < imP->lfP->getTail()));
    if (!logIt) {
      // No record of its own: the segment waits for the creation record.
      modified = 1;
      allocUpdate.endUpdate(0, lsn, 1);
      break;
    }
    int64_t recLsn = 0;
    rc = logOrUndo(LogIFinishAlloc, bit, old, &recLsn);
    if (rc == E_AGAIN) continue;
    if (rc != E_OK) break;
    modified = 1;
    setVersion(dataP, objectVersion() + 1);
    allocUpdate.endUpdate(recLsn, recLsn, 1);
    break;
  }
  if (rc == E_OK) leaveTransitM(bit, region == imP->curRegion);
  unlockIAlloc(lmXW);
  return rc;
}

Errno InodeAllocSegment::markInodeRangeFree(int first, int end) {
  const bool wasValid = dataValid();
  if (Errno rc = accessIAlloc(lmXW, 0, 1)) return rc;
  for (int i = first; i < end && i < fatBitmapP->size; i++)
    fatBitmapP->setToValue(i, FatBit(InodeFreeBit), nullptr);
  modified = 1;
  if (end > first) {
    if (iallocClientCalls.updateClientDelta != nullptr)
      iallocClientCalls.updateClientDelta(this, end - first);
    ThMutexHolder h(&imP->hintMutex);
    imP->setSegStatusM(region, segment, SegHasInodes);
  }
  // Not logged: the segment is written at once.
  const Errno rc = wasValid ? flushIAlloc(nullptr) : flushAndDiscard();
  unlockIAlloc(lmXW);
  return rc;
}

Errno InodeAllocSegment::selectInodeForPrefetch(int* bitP) {
  *bitP = -1;
  if (Errno rc = accessIAlloc(lmXW, 0, 1)) return rc;
  const int cursor = imP->deallocPrefetchCursor;
  const int bit = cursor < fatBitmapP->size ? fatBitmapP->findOneBit(cursor) : -1;
  Errno rc = E_OK;
  if (bit < 0) {
    imP->deallocPrefetchCursor = 0x7FFFFFFF;
    rc = E_NOSPC;
  } else {
    imP->deallocPrefetchCursor = bit + 1;
    *bitP = bit;
  }
  unlockIAlloc(lmXW);
  return rc;
}

Errno InodeAllocSegment::getNumberOfFreeInodes(int* nP, unsigned haveLock, unsigned updateCounts) {
  if (!haveLock)
    if (Errno rc = accessIAlloc(lmRO, 0, 1)) return rc;
  *nP = fatBitmapP->freq[InodeFreeBit];
  if (updateCounts && iallocClientCalls.countTaken != nullptr) iallocClientCalls.countTaken(this, *nP);
  if (!haveLock) unlockIAlloc(lmRO);
  return E_OK;
}

Errno InodeAllocSegment::findToBeDeleted(int start, int* bitP, FatBit* valueP) {
  *bitP = -1;
  if (Errno rc = accessIAlloc(lmRO, 0, 1)) return rc;
  if (start < fatBitmapP->size) *bitP = fatBitmapP->findNextSlimOrWideBit(start, valueP);
  unlockIAlloc(lmRO);
  return E_OK;
}

Errno InodeAllocSegment::queryInode(int bit, FatBit* valueP) {
  if (Errno rc = accessIAlloc(lmRO, 0, 1)) return rc;
  const Errno rc = fatBitmapP->getValue(bit, valueP);
  unlockIAlloc(lmRO);
  return rc;
}

Errno InodeAllocSegment::IsInTransit(int bit) {
  ThMutexHolder h(&objMutex);
  return inTransitP != nullptr && bit >= 0 && bit < inTransitP->size && inTransitP->testBit(bit)
             ? E_BUSY
             : E_OK;
}
