// Replay of the pointer tree's log records through the file system's real
// log: records appended by LogFile, the appending node dropped, the log
// replayed by LogRecovery with the routines FileMetadata registers. Each
// test sees the blocks and the inode on both disks afterwards: inode
// records follow the inode's version, every malformed record is refused
// whole, new blocks are formatted with NULL or DITTO pointers, pointers
// land in their entries, a log written in the other byte order replays to
// the same blocks, and mutated records never reach past their block.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "disk/Buffer.h"
#include "fs/IndirectBlockFormat.h"
#include "fs/inodcksm.h"
#include "log/InodeRecoveryList.h"
#include "log/LogImage.h"
#include "log/LogRecovery.h"
#include "log/LogWorld.h"
#include "log/UpdateLogger.h"
#include "inode/FileMetadata.h"
#include "inode/IndTreeReplay.h"

namespace {

using namespace logtest;

// Indirect blocks of 3 sectors leave bytes after the last entry in both
// widths (124 wide entries, 248 narrow), where a stray write would show.
constexpr int IndBytes = 1536;
constexpr int IndSectors = IndBytes / Sector;
constexpr int InodeSectors = InodeBytes / Sector;
constexpr int64_t BlockSector = 1024;  // indirect block k at BlockSector + k * Spb
constexpr int64_t InodeSector = 2048;
constexpr int64_t DataSector = 3000;
constexpr int64_t LogEndSector = 1000;  // the log's replicas lie below
constexpr uint32_t InodeNum = 77;
// Four different bytes, so that a generation swapped on its way to disk would show.
constexpr uint32_t StoredGen = 0x04030201;
constexpr uint64_t InodeVersion = 10;

// One record of any of the tree's types or a file destroy (27); fields a
// type lacks are ignored.
struct Rec {
  LogRecordType type = 0;
  RepDiskAddr block;
  int sectors = IndSectors;
  uint32_t inode = InodeNum;
  uint32_t snap = 0;
  RepDiskAddr inodeAddr;
  uint32_t gen = StoredGen;
  int level = 1;
  int64_t index = 0;
  uint32_t ptrnum = 0;
  // Pointer p of n replicas fills entries p * n to p * n + n - 1, so pointer 3 of two replicas
  // takes entries 6 and 7.
  int replicas = 1;
  RepDiskAddr newAddr;
  // One above the stored inode's version, which is what makes a record due by default.
  int64_t version = int64_t(InodeVersion + 1);
  int64_t fileSize = 0, nFullBlocks = 0;
  uint32_t lastSub = 0, modSnap = 0;
  // Kept apart from entries, so that a record can claim more or fewer entries than it carries.
  int count = 0;
  std::string entries;
};

// A block at the same sector of disk 0 and, with two replicas, disk 1.
RepDiskAddr at(int64_t sector, int nReplicas) {
  RepDiskAddr a;
  // Disk numbers in an address start at 1: the file system's disk 0 is written as 1.
  for (int k = 0; k < nReplicas; k++) a.append(DiskAddr96::make(uint32_t(k + 1), uint64_t(sector)));
  return a;
}
RepDiskAddr indAddr(int k, int nReplicas) { return at(BlockSector + k * Spb, nReplicas); }
RepDiskAddr inoAddr(int nReplicas) { return at(InodeSector, nReplicas); }
RepDiskAddr dataAddr(int k, int nReplicas) { return at(DataSector + k * Spb, nReplicas); }
RepDiskAddr brokenAddr() {
  RepDiskAddr a;
  a.broken = 1;
  return a;
}

// A number in the writer's order.
std::string num(uint64_t v, int n, bool big) {
  std::string s(size_t(n), '\0');
  // Byte i of the value goes to place i, or to n - 1 - i for a big-endian writer: 0x0102 in two
  // bytes gives 02 01 or 01 02.
  for (int i = 0; i < n; i++) s[size_t(big ? n - 1 - i : i)] = char(v >> (8 * i));
  return s;
}
// The export form with its count in the writer's order.
std::string exported(const RepDiskAddr& a, int width, bool big) {
  char b[RepDAExportMax];
  const int n = a.exportDA(b, sizeof b, width);
  std::string s(b, size_t(n));
  // exportDA puts the count in this machine's order, so it is read back as a number and written
  // again in the writer's order. The address bytes after it are the same for both writers.
  uint16_t count;
  memcpy(&count, b, 2);
  return num(count, 2, big) + s.substr(2);
}
// One entry of a batch record.
std::string entry(uint32_t ptrnum, const RepDiskAddr& a, int width, bool big) {
  // Four bytes of ptrnum, two of count, then width bytes for each replica: an entry of one replica
  // takes width + 6 bytes.
  return num(ptrnum, 4, big) + exported(a, width, big);
}

// One field to encode. For letter r the value is behind a, for v behind v, otherwise in num. The
// pointers lead into the Rec the field came from, which must outlive it.
struct Field {
  char letter;
  int64_t num;
  const RepDiskAddr* a;
  const std::string* v;
};

// The fields of r in its type's order.
std::vector<Field> fieldsOf(const Rec& r) {
  auto n = [](char l, int64_t v) { return Field{l, v, nullptr, nullptr}; };
  auto a = [](const RepDiskAddr& x) { return Field{'r', 0, &x, nullptr}; };
  // The types that carry a snapshot id after the inode number.
  const bool snap = r.type == 39 || r.type == 40 || r.type == 41 || r.type == 49;
  std::vector<Field> f;
  // A done record has no case and would give an empty list; such records go through append only.
  switch (r.type) {
    case 30:
    case 39:
    case 31:
    case 33:
    case 40:
    case 41:
    case 49:
      f = {a(r.block), n('2', r.sectors), n('4', r.inode)};
      if (snap) f.push_back(n('4', r.snap));
      f.push_back(a(r.inodeAddr));
      // The types in this group share their head, from the block to the inode address, and part
      // here: creates end in generation, level and index, the batch in its count and entries, and
      // single pointer changes in one pointer and its new address.
      if (r.type == 30 || r.type == 39) {
        f.insert(f.end(), {n('g', r.gen), n('2', r.level), n('8', r.index)});
      } else if (r.type == 49) {
        f.insert(f.end(), {n('2', r.level), n('8', r.index), n('2', r.replicas), n('2', r.count),
                           Field{'v', 0, nullptr, &r.entries}});
      } else {
        f.insert(f.end(), {n('2', r.level), n('8', r.index), n('4', r.ptrnum),
                           n('2', r.replicas), a(r.newAddr)});
      }
      break;
    case 32:
    case 34:
      f = {a(r.inodeAddr), n('2', r.sectors), n('8', r.version), n('4', r.ptrnum),
           n('2', r.replicas), a(r.newAddr)};
      break;
    case 35:
    case 43:
      f = {a(r.inodeAddr), n('2', r.sectors), n('8', r.version), n('8', r.fileSize),
           n('8', r.nFullBlocks), n('4', r.lastSub)};
      if (r.type == 43) f.push_back(n('4', r.modSnap));
      break;
    case 36:
      f = {a(r.inodeAddr), n('2', r.sectors), n('8', r.version), n('2', r.level),
           n('2', r.replicas), a(r.newAddr)};
      break;
    case 27:
      f = {a(r.inodeAddr), n('2', r.sectors), n('8', r.version), n('g', r.gen)};
      break;
  }
  return f;
}

// The record's fields as a writer of the given order lays them out.
std::string encode(const Rec& r, int width, bool big) {
  std::string out, letters;
  for (const Field& f : fieldsOf(r)) {
    letters += f.letter;
    switch (f.letter) {
      case '2': out += num(uint64_t(f.num), 2, big); break;
      case '4': out += num(uint64_t(f.num), 4, big); break;
      case '8': out += num(uint64_t(f.num), 8, big); break;
      case 'g': {
        // The stored form, byte for byte in either order.
        const uint32_t g = uint32_t(f.num);
        out += std::string(reinterpret_cast<const char*>(&g), 4);
        break;
      }
      case 'r': out += exported(*f.a, width, big); break;
      // A variable part is its length, its bytes and a zero to make the bytes even. Five bytes are
      // written as length 5, the bytes and one zero, eight bytes in all; the length leaves the
      // zero out.
      case 'v': out += num(f.v->size(), 2, big) + *f.v + (f.v->size() % 2 ? std::string(1, '\0') : ""); break;
    }
  }
  // The layout above is written by hand, so it is held against the log's own format string. A
  // change in one of them fails here and not as a puzzling replay result.
  EXPECT_EQ(letters, LogConfig::typeDesc[r.type].fmtP);
  return out;
}

// Appends r through the log as its writer does: reserved first where the
// type asks for it.
int64_t append(LogFile* lf, const Rec& r) {
  const LogRecordTypeDesc& td = LogConfig::typeDesc[r.type];
  const int varLen = int(r.entries.size());
  if (td.resRequired) {
    // Only a batch has a variable part, and the reservation must allow for its length.
    EXPECT_EQ(lf->reserve(r.type, r.type == 49 ? varLen : 0, 1), E_OK);
  }
  const char* fmt = td.fmtP;
  int64_t lsn = 0;
  // Starts as a failure, so a type without a case below is caught by the check at the end.
  Errno rc = E_INVAL;
  switch (r.type) {
    case 30:
      // The arguments are matched to the format string by position, so their order and types must
      // follow the type's description, with addresses passed by pointer.
      rc = lf->append(r.type, singleRecord, 0, 0, &lsn, fmt, &r.block, r.sectors, r.inode,
                      &r.inodeAddr, r.gen, r.level, r.index);
      break;
    case 39:
      rc = lf->append(r.type, singleRecord, 0, 0, &lsn, fmt, &r.block, r.sectors, r.inode, r.snap,
                      &r.inodeAddr, r.gen, r.level, r.index);
      break;
    case 31:
    case 33:
      rc = lf->append(r.type, singleRecord, 0, 0, &lsn, fmt, &r.block, r.sectors, r.inode,
                      &r.inodeAddr, r.level, r.index, r.ptrnum, r.replicas, &r.newAddr);
      break;
    case 40:
    case 41:
      rc = lf->append(r.type, singleRecord, 0, 0, &lsn, fmt, &r.block, r.sectors, r.inode, r.snap,
                      &r.inodeAddr, r.level, r.index, r.ptrnum, r.replicas, &r.newAddr);
      break;
    case 32:
    case 34:
      rc = lf->append(r.type, singleRecord, 0, 0, &lsn, fmt, &r.inodeAddr, r.sectors, r.version,
                      r.ptrnum, r.replicas, &r.newAddr);
      break;
    case 35:
      rc = lf->append(r.type, singleRecord, 0, 0, &lsn, fmt, &r.inodeAddr, r.sectors, r.version,
                      r.fileSize, r.nFullBlocks, r.lastSub);
      break;
    case 43:
      rc = lf->append(r.type, singleRecord, 0, 0, &lsn, fmt, &r.inodeAddr, r.sectors, r.version,
                      r.fileSize, r.nFullBlocks, r.lastSub, r.modSnap);
      break;
    case 36:
      rc = lf->append(r.type, singleRecord, 0, 0, &lsn, fmt, &r.inodeAddr, r.sectors, r.version,
                      r.level, r.replicas, &r.newAddr);
      break;
    case 27:
      rc = lf->append(r.type, singleRecord, 0, 0, &lsn, fmt, &r.inodeAddr, r.sectors, r.version, r.gen);
      break;
    case LogUpdateDone:
      rc = lf->append(r.type, singleRecord, 0, 0, &lsn, fmt, &r.block);
      break;
    case 49:
      // The length of the entries is given twice: once as the record's variable length and once in
      // front of the bytes, as the v field needs it.
      rc = lf->append(r.type, singleRecord, 0, varLen, &lsn, fmt, &r.block, r.sectors, r.inode,
                      r.snap, &r.inodeAddr, r.level, r.index, r.replicas, r.count, varLen,
                      r.entries.data());
      break;
  }
  EXPECT_EQ(rc, E_OK) << "type " << r.type;
  return lsn;
}

// Records of each kind, valid and due: the inode on disk is one version
// behind, the block is the one the record names.
Rec createRec(LogRecordType type, int nReplicas = 1) {
  Rec r;
  r.type = type;
  r.block = indAddr(0, nReplicas);
  r.inodeAddr = inoAddr(nReplicas);
  r.snap = type == 39 ? 3 : 0;
  // Level 2 and index 5 come back in the new block's header as level 1 and block number 5.
  r.level = 2;
  r.index = 5;
  return r;
}
// The new address of pointer ptrnum, of replicas entries.
Rec pointerTo(Rec r, uint32_t ptrnum, int replicas, const RepDiskAddr& to) {
  r.ptrnum = ptrnum;
  r.replicas = replicas;
  r.newAddr = to;
  return r;
}
Rec indPtrRec(LogRecordType type, uint32_t ptrnum, int replicas, const RepDiskAddr& to) {
  Rec r;
  // Level 1 and index 0 are left at their defaults, which is what makes the record name the block
  // indImage builds.
  r.type = type;
  r.block = indAddr(0, 1);
  r.inodeAddr = inoAddr(1);
  r.snap = type == 40 || type == 41 ? 3 : 0;
  return pointerTo(r, ptrnum, replicas, to);
}
// A record about the inode, of both replicas.
Rec onInode(LogRecordType type) {
  Rec r;
  r.type = type;
  r.inodeAddr = inoAddr(2);
  r.sectors = InodeSectors;
  return r;
}
Rec filePtrRec(LogRecordType type, uint32_t ptrnum, int replicas, const RepDiskAddr& to) {
  return pointerTo(onInode(type), ptrnum, replicas, to);
}
Rec sizeRec(LogRecordType type) {
  Rec r = onInode(type);
  r.fileSize = 123456;
  r.nFullBlocks = 30;
  // 128 is the highest number of subblocks accepted; a row below shows 129 refused.
  r.lastSub = 128;
  r.modSnap = 9;
  return r;
}
Rec levelRec(int level, int replicas, const RepDiskAddr& to) {
  Rec r = pointerTo(onInode(36), 0, replicas, to);
  r.level = level;
  return r;
}
// The count is the caller's word and is not worked out from the entries, so a test can make the
// two disagree.
Rec batchRec(int count, const std::string& entries, int replicas = 1) {
  Rec r;
  r.type = 49;
  r.block = indAddr(0, 1);
  r.inodeAddr = inoAddr(1);
  r.snap = 3;
  r.replicas = replicas;
  r.count = count;
  r.entries = entries;
  return r;
}

// The fixture for replay tests. useFS makes a file system with an empty log, a test puts its block
// and inode images on the disks, replayOf writes records and replays them as after a failed node,
// and get reads back what the disks hold. width_ and sg_ belong to the last useFS, so images must
// be built after it.
class IndTreeReplay : public LogWorld {
 public:
  // The number of one-replica pointer entries in the inode; B() is the same for an indirect block.
  // A pointer of two replicas uses two of them.
  int A() const { return Inode::pointerEntries(InodeBytes, width_); }
  int B() const { return indBlockEntries(IndBytes, width_); }
  RepDiskAddr pointer(const std::string& img, int headerLen, int i, int n) const {
    RepDiskAddr a;
    a.getFromArray(img.data() + headerLen, i, n, width_);
    return a;
  }

