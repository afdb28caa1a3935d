#pragma once
// A user file's indirect tree on a file system of the in-process layer with
// its log and a page pool: the fixture with a fake metadata allocator, a
// fake metanode and the file's records read back from the log.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bufmgr/PageAllocator.h"
#include "classes/basic/SegmentBase.h"
#include "disk/Buffer.h"
#include "fs/IndirectBlockFormat.h"
#include "fs/inodcksm.h"
#include "kernext/kxDaemonCalls.h"
#include "lockmgr/LockModes.h"
#include "log/InodeRecoveryList.h"
#include "log/LogRecovery.h"
#include "log/LogWorld.h"
#include "log/UpdateLogger.h"
#include "inode/IndBlockDesc.h"
#include "inode/IndTreeReplay.h"
#include "openfile/OpenFile.h"
#include "openfile/handlers/OpenFilesInit.h"
#include "pagemgr/StoragePool.h"
#include "platform/cxi/cxiAddrRanges.h"
#include "tasking/config/ConfigKeys.h"
#include "tasking/segment/Shared.h"

namespace {

using namespace logtest;

constexpr int IndBytes = 1536;  // 124 wide entries
constexpr int IndSectors = IndBytes / Sector;
constexpr uint32_t Ino = 77;
constexpr int64_t InodeSector = 1024;
constexpr int64_t FirstBlockSector = 1100;  // the fake allocator's blocks, on disk 1
constexpr uint64_t Version0 = 10;

RepDiskAddr at(uint32_t disk, int64_t sector) {
  RepDiskAddr a;
  a.append(DiskAddr96::make(disk, uint64_t(sector)));
  return a;
}
[[maybe_unused]] fsDiskAddr dataAt(int64_t sector, int subblocks = 1) {
  fsDiskAddr a;
  static_cast<RepDiskAddr&>(a) = at(2, 3000 + sector);
  a.nSubblocks = uint8_t(subblocks);
  return a;
}
[[maybe_unused]] RepDiskAddr ditto() {
  RepDiskAddr a;
  a.append(realDittoDiskAddr96);
  return a;
}
[[maybe_unused]] RepDiskAddr broken() {
  RepDiskAddr a;
  a.broken = 1;
  return a;
}

// Metadata blocks one after another on disk 1; what is freed.
struct FakeMeta {
  int64_t next = FirstBlockSector;
  std::vector<fsDiskAddr> freed;
  std::vector<long long> freedLsn;  // each free's LSN and flags
  std::vector<int> freedFlags;
};
FakeMeta* fake = nullptr;
int metaAllocatorToken = 0;

FileAllocator* fakeGetMeta(StripeGroup*, unsigned, Errno*) {
  return reinterpret_cast<FileAllocator*>(&metaAllocatorToken);
}
void fakeFreeMeta(StripeGroup*, FileAllocator*) {}
Errno fakeAllocMeta(OpenFile*, FileAllocator*, int nCopies, int, fsDiskAddr* out, int nSubblocks) {
  *out = fsDiskAddr{};
  for (int k = 0; k < nCopies; k++) out->append(DiskAddr96::make(uint32_t(k + 1), uint64_t(fake->next)));
  out->nSubblocks = uint8_t(nSubblocks);
  fake->next += IndSectors;
  return E_OK;
}
Errno fakeDealloc(const fsDiskAddr& a, OpenFile*, long long lsn, int flags) {
  fake->freed.push_back(a);
  fake->freedLsn.push_back(lsn);
  fake->freedFlags.push_back(flags);
  return E_OK;
}

// One record as read back from the log.
struct Rec {
  LogRecordType type = 0;
  RepDiskAddr block;
  int16_t level = 0;
  int64_t index = 0;
  uint32_t ptrnum = 0;
  uint32_t snap = 0;
  RepDiskAddr addr;
  int64_t version = 0;
  int64_t lsn = 0;
  CompoundLogRecordKind kind = singleRecord;
  // Size records: the logged size, nFullBlocks, lastBlockSubblocks.
  int64_t size = 0;
  int64_t nFull = 0;
  uint32_t lastSub = 0;
  // Batch records: the entries and their bytes.
  int16_t count = 0;
  std::string entries;
};

// The fake metanode's answer and what it was asked.
struct FakeMetanode {
  Errno answer = E_OK;
  int asked = 0;
  FileMetadata::SubIndirectBlock req{};
  RepDiskAddr ptr0;
};
FakeMetanode* metanode = nullptr;

Errno fakeSubIndirect(OpenFile* f, NodeAddr, const FileMetadata::SubIndirectBlock& req, char* ptrs) {
  metanode->asked++;
  metanode->req = req;
  if (metanode->answer == E_OK) {
    const int width = f->sgP->sgDesc.diskAddrSize;
    DiskAddrContainer c;
    c.init(ptrs, width, req.last + 1);
    for (int i = req.first; i <= req.last; i++) c.setDA(i, realInvDiskAddr96);
    metanode->ptr0.putIntoArray(ptrs, 0, 1, width);
  }
  return metanode->answer;
}

class IndTree : public LogWorld {
 protected:
  static void SetUpTestSuite() {
    LogWorld::SetUpTestSuite();
    SetLockTables(1);
    ASSERT_EQ(FileMetadata::classInit(), E_OK);
  }

