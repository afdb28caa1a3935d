// Replay of the directory and inode records through the file system's real
// log: the records appended as the namespace operations write them, the
// appending node dropped, the log replayed by LogRecovery with the routines
// the start-up registers. Each test reads the blocks back from disk: the
// replayed directory block holds the names the live block held after the
// same changes (its free list and hash table rebuilt at write-back), inode
// records follow the inode's version, and every record whose fields the
// block or the file system cannot take is refused whole.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/EnumNames.h"
#include "dir/DirReplay.h"
#include "dir/Direct.h"
#include "disk/Buffer.h"
#include "fs/InodeFormat.h"
#include "fs/inodcksm.h"
#include "inode/FileMetadata.h"
#include "inode/IndTreeReplay.h"
#include "log/InodeRecoveryList.h"
#include "log/LogRecovery.h"
#include "log/LogWorld.h"
#include "log/UpdateLogger.h"

namespace {

using namespace logtest;

constexpr int SubblockBytes = 512;
constexpr int BlockBytes = logtest::Block;
constexpr int InodeSectors = InodeBytes / Sector;
constexpr int64_t DirBlockSector = 1024;
constexpr int64_t DirInodeSector = 2048;
constexpr int64_t FileInodeSector = 2056;
constexpr int64_t LogEndSector = 1000;
constexpr uint32_t DirInode = 40;
constexpr uint32_t ParentInode = 3;
constexpr uint64_t InodeVersion = 10;

RepDiskAddr at(int64_t sector, int nReplicas) {
  RepDiskAddr a;
  for (int k = 0; k < nReplicas; k++) a.append(DiskAddr96::make(uint32_t(k + 1), uint64_t(sector)));
  return a;
}

// A word in its stored (big-endian) form, as 'g' fields carry it.
uint32_t stored(uint32_t v) { return toBE32(v); }

// One record of the directory layer's types; fields a type lacks are
// ignored.
struct Rec {
  LogRecordType type = 0;
  RepDiskAddr block;          // the directory block, or the inode
  int bytes = 0;              // block bytes, or the inode's sectors
  uint32_t dirInode = DirInode;
  RepDiskAddr dirInodeAddr;
  int start = 0, rest = 0, level = 0;
  uint32_t kindWord = 0, inodeWord = 0, gen = 0;
  std::string name;           // the logged bytes
  int64_t version = 0;
  int nlink = 0;
  uint32_t times[5] = {};
  std::string image;          // 19-24: the inode header
  std::string var;
  uint32_t parent = ParentInode;
};

int64_t append(LogFile* lf, const Rec& r) {
  const LogRecordTypeDesc& td = LogConfig::typeDesc[r.type];
  const std::string& v = r.type == 17 || r.type == 46 ? r.name : r.var;
  const int varLen = td.hasVarField ? int(v.size()) : 0;
  if (td.resRequired) {
    EXPECT_EQ(lf->reserve(r.type, varLen, 1), E_OK);
  }
  const char* fmt = td.fmtP;
  int64_t lsn = 0;
  Errno rc = E_INVAL;
  switch (r.type) {
    case 17:
      rc = lf->append(r.type, singleRecord, 0, varLen, &lsn, fmt, &r.block, r.bytes, r.dirInode, &r.dirInodeAddr,
                      r.start, r.rest, r.level, r.inodeWord, r.gen, varLen, v.data());
      break;
    case 46:
      rc = lf->append(r.type, singleRecord, 0, varLen, &lsn, fmt, &r.block, r.bytes, int64_t(r.dirInode),
                      &r.dirInodeAddr, r.start, r.rest, r.level, r.kindWord, r.inodeWord, r.gen, varLen,
                      v.data());
      break;
    case 18:
      rc = lf->append(r.type, singleRecord, 0, 0, &lsn, fmt, &r.block, r.bytes, r.dirInode, &r.dirInodeAddr,
                      r.start, r.rest);
      break;
    case 47:
      rc = lf->append(r.type, singleRecord, 0, 0, &lsn, fmt, &r.block, r.bytes, r.parent, r.gen, r.dirInode,
                      &r.dirInodeAddr);
      break;
    case 20:
      rc = lf->append(r.type, singleRecord, 0, 0, &lsn, fmt, &r.block, r.bytes, r.version, r.nlink);
      break;
    case 42:
      rc = lf->append(r.type, singleRecord, 0, 0, &lsn, fmt, &r.block, r.bytes, r.version, r.nlink, r.times[0],
                      r.times[1], r.times[2], r.times[3], r.times[4]);
      break;
    case 27:
      rc = lf->append(r.type, singleRecord, 0, 0, &lsn, fmt, &r.block, r.bytes, r.version, r.gen);
      break;
    case 19:
    case 21:
    case 22:
    case 24:
      rc = lf->append(r.type, singleRecord, 0, varLen, &lsn, fmt, &r.block, r.bytes, r.image.data(), varLen,
                      v.data());
      break;
    case LogUpdateDone:
      rc = lf->append(r.type, singleRecord, 0, 0, &lsn, fmt, &r.block);
      break;
  }
  EXPECT_EQ(rc, E_OK) << "type " << r.type;
  return lsn;
}

// A name as the writer logs it: with its zero byte when its length is odd.
std::string logged(const std::string& name) {
  return name.size() % 2 == 1 ? name + std::string(1, '\0') : name;
}

class DirLogReplay : public LogWorld {
 protected:
  static void SetUpTestSuite() {
    LogWorld::SetUpTestSuite();
    // The test world registers 17 and 19 without routines; the daemon's
    // registration takes their place.
    for (LogRecordType t : {LogRecordType(17), LogRecordType(19)}) {
      free(LogConfig::typeDesc[t].fmtP);
      LogConfig::typeDesc[t].fmtP = nullptr;
    }
    ASSERT_EQ(InitDir(), E_OK);
    ASSERT_EQ(FileMetadata::classInit(), E_OK);
  }

