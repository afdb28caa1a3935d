// The decoders of stored and exported forms over mutated bytes: each
// answers with a result code and never reads or writes past its buffer.
// Buffers are allocated to their exact size, so that the address
// sanitizer's tree catches a byte too far.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "fs/fsDiskAddr.h"
#include "fs/IndirectBlockFormat.h"
#include "fs/inodcksm.h"

namespace {

constexpr int Rounds = 20000;

class Mutator {
 public:
  // Each test passes a fixed seed of its own, so a failing round comes up again on the next run.
  explicit Mutator(uint32_t seed) : rng_(seed) {}
  // The result runs from 0 to n - 1, and n must be above 0.
  int below(int n) { return int(rng_() % uint32_t(n)); }
  // A few bytes of v changed, set to all ones, or to a random value.
  void mutate(std::vector<uint8_t>& v) {
    // There is no byte to pick here, and below(0) would divide by zero.
    if (v.empty()) return;
    // One to four hits. They may land on the same byte and even undo each other, so a mutated
    // buffer can still be valid and the tests have to accept success too.
    for (int k = below(4) + 1; k > 0; k--) {
      uint8_t& b = v[size_t(below(int(v.size())))];
      switch (below(3)) {
        case 0: b ^= uint8_t(1 << below(8)); break;
        case 1: b = 0xFF; break;
        default: b = uint8_t(rng_()); break;
      }
    }
  }
  std::vector<uint8_t> bytes(int n) {
    std::vector<uint8_t> v(static_cast<size_t>(n));
    for (uint8_t& b : v) b = uint8_t(rng_());
    return v;
  }