  void SetUp() override {
    LogWorld::SetUp();
    savedSeg_ = SharedSegmentBase;
    header_ = std::make_unique<Shared>();
    SharedSegmentBase = header_.get();
    char* lower = reinterpret_cast<char*>(kAddrMap.pagePool.base);
    void* pm = sharedAlloc(sizeof(bufmgr::PageAllocator), mdPermanent, muGeneral);
    ASSERT_NE(pm, nullptr);
    bufmgr::PagePoolP.store(new (pm) bufmgr::PageAllocator(
        lower, reinterpret_cast<char*>(kAddrMap.pagePool.end()), 8 * 1024, 20, 10, 4096));
    ASSERT_EQ(makeGlobalFS(), E_OK);
    ASSERT_EQ(indBlockDesc::classInit(), E_OK);
    savedType_ = cfgValues.clusterType;
    cfgValues.clusterType = CLUSTER_SINGLE;
    savedAlloc_ = fileAllocCalls;
    fileAllocCalls = {nullptr, fakeGetMeta, nullptr, fakeFreeMeta, nullptr, fakeDealloc, fakeAllocMeta, nullptr};
    savedTree_ = FileMetadata::metanodeTreeCalls;
    fake = new FakeMeta;
    metanode = new FakeMetanode;
    FileMetadata::metanodeTreeCalls = {fakeSubIndirect, nullptr};

    sg_ = makeTreeFS(WIDEDASIZE, &rda_);
    ASSERT_NE(sg_, nullptr);
    ASSERT_LE(cursor_[0], InodeSector);
  }

  // A file system of the fixture's geometry with addresses of the width,
  // and its log on the first disk (rda: its block-0 address).
  StripeGroup* makeTreeFS(int width, RepDiskAddr* rda) {
    StripeGroup* sg = makeLogFS("fs" + std::to_string(++nFS_), 2, width);
    if (sg == nullptr) return nullptr;
    StripeGroupDesc& d = sg->sgDesc;
    d.indirectBlockSize = IndBytes;
    d.sectorsPerIndBlock = IndSectors;
    d.subblocksPerIndBlock = 1;
    d.indBlockDiskAddrs = indBlockEntries(IndBytes, width);
    d.curFmtVersion = 8;
    cursor_.clear();
    *rda = makeLog(sg, 60000, {0});
    return sg;
  }

  void TearDown() override {
    dropFile();
    if (sg_ != nullptr) closeLog(sg_);
    FileMetadata::metanodeTreeCalls = savedTree_;
    fileAllocCalls = savedAlloc_;
    cfgValues.clusterType = savedType_;
    delete fake;
    delete metanode;
    fake = nullptr;
    metanode = nullptr;
    globalFS = nullptr;
    bufmgr::PagePoolP.store(nullptr);
    bufmgr::PseudoIndBlockSubpoolP = nullptr;
    // The page-pool range is mapped afresh by the next test.
    kxFreeAllSharedMemory();
    LogWorld::TearDown();
    SharedSegmentBase = savedSeg_;
  }

