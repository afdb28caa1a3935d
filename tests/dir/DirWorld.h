#pragma once
// Directories on a file system of the in-process layer with its log and a
// page pool (the cached-block fixture underneath): 512-byte subblocks,
// directory blocks of 8 subblocks (4096 bytes, 16-byte units, 1-byte slots,
// entries of form 2), or of 16 (8192 bytes, 2-byte slots: the block format
// of fs1's directories) where a fixture sets dirSubblocks_ before SetUp,
// laid out block by block on disk 1 past the fixture's own range. A directory is given as its blocks: each a hash level and an
// overflow block, or a hole; the names go to the block of the hash tree
// they belong in, and each block is formatted and written as a directory's
// block is.
//
// The tests hold the directory's inode lock in an operation of their own
// (its token held already, as on a node that has it cached), and lookups
// take the blocks through the buffer cache.

#include <map>
#include <string>
#include <vector>

#include "dir/DirLookup.h"
#include "dir/Direct.h"
#include "bufcache/BufWorld.h"

namespace {

constexpr int DirSubblocks = 8;
constexpr int DirBytes = DirSubblocks * BwSubblock;  // 4096
constexpr int DirBlockSectors = DirBytes / BwSector;
constexpr int64_t DirFirstSector = 2304;  // past the fixture's watched range
constexpr int DirDiskSectors = 4096;

// One block of a directory: its level and overflow block, or a hole.
struct DirBlockSpec {
  int level = 0;
  int64_t overflow = -1;
  bool hole = false;
};

class DirWorld : public BufWorld {
 protected:
  void SetUp() override {
    BufWorld::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    StripeGroupDesc& d = sg_->sgDesc;
    d.subblocksPerDirBlock = dirSubblocks_;
    d.dirAlignmentShift = 4;
    d.curFmtVersion = 802;
    layout_.init(BwSector, BwSubblock, dirSubblocks_, 4, d.diskAddrSize);
    ASSERT_TRUE(layout_.serves());
  }

  void TearDown() override {
    for (OpenFile*& f : dirs_) {
      cleanBlocks(f);
      dropFile(f);
    }
    dirs_.clear();
    BufWorld::TearDown();
  }

