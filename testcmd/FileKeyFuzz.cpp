// The file key's decoder fuzzed (FileKeyFuzz.h). A key is sound when it has
// a key's length and its inode number, read in the sender's order, fits 32
// bits: the decoder must take those and no others, and give a sound key
// back as its sender made it.

#include "testcmd/FileKeyFuzz.h"

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/DumpOutput.h"
#include "testcmd/FuzzArgs.h"
#include "openfile/FileKey.h"

namespace {

// The bytes a sender of the other order (swap) would put on the wire.
std::vector<char> sent(const ObjKey& k, bool swap) {
  FileKey fk(k);
  if (swap) cnvFileKey(&fk);
  std::vector<char> b(FileKeyBytes);
  memcpy(b.data(), &fk, sizeof fk);
  return b;
}

}  // namespace

bool runFileKeyFuzz(const char* rest) {
  unsigned long seed = 0;
  int rounds = 0;
  if (!fuzzArgs(rest, &seed, &rounds)) return false;
  std::mt19937 rng(static_cast<uint32_t>(seed));
  long long taken = 0, refused = 0, violations = 0;
  for (int r = 0; r < rounds; r++) {
    const bool swap = rng() % 2 != 0;
    const ObjKey k{{uint32_t(rng()), uint32_t(rng()), uint32_t(rng()), uint32_t(rng() % 64)}};
    std::vector<char> b = sent(k, swap);
    bool damaged = true;
    switch (rng() % 4) {
      case 0: damaged = false; break;
      case 1: b[rng() % b.size()] = char(rng()); break;  // may leave it as it was
      case 2: b.resize(rng() % 64); break;
      default:
        b.resize(rng() % 64);
        for (char& c : b) c = char(rng());
        break;
    }
    const bool sound = b.size() == size_t(FileKeyBytes) && (rdSw64(b.data() + 8, swap) >> 32) == 0;
    FileKey got;
    const Errno rc = fileKeyImport(b.empty() ? nullptr : b.data(), int(b.size()), swap, &got);
    (rc == E_OK ? taken : refused)++;
    if ((rc == E_OK) != sound) violations++;
    if (rc == E_OK && !damaged && ObjKey(got) != k) violations++;
  }
  dprintf("filekey fuzz seed %lu rounds %d\n", seed, rounds);
  dprintf("  taken %lld refused %lld violations %lld\n", taken, refused, violations);
  dprintf("filekey fuzz %s\n", violations == 0 ? "sound" : "UNSOUND");
  return true;
}
