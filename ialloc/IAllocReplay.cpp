// Replay of the inode-allocation records of a failed node's log on the
// segments' records as recovery reads them. Each record carries the
// segment's objectVersion after its change: it is applied exactly when the
// record on disk is one version behind.

#include <cstring>

#include "classes/basic/Checksum.h"
#include "classes/basic/FatBitmap.h"
#include "classes/basic/LogAssert.h"
#include "disk/Buffer.h"
#include "ialloc/InodeAllocSegment.h"
#include "ialloc/SGInodeMap.h"
#include "log/LogFile.h"
#include "log/LogRecovery.h"
#include "stripe/StripeGroup.h"
#include "tasking/config/ConfigKeys.h"

// Redoes one logged change of an inode's entry directly in the bytes of a segment's record.
// RecoverInodeAllocSegment takes the next record from the log, checks it in each pass, and in pass
// 2 reads the segment's sectors, bounded by iallocRecordSectors, and hands them to
// applyIAllocRecord. The version in the header decides whether the change is made, and the buffer
// is marked for writing only when the dirty flag comes back set without an error.
Errno applyIAllocRecord(LogRecordType type, int64_t version, int bit, int nInodes, char* rec,
                        int recLen, bool tolerant, bool* dirty) {
  *dirty = false;
  if (bit < 0 || bit >= nInodes) return E_IO;
  IAllocSegHdr h;
  if (decodeIAllocHdr(rec, recLen, &h) != E_OK) return E_METADATA;
  // The length word came from the disk: nothing is read or written past it.
  if (h.length < uint32_t(IAllocHeaderBytes) || h.length > uint32_t(recLen)) return E_METADATA;
  // For a log record with version 8, a header at 9 is left alone, one at 8 is only marked dirty,
  // one at 7 gets the change, and one at 6 ends in E_LOG_RECOVERY because an update between them
  // is absent.
  if (h.objectVersion > version) return E_OK;
  if (h.objectVersion == version) {
    *dirty = true;
    return E_OK;
  }
  if (h.objectVersion + 1 != version) {
    // A file system that tolerates structure errors skips the record.
    if (int32_t(cfgValues.assertOnStructureError) != 0 && !tolerant)
      logAssertFailed(2, __FILE__, __LINE__, 0, 0, 0,
                      logAssertData("RecoverInodeAllocSegment hdrP->objectVersion %d objectVersion %d",
                                    int(h.objectVersion), int(version)),
                      "RecoverInodeAllocSegment bad objectVersion");
    return E_LOG_RECOVERY;
  }
  // The entry count comes from the record's own length, a tighter bound than nInodes, which covers
  // the whole map.
  const int entries = int(iallocInodesPerSegment(h.length));
  if (bit >= entries) return E_IO;
  Errno mrc = E_OK;
  // The bitmap works on the record's own words, so setToValue below changes rec itself.
  FatBitmap map(entries, iallocWords(rec), int(h.length) - IAllocHeaderBytes, &mrc);
  if (mrc != E_OK) return E_METADATA;
  FatBit old;
  map.getValue(bit, &old);
  FatBit to;
  switch (type) {
    case LogIAlloc:
      if (old != FatBit(InodeFreeBit)) return E_BUSY;
      to = FatBit(BeingCreatedBit);
      break;
    case LogIDealloc:
      if (old == FatBit(InodeFreeBit)) return E_BUSY;
      to = FatBit(InodeFreeBit);
      break;
    case LogIMarkToBeDeleted:
      if (old == FatBit(InodeFreeBit)) return E_BUSY;
      to = FatBit(ToBeDeletedBit);
      break;
    // The old value is not tested here, just as finishAllocation logs this record whatever the
    // entry held before.
    case LogIFinishAlloc:
      to = FatBit(InodeUsedBit);
      break;
    default:
      logAssertFailed(2, __FILE__, __LINE__, type, 0, 0, nullptr,
                      "recType == MarkInodeToBeDeletedLogRec");
  }
  map.setToValue(bit, to, nullptr);
  h.objectVersion = version;
  encodeIAllocHdr(h, rec);
  // Stamped last, once header and entry have their final bytes; a record marked as having no
  // checksum stays that way.
  if (h.checksum != IAllocNoChecksum) stampIAllocChecksum(rec, int(h.length));
  *dirty = true;
  return E_OK;
}

Errno iallocRecordSectors(const StripeGroupDesc& d, int offset, int* nSectors) {
  // The record must lie inside its block: an offset or a length from the
  // log that reaches past it is refused, never written.
  const int ss = d.sectorSize > 0 ? d.sectorSize : 512;
  const int64_t bytes = iallocBytesPerSegment(d.imapLayout.nBitsPerSegment);
  const int64_t n = (bytes + ss - 1) / ss;
  const int spb = d.subblocksPerIAllocMapBlock > 0 ? d.subblocksPerIAllocMapBlock : d.subblocksPerFullBlock;
  const int64_t blockSectors = int64_t(spb) * (d.subblockSize / ss);
  // With 512-byte sectors, a record of 1100 bytes takes n = 3; in a block of 32 sectors offset 29
  // still fits, while 30 is refused.
  if (offset < 0 || n < 1 || offset + n > blockSectors) return E_METADATA;
  *nSectors = int(n);
  return E_OK;
}

Errno RecoverInodeAllocSegment(StripeGroup* sg, LogRecovery* recovery, LogFile* lf,
                               LogRecordType type, int64_t lsn, int pass, unsigned* eol) {
  RepDiskAddr block;
  int16_t offset = 0;
  int64_t version = 0;
  int32_t bit = 0;
  Errno rc = lf->getNextRecord(type, eol, IAllocLogFormat, &block, &offset, &version, &bit);
  if (rc != E_OK || *eol) return rc;
  if (block.isBroken() || block.nReplicas < 1) return E_METADATA;
  const StripeGroupDesc& d = sg->sgDesc;
  if (bit < 0 || bit >= d.nInodes) return E_IO;
  // Other passes stop here, after the record's fields have been read and checked, and touch no
  // segment.
  if (pass != 2) return E_OK;
  int nSectors = 0;
  if (Errno prc = iallocRecordSectors(d, offset, &nSectors)) return prc;
  const int ss = d.sectorSize > 0 ? d.sectorSize : 512;
  RepDiskAddr addr = block;
  // Reverses the subtraction in logChange, which logs the block's address and the segment's sector
  // offset separately.
  addr.incSectorAddress(offset);
  // The segment on disk already includes this update, so it need not be read.
  if (recovery->getDoneLsn(addr) >= lsn) return E_OK;
  Buffer* buf = nullptr;
  void* handle = nullptr;
  auto check = [](const char* data, void* arg) {
    return validateIAllocRecord(data, *static_cast<int*>(arg));
  };
  int avail = nSectors * ss;
  if (Errno grc = recovery->getData(addr, nSectors, &buf, &handle, check, &avail,
                                    LogRecovery::DefaultFlushCB, nullptr, -1, RepDiskAddr()))
    return grc;
  bool dirty = false;
  rc = applyIAllocRecord(type, version, bit, d.nInodes, buf->getDataP(), nSectors * ss,
                         sg->replayTolerant(), &dirty);
  if (rc == E_OK && dirty) recovery->makeBufDirty(handle);
  return rc;
}