  // A file system of two disks, 512-byte subblocks of 4096-byte blocks,
  // directory blocks of a full block.
  void useFS(int width) {
    sg_ = makeLogFS("fs" + std::to_string(++nFS_), 2, width);
    ASSERT_NE(sg_, nullptr);
    StripeGroupDesc& d = sg_->sgDesc;
    d.subblockSize = SubblockBytes;
    d.subblocksPerFullBlock = BlockBytes / SubblockBytes;
    d.sectorsPerSubblock = SubblockBytes / Sector;
    d.metadataAtomicSectorSize = Sector;
    d.curFmtVersion = DirKindFmtVersion;
    dirFormatChoice(SubblockBytes, &d.subblocksPerDirBlock, &d.dirAlignmentShift);
    layout_.init(Sector, SubblockBytes, d.subblocksPerDirBlock, d.dirAlignmentShift, width);
    ASSERT_EQ(layout_.dirBlockSize, BlockBytes);
    width_ = width;
    cursor_.clear();
    rda_ = makeLog(sg_, 60000, {0});
    ASSERT_LE(cursor_[0], LogEndSector);
  }
  Errno replayOf(const std::vector<Rec>& recs) {
    list_ = std::make_unique<InodeRecoveryList>();
    return appendThenReplay(
        sg_, rda_, [&](LogFile* lf) { for (const Rec& r : recs) append(lf, r); }, list_.get());
  }

  void put(const RepDiskAddr& a, const std::string& bytes) {
    for (int k = 0; k < a.nReplicas; k++) putBytes(sg_, a.addrs[k], bytes);
  }
  std::string get(const DiskAddr96& da, int bytes) { return getBytes(sg_, da, bytes / Sector); }

  // A directory block of size bytes in memory, bound to the file system.
  struct DirBlock {
    explicit DirBlock(DirLogReplay* t, int size = BlockBytes) : bytes(size_t(size), '\0') {
      EXPECT_EQ(d.dinitContig(&t->layout_, t->sg_, FileUID{0, DirInode, 1}, 0, bytes.data(), size, 0), E_OK);
    }
    std::string bytes;
    Direct d;
  };
  // The block as replay leaves it on disk, read and checked.
  std::map<std::string, FileUID> namesOn(const std::string& bytes, int* checkOut = nullptr) {
    std::string copy = bytes;
    Direct d;
    EXPECT_EQ(d.dinitContig(&layout_, sg_, FileUID{0, DirInode, 1}, 0, copy.data(), int(copy.size()), 1), E_OK);
    if (checkOut != nullptr) *checkOut = d.check();
    std::map<std::string, FileUID> names;
    int cursor = 0;
    FileUID f;
    char name[256];
    while (d.getEntry(&cursor, &f, name) == E_OK) names[name] = f;
    return names;
  }