 protected:
  // Hides the base class's set-up, so it has to call it. The routines must be registered before
  // any log is replayed.
  static void SetUpTestSuite() {
    LogWorld::SetUpTestSuite();
    // The daemon's start-up registration, routines and all.
    ASSERT_EQ(FileMetadata::classInit(), E_OK);
  }

  // A file system of two disks in the given width with its log on disk 0.
  void useFS(int width) {
    // A new name on every call, so a test can make one file system after another.
    sg_ = makeLogFS("fs" + std::to_string(++nFS_), 2, width);
    ASSERT_NE(sg_, nullptr);
    StripeGroupDesc& d = sg_->sgDesc;
    d.indirectBlockSize = IndBytes;
    d.sectorsPerIndBlock = IndSectors;
    // Depends on the width: narrower addresses give more entries in the same block.
    d.indBlockDiskAddrs = indBlockEntries(IndBytes, width);
    width_ = width;
    cursor_.clear();  // each file system's log at the start of its own disk
    rda_ = makeLog(sg_, 60000, {0});
    // The log must end below the sectors the tests compare, or its own writes would look like
    // stray ones.
    ASSERT_LE(cursor_[0], LogEndSector);
  }
  // The node appends recs and fails; its log is replayed (and then marked
  // clean, ready for the next case).
  Errno replayOf(const std::vector<Rec>& recs) {
    // A new list for each replay, so its count tells of this replay only.
    list_ = std::make_unique<InodeRecoveryList>();
    return appendThenReplay(
        sg_, rda_, [&](LogFile* lf) { for (const Rec& r : recs) append(lf, r); }, list_.get());
  }
  // For a log whose records are already on disk: nothing is appended first.
  Errno replayLog() {
    list_ = std::make_unique<InodeRecoveryList>();
    return replayFailedLog(sg_, rda_, list_.get());
  }
  // A done record of addr, as an update logger writes it after the block.
  static Rec doneRec(const RepDiskAddr& addr) {
    Rec r;
    r.type = LogUpdateDone;
    r.block = addr;
    return r;
  }

