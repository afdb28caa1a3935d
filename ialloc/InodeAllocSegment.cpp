// A segment of the inode allocation map: its data under its token, read,
// written, formatted and given back.
//
// Lock order: the segment's lock object (its cached object's mutex only
// around lock changes), then the map's hintMutex.

#include "ialloc/InodeAllocSegment.h"

#include <cstring>

#include "classes/basic/DumpOutput.h"
#include "classes/basic/LogAssert.h"
#include "disk/Buffer.h"
#include "ialloc/SGInodeMap.h"
#include "lockmgr/ClientToken.h"
#include "log/LogFile.h"
#include "inode/LLOpenFile.h"
#include "stripe/StripeGroup.h"

// Holds one segment of the map in memory, from first access until its token is revoked or the
// object is recycled. accessIAlloc takes the lock, provides the buffer and reads the record if the
// contents are invalid; callers then work on the bitmap, which lies over the buffer's bytes, and
// finish with unlockIAlloc. The lock status says whether those bytes can be used, and modified
// whether they still have to be written. Flushing runs through allocUpdate, so that writes and log
// records stay in step.
IAllocClientCalls iallocClientCalls{};

InodeAllocSegment::InodeAllocSegment()
    : CacheObj(ocInodeAlloc),
      lk(this),
      allocUpdate(writeForLogWrap, this, CondvarNameUpdateLoggerInstance) {
  lk.status = lkInvalid;
}

InodeAllocSegment::~InodeAllocSegment() {
  delete fatBitmapP;
  delete bufP;
  delete inTransitP;
}

Errno InodeAllocSegment::init(SGInodeMap* im, int r, int s) {
  imP = im;
  region = r;
  segment = s;
  fatBitmapP = nullptr;
  bufP = nullptr;
  dataP = nullptr;
  modified = 0;
  recda.setToNULL();
  if (iallocClientCalls.initClient != nullptr)
    if (Errno rc = iallocClientCalls.initClient(this)) return rc;
  lk.status = lkInvalid;
  cached = 1;
  return E_OK;
}

// Records of one segment number lie side by side, one for each region: with 4 regions, segment 2
// of region 3 is record 11.
int InodeAllocSegment::recordNumber() const { return segment * imP->nRegions + region; }

// Returns -1 if there is no buffer or its header does not decode. logChange adds 1 to this value,
// and the header must receive the same number once the record is logged.
int64_t InodeAllocSegment::objectVersion() const {
  IAllocSegHdr h;
  if (dataP == nullptr || decodeIAllocHdr(dataP, imP->bytesPerSegment, &h) != E_OK) return -1;
  return h.objectVersion;
}

Errno InodeAllocSegment::validate(const char* data, void* arg) {
  const auto* seg = static_cast<const InodeAllocSegment*>(arg);
  // Without a segment to ask for the record's size, only the header's length is offered to the
  // check.
  const int avail = seg != nullptr ? seg->imP->bytesPerSegment : IAllocHeaderBytes;
  return validateIAllocRecord(data, avail);
}

// ---- Buffer and bitmap.

Errno InodeAllocSegment::getBufferM() {
  // Calling this again keeps whatever already exists. The length is rounded up to whole sectors:
  // 1100 bytes become 1536 with 512-byte sectors.
  if (bufP == nullptr) {
    const int ss = imP->sgDescP->sectorSize > 0 ? imP->sgDescP->sectorSize : 512;
    const int len = (imP->bytesPerSegment + ss - 1) / ss * ss;
    bufP = ::Buffer::newBuffer(len, BufMetadata, ::Buffer::NoStealFallBack);
    if (bufP == nullptr) return E_NOMEM;
    dataP = bufP->getDataP();
  }
  if (fatBitmapP == nullptr) {
    fatBitmapP = new FatBitmap(imP->activeInodesPerSegment, -1, iallocWords(dataP));
    // Half a result is not kept: if the bitmap fails, the buffer goes too and the status becomes
    // invalid.
    if (fatBitmapP == nullptr || fatBitmapP->bitsP == nullptr) {
      dropBufferM();
      return E_NOMEM;
    }
  }
  return E_OK;
}

