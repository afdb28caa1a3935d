/*
 * Converts the log's on-disk structures to bytes and back: it builds, orders and checks
 * descriptors, computes where header and data sectors lie, and encodes record fields. A descriptor
 * from fresh() gets its checksum only in writeLogDescSector, and readLogDescSector verifies that
 * sum before it tests the field ranges. No function keeps state between calls, so results depend
 * on the arguments alone, apart from the clock that stampNow reads.
 */
#include "log/LogFormat.h"

#include <cstring>

#include "classes/basic/Checksum.h"
#include "classes/basic/HiResTime.h"

const char* logDescStatusName(int32_t status) {
  switch (status) {
    case LogNeedsRecovery: return "needs recovery";
    case LogNeedsTokenUnblock: return "needs token unblock";
    case LogAvailable: return "available";
    default: return "unknown";
  }
}

// The tail only moves forward: a copy with the larger tail was written
// later whatever its clock said, which may have been stepped back. Copies
// of one tail differ in status only, and their times order them.
bool LogFileDescriptor::laterThan(const LogFileDescriptor& o) const {
  if (getTailLsn() != o.getTailLsn()) return getTailLsn() > o.getTailLsn();
  if (updateSec.get() != o.updateSec.get()) return updateSec.get() > o.updateSec.get();
  // Copies with equal tail and equal times are not later than each other, whichever is asked.
  return updateNsec.get() > o.updateNsec.get();
}

void LogFileDescriptor::stampNow() {
  const HiResTime t = HiResTime::now();
  updateSec.set(t.seconds);
  updateNsec.set(t.nanoseconds);
}

LogFileDescriptor LogFileDescriptor::fresh(uint32_t flags) {
  LogFileDescriptor d;
  memset(&d, 0, sizeof d);
  d.magic.set(LOG_DESC_MAGIC);
  d.formatVersion.set(uint32_t(LOG_DESC_VERSION));
  d.stampNow();
  d.status.set(uint32_t(LogAvailable));
  d.nLogDataSectorsInUse.set(0);
  d.tailSectorOffset.set(uint32_t(-1));
  d.tailLsn.set(0);
  d.lastLogGroupNum.set(uint32_t(-1));
  d.lastLogUser.set(uint32_t(-1));
  d.sysFlags.set(flags);
  return d;
}

bool LogFileDescriptor::fieldsInRange() const {
  const int32_t n = getInUse(), off = getTailOffset();
  const int64_t tail = getTailLsn();
  if (tail < 0 || tail > LogLsnLimit) return false;
  // With no sectors in use the tail has no position, so only the -1 that fresh() sets, or 0,
  // passes. Otherwise the offset must index a sector in use.
  if (n == 0) return off == -1 || off == 0;
  return n > 0 && off >= 0 && off < n;
}

void writeLogDescSector(const LogFileDescriptor& d, char* sector, int sectorSize) {
  // The checksum runs over the whole sector, so the bytes past the descriptor must be set before
  // it is computed.
  memset(sector, 0, size_t(sectorSize));
  memcpy(sector, &d, sizeof d);
  auto* p = reinterpret_cast<LogFileDescriptor*>(sector);
  p->checksum.set(CalcChecksum(sector, sectorSize, LogDescChecksumOffset));
}

Errno readLogDescSector(const char* sector, int sectorSize, LogFileDescriptor* d) {
  // Checked in a local copy, so that *d keeps its old contents on failure.
  LogFileDescriptor v;
  memcpy(&v, sector, sizeof v);
  const uint32_t stored = v.checksum.get();
  if (stored != LOG_DESC_NO_CHECKSUM &&
      stored != CalcChecksum(sector, sectorSize, LogDescChecksumOffset))
    return E_INVAL;
  if (!v.fieldsInRange()) return E_INVAL;
  *d = v;
  return E_OK;
}

