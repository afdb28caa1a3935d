// The checks of a directory block over small hand-made blocks, each code
// from one fault; the reports of an invalid block and of a wrong ".." with
// their sense data; the dump at every level.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/dir/DirBlocks.h"
#include "tests/fs/HexOf.h"
#include "tests/support/DumpCapture.h"
#include "tests/support/ErrorLogOn.h"

namespace {

using namespace dirtest;

// An 8192-byte block of fs1's layout (16-byte units, 2-byte slots): ".."
// naming inode 30 and three names. Entries: ".." 32, "alpha" 48, "beta" 80,
// "a longer name" 112; free from 144, then one free entry per sector.
struct Base : Block {
  Base() : Block(8192, 4, DirEntryWide) {
    EXPECT_EQ(d().dmkdir(8192, FileUID{0, 30, 1}), E_OK);
    EXPECT_EQ(add("alpha", 40), E_OK);
    EXPECT_EQ(add("beta", 41), E_OK);
    EXPECT_EQ(add("a longer name", 42), E_OK);
    EXPECT_EQ(d().check(), 0);
  }
  // The block bound again to its first length bytes.
  void rebind(int length) {
    ASSERT_EQ(d().dinitContig(&layout, fs, FileUID{0, 50, 1}, 0, bytes.data(), length, 0), E_OK);
  }
  int slotOf(const char* name) { return int(d().hashInternal(foldName(name))); }
  uint8_t* slot(int s) { return at(d().hashTabOffset() + 2 * s); }
  uint16_t prevOf(int off) { return getBE16(at(off) + 2); }
  uint16_t nextOf(int off) { return getBE16(at(off) + 4); }
};

TEST(DirHeaderCheck, EachCodeFromOneFault) {
  const struct {
    const char* name;
    std::function<void(DirBlockHeaderRec*)> fault;
    int minimal, full;
  } rows[] = {
      {"a good header", [](DirBlockHeaderRec*) {}, 0, 0},
      {"another magic", [](DirBlockHeaderRec* h) { h->magic.set(0xD14287B2); }, 1, 1},
      {"a size past the block", [](DirBlockHeaderRec* h) { h->size.set(513); }, 2, 2},
      {"the hash table at the first entry", [](DirBlockHeaderRec* h) { h->hashTabRef.set(2); }, 3, 3},
      {"the hash table past the size", [](DirBlockHeaderRec* h) { h->nHashTabEntries.set(257); }, 3, 3},
      {"a hash table without a slot", [](DirBlockHeaderRec* h) { h->nHashTabEntries.set(0); }, 3, 3},
      {"more entries than the area holds", [](DirBlockHeaderRec* h) { h->nEntries.set(479); }, 0, 5},
      {"as many entries as it holds", [](DirBlockHeaderRec* h) { h->nEntries.set(478); }, 0, 0},
      {"a free-list head in the header", [](DirBlockHeaderRec* h) { h->freeListHead.set(1); }, 0, 7},
      {"a free-list head at the hash table", [](DirBlockHeaderRec* h) { h->freeListHead.set(480); }, 0, 7},
      {"no free-list head, whatever the hash table", [](DirBlockHeaderRec* h) { h->freeListHead.set(0); }, 0, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Base b;
    r.fault(b.hdr());
    EXPECT_EQ(b.d().checkHeaderMinimal(), r.minimal);
    EXPECT_EQ(b.d().checkHeader(), r.full);
  }
  // The table of a damaged header may end up to a unit past the block: its
  // units count rounded up, as a 4096-byte block of 1-byte slots shows.
  Block s(4096, 4, DirEntryWide);
  s.hdr()->hashTabRef.set(255);
  s.hdr()->nHashTabEntries.set(8);
  EXPECT_EQ(s.d().checkHeaderMinimal(), 0) << "8 slots in unit 255, the last of the block";
  s.hdr()->nHashTabEntries.set(17);
  EXPECT_EQ(s.d().checkHeaderMinimal(), 3) << "17 bytes from unit 255 end past the block";
  for (uint16_t ref : {uint16_t(0), uint16_t(2), uint16_t(200)}) {
    s.hdr()->freeListHead.set(0);
    s.hdr()->hashTabRef.set(ref);
    EXPECT_NE(s.d().checkHeader(), 7) << ref;
  }
}

TEST(DirEntryCheck, UsedAndFreeEntryCodes) {
  Base b;
  const int tab = b.d().hashTabOffset();
  EXPECT_EQ(b.d().checkEntry(48), 0);
  EXPECT_EQ(b.d().checkFree(144), 0);
  EXPECT_EQ(b.d().checkEntry(0), 101);
  EXPECT_EQ(b.d().checkFree(0), 201);
  EXPECT_EQ(b.d().checkEntry(tab), 102);
  EXPECT_EQ(b.d().checkFree(tab), 202);
  EXPECT_EQ(b.d().checkEntry(144), 103) << "a free entry";
  EXPECT_EQ(b.d().checkFree(48), 203) << "a used entry";
  // The name's first byte 0.
  b.at(48 + 12)[0] = 0;
  EXPECT_EQ(b.d().checkEntry(48), 107);
  // A name without its end within 255 bytes.
  for (int i = 0; i < 300; i++) b.at(1024 + 12 + i)[0] = 'n';
  b.at(1024)[0] = 0;
  EXPECT_EQ(b.d().checkEntry(1024), 104);
  // The length byte.
  Base c;
  c.at(80 + 31)[0] = 0;
  EXPECT_EQ(c.d().checkEntry(80), 105);
  c.at(144 + 7)[0] = 5;
  EXPECT_EQ(c.d().checkFree(144), 205) << "its two length bytes disagree";
  c.at(144 + 7)[0] = 40;
  EXPECT_EQ(c.d().checkFree(144), 204) << "41 units are more than a sector";
  // Crossing a sector; ending exactly at one passes.
  Block e(8192, 4, DirEntryWide);
  auto write = [&](int off, const std::string& name) {
    uint8_t* p = e.at(off);
    memset(p, 0, 12);
    memcpy(p + 12, name.c_str(), name.size() + 1);
    const int len = e.layout.entryLength(int(name.size()));
    p[len - 1] = uint8_t(len / 16 - 1);
  };
  write(480, std::string(18, 'e'));
  EXPECT_EQ(e.d().checkEntry(480), 0) << "32 bytes ending at 512";
  write(480, std::string(19, 'e'));
  EXPECT_EQ(e.d().checkEntry(480), 106) << "48 bytes crossing 512";
  uint8_t* f = e.at(496);
  f[0] = DirFreeMark;
  f[7] = 1;
  f[31] = 1;
  EXPECT_EQ(e.d().checkFree(496), 206);
}

TEST(DirCheck, EachCodeFromOneFault) {
  const struct {
    const char* name;
    std::function<void(Base&)> fault;
    int code;
  } rows[] = {
      {"a good block", [](Base&) {}, 0},
      {"a walk past the memory of the block", [](Base& b) { b.rebind(4096); }, 40},
      {"the last entry runs into the hash table",
       // The table a unit earlier: the free entry of the last sector ends
       // inside it.
       [](Base& b) { b.hdr()->hashTabRef.set(479); }, 20},
      {"a free-list member beyond the hash table",
       [](Base& b) { putBE16(b.at(144) + 4, uint16_t(b.d().hashTabOffset() / 16)); }, 1202},
      {"a free-list member that is a used entry", [](Base& b) { putBE16(b.at(144) + 4, 48 / 16); }, 1203},
      // Members inside the name of "a longer name" (bytes 124 to 137),
      // where the walk sees none.
      {"a free-list member of more than a sector",
       [](Base& b) {
         putBE16(b.at(144) + 4, 128 / 16);
         b.at(128)[0] = DirFreeMark;
         b.at(128 + 7)[0] = 40;
       },
       1204},
      {"a free-list member whose length bytes disagree",
       [](Base& b) {
         putBE16(b.at(144) + 4, 128 / 16);
         b.at(128)[0] = DirFreeMark;
         b.at(128 + 7)[0] = 0;  // 16 bytes: its last byte, entry 112's length byte, is 1
       },
       1205},
      {"a free-list member crossing its sector",
       [](Base& b) {
         putBE16(b.at(144) + 4, 496 / 16);
         b.at(496)[0] = DirFreeMark;
         b.at(496 + 7)[0] = 1;
         b.at(496 + 31)[0] = 1;
       },
       1206},
      {"the head's previous outside the block", [](Base& b) { putBE16(b.at(144) + 2, 0xFFFF); }, 1140},
      {"a member's previous not the one before it", [](Base& b) { putBE16(b.at(512) + 2, 1024 / 16); }, 10},
      {"a member's next outside the block", [](Base& b) { putBE16(b.at(512) + 4, 0xFFFF); }, 1240},
      {"the head's previous not the last member", [](Base& b) { putBE16(b.at(144) + 2, 144 / 16); }, 11},
      {"a member left out of the list",
       [](Base& b) {
         putBE16(b.at(144) + 4, 1024 / 16);
         putBE16(b.at(1024) + 2, 144 / 16);
       },
       21},
      {"nEntries one too many", [](Base& b) { b.hdr()->nEntries.set(5); }, 22},
      {"a hash table longer than the memory", [](Base& b) { b.rebind(8000); }, 2040},
      {"a slot outside the block", [](Base& b) { putBE16(b.slot(255), 0xFFFF); }, 2140},
      {"an entry in another slot's chain",
       [](Base& b) {
         const int s = b.slotOf("beta");
         putBE16(b.slot((s + 1) % 256), getBE16(b.slot(s)));
         putBE16(b.slot(s), 0);
       },
       31},
      {"a chain's next outside the block", [](Base& b) { putBE16(b.at(80) + 10, 0x7FF); }, 2240},
      {"an entry in no chain", [](Base& b) { putBE16(b.slot(b.slotOf("beta")), 0); }, 32},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Base b;
    r.fault(b);
    EXPECT_EQ(b.d().check(), r.code);
  }
  // The free list in address order, its head naming itself as previous.
  Base a;
  putBE16(a.at(144) + 2, 144 / 16);
  EXPECT_EQ(a.d().check(), 11);
  // Chains the minimal check does not look at.
  Base m;
  const int s = m.slotOf("beta");
  putBE16(m.slot((s + 1) % 256), getBE16(m.slot(s)));
  putBE16(m.slot(s), 0);
  EXPECT_EQ(m.d().checkMinimal(), 0);
  EXPECT_EQ(m.d().check(), 31);
}

// The error log's first n sense bytes, as hex.
std::string senseOf(const ErrorLogOn& log, size_t n) {
  std::string hex;
  for (size_t i = 1; i < log.lines.size() && hex.size() < 2 * n; i++) {
    std::istringstream in(log.lines[i]);
    std::string w;
    while (in >> w && hex.size() < 2 * n)
      if (w.size() == 2 && isxdigit(w[0]) && isxdigit(w[1])) hex += w;
  }
  return hex;
}
// The sense data of code 111 with the 32-bit values (host order) and then
// raw bytes.
std::string sense(std::initializer_list<uint32_t> values, const void* raw = nullptr, size_t rawLen = 0) {
  std::vector<uint8_t> b = {111, 0};
  for (uint32_t v : values) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&v);
    b.insert(b.end(), p, p + 4);
  }
  if (raw != nullptr) b.insert(b.end(), static_cast<const uint8_t*>(raw), static_cast<const uint8_t*>(raw) + rawLen);
  return hexOf(b.data(), b.size());
}