// Takes objMutex itself, so a caller must not hold it; token_revoke releases it first for that
// reason.
bool InodeAllocSegment::dataValid() {
  ThMutexHolder h(&objMutex);
  return lk.status == lkValid && fatBitmapP != nullptr;
}

void InodeAllocSegment::setStatus(uint8_t st) {
  ThMutexHolder h(&objMutex);
  lk.status = st;
}

// The bitmap goes before the buffer that holds its words. Unsaved changes are lost here, so
// flushing is up to the caller.
void InodeAllocSegment::dropBufferM() {
  delete fatBitmapP;
  fatBitmapP = nullptr;
  delete bufP;
  bufP = nullptr;
  dataP = nullptr;
  setStatus(lkInvalid);
}

// ---- Access.

Errno InodeAllocSegment::accessIAlloc(LockModeEnum mode, unsigned failIfNoFree, unsigned read) {
  // The token and the status change under the object's mutex (revokes run
  // on other threads): read there.
  auto permitsXW = [this] { return lk.effToken < TokenModeCount && TokenPermits[lk.effToken][lmXW]; };
  // Receives the mode really granted, which can be stronger than the one asked for.
  LockModeEnum got = lmNL;
  bool wasXW, nowXW, invalid;
  {
    ThMutexHolder h(&objMutex);
    // Compared with nowXW below, this shows whether this very call gained the right to write,
    // which is when the client hook must run.
    wasXW = permitsXW();
    // Invalid contents come back locked lx, for this thread to revalidate.
    if (mode != lmNL)
      if (Errno rc = lk.lock_vorle_m(this, mode, &got, 0, 0)) return rc;
    nowXW = permitsXW();
    invalid = lk.status == lkInvalid;
  }
  Errno rc = getBufferM();
  bool justRead = false;
  // With read at 0 the contents stay invalid, as formatIAlloc wants, since it fills the buffer
  // itself.
  if (rc == E_OK && invalid && read) {
    rc = readIAlloc();
    justRead = rc == E_OK;
    // Only a segment read just now is refused this way. One that was already valid passes even
    // with no free entry, and allocInode then finds no bit.
    if (rc == E_OK && failIfNoFree && fatBitmapP->freq[InodeFreeBit] == 0) {
      dropBufferM();
      rc = E_NOSPC;
    }
  }
  if (rc == E_OK && mode != lmNL && iallocClientCalls.initIAllocClient != nullptr && nowXW &&
      (!wasXW || justRead))
    rc = iallocClientCalls.initIAllocClient(this);
  if (mode != lmNL && got != mode) {
    // Down to the mode asked for; the contents are valid or left to the
    // caller to format.
    ThMutexHolder h(&objMutex);
    lk.modify_lock_vorle(this, got, mode, LKF_NOWAIT);
  }
  // A failed call leaves no lock behind, so callers return at once without unlockIAlloc.
  if (rc != E_OK && mode != lmNL) unlockIAlloc(mode);
  return rc;
}

void InodeAllocSegment::unlockIAlloc(LockModeEnum mode) {
  if (mode != lmNL) lk.unlock_vorle(this, mode);
}

Errno InodeAllocSegment::readIAlloc() {
  LLOpenFile* f = imP->llFileP;
  // Invalid first, so that a read that fails halfway is not taken for good contents and the next
  // access reads again.
  setStatus(lkInvalid);
  Errno rc = f->readRecord(recordNumber(), bufP, 0, imP->bytesPerSegment, validate, this, &recda);
  if (rc != E_OK) return rc;
  IAllocSegHdr h;
  decodeIAllocHdr(dataP, imP->bytesPerSegment, &h);
  if (h.format == IAllocFormatV1) {
    // The older form held ceil(nInodes / nRegions) entries: the rest read
    // as used.
    const int64_t old = (int64_t(imP->sgDescP->nInodes) + imP->nRegions - 1) / imP->nRegions;
    const int64_t keep = iallocBytesPerSegment(old);
    if (keep < imP->bytesPerSegment) memset(dataP + keep, 0, size_t(imP->bytesPerSegment - keep));
    // The new format is set in memory only: modified ends as 0, so it reaches the disk with a
    // later write of the segment.
    if (imP->sgDescP->curFmtVersion > 6) {
      h.format = IAllocFormatV2;
      encodeIAllocHdr(h, dataP);
    }
  }
  // The bytes changed underneath the bitmap, so its counts must be rebuilt before freq is used for
  // the status.
  fatBitmapP->countBits();
  {
    ThMutexHolder hh(&imP->hintMutex);
    imP->setSegStatusM(region, segment,
                       fatBitmapP->freq[InodeFreeBit] > 0 ? SegHasInodes : SegNoInodes);
  }
  setStatus(lkValid);
  modified = 0;
  return E_OK;
}