int logFieldMaxBytes(char letter) {
  switch (letter) {
    case '2': return 2;
    case '4':
    case 'g': return 4;
    case '8': return 8;
    case 'd': return WIDEDASIZE;
    case 'i': return 128;
    case 'r': return RepDAExportMax;
    case 'v': return 2;
    default: return 0;
  }
}

// With spb 8 and hdr 5, slot 0 takes sector 7 of block 0 and slot 1 wraps to sector 0 of block 1.
// With hdr 6 both slots move, to sectors 0 and 1 of block 1.
LogHeaderPlace logHeaderPlace(int spb, int hdr) {
  LogHeaderPlace p{};
  p.descBlock = 0;
  p.descSector = hdr;
  int b = 0, s = hdr + 2;
  if (s >= spb) {
    b = 1;
    s = 0;
  }
  p.slot0Block = b;
  p.slot0Sector = s;
  if (++s >= spb) {
    b++;
    s = 0;
  }
  p.slot1Block = b;
  p.slot1Sector = s;
  return p;
}

int64_t logDataSectorIndex(int64_t lsn, int sectorSize, int64_t tailLsn, int tailSectorOffset,
                           int nInUse) {
  // Both LSNs are cut to sector numbers before subtracting. With 512-byte sectors, tail LSN 5120
  // at offset 6 and 8 in use, LSN 6656 gives 13 - 10 + 6 = 9, hence sector 1.
  const int64_t i = lsn / sectorSize - tailLsn / sectorSize + tailSectorOffset;
  const int64_t m = i % nInUse;
  // An LSN far enough below the tail leaves a negative remainder: in that log LSN 1024 gives -2,
  // which becomes sector 6.
  return m < 0 ? m + nInUse : m;
}

DiskAddr96 logAddrPlus(const DiskAddr96& da, int64_t sectors) {
  return DiskAddr96::make(da.diskWord(), da.getSector() + uint64_t(sectors));
}

RepDiskAddr logAddrPlus(const RepDiskAddr& rda, int64_t sectors) {
  RepDiskAddr out = rda;
  for (int i = 0; i < out.nReplicas; i++) out.addrs[i] = logAddrPlus(rda.addrs[i], sectors);
  return out;
}

namespace {

// Numbers are written in host order; this system is little-endian.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);

}  // namespace

int logEncodeField(char letter, const LogFieldValue& v, int addrWidth, int inodeHeaderLen,
                   char* out) {
  switch (letter) {
    case '2': {
      const int16_t x = int16_t(v.num);
      memcpy(out, &x, 2);
      return 2;
    }
    case '4':
    case 'g': {
      const uint32_t x = uint32_t(v.num);
      memcpy(out, &x, 4);
      return 4;
    }
    case '8': {
      const int64_t x = v.num;
      memcpy(out, &x, 8);
      return 8;
    }
    case 'd': {
      const auto* da = static_cast<const DiskAddr96*>(v.p);
      if (addrWidth == NARROWDASIZE) {
        DiskAddr48 n{};
        n = *da;
        memcpy(out, n.b, NARROWDASIZE);
        return NARROWDASIZE;
      }
      memcpy(out, da->b, WIDEDASIZE);
      return WIDEDASIZE;
    }
    case 'i':
      memcpy(out, v.p, size_t(inodeHeaderLen));
      return inodeHeaderLen;
    case 'r':
      return static_cast<const RepDiskAddr*>(v.p)->exportDA(out, RepDAExportMax, addrWidth);
    case 'v': {
      // The length word holds the unpadded length, so a reader can tell data from padding: 5 bytes
      // store 5, the data and one zero, 8 bytes in all.
      const int16_t n = int16_t(v.len);
      memcpy(out, &n, 2);
      if (v.len > 0) memcpy(out + 2, v.p, size_t(v.len));
      if (v.len & 1) out[2 + v.len] = 0;
      return logVarFieldBytes(v.len);
    }
    default:
      return 0;
  }
}