  int A() const { return Inode::pointerEntries(InodeBytes, sg_->sgDesc.diskAddrSize); }
  int B() const { return indBlockEntries(IndBytes, sg_->sgDesc.diskAddrSize); }
  FileMetadata& md() { return f_->metadata; }

  // The log open for appending, a fresh cached file of the level (a
  // snapshot's with snap) whose pointers are all NULL (DITTO in a
  // snapshot), one replica of everything, its inode at InodeSector.
  void newFile(int level, uint32_t snap = 0, int dataReplicas = 1) {
    f_ = makeFile(level, snap, dataReplicas, Ino, InodeSector);
  }
  // Such a file of inode number ino at inodeSector, on the file system sg_;
  // the caller drops it.
  OpenFile* makeFile(int level, uint32_t snap, int dataReplicas, uint32_t ino, int64_t inodeSector) {
    if (sg_->lfP == nullptr) {
      EXPECT_NE(openLog(sg_, rda_), nullptr);
    }
    OpenFile* f = new OpenFile;
    f->sgP = sg_;
    f->key = {{0, 0, ino, snap}};
    FileMetadata& m = f->metadata;
    m.init();
    CachedInodeHeader& h = m.inode;
    h.levelStatus = uint8_t(level << InodeHeaderRec::InodeLevelShift | InodeUserFile);
    h.mode = 0x81A4;
    h.currentDataReplicas = h.maxDataReplicas = uint8_t(dataReplicas);
    h.currentMetadataReplicas = h.maxMetadataReplicas = 1;
    h.objectVersion = Version0;
    h.generation = 0x07000100;
    h.nlink = 1;
    h.fileSize = 0;
    h.nFullBlocks = 0;
    h.hdrComplete = civComplete;
    f->setInodeValid(true);
    f->inodeRec.recDA = at(1, inodeSector);
    f->inodeRec.nSectors = 1;
    m.inodeDAm = &f->inodeRec;
    m.lastDataBlock = 1 << 30;
    m.subblocksPerFileBlock = 1;
    const IndGeometry g = IndGeometry::of(level, A(), B(), dataReplicas, 1);
    m.dataPtrsPerInode = g.dataPtrsPerInode;
    m.indPtrsPerInode = g.indPtrsPerInode;
    m.dataBlocksPerIndirectBlock = g.dataBlocksPerIndirectBlock;
    m.indPtrsPerIndirectBlock = g.indPtrsPerIndirectBlock;
    if (level == 0) return f;
    EXPECT_EQ(m.makePseudoIndirect(level, h.generation, 1), E_OK);
    {
      ThMutexHolder hd(&m.pseudoIbdP->objMutex);
      m.pseudoIbdP->lk.status = lkValid;
    }
    m.releaseIndirectBlock(m.pseudoIbdP);
    return f;
  }
  // The file's cached state goes, and with it every logger's hold on the
  // log.
  void dropFile() { dropFile(f_); }
  void dropFile(OpenFile*& f) {
    if (f == nullptr) return;
    FileMetadata& m = f->metadata;
    for (IndBlockLink* l = m.indBlockList.nextIndBlockP; l != &m.indBlockList; l = l->nextIndBlockP)
      descOfLink(l)->indDirty.store(0);
    m.dirtyIndBufs.store(0);
    for (IndBlockLink* l = m.indBlockList.nextIndBlockP; l != &m.indBlockList; l = l->nextIndBlockP)
      descOfLink(l)->logger.doneUpdate(1);
    m.discardIndirects(0, INT64_MAX, 0);
    m.inodeLoggerP->doneUpdate(1);
    m.inodeLoggerP->cleanup(0);
    {
      // Updates still queued for the metanode go with the file.
      ThMutexHolder h(&m.indirectUpdateChainMutex);
      for (IndirectUpdateBatch* u = m.indirectUpdateChainP; u != nullptr; u = u->next)
        for (int i = 0; i < u->nEntries; i++) u->entries[i].state = 2;
      m.cleanIndirectUpdates();
    }
    m.inodeDAm = nullptr;
    delete f;
    f = nullptr;
  }

