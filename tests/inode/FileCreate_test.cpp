// A file created in a deleted cached inode: the generation rule and the
// block-size code; the new inode as prepared for each kind of file (level,
// pointers, sizes, link count, layout, allocation class, device word), made
// live with its next generation and marshalled into the stored form;
// restored from a record; a preparation without memory that changes
// nothing; and a cancelled creation that gives its first block back.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bufmgr/PoolWorld.h"
#include "fs/DirBlockFormat.h"
#include "fs/FileIds.h"
#include "fs/SysFileFormat.h"
#include "fs/inodcksm.h"
#include "lockmgr/LockModes.h"
#include "log/UpdateLogger.h"
#include "inode/FileCreate.h"
#include "inode/FileSystem.h"
#include "inode/IndBlockDesc.h"
#include "inode/InodeRead.h"
#include "openfile/OpenFile.h"
#include "openfile/handlers/OpenFilesInit.h"
#include "stripe/StripeGroup.h"
#include "tasking/config/ConfigKeys.h"
#include "tests/tm/TmWorld.h"

namespace {

constexpr uint32_t Ino = 77;
constexpr int InodeBytes = 512;
constexpr int SubblockBytes = 1024;
constexpr int DirSubblocks = 8;  // the file system's directory block
constexpr int LatestSnap = 3;
const HiResTime Created(1700000000, 250);

TEST(GenNum, TheNextGenerationStaysInItsRange) {
  const struct {
    uint32_t now, next;
  } rows[] = {
      {0, 65536},                    // never used
      {1, 65536},                    // from before the range
      {65535, 65536},
      {65536, 65537},
      {0x12345678, 0x12345679},
      {0xFFFFFFFD, 0xFFFFFFFE},      // the last in use
      {0xFFFFFFFE, 65536},           // wraps
      {0xFFFFFFFF, 65536},
  };
  for (const auto& r : rows) {
    const GenNum g = GenNum::fromHost(r.now);
    EXPECT_EQ(getBE32(&g.stored), r.now);
    EXPECT_EQ(g.next().host(), r.next) << std::hex << r.now;
    const GenNum next = g.next();
    EXPECT_EQ(getBE32(&next.stored), r.next) << "kept big-endian";
  }
}

TEST(GetFblockSize, PowersOfTwoUpTo128) {
  const struct {
    int subblocks;
    Errno rc;
    int code;
  } rows[] = {{1, E_OK, 0}, {2, E_OK, 1},     {32, E_OK, 5},    {128, E_OK, 7},
              {256, E_INVAL, -1}, {3, E_INVAL, -1}, {0, E_INVAL, -1}, {-4, E_INVAL, -1}};
  for (const auto& r : rows) {
    int code = -1;
    EXPECT_EQ(GetFblockSize(r.subblocks, &code), r.rc) << r.subblocks;
    EXPECT_EQ(code, r.code) << r.subblocks;  // untouched on failure
  }
}

// The largest hash level by the directory's block size (subblocks of 1 KiB
// but one row, alignment shift 3: a unit of 8 bytes) and the blocks it can
// address: L bits address the units of a block (log2 of the block, capped
// at 32 KiB, less the shift, at least 9); past 2^(30 - L) blocks the level
// is 29 - L, below it one less than log2 of the blocks.
TEST(CalcMaxHashLevel, TheBlocksBitsUpToWhatTheUnitsLeave) {
  const struct {
    int subblockSize, blockFactor;
    int64_t maxBlocks;
    int level;
  } rows[] = {
      {1024, 32, (int64_t(1) << 18) + 1, 17},  // L 12: past 2^18
      {1024, 32, int64_t(1) << 40, 17},
      {1024, 32, int64_t(1) << 18, 17},        // 2^k: k - 1
      {1024, 32, int64_t(1) << 10, 9},
      {1024, 32, 3, 0},
      {1024, 64, int64_t(1) << 30, 17},        // 64 KiB blocks count as 32 KiB
      {1024, 4, int64_t(1) << 30, 20},         // L 9
      {512, 1, int64_t(1) << 22, 20},          // L 6 raised to 9
      {512, 1, (int64_t(1) << 21) - 1, 19},
      {1024, 32, 0, 0},
  };
  StripeGroupDesc d{};
  d.dirAlignmentShift = 3;
  for (const auto& r : rows) {
    d.subblockSize = r.subblockSize;
    EXPECT_EQ(calcMaxHashLevel(&d, r.blockFactor, r.maxBlocks), r.level)
        << r.subblockSize << " x " << r.blockFactor << ", " << r.maxBlocks << " blocks";
  }
}

// What the block allocation layer was asked to free.
struct Freed {
  fsDiskAddr addr;
  long long lsn;
  int flags;
};
std::vector<Freed> freed;
Errno recordDealloc(const fsDiskAddr& a, OpenFile*, long long lsn, int flags) {
  freed.push_back({a, lsn, flags});
  return E_OK;
}
int hashLevelCalls = 0;
int64_t hashLevelBlocks = 0;
int hashLevel(const StripeGroupDesc*, int subblocksPerBlock, int64_t maxBlocks) {
  hashLevelCalls++;
  hashLevelBlocks = maxBlocks;
  return 0x20 | subblocksPerBlock;  // the top bit must be cut to five
}

// A file system of 12-byte addresses and 512-byte inodes on a page pool in
// the test process, and a cached file whose inode is deleted, its inode
// lock held exclusively as the namespace code holds it.
class FileCreate : public bufmgr::PoolWorld {
 protected:
  void SetUp() override {
    PoolWorld::SetUp();
    make(16 * 1024);
    cfgValues.maxFilesToCache = 100;
    ASSERT_EQ(makeGlobalFS(), E_OK);
    ASSERT_EQ(indBlockDesc::classInit(), E_OK);
    tmtest::TmProcess::get();
    static uint32_t n = 0;
    const uint32_t k = ++n;
    sg = tmtest::makeFS(("fc" + std::to_string(k)).c_str(), 0x300u + k);
    StripeGroupDesc& d = sg->sgDesc;
    d.diskAddrSize = WIDEDASIZE;
    d.inodeSize = InodeBytes;
    d.indirectBlockSize = 4096;
    d.subblockSize = SubblockBytes;
    d.subblockShift = 10;
    d.subblocksPerDirBlock = DirSubblocks;
    d.metadataAtomicSectorSize = 512;
    d.dirAlignmentShift = 3;
    d.sumFileInode = 90;
    shared.init(512, SubblockBytes, DirSubblocks, 3, WIDEDASIZE);
    sg->dirLayoutP = &shared;
    sg->sgDesc.maxSGSnapId = LatestSnap;
    savedAlloc = fileAllocCalls;
    fileAllocCalls.deallocBlock = recordDealloc;
    savedCreate = fileCreateCalls;
    fileCreateCalls = {nullptr, hashLevel};
    freed.clear();
    hashLevelCalls = 0;
  }
  void TearDown() override {
    TearDownFile();
    fileAllocCalls = savedAlloc;
    fileCreateCalls = savedCreate;
    sg->dirLayoutP = nullptr;
    globalFS = nullptr;
    PoolWorld::TearDown();
  }

