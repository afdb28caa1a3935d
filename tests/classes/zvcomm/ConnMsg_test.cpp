/*
 * Checks the connect messages byte by byte: encoded requests and replies against literal
 * big-endian words, and the decoder against good, unknown and damaged records. A request is a
 * 28-byte fixed part followed by chained records. The word at 20 gives the first record's length,
 * and each record opens with its type and the length of the next one, 0 ending the chain. The
 * tests patch or extend encoded buffers through be() and putBE32, so they depend on these offsets.
 */
#include "classes/zvcomm/ConnMsg.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

std::vector<uint8_t> be(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> out;
  for (uint32_t w : words) {
    uint8_t b[4];
    putBE32(b, w);
    out.insert(out.end(), b, b + 4);
  }
  return out;
}

// inet_addr returns network order, so the addresses must go out as the bytes 10 1 2 3 without
// another swap. The eight bytes of clusterId all differ, so a wrong order of its halves would
// show.
ConnRequest sampleRequest() {
  ConnRequest r;
  r.from_addr = inet_addr("10.1.2.3");
  r.to_addr = inet_addr("10.1.2.4");
  r.flags = CONN_FLAG_AUTH;
  r.format = ZVC_FORMAT_BASE;
  r.clusterId = 0x0102030405060708ull;
  r.gid[0] = 0x11;
  r.gid[1] = 0x22;
  r.incarnation = 0x5A5A5A5A;
  return r;
}

TEST(ConnMsgTest, RequestBytesAreBigEndianFieldByField) {
  uint8_t out[512];
  ConnRequest r = sampleRequest();
  // 28 of fixed part, 72 of the first record and 16 of the versions record.
  ASSERT_EQ(encodeConnRequest(r, out), 116);
  std::vector<uint8_t> expect = be({ZVCOMM_MAGIC});
  const uint8_t addrs[] = {10, 1, 2, 3, 10, 1, 2, 4};
  expect.insert(expect.end(), addrs, addrs + 8);
  // 72 is the length of the first record, which begins at the 2; the 16 after it announces the
  // versions record. The 64-bit clusterId goes out high half first.
  for (uint32_t w : {813u, 806u, 72u, 0u, 2u, 16u, 4u, 0u, 0x02000020u, 0u, 0x01020304u,
                     0x05060708u, 0x11u, 0x22u, 0x5A5A5A5Au})
    for (uint8_t b : be({w})) expect.push_back(b);
  // The listed words fill 44 of the record's 72 bytes. The rest must be written as zeros, since
  // out itself is not initialized.
  expect.resize(28 + 72, 0);
  for (uint8_t b : be({5, 0, 99999, 806})) expect.push_back(b);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 116), expect);

  r.clusterId = 0;
  r.hasName = true;
  strcpy(r.clusterName, "alpha");
  // The 116 bytes from before, an 8-byte record head, five letters and the NUL.
  ASSERT_EQ(encodeConnRequest(r, out), 125 + 5);
  EXPECT_EQ(getBE32(out + 100 + 4), 9u + 5u);  // the versions record announces the name
  EXPECT_EQ(getBE32(out + 116), CONN_EXT_NAME);
  EXPECT_EQ(getBE32(out + 120), 0u);
  EXPECT_EQ(memcmp(out + 124, "alpha", 6), 0);
}

TEST(ConnMsgTest, RequestRoundTripsAndUnknownRecordsAreSkipped) {
  uint8_t out[512];
  ConnRequest r = sampleRequest();
  r.clusterId = 0;
  r.hasName = true;
  strcpy(r.clusterName, "beta");
  int n = encodeConnRequest(r, out);
  // An unknown record between the versions and the name record.
  std::vector<uint8_t> buf(out, out + 100);
  // The chain is relinked by hand: the versions record announces 12 bytes for record 77, and that
  // one announces 13 for the name record, 8 of head plus "beta" and its NUL.
  for (uint8_t b : be({5, 12, 99999, 806, 77, 9 + 4, 0xDEAD})) buf.push_back(b);
  buf.insert(buf.end(), out + 116, out + n);
  ConnRequest got;
  ASSERT_EQ(decodeConnRequest(buf.data(), int(buf.size()), &got), E_OK);
  EXPECT_EQ(got.magic, ZVCOMM_MAGIC);
  EXPECT_EQ(got.from_addr, r.from_addr);
  EXPECT_EQ(got.to_addr, r.to_addr);
  EXPECT_EQ(got.my_version, 813);
  EXPECT_EQ(got.compat_version, 806);
  EXPECT_EQ(got.max_version, 99999);
  EXPECT_EQ(got.flags, CONN_FLAG_AUTH);
  EXPECT_EQ(got.incarnation, 0x5A5A5A5Au);
  EXPECT_EQ(got.gid[1], 0x22u);
  EXPECT_TRUE(got.hasName);
  EXPECT_STREQ(got.clusterName, "beta");
}