  void put(const DiskAddr96& da, const std::string& bytes) { putBytes(sg_, da, bytes); }
  void put(const RepDiskAddr& a, const std::string& bytes) {
    for (int k = 0; k < a.nReplicas; k++) put(a.addrs[k], bytes);
  }
  std::string get(const DiskAddr96& da, int sectors) { return getBytes(sg_, da, sectors); }

  // An inode of version v at level 2, every pointer entry set.
  std::string inodeImage(uint64_t v, uint32_t atime = 1) const {
    // The arguments let two images differ validly: v sets where the inode stands among the
    // records, and atime makes two replicas of the same version distinguishable.
    std::string img(InodeBytes, '\0');
    auto* h = reinterpret_cast<InodeHeaderRec*>(img.data());
    h->objectVersion.set(v);
    // Level and status share one byte, so a record that changes the level must keep the status
    // bits.
    h->levelStatus = uint8_t(InodeLevelIndirect << InodeHeaderRec::InodeLevelShift | InodeUserFile);
    h->maxDataReplicas = h->currentDataReplicas = 1;
    h->maxMetadataReplicas = h->currentMetadataReplicas = 2;
    h->fileSize.set(5000);
    h->nFullBlocks.set(1);
    h->lastBlockSubblocks = 3;
    h->atime.sec.set(atime);
    h->generation.set(7);
    h->nlink.set(1);
    h->fileModifiedSnapId.set(1);
    char* ptrs = Inode::getVar(img.data(), width_);
    // Each entry gets an address of its own, so a write to the wrong entry cannot go unseen.
    for (int i = 0; i < A(); i++) dataAddr(100 + i, 1).putIntoArray(ptrs, i, 1, width_);
    // Computed last, over all the fields and pointers set above.
    h->checksum.set(Inode::checksumOf(img.data(), InodeBytes));
    return img;
  }
  // An indirect block of the inode, level 1, index 0, every pointer to a
  // data block.
  std::string indImage() const {
    std::string img(IndBytes, '\0');
    // The header must agree with the inode number, level and index that the pointer records name;
    // replay refuses a record whose block says otherwise.
    formatIndirectBlock(img.data(), IndBytes, width_, StoredGen, 0, InodeNum, 1, 0);
    char* ptrs = img.data() + IndirectBlockHeaderLen;
    for (int i = 0; i < B(); i++) dataAddr(200 + i, 1).putIntoArray(ptrs, i, 1, width_);
    return img;
  }