  char* ptrs(indBlockDesc* d) { return d->bufferP->getDataP() + IndirectBlockHeaderLen; }
  RepDiskAddr pointer(indBlockDesc* d, int i, int n = 1) {
    RepDiskAddr a;
    a.getFromArray(ptrs(d), i, n, WIDEDASIZE);
    return a;
  }
  void setPointer(indBlockDesc* d, int i, const RepDiskAddr& a, int n = 1) {
    a.putIntoArray(ptrs(d), i, n, WIDEDASIZE);
  }
  // The attached descriptor of (level, index), or null; left unlocked.
  indBlockDesc* cached(int level, int64_t index) {
    indBlockDesc* d = nullptr;
    if (md().getIndirectDescriptor(level, index, 0, &d, nullptr) != E_OK) return nullptr;
    md().releaseIndirectBlock(d);
    return d;
  }
  // A stored block of this file on disk 1 at sector, with the given
  // pointers.
  RepDiskAddr storeBlock(int64_t sector, int level, int64_t index,
                         const std::vector<std::pair<int, RepDiskAddr>>& set) {
    std::string img(IndBytes, '\0');
    formatIndirectBlock(img.data(), IndBytes, WIDEDASIZE, md().inode.generation, index, Ino, level, 0);
    for (const auto& [i, a] : set) a.putIntoArray(img.data() + IndirectBlockHeaderLen, i, 1, WIDEDASIZE);
    write(at(1, sector), img);
    return at(1, sector);
  }
  void write(const RepDiskAddr& a, const std::string& bytes) {
    Buffer* buf = Buffer::newBuffer(int(bytes.size()), BufData);
    memcpy(buf->getDataP(), bytes.data(), bytes.size());
    EXPECT_EQ(sg_->writeDA(a.addrs[0], int(bytes.size()) / Sector, buf, 0), E_OK);
    delete buf;
  }
  std::string read(const RepDiskAddr& a, int sectors) {
    Buffer* buf = Buffer::newBuffer(sectors * Sector, BufData);
    EXPECT_EQ(sg_->readDA(a.addrs[0], sectors, buf, 0), E_OK);
    std::string s(buf->getDataP(), size_t(sectors * Sector));
    delete buf;
    return s;
  }

