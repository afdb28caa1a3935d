// Recovery log replicas made at format time, through the low-level system
// file: the blocks appended as zeros on the chosen disk, then block 0
// rewritten with the inode copy and the fresh descriptors; the same in an
// open file system, for a log the manager makes; and the disks the new
// file system's logs are spread over.

#include "stripe/format/FormatLog.h"

#include <cstring>
#include <memory>

#include "classes/basic/Bitmap.h"
#include "classes/basic/ByteOrder.h"
#include "classes/basic/LogAssert.h"
#include "disk/Buffer.h"
#include "fs/IndirectBlockFormat.h"
#include "fs/InodeFormat.h"
#include "fs/SGAllocMap.h"
#include "fs/allocmgr/OpenAllocMaps.h"
#include "ialloc/SGInodeMap.h"
#include "inode/FileSystem.h"
#include "inode/LLOpenFile.h"
#include "log/LogFile.h"
#include "log/LogFormat.h"
#include "stripe/SGLogPlacement.h"
#include "stripe/StripeGroup.h"
#include "stripe/fsobj/SGOpenFS.h"

Errno llCreateLog(StripeGroup* sg, LLOpenFile& file, Buffer* buffer, BaseAllocMap* map, int inodeNum, int disk,
                  int64_t logSize, uint32_t* generation, DiskAddr96* da0, int* nDataSectors) {
  const StripeGroupDesc& d = sg->sgDesc;
  int nBlocks = 0, dataBytes = 0;
  if (Errno rc = LogFile::layoutLogFile(d, logSize, &nBlocks, &dataBytes)) return rc;
  const int block = d.dataBytesPerFullBlock;
  if (buffer->getDataLen() < block) return E_INVAL;
  const int sector = d.sectorSize > 0 ? d.sectorSize : 512;
  // The inode copy and both descriptor copies share block 0.
  LOGASSERT(d.inodeSize + 2 * sector <= block);
  if (Errno rc = file.create(inodeNum, SNAPID_ROOT, map, d.subblocksPerFullBlock, 1, 1, INDIRECTION_DIRECT, disk))
    return rc;
  char* data = buffer->getDataP();
  memset(data, 0, size_t(block));
  for (int b = 0; b < nBlocks; b++)
    if (Errno rc = file.append(buffer, nullptr)) return rc;
  if (Errno rc = file.sync()) return rc;
  file.getInode(data);
  const RepDiskAddr b0 = logReplicaBlock(data, 0, d.diskAddrSize);
  if (b0.nReplicas != 1) return E_METADATA;
  *generation = reinterpret_cast<const InodeHeaderRec*>(data)->generation.get();
  *da0 = b0.addrs[0];
  *nDataSectors = int(logReplicaDataSectors(nBlocks, block / sector, d.inodeSize / sector));
  memset(data + d.inodeSize, 0, size_t(block - d.inodeSize));
  LogFile::buildHeaderBlock(d, data, data);
  if (Errno rc = file.writeBlock(0, buffer)) return rc;
  return file.sync();
}

Errno chooseFormatLogDisks(const StripeGroupDesc& d, int nLogs, std::vector<int>* disks) {
  disks->clear();
  const Bitmap* meta = d.metadataDisksBitmapP;
  if (meta == nullptr || meta->countOnes() == 0 || d.nFailureGroups <= 0) return E_NOSPC;
  std::unique_ptr<Bitmap> avail(newBitmap(meta->size, ZeroBit));
  std::unique_ptr<Bitmap> scratch(newBitmap(meta->size, ZeroBit));
  if (avail == nullptr || scratch == nullptr) return E_NOMEM;
  Bitmap::COPY(meta, avail.get());
  // The cursor stands on the last group: the first log goes to the first.
  int group = d.nFailureGroups - 1;
  for (int i = 0; i < nLogs; i++) {
    int disk = -1;
    for (int round = 0; round < 2 && disk < 0; round++) {
      if (round == 1) Bitmap::COPY(meta, avail.get());
      for (int tried = 0; tried < d.nFailureGroups && disk < 0; tried++) {
        group = (group + 1) % d.nFailureGroups;
        const Bitmap* members = d.failureGroupBitmapP[group];
        if (members == nullptr || members->size != meta->size) continue;
        Bitmap::AND(members, avail.get(), scratch.get());
        disk = scratch->findRandomOneBit();
      }
    }
    if (disk < 0) return E_NOSPC;
    avail->setToZero(disk);
    disks->push_back(disk);
  }
  return E_OK;
}

namespace {

constexpr int MapOpenTries = 3;

// A file whose creation failed keeps its inode allocated and the blocks
// it got: lost space, where an inode given back while its record may read
// reserved would stop the next file created in it.
Errno createLogInOpenFS(StripeGroup* sg, int disk, SGLogData* out) {
  *out = SGLogData{};
  out->logGroupNum = -1;
  auto make = [&](SGInodeMap* im) -> Errno {
    FileSystem* fs = sg->fsP;
    SGAllocMap* am = SGAllocMap::of(sg);
    if (fs == nullptr || fs->inodeFileP == nullptr || am == nullptr) return E_NODEV;
    // Maps a command opened without a log cannot log the file's
    // allocations: they are open for management only once the log is.
    if (__atomic_load_n(&im->lfP, __ATOMIC_ACQUIRE) == nullptr ||
        __atomic_load_n(&am->lfP, __ATOMIC_ACQUIRE) == nullptr)
      return E_NODEV;
    const StripeGroupDesc& d = sg->sgDesc;
    std::unique_ptr<Buffer> buf(Buffer::newBuffer(d.dataBytesPerFullBlock, BufLogData));
    if (buf == nullptr) return E_NOMEM;
    Errno rc = E_OK;
    std::unique_ptr<LLOpenFile> f(new LLOpenFile(sg, fs->inodeFileP, &rc));
    if (f == nullptr) return E_NOMEM;
    if (rc != E_OK) return rc;
    int ino = -1;
    int64_t lsn = 0;
    if ((rc = im->allocInode(&ino, &lsn))) return rc;
    if (ino < 0) return E_NOSPC;
    uint32_t gen = 0;
    DiskAddr96 da0;
    int sectors = 0;
    rc = llCreateLog(sg, *f, buf.get(), SGAllocMap::of(sg), ino, disk, d.logFileSize, &gen, &da0, &sectors);
    const Errno marked = im->markAllocated(ino, lsn);
    if (rc == E_OK) rc = marked;
    if (rc != E_OK) return rc;
    out->da = da0;
    out->unused = 0;
    putBE32(&out->logGenNum, gen);
    out->logInodeNum = ino;
    out->nSectors = sectors;
    return E_OK;
  };
  // Maps this node does not have open (or is closing), or has open
  // without a log, are opened for management with this node's log, which
  // their allocations are logged in; a few tries, as a close may be under
  // way. Without a group of its own (the caller may be forming it) no log
  // can be opened, and nothing is made.
  Errno rc = withOpenAllocMaps(sg, make);
  for (int tries = 0; rc == E_NODEV && tries < MapOpenTries; tries++) {
    {
      ThMutexHolder h(&sg->descMutex);
      if (constructLogGroupDA(sg->sgDesc, sg->myAddr.nodeNumber()).nReplicas == 0) return E_NO_LOG;
    }
    if (Errno opened = QVSOpenFS(sg, OpenForMgmnt, 0, -1, nullptr)) return opened;
    rc = withOpenAllocMaps(sg, make);
  }
  return rc;
}

}  // namespace

void installLogFileCreation() { sgCreateLogFileHook = createLogInOpenFS; }