 private:
  std::mt19937 rng_;
};

// An exact-size heap copy.
std::unique_ptr<uint8_t[]> exact(const std::vector<uint8_t>& v) {
  std::unique_ptr<uint8_t[]> p(new uint8_t[v.size() == 0 ? 1 : v.size()]);
  // data() of an empty vector may be null, which memcpy must not be given even for zero bytes.
  if (!v.empty()) memcpy(p.get(), v.data(), v.size());
  return p;
}

int width(Mutator& m) { return m.below(2) ? WIDEDASIZE : NARROWDASIZE; }

TEST(FsFormatFuzz, ImportFromABuffer) {
  Mutator m(1);
  for (int round = 0; round < Rounds; round++) {
    const int w = width(m);
    RepDiskAddr seed;
    for (int k = m.below(3); k > 0; k--) seed.append(DiskAddr96::make(uint32_t(m.below(9)), 7));
    std::vector<uint8_t> v(RepDAExportMax);
    v.resize(size_t(seed.exportDA(v.data(), int(v.size()), w)));
    m.mutate(v);
    // The new length is anything from 0 to one byte more than was exported, the extra byte being
    // zero, so the import also meets input cut in the middle of a field.
    v.resize(size_t(m.below(int(v.size()) + 2)));
    auto buf = exact(v);
    // A new object each round, so that no replica from an earlier import can hide or cause a
    // failure.
    auto a = std::make_unique<RepDiskAddr>();
    const Errno rc = a->importDA(buf.get(), int(v.size()), w, unsigned(m.below(2)));
    ASSERT_TRUE(rc == E_OK || rc == E_INVAL) << rc;
    ASSERT_LE(a->nReplicas, MAX_REPLICAS);
  }
}

struct Source {
  const uint8_t* p;
  int len, at;
  // Running out of bytes is reported through status while the return code stays E_OK, and nothing
  // is consumed; the importer has to look at both.
  static Errno read(void* ctx, unsigned* status, int n, void* dest) {
    auto* s = static_cast<Source*>(ctx);
    // Compared with what is left, not as at + n, which could overflow for a huge n taken from
    // damaged bytes.
    if (n > s->len - s->at) {
      *status = 1;
      return E_OK;
    }
    memcpy(dest, s->p + s->at, size_t(n));
    s->at += n;
    return E_OK;
  }
};

TEST(FsFormatFuzz, ImportThroughAReader) {
  Mutator m(2);
  for (int round = 0; round < Rounds; round++) {
    const int w = width(m);
    // Random bytes from the start, 0 to 29 of them, not a damaged export as in the test above.
    std::vector<uint8_t> v = m.bytes(m.below(30));
    if (v.size() >= 2 && m.below(2)) v[1] = 0;  // small counts too
    auto buf = exact(v);
    Source s{buf.get(), int(v.size()), 0};
    auto a = std::make_unique<RepDiskAddr>();
    unsigned status = 0;
    int consumed = 0;
    const Errno rc = a->importDA(&s, &status, Source::read, &consumed, w, unsigned(m.below(2)));
    ASSERT_TRUE(rc == E_OK || rc == E_METADATA) << rc;
    ASSERT_LE(a->nReplicas, MAX_REPLICAS);
    ASSERT_LE(consumed, int(v.size()));
  }
}

TEST(FsFormatFuzz, GetFromArray) {
  Mutator m(3);
  for (int round = 0; round < Rounds; round++) {
    // perPtr runs from 1 to MAX_REPLICAS + 1, so some pointers have one slot more than a
    // RepDiskAddr may hold, and the count must still stop at MAX_REPLICAS.
    const int w = width(m), perPtr = m.below(MAX_REPLICAS + 1) + 1, nPtrs = m.below(4) + 1;
    std::vector<uint8_t> v(size_t(w * perPtr * nPtrs));
    for (int e = 0; e < perPtr * nPtrs; e++) {
      const DiskAddr96* pick[] = {&realInvDiskAddr96, &realBrknDiskAddr96, &realDittoDiskAddr96};
      DiskAddrContainer c;
      // The last argument is the highest index, not the count: 4 pointers of 3 slots give 11.
      c.init(v.data(), w, perPtr * nPtrs - 1);
      c.setDA(e, m.below(2) ? *pick[m.below(3)] : DiskAddr96::make(uint32_t(m.below(5)), 3));
    }
    m.mutate(v);
    auto buf = exact(v);
    DiskAddrContainer c;
    c.init(buf.get(), w, perPtr * nPtrs - 1);
    auto a = std::make_unique<RepDiskAddr>();
    a->getFromArray(c, m.below(nPtrs), perPtr);
    ASSERT_LE(a->nReplicas, MAX_REPLICAS);
    // A broken address has no replicas, even when its slots mix the special addresses with
    // ordinary ones.
    ASSERT_FALSE(a->isBroken() && a->nReplicas != 0);
  }
}

TEST(FsFormatFuzz, InodeChecks) {
  Mutator m(4);
  constexpr int Size = 512;
  for (int round = 0; round < Rounds / 4; round++) {
    const int n = m.below(4) + 1;
    std::vector<uint8_t> v(size_t(Size * n));
    for (int i = 0; i < n; i++) {
      uint8_t* inode = v.data() + i * Size;
      for (int k = 0; k < Size; k++) inode[k] = uint8_t(k + i);
      // Stored after the fill, which would otherwise overwrite it. About one inode in four gets
      // INODE_NO_CHECKSUM instead and passes as long as the mutation misses that field.
      reinterpret_cast<InodeHeaderRec*>(inode)->checksum.set(
          m.below(4) ? Inode::checksumOf(inode, Size) : INODE_NO_CHECKSUM);
    }
    m.mutate(v);
    auto buf = exact(v);
    const Errno one = Inode::validateInode(buf.get(), Size);
    ASSERT_TRUE(one == E_OK || one == E_METADATA);
    InodeBlockCheck all{Size, n};
    const Errno rc = ValidateInodeBlock(reinterpret_cast<const char*>(buf.get()), &all);
    ASSERT_TRUE(rc == E_OK || rc == E_METADATA);
  }
}

TEST(FsFormatFuzz, DirectoryBlockHeaders) {
  Mutator m(5);
  for (int round = 0; round < Rounds; round++) {
    DirBlockHeaderRec h{};
    h.magic.set(DIRBLOCK_MAGIC);
    // With the units of 4 to 32 bytes chosen below, a 4096-byte block has between 1024 and 128
    // units, so values up to 1099 fall on both sides of the limit.
    h.size.set(uint16_t(m.below(1100)));
    h.hashTabRef.set(uint16_t(m.below(1100)));
    h.nHashTabEntries.set(uint16_t(m.below(100)));
    h.nEntries.set(uint16_t(m.below(400)));
    h.freeListHead.set(uint16_t(m.below(1100)));
    std::vector<uint8_t> v(reinterpret_cast<uint8_t*>(&h), reinterpret_cast<uint8_t*>(&h) + sizeof h);
    m.mutate(v);
    auto buf = exact(v);
    const int log2u = m.below(4) + 2;
    DirLayout l{4096, 1 << log2u, ~((1 << log2u) - 1), log2u, m.below(3),
                0, m.below(2) ? DirEntryNarrow : DirEntryWide, 512, 1, 0};
    // The buffer holds the header alone although its fields may claim a whole block, so the check
    // must not follow them beyond it. About one call in eight passes no layout.
    const Errno rc = ValidateDirBlock(reinterpret_cast<const char*>(buf.get()), m.below(8) ? &l : nullptr);
    ASSERT_TRUE(rc == E_OK || rc == E_METADATA);
  }
}

TEST(FsFormatFuzz, IndirectBlockChecks) {
  Mutator m(6);
  for (int round = 0; round < Rounds; round++) {
    const int w = width(m);
    const int len = IndirectBlockHeaderLen + w * m.below(4);
    std::vector<uint8_t> v(static_cast<size_t>(len));
    const uint32_t inode = uint32_t(m.below(4)), gen = uint32_t(m.below(3)) << 16 | uint32_t(m.below(3));
    const int64_t index = m.below(4);
    const int level = m.below(3) + 1;
    formatIndirectBlock(v.data(), len, w, gen, index, inode, level, unsigned(m.below(2)));
    m.mutate(v);
    // The checks read the header alone: give them exactly that.
    v.resize(IndirectBlockHeaderLen);
    auto buf = exact(v);
    // gen is the formatted one, but inode, index and level are drawn again from the same ranges.
    // Before the mutation they agree in about 1 of 4 * 4 * 3 = 48 rounds, some 400 of the 20000,
    // and it is mostly these that reach the comparison of the two checks below.
    IndBlockCheck c{uint32_t(m.below(4)), gen, int64_t(m.below(4)), m.below(3) + 1};
    const Errno rc = ValidateIndirectBlock(reinterpret_cast<const char*>(buf.get()), &c);
    ASSERT_TRUE(rc == E_OK || rc == E_METADATA) << rc;
    // The field order differs from IndBlockCheck: here the level comes before the index.
    IndBlockReplayCheck r{c.inodeNum, c.level, c.index};
    const Errno rr = ValidateIndBlock(reinterpret_cast<const char*>(buf.get()), &r);
    ASSERT_TRUE(rr == E_OK || rr == E_METADATA) << rr;
    // Replay's check is the user check without the generation.
    if (rc == E_OK) {
      ASSERT_EQ(rr, E_OK);
    }
  }
}

}  // namespace
