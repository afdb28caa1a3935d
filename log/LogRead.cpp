// Reading a log in replay: buffers of sectors filled from the first replica
// that reads and checked against the other, the end of the log where an LSN
// breaks the sequence or a sector is partly filled, records read field by
// field across sectors and buffers, and the byte order of a log written on
// another system. Also marking a log available.
//
// One thread reads a log in replay and takes no lock; nothing read from the
// disk is trusted: a sector's length, a field's length and a replica count
// are bounded before they are used.

#include <cstdarg>
#include <cstring>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/Console.h"
#include "classes/basic/LogAssert.h"
#include "disk/Buffer.h"
#include "disk/Disk.h"
#include "log/LogFile.h"
#include "stripe/StripeGroup.h"

namespace {

constexpr bool HostLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// A number as its writer stored it, in this machine's order: swapped when
// the writer's order differs.
template <typename T>
T fromWriter(T v, bool swap) {
  static_assert(sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
  if constexpr (sizeof(T) == 2)
    return T(sw16(uint16_t(v), swap));
  else if constexpr (sizeof(T) == 4)
    return T(sw32(uint32_t(v), swap));
  else
    return T(sw64(uint64_t(v), swap));
}

struct ByteReaderArg {
  LogFile* lf;
};

// The byte source of RepDiskAddr::importDA.
Errno LogByteReader(void* arg, unsigned* eol, int len, void* dest) {
  return static_cast<ByteReaderArg*>(arg)->lf->getNextBytes(len, dest, eol);
}

}  // namespace

// ---- Buffers

Errno LogFile::readBuffer() {
  LogBufDesc& b = bdesc[0];
  LogBufDesc& c = bdesc[1];
  int n = b.nSectors;
  int got = -1;
  Errno rc = E_IO;
  for (int r = 0; r < nReplicas; r++) {
    rc = sgP->readDA(logAddrPlus(b.extentP->addr.addrs[r], b.extentOffset), n, b.bufP, 0);
    if (rc == E_PANIC) return rc;
    if (rc == E_OK) {
      got = r;
      break;
    }
  }
  if (got < 0) {
    endOfLogReached = 1;
    b.nSectors = 0;
    return E_IO;
  }
  const int full = sectorSize - LogSectorHeaderBytes;
  for (int k = 0; k < n; k++) {
    const LogSectorHeader* h = logSectorHeaderAt(sectorP(&b, k));
    const int valid = h->validLen.get();
    if (h->sectorLsn.geti() != b.lowLsn + int64_t(k) * sectorSize || valid > full) {
      n = k;
      endOfLogReached = 1;
      break;
    }
    if (valid != full) {
      n = k + 1;
      endOfLogReached = 1;
      break;
    }
  }
  b.nSectors = n;
  // A later replica's copy ends the log where it differs. A replica that
  // cannot be read leaves the sectors of the first, which read consistent.
  for (int r = got + 1; r < nReplicas && n > 0; r++) {
    rc = sgP->readDA(logAddrPlus(b.extentP->addr.addrs[r], b.extentOffset), n, c.bufP, 0);
    if (rc == E_PANIC) return rc;
    if (rc != E_OK) {
      rc = E_OK;
      continue;
    }
    for (int k = 0; k < n; k++) {
      LogSectorHeader* mine = logSectorHeaderAt(sectorP(&b, k));
      const LogSectorHeader* other = logSectorHeaderAt(sectorP(&c, k));
      if (other->sectorLsn.geti() != mine->sectorLsn.geti()) {
        n = k;
        endOfLogReached = 1;
        break;
      }
      if (other->validLen.get() < mine->validLen.get()) {
        mine->validLen = other->validLen;
        n = k + 1;
        endOfLogReached = 1;
        break;
      }
    }
    b.nSectors = n;
  }
  return E_OK;
}

Errno LogFile::advanceToNextReadBuffer(unsigned* eol) {
  if (endOfLogReached) {
    *eol = 1;
    return E_OK;
  }
  LogBufDesc& b = bdesc[0];
  b.lowLsn += int64_t(b.nSectors) * sectorSize;
  const int left = usableSectors(b.extentNum) - (b.extentOffset + b.nSectors);
  LOGASSERT(left >= 0);
  if (left > 0) {
    b.extentOffset += b.nSectors;
    b.nSectors = left < sectorsPerBuffer ? left : sectorsPerBuffer;
  } else {
    b.extentNum = nextExtent(b.extentNum);
    b.extentP = &extentP[b.extentNum];
    b.extentOffset = 0;
    const int n = usableSectors(b.extentNum);
    b.nSectors = n < sectorsPerBuffer ? n : sectorsPerBuffer;
  }
  const Errno rc = readBuffer();
  if (b.nSectors == 0) {
    endOfLogReached = 1;
    *eol = 1;
  }
  return rc;
}

Errno LogFile::advanceToNextReadSector(unsigned* eol) {
  const int64_t nextLsn = curSectorHdrP->sectorLsn.geti() + sectorSize;
  if (curSector + 1 < curDescP->nSectors) {
    curSector++;
  } else {
    if (Errno rc = advanceToNextReadBuffer(eol)) return rc;
    if (*eol) return E_OK;
    LOGASSERT(curDescP->lowLsn == nextLsn);
    curSector = 0;
  }
  curSectorHdrP = logSectorHeaderAt(sectorP(curDescP, curSector));
  LOGASSERT(curSectorHdrP->sectorLsn.geti() == nextLsn);
  curOffset = LogSectorHeaderBytes;
  dataP = sectorP(curDescP, curSector) + curOffset;
  return E_OK;
}

// ---- Bytes and records

Errno LogFile::getNextBytes(int len, void* dest, unsigned* eol) {
  if (curDescP == nullptr) {
    *eol = 1;
    return E_OK;
  }
  auto* to = static_cast<char*>(dest);
  while (len > 0) {
    const int avail = curSectorHdrP->validLen.get() + LogSectorHeaderBytes - curOffset;
    if (avail <= 0) {
      if (Errno rc = advanceToNextReadSector(eol)) return rc;
      if (*eol) return E_OK;
      continue;
    }
    const int n = len < avail ? len : avail;
    memcpy(to, dataP, size_t(n));
    to += n;
    len -= n;
    curOffset += n;
    dataP += n;
    // The pad byte of an odd-length variable field.
    if (n & 1) {
      curOffset++;
      dataP++;
    }
  }
  return E_OK;
}

Errno LogFile::getNextRecordKindAndType(CompoundLogRecordKind* kind, LogRecordType* type,
                                        int64_t* lsn, unsigned* eol) {
  LOGASSERT(state == lfRecovering);
  *lsn = curDescP != nullptr ? curSectorHdrP->sectorLsn.geti() + curOffset : 0;
  uint8_t h[2];
  if (Errno rc = getNextBytes(2, h, eol)) return rc;
  if (*eol) return E_OK;
  const unsigned v = unsigned(h[0]) << 8 | h[1];
  *kind = CompoundLogRecordKind(v >> 12);
  *type = LogRecordType(v & 0xFFF);
  return E_OK;
}

Errno LogFile::getNextRecord(LogRecordType index, unsigned* eol, const char* fmtP, ...) {
  LOGASSERT(index >= 1);
  LOGASSERT(index <= MAX_LOG_RECORD_TYPE && LogConfig::typeDesc[index].fmtP != NULL);
  LOGASSERT(strcmp(fmtP, LogConfig::typeDesc[index].fmtP) == 0);
  const bool swap = logFieldsLittleEndian(desc.sysFlags.get()) != HostLittleEndian;
  const int width = sgP->sgDesc.diskAddrSize == NARROWDASIZE ? NARROWDASIZE : WIDEDASIZE;
  // A number field into the caller's variable, which may be unaligned.
  auto number = [&](auto x, void* to) {
    const Errno r = getNextBytes(int(sizeof x), &x, eol);
    if (r == E_OK && !*eol) {
      x = fromWriter(x, swap);
      memcpy(to, &x, sizeof x);
    }
    return r;
  };
  va_list ap;
  va_start(ap, fmtP);
  int recLen = 0;
  Errno rc = E_OK;
  for (const char* p = fmtP; *p != '\0'; p++) {
    int fieldLen = 0;
    bool eolOnError = true;
    switch (*p) {
      case '2':
        rc = number(int16_t(0), va_arg(ap, void*));
        fieldLen = 2;
        break;
      case '4':
        rc = number(uint32_t(0), va_arg(ap, void*));
        fieldLen = 4;
        break;
      case '8':
        rc = number(int64_t(0), va_arg(ap, void*));
        fieldLen = 8;
        break;
      case 'g':
        rc = getNextBytes(4, va_arg(ap, void*), eol);
        fieldLen = 4;
        break;
      case 'd': {
        auto* to = va_arg(ap, DiskAddr96*);
        if (width == NARROWDASIZE) {
          DiskAddr48 n;
          rc = getNextBytes(NARROWDASIZE, n.b, eol);
          if (rc == E_OK && !*eol) *to = n;
          eolOnError = false;
        } else {
          rc = getNextBytes(WIDEDASIZE, to->b, eol);
        }
        fieldLen = width;
        break;
      }
      case 'i':
        fieldLen = Inode::getHeaderLen(sgP->sgDesc.diskAddrSize);
        rc = getNextBytes(fieldLen, va_arg(ap, void*), eol);
        break;
      case 'r': {
        ByteReaderArg arg{this};
        rc = va_arg(ap, RepDiskAddr*)->importDA(&arg, eol, LogByteReader, &fieldLen, width, swap);
        eolOnError = false;
        break;
      }
      case 'v': {
        int* lenP = va_arg(ap, int*);
        char* to = va_arg(ap, char*);
        const int capacity = *lenP;
        int16_t len = 0;
        rc = getNextBytes(2, &len, eol);
        if (rc != E_OK || *eol) break;
        len = fromWriter(len, swap);
        // A length from the disk that the caller's buffer cannot take.
        if (len < 0 || len > capacity || recLen + 2 + len > MAX_LOG_RECORD_BYTES) {
          va_end(ap);
          return E_METADATA;
        }
        *lenP = len;
        rc = getNextBytes(len, to, eol);
        fieldLen = 2 + len + (len & 1);
        break;
      }
      default:
        logAssertFailed(2, __FILE__, __LINE__, 0, 0, 0, nullptr,
                        "\"invalid\" == \"log format character\"");
    }
    if (*eol) break;
    if (rc != E_OK) {
      if (eolOnError) *eol = 1;
      break;
    }
    LOGASSERT((fieldLen & 0x1) == 0);
    recLen += fieldLen;
  }
  va_end(ap);
  if (rc == E_OK && !*eol) LOGASSERT(recLen <= MAX_LOG_RECORD_BYTES);
  return rc;
}

// ---- Marking available

Errno LogFile::markAvailable(LFState currentState) {
  LOGASSERT(state == currentState);
  desc.stampNow();
  desc.status.set(uint32_t(LogAvailable));
  for (int r = 0; r < nReplicas; r++)
    for (int c = 0; c < 2; c++) {
      const Errno rc = writeLogFileDescriptor(desc, r, c);
      if (rc == E_PANIC) return E_OK;
      if (rc != E_OK) logGroupInconsistent = 1;
    }
  if (!logGroupInconsistent) return E_OK;
  const Errno rc = sgP->SGDissolveLogGroup(desc.getGroup(), state == lfRecovering);
  if (rc == E_OK) return E_OK;
  // A replayed log whose group cannot be dissolved stays as the descriptor
  // records it: the replay is done and its readable replicas say available,
  // so the file system goes on; the group's next user meets the bad replica.
  if (state == lfRecovering) {
    consprintf(stderr, "Log group %d of %s kept with a replica lost in its replay: error %d\n",
               desc.getGroup(), sgP->getFullName(), rc);
    return E_OK;
  }
  sgP->SGPanic("log/readlog", __LINE__, rc, 0, PanicMsgNone);
  return E_PANIC;
}
