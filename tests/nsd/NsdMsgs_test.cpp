// The records of service 16 at their exact sizes and offsets, as a sender of
// either byte order writes them, and the replies a client refuses.

#include <gtest/gtest.h>

#include <climits>

#include <cstring>
#include <random>
#include <vector>

#include "classes/basic/ErrnoConv.h"
#include "nsd/NsdMsgs.h"

namespace {

// One id in two spellings, for the tests to compare. fromWords stores each word with its high byte
// first, so 0xC0A80A0B becomes C0 A8 0A 0B on any machine, and the id goes into a record without
// regard to byte order.
const NsdId kId = NsdId::fromWords(0xC0A80A0Bu, 0x4A3B2C1Du);
const uint8_t kIdBytes[8] = {0xC0, 0xA8, 0x0A, 0x0B, 0x4A, 0x3B, 0x2C, 0x1D};

// Describes the peer a record came from, which is what the decoders consult. swap says that its
// byte order differs from ours, clusterIndex is its cluster as this node numbers it, and osType
// decides whether error numbers are mapped.
NodeChar sender(bool swap, int clusterIndex = 0, int osType = 1) {
  NodeChar nc;
  nc.swap = swap;
  nc.clusterIndex = clusterIndex;
  nc.osType = osType;
  return nc;
}

TEST(NsdMsgs, ServiceAndTypes) {
  EXPECT_EQ(NSD_SERVICE, 16);
  EXPECT_EQ(NSD_VERSION, 1);
  // Service in the upper 16 bits, version in the lower: 16 << 16 | 1.
  EXPECT_EQ(NSD_SV, 0x00100001u);
  EXPECT_EQ(NSD_NTYPES, 9);
  EXPECT_EQ(nsdMsgRead, 0);
  // These numbers go over the wire. The nine types run from 0 to 8, so a new one has to be added
  // at the end to keep the others.
  EXPECT_EQ(nsdMsgFence, 8);
}

TEST(NsdMsgs, RecordsAtTheirBytesInThisNodesOrder) {
  // This machine is little-endian: the sender's order is that.
  uint8_t req[NSD_REQ_LEN];
  // The id takes bytes 0 to 7, the sector 8 to 15, the byte count 16 to 19 and the flags 20 to 23.
  // The sector has eight different bytes so that any misplaced one shows.
  encodeNsdRequest({kId, 0x0102030405060708ll, 0x00100000, NsdReqDurable}, req);
  const uint8_t wantReq[24] = {0xC0, 0xA8, 0x0A, 0x0B, 0x4A, 0x3B, 0x2C, 0x1D, 8, 7, 6, 5,
                               4,    3,    2,    1,    0,    0,    0x10, 0,    1, 0, 0, 0};
  EXPECT_EQ(memcmp(req, wantReq, sizeof req), 0);

  uint8_t srv[NSD_SERVER_REQ_LEN];
  encodeNsdServerReq({kId, NodeAddr(0x01000003u)}, srv);
  const uint8_t wantSrv[12] = {0xC0, 0xA8, 0x0A, 0x0B, 0x4A, 0x3B, 0x2C, 0x1D, 3, 0, 0, 1};
  EXPECT_EQ(memcmp(srv, wantSrv, sizeof srv), 0);

  uint8_t info[NSD_DISK_INFO_LEN];
  // Filled with a nonzero pattern so that the comparison proves the encoder writes the unused last
  // four bytes as zero, instead of sending whatever the buffer held.
  memset(info, 0xEE, sizeof info);
  encodeNsdDiskInfo({0x0000000100000002ll, 7, 512}, info);
  const uint8_t wantInfo[24] = {2, 0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0,
                                0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(memcmp(info, wantInfo, sizeof info), 0);

  const NsdId ids[2] = {kId, NsdId::fromWords(1, 2)};
  const NodeAddr nodes[1] = {NodeAddr(5)};
  // 4 for the disk count, 2 * 8 for the ids, 4 for the node count and 4 for one node make 28. The
  // node count follows the ids, so its offset, 4 + 8 * 2 = 20 here, depends on the number of
  // disks.
  std::vector<uint8_t> fence(nsdFenceReqLen(2, 1));
  encodeNsdFenceReq(ids, 2, nodes, 1, fence.data());
  ASSERT_EQ(fence.size(), 28u);
  const uint8_t wantFence[28] = {2,    0,    0,    0,    0xC0, 0xA8, 0x0A, 0x0B, 0x4A, 0x3B,
                                 0x2C, 0x1D, 0,    0,    0,    1,    0,    0,    0,    2,
                                 1,    0,    0,    0,    5,    0,    0,    0};
  EXPECT_EQ(memcmp(fence.data(), wantFence, sizeof wantFence), 0);
}

// A big-endian sender's bytes, read with the swap its NodeChar announces,
// give the values a same-order sender's do; the NSD id is never turned.
TEST(NsdMsgs, OtherByteOrderConverterTable) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool swap;
  };
  const std::vector<uint8_t> beReq = {0xC0, 0xA8, 0x0A, 0x0B, 0x4A, 0x3B, 0x2C, 0x1D, 0, 0, 0, 0,
                                      0,    0,    0x12, 0x34, 0,    0x10, 0,    0,    0, 0, 0, 1};
  const std::vector<uint8_t> leReq = {0xC0, 0xA8, 0x0A, 0x0B, 0x4A, 0x3B, 0x2C, 0x1D, 0x34, 0x12, 0, 0,
                                      0,    0,    0,    0,    0,    0,    0x10, 0,    1,    0,    0, 0};
  // Both rows hold the same request, so one set of expected values serves for both.
  const Case cases[] = {{"same order", leReq, false}, {"other order", beReq, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NsdRequestRec r;
    ASSERT_EQ(decodeNsdRequest(reinterpret_cast<const char*>(c.bytes.data()), 24, sender(c.swap),
                               &r),
              E_OK);
    EXPECT_EQ(memcmp(r.id.b, kIdBytes, 8), 0);
    EXPECT_EQ(r.sector, 0x1234);
    EXPECT_EQ(r.nBytes, 0x100000);
    EXPECT_EQ(r.flags, NsdReqDurable);
  }

  // GetInfo reply: two 64-bit values and one 32-bit value swapped in place.
  uint8_t info[NSD_DISK_INFO_LEN] = {0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0,
                                     0, 0, 0,    3, 0, 0, 2,    0, 9, 9, 9, 9};
  NsdDiskInfo di;
  ASSERT_EQ(decodeNsdDiskInfo(reinterpret_cast<char*>(info), 24, sender(true), &di), E_OK);
  EXPECT_EQ(di.totalSectors, 0x1000);
  EXPECT_EQ(di.startPhysicalSector, 3);
  EXPECT_EQ(di.sectorSize, 512);
  // Works on the same buffer as the decode above, which must therefore have left it as it was.
  // Each field is reversed within its own width: 0x10 moves from byte 6 to byte 1, and the 2 of
  // the sector size from byte 18 to byte 17.
  cnvNsdDiskInfo(info);
  EXPECT_EQ(info[0], 0);
  EXPECT_EQ(info[1], 0x10);
  EXPECT_EQ(info[8], 3);
  EXPECT_EQ(info[17], 2);
  EXPECT_EQ(info[20], 9);  // the unused word is left as it came
}

TEST(NsdMsgs, NodeAddrClusterRule) {
  struct Case {
    const char* what;
    uint32_t sent;  // as the sender's order writes it
    bool swap;
    int clusterIndex;
    uint32_t want;
  };
  // The top byte holds a cluster index as the sender counts, so it is replaced by the index this
  // node has for the sender's cluster. The swap has to come first: 0x07000001 becomes 0x01000007
  // and then 0x00000007. The special values are exempt, or -1 from cluster 3 would turn into
  // 0x03FFFFFF.
  const Case cases[] = {
      {"top byte 1 from a sender of cluster 0", 0x01000007u, false, 0, 0x00000007u},
      {"the same, other byte order", 0x07000001u, true, 0, 0x00000007u},
      {"sender of cluster 2", 0x00000007u, false, 2, 0x02000007u},
      {"cluster index unknown: kept", 0x01000007u, false, -1, 0x01000007u},
      {"-1 stays -1", 0xFFFFFFFFu, false, 3, 0xFFFFFFFFu},
      {"-1 stays -1, other order", 0xFFFFFFFFu, true, 3, 0xFFFFFFFFu},
      {"special values kept", 0xFF800000u, false, 1, 0xFF800000u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(uint32_t(nsdRecvNodeAddr(c.sent, sender(c.swap, c.clusterIndex))), c.want);
    // The same rule for a server request and a QueryServer answer.
    uint8_t srv[12];
    memcpy(srv, kIdBytes, 8);
    // Copied without conversion, so the record holds the address just as the sender wrote it.
    memcpy(srv + 8, &c.sent, 4);
    NsdServerReqRec r;
    ASSERT_EQ(decodeNsdServerReq(reinterpret_cast<char*>(srv), 12, sender(c.swap, c.clusterIndex),
                                 &r),
              E_OK);
    EXPECT_EQ(uint32_t(r.node), c.want);
    EXPECT_EQ(r.id, kId);
    NodeAddr a;
    // The last four bytes of the server request double as a QueryServer answer, which is a bare
    // node address.
    ASSERT_EQ(decodeNsdActiveServer(reinterpret_cast<char*>(srv + 8), 4,
                                    sender(c.swap, c.clusterIndex), &a),
              E_OK);
    EXPECT_EQ(uint32_t(a), c.want);
  }
}

TEST(NsdMsgs, ShortRecordsAndWrongLengthRepliesAreRefused) {
  char buf[64] = {};
  NodeChar nc = sender(false);
  NsdId id;
  NsdRequestRec req;
  NsdServerReqRec srv;
  NsdDiskInfo di;
  NodeAddr a;
  // The error tells the two directions apart: a short request is E_INVAL, while a reply of the
  // wrong length is E_NSD_BAD_REPLY. The server address must be exactly 4 bytes, so 8 is refused
  // as well as 3.
  EXPECT_EQ(decodeNsdId(buf, 7, &id), E_INVAL);
  EXPECT_EQ(decodeNsdId(nullptr, 8, &id), E_INVAL);
  EXPECT_EQ(decodeNsdRequest(buf, 23, nc, &req), E_INVAL);
  EXPECT_EQ(decodeNsdServerReq(buf, 11, nc, &srv), E_INVAL);
  // A GetInfo reply of 20 bytes.
  EXPECT_EQ(decodeNsdDiskInfo(buf, 20, nc, &di), E_NSD_BAD_REPLY);
  // Decoding checks the length alone. These zeros decode, though a disk of 0 sectors is not a
  // valid geometry; that takes a separate call to nsdDiskInfoValid.
  EXPECT_EQ(decodeNsdDiskInfo(buf, 24, nc, &di), E_OK);
  EXPECT_EQ(decodeNsdActiveServer(buf, 3, nc, &a), E_NSD_BAD_REPLY);
  EXPECT_EQ(decodeNsdActiveServer(buf, 8, nc, &a), E_NSD_BAD_REPLY);
}

// The geometry a server answers is checked before a disk takes it.
TEST(NsdMsgs, GetInfoGeometryInRange) {
  const struct {
    int64_t total, start;
    int32_t sectorSize;
    bool valid;
  } cases[] = {
      {32768, 0, 512, true},        {1, 0, 65536, true},         {32768, 0, 4096, true},
      {0, 0, 512, false},           {-1, 0, 512, false},         {32768, -1, 512, false},
      {32768, 0, 0, false},         {32768, 0, 256, false},      {32768, 0, 1000, false},
      {32768, 0, 131072, false},    {32768, 0, -512, false},
      {INT64_MAX / 512, 0, 512, true}, {INT64_MAX / 512 + 1, 0, 512, false},
      {INT64_MAX / 512, 1, 512, false},
  };
  // The accepted sector sizes are powers of two from 512 to 65536. The last three rows guard the
  // byte offset of the disk's end, (start + total) * sectorSize, against 64-bit overflow:
  // INT64_MAX / 512 sectors just fit, and one more, or a start of 1, does not.
  for (const auto& c : cases) {
    NsdDiskInfo info;
    info.totalSectors = c.total;
    info.startPhysicalSector = c.start;
    info.sectorSize = c.sectorSize;
    EXPECT_EQ(nsdDiskInfoValid(info), c.valid) << c.total << " " << c.start << " " << c.sectorSize;
  }
}

TEST(NsdMsgs, FenceRecords) {
  // n = 0: the reply holds count 0.
  uint8_t empty[8];
  // Without disks and nodes the record is just its two counts, 8 bytes, and the arrays may be
  // null.
  encodeNsdFenceReq(nullptr, 0, nullptr, 0, empty);
  NsdFenceReq f;
  ASSERT_EQ(decodeNsdFenceReq(reinterpret_cast<char*>(empty), 8, sender(false), &f), E_OK);
  EXPECT_EQ(f.nDisks, 0u);
  EXPECT_EQ(f.nNodes, 0u);
  uint32_t zero = 0;
  // With no disks asked about, the reply is a lone count and there is no result to store, so the
  // result array may be null.
  EXPECT_EQ(decodeNsdFenceReply(reinterpret_cast<char*>(&zero), 4, sender(false), 0, nullptr),
            E_OK);

  // Nodes of an other-order sender are swapped and given its cluster.
  const uint8_t be[20] = {0, 0, 0, 1, 0xC0, 0xA8, 0x0A, 0x0B, 0x4A, 0x3B,
                          0x2C, 0x1D, 0, 0, 0, 1, 0x01, 0, 0, 9};
  ASSERT_EQ(decodeNsdFenceReq(reinterpret_cast<const char*>(be), 20, sender(true, 0), &f), E_OK);
  EXPECT_EQ(f.nDisks, 1u);
  EXPECT_EQ(f.id(0), kId);
  ASSERT_EQ(f.nNodes, 1u);
  // The sender wrote 0x01000009; cluster 0 replaces its top byte, as in NodeAddrClusterRule.
  EXPECT_EQ(uint32_t(f.nodesP[0]), 9u);
  // The decoder allocates the node array, and after a successful decode the caller frees it.
  delete[] f.nodesP;

  struct Bad {
    const char* what;
    uint32_t n, m;
    uint32_t len;
  };
  // Three ids need 4 + 24 + 4 = 32 bytes, not 20. With n = 0x20000000 the ids take 2^32 bytes,
  // which is 0 in 32 bits, so a length check alone would pass; the count has to be held against
  // its limit first.
  const Bad bad[] = {{"shorter than the counts", 0, 0, 7},
                     {"n past the ids sent", 3, 0, 20},
                     {"m past the nodes sent", 0, 2, 12},
                     {"n beyond the limit", NSD_FENCE_MAX_DISKS + 1, 0, 64},
                     {"n so large the length wraps", 0x20000000u, 0, 64},
                     {"m beyond the limit", 0, NSD_FENCE_MAX_NODES + 1, 64}};
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    std::vector<char> msg(64, 0);
    memcpy(msg.data(), &b.n, 4);
    // The node count lies behind the ids. With n = 7 it fills bytes 60 to 63, the last that fit in
    // msg; a larger n has no place for it and is refused on n alone.
    if (b.n <= 7) memcpy(msg.data() + 4 + 8 * b.n, &b.m, 4);
    NsdFenceReq r;
    EXPECT_EQ(decodeNsdFenceReq(msg.data(), b.len, sender(false), &r), E_INVAL);
  }

  // Reply: results in request order; an Ulmo sender's numbers are mapped.
  const uint32_t reply[3] = {2, 0, 19};
  Errno res[2];
  // The reply is a count followed by one error number per disk, 4 bytes each.
  ASSERT_EQ(decodeNsdFenceReply(reinterpret_cast<const char*>(reply), 12, sender(false), 2, res),
            E_OK);
  EXPECT_EQ(res[0], 0);
  EXPECT_EQ(res[1], 19);
  const uint32_t ulmo[2] = {1, 78};
  ASSERT_EQ(decodeNsdFenceReply(reinterpret_cast<const char*>(ulmo), 8,
                                sender(false, 0, 0), 1, res),
            E_OK);
  // osType 0 marks the sender whose numbers need mapping. The same decode with the default osType
  // above passed 19 through unchanged.
  EXPECT_EQ(res[0], UlmoToLinuxErrno(78));
  // Eight bytes hold the count of 2 and one result. In the next check the length fits the count,
  // but the count is not the one disk that was asked about.
  EXPECT_EQ(decodeNsdFenceReply(reinterpret_cast<const char*>(reply), 8, sender(false), 2, res),
            E_NSD_BAD_REPLY);
  EXPECT_EQ(decodeNsdFenceReply(reinterpret_cast<const char*>(reply), 12, sender(false), 1, res),
            E_NSD_BAD_REPLY);

  // Random bytes never read past what arrived.
  std::mt19937 rng(16);
  for (int i = 0; i < 20000; i++) {
    uint32_t words[16];
    // Small words keep the counts low enough for some messages to be accepted. On odd rounds the
    // words count as swapped, so any that is not 0 becomes at least 0x01000000.
    for (uint32_t& w : words) w = rng() % 8;
    const uint32_t len = rng() % sizeof words;
    NsdFenceReq r;
    if (decodeNsdFenceReq(reinterpret_cast<char*>(words), len, sender(i & 1), &r) == E_OK) {
      // An accepted message must really contain the ids and nodes it announces.
      EXPECT_LE(nsdFenceReqLen(r.nDisks, r.nNodes), len);
      delete[] r.nodesP;
    }
  }
}

TEST(NsdMsgs, NsdIdTextForms) {
  char a[NSDID_COLON_LEN], b[NSDID_HEX_LEN];
  EXPECT_STREQ(kId.toStringColon(a), "C0A80A0B:4A3B2C1D");
  // The form without a colon is the one in getNsdData lines, where a colon separates the fields.
  EXPECT_STREQ(kId.toString16(b), "C0A80A0B4A3B2C1D");
  NsdId id;
  ASSERT_TRUE(NsdId::parse("C0A80A0B4A3B2C1D", &id));
  EXPECT_EQ(id, kId);
  // Parsing takes lower case and a blank between the two words; too few digits or other letters
  // fail.
  ASSERT_TRUE(NsdId::parse("c0a80a0b 4a3b2c1d", &id));
  EXPECT_EQ(id, kId);
  EXPECT_FALSE(NsdId::parse("C0A8", &id));
  EXPECT_FALSE(NsdId::parse("zz", &id));
  EXPECT_TRUE(NsdId().isZero());
}

}  // namespace
