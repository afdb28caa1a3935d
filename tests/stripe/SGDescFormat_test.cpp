// The stored descriptor: the bytes at their offsets, round trips, the form
// without logs, the defaults and byte rules of decoding, and its refusals.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "SGDescTestUtil.h"
#include "stripe/SGDescFormat.h"
#include "stripe/StripeGroupDesc.h"

using namespace sgdesctest;

namespace {

// Appends big-endian pieces to an image under construction.
struct Image {
  // Starts with the 512 zero bytes of the fixed part, whose fields are set by offset. The methods
  // below append the variable part behind it.
  std::vector<char> b = std::vector<char>(512, 0);
  void u32(uint32_t v) {
    b.resize(b.size() + 4);
    put32(b, b.size() - 4, v);
  }
  void u16(uint16_t v) {
    b.resize(b.size() + 2);
    put16(b, b.size() - 2, v);
  }
  void raw(const void* p, size_t n) {
    const char* c = static_cast<const char*>(p);
    b.insert(b.end(), c, c + n);
  }
  // The terminating NUL is stored as well, so "fs1" takes 4 bytes.
  void str(const char* s) { raw(s, strlen(s) + 1); }
  // A narrow disk address takes 6 bytes, a 16-bit disk number and then a 32-bit sector.
  void da6(uint16_t disk, uint32_t sector) {
    u16(disk);
    u32(sector);
  }
};

// A uid takes 8 bytes, as two big-endian words.
void putUid(std::vector<char>& b, size_t off, uint32_t addr, uint32_t seq) {
  put32(b, off, addr);
  put32(b, off + 4, seq);
}

// The sample's name, "fs1", and its NUL: the variable part starts with it.
constexpr size_t NameBytes = 4;

// The sample (narrow addresses, logs and a snapshot), assembled from the
// offset table of the stored format without the encoder.
std::vector<char> goldenSample() {
  Image im;
  // Refers to the vector inside im, so writes by offset and appended pieces land in the same
  // image. The writes go through an index, which stays valid when an append reallocates the
  // storage.
  std::vector<char>& b = im.b;
  put32(b, 4, 802);                       // curFmtVersion
  put32(b, 16, 42);                       // configVersion
  put32(b, 20, WriteTime);
  putUid(b, 24, 0x0A000001, 0x5F000000);
  put16(b, 32, 3);                        // readQuorum
  put16(b, 34, 1);
  put16(b, 36, 2);                        // writeQuorum
  put16(b, 38, 3);
  put32(b, 40, 1);                        // sgState
  // This length counts the NUL, unlike the lengths stored in front of the disk and snapshot names
  // further down.
  put32(b, 44, NameBytes);
  put32(b, 48, 131072);
  b[52] = 1;                              // snaplinkEnabled
  b[53] = 1;                              // SMBCIFSSemantic
  b[54] = 2;                              // migration pending
  b[55] = 1;                              // snaplinkAllDirs
  put32(b, 56, 7);
  put32(b, 60, 1700000200);
  put32(b, 64, 1);                        // AclSupport posix
  put32(b, 68, 0);
  put32(b, 132, 512);
  put32(b, 136, 8192);
  put32(b, 140, 32);
  put32(b, 144, 512);
  put32(b, 148, 16384);
  put32(b, 156, 2);
  put32(b, 160, 4);                       // BalancedRoundRobin
  put32(b, 164, 10500);                   // 10.5 s in milliseconds
  put32(b, 172, 1);
  put32(b, 176, 2);
  put32(b, 180, 1);
  put32(b, 184, 2);
  put32(b, 188, 32);
  put32(b, 192, 1048576);
  put32(b, 200, 123);
  put32(b, 204, 3);
  put32(b, 208, 4096);
  put16(b, 212, 2);                       // subblocksPerDirBlock
  put16(b, 214, 5);
  put16(b, 216, 16);
  put16(b, 218, 8);
  put16(b, 220, 4);
  put32(b, 228, 1048576);
  put32(b, 232, 700);
  put32(b, 236, 0x01000101);
  put32(b, 240, 6);
  put32(b, 244, 801);
  put32(b, 248, 800);
  put32(b, 252, 799);
  put32(b, 280, 9);
  put32(b, 284, 8);
  put32(b, 288, 65536);
  put32(b, 292, 16);
  put32(b, 296, 2);
  put32(b, 300, 100000);
  // Six 16-bit flags fill bytes 304 to 315, right up to the quorum weights.
  const uint16_t flags[6] = {1, 2, 1, 0, 2, 1};
  for (int i = 0; i < 6; i++) put16(b, 304 + 2 * i, flags[i]);
  put16(b, 316, 1);                       // catQuorumWeight
  put16(b, 318, 0);
  put32(b, 320, 200000);
  put32(b, 324, 77);
  put32(b, 328, 6250);
  put32(b, 332, 3);
  put32(b, 336, 0x00ABCDEF);
  put32(b, 340, 1);
  put32(b, 344, 2);
  put32(b, 348, 2);
  put32(b, 352, 16);
  put32(b, 360, 1);
  put16(b, 364, 0);                       // imType scatter
  put16(b, 366, 1);                       // blockMapType cluster
  put32(b, 368, 250);
  put32(b, 400, 2);                       // inode0 replicas
  put32(b, 404, 11);
  put32(b, 408, 80);
  put32(b, 412, 3);
  put32(b, 416, 4);
  put32(b, 420, 6);
  put32(b, 424, 28);
  put32(b, 428, 2);
  put32(b, 432, 5);
  put32(b, 436, 6);
  put32(b, 440, 7);
  put32(b, 444, 8);
  put32(b, 448, 3);
  put32(b, 452, 1);
  put32(b, 456, 4);
  put32(b, 460, 68);
  put32(b, 464, 12);
  put32(b, 468, 2);                       // resIdVersion
  // Wide values are stored high word first, so 12 becomes a word of 0 followed by 12.
  put32(b, 472, 0);                       // resIdSnapId, 64-bit 12
  put32(b, 476, 12);
  putUid(b, 480, 0x0A000001, 0x5F000000);
  put32(b, 488, 1700000100);              // resIdTime
  put32(b, 496, 0x111);
  // Both lengths count the NUL: ".snaps" has 6 characters and is stored as 7.
  put16(b, 500, 7);                       // ".snaps"
  put16(b, 502, 7);                       // "latest"
  put32(b, 504, 13);

  // From here the order of calls is the layout: name, inode 0 addresses, disks, logs, snapshots,
  // latest link, snapshot directory. No offsets are stored for these parts, so a piece added,
  // dropped or resized moves all that follow.
  im.str("fs1");
  im.da6(1, 40);
  im.da6(2, 80);
  struct Disk {
    uint32_t addr, seq, status, avail;
    const char* name;
    const char* type;
    int32_t fg;
    uint16_t data, meta;
    uint32_t sectors;
    uint32_t align;
  };
  const Disk disks[] = {{0x0A000001, 0x5F000010, 2, 1, "sda", "disk", 5, 1, 1, 2097152, 0},
                        {0x0A000002, 0x5F000020, 3, 2, "", "nsd", -1, 1, 0, 1048576, 0},
                        {0x0A000003, 0x5F000030, 2, 3, "sdc", "file", 5, 0, 1, 1048576, 10}};
  // A record takes 72 bytes plus its two strings with their NULs: 72 + 4 + 5 = 81 for "sda" and
  // "disk", and 72 + 1 + 4 = 77 for the disk without a name.
  for (const Disk& d : disks) {
    im.u32(d.addr);
    im.u32(d.seq);
    im.u32(d.status);
    im.u32(d.avail);
    im.u32(5);                            // failureConfigVersion
    // The length leaves out the NUL although the NUL is stored, so "sda" is a 3 followed by 4
    // bytes.
    im.u16(uint16_t(strlen(d.name)));
    im.str(d.name);
    im.u16(uint16_t(strlen(d.type)));
    im.str(d.type);
    im.u32(512);
    // The group id -1 of the second disk is stored as 0xFFFFFFFF.
    im.u32(uint32_t(d.fg));
    im.u16(d.data);
    im.u16(d.meta);
    im.u32(d.sectors);
    im.u16(1);                            // quorum weights
    im.u16(1);
    im.u32(4096);                         // inode0Sector
    im.u32(256);
    im.u32(48);
    im.u32(0);
    im.u32(0x11);
    im.u32(0x22);
    im.u32(d.align);
  }
  // Columns are group, disk, sector, generation and inode. Each record takes 26 bytes, 20 for its
  // five words and 6 for the address.
  const uint32_t logs[2][5] = {{1, 1, 1000, 0x00010005, 3}, {2, 3, 2000, 7, 4}};
  for (const auto& l : logs) {
    im.u32(l[0]);
    im.da6(uint16_t(l[1]), l[2]);
    im.u32(0);
    im.u32(l[3]);
    im.u32(l[4]);
    im.u32(480);
  }
  im.u32(2);                              // snapshot: Valid
  im.u32(12);
  im.u32(1);
  im.da6(1, 5000);
  im.da6(3, 6000);
  im.u16(6);
  im.str("snap12");
  // Snapshot id 11 as a 64-bit value, high word first, followed by the stripe group's uid.
  im.u32(0);
  im.u32(11);
  im.u32(0x0A000001);
  im.u32(0x5F000000);
  im.u32(1700000000);
  im.u32(0);
  im.u32(21);
  im.u32(22);
  im.u32(23);
  // The latest link comes before the directory name, the reverse of the order of their lengths at
  // bytes 500 and 502.
  im.str("latest");
  im.str(".snaps");
  // Pads with zeros to a multiple of 4: the pieces add up to 902 bytes, and the image has 904.
  b.resize((b.size() + 3) & ~size_t(3), 0);

  put32(b, 0, 0x59A2B96F);
  put32(b, 8, uint32_t(b.size()));
  // Has to come last, because the checksum covers the padded image with its magic and length. The
  // 12 is the offset of the checksum word itself.
  put32(b, 12, CalcChecksum(b.data(), int(b.size()), 12));
  return b;
}

// Reports the first byte that differs, or the two sizes when one image is merely a prefix of the
// other. The casts to uint8_t print bytes above 127 as positive numbers.
std::string hexDiff(const std::vector<char>& a, const std::vector<char>& b) {
  for (size_t i = 0; i < std::min(a.size(), b.size()); i++)
    if (a[i] != b[i])
      return "first difference at byte " + std::to_string(i) + ": " +
             std::to_string(uint8_t(a[i])) + " vs " + std::to_string(uint8_t(b[i]));
  return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
}

class SGDescFormatTest : public SGDescTest {};

// Comparing with an image built without the encoder catches a layout error that encoder and
// decoder share, which a round trip alone would let pass.
TEST_F(SGDescFormatTest, EncoderWritesTheHandBuiltImageByteForByte) {
  StripeGroupDesc d;
  buildSample(&d);
  const std::vector<char> golden = goldenSample();
  EXPECT_EQ(d.calcSize(0), int(golden.size()));
  const std::vector<char> out = encode(d);
  EXPECT_TRUE(out == golden) << hexDiff(out, golden);

  StripeGroupDesc back;
  // Decodes the hand-built image, not the encoder's output, so the decoder is checked on its own.
  ASSERT_EQ(decode(golden, &back), E_OK);
  EXPECT_TRUE(back == d);
  EXPECT_TRUE(messages().empty());
}

struct RoundTripCase {
  const char* name;
  Shape shape;
};

TEST_F(SGDescFormatTest, EncodeThenDecodeGivesAnEqualDescriptor) {
  // The shape gives address size, snapshots, logs and extra disks, the last on top of the sample's
  // three.
  const RoundTripCase cases[] = {
      {"narrow, everything", {6, true, true, 0}},
      {"wide, everything", {12, true, true, 0}},
      {"narrow, no snapshots", {6, false, true, 0}},
      {"wide, no logs", {12, true, false, 0}},
      {"narrow, no logs or snapshots", {6, false, false, 0}},
      {"narrow, many disks", {6, true, true, 120}},
      {"wide, many disks", {12, false, true, 500}},
  };
  for (const RoundTripCase& c : cases) {
    SCOPED_TRACE(c.name);
    StripeGroupDesc d;
    buildSample(&d, c.shape);
    const std::vector<char> image = encode(d);
    // The length word at byte 8 covers the whole record, padding included.
    EXPECT_EQ(get32(image, 8), uint32_t(image.size()));
    EXPECT_EQ(image.size() % 4, 0u);
    StripeGroupDesc back;
    ASSERT_EQ(decode(image, &back), E_OK);
    EXPECT_TRUE(back == d);
    // What comes back encodes to the same bytes.
    EXPECT_TRUE(encode(back) == image);
  }
}

TEST_F(SGDescFormatTest, WideAddressesKeepTheHighWordOfTheDiskSize) {
  StripeGroupDesc d, back;
  buildSample(&d, Shape{12});
  ASSERT_EQ(decode(encode(d), &back), E_OK);
  // With 12-byte addresses both halves are stored: high word 1 and low word 0x1000 make
  // 0x100001000 sectors. The narrow form keeps the low word only.
  EXPECT_EQ(back.diskDataPP[0]->nSectors, 0x100001000LL);
  EXPECT_EQ(back.diskDataPP[0]->nSectors_high32, 1u);
  EXPECT_EQ(back.diskDataPP[0]->nSectors_low32, 0x1000u);
}

TEST_F(SGDescFormatTest, FormWithoutLogsHasNoLogWordsNorRecords) {
  StripeGroupDesc d;
  buildSample(&d);
  const std::vector<char> full = encode(d);
  const std::vector<char> sent = encode(d, 1);
  // Two log records of 26 bytes each, 52 in all. As 52 is a multiple of 4, both forms end with the
  // same padding, and the sizes differ by exactly this much.
  const int logBytes = 2 * (20 + 6);
  EXPECT_EQ(d.calcSize(1), d.calcSize(0) - logBytes);
  ASSERT_EQ(sent.size(), full.size() - logBytes);
  // The log words of the fixed part, bytes 416 to 431, are cleared as well, so a reader finds a
  // log count of 0.
  for (int off : {416, 420, 424, 428}) EXPECT_EQ(get32(sent, off), 0u) << off;
  // Everything else is the full record with the log records cut out.
  const size_t logsAt = 512 + NameBytes + 12 + 81 + 77 + 81;
  // Starts behind the length and checksum at bytes 8 to 15, which must differ, and jumps over the
  // cleared log words.
  for (size_t i = 16; i < logsAt; i++) {
    if (i == 416) i = 432;
    ASSERT_EQ(sent[i], full[i]) << i;
  }
  // From the place of the logs onwards, each byte of the short form sits 52 bytes later in the
  // full one.
  for (size_t i = logsAt; i < sent.size(); i++) ASSERT_EQ(sent[i], full[i + logBytes]) << i;

  StripeGroupDesc back;
  ASSERT_EQ(decode(sent, &back), E_OK);
  EXPECT_EQ(back.nLogDataItems, 0);
  EXPECT_EQ(back.maxLogGroupNum, 0);
  // With no logs stored, the decoder leaves the table pointer null, so code that walks the logs
  // has to go by the count.
  EXPECT_EQ(back.logDataP, nullptr);
  EXPECT_EQ(back.nDiskDataItems, 3);
}

// An image whose optional fields are all 0.
std::vector<char> minimalImage(int version = 802) {
  // Only the fixed part exists: no name, disks, logs or snapshots. The words set below are those
  // the decoder needs to accept the image, and the few whose effect the test looks at.
  std::vector<char> b(512, 0);
  put32(b, 0, 0x59A2B96F);
  put32(b, 4, uint32_t(version));
  put32(b, 8, 512);
  put32(b, 132, 512);
  put32(b, 136, 8192);
  put32(b, 140, 32);
  put32(b, 144, 512);
  put32(b, 148, 4096);
  put32(b, 192, uint32_t(-1));            // avgFileSize: no check
  put32(b, 292, 4);                       // nAllocRegions
  put32(b, 300, 1001);                    // nInodes
  put32(b, 324, uint32_t(-5));            // surplusInodes
  reseal(b);
  return b;
}

TEST_F(SGDescFormatTest, StoredZerosDecodeAsTheDefaults) {
  StripeGroupDesc d;
  ASSERT_EQ(decode(minimalImage(), &d), E_OK);
  // Some defaults derive from other fields. The three versions take the format version 802, the
  // subblock counts take the 32 subblocks of a full block, and maxInodes takes nInodes. A negative
  // surplus becomes 0. The inode map borrows the 4 allocation regions, and 1001 inodes over 4
  // regions round up to 251 bits per segment.
  expectFields({
      {"sgDescAreaSize", d.sgDescAreaSize, 65536},
      {"metadataAtomicSectorSize", d.metadataAtomicSectorSize, 512},
      {"logFileSize", d.logFileSize, 245760},
      {"ioParallelism", d.ioParallelism, 1},
      {"diskAddrSize", d.diskAddrSize, 6},
      {"xAttrFileInode", d.xAttrFileInode, -1},
      {"sumFileInode", d.sumFileInode, -1},
      {"dirAlignmentShift", d.dirAlignmentShift, 4},
      {"subblocksPerDirBlock", d.subblocksPerDirBlock, 32},
      {"subblocksPerInodeBlock", d.subblocksPerInodeBlock, 32},
      {"subblocksPerAllocMapBlock", d.subblocksPerAllocMapBlock, 32},
      {"subblocksPerIAllocMapBlock", d.subblocksPerIAllocMapBlock, 32},
      {"curSGMgrVersion", d.curSGMgrVersion, 802},
      {"curHelperVersion", d.curHelperVersion, 802},
      {"curMNodeVersion", d.curMNodeVersion, 802},
      {"maxInodes", d.maxInodes, 1001},
      {"surplusInodes", d.surplusInodes, 0},
      {"nSegmentsPerIRegion", d.nSegmentsPerIRegion, 1},
      {"imapLayout.nRegions", d.imapLayout.nRegions, 4},
      {"imapLayout.nBitsPerSegment", d.imapLayout.nBitsPerSegment, 251},
      {"snaplinkNameP is .snapshots",
       d.snaplinkNameP != nullptr && strcmp(d.snaplinkNameP, ".snapshots") == 0, 1},
      {"nameP", d.nameP == nullptr, 1},
      {"configVersionOnDisk", d.configVersionOnDisk, 0},
  });
}

TEST_F(SGDescFormatTest, Byte54TellsWhetherAMigrationIsPending) {
  const struct {
    uint8_t stored;
    int pending;
  } rows[] = {{0, 1}, {1, 0}, {2, 1}};
  for (const auto& r : rows) {
    std::vector<char> b = minimalImage();
    b[54] = char(r.stored);
    reseal(b);
    StripeGroupDesc d;
    ASSERT_EQ(decode(b, &d), E_OK);
    EXPECT_EQ(d.descMigratePending, r.pending) << int(r.stored);
    // The encoder writes 1 or 2 but no 0, so an image holding 0 does not come back byte for byte.
    EXPECT_EQ(encode(d)[54], r.pending ? 2 : 1);
  }
}

TEST_F(SGDescFormatTest, SnapshotsEnableTheLinkAndCifsSemanticNeedsByteOne) {
  StripeGroupDesc d;
  buildSample(&d);
  std::vector<char> b = encode(d);
  // The flag is cleared while the sample's snapshot stays, so the 1 expected below can only come
  // from the snapshot.
  b[52] = 0;
  b[53] = 2;
  reseal(b);
  StripeGroupDesc back;
  ASSERT_EQ(decode(b, &back), E_OK);
  EXPECT_EQ(back.snaplinkEnabled, 1);
  // The decoder takes only a byte of exactly 1 as set; the 2 stored here reads as off.
  EXPECT_EQ(back.SMBCIFSSemantic, 0);
}

TEST_F(SGDescFormatTest, DefaultSnapshotDirectoryIsStoredAsLengthZero) {
  // One version on each side of 500, where decoding starts to turn a length of 0 back into the
  // default name.
  for (int version : {802, 499}) {
    SCOPED_TRACE(version);
    StripeGroupDesc d;
    buildSample(&d, Shape{6, false, true, 0, version});
    StripeGroupDesc::freeSnapName(d.snaplinkNameP);
    d.snaplinkNameP = StripeGroupDesc::allocSnapName(".snapshots", 0);
    const std::vector<char> b = encode(d);
    EXPECT_EQ(b[500], 0);
    EXPECT_EQ(b[501], 0);
    StripeGroupDesc back;
    ASSERT_EQ(decode(b, &back), E_OK);
    if (version >= 500)
      EXPECT_STREQ(back.snaplinkNameP, ".snapshots");
    else
      EXPECT_EQ(back.snaplinkNameP, nullptr);
  }
}

TEST_F(SGDescFormatTest, DiskWithoutNameIsLengthZeroAndOneNul) {
  StripeGroupDesc d;
  buildSample(&d);
  const std::vector<char> b = encode(d);
  const size_t disk1 = 512 + NameBytes + 12 + 81;  // the second disk record
  EXPECT_EQ(get32(b, disk1 + 8), uint32_t(DiskSuspended));
  // Bytes 20 and 21 are the 16-bit name length and 22 is the NUL, which puts the length of the
  // driver type at 23 and 24.
  EXPECT_EQ(b[disk1 + 20], 0);
  EXPECT_EQ(b[disk1 + 21], 0);
  EXPECT_EQ(b[disk1 + 22], 0);            // the NUL alone
  EXPECT_EQ(b[disk1 + 24], 3);            // then "nsd"
  StripeGroupDesc back;
  ASSERT_EQ(decode(b, &back), E_OK);
  // Length 0 decodes to a null pointer, not to an empty string.
  EXPECT_EQ(back.diskDataPP[1]->devNameHintP, nullptr);
  EXPECT_STREQ(back.diskDataPP[1]->driverTypeP, "nsd");
}

// The snapshot records are written from version 700 and read from 500:
// images of 500 to 699 without snapshots agree both ways.
TEST_F(SGDescFormatTest, SnapshotRecordsAreWrittenFrom700AndReadFrom500) {
  StripeGroupDesc d;
  // At 699 the descriptor still holds a snapshot in memory, so the encoder has one to leave out.
  buildSample(&d, Shape{6, true, true, 0, 699});
  const std::vector<char> b = encode(d);
  // No snapshot record: the trailing names follow the logs, and the
  // snapshot's bytes are left as zeros at the end.
  const size_t afterLogs = 512 + NameBytes + 12 + 239 + 52;
  // Reads the string where a snapshot record would start if it were written.
  EXPECT_EQ(std::string(&b[afterLogs]), "latest");
  // The computed size counts the snapshot although no record is written, which is where the zeros
  // at the end come from.
  EXPECT_EQ(b.size(), size_t(d.calcSize(0)));

  StripeGroupDesc noSnaps;
  buildSample(&noSnaps, Shape{6, false, true, 0, 600});
  StripeGroupDesc back;
  ASSERT_EQ(decode(encode(noSnaps), &back), E_OK);
  EXPECT_TRUE(back == noSnaps);

  // A stored snapshot record at version 500 is read.
  std::vector<char> g = goldenSample();
  // Lowers only the version word of the hand-built image; the snapshot record stays in place and
  // has to be read.
  put32(g, 4, 500);
  reseal(g);
  StripeGroupDesc at500;
  ASSERT_EQ(decode(g, &at500), E_OK);
  ASSERT_EQ(at500.nSGSnapItems, 1);
  EXPECT_STREQ(at500.snapDataP[0].snapDirNameP, "snap12");
  EXPECT_STREQ(at500.snapDirLatestP, "latest");
  // At 499 it is not: what follows the logs is taken as the trailing names.
  put32(g, 4, 499);
  reseal(g);
  StripeGroupDesc at499;
  ASSERT_EQ(decode(g, &at499), E_OK);
  // Decoding succeeds all the same, but the slot stays without a name.
  EXPECT_EQ(at499.snapDataP[0].snapDirNameP, nullptr);
}

TEST_F(SGDescFormatTest, StoredChecksum66IsNotChecked) {
  std::vector<char> b = goldenSample();
  // The value 66 in the checksum word turns the check off, so the change on the next line goes
  // through without a reseal.
  put32(b, 12, 66);
  put32(b, 188, 33);  // nNodes, changed without a new checksum
  StripeGroupDesc d;
  ASSERT_EQ(decode(b, &d), E_OK);
  EXPECT_EQ(d.nNodes, 33);
}

struct Refusal {
  const char* name;
  std::function<void(std::vector<char>&)> damage;
  // Clear where the magic, the checksum or the buffer length is itself the fault; the others get a
  // fresh checksum so that decoding reaches the check under test.
  bool resealAfter;
  Errno rc;
  // Message numbers in order. The rows that run out of record return 7 and print nothing.
  std::vector<int> msgs;
  int bufLenDelta = 0;  // bytes handed to the decoder beyond (or short of) the image
};

TEST_F(SGDescFormatTest, DamagedOrForeignImagesAreRefusedWithTheirCode) {
  // Offsets into the first disk record start from 512 + NameBytes + 12, behind the name and two
  // narrow addresses. The record is 81 bytes long, so 81 - 24 is its number of allocation bits,
  // 256 in the sample, and 81 - 20 the offset of its section, 48 in the sample.
  const Refusal rows[] = {
      {"bad magic", [](auto& b) { put32(b, 0, 0x59A2B96E); }, false, 126, {1}},
      {"record longer than its buffer", [](auto&) {}, false, 22, {2}, -4},
      {"length beyond the data", [](auto& b) { put32(b, 8, uint32_t(b.size()) + 4); }, true, 22, {2}},
      {"length below the fixed part", [](auto& b) { put32(b, 8, 508); }, true, 22, {2}},
      {"bad checksum", [](auto& b) { b[700] ^= 1; }, false, 22, {2}},
      {"version 4", [](auto& b) { put32(b, 4, 4); }, true, 236, {1}},
      {"version 803", [](auto& b) { put32(b, 4, 803); }, true, 236, {1}},
      {"word at byte 152", [](auto& b) { put32(b, 152, 1); }, true, 236, {1}},
      {"diskAddrSize 8", [](auto& b) { put32(b, 240, 8); }, true, 22, {2}},
      {"2049 disks", [](auto& b) { put32(b, 412, 2049); }, true, 22, {2}},
      {"more logs than the record holds", [](auto& b) { put32(b, 428, 20); }, true, 22, {2}},
      {"more snapshots than slots", [](auto& b) { put32(b, 452, 5); }, true, 22, {2}},
      {"more snapshots than slots, below the version that reads them",
       [](auto& b) {
         // The count is refused even at a version whose snapshot records are not read.
         put32(b, 4, 499);
         put32(b, 452, 5);
       },
       true, 22, {2}},
      {"a negative number of disks", [](auto& b) { put32(b, 412, uint32_t(-1)); }, true, 22, {2}},
      {"snapshot table beyond 32 bits", [](auto& b) { put32(b, 456, 0x7FFFFFFF); }, true, 22, {2}},
      // Slots beyond the 16-bit snapshot ids would take the shared pool for
      // nothing: a 512-byte image does not get a table of that size.
      {"a snapshot table larger than snapshot ids reach", [](auto& b) { put32(b, 456, 0x10000); },
       true, 22, {2}},
      {"a snapshot table of a million slots", [](auto& b) { put32(b, 456, 1000000); }, true, 22,
       {2}},
      {"three inode-0 replicas", [](auto& b) { put32(b, 400, 3); }, true, 22, {2}},
      {"no inode-map regions to divide by",
       [](auto& b) {
         // Both region counts have to go, because a 0 at byte 352 alone falls back to the count at
         // byte 292.
         put32(b, 292, 0);
         put32(b, 352, 0);
         put32(b, 328, 0);
       },
       true, 22, {2}},
      {"a name past the record", [](auto& b) { put32(b, 44, 4000); }, true, 7, {}},
      {"more disks than the record holds", [](auto& b) { put32(b, 412, 40); }, true, 7, {}},
      {"allocation bits beyond any suballocator",
       [](auto& b) { put32(b, 512 + NameBytes + 12 + 81 - 24, 0x7FFFFFF0); }, true, 22, {2}},
      // A section of the map's segments outside the segment's record, of
      // a disk in use or of one being added.
      {"a section past the segment's record",
       [](auto& b) { put32(b, 512 + NameBytes + 12 + 81 - 20, 0x7FFFFFF0); }, true, 22, {2}},
      {"a disk being added with its section before the record",
       [](auto& b) {
         // Byte 8 of a disk record, right behind the uid, is the status.
         put32(b, 512 + NameBytes + 12 + 8, 5);
         put32(b, 512 + NameBytes + 12 + 81 - 20, uint32_t(-64));
       },
       true, 22, {2}},
      {"quorum weights below the read quorum", [](auto& b) { put16(b, 32, 5); }, true, 22, {3}},
  };
  for (const Refusal& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<char> b = goldenSample();
    r.damage(b);
    if (r.resealAfter) reseal(b);
    messages().clear();
    // A negative delta cuts bytes off the end while the length word still names the full size;
    // with 0 the image is passed whole.
    std::vector<char> given(b.begin(), b.end() + std::min(r.bufLenDelta, 0));
    StripeGroupDesc d;
    EXPECT_EQ(decode(given, &d), r.rc);
    EXPECT_EQ(msgNumbers(), r.msgs);
  }
}

TEST_F(SGDescFormatTest, InconsistentQuorumNamesItsNumbers) {
  std::vector<char> b = goldenSample();
  put16(b, 36, 1);  // writeQuorum[0]: 3 + 1 does not exceed the size 4
  reseal(b);
  StripeGroupDesc d;
  EXPECT_EQ(decode(b, &d), E_INVAL);
  // Stops the test before messages()[0] is read from an empty list.
  ASSERT_EQ(messages().size(), 1u);
  EXPECT_EQ(messages()[0].text,
            "Inconsistent file system quorum. readQuorum=3 writeQuorum=1 quorumSize=4.\n");
}

TEST_F(SGDescFormatTest, EncoderNeedsTheWholeLengthInItsBuffer) {
  StripeGroupDesc d;
  buildSample(&d);
  const int n = d.calcSize(0);
  // Larger than the record and filled with 'x', so that the last loop can tell bytes the encoder
  // cleared from bytes it left alone.
  std::vector<char> buf(n + 64, 'x');
  // The third argument is the room in the buffer; one byte less than the requested length gives 7.
  EXPECT_EQ(d.writeToBuf(buf.data(), n, n - 1, 0), 7);
  // A length that the pieces do not fit leaves the record without its magic.
  EXPECT_EQ(d.writeToBuf(buf.data(), n - 4, n + 64, 0), 7);
  // A reader therefore does not take the partial record for a descriptor.
  EXPECT_NE(get32(buf, 0), 0x59A2B96Fu);
  // Length 0 means the size of the full record.
  ASSERT_EQ(d.writeToBuf(buf.data(), 0, n + 64, 0), E_OK);
  EXPECT_EQ(get32(buf, 8), uint32_t(n));
  // The rest of the buffer is cleared too, up to the room given, and not just the record.
  for (int i = n; i < n + 64; i++) ASSERT_EQ(buf[i], 0) << i;
}

TEST_F(SGDescFormatTest, RecycledDescriptorIsEmptyAndDecodesAgain) {
  const std::vector<char> g = goldenSample();
  StripeGroupDesc d;
  ASSERT_EQ(decode(g, &d), E_OK);
  EXPECT_EQ(d.recycle(), E_OK);
  EXPECT_EQ(d.nameP, nullptr);
  EXPECT_EQ(d.nDiskDataItems, 0);
  // The array of disk pointers remains after recycling, with its entries null.
  EXPECT_EQ(d.diskDataPP[0], nullptr);
  EXPECT_EQ(d.snapDataP, nullptr);
  EXPECT_EQ(d.failureGroupBitmapP[0], nullptr);
  // The same object is used again, so anything recycle left behind would collide with the second
  // decode.
  ASSERT_EQ(decode(g, &d), E_OK);
  EXPECT_STREQ(d.nameP, "fs1");
}

TEST_F(SGDescFormatTest, SnapshotTableResizeKeepsTheRecordsInUse) {
  StripeGroupDesc d;
  buildSample(&d);
  // A table without slots is refused with 23, and the calls after it still find the sample's
  // table.
  EXPECT_EQ(d.setMaxSnapItems(0), 23);
  ASSERT_EQ(d.setMaxSnapItems(9), E_OK);
  EXPECT_EQ(d.maxSGSnapItems, 9);
  // A change of size raises the table's version by one, from 3 to 4.
  EXPECT_EQ(d.snapDataVersion, 4);
  EXPECT_STREQ(d.snapDataP[0].snapDirNameP, "snap12");
  // Slots gained by growing from 4 to 9 start out empty.
  EXPECT_EQ(d.snapDataP[8].snapDirNameP, nullptr);
  // Asking for the present size succeeds without touching the version, so repeating a call does
  // not look like a change.
  EXPECT_EQ(d.setMaxSnapItems(9), E_OK);
  EXPECT_EQ(d.snapDataVersion, 4);
}

}  // namespace
