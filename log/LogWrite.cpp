// Appending records: one thread at a time holds the append right (across a
// whole compound record), the record's fields are copied straight into the
// current sector of the active buffer and continue after the next sector's
// header where they do not fit, and a full buffer is written behind by the
// file system's exception thread.
//
// Every field here is guarded by the log's mutex; buffer writes run with it
// released, their flag keeping a replica migration out.

#include <cstdarg>
#include <cstring>

#include "classes/basic/EnumNames.h"
#include "classes/basic/LogAssert.h"
#include "disk/Buffer.h"
#include "disk/Disk.h"
#include "log/LogFile.h"
#include "stripe/StripeGroup.h"

int64_t LogFile::lsnUnderMutex(const int64_t* lsn) {
  ThMutexHolder h(&mutex);
  return *lsn;
}
int64_t LogFile::getLastLsn() { return lsnUnderMutex(&lastRecLsn); }
int64_t LogFile::getLastDoneLsn() { return lsnUnderMutex(&lastDoneLsn); }
int64_t LogFile::getNextLsn() { return lsnUnderMutex(&afterLastRecLsn); }
int64_t LogFile::getForceLsn() { return lsnUnderMutex(&highestForceLsn); }

// What an append waited for, for the statistics.
struct LogFile::AppendWaits {
  bool right = false;   // another thread's append right
  bool wrap = false;    // a wrap for room
  bool active = false;  // the current buffer to become active
};

Errno LogFile::append(LogRecordType type, CompoundLogRecordKind kind, int flags, int varLen,
                      int64_t* lsnP, const char* fmtP, ...) {
  LOGASSERT(LogConfig::formatIs(type, fmtP));
  const LogRecordTypeDesc& td = LogConfig::typeDesc[type];
  const bool reserved = td.resRequired || (flags & AppendReserved);
  const bool noWait = td.nonBlocking || (flags & AppendNoWait);
  // The pad byte of odd data is stored and reserved with it.
  const int maxLen = td.maxRecordBytes + (td.hasVarField ? logVarDataBytes(varLen) : 0);
  *lsnP = 0;
  mutex.acquire();
  AppendWaits waits;
  // The parts of a compound record after the first hold the right already.
  const bool haveRight = kind == continueCompound || kind == endCompound;
  Errno rc = takeRightAndRoomM(haveRight, reserved, noWait, maxLen, &waits);
  if (rc == E_LOG_FULL) {
    mutex.release();
    return rc;
  }
  if (rc == E_OK) rc = waitForActiveBufferM(&waits);
  if (rc != E_OK) {
    giveAppendRightBackM(false);
    mutex.release();
    return rc;
  }

  const int64_t lsn = beginRecordM(waits);
  const uint16_t rh = logRecordHeader(kind, type);
  const char header[2] = {char(rh >> 8), char(rh)};
  int written = LogRecordHeaderBytes;
  rc = appendField(header, LogRecordHeaderBytes);
  if (rc == E_OK) {
    va_list ap;
    va_start(ap, fmtP);
    rc = appendFields(fmtP, ap, &written);
    va_end(ap);
  }
  // A record never begins at a sector's very end.
  if (rc == E_OK && curOffset == sectorSize) rc = advanceToNextWriteSector();
  if (rc == E_OK) {
    recordWrittenM(lsn, flags, written, reserved ? maxLen : 0);
    *lsnP = lsn;
  } else {
    rc = E_PANIC;
  }
  if (kind == singleRecord || kind == endCompound || rc != E_OK) giveAppendRightBackM(false);
  mutex.release();
  return rc;
}

// 0 holding the right with room for maxLen bytes (a reserved record has
// its room already); 666 holding the right, the file system panicked; 213
// holding nothing: no room and noWait. Without room the right goes back
// while a wrap makes some.
Errno LogFile::takeRightAndRoomM(bool haveRight, bool reserved, bool noWait, int maxLen,
                                 AppendWaits* waits) {
  for (;;) {
    if (!haveRight) {
      takeAppendRightM(&waits->right);
      haveRight = true;
    }
    if (sgP->isPanicked()) return E_PANIC;
    LOGASSERT(nBytesFree >= nBytesReserved);
    if (reserved) {
      LOGASSERT(maxLen <= nBytesReserved);
      return E_OK;
    }
    if (maxLen <= unreservedM()) return E_OK;
    giveAppendRightBackM(false);
    haveRight = false;
    if (noWait) return E_LOG_FULL;
    waits->wrap = true;
    wrapLogInternal(wrapForSpace, 0);
  }
}