  // The live insert of name, and its record.
  Rec insert(Direct& d, const RepDiskAddr& block, const std::string& name, uint32_t inode, unsigned mode,
             uint32_t gen) {
    uint16_t start = 0;
    int16_t len = 0, rest = 0;
    int64_t ov = 0;
    const uint32_t h = foldName(name.c_str());
    EXPECT_EQ(d.dreserve(name.c_str(), h, &start, &len, &rest, &ov), E_OK) << name;
    EXPECT_EQ(d.dinsert(name.c_str(), h, FileUID{0, inode, gen}, mode, start, rest), E_OK) << name;
    Rec r;
    r.block = block;
    r.bytes = BlockBytes;
    r.dirInodeAddr = at(DirInodeSector, block.nReplicas);
    r.start = start;
    r.rest = rest;
    r.level = 0;
    const DirInodeNum word(inode, mode, layout_.entryType);
    r.type = layout_.entryType == DirEntryWide ? 46 : 17;
    r.kindWord = stored(word.word0.get());
    r.inodeWord = stored(word.word1.get());
    r.gen = stored(gen);
    r.name = logged(name);
    return r;
  }
  // The live delete of name, and its record.
  Rec remove(Direct& d, const RepDiskAddr& block, const std::string& name) {
    FileUID f;
    uint16_t spanStart = 0;
    int16_t len = 0, spanLen = 0;
    int64_t ov = 0;
    const uint32_t h = foldName(name.c_str());
    EXPECT_EQ(d.dquery(name.c_str(), h, &f, &spanStart, &len, &spanLen, &ov), E_OK) << name;
    EXPECT_EQ(d.ddelete(name.c_str(), h, spanStart, spanLen), E_OK) << name;
    Rec r;
    r.type = 18;
    r.block = block;
    r.bytes = BlockBytes;
    r.dirInodeAddr = at(DirInodeSector, block.nReplicas);
    r.start = spanStart;
    r.rest = spanLen;
    return r;
  }

  // An inode of version v: a regular file at level 1, every pointer set.
  std::string inodeImage(uint64_t v) const {
    std::string img(InodeBytes, '\0');
    auto* h = reinterpret_cast<InodeHeaderRec*>(img.data());
    h->objectVersion.set(v);
    h->levelStatus = uint8_t(InodeLevelDirect << InodeHeaderRec::InodeLevelShift | InodeUserFile);
    h->maxMetadataReplicas = h->currentMetadataReplicas = 2;
    h->maxDataReplicas = h->currentDataReplicas = 1;
    h->generation.set(7);
    h->nlink.set(1);
    h->fileSize.set(1000);
    char* ptrs = Inode::getVar(img.data(), width_);
    const int n = Inode::pointerEntries(InodeBytes, width_);
    for (int i = 0; i < n; i++) at(3000 + i, 1).putIntoArray(ptrs, i, 1, width_);
    h->checksum.set(Inode::checksumOf(img.data(), InodeBytes));
    return img;
  }
  Rec onInode(LogRecordType type, int64_t version) const {
    Rec r;
    r.type = type;
    r.block = at(FileInodeSector, 2);
    r.bytes = InodeSectors;
    r.version = version;
    return r;
  }
  // A create record of the given new version: a header of level level.
  Rec create(LogRecordType type, uint64_t version, int level, int status, const std::string& var = "") const {
    Rec r = onInode(type, 0);
    std::string img(InodeBytes, '\0');
    auto* h = reinterpret_cast<InodeHeaderRec*>(img.data());
    h->objectVersion.set(version);
    h->levelStatus = uint8_t(level << InodeHeaderRec::InodeLevelShift | status);
    h->maxMetadataReplicas = h->currentMetadataReplicas = 2;
    h->generation.set(9);
    h->nlink.set(1);
    h->lastBlockSubblocks = 1;
    h->uid.set(500);
    r.image = img.substr(0, size_t(Inode::getHeaderLen(width_)));
    r.var = var;
    return r;
  }
  // The export form of a, with its subblock count, in this machine's order
  // (the order the log's writer used).
  std::string exportForm(const RepDiskAddr& a, uint16_t subblocks) const {
    fsDiskAddr f;
    static_cast<RepDiskAddr&>(f) = a;
    f.nSubblocks = uint8_t(subblocks);
    char b[FsDAExportMax];
    const int n = f.exportDA(b, sizeof b, width_);
    return std::string(b, size_t(n));
  }
  const InodeHeaderRec& hdr(const std::string& img) const {
    return *reinterpret_cast<const InodeHeaderRec*>(img.data());
  }

