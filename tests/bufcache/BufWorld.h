#pragma once
// Cached blocks of files on a file system of the in-process layer with its
// log and a page pool (the indirect-tree fixture underneath): 512-byte
// sectors and subblocks, files of 16 KiB blocks (32 subblocks), a fake data
// allocator that records what it hands out, the blocks' known contents on
// the disks, and a count of the sectors each disk reads and writes.
//
// The data file (inode 77, level 1, data replicas 2):
//   block 0  full, replicas on disks 1 and 2
//   block 1  a hole
//   block 2  preallocated (replica 0's disk word flagged P), full
//   block 3  full
//   block 4  the last block: a fragment of 4 subblocks, the file ending
//            1500 bytes into it
// The directory (inode 78, mode 0x41ED, metadata replicas 2): blocks 0 and
// 1 full, both replicas, each beginning with a directory-block header.
//
// Every allocated replica holds content(file's inode, block, offset) over
// its allocated size; a preallocated block's disk space holds 0xEE bytes,
// which a read must never return.

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/inode/IndTreeWorld.h"
#include "fs/DirBlockFormat.h"
#include "bufcache/BufferDesc.h"
#include "openfile/FSOperation.h"
#include "platform/cxi/cxiDiskFaults.h"

namespace {

constexpr int BwSector = 512;
constexpr int BwSubblock = 512;
constexpr int BwSubblocksPerBlock = 32;
constexpr int BwBlock = BwSubblock * BwSubblocksPerBlock;  // 16 KiB
constexpr int BwBlockSectors = BwBlock / BwSector;
constexpr int BwBlockCode = 5;  // 32 subblocks

// The data file's blocks.
constexpr int64_t BwFull = 0;
constexpr int64_t BwHole = 1;
constexpr int64_t BwPrealloc = 2;
constexpr int64_t BwFull3 = 3;
constexpr int64_t BwLast = 4;
constexpr int BwFragSubblocks = 4;
constexpr int BwLastBytes = 1500;  // of the last block, before end of file
constexpr int64_t BwFileSize = BwLast * BwBlock + BwLastBytes;
constexpr uint32_t BwDataIno = Ino;  // 77
constexpr uint32_t BwDirIno = 78;
constexpr int64_t BwDirInodeSector = InodeSector + 8;
constexpr int64_t BwDirBlocks = 2;

// Where the fixture lays blocks out (slot k at BwLayoutFirst + k block
// sectors, on disks 1 and 2) and where the fake data allocator places new
// ones; I/O is counted on both ranges.
constexpr int64_t BwLayoutFirst = 1600;
constexpr int BwLayoutSlots = 12;
constexpr int64_t BwAllocFirst = BwLayoutFirst + BwLayoutSlots * BwBlockSectors;
constexpr int BwAllocSlots = 8;
constexpr int64_t BwWatchEnd = BwAllocFirst + BwAllocSlots * BwBlockSectors;
static_assert(BwWatchEnd <= 4096);  // the disks' sectors
constexpr int BwDisks = 2;

// The known byte at offset off of block b of the file of inode ino: never 0.
inline char content(uint32_t ino, int64_t b, int off) {
  return char(1 + (int64_t(ino) * 7 + b * 31 + off) % 251);
}
inline std::string content(uint32_t ino, int64_t b, int off, int len) {
  std::string s(size_t(len), '\0');
  for (int i = 0; i < len; i++) s[size_t(i)] = content(ino, b, off + i);
  return s;
}

// The fake data allocator: full blocks (or nSubblocks) one slot after
// another from BwAllocFirst, one replica per disk as the file's replica
// count asks (its metadata replicas for a directory).
struct FakeData {
  int64_t next = BwAllocFirst;
  std::vector<fsDiskAddr> allocated;
  Errno fail = E_OK;  // the next allocations' answer
};
FakeData* fakeData = nullptr;
int dataAllocatorToken = 0;

FileAllocator* fakeGetData(StripeGroup*, unsigned, Errno*) {
  return reinterpret_cast<FileAllocator*>(&dataAllocatorToken);
}
void fakeFreeData(StripeGroup*, FileAllocator*) {}
Errno fakeAllocData(OpenFile* f, FileAllocator*, int, fsDiskAddr* out, int nSubblocks) {
  *out = fsDiskAddr{};
  if (fakeData->fail != E_OK) return fakeData->fail;
  if (fakeData->next + BwBlockSectors > BwWatchEnd) return E_NOSPC;
  const CachedInodeHeader& h = f->metadata.inode;
  const int copies = h.isDirectory() ? h.currentMetadataReplicas : h.currentDataReplicas;
  for (int k = 0; k < copies; k++)
    out->append(DiskAddr96::make(uint32_t(k + 1), uint64_t(fakeData->next)));
  out->nSubblocks = uint8_t(nSubblocks);
  fakeData->next += BwBlockSectors;
  fakeData->allocated.push_back(*out);
  return E_OK;
}

class BufWorld : public IndTree {
 protected:
  void SetUp() override {
    IndTree::SetUp();
    if (HasFatalFailure()) return;
    StripeGroupDesc& d = sg_->sgDesc;
    d.subblockSize = BwSubblock;
    d.subblockShift = 9;
    d.sectorsPerSubblock = 1;
    d.subblocksPerFullBlock = Block / BwSubblock;
    ASSERT_EQ(BufferDesc::classInit(), E_OK);
    ASSERT_EQ(BufferHashTabInit(), E_OK);
    fakeData = new FakeData;
    fileAllocCalls.getDataAllocator = fakeGetData;
    fileAllocCalls.freeDataAllocator = fakeFreeData;
    fileAllocCalls.allocBlock = fakeAllocData;
    BuffAccessCount.store(33);
    ASSERT_NO_FATAL_FAILURE(newDataFile());
    ASSERT_NO_FATAL_FAILURE(newDirFile());
    resetIO();
  }