  StripeGroup* sg_ = nullptr;
  RepDiskAddr rda_;
  int width_ = WIDEDASIZE;
  int nFS_ = 0;
  std::unique_ptr<InodeRecoveryList> list_;
};

const InodeHeaderRec& hdr(const std::string& img) {
  return *reinterpret_cast<const InodeHeaderRec*>(img.data());
}

// Five kinds of record, each against five positions relative to the stored version. The kinds say
// what an applied record looks like, the rows whether it is applied at all and whether the inode
// is written back.
TEST_F(IndTreeReplay, InodeRecordsFollowTheInodeVersion) {
  useFS(WIDEDASIZE);
  const RepDiskAddr to1 = dataAddr(1, 1), to2 = dataAddr(2, 2);
  const RepDiskAddr ino = inoAddr(2);
  const struct {
    const char* name;
    Rec rec;
    std::function<bool(const IndTreeReplay&, const std::string&)> applied;
  } kinds[] = {
      {"32 data pointer", filePtrRec(32, 5, 1, to1),
       [&](const IndTreeReplay& t, const std::string& i) {
         return t.pointer(i, InodeWideHeaderLen, 5, 1) == to1;
       }},
      {"34 indirect pointer of two entries", filePtrRec(34, 3, 2, to2),
       [&](const IndTreeReplay& t, const std::string& i) {
         // Pointer 3 of two replicas fills entries 6 and 7. Entry 8 must still hold the address it
         // had, 108.
         return t.pointer(i, InodeWideHeaderLen, 3, 2) == to2 &&
                t.pointer(i, InodeWideHeaderLen, 8, 1) == dataAddr(108, 1);
       }},
      {"35 size", sizeRec(35),
       [](const IndTreeReplay&, const std::string& i) {
         // The record type has no snapshot id, so the inode's stays at 1 although the template
         // holds 9.
         return hdr(i).fileSize.get() == 123456 && hdr(i).nFullBlocks.get() == 30 &&
                hdr(i).lastBlockSubblocks == 128 && hdr(i).fileModifiedSnapId.get() == 1;
       }},
      {"43 size and snapshot id", sizeRec(43),
       [](const IndTreeReplay&, const std::string& i) {
         return hdr(i).fileSize.get() == 123456 && hdr(i).fileModifiedSnapId.get() == 9;
       }},
      {"36 level", levelRec(3, 2, to2),
       [&](const IndTreeReplay& t, const std::string& i) {
         // After a level change the inode keeps only the new pointer, here in entries 0 and 1. The
         // other entries must be NULL, as they belonged to the old level.
         bool rest = true;
         for (int e = 2; e < t.A(); e++) rest = rest && t.pointer(i, InodeWideHeaderLen, e, 1).isNULL();
         return hdr(i).indirectionLevel() == 3 && hdr(i).status() == InodeUserFile &&
                t.pointer(i, InodeWideHeaderLen, 0, 2) == to2 && rest;
       }},
  };
  const struct {
    const char* name;
    // The inode on disk has version 10. A record of 9 is past and is skipped, 10 is already there,
    // 11 is due, and 12 shows that 11 is missing, so replay fails instead of jumping the gap.
    int64_t delta;    // the record's version less the inode's
    bool done;        // a done record of the inode follows
    Errno result;
    bool applied;
    // At equal versions the record is not applied again, but one replica may have missed the
    // write, so the inode read is still written to both.
    bool marked;      // the inode read is written back to both replicas
  } rows[] = {
      {"an older record changes nothing", -1, false, E_OK, false, false},
      {"a record of the inode's version only marks it", 0, false, E_OK, false, true},
      {"the next version is applied", 1, false, E_OK, true, true},
      {"a record two versions ahead is 225", 2, false, E_LOG_RECOVERY, false, false},
      {"a done record covers the next version", 1, true, E_OK, false, false},
  };
  for (const auto& k : kinds)
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(k.name) + ": " + row.name);
      // The replicas differ in a time stamp: a write-back shows.
      const std::string first = inodeImage(InodeVersion, 1), second = inodeImage(InodeVersion, 2);
      put(ino.addrs[0], first);
      put(ino.addrs[1], second);
      Rec rec = k.rec;
      rec.version = int64_t(InodeVersion) + row.delta;
      std::vector<Rec> recs = {rec};
      // The done record comes after the change it covers and says that the inode reached the disk,
      // so replay leaves the inode alone.
      if (row.done) recs.push_back(doneRec(ino));

      EXPECT_EQ(replayOf(recs), row.result);

      const std::string now = get(ino.addrs[0], InodeSectors);
      if (row.applied) {
        EXPECT_TRUE(k.applied(*this, now));
        // The version moves with the change, so replaying the same record again would find it
        // already there.
        EXPECT_EQ(hdr(now).objectVersion.get(), InodeVersion + 1);
        EXPECT_EQ(Inode::validateInode(now.data(), InodeBytes), E_OK) << "checksum recomputed";
        EXPECT_NE(hdr(now).checksum.get(), INODE_NO_CHECKSUM);
      } else {
        EXPECT_EQ(now, first);
      }
      // When the inode is written back, the second replica becomes the same as the first, time
      // stamp included. Otherwise it keeps its own image.
      EXPECT_EQ(get(ino.addrs[1], InodeSectors), row.marked ? now : second);
    }
}

