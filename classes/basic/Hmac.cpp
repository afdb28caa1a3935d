/*
 * Computes SHA-256 over input fed in pieces, and builds HMAC from two such runs. add collects
 * bytes into a 64-byte block and compresses each full one into the running state; finish pads
 * through add too, then writes the state out. The state is never reset, so a Sha256 object hashes
 * one message, and hmacSha256 takes a fresh one for its inner and its outer pass.
 */
#include "classes/basic/Hmac.h"

#include <cstring>

#include "classes/basic/ByteOrder.h"

namespace {

constexpr uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr int BlockSize = 64;

// n must be 1 to 31, since a shift by 32 is undefined.
uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

class Sha256 {
 public:
  void add(const void* data, size_t length) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    total_ += length;
    while (length > 0) {
      const size_t take = length < size_t(BlockSize - used_) ? length : size_t(BlockSize - used_);
      memcpy(block_ + used_, p, take);
      used_ += static_cast<int>(take);
      p += take;
      length -= take;
      if (used_ == BlockSize) {
        compress();
        used_ = 0;
      }
    }
  }
  void finish(uint8_t out[Sha256Size]) {
    // Taken before the padding, which add counts in total_ too.
    const uint64_t bits = total_ * 8;
    const uint8_t one = 0x80;
    // A 3-byte message takes 0x80, 52 zeros and the length in one block; at 60 bytes the length no
    // longer fits, so the zeros run on into a second block.
    add(&one, 1);
    const uint8_t zero = 0;
    while (used_ != BlockSize - 8) add(&zero, 1);
    uint8_t len[8];
    putBE64(len, bits);
    // These bytes fill the block, so add compresses it and h_ is final.
    add(len, 8);
    for (int i = 0; i < 8; i++) putBE32(out + 4 * i, h_[i]);
  }

 private:
  void compress() {
    uint32_t w[64];
    for (int i = 0; i < 16; i++)
      w[i] = getBE32(block_ + 4 * i);
    // Stretches the block's 16 words to the 64 that the rounds use, one for each.
    for (int i = 16; i < 64; i++) {
      const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6],
             h = h_[7];
    for (int i = 0; i < 64; i++) {
      const uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                          K[i] + w[i];
      const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    // Adding to the old state, rather than replacing it, chains this block to those before.
    h_[0] += a;
    h_[1] += b;
    h_[2] += c;
    h_[3] += d;
    h_[4] += e;
    h_[5] += f;
    h_[6] += g;
    h_[7] += h;
  }

  uint32_t h_[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  uint8_t block_[BlockSize] = {};
  int used_ = 0;
  uint64_t total_ = 0;
};

}  // namespace

void sha256(const void* data, size_t length, uint8_t out[Sha256Size]) {
  Sha256 s;
  s.add(data, length);
  s.finish(out);
}

void hmacSha256(const void* key, size_t keyLength, const void* data, size_t length,
                uint8_t out[Sha256Size]) {
  // Shorter keys are zero-filled to a block; a 65-byte key is replaced by its 32-byte digest, with
  // zeros after it.
  uint8_t k[BlockSize] = {};
  if (keyLength > size_t(BlockSize))
    sha256(key, keyLength, k);
  else
    memcpy(k, key, keyLength);
  uint8_t pad[BlockSize];
  for (int i = 0; i < BlockSize; i++) pad[i] = k[i] ^ 0x36;
  uint8_t inner[Sha256Size];
  Sha256 in;
  in.add(pad, sizeof pad);
  in.add(data, length);
  in.finish(inner);
  for (int i = 0; i < BlockSize; i++) pad[i] = k[i] ^ 0x5c;
  Sha256 outer;
  outer.add(pad, sizeof pad);
  outer.add(inner, sizeof inner);
  outer.finish(out);
}

bool equalDigests(const uint8_t a[Sha256Size], const uint8_t b[Sha256Size]) {
  uint8_t diff = 0;
  // Differences gather without an early exit; one unequal byte leaves a bit set in diff.
  for (int i = 0; i < Sha256Size; i++) diff |= a[i] ^ b[i];
  return diff == 0;
}
