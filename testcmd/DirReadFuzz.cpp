// Damaged directory blocks through the listing's reader. A block of names
// is made with the accessor, then damaged: bytes changed at random, header
// and entry words set to edge values, or every 16-bit word turned to the
// other byte order, as a writer of that order would have left it. Each
// block lies in memory of exactly its length. A read answers 0, a refusal
// of its fill routine, 102 or 214; it reports only names of 1 to 255 bytes
// and never stops the daemon (a violation is counted and printed).

#include "testcmd/DirReadFuzz.h"

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "classes/basic/BEFields.h"
#include "classes/basic/DumpOutput.h"
#include "dir/Direct.h"
#include "testcmd/FuzzArgs.h"

namespace {

constexpr int BlockBytes = 8192;

struct Counts {
  long long bound = 0, refused = 0, read = 0, damaged = 0, violations = 0;
};

// A block 0 of ".." and up to 200 names of random lengths.
std::vector<char> filledBlock(const DirLayout& l, std::mt19937& rng) {
  std::vector<char> v(BlockBytes, 0);
  DirFsFacts fs;
  fs.curFmtVersion = DirKindFmtVersion;
  Direct d;
  if (d.dinitContig(&l, fs, FileUID{0, 50, 1}, 0, v.data(), BlockBytes, 0) != E_OK) return v;
  if (d.dmkdir(BlockBytes, FileUID{0, 3, 1}) != E_OK) return v;
  for (int i = 0; i < 200; i++) {
    const std::string n = std::to_string(i) + std::string(size_t(rng() % (i % 9 == 0 ? 240 : 24)), 'f');
    const uint32_t h = foldName(n.c_str());
    uint16_t start = 0;
    int16_t len = 0, rest = 0;
    int64_t overflow = 0;
    if (d.dreserve(n.c_str(), h, &start, &len, &rest, &overflow) != E_OK) break;
    if (d.dinsert(n.c_str(), h, FileUID{0, 100 + uint32_t(i), 1}, 0x8000, start, rest) != E_OK) break;
  }
  return v;
}

void damage(std::vector<char>& v, const DirLayout& l, std::mt19937& rng) {
  static const uint16_t Edge[] = {0, 1, 2, 0x7F, 0x80, 0xFF, 0x100, 0x1FF, 0x200, 0x7FF, 0x800, 0x7FFF, 0xFFFF};
  const int size = int(v.size());
  for (int k = 1 + int(rng() % 4); k > 0; k--) {
    switch (rng() % 4) {
      case 0:
        v[size_t(rng() % uint32_t(size))] = char(rng());
        break;
      case 1:
        // A header word.
        putBE16(&v[size_t(2 * (rng() % (DirHeaderBytes / 2)))], Edge[rng() % 13]);
        break;
      case 2: {
        // A word at a unit's start: an entry's kind, length or link.
        const int o = l.firstEntryOffset() + int(rng() % uint32_t(size / l.alignUnit)) * l.alignUnit;
        if (o + 12 <= size) putBE16(&v[size_t(o + 2 * int(rng() % 6))], Edge[rng() % 13]);
        break;
      }
      default:
        v[size_t(rng() % uint32_t(size))] = char(0x80);
        break;
    }
  }
}

// Every 16-bit word in the other byte order.
void otherOrder(std::vector<char>& v) {
  for (size_t i = 0; i + 1 < v.size(); i += 2) std::swap(v[i], v[i + 1]);
}

int takeName(void* ctx, const char*, int len, long long, unsigned long, unsigned) {
  auto* c = static_cast<Counts*>(ctx);
  if (len < 1 || len > MAX_DIR_NAME) c->violations++;
  // Now and then the caller's buffer is full.
  return (len & 15) == 7 ? -1 : 0;
}

}  // namespace

bool runDirReadFuzz(const char* rest) {
  unsigned long seed = 0;
  int rounds = 0;
  if (!fuzzArgs(rest, &seed, &rounds)) return false;
  std::mt19937 rng(static_cast<uint32_t>(seed));
  Counts forms[2][2];  // by entry form, by byte order
  DirLayout layouts[2];
  layouts[0].init(512, BlockBytes, 1, 4, 6);
  layouts[1].init(512, BlockBytes, 1, 4, 12);
  const std::vector<char> clean[2] = {filledBlock(layouts[0], rng), filledBlock(layouts[1], rng)};
  for (int r = 0; r < rounds; r++) {
    const int form = int(rng() % 2), order = int(rng() % 2);
    const DirLayout& l = layouts[form];
    Counts& c = forms[form][order];
    std::vector<char> v = clean[form];
    if (order == 1) otherOrder(v);
    if (rng() % 8 != 0) damage(v, l, rng);
    // Memory of exactly the block's length, as two pages.
    std::unique_ptr<char[]> mem(new char[v.size()]);
    memcpy(mem.get(), v.data(), v.size());
    char* pages[2] = {mem.get(), mem.get() + DirPageBytes};
    Direct d;
    const FileUID dir{int32_t(rng() % 3 == 0 ? 4 : 0), rng() % 2 ? 3u : 50u, 1};
    const Errno rc = d.dinitDiscontig(&l, DirFsFacts{}, dir, 0, pages, 2, BlockBytes, 1);
    if (rc != E_OK) {
      c.refused++;
      if (rc != E_METADATA) c.violations++;
      continue;
    }
    c.bound++;
    long long cookie = 0;
    const int level = int(rng() % 3);
    const Errno got = d.dread(dir, int64_t(rng() % 4), level, level + int(rng() % 2), int(rng() % 300) - 2, &c,
                              takeName, &cookie);
    if (got == E_OK || got == -1)
      c.read++;
    else if (got == 102 || got == E_METADATA)
      c.damaged++;
    else
      c.violations++;
  }
  dprintf("dirread fuzz seed %lu rounds %d\n", seed, rounds);
  long long violations = 0;
  for (int form = 0; form < 2; form++)
    for (int order = 0; order < 2; order++) {
      const Counts& c = forms[form][order];
      dprintf("  form %d %-5s bound %lld refused %lld read %lld damaged %lld violations %lld\n", form + 1,
              order == 0 ? "own" : "other", c.bound, c.refused, c.read, c.damaged, c.violations);
      violations += c.violations;
    }
  dprintf("dirread fuzz %s\n", violations == 0 ? "sound" : "UNSOUND");
  return true;
}