  StripeGroup* sg_ = nullptr;
  RepDiskAddr rda_;
  DirLayout layout_{};
  int width_ = WIDEDASIZE;
  int nFS_ = 0;
  std::unique_ptr<InodeRecoveryList> list_;
};

TEST_F(DirLogReplay, TheStartUpRegistersEveryTypeWithItsRoutine) {
  const struct {
    LogRecordType type;
    const char* name;
    const char* format;
    int bytes;
    bool var;
    LogRecoveryRoutine routine;
  } rows[] = {
      {17, "dir entry insert inum32", "r24r222ggv", 76, true, RecoverDirEntry},
      {46, "dir entry insert inum64", "r28r222gggv", 84, true, RecoverDirEntry},
      {18, "dir entry delete", "r24r22", 64, false, RecoverDirEntry},
      {19, "file create", "r2iv", 160, true, RecoverFileInode},
      {20, "file nlink change", "r282", 40, false, RecoverFileInode},
      {42, "snap file nlink change", "r28244444", 60, false, RecoverFileInode},
      {21, "dir create", "r2iv", 160, true, RecoverFileInode},
      {22, "symlink create", "r2iv", 160, true, RecoverFileInode},
      {24, "mknod create", "r2iv", 160, true, RecoverFileInode},
      {27, "file destroy", "r28g", 42, false, RecoverFileInode},
      {47, "dir init", "r24g4r", 68, false, RecoverDirInit},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.type);
    const LogRecordTypeDesc& d = LogConfig::typeDesc[r.type];
    ASSERT_NE(d.fmtP, nullptr);
    EXPECT_STREQ(d.fmtP, r.format);
    EXPECT_STREQ(LogRecTypeToString(r.type), r.name);
    EXPECT_EQ(d.maxRecordBytes, r.bytes);
    EXPECT_EQ(d.hasVarField, r.var ? 1 : 0);
    // Flags 5 (a reservation, part of compound records) and 1 for 27: all
    // reserved, none non-blocking.
    EXPECT_EQ(d.resRequired, 1);
    EXPECT_EQ(d.nonBlocking, 0);
    EXPECT_EQ(d.recoveryRtn, r.routine);
  }
  // Registered again, as a second start-up of the classes does: unchanged.
  EXPECT_EQ(InitDir(), E_OK);
  EXPECT_EQ(LogConfig::typeDesc[27].recoveryRtn, RecoverFileInode);
}

// Inserts and deletes of both name parities, an insert then a delete of one
// name and a name of 255 bytes, in both entry forms: the replayed block
// holds exactly the live block's names, checks clean, and has the live
// block's entry count.
TEST_F(DirLogReplay, EntryRecordsReplayToTheLiveBlocksNames) {
  for (int width : {WIDEDASIZE, NARROWDASIZE}) {
    SCOPED_TRACE(width);
    useFS(width);
    for (int replicas : {1, 2}) {
      SCOPED_TRACE(replicas);
      const RepDiskAddr block = at(DirBlockSector + 16 * replicas, replicas);
      DirBlock live(this);
      ASSERT_EQ(live.d.dmkdir(BlockBytes, FileUID{0, ParentInode, 1}), E_OK);
      put(block, live.bytes);
      std::vector<Rec> recs;
      recs.push_back(insert(live.d, block, "a", 101, 0x8000, 11));
      recs.push_back(insert(live.d, block, "bb", 102, 0x4000, 12));
      recs.push_back(insert(live.d, block, "gone", 103, 0x8000, 13));
      recs.push_back(insert(live.d, block, std::string(255, 'x'), 104, 0xA000, GenNum::fromHost(14).stored));
      recs.push_back(remove(live.d, block, "gone"));
      recs.push_back(insert(live.d, block, "ccc", 105, 0x8000, 15));
      recs.push_back(remove(live.d, block, "a"));
      ASSERT_EQ(replayOf(recs), E_OK);
      for (int k = 0; k < replicas; k++) {
        int check = -1;
        const std::string disk = get(block.addrs[k], BlockBytes);
        const auto names = namesOn(disk, &check);
        EXPECT_EQ(check, 0);
        EXPECT_EQ(names, namesOn(live.bytes));
        EXPECT_EQ(names.count("gone"), 0u);
        EXPECT_EQ(names.at("bb").inodeNum, 102u);
        EXPECT_EQ(names.at(std::string(255, 'x')).gen, GenNum::fromHost(14).stored);
        EXPECT_EQ(reinterpret_cast<const DirBlockHeaderRec*>(disk.data())->nEntries.get(),
                  reinterpret_cast<const DirBlockHeaderRec*>(live.bytes.data())->nEntries.get());
        // The rebuilt free list and hash table serve a further insert.
        DirBlock again(this);
        again.bytes = disk;
        ASSERT_EQ(again.d.dinitContig(&layout_, sg_, FileUID{0, DirInode, 1}, 0, again.bytes.data(),
                                      BlockBytes, 1),
                  E_OK);
        insert(again.d, block, "after", 106, 0x8000, 16);
        EXPECT_EQ(again.d.check(), 0);
      }
      // A replicated block of a replicated directory lists the directory.
      EXPECT_EQ(list_->count, replicas == 2 ? 1 : 0);
      if (replicas == 2) {
        EXPECT_EQ(list_->entries[0].inodeNum, int(DirInode));
      }
    }
  }
}