  void TearDown() override {
    for (auto& o : ops_)
      if (o->activeBuf != nullptr) drop(o->activeBuf);
    ops_.clear();
    unwatch();
    cxiDiskFaultClear();
    dropFile(dir_);
    dropFile(f_);
    delete fakeData;
    fakeData = nullptr;
    IndTree::TearDown();
  }

  // ---- Files.
  // A file's cached state dropped, its data allocator given back first.
  void dropFile() { dropFile(f_); }
  void dropFile(OpenFile*& f) {
    if (f != nullptr) f->metadata.clearFileAllocators();
    IndTree::dropFile(f);
  }
  FileMetadata& md(OpenFile* f) { return f->metadata; }
  using IndTree::md;

  // The data file as laid out above, as f_.
  void newDataFile() {
    newFile(1, 0, 2);
    OpenFile* f = f_;
    f->inodeLk.status = lkValid;
    FileMetadata& m = f->metadata;
    setGeometry(m);
    m.lastDataBlock = BwLast;
    m.inode.fileSize = BwFileSize;
    m.inode.lastBlockSubblocks = BwFragSubblocks;
    m.fragmentSubblocks = BwFragSubblocks;
    m.inode.nFullBlocks = 3;
    ASSERT_NO_FATAL_FAILURE(layBlock(f, BwFull, slotAddr(0, 2), BwSubblocksPerBlock));
    ASSERT_NO_FATAL_FAILURE(layBlock(f, BwPrealloc, preallocated(slotAddr(1, 2)), BwSubblocksPerBlock));
    ASSERT_NO_FATAL_FAILURE(layBlock(f, BwFull3, slotAddr(2, 2), BwSubblocksPerBlock));
    ASSERT_NO_FATAL_FAILURE(layBlock(f, BwLast, slotAddr(3, 2), BwFragSubblocks));
  }