TEST(DirReports, TheInvalidBlockAndTheWrongParent) {
  Base b;
  {
    ErrorLogOn log;
    EXPECT_EQ(invalidDirBlock("fs1", FileUID{2, 50, 1}, 7, b.hdr(), 102, 214), E_METADATA);
    ASSERT_FALSE(log.lines.empty());
    EXPECT_NE(log.lines[0].find("Invalid disk data structure.  Error code 111."), std::string::npos)
        << log.lines[0];
    EXPECT_NE(log.lines[0].find("Volume fs1 "), std::string::npos) << log.lines[0];
    // Code 111, then 201, inode, snapshot, block, code, detail and the
    // header's first five words as the block holds them.
    EXPECT_EQ(senseOf(log, 2 + 24 + 20), sense({201, 50, 2, 7, 102, 214}, b.bytes.data(), 20));
  }
  const struct {
    DirError detail;
    unsigned a, b, c;
  } rows[] = {{DirErrNoDotDot, 30, 1, 0}, {DirErrGenMismatch, 30, 1, 9}, {DirErrInodeNumMismatch, 30, 31, 0}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.detail);
    ErrorLogOn log;
    EXPECT_EQ(otherDirBlockErrors(nullptr, r.detail, 0, 0, r.a, r.b, r.c, 0), E_METADATA);
    ASSERT_FALSE(log.lines.empty());
    EXPECT_NE(log.lines[0].find("Error code 111."), std::string::npos) << log.lines[0];
    EXPECT_NE(log.lines[0].find("Volume NULL_sgNameP"), std::string::npos) << log.lines[0];
    EXPECT_EQ(senseOf(log, 2 + 28), sense({uint32_t(r.detail), 0, 0, r.a, r.b, r.c, 0}));
  }
  // A header that fails its check at binding: reported with code 0 and
  // the check's code as detail.
  ErrorLogOn log;
  b.hdr()->freeListHead.set(1);
  Direct d;
  EXPECT_EQ(d.dinitContig(&b.layout, b.fs, FileUID{0, 50, 1}, 3, b.bytes.data(), 8192, 1), E_METADATA);
  EXPECT_EQ(senseOf(log, 26), sense({201, 50, 0, 3, 0, 7}));
}

