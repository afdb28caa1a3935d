// The log's stored forms pinned byte for byte: the descriptor and its
// checksum, a sector header, a record header and one field of each letter;
// the layout of a replica for each case of spb - hdr - 2, and the
// LSN-to-position rule.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "log/LogFormat.h"

namespace {

// Encodes descriptors, headers and fields through the functions of log/LogFormat.h and compares
// the results with literal byte strings, so a change of width, byte order or padding shows up as a
// failed comparison. The descriptor tests also read sectors back, intact and altered, to check
// which ones the decoder accepts. The last two tests are pure arithmetic on sector counts and
// LSNs. The tests share no state beyond the two small helpers here.
std::vector<uint8_t> bytes(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  return std::vector<uint8_t>(b, b + n);
}

// Overwrites the update time with constants. The time lies inside the encoded 52 bytes and under
// the checksum, so both would vary with any other time.
LogFileDescriptor timed(LogFileDescriptor d) {
  d.updateSec.set(0x5F000000);
  d.updateNsec.set(0x123);
  return d;
}

TEST(LogFormat, ANewDescriptorStandsAtItsOffsetsWithItsChecksum) {
  const LogFileDescriptor d = timed(LogFileDescriptor::fresh(0x01000101));
  char sector[512];
  // The 0xAA fill shows that the writer itself clears bytes 52 to 511. Without it, zeros left in
  // the buffer by chance could pass.
  memset(sector, 0xAA, sizeof sector);
  writeLogDescSector(d, sector, sizeof sector);
  const std::vector<uint8_t> expected = {
      0x10, 0x2B, 0x87, 0x5E,  0x00, 0x00, 0x00, 0x01,  // magic, formatVersion 1
      0x5F, 0x00, 0x00, 0x00,  0x00, 0x00, 0x01, 0x23,  // lastUpdateTime
      0xCC, 0x57, 0x70, 0xB0,  0x00, 0x00, 0x00, 0x03,  // checksum, status available
      0x00, 0x00, 0x00, 0x00,  0xFF, 0xFF, 0xFF, 0xFF,  // nLogDataSectorsInUse 0, tail -1
      0x00, 0x00, 0x00, 0x00,  0x00, 0x00, 0x00, 0x00,  // tailLsn 0
      0xFF, 0xFF, 0xFF, 0xFF,  0xFF, 0xFF, 0xFF, 0xFF,  // lastLogGroupNum, lastLogUser -1
      0x01, 0x00, 0x01, 0x01};                          // system flags
  EXPECT_EQ(bytes(sector, 52), expected);
  EXPECT_EQ(bytes(sector + 52, 460), std::vector<uint8_t>(460, 0)) << "the rest is zero";
  LogFileDescriptor back;
  ASSERT_EQ(readLogDescSector(sector, sizeof sector, &back), E_OK);
  EXPECT_EQ(memcmp(&back, sector, 52), 0);
}

// Each field changed here gets a value that is easy to find in the bytes: 27 is 0x1B at offset 24,
// tail 5 is at 28, and the 8-byte LSN 0x3A00 starts at 32. The checksum at offset 16 differs from
// that of a new descriptor because it covers these fields.
TEST(LogFormat, ADescriptorInUseEncodesEveryField) {
  LogFileDescriptor d = timed(LogFileDescriptor::fresh(0x01000101));
  d.status.set(1);
  d.nLogDataSectorsInUse.set(27);
  d.tailSectorOffset.set(5);
  d.tailLsn.set(0x3A00);
  d.lastLogGroupNum.set(4);
  d.lastLogUser.set(1);
  char sector[512];
  writeLogDescSector(d, sector, sizeof sector);
  const std::vector<uint8_t> expected = {
      0x10, 0x2B, 0x87, 0x5E, 0x00, 0x00, 0x00, 0x01, 0x5F, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x01, 0x23, 0xCC, 0x57, 0xAA, 0xD6, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
      0x00, 0x1B, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x3A,
      0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x01, 0x01};
  EXPECT_EQ(bytes(sector, 52), expected);
}

TEST(LogFormat, DescriptorChecksumAndRangeCases) {
  char good[512];
  LogFileDescriptor d = timed(LogFileDescriptor::fresh(0x01000101));
  d.status.set(1);
  d.nLogDataSectorsInUse.set(27);
  // 26 is the last valid index for 27 sectors in use, so the good sector sits at the limit and the
  // case that stores 27 is one past it.
  d.tailSectorOffset.set(26);
  d.tailLsn.set(0x3A00);
  writeLogDescSector(d, good, sizeof good);
  struct Case {
    const char* what;
    int offset;          // a word of the sector set to value
    uint32_t value;
    bool keepChecksum;   // the stored checksum is left as it was
    Errno rc;
  };
  // The checksum covers the whole sector, so even a change at offset 400, beyond the descriptor's
  // fields, is refused. A stored 66 turns the comparison off: a different magic, version or status
  // then passes, but the ranges are still checked. 0x80000000 at offset 32 sets the sign bit of
  // the 64-bit tail LSN.
  const Case cases[] = {
      {"computed checksum", -1, 0, true, E_OK},
      {"one byte of the descriptor changed", 20, 3, true, E_INVAL},
      {"one byte past the descriptor changed", 400, 1, true, E_INVAL},
      {"66 with another magic", 0, 0xDEADBEEF, false, E_OK},
      {"66 with another version and status", 4, 9, false, E_OK},
      {"66, tail beyond the sectors in use", 28, 27, false, E_INVAL},
      {"66, negative sectors in use", 24, 0xFFFFFFFF, false, E_INVAL},
      {"66, negative tail LSN", 32, 0x80000000, false, E_INVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char s[512];
    memcpy(s, good, sizeof s);
    if (c.offset >= 0) {
      be32 w;
      w.set(c.value);
      memcpy(s + c.offset, w.b, 4);
    }
    // Replacing the checksum lets the altered word reach the range checks. Otherwise the mismatch
    // alone would give E_INVAL and prove nothing about ranges.
    if (!c.keepChecksum) {
      be32 w;
      w.set(LOG_DESC_NO_CHECKSUM);
      memcpy(s + LogDescChecksumOffset, w.b, 4);
    }
    LogFileDescriptor out;
    EXPECT_EQ(readLogDescSector(s, sizeof s, &out), c.rc);
  }
}

TEST(LogFormat, SectorHeaderAndRecordHeaderBytes) {
  uint8_t s[16];
  memset(s, 0xEE, sizeof s);
  auto* h = logSectorHeaderAt(reinterpret_cast<char*>(s));
  h->sectorLsn.set(0x0000000000123400ull);
  h->firstRecOffset.set(16);
  // 496 is a full 512-byte sector less its 16-byte header, stored high byte first as 01 F0.
  h->validLen.set(496);
  h->reserved.set(0);
  const std::vector<uint8_t> expected = {0x00, 0x00, 0x00, 0x00, 0x00, 0x12, 0x34, 0x00,
                                         0x00, 0x10, 0x01, 0xF0, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(bytes(s, 16), expected);
  // The kind goes in the high bits and the type in the low ones: endCompound gives 0x3000, and
  // type 17 adds 0x11. singleRecord adds nothing, so type 49 stays 0x0031.
  const uint16_t rh = logRecordHeader(endCompound, 17);
  EXPECT_EQ(rh, 0x3011);
  EXPECT_EQ(logRecordHeader(singleRecord, 49), 0x0031);
}

TEST(LogFormat, OneFieldOfEachLetter) {
  uint8_t inode[128];
  for (int i = 0; i < 128; i++) inode[i] = uint8_t(i);
  const DiskAddr96 da = DiskAddr96::make(3, 0x0102030405ull);
  RepDiskAddr two;
  two.append(DiskAddr96::make(1, 0x40));
  two.append(DiskAddr96::make(2, 0x48));
  RepDiskAddr broken;
  broken.broken = 1;
  const char data[] = "abcde";
  struct Case {
    char letter;
    LogFieldValue v;
    int width;
    std::vector<uint8_t> out;
  };
  const std::vector<uint8_t> daWide = {0, 0, 0, 3, 0, 0, 0, 1, 2, 3, 4, 5};
  const std::vector<uint8_t> daNarrow = {0, 3, 2, 3, 4, 5};
  std::vector<uint8_t> rTwo = {0x02, 0x00, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x40,
                               0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0x48};
  // Numbers are stored low byte first and cut to the letter's size, so '2' keeps 0x2345 of
  // 0x12345. Disk addresses are stored high byte first; at width 6 the disk number keeps two bytes
  // and the sector its low four, losing the leading 1. A broken replica set becomes FF FF with no
  // addresses. Odd 'v' data gets a zero pad byte that its length doesn't count.
  const Case cases[] = {
      {'2', {0x12345, nullptr, 0}, 12, {0x45, 0x23}},
      {'4', {0x11223344, nullptr, 0}, 12, {0x44, 0x33, 0x22, 0x11}},
      {'g', {0x11223344, nullptr, 0}, 12, {0x44, 0x33, 0x22, 0x11}},
      {'8', {0x0102030405060708ll, nullptr, 0}, 12, {8, 7, 6, 5, 4, 3, 2, 1}},
      {'d', {0, &da, 0}, 12, daWide},
      {'d', {0, &da, 0}, 6, daNarrow},
      {'r', {0, &two, 0}, 12, rTwo},
      {'r', {0, &broken, 0}, 12, {0xFF, 0xFF}},
      {'v', {0, data, 5}, 12, {0x05, 0x00, 'a', 'b', 'c', 'd', 'e', 0x00}},
      {'v', {0, data, 4}, 12, {0x04, 0x00, 'a', 'b', 'c', 'd'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.letter) + " width " + std::to_string(c.width));
    uint8_t out[64];
    const int n = logEncodeField(c.letter, c.v, c.width, 104, reinterpret_cast<char*>(out));
    EXPECT_EQ(bytes(out, size_t(n)), c.out);
  }
  uint8_t out[160];
  // The inode length passed in decides how much of an 'i' field is copied. Every source byte
  // equals its own index, so a shifted copy can't match.
  for (int len : {104, 128}) {
    const LogFieldValue v{0, inode, 0};
    ASSERT_EQ(logEncodeField('i', v, 12, len, reinterpret_cast<char*>(out)), len);
    EXPECT_EQ(bytes(out, size_t(len)), bytes(inode, size_t(len)));
  }
  EXPECT_EQ(logVarFieldBytes(5), 8) << "a 'v' field of length 5 takes 2 + 6 bytes";
}

TEST(LogFormat, ExtentsAndHeaderPlacesForEachCase) {
  struct Case {
    const char* what;
    int spb, hdr;
    int n0, n1, n2;
    LogHeaderPlace place;
  };
  // With k = spb - hdr - 2, k is what block 0 has left after the header and two descriptor copies.
  // The two slots come next, spilling into block 1 when k is below 2. For spb 8 and hdr 1, the
  // descriptors take sectors 1 and 2, the slots 3 and 4, and data the remaining three.
  const Case cases[] = {
      {"k < 0", 4, 3, -1, -1, -1, {}},
      {"k = 0: both slots in block 1", 3, 1, 0, 1, 3, {0, 1, 1, 0, 1, 1}},
      {"k = 1: slot 1 in block 1", 4, 1, 0, 3, 4, {0, 1, 0, 3, 1, 0}},
      {"k = 5: 512-byte inodes, 8-sector blocks", 8, 1, 3, 8, 8, {0, 1, 0, 3, 0, 4}},
      {"k = 2", 8, 4, 0, 8, 8, {0, 4, 0, 6, 0, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(logExtentSectors(c.spb, c.hdr, 0), c.n0);
    EXPECT_EQ(logExtentSectors(c.spb, c.hdr, 1), c.n1);
    EXPECT_EQ(logExtentSectors(c.spb, c.hdr, 2), c.n2);
    // A negative k leaves no room for the descriptors, so there is no placement to compare.
    if (c.n0 < 0) continue;
    const LogHeaderPlace p = logHeaderPlace(c.spb, c.hdr);
    EXPECT_EQ(p.descBlock, c.place.descBlock);
    EXPECT_EQ(p.descSector, c.place.descSector);
    EXPECT_EQ(p.slot0Block, c.place.slot0Block);
    EXPECT_EQ(p.slot0Sector, c.place.slot0Sector);
    EXPECT_EQ(p.slot1Block, c.place.slot1Block);
    EXPECT_EQ(p.slot1Sector, c.place.slot1Sector);
    // The extents of a 4-block replica add up to its data sectors.
    EXPECT_EQ(c.n0 + c.n1 + 2 * c.n2, logReplicaDataSectors(4, c.spb, c.hdr));
  }
  EXPECT_EQ(logReplicaDataSectors(4, 8, 1), 27);
}

TEST(LogFormat, LsnToPosition) {
  struct Case {
    int64_t lsn, tailLsn;
    int tailOffset, nInUse;
    int64_t index;
  };
  // The index is the tail's offset plus the whole sectors between the two LSNs, modulo the sectors
  // in use. From offset 5, 22 sectors on gives 27, which wraps to 0; 53 sectors on gives 58, which
  // goes round twice and lands on 4.
  const Case cases[] = {
      {0x3A00, 0x3A00, 0, 27, 0},   {0x3A10, 0x3A00, 0, 27, 0},  // inside the tail sector
      {0x3C00, 0x3A00, 5, 27, 6},   {0x3A00 + 22 * 512, 0x3A00, 5, 27, 0},  // wraps round
      {0x3A00 + 53 * 512, 0x3A00, 5, 27, 4},
  };
  for (const Case& c : cases)
    EXPECT_EQ(logDataSectorIndex(c.lsn, 512, c.tailLsn, c.tailOffset, c.nInUse), c.index)
        << c.lsn;
}

}  // namespace