  // A directory of inode ino (generation gen, stored as the inode stores
  // it) with the blocks given and the maximum hash level; names spread to
  // the blocks they belong in (each name's inode is its index + 1000).
  // lastSubblocks: the last block a fragment of that many subblocks.
  OpenFile* makeDir(uint32_t ino, const std::vector<DirBlockSpec>& blocks, int maxLevel,
                    const std::vector<std::string>& names, int lastSubblocks = 0, uint32_t gen = 0x07000100) {
    OpenFile* f = makeFile(1, 0, 1, ino, InodeSector + 16 + int64_t(dirs_.size()));
    dirs_.push_back(f);
    FileMetadata& m = f->metadata;
    CachedInodeHeader& h = m.inode;
    h.mode = 0x41ED;
    h.generation = gen;
    h.blockCodeFlags = uint8_t((dirSubblocks_ == 16 ? 4 : 3) << InodeHeaderRec::InodeBlockCodeShift);
    h.dirHashLevel = uint8_t(maxLevel);
    m.subblocksPerFileBlock = dirSubblocks_;
    m.dataBytesPerFileBlock = dirBytes();
    m.log2DataBytesPerFileBlock = int16_t(dirSubblocks_ == 16 ? 13 : 12);
    const int n = int(blocks.size());
    const int lastBytes = lastSubblocks != 0 ? lastSubblocks * BwSubblock : dirBytes();
    m.lastDataBlock = n - 1;
    h.fileSize = n == 0 ? 0 : int64_t(n - 1) * dirBytes() + lastBytes;
    h.lastBlockSubblocks = uint8_t(lastSubblocks != 0 ? lastSubblocks : dirSubblocks_);
    m.fragmentSubblocks = int16_t(lastSubblocks);
    m.dirLayoutP = &layout_;
    f->inodeLk.status = lkValid;
    f->inodeLk.ctMode = lmXW;
    f->inodeLk.effToken = lmXW;
    for (int b = 0; b < n; b++) {
      if (blocks[size_t(b)].hole) continue;
      const int size = b == n - 1 ? lastBytes : dirBytes();
      std::vector<char> image(size_t(size), '\0');
      Direct d;
      EXPECT_EQ(d.dinitContig(&layout_, sg_, FileUID{0, ino, 1}, b, image.data(), size, 0), E_OK);
      EXPECT_EQ(b == 0 ? d.dmkdir(size, FileUID{0, 2, 1}) : d.init(0, size), E_OK);
      auto* hdr = reinterpret_cast<DirBlockHeaderRec*>(image.data());
      hdr->hashLevel = uint8_t(blocks[size_t(b)].level);
      if (blocks[size_t(b)].overflow >= 0) d.doverflow(blocks[size_t(b)].overflow);
      const int level = blocks[size_t(b)].level;
      for (size_t i = 0; i < names.size(); i++) {
        const uint32_t fold = foldName(names[i].c_str());
        const uint32_t e = hashExternal(fold);
        if ((level == 0 ? 0 : e & ((1u << level) - 1)) != uint32_t(b)) continue;
        uint16_t start = 0;
        int16_t len = 0, rest = 0;
        int64_t overflow = 0;
        const Errno room = d.dreserve(names[i].c_str(), fold, &start, &len, &rest, &overflow);
        EXPECT_EQ(room, E_OK) << names[i];
        if (room != E_OK) continue;
        EXPECT_EQ(d.dinsert(names[i].c_str(), fold, FileUID{0, uint32_t(1000 + i), GenNum::fromHost(1).stored}, 0x81A4, start, rest), E_OK);
        placed_[names[i]] = b;
      }
      EXPECT_EQ(d.check(), 0);
      RepDiskAddr a;
      a.append(DiskAddr96::make(1, uint64_t(next_)));
      next_ += dirBytes() / BwSector;
      EXPECT_LE(next_, DirDiskSectors);
      setBlockAddr(f, b, a, size / BwSubblock);
      // The inode counts each replica of a full block.
      if (size == dirBytes()) h.nFullBlocks += a.nReplicas;
      writeReplicas(a, std::string(image.data(), image.size()));
    }
    return f;
  }

  // The operation holds the directory's inode lock in mode.
  void hold(FSOperation& op, OpenFile* f, LockModeEnum mode) {
    f->inodeLk.ctMode = lmXW;
    f->inodeLk.effToken = lmXW;
    LockModeEnum got = lmNL;
    f->objMutex.acquire();
    const Errno rc = f->inodeLk.lock_vorle_m(f, mode, &got, 0, 0);
    f->objMutex.release();
    ASSERT_EQ(rc, E_OK);
    op.fsOfP = f;
    op.fileLockMode = got;
  }
  // ... and lets it go, the file kept for the fixture.
  void release(FSOperation& op) {
    op.releaseBuffer(op.activeBlock(), 0, lmNL);
    OpenFile* f = op.fsOfP;
    if (f == nullptr) return;
    f->objMutex.acquire();
    f->inodeLk.unlock_vorle_m(f, op.fileLockMode);
    f->objMutex.release();
    op.fsOfP = nullptr;
    op.fileLockMode = lmNL;
  }

  // Block b written back as the directory's flush writes it.
  void writeBack(FSOperation& op, int64_t b) {
    Direct d;
    BufferDesc* bd = nullptr;
    ASSERT_EQ(accessDir(op, b, 0, &bd, &d, nullptr, 1), E_OK);
    ASSERT_EQ(op.fsOfP->AcquireFlushFlag(0, 0), E_OK);
    EXPECT_EQ(bd->flushBuffer(FB_FILE_FLUSH), E_OK);
    op.fsOfP->ReleaseFlushFlag(0);
    EXPECT_FALSE(bd->isDirty() || bd->addrDirty);
    op.releaseBuffer(b, 0, lmNL);
  }

