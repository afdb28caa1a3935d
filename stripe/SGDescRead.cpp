/*
 * Loads a descriptor in two reads, the first just long enough to learn the record's length.
 * readDescFromArea does the format and bounds checks and gets its sectors through a callback,
 * using a buffer the caller supplies. readDescFromDiskFile opens a file, takes the area's position
 * from the label, allocates the buffer itself and passes preadSectors as the callback. Lengths and
 * positions come from the disk, so the record's length is checked against area and buffer before
 * the second read.
 */
#include "stripe/SGDescRead.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "classes/basic/Checksum.h"
#include "logger/ErrorLog.h"
#include "stripe/SGDescFormat.h"
#include "stripe/SGPrint.h"
#include "stripe/StripeGroupDesc.h"
#include "tasking/config/ConfigKeys.h"

namespace {

constexpr int DefaultSectorSize = 512;
// The least buffer the "maxsgdesciobufsize" key allows.
constexpr int MinDescIoBufSize = 262144;

constexpr const char* MsgIncompatible =
    "Incompatible file system descriptor version or not formatted.\n";

Errno readSectors(const DescSectorSource& src, int s, int64_t first, int n, char* buf, int bufLen) {
  LOGASSERT(int64_t(n) * s <= bufLen);
  return src.read(src.ctx, first, n, buf);
}

struct DiskFile {
  int fd;
  int sectorSize;
};

Errno preadSectors(void* ctx, int64_t first, int n, char* buf) {
  const DiskFile* f = static_cast<const DiskFile*>(ctx);
  const size_t len = size_t(n) * f->sectorSize;
  // pread may return fewer bytes than asked, so the loop continues from done. An interrupted call
  // is repeated, and an end of file before len bytes counts as E_IO.
  for (size_t done = 0; done < len;) {
    ssize_t r = pread(f->fd, buf + done, len - done, off_t(first * f->sectorSize + int64_t(done)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errno;
    if (r == 0) return E_IO;
    done += size_t(r);
  }
  return E_OK;
}

// The label in sector 1: where the descriptor area lies. 126 when it is not
// a label of this system.
Errno readLabel(const DiskFile& f, int64_t* first, int64_t* nSectors) {
  char sector[DefaultSectorSize];
  Errno rc = preadSectors(const_cast<DiskFile*>(&f), DiskDescSector, 1, sector);
  if (rc != E_OK) return rc;
  DiskDescRec d;
  memcpy(&d, sector, sizeof d);
  // A stored SGDESC_NO_CHECKSUM skips the checksum comparison; magic and version must match in
  // either case.
  const uint32_t sum = d.checksum.get();
  if (d.magic.get() != DISKDESC_MAGIC || d.version.get() != DISKDESC_VERSION ||
      (sum != SGDESC_NO_CHECKSUM && sum != CalcChecksum(sector, sizeof sector, 12)))
    return E_NOT_FORMATTED;
  *first = d.firstSGDescSector.geti();
  *nSectors = d.nSGDescSectors.get();
  return E_OK;
}

}  // namespace

Errno readDescFromArea(StripeGroupDesc* desc, const DescSectorSource& src, int64_t firstSector,
                       int64_t nSectors, char* buf, int bufLen, int printTarget, StripeGroup* sg) {
  const int s = src.sectorSize == -1 ? DefaultSectorSize : src.sectorSize;
  // Rounded up to whole sectors: a fixed part of 600 bytes would take 2 sectors of 512.
  const int nFixed = (SGDescFixedSize + s - 1) / s;
  if (nSectors < 0 || nSectors < nFixed) return E_INVAL;
  Errno rc = readSectors(src, s, firstSector, nFixed, buf, bufLen);
  if (rc != E_OK) return rc;
  SGDescFixed f;
  memcpy(&f, buf, sizeof f);
  const bool ourMagic = f.magic.get() == SGDESC_MAGIC;
  const int32_t version = f.curFmtVersion.geti();
  if (!ourMagic || f.sectorSize.geti() != s || version < SGDescMinFmtVersion ||
      version > SGDescMaxFmtVersion) {
    sgEprintf(printTarget, SGDescMsgSet, 1, MsgIncompatible);
    return ourMagic ? E_SGDESC_INCOMPATIBLE : E_NOT_FORMATTED;
  }
  // Widened to 64 bits before rounding up; 1000 bytes in sectors of 512 give m = 2. The check
  // against bufLen also guarantees that m fits the int cast below.
  const int64_t m = (int64_t(f.length.get()) + s - 1) / s;
  if (m > nSectors || m * s > bufLen) return E_INVAL;
  // Starts again at firstSector, so that buf holds the record in one piece, fixed part included.
  if ((rc = readSectors(src, s, firstSector, int(m), buf, bufLen)) != E_OK) return rc;
  return desc->readFromBuf(buf, bufLen, printTarget, sg);
}

Errno readDescFromDiskFile(const char* path, int printTarget, StripeGroupDesc* desc) {
  DiskFile f{open(path, O_RDONLY | O_CLOEXEC), DefaultSectorSize};
  if (f.fd < 0) return errno;
  int64_t first = 0, nSectors = 0;
  Errno rc = readLabel(f, &first, &nSectors);
  if (rc == E_OK) {
    const int bufLen = cfgValues.maxsgdesciobufsize > MinDescIoBufSize ? cfgValues.maxsgdesciobufsize
                                                                        : MinDescIoBufSize;
    std::unique_ptr<char[]> buf(new (std::nothrow) char[bufLen]);
    // A failed allocation only sets rc, so that control still reaches the close below.
    rc = buf == nullptr ? E_NOMEM
                        : readDescFromArea(desc, DescSectorSource{preadSectors, &f, f.sectorSize},
                                           first, nSectors, buf.get(), bufLen, printTarget, nullptr);
  }
  close(f.fd);
  return rc;
}
