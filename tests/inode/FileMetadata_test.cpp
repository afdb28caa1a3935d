// A cached file's metadata: the setters' effects by flag (times, owner,
// size, dirty count, the modified-since snapshot id, data-management
// events), snapshot files read-only, the stored header into the cached one,
// the bytes of a block before the end of the file, init's kept header, and
// the clean-up of indirect updates. The global object's limits come from the
// configuration.

#include "inode/FileMetadata.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "classes/basic/ByteOrder.h"
#include "bufmgr/Buffer.h"
#include "fs/fsDiskAddr.h"
#include "inode/FileSystem.h"
#include "inode/IndBlockDesc.h"
#include "inode/LLOpenFile.h"
#include "openfile/OpenFile.h"
#include "openfile/handlers/OpenFilesInit.h"
#include "pagemgr/StoragePool.h"
#include "stripe/StripeGroup.h"
#include "tasking/config/ConfigKeys.h"
#include "tasking/linux/kxCalls.h"
#include "tasking/segment/SharedSegment.h"
#include "tests/tm/TmWorld.h"

#pragma GCC diagnostic ignored "-Winvalid-offsetof"

namespace {

// A segment header of the process's own, which anchors the tables a global
// object makes.
void anchorTables() {
  // The header is a function static, so it stays valid until the process ends, whichever test
  // first needs it. A base that is already set is left alone, because tables anchored to it
  // earlier must keep the same base.
  static Shared header{};
  if (SharedSegmentBase == nullptr) SharedSegmentBase = &header;
}

// Base fixture for the metadata tests: one stripe group and one open file per test. The tests work
// on the FileMetadata inside that OpenFile, which finds its stripe group through sgP and its
// snapshot id through the file's key.
class FileMetadataTest : public testing::Test {
 protected:
  void SetUp() override {
    tmtest::TmProcess::get();
    installMetadataFsCalls();
    // The counter outlives each test, and the derived fixtures use it too through this SetUp, so
    // each stripe group gets its own name and number: md100 with 100, then md101 with 101.
    static uint32_t next = 100;
    sg = tmtest::makeFS(("md" + std::to_string(next)).c_str(), next);
    next++;
    // The same id as the fileModifiedSnapId that file() sets. While the two agree, a setter has no
    // newer snapshot to note and the dirty counts hold the change alone.
    sg->sgDesc.maxSGSnapId = 3;
    f = new OpenFile;
    f->sgP = sg;
  }
  void TearDown() override { delete f; }

  // A live (snapshot 0) or snapshot file with times 100.5 and its inode's
  // modified-since id current.
  FileMetadata& file(uint32_t snap = 0) {
    // The snapshot id must be in the key before init runs, because init derives indBlockHashKey1
    // from it. Each call hands back the same object set up again, so a reference from an earlier
    // call sees the new state too.
    f->key.w[3] = snap;
    FileMetadata& m = f->metadata;
    m.init();
    m.inode.atime = m.inode.mtime = m.inode.ctime = HiResTime(100, 5);
    m.inode.fileModifiedSnapId = 3;
    m.inode.uid = 10;
    m.inode.gid = 20;
    m.dataBytesPerFileBlock = 4096;
    return m;
  }