// A done record of the block after the records: the block holds them
// already, replay leaves it as it is.
TEST_F(DirLogReplay, ABlockDoneAtOrPastTheRecordIsLeftAlone) {
  useFS(WIDEDASIZE);
  const RepDiskAddr block = at(DirBlockSector, 1);
  DirBlock live(this);
  ASSERT_EQ(live.d.dmkdir(BlockBytes, FileUID{0, ParentInode, 1}), E_OK);
  put(block, live.bytes);
  const std::string before = live.bytes;
  Rec done;
  done.type = LogUpdateDone;
  done.block = block;
  ASSERT_EQ(replayOf({insert(live.d, block, "name", 101, 0x8000, 1), done}), E_OK);
  EXPECT_TRUE(get(block.addrs[0], BlockBytes) == before);
}

// Records the block cannot take: refused with their code, the block on
// disk unchanged.
TEST_F(DirLogReplay, RecordsTheBlockCannotTakeAreRefusedWhole) {
  useFS(WIDEDASIZE);
  const RepDiskAddr block = at(DirBlockSector, 1);
  DirBlock base(this);
  ASSERT_EQ(base.d.dmkdir(BlockBytes, FileUID{0, ParentInode, 1}), E_OK);
  auto valid = [&] {
    DirBlock live(this);
    live.bytes = base.bytes;
    EXPECT_EQ(live.d.dinitContig(&layout_, sg_, FileUID{0, DirInode, 1}, 0, live.bytes.data(), BlockBytes, 0),
              E_OK);
    return insert(live.d, block, "n", 101, 0x8000, 1);
  };
  RepDiskAddr broken;
  broken.broken = 1;
  const struct {
    const char* name;
    std::function<void(Rec&)> change;
    Errno result;
  } rows[] = {
      {"a name of 256 bytes", [](Rec& r) { r.name = std::string(256, 'y'); }, E_INVAL},
      {"a name of no bytes", [](Rec& r) { r.name = std::string(2, '\0'); }, E_INVAL},
      // A zero the format does not put there would shorten the name.
      {"a name with a zero inside", [](Rec& r) { r.name = std::string("a\0xxxxxxxx", 10); }, E_INVAL},
      {"an even name logged with zeros after it", [](Rec& r) { r.name = std::string("ab\0\0", 4); }, E_INVAL},
      {"an entry across a sector",
       [](Rec& r) {
         r.start = 496 / 16;
         r.rest = 0;
         r.name = logged(std::string(20, 'n'));
       },
       E_INVAL},
      {"a rest below a free entry", [](Rec& r) { r.rest = 4; }, E_INVAL},
      {"an entry in the hash table", [](Rec& r) { r.start = (BlockBytes - 16) / 16; }, E_INVAL},
      {"a broken block", [&](Rec& r) { r.block = broken; }, E_METADATA},
      {"a block without replicas", [](Rec& r) { r.block = RepDiskAddr(); }, E_METADATA},
      {"a length of part of a subblock", [](Rec& r) { r.bytes = 1000; }, E_METADATA},
      {"a length past a directory block", [](Rec& r) { r.bytes = 2 * BlockBytes; }, E_METADATA},
      {"a delete across a sector", [](Rec& r) { r.type = 18; r.start = 496 / 16; r.rest = 32; }, E_INVAL},
      // The directory that the block's write-back would list: refused
      // before the block is read, in every directory record.
      {"a broken directory inode address", [&](Rec& r) { r.dirInodeAddr = broken; }, E_METADATA},
      {"a directory inode address without replicas", [](Rec& r) { r.dirInodeAddr = RepDiskAddr(); }, E_METADATA},
      {"directory inode 0", [](Rec& r) { r.dirInode = 0; }, E_METADATA},
      {"a delete naming a broken directory inode address",
       [&](Rec& r) {
         r.type = 18;
         r.rest = 16;
         r.dirInodeAddr = broken;
       },
       E_METADATA},
      {"a directory init naming a broken directory inode address",
       [&](Rec& r) {
         r.type = 47;
         r.bytes = dirInitBlockBytes(layout_, SubblockBytes);
         r.dirInodeAddr = broken;
       },
       E_METADATA},
      {"a directory init of inode 0",
       [&](Rec& r) {
         r.type = 47;
         r.bytes = dirInitBlockBytes(layout_, SubblockBytes);
         r.dirInode = 0;
       },
       E_METADATA},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    put(block, base.bytes);
    Rec r = valid();
    row.change(r);
    EXPECT_EQ(replayOf({r}), row.result);
    EXPECT_TRUE(get(block.addrs[0], BlockBytes) == base.bytes);
  }
}

