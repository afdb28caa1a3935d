// Forcing the log: making it durable at least up to a record before a
// metadata block that the record describes is written in place. The buffers
// are visited from the oldest; a full or writing one is waited for, the
// active one is written at once: its current sector goes on, copied, as the
// first sector of the next buffer, so appends continue there while the
// partly filled sector is written (to a partial-sector slot when the log has
// one replica). The forcing thread writes that buffer itself; forces that
// come meanwhile wait on its write and share the next one.
//
// The caller holds the log's mutex; it is released inside the waits and
// around the transfer.

#include <cstring>

#include "classes/basic/EnumNames.h"
#include "classes/basic/LogAssert.h"
#include "disk/Buffer.h"
#include "disk/Disk.h"
#include "log/LogFile.h"
#include "stripe/StripeGroup.h"

Errno LogFile::forceHaveLock(int64_t lsn) {
  LOGASSERT(state == lfOpenForAppend);
  nForceCalls++;
  if (lsn <= highestForceLsn) return E_OK;
  const int64_t target = lsn < lastRecLsn ? lsn : lastRecLsn;
  bool started = false, waited = false;
restart:
  for (int k = 0, i = bufferAfter(curBufferIndex); k < nBuffers; k++, i = bufferAfter(i)) {
    if (sgP->isPanicked()) return E_PANIC;
    LogBufDesc& b = bdesc[i];
    switch (b.bufState) {
      case LogBufDesc::unused:
        if (target < b.lowDataLsn) goto done;
        continue;
      case LogBufDesc::active: {
        if (b.lowDataLsn > target) goto done;
        // The buffer that takes over the current sector must be free; appends
        // may move on meanwhile, so the states are read again after the wait.
        LogBufDesc& nb = bdesc[bufferAfter(i)];
        if (nb.bufState != LogBufDesc::unused) {
          if (nb.bufState == LogBufDesc::error) return E_PANIC;
          waited = true;
          bufStateCond.wait(WaitLogForceWrite, "force wait for write complete");
          goto restart;
        }
        started = true;
        if (Errno rc = forceActiveBuffer(target)) return rc;
        goto done;
      }
      case LogBufDesc::full:
      case LogBufDesc::writing:
        if (target < b.lowDataLsn) goto done;
        if (b.bufState == LogBufDesc::full) LOGASSERT(writebehindActive);
        while (b.lowDataLsn <= target &&
               (b.bufState == LogBufDesc::full || b.bufState == LogBufDesc::writing)) {
          waited = true;
          bufStateCond.wait(WaitLogForceWrite, "force wait for write complete");
          // The write that woke us made the record durable.
          if (target <= highestForceLsn) goto done;
        }
        if (b.bufState == LogBufDesc::error) return E_PANIC;
        continue;
      case LogBufDesc::error:
        return E_PANIC;
      default:
        logAssertFailed(2, __FILE__, __LINE__, 0, 0, 0, nullptr,
                        "\"nextDescP->bufState\" == \"invalid\"");
    }
  }
done:
  if (target > highestForceLsn) highestForceLsn = target;
  if (started) {
    nForceStartIO++;
    countForceStart();
  } else if (waited) {
    nForceWaitIO++;
  }
  return E_OK;
}

Errno LogFile::forceActiveBuffer(int64_t target) {
  LOGASSERT(curOffset > (int)sizeof(LogSectorHeader) || curSector > 0);
  LogBufDesc& cb = *curDescP;
  const int writtenIndex = curBufferIndex;
  const int next = bufferAfter(curBufferIndex);
  LogBufDesc& nb = bdesc[next];
  LOGASSERT(nb.bufState == LogBufDesc::unused);

  // The next buffer takes over the same disk sector.
  char* copy = sectorP(&nb, 0);
  memcpy(copy, curSectorHdrP, size_t(sectorSize));
  logSectorHeaderAt(copy)->validLen.set(0);
  nb.extentNum = cb.extentNum;
  nb.extentP = cb.extentP;
  nb.extentOffset = cb.extentOffset + curSector;
  const int rest = usableSectors(cb.extentNum) - nb.extentOffset;
  nb.nSectors = rest < sectorsPerBuffer ? rest : sectorsPerBuffer;
  LOGASSERT(nb.nSectors > 0);
  nb.lowLsn = curSectorHdrP->sectorLsn.geti();
  nb.lowDataLsn = maxLsn;
  nb.partialSec = 0;

  curSectorHdrP->validLen.set(uint16_t(curOffset - LogSectorHeaderBytes));
  cb.partialSec = 0;
  if (curOffset == LogSectorHeaderBytes) {
    cb.nSectors = curSector;
  } else if (nReplicas >= 2) {
    cb.nSectors = curSector + 1;
  } else if (lastSectorRecLsn <= target || curSector == 0) {
    cb.nSectors = curSector + 1;
    cb.partialSec = 1;
  } else {
    // Every record up to the target ends before the current sector.
    cb.nSectors = curSector;
    nb.lowDataLsn = lastSectorRecLsn;
  }
  // What this write makes durable: every record when the current sector
  // goes too, else those up to the target.
  cb.durableLsn = cb.nSectors > curSector || curOffset == LogSectorHeaderBytes ? lastRecLsn
                                                                              : target;
  cb.bufState = LogBufDesc::full;
  // With no write-behind running, this thread writes the buffer itself: a
  // hand-off to the exception thread would cost two switches and a wake-up
  // beside the transfer. A running write-behind picks it up.
  const bool writeHere = !writebehindActive;
  if (writeHere) {
    firstWritebehindBufferIndex = writtenIndex;
    writebehindActive = 1;
  } else {
    startBufferWrite(writtenIndex);
  }

  curBufferIndex = next;
  curDescP = &nb;
  curSector = 0;
  curSectorHdrP = logSectorHeaderAt(copy);
  dataP = copy + curOffset;
  nb.bufState = LogBufDesc::active;
  bufStateCond.broadcast(E_OK);

  if (writeHere) {
    const Errno rc = writeBufferM(writtenIndex);
    writebehindActive = 0;
    // Buffers that appends filled meanwhile are the exception thread's, so
    // that this force ends with its own write.
    const int after = bufferAfter(writtenIndex);
    if (rc == E_OK && bdesc[after].bufState == LogBufDesc::full) startBufferWrite(after);
    return rc;
  }
  while (cb.bufState == LogBufDesc::full || cb.bufState == LogBufDesc::writing)
    bufStateCond.wait(WaitLogForceWrite, "force wait for write complete");
  return cb.bufState == LogBufDesc::error ? E_PANIC : E_OK;
}