  // The directory as laid out above, as dir_.
  void newDirFile() {
    dir_ = makeFile(1, 0, 2, BwDirIno, BwDirInodeSector);
    OpenFile* f = dir_;
    f->inodeLk.status = lkValid;
    FileMetadata& m = f->metadata;
    setGeometry(m);
    m.inode.mode = 0x41ED;
    m.inode.currentMetadataReplicas = m.inode.maxMetadataReplicas = 2;
    m.lastDataBlock = BwDirBlocks - 1;
    m.inode.fileSize = BwDirBlocks * BwBlock;
    m.inode.lastBlockSubblocks = 0;
    m.fragmentSubblocks = 0;
    m.inode.nFullBlocks = BwDirBlocks;
    for (int64_t b = 0; b < BwDirBlocks; b++)
      ASSERT_NO_FATAL_FAILURE(layBlock(f, b, slotAddr(int(4 + b), 2), BwSubblocksPerBlock));
  }

  static void setGeometry(FileMetadata& m) {
    m.inode.blockCodeFlags = uint8_t(BwBlockCode << InodeHeaderRec::InodeBlockCodeShift);
    m.subblocksPerFileBlock = BwSubblocksPerBlock;
    m.dataBytesPerFileBlock = BwBlock;
    m.log2DataBytesPerFileBlock = 14;
  }

  // Layout slot k's address with n replicas (disks 1 .. n).
  static RepDiskAddr slotAddr(int k, int n) {
    RepDiskAddr a;
    for (int i = 0; i < n; i++)
      a.append(DiskAddr96::make(uint32_t(i + 1), uint64_t(BwLayoutFirst + int64_t(k) * BwBlockSectors)));
    return a;
  }
  // The same address with replica 0's disk word flagged preallocated.
  static RepDiskAddr preallocated(RepDiskAddr a) {
    a.replace(0, DiskAddr96::make(a.addrs[0].diskWord() | DAFlagP, a.addrs[0].getSector()));
    return a;
  }
  static fsDiskAddr withSubblocks(const RepDiskAddr& a, int n) {
    fsDiskAddr f;
    static_cast<RepDiskAddr&>(f) = a;
    f.nSubblocks = uint8_t(a.isALLOC() ? n : 0);
    return f;
  }

  // Block b's pointer in f's tree := a of subblocks (the cache only;
  // nothing logged; the last block's count in the inode follows).
  void setBlockAddr(OpenFile* f, int64_t b, const RepDiskAddr& a, int subblocks = BwSubblocksPerBlock) {
    FileMetadata& m = f->metadata;
    indBlockDesc* leaf = nullptr;
    ASSERT_EQ(m.accessIndirectBlock(b, FileMetadata::AIB_VALID, &leaf), E_OK);
    m.setDataBlockDiskAddr(leaf, b, withSubblocks(a, subblocks), 1, nullptr, nullptr);
    m.releaseIndirectBlock(leaf);
  }
  // Block b's address as f's metadata gives it (its subblocks included).
  fsDiskAddr blockAddr(OpenFile* f, int64_t b) {
    fsDiskAddr a;
    EXPECT_EQ(f->metadata.retrieveDataBlockDiskAddr(b, nullptr, &a, nullptr, 0), E_OK);
    return a;
  }
  // The pointer set and the block's contents written to every replica: the
  // known bytes over its allocated size (a directory block's first bytes a
  // directory-block header), 0xEE bytes for a preallocated block.
  void layBlock(OpenFile* f, int64_t b, const RepDiskAddr& a, int subblocks) {
    ASSERT_NO_FATAL_FAILURE(setBlockAddr(f, b, a, subblocks));
    ASSERT_EQ(blockAddr(f, b).nSubblocks, subblocks);
    writeReplicas(a, stored(f, b, subblocks * BwSubblock, BufferDesc::isPrealloc(a)));
  }
  std::string stored(OpenFile* f, int64_t b, int len, bool prealloc) {
    if (prealloc) return std::string(size_t(len), '\xEE');
    const uint32_t ino = inoOf(f);
    std::string s = content(ino, b, 0, len);
    if (f->metadata.inode.isDirectory()) {
      DirBlockHeaderRec h{};
      h.magic.set(DIRBLOCK_MAGIC);
      memcpy(s.data(), &h, sizeof h);
    }
    return s;
  }
  // What a read of block b of f must give for bytes [off, off + len): the
  // stored bytes within the allocated size, zeros past it, in a hole and in
  // a preallocated block.
  std::string expected(OpenFile* f, int64_t b, int off, int len) {
    const fsDiskAddr a = blockAddr(f, b);
    const int alloc = a.isALLOC() ? a.nSubblocks * BwSubblock : 0;
    std::string s(size_t(len), '\0');
    if (alloc == 0 || BufferDesc::isPrealloc(a)) return s;
    const std::string on = stored(f, b, alloc, false);
    for (int i = 0; i < len && off + i < alloc; i++) s[size_t(i)] = on[size_t(off + i)];
    return s;
  }
  static uint32_t inoOf(OpenFile* f) { return f->key.w[2]; }