TEST(ConnMsgTest, MalformedChainsAreRefusedNotRead) {
  uint8_t out[512];
  int n = encodeConnRequest(sampleRequest(), out);
  // Lengths are held against the bytes handed in, here n = 116: with 40 at offset 32, the record
  // at 100 would end at 140. A length of 4 cannot hold the 8-byte head, and at 110 bytes the
  // versions record, 100 to 116, is cut.
  struct Row {
    const char* what;
    int offset;   // word to overwrite
    uint32_t value;
    int length;   // bytes handed to the decoder
  } rows[] = {
      {"first record past the end", 20, 4096, n},
      {"record shorter than its head", 20, 4, n},
      {"next record past the end", 28 + 4, 40, n},
      {"truncated buffer", -1, 0, 110},
      {"fixed part cut", -1, 0, 20},
  };
  for (const Row& w : rows) {
    uint8_t buf[512];
    memcpy(buf, out, n);
    if (w.offset >= 0) putBE32(buf + w.offset, w.value);
    ConnRequest got;
    EXPECT_EQ(decodeConnRequest(buf, w.length, &got), E_BADMSG) << w.what;
  }
  // A name record whose terminator the peer left out still ends in NUL.
  std::vector<uint8_t> v(out, out + 100);
  // The name body is the four bytes ABCD with no NUL, so the last one gives way to the terminator.
  for (uint8_t b : be({5, 12, 99999, 806, 4, 0, 0x41424344})) v.push_back(b);
  ConnRequest got;
  ASSERT_EQ(decodeConnRequest(v.data(), int(v.size()), &got), E_OK);
  EXPECT_STREQ(got.clusterName, "ABC");
}

// The fixed part of a reply is 20 bytes, with the first record's length at 12. Both records make
// 20 + 72 + 16 = 108, a single 16-byte record makes 36, and statuses 4 and 6 carry none.
TEST(ConnMsgTest, RepliesHaveTheirThreeSizes) {
  uint8_t out[128];
  ConnReply r;
  r.format = ZVC_FORMAT_BASE;
  r.incarnation = 42;
  EXPECT_EQ(encodeConnReply(r, out), 108);
  EXPECT_EQ(getBE32(out + 12), 72u);
  EXPECT_EQ(getBE32(out + 20), CONN_EXT_NODE);
  EXPECT_EQ(getBE32(out + 24), 16u);
  // 40 bytes into the record, the same place as in a request, where the record starts at 28
  // instead of 20.
  EXPECT_EQ(getBE32(out + 60), 42u);
  EXPECT_EQ(getBE32(out + 92), CONN_EXT_VERSIONS);
  for (int32_t st : {1, 2, 3, 5, 7, 8, 9, 10, 11, 12}) {
    r.status = st;
    EXPECT_EQ(encodeConnReply(r, out), 36) << st;
    EXPECT_EQ(getBE32(out + 12), 16u);
  }
  for (int32_t st : {4, 6}) {
    r.status = st;
    EXPECT_EQ(encodeConnReply(r, out), 20) << st;
    EXPECT_EQ(getBE32(out + 12), 0u);
  }
}

// A maxV of 0 sets no limit, while 812 refuses version 813. compat may reach 813 but not 814.
TEST(ConnMsgTest, VersionRulesAcceptPeersFrom806To99999) {
  struct Row {
    int32_t version, compat, maxV, status;
  } rows[] = {
      {813, 806, 99999, 0}, {806, 806, 0, 0},   {99999, 806, 0, 0}, {900, 806, 0, 0},
      {805, 806, 0, 3},     {100000, 806, 0, 3}, {813, 806, 812, 3}, {813, 814, 0, 3},
      {813, 813, 813, 0},
  };
  for (const Row& w : rows)
    EXPECT_EQ(connVersionStatus(w.version, w.compat, w.maxV), w.status)
        << w.version << " " << w.compat << " " << w.maxV;
}

// The header size comes from the low bits: 0x20 gives 32, 0x40 gives 64. One nc takes all three
// calls, so the last also shows swap going back to 0.
TEST(ConnMsgTest, FormatWordFillsTheNodeCharacteristics) {
  NodeChar nc;
  applyFormatWord(&nc, 813, 0);
  EXPECT_EQ(nc.version, 0);  // low bits 0: nothing copied
  applyFormatWord(&nc, 813, ZVC_FORMAT_BASE | ZVC_FORMAT_BIG_ENDIAN | ZVC_FORMAT_ULMO);
  EXPECT_EQ(nc.version, 813);
  EXPECT_EQ(nc.swap, 1);
  EXPECT_EQ(nc.osType, 0);
  EXPECT_EQ(nc.hdrSize, 32);
  applyFormatWord(&nc, 900, 0x02000040u);
  EXPECT_EQ(nc.swap, 0);
  EXPECT_EQ(nc.osType, 1);
  EXPECT_EQ(nc.hdrSize, 64);
  EXPECT_EQ(connMyFormatWord(), ZVC_FORMAT_BASE);
}

}  // namespace
