// The disk descriptor sector: its bytes, the label check of a read, the
// stamp and checksum of a write, and the NSD descriptor probe.

#include <endian.h>

#include "DiskWorld.h"
#include "classes/basic/Checksum.h"

namespace disktest {
namespace {

// The fields are given by position: magic, version, length, checksum, uid, write time, first
// descriptor sector, sector count. Cases change single fields of this copy, so the expected bytes
// of the format test depend on these values.
DiskDescFields sampleFields() {
  DiskDescFields f{DiskDescMagic, DiskDescVersion, DiskDescLength, 0x11223344u, {}, 0x60000000u,
                   8, 0x40};
  // The uid words are kept in disk byte order in memory, so encoding must copy them without
  // another swap: 0x0A000001 has to come out as 0A 00 00 01 at offset 16.
  f.uid.words[0] = htobe32(0x0A000001u);
  f.uid.words[1] = htobe32(0x5F5E1000u);
  return f;
}

TEST(DiskDescFormat, TheRecordIs48BigEndianBytes) {
  DiskDesc d;
  encodeDiskDesc(sampleFields(), &d);
  // Four bytes per field: the checksum at 12, the uid at 16 to 23, the write time at 24, the first
  // descriptor sector at 28, the sector count at 32. Bytes 36 to 47 are zero padding.
  const uint8_t want[48] = {0x70, 0xCF, 0x92, 0x41, 0, 0, 0, 1, 0, 0, 0, 0x30, 0x11, 0x22, 0x33,
                            0x44, 0x0A, 0, 0, 1, 0x5F, 0x5E, 0x10, 0, 0x60, 0, 0, 0, 0, 0, 0, 8,
                            0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(memcmp(d.bytes, want, sizeof want), 0);
  const DiskDescFields back = decodeDiskDesc(d);
  EXPECT_EQ(back.magic, DiskDescMagic);
  EXPECT_EQ(back.checksum, 0x11223344u);
  EXPECT_EQ(back.uid, sampleFields().uid);
  EXPECT_EQ(back.firstSGDescSector, 8);
  EXPECT_EQ(back.nSGDescSectors, 0x40u);

  // Offset 28 now holds 0xFFFFFFF8. Widened without its sign it would decode as 4294967288 instead
  // of -8.
  d.bytes[28] = 0xFF, d.bytes[29] = 0xFF, d.bytes[30] = 0xFF, d.bytes[31] = 0xF8;
  EXPECT_EQ(decodeDiskDesc(d).firstSGDescSector, -8) << "signed, widened";
}

class DiskDescIO : public DiskWorld {
 protected:
  // Sector 1 of the disk's file as a sector of size bytes: the record, then
  // the tail bytes; the checksum as the case says.
  enum Sum { Right, NotChecked, BeforeTail };
  // Builds the sector in memory and writes it once. The tail starts right after the 48 record
  // bytes and is copied without a bound, so it must fit in size - 48 bytes; 3000 bytes in a
  // 4096-byte sector do.
  void putLabel(const std::string& file, DiskDescFields f, int size, const std::string& tail,
                Sum sum) {
    std::string sector(static_cast<size_t>(size), '\0');
    DiskDesc d;
    f.checksum = 0;
    encodeDiskDesc(f, &d);
    memcpy(sector.data(), d.bytes, sizeof d.bytes);
    // The sum is taken while the tail is still zeros, so once the tail is copied in the stored
    // value no longer matches the sector.
    if (sum == BeforeTail) setSum(&sector, size);
    memcpy(sector.data() + 48, tail.data(), tail.size());
    if (sum == Right) setSum(&sector, size);
    if (sum == NotChecked) putBE(&sector, ChecksumNotChecked);
    // The label's place depends on the sector size: byte 512 with 512-byte sectors, byte 4096 with
    // 4 KiB ones.
    putFileBytes(file, int64_t{size} * DiskDescSector, sector);
  }
  static void putBE(std::string* s, uint32_t v) {
    v = htobe32(v);
    memcpy(s->data() + DiskDescChecksumOffset, &v, 4);
  }
  // The sum covers the whole sector, not just the record. It must not depend on what the checksum
  // field holds, because a reader recomputes it with the stored value in place.
  static void setSum(std::string* s, int size) {
    putBE(s, CalcChecksum(s->data(), size, DiskDescChecksumOffset));
  }
};

TEST_F(DiskDescIO, AReadAcceptsOnlyAValidLabel) {
  struct Case {
    const char* name;
    uint32_t magic, version, length;
    int sectorSize;  // the disk's; -1: it does not say
    std::string tail;
    Sum sum;
    Errno want;
  } cases[] = {
      {"right checksum", DiskDescMagic, 1, 48, 512, "", Right, E_OK},
      {"66 is not checked", DiskDescMagic, 1, 48, 512, "garbage", NotChecked, E_OK},
      {"version 2", DiskDescMagic, 2, 48, 512, "", Right, E_NOT_FORMATTED},
      {"foreign magic", 0x12345678u, 1, 48, 512, "", Right, E_NOT_FORMATTED},
      {"length not checked", DiskDescMagic, 1, 99, 512, "", Right, E_OK},
      {"trailing byte outside the sum", DiskDescMagic, 1, 48, 512, "x", BeforeTail, E_NOT_FORMATTED},
      {"trailing byte written with it", DiskDescMagic, 1, 48, 512, "x", Right, E_OK},
      {"4 KiB sectors", DiskDescMagic, 1, 48, 4096, std::string(3000, 'q'), Right, E_OK},
      {"no sector size: 512", DiskDescMagic, 1, 48, -1, "", Right, E_OK},
  };
  // Large enough for sector 1 at either sector size, so one file serves all rows.
  const std::string file = makeFile("labels", 64 * 4096);
  Disk* d = newDisk(file);
  ASSERT_EQ(d->devOpen(nullptr, DevOpenQuiet, nullptr), E_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiskDescFields f = sampleFields();
    f.magic = c.magic;
    f.version = c.version;
    f.length = c.length;
    // The disk is opened once and its sector size set by hand for each row. The read has to take
    // both the label's offset and the length of the sum from it, and fall back to 512 for -1.
    d->sectorSize = c.sectorSize;
    putLabel(file, f, c.sectorSize > 0 ? c.sectorSize : 512, c.tail, c.sum);
    DiskDesc out{};
    EXPECT_EQ(ReadDiskDesc(d, &out, nullptr), c.want);
    // The decoded fields are compared for accepted labels only; for a refused one the test fixes
    // nothing about the output.
    if (c.want == E_OK) {
      EXPECT_EQ(decodeDiskDesc(out).uid, f.uid);
      EXPECT_EQ(decodeDiskDesc(out).nSGDescSectors, f.nSGDescSectors);
    }
  }
  // The last row left -1 in the disk, so a real size is put back before the test ends.
  d->sectorSize = 512;
}

TEST_F(DiskDescIO, ACallersBufferIsUsedAndKept) {
  const std::string file = makeFile("buffer", 64 * 512);
  putLabel(file, sampleFields(), 512, "tail bytes", Right);
  Disk* d = newDisk(file);
  ASSERT_EQ(d->devOpen(nullptr, DevOpenQuiet, nullptr), E_OK);
  // The caller owns this buffer before and after the read, hence the delete below. It must hold a
  // full sector, while the output takes only the first 48 bytes.
  Buffer* b = Buffer::newBuffer(512, BufDiskDesc);
  DiskDesc out;
  EXPECT_EQ(ReadDiskDesc(d, &out, b), E_OK);
  EXPECT_EQ(std::string(b->getDataP() + 48, 10), "tail bytes") << "it holds the sector";
  EXPECT_EQ(memcmp(b->getDataP(), out.bytes, 48), 0);
  delete b;
}

TEST_F(DiskDescIO, AWriteStampsTimeAndChecksumAndReadsBackTheRest) {
  const std::string file = makeFile("written", 64 * 512);
  Disk* d = newDisk(file);
  ASSERT_EQ(d->devOpen(nullptr, DevOpenQuiet, nullptr), E_OK);
  DiskDesc desc;
  encodeDiskDesc(sampleFields(), &desc);
  // Taken before the write to bound the stamp from below. The sample's own time, 0x60000000, is in
  // the past, so a write that failed to stamp would be noticed.
  const uint32_t before = static_cast<uint32_t>(time(nullptr));
  ASSERT_EQ(WriteDiskDesc(d, &desc), E_OK);
  DiskDesc back;
  ASSERT_EQ(ReadDiskDesc(d, &back, nullptr), E_OK);
  for (int i = 0; i < 48; i++) {
    // Bytes 12 to 15 are the checksum and 24 to 27 the write time, the two fields the write
    // replaces on disk.
    if ((i >= 12 && i < 16) || (i >= 24 && i < 28)) continue;
    EXPECT_EQ(back.bytes[i], desc.bytes[i]) << "byte " << i;
  }
  const DiskDescFields f = decodeDiskDesc(back);
  EXPECT_GE(f.writeTime, before);
  EXPECT_LE(f.writeTime, static_cast<uint32_t>(time(nullptr)));
  const std::string sector = fileBytes(file, 512, 512);
  EXPECT_EQ(f.checksum, CalcChecksum(sector.data(), 512, DiskDescChecksumOffset));
  EXPECT_EQ(sector.substr(48), std::string(512 - 48, '\0'));
}

// A label write counts the moment it completes: a host that crashes right
// after any acknowledged write finds that label on the disk. User data is
// made durable only by the sync that asks for it.
TEST_F(DiskDescIO, EveryAcknowledgedLabelWriteSurvivesAHostCrash) {
  const std::string file = makeFile("durable", 64 * 512);
  Disk* d = newDisk(file);
  ASSERT_EQ(d->devOpen(nullptr, DevOpenQuiet, nullptr), E_OK);
  ASSERT_TRUE(cxiDiskRecorderStart(d->devId, file));
  for (uint32_t k = 0; k < 4; k++) {
    SCOPED_TRACE(k);
    DiskDescFields f = sampleFields();
    // Each round writes a different uid, 5F5E1000 up to 5F5E1003, so a crash image still holding
    // the previous round's label fails the comparison.
    f.uid.words[1] = htobe32(0x5F5E1000u + k);
    DiskDesc desc;
    encodeDiskDesc(f, &desc);
    ASSERT_EQ(WriteDiskDesc(d, &desc), E_OK);
    const std::string cut = path("crash" + std::to_string(k));
    // The cut comes after the last write recorded so far, which is the label just acknowledged.
    ASSERT_TRUE(cxiDiskRecorderCrashImage(cxiDiskRecorderWrites(), cut));
    Disk* after = newDisk(cut);
    ASSERT_EQ(after->devOpen(nullptr, DevOpenQuiet, nullptr), E_OK);
    DiskDesc back;
    ASSERT_EQ(ReadDiskDesc(after, &back, nullptr), E_OK);
    EXPECT_EQ(decodeDiskDesc(back).uid, f.uid);
    forget(after);
  }
  // The counterpart of the label rounds: this write is acknowledged but never synced, and the
  // crash image must show zeros in its place. That also proves the image really leaves out writes
  // that are not durable.
  std::string data(512, 'u');
  ASSERT_EQ(d->doIO(DiskWrite, 20, 1, nullptr, data.data(), nullptr, 0, QueueHighPriority, 0, 0),
            E_OK);
  ASSERT_TRUE(cxiDiskRecorderCrashImage(cxiDiskRecorderWrites(), path("crashdata")));
  EXPECT_EQ(fileBytes(path("crashdata"), 20 * 512, 512), std::string(512, '\0'));
}

TEST_F(DiskDescIO, TheNsdDescriptorIsReadAndWrittenBackUnchanged) {
  const std::string file = makeFile("nsd", 64 * 512);
  std::string sector(512, 'n');
  const uint32_t magic = htobe32(NsdDescMagic);
  memcpy(sector.data(), &magic, 4);
  // Byte 1024 is the start of sector 2. Filling the rest with 'n' shows that all 512 bytes are
  // returned, not just the magic.
  putFileBytes(file, 1024, sector);
  Disk* d = newDisk(file);
  ASSERT_EQ(d->devOpen(nullptr, DevOpenQuiet, nullptr), E_OK);
  ASSERT_TRUE(cxiDiskRecorderStart(d->devId, file));
  nsd_disk_desc_t out;
  EXPECT_EQ(ReadNsdDesc(d, &out), E_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.bytes), 512), sector);
  EXPECT_EQ(cxiDiskRecorderWrites(), 1) << "written back";
  EXPECT_EQ(fileBytes(file, 1024, 512), sector);