  StripeGroup* sg = nullptr;
  OpenFile* f = nullptr;
};

bool same(const HiResTime& a, const HiResTime& b) {
  return a.seconds == b.seconds && a.nanoseconds == b.nanoseconds;
}

// Bits 1, 2 and 4 choose atime, mtime and ctime. Bit 8 takes only a time later than the present
// one, and an equal time does not count. Bit 16 changes the times but leaves inodeDirtyCount,
// atimeDirty and mtimeDirty at 0, while a ctime change still raises its event. An atime change
// alone marks atimeDirty without raising inodeDirtyCount. Flags 1|2|4 raise that count once for
// the whole call and leave atimeDirty at 0.
TEST_F(FileMetadataTest, SetTimesByFlag) {
  // The later time differs from the starting one by a single nanosecond, so a comparison of
  // seconds alone would fail the rows with bit 8. The earlier time has the larger nanoseconds, 999
  // against 5, which catches a comparison that looks at nanoseconds before seconds.
  const HiResTime equal(100, 5), later(100, 6), earlier(99, 999);
  struct Row {
    int flags;
    HiResTime t;
    bool a, m, c;  // which times change
    uint32_t dirty, atimeDirty, mtimeDirty, events;
  } rows[] = {
      {1, later, true, false, false, 0, 1, 0, 0},
      {2, later, false, true, false, 1, 0, 1, 0},
      {4, later, false, false, true, 1, 0, 0, 1},
      {1 | 2 | 4, later, true, true, true, 1, 0, 1, 1},
      {8 | 2, equal, false, false, false, 0, 0, 0, 0},
      {8 | 2, earlier, false, false, false, 0, 0, 0, 0},
      {8 | 2, later, false, true, false, 1, 0, 1, 0},
      {8 | 1 | 4, equal, false, false, false, 0, 0, 0, 0},
      {16 | 2, later, false, true, false, 0, 0, 0, 0},
      {16 | 4, later, false, false, true, 0, 0, 0, 1},
      {16 | 1, later, true, false, false, 0, 0, 0, 0},
  };
  sg->dmapiEnabled = 1;
  for (const Row& r : rows) {
    FileMetadata& m = file();
    // The event counter is global and runs on from row to row, so each row compares the difference
    // made by its own call.
    const uint32_t events = dmAttributeEvents.load();
    m.setTimes(r.flags, &r.t);
    const char* what = "flags";
    EXPECT_TRUE(same(m.inode.atime, r.a ? r.t : equal)) << what << ' ' << r.flags;
    EXPECT_TRUE(same(m.inode.mtime, r.m ? r.t : equal)) << what << ' ' << r.flags;
    EXPECT_TRUE(same(m.inode.ctime, r.c ? r.t : equal)) << what << ' ' << r.flags;
    EXPECT_EQ(m.inodeDirtyCount.load(), r.dirty) << what << ' ' << r.flags;
    EXPECT_EQ(m.atimeDirty, r.atimeDirty) << what << ' ' << r.flags;
    EXPECT_EQ(m.mtimeDirty, r.mtimeDirty) << what << ' ' << r.flags;
    EXPECT_EQ(m.mtimeUpdate != 0, r.mtimeDirty != 0) << what << ' ' << r.flags;
    EXPECT_EQ(dmAttributeEvents.load() - events, r.events) << what << ' ' << r.flags;
  }
  // Events off, or switched off by flag 2: none.
  for (int dm : {0, 3}) {
    // The value 3 has the enabling bit 1 as well as bit 2, which shows that bit 2 wins over bit 1.
    sg->dmapiEnabled = dm;
    FileMetadata& m = file();
    const uint32_t events = dmAttributeEvents.load();
    m.setTimes(4, nullptr);
    m.newCtime();
    EXPECT_EQ(dmAttributeEvents.load(), events) << dm;
  }
}

// The group's latest snapshot becomes 4 while the inode still says 3. The first setMtime therefore
// moves the id to 4, clears the LSN under which the old id was synched, and counts 2 changes. The
// second finds the id current and counts 1 more, giving 3.
TEST_F(FileMetadataTest, AChangeSinceTheLatestSnapshotIsNoted) {
  FileMetadata& m = file();
  sg->sgDesc.maxSGSnapId = 4;
  m.synchedFileModifiedSnapIdLsn = 77;
  m.setMtime(HiResTime(200, 0));
  EXPECT_EQ(m.inode.fileModifiedSnapId, 4);
  EXPECT_EQ(m.synchedFileModifiedSnapIdLsn, 0u);
  EXPECT_EQ(m.inodeDirtyCount.load(), 2u);  // the change, and the noted id
  m.setMtime(HiResTime(201, 0));
  EXPECT_EQ(m.inodeDirtyCount.load(), 3u);
}

TEST_F(FileMetadataTest, SnapshotFilesAreReadOnly) {
  const HiResTime t(300, 0);
  struct Row {
    const char* what;
    void (*op)(FileMetadata&, const HiResTime&);
  } rows[] = {
      {"setCtime", [](FileMetadata& m, const HiResTime& t) { m.setCtime(t); }},
      {"setAtime", [](FileMetadata& m, const HiResTime& t) { m.setAtime(t); }},
      {"setMtime", [](FileMetadata& m, const HiResTime& t) { m.setMtime(t); }},
      {"newCtime", [](FileMetadata& m, const HiResTime&) { m.newCtime(); }},
      {"setOwn", [](FileMetadata& m, const HiResTime&) { m.setOwn(0, 1, 2); }},
      {"setTimes", [](FileMetadata& m, const HiResTime& t) { m.setTimes(7, &t); }},
      {"set_mtimeUpdate", [](FileMetadata& m, const HiResTime&) { m.set_mtimeUpdate(); }},
  };
  // Every row starts from a newly set up snapshot file with id 2, so a change let through by one
  // setter cannot hide behind the next row.
  for (const Row& r : rows) {
    FileMetadata& m = file(2);
    r.op(m, t);
    EXPECT_TRUE(same(m.inode.atime, HiResTime(100, 5))) << r.what;
    EXPECT_TRUE(same(m.inode.mtime, HiResTime(100, 5))) << r.what;
    EXPECT_TRUE(same(m.inode.ctime, HiResTime(100, 5))) << r.what;
    EXPECT_EQ(m.inode.uid, 10u) << r.what;
    EXPECT_EQ(m.inodeDirtyCount.load(), 0u) << r.what;
    // The three marks are summed into one check. None of them is expected to be set, so a zero sum
    // covers them together.
    EXPECT_EQ(m.atimeDirty + m.mtimeDirty + m.mtimeUpdate, 0u) << r.what;
  }
  // The size is not a snapshot setter's: it still rises.
  FileMetadata& m = file(2);
  EXPECT_EQ(m.setFileSizeIfBigger(10, 0, 1), 1);
}

// A mask bit leaves its owner field as it was: 4 keeps the uid and 32 keeps the gid. With 36 both
// stay at 10 and 20, yet the call still renews ctime and counts one change.
TEST_F(FileMetadataTest, OwnerBySkipMask) {
  struct Row {
    int mask;
    uint32_t uid, gid;
  } rows[] = {{0, 1, 2}, {4, 10, 2}, {32, 1, 20}, {36, 10, 20}};
  for (const Row& r : rows) {
    FileMetadata& m = file();
    m.setOwn(r.mask, 1, 2);
    EXPECT_EQ(m.inode.uid, r.uid) << r.mask;
    EXPECT_EQ(m.inode.gid, r.gid) << r.mask;
    EXPECT_EQ(m.inodeDirtyCount.load(), 1u) << r.mask;  // the new ctime
    EXPECT_FALSE(same(m.inode.ctime, HiResTime(100, 5))) << r.mask;
  }
}

// A size that is smaller or equal returns 0 and leaves the last block alone, so the 7 passed with
// 9000 and 10000 must not appear in lastDataBlock. A larger size returns 1 and sets both. The
// third argument decides whether the rise counts as an inode change: 20000 with 0 leaves the count
// at 0, and 20001 with 1 makes it 1.
TEST_F(FileMetadataTest, SizeOnlyRises) {
  FileMetadata& m = file();
  m.inode.fileSize = 10000;
  m.lastDataBlock = 2;
  EXPECT_EQ(m.setFileSizeIfBigger(9000, 7, 1), 0);
  EXPECT_EQ(m.setFileSizeIfBigger(10000, 7, 1), 0);
  EXPECT_EQ(m.lastDataBlock, 2);
  EXPECT_EQ(m.inodeDirtyCount.load(), 0u);
  EXPECT_EQ(m.setFileSizeIfBigger(20000, 4, 0), 1);
  EXPECT_EQ(m.inode.fileSize, 20000);
  EXPECT_EQ(m.lastDataBlock, 4);
  EXPECT_EQ(m.inodeDirtyCount.load(), 0u);
  EXPECT_EQ(m.setFileSizeIfBigger(20001, 4, 1), 1);
  EXPECT_EQ(m.inodeDirtyCount.load(), 1u);
}

// With 4096-byte blocks, a size of 10000 ends in block 2, which holds 10000 - 2 * 4096 = 1808
// bytes; the blocks before it are full and block 3 has none. When useGiven is set, the size passed
// in replaces the file's own: 4097 leaves 1 byte in block 1, and 0 or a negative size leaves none
// anywhere.
TEST_F(FileMetadataTest, BytesBeforeTheEndOfTheFile) {
  FileMetadata& m = file();
  m.inode.fileSize = 10000;
  m.lastDataBlock = 2;
  struct Row {
    int64_t block;
    long long size;
    unsigned useGiven;
    int bytes;
  } rows[] = {
      {0, 0, 0, 4096}, {1, 0, 0, 4096}, {2, 0, 0, 1808}, {3, 0, 0, 0},
      {0, 0, 1, 0},    {2, 0, 1, 0},    {0, 4096, 1, 4096}, {1, 4096, 1, 0},
      {1, 4097, 1, 1}, {0, -5, 1, 0},
  };
  for (const Row& r : rows)
    EXPECT_EQ(m.calcEOFOffset(r.block, r.size, r.useGiven), r.bytes)
        << r.block << ' ' << r.size << ' ' << r.useGiven;
}

// A stored inode with every header byte set, and two pointer entries.
std::vector<uint8_t> storedInode(int width, uint32_t mode) {
  std::vector<uint8_t> v(512, 0);
  // Each byte differs from its neighbours, so a field read from the wrong offset or in the wrong
  // byte order gives a wrong value. The fill runs first because mode, levelStatus and the pointer
  // entries are written over it, and for the narrow width those entries begin inside the filled
  // range if its header is the shorter one.
  for (int i = 0; i < InodeWideHeaderLen; i++) v[size_t(i)] = uint8_t(0x30 + i);
  auto* h = reinterpret_cast<InodeHeaderRec*>(v.data());
  h->mode.set(mode);
  h->levelStatus = InodeLevelDirect << InodeHeaderRec::InodeLevelShift | InodeUserFile;
  uint8_t* var = v.data() + inodeHeaderLen(width);
  DiskAddrContainer c;
  c.init(var, width, 2);
  c.setDA(0, DiskAddr96::make(3, 0x1234));
  c.setDA(1, realInvDiskAddr96);
  // A device keeps a big-endian word and eight further bytes where other inodes keep disk
  // addresses, so these 12 bytes overwrite the entries just set.
  if ((mode & InodeModeTypeMask) == InodeModeCharDev) {
    putBE32(var, 0x00050007);
    memcpy(var + 4, "ABCDEFGH", 8);
  }
  return v;
}

TEST_F(FileMetadataTest, StoredHeaderIntoTheCachedOne) {
  for (int width : {NARROWDASIZE, WIDEDASIZE}) {
    const std::vector<uint8_t> v = storedInode(width, 0x81A4);
    FileMetadata& m = file();
    // A nonzero pattern beforehand proves that the narrow import writes zeros to these words.
    // Without it, zeros left from an earlier state would pass unnoticed.
    memset(&m.inode.reserved104, 0x77, sizeof m.inode.reserved104);
    m.inode.importFromInode(v.data(), width);
    const CachedInodeHeader& c = m.inode;
    // The wide record is laid over the stored bytes for both widths. The common header h is read
    // either way, but reserved104 is compared with the stored words only for the wide inode, as
    // the narrow case expects zeros.
    const auto* h = reinterpret_cast<const InodeWideHeaderRec*>(v.data());
    EXPECT_EQ(c.objectVersion, h->h.objectVersion.get());
    EXPECT_EQ(c.fileSize, h->h.fileSize.geti());
    EXPECT_EQ(c.dirHashLevel, v[9]);  // reserved bits 7-5 kept
    EXPECT_EQ(c.dmBits, v[32]);
    EXPECT_EQ(c.reserved36, v[36]);
    EXPECT_EQ(c.reserved38, v[38]);
    EXPECT_EQ(c.reserved86, h->h.reserved86.get());
    EXPECT_EQ(c.atime.seconds, h->h.atime.sec.get());
    EXPECT_EQ(c.ctime.nanoseconds, h->h.ctime.nsec.get());
    EXPECT_EQ(memcmp(&c.generation, v.data() + 64, 4), 0);  // the stored form
    EXPECT_EQ(c.nlink, h->h.nlink.get());
    EXPECT_EQ(c.defaultAcl, h->h.defaultAcl.get());
    for (int i = 0; i < 6; i++)
      EXPECT_EQ(c.reserved104[i], width == WIDEDASIZE ? h->reserved104[i].get() : 0u) << width;
    // Entries 0 and 1 widened.
    EXPECT_EQ(memcmp(c.ptrs.slots[0], DiskAddr96::make(3, 0x1234).b, WIDEDASIZE), 0) << width;
    // The invalid address was stored in the inode's own width, so for narrow inodes this checks
    // that it widens to the full 12-byte invalid address and not merely to its narrow bytes padded
    // out.
    EXPECT_EQ(memcmp(c.ptrs.slots[1], realInvDiskAddr96.b, WIDEDASIZE), 0) << width;
  }
  // A device: its word converted, the two after it as they are.
  const std::vector<uint8_t> d = storedInode(NARROWDASIZE, 0x2000 | 0644);
  FileMetadata& m = file();
  m.inode.copyToInodeHeader(d.data(), NARROWDASIZE);
  // The word is copied out with memcpy, as the slot is a byte array. Compared as a plain integer,
  // it must already be in the host's byte order, unlike the eight bytes after it.
  uint32_t dev;
  memcpy(&dev, m.inode.ptrs.slots[0], 4);
  EXPECT_EQ(dev, 0x00050007u);
  EXPECT_EQ(memcmp(m.inode.ptrs.slots[0] + 4, "ABCDEFGH", 8), 0);
}

TEST_F(FileMetadataTest, InitKeepsAValidHeaderTheFileMarksKept) {
  FileMetadata& m = file();
  // The state of a header that init started afresh: status 7, size -1 and a generation of all
  // ones. file() sets only times, ids and owners on top of it, so these values come from init.
  EXPECT_EQ(m.inode.hdrComplete, civInvalid);
  EXPECT_EQ(m.inode.status(), 7);
  EXPECT_EQ(m.inode.fileSize, -1);
  EXPECT_EQ(m.inode.generation, 0xFFFFFFFFu);
  // Complemented: apart from the system files' own descriptors.
  EXPECT_EQ(m.indBlockHashKey1, ~uint32_t(sg->localId & 0xFFFF));
  m.inode.fileSize = 5;
  // Two conditions together make init keep the header: a hdrComplete other than civInvalid, and
  // the CO_COMPACTABLE flag on the file. The dirty count of 4 is not part of what is kept and goes
  // back to 0.
  m.inode.hdrComplete = civNoPtrs;
  m.inodeDirtyCount.store(4);
  f->setFlags(CO_COMPACTABLE);
  m.init();
  EXPECT_EQ(m.inode.fileSize, 5);
  EXPECT_EQ(m.inode.hdrComplete, civNoPtrs);
  EXPECT_EQ(m.inodeDirtyCount.load(), 0u);
  m.invalidateInodeHeader();
  EXPECT_EQ(m.inode.status(), 7);
  EXPECT_EQ(m.inode.hdrComplete, civInvalid);
  // Marked for the stat cache but without its header: it starts afresh.
  m.inode.fileSize = 5;
  m.init();
  EXPECT_EQ(m.inode.fileSize, -1);
  EXPECT_EQ(m.inode.hdrComplete, civInvalid);
  // The flag is taken off again before the snapshot case, which needs no kept header.
  f->clearFlags(CO_COMPACTABLE);
  // A snapshot file's descriptors hash by its id's low half.
  f->key.w[3] = 0x10005;
  m.init();
  // The complement is undone before the shift, since ~ binds tighter than >>. The id 0x10005 has
  // the low half 5, which sits in the key's upper 16 bits, and its high half 1 is dropped.
  EXPECT_EQ(~m.indBlockHashKey1 >> 16, 5u);
}

// Builds an unlinked batch from pairs of state and version. It comes from sharedAlloc because
// cleanIndirectUpdates frees the batches it drops. The link and the count are set by hand, as no
// constructor runs on the allocated memory. The caller joins the batches and sets the head and
// tail pointers.
IndirectUpdateBatch* batch(std::initializer_list<std::pair<uint8_t, uint64_t>> entries) {
  auto* b = static_cast<IndirectUpdateBatch*>(sharedAlloc(sizeof(IndirectUpdateBatch), mdShort,
                                                           muFsIndBlockDesc));
  b->next = nullptr;
  b->nEntries = 0;
  for (auto [state, version] : entries) b->entries[b->nEntries++] = {state, version};
  return b;
}

// A batch goes once each of its entries is finished. State 2 is finished whatever its version,
// state 1 only when its version is below flushVersion, and state 0 not at all. With flushVersion
// 5, the batch with {1, 4} goes and the one with {1, 5} stays. The four batches make the clean-up
// unlink one from the middle and one from the end.
TEST_F(FileMetadataTest, FinishedIndirectUpdatesGo) {
  FileMetadata& m = file();
  m.flushVersion = 5;
  // Pending; applied below the flushed version; applied at it; done.
  IndirectUpdateBatch* pending = batch({{0, 9}, {2, 1}});
  IndirectUpdateBatch* flushed = batch({{1, 4}, {2, 1}});
  IndirectUpdateBatch* applied = batch({{1, 5}});
  IndirectUpdateBatch* done = batch({{2, 1}, {2, 9}});
  pending->next = flushed;
  flushed->next = applied;
  applied->next = done;
  m.indirectUpdateChainP = pending;
  m.indirectUpdateChainTailP = done;
  m.dirtyIndirectUpdates = 3;
  {
    // The chain's mutex is held around the clean-up by the caller, and the inner scope releases it
    // before the checks.
    ThMutexHolder h(&m.indirectUpdateChainMutex);
    m.cleanIndirectUpdates();
  }
  ASSERT_EQ(m.indirectUpdateChainP, pending);
  EXPECT_EQ(pending->next, applied);
  EXPECT_EQ(applied->next, nullptr);
  // The dropped batch was the tail, so the tail pointer must move back to the last one kept. Left
  // as it was, it would point to freed memory and a later append would write there.
  EXPECT_EQ(m.indirectUpdateChainTailP, applied);
  EXPECT_EQ(m.dirtyIndirectUpdates, 3);
  // A panicked file system frees every batch.
  Errno first = E_OK;
  sg->markPanicked(E_NOMEM, &first);
  // Given a nonzero value so that the zero expected afterwards shows a reset. After the panic even
  // the pending batch goes, and both counters end at 0.
  m.nDirtyIndirectUpdates = 2;
  {
    ThMutexHolder h(&m.indirectUpdateChainMutex);
    m.cleanIndirectUpdates();
  }
  EXPECT_EQ(m.indirectUpdateChainP, nullptr);
  EXPECT_EQ(m.indirectUpdateChainTailP, nullptr);
  EXPECT_EQ(m.dirtyIndirectUpdates, 0);
  EXPECT_EQ(m.nDirtyIndirectUpdates, 0);
}

// A pseudo-indirect block of a 1024-byte inode of 6-byte addresses (153
// entries) whose entries below last are set, on a file this node is the
// metanode of (tokens do not pass between nodes here), with an inode
// record of two replicas.
class SavedPointers : public FileMetadataTest {
 protected:
  // The order matters. The base fixture makes the stripe group and file first, and the tables must
  // be anchored before the GlobalFS constructor makes its own. The previous global object is saved
  // so that TearDown can put it back.
  void SetUp() override {
    FileMetadataTest::SetUp();
    saved = globalFS;
    anchorTables();
    globalFS = new GlobalFS;
    // The metanode token finds its file through its registered place.
    registerObjType(ocFile, otMnode, offsetof(OpenFile, mnodeLk), 0);
    sg->sgDesc.diskAddrSize = NARROWDASIZE;
    sg->sgDesc.inodeSize = 1024;
    data.assign(size_t(pseudoIndirectBlockSize(NARROWDASIZE, 153)), 0);
    // The buffer is zeroed raw memory with no constructor run, and only its data address is filled
    // in. That is why TearDown uses free for it and delete for the descriptor.
    buf = static_cast<bufmgr::Buffer*>(calloc(1, sizeof(bufmgr::Buffer)));
    buf->ioBuf.addr = reinterpret_cast<char*>(data.data());
    pseudo = new indBlockDesc;
    pseudo->bufferP = buf;
    rec.recDA.append(DiskAddr96::make(1, 100));
    rec.recDA.append(DiskAddr96::make(2, 200));
  }
  // Takes things apart from the inside out. The chunks go back while the global object that owns
  // their pool still exists. The metadata then lets go of the descriptor, and the descriptor of
  // the buffer, before either is released, so no destructor follows a pointer to memory owned
  // here. The base fixture deletes the file last.
  void TearDown() override {
    f->metadata.invalidateInodePtrs();
    f->metadata.pseudoIbdP = nullptr;
    pseudo->bufferP = nullptr;
    delete pseudo;
    free(buf);
    delete globalFS;
    globalFS = saved;
    FileMetadataTest::TearDown();
  }
  FileMetadata& prepare(int level, int64_t lastBlock, int last) {
    // The descriptor from the row before is taken off before file() runs init, and set again once
    // the block has been formatted and filled.
    f->metadata.pseudoIbdP = nullptr;
    FileMetadata& m = file();
    m.inode.levelStatus = uint8_t(level << InodeHeaderRec::InodeLevelShift | InodeUserFile);
    m.inode.maxDataReplicas = 2;
    m.inode.mode = 0x81A4;
    m.lastDataBlock = lastBlock;
    formatIndirectBlock(data.data(), int(data.size()), NARROWDASIZE, 0, 0, 7, level, 0);
    DiskAddrContainer c;
    c.init(data.data() + IndirectBlockHeaderLen, NARROWDASIZE, 153);
    // Entry i gets sector 1000 + i on disk 3, so an address found in a slot tells which entry it
    // came from.
    for (int i = 0; i <= last; i++) c.setDA(i, DiskAddr96::make(3, uint64_t(1000 + i)));
    m.pseudoIbdP = pseudo;
    m.inodeDAm = &rec;
    metanode(ACTIVE_MN);
    return m;
  }
  // This node the file's metanode (ACTIVE_MN), becoming it, or not it.
  void metanode(int status) {
    // The lock mode and the token's status together give the three cases: lmWW and valid for the
    // active metanode, lmWW but invalid while becoming it, and lmNL for a node that is not it.
    f->mnodeLk.effToken = status == NOT_MN ? lmNL : lmWW;
    f->mnodeLk.status = status == BECOMING_MN ? lkInvalid : lkValid;
    f->mnodeLk.mnodeAddr = sg->myAddr;
  }
  static bool slotIs(const uint8_t* slot, const DiskAddr96& da) { return memcmp(slot, da.b, 12) == 0; }