// A block whose other entries fail their check is not written back: the
// rebuild's 125 is 234, the block marked incomplete and its disk image left
// as it was, also when the cache gave its slot to other blocks meanwhile.
// The replayed image is held for the records after it: a later record that
// frees the bad entry lets the block be written with every record in it.
TEST_F(DirLogReplay, ABlockWhoseEntriesFailTheRebuildIsIncomplete) {
  useFS(WIDEDASIZE);
  const RepDiskAddr block = at(DirBlockSector, 1);
  // More blocks than the replay's cache has slots, touched after the bad
  // block so that its slot goes to them.
  std::vector<RepDiskAddr> others;
  for (int k = 0; k < 4; k++) others.push_back(at(DirBlockSector + 64 + 16 * k, 1));
  for (int evicted : {0, 1}) {
    for (int freed : {0, 1}) {
      SCOPED_TRACE(std::string(evicted ? "evicted" : "kept in the cache") + (freed ? ", bad entry freed" : ""));
      DirBlock live(this);
      ASSERT_EQ(live.d.dmkdir(BlockBytes, FileUID{0, ParentInode, 1}), E_OK);
      insert(live.d, block, "kept", 101, 0x8000, 1);
      // The name of "kept" is emptied: the entry no longer checks.
      std::string damaged = live.bytes;
      const size_t at = damaged.find("kept");
      ASSERT_NE(at, std::string::npos);
      damaged[at] = '\0';
      put(block, damaged);
      std::vector<Rec> recs = {insert(live.d, block, "new", 102, 0x8000, 2)};
      if (evicted) {
        for (const RepDiskAddr& o : others) {
          DirBlock other(this);
          ASSERT_EQ(other.d.dmkdir(BlockBytes, FileUID{0, ParentInode, 1}), E_OK);
          put(o, other.bytes);
          recs.push_back(insert(other.d, o, "other", 103, 0x8000, 3));
        }
      }
      if (freed) recs.push_back(remove(live.d, block, "kept"));
      EXPECT_EQ(replayOf(recs), freed ? E_OK : E_INCOMPLETE);
      const std::string disk = get(block.addrs[0], BlockBytes);
      if (!freed) {
        EXPECT_TRUE(disk == damaged);
      } else {
        int check = -1;
        EXPECT_EQ(namesOn(disk, &check), namesOn(live.bytes));
        EXPECT_EQ(check, 0);
      }
      for (const RepDiskAddr& o : others) {
        if (evicted) {
          EXPECT_EQ(namesOn(get(o.addrs[0], BlockBytes)).count("other"), 1u);
        }
      }
    }
  }
}

// A new directory's first block: formatted at the size mkdir logs, ".."
// naming the parent; any other logged size is refused.
TEST_F(DirLogReplay, DirInitFormatsTheFirstBlockAtTheSizeMkdirLogs) {
  useFS(WIDEDASIZE);
  const int size = dirInitBlockBytes(layout_, SubblockBytes);
  ASSERT_EQ(size, SubblockBytes);
  const RepDiskAddr block = at(DirBlockSector, 1);
  Rec r;
  r.type = 47;
  r.block = block;
  r.dirInodeAddr = at(DirInodeSector, 1);
  r.gen = stored(GenNum::fromHost(5).stored);
  put(block, std::string(size_t(BlockBytes), '\x5A'));
  r.bytes = BlockBytes;
  EXPECT_EQ(replayOf({r}), E_INVAL);
  EXPECT_TRUE(get(block.addrs[0], BlockBytes) == std::string(size_t(BlockBytes), '\x5A'));
  r.bytes = size;
  ASSERT_EQ(replayOf({r}), E_OK);
  const std::string disk = get(block.addrs[0], size);
  DirBlock mkdir(this, size);
  ASSERT_EQ(mkdir.d.dmkdir(size, FileUID{0, ParentInode, GenNum::fromHost(5).stored}), E_OK);
  EXPECT_TRUE(disk == mkdir.bytes);
  int check = -1;
  const auto names = namesOn(disk, &check);
  EXPECT_EQ(check, 0);
  ASSERT_EQ(names.count(".."), 1u);
  EXPECT_EQ(names.at("..").inodeNum, ParentInode);
  EXPECT_EQ(names.at("..").gen, GenNum::fromHost(5).stored);
}

