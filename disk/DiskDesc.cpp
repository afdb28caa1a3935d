// The disk descriptor sector: its encoding, its read and write, the NSD
// descriptor probe and the EIO retest.

#include "disk/DiskDesc.h"

#include <cstring>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/Checksum.h"
#include "classes/basic/HiResTime.h"
#include "disk/Buffer.h"
#include "disk/Disk.h"
#include "tasking/linux/kxCalls.h"
#include "tasking/sync/LockRanks.h"

namespace {

// Room for the largest sector a disk may have.
constexpr int EioBufferBytes = 8192;

// Held while eioBuffer is the target of a read, since all disks share that one buffer.
RankedMutex<RankDiskEioDesc> eioMutex;
Buffer* eioBuffer = nullptr;

// Magic and version are compared first, then the checksum, calculated over the full sector size. A
// stored ChecksumNotChecked is accepted without any calculation.
bool validLabel(const uint8_t* sector, int sectorSize) {
  if (getBE32(sector) != DiskDescMagic || getBE32(sector + 4) != DiskDescVersion) return false;
  const uint32_t stored = getBE32(sector + DiskDescChecksumOffset);
  return stored == ChecksumNotChecked ||
         stored == CalcChecksum(sector, sectorSize, DiskDescChecksumOffset);
}

// A buffer that this call owns, given back on every path.
class OwnBuffer {
 public:
  explicit OwnBuffer(Buffer* given, int size) : own_(given == nullptr) {
    // newBuffer may return null, so each user tests get() before the first transfer. Deleting the
    // null afterwards does no harm.
    b_ = own_ ? Buffer::newBuffer(size, BufDiskDesc) : given;
  }
  ~OwnBuffer() {
    if (own_) delete b_;
  }
  OwnBuffer(const OwnBuffer&) = delete;
  OwnBuffer& operator=(const OwnBuffer&) = delete;
  Buffer* get() const { return b_; }

 private:
  bool own_;
  Buffer* b_;
};

Errno readSector(Disk* d, int sector, Buffer* b, int queue) {
  return d->doIO(DiskRead, sector, 1, b, nullptr, nullptr, 0, queue, 0, 1);
}

}  // namespace

// Writes the fields at fixed offsets, big-endian whatever the host. The clearing comes first, so
// bytes that belong to no field are zero on disk. decodeDiskDesc must use the same offsets.
void encodeDiskDesc(const DiskDescFields& f, DiskDesc* out) {
  memset(out->bytes, 0, sizeof out->bytes);
  putBE32(out->bytes + 0, f.magic);
  putBE32(out->bytes + 4, f.version);
  putBE32(out->bytes + 8, f.length);
  putBE32(out->bytes + 12, f.checksum);
  memcpy(out->bytes + 16, f.uid.words, sizeof f.uid.words);  // stored big-endian already
  putBE32(out->bytes + 24, f.writeTime);
  // The casts keep the sign: -1 is stored as 0xFFFFFFFF and decodes to -1 again.
  putBE32(out->bytes + 28, static_cast<uint32_t>(f.firstSGDescSector));
  putBE32(out->bytes + 32, f.nSGDescSectors);
}

// Checks nothing; the magic and checksum are tested in ReadDiskDesc, on the whole sector.
DiskDescFields decodeDiskDesc(const DiskDesc& d) {
  DiskDescFields f{};
  f.magic = getBE32(d.bytes + 0);
  f.version = getBE32(d.bytes + 4);
  f.length = getBE32(d.bytes + 8);
  f.checksum = getBE32(d.bytes + 12);
  memcpy(f.uid.words, d.bytes + 16, sizeof f.uid.words);
  f.writeTime = getBE32(d.bytes + 24);
  f.firstSGDescSector = static_cast<int32_t>(getBE32(d.bytes + 28));
  f.nSGDescSectors = getBE32(d.bytes + 32);
  return f;
}

Errno ReadDiskDesc(Disk* d, DiskDesc* out, Buffer* bufP) {
  const int ss = d->effectiveSectorSize();
  // A buffer passed in must have room for one sector and stays the caller's; with null, one is
  // allocated for this call.
  OwnBuffer b(bufP, ss);
  if (b.get() == nullptr) return E_NOMEM;
  if (Errno rc = readSector(d, DiskDescSector, b.get(), QueueHighPriority)) return rc;
  const auto* sector = reinterpret_cast<const uint8_t*>(b.get()->getDataP());
  if (!validLabel(sector, ss)) return E_NOT_FORMATTED;
  // Reached only with a valid label, so on any error *out is unchanged.
  memcpy(out->bytes, sector, sizeof out->bytes);
  return E_OK;
}

Errno WriteDiskDesc(Disk* d, const DiskDesc* desc) {
  const int ss = d->effectiveSectorSize();
  OwnBuffer b(nullptr, ss);
  if (b.get() == nullptr) return E_NOMEM;
  auto* sector = reinterpret_cast<uint8_t*>(b.get()->getDataP());
  memset(sector, 0, static_cast<size_t>(ss));
  memcpy(sector, desc->bytes, sizeof desc->bytes);
  HiResTime now;
  kxGetTimeOfDay(&now);
  // The write time goes in at offset 24, where encodeDiskDesc puts it, and replaces the caller's
  // value in the sector but not in desc. It has to be set before the checksum, which would
  // otherwise not match at the next read.
  putBE32(sector + 24, now.seconds);
  putBE32(sector + DiskDescChecksumOffset, CalcChecksum(sector, ss, DiskDescChecksumOffset));
  return d->doIO(DiskWrite, DiskDescSector, 1, b.get(), nullptr, nullptr, 0, QueueHighPriority, 0,
                 0);
}

Errno ReadNsdDesc(Disk* d, nsd_disk_desc_t* out) {
  const int ss = d->effectiveSectorSize();
  OwnBuffer b(nullptr, ss);
  if (b.get() == nullptr) return E_NOMEM;
  if (Errno rc = readSector(d, NsdDescSector, b.get(), QueueHighPriority)) return rc;
  const auto* sector = reinterpret_cast<const uint8_t*>(b.get()->getDataP());
  if (getBE32(sector) != NsdDescMagic) return E_NOT_FORMATTED;
  // The sector just read is written back unchanged, so this call needs a writable disk: if the
  // write fails, its error is returned and *out is not filled.
  if (Errno rc = d->doIO(DiskWrite, NsdDescSector, 1, b.get(), nullptr, nullptr, 0,
                         QueueHighPriority, 0, 0))
    return rc;
  memcpy(out->bytes, sector, sizeof out->bytes);
  return E_OK;
}

void diskDescClassInit() {
  eioMutex.BaseMutexClass::init(MutexNameEioDiskDesc);
  // Made ahead of time so that the retest after an I/O error needs no allocation of its own. A
  // repeated call keeps the existing buffer.
  if (eioBuffer == nullptr) eioBuffer = Buffer::newBuffer(EioBufferBytes, BufDiskDesc);
}

Errno readDiskDescForEio(Disk* d) {
  // Also the answer when diskDescClassInit has not run or got no memory. A sector of 8192 bytes
  // still fits.
  if (eioBuffer == nullptr || d->effectiveSectorSize() > eioBuffer->getDataLen()) return E_NOMEM;
  ThMutexHolder h(&eioMutex);
  // Only the completion code matters here: the label is not checked, and the next caller
  // overwrites the data.
  return readSector(d, DiskDescSector, eioBuffer, QueueErrorRecovery);
}