  GlobalFS* saved = nullptr;
  std::vector<uint8_t> data;
  bufmgr::Buffer* buf = nullptr;
  indBlockDesc* pseudo = nullptr;
  LLCachedRecAddr rec;
};

// Two layouts keep the pointers. A direct file of one block fits in the slots: its two replicas in
// 0 and 1, the inode's own address in 2 and 3. A larger file uses chunks of 12 addresses, with the
// inode's two addresses first. Entries 0 to 69 then need 2 + 70 = 72 places, exactly six chunks.
// Entry 70 would need a seventh, so only the header and the inode's address are kept, as also
// happens when this node is not the active metanode.
TEST_F(SavedPointers, ByWhatTheInodeHolds) {
  struct Row {
    const char* what;
    int level;
    int64_t lastBlock;
    int last;  // last entry set
    int mnode;
    uint32_t state;
  } rows[] = {
      {"one block of two replicas", INDIRECTION_DIRECT, 0, 1, ACTIVE_MN, civComplete},
      {"entries to 69: six chunks", INDIRECTION_INDIRECT, 40, 69, ACTIVE_MN, civCompleteX},
      {"an entry at 70: seven chunks", INDIRECTION_INDIRECT, 40, 70, ACTIVE_MN, civNoPtrs},
      {"becoming metanode", INDIRECTION_DIRECT, 0, 1, BECOMING_MN, civNoPtrs},
      {"not metanode", INDIRECTION_DIRECT, 0, 1, NOT_MN, civNoPtrs},
  };
  for (const Row& r : rows) {
    FileMetadata& m = prepare(r.level, r.lastBlock, r.last);
    metanode(r.mnode);
    m.saveInodePtrs();
    EXPECT_EQ(m.inode.hdrComplete, r.state) << r.what;
    if (r.state == civCompleteX) {
      // Chunk k slot j: entry 12k + j - 2; the inode's address first.
      ASSERT_NE(m.inode.ptrs.chunks[5], nullptr);
      EXPECT_TRUE(slotIs(m.inode.ptrs.chunks[0], DiskAddr96::make(1, 100)));
      EXPECT_TRUE(slotIs(m.inode.ptrs.chunks[0] + 12, DiskAddr96::make(2, 200)));
      EXPECT_TRUE(slotIs(m.inode.ptrs.chunks[0] + 24, DiskAddr96::make(3, 1000)));
      // Chunk 5 slot 11 holds entry 12 * 5 + 11 - 2 = 69, whose sector is 1069. It is the last
      // place of the last chunk, so an error of one in the layout shows here.
      EXPECT_TRUE(slotIs(m.inode.ptrs.chunks[5] + 11 * 12, DiskAddr96::make(3, 1069)));
      EXPECT_TRUE(slotIs(m.inode.ptrs.chunks[5] + 10 * 12, DiskAddr96::make(3, 1068)));
      EXPECT_EQ(globalFS->diskAddrBuffSubpool.inUse, 6);
    } else {
      EXPECT_TRUE(slotIs(m.inode.ptrs.slots[2], DiskAddr96::make(1, 100))) << r.what;
      EXPECT_TRUE(slotIs(m.inode.ptrs.slots[3], DiskAddr96::make(2, 200))) << r.what;
    }
    if (r.state == civComplete) {
      EXPECT_TRUE(slotIs(m.inode.ptrs.slots[0], DiskAddr96::make(3, 1000)));
      EXPECT_TRUE(slotIs(m.inode.ptrs.slots[1], DiskAddr96::make(3, 1001)));
    }
    m.invalidateInodePtrs();
    // Invalidating must give back whatever chunks the row took. A leftover would also upset the
    // next row's count.
    EXPECT_EQ(globalFS->diskAddrBuffSubpool.inUse, 0) << r.what;
  }
  // The global object is new for this test, so the counters hold just the five saves above: one
  // complete, one in chunks and three with the header only.
  EXPECT_EQ(globalFS->dabCompact[civComplete].load(), 1);
  EXPECT_EQ(globalFS->dabCompact[civCompleteX].load(), 1);
  EXPECT_EQ(globalFS->dabCompact[civNoPtrs].load(), 3);
}

// The kept header carries the cookie of the inode's record address, which
// setCachedRecAddr takes back when the header is used again: an entry of no
// file gives 0, an out-of-band update since the entry was filled a cookie
// below that update, and a move of block addresses the tick before the
// move while it lingers, the move's tick after.
TEST_F(SavedPointers, TheKeptHeaderCarriesTheRecordAddressCookie) {
  Errno err = E_OK;
  LLOpenFile* llf = new LLOpenFile(sg, nullptr, &err);
  ASSERT_EQ(err, E_OK);
  llf->recordsPerBlock = 4;
  const struct {
    const char* what;
    bool attached;
    int outOfBand;
    uint32_t async, migrate, oob;
    int lingerSeconds;  // from now
    uint32_t cookie;
  } rows[] = {
      {"an entry of no file", false, 0, 7, 7, 0, 3600, 0},
      {"no move since", true, 0, 7, 7, 0, 3600, 7},
      {"an out-of-band update after the entry", true, 1, 7, 7, 9, 3600, 8},
      {"a move of block addresses lingering", true, 0, 7, 8, 0, 3600, 7},
      {"a move of block addresses past its linger", true, 0, 7, 8, 0, -3600, 8},
  };
  // The entry of no file comes first, before rec has been attached at all. In the third row the
  // update tick 9 gives cookie 8, one below it. In the fourth the move at tick 8 still lingers and
  // gives 7; in the last it no longer does and gives 8.
  for (const auto& r : rows) {
    FileMetadata& m = prepare(INDIRECTION_DIRECT, 0, 1);
    llf->asyncUpdateTick = r.async;
    llf->lastMigrateUpdateTick = r.migrate;
    llf->lastOutOfBandUpdateTick = r.oob;
    HiResTime now;
    kxGetTimeOfDay(&now);
    // An hour to either side of the present, so the time the test itself takes cannot carry a row
    // across the limit.
    llf->migrateUpdateLingerTime = HiResTime(now.seconds + r.lingerSeconds, 0);
    if (r.attached) rec.attach(llf);
    rec.outOfBandUpdate = r.outOfBand;
    // A value that no row expects, so that the 0 of the first row must have been written by the
    // save.
    m.inode.inodeRecHint = 12345;
    m.saveInodePtrs();
    EXPECT_EQ(m.inode.inodeRecHint, r.cookie) << r.what;
    // The record is detached after each row so that the next can attach it again, and so that it
    // no longer refers to llf when that is deleted below.
    rec.detach();
    m.invalidateInodePtrs();
  }
  delete llf;
}

TEST_F(SavedPointers, AFailedChunkAllocationKeepsTheHeaderOnly) {
  // Entries 0 to 20 and the inode's two addresses need 23 places, hence two chunks. With a limit
  // of one, the second allocation fails after the first has succeeded. The first must be given
  // back, and the save falls back to the header with the inode's address in slots 2 and 3.
  globalFS->diskAddrBuffSubpool.spSetLimit(1);
  FileMetadata& m = prepare(INDIRECTION_INDIRECT, 40, 20);  // two chunks
  m.saveInodePtrs();
  EXPECT_EQ(m.inode.hdrComplete, civNoPtrs);
  EXPECT_EQ(globalFS->diskAddrBuffSubpool.inUse, 0);
  EXPECT_TRUE(slotIs(m.inode.ptrs.slots[3], DiskAddr96::make(2, 200)));
}

// The file system's side of block allocation as the test answers it: a
// pool handing out allocator handles that nothing here looks into, an
// allocation answering each call from a script (placed, code 0, when it
// runs out), and the file's metanode, another node, answering the flags'
// force.
struct FakeAllocation {
  // The code and the placement are separate because an allocation can report a shortage and still
  // have placed the block. The rows below depend on that difference.
  struct Answer {
    Errno rc;
    bool placed;
  };
  std::mutex m;
  int dataGets = 0, dataFrees = 0, metaGets = 0, metaFrees = 0;
  // Data allocator gets that meet before any of them returns.
  int meet = 0;
  std::atomic<int> arrived{0};
  std::deque<Answer> answers;
  std::vector<int> stricts;
  std::vector<FileAllocator*> used;
  std::vector<fsDiskAddr> freed;
  Errno forceAnswer = E_OK;

