/*
 * Checks sha256 and hmacSha256 against known answers, and equalDigests against digests that differ
 * in one byte. The hash functions write into an array of Sha256Size bytes that the caller owns,
 * and hex turns it into text so that a mismatch can be read in the test output.
 */
#include "classes/basic/Hmac.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

std::string hex(const uint8_t d[Sha256Size]) {
  std::string s;
  // Room for two digits and the terminator. The 02 in the format keeps a leading zero, so byte
  // 0x0b gives "0b" and the text has two characters for every byte.
  char b[3];
  for (int i = 0; i < Sha256Size; i++) {
    snprintf(b, sizeof b, "%02x", d[i]);
    s += b;
  }
  return s;
}

TEST(Hmac, PublishedVectors) {
  uint8_t d[Sha256Size];
  struct Case {
    std::string data;
    const char* digest;
  } shaCases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Two blocks: the padding spills into a block of its own.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
  };
  // The 56-byte case needs the second block because 56 bytes, the 0x80 mark and the 8-byte length
  // make 65, one more than a block of 64.
  for (const Case& c : shaCases) {
    sha256(c.data.data(), c.data.size(), d);
    EXPECT_EQ(hex(d), c.digest) << c.data.size();
  }
  // This key of 20 bytes and the next of 4 are shorter than the 64-byte block, so HMAC fills them
  // up with zeros.
  const std::string key1(20, '\x0b');
  const std::string data1 = "Hi There";
  hmacSha256(key1.data(), key1.size(), data1.data(), data1.size(), d);
  EXPECT_EQ(hex(d), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  const std::string key2 = "Jefe";
  const std::string data2 = "what do ya want for nothing?";
  hmacSha256(key2.data(), key2.size(), data2.data(), data2.size(), d);
  EXPECT_EQ(hex(d), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // A key longer than a block is hashed first.
  const std::string key3(131, '\xaa');
  const std::string data3 = "Test Using Larger Than Block-Size Key - Hash Key First";
  hmacSha256(key3.data(), key3.size(), data3.data(), data3.size(), d);
  EXPECT_EQ(hex(d), "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(Hmac, EqualDigestsSeesEveryByte) {
  uint8_t a[Sha256Size] = {};
  uint8_t b[Sha256Size] = {};
  EXPECT_TRUE(equalDigests(a, b));
  // The first, a middle and the last byte are tried. Each is set back to 0 afterwards, so the
  // digests differ in exactly one place per pass.
  for (int i : {0, 17, Sha256Size - 1}) {
    b[i] = 1;
    EXPECT_FALSE(equalDigests(a, b)) << i;
    b[i] = 0;
  }
}

}  // namespace