  // The file gone with its descriptors and layout.
  void TearDownFile() {
    if (f == nullptr) return;
    FileMetadata& m = f->metadata;
    dropDirLayout(sg, m.dirLayoutP);
    m.dirLayoutP = nullptr;
    m.discardIndirects(0, INT64_MAX, 0);
    m.pseudoIbdP = nullptr;
    delete f;
    f = nullptr;
  }

  // The deleted inode of generation gen (host order) of inode ino in
  // snapshot snap, with flags and data-management bits left from its last
  // use.
  FileMetadata& deleted(uint32_t gen, uint32_t ino = Ino, uint32_t snap = 0) {
    f = new OpenFile;
    f->key = {{sg->id.words[0], sg->id.words[1], ino, snap}};
    f->sgP = sg;
    FileMetadata& m = f->metadata;
    m.init();
    f->inodeLk.status = lkValid;
    f->inodeLk.lock_state = lsXwLock;
    f->setInodeValid(true);
    m.inode = CachedInodeHeader{};
    m.inode.hdrComplete = civNoPtrs;
    m.inode.generation = GenNum::fromHost(gen).stored;
    m.inode.blockCodeFlags = 0x1F;
    m.assignedInodeFlags = m.committedInodeFlags = InodeMaskAll;
    m.inode.dmBits = 0xFF;
    m.inode.dmSummary = 0xFF;
    m.inode.dirHashLevel = 0xE7;
    m.inode.objectVersion = 41;
    return m;
  }
  Errno prepare(FileMetadata& m, unsigned mode, int code = 5, const uint32_t* dev = nullptr) {
    return m.createFilePrepare(code, 1, 2, 1, 2, Created, 10, 20, 0, mode, dev, 7, 8);
  }
  int entries() const { return Inode::pointerEntries(InodeBytes, WIDEDASIZE); }
  DiskAddr96 pointer(const FileMetadata& m, int i) const {
    DiskAddrContainer c;
    c.init(m.pseudoIbdP->bufferP->getDataP() + IndirectBlockHeaderLen, WIDEDASIZE, entries());
    return c[i];
  }
  uint32_t pseudoGeneration(const FileMetadata& m) const {
    uint32_t g;
    memcpy(&g, &reinterpret_cast<const IndirectBlockRec*>(m.pseudoIbdP->bufferP->getDataP())->ibGeneration, 4);
    return getBE32(&g);
  }

