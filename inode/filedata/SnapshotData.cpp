// A snapshot file's data against its newer versions through the buffer
// cache: a block copied or moved into the snapshot before the newer version
// changes it, a block restored from the snapshot, and the bytes a snapshot
// file holds of its own. A DITTO pointer's resolution is SnapshotDataAddr.cpp.

#include <algorithm>
#include <cstdio>

#include "classes/basic/LogAssert.h"
#include "fs/InodeFormat.h"
#include "fs/fsDiskAddr.h"
#include "fs/fserrlog.h"
#include "bufmgr/Buffer.h"
#include "logger/ErrorLog.h"
#include "bufcache/BufferDesc.h"
#include "openfile/FSOperation.h"
#include "inode/FileSystem.h"
#include "inode/IndBlockDesc.h"
#include "openfile/OpenFile.h"
#include "inode/SnapshotVersion.h"
#include "inode/filedata/SnapshotData.h"
#include "stripe/StripeGroup.h"

namespace {

int64_t lastBlockOf(const FileMetadata& m) {
  AVPHolder h;
  return m.lastDataBlock;
}

// The size in subblocks of the newer version's block b: its last block's
// fragment, else a full block of the snapshot file.
int newerSubblocks(const FileMetadata& newer, const FileMetadata& snap, int64_t b) {
  if (b == lastBlockOf(newer) && newer.inode.lastBlockSubblocks != 0) return newer.inode.lastBlockSubblocks;
  return snap.subblocksPerFileBlock;
}

fsDiskAddr dittoAddr() {
  fsDiskAddr a;
  a.append(realDittoDiskAddr96);
  return a;
}

// The bytes of block b to copy: those before the end of the file, at most
// a directory block for a directory (whose read is flagged so).
int validBytes(const FileMetadata& m, int64_t b, int* readFlags) {
  int v = m.calcEOFOffset(b, 0, 0);
  *readFlags = 0;
  if (m.inode.isDirectory()) {
    v = std::min(v, MaxDirBlockSize);
    *readFlags = MBV_SMALL;
  }
  return v;
}

}  // namespace

Errno FileMetadata::copyDataToSnapshot(OpenFile* newer, int64_t blockNum, const RepDiskAddr& newerAddr) {
  FSOperation op;
  if (Errno rc = op.acquireBuffer(blockNum, lmLX, ofP, ACQ_FILE_BLOCK)) return rc;
  BufferDesc* d = op.activeBuf;
  if (!d->addrValid) {
    fsDiskAddr a;
    static_cast<RepDiskAddr&>(a) = newerAddr;
    a.nSubblocks = uint8_t(newerSubblocks(newer->metadata, *this, blockNum));
    d->setAddr(a);
  }
  int readFlags = 0;
  const int v = validBytes(*this, blockNum, &readFlags);
  if (Errno rc = d->makeBufferValid(&op, 0, v, readFlags)) return rc;
  const int sub = stripeGroup()->sgDesc.subblockSize;
  if (Errno rc = d->getNewDataBlock(sub > 0 ? (v + sub - 1) / sub : 0)) return rc;
  // The pointer on disk still says DITTO: the write-behind writes the copy
  // and then settles the pointer to the new block.
  d->synched = dittoAddr();
  d->markDirty();
  return E_OK;
}

Errno FileMetadata::moveDataToSnapshot(OpenFile* newer, int64_t blockNum, const RepDiskAddr& srcRepDA,
                                       int64_t* out) {
  FileMetadata& nm = newer->metadata;
  if (Errno rc = newer->AcquireFlushFlag(0, 0)) return rc;
  LOGASSERT(srcRepDA.isOK());
  const int size = newerSubblocks(nm, *this, blockNum);
  if (blockNum >= lastBlockOf(nm)) {
    if (size < subblocksPerFileBlock) nm.fragmentChanged = 1;
    nm.fragmentSubblocks = 0;
  }
  fsDiskAddr src;
  static_cast<RepDiskAddr&>(src) = srcRepDA;
  src.nSubblocks = uint8_t(size);
  const Errno rc = doubleUpdateDiskAddr(newer, blockNum, src, fsDiskAddr{}, ofP, blockNum, dittoAddr(), src, out);
  newer->ReleaseFlushFlag(0);
  return rc;
}

