// The directory block accessor on blocks in memory: the sizing of new and
// extended blocks, the free list under the sector rule, the three ways an
// entry's space is found, the name operations and their results, the ".."
// check, emptiness, the split, the readers of all entries, the replay forms
// and the rebuild, and what a damaged block gives instead of a stop.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "tests/dir/DirBlocks.h"
#include "tests/support/ErrorLogOn.h"

namespace {

using namespace dirtest;

std::string nameOf(int i, int len = 12) {
  std::string s(1, 'n');
  s += std::to_string(i);
  while (int(s.size()) < len) s += 'x';
  return s;
}

// A used entry of len bytes written at offset off (inside a free entry), as
// an insert places one where its reservation found room.
void carve(Block& b, int off, int len, uint32_t inode = 90) {
  std::string name(1, 'c');
  name += std::to_string(off);
  while (b.layout.entryLength(int(name.size()) + 1) <= len) name += 'c';
  ASSERT_EQ(b.layout.entryLength(int(name.size())), len);
  int16_t rest = -1;
  for (const auto& [o, l] : b.freeList())
    if (off >= o && off < o + l) rest = int16_t(o + l - off - len);
  ASSERT_GE(rest, 0) << off;
  ASSERT_EQ(b.d().dinsert(name.c_str(), foldName(name.c_str()), FileUID{0, inode, 1}, 0x8000,
                          uint16_t(off / b.unit()), rest),
            E_OK);
}
std::string carvedName(Block& b, int off) {
  char name[256];
  FileUID f;
  int cursor = off;
  EXPECT_EQ(b.d().getEntry(&cursor, &f, name), E_OK);
  return name;
}

TEST(DirInit, SizesItsHashTableFromTheBlockAndTheUnit) {
  const struct {
    const char* name;
    int layoutBytes, shift, size, slots, tab;
  } rows[] = {
      {"4096 bytes, 16-byte units, 1-byte slots", 4096, 4, 4096, 128, 3968},
      {"8192 bytes, 2-byte slots (fs1's block)", 8192, 4, 8192, 256, 7680},
      {"32768 bytes, 32-byte units", 32768, 5, 32768, 1024, 30720},
      {"a 512-byte first block", 4096, 4, 512, 16, 496},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    for (int form : {DirEntryNarrow, DirEntryWide}) {
      Block b(r.layoutBytes, r.shift, form, r.size);
      EXPECT_EQ(b.hdr()->nHashTabEntries.get(), r.slots);
      EXPECT_EQ(b.d().hashTabOffset(), r.tab);
      EXPECT_EQ(b.d().sizeBytes(), r.size);
      EXPECT_EQ(b.hdr()->overflowBlockNum.get(), DirNoOverflow);
      EXPECT_EQ(b.hdr()->alignShift, r.shift);
      EXPECT_EQ(b.d().check(), 0);
      // One free entry per sector, in address order from the first entry.
      std::vector<std::pair<int, int>> want;
      for (int o = 32; o < r.tab; o = (o / Sector + 1) * Sector)
        want.push_back({o, std::min((o / Sector + 1) * Sector, r.tab) - o});
      EXPECT_EQ(b.freeList(), want);
    }
  }
  // fs1's descriptor: dformat's values for its 8192-byte subblocks.
  int spb = 0, shift = 0;
  dirFormatChoice(8192, &spb, &shift);
  EXPECT_EQ(spb, 1);
  EXPECT_EQ(shift, 4);
}

TEST(DirInit, AnExtensionKeepsItsEntries) {
  Block b(4096, 4, DirEntryWide, 512);
  std::set<std::string> names;
  for (int i = 0; b.add(nameOf(i), 100 + i) == E_OK; i++) names.insert(nameOf(i));
  ASSERT_GT(names.size(), 5u);
  const int n = b.hdr()->nEntries.get();
  for (int size : {1024, 2560, 4096}) {
    SCOPED_TRACE(size);
    ASSERT_EQ(b.d().dextend(size), E_OK);
    EXPECT_EQ(b.hdr()->nEntries.get(), n);
    EXPECT_EQ(b.d().sizeBytes(), size);
    EXPECT_EQ(b.d().check(), 0);
    for (const std::string& s : names) EXPECT_EQ(b.find(s), E_OK) << s;
  }
  EXPECT_EQ(b.add("one more", 9), E_OK);
}

TEST(DirFreeEntry, HeadTailSpanAndTheSectorRule) {
  Block b(4096, 4, DirEntryWide);
  // Three entries at the start of sector 1, the rest of the sector free;
  // in sector 2 one entry before the last 32 bytes, and one there.
  carve(b, 512, 32);
  carve(b, 544, 32);
  carve(b, 576, 32);
  carve(b, 1472, 32);
  carve(b, 1504, 32);
  ASSERT_EQ(b.d().check(), 0);
  const std::vector<char> before = b.bytes;
  uint16_t start = 0;
  int16_t len = 0;

  // Span only: what freeing 544 would give, nothing changed.
  ASSERT_EQ(b.d().freeEntry(544, 32, Direct::FreeSpanOnly, &start, &len), E_OK);
  EXPECT_EQ(start * 16, 544);
  EXPECT_EQ(len, 32);
  EXPECT_EQ(b.bytes, before);

  // A delete frees at the head: between two used entries nothing merges.
  ASSERT_EQ(b.remove(carvedName(b, 544)), E_OK);
  EXPECT_EQ(b.freeList().front(), std::make_pair(544, 32));
  // The last entry of sector 2 freed at the tail: the free space of sector
  // 3 after the boundary stays a free entry of its own.
  const std::string last = carvedName(b, 1504);
  uint16_t s1 = 0;
  int16_t l1 = 0, entryLen = 0;
  int64_t overflow = 0;
  FileUID f;
  ASSERT_EQ(b.d().dquery(last.c_str(), foldName(last.c_str()), &f, &s1, &entryLen, &l1, &overflow), E_OK);
  EXPECT_EQ(s1 * 16, 1504);
  EXPECT_EQ(l1, 32);
  ASSERT_EQ(b.d().freeEntry(1504, 32, Direct::FreeToTail, &start, &len), E_OK);
  EXPECT_EQ(b.freeList().back(), std::make_pair(1504, 32));
  EXPECT_EQ(b.d().checkFree(1536), 0);
  EXPECT_EQ(b.d().checkFree(1504), 0);

  // 576 lies between the free 544 and the free rest of its sector: both
  // take it in, the span the query reported beforehand.
  const std::string mid = carvedName(b, 576);
  int16_t span = 0;
  ASSERT_EQ(b.d().dquery(mid.c_str(), foldName(mid.c_str()), &f, &start, &entryLen, &span, &overflow), E_OK);
  EXPECT_EQ(start * 16, 544);
  EXPECT_EQ(span, 1024 - 544);
  ASSERT_EQ(b.d().ddelete(mid.c_str(), foldName(mid.c_str()), start, span), E_OK);
  const auto list = b.freeList();
  EXPECT_NE(std::find(list.begin(), list.end(), std::make_pair(544, 480)), list.end());
  EXPECT_EQ(std::find(list.begin(), list.end(), std::make_pair(608, 416)), list.end()) << "unlinked";
}

TEST(DirAllocEntry, FirstFitQueryAndAtAPosition) {
  Block b(4096, 4, DirEntryWide);
  int off = 0;
  int16_t rest = 0;
  // Query: the first long enough, nothing changed.
  const std::vector<char> before = b.bytes;
  ASSERT_EQ(b.d().allocEntry(32, &off, &rest, Direct::AllocQuery, 0), E_OK);
  EXPECT_EQ(off, 32);
  EXPECT_EQ(rest, 480 - 32);
  EXPECT_EQ(b.bytes, before);

  // 8-byte units, so that a remainder of 8 bytes is a free entry: a free
  // entry of exactly the length is unlinked; one 8 bytes longer leaves an
  // 8-byte free entry in its place in the list.
  Block e(4096, 3, DirEntryNarrow);
  ASSERT_TRUE(e.layout.serves());
  carve(e, 512, 16);
  carve(e, 528, 32);
  carve(e, 560, 16);
  carve(e, 1024, 16);
  carve(e, 1040, 40);
  carve(e, 1080, 16);
  ASSERT_EQ(e.remove(carvedName(e, 528)), E_OK);   // 32 bytes, then
  ASSERT_EQ(e.remove(carvedName(e, 1040)), E_OK);  // 40 at the head
  auto list = e.freeList();
  ASSERT_EQ(list[0], std::make_pair(1040, 40));
  ASSERT_EQ(list[1], std::make_pair(528, 32));
  ASSERT_EQ(e.d().allocEntry(32, &off, &rest, Direct::AllocFirstFit, 0), E_OK);
  EXPECT_EQ(off, 1040);
  EXPECT_EQ(rest, 8);
  list = e.freeList();
  EXPECT_EQ(list[0], std::make_pair(1072, 8)) << "the remainder in the head's place";
  EXPECT_EQ(list[1], std::make_pair(528, 32));
  e.at(1040)[0] = 0;
  ASSERT_EQ(e.d().allocEntry(32, &off, &rest, Direct::AllocFirstFit, 0), E_OK);
  EXPECT_EQ(off, 528);
  EXPECT_EQ(rest, 0);
  list = e.freeList();
  EXPECT_EQ(std::find(list.begin(), list.end(), std::make_pair(528, 32)), list.end()) << "exact fit unlinked";
  EXPECT_EQ(list[0], std::make_pair(1072, 8));

  // At a position inside a free entry: the part before it goes to the
  // list's tail, the rest takes the entry's place.
  Block p(4096, 4, DirEntryWide);
  ASSERT_EQ(p.d().allocEntry(32, &off, &rest, Direct::AllocAt, uint16_t(544 / 16)), E_OK);
  EXPECT_EQ(off, 544);
  EXPECT_EQ(rest, 1024 - 576);
  list = p.freeList();
  EXPECT_EQ(list[1], std::make_pair(576, 1024 - 576));
  EXPECT_EQ(list.back(), std::make_pair(512, 32));
  // A start in no free entry, or one whose entry does not fit: none.
  EXPECT_EQ(p.d().allocEntry(32, &off, &rest, Direct::AllocAt, uint16_t(544 / 16)), E_FBIG);
  EXPECT_EQ(p.d().allocEntry(64, &off, &rest, Direct::AllocAt, uint16_t(992 / 16)), E_FBIG);
}

TEST(DirNames, ResultsOfTheNameOperations) {
  ErrorLogOn log;
  Block b(4096, 4, DirEntryWide);
  ASSERT_EQ(b.add("alpha", 10, 0x4000, GenNum::fromHost(0x00120005).stored), E_OK);
  FileUID f;
  unsigned mode = 0;
  int64_t overflow = 0;
  ASSERT_EQ(b.find("alpha", &f, &mode, &overflow), E_OK);
  EXPECT_EQ(f, (FileUID{0, 10, GenNum::fromHost(5).stored})) << "the generation's low 16 bits";
  EXPECT_EQ(mode, 0x4000u);
  EXPECT_EQ(overflow, -1);
  EXPECT_EQ(b.find("beta", &f, &mode, &overflow), E_NOENT);
  EXPECT_EQ(overflow, -1);
  b.d().doverflow(7);
  EXPECT_EQ(b.find("beta", &f, &mode, &overflow), E_NOENT);
  EXPECT_EQ(overflow, 7);
  EXPECT_EQ(b.add("alpha", 11), E_EXIST);
  uint16_t start = 0;
  int16_t len = 0, rest = 0;
  EXPECT_EQ(b.d().dinsert("alpha", foldName("alpha"), FileUID{0, 11, 1}, 0x8000, 2, 0), E_EXIST);
  EXPECT_EQ(b.d().dreserve("", 0, &start, &len, &rest, &overflow), E_INVAL);
  EXPECT_EQ(b.d().dreserve(std::string(256, 'a').c_str(), 0, &start, &len, &rest, &overflow), E_INVAL);

  // Full: 27 with the overflow block, but 17 for a name it has before any
  // room is sought.
  int i = 0;
  while (b.add(nameOf(i, 40), 100 + i) == E_OK) i++;
  EXPECT_EQ(b.d().dreserve("zzzz new", foldName("zzzz new"), &start, &len, &rest, &overflow), E_FBIG);
  EXPECT_EQ(overflow, 7);
  EXPECT_EQ(b.add("alpha", 12), E_EXIST);
  EXPECT_EQ(b.remove("never"), E_NOENT);
  EXPECT_EQ(b.d().dupdate("never", foldName("never"), FileUID{0, 1, 1}, 0, 0, 0), E_NOENT);

  // Update in place: the file named anew, the chain kept, the level the
  // block's.
  b.hdr()->hashLevel = 3;
  ASSERT_EQ(b.d().dupdate("alpha", foldName("alpha"), FileUID{0, 20, GenNum::fromHost(9).stored}, 0xA000, 0, 0), E_OK);
  ASSERT_EQ(b.find("alpha", &f, &mode), E_OK);
  EXPECT_EQ(f, (FileUID{0, 20, GenNum::fromHost(9).stored}));
  EXPECT_EQ(mode, 0xA000u);
  EXPECT_EQ(b.d().check(), 0);
  // Removed, room again.
  ASSERT_EQ(b.remove(nameOf(0, 40)), E_OK);
  EXPECT_EQ(b.find(nameOf(0, 40)), E_NOENT);
  EXPECT_EQ(b.add("zzzz new", 5), E_OK);
  EXPECT_EQ(b.d().check(), 0);
  EXPECT_TRUE(log.lines.empty());

  // A reference past the hash table: 214, never followed, reported once
  // (code 102, detail 214) by the search; the query form reports nothing.
  const uint32_t slot = b.d().hashInternal(foldName("alpha"));
  b.at(b.d().hashTabOffset())[slot] = 0xFF;
  EXPECT_EQ(b.find("alpha"), E_METADATA);
  EXPECT_EQ(log.count({"Error code 111."}), 1);
  FileUID g;
  int16_t span = 0;
  EXPECT_EQ(b.d().dquery("alpha", foldName("alpha"), &g, &start, &len, &span, &overflow), E_METADATA);
  EXPECT_EQ(b.d().ddelete("alpha", foldName("alpha"), 0, 0), E_METADATA);
  EXPECT_EQ(log.count({"Error code 111."}), 1);
  EXPECT_EQ(b.d().dreserve("alpha", foldName("alpha"), &start, &len, &rest, &overflow), E_METADATA);
}

TEST(DirNames, AnEntryMovesWhenUpdatedToAnotherStart) {
  Block b(4096, 4, DirEntryWide);
  ASSERT_EQ(b.add("before", 9), E_OK);
  ASSERT_EQ(b.add("mover", 10), E_OK);
  ASSERT_EQ(b.remove("before"), E_OK);
  // Deleting "mover" now frees a span from where "before" was: the update
  // moves it there.
  FileUID f;
  uint16_t spanStart = 0;
  int16_t len = 0, span = 0;
  int64_t overflow = 0;
  ASSERT_EQ(b.d().dquery("mover", foldName("mover"), &f, &spanStart, &len, &span, &overflow), E_OK);
  ASSERT_EQ(spanStart * 16, 32);
  ASSERT_EQ(b.d().dupdate("mover", foldName("mover"), FileUID{0, 11, 2}, 0x8000, spanStart, span), E_OK);
  EXPECT_EQ(b.find("mover", &f), E_OK);
  EXPECT_EQ(f.inodeNum, 11u);
  EXPECT_EQ(b.d().check(), 0);
  char name[256];
  int cursor = 0;
  ASSERT_EQ(b.d().getEntry(&cursor, &f, name), E_OK);
  EXPECT_STREQ(name, "mover");
  EXPECT_EQ(cursor, 32 + len) << "at the span's start";
}

TEST(DirDotDot, TheParentOfSlotZero) {
  ErrorLogOn log;
  Block b(4096, 4, DirEntryWide);
  ASSERT_EQ(b.d().dmkdir(4096, FileUID{0, 30, GenNum::fromHost(0x00050007).stored}), E_OK);
  uint16_t start = 0;
  int16_t len = 0;
  ASSERT_EQ(b.d().checkDotDot(FileUID{0, 30, GenNum::fromHost(7).stored}, &start, &len), E_OK);
  EXPECT_EQ(start * 16, 32);
  EXPECT_EQ(len, 16);
  const struct {
    const char* name;
    FileUID parent;
  } rows[] = {
      {"another inode", {0, 31, GenNum::fromHost(7).stored}},
      {"another generation", {0, 30, GenNum::fromHost(8).stored}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    log.lines.clear();
    EXPECT_EQ(b.d().checkDotDot(r.parent, &start, &len), E_METADATA);
    EXPECT_EQ(log.count({"Error code 111."}), 1);
  }
  Block empty(4096, 4, DirEntryWide);
  log.lines.clear();
  EXPECT_EQ(empty.d().checkDotDot(FileUID{0, 30, GenNum::fromHost(7).stored}, &start, &len), E_METADATA);
  EXPECT_EQ(log.count({"Error code 111."}), 1);
}

TEST(DirEmpty, OptionsAndTheParentsInode) {
  ErrorLogOn log;
  Block b(4096, 4, DirEntryWide);
  EXPECT_EQ(b.d().dempty(Direct::EmptyByEntries, -1), 1);
  b.d().doverflow(3);
  EXPECT_EQ(b.d().dempty(Direct::EmptyByEntries, -1), 1);
  EXPECT_EQ(b.d().dempty(Direct::EmptyWithoutOverflow, -1), 0) << "an overflow block counts";
  Block d(4096, 4, DirEntryWide);
  ASSERT_EQ(d.d().dmkdir(4096, FileUID{0, 30, 1}), E_OK);
  EXPECT_EQ(d.d().dempty(Direct::EmptyByEntries, 30), 1);
  EXPECT_EQ(d.d().dempty(Direct::EmptyByEntries, -1), 1);
  EXPECT_TRUE(log.lines.empty());
  EXPECT_EQ(d.d().dempty(Direct::EmptyByEntries, 31), 0) << "another parent: reported, not empty";
  EXPECT_EQ(log.count({"Error code 111."}), 1);
  ASSERT_EQ(d.add("x", 40), E_OK);
  EXPECT_EQ(d.d().dempty(Direct::EmptyByEntries, 30), 0);
  EXPECT_FALSE(d.d().isEmpty());
}

TEST(DirSplit, ABlockAndItsCopyPartitionTheNamesByTheNextBit) {
  for (int form : {DirEntryNarrow, DirEntryWide}) {
    SCOPED_TRACE(form);
    Block b(4096, 4, form);
    ASSERT_EQ(b.d().dmkdir(4096, FileUID{0, 30, 1}), E_OK);
    b.hdr()->hashLevel = uint8_t(0xE0 | 2);
    std::set<std::string> all;
    for (int i = 0; b.add(nameOf(i, 10), 100 + i) == E_OK; i++) all.insert(nameOf(i, 10));
    Block copy(4096, 4, form);
    copy.bytes = b.bytes;
    ASSERT_EQ(b.d().dsplit(Direct::SplitKeepClear), E_OK);
    ASSERT_EQ(copy.d().dsplit(Direct::SplitKeepSet), E_OK);
    EXPECT_EQ(b.hdr()->hashLevel, 0xE0 | 3) << "the top bits kept";
    EXPECT_EQ(copy.d().hashTreeLevel(), 3);
    EXPECT_EQ(b.d().check(), 0);
    EXPECT_EQ(copy.d().check(), 0);
    std::set<std::string> kept, moved;
    for (const std::string& s : b.names())
      if (s != "..") kept.insert(s);
    for (const std::string& s : copy.names())
      if (s != "..") moved.insert(s);
    for (const std::string& s : kept) EXPECT_EQ((hashExternal(foldName(s.c_str())) >> 2) & 1, 0u) << s;
    for (const std::string& s : moved) EXPECT_EQ((hashExternal(foldName(s.c_str())) >> 2) & 1, 1u) << s;
    std::set<std::string> both = kept;
    both.insert(moved.begin(), moved.end());
    EXPECT_EQ(both, all);
    EXPECT_EQ(kept.size() + moved.size(), all.size());
    EXPECT_FALSE(kept.empty());
    EXPECT_FALSE(moved.empty());
    // ".." hashes to 0 at every level: it stays in the block, not the copy.
    EXPECT_EQ(b.find(".."), E_OK);
    EXPECT_EQ(copy.find(".."), E_NOENT);
  }
}

TEST(DirGetEntry, TheRootsParentIsTheActiveRootInEverySnapshot) {
  const struct {
    FileUID dir;
    int32_t dotDotSnap;
  } rows[] = {{{5, 3, 1}, 0}, {{5, 40, 1}, 5}, {{0, 3, 1}, 0}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.dir.inodeNum);
    Block b(4096, 4, DirEntryWide, 0, r.dir);
    ASSERT_EQ(b.d().dmkdir(4096, FileUID{r.dir.snapId, 3, 1}), E_OK);
    ASSERT_EQ(b.add("file", 77, 0x8000, GenNum::fromHost(4).stored), E_OK);
    char name[256];
    FileUID f;
    int cursor = 0;
    ASSERT_EQ(b.d().getEntry(&cursor, &f, name), E_OK);
    EXPECT_STREQ(name, "..");
    EXPECT_EQ(f.snapId, r.dotDotSnap);
    EXPECT_EQ(f.inodeNum, 3u);
    ASSERT_EQ(b.find("..", &f), E_OK);
    EXPECT_EQ(f.snapId, r.dotDotSnap);
    ASSERT_EQ(b.d().getEntry(&cursor, &f, name), E_OK);
    EXPECT_STREQ(name, "file");
    EXPECT_EQ(f, (FileUID{r.dir.snapId, 77, GenNum::fromHost(4).stored}));
    EXPECT_EQ(b.d().getEntry(&cursor, &f, name), E_NOENT);
    int bad = -1;
    EXPECT_EQ(b.d().getEntry(&bad, &f, name), E_NOENT);
    bad = 33;
    EXPECT_EQ(b.d().getEntry(&bad, &f, name), E_NOENT) << "no entry starts there";
  }
}

TEST(DirGetAllEntries, TheCountAgainstTheEntries) {
  ErrorLogOn log;
  Block b(4096, 4, DirEntryWide, 0, FileUID{4, 60, 1});
  for (int i = 0; i < 5; i++) ASSERT_EQ(b.add(nameOf(i), 200 + i, 0x8000, GenNum::fromHost(3).stored), E_OK);
  std::vector<FileUID> out(8);
  int count = -1;
  ASSERT_EQ(b.d().getAllEntries(out.data(), &count), E_OK);
  EXPECT_EQ(count, 5);
  EXPECT_EQ(out[0], (FileUID{4, 200, GenNum::fromHost(3).stored}));
  b.hdr()->nEntries.set(6);
  count = -1;
  EXPECT_EQ(b.d().getAllEntries(out.data(), &count), E_METADATA);
  EXPECT_EQ(count, 5) << "fewer than nEntries: the count found";
  b.hdr()->nEntries.set(4);
  count = -1;
  EXPECT_EQ(b.d().getAllEntries(out.data(), &count), E_METADATA);
  EXPECT_EQ(count, -1) << "more than nEntries: nothing more stored, no count";
  EXPECT_EQ(log.count({"Error code 111."}), 2);
}

TEST(DirReplay, InsertAndDeleteFormsThenTheRebuild) {
  Block b(4096, 4, DirEntryWide);
  ASSERT_EQ(b.add("kept", 10), E_OK);
  ASSERT_EQ(b.add("gone", 11), E_OK);
  FileUID f;
  uint16_t start = 0;
  int16_t len = 0, span = 0;
  int64_t overflow = 0;
  ASSERT_EQ(b.d().dquery("gone", foldName("gone"), &f, &start, &len, &span, &overflow), E_OK);
  const uint16_t at = uint16_t(1024 / 16);
  const std::string n256(256, 'q'), n255(255, 'q');
  const struct {
    const char* name;
    uint16_t start;
    int16_t rest;
    std::string entry;
    uint32_t inode;
    Errno rc;
  } inserts[] = {
      {"a 256-byte name", at, 0, n256, 12, E_INVAL},
      {"a rest below 8 bytes", at, 4, "new", 12, E_INVAL},
      {"a rest crossing its sector", at, int16_t(512), "new", 12, E_INVAL},
      {"inside the header", 1, 0, "new", 12, E_INVAL},
      {"into the hash table", uint16_t(3968 / 16 - 1), 0, "new name", 12, E_INVAL},
      {"a 255-byte name and the rest of its sector", uint16_t(2048 / 16), int16_t(2560 - 2048 - 272), n255, 13,
       E_OK},
      {"with the rest of its sector", at, int16_t(512 - 16), "new", 12, E_OK},
  };
  for (const auto& r : inserts) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(b.d().dinsert(r.start, r.rest, 0, r.entry.c_str(), FileUID{0, r.inode, 1}, 0x8000), r.rc);
  }
  EXPECT_EQ(b.d().ddelete(1, 16), E_INVAL);
  EXPECT_EQ(b.d().ddelete(start, int16_t(len + 4)), E_INVAL);
  ASSERT_EQ(b.d().ddelete(start, len), E_OK);
  EXPECT_EQ(b.d().drebuild(), E_OK);
  EXPECT_EQ(b.d().check(), 0);
  EXPECT_EQ(b.find("kept"), E_OK);
  EXPECT_EQ(b.find("gone"), E_NOENT);
  EXPECT_EQ(b.find("new"), E_OK);
  EXPECT_EQ(b.find(n255), E_OK);
  EXPECT_EQ(b.hdr()->nEntries.get(), 3);