  void writeReplicas(const RepDiskAddr& a, const std::string& bytes) {
    for (int r = 0; r < a.nReplicas; r++) writeReplica(a, r, bytes);
  }
  void writeReplica(const RepDiskAddr& a, int r, const std::string& bytes) {
    ASSERT_EQ(bytes.size() % BwSector, 0u);
    Buffer* buf = Buffer::newBuffer(int(bytes.size()), BufData);
    memcpy(buf->getDataP(), bytes.data(), bytes.size());
    const DiskAddr96 da = DiskAddr96::make(uint32_t(a.addrs[r].getDiskNum()), a.addrs[r].getSector());
    EXPECT_EQ(sg_->writeDA(da, int(bytes.size()) / BwSector, buf, 0), E_OK);
    delete buf;
  }
  std::string readReplica(const RepDiskAddr& a, int r, int sectors) {
    Buffer* buf = Buffer::newBuffer(sectors * BwSector, BufData);
    const DiskAddr96 da = DiskAddr96::make(uint32_t(a.addrs[r].getDiskNum()), a.addrs[r].getSector());
    EXPECT_EQ(sg_->readDA(da, sectors, buf, 0), E_OK);
    std::string s(buf->getDataP(), size_t(sectors * BwSector));
    delete buf;
    return s;
  }
  // Replica r's first sector overwritten with 0xEE: a directory block
  // whose header no longer checks.
  void damage(const RepDiskAddr& a, int r) { writeReplica(a, r, std::string(BwSector, '\xEE')); }

  // ---- Cached blocks.
  // Block b of f cached (OpenFile::acquireBuffer: found or made, its
  // address read from the metadata) and its block lock held in mode by an
  // operation of its own, which op() gives; cleaned and released at the end
  // of the test.
  BufferDesc* acquire(OpenFile* f, int64_t b, LockModeEnum mode = lmXW) {
    ops_.push_back(std::make_unique<FSOperation>());
    FSOperation* o = ops_.back().get();
    const Errno rc = o->acquireBuffer(b, mode, f, ACQ_FILE_BLOCK);
    EXPECT_EQ(rc, E_OK);
    return rc == E_OK ? o->activeBuf : nullptr;
  }
  // d discarded now, whatever its state (cleaned, uncached) and its lock
  // released: the next acquire of its block makes it afresh.
  void discard(BufferDesc* d) {
    for (auto& o : ops_)
      if (o->activeBuf == d) {
        drop(d);
        o->releaseBuffer(o->activeBlock(), 0, lmNL);
      }
  }
  // The operation of the last acquire, and the one that holds d.
  FSOperation* op() { return ops_.empty() ? nullptr : ops_.back().get(); }
  FSOperation* opOf(const BufferDesc* d) {
    for (auto& o : ops_)
      if (o->activeBuf == d) return o.get();
    return nullptr;
  }