TEST_F(DirLogReplay, InodeRecordsFollowTheInodeVersion) {
  for (int width : {WIDEDASIZE, NARROWDASIZE}) {
    SCOPED_TRACE(width);
    useFS(width);
    const RepDiskAddr ino = at(FileInodeSector, 2);
    const int hl = Inode::getHeaderLen(width);
    const int entries = Inode::pointerEntries(InodeBytes, width);
    const RepDiskAddr first = at(4000, 2);
    auto slot = [&](const std::string& img, int i, int n) {
      RepDiskAddr a;
      a.getFromArray(img.data() + hl, i, n, width);
      return a;
    };
    auto allInvalid = [&](const std::string& img, int from) {
      DiskAddrContainer c;
      c.init(const_cast<char*>(img.data()) + hl, width, entries);
      for (int i = from; i < entries; i++)
        if (!(c[i] == realInvDiskAddr96)) return false;
      return true;
    };
    // An export form that counts three replicas, one past what any file
    // system keeps.
    std::string threeReplicas = exportForm(first, 1);
    const uint16_t three = 3;
    memcpy(threeReplicas.data(), &three, 2);
    threeReplicas.insert(threeReplicas.size() - 2, std::string(size_t(width), '\x01'));
    Rec nlink20 = onInode(20, InodeVersion + 1);
    nlink20.nlink = 5;
    Rec nlink42 = onInode(42, InodeVersion + 1);
    nlink42.nlink = 3;
    nlink42.times[0] = 100, nlink42.times[1] = 200, nlink42.times[2] = 300, nlink42.times[3] = 400;
    nlink42.times[4] = 8;
    Rec destroy = onInode(27, InodeVersion + 1);
    destroy.gen = stored(77);
    const struct {
      const char* name;
      Rec rec;
      Errno result;
      // The inode after replay, given the one before.
      std::function<bool(const std::string& before, const std::string& after)> expect;
    } rows[] = {
        {"20 the link count", nlink20, E_OK,
         [&](const std::string& b, const std::string& a) {
           return hdr(a).nlink.get() == 5 && hdr(a).fileSize.get() == hdr(b).fileSize.get() &&
                  hdr(a).objectVersion.get() == InodeVersion + 1;
         }},
        {"42 the link count, times and snapshot", nlink42, E_OK,
         [&](const std::string&, const std::string& a) {
           return hdr(a).nlink.get() == 3 && hdr(a).mtime.sec.get() == 100 && hdr(a).mtime.nsec.get() == 200 &&
                  hdr(a).ctime.sec.get() == 300 && hdr(a).ctime.nsec.get() == 400 &&
                  hdr(a).fileModifiedSnapId.get() == 8;
         }},
        {"42 at the inode's version: unchanged", onInode(42, InodeVersion), E_OK,
         [](const std::string& b, const std::string& a) { return a == b; }},
        {"42 older than the inode: unchanged", onInode(42, InodeVersion - 1), E_OK,
         [](const std::string& b, const std::string& a) { return a == b; }},
        {"42 two versions ahead: 225", onInode(42, InodeVersion + 2), E_LOG_RECOVERY,
         [](const std::string& b, const std::string& a) { return a == b; }},
        {"27 destroy keeps the generation", destroy, E_OK,
         [&](const std::string&, const std::string& a) {
           return hdr(a).generation.get() == 77 && hdr(a).status() == 0 && hdr(a).nlink.get() == 0 &&
                  hdr(a).fileSize.get() == 0 && allInvalid(a, 0);
         }},
        {"19 create: the header, invalid pointers", create(19, InodeVersion + 1, 1, InodeUserFile), E_OK,
         [&](const std::string&, const std::string& a) {
           return hdr(a).uid.get() == 500 && hdr(a).generation.get() == 9 && hdr(a).fileSize.get() == 0 &&
                  allInvalid(a, 0);
         }},
        {"21 create: the first block imported", create(21, InodeVersion + 1, 1, InodeUserFile, exportForm(first, 1)),
         E_OK,
         [&](const std::string&, const std::string& a) {
           return slot(a, 0, 2) == first && hdr(a).lastBlockSubblocks == 1 && allInvalid(a, 2);
         }},
        {"21 with more replicas than the file system keeps: 214",
         create(21, InodeVersion + 1, 1, InodeUserFile, threeReplicas), E_METADATA,
         [](const std::string& b, const std::string& a) { return a == b; }},
        {"21 with bytes after the address: 214",
         create(21, InodeVersion + 1, 1, InodeUserFile, exportForm(first, 1) + "xx"), E_METADATA,
         [](const std::string& b, const std::string& a) { return a == b; }},
        {"22 without a data block", create(22, InodeVersion + 1, 1, InodeUserFile), E_OK,
         [&](const std::string&, const std::string& a) { return allInvalid(a, 0); }},
        {"24 the device number, level 0", create(24, InodeVersion + 1, 0, InodeUserFile, "\x01\x02\x03\x04"), E_OK,
         [&](const std::string&, const std::string& a) {
           return memcmp(a.data() + hl, "\x01\x02\x03\x04", 4) == 0 &&
                  a.substr(size_t(hl) + 4) == std::string(size_t(InodeBytes - hl - 4), '\0');
         }},
        {"24 with a 2-byte device number: 22", create(24, InodeVersion + 1, 0, InodeUserFile, "\x01\x02"), E_INVAL,
         [](const std::string& b, const std::string& a) { return a == b; }},
    };
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      const std::string before = inodeImage(InodeVersion);
      put(ino, before);
      ASSERT_EQ(replayOf({row.rec}), row.result);
      for (int k = 0; k < 2; k++) {
        const std::string after = get(ino.addrs[k], InodeBytes);
        EXPECT_TRUE(row.expect(before, after));
        EXPECT_EQ(hdr(after).checksum.get(), Inode::checksumOf(after.data(), InodeBytes));
      }
    }
  }
}

