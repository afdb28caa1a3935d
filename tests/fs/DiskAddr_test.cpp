// Disk addresses: the stored bytes of both widths and the three special
// values, widening and narrowing, pointers read from and stored into arrays,
// the export form with its bounds, the replica checks against a disk table,
// and the dump.

#include "fs/fsDiskAddr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/DumpCapture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the bytes into a vector so that a failed comparison prints them. The caller must make
// sure that n bytes can be read at p.
Bytes bytesOf(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  return Bytes(b, b + n);
}

// The result starts zeroed because the assignment leaves its target alone when the wide address
// has no narrow form; without that, such a call would return indeterminate bytes.
DiskAddr48 narrowed(const DiskAddr96& w) {
  DiskAddr48 n{};
  n = w;
  return n;
}

// Flags and disk number move apart on widening: the top four bits of the 16-bit field go to the
// top of the 32-bit word and the other twelve stay at the bottom, so 0xFFFF becomes 0xF0000FFF.
DiskAddr96 widened(const DiskAddr48& n) {
  DiskAddr96 w{};
  w = n;
  return w;
}

TEST(DiskAddr, SpecialValuesAreTheirPinnedBytesAndConvertToEachOther) {
  const struct {
    const char* name;
    const DiskAddr96* wide;
    const DiskAddr48* narrow;
    Bytes wideBytes, narrowBytes;
  } rows[] = {
      {"NULL", DiskAddr96::invalidDiskAddrP, DiskAddr48::invalidDiskAddrP,
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"BROKEN", DiskAddr96::brokenDiskAddrP, DiskAddr48::brokenDiskAddrP,
       {0xFF, 0xFF, 0xFF, 0xFF, 0xBA, 0xD0, 0xBA, 0xD1, 0xBA, 0xD2, 0xBA, 0xD3},
       {0xFF, 0xFF, 0xBA, 0xD1, 0xBA, 0xD1}},
      {"DITTO", DiskAddr96::dittoDiskAddrP, DiskAddr48::dittoDiskAddrP,
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xD1, 0xD0, 0xFF, 0xFE, 0xD1, 0xD0},
       {0xFF, 0xFF, 0xFF, 0xFE, 0xD1, 0xD0}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(bytesOf(r.wide->b, WIDEDASIZE), r.wideBytes);
    EXPECT_EQ(bytesOf(r.narrow->b, NARROWDASIZE), r.narrowBytes);
    // The special values have to be mapped as whole values in both directions. Cutting the wide
    // BROKEN down to its last four bytes would give BA D2 BA D3, not the BA D1 BA D1 of the narrow
    // one.
    EXPECT_EQ(narrowed(*r.wide), *r.narrow);
    EXPECT_EQ(widened(*r.narrow), *r.wide);
    // A special value yields disk number -1, so code that indexes a table by disk number has to
    // rule these values out first.
    EXPECT_EQ(r.wide->getDiskNum(), -1);
    EXPECT_TRUE(r.wide->isSpecial());
  }
  EXPECT_TRUE(realInvDiskAddr96.isNull() && realBrknDiskAddr96.isBroken() &&
              realDittoDiskAddr96.isDitto());
}