// Each record is due and would change its block or inode but for one
// field; the rows that are 0 pin the edges of the ranges.
TEST_F(IndTreeReplay, ChecksRefuseTheRecordWhole) {
  for (int width : {WIDEDASIZE, NARROWDASIZE}) {
    SCOPED_TRACE(width);
    useFS(width);
    const RepDiskAddr to = dataAddr(1, 1), to2 = dataAddr(2, 2);
    const int a = A(), b = B();
    // Copies a good record and changes what the row is about, so a refusal can be put down to that
    // change.
    auto with = [](Rec r, const std::function<void(Rec&)>& f) {
      f(r);
      return r;
    };
    auto entries = [&](std::vector<uint32_t> ptrnums) {
      std::string s;
      for (uint32_t p : ptrnums) s += entry(p, to, width_, false);
      return s;
    };
    // One entry for each pointer in the block, the largest batch that can name them all once.
    std::string manyEntries;
    for (int i = 0; i < b; i++) manyEntries += entry(uint32_t(i), to, width, false);
    const RepDiskAddr broken = brokenAddr();
    const Rec create = createRec(30), ptr = indPtrRec(40, 0, 1, to), file = filePtrRec(32, 0, 1, to);
    const Rec batch = batchRec(1, entries({0}));
    // In the wide format B is 124, so a pointer of two replicas may have ptrnum 61 at most,
    // entries 122 and 123; ptrnum 62 would need entries 124 and 125. The same arithmetic with A
    // gives the edges for the inode.
    const struct {
      const char* name;
      Rec rec;
      Errno result;
    } rows[] = {
        {"create: 8 sectors for a block of 3", with(create, [](Rec& r) { r.sectors = 8; }), E_METADATA},
        {"create: level 0", with(create, [](Rec& r) { r.level = 0; }), E_METADATA},
        {"create: level 32", with(create, [](Rec& r) { r.level = 32; }), E_METADATA},
        {"create: level 31", with(create, [](Rec& r) { r.level = 31; }), E_OK},
        {"create: index -1", with(create, [](Rec& r) { r.index = -1; }), E_METADATA},
        {"create: block without an address", with(create, [](Rec& r) { r.block = RepDiskAddr(); }), E_METADATA},
        {"create: a broken block", with(create, [&](Rec& r) { r.block = broken; }), E_METADATA},
        {"pointer: ptrnum -1", with(ptr, [](Rec& r) { r.ptrnum = 0xFFFFFFFF; }), E_METADATA},
        {"pointer: ptrnum B", with(ptr, [&](Rec& r) { r.ptrnum = uint32_t(b); }), E_METADATA},
        {"pointer: ptrnum B - 1", with(ptr, [&](Rec& r) { r.ptrnum = uint32_t(b - 1); }), E_OK},
        {"pointer: two entries ending past B",
         with(ptr, [&](Rec& r) { r.ptrnum = uint32_t(b / 2); r.replicas = 2; }), E_METADATA},
        {"pointer: two entries ending at B",
         with(ptr, [&](Rec& r) { r.ptrnum = uint32_t(b / 2 - 1); r.replicas = 2; }), E_OK},
        {"pointer: replicas 0", with(ptr, [](Rec& r) { r.replicas = 0; }), E_METADATA},
        {"pointer: replicas 3", with(ptr, [](Rec& r) { r.replicas = 3; }), E_METADATA},
        {"pointer: level 32", with(ptr, [](Rec& r) { r.level = 32; }), E_METADATA},
        {"pointer: 2 sectors for a block of 3", with(ptr, [](Rec& r) { r.sectors = 2; }), E_METADATA},
        {"inode pointer: ptrnum A", with(file, [&](Rec& r) { r.ptrnum = uint32_t(a); }), E_METADATA},
        {"inode pointer: two entries ending past A",
         with(file, [&](Rec& r) { r.ptrnum = uint32_t(a / 2); r.replicas = 2; r.newAddr = to2; }), E_METADATA},
        {"inode pointer: two entries ending at A",
         with(file, [&](Rec& r) { r.ptrnum = uint32_t(a / 2 - 1); r.replicas = 2; r.newAddr = to2; }), E_OK},
        {"inode pointer: replicas 0", with(file, [](Rec& r) { r.replicas = 0; }), E_METADATA},
        {"inode pointer: a broken inode address", with(file, [&](Rec& r) { r.inodeAddr = broken; }), E_METADATA},
        {"inode pointer: 2 sectors for an inode of 1", with(file, [](Rec& r) { r.sectors = 2; }), E_METADATA},
        {"size: lastBlockSubblocks 129", with(sizeRec(43), [](Rec& r) { r.lastSub = 129; }), E_METADATA},
        {"size: file size -1", with(sizeRec(35), [](Rec& r) { r.fileSize = -1; }), E_METADATA},
        {"size: nFullBlocks -1", with(sizeRec(35), [](Rec& r) { r.nFullBlocks = -1; }), E_METADATA},
        {"level: 32", levelRec(32, 1, to), E_METADATA},
        {"level: 0", levelRec(0, 1, to), E_OK},
        {"level: replicas 3", levelRec(2, 3, to), E_METADATA},
        {"batch: B entries", batchRec(b, manyEntries), E_OK},
        {"batch: B + 1 entries counted", batchRec(b + 1, manyEntries + entries({0})), E_METADATA},
        {"batch: 4097 entry bytes", batchRec(1, entries({0}) + std::string(size_t(4097) - entries({0}).size(), '\0')),
         E_METADATA},
        {"batch: a garbage byte after the last entry", batchRec(1, entries({0}) + "x"), E_METADATA},
        {"batch: two counted, one there", batchRec(2, entries({0})), E_METADATA},
        {"batch: an entry cut short", batchRec(2, entries({0, 1}).substr(0, entries({0, 1}).size() - 3)), E_METADATA},
        {"batch: the second entry's ptrnum B", batchRec(2, entries({0, uint32_t(b)})), E_METADATA},
        {"batch: an entry's ptrnum -1", batchRec(1, entries({0xFFFFFFFF})), E_METADATA},
        {"batch: two entries of two replicas ending past B",
         with(batchRec(1, entries({uint32_t(b / 2)})), [](Rec& r) { r.replicas = 2; }), E_METADATA},
        {"batch: an entry's replica count 3",
         batchRec(1, num(0, 4, false) + num(3, 2, false) + std::string(size_t(3 * width), '\0')), E_METADATA},
        {"batch: replicas 0", with(batch, [](Rec& r) { r.replicas = 0; }), E_METADATA},
        {"batch: index -1", with(batch, [](Rec& r) { r.index = -1; }), E_METADATA},
    };
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      // Both images are put back for each row, because the rows that succeed change them.
      const std::string ind = indImage(), ino = inodeImage(InodeVersion);
      put(indAddr(0, 2), ind);
      put(inoAddr(2), ino);

      EXPECT_EQ(replayOf({row.rec}), row.result);

      // Tells which of the two images an accepted record must have changed.
      const bool inodeRec = row.rec.type == 32 || row.rec.type == 35 || row.rec.type == 43 ||
                            row.rec.type == 36;
      // A refused record must leave both replicas of both images as they were, for a batch even
      // when only its second entry is wrong. For an accepted one only disk 0 is compared, since
      // block records here name a single replica.
      for (int r = 0; r < 2; r++) {
        const std::string indNow = get(indAddr(0, 2).addrs[r], IndSectors);
        const std::string inoNow = get(inoAddr(2).addrs[r], InodeSectors);
        if (row.result != E_OK) {
          EXPECT_EQ(indNow, ind) << "replica " << r;
          EXPECT_EQ(inoNow, ino) << "replica " << r;
        } else if (r == 0) {
          // Shows only that something changed; where and how is left to the other tests.
          EXPECT_NE(inodeRec ? inoNow : indNow, inodeRec ? ino : ind) << "applied";
        }
      }
    }
  }
  // The size routine knows its two types only.
  unsigned eol = 0;
  // The type is checked before anything else is used: the call passes null pointers and must come
  // back with E_INVAL.
  EXPECT_EQ(RecoverFileSizeChange(sg_, nullptr, nullptr, LogFilePtrChange1, 1, 2, &eol), E_INVAL);
}