  // Handles are only addresses to compare. Data gets use slots from 0 upwards and metadata gets
  // use slot 7, so the two kinds stay apart for the first seven data gets. The storage is static,
  // so a handle remains a valid address when the fake object is replaced.
  static FileAllocator* handle(int i) {
    alignas(8) static char slots[8][8];
    return reinterpret_cast<FileAllocator*>(slots[i & 7]);
  }
};
FakeAllocation* fake = nullptr;

// The mutex covers only the counting and is released before the wait. Were it held there, the
// second thread would block on it, arrived would stay at 1 and the first would spin for ever. With
// meet at 0, the wait ends at once.
FileAllocator* fakeGetData(StripeGroup*, unsigned, Errno* err) {
  int n;
  {
    std::lock_guard<std::mutex> g(fake->m);
    n = fake->dataGets++;
  }
  fake->arrived++;
  while (fake->arrived.load() < fake->meet) std::this_thread::yield();
  *err = E_OK;
  return FakeAllocation::handle(n);
}
FileAllocator* fakeGetMeta(StripeGroup*, unsigned, Errno* err) {
  std::lock_guard<std::mutex> g(fake->m);
  fake->metaGets++;
  *err = E_OK;
  return FakeAllocation::handle(7);
}
void fakeFreeData(StripeGroup*, FileAllocator*) {
  std::lock_guard<std::mutex> g(fake->m);
  fake->dataFrees++;
}
void fakeFreeMeta(StripeGroup*, FileAllocator*) {
  std::lock_guard<std::mutex> g(fake->m);
  fake->metaFrees++;
}
// Notes the strictness and allocator of each call, then takes the next scripted answer. The output
// is cleared and given its subblock count in either case, but gets an address, sector 800 on disk
// 1, only when the answer says placed.
Errno fakeAllocBlock(OpenFile*, FileAllocator* a, int strict, fsDiskAddr* out, int nSubblocks) {
  std::lock_guard<std::mutex> g(fake->m);
  fake->stricts.push_back(strict);
  fake->used.push_back(a);
  FakeAllocation::Answer ans{E_OK, true};
  if (!fake->answers.empty()) {
    ans = fake->answers.front();
    fake->answers.pop_front();
  }
  *out = fsDiskAddr{};
  out->nSubblocks = uint8_t(nSubblocks);
  if (ans.placed) out->append(DiskAddr96::make(1, 800));
  return ans.rc;
}
Errno fakeDeallocBlock(const fsDiskAddr& addr, OpenFile*, long long, int) {
  std::lock_guard<std::mutex> g(fake->m);
  // The address is copied into the list, so the test can still see what was freed after the caller
  // has cleared its own.
  fake->freed.push_back(addr);
  return E_OK;
}
Errno fakeForce(OpenFile*, NodeAddr, uint32_t, unsigned) { return fake->forceAnswer; }

class BlockAllocation : public FileMetadataTest {
 protected:
  // The call tables are saved before they are changed, and the fake object exists before the calls
  // that use it are installed. The file system object is needed for its allocatorRaces counter,
  // which the two-thread test reads.
  void SetUp() override {
    FileMetadataTest::SetUp();
    savedAlloc = fileAllocCalls;
    savedMnode = metanodeCalls;
    fake = new FakeAllocation;
    fileAllocCalls = {fakeGetData, fakeGetMeta, fakeFreeData, fakeFreeMeta, fakeAllocBlock, fakeDeallocBlock, nullptr, nullptr};
    metanodeCalls.forceInodeFlags = fakeForce;
    sg->fsP = FileSystem::newFileSystem(sg);
    ASSERT_NE(sg->fsP, nullptr);
  }
  void TearDown() override {
    // The file's allocator is given back first, while the fake calls, the fake object and the file
    // system are all still there. The free goes through fakeFreeData, which locks a mutex inside
    // the fake object.
    f->metadata.clearFileAllocators();
    fileAllocCalls = savedAlloc;
    metanodeCalls = savedMnode;
    delete sg->fsP;
    sg->fsP = nullptr;
    delete fake;
    fake = nullptr;
    FileMetadataTest::TearDown();
  }
  static void renew() {
    delete fake;
    fake = new FakeAllocation;
  }
  // A fresh file without flags, node 2 its metanode.
  FileMetadata& fresh() {
    // Giving back the allocator left by the row before makes the next data allocation get a new
    // one, which is why each data row expects one get.
    f->metadata.clearFileAllocators();
    FileMetadata& m = file();
    f->setInodeValid(true);
    f->mnodeLk.effToken = lmNL;
    f->mnodeLk.status = lkValid;
    // With lmNL held here and another node as metanode, setting the inode flags has to go through
    // forceInodeFlags, whose answer the row chooses.
    f->mnodeLk.mnodeAddr = NodeAddr(2u);
    f->mnodeLk.mnodeFailPanicCount = 0;
    return m;
  }

