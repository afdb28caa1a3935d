// Random sequences of inserts, deletes, updates and extensions on blocks of
// both forms and both slot widths: after every step the block passes the
// full check and its entries are exactly those of a model.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/dir/DirBlocks.h"

namespace {

using namespace dirtest;

// Drives a directory block and a std::map with the same random changes and compares them after
// each step. About half the steps insert, four in ten delete and one in ten updates an inode
// number. The block starts at firstSize and doubles when an insert finds it full, until it reaches
// blockSize.
constexpr int Steps = 3000;

// One name in ten is 200 to 255 bytes long, the others 1 to 40. Bytes run from 1 to 255, never 0,
// because names are passed on as C strings and a zero would cut them short.
std::string randomName(std::mt19937& rng) {
  const int len = rng() % 10 == 0 ? 200 + int(rng() % 56) : 1 + int(rng() % 40);
  std::string s(size_t(len), 'x');
  for (char& c : s) c = char(1 + rng() % 255);
  return s;
}

TEST(DirProperty, RandomChangesKeepTheCheckAndTheModel) {
  const struct {
    int blockSize, shift, form, firstSize;
  } configs[] = {{4096, 4, DirEntryNarrow, 512}, {4096, 4, DirEntryWide, 4096}, {8192, 4, DirEntryWide, 1024},
                 {32768, 5, DirEntryNarrow, 4096}, {4096, 3, DirEntryWide, 2048}};
  for (const auto& c : configs) {
    SCOPED_TRACE(std::to_string(c.blockSize) + "/" + std::to_string(c.shift) + "/" + std::to_string(c.form));
    // The seed depends only on the configuration, so a failing step comes up again on the next
    // run.
    std::mt19937 rng(uint32_t(c.blockSize * 3 + c.shift + c.form));
    Block b(c.blockSize, c.shift, c.form, c.firstSize, FileUID{0, 50, 1});
    std::map<std::string, uint32_t> model;
    int inserts = 0, deletes = 0, full = 0;
    for (int step = 0; step < Steps; step++) {
      const int what = int(rng() % 10);
      // An empty model forces an insert, as the other branches take a remainder by its size.
      if (what < 5 || model.empty()) {
        const std::string n = randomName(rng);
        const uint32_t inode = 1000 + uint32_t(step);
        const Errno rc = b.add(n, inode);
        // This is tested before E_FBIG: a name already present must give E_EXIST even when the
        // block is full.
        if (model.count(n) != 0) {
          ASSERT_EQ(rc, E_EXIST);
        } else if (rc == E_FBIG) {
          full++;
          // Full: the block grows while it can.
          if (b.d().sizeBytes() < c.blockSize) {
            ASSERT_EQ(b.d().dextend(b.d().sizeBytes() * 2), E_OK);
          }
        } else {
          ASSERT_EQ(rc, E_OK);
          model[n] = inode;
          inserts++;
        }
      } else if (what < 9) {
        auto it = model.begin();
        std::advance(it, rng() % model.size());
        ASSERT_EQ(b.remove(it->first), E_OK);
        model.erase(it);
        deletes++;
      } else {
        auto it = model.begin();
        std::advance(it, rng() % model.size());
        // Keeps inode numbers distinct, which the count below relies on. Inserts use 1000 + step,
        // at most 3999, so 1007 becomes 1001007 and cannot meet another name's number.
        it->second += 1000000;
        ASSERT_EQ(b.d().dupdate(it->first.c_str(), foldName(it->first.c_str()), FileUID{0, it->second, 1}, 0x8000,
                                0, 0),
                  E_OK);
      }
      ASSERT_EQ(b.d().check(), 0) << "step " << step;
      std::vector<FileUID> all(model.size() + 1);
      int count = 0;
      ASSERT_EQ(b.d().getAllEntries(all.data(), &count), E_OK);
      ASSERT_EQ(count, int(model.size()));
      std::map<uint32_t, int> seen;
      for (int i = 0; i < count; i++) seen[all[size_t(i)].inodeNum]++;
      // With equal counts and distinct numbers, seeing each one once leaves no room for a stray
      // entry.
      for (const auto& [name, inode] : model) ASSERT_EQ(seen[inode], 1) << "step " << step;
    }
    for (const auto& [name, inode] : model) {
      FileUID f;
      ASSERT_EQ(b.find(name, &f), E_OK);
      EXPECT_EQ(f.inodeNum, inode);
    }
    EXPECT_GT(inserts, 100);
    EXPECT_GT(deletes, 100);
    EXPECT_GT(full, 0) << "the block filled at some point";
  }
}

}  // namespace