// A create record formats its block from nothing, so the test fills the sectors with junk first
// and then checks the header, the pointers and the bytes after them on every replica.
TEST_F(IndTreeReplay, ANewBlockHasNullPointersOrDittoInASnapshot) {
  for (int width : {WIDEDASIZE, NARROWDASIZE}) {
    useFS(width);
    const struct {
      LogRecordType type;
      int replicas;     // of the block and of the inode
      bool ditto;
    } rows[] = {{30, 1, false}, {39, 1, true}, {30, 2, false}, {39, 2, true}};
    for (const auto& row : rows) {
      SCOPED_TRACE(std::to_string(width) + " type " + std::to_string(row.type) + " replicas " +
                   std::to_string(row.replicas));
      const Rec rec = createRec(row.type, row.replicas);
      // What the disk held before is never read as a block.
      put(rec.block, std::string(IndBytes, char(0xAB)));

      EXPECT_EQ(replayOf({rec}), E_OK);

      for (int r = 0; r < row.replicas; r++) {
        const std::string img = get(rec.block.addrs[r], IndSectors);
        const auto* h = reinterpret_cast<const IndirectBlockRec*>(img.data());
        EXPECT_EQ(h->ibMagic.get(), IndBlockMagic);
        EXPECT_EQ(memcmp(h->ibGeneration.b, &StoredGen, 4), 0);
        EXPECT_EQ(h->ibBlockNum.geti(), 5);
        EXPECT_EQ(h->ibInodeNum.get(), InodeNum);
        EXPECT_EQ(h->ibChecksum.get(), INODE_NO_CHECKSUM);
        // The record's level 2 is stored as 1.
        EXPECT_EQ(h->ibLevel, 1);
        int wrong = 0;
        // Wrong entries are counted and compared once, which keeps a bad block from printing a
        // failure for every entry.
        for (int i = 0; i < B(); i++) {
          const RepDiskAddr p = pointer(img, IndirectBlockHeaderLen, i, 1);
          wrong += row.ditto ? !p.isDITTO() : !p.isNULL();
        }
        EXPECT_EQ(wrong, 0);
        // The bytes after the last entry must be zero, so formatting has to clear the whole block
        // and not only up to its pointers.
        EXPECT_EQ(img.substr(size_t(IndirectBlockHeaderLen + B() * width)),
                  std::string(size_t(IndBytes - IndirectBlockHeaderLen - B() * width), '\0'));
      }
      // A replicated block of a replicated inode lists the inode.
      ASSERT_EQ(list_->count, row.replicas == 2 ? 1 : 0);
      if (row.replicas == 2) {
        EXPECT_EQ(list_->entries[0].inodeNum, int(InodeNum));
        EXPECT_EQ(list_->entries[0].snapshot, int(rec.snap));
        EXPECT_EQ(list_->entries[0].inodeAddr, rec.inodeAddr);
      }
    }
  }
}

TEST_F(IndTreeReplay, PointersLandInTheirEntries) {
  for (int width : {WIDEDASIZE, NARROWDASIZE}) {
    useFS(width);
    const RepDiskAddr to1 = dataAddr(1, 1), to2 = dataAddr(2, 2);
    const RepDiskAddr broken = brokenAddr();
    // The last pointer of two replicas that still fits: with B() at 124 it is 61.
    const int last2 = B() / 2 - 1;
    const struct {
      const char* name;
      std::vector<Rec> recs;
      // Each pair is a pointer number and the address expected there. The row's replicas says how
      // many entries a pointer takes, so the same number means another place when it is 2.
      std::vector<std::pair<int, RepDiskAddr>> changed;  // pointers of 1 entry, or pairs
      int replicas;
      Errno result;
    } rows[] = {
        {"31 one entry", {indPtrRec(31, 7, 1, to1)}, {{7, to1}}, 1, E_OK},
        {"33 two entries at the end", {indPtrRec(33, uint32_t(last2), 2, to2)}, {{last2, to2}}, 2, E_OK},
        {"40 a broken pointer", {indPtrRec(40, 0, 2, broken)}, {{0, broken}}, 2, E_OK},
        {"41 two replicas stored in one entry", {indPtrRec(41, 4, 1, to2)}, {{4, dataAddr(2, 1)}}, 1, E_OK},
        {"a done record of the block covers it", {indPtrRec(40, 7, 1, to1), doneRec(indAddr(0, 1))}, {}, 1, E_OK},
        {"49 a batch in the writer's order",
         {batchRec(3, entry(9, to1, width, false) + entry(2, to2, width, false) +
                          entry(uint32_t(B() - 1), broken, width, false))},
         {{9, to1}, {2, dataAddr(2, 1)}, {B() - 1, broken}}, 1, E_OK},
        {"49 two replicas each", {batchRec(1, entry(uint32_t(last2), to2, width, false), 2)},
         {{last2, to2}}, 2, E_OK},
        {"49 no entries", {batchRec(0, "")}, {}, 1, E_OK},
        {"a block of another level is not the record's", {[&] {
           // The block on disk is level 1. A record made for level 2 must not be applied to it,
           // although its address matches.
           Rec r = indPtrRec(40, 7, 1, to1);
           r.level = 2;
           return r;
         }()},
         {}, 1, E_METADATA},
        {"a block of another inode is not the record's", {[&] {
           Rec r = indPtrRec(31, 7, 1, to1);
           r.inode = InodeNum + 1;
           return r;
         }()},
         {}, 1, E_METADATA},
    };
    for (const auto& row : rows) {
      SCOPED_TRACE(std::to_string(width) + " " + row.name);
      const std::string before = indImage();
      put(indAddr(0, 1), before);

      EXPECT_EQ(replayOf(row.recs), row.result);

      const std::string now = get(indAddr(0, 1).addrs[0], IndSectors);
      // The expected block is the old one with just the named pointers changed. A row with no
      // changes, such as the one covered by a done record, expects the old block as it was.
      std::string want = before;
      for (const auto& [i, a] : row.changed)
        a.putIntoArray(want.data() + IndirectBlockHeaderLen, i, row.replicas, width);
      // Comparing the whole block also covers the header, the neighbouring entries and the bytes
      // after the last one.
      EXPECT_TRUE(now == want);
      // Reads the pointers back as well, so the result does not rest on putIntoArray alone. An
      // address of two replicas stored in one entry comes back with its first replica only.
      for (const auto& [i, a] : row.changed)
        EXPECT_EQ(pointer(now, IndirectBlockHeaderLen, i, row.replicas), a) << "pointer " << i;
      EXPECT_EQ(list_->count, 0) << "single replicas list nothing";
    }
  }
}