  StripeGroup* sg = nullptr;
  OpenFile* f = nullptr;
  DirLayout shared{};
  FileAllocCalls savedAlloc{};
  FileCreateCalls savedCreate{};
};

TEST_F(FileCreate, PrepareLaysOutTheNewInodeByItsKind) {
  const uint32_t dev = 0x0305;  // major 3, minor 5
  const struct Row {
    const char* what;
    unsigned mode;
    int code;
    int level;
    int nlink;
    int64_t size, lastBlock;
    unsigned asMetadata;
    int layout;  // 0 none, 1 the shared one, 2 one of its own
  } rows[] = {
      {"a regular file", 0x81A4, 5, 1, 1, 0, -1, 0, 0},
      {"a symbolic link: metadata", 0xA1FF, 0, 1, 1, 0, -1, 1, 0},
      {"a directory of the standard block", 0x41ED, 3, 1, 2, 0, -1, 1, 1},
      {"a directory of another block", 0x41ED, 1, 1, 2, 0, -1, 1, 2},
      {"a character device", 0x2190, 0, 0, 1, 4, 0, 0, 0},
      {"a block device", 0x6190, 0, 0, 1, 4, 0, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    FileMetadata& m = deleted(0x00012345);
    ASSERT_EQ(prepare(m, r.mode, r.code, &dev), E_OK);
    const CachedInodeHeader& h = m.inode;
    EXPECT_EQ(h.status(), InodeDeleted);
    EXPECT_EQ(h.indirectionLevel(), r.level);
    EXPECT_EQ(h.blockCodeFlags, uint8_t(r.code << 5)) << "flags cleared, code set";
    EXPECT_EQ(m.assignedInodeFlags | m.committedInodeFlags, 0u);
    EXPECT_EQ(h.fileSize, r.size);
    EXPECT_EQ(m.synchedFileSize, r.size);
    EXPECT_EQ(m.lastDataBlock, r.lastBlock);
    EXPECT_EQ(h.nFullBlocks, 0);
    EXPECT_EQ(h.nlink, r.nlink);
    EXPECT_EQ(h.mode, r.mode);
    EXPECT_EQ(h.uid, 10u);
    EXPECT_EQ(h.gid, 20u);
    EXPECT_EQ(h.accessAcl, 7u);
    EXPECT_EQ(h.defaultAcl, 8u);
    EXPECT_EQ(h.dmBits, 0);
    EXPECT_EQ(h.dmSummary, 0x02) << "hasXAttr alone stays";
    EXPECT_EQ(h.mtime.seconds, Created.seconds);
    EXPECT_EQ(h.atime.nanoseconds, Created.nanoseconds);
    EXPECT_EQ(h.ctime.seconds, Created.seconds);
    EXPECT_EQ(h.fileModifiedSnapId, LatestSnap);
    EXPECT_EQ(h.dataCopiedSnapId, LatestSnap);
    EXPECT_EQ(m.inodeCopiedSnapId, LatestSnap);
    EXPECT_EQ(m.allocAsMetadata, r.asMetadata);
    EXPECT_EQ(m.subblocksPerFileBlock, 1 << r.code);
    EXPECT_EQ(m.dataBytesPerFileBlock, SubblockBytes << r.code);
    EXPECT_EQ(m.log2DataBytesPerFileBlock, 10 + r.code);
    // Two replicas of data and of metadata: half the slots each.
    EXPECT_EQ(m.dataPtrsPerInode, entries() / 2);
    EXPECT_EQ(m.indPtrsPerIndirectBlock, (4096 - IndirectBlockHeaderLen) / WIDEDASIZE / 2);
    EXPECT_EQ(m.inodeDirtyCount.load(), 0u) << "the times set without bookkeeping";
    // The old generation stays in the inode until the file is finished.
    EXPECT_EQ(GenNum{h.generation}.host(), 0x00012345u);
    if (r.level == 0) {
      EXPECT_EQ(m.pseudoIbdP, nullptr);
      uint32_t word;
      memcpy(&word, h.ptrs.slots[0], 4);
      EXPECT_EQ(word, 0x00030005u);
    } else {
      ASSERT_NE(m.pseudoIbdP, nullptr);
      EXPECT_EQ(pseudoGeneration(m), 0x00012346u);
      EXPECT_EQ(m.pseudoIbdP->lk.status, lkValid);
      EXPECT_EQ(m.pseudoIbdP->indLockMode, lmNL) << "its lock dropped";
      for (int i = 0; i < entries(); i++) ASSERT_TRUE(pointer(m, i).isNull()) << i;
    }
    if (r.layout == 0) {
      EXPECT_EQ(m.dirLayoutP, nullptr);
      EXPECT_EQ(h.dirHashLevel, 0xE0) << "the level cleared, the kept bits stay";
    } else {
      ASSERT_NE(m.dirLayoutP, nullptr);
      EXPECT_EQ(m.dirLayoutP == &shared, r.layout == 1);
      EXPECT_EQ(static_cast<DirLayout*>(m.dirLayoutP)->dirBlockSize, SubblockBytes << r.code);
      EXPECT_EQ(h.dirHashLevel, 0xE0 | (1 << r.code)) << "five bits of the hook's level";
      EXPECT_EQ(hashLevelBlocks, int64_t(m.indPtrsPerInode) * m.dataBlocksPerIndirectBlock);
    }
    TearDownFile();
  }
  EXPECT_EQ(hashLevelCalls, 2);
}

TEST_F(FileCreate, MetadataFilesAndBoundFilesAllocateAsMetadata) {
  const struct {
    uint32_t ino;
    int restricted;
    unsigned expected;
  } rows[] = {{INODENUM_ACLDATA_FILE, -1, 1}, {90, -1, 1}, {Ino, 2, 1}, {Ino, -1, 0}};
  for (const auto& r : rows) {
    FileMetadata& m = deleted(0, r.ino);
    m.restrictedAllocationDisk = r.restricted;
    ASSERT_EQ(prepare(m, 0x8180), E_OK);
    EXPECT_EQ(m.allocAsMetadata, r.expected) << r.ino << " " << r.restricted;
    TearDownFile();
  }
}

TEST_F(FileCreate, FinishMakesTheInodeLiveWithTheNextGeneration) {
  const struct {
    uint32_t old, next;
  } rows[] = {{0, 65536}, {0xFFFFFFFD, 0xFFFFFFFE}, {0xFFFFFFFE, 65536}, {70000, 70001}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.old);
    FileMetadata& m = deleted(r.old);
    ASSERT_EQ(prepare(m, 0x81A4), E_OK);
    EXPECT_EQ(pseudoGeneration(m), r.next);
    m.createFileFinish(0x8 | InodeUserFile);  // only the low three bits count
    EXPECT_EQ(m.inode.status(), InodeUserFile);
    EXPECT_EQ(GenNum{m.inode.generation}.host(), r.next);
    EXPECT_EQ(m.inode.objectVersion, 42u);
    EXPECT_EQ(m.inodeDirtyCount.load(), 1u);
    EXPECT_EQ(m.atimeDirty, 1u);
    EXPECT_EQ(m.mtimeDirty, 1u);
    EXPECT_NE(m.mtimeUpdate, 0u);
    // Nothing is logged or written: the inode is written back later.
    ASSERT_NE(m.inodeLoggerP, nullptr);
    EXPECT_FALSE(m.inodeLoggerP->listed());
    EXPECT_EQ(m.inodeLoggerP->lastUpdateLsn, 0);
    // What the inode write would store: a live empty file of level 1, the
    // new generation and every pointer NULL, which a read accepts.
    std::vector<char> image(InodeBytes);
    const InodeImageSource src{&m.inode, m.pseudoIbdP->bufferP->getDataP() + IndirectBlockHeaderLen,
                               m.lastDataBlock, InodeBytes, WIDEDASIZE, 0};
    ASSERT_EQ(marshallInodeImage(src, image.data(), InodeBytes), E_OK);
    const auto* s = reinterpret_cast<const InodeHeaderRec*>(image.data());
    EXPECT_EQ(s->status(), InodeUserFile);
    EXPECT_EQ(s->indirectionLevel(), InodeLevelDirect);
    EXPECT_EQ(s->generation.get(), r.next);
    EXPECT_EQ(s->nlink.get(), 1u);
    EXPECT_EQ(s->mode.get(), 0x81A4u);
    EXPECT_EQ(s->fileSize.geti(), 0);
    EXPECT_EQ(Inode::validateInode(s, InodeBytes), E_OK);
    DiskAddrContainer c;
    c.initInode(image.data(), InodeBytes, WIDEDASIZE);
    for (int i = 0; i < entries(); i++) ASSERT_TRUE(c[i].isNull()) << i;
    TearDownFile();
  }
}

TEST_F(FileCreate, ASnapshotFilesPointersAreDitto) {
  FileMetadata& m = deleted(0, Ino, 2);
  ASSERT_EQ(prepare(m, 0x81A4), E_OK);
  for (int i = 0; i < entries(); i++) ASSERT_TRUE(pointer(m, i).isDitto()) << i;
}

TEST_F(FileCreate, ARestoreTakesItsRecordsGenerationAndOwner) {
  FileMetadata& m = deleted(500);
  ASSERT_EQ(prepare(m, 0x81A4), E_OK);
  orvo_iattr attrs{};
  attrs.generation = 0x00BEEF01;
  attrs.uid = 33;
  attrs.gid = 44;
  attrs.nlink = 3;
  m.createInodeFinish(InodeUserFile, attrs);
  EXPECT_EQ(GenNum{m.inode.generation}.host(), 0x00BEEF01u);
  EXPECT_EQ(pseudoGeneration(m), 0x00BEEF01u);
  EXPECT_EQ(m.inode.uid, 33u);
  EXPECT_EQ(m.inode.gid, 44u);
  EXPECT_EQ(m.inode.nlink, 3);
  EXPECT_EQ(m.inode.status(), InodeUserFile);
  EXPECT_EQ(m.inodeDirtyCount.load(), 1u);
}

TEST_F(FileCreate, WithoutMemoryNothingChanges) {
  const struct {
    const char* what;
    unsigned mode;
    int code;
  } rows[] = {{"no pseudo-indirect block", 0x81A4, 5}, {"no pseudo-indirect block for a directory", 0x41ED, 1}};
  for (const auto& r : rows) {
    FileMetadata& m = deleted(9);
    // No buffer descriptor left for the pseudo-indirect block.
    StorageSubpool& pool = bufmgr::PagePoolP.load()->bufferSubpool;
    void* held = nullptr;  // a limit of 0 would be none
    ASSERT_EQ(pool.spAllocE(&held), E_OK);
    pool.spSetLimit(pool.inUse);
    const CachedInodeHeader before = m.inode;
    EXPECT_EQ(prepare(m, r.mode, r.code), E_NOMEM) << r.what;
    EXPECT_EQ(memcmp(&before, &m.inode, sizeof before), 0) << r.what;
    EXPECT_EQ(m.pseudoIbdP, nullptr) << r.what;
    EXPECT_EQ(m.dirLayoutP, nullptr) << r.what;
    EXPECT_EQ(m.indBlockList.nextIndBlockP, &m.indBlockList) << r.what << ": no descriptor stays";
    EXPECT_EQ(m.assignedInodeFlags, InodeMaskAll) << r.what;
    pool.spSetLimit(0);
    pool.spFree(held);
    TearDownFile();
  }
}

TEST_F(FileCreate, CancelGivesTheFirstBlockBack) {
  const struct {
    const char* what;
    unsigned mode;
    bool block;
    int lastSubblocks;
    int freedSubblocks;
  } rows[] = {
      {"a fragment", 0x81A4, true, 3, 3},
      {"a full block", 0x81A4, true, 0, 32},
      {"no block yet", 0x81A4, false, 0, 0},
      {"a device", 0x2190, false, 0, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    freed.clear();
    FileMetadata& m = deleted(65536);
    ASSERT_EQ(prepare(m, r.mode), E_OK);
    const DiskAddr96 a = DiskAddr96::make(1, 4000), b = DiskAddr96::make(2, 8000);
    if (r.block) {
      // The first block written as the allocation leaves it: both replicas
      // in the leaf, the leaf dirty, the sizes raised.
      DiskAddrContainer c;
      c.init(m.pseudoIbdP->bufferP->getDataP() + IndirectBlockHeaderLen, WIDEDASIZE, entries());
      c.setDA(0, a);
      c.setDA(1, b);
      m.pseudoIbdP->indDirty.fetch_or(1);
      m.dirtyIndBufs.fetch_add(1);
      m.lastDataBlock = 0;
      m.inode.lastBlockSubblocks = uint8_t(r.lastSubblocks);
      m.inode.fileSize = 100;
      m.inode.nFullBlocks = r.lastSubblocks == 0 ? 1 : 0;
    }
    m.createFileCancel();
    ASSERT_EQ(freed.size(), r.block ? 1u : 0u);
    if (r.block) {
      const Freed& x = freed[0];
      EXPECT_EQ(x.addr.nReplicas, 2);
      EXPECT_EQ(x.addr.addrs[0].getSector(), 4000u);
      EXPECT_EQ(x.addr.addrs[1].getDiskNum(), 2u);
      EXPECT_EQ(x.addr.nSubblocks, r.freedSubblocks);
      EXPECT_EQ(x.lsn, -1) << "behind the log's last record";
      EXPECT_EQ(x.flags, 0) << "quota credited";
    }
    if (m.pseudoIbdP != nullptr) {
      EXPECT_TRUE(pointer(m, 0).isNull());
      EXPECT_TRUE(pointer(m, 1).isNull());
      EXPECT_EQ(pseudoGeneration(m), 65536u) << "the old generation back";
      EXPECT_EQ(m.pseudoIbdP->indDirty.load() & 1, 0u);
    }
    EXPECT_EQ(m.dirtyIndBufs.load(), 0);
    EXPECT_EQ(m.inode.fileSize, 0);
    EXPECT_EQ(m.inode.nFullBlocks, 0);
    EXPECT_EQ(m.inode.lastBlockSubblocks, 0);
    EXPECT_EQ(m.inode.status(), InodeDeleted);
    TearDownFile();
  }
}

}  // namespace