Errno InodeAllocSegment::writeIAlloc() {
  // Updates change entries and version without a new checksum, so it is stamped right before the
  // write. On failure modified stays set and a later flush tries again.
  stampIAllocChecksum(dataP, imP->bytesPerSegment);
  const Errno rc = imP->llFileP->writeRecord(recordNumber(), bufP, imP->bytesPerSegment, &recda,
                                             nullptr, InodeAllocRegionBlock, 0);
  if (rc == E_OK) modified = 0;
  return rc;
}

// The callback given to allocUpdate in the constructor; invalid or unmodified contents count as
// success.
Errno InodeAllocSegment::writeForLogWrap(void* arg, ::Buffer*) {
  auto* seg = static_cast<InodeAllocSegment*>(arg);
  if (!seg->dataValid() || !seg->modified) return E_OK;
  return seg->writeIAlloc();
}

Errno InodeAllocSegment::flushIAlloc(int64_t* lsnOut) {
  Errno rc = E_OK;
  if (dataValid() && modified) {
    LogFile* lf = imP->lfP;
    bool begun = false;
    if (lf != nullptr) {
      rc = allocUpdate.beginWrite(lf, InodeAllocRegionBlock, -1, 0, 0, &recda, &recda.recDA,
                                  recda.nSectors);
      if (rc != E_OK) return rc;
      begun = true;
    }
    rc = writeIAlloc();
    if (begun) {
      // endWrite must follow each successful beginWrite, even when the write failed; the write's
      // own error takes precedence over the one from endWrite.
      const Errno end = allocUpdate.endWrite(rc, 1);
      if (rc == E_OK) rc = end;
    }
    if (rc != E_OK) return rc;
    allocUpdate.doneUpdate(1);
  } else if (dataValid()) {
    allocUpdate.doneUpdate(0);
  }
  if (lsnOut != nullptr) *lsnOut = allocUpdate.doneLsn;
  return rc;
}

// Writes the segment, forces the log up to its doneLsn, then drops the memory copy. An error in
// either step keeps the buffer.
Errno InodeAllocSegment::flushAndDiscard() {
  int64_t lsn = 0;
  Errno rc = flushIAlloc(&lsn);
  if (rc != E_OK) return rc;
  if (lsn != 0 && imP->lfP != nullptr) {
    ThMutexHolder h(&imP->lfP->mutex);
    if (Errno f = imP->lfP->forceHaveLock(lsn)) return f;
  }
  dropBufferM();
  return E_OK;
}

void InodeAllocSegment::recycle() {
  allocUpdate.cleanup(imP != nullptr && imP->sgP->isPanicked());
  recda.setToNULL();
  // The client is told while imP, region and segment still identify the object.
  if (iallocClientCalls.deleteClient != nullptr) iallocClientCalls.deleteClient(this);
  iallocMgr = nullptr;
  dropBufferM();
  {
    ThMutexHolder h(&objMutex);
    delete inTransitP;
    inTransitP = nullptr;
  }
  region = segment = -1;
  // A revoke that finds the object after its map is gone has nothing to write.
  imP = nullptr;
  cached = 0;
}

