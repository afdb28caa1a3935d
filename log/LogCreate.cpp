// Sizing a replica log file and making one in a mounted file system: the
// file's blocks are written through the cache on one disk, then block 0
// gets the copy of the file's inode and a fresh descriptor twice, so that
// the new replica reads as an empty, available log.

#include <cstring>

#include "classes/basic/LogAssert.h"
#include "disk/Buffer.h"
#include "disk/Disk.h"
#include "log/LogFile.h"
#include "log/LogMetaFile.h"
#include "stripe/StripeGroup.h"

// While this is null, create returns E_STALE before it takes a use of the file system or allocates
// a buffer.
Errno (*logCreateMetaFileHook)(StripeGroup* sg, int disk, LogMetaFile** out) = nullptr;

namespace {

int sectorSizeOf(const StripeGroupDesc& d) { return d.sectorSize > 0 ? d.sectorSize : 512; }

}  // namespace

int LogFile::calcLogHeaderSize(const StripeGroupDesc& d) {
  return d.inodeSize + 4 * sectorSizeOf(d);
}

Errno LogFile::layoutLogFile(const StripeGroupDesc& d, int64_t logSize, int* nBlocks,
                             int* dataBytes) {
  const int hdr = calcLogHeaderSize(d);
  const int block = d.dataBytesPerFullBlock;
  const int sector = sectorSizeOf(d);
  // The inode copy and the descriptor sectors must all fit in block 0, so a smaller block is
  // refused.
  if (block < hdr) return E_MSGSIZE;
  const int64_t spb = block / sector;
  const int64_t wanted = logSize > 0 ? (logSize + sector - 1) / sector : 0;
  // Rounds data plus header up to whole blocks. With 512-byte sectors, 512 sectors per block, a
  // 512-byte inode and a logSize of 1048576, wanted is 2048, the header is 5 sectors and n is 2564
  // / 512 = 5; dataBytes is then 1310720 - 2560 = 1308160. A logSize of 0 still gives one block.
  int64_t n = (spb - 1 + wanted + hdr / sector) / spb;
  // A size beyond the inode's address array is cut, not refused, so dataBytes can come out below
  // logSize.
  if (n > d.inodeDiskAddrs) n = d.inodeDiskAddrs;
  *nBlocks = int(n);
  *dataBytes = int(n * spb * sector - hdr);
  return E_OK;
}

void LogFile::buildHeaderBlock(const StripeGroupDesc& d, const char* inodeImage, char* block) {
  const int sector = sectorSizeOf(d);
  memcpy(block, inodeImage, size_t(d.inodeSize));
  const LogFileDescriptor fresh = LogFileDescriptor::fresh(StripeGroupDesc::getSysFlags());
  writeLogDescSector(fresh, block + d.inodeSize, sector);
  // A byte copy, so both descriptor copies start out identical in adjacent sectors.
  memcpy(block + d.inodeSize + sector, block + d.inodeSize, size_t(sector));
}

Errno LogFile::create(StripeGroup* sg, int disk, int64_t logSize, FileUID* fid, DiskAddr96* da0,
                      int* nDataSectors) {
  *fid = FileUID{-1, INVALID_INODE_NUMBER};
  int nBlocks = 0, dataBytes = 0;
  if (Errno rc = layoutLogFile(sg->sgDesc, logSize, &nBlocks, &dataBytes)) return rc;
  if (logCreateMetaFileHook == nullptr) return E_STALE;
  const StripeGroupDesc& d = sg->sgDesc;
  const int block = d.dataBytesPerFullBlock;
  LogMetaFile* f = nullptr;
  if (Errno rc = logCreateMetaFileHook(sg, disk, &f)) return rc;
  sg->BeginUse();
  Buffer* buf = Buffer::newBuffer(block, BufLogData);
  bool locked = false;
  Errno rc = buf == nullptr ? E_NOMEM : f->lock(int64_t(nBlocks) * block);
  locked = rc == E_OK;
  // From here each step runs only while rc is E_OK, and the end of the function releases the lock,
  // file, buffer and use on either outcome.
  for (int b = 0; rc == E_OK && b < nBlocks; b++) rc = f->writeBlock(b, nullptr);
  if (rc == E_OK) rc = f->flush();
  // Read after the flush, so the image that goes into block 0 is taken once the blocks have been
  // written out.
  if (rc == E_OK) rc = f->getInode(buf->getDataP(), d.inodeSize);
  if (rc == E_OK) {
    const RepDiskAddr b0 = logReplicaBlock(buf->getDataP(), 0, d.diskAddrSize);
    if (b0.nReplicas != 1) rc = E_METADATA;
    *da0 = b0.addrs[0];
    const int sector = sectorSizeOf(d);
    *nDataSectors = int(logReplicaDataSectors(nBlocks, block / sector, d.inodeSize / sector));
  }
  if (rc == E_OK) {
    // Zeros after the inode copy and the two descriptor sectors.
    char* data = buf->getDataP();
    memset(data + d.inodeSize, 0, size_t(block - d.inodeSize));
    buildHeaderBlock(d, data, data);
    rc = f->writeBlock(0, data);
  }
  if (locked) f->unlock();
  if (rc == E_OK) rc = f->flush();
  if (rc == E_OK) {
    *fid = f->fileId();
  } else {
    // A failed creation leaves no file id behind: the file is marked for destruction before it is
    // closed.
    f->markDestroy();
    *fid = FileUID{-1, INVALID_INODE_NUMBER};
  }
  f->close(rc == E_OK);
  delete buf;
  sg->EndUse();
  return rc;
}