// A force may have handed the current sector on to the next buffer, which
// becomes active once it is free.
Errno LogFile::waitForActiveBufferM(AppendWaits* waits) {
  while (curDescP->bufState != LogBufDesc::active) {
    if (curDescP->bufState == LogBufDesc::error) return E_PANIC;
    waits->active = true;
    bufStateCond.wait(WaitLogBufferActive, "wait for LogFile buffer active");
  }
  return E_OK;
}

int64_t LogFile::beginRecordM(const AppendWaits& waits) {
  const int64_t lsn = curSectorHdrP->sectorLsn.geti() + curOffset;
  if (curSectorHdrP->firstRecOffset.get() == 0) {
    curSectorHdrP->firstRecOffset.set(uint16_t(curOffset));
    lastSectorRecLsn = lastRecLsn;
  }
  nRecordsSpooled++;
  if (waits.right) nAppendRightWaits++;
  if (waits.wrap) nAppendWrapWaits++;
  if (waits.active) nAppendActiveWaits++;
  recordLsn_ = lsn;
  return lsn;
}

Errno LogFile::appendFields(const char* fmtP, va_list ap, int* written) {
  const int width = sgP->sgDesc.diskAddrSize == NARROWDASIZE ? NARROWDASIZE : WIDEDASIZE;
  const int inodeHeader = Inode::getHeaderLen(sgP->sgDesc.diskAddrSize);
  Errno rc = E_OK;
  for (const char* p = fmtP; rc == E_OK && *p != '\0'; p++) {
    LogFieldValue v;
    char field[RepDAExportMax + 8];
    switch (*p) {
      case '2':
        v.num = va_arg(ap, int);
        break;
      case '4':
      case 'g':
        v.num = va_arg(ap, uint32_t);
        break;
      case '8':
        v.num = va_arg(ap, int64_t);
        break;
      case 'd':
      case 'r':
        v.p = va_arg(ap, const void*);
        break;
      case 'i':
        // Copied straight from the caller's image.
        v.p = va_arg(ap, const char*);
        rc = appendField(static_cast<const char*>(v.p), inodeHeader);
        *written += inodeHeader;
        continue;
      case 'v': {
        v.len = va_arg(ap, int);
        v.p = va_arg(ap, const char*);
        LOGASSERT(v.len >= 0 && v.len <= MAX_LOG_RECORD_BYTES);
        // The length word first, then the data straight from the caller.
        const int16_t len16 = int16_t(v.len);
        memcpy(field, &len16, 2);
        rc = appendField(field, 2);
        if (rc == E_OK && v.len > 0) rc = appendField(static_cast<const char*>(v.p), v.len);
        // The pad byte of an odd length.
        if (rc == E_OK && (v.len & 1)) rc = appendField("", 1);
        *written += logVarFieldBytes(v.len);
        continue;
      }
      default:
        logAssertFailed(2, __FILE__, __LINE__, 0, 0, 0, nullptr,
                        "\"invalid\" == \"log format character\"");
    }
    const int n = logEncodeField(*p, v, width, inodeHeader, field);
    rc = appendField(field, n);
    *written += n;
  }
  return rc;
}

void LogFile::recordWrittenM(int64_t lsn, int flags, int written, int reservedBytes) {
  lastRecLsn = lsn;
  afterLastRecLsn = curSectorHdrP->sectorLsn.geti() + curOffset;
  if (flags & AppendDone) lastDoneLsn = lsn;
  consumeM(written, reservedBytes);
  if (nReservesInProgress > 0) logWriteCond.broadcast(E_OK);
  if (almostFullM()) {
    sgP->SGRaiseException(sgExceptionLogAlmostFull);
    logAlmostFullRaised = 1;
  }
}

Errno LogFile::appendField(const char* bytes, int len) {
  while (len > 0) {
    if (curOffset == sectorSize)
      if (Errno rc = advanceToNextWriteSector()) return rc;
    const int room = sectorSize - curOffset;
    const int n = len < room ? len : room;
    memcpy(dataP, bytes, size_t(n));
    if (curSector == 0 && recordLsn_ < curDescP->lowDataLsn) curDescP->lowDataLsn = recordLsn_;
    bytes += n;
    len -= n;
    dataP += n;
    curOffset += n;
  }
  return E_OK;
}