  // The valid window's bytes as block bytes [off, off + len): false when
  // the window does not cover them.
  static bool windowHolds(const BufferDesc* d, int off, int len) {
    const int from = d->blockOffset + d->bufferOffset;
    return d->dataValid && d->dataBufP != nullptr && off >= from && off + len <= d->windowEnd();
  }
  static std::string bytes(const BufferDesc* d, int off, int len) {
    if (!windowHolds(d, off, len)) return "<not in the window>";
    return std::string(d->dataBufP->getDataP() + (off - d->blockOffset), size_t(len));
  }
  // The window as {block offset of its data, its length}.
  static std::pair<int, int> window(const BufferDesc* d) {
    return {d->blockOffset + d->bufferOffset, d->validBufferLength};
  }

  // ---- Disk I/O: every sector of the watched ranges of both disks, read
  // and written, counted since the last resetIO.
  void resetIO() {
    unwatch();
    for (int disk = 0; disk < BwDisks; disk++)
      for (int op = 0; op < 2; op++)
        for (int64_t s = BwLayoutFirst; s < BwWatchEnd; s++)
          watch_[disk][op].push_back(cxiDiskFaultAdd(diskFaultSectors(
              DiskFault::Latency, sg_->disk(disk)->devId, op == 0 ? DiskFaultRead : DiskFaultWrite, s, 1)));
  }
  void unwatch() {
    for (auto& disk : watch_)
      for (auto& ids : disk) {
        for (int id : ids) cxiDiskFaultRemove(id);
        ids.clear();
      }
  }
  // The sectors of disk (1-based, as in addresses) read (written) since
  // resetIO, absolute.
  std::vector<int64_t> sectorsMoved(int disk, bool written) {
    std::vector<int64_t> out;
    const std::vector<int>& ids = watch_[disk - 1][written ? 1 : 0];
    for (size_t i = 0; i < ids.size(); i++)
      if (cxiDiskFaultHits(ids[i]) > 0) out.push_back(BwLayoutFirst + int64_t(i));
    return out;
  }
  // Of replica r of the block at a: its sectors read (written), relative to
  // its first.
  std::vector<int> blockSectors(const RepDiskAddr& a, int r, bool written = false) {
    std::vector<int> out;
    const int64_t first = int64_t(a.addrs[r].getSector());
    for (int64_t s : sectorsMoved(a.addrs[r].getDiskNum(), written))
      if (s >= first && s < first + BwBlockSectors) out.push_back(int(s - first));
    return out;
  }
  // Sectors read and written on both disks since resetIO.
  int totalIO() {
    int n = 0;
    for (int disk = 1; disk <= BwDisks; disk++)
      n += int(sectorsMoved(disk, false).size() + sectorsMoved(disk, true).size());
    return n;
  }
  static std::vector<int> range(int first, int end) {
    std::vector<int> v;
    for (int i = first; i < end; i++) v.push_back(i);
    return v;
  }

  // What the fake allocator handed out and the frees of the file's blocks
  // (FileMetadata::deallocDiskAddr and the allocation layer's free).
  const std::vector<fsDiskAddr>& allocated() const { return fakeData->allocated; }
  const std::vector<fsDiskAddr>& freed() const { return fake->freed; }

  OpenFile* dir_ = nullptr;

 private:
  // A descriptor of the test discarded whatever its state: clean, its
  // new space forgotten (the fake allocator keeps no map), uncached.
  static void drop(BufferDesc* d) {
    d->markClean();
    d->addrDirty = 0;
    if (d->synchedStale && d->ofP != nullptr) d->ofP->metadata.staleDataBufs.fetch_sub(1);
    d->synchedStale = 0;
    d->prefetched = 0;
    d->writebehind = 0;
    d->cleanBuffer(0);
  }

  std::vector<std::unique_ptr<FSOperation>> ops_;
  std::vector<int> watch_[BwDisks][2];
};

}  // namespace