  FileAllocCalls savedAlloc{};
  MetanodeCalls savedMnode{};
};

// The first try has strictness 2. A failed first copy or no readable copy leads to a second try at
// 1, and a shortage while every user file is exposed leads to one at 0. A block that was placed is
// a success even when the code reports a shortage, but the file then carries flags for it. If
// those flags cannot be forced, the block is freed and the force's error is returned, with the
// flag still in assignedInodeFlags.
TEST_F(BlockAllocation, RetriesAndFlagsByTheAllocationsOutcome) {
  using A = FakeAllocation::Answer;
  const uint32_t shortFlags = InodeMaskExposed | InodeMaskIllReplicated | InodeMaskUnbalanced;
  struct Row {
    const char* what;
    bool asMetadata;
    bool everyUserFileExposed;
    std::vector<A> answers;
    std::vector<int> stricts;
    Errno result;
    uint32_t flags;  // assigned afterwards
    bool placed;
    Errno force;
  } rows[] = {
      {"placed", false, false, {{E_OK, true}}, {2}, E_OK, 0, true, E_OK},
      {"first copy failed, then placed less strictly", false, false,
       {{E_ALLOC_FIRST_FAILED, false}, {E_OK, true}}, {2, 1}, E_OK, 0, true, E_OK},
      {"no readable copy at either strictness", false, false,
       {{E_REPL_UNAVAIL, false}, {E_REPL_UNAVAIL, false}}, {2, 1}, E_REPL_UNAVAIL, 0, false, E_OK},
      {"short while every user file is exposed: kept", false, true,
       {{E_REPL_FG_LIMIT, false}, {E_REPL_FG_LIMIT, true}}, {2, 0}, E_OK, shortFlags, true, E_OK},
      {"short otherwise: refused", false, false, {{E_REPL_NO_SPACE, false}}, {2}, E_REPL_NO_SPACE, 0, false,
       E_OK},
      {"short metadata: the user files' state does not count", true, true,
       {{E_REPL_FG_LIMIT, false}}, {2}, E_REPL_FG_LIMIT, 0, false, E_OK},
      {"no space", false, false, {{E_NOSPC, false}}, {2}, E_NOSPC, 0, false, E_OK},
      {"placed short", false, false, {{E_REPL_NO_SPACE, true}}, {2}, E_OK, shortFlags, true, E_OK},
      {"placed unbalanced", false, false, {{E_ALLOC_FIRST_FAILED, true}}, {2}, E_OK, InodeMaskUnbalanced, true,
       E_OK},
      {"placed unbalanced, the flag not forced: freed", false, false,
       {{E_ALLOC_FIRST_FAILED, true}}, {2}, E_IO, InodeMaskUnbalanced, false, E_IO},
  };
  for (const Row& r : rows) {
    FileMetadata& m = fresh();
    m.allocAsMetadata = r.asMetadata ? 1 : 0;
    sg->sgDesc.fileStateFlags[UserFilesExposed] = r.everyUserFileExposed ? 2 : 0;
    // Renewed after fresh(), so that the free of the previous row's allocator is counted in the
    // old object and this row's counters start from zero.
    renew();
    fake->answers.assign(r.answers.begin(), r.answers.end());
    fake->forceAnswer = r.force;
    fsDiskAddr out;
    EXPECT_EQ(m.allocDataBlock(8, &out), r.result) << r.what;
    EXPECT_EQ(fake->stricts, r.stricts) << r.what;
    EXPECT_EQ(m.assignedInodeFlags, r.flags) << r.what;
    EXPECT_EQ(out.isALLOC(), r.placed) << r.what;
    const bool freed = r.force != E_OK;
    ASSERT_EQ(fake->freed.size(), freed ? 1u : 0u) << r.what;
    if (freed) {
      EXPECT_EQ(fake->freed[0].addrs[0].getSector(), 800u);
      // A caller must not be left holding the address of a block that has been freed, so the
      // output is null and its subblock count 0.
      EXPECT_TRUE(out.isNULL());
      EXPECT_EQ(out.nSubblocks, 0);
    }
    // A metadata allocator serves the one call; a data allocator stays.
    EXPECT_EQ(fake->metaGets, r.asMetadata ? 1 : 0) << r.what;
    EXPECT_EQ(fake->metaFrees, fake->metaGets) << r.what;
    EXPECT_EQ(fake->dataGets, r.asMetadata ? 0 : 1) << r.what;
    EXPECT_EQ(m.getDataAllocP() != nullptr, !r.asMetadata) << r.what;
  }
  sg->sgDesc.fileStateFlags[UserFilesExposed] = 0;
}

// Both threads find no allocator and each gets one, since neither get returns until both have
// arrived. One is installed; the other is freed and counted as a race. Both allocations must then
// use the installed one, not the one their own thread got.
TEST_F(BlockAllocation, TheFirstBlocksOfTwoThreadsInstallOneAllocator) {
  FileMetadata& m = fresh();
  fake->meet = 2;
  fsDiskAddr a, b;
  std::thread t([&] { EXPECT_EQ(m.allocDataBlock(8, &a), E_OK); });
  EXPECT_EQ(m.allocDataBlock(8, &b), E_OK);
  // The join comes before the checks, which read the fake object's counters without its mutex.
  t.join();
  EXPECT_EQ(fake->dataGets, 2);
  EXPECT_EQ(fake->dataFrees, 1);
  EXPECT_EQ(sg->fsP->allocatorRaces.load(), 1);
  ASSERT_EQ(fake->used.size(), 2u);
  EXPECT_EQ(fake->used[0], m.getDataAllocP());
  EXPECT_EQ(fake->used[1], m.getDataAllocP());
  // Given back once, with the restriction of the file's allocation.
  m.setRestrictedAllocationDisk(3);
  // One free came from the lost race and this adds the second. The clear also takes off the
  // restriction, putting the disk back to -1. A further clear finds nothing to give back, so the
  // count stays at 2.
  m.clearFileAllocators();
  EXPECT_EQ(m.getDataAllocP(), nullptr);
  EXPECT_EQ(fake->dataFrees, 2);
  EXPECT_EQ(m.restrictedAllocationDisk, -1);
  m.clearFileAllocators();
  EXPECT_EQ(fake->dataFrees, 2);
}

// The descriptor limit follows the number of cached files but does not fall below 512: 100 files
// give 512 and 1000 give 1000. It is worked out in the constructor, so each row sets the
// configuration first and makes a new object.
TEST(GlobalFSLimits, IndirectBlockDescriptorsFromTheFileCache) {
  tmtest::TmProcess::get();
  anchorTables();
  struct Row {
    int files, descs;
  } rows[] = {{100, 512}, {512, 512}, {1000, 1000}};
  for (const Row& r : rows) {
    cfgValues.maxFilesToCache = r.files;
    auto* g = new GlobalFS;
    EXPECT_EQ(g->maxIndBlockDescs, r.descs) << r.files;
    EXPECT_EQ(g->pseudoIndBlockSubpool.objSize, 428);
    EXPECT_STREQ(g->pseudoIndBlockSubpool.name, "Pseudo indirect blocks");
    // One chunk holds 12 addresses of 12 bytes, 144 in all, which is the layout the saved pointers
    // use.
    EXPECT_EQ(g->diskAddrBuffSubpool.objSize, 144);
    delete g;
  }
}

// The freed-inode history is 5 % of the file cache when not given, and its
// prefetch never longer; the dirty-buffer limit is half the page pool in
// blocks of the largest size, at least 10.
TEST(GlobalFSLimits, TheDeallocHistoryAndTheDirtyBufferLimit) {
  tmtest::TmProcess::get();
  anchorTables();
  const int32_t savedFiles = cfgValues.maxFilesToCache, savedHistory = cfgValues.maxInodeDeallocHistory,
                savedPrefetch = cfgValues.maxInodeDeallocPrefetch;
  const int64_t savedPool = cfgValues.pagepool;
  int32_t* blockSize = cfgHeaderWordP(CfgHdrMaxBlockSize);
  const int32_t savedBlockSize = *blockSize;
  cfgValues.maxFilesToCache = 1000;
  cfgValues.maxInodeDeallocHistory = 0;
  cfgValues.maxInodeDeallocPrefetch = 80;
  // The constructor writes its results back into the configuration: 5 % of 1000 files gives a
  // history of 50, and the prefetch of 80 is cut to that. This is why all these values are saved
  // above and restored at the end.
  auto* g = new GlobalFS;
  EXPECT_EQ(g->fileCacheLimitMax, 1000);
  EXPECT_EQ(cfgValues.maxInodeDeallocHistory, 50);
  EXPECT_EQ(cfgValues.maxInodeDeallocPrefetch, 50);
  *blockSize = 1 << 20;
  const struct {
    int64_t pool;
    int32_t dirty;
  } rows[] = {{64ll << 20, 32}, {16ll << 20, 10}, {4ll << 30, 2048}};
  // With 1 MiB blocks, half of 64 MiB is 32 blocks and half of 4 GiB is 2048. Half of 16 MiB would
  // be 8, which the lower bound raises to 10. The limit is recalculated on the same object, as the
  // pool size is read anew at each call.
  for (const auto& r : rows) {
    cfgValues.pagepool = r.pool;
    g->recalcMaxDirtyBuffers();
    EXPECT_EQ(g->maxDirtyBuffers, r.dirty) << r.pool;
  }
  delete g;
  *blockSize = savedBlockSize;
  cfgValues.pagepool = savedPool;
  cfgValues.maxFilesToCache = savedFiles;
  cfgValues.maxInodeDeallocHistory = savedHistory;
  cfgValues.maxInodeDeallocPrefetch = savedPrefetch;
}

}  // namespace
