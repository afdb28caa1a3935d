// A block allocation map segment over a descriptor of its own, without a
// file system: the marking of sector ranges at format, and the replay of the
// map's records on a segment's bytes (versions, frees already free, the
// elements of a batched free in either byte order).

#include "fs/AllocSegment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/Checksum.h"
#include "fs/llalloc.h"

namespace {

// A map whose disks' descriptor and paxos areas are given, or which reaches
// no disk.
struct AreasMap : AllocSegmentMap {
  bool diskAreas(int, AllocDiskAreas* out) override {
    if (!reachable) return false;
    *out = areas;
    return true;
  }
  bool reachable = false;
  AllocDiskAreas areas;
};

// One region's segment of three disks (indexes 0 to 2) of 320 subblocks each.
struct SegmentFixture {
  explicit SegmentFixture(int blockMapType = ImapCluster, int sectorsPerSub = 4)
      : desc(new StripeGroupDesc) {
    desc->blockMapType = blockMapType;
    desc->nAllocRegions = 3;
    desc->nSegmentsPerRegion = 1;
    desc->subblocksPerFullBlock = 32;
    desc->sectorSize = 512;
    desc->subblockSize = 512 * sectorsPerSub;
    desc->bytesPerAllocSegment = 4096;
    desc->diskAddrSize = WIDEDASIZE;
    for (int i = 0; i < 3; i++) disk(i, 320, 48 + i * 160);
    map.sgDescP = desc.get();
    map.nRegions = 3;
    seg.init(&map, nullptr, 1, 0);
    EXPECT_EQ(seg.access(AllocSegment::LockBuffer, 0, 1, nullptr), E_OK);
    EXPECT_EQ(seg.markAllFree(), E_OK);
    seg.release();
  }
  ~SegmentFixture() {
    seg.recycle();
    for (SGDiskData*& d : desc->diskDataPP) d = nullptr;
  }
  void disk(int i, int bits, int off) {
    disks.emplace_back(new SGDiskData{});
    SGDiskData& d = *disks.back();
    d.allocBitsPerRegion = bits;
    d.allocSegNum = 0;
    d.allocSegOffset = off;
    d.allocRegionLen = AllocRegionHeaderBytes + AllocRegionBytesPerBlock * (bits / 32);
    d.status = DiskInUse;
    d.holdsData = 1;
    d.suballoc.subInit(bits, desc->blockMapType == ImapCluster ? BaseSuballocator::SummaryTree
                                                               : BaseSuballocator::RunLists,
                       off + 4);
    desc->diskDataPP[i] = &d;
    desc->nDiskDataItems = i + 1;
  }
  SuballocData* area() { return reinterpret_cast<SuballocData*>(seg.segData()); }
  bool isFree(int d, int s) {
    int bit = 0;
    EXPECT_EQ(desc->diskDataPP[d]->suballoc.testSubblock(s, area(), &bit), E_OK);
    return bit != 0;
  }
  int freeOn(int d) {
    int u = 0, f = 0;
    desc->diskDataPP[d]->suballoc.getTotalFreeSpace(area(), &u, &f);
    return u + f;
  }
  // The first n subblocks of every disk in use, the segment at version v.
  void firstInUseOnEach(int n, uint32_t v) {
    for (size_t i = 0; i < disks.size(); i++) {
      int du = 0, df = 0;
      ASSERT_EQ(disks[i]->suballoc.markInUse(0, n, area(), &du, &df), E_OK);
    }
    hdr()->objectVersion.set(v);
  }
  AllocSegHeader* hdr() { return seg.hdr(); }
  int avail() { return seg.bufSize; }
  void stamp() {
    hdr()->checksum.set(CalcChecksum(hdr(), int(hdr()->dataLen.get()), AllocSegChecksumOffset));
  }

