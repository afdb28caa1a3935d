// A directory block read for a listing: every name once with the cookie
// after it, resumed from any cookie without a name again or lost, read at
// a higher level as the blocks it stands for, rebuilt as it was before it
// split, and bound over pages.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "classes/basic/BitUtil.h"
#include "tests/dir/DirBlocks.h"

namespace {

using namespace dirtest;

struct Got {
  std::string name;
  long long cookie;  // the cookie the entry was reported at
  unsigned long ino;
  unsigned mode;
};

// Takes up to room entries.
struct Sink {
  std::vector<Got> got;
  size_t room = ~size_t(0);
  static int fill(void* ctx, const char* name, int len, long long cookie, unsigned long ino, unsigned mode) {
    auto* s = static_cast<Sink*>(ctx);
    if (s->got.size() >= s->room) return -1;
    s->got.push_back(Got{std::string(name, size_t(len)), cookie, ino, mode});
    return 0;
  }
};

// A directory block 0 with ".." and names of several lengths, in both
// entry forms.
struct Listing : testing::TestWithParam<int> {
  Listing() : b(4096, 4, GetParam()) {
    EXPECT_EQ(b.d().dmkdir(4096, FileUID{0, 30, 1}), E_OK);
    for (int i = 0; i < 60; i++) {
      names.push_back("n" + std::to_string(i) + std::string(size_t(i * 7 % 40), 'x'));
      EXPECT_EQ(b.add(names.back(), 100 + uint32_t(i), i % 3 == 0 ? 0x4000 : 0x8000), E_OK);
    }
    EXPECT_EQ(b.remove(names[5]), E_OK);
    names.erase(names.begin() + 5);
  }
  const FileUID dir{0, 50, 1};
  Block b;
  std::vector<std::string> names;
};

// The position of a cookie of block 0 in a directory of maximum level 0.
int unitsOf(const DirLayout& l, long long cookie) { return int(cookie & ((1 << l.hashBits) - 1)) - 2; }

TEST_P(Listing, EveryNameOnceFromTheStartAndFromEveryCookie) {
  Sink all;
  long long cookie = 0;
  ASSERT_EQ(b.d().dread(dir, 0, 0, 0, -2, &all, Sink::fill, &cookie), E_OK);
  ASSERT_EQ(all.got.size(), names.size() + 2);
  EXPECT_EQ(all.got[0].name, ".");
  EXPECT_EQ(all.got[0].ino, 50u);
  EXPECT_EQ(all.got[0].mode, 0x4000u);
  EXPECT_EQ(all.got[1].name, "..");
  EXPECT_EQ(all.got[1].ino, 30u);
  std::set<std::string> seen;
  for (size_t i = 2; i < all.got.size(); i++) {
    EXPECT_TRUE(seen.insert(all.got[i].name).second) << all.got[i].name;
    EXPECT_EQ(all.got[i].mode, (all.got[i].ino - 100) % 3 == 0 ? 0x4000u : 0x8000u) << all.got[i].name;
  }
  EXPECT_EQ(seen, std::set<std::string>(names.begin(), names.end()));
  // Resumed at each entry's cookie (a sector's middle included), the rest
  // follows, that entry first.
  for (size_t i = 1; i < all.got.size(); i++) {
    Sink rest;
    long long c = all.got[i].cookie;
    ASSERT_EQ(b.d().dread(dir, 0, 0, 0, unitsOf(b.layout, c), &rest, Sink::fill, &c), E_OK);
    ASSERT_EQ(rest.got.size(), all.got.size() - i) << "from " << all.got[i].name;
    EXPECT_EQ(rest.got.front().name, all.got[i].name);
    EXPECT_EQ(c, cookie);
  }
}

TEST_P(Listing, ARefusedEntryLeavesTheCookieAtIt) {
  Sink some;
  some.room = 3;
  long long cookie = 0;
  EXPECT_EQ(b.d().dread(dir, 0, 0, 0, -2, &some, Sink::fill, &cookie), -1);
  ASSERT_EQ(some.got.size(), 3u);
  Sink next;
  ASSERT_EQ(b.d().dread(dir, 0, 0, 0, unitsOf(b.layout, cookie), &next, Sink::fill, &cookie), E_OK);
  ASSERT_FALSE(next.got.empty());
  EXPECT_NE(next.got.front().name, some.got.back().name);
  EXPECT_EQ(some.got.size() + next.got.size(), names.size() + 2);
}

// Read at level 2, the block stands for blocks 0 to 3: each name is
// reported for the block its hash names, ".." for block 0.
TEST_P(Listing, AtAHigherLevelEachNameBelongsToTheBlockOfItsHash) {
  std::map<std::string, int64_t> blockOf;
  for (int64_t v = 0; v < 4; v++) {
    Sink s;
    long long cookie = 0;
    ASSERT_EQ(b.d().dread(dir, v, 2, 2, 0, &s, Sink::fill, &cookie), E_OK);
    for (const Got& g : s.got) EXPECT_TRUE(blockOf.emplace(g.name, v).second) << g.name;
  }
  ASSERT_EQ(blockOf.size(), names.size() + 1);
  EXPECT_EQ(blockOf[".."], 0);
  for (const std::string& n : names) EXPECT_EQ(blockOf[n], int64_t(hashExternal(foldName(n.c_str())) & 3)) << n;
}

// The block split in two at level 1, both halves merged at level 0 again:
// the block as it was, every name in it.
TEST_P(Listing, BothHalvesOfASplitRebuildTheBlock) {
  std::vector<char> lo(b.bytes), hi(b.bytes), mem(4096);
  Direct dlo, dhi, target;
  ASSERT_EQ(dlo.dinitContig(&b.layout, b.fs, dir, 0, lo.data(), 4096, 1), E_OK);
  ASSERT_EQ(dhi.dinitContig(&b.layout, b.fs, dir, 1, hi.data(), 4096, 1), E_OK);
  ASSERT_EQ(dlo.dsplit(Direct::SplitKeepClear), E_OK);
  ASSERT_EQ(dhi.dsplit(Direct::SplitKeepSet), E_OK);
  ASSERT_EQ(dlo.hashTreeLevel(), 1);
  ASSERT_EQ(target.dinitContig(&b.layout, b.fs, dir, 0, mem.data(), 4096, 0), E_OK);
  ASSERT_EQ(target.dmkdir(4096, FileUID{-1, INVALID_INODE_NUMBER, 0}), E_OK);
  ASSERT_EQ(dlo.dcombine(&target, 0), E_OK);
  ASSERT_EQ(dhi.dcombine(&target, 0), E_OK);
  EXPECT_EQ(target.hashTreeLevel(), 0);
  Sink s;
  long long cookie = 0;
  ASSERT_EQ(target.dread(dir, 0, 0, 0, 0, &s, Sink::fill, &cookie), E_OK);
  std::set<std::string> got;
  for (const Got& g : s.got) EXPECT_TRUE(got.insert(g.name).second) << g.name;
  std::set<std::string> want(names.begin(), names.end());
  want.insert("..");
  EXPECT_EQ(got, want);
}

TEST_P(Listing, PagesBindOnlyWhenTheyFollowOneAnother) {
  std::vector<char> mem(8192);
  char* pages[2] = {mem.data(), mem.data() + 4096};
  Direct d;
  EXPECT_EQ(d.dinitDiscontig(&b.layout, b.fs, dir, 0, pages, 1, 4096, 0), E_OK);
  char* apart[2] = {mem.data() + 4096, mem.data()};
  EXPECT_EQ(d.dinitDiscontig(&b.layout, b.fs, dir, 0, apart, 2, 8192, 0), E_INVAL);
  EXPECT_EQ(d.dinitDiscontig(&b.layout, b.fs, dir, 0, pages, 1, 8192, 0), E_INVAL);
  // A page of zeros fails the header check (and is reported).
  EXPECT_EQ(d.dinitDiscontig(&b.layout, b.fs, dir, 0, pages, 1, 4096, 1), E_METADATA);
  char* block[1] = {b.bytes.data()};
  EXPECT_EQ(d.dinitDiscontig(&b.layout, b.fs, dir, 0, block, 1, 4096, 1), E_OK);
}

INSTANTIATE_TEST_SUITE_P(Forms, Listing, testing::Values(DirEntryNarrow, DirEntryWide),
                         [](const testing::TestParamInfo<int>& i) { return i.param == DirEntryWide ? "Wide" : "Narrow"; });

// A snapshot's directories show the snapshot's root as the snapshot, and
// the root's own ".." as the link directory above the snapshots.
TEST(SnapshotListing, InodeThreeIsTheSnapshotsRootOrTheLinkDirectory) {
  struct Case {
    uint32_t dirInode;
    int32_t snap;
    unsigned long dotDot;
    unsigned long dot;
  };
  const Case cases[] = {
      {3, 0, 3, 3},
      {3, 5, DirSnapLinkInode, DirSnapLinkInode + 5},
      {50, 5, DirSnapLinkInode + 5, 50},
      {50, 0x10007, DirSnapLinkInode + 7, 50},
  };
  for (const Case& c : cases) {
    Block blk(4096, 4, DirEntryWide, 0, FileUID{c.snap, c.dirInode, 1});
    ASSERT_EQ(blk.d().dmkdir(4096, FileUID{0, 3, 1}), E_OK);
    Sink s;
    long long cookie = 0;
    ASSERT_EQ(blk.d().dread(FileUID{c.snap, c.dirInode, 1}, 0, 0, 0, -2, &s, Sink::fill, &cookie), E_OK);
    ASSERT_EQ(s.got.size(), 2u);
    EXPECT_EQ(s.got[0].ino, c.dot) << c.dirInode << " " << c.snap;
    EXPECT_EQ(s.got[1].ino, c.dotDot) << c.dirInode << " " << c.snap;
  }
}

}  // namespace