// A 512-byte first block of a 4096-byte layout: "..", a file, a directory
// and a link, one name removed again.
struct Small : Block {
  Small() : Block(4096, 4, DirEntryWide, 512, FileUID{0, 50, 1}) {
    EXPECT_EQ(d().dmkdir(512, FileUID{0, 30, GenNum::fromHost(0x00020001).stored}), E_OK);
    EXPECT_EQ(add("file", 60, 0x81A4, GenNum::fromHost(3).stored), E_OK);
    EXPECT_EQ(add("gone", 61, 0x81A4, GenNum::fromHost(3).stored), E_OK);
    EXPECT_EQ(add("sub", 62, 0x41ED, GenNum::fromHost(4).stored), E_OK);
    EXPECT_EQ(add("link to it", 63, 0xA1FF, GenNum::fromHost(5).stored), E_OK);
    EXPECT_EQ(remove("gone"), E_OK);
    EXPECT_EQ(d().check(), 0);
  }
};

const char* const SmallHeader =
    "\nDir Header:\n"
    "  sg 1 inode 50 snap 0 blockNum 0\n"
    "  magic D14287B3, size 512, hashTabType 0\n"
    "  hashTreeLevel 0, overflowBlockNum -1\n"
    "  nEntries 4, nHashTabEntries 16, hashTabRef 31 (offset 496, size 16)\n"
    "  freeListHead 80\n";