  std::unique_ptr<StripeGroupDesc> desc;
  std::vector<std::unique_ptr<SGDiskData>> disks;
  AreasMap map;
  AllocSegment seg;
};

TEST(AllocSegmentTest, SectorRangesAreCutOrWidenedToWholeSubblocks) {
  const struct {
    const char* name;
    int free;
    int64_t start, count;
    std::vector<int> changed;  // subblocks of region 0 that change
  } rows[] = {
      // Sectors 3 to 12 with 4 sectors a subblock: only subblocks 1 and 2
      // (sectors 4 to 11) lie wholly inside; in use takes 0 to 3.
      {"free keeps whole subblocks", 1, 3, 10, {1, 2}},
      {"in use widens", 0, 3, 10, {0, 1, 2, 3}},
      {"free shorter than a subblock", 1, 5, 2, {}},
      {"in use of one sector", 0, 9, 1, {2}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Region 0 of a cluster map: the disk's first 320 subblocks.
    SegmentFixture f;
    f.seg.regNo = 0;
    if (r.free) {
      int du = 0, df = 0;
      ASSERT_EQ(f.desc->diskDataPP[0]->suballoc.markInUse(0, 320, f.area(), &du, &df), E_OK);
    }
    EXPECT_EQ(f.seg.markSectorRange(0, r.start, r.count, r.free), E_OK);
    for (int s = 0; s < 8; s++) {
      const bool changed = std::find(r.changed.begin(), r.changed.end(), s) != r.changed.end();
      EXPECT_EQ(f.isFree(0, s), r.free ? changed : !changed) << "subblock " << s;
    }
  }
}

TEST(AllocSegmentTest, SectorRangesOfOtherRegionsAreClipped) {
  // Region 1 of a cluster map holds subblocks 320 to 639 of each disk; a
  // range from inside region 0 to inside region 1 marks only region 1's part.
  SegmentFixture f;
  const int64_t sps = 4;
  EXPECT_EQ(f.seg.markSectorRange(1, 300 * sps, 40 * sps, 0), E_OK);
  EXPECT_EQ(f.freeOn(1), 320 - 20);
  EXPECT_FALSE(f.isFree(1, 19));
  EXPECT_TRUE(f.isFree(1, 20));
  // A range wholly in region 2 changes nothing here.
  EXPECT_EQ(f.seg.markSectorRange(2, 700 * sps, 10 * sps, 0), E_OK);
  EXPECT_EQ(f.freeOn(2), 320);
}

TEST(AllocSegmentTest, FormatKeepsReservedSectorsAndFormatTimeBlocksInUse) {
  // Region 0 of three disks of 960 subblocks (4 sectors each): the label
  // sectors 0 to 7, a descriptor area at sectors 8 to 71 and the inode-0
  // sector 80 are reserved; the format-time map hands out blocks from its
  // extent 21 to 300, a whole block and a part of one whose tail stays free.
  SegmentFixture f;
  f.seg.regNo = 0;
  f.map.reachable = true;
  f.map.areas.firstDescSector = 8;
  f.map.areas.nDescSectors = 64;
  Errno err = E_OK;
  LLAllocMap ll(3, 32, 4, &err);
  ASSERT_EQ(err, E_OK);
  std::vector<std::vector<bool>> used(3, std::vector<bool>(320, false));
  for (int d = 0; d < 3; d++) {
    f.desc->diskDataPP[d]->nSectors = 960 * 4;
    f.desc->diskDataPP[d]->inode0Sector = 80;
    ll.setDiskExtents(d, 21, 300, 0);
    for (int s = 0; s < 18; s++) used[size_t(d)][size_t(s)] = true;
    used[size_t(d)][20] = true;
  }
  const struct {
    int disk, n;
  } takes[] = {{0, 32}, {0, 8}, {1, 32}, {1, 32}, {2, 3}};
  for (const auto& t : takes) {
    DiskAddr96 a;
    ASSERT_EQ(ll.alloc(t.disk, t.n, &a), E_OK);
    const int64_t first = int64_t(a.getSector()) / 4;
    ASSERT_LE(first + t.n, 320);
    for (int64_t s = first; s < first + t.n; s++) used[size_t(t.disk)][size_t(s)] = true;
  }
  ASSERT_EQ(f.seg.access(AllocSegment::LockBuffer, 0, 1, nullptr), E_OK);
  EXPECT_EQ(f.seg.markFormatted(&ll), E_OK);
  f.seg.refreshHeader();
  f.seg.release();
  int32_t total = 0, unfrag = 0;
  for (int d = 0; d < 3; d++)
    for (int b = 0; b < 10; b++) {
      int freeHere = 0;
      for (int s = b * 32; s < b * 32 + 32; s++) {
        EXPECT_EQ(f.isFree(d, s), !used[size_t(d)][size_t(s)]) << "disk " << d << " subblock " << s;
        freeHere += f.isFree(d, s) ? 1 : 0;
      }
      total += freeHere;
      unfrag += freeHere == 32 ? 32 : 0;
    }
  EXPECT_EQ(f.hdr()->totalSpace.get(), uint32_t(total));
  EXPECT_EQ(f.hdr()->totalUnfragSpace.get(), uint32_t(unfrag));
  const AllocValidation v{f.desc.get(), f.avail(), 0};
  EXPECT_EQ(validateAlloc(f.seg.segData(), f.avail(), &v), E_OK);
  // A disk the map cannot reach is not formatted.
  f.map.reachable = false;
  ASSERT_EQ(f.seg.access(AllocSegment::LockBuffer, 0, 1, nullptr), E_OK);
  EXPECT_EQ(f.seg.markFormatted(&ll), E_CANCELED);
  f.seg.release();
}

TEST(AllocSegmentTest, ReplayOfVersionsSevenAndEightOverSixIsIdempotent) {
  SegmentFixture f;
  f.hdr()->objectVersion.set(6);
  f.hdr()->totalSpace.set(960);
  f.hdr()->totalUnfragSpace.set(960);
  f.stamp();
  const StripeGroupDesc& d = *f.desc;
  struct Rec {
    LogRecordType type;
    uint64_t version;
    int disk, first, n;
  };
  const Rec recs[] = {{LogAllocNew, 7, 0, 0, 32}, {LogDeallocNew, 8, 0, 4, 4}};
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round == 0 ? "first replay" : "replayed again");
    std::vector<char> before(f.seg.segData(), f.seg.segData() + f.avail());
    for (const Rec& r : recs) {
      bool dirty = false;
      EXPECT_EQ(applyAllocRecord(d, r.type, r.version, r.disk, r.first, r.n, f.seg.segData(),
                                 f.avail(), 0x0A000001, false, &dirty),
                E_OK);
      // Again: version 7 is behind the segment (left alone), version 8
      // equals it (written again, nothing changed).
      EXPECT_EQ(dirty, round == 0 || r.version == 8);
    }
    EXPECT_EQ(f.hdr()->objectVersion.get(), 8u);
    EXPECT_EQ(f.freeOn(0), 320 - 28);
    EXPECT_EQ(f.hdr()->totalSpace.get(), 960u - 28);
    EXPECT_EQ(f.hdr()->totalUnfragSpace.get(), 960u - 32);
    EXPECT_EQ(validateAlloc(f.seg.segData(), f.avail(), nullptr), E_OK);
    if (round == 1) {
      // Only the writer's time may differ from the first result.
      std::vector<char> after(f.seg.segData(), f.seg.segData() + f.avail());
      EXPECT_EQ(memcmp(before.data() + 48, after.data() + 48, size_t(f.avail() - 48)), 0);
    }
  }
}

