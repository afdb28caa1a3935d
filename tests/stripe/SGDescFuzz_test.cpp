// The decoder over mutated images: a seeded mutator runs a fixed number of
// cases over valid images, each handed to the decoder in a buffer of exactly
// its size, so that a read past it is caught by the address sanitizer. Every
// refusal must be one of the decoder's codes, and whatever it accepts must be
// safe to encode, compare and dump.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "SGDescTestUtil.h"
#include "classes/basic/DumpOutput.h"
#include "stripe/StripeGroupDesc.h"

using namespace sgdesctest;

namespace {

constexpr uint32_t Seed = 0x5D2DE5C0;
constexpr int Cases = 4000;

const uint32_t Interesting[] = {0,          1,          2,          3,          4,
                                5,          6,          12,         66,         499,
                                500,        699,        700,        802,        803,
                                2048,       2049,       0xFFFF,     0x10000,    0x1FFFE0,
                                0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFE, 0x59A2B96F};

class Mutator {
 public:
  explicit Mutator(uint32_t seed) : rng_(seed) {}
  uint32_t below(uint32_t n) { return n == 0 ? 0 : uint32_t(rng_() % n); }

  void mutate(std::vector<char>& b) {
    for (uint32_t k = 1 + below(4); k > 0; k--) {
      switch (below(7)) {
        case 0:  // one bit anywhere
          b[below(uint32_t(b.size()))] ^= char(1u << below(8));
          break;
        case 1:  // one byte anywhere
          b[below(uint32_t(b.size()))] = char(rng_());
          break;
        case 2:  // a field of the fixed part
          if (size_t off = 4 * below(128); off + 4 <= b.size()) put32(b, off, pick());
          break;
        case 3:  // a 16-bit field of the fixed part
          if (size_t off = 2 * below(256); off + 2 <= b.size()) put16(b, off, uint16_t(pick()));
          break;
        case 4:  // a word of the variable part
          if (b.size() > 516) put32(b, 512 + below(uint32_t(b.size()) - 515), pick());
          break;
        case 5:  // the image cut short
          b.resize(below(uint32_t(b.size())) + 1);
          break;
        case 6:  // more bytes than the record says
          b.resize(b.size() + 1 + below(64), char(rng_()));
          break;
      }
    }
  }
  uint32_t pick() {
    return below(3) == 0 ? uint32_t(rng_()) : Interesting[below(sizeof Interesting / 4)];
  }

 private:
  std::mt19937 rng_;
};

class SGDescFuzzTest : public SGDescTest {};

TEST_F(SGDescFuzzTest, MutatedImagesDecodeOrFailWithTheirCodes) {
  std::vector<std::vector<char>> seeds;
  const Shape shapes[] = {{6, true, true, 0}, {12, true, true, 0}, {6, false, false, 0},
                          {12, true, false, 9}, {6, true, true, 0, 600}, {6, false, true, 0, 499}};
  for (const Shape& s : shapes) {
    StripeGroupDesc d;
    buildSample(&d, s);
    seeds.push_back(encode(d));
    seeds.push_back(encode(d, 1));
  }

  const std::set<Errno> codes = {E_OK, 7, 12, 22, 126, 236, 323};
  const std::set<int> msgs = {1, 2, 3, 5, 6, 7, 8, 9, 10, 14, 15, 16, 17, 18, 19, 20, 21};
  FILE* sink = fopen("/dev/null", "w");
  ASSERT_NE(sink, nullptr);
  setThreadDumpStream(sink);
  Mutator m(Seed);
  std::map<Errno, int> seen;
  for (int c = 0; c < Cases; c++) {
    std::vector<char> image = seeds[m.below(uint32_t(seeds.size()))];
    m.mutate(image);
    const uint32_t how = m.below(10);
    if (image.size() >= 16 && how < 7)
      reseal(image);
    else if (image.size() >= 16 && how < 9)
      put32(image, 12, 66);
    // Exactly the image's bytes, on the heap.
    std::unique_ptr<char[]> buf(new char[image.size()]);
    memcpy(buf.get(), image.data(), image.size());
    messages().clear();
    auto d = std::make_unique<StripeGroupDesc>();
    const Errno rc = d->readFromBuf(buf.get(), int(image.size()), 5, nullptr);
    seen[rc]++;
    ASSERT_TRUE(codes.count(rc)) << "case " << c << " gave " << rc;
    for (const Msg& msg : messages()) ASSERT_TRUE(msgs.count(msg.number)) << "case " << c;
    if (rc != E_OK) continue;

    ASSERT_TRUE(*d == *d) << "case " << c;
    const int n = d->calcSize(0);
    ASSERT_GE(n, 512) << "case " << c;
    std::unique_ptr<char[]> out(new char[n]);
    const Errno wrc = d->writeToBuf(out.get(), n, n, 0);
    ASSERT_TRUE(wrc == E_OK || wrc == 7) << "case " << c;
    d->dump(7);
    if (wrc == E_OK) {
      auto again = std::make_unique<StripeGroupDesc>();
      ASSERT_TRUE(codes.count(again->readFromBuf(out.get(), n, -1, nullptr))) << "case " << c;
    }
  }
  setThreadDumpStream(nullptr);
  fclose(sink);
  // The mutations reach past the first checks, into acceptance and refusal alike.
  EXPECT_GT(seen[E_OK], Cases / 20);
  EXPECT_GT(seen[22], Cases / 20);
  EXPECT_GT(seen[7], 0);
  EXPECT_GT(seen[236], 0);
  EXPECT_GT(seen[126], 0);
}

}  // namespace