TEST(DiskAddr, OrdinaryAddressesConvertWithTheirFlags) {
  const struct {
    const char* name;
    uint32_t diskWord;
    uint64_t sector;
    Bytes narrowBytes;
  } rows[] = {
      {"plain", 3, 0x1234, {0x00, 0x03, 0x00, 0x00, 0x12, 0x34}},
      {"all flags, largest disk and sector", 0xF0000FFFu, 0xFFFFFFFFu,
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},  // not NULL: flags and disk 4095
      {"P and S", DAFlagP | DAFlagS | 7, 9, {0xC0, 0x07, 0x00, 0x00, 0x00, 0x09}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const DiskAddr96 a = DiskAddr96::make(r.diskWord, r.sector);
    // The disk word is stored with its high byte first whatever the host's order, so the expected
    // bytes are built by shifts and not by copying the integer.
    EXPECT_EQ(bytesOf(a.b, 4), bytesOf(Bytes{uint8_t(r.diskWord >> 24), uint8_t(r.diskWord >> 16),
                                             uint8_t(r.diskWord >> 8), uint8_t(r.diskWord)}
                                           .data(),
                                       4));
    const DiskAddr48 n = narrowed(a);
    // A row with six 0xFF bytes skips the narrow checks. That pattern is also the narrow NULL,
    // which widens to the wide NULL and not to a flagged address on disk 4095.
    if (r.narrowBytes != Bytes(6, 0xFF)) {
      EXPECT_EQ(bytesOf(n.b, 6), r.narrowBytes);
      EXPECT_EQ(widened(n), a);
    }
  }
  // A narrow 0xFFFF that is no special value: disk 4095 with all four flags.
  const DiskAddr48 odd{{0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01}};
  const DiskAddr96 w = widened(odd);
  EXPECT_EQ(w.diskWord(), 0xF0000FFFu);
  EXPECT_EQ(w.getDiskNum(), 4095);
  EXPECT_EQ(w.flags(), DA96FlagBits);
  EXPECT_EQ(w.getSector(), 1u);
  // An all-ones wide address that is no special value leaves the target.
  DiskAddr48 target{{1, 2, 3, 4, 5, 6}};
  target = DiskAddr96::make(0xFFFFFFFFu, 5);
  EXPECT_EQ(bytesOf(target.b, 6), (Bytes{1, 2, 3, 4, 5, 6}));
}

// A stored pointer array of the entries in the width.
Bytes arrayOf(std::initializer_list<DiskAddr96> entries, int width) {
  // Entries are packed without padding, so entry i starts at byte i * width. Special values pass
  // through narrowed too and end up in their own six-byte forms.
  Bytes v;
  for (const DiskAddr96& e : entries) {
    if (width == WIDEDASIZE) {
      v.insert(v.end(), e.b, e.b + WIDEDASIZE);
    } else {
      const DiskAddr48 n = narrowed(e);
      v.insert(v.end(), n.b, n.b + NARROWDASIZE);
    }
  }
  return v;
}

// Replicas keep the order of the list, and an empty list gives a NULL address. An address has room
// for two replicas, so callers must not list more.
RepDiskAddr repOf(std::initializer_list<DiskAddr96> replicas) {
  RepDiskAddr a;
  for (const DiskAddr96& r : replicas) a.append(r);
  return a;
}

// The two addresses differ in both disk and sector and carry no flags, so a swapped replica or a
// wrong array index shows up in a comparison.
const DiskAddr96 A1 = DiskAddr96::make(1, 100);
const DiskAddr96 A2 = DiskAddr96::make(2, 200);

TEST(DiskAddr, GetFromArrayPrefersValidEntriesThenBrokenThenDitto) {
  const struct {
    const char* name;
    // Brace initialization of the rows keeps the backing array of each list alive as long as rows
    // itself. A list copied out of this table would not extend that lifetime.
    std::initializer_list<DiskAddr96> entries;
    const char* state;
    int nReplicas;
    // For example, BROKEN followed by A1 reads as one valid replica, and storing that writes A1
    // followed by NULL, which differs from what was there.
    bool canonical;  // stored as it reads: storing it back changes nothing
  } rows[] = {
      {"NULL, DITTO", {realInvDiskAddr96, realDittoDiskAddr96}, "DITTO", 1, false},
      {"BROKEN, valid", {realBrknDiskAddr96, A1}, "OK", 1, false},
      {"BROKEN, NULL", {realBrknDiskAddr96, realInvDiskAddr96}, "BROKEN", 0, true},
      {"DITTO, BROKEN", {realDittoDiskAddr96, realBrknDiskAddr96}, "BROKEN", 0, false},
      {"NULL, NULL", {realInvDiskAddr96, realInvDiskAddr96}, "NULL", 0, true},
      {"valid, valid", {A1, A2}, "OK", 2, true},
  };
  auto state = [](const RepDiskAddr& a) {
    return a.isNULL() ? "NULL" : a.isBroken() ? "BROKEN" : a.isDITTO() ? "DITTO" : a.isOK() ? "OK" : "?";
  };
  for (int width : {NARROWDASIZE, WIDEDASIZE})
    for (const auto& r : rows) {
      SCOPED_TRACE(std::string(r.name) + " width " + std::to_string(width));
      // With two replicas per pointer, pointer 1 starts at entry 2, which is byte 12 in the narrow
      // width and byte 24 in the wide one. A wrong stride would read or overwrite the A2 entries
      // of pointer 0.
      Bytes array = arrayOf({A2, A2}, width);  // pointer 0, then pointer 1 under test
      const Bytes p1 = arrayOf(r.entries, width);
      array.insert(array.end(), p1.begin(), p1.end());
      DiskAddrContainer c;
      // The container works directly on the vector's storage, so the vector must be complete by
      // now: a later insert could reallocate it. The 3 is the highest valid index of the four
      // entries, not their number.
      c.init(array.data(), width, 3);
      RepDiskAddr a;
      a.getFromArray(c, 1, 2);
      EXPECT_STREQ(state(a), r.state);
      // DITTO counts as one replica because the special value itself sits in the address list,
      // while NULL and BROKEN leave the list empty.
      EXPECT_EQ(a.nReplicas, r.nReplicas);
      if (a.isOK()) {
        EXPECT_EQ(a.addrs[0], A1);
      }
      const Bytes before = array;
      // The result tells whether the array changed, 1 for yes and 0 for no. The snapshot taken
      // just before checks that claim against the bytes.
      EXPECT_EQ(a.putIntoArray(c, 1, 2), r.canonical ? 0 : 1);
      EXPECT_EQ(array == before, r.canonical);
      EXPECT_EQ(Bytes(array.begin(), array.begin() + 2 * width), arrayOf({A2, A2}, width))
          << "pointer 0 untouched";
    }
}

TEST(DiskAddr, PutIntoArrayWritesOnlyWhatChanges) {
  for (int width : {NARROWDASIZE, WIDEDASIZE}) {
    SCOPED_TRACE(width);
    Bytes array = arrayOf({A1, A2}, width);
    RepDiskAddr same;
    same.getFromArray(array.data(), 0, 2, width);
    EXPECT_EQ(same.putIntoArray(array.data(), 0, 2, width), 0);

    // The broken state is a flag, not a replica. When stored, it becomes one BROKEN entry with
    // NULL in the remaining slot, and storing it a second time finds nothing to change.
    RepDiskAddr broken;
    broken.broken = 1;
    EXPECT_EQ(broken.putIntoArray(array.data(), 0, 2, width), 1);
    EXPECT_EQ(array, arrayOf({realBrknDiskAddr96, realInvDiskAddr96}, width));
    EXPECT_EQ(broken.putIntoArray(array.data(), 0, 2, width), 0);

    // The array still holds BROKEN and NULL from the step above, so this shows that a valid
    // replica replaces BROKEN and that the unused slot stays NULL.
    const RepDiskAddr one = repOf({A2});
    EXPECT_EQ(one.putIntoArray(array.data(), 0, 2, width), 1);
    EXPECT_EQ(array, arrayOf({A2, realInvDiskAddr96}, width));
  }
}

TEST(DiskAddr, EqualityCountsFlagBitsAndCompAddrDoesNot) {
  const RepDiskAddr plain = repOf({A1, A2});
  // Same disk and sector as A1 with only a flag added, so it separates the two comparisons.
  // compAddr still notices a different replica count or a sector of 201 instead of 200.
  const RepDiskAddr flagged = repOf({DiskAddr96::make(DAFlagS | 1, 100), A2});
  EXPECT_FALSE(plain == flagged);
  EXPECT_TRUE(plain.compAddr(flagged));
  EXPECT_FALSE(plain.compAddr(repOf({A1})));
  EXPECT_FALSE(plain.compAddr(repOf({A1, DiskAddr96::make(2, 201)})));
}

TEST(DiskAddr, ReplicaEditsAndTheHashKey) {
  RepDiskAddr a = repOf({A1, A2});
  // The increment applies to both replicas: 100 becomes 108 and 200 becomes 208.
  a.incSectorAddress(8);
  EXPECT_EQ(a.addrs[0].getSector(), 108u);
  EXPECT_EQ(a.addrs[1].getSector(), 208u);
  // Removing replica 0 moves the second one down into its place, so indexes held from before the
  // call no longer name the same replica.
  a.remove(0);
  EXPECT_EQ(a.nReplicas, 1);
  EXPECT_EQ(a.addrs[0], DiskAddr96::make(2, 208));
  a.replace(0, A1);
  // The key adds the three 32-bit words of the remaining replica as the host reads them, wrapping
  // on overflow, so its value depends on byte order. memcpy avoids an unaligned or aliased read.
  uint32_t w[3];
  memcpy(w, A1.b, 12);
  EXPECT_EQ(a.sum(), w[0] + w[1] + w[2]);
  EXPECT_EQ(RepDiskAddr().sum(), 0u);
}

TEST(DiskAddr, ExportFormsArePinned) {
  // The four spare bytes leave room for the marker checked at buf[n], even after the longest form.
  uint8_t buf[FsDAExportMax + 4];
  const uint8_t countBytes2[2] = {2, 0};  // host order, this machine little-endian
  const struct {
    const char* name;
    // Lambdas without captures convert to plain function pointers, which lets one table drive the
    // exports of both RepDiskAddr and fsDiskAddr.
    int (*run)(uint8_t* buf, int len, int width);
    int width;
    Bytes want;
  } rows[] = {
      {"NULL RepDiskAddr", [](uint8_t* b, int n, int w) { return RepDiskAddr().exportDA(b, n, w); },
       WIDEDASIZE, {0x00, 0x00}},
      {"NULL fsDiskAddr",
       [](uint8_t* b, int n, int w) {
         fsDiskAddr f;
         // A NULL address still exports its subblock count: 32 follows the zero replica count as
         // 0x20 0x00.
         f.nSubblocks = 32;
         return f.exportDA(b, n, w);
       },
       WIDEDASIZE, {0x00, 0x00, 0x20, 0x00}},
      {"broken fsDiskAddr",
       [](uint8_t* b, int n, int w) {
         fsDiskAddr f;
         // A broken address writes 0xFFFF where the replica count would be, and no replicas follow
         // it, only the subblock count of 5.
         f.broken = 1;
         f.nSubblocks = 5;
         return f.exportDA(b, n, w);
       },
       NARROWDASIZE, {0xFF, 0xFF, 0x05, 0x00}},
      {"two narrow replicas",
       [](uint8_t* b, int n, int w) { return repOf({A1, A2}).exportDA(b, n, w); }, NARROWDASIZE,
       {countBytes2[0], countBytes2[1], 0x00, 0x01, 0x00, 0x00, 0x00, 0x64, 0x00, 0x02, 0x00,
        0x00, 0x00, 0xC8}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The filler 0xEE occurs in none of the expected forms, so a byte written outside the form is
    // visible. It is laid down afresh for each row.
    memset(buf, 0xEE, sizeof buf);
    const int n = r.run(buf, sizeof buf, r.width);
    ASSERT_EQ(n, int(r.want.size()));
    EXPECT_EQ(bytesOf(buf, size_t(n)), r.want);
    EXPECT_EQ(buf[n], 0xEE) << "nothing past the form";
    // One byte short: nothing written.
    memset(buf, 0xEE, sizeof buf);
    // The whole length has to be checked before the count is written. Two narrow replicas need 2 +
    // 2 * 6 = 14 bytes, and with 13 the export returns 0 and leaves even the first byte alone.
    EXPECT_EQ(r.run(buf, n - 1, r.width), 0);
    EXPECT_EQ(buf[0], 0xEE);
  }
}

// A 16-bit count in this machine's order, or swapped.
Bytes count16(uint16_t c, bool swap) {
  // The shifts are done in int, and the cast drops what passes 16 bits: 0x0102 becomes 0x0201.
  if (swap) c = uint16_t(c >> 8 | c << 8);
  return bytesOf(&c, 2);
}

TEST(DiskAddr, ImportFromABufferBoundsTheCount) {
  // The buffer holds 2 + 2 * 12 = 26 bytes. The row that passes a length of 20 uses the same full
  // buffer, so only the length argument can make the import refuse it.
  const Bytes two = [] {
    Bytes b = count16(2, false);
    for (const DiskAddr96& a : {A1, A2}) b.insert(b.end(), a.b, a.b + 12);
    return b;
  }();
  const struct {
    const char* name;
    Bytes buf;
    int len, width;
    unsigned swap;
    Errno rc;
    int nReplicas, broken;
  } rows[] = {
      {"1 byte", {0x01}, 1, WIDEDASIZE, 0, E_INVAL, 0, 0},
      {"count 2 in 20 bytes", two, 20, WIDEDASIZE, 0, E_INVAL, 0, 0},
      {"count 2 in 26 bytes", two, 26, WIDEDASIZE, 0, E_OK, 2, 0},
      {"broken", count16(0xFFFF, false), 2, WIDEDASIZE, 0, E_OK, 0, 1},
      {"NULL", count16(0, true), 2, NARROWDASIZE, 1, E_OK, 0, 0},
      // Only the count's low 8 bits count; 3 replicas do not fit an address.
      {"count 3 in a long buffer", [] {
         // These 2 + 3 * 12 = 38 bytes are enough for three wide replicas, so the refusal has to
         // come from the count and not from the length.
         Bytes b = count16(3, false);
         b.resize(2 + 3 * 12, 0x11);
         return b;
       }(), 38, WIDEDASIZE, 0, E_INVAL, 0, 0},
      {"count 0x0102 swapped: 2", [] {
         // Once swapped back the count is 0x0102, whose low byte gives 2 replicas, and 2 + 2 * 6 =
         // 14 bytes hold them. The addresses themselves are not swapped, since their byte order is
         // fixed.
         Bytes b = count16(0x0102, true);
         for (const DiskAddr96& a : {A1, A2}) {
           const DiskAddr48 n = narrowed(a);
           b.insert(b.end(), n.b, n.b + 6);
         }
         return b;
       }(), 14, NARROWDASIZE, 1, E_OK, 2, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The address sits at the end of its allocation, so a copy past addrs
    // is caught by the address sanitizer.
    std::vector<uint8_t> store(sizeof(RepDiskAddr));
    auto* a = new (store.data()) RepDiskAddr;
    // A stale count that no row expects: the refused imports must also reset it to 0, or a caller
    // could go on to read replicas that were never filled in.
    a->nReplicas = 7;
    EXPECT_EQ(a->importDA(r.buf.data(), r.len, r.width, r.swap), r.rc);
    EXPECT_EQ(a->nReplicas, r.nReplicas);
    EXPECT_EQ(a->broken, r.broken);
    if (r.nReplicas == 2) {
      EXPECT_EQ(a->addrs[0], A1);
      EXPECT_EQ(a->addrs[1], A2);
    }
  }
}

// A byte stream for the reader form.
struct Stream {
  Bytes bytes;
  size_t at = 0;
  // Running out of bytes is reported through status while the return value stays E_OK, and neither
  // dest nor the position changes. A reader's caller therefore has to look at both results.
  static Errno read(void* ctx, unsigned* status, int len, void* dest) {
    auto* s = static_cast<Stream*>(ctx);
    if (s->at + size_t(len) > s->bytes.size()) {
      *status = 1;
      return E_OK;
    }
    memcpy(dest, s->bytes.data() + s->at, size_t(len));
    s->at += size_t(len);
    return E_OK;
  }
};

// An impossible count gives E_METADATA here and leaves the address marked broken, whereas the
// buffer form answers E_INVAL without that mark. When the source ends early, the address stays
// NULL and only status tells.
TEST(DiskAddr, ImportThroughAReaderGivesBrokenFor214) {
  const struct {
    const char* name;
    Bytes bytes;
    int width;
    unsigned swap;
    Errno rc;
    unsigned status;
    int consumed, nReplicas, broken;
  } rows[] = {
      {"one narrow replica", [] {
         // The import consumes 2 bytes of count and 6 of address, 8 in all. Only the count is
         // byte-swapped.
         Bytes b = count16(1, true);
         const DiskAddr48 n = narrowed(A2);
         b.insert(b.end(), n.b, n.b + 6);
         return b;
       }(), NARROWDASIZE, 1, E_OK, 0, 8, 1, 0},
      {"broken", count16(0xFFFF, false), WIDEDASIZE, 0, E_OK, 0, 2, 0, 1},
      {"count 3", count16(3, false), WIDEDASIZE, 0, E_METADATA, 0, 0, 0, 1},
      {"count 3 swapped", count16(3, true), WIDEDASIZE, 1, E_METADATA, 0, 0, 0, 1},
      {"the source ends", {0x01}, WIDEDASIZE, 0, E_OK, 1, 0, 0, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Stream s{r.bytes};
    RepDiskAddr a;
    unsigned status = 0;
    // Starts at a value no row expects, so the import has to set it on failure too. A count of 3
    // reports 0 consumed although the reader has already handed over its two bytes.
    int consumed = -1;
    EXPECT_EQ(a.importDA(&s, &status, Stream::read, &consumed, r.width, r.swap), r.rc);
    EXPECT_EQ(status, r.status);
    EXPECT_EQ(consumed, r.consumed);
    EXPECT_EQ(a.nReplicas, r.nReplicas);
    EXPECT_EQ(a.broken, r.broken);
    if (r.nReplicas == 1) {
      EXPECT_EQ(a.addrs[0], A2);
    }
  }
}

// Disks 1 to 3: slot 0 in use, slot 1 being deleted, slot 2 removing its
// references; failure groups 7, 7 and -1.
class Table : public DiskTableView {
 public:
  // Indexes are zero-based slots, one less than the disk number in an address: disk 1 is slot 0,
  // and disk 0 would be slot -1.
  bool hasDisk(int index) const override { return index >= 0 && index < 3; }
  bool diskInUse(int index) const override { return at(index) == 2; }
  // Being deleted and removing references both count, so slots 1 and 2 answer yes here and no to
  // diskInUse.
  bool diskReferencesGoing(int index) const override { return at(index) == 8 || at(index) == 9; }
  int diskFailureGroup(int index) const override { return fg[checked(index)]; }
  int status[3] = {2, 8, 9};
  int fg[3] = {7, 7, -1};

 private:
  // A lookup outside the table is the fault the checks must not make.
  int checked(int index) const {
    // The expectation records the bad lookup without stopping the test, and the fallback to slot 0
    // keeps the arrays from being read out of bounds afterwards.
    EXPECT_TRUE(hasDisk(index)) << index;
    return index >= 0 && index < 3 ? index : 0;
  }
  int at(int index) const { return status[checked(index)]; }
};

// PastTable maps to slot 8 and Disk0 to slot -1, so the two lie beyond opposite ends of the
// three-slot table.
const DiskAddr96 OnDisk1 = DiskAddr96::make(1, 10), OnDisk2 = DiskAddr96::make(2, 20),
                 OnDisk3 = DiskAddr96::make(3, 30), PastTable = DiskAddr96::make(9, 90),
                 Disk0 = DiskAddr96::make(0, 5);

TEST(DiskAddr, ChkBrokenAndTheReplicaToReadFirstNeverLookPastTheTable) {
  const Table t;
  RepDiskAddr broken;
  broken.broken = 1;
  const struct {
    const char* name;
    RepDiskAddr a;
    bool chkBroken;
    int readFirst;
  } rows[] = {
      {"broken", broken, true, 0},
      {"NULL", RepDiskAddr(), false, 0},
      {"one replica on a deleted disk", repOf({OnDisk2}), true, 0},
      {"both on disks whose references go", repOf({OnDisk2, OnDisk3}), true, 1},
      {"one on a disk in use", repOf({OnDisk2, OnDisk1}), false, 1},
      {"replica 0 in use", repOf({OnDisk1, OnDisk2}), false, 0},
      {"replica 0 past the table", repOf({PastTable, OnDisk2}), false, 0},
      {"replica 0 on disk 0", repOf({Disk0, OnDisk2}), false, 0},
      {"replica 0 a special value", repOf({realDittoDiskAddr96, OnDisk2}), false, 0},
      {"the other past the table", repOf({OnDisk3, PastTable}), false, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // True for a broken address, or when there are replicas and all of them sit on disks whose
    // references are going. One replica on a disk in use, or on a disk the table does not have, is
    // enough to make it false.
    EXPECT_EQ(r.a.chkBroken(t), r.chkBroken);
    // Replica 0 is the default. The answer is 1 only when replica 0's disk is in the table but not
    // in use and a second replica exists; that second one is chosen even if its own disk is going
    // or past the table.
    EXPECT_EQ(r.a.diskIndexForRead(t), r.readFirst);
  }
}

// The first replica of a failure group stays in distinct and a later one of the same group goes to
// dups: disks 1 and 2 share group 7. Group -1 means no group, so there the disk number decides,
// and two addresses on disk 3 are duplicates despite different sectors. Replicas with no slot in
// the table are kept as distinct.
TEST(DiskAddr, DuplicatesByFailureGroup) {
  const Table t;
  const struct {
    const char* name;
    RepDiskAddr a;
    std::vector<DiskAddr96> distinct, dups;
  } rows[] = {
      {"same failure group", repOf({OnDisk1, OnDisk2}), {OnDisk1}, {OnDisk2}},
      {"different groups", repOf({OnDisk1, OnDisk3}), {OnDisk1, OnDisk3}, {}},
      {"no group: other disk", repOf({OnDisk3, DiskAddr96::make(3, 31)}), {OnDisk3}, {DiskAddr96::make(3, 31)}},
      {"a replica past the table", repOf({PastTable, OnDisk1}), {PastTable, OnDisk1}, {}},
      {"a special value", repOf({realDittoDiskAddr96}), {realDittoDiskAddr96}, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fsDiskAddr a, distinct, dups;
    // Assigns only the base part, the replicas and the broken flag, and leaves the subblock count
    // of the fsDiskAddr as constructed.
    static_cast<RepDiskAddr&>(a) = r.a;
    a.extractDupReplicasInFGs(t, &distinct, &dups);
    // The sizes are asserted before the loops below, which index the results by the expected
    // lengths.
    ASSERT_EQ(distinct.nReplicas, r.distinct.size());
    ASSERT_EQ(dups.nReplicas, r.dups.size());
    for (size_t i = 0; i < r.distinct.size(); i++) EXPECT_EQ(distinct.addrs[i], r.distinct[i]);
    for (size_t i = 0; i < r.dups.size(); i++) EXPECT_EQ(dups.addrs[i], r.dups[i]);
  }
}

TEST(DiskAddr, DumpWrapsPastColumn70) {
  EXPECT_EQ(captureDump([] { RepDiskAddr().dump("inode"); }), "inode NULL\n");
  EXPECT_EQ(captureDump([] {
              RepDiskAddr b;
              b.broken = 1;
              b.dump("x");
            }),
            "x BROKEN\n");
  // DITTO is held as a replica, yet it dumps as a word and not as a disk and sector pair.
  EXPECT_EQ(captureDump([] { repOf({realDittoDiskAddr96}).dump("x"); }), "x DITTO\n");
  EXPECT_EQ(captureDump([] { repOf({DiskAddr96::make(DAFlagP | DAFlagS | 1, 100), A2}).dump("a"); }),
            "a DiskAddrs: P S 1:100 2:200\n");
  // 41 + 11 + 9 = 61 after the first replica, 70 after the second: no wrap.
  const std::string l41(41, 'L');
  // Being static, label can be used in the lambdas without a capture. It is reassigned only
  // between dumps, so the pointer from c_str stays valid during each one.
  static std::string label;
  label = l41;
  EXPECT_EQ(captureDump([] { repOf({A1, A2}).dump(label.c_str()); }), l41 + " DiskAddrs: 1:100 2:200\n");
  // 51 + 11 + 9 = 71: the second replica on a line of its own.
  label = std::string(51, 'L');
  // The continuation line is indented by the label's length, here 51 blanks.
  EXPECT_EQ(captureDump([] { repOf({A1, A2}).dump(label.c_str()); }),
            label + " DiskAddrs: 1:100\n" + std::string(51, ' ') + " 2:200\n");
  // The dump of an fsDiskAddr puts the subblock count between the label and the replica list.
  EXPECT_EQ(captureDump([] {
              fsDiskAddr f;
              f.append(A1);
              f.nSubblocks = 32;
              f.dump("blk");
            }),
            "blk 32 subblocks, DiskAddrs: 1:100\n");
}

TEST(DiskAddr, ContainersConvertBetweenWidths) {
  Bytes narrowArray = arrayOf({A1, A2, realDittoDiskAddr96}, NARROWDASIZE);
  DiskAddrContainer n;
  n.init(narrowArray.data(), NARROWDASIZE, 2);
  EXPECT_EQ(n[1], A2);
  EXPECT_EQ(n[2], realDittoDiskAddr96);
  Bytes wideArray(3 * WIDEDASIZE, 0);
  DiskAddrContainer w;
  w.init(wideArray.data(), WIDEDASIZE, 2);
  // Copies three entries and converts each to the target's width, so 18 narrow bytes become 36
  // wide ones. DITTO arrives as the wide DITTO because special values are mapped, not padded.
  w.copyInArray(n, 3);
  EXPECT_EQ(wideArray, arrayOf({A1, A2, realDittoDiskAddr96}, WIDEDASIZE));
  // Moves the container's start one entry on, so the limit falls from 2 to 1 and index 0 now names
  // the second entry of the array. That is why the setDA below replaces A2.
  n.seek(1);
  EXPECT_EQ(n.getLimit(), 1);
  n.setDA(0, A1);
  EXPECT_EQ(narrowArray, arrayOf({A1, A1, realDittoDiskAddr96}, NARROWDASIZE));
  // A container without an array reports width -1 and a very large limit, so its limit says
  // nothing about entries that can be read.
  const DiskAddrContainer empty;
  EXPECT_EQ(empty.getWidth(), -1);
  EXPECT_EQ(empty.getLimit(), 0x7FFFFFFE);
  // An inode's pointers start after its header: 104 or 128 bytes.
  Bytes inode(512, 0);
  for (int width : {NARROWDASIZE, WIDEDASIZE}) {
    DiskAddrContainer c;
    c.initInode(inode.data(), 512, width);
    EXPECT_EQ(c.getBase() - inode.data(), width == NARROWDASIZE ? 104 : 128);
    // The limit is the highest index, not the count: (512 - 104) / 6 = 68 narrow pointers give 67,
    // and (512 - 128) / 12 = 32 wide ones give 31.
    EXPECT_EQ(c.getLimit(), (512 - (width == NARROWDASIZE ? 104 : 128)) / width - 1);
  }
}

}  // namespace