Errno FileMetadata::copyDataFromSnapshot(OpenFile* snapFile, int64_t blockNum) {
  FSOperation sop;
  if (Errno rc = sop.acquireBuffer(blockNum, lmXW, snapFile, ACQ_FILE_BLOCK)) return rc;
  BufferDesc* sd = sop.activeBuf;
  if (sd->currentAddr().isNULL()) return E_OK;
  FileMetadata& sm = snapFile->metadata;
  int readFlags = 0;
  const int v = validBytes(sm, blockNum, &readFlags);
  if (v <= 0) return E_OK;
  if (Errno rc = sd->makeBufferValid(&sop, 0, v, readFlags)) return rc;
  // The read covers [0, v) of the block; anything else is not the snapshot's data.
  if (sd->dataBufP == nullptr || sd->blockOffset + sd->bufferOffset > 0 || sd->windowEnd() < v) return E_METADATA;
  const int B = sm.getDataBytesPerFileBlock();
  LOGASSERT(B != -1);
  if (Errno rc = ofP->AcquireFlushFlag(0, 0)) return rc;
  FSOperation lop;
  Errno rc = lop.acquireBuffer(blockNum, lmXW, ofP, ACQ_FILE_BLOCK);
  if (rc == E_OK) {
    FilePosition pos{blockNum * B, blockNum, 0};
    rc = lop.activeBuf->modifyBuffer(&lop, sd->dataBufP->getDataP() - sd->blockOffset, v, &pos, 0);
  }
  // Shrunk to a fragment only where the block is the live file's last too:
  // a longer live file keeps a full block there.
  if (rc == E_OK && blockNum == lastBlockOf(sm) && v < dataBytesPerFileBlock && blockNum == lastBlockOf(*this))
    rc = lop.activeBuf->shrinkToFit();
  lop.relAllLocks();
  ofP->ReleaseFlushFlag(0);
  return rc;
}

Errno FileMetadata::CountSnapshotFileBytes(long long* dataBytes, long long* metaBytes) {
  const int level = inode.indirectionLevel();
  if (level < INDLEV_LEAF) return E_OK;
  const StripeGroupDesc& sd = stripeGroup()->sgDesc;
  const int width = sd.diskAddrSize;
  const int p1 = level == INDLEV_LEAF ? dataPtrsPerInode : dataBlocksPerIndirectBlock;
  long long data = 0, meta = 0;
  for (int lev = INDLEV_LEAF; lev <= level; lev++) {
    for (int64_t from = 0;;) {
      indBlockDesc* d = nullptr;
      if (Errno rc = accessNextIndBlock(lev, from, 1, &d)) return rc;
      if (d == nullptr) break;
      from = d->getIndex() + 1;
      if (d->assignedIndDA.isOK()) meta += (long long)d->assignedIndDA.nReplicas * sd.indirectBlockSize;
      if (lev == INDLEV_LEAF) {
        if (Errno rc = makeIndBufferValid(d)) {
          releaseIndirectBlock(d);
          return rc;
        }
        const char* ptrs = d->bufferP != nullptr ? d->bufferP->getDataP() + IndirectBlockHeaderLen : nullptr;
        for (int p = 0; ptrs != nullptr && p < p1; p++) {
          RepDiskAddr a;
          a.getFromArray(ptrs, p, inode.maxDataReplicas, width);
          if (a.isOK()) data += dataBytesPerFileBlock;
        }
      }
      releaseIndirectBlock(d);
    }
  }
  // The last block's unused tail, once: data bytes count one block per
  // pointer whatever its replicas.
  const int lbs = inode.lastBlockSubblocks;
  if (data > 0 && lbs >= 1 && lbs < subblocksPerFileBlock) {
    unsigned resolve = 0;
    fsDiskAddr a;
    if (Errno rc = retrieveDataBlockDiskAddr(lastBlockOf(*this), &resolve, &a, nullptr, 0)) return rc;
    if (a.isOK()) data -= (long long)(subblocksPerFileBlock - lbs) * sd.subblockSize;
  }
  *dataBytes += data;
  *metaBytes += meta;
  return E_OK;
}

Errno copyFileToLatestSnapshot(OpenFile* f, int64_t first, int64_t last) {
  StripeGroup* sg = f->sgP;
  const int latest = sg->latestSnapId;
  if (latest <= 0) return E_OK;
  FSOperation sop;
  OpenFile* sf = nullptr;
  if (Errno rc = sop.createLockedFile(sg, FileUID{latest, f->getInodeNum(), 0xFFFFFFFF}, 2, lmXW, &sf,
                                      nullptr, 0))
    return rc;
  FileMetadata& sm = sf->metadata;
  if (Errno rc = sm.getInode(0xFFFFFFFF, FileMetadata::GI_NO_STATS, nullptr))
    return rc == E_NOENT ? Errno(E_OK) : rc;
  const int64_t end = std::min(last, lastBlockOf(f->metadata));
  for (int64_t b = std::max<int64_t>(first, 0); b <= end; b++) {
    unsigned resolve = 0;
    fsDiskAddr live;
    Errno rc = f->metadata.retrieveDataBlockDiskAddr(b, &resolve, &live, nullptr, 0);
    if (rc == E_NO_BLOCK_ADDR || (rc == E_OK && !live.isOK())) continue;
    if (rc != E_OK) return rc;
    unsigned snapResolve = 0;
    fsDiskAddr mine;
    rc = sm.retrieveDataBlockDiskAddr(b, &snapResolve, &mine, nullptr, 0);
    if (rc != E_OK && rc != E_NO_BLOCK_ADDR) return rc;
    // The snapshot's version has a block of its own (or none at all).
    if (rc == E_OK && !mine.isDITTO()) continue;
    if ((rc = sm.copyDataToSnapshot(f, b, live)) != E_OK) return rc;
  }
  return E_OK;
}