// The same records written by a node of the other byte order: every number,
// each address's replica count, and a batch's ptrnums and counts, swapped.
TEST_F(IndTreeReplay, ALogOfTheOtherByteOrderReplaysToTheSameBlocks) {
  for (int width : {WIDEDASIZE, NARROWDASIZE}) {
    SCOPED_TRACE(width);
    const RepDiskAddr to1 = dataAddr(1, 1), to2 = dataAddr(2, 2);
    const RepDiskAddr broken = brokenAddr();
    // Numbers with distinct bytes, and ptrnums that are out of range
    // unless converted.
    auto records = [&](bool big) {
      const RepDiskAddr block = indAddr(1, 2), ino = inoAddr(2);
      auto ofBlock = [&](Rec r) {
        r.block = block;
        r.inodeAddr = ino;
        r.inode = 0x01020304;
        r.level = 2;
        r.index = 0x0102030405LL;
        return r;
      };
      // The create has to come first, because no block image is put on disk in this test and the
      // batch and pointer need a formatted block.
      const Rec create = ofBlock(createRec(39, 2));
      const Rec batch = ofBlock(batchRec(3, entry(0x61, to2, width, big) + entry(3, broken, width, big) +
                                                entry(0x10, to1, width, big)));
      const Rec ptr = ofBlock(indPtrRec(41, 0x21, 2, to2));
      Rec level = levelRec(3, 2, to2);
      Rec size = sizeRec(43);
      // The level record has version 11, the size 12 and the pointer 13. Each is due only once the
      // one before has been applied, so a single misread version would stop the chain.
      size.version = int64_t(InodeVersion + 2);
      size.fileSize = 0x0102030405060708LL;
      size.modSnap = 0x0A0B0C0D;
      Rec fptr = filePtrRec(34, 5, 2, to1);
      fptr.version = int64_t(InodeVersion + 3);
      return std::vector<Rec>{create, batch, ptr, level, size, fptr};
    };
    std::string blocks[2], inodes[2];
    for (const bool big : {false, true}) {
      SCOPED_TRACE(big ? "big-endian writer" : "native writer");
      // Each writer gets a file system of its own, with the same inode image, so the two results
      // can be compared.
      useFS(width);
      put(inoAddr(2), inodeImage(InodeVersion));
      if (!big) {
        EXPECT_EQ(replayOf(records(false)), E_OK);
      } else {
        // The writer's log as it lies on disk: its descriptor without the
        // little-endian flag, its records in its order.
        LogFile* lf = openLog(sg_, rda_);
        ASSERT_NE(lf, nullptr);
        // The LSN at which the hand-made records must begin; the log is then closed so that it can
        // be treated as a failed node's.
        const int64_t tail = lf->desc.getTailLsn();
        closeLog(sg_);
        LogFile::RecoveryNeed need;
        Errno rc;
        LogFile* w = recoverLog(sg_, rda_, &need, &rc);
        LogFileDescriptor d = w->desc;
        // Only the byte-order bit is cleared and the other flags stay. Replay learns from it alone
        // that the records need converting.
        d.sysFlags.set(d.sysFlags.get() & ~LogSysLittleEndian);
        ASSERT_EQ(w->writeLogFileDescriptor(d, 0, 0), E_OK);
        ASSERT_EQ(w->writeLogFileDescriptor(d, 0, 1), E_OK);
        SectorStream st(tail, Sector);
        // The records go past append, which writes in this machine's order, and are laid out byte
        // by byte.
        for (const Rec& r : records(true)) st.record(singleRecord, r.type, encode(r, width, true));
        const std::vector<std::string> sectors = st.sectors();
        const int64_t base = int64_t(rda_.addrs[0].getSector());
        for (size_t i = 0; i < sectors.size(); i++) {
          // The stream's first three sectors go to base + 5 to base + 7, and the fourth starts the
          // log's next block at base + Spb.
          const int64_t s = i < 3 ? base + 5 + int64_t(i) : base + Spb + int64_t(i) - 3;
          put(DiskAddr96::make(1, uint64_t(s)), sectors[i]);
        }
        // The records are already on disk, so replayOf, which appends first, would not do.
        EXPECT_EQ(replayLog(), E_OK);
      }
      // Read from the second disk, which shows that replay wrote both replicas.
      blocks[big] = get(indAddr(1, 2).addrs[1], IndSectors);
      inodes[big] = get(inoAddr(2).addrs[1], InodeSectors);
      // Three of the records are about a block of this inode, yet the inode is listed once.
      EXPECT_EQ(list_->count, 1);
    }
    // The native result is checked against known values first. Without that, two equally wrong
    // results would pass the comparison below.
    EXPECT_EQ(hdr(inodes[0]).objectVersion.get(), InodeVersion + 3) << "every inode record applied";
    EXPECT_EQ(pointer(blocks[0], IndirectBlockHeaderLen, 0x61, 1), dataAddr(2, 1));
    EXPECT_TRUE(pointer(blocks[0], IndirectBlockHeaderLen, 3, 1).isBroken());
    EXPECT_EQ(pointer(blocks[0], IndirectBlockHeaderLen, 0x21, 2), to2);
    // Pointer 0x22 was named by no record, so it still holds the DITTO the create put there.
    EXPECT_TRUE(pointer(blocks[0], IndirectBlockHeaderLen, 0x22, 1).isDITTO());
    EXPECT_EQ(hdr(inodes[0]).fileModifiedSnapId.get(), 0x0A0B0C0Du);
    EXPECT_EQ(blocks[1], blocks[0]);
    EXPECT_EQ(inodes[1], inodes[0]);
  }
}

