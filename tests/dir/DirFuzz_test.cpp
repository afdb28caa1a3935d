// Damaged directory blocks through every reader: blocks of both entry forms
// and both slot widths, filled with names and then changed where a damage
// hurts most (header fields, slots, free-list links, length bytes, entry
// bytes), each held in memory of exactly its length so that the sanitizer
// trees see any read past it. Every call answers with a code; none stops,
// hangs or reads outside the block.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "classes/basic/DumpOutput.h"
#include "tests/dir/DirBlocks.h"
#include "tests/support/ErrorLogOn.h"

namespace {

using namespace dirtest;

constexpr int Rounds = 6000;

bool oneOf(Errno rc, std::initializer_list<Errno> allowed) {
  for (Errno a : allowed)
    if (rc == a) return true;
  return false;
}

struct Config {
  const char* name;
  int blockSize, shift, form, size;
};

// A block of the configuration with ".." and names of every length.
std::vector<char> filled(const Config& c, std::mt19937& rng, std::vector<std::string>* names) {
  Block b(c.blockSize, c.shift, c.form, c.size);
  EXPECT_EQ(b.d().dmkdir(c.size, FileUID{0, 30, 1}), E_OK);
  for (int i = 0; i < 400; i++) {
    std::string n = std::to_string(i) + std::string(size_t(rng() % (i % 7 == 0 ? 250 : 30)), 'n');
    if (b.add(n, 100 + uint32_t(i)) != E_OK) break;
    names->push_back(n);
    if (rng() % 4 == 0 && b.remove(names->front()) == E_OK) names->erase(names->begin());
  }
  EXPECT_EQ(b.d().check(), 0);
  return std::vector<char>(b.bytes.begin(), b.bytes.begin() + c.size);
}

// Where a damage hurts: a header field, a slot, a free entry's links or
// length bytes, an entry's bytes, any byte.
void damage(std::vector<char>& v, const DirLayout& l, std::mt19937& rng) {
  auto* h = reinterpret_cast<DirBlockHeaderRec*>(v.data());
  const int size = int(v.size());
  auto pick16 = [&]() -> uint16_t {
    static const uint16_t Interesting[] = {0, 1, 2, 3, 0x7F, 0x80, 0xFF, 0x100, 0x7FF, 0x800, 0x7FFF, 0xFFFF};
    return rng() % 2 ? Interesting[rng() % 12] : uint16_t(rng() % uint32_t(size / l.alignUnit + 8));
  };
  for (int k = 1 + int(rng() % 3); k > 0; k--) {
    const int tab = h->hashTabRef.get() * l.alignUnit;
    switch (rng() % 8) {
      case 0: h->size.set(pick16()); break;
      case 1: h->hashTabRef.set(pick16()); break;
      case 2: h->nHashTabEntries.set(pick16()); break;
      case 3: rng() % 2 ? h->freeListHead.set(pick16()) : h->nEntries.set(pick16()); break;
      case 4:
        if (tab > 0 && tab < size - 1) putBE16(&v[size_t(tab + int(rng() % uint32_t(size - tab - 1)))], pick16());
        break;
      case 5: {
        // A free or used entry's link or length word at a unit start.
        const int o = l.firstEntryOffset() + int(rng() % uint32_t(size / l.alignUnit)) * l.alignUnit;
        if (o + 8 <= size) putBE16(&v[size_t(o + 2 * int(rng() % 4))], pick16());
        break;
      }
      case 6: {
        const int o = int(rng() % uint32_t(size));
        v[size_t(o)] = char(rng() % 2 ? 0x80 : rng());
        break;
      }
      default: h->hashLevel = uint8_t(rng()); break;
    }
  }
}

// How far the damaged blocks got: bound with their header checked, and
// found whole by the full check.
struct Reached {
  int bound = 0;
  int whole = 0;
};

void readEverything(const DirLayout& l, std::vector<char>& image, const std::vector<std::string>& names,
                    std::mt19937& rng, FILE* sink, Reached* reached) {
  // Memory of exactly the block's length.
  std::unique_ptr<char[]> mem(new char[image.size()]);
  memcpy(mem.get(), image.data(), image.size());
  const int len = int(image.size());
  DirFsFacts fs;
  fs.volume = "fs1";
  fs.curFmtVersion = 802;
  const FileUID dir{0, uint32_t(rng() % 2 ? 3 : 50), 1};
  Direct d;
  // Unchecked, the checks and the dump read any header.
  ASSERT_EQ(d.dinitContig(&l, fs, dir, 0, mem.get(), len, 0), E_OK);
  (void)d.checkMinimal();
  if (d.check() == 0) reached->whole++;
  setThreadDumpStream(sink);
  d.dump(-1, int(rng() % 5) - 1);
  setThreadDumpStream(nullptr);
  // A listing's read, over the block unchecked and at a level that filters.
  const auto readAll = [&](Direct& r) {
    const auto take = [](void*, const char*, int n, long long, unsigned long, unsigned) { return n > 0 && n <= 255 ? 0 : -9; };
    long long cookie = 0;
    const int level = int(rng() % 3);
    const Errno rc = r.dread(dir, int64_t(rng() % 4), level, level, int(rng() % 64) - 2, nullptr, take, &cookie);
    ASSERT_TRUE(oneOf(rc, {E_OK, 102, E_METADATA})) << rc;
  };
  readAll(d);
  const Errno bound = d.dinitContig(&l, fs, dir, 0, mem.get(), len, 1);
  ASSERT_TRUE(oneOf(bound, {E_OK, E_METADATA})) << bound;
  if (bound != E_OK) return;
  reached->bound++;
  readAll(d);
  FileUID f;
  unsigned mode = 0;
  int64_t overflow = 0;
  for (int i = 0; i < 4; i++) {
    const std::string n = names.empty() || i == 3 ? "absent" : names[rng() % names.size()];
    const Errno rc = d.dsearch(n.c_str(), foldName(n.c_str()), &f, &mode, &overflow);
    ASSERT_TRUE(oneOf(rc, {E_OK, E_NOENT, E_METADATA})) << rc;
  }
  char name[256];
  int cursor = 0, calls = 0;
  for (Errno rc = E_OK; rc == E_OK; calls++) {
    ASSERT_LE(calls, len / l.alignUnit + 1) << "the cursor advances";
    rc = d.getEntry(&cursor, &f, name);
    ASSERT_TRUE(oneOf(rc, {E_OK, E_NOENT, E_METADATA})) << rc;
  }
  std::vector<FileUID> all(size_t(d.header()->nEntries.get()) + 1);
  int count = 0;
  ASSERT_TRUE(oneOf(d.getAllEntries(all.data(), &count), {E_OK, E_METADATA}));
  // The update steps, as an operation on the block would take them.
  const std::string n = rng() % 2 && !names.empty() ? names[rng() % names.size()] : "fuzz new " + std::to_string(rng() % 100);
  const uint32_t hash = foldName(n.c_str());
  uint16_t start = 0;
  int16_t elen = 0, rest = 0, span = 0;
  Errno rc = d.dreserve(n.c_str(), hash, &start, &elen, &rest, &overflow);
  ASSERT_TRUE(oneOf(rc, {E_OK, E_EXIST, E_FBIG, E_METADATA})) << rc;
  if (rc == E_OK) {
    ASSERT_TRUE(oneOf(d.dinsert(n.c_str(), hash, FileUID{0, 9, 1}, 0x8000, start, rest), {E_OK, E_METADATA}));
  }
  rc = d.dquery(n.c_str(), hash, &f, &start, &elen, &span, &overflow);
  ASSERT_TRUE(oneOf(rc, {E_OK, E_NOENT, E_METADATA})) << rc;
  if (rc == E_OK) {
    ASSERT_TRUE(oneOf(d.ddelete(n.c_str(), hash, start, span), {E_OK, E_METADATA}));
  }
  ASSERT_TRUE(oneOf(d.drebuild(), {E_OK, E_CANCELED, E_METADATA}));
  (void)d.check();
}

TEST(DirFuzz, DamagedBlocksGiveACodeNeverAStop) {
  ErrorLogOn quiet;
  const Config configs[] = {
      {"form 1, 1-byte slots", 4096, 4, DirEntryNarrow, 4096},
      {"form 2, 1-byte slots, a small first block", 4096, 4, DirEntryWide, 1024},
      {"form 1, 2-byte slots", 8192, 4, DirEntryNarrow, 8192},
      {"form 2, 2-byte slots, 32-byte units", 32768, 5, DirEntryWide, 32768},
  };
  FILE* sink = fopen("/dev/null", "w");
  ASSERT_NE(sink, nullptr);
  for (const Config& c : configs) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(uint32_t(c.blockSize + c.form * 7 + c.size));
    std::vector<std::string> names;
    const std::vector<char> good = filled(c, rng, &names);
    const DirLayout l = layoutOf(c.blockSize, c.shift, c.form);
    Reached reached;
    for (int round = 0; round < Rounds; round++) {
      std::vector<char> v = good;
      damage(v, l, rng);
      ASSERT_NO_FATAL_FAILURE(readEverything(l, v, names, rng, sink, &reached)) << "round " << round;
      quiet.lines.clear();
    }
    // Most damages pass the header and reach the entries; some leave the
    // block whole.
    EXPECT_GT(reached.bound, Rounds / 3) << reached.bound;
    EXPECT_GT(reached.whole, Rounds / 50) << reached.whole;
  }
  fclose(sink);
}

}  // namespace