TEST(DirDump, EveryLevel) {
  Small b;
  const std::string level3 =
      "  dir data (offset [length] <hash: or prev,next> inode/lev/gen name):\n"
      "        32 ...    47 [ 16] <   0:     0>:   30/00/1   D [  2] \"..\"\n"
      "        48 ...    79 [ 32] <   1:     0>:   60/00/3   F [  4] \"file\"\n"
      "   F    80 ...   111 [ 32] <  160,  160> (sector   0)\n"
      "       112 ...   127 [ 16] <  12:     0>:   62/00/4   D [  3] \"sub\"\n"
      "       128 ...   159 [ 32] <   6:     0>:   63/00/5   S [ 10] \"link to it\"\n"
      "   F   160 ...   495 [336] <   80,    0> (sector   0)\n";
  EXPECT_EQ(captureDump([&] { b.d().dump(-1, 0); }), SmallHeader);
  EXPECT_EQ(captureDump([&] { b.d().dump(-1, 3); }), std::string(SmallHeader) + level3);
  EXPECT_EQ(captureDump([&] { b.d().dump(-1, -1); }), level3);
  EXPECT_EQ(captureDump([&] { b.d().dump(-1, 2); }),
            std::string(SmallHeader) +
                "  free list (offset [length] <prev,next>):\n"
                "        80 ...   111 [ 32] <  160,  160> (sector   0)\n"
                "       160 ...   495 [336] <   80,    0> (sector   0)\n"
                "  directory entries (offset [length] <hash:next> inode/lev/gen name):\n"
                "        32 ...    47 [ 16] <   0:     0>:   30/00/1   D [  2] \"..\"\n"
                "        48 ...    79 [ 32] <   1:     0>:   60/00/3   F [  4] \"file\"\n"
                "       128 ...   159 [ 32] <   6:     0>:   63/00/5   S [ 10] \"link to it\"\n"
                "       112 ...   127 [ 16] <  12:     0>:   62/00/4   D [  3] \"sub\"\n");
  EXPECT_EQ(captureDump([&] { b.d().dump(-1, 1); }),
            std::string(SmallHeader) +
                "  free list (offset [length]):\n"
                "       80 [ 32]   160 [336]\n"
                "  directory entries (offset [length]<link>):\n"
                "       32 [ 16]    48 [ 32]   128 [ 32]   112 [ 16]\n");
  // A damaged block: the header and the check's code, nothing more.
  b.hdr()->nEntries.set(5);
  EXPECT_EQ(captureDump([&] { b.d().dump(-1, 3); }),
            std::string(SmallHeader).replace(std::string(SmallHeader).find("nEntries 4"), 10, "nEntries 5") +
                "  invalid directory (check error 22)\n");
  b.hdr()->magic.set(1);
  EXPECT_NE(captureDump([&] { b.d().dump(-1, 3); }).find("  invalid directory header (check error 1)\n"),
            std::string::npos);
}

}  // namespace