Errno InodeAllocSegment::formatIAlloc(int first, int end) {
  // Formatting writes without log records, so it is allowed only with no log attached and no
  // logged update pending on this object.
  LOGASSERT(imP->lfP == NULL);
  LOGASSERT(allocUpdate.lastUpdateLsn == 0);
  if (Errno rc = accessIAlloc(lmLX, 0, 0)) return rc;
  formatIAllocRecord(dataP, imP->bytesPerSegment);
  fatBitmapP->countBits();
  if (end > first) fatBitmapP->setRangeToOne(first, end - first);
  // Set by hand because nothing was read: flushIAlloc skips contents that are not both valid and
  // modified.
  setStatus(lkValid);
  modified = 1;
  const Errno rc = flushAndDiscard();
  unlockIAlloc(lmLX);
  return rc;
}

// ---- The token.

Errno IAllocLkObj::token_revoke(CacheObj* obj, LkObj* lkP, LockModeEnum, NodeAddr*, int, void*,
                                unsigned, LockModeEnum* newMode, int*) {
  auto* seg = static_cast<InodeAllocSegment*>(obj);
  SGInodeMap* im = seg->imP;
  if (im == nullptr) return E_OK;
  // Without a requested mode the token is given up entirely.
  const LockModeEnum to = newMode != nullptr ? *newMode : lmNL;
  const LockModeEnum held = lkP->effToken < TokenModeCount ? LockModeEnum(lkP->effToken) : lmNL;
  Errno rc = E_OK;
  // Entered with objMutex held. It is released because dataValid and dropBufferM take it and the
  // flush does I/O, and reacquired before returning.
  obj->objMutex.release();
  // True when the new mode does not cover the held one. A weaker mode other than lmNL gets the
  // flush but keeps the buffer.
  if (seg->dataValid() && !lmStrictlyStrongerOrEqual[to][held]) {
    rc = seg->flushIAlloc(nullptr);
    if (rc == E_OK && to == lmNL) {
      if (im->lfP != nullptr && seg->allocUpdate.doneLsn != 0) {
        ThMutexHolder h(&im->lfP->mutex);
        rc = im->lfP->forceHaveLock(seg->allocUpdate.doneLsn);
      }
      {
        // The count is read before dropBufferM deletes the bitmap, and is kept only as a probable
        // status, since other nodes may change the segment afterwards.
        ThMutexHolder h(&im->hintMutex);
        im->setSegStatusM(seg->region, seg->segment,
                          seg->fatBitmapP->freq[InodeFreeBit] > 0 ? SegProbablyHasInodes
                                                                  : SegProbablyNoInodes);
      }
      seg->dropBufferM();
    }
    ThMutexHolder h(&obj->objMutex);
    // A bitmap that still has bits set survives the revoke, because IsInTransit answers from it
    // without the token.
    if (seg->inTransitP != nullptr && seg->inTransitP->countOnes() == 0) {
      delete seg->inTransitP;
      seg->inTransitP = nullptr;
    }
  } else if (!seg->dataValid()) {
    ThMutexHolder h(&im->hintMutex);
    const int s = im->getSegStatusM(seg->region, seg->segment);
    im->setSegStatusM(seg->region, seg->segment,
                      s <= SegProbablyNoInodes ? SegProbablyNoInodes : SegProbablyHasInodes);
  }
  // The client hears of the loss only if the flush succeeded and the remaining mode no longer
  // permits writing.
  if (rc == E_OK && !TokenPermits[to][lmXW] && iallocClientCalls.tokenLost != nullptr)
    iallocClientCalls.tokenLost(seg);
  obj->objMutex.acquire();
  return rc;
}

// ---- Dump.

void InodeAllocSegment::display(int level) {
  dprintf("\n  InodeAllocSegment: ");
  dump("    ", 0);
  IAllocSegHdr h;
  if (dataP != nullptr && decodeIAllocHdr(dataP, imP->bytesPerSegment, &h) == E_OK)
    dprintf("    region %d, segment %d: object version %lld, format version %d, modified %d\n",
               region, segment, static_cast<long long>(h.objectVersion), int(h.format),
               int(modified));
  else
    dprintf("    region %d, segment %d: dataP == 0, modified %d\n", region, segment,
               int(modified));
  if (inTransitP != nullptr && inTransitP->countOnes() > 0) {
    dprintf("    Inodes being created:\n");
    inTransitP->display(level);
  }
  // A buffer may exist before its contents are read, so entries are shown only when valid.
  if (dataValid()) fatBitmapP->display(level);
}
