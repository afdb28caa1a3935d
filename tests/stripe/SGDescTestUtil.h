/*
 * Builds a descriptor with known values, turns it into bytes and back, and places those bytes on a
 * file laid out like a disk. The fixture's SetUp has to run first, because disk records come from
 * the shared pool it registers. From there a test usually goes from buildSample to encode, may
 * alter the image with the put functions and reseal it, and then hands it to decode or to a
 * DiskFile. Messages printed on the way collect in one list for the whole process, which SetUp
 * empties.
 */
#pragma once
// Shared set-up of the descriptor tests: a shared pool of the test's own
// memory, a pinned clock and page-pool limit, captured messages, and a sample
// descriptor built field by field in memory.

#include <endian.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>

#include <cstdarg>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/Checksum.h"
#include "pagemgr/MappedRange.h"
#include "stripe/SGPrint.h"
#include "stripe/StripeGroupDesc.h"
#include "tasking/config/ConfigKeys.h"

namespace sgdesctest {

constexpr uint32_t WriteTime = 0x65000000;
constexpr int MaxBlockSize = 1 << 20;

// The number is negative when the message came from a set other than SGDescMsgSet.
struct Msg {
  int number;
  std::string text;
};

// The list lives in a function because capturePrinter is a plain function and has no fixture to
// store into. Being inline, it is one and the same list in every source file that includes this
// header.
inline std::vector<Msg>& messages() {
  static std::vector<Msg> m;
  return m;
}

// Number 4 of the descriptor set is kept as 4 and number 4 of another set as -4, so the two cannot
// be confused in a comparison. Text beyond 511 characters is cut off.
inline Errno capturePrinter(int, int set, int number, const char* format, va_list ap) {
  char text[512];
  vsnprintf(text, sizeof text, format, ap);
  messages().push_back({set == SGDescMsgSet ? number : -number, text});
  return E_OK;
}

inline int pinnedClock(HiResTime* now) {
  *now = HiResTime(WriteTime, 0u);
  return 0;
}

// Pool, clock, limit and printer for one test.
class SGDescTest : public ::testing::Test {
 protected:
  // The pool is checked before it is registered, and a failed check ends the test there. The
  // block-size limit is written after configReset, so the reset cannot undo it.
  void SetUp() override {
    ASSERT_TRUE(pool_.ok());
    registerStoragePool(&pool_.pool);
    configReset();
    *cfgHeaderWordP(CfgHdrMaxBlockSize) = MaxBlockSize;
    StripeGroupDesc::clockP = pinnedClock;
    setSGMsgPrinter(capturePrinter);
    messages().clear();
  }
  // The pool is taken out of the registry while its memory still exists; pool_ itself goes away
  // later, with the fixture.
  void TearDown() override {
    setSGMsgPrinter(nullptr);
    unregisterStoragePool(SharedPoolId);
  }

  // Message numbers printed so far, in order.
  static std::vector<int> msgNumbers() {
    std::vector<int> v;
    for (const Msg& m : messages()) v.push_back(m.number);
    return v;
  }