// Mutated directory records (17, 46, 18, 47) with bounds, places, names
// and addresses drawn at random, replayed into a block holding names:
// replay ends with one of the routines' answers, and nothing on disk
// changes around the block.
TEST_F(DirLogReplay, MutatedRecordsStayInsideTheirBlock) {
  std::mt19937 rng(20270101);
  auto pick = [&](auto... v) {
    const int64_t vals[] = {int64_t(v)...};
    return vals[rng() % sizeof...(v)];
  };
  for (int width : {WIDEDASIZE, NARROWDASIZE}) {
    SCOPED_TRACE(width);
    useFS(width);
    const RepDiskAddr block = at(DirBlockSector, 1);
    RepDiskAddr broken;
    broken.broken = 1;
    const RepDiskAddr addrs[] = {block, block, block, RepDiskAddr(), broken, at(5000, 1)};
    DirBlock live(this);
    ASSERT_EQ(live.d.dmkdir(BlockBytes, FileUID{0, ParentInode, 1}), E_OK);
    std::vector<Rec> valid;
    for (int i = 0; i < 20; i++) valid.push_back(insert(live.d, block, "name" + std::to_string(i), 200 + i, 0x8000, 1));
    // Sentinels in the sectors around the block.
    const std::string fence(size_t(BlockBytes), '\x77');
    const RepDiskAddr before = at(DirBlockSector - Spb, 1), after = at(DirBlockSector + Spb, 1);
    put(before, fence);
    put(after, fence);
    const std::set<Errno> answers = {E_OK, E_INVAL, E_METADATA, E_INCOMPLETE, E_NOMEM};
    for (int iter = 0; iter < 120; iter++) {
      SCOPED_TRACE(iter);
      put(block, live.bytes);
      std::vector<Rec> recs;
      const int n = 1 + int(rng() % 4);
      for (int k = 0; k < n; k++) {
        Rec r = valid[rng() % valid.size()];
        r.type = LogRecordType(pick(17, 46, 18, 47));
        r.block = addrs[rng() % (sizeof addrs / sizeof addrs[0])];
        if (rng() % 2) r.bytes = int(pick(0, -1, 512, 1000, 4096, 8192, 0x7FFF, -0x8000));
        if (rng() % 2) r.start = int(pick(0, 1, 2, 31, 32, 255, 256, 4095, 0x7FFF, -1, int16_t(rng())));
        if (rng() % 2) r.rest = int(pick(0, 4, 8, 16, 480, 512, 4096, -16, 0x7FFF, int16_t(rng())));
        if (rng() % 3 == 0) r.level = int(pick(0, 1, 31, 32, -1, int16_t(rng())));
        if (rng() % 3 == 0) r.inodeWord = uint32_t(rng());
        if (rng() % 3 == 0) r.kindWord = uint32_t(rng());
        if (rng() % 2) {
          const int len = int(pick(0, 1, 2, 254, 255, 256, 257, 600, 4000));
          r.name = std::string(size_t(len), char('a' + rng() % 26));
          if (len > 3 && rng() % 2) r.name[size_t(rng() % size_t(len))] = '\0';
        }
        if (rng() % 4 == 0) r.dirInode = uint32_t(rng());
        recs.push_back(r);
      }
      const Errno rc = replayOf(recs);
      EXPECT_EQ(answers.count(rc), 1u) << rc;
      EXPECT_TRUE(get(before.addrs[0], BlockBytes) == fence);
      EXPECT_TRUE(get(after.addrs[0], BlockBytes) == fence);
    }
  }
}

}  // namespace
