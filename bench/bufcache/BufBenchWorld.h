#pragma once
// The buffer cache's world set up once for a whole benchmark program: the
// indirect-tree fixture's file system of the in-process layer with its log
// and a page pool, on disks of 50 MiB, with 1 MiB file blocks (32
// subblocks of 32 KiB), and a user file of 40 full blocks, each with its
// replicas on disks 1 and 2 holding known bytes. The log keeps its 4 KiB
// blocks: only the subblock geometry is the data blocks'.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "bench/RatioReporter.h"
#include "bufmgr/Buffer.h"
#include "bufmgr/PageAllocator.h"
#include "lockmgr/SharedHashTab.h"
#include "log/LogFile.h"
#include "bufcache/BufferDesc.h"
#include "openfile/FSOperation.h"
#include "inode/IndTreeWorld.h"
#include "tasking/sync/ThMutex.h"

// In the program's own namespace, as the fixture is.
namespace {

constexpr int BbSubblock = 32 * 1024;
constexpr int BbSubblocksPerBlock = 32;
constexpr int BbBlock = BbSubblock * BbSubblocksPerBlock;  // 1 MiB
constexpr int BbBlockSectors = BbBlock / Sector;
constexpr int BbBlockCode = 5;  // 32 subblocks
constexpr int BbBlocks = 40;
// The data blocks lie past the logs, the inodes and the indirect blocks.
constexpr int64_t BbFirstSector = 4096;
constexpr int64_t BbDiskSectors = BbFirstSector + int64_t(BbBlocks + 8) * BbBlockSectors;
constexpr int BbPoolKB = 96 * 1024;

// The known byte at offset off of block b: constant over each sector.
inline char known(int64_t b, int off) { return char(1 + (b * 31 + off / Sector) % 251); }

class World : public IndTree {
 public:
  World() { diskSectors_ = BbDiskSectors; }
  void TestBody() override {}

  bool start() {
    SetUpTestSuite();
    SetUp();
    if (sg_ == nullptr) return false;
    // The daemon's file-system layer makes the mutex that address reads
    // and flushes take.
    if (AVP == nullptr) {
      void* p = sharedAlloc(int(sizeof(AtomicVarMutex)), mdLong, muGeneral);
      if (p == nullptr) return false;
      AVP = new (p) AtomicVarMutex(MutexNameAtomicVar);
    }
    // Room for a few dozen cached blocks besides the baselines' buffers,
    // in pieces of a block as a daemon configured for 1 MiB blocks makes.
    SharedSegmentBase->maxBlockSize = BbBlock;
    int kB = BbPoolKB;
    if (bufmgr::PagePoolP.load()->changePoolSize(&kB) != E_OK || kB < BbPoolKB) return false;
    StripeGroupDesc& d = sg_->sgDesc;
    d.subblockSize = BbSubblock;
    d.subblockShift = 15;
    d.sectorsPerSubblock = BbSubblock / Sector;
    d.subblocksPerFullBlock = BbSubblocksPerBlock;
    if (BufferDesc::classInit() != E_OK || BufferHashTabInit() != E_OK) return false;
    BuffAccessCount.store(33);
    if (!makeDataFile() || !settle()) return false;
    LogFile* lf = sg_->lfP;
    ThMutexHolder h(&lf->mutex);
    roomFree_ = lf->nBytesFree;
    return true;
  }

  OpenFile* file() const { return f_; }
  StripeGroup* fs() const { return sg_; }
  uint32_t ino() const { return f_->metadata.inodeNumber(); }

  // Block b's replicas, one full block on each of disks 1 and 2.
  static fsDiskAddr address(int64_t b) {
    fsDiskAddr a;
    for (uint32_t disk = 1; disk <= 2; disk++)
      a.append(DiskAddr96::make(disk, uint64_t(BbFirstSector + b * BbBlockSectors)));
    a.nSubblocks = BbSubblocksPerBlock;
    return a;
  }

  // Bytes [off, off + len) of block b in memory hold the known bytes (the
  // first and the last byte of every sector).
  static bool holdsKnown(const char* p, int64_t b, int off, int len) {
    for (int i = 0; i < len; i += Sector) {
      const int last = std::min(i + Sector, len) - 1;
      if (p[i] != known(b, off + i) || p[last] != known(b, off + last)) return false;
    }
    return true;
  }