  // A free entry whose two length bytes disagree: 125.
  const int free1 = b.freeList().front().first;
  b.at(free1)[7] ^= 1;
  EXPECT_EQ(b.d().drebuild(), E_CANCELED);
}

TEST(DirEmptyBlock, EveryNameButTheParentFreed) {
  Block b(4096, 4, DirEntryNarrow);
  ASSERT_EQ(b.d().dmkdir(4096, FileUID{0, 30, 1}), E_OK);
  for (int i = 0; i < 40; i++) ASSERT_EQ(b.add(nameOf(i), 100 + i), E_OK);
  ASSERT_EQ(b.d().dbempty(), E_OK);
  EXPECT_EQ(b.names(), std::vector<std::string>{".."});
  EXPECT_EQ(b.d().check(), 0);
  EXPECT_EQ(b.d().dempty(Direct::EmptyByEntries, 30), 1);
}

TEST(DirMends, Form1RefusesAnInodeItCannotName) {
  Block b(4096, 4, DirEntryNarrow);
  ASSERT_EQ(b.add("small", 0x0FFFFFFF), E_OK);
  FileUID f;
  ASSERT_EQ(b.find("small", &f), E_OK);
  EXPECT_EQ(f.inodeNum, 0x0FFFFFFFu);
  const std::vector<char> before = b.bytes;
  EXPECT_EQ(b.add("large", 0x10000000), E_INVAL);
  EXPECT_EQ(b.d().dupdate("small", foldName("small"), FileUID{0, 0x10000003, 1}, 0, 0, 0), E_INVAL);
  EXPECT_EQ(b.d().dinsert(uint16_t(1024 / 16), 0, 0, "large", FileUID{0, 0x10000000, 1}, 0), E_INVAL);
  EXPECT_EQ(b.bytes, before) << "nothing written";
  Block m(4096, 4, DirEntryNarrow);
  EXPECT_EQ(m.d().dmkdir(4096, FileUID{0, 0xF0000000, 1}), E_INVAL);
  // Form 2 names any 32-bit inode.
  Block w(4096, 4, DirEntryWide);
  ASSERT_EQ(w.add("large", 0xF0000000), E_OK);
  ASSERT_EQ(w.find("large", &f), E_OK);
  EXPECT_EQ(f.inodeNum, 0xF0000000u);
}