// Mutated records of all twelve types and file destroys, appended through the log and
// replayed: replay ends with one of the answers the routines give, and
// nothing on either disk changes outside the block and the inode, nor in
// the block's header (without a create record) or past its last entry.
TEST_F(IndTreeReplay, MutatedRecordsStayInsideTheirBlock) {
  const LogRecordType types[] = {27, 30, 31, 32, 33, 34, 35, 36, 39, 40, 41, 43, 49};
  // A fixed seed, so that a failing iteration can be run again.
  std::mt19937 rng(20261230);
  // Picks one of its arguments at random. They are all evaluated first, so a call to rng() among
  // them draws a number even when another value is picked.
  auto pick = [&](auto... v) {
    const int64_t vals[] = {int64_t(v)...};
    return vals[rng() % sizeof...(v)];
  };
  for (int width : {WIDEDASIZE, NARROWDASIZE}) {
    SCOPED_TRACE(width);
    useFS(width);
    const int a = A(), b = B();
    const RepDiskAddr broken = brokenAddr();
    // Case 4 below takes the DITTO address from here by its place, index 8, so entries may be
    // added only after it.
    const RepDiskAddr addrs[] = {RepDiskAddr(), broken, dataAddr(1, 1), dataAddr(2, 2),
                                 indAddr(0, 1), indAddr(0, 2), inoAddr(1), inoAddr(2),
                                 [] {
                                   RepDiskAddr d;
                                   d.append(realDittoDiskAddr96);
                                   return d;
                                 }()};
    auto anyAddr = [&] { return addrs[rng() % (sizeof addrs / sizeof addrs[0])]; };
    // Values around the highest level, 31, and the ends of a 16-bit number, as these fields are
    // two bytes wide in the record.
    auto small = [&] { return pick(-1, 0, 1, 2, 3, 31, 32, 0x7FFF, -0x8000, int16_t(rng())); };
    // The halves are edges too: a pointer of two replicas ends at the last entry when its number
    // is half the entries less one.
    auto ptrnum = [&] {
      return uint32_t(pick(0, 1, a / 2, a - 1, a, b / 2, b - 1, b, 0x7FFFFFFF, 0x80000000u,
                           0xFFFFFFFFu, rng() % uint32_t(b + 2)));
    };
    const std::string ind = indImage(), ino = inodeImage(InodeVersion);
    put(indAddr(0, 2), ind);
    put(inoAddr(2), ino);
    // The state of both disks before any record. It is taken once for each width, and every
    // iteration is held against it.
    const std::string disk[2] = {disktest::fileBytes(diskFile(sg_, 0), 0, DiskSectors * Sector),
                                 disktest::fileBytes(diskFile(sg_, 1), 0, DiskSectors * Sector)};
    for (int iter = 0; iter < 150; iter++) {
      SCOPED_TRACE(iter);
      std::vector<Rec> recs;
      bool created = false;
      for (int n = 1 + int(rng() % 3); n > 0; n--) {
        Rec r;
        r.type = types[rng() % (sizeof types / sizeof types[0])];
        // Remembered because a create may rewrite the block's header, which is otherwise not
        // allowed to change.
        created = created || r.type == 30 || r.type == 39;
        const bool inodeRec = r.type == 27 || r.type == 32 || r.type == 34 || r.type == 35 ||
                              r.type == 43 || r.type == 36;
        r.block = indAddr(0, 1 + int(rng() % 2));
        r.inodeAddr = inoAddr(1 + int(rng() % 2));
        r.sectors = inodeRec ? InodeSectors : IndSectors;
        r.snap = uint32_t(rng() % 3);
        r.newAddr = anyAddr();
        r.ptrnum = ptrnum();
        r.replicas = 1 + int(rng() % 2);
        // Three of the six choices are the next version, so that many records are really applied
        // and not just skipped.
        r.version = int64_t(InodeVersion) + pick(-1, 0, 1, 1, 1, 2);
        r.lastSub = uint32_t(pick(0, 128, 129, rng() % 129, rng()));
        r.fileSize = pick(0, 1, -1, int64_t(rng()), int64_t(rng()));
        r.nFullBlocks = pick(0, 7, -1);
        for (int e = int(rng() % 6); e > 0; e--) r.entries += entry(ptrnum(), anyAddr(), width, false);
        // Only an estimate: an entry takes width + 6 bytes when its address has one replica, and
        // more or fewer otherwise.
        const int entries = int(r.entries.size() / size_t(width + 6));
        // The estimated count is drawn three times as often as each wrong one, so batches get past
        // the count check often enough to test what follows.
        r.count = int(pick(entries, entries, entries, 0, 1, b, b + 1, -1));
        // Then, for every other record, one field goes wrong, or the entry
        // bytes anywhere.
        switch (rng() % 16) {
          case 0: r.sectors = int(small()); break;
          case 1: r.level = int(small()); break;
          case 2: r.index = pick(-1, 1, INT64_MIN, INT64_MAX); break;
          case 3: r.replicas = int(small()); break;
          case 4: {
            // Addresses that name no block, or the watched ones, also as
            // the other kind (an inode read from the block's address).
            const RepDiskAddr bad[] = {RepDiskAddr(), broken, addrs[8], indAddr(0, 2), inoAddr(2)};
            // Leaves out the last choice, the inode's address: a block created there would cover 3
            // sectors where the inode has 1, and the check for changes outside would fail.
            r.block = bad[rng() % 4];
            r.inodeAddr = bad[rng() % 5];
            break;
          }
          case 5: r.version = int64_t(rng()) << 32; break;
          case 6:
            // Flips one to four single bits, which can hit a ptrnum, a replica count or an
            // address.
            for (int f = 1 + int(rng() % 4); f > 0 && !r.entries.empty(); f--)
              r.entries[rng() % r.entries.size()] ^= char(1 << (rng() % 8));
            break;
          // Cuts the entries anywhere or adds up to two bytes, so the last entry may end early or
          // be followed by extra ones.
          case 7: r.entries.resize(rng() % (r.entries.size() + 3), char(rng())); break;
        }
        // The bytes are drawn for every type but carried only by the batch.
        if (r.type != 49) r.entries.clear();
        recs.push_back(r);
      }
      // The block and the inode are put back each time, so an iteration does not depend on what
      // the one before changed.
      put(indAddr(0, 2), ind);
      put(inoAddr(2), ino);

      const Errno rc = replayOf(recs);

      // Success is a proper answer as well, since many of the records are valid or no longer due.
      // Any other code would mean that an error came from somewhere else.
      EXPECT_TRUE(rc == E_OK || rc == E_METADATA || rc == E_LOG_RECOVERY) << rc;
      for (int d = 0; d < 2; d++) {
        const std::string now = disktest::fileBytes(diskFile(sg_, d), 0, DiskSectors * Sector);
        // A fatal check, because the comparisons below read at offsets taken from the recorded
        // image.
        ASSERT_EQ(now.size(), disk[d].size());
        // Compares whole sectors from the first up to, but not including, the second.
        auto same = [&](int64_t from, int64_t to) {
          return memcmp(now.data() + from * Sector, disk[d].data() + from * Sector,
                        size_t((to - from) * Sector)) == 0;
        };
        // Together the three ranges cover all that lies outside the block and the inode. The
        // sectors below LogEndSector are left out, since the log itself changes there.
        EXPECT_TRUE(same(LogEndSector, BlockSector)) << "disk " << d;
        EXPECT_TRUE(same(BlockSector + IndSectors, InodeSector)) << "disk " << d;
        EXPECT_TRUE(same(InodeSector + InodeSectors, DiskSectors)) << "disk " << d;
        const char* block = now.data() + BlockSector * Sector;
        // The offset just after the last entry. The bytes from here to the block's end must stay
        // the same even when a create formatted it.
        const size_t end = size_t(IndirectBlockHeaderLen + b * width);
        EXPECT_EQ(std::string(block + end, IndBytes - end), ind.substr(end)) << "disk " << d;
        if (!created) {
          EXPECT_EQ(std::string(block, IndirectBlockHeaderLen), ind.substr(0, IndirectBlockHeaderLen));
        }
      }
      // A stray write would still be on disk in the next iteration, as only the block and the
      // inode are put back, so going on would repeat the same failure.
      if (HasFailure()) break;
    }
  }
}

}  // namespace