Errno LogFile::advanceToNextWriteSector() {
  const int64_t lsn = curSectorHdrP->sectorLsn.geti() + sectorSize;
  curSectorHdrP->validLen.set(uint16_t(sectorSize - LogSectorHeaderBytes));
  if (curSector + 1 < curDescP->nSectors) {
    curSector++;
  } else {
    // A record that ends here is not counted yet: lastRecLsn is its
    // predecessor, complete in this buffer or before it.
    curDescP->durableLsn = lastRecLsn;
    curDescP->bufState = LogBufDesc::full;
    startBufferWrite(curBufferIndex);
    if (Errno rc = advanceToNextWriteBuffer()) return rc;
  }
  char* s = sectorP(curDescP, curSector);
  curSectorHdrP = logSectorHeaderAt(s);
  memset(curSectorHdrP, 0, LogSectorHeaderBytes);
  curSectorHdrP->sectorLsn.set(uint64_t(lsn));
  curOffset = LogSectorHeaderBytes;
  dataP = s + curOffset;
  return E_OK;
}

Errno LogFile::advanceToNextWriteBuffer() {
  const int next = bufferAfter(curBufferIndex);
  LogBufDesc& nb = bdesc[next];
  bool waited = false;
  while (nb.bufState != LogBufDesc::unused && nb.bufState != LogBufDesc::error) {
    if (!waited) nAppendIOWaits++;
    waited = true;
    bufStateCond.wait(WaitLogBufferUnused, "wait for LogFile buffer unused");
  }
  LogBufDesc& left = *curDescP;
  if (left.bufState == LogBufDesc::error || nb.bufState == LogBufDesc::error) return E_PANIC;
  nb.lowLsn = left.lowLsn + int64_t(left.nSectors) * sectorSize;
  nb.lowDataLsn = maxLsn;
  const int rest = usableSectors(left.extentNum) - (left.extentOffset + left.nSectors);
  if (rest > 0) {
    nb.extentNum = left.extentNum;
    nb.extentOffset = left.extentOffset + left.nSectors;
    nb.nSectors = rest < sectorsPerBuffer ? rest : sectorsPerBuffer;
  } else {
    nb.extentNum = nextExtent(left.extentNum);
    nb.extentOffset = 0;
    const int n = usableSectors(nb.extentNum);
    nb.nSectors = n < sectorsPerBuffer ? n : sectorsPerBuffer;
  }
  nb.extentP = &extentP[nb.extentNum];
  nb.partialSec = 0;
  curBufferIndex = next;
  curDescP = &nb;
  curSector = 0;
  nb.bufState = LogBufDesc::active;
  return E_OK;
}

void LogFile::startBufferWrite(int index) {
  if (writebehindActive) return;  // the running write-behind picks it up
  firstWritebehindBufferIndex = index;
  writebehindActive = 1;
  sgP->SGRaiseException(sgExceptionLogBufferFull);
}

void LogFile::writebehind() {
  ThMutexHolder h(&mutex);
  writebehindInternal();
}

void LogFile::writebehindInternal() {
  LOGASSERT(writebehindActive);
  for (int i = firstWritebehindBufferIndex; bdesc[i].bufState == LogBufDesc::full;
       i = bufferAfter(i))
    if (writeBufferM(i) != E_OK) break;
  writebehindActive = 0;
}

Errno LogFile::writeBufferM(int index) {
  LogBufDesc& b = bdesc[index];
  b.bufState = LogBufDesc::writing;
  beginBufferWriteM();
  const RepDiskAddr place = logAddrPlus(b.extentP->addr, b.extentOffset);
  const RepDiskAddr slot = whichPartial == 0 ? partial0Addr : partial1Addr;
  const int n = b.nSectors;
  const bool partial = b.partialSec != 0;
  countBufferWrite(n);
  mutex.release();
  Errno rc = E_OK;
  if (!partial) {
    rc = sgP->writeRepDA(place, n, b.bufP, 0);
  } else {
    if (n > 1) rc = sgP->writeRepDA(place, n - 1, b.bufP, 0);
    if (rc == E_OK) rc = sgP->writeRepDAExt(slot, 1, b.bufP, 0, (n - 1) * sectorSize, -1, 0);
  }
  mutex.acquire();
  // The write reached the newest replica: the failed one moves away.
  if (rc == E_DISK_DOWN && migrateLockHeld(errWritebehind) == E_OK) rc = E_OK;
  endBufferWriteM();
  if (rc == E_OK) {
    b.bufState = LogBufDesc::unused;
    if (partial) whichPartial ^= 1;
    b.partialSec = 0;
    // Before the waiters wake: a force whose record this write made durable
    // returns at its first look.
    if (b.durableLsn > highestForceLsn) highestForceLsn = b.durableLsn;
  } else {
    b.bufState = LogBufDesc::error;
    sgP->SGPanic("log/writelog", __LINE__, rc, 0, PanicMsgLogIOFailed);
    rc = E_PANIC;
  }
  bufStateCond.broadcast(E_OK);
  return rc;
}