TEST(AllocSegmentTest, ReplayRefusesGapsAndFreesOfFreeRuns) {
  const struct {
    const char* name;
    LogRecordType type;
    uint64_t onDisk, version;
    int disk, first, n;
    Errno want;
    bool dirty;
  } rows[] = {
      {"a later state on disk", LogAllocNew, 9, 8, 0, 0, 1, E_OK, false},
      {"a version gap", LogAllocNew, 5, 8, 0, 0, 1, E_LOG_RECOVERY, false},
      {"a free of a free run", LogDeallocNew, 7, 8, 0, 0, 4, E_BUSY, false},
      {"a free across chunks", LogDeallocOld, 7, 8, 1, 30, 4, E_INVAL, false},
      {"an allocation past the region", LogAllocOld, 7, 8, 2, 318, 4, E_INVAL, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    SegmentFixture f;
    f.hdr()->objectVersion.set(r.onDisk);
    std::vector<char> before(f.seg.segData(), f.seg.segData() + f.avail());
    bool dirty = true;
    EXPECT_EQ(applyAllocRecord(*f.desc, r.type, r.version, r.disk, r.first, r.n, f.seg.segData(),
                               f.avail(), 0, false, &dirty),
              r.want);
    EXPECT_EQ(dirty, r.dirty);
    EXPECT_EQ(memcmp(before.data(), f.seg.segData(), size_t(f.avail())), 0);
  }
}

TEST(AllocSegmentTest, BatchedFreeSkipsElementsNotApplied) {
  SegmentFixture f;
  const StripeGroupDesc& d = *f.desc;
  f.firstInUseOnEach(64, 3);
  f.hdr()->totalSpace.set(3 * 256);
  f.hdr()->totalUnfragSpace.set(3 * 256);
  const deallocFuncshipElement elems[] = {
      {0, 32, 0}, {uint32_t(-1), 8, 32}, {2, 8, 40}};
  bool dirty = false;
  EXPECT_EQ(applyDeallocMultiple(d, 4, elems, 3, f.seg.segData(), f.avail(), 0, false, &dirty), E_OK);
  EXPECT_TRUE(dirty);
  EXPECT_EQ(f.freeOn(0), 256 + 32);
  EXPECT_EQ(f.freeOn(1), 256);
  EXPECT_EQ(f.freeOn(2), 256 + 8);
  EXPECT_EQ(f.hdr()->totalSpace.get(), 3u * 256 + 40);
  EXPECT_EQ(f.hdr()->totalUnfragSpace.get(), 3u * 256 + 32);
  EXPECT_EQ(f.hdr()->objectVersion.get(), 4u);
  // Again: the segment is at the record's version.
  EXPECT_EQ(applyDeallocMultiple(d, 4, elems, 3, f.seg.segData(), f.avail(), 0, false, &dirty), E_OK);
  EXPECT_EQ(f.freeOn(0), 256 + 32);
}

// A batch whose third element fails (its run already free) leaves the
// record as it was: no bit of the first two freed under the old header and
// checksum.
TEST(AllocSegmentTest, ABatchThatFailsPartWayLeavesTheRecordAsItWas) {
  SegmentFixture f;
  const StripeGroupDesc& d = *f.desc;
  f.firstInUseOnEach(64, 3);
  const std::vector<char> before(f.seg.segData(), f.seg.segData() + f.avail());
  const deallocFuncshipElement elems[] = {{0, 32, 0}, {1, 8, 32}, {2, 8, 100}};
  bool dirty = true;
  EXPECT_NE(applyDeallocMultiple(d, 4, elems, 3, f.seg.segData(), f.avail(), 0, false, &dirty), E_OK);
  EXPECT_FALSE(dirty);
  EXPECT_EQ(std::vector<char>(f.seg.segData(), f.seg.segData() + f.avail()), before);
}

TEST(AllocSegmentTest, BatchedFreeElementsAreReadInTheirWritersOrder) {
  // Disk 2, 8 subblocks from 40, as a node of each byte order wrote it.
  const auto wide = [](bool bigEndian) {
    std::vector<char> b(12);
    const uint32_t w[3] = {2, 8, 40};
    for (int i = 0; i < 3; i++) {
      if (bigEndian) putBE32(&b[size_t(i) * 4], w[i]);
      else memcpy(&b[size_t(i) * 4], &w[i], 4);
    }
    return b;
  };
  const auto narrow = [](bool bigEndian) {
    std::vector<char> b(8);
    if (bigEndian) {
      putBE16(&b[0], 2);
      putBE16(&b[2], 8);
      putBE32(&b[4], 40);
    } else {
      const uint16_t dsk = 2, n = 8;
      const uint32_t first = 40;
      memcpy(&b[0], &dsk, 2);
      memcpy(&b[2], &n, 2);
      memcpy(&b[4], &first, 4);
    }
    return b;
  };
  const bool hostBig = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
  for (bool wideAddrs : {true, false})
    for (bool writerBig : {true, false}) {
      SCOPED_TRACE(std::string(wideAddrs ? "wide" : "narrow") + (writerBig ? " big" : " little"));
      const std::vector<char> b = wideAddrs ? wide(writerBig) : narrow(writerBig);
      deallocFuncshipElement e{};
      EXPECT_EQ(decodeDeallocElems(b.data(), int(b.size()), 1, wideAddrs, writerBig != hostBig, &e),
                E_OK);
      EXPECT_EQ(e.diskIndex, 2u);
      EXPECT_EQ(e.nSubblocks, 8u);
      EXPECT_EQ(e.firstSubblock, 40u);
    }
  // A disk index of -1 survives the narrowing; a count above the room, or a
  // length that is not count elements, is refused.
  std::vector<char> skip(12, 0);
  const uint32_t none = 0xFFFFFFFFu;
  memcpy(skip.data(), &none, 4);
  deallocFuncshipElement e{};
  EXPECT_EQ(decodeDeallocElems(skip.data(), 12, 1, true, false, &e), E_OK);
  EXPECT_EQ(int32_t(e.diskIndex), -1);
  std::vector<deallocFuncshipElement> out(MaxDeallocElems + 1);
  std::vector<char> room(size_t(DeallocReplayRoom) + 12);
  EXPECT_EQ(decodeDeallocElems(room.data(), 257 * 12, 257, true, false, out.data()), E_METADATA);
  EXPECT_EQ(decodeDeallocElems(room.data(), 24, 3, true, false, out.data()), E_METADATA);
  EXPECT_EQ(decodeDeallocElems(room.data(), 24, 2, false, false, out.data()), E_METADATA);
  EXPECT_EQ(decodeDeallocElems(room.data(), 0, -1, false, false, out.data()), E_METADATA);
}

// Records read back from a log are outside input: any disk, start and count
// a damaged or hostile log may carry is refused or applied inside the
// segment, and the segment stays one its own check accepts.
TEST(AllocSegmentTest, ReplayOfRandomRecordsKeepsTheSegmentValid) {
  std::mt19937 rng(4711);
  const int edges[] = {-1, 0, 1, 31, 32, 33, 319, 320, 321, 65535, INT32_MAX};
  const auto edge = [&] { return edges[rng() % (sizeof edges / sizeof edges[0])]; };
  // Mostly plausible starts and counts, sometimes an edge.
  const auto first = [&] { return rng() % 4 == 0 ? edge() : int(rng() % 330); };
  const auto count = [&] { return rng() % 4 == 0 ? edge() : 1 + int(rng() % 36); };
  const LogRecordType types[] = {LogAllocOld, LogAllocNew, LogAllocOnlineFsck, LogDeallocOld,
                                 LogDeallocNew};
  int applied = 0, refused = 0;
  for (int round = 0; round < 40; round++) {
    SegmentFixture f;
    const StripeGroupDesc& d = *f.desc;
    uint64_t version = 1;
    f.hdr()->objectVersion.set(version);
    for (int step = 0; step < 60; step++) {
      bool dirty = false;
      Errno rc;
      if (rng() % 4 != 0) {
        const int disk = rng() % 8 == 0 ? edge() : int(rng() % 3);
        rc = applyAllocRecord(d, types[rng() % 5], version + 1, disk, first(), count(),
                              f.seg.segData(), f.avail(), 0, false, &dirty);
      } else {
        std::vector<deallocFuncshipElement> elems(1 + rng() % 6);
        for (auto& e : elems)
          e = {uint32_t(rng() % 6 == 0 ? edge() : int(rng() % 3)), uint32_t(count()),
               uint32_t(first())};
        rc = applyDeallocMultiple(d, version + 1, elems.data(), int(elems.size()), f.seg.segData(),
                                  f.avail(), 0, false, &dirty);
      }
      if (rc == E_OK && dirty) {
        version++;
        applied++;
      } else {
        refused++;
      }
      ASSERT_EQ(f.hdr()->objectVersion.get(), version);
      for (int disk = 0; disk < 3; disk++) ASSERT_LE(f.freeOn(disk), 320);
      ASSERT_EQ(validateAlloc(f.seg.segData(), f.avail(), nullptr), E_OK)
          << "round " << round << " step " << step;
    }
  }
  EXPECT_GT(applied, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