  // A device that refuses writes fails the probe, and nothing is copied.
  cxiDiskFaultAdd(diskFaultSectors(DiskFault::IOError, d->devId, DiskFaultWrite, NsdDescSector, 1));
  // Cleared after the successful probe, so that a zero here afterwards means the failed one copied
  // nothing.
  memset(out.bytes, 0, sizeof out.bytes);
  EXPECT_EQ(ReadNsdDesc(d, &out), E_IO);
  EXPECT_EQ(out.bytes[0], 0);

  // The write fault is still in force, yet the result is not E_IO: the magic is checked before
  // anything is written back.
  putFileBytes(file, 1024, std::string(512, 'n'));
  EXPECT_EQ(ReadNsdDesc(d, &out), E_NOT_FORMATTED);
}

TEST_F(DiskDescIO, DevOpenTakesTheBallotSectorsFromTheNsdDescriptor) {
  const std::string file = makeFile("ballots", 64 * 512);
  std::string sector(512, '\0');
  const uint32_t words[3] = {htobe32(NsdDescMagic), htobe32(2000), htobe32(16)};
  memcpy(sector.data(), &words[0], 4);
  // The first ballot sector is read from offset 24 and the count from offset 28, both big-endian.
  memcpy(sector.data() + 24, &words[1], 4);
  memcpy(sector.data() + 28, &words[2], 4);
  putFileBytes(file, 1024, sector);
  Disk* d = newDisk(file);
  // A new disk starts with these defaults; the open replaces them when DevOpenNsdDesc is given and
  // the descriptor is there.
  EXPECT_EQ(d->firstPaxosSector, 4090);
  EXPECT_EQ(d->nPaxosSectors, 8);
  ASSERT_EQ(d->devOpen(nullptr, DevOpenQuiet | DevOpenNsdDesc, nullptr), E_OK);
  EXPECT_EQ(d->firstPaxosSector, 2000);
  EXPECT_EQ(d->nPaxosSectors, 16);
}

}  // namespace
}  // namespace disktest