  // The reads and writes of both disks and their bytes since the start.
  struct IO {
    int64_t bytes = 0, reads = 0, writes = 0;
    IO operator-(const IO& o) const { return {bytes - o.bytes, reads - o.reads, writes - o.writes}; }
  };
  IO io() const {
    IO s;
    for (int i = 0; i < 2; i++) {
      Disk* disk = sg_->disk(i);
      ThMutexHolder h(&disk->schedP->mutex);
      disk->IOStats(&s.bytes, &s.reads, &s.writes);
    }
    return s;
  }

  // The records the log has taken.
  int64_t logRecords() const {
    LogFile* lf = sg_->lfP;
    ThMutexHolder h(&lf->mutex);
    return lf->nRecordsSpooled;
  }

  // Every logged change counts as written and the log's tail moves past
  // it, as a wrap leaves the log, once half the log's room is used (or
  // the room nears the mark that would start a wrap of its own).
  bool keepLogRoom() {
    LogFile* lf = sg_->lfP;
    {
      ThMutexHolder h(&lf->mutex);
      if (lf->nBytesFree * 2 >= roomFree_ && lf->nBytesFree >= 2 * lf->wrapDelta) return true;
    }
    return settle();
  }
  bool settle() {
    FileMetadata& m = f_->metadata;
    for (IndBlockLink* l = m.indBlockList.nextIndBlockP; l != &m.indBlockList; l = l->nextIndBlockP)
      descOfLink(l)->logger.doneUpdate(1);
    m.inodeLoggerP->doneUpdate(1);
    return sg_->lfP->advanceLogTail(0) == E_OK;
  }

 private:
  // The data file: level 2, two data replicas, blocks 0 .. BbBlocks - 1
  // full and in the first leaf, their replicas written with the known
  // bytes.
  bool makeDataFile() {
    f_ = makeFile(2, 0, 2, Ino, InodeSector);
    OpenFile* f = f_;
    f->inodeLk.status = lkValid;
    FileMetadata& m = f->metadata;
    if (m.dataBlocksPerIndirectBlock < BbBlocks) return false;
    m.inode.blockCodeFlags = uint8_t(BbBlockCode << InodeHeaderRec::InodeBlockCodeShift);
    m.subblocksPerFileBlock = BbSubblocksPerBlock;
    m.dataBytesPerFileBlock = BbBlock;
    m.log2DataBytesPerFileBlock = 20;
    m.lastDataBlock = BbBlocks - 1;
    m.inode.fileSize = int64_t(BbBlocks) * BbBlock;
    m.inode.nFullBlocks = BbBlocks;
    m.inode.lastBlockSubblocks = 0;
    m.fragmentSubblocks = 0;
    if (m.intendModifyIndirect(0, 0) != E_OK) return false;
    indBlockDesc* leaf = nullptr;
    if (m.accessIndirectBlock(0, FileMetadata::AIB_VALID, &leaf) != E_OK) return false;
    bool ok = true;
    // With the leaf given, the pointer changes in the cache alone.
    for (int64_t b = 0; b < BbBlocks; b++)
      ok = ok && m.updateDataBlockDiskAddr(b, nullptr, address(b), 0, leaf) == E_OK;
    m.releaseIndirectBlock(leaf);
    if (!ok) return false;
    ::Buffer* buf = ::Buffer::newBuffer(BbBlock, BufData);
    for (int64_t b = 0; ok && b < BbBlocks; b++) {
      fsDiskAddr a;
      ok = m.retrieveDataBlockDiskAddr(b, nullptr, &a, nullptr, 0) == E_OK && a.compAddr(address(b)) &&
           a.nSubblocks == BbSubblocksPerBlock;
      char* p = buf->getDataP();
      for (int off = 0; off < BbBlock; off += Sector) memset(p + off, known(b, off), Sector);
      for (int r = 0; ok && r < 2; r++) ok = sg_->writeDA(address(b).addrs[r], BbBlockSectors, buf, 0) == E_OK;
    }
    delete buf;
    return ok;
  }

  int64_t roomFree_ = 0;  // the log's free bytes when the world was made
};

// A page-pool buffer that no steal takes, for the baselines.
inline bufmgr::Buffer* baselineBuffer(int len) {
  return bufmgr::newBuffer(len, BufData, bufmgr::StealNeverFallBack, nullptr, 0, 8);
}

}  // namespace