 private:
  MappedPool pool_{SharedPoolId, 256 * ContigStoragePoolAllocator::SliceSize,
                   ContigStoragePoolAllocator::SliceSize};
};

// What the sample holds.
struct Shape {
  int diskAddrSize = 6;
  bool snapshots = true;
  bool logs = true;
  int extraDisks = 0;  // unnamed data disks of weight 0 beyond the first three
  int fmtVersion = 802;
};

// Makes a separate new[] copy for each use, terminator included, so that no two records share a
// string.
inline char* heapString(const char* s) {
  char* p = new char[strlen(s) + 1];
  strcpy(p, s);
  return p;
}

// The words are kept in big-endian order in memory too, so they must be converted before they are
// compared with plain numbers.
inline DiskUID uidOf(uint32_t addr, uint32_t seq) {
  DiskUID u;
  u.words[0] = htobe32(addr);
  u.words[1] = htobe32(seq);
  return u;
}

// Goes through memcpy because the target is a byte array with no promise of 8-byte alignment.
inline void put64be(uint8_t* p, uint64_t v) {
  const uint64_t b = htobe64(v);
  memcpy(p, &b, 8);
}

// Memory from sharedAlloc is cleared here, so fields that nobody fills read as 0 or null. The
// record is hooked into slot i, but nDiskDataItems is left to the caller and must cover the slot.
inline SGDiskData* newDisk(StripeGroupDesc* d, int i) {
  auto* r = static_cast<SGDiskData*>(sharedAlloc(sizeof(SGDiskData), mdLong, muGeneral));
  memset(static_cast<void*>(r), 0, sizeof *r);
  d->diskDataPP[i] = r;
  return r;
}

inline void fillDisk(SGDiskData* r, const char* name, const char* type, int status, int avail,
                     int fg, int data, int meta, int64_t nSectors, int weight, int align) {
  // A null name or type stays null and does not become an empty string; the sample uses this for a
  // disk without a name.
  r->devNameHintP = name ? heapString(name) : nullptr;
  r->driverTypeP = type ? heapString(type) : nullptr;
  r->status = status;
  r->availability = avail;
  r->failureConfigVersion = 5;
  r->pSectorSize = 512;
  r->failureGroupId = fg;
  r->holdsData = int16_t(data);
  r->holdsMetadata = int16_t(meta);
  r->nSectors = nSectors;
  // The size is stored whole and in two halves that must agree: 0x100001000 gives 0x1000 below and
  // 1 above.
  r->nSectors_low32 = uint32_t(nSectors);
  r->nSectors_high32 = uint32_t(uint64_t(nSectors) >> 32);
  // Both entries get the same weight; a test that needs a pending assignment changes entry 1
  // afterwards.
  r->quorumWeight[0] = r->quorumWeight[1] = int16_t(weight);
  r->inode0Sector = 4096;
  r->allocBitsPerRegion = 256;
  r->allocSegOffset = 48;
  r->allocSegNum = 0;
  r->reserved[0] = 0x11;
  r->reserved[1] = 0x22;
  r->alignSectors = align;
}

// Sector of the sample's first disk: above 2^32 with wide addresses.
inline int64_t bigDiskSectors(int das) { return das == 12 ? 0x100001000LL : 2097152; }

// A descriptor whose fields already hold their decoded forms, so that it
// survives encoding and decoding unchanged.
inline void buildSample(StripeGroupDesc* d, const Shape& s = Shape()) {
  // Expects a fresh descriptor: strings, disk records and arrays are assigned without releasing
  // what was there before.
  d->origFmtVersion = 700;
  d->origFmtSysFlags = StripeGroupDesc::getSysFlags();
  d->curFmtVersion = s.fmtVersion;
  d->curSGMgrVersion = 801;
  d->curHelperVersion = 800;
  d->curMNodeVersion = 799;
  d->uid = uidOf(0x0A000001, 0x5F000000);
  d->nameP = heapString("fs1");
  d->configVersion = 42;
  // The two entries differ in both quorums, so an encoder or decoder that mixed them up would be
  // noticed.
  d->readQuorum[0] = 3;
  d->readQuorum[1] = 1;
  d->writeQuorum[0] = 2;
  d->writeQuorum[1] = 3;
  d->catQuorumWeight[0] = 1;
  d->catQuorumWeight[1] = 0;
  d->descMigratePending = 1;
  d->sgState = SGStateNeedsRepair;
  d->sgDescAreaSize = 131072;
  d->SMBCIFSSemantic = 1;
  d->prefetchBuffers = 7;
  d->sectorSize = 512;
  d->metadataAtomicSectorSize = 4096;
  d->subblockSize = 8192;
  d->subblocksPerFullBlock = 32;
  d->inodeSize = 512;
  d->indirectBlockSize = 16384;
  d->logFileSize = 1048576;
  d->stripeMethod = StripeBalancedRoundRobin;
  d->longIOWarnLen = HiResTime(10u, 500000000u);
  d->defaultMetadataReplicas = 1;
  d->defaultMaxMetadataReplicas = 2;
  d->defaultDataReplicas = 1;
  d->defaultMaxDataReplicas = 2;
  d->nNodes = 32;
  d->avgFileSize = 1048576;
  d->ioParallelism = 3;
  d->zvchfsVersion = 9;
  d->nReservedInodes = 8;
  d->bytesPerAllocSegment = 65536;
  d->nAllocRegions = 16;
  d->blockMapType = ImapCluster;
  d->nSegmentsPerRegion = 2;
  d->nInodes = 100000;
  d->maxInodes = 200000;
  d->surplusInodes = 77;
  d->imapLayout.imType = ImapScatter;
  d->imapLayout.nRegions = 16;
  d->imapLayout.nBitsPerSegment = 6250;
  d->imapLayout.nBitsPerSubsegment = 250;
  d->nSegmentsPerIRegion = 3;
  d->subblocksPerInodeBlock = 16;
  d->subblocksPerAllocMapBlock = 8;
  d->subblocksPerIAllocMapBlock = 4;
  d->subblocksPerDirBlock = 2;
  d->dirAlignmentShift = 5;
  d->AllocBlockTime = 123;
  // The list has six values. Should NFileStateFlags grow, the new entries would be 0; should it
  // shrink, this would no longer compile.
  const int32_t flags[NFileStateFlags] = {1, 2, 1, 0, 2, 1};
  memcpy(d->fileStateFlags, flags, sizeof flags);
  d->maxAllowedReplicas = 2;
  d->dmSGEventList = 0x00ABCDEF;
  d->EnableDmapi = 1;
  d->tokenPrefetchLevel = 2;
  d->diskAddrSize = s.diskAddrSize;
  d->inode0Addr.nReplicas = 2;
  d->inode0Addr.addrs[0] = DiskAddr96::make(1, 40);
  d->inode0Addr.addrs[1] = DiskAddr96::make(2, 80);

  d->diskDataVersion = 11;
  d->nDiskDataItems = 3 + s.extraDisks;
  SGDiskData* r = newDisk(d, 0);
  fillDisk(r, "sda", "disk", DiskInUse, AvailOK, 5, 1, 1, bigDiskSectors(s.diskAddrSize), 1, 0);
  r->uid = uidOf(0x0A000001, 0x5F000010);
  r = newDisk(d, 1);
  // This disk covers the unusual values: no name, suspended, unavailable and failure group -1.
  fillDisk(r, nullptr, "nsd", DiskSuspended, AvailUnavailable, -1, 1, 0, 1048576, 1, 0);
  r->uid = uidOf(0x0A000002, 0x5F000020);
  r = newDisk(d, 2);
  fillDisk(r, "sdc", "file", DiskInUse, AvailRecovering, 5, 0, 1, 1048576, 1, 10);
  r->uid = uidOf(0x0A000003, 0x5F000030);
  // Each extra disk gets its own group and uid from its index, so slot 3 has group 103 and uid
  // word 0x0A000103. With weight 0 they leave the quorums as they are.
  for (int i = 3; i < d->nDiskDataItems; i++) {
    r = newDisk(d, i);
    fillDisk(r, nullptr, "disk", DiskInUse, AvailOK, 100 + i, 1, 0, 65536, 0, 0);
    r->uid = uidOf(0x0A000100 + i, 0x5F000100);
  }

  if (s.logs) {
    d->maxLogGroupNum = 4;
    d->logDataVersion = 6;
    d->nLogDataItems = 2;
    // The parentheses clear both records before the fields are set.
    d->logDataP = new SGLogData[2]();
    d->logDataP[0] = {1, DiskAddr96::make(1, 1000), 0, htobe32(0x00010005), 3, 480};
    d->logDataP[1] = {2, DiskAddr96::make(3, 2000), 0, htobe32(7), 4, 480};
  }
  d->userQFInode = 5;
  d->groupQFInode = 6;
  d->xAttrFileInode = 7;
  d->sumFileInode = 8;

  d->snapDataVersion = 3;
  d->maxSGSnapItems = 4;
  d->maxSGSnapId = 12;
  // Room for four snapshots is made and cleared even when the sample has none; with snapshots on,
  // one slot is in use and three stay empty.
  d->snapDataP = StripeGroupDesc::allocSnapData(4);
  memset(static_cast<void*>(d->snapDataP), 0, 4 * sizeof(SGSnapData));
  if (s.snapshots) {
    d->nSGSnapItems = 1;
    SGSnapData& sn = d->snapDataP[0];
    sn.snapStatus = SnapValid;
    sn.snapId = 12;
    sn.snapInodeDA.nReplicas = 2;
    sn.snapInodeDA.addrs[0] = DiskAddr96::make(1, 5000);
    sn.snapInodeDA.addrs[1] = DiskAddr96::make(3, 6000);
    sn.snapMountId = 1;
    put64be(sn.resIdSnapId, 11);
    sn.resIdStripeId = uidOf(0x0A000001, 0x5F000000);
    sn.snapDirNameP = StripeGroupDesc::allocSnapName("snap12", 0);
    // The time sits in the upper 32 bits and the lower half is 0. The value is widened before the
    // shift, which would otherwise overflow an int.
    put64be(sn.snapTime, uint64_t(1700000000) << 32);
    sn.snapXAttrFileInode = 21;
    sn.snapUserQFInode = 22;
    sn.snapGroupQFInode = 23;
  }
  d->resIdVersion = htobe32(2);
  put64be(d->resIdSnapId, 12);
  d->resIdStripeId = uidOf(0x0A000001, 0x5F000000);
  put64be(d->resIdTime, uint64_t(1700000100) << 32);
  d->resIdFlags = ResIdClean | ResIdStarted | ResIdEnabled;
  d->snapDirLatestP = StripeGroupDesc::allocSnapName("latest", 0);
  d->snaplinkNameP = StripeGroupDesc::allocSnapName(".snaps", 0);
  d->snaplinkMTime = 1700000200;
  d->snaplinkAllDirs = 1;
  d->snaplinkEnabled = 1;
  d->diskConfigVersion = 13;
  d->EnablePyxolon = 1;
  d->AclSupport = AclPosix;
  d->sgnameChgInProgress = 0;
}

// The same withoutLogs goes to calcSize and writeToBuf, since the buffer is made exactly as long
// as the size calculated. A failure is recorded, but the buffer is still returned and the test
// goes on.
inline std::vector<char> encode(StripeGroupDesc& d, unsigned withoutLogs = 0) {
  const int n = d.calcSize(withoutLogs);
  std::vector<char> buf(n);
  EXPECT_EQ(d.writeToBuf(buf.data(), n, n, withoutLogs), E_OK);
  return buf;
}

// Big-endian stores and loads at byte offsets of an image.
inline void put32(std::vector<char>& b, size_t off, uint32_t v) { putBE32(&b[off], v); }
inline void put16(std::vector<char>& b, size_t off, uint16_t v) { putBE16(&b[off], v); }
// The offset is not checked: off to off + 3 must lie within the image.
inline uint32_t get32(const std::vector<char>& b, size_t off) { return getBE32(&b[off]); }

// A fresh checksum over the recorded length, after a test changed the image.
inline void reseal(std::vector<char>& b) {
  // The length is taken from offset 8 of the image and the checksum goes to offset 12. When a test
  // has set a length beyond the buffer, the old checksum stays, because summing would read past
  // the end.
  const uint32_t len = get32(b, 8);
  if (len <= b.size()) put32(b, 12, CalcChecksum(b.data(), int(len), 12));
}

// One field of a table of expected values.
struct FieldRow {
  const char* field;
  int64_t got, want;
};
// All rows are checked even after a mismatch, so one run names every field that differs.
inline void expectFields(std::initializer_list<FieldRow> rows) {
  for (const FieldRow& r : rows) EXPECT_EQ(r.got, r.want) << r.field;
}

inline Errno decode(const std::vector<char>& b, StripeGroupDesc* d, int target = 2) {
  return d->readFromBuf(b.data(), int(b.size()), target, nullptr);
}

// A disk file: a label in sector 1 naming the area, and what the area holds.
class DiskFile {
 public:
  // The file reaches to the end of the area, with at least 65536 bytes from areaSector on: by
  // default 8 * 512 + 65536 = 69632. areaSectors goes into the label alone and does not change the
  // file's size.
  explicit DiskFile(const std::vector<char>& area, uint32_t areaSector = 8, uint32_t areaSectors = 128,
                    bool label = true) {
    char tmpl[] = "/tmp/sgdescdiskXXXXXX";
    int fd = mkstemp(tmpl);
    // Copied after mkstemp, which replaces the X characters in tmpl with the real name.
    path_ = tmpl;
    std::vector<char> disk(size_t(areaSector) * 512 + std::max<size_t>(area.size(), 65536), 0);
    if (label) {
      std::vector<char> s(512, 0);
      put32(s, 0, 0x70CF9241);
      put32(s, 4, 1);
      put32(s, 8, 48);
      put32(s, 16, 0x0A000001);
      put32(s, 20, 0x5F000010);
      put32(s, 28, areaSector);
      put32(s, 32, areaSectors);
      // The checksum comes last because it covers the whole sector, including the fields set
      // above.
      put32(s, 12, CalcChecksum(s.data(), 512, 12));
      std::copy(s.begin(), s.end(), disk.begin() + 512);
    }
    // Copied after the label, so areaSector must be at least 2; at 1 the area would overwrite the
    // label at byte 512.
    std::copy(area.begin(), area.end(), disk.begin() + size_t(areaSector) * 512);
    EXPECT_EQ(write(fd, disk.data(), disk.size()), ssize_t(disk.size()));
    close(fd);
  }
  // The file exists as long as the object does, so a path taken from it must not be used
  // afterwards.
  ~DiskFile() { unlink(path_.c_str()); }
  const char* path() const { return path_.c_str(); }

 private:
  std::string path_;
};

}  // namespace sgdesctest