  // The file dropped, the log closed as by a crash, and its records read
  // back in order (the log then clean again).
  // A second file (other) is dropped with it.
  std::vector<Rec> records(OpenFile** other = nullptr) {
    EXPECT_EQ(force(sg_->lfP, sg_->lfP->getLastLsn()), E_OK);
    dropFile();
    if (other != nullptr) dropFile(*other);
    closeLog(sg_);
    std::vector<Rec> out;
    LogFile::RecoveryNeed need;
    Errno orc = E_OK;
    LogFile* r = recoverLog(sg_, rda_, &need, &orc);
    EXPECT_EQ(orc, E_OK);
    if (orc != E_OK) return out;
    while (need == LogFile::logDirty) {
      CompoundLogRecordKind kind;
      LogRecordType type = 0;
      int64_t lsn = 0;
      unsigned eol = 0;
      if (r->getNextRecordKindAndType(&kind, &type, &lsn, &eol) != E_OK || eol) break;
      Rec x;
      x.type = type;
      x.kind = kind;
      x.lsn = lsn;
      int16_t sectors = 0, replicas = 0;
      uint32_t ino = 0, gen = 0;
      RepDiskAddr ia;
      Errno rc = E_INVAL;
      switch (type) {
        case LogIndirectCreate:
          rc = r->getNextRecord(type, &eol, IndCreateLogFormat, &x.block, &sectors, &ino, &ia, &gen, &x.level,
                                &x.index);
          break;
        case LogSnapIndirectCreate:
          rc = r->getNextRecord(type, &eol, SnapIndCreateLogFormat, &x.block, &sectors, &ino, &x.snap, &ia, &gen,
                                &x.level, &x.index);
          break;
        case LogSnapIndirectPtrChange2:
          rc = r->getNextRecord(type, &eol, SnapIndPtrLogFormat, &x.block, &sectors, &ino, &x.snap, &ia, &x.level,
                                &x.index, &x.ptrnum, &replicas, &x.addr);
          break;
        case LogSnapIndirectPtrChange1:
          rc = r->getNextRecord(type, &eol, SnapIndPtrLogFormat, &x.block, &sectors, &ino, &x.snap, &ia, &x.level,
                                &x.index, &x.ptrnum, &replicas, &x.addr);
          break;
        case LogSnapFileSizeChange:
          rc = r->getNextRecord(type, &eol, SnapFileSizeLogFormat, &ia, &sectors, &x.version, &x.size, &x.nFull,
                                &x.lastSub, &x.snap);
          break;
        case LogSnapIndirectBatchPtrChange: {
          char bytes[IndBatchEntryBytesMax];
          int len = sizeof bytes;
          rc = r->getNextRecord(type, &eol, SnapIndBatchLogFormat, &x.block, &sectors, &ino, &x.snap, &ia,
                                &x.level, &x.index, &replicas, &x.count, &len, bytes);
          if (rc == E_OK) x.entries.assign(bytes, size_t(len));
          break;
        }
        case LogFilePtrChange1:
        case LogFilePtrChange2:
          rc = r->getNextRecord(type, &eol, FilePtrLogFormat, &ia, &sectors, &x.version, &x.ptrnum, &replicas,
                                &x.addr);
          break;
        case LogFileIndLevelChange:
          rc = r->getNextRecord(type, &eol, FileIndLevelLogFormat, &ia, &sectors, &x.version, &x.level,
                                &replicas, &x.addr);
          break;
        case LogUpdateDone:
          rc = r->getNextRecord(type, &eol, "r", &x.block);
          break;
        case LogFileDestroy:
          rc = r->getNextRecord(type, &eol, FileDestroyLogFormat, &ia, &sectors, &x.version, &gen);
          x.ptrnum = gen;
          break;
        default:
          ADD_FAILURE() << "record type " << type;
      }
      if (rc != E_OK || eol) break;
      out.push_back(x);
    }
    EXPECT_EQ(r->markAvailable(LogFile::lfRecovering), E_OK);
    return out;
  }
  // The stored inode as the cached one stands, with the inode's pointers
  // (of f_, or of another file of the fixture).
  void storeInode() { storeInode(f_); }
  void storeInode(OpenFile* f) {
    FileMetadata& m = f->metadata;
    std::string img(InodeBytes, '\0');
    m.inode.copyToStored(img.data(), WIDEDASIZE, false);
    memcpy(Inode::getVar(img.data(), WIDEDASIZE), ptrs(m.pseudoIbdP), size_t(A()) * WIDEDASIZE);
    reinterpret_cast<InodeHeaderRec*>(img.data())->checksum.set(Inode::checksumOf(img.data(), InodeBytes));
    write(f->inodeRec.recDA, img);
  }
  // The file dropped, the log closed as by a crash and replayed onto the
  // disks.
  void replay() {
    EXPECT_EQ(force(sg_->lfP, sg_->lfP->getLastLsn()), E_OK);
    dropFile();
    closeLog(sg_);
    InodeRecoveryList list;
    LogRecovery rec(sg_, &list);
    unsigned needed = 0;
    ASSERT_EQ(rec.open(4, rda_, &needed), E_OK);
    ASSERT_EQ(rec.recover(4), E_OK);
    EXPECT_EQ(rec.log()->markAvailable(LogFile::lfRecovering), E_OK);
  }
  static std::vector<LogRecordType> typesOf(const std::vector<Rec>& recs) {
    std::vector<LogRecordType> t;
    for (const Rec& r : recs) t.push_back(r.type);
    return t;
  }

  StripeGroup* sg_ = nullptr;
  RepDiskAddr rda_;
  OpenFile* f_ = nullptr;
  int nFS_ = 0;

 private:
  Shared* savedSeg_ = nullptr;
  std::unique_ptr<Shared> header_;
  int savedType_ = 0;
  FileAllocCalls savedAlloc_{};
  FileMetadata::MetanodeTreeCalls savedTree_{};
};

}  // namespace
