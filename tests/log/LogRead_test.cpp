// Reading a log back in replay: every field letter as the appender wrote
// it (wide and narrow disk addresses), a log written big-endian, the end of
// the log (a stale sector, a partly filled one, two replicas that differ, a
// record cut off), and marking a log available.

#include <gtest/gtest.h>

#include <vector>

#include "log/LogImage.h"
#include "log/LogWorld.h"
#include "platform/cxi/cxiDiskFaults.h"

namespace {

using namespace logtest;

// Fixture for tests that put record bytes straight onto a log's data sectors or append them, then
// read them back as a replay does. For images the order matters: preparedLog gives the tail LSN,
// the SectorStream is numbered from it, putData writes the sectors, and replay opens the log for
// next and getNextRecord in turn.
class LogRead : public LogWorld {
 protected:
  // Writes sectors as data sectors 0.. of each replica of a 4-block log.
  void putData(StripeGroup* sg, const RepDiskAddr& rda, const std::vector<std::string>& s,
               int replica = -1) {
    for (int r = 0; r < rda.nReplicas; r++) {
      // A replica of -1 writes the same sectors to each replica; an index picks one, which lets a
      // test make the two differ.
      if (replica >= 0 && r != replica) continue;
      const int64_t base = int64_t(rda.addrs[r].getSector());
      for (size_t i = 0; i < s.size(); i++) {
        // Block 0 has room for three data sectors after its five leading ones, so sector 2 lands
        // at base + 7 and sector 3 at base + Spb, the start of block 1. This holds because the
        // replica's blocks follow one another on the disk.
        const int64_t at = i < 3 ? base + 5 + int64_t(i) : base + Spb + int64_t(i) - 3;
        disktest::putFileBytes(diskFile(sg, rda.addrs[r].getDiskNum() - 1), at * Sector, s[i]);
      }
    }
  }
  // A log opened and closed for appending: its tail, ready for images.
  int64_t preparedLog(StripeGroup* sg, const RepDiskAddr& rda) {
    // Opening writes descriptors with a fresh tail and the status LogNeedsRecovery, and closing
    // leaves that status, so a later replay has a log to read. Images must start at the tail
    // returned here: a sector with another LSN ends the log.
    LogFile* lf = openLog(sg, rda);
    const int64_t tail = lf->desc.getTailLsn();
    closeLog(sg);
    return tail;
  }
  struct Next {
    CompoundLogRecordKind kind;
    LogRecordType type;
    int64_t lsn;
    unsigned eol;
  };
  // Reads the header of the next record. The end of the log is not an error: the call still
  // answers E_OK and sets eol, so callers look at eol before they use the type or the LSN.
  static Next next(LogFile* r) {
    Next n{};
    EXPECT_EQ(r->getNextRecordKindAndType(&n.kind, &n.type, &n.lsn, &n.eol), E_OK);
    return n;
  }
};

// Appends three records that between them use each field letter, forces them to disk and replays
// them, once with wide and once with narrow disk addresses. Each width gets its own file system,
// since the width is fixed when that is made.
TEST_F(LogRead, EveryFieldLetterReadsBackAsAppended) {
  for (int width : {WIDEDASIZE, NARROWDASIZE}) {
    SCOPED_TRACE(width);
    StripeGroup* sg = makeLogFS(width == 12 ? "fsw" : "fsn", 1, width);
    const RepDiskAddr rda = makeLog(sg, 10000, {0});
    LogFile* lf = openLog(sg, rda);
    ASSERT_NE(lf, nullptr);
    // The length of an 'i' field depends on the address width, so the comparison below stops at
    // inodeLen; the 128-byte buffers are just large enough holders.
    const int inodeLen = Inode::getHeaderLen(width);
    std::string inode(128, '\0');
    // Multiplying by 3 gives 128 different byte values even after wrapping at 256, so a shifted or
    // repeated copy would show.
    for (int i = 0; i < 128; i++) inode[size_t(i)] = char(i * 3);
    const DiskAddr96 da = DiskAddr96::make(1, 0x123456);
    RepDiskAddr two = sgtest::SGWorld::addr(0x800, 0, 1);
    RepDiskAddr broken;
    broken.broken = 1;
    const std::string name = "abc";  // odd: one pad byte
    ASSERT_EQ(lf->reserve(19, 4, 1), E_OK);
    ASSERT_EQ(lf->reserve(17, 4, 1), E_OK);
    int64_t l1, l2, l3;
    ASSERT_EQ(lf->append(1, singleRecord, 0, 0, &l1, "248dr", -2, 0xDEADBEEFu, int64_t(-5), &da, &two), E_OK);
    ASSERT_EQ(lf->append(19, singleRecord, 0, 3, &l2, "r2iv", &broken, 0x7FFF, inode.data(), 3, name.data()), E_OK);
    ASSERT_EQ(lf->append(17, singleRecord, 0, 0, &l3, "r24r222ggv", &two, 1, 2u, &two, 3, 4, 5,
                         0x01020304u, 0x0A0B0C0Du, 0, ""),
              E_OK);
    // The replay reads from the disk, so the records are forced up to the LSN after the last one
    // before the log is closed.
    ASSERT_EQ(force(lf, lf->afterLastRecLsn), E_OK);
    closeLog(sg);

    LogFile* r = replay(sg, rda);

    ASSERT_NE(r, nullptr);
    Next n = next(r);
    EXPECT_EQ(n.lsn, l1);
    EXPECT_EQ(n.type, 1);
    EXPECT_EQ(n.kind, singleRecord);
    int16_t s16;
    uint32_t u32;
    int64_t s64;
    DiskAddr96 dOut;
    RepDiskAddr rOut;
    unsigned eol = 0;
    ASSERT_EQ(r->getNextRecord(1, &eol, "248dr", &s16, &u32, &s64, &dOut, &rOut), E_OK);
    EXPECT_EQ(s16, -2);
    EXPECT_EQ(u32, 0xDEADBEEFu);
    EXPECT_EQ(s64, -5);
    EXPECT_EQ(dOut, da);
    EXPECT_EQ(rOut, two);

    n = next(r);
    EXPECT_EQ(n.lsn, l2);
    char inodeOut[128] = {};
    char data[16] = {};
    // len goes in as the capacity of data and comes back as the length of the field, which is why
    // it is set again before each later read of a 'v' field.
    int len = sizeof data;
    ASSERT_EQ(r->getNextRecord(19, &eol, "r2iv", &rOut, &s16, inodeOut, &len, data), E_OK);
    EXPECT_TRUE(rOut.isBroken());
    EXPECT_EQ(s16, 0x7FFF);
    EXPECT_EQ(std::string(inodeOut, size_t(inodeLen)), inode.substr(0, size_t(inodeLen)));
    EXPECT_EQ(len, 3);
    EXPECT_EQ(std::string(data, 3), name);

    n = next(r);
    EXPECT_EQ(n.lsn, l3) << "the pad byte of 'v' was skipped";
    RepDiskAddr r2;
    int16_t a, b, c, d;
    uint32_t e, g1, g2;
    len = sizeof data;
    ASSERT_EQ(r->getNextRecord(17, &eol, "r24r222ggv", &rOut, &a, &e, &r2, &b, &c, &d, &g1, &g2, &len, data),
              E_OK);
    EXPECT_EQ(rOut, two);
    EXPECT_EQ(r2, two);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(e, 2u);
    EXPECT_EQ(b, 3);
    EXPECT_EQ(d, 5);
    EXPECT_EQ(g1, 0x01020304u);
    EXPECT_EQ(g2, 0x0A0B0C0Du);
    EXPECT_EQ(len, 0);
    // The log holds three records, so the fourth request finds its end.
    n = next(r);
    EXPECT_EQ(n.eol, 1u);
  }
}

// Builds a log image by hand in big-endian order, with descriptors that say so, and checks that
// numbers are swapped on reading while disk addresses and text are not.
TEST_F(LogRead, ALogWrittenBigEndianIsConverted) {
  StripeGroup* sg = makeLogFS("fs1", 1);
  const RepDiskAddr rda = makeLog(sg, 10000, {0});
  const int64_t tail = preparedLog(sg, rda);
  // The writer's system flags without the little-endian bit.
  LogFile::RecoveryNeed need;
  Errno rc;
  LogFile* w = recoverLog(sg, rda, &need, &rc);
  LogFileDescriptor d = w->desc;
  d.sysFlags.set(0x03000100);
  // Both copies need the changed flags. They have the same tail, so the choice between them goes
  // by their times, and a copy left unchanged could be the one used.
  ASSERT_EQ(w->writeLogFileDescriptor(d, 0, 0), E_OK);
  ASSERT_EQ(w->writeLogFileDescriptor(d, 0, 1), E_OK);
  // Most significant byte first: be(0x1234, 2) gives the bytes 12 34.
  auto be = [](uint64_t v, int n) {
    std::string s(size_t(n), '\0');
    for (int i = 0; i < n; i++) s[size_t(i)] = char(v >> (8 * (n - 1 - i)));
    return s;
  };
  const DiskAddr96 da = DiskAddr96::make(2, 0x99);
  const RepDiskAddr one = sgtest::SGWorld::addr(0x40, 0);
  // An 'r' field is a two-byte replica count followed by the addresses, here one of 12 bytes. The
  // address bytes are copied as they are; the count alone depends on the writer's order.
  std::string rField = be(1, 2) + std::string(reinterpret_cast<const char*>(one.addrs[0].b), 12);
  SectorStream st(tail, Sector);
  const int64_t lsn = st.record(singleRecord, 1,
                                be(0x1234, 2) + be(0x11223344, 4) + be(0x0102030405060708ull, 8) +
                                    std::string(reinterpret_cast<const char*>(da.b), 12) + rField);
  // The text has odd length 5, so one zero byte pads it. It is added as std::string(1, '\0')
  // because a "\0" literal would append nothing.
  st.record(singleRecord, 2, be(7, 2) + "\x01\x02\x03\x04" + be(5, 2) + "hello" + std::string(1, '\0'));
  putData(sg, rda, st.sectors());

  LogFile* r = replay(sg, rda);

  ASSERT_NE(r, nullptr);
  Next n = next(r);
  EXPECT_EQ(n.lsn, lsn);
  int16_t s16;
  uint32_t u32;
  int64_t s64;
  DiskAddr96 dOut;
  RepDiskAddr rOut;
  unsigned eol = 0;
  ASSERT_EQ(r->getNextRecord(1, &eol, "248dr", &s16, &u32, &s64, &dOut, &rOut), E_OK);
  EXPECT_EQ(s16, 0x1234);
  EXPECT_EQ(u32, 0x11223344u);
  EXPECT_EQ(s64, 0x0102030405060708ll);
  EXPECT_EQ(dOut, da) << "disk addresses are stored big-endian either way";
  EXPECT_EQ(rOut, one) << "the replica count in the writer's order";
  n = next(r);
  EXPECT_EQ(n.type, 2);
  uint32_t g;
  char data[8] = {};
  int len = sizeof data;
  ASSERT_EQ(r->getNextRecord(2, &eol, "24v", &s16, &g, &len, data), E_OK);
  EXPECT_EQ(s16, 7);
  EXPECT_EQ(g, 0x01020304u) << "'4' swapped";
  EXPECT_EQ(len, 5);
  EXPECT_EQ(std::string(data, 5), "hello");
}

// The replica count of an "r" field is in the writer's byte order: the same
// records written little-endian and big-endian read back alike, and a count
// above two is invalid data (214) with the address broken, in either order.
TEST_F(LogRead, ReplicaCountsInEitherByteOrder) {
  for (const bool bigEndian : {false, true}) {
    SCOPED_TRACE(bigEndian ? "big-endian writer" : "little-endian writer");
    StripeGroup* sg = makeLogFS(bigEndian ? "fsb" : "fsl", 2);
    const RepDiskAddr rda = makeLog(sg, 10000, {0});
    const int64_t tail = preparedLog(sg, rda);
    if (bigEndian) {
      LogFile::RecoveryNeed need;
      Errno rc;
      LogFile* w = recoverLog(sg, rda, &need, &rc);
      LogFileDescriptor d = w->desc;
      d.sysFlags.set(0x03000100);  // this system's flags less the little-endian bit
      ASSERT_EQ(w->writeLogFileDescriptor(d, 0, 0), E_OK);
      ASSERT_EQ(w->writeLogFileDescriptor(d, 0, 1), E_OK);
    }
    // Places byte i of v, counted from the lowest, at i or at its mirror: num(2, 2) is 02 00
    // little-endian and 00 02 big-endian.
    auto num = [bigEndian](uint64_t v, int n) {
      std::string s(size_t(n), '\0');
      for (int i = 0; i < n; i++) s[size_t(bigEndian ? n - 1 - i : i)] = char(v >> (8 * i));
      return s;
    };
    const RepDiskAddr two = sgtest::SGWorld::addr(0x800, 0, 1);
    // Gives n addresses by alternating the two that exist, so n = 3 yields the first, the second
    // and the first again without reading past them.
    auto replicas = [](const RepDiskAddr& a, int n) {
      std::string s;
      for (int k = 0; k < n; k++) s += std::string(reinterpret_cast<const char*>(a.addrs[k % 2].b), 12);
      return s;
    };
    const DiskAddr96 da = DiskAddr96::make(2, 0x99);
    const std::string head = num(1, 2) + num(2, 4) + num(3, 8) +
                             std::string(reinterpret_cast<const char*>(da.b), 12);
    SectorStream st(tail, Sector);
    // A count of 2 read in the wrong order would be 0x0200, or 512, and be refused, so this record
    // proves the order used.
    st.record(singleRecord, 1, head + num(2, 2) + replicas(two, 2));
    // The count 0xFFFF stands for a broken address and has the same bytes in either order; no
    // addresses follow it.
    st.record(singleRecord, 1, head + num(0xFFFF, 2));
    // Three addresses really follow the count of 3, so the refusal comes from the count and not
    // from a record cut short. It is the last record, so nothing has to be read after the failure.
    st.record(singleRecord, 1, head + num(3, 2) + replicas(two, 3));
    putData(sg, rda, st.sectors());

    LogFile* r = replay(sg, rda);

    ASSERT_NE(r, nullptr);
    const struct {
      Errno rc;
      RepDiskAddr want;
    } rows[] = {{E_OK, two}, {E_OK, [] {
                                RepDiskAddr b;
                                b.broken = 1;
                                return b;
                              }()},
                {E_METADATA, [] {
                   RepDiskAddr b;
                   b.broken = 1;
                   return b;
                 }()}};
    for (const auto& row : rows) {
      EXPECT_EQ(next(r).type, 1);
      int16_t s16;
      uint32_t u32;
      int64_t s64;
      DiskAddr96 dOut;
      RepDiskAddr rOut;
      unsigned eol = 0;
      // The fields before the count are checked for the refused record too: they have been
      // delivered by the time the count is judged.
      EXPECT_EQ(r->getNextRecord(1, &eol, "248dr", &s16, &u32, &s64, &dOut, &rOut), row.rc);
      EXPECT_EQ(s16, 1);
      EXPECT_EQ(u32, 2u);
      EXPECT_EQ(rOut, row.want);
    }
  }
}

TEST_F(LogRead, TheEndOfTheLog) {
  StripeGroup* sg = makeLogFS("fs1", 2);
  const RepDiskAddr rda = makeLog(sg, 10000, {0, 1});
  const int64_t tail = preparedLog(sg, rda);
  // With its two-byte header a record of type 14 takes 2 + 2 + 4 = 8 bytes, so 496 / 8 = 62 fill a
  // sector. Both fields hold the record's number.
  auto field14 = [](int a) { return le(uint64_t(a), 2) + le(uint64_t(a), 4); };
  // Three sectors of records, 62 of 8 bytes in a full one.
  SectorStream st(tail, Sector);
  std::vector<int64_t> lsns;
  // 150 records make 62 + 62 + 26: two full sectors and a third with 208 bytes in use.
  for (int i = 0; i < 150; i++) lsns.push_back(st.record(singleRecord, 14, field14(i)));
  const std::vector<std::string> good = st.sectors();
  ASSERT_EQ(good.size(), 3u);
  // Counts the records until the end shows, either at a header or inside a record whose fields are
  // cut off; such a record is not counted. Comparing the first field with n also proves that none
  // was skipped or repeated.
  auto count = [&](LogFile* r, std::vector<int64_t>* seen) {
    int n = 0;
    for (;;) {
      Next x = next(r);
      if (x.eol) return n;
      if (seen) seen->push_back(x.lsn);
      int16_t a;
      uint32_t b;
      unsigned eol = 0;
      EXPECT_EQ(r->getNextRecord(14, &eol, "24", &a, &b), E_OK);
      if (eol) return n;
      EXPECT_EQ(a, n);
      n++;
    }
  };
  struct Case {
    const char* what;
    void (*change)(std::vector<std::string>& mine, std::vector<std::string>& other);
    int records;  // read before the end
  };
  const Case cases[] = {
      {"the whole log", [](std::vector<std::string>&, std::vector<std::string>&) {}, 150},
      {"a stale sector ends the log before it",
       [](std::vector<std::string>& m, std::vector<std::string>& o) {
         // Takes one lap of the 27 data sectors off the LSN, as if the sector were left from the
         // round before: 15360 becomes 1536. Both replicas get it, so the stale LSN ends the log
         // and not a difference between them. Sector 0 gives its 62 records.
         logSectorHeaderAt(m[1].data())->sectorLsn.set(logSectorHeaderAt(m[1].data())->sectorLsn.get() - 27 * 512);
         o[1] = m[1];
       },
       62},
      {"a partly filled sector ends the log after it",
       [](std::vector<std::string>& m, std::vector<std::string>& o) {
         // 80 / 8 = 10 records. The later bytes and the next sector, though intact, are not read,
         // since a sector that is not full is the last.
         logSectorHeaderAt(m[0].data())->validLen.set(80);
         o[0] = m[0];
       },
       10},
      {"the other replica's shorter sector is taken",
       [](std::vector<std::string>&, std::vector<std::string>& o) {
         // Replica 0 stays full, yet the smaller length counts: 160 / 8 = 20 records, and sectors
         // 1 and 2 are not reached.
         logSectorHeaderAt(o[0].data())->validLen.set(160);
       },
       20},
      {"the other replica's stale sector ends the log",
       [](std::vector<std::string>&, std::vector<std::string>& o) {
         logSectorHeaderAt(o[1].data())->sectorLsn.set(0);
       },
       62},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from fresh copies and rewrites all three sectors on both replicas, which
    // wipes out the damage of the case before.
    std::vector<std::string> mine = good, other = good;
    c.change(mine, other);
    putData(sg, rda, mine, 0);
    putData(sg, rda, other, 1);
    LogFile* r = replay(sg, rda);
    ASSERT_NE(r, nullptr);
    // Records 62 and 124 come after a filled sector: record 62 was appended under tail + 528 and
    // is reported at tail + 512. Record 0 also starts at offset 16 but follows no record, so the
    // check leaves its LSN as it is.
    std::vector<int64_t> seen;
    EXPECT_EQ(count(r, &seen), c.records);
    // A record after one that filled its sector is reported at that
    // sector's end, 16 below the LSN it was appended under.
    for (size_t i = 0; i < seen.size(); i++)
      EXPECT_EQ(seen[i], i > 0 && lsns[i] % Sector == 16 ? lsns[i] - 16 : lsns[i]) << i;
  }
}

// Replays a record that exactly fills its sector, a short one after it, and one that the log's end
// cuts off after its first field.
TEST_F(LogRead, ARecordThatFollowsAnExactEndAndARecordCutOff) {
  StripeGroup* sg = makeLogFS("fs1", 1);
  const RepDiskAddr rda = makeLog(sg, 10000, {0});
  const int64_t tail = preparedLog(sg, rda);
  SectorStream st(tail, Sector);
  // 2 + 2 + 4 + 2 + 486 = 496: the whole first sector.
  st.record(singleRecord, 2, le(1, 2) + le(2, 4) + varField(std::string(486, 'x')));
  const int64_t second = st.record(singleRecord, 2, le(3, 2) + le(4, 4) + varField(std::string(3, 'y')));
  EXPECT_EQ(second, tail + 512 + 16) << "as the appender numbers it";
  // A third record cut after its 2-byte field.
  st.record(singleRecord, 1, le(9, 2));
  putData(sg, rda, st.sectors());
  LogFile* r = replay(sg, rda);
  ASSERT_NE(r, nullptr);
  Next n = next(r);
  int16_t a;
  uint32_t b;
  char data[600];
  int len = sizeof data;
  unsigned eol = 0;
  ASSERT_EQ(r->getNextRecord(2, &eol, "24v", &a, &b, &len, data), E_OK);
  n = next(r);
  EXPECT_EQ(n.lsn, tail + 512) << "reported at the next sector's start";
  len = sizeof data;
  ASSERT_EQ(r->getNextRecord(2, &eol, "24v", &a, &b, &len, data), E_OK);
  EXPECT_EQ(len, 3);
  EXPECT_EQ(std::string(data, 3), "yyy");
  n = next(r);
  EXPECT_EQ(n.type, 1);
  // These starting values are markers: a field past the cut that was written after all would no
  // longer hold them.
  int32_t u = 0x5555;
  int64_t s64 = 77;
  DiskAddr96 dOut = realBrknDiskAddr96;
  RepDiskAddr rOut;
  // A cut-off record answers E_OK with eol set, and its first field is already filled in, so a
  // caller must test eol before using any of the fields.
  EXPECT_EQ(r->getNextRecord(1, &eol, "248dr", &a, &u, &s64, &dOut, &rOut), E_OK);
  EXPECT_EQ(eol, 1u);
  EXPECT_EQ(a, 9);
  EXPECT_EQ(u, 0x5555) << "fields after the cut are left alone";
  EXPECT_EQ(s64, 77);
  EXPECT_TRUE(dOut.isBroken());
}

// Gives 'v' fields lengths that must not be accepted and checks that each is refused with the
// caller's len unchanged.
TEST_F(LogRead, AVariableLengthBeyondTheCallersBufferIsRefused) {
  StripeGroup* sg = makeLogFS("fs1", 1);
  const RepDiskAddr rda = makeLog(sg, 10000, {0});
  const int64_t tail = preparedLog(sg, rda);
  struct Case {
    const char* what;
    std::string lengthAndData;
    int capacity;
  };
  // 0x9000 is -28672 as a signed 16-bit number. 0x7000 is 28672 and fits the capacity of 32767, so
  // the buffer is not what refuses it. Neither has data after it, yet the answer is E_METADATA and
  // not an end of log, so the length is judged before the bytes are looked for.
  const Case cases[] = {
      {"a negative length", le(0x9000, 2), 64},
      {"longer than the buffer", varField(std::string(40, 'z')), 16},
      {"longer than a record", le(0x7000, 2), 0x7FFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SectorStream st(tail, Sector);
    st.record(singleRecord, 2, le(1, 2) + le(2, 4) + c.lengthAndData);
    putData(sg, rda, st.sectors());
    LogFile* r = replay(sg, rda);
    ASSERT_NE(r, nullptr);
    next(r);
    int16_t a;
    uint32_t b;
    std::vector<char> data(size_t(c.capacity));
    int len = c.capacity;
    unsigned eol = 0;
    EXPECT_EQ(r->getNextRecord(2, &eol, "24v", &a, &b, &len, data.data()), E_METADATA);
    EXPECT_EQ(len, c.capacity) << "the length is not taken";
  }
}

// Marks a log available in four situations: with both replicas writable, then with replica 1's
// descriptors failing while its group is dissolved, while a replay cannot dissolve it, and while
// an appending node cannot.
TEST_F(LogRead, MarkingAvailable) {
  StripeGroup* sg = makeLogFS("fs1", 2);
  const RepDiskAddr rda = makeLog(sg, 10000, {0, 1});
  LogFile* lf = openLog(sg, rda);
  ASSERT_NE(lf, nullptr);
  ASSERT_EQ(lf->markAvailable(LogFile::lfOpenForAppend), E_OK);
  for (int r = 0; r < 2; r++)
    for (int c = 0; c < 2; c++) EXPECT_EQ(diskDesc(lf, r, c).getStatus(), LogAvailable);
  closeLog(sg);

  // Static, so that the lambda below can use them without a capture.
  static int dissolved = 0, dissolveGroup = 0, duringRecovery = -1;
  static Errno dissolveResult = E_OK;
  sgLogGroupService.dissolveLogGroup = [](StripeGroup*, int32_t g, int rec) {
    dissolved++;
    dissolveGroup = g;
    duringRecovery = rec;
    return dissolveResult;
  };
  lf = openLog(sg, rda);
  ASSERT_NE(lf, nullptr);
  // Replica 1's descriptor sectors cannot be written.
  const DiskAddr96 lfd1 = lf->lfd0Addr.addrs[1];
  // The two sectors are replica 1's two descriptor copies, which lie side by side. The fault hits
  // writes alone, so diskDesc can still read the old status from them.
  const int bad = cxiDiskFaultAdd(diskFaultSectors(DiskFault::IOError, sg->disk(1)->devId,
                                                   DiskFaultWrite, int64_t(lfd1.getSector()), 2));
  // Replica 0's copies are enough for success. Replica 1 still says LogNeedsRecovery, so the log
  // group counts as inconsistent and is dissolved.
  EXPECT_EQ(lf->markAvailable(LogFile::lfOpenForAppend), E_OK);
  EXPECT_EQ(diskDesc(lf, 0, 0).getStatus(), LogAvailable);
  EXPECT_EQ(diskDesc(lf, 0, 1).getStatus(), LogAvailable);
  EXPECT_EQ(diskDesc(lf, 1, 0).getStatus(), LogNeedsRecovery);
  EXPECT_EQ(lf->logGroupInconsistent, 1);
  EXPECT_EQ(dissolved, 1);
  EXPECT_EQ(dissolveGroup, 4);
  EXPECT_EQ(duringRecovery, 0);
  EXPECT_EQ(sg->sgMgrData.logGroupNum, -1) << "this node forgets its group";
  // A replay whose group cannot be dissolved keeps it and reports it: the
  // file system goes on.
  dissolveResult = E_CANCELED;
  LogFile::RecoveryNeed need;
  Errno opened;
  // The write fault is still in place, so marking this log fails on replica 1 again. lf is not
  // closed meanwhile, because it is marked once more below.
  LogFile* replayed = recoverLog(sg, rda, &need, &opened, 4);
  ASSERT_EQ(opened, E_OK);
  EXPECT_EQ(replayed->markAvailable(LogFile::lfRecovering), E_OK);
  EXPECT_EQ(replayed->logGroupInconsistent, 1);
  EXPECT_EQ(dissolved, 2);
  EXPECT_EQ(duringRecovery, 1);
  EXPECT_FALSE(sg->isPanicked());
  EXPECT_EQ(diskDesc(replayed, 0, 0).getStatus(), LogAvailable);
  // A node that cannot have its own group dissolved: the file system panics.
  sg->sgMgrData.logGroupNum = 4;
  // The group number was reset to -1 above and had to be put back first. The fault and the refused
  // dissolving are those of the replay; the state passed in is what turns them into a panic.
  EXPECT_EQ(lf->markAvailable(LogFile::lfOpenForAppend), E_PANIC);
  EXPECT_TRUE(sg->isPanicked());
  cxiDiskFaultRemove(bad);
  // The service is global, so the default is put back to keep this test's lambda out of later
  // tests.
  sgLogGroupService = SGLogGroupService();
}

}  // namespace