TEST(DirMends, LoopsAndDisagreeingLengthsOfADamagedBlockEndIn214) {
  ErrorLogOn log;
  Block b(4096, 4, DirEntryWide);
  ASSERT_EQ(b.add("self", 10), E_OK);
  FileUID f;
  // The entry's chain names the entry itself: the search ends.
  const int off = b.names().empty() ? 0 : 32;
  const uint16_t me = uint16_t(off / 16);
  putBE16(b.at(off) + 10, me);
  EXPECT_EQ(b.find("another"), b.d().hashInternal(foldName("another")) == b.d().hashInternal(foldName("self"))
                                   ? E_METADATA
                                   : E_NOENT);
  EXPECT_EQ(b.d().check(), 32);
  // The free list goes round through a member too short for the name: the
  // search for room ends.
  Block l(4096, 4, DirEntryWide);
  const int head = l.hdr()->freeListHead.get() * 16;
  putBE16(l.at(head) + 4, uint16_t(head / 16));
  l.at(head)[7] = 0;
  l.at(head + 15)[0] = 0;
  uint16_t start = 0;
  int16_t len = 0, rest = 0;
  int64_t overflow = 0;
  EXPECT_EQ(l.d().dreserve(std::string(200, 'b').c_str(), foldName(std::string(200, 'b').c_str()), &start, &len,
                           &rest, &overflow),
            E_METADATA);
  // The length byte against the name in the query and delete forms.
  Block q(4096, 4, DirEntryWide);
  ASSERT_EQ(q.add("lengthy", 10), E_OK);
  q.at(32 + 31)[0] = 5;
  int16_t span = 0;
  EXPECT_EQ(q.d().dquery("lengthy", foldName("lengthy"), &f, &start, &len, &span, &overflow), E_METADATA);
  EXPECT_EQ(q.d().ddelete("lengthy", foldName("lengthy"), 2, 32), E_METADATA);
  EXPECT_GE(log.count({"Error code 111."}), 3);
}