  // Block 0 given new space of n subblocks that the directory does not
  // name yet (written elsewhere, not flushed).
  void toUnnamedSpace(FSOperation& op, int n) {
    Direct d;
    BufferDesc* bd = nullptr;
    ASSERT_EQ(accessDir(op, 0, 1, &bd, &d, nullptr, 1), E_OK);
    ASSERT_EQ(bd->getNewDataBlock(n), E_OK);
    bd->markDirty();
    op.releaseBuffer(0, 0, lmNL);
  }

  // Block b filled with names of prefix until it has no room, written
  // back: *placed the names it took.
  void fill(FSOperation& op, int64_t b, const std::string& prefix, int* placed) {
    Direct d;
    BufferDesc* bd = nullptr;
    ASSERT_EQ(accessDir(op, b, 1, &bd, &d, nullptr, 1), E_OK);
    for (*placed = 0;; ++*placed) {
      const std::string n = prefix + "-name-" + std::to_string(*placed);
      const uint32_t fold = foldName(n.c_str());
      uint16_t start = 0;
      int16_t len = 0, rest = 0;
      int64_t overflow = 0;
      if (d.dreserve(n.c_str(), fold, &start, &len, &rest, &overflow) != E_OK) break;
      ASSERT_EQ(d.dinsert(n.c_str(), fold, FileUID{0, 3000u + uint32_t(*placed), 1}, 0x81A4, start, rest), E_OK);
    }
    EXPECT_EQ(d.check(), 0);
    bd->markDirty();
    op.releaseBuffer(b, 0, lmNL);
    ASSERT_NO_FATAL_FAILURE(writeBack(op, b));
  }

  // accessHashBucket then lookupDirEntry, as a create or an internal
  // lookup finds a name; *block the bucket, *mode what the lock became.
  Errno lookup(FSOperation& op, const std::string& name, FileUID* out, int64_t* block = nullptr,
               LockModeEnum* mode = nullptr) {
    const uint32_t fold = foldName(name.c_str());
    int64_t b = -1;
    LockModeEnum m = lmNL;
    Errno rc = accessHashBucket(op, fold, &b, &m);
    if (rc == E_OK) rc = lookupDirEntry(op, name.c_str(), fold, b, out, &m, nullptr);
    if (block != nullptr) *block = b;
    if (mode != nullptr) *mode = m;
    return rc;
  }

  // Names enough that every block of a directory of up to 16 blocks gets
  // some.
  static std::vector<std::string> manyNames(int n, const std::string& prefix = "name") {
    std::vector<std::string> v;
    for (int i = 0; i < n; i++) v.push_back(prefix + "-" + std::to_string(i));
    return v;
  }
  // A name whose hash, modulo 2^bits, is r.
  static std::string nameWith(uint32_t r, int bits, const std::string& prefix = "want") {
    for (int i = 0;; i++) {
      std::string s = prefix + std::to_string(i);
      if ((hashExternal(foldName(s.c_str())) & ((1u << bits) - 1)) == r) return s;
    }
  }

  int dirBytes() const { return dirSubblocks_ * BwSubblock; }

  int dirSubblocks_ = DirSubblocks;  // 8 or 16
  DirLayout layout_{};
  std::map<std::string, int64_t> placed_;  // the block each name was written to

 private:
  // The directory's cached blocks let go, so that the file can go.
  void cleanBlocks(OpenFile* f) {
    for (int64_t b = 0; b <= f->metadata.lastDataBlock; b++) {
      FSOperation o;
      if (o.acquireBuffer(b, lmXW, f, ACQ_THROUGH_FILE) != E_OK) continue;
      o.activeBuf->cleanBuffer(0);
      o.releaseBuffer(b, 0, lmNL);
    }
  }

  std::vector<OpenFile*> dirs_;
  int64_t next_ = DirFirstSector;
};

}  // namespace