TEST(DirInodeNum, BothFormsAndEveryKind) {
  const struct {
    unsigned mode;
    uint32_t kind;
    unsigned back;
  } rows[] = {{0x8000 | 0644, 1, 0x8000}, {0x4000 | 0755, 2, 0x4000}, {0xA000 | 0777, 3, 0xA000},
              {0x1000, 0, 0}, {0x6000, 0, 0}, {0, 0, 0}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.mode);
    EXPECT_EQ(DirInodeNum::kindOf(r.mode), r.kind);
    const DirInodeNum wide(0xF1234567, r.mode, DirEntryWide);
    EXPECT_EQ(wide.word0.get(), r.kind << 29);
    EXPECT_EQ(wide.word1.get(), 0xF1234567u);
    EXPECT_EQ(wide.getMode(DirEntryWide), r.back);
    EXPECT_EQ(wide.inodeNum(DirEntryWide), 0xF1234567u);
    const DirInodeNum narrow(0x01234567, r.mode, DirEntryNarrow);
    EXPECT_EQ(narrow.word1.get(), 0x01234567u | r.kind << 29);
    EXPECT_EQ(narrow.getMode(DirEntryNarrow), r.back);
    EXPECT_EQ(narrow.inodeNum(DirEntryNarrow), 0x01234567u);
    // Through a block: the kind of the entry, and kind 0 on a file system
    // of a format version below 7.
    for (int form : {DirEntryNarrow, DirEntryWide}) {
      for (int version : {6, 7}) {
        Block b(4096, 4, form, 0, FileUID{0, 50, 1}, version);
        ASSERT_EQ(b.add("k", 9, r.mode), E_OK);
        unsigned mode = 99;
        ASSERT_EQ(b.find("k", nullptr, &mode), E_OK);
        EXPECT_EQ(mode, version < 7 ? 0u : r.back) << form << " " << version;
        EXPECT_EQ(b.at(32)[0] & 0x80, 0) << "never the free mark";
      }
    }
  }
}

}  // namespace
