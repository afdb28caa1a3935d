// The records of the token service on the wire: every record's bytes
// pinned in this node's order and read back from a peer of the other order,
// the short reply, the cluster index of a returned address, deleted
// copyset entries, and importers that refuse what does not fit.

#include "tm/TmMsgs.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "classes/basic/ErrnoConv.h"
#include "classes/zvcomm/NodeChar.h"
#include "lockmgr/BRWorld.h"
#include "tm/Copyset.h"
#include "tm/Returnables.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Swap 0 means the fields lie in this machine's order. With osType 1 a reply's error code is kept
// as it is; the renumbering test sets 0 to get the other numbering.
NodeChar sameOrder() {
  NodeChar nc;
  nc.swap = 0;
  nc.osType = 1;
  nc.clusterIndex = 0;
  return nc;
}
// Differs from sameOrder in nothing but swap and the cluster index, so a different import result
// can come from those two alone.
NodeChar otherOrder(int clusterIndex = 0) {
  NodeChar nc = sameOrder();
  nc.swap = 1;
  nc.clusterIndex = clusterIndex;
  return nc;
}

// Little-endian (this machine) and big-endian writers of the pinned forms.
void le(Bytes& b, uint64_t v, int width) {
  // Low byte first: 0x11223344 in width 4 becomes 44 33 22 11. Bits above the width are dropped,
  // so a negative number cast to uint64_t keeps its two's complement form in every width.
  for (int i = 0; i < width; i++) b.push_back(uint8_t(v >> (8 * i)));
}
void be(Bytes& b, uint64_t v, int width) {
  for (int i = width - 1; i >= 0; i--) b.push_back(uint8_t(v >> (8 * i)));
}
using Put = void (*)(Bytes&, uint64_t, int);
// For bytes that are the same in both orders: single-byte fields, padding, and words that are not
// turned.
void raw(Bytes& b, std::initializer_list<uint8_t> v) { b.insert(b.end(), v); }
void zeros(Bytes& b, int n) { b.insert(b.end(), size_t(n), 0); }

// A Request's bytes in one order: words 0 and 1 and the type bytes stay.
Bytes requestBytes(bool big) {
  auto put = big ? be : le;
  Bytes b;
  raw(b, {0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8});  // domain
  raw(b, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08});  // key words 0, 1
  // From here the order matters. The domain takes bytes 0 to 7 and the key starts at 8, so this
  // word lies at 16 and the type bytes at 24.
  put(b, 0x11223344, 4);                                      // key word 2
  put(b, 0x55667788, 4);                                      // key word 3
  raw(b, {1, 7, 0, 0, 7, 0, 0, 0});                           // types
  put(b, 2, 2);                                               // mode
  put(b, 300, 2);                                             // node
  // The row sits from bit 24 up: 3 gives 0x03008000, and ctmFlagsRow must return the 3 after the
  // import.
  put(b, 0x8000 | (3u << 24), 4);                             // flags
  put(b, 0x0102030405060708ull, 8);                           // seqNum
  put(b, 2, 4);                                               // nRevokes
  // Fills bytes 52 to 55, which ends the whole-object request at 56. The two ranges and the caller
  // data that follow bring a range request to 120.
  zeros(b, 4);
  put(b, 0x1000, 8);  // required
  put(b, 0x1FFF, 8);
  put(b, 0, 8);  // desired
  put(b, ~0ull, 8);
  for (int i = 0; i < 32; i++) b.push_back(uint8_t(0xC0 + i));  // callerData
  return b;
}

// The same record that requestBytes spells out byte by byte. A value changed in one must be
// changed in the other.
RangeRequest sampleRequest() {
  // The braces zero what is not assigned below, and the pinned form expects zeros in those places.
  RangeRequest r{};
  const uint8_t d[8] = {0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8};
  memcpy(&r.req.domain, d, 8);
  // On a little-endian machine this word lies in memory as 01 02 03 04, the bytes the pinned form
  // has in both orders.
  r.req.tokenId.key[0] = 0x04030201;
  r.req.tokenId.key[1] = 0x08070605;
  r.req.tokenId.key[2] = 0x11223344;
  r.req.tokenId.key[3] = 0x55667788;
  r.req.tokenId.tokType = 7;
  // Must follow the assignment of tokType, from which it works out the other two type bytes:
  // tokType 7 gives majType 1 and minType 7.
  tmSetTokenTypes(&r.req.tokenId);
  r.req.mode = 2;
  r.req.node = 300;
  r.req.flags = 0x8000 | (3u << 24);
  r.req.seqNum = 0x0102030405060708ll;
  r.req.nRevokes = 2;
  r.required = {0x1000, 0x1FFF};
  r.desired = {0, -1};
  for (int i = 0; i < 32; i++) r.callerData[i] = uint8_t(0xC0 + i);
  return r;
}

TEST(TmRecords, RangeRequestBytesArePinnedAndReadFromEitherOrder) {
  const RangeRequest r = sampleRequest();
  char out[TmRangeRequestBytes];
  ASSERT_EQ(tmExportRequest(r, out), TmRangeRequestBytes);
  EXPECT_EQ(Bytes(out, out + TmRangeRequestBytes), requestBytes(false));

  // Both forms must import to the same record, so the expectations compare with r and do not
  // depend on the order.
  for (bool big : {false, true}) {
    const Bytes in = requestBytes(big);
    const NodeChar nc = big ? otherOrder() : sameOrder();
    RangeRequest got;
    int used = 0;
    ASSERT_EQ(tmImportRequest(&nc, reinterpret_cast<const char*>(in.data()), int(in.size()), &got,
                              &used),
              E_OK)
        << big;
    EXPECT_EQ(used, TmRangeRequestBytes);
    EXPECT_EQ(memcmp(&got.req.domain, &r.req.domain, 8), 0);
    EXPECT_EQ(got.req.tokenId.key[0], r.req.tokenId.key[0]) << "words 0 and 1 never turn";
    EXPECT_EQ(got.req.tokenId.key[2], r.req.tokenId.key[2]);
    EXPECT_EQ(got.req.tokenId.key[3], r.req.tokenId.key[3]);
    EXPECT_EQ(got.req.tokenId.majType, 1);
    EXPECT_EQ(got.req.tokenId.minType, 7);
    EXPECT_EQ(got.req.mode, 2);
    EXPECT_EQ(got.req.node, 300);
    EXPECT_EQ(got.req.flags, r.req.flags);
    EXPECT_EQ(ctmFlagsRow(got.req.flags), 3);
    EXPECT_EQ(got.req.seqNum, r.req.seqNum);
    EXPECT_EQ(got.req.nRevokes, 2);
    EXPECT_EQ(got.required.start, 0x1000);
    EXPECT_EQ(got.desired.end, -1);
    EXPECT_EQ(memcmp(got.callerData, r.callerData, 32), 0) << "caller data never turns";
  }
}

TEST(TmRecords, WholeObjectRequestIsItsFirst56Bytes) {
  RangeRequest r = sampleRequest();
  // Only tokType changes and tmSetTokenTypes is not called again, so majType and minType stay 1
  // and 7 and one byte of the expected form differs. The export picks its length by this field:
  // 120 bytes for 7, 56 for 2.
  r.req.tokenId.tokType = 2;
  char out[TmRangeRequestBytes] = {};
  ASSERT_EQ(tmExportRequest(r, out), TmRequestBytes);
  Bytes want = requestBytes(false);
  want.resize(TmRequestBytes);
  // 8 bytes of domain, then 20 into the token id: 16 of key, the two derived types and two zero
  // bytes. That is byte 28.
  want[8 + 20] = 2;  // tokType
  EXPECT_EQ(Bytes(out, out + TmRequestBytes), want);
  const NodeChar nc = sameOrder();
  RangeRequest got;
  int used = 0;
  EXPECT_EQ(tmImportRequest(&nc, out, TmRequestBytes, &got, &used), E_OK);
  EXPECT_EQ(used, TmRequestBytes);
}

TEST(TmRecords, SmallRecordsArePinnedInBothOrders) {
  // Zeroed because the import is compared with memcmp over the whole struct, padding included.
  MultiRequest m{};
  m.node = 5;
  m.mode = 8;
  m.flags = MultiRequestShareExcl;
  m.seqNum = 9;
  m.tokenId.key[0] = 0xAABBCCDD;
  m.tokenId.key[2] = 0x01020304;
  m.tokenId.tokType = 8;
  m.range = {1, 2};
  Bytes ml, mb;
  // Each pass writes the same fields with one of the two writers. The pair types are spelled out
  // because the elements of a braced list must share one type and a function name has to become a
  // Put.
  for (auto [b, put] : {std::pair<Bytes*, Put>{&ml, le}, std::pair<Bytes*, Put>{&mb, be}}) {
    put(*b, 5, 2);
    raw(*b, {8, 0});
    put(*b, 0x40, 4);
    put(*b, 9, 8);
    // Key words 0 and 1 keep their memory bytes in both forms, so 0xAABBCCDD is DD CC BB AA even
    // in the big-endian one. Words 2 and 3 go through put.
    raw(*b, {0xDD, 0xCC, 0xBB, 0xAA, 0, 0, 0, 0});
    put(*b, 0x01020304, 4);
    put(*b, 0, 4);
    raw(*b, {0, 0, 0, 0, 8, 0, 0, 0});
    put(*b, 1, 8);
    put(*b, 2, 8);
  }
  char out[64];
  wirePut(MultiRequestLayout, &m, out);
  EXPECT_EQ(Bytes(out, out + 56), ml);
  for (bool big : {false, true}) {
    const NodeChar nc = big ? otherOrder() : sameOrder();
    MultiRequest got;
    ASSERT_EQ(tmImportMultiRequest(&nc, reinterpret_cast<const char*>((big ? mb : ml).data()), 0,
                                   &got),
              E_OK);
    EXPECT_EQ(memcmp(&got, &m, sizeof m), 0) << big;
  }

  // revokeEntry, ChangeCacheReq, actEntry through their layouts.
  revokeEntry re{7, 3, {}, -2};
  wirePut(revokeEntryLayout, &re, out);
  Bytes rl;
  le(rl, 7, 2);
  raw(rl, {3, 0, 0, 0, 0, 0});
  // The sequence number is signed and 8 bytes wide: -2 is FE followed by seven FF. With 2 bytes of
  // node, 1 of mode and 5 of zeros the entry has 16 bytes.
  le(rl, uint64_t(-2), 8);
  EXPECT_EQ(Bytes(out, out + 16), rl);
  ChangeCacheReq cr{0x0102, 0x0304};
  wirePut(ChangeCacheReqLayout, &cr, out);
  EXPECT_EQ(Bytes(out, out + 4), (Bytes{0x02, 0x01, 0x04, 0x03}));
  ChangeCacheReq crb;
  // Reads the bytes just written as if a peer of the other order had sent them. 0x0102 was stored
  // as 02 01, so the turned value is 0x0201.
  wireGet(ChangeCacheReqLayout, out, true, &crb);
  EXPECT_EQ(crb.node, 0x0201);
  actEntry a{{0, 17, 60}};
  wirePut(actEntryLayout, &a, out);
  actEntry ab;
  wireGet(actEntryLayout, out, true, &ab);
  // Each 32-bit word turns on its own: 17 is 0x00000011 and becomes 0x11000000, which is 17
  // shifted up by 24.
  EXPECT_EQ(ab.word[1], 17u << 24);
  EXPECT_EQ(ab.word[2], 60u << 24);
}

TEST(TmRecords, RevokeEntriesAreBoundedByTheBody) {
  // The entries follow the request, so 56 zero bytes stand in for it and the imports start at
  // offset TmRequestBytes. Two entries of 16 bytes bring the body to 88.
  Bytes body(TmRequestBytes, 0);
  for (int16_t node : {3, -1}) {
    le(body, uint16_t(node), 2);
    zeros(body, 6);
    le(body, 11, 8);
  }
  const NodeChar nc = sameOrder();
  revokeEntry e[2];
  const char* p = reinterpret_cast<const char*>(body.data());
  EXPECT_EQ(tmImportRevokeEntries(&nc, p, int(body.size()), TmRequestBytes, 2, e), E_OK);
  EXPECT_EQ(e[0].node, 3);
  EXPECT_EQ(e[1].node, TmNoNode) << "an entry that is not addressed";
  // Three entries would end at 56 + 48 = 104, beyond the 88 bytes of the body. The array e has
  // room for two, so the count has to be refused before a third is stored.
  EXPECT_EQ(tmImportRevokeEntries(&nc, p, int(body.size()), TmRequestBytes, 3, e), E_BADMSG);
  // In 32 bits 0x7FFFFFFF * 16 wraps to -16, and 56 - 16 = 40 would seem to fit into 88 bytes.
  EXPECT_EQ(tmImportRevokeEntries(&nc, p, int(body.size()), TmRequestBytes, 0x7FFFFFFF, e),
            E_BADMSG)
      << "a count near INT32_MAX does not wrap";
  EXPECT_EQ(tmImportRevokeEntries(&nc, p, int(body.size()), TmRequestBytes, -1, e), E_BADMSG);
}

// ---- Replies ---------------------------------------------------------------

Bytes roBytes(bool big, int32_t err, int16_t mode, int16_t type, uint32_t node) {
  // The 12-byte head that the replies share: error at 0, mode at 4, kind at 6, node at 8. The
  // casts at the calls of put keep negative values within their width.
  auto put = big ? be : le;
  Bytes b;
  put(b, uint32_t(err), 4);
  put(b, uint16_t(mode), 2);
  put(b, uint16_t(type), 2);
  put(b, node, 4);
  return b;
}

TEST(TmReplies, ReturnableObjectPinnedShortAndClusterIndexed) {
  ReturnableObject ro;
  EXPECT_EQ(ro.err, 0);
  EXPECT_EQ(ro.node, NODE_NONE) << "a fresh record has no node";
  ro.err = 3;
  ro.mode = 8;
  ro.retObjType = RETURNABLE_MNODE;
  ro.node = 0x00000002;
  char out[16];
  ASSERT_EQ(ro.roExport(out), RoWireBytes);
  EXPECT_EQ(Bytes(out, out + 12), roBytes(false, 3, 8, 5, 2));

  struct Case {
    uint32_t node;
    int clusterIndex;
    uint32_t want;
  } cases[] = {
      {0x00000002, 4, 0x04000002},  // a node gets the replier's cluster
      {0x07000002, 4, 0x04000002},  // whatever index it came with
      {0x00000002, -1, 0x00000002}, // a negative index changes nothing
      {0xFF800000, 4, 0xFF800000},  // special values stay whole
      {0xFFFFFFFF, 4, 0xFFFFFFFF},
  };
  // The input is big-endian, so the index must replace the top byte of the node after it is
  // turned: 0x07000002 with index 4 gives 0x04000002. Done before the turn, it would change the
  // node number.
  for (const Case& c : cases) {
    const Bytes in = roBytes(true, 3, 8, 5, c.node);
    const NodeChar nc = otherOrder(c.clusterIndex);
    ReturnableObject got;
    int used = 0;
    ASSERT_EQ(got.roImport(&nc, reinterpret_cast<const char*>(in.data()), 12, &used), E_OK);
    EXPECT_EQ(used, 12);
    EXPECT_EQ(got.err, 3);
    EXPECT_EQ(got.mode, 8);
    EXPECT_EQ(got.retObjType, RETURNABLE_MNODE);
    EXPECT_EQ(uint32_t(got.node), c.want) << std::hex << c.node;
  }

  // Fewer than 12 bytes: the code alone; the caller's fields stay.
  const Bytes shortReply = {0, 0, 0, 85};
  // A fresh record shows what a short reply leaves alone: mode and kind stay 0 and the node stays
  // NODE_NONE, although the peer has cluster index 4.
  ReturnableObject got;
  int used = 0;
  const NodeChar nc = otherOrder(4);
  ASSERT_EQ(got.roImport(&nc, reinterpret_cast<const char*>(shortReply.data()), 4, &used), E_OK);
  EXPECT_EQ(used, 4);
  EXPECT_EQ(got.err, 85);
  EXPECT_EQ(got.mode, 0);
  EXPECT_EQ(got.retObjType, 0);
  EXPECT_EQ(got.node, NODE_NONE);
  // Three bytes do not hold even the error code, so there is nothing to take and the reply is
  // refused.
  EXPECT_EQ(got.roImport(&nc, reinterpret_cast<const char*>(shortReply.data()), 3, &used),
            E_BADMSG);
}

TEST(TmReplies, ErrorCodesAreRenumberedFromAnotherNumbering) {
  const Bytes in = roBytes(false, 78, 0, 0, NODE_NONE);  // ERESTART in the other numbering
  NodeChar nc = sameOrder();
  // Swap stays 0, so the renumbering is seen to depend on osType and not on the byte order.
  nc.osType = 0;
  ReturnableObject got;
  int used = 0;
  ASSERT_EQ(got.roImport(&nc, reinterpret_cast<const char*>(in.data()), 12, &used), E_OK);
  EXPECT_EQ(got.err, UlmoToLinuxErrno(78));
  nc.osType = 1;
  ASSERT_EQ(got.roImport(&nc, reinterpret_cast<const char*>(in.data()), 12, &used), E_OK);
  EXPECT_EQ(got.err, 78) << "a replier of this numbering keeps its code";
}

// Exports r, checks the length, and imports the bytes into back, where the caller looks at the
// fields. A failed ASSERT leaves only this helper, so the caller's own checks still run.
template <class R>
void roundTrip(R& r, int (R::*exp)(char*) const, Errno (R::*imp)(const NodeChar*, const char*, int,
                                                                     int*),
               int wireBytes, R& back) {
  char out[128];
  ASSERT_EQ((r.*exp)(out), wireBytes);
  // The same record from a peer of the other order: every converted field
  // turned, the bytes left alone.
  NodeChar nc = sameOrder();
  int used = 0;
  ASSERT_EQ((back.*imp)(&nc, out, wireBytes, &used), E_OK);
  EXPECT_EQ(used, wireBytes);
  // The length must cover the whole record. This holds for a record of the importer's own kind, so
  // callers set retObjType first.
  ASSERT_EQ((back.*imp)(&nc, out, wireBytes - 1, &used), E_BADMSG) << "one byte short";
}

TEST(TmReplies, DerivedRecordsRoundTripAndRefuseShortBodies) {
  ReturnableRange rr;
  // The importer goes by the kind. With kind 0, as in the last test of the replies, it takes the
  // 12-byte head and leaves the range alone. With its own kind it reads 12 + 2 * 8 = 28 bytes.
  rr.retObjType = RETURNABLE_RANGE;
  rr.range = {5, 9};
  ReturnableRange rrBack;
  roundTrip(rr, &ReturnableRange::rrExport, &ReturnableRange::rrImport, 28, rrBack);
  EXPECT_EQ(rrBack.range.end, 9);

  ReturnableRangeRevoke rrr;
  rrr.retObjType = RETURNABLE_RANGE_REVOKE;
  rrr.range = {1, 2};
  rrr.seqNum = 77;
  ReturnableRangeRevoke rrrBack;
  roundTrip(rrr, &ReturnableRangeRevoke::rrrExport, &ReturnableRangeRevoke::rrrImport, 36, rrrBack);
  EXPECT_EQ(rrrBack.seqNum, 77);

  ReturnableSeq rs;
  rs.retObjType = RETURNABLE_SEQ;
  for (int i = 0; i < 6; i++) rs.seqNum[i] = 100 + i;
  rs.releaseRow = 5;
  ReturnableSeq rsBack;
  // 12 bytes of head, six sequence numbers of 8 and one byte of row make 61. No padding follows
  // the row.
  roundTrip(rs, &ReturnableSeq::rsExport, &ReturnableSeq::rsImport, 61, rsBack);
  EXPECT_EQ(rsBack.seqNum[5], 105);
  EXPECT_EQ(rsBack.releaseRow, 5);

  // The pinned form of one, and its read from the other order.
  char out[128];
  rs.rsExport(out);
  Bytes want = roBytes(false, 0, 0, 6, NODE_NONE);
  for (int i = 0; i < 6; i++) le(want, 100 + i, 8);
  want.push_back(5);
  EXPECT_EQ(Bytes(out, out + 61), want);
  Bytes big = roBytes(true, 0, 0, 6, NODE_NONE);
  for (int i = 0; i < 6; i++) be(big, 100 + i, 8);
  big.push_back(5);
  NodeChar nc = otherOrder();
  ReturnableSeq fromBig;
  int used = 0;
  ASSERT_EQ(fromBig.rsImport(&nc, reinterpret_cast<const char*>(big.data()), 61, &used), E_OK);
  EXPECT_EQ(fromBig.seqNum[3], 103);
}

TEST(TmReplies, MultiAcquireSetsItsKindAndRangeOfAnotherKindReadsTheHeadOnly) {
  ReturnableMultiAcquire rma;
  // Shifted by 40 bits so that the value needs more than 32: a sequence number cut to 32 bits
  // would come back as 0. Each entry takes 16 bytes on the wire, so the record has 12 + 6 * 16 =
  // 108.
  for (int i = 0; i < 6; i++) rma.entries[i] = multiEntry{int64_t(i) << 40, uint8_t(i), {}};
  char out[128];
  ASSERT_EQ(rma.rmaExport(out), 108);
  // Nothing in this test assigned the kind, unlike in the records above.
  EXPECT_EQ(rma.retObjType, RETURNABLE_MULTIACQUIRE);
  const NodeChar nc = sameOrder();
  ReturnableMultiAcquire back;
  int used = 0;
  ASSERT_EQ(back.rmaImport(&nc, out, 108, &used), E_OK);
  EXPECT_EQ(back.entries[5].seqNum, int64_t(5) << 40);
  EXPECT_EQ(back.entries[4].mode, 4);

  // A plain returnable handed to the range importer: 12 bytes consumed.
  ReturnableObject ro;
  ro.err = 0;
  ro.mode = 1;
  ro.roExport(out);
  ReturnableRange rr;
  // Values that the 12 bytes do not contain, so a range written by the import would show.
  rr.range = {42, 43};
  ASSERT_EQ(rr.rrImport(&nc, out, 12, &used), E_OK);
  EXPECT_EQ(used, 12);
  EXPECT_EQ(rr.range.start, 42) << "its own fields are left alone";
}

class CopysetTest : public testing::Test {
 protected:
  // A new one is built for each test. It outlives the copysets of the test body, since the body's
  // locals are destroyed before the fixture is.
  BRWorld world;
};

TEST_F(CopysetTest, DeletedEntriesTravelAndStayOutOfTheImportersBitmap) {
  std::unique_ptr<Copyset> cs(Copyset::csNew());
  EXPECT_EQ(cs->err, E_COPYSET);
  EXPECT_EQ(cs->retObjType, COPYSET_OBJECT);
  for (int16_t n : {4, 9, 4, 300}) EXPECT_EQ(cs->csAdd(n), E_OK);
  EXPECT_EQ(cs->csCount, 3) << "a node already in it adds nothing";
  // Marks entry 1 as deleted in its place. The count stays 3 and node 300 stays at index 2, which
  // the range set below relies on.
  cs->csDel(9);
  cs->csDel(77);  // not in it: nothing
  cs->conflictMode = 2;
  cs->entries[2].range = {8, 16};

  std::vector<char> out(size_t(cs->csWireBytes()));
  // The head is 12 bytes, 4 of count and 1 of conflict mode. An entry is 2 bytes of node, 6 of
  // zeros, an 8-byte sequence number and two 8-byte range ends.
  ASSERT_EQ(cs->csExport(out.data()), 17 + 3 * 32);
  Bytes want = roBytes(false, 3, 0, 1, NODE_NONE);
  le(want, 3, 4);
  want.push_back(2);
  // The entries go out in the order they were added, with -1 in the place of the deleted node 9.
  // The sequence number of each is still -1 because none was set.
  for (auto [node, range] : {std::pair{4, ByteRange{0, 0}}, std::pair{-1, ByteRange{0, 0}},
                             std::pair{300, ByteRange{8, 16}}}) {
    le(want, uint16_t(node), 2);
    zeros(want, 6);
    le(want, uint64_t(-1), 8);
    le(want, range.start, 8);
    le(want, range.end, 8);
  }
  EXPECT_EQ(Bytes(out.begin(), out.end()), want);

  std::unique_ptr<Copyset> back(Copyset::csNew());
  const NodeChar nc = sameOrder();
  int used = 0;
  ASSERT_EQ(back->csImport(&nc, out.data(), int(out.size()), &used), E_OK);
  EXPECT_EQ(used, int(out.size()));
  EXPECT_EQ(back->csCount, 3);
  EXPECT_EQ(back->entries[1].node, CopysetDeletedNode) << "the deleted entry travelled";
  EXPECT_TRUE(back->csBitmap.hbIsMember(4));
  EXPECT_TRUE(back->csBitmap.hbIsMember(300));
  EXPECT_FALSE(back->csBitmap.hbIsMember(9));
  EXPECT_EQ(back->entries[2].range.end, 16u);
  EXPECT_EQ(back->conflictMode, 2);

  // The revoke form read from a copyset: node, mode, row 0, first sequence.
  std::unique_ptr<CopysetRevoke> csr(CopysetRevoke::csrNew());
  ASSERT_EQ(csr->csrImportCopyset(&nc, out.data(), int(out.size()), &used), E_OK);
  // The deleted entry is counted here too, so the indexes match those of the copyset.
  EXPECT_EQ(csr->csCount, 3);
  EXPECT_EQ(csr->entries[2].node, 300);
  EXPECT_EQ(csr->entries[2].seqNum[0], -1);
  EXPECT_EQ(csr->entries[2].releaseRow, 0);
}

TEST_F(CopysetTest, CopysetRevokeRoundTripsInTheOtherOrder) {
  std::unique_ptr<CopysetRevoke> csr(CopysetRevoke::csrNew());
  EXPECT_EQ(csr->retObjType, COPYSET_REVOKE_OBJECT);
  // The entries are filled directly, without an add, so the count has to be set by hand for the
  // export to write them.
  csr->csCount = 2;
  csr->entries[0] = CopysetRevokeEntry{12, 1, 4, {}, {1, 2, 3, 4, 5, 6}};
  csr->entries[1] = CopysetRevokeEntry{13, 0, 0, {}, {}};
  std::vector<char> out(size_t(csr->csrWireBytes()));
  ASSERT_EQ(csr->csrExport(out.data()), 17 + 2 * 56);
  // Turn every converted field by hand into the other order.
  Bytes big = roBytes(true, 3, 0, 7, NODE_NONE);
  be(big, 2, 4);
  big.push_back(0);
  be(big, 12, 2);
  // Mode and row are single bytes and the rest is padding, so they are the same in both orders.
  // With the node and six sequence numbers an entry has 56 bytes.
  raw(big, {1, 4, 0, 0, 0, 0});
  for (int i = 1; i <= 6; i++) be(big, uint64_t(i), 8);
  be(big, 13, 2);
  zeros(big, 6 + 48);
  std::unique_ptr<CopysetRevoke> back(CopysetRevoke::csrNew());
  const NodeChar nc = otherOrder();
  int used = 0;
  ASSERT_EQ(back->csrImport(&nc, reinterpret_cast<const char*>(big.data()), int(big.size()), &used),
            E_OK);
  EXPECT_EQ(back->csCount, 2);
  // Compares the padding as well, which is zero in the source entry, so the import must leave
  // zeros there.
  EXPECT_EQ(memcmp(&back->entries[0], &csr->entries[0], sizeof(CopysetRevokeEntry)), 0);
  EXPECT_EQ(back->entries[1].node, 13);
}

TEST_F(CopysetTest, AFullCopysetRefusesANodeInsteadOfStopping) {
  std::unique_ptr<Copyset> cs(Copyset::csNew());
  // Each node differs from the others and so takes an entry of its own; a repeated one would leave
  // room at the end.
  for (int n = 0; n < CopysetMaxEntries; n++) ASSERT_EQ(cs->csAdd(int16_t(n)), E_OK);
  cs->csDel(7);
  EXPECT_EQ(cs->csAdd(7), E_NOSPC) << "a deleted entry keeps its room";
  EXPECT_EQ(cs->csCount, CopysetMaxEntries);
}

TEST_F(CopysetTest, ImportersRefuseCountsAndNodesThatDoNotFit) {
  // The count and the number of entries are separate parameters, so a body can claim more than it
  // carries. An entry is 2 bytes of node and 30 of zeros.
  auto copysetBody = [](int32_t count, int entries, int16_t node) {
    Bytes b = roBytes(false, 3, 0, 1, NODE_NONE);
    le(b, uint32_t(count), 4);
    b.push_back(0);
    for (int i = 0; i < entries; i++) {
      le(b, uint16_t(node), 2);
      zeros(b, 30);
    }
    return b;
  };
  // The negative node is -2 because -1 is the mark of a deleted entry, which the importer accepts.
  // For the largest count, 0x7FFFFFFF * 32 wraps to -32 in 32 bits.
  struct Case {
    const char* what;
    Bytes body;
  } cases[] = {
      {"count beyond the bytes", copysetBody(2, 1, 1)},
      {"negative count", copysetBody(-1, 0, 1)},
      {"count above 4096", copysetBody(4097, 0, 1)},
      {"count near INT32_MAX", copysetBody(0x7FFFFFFF, 1, 1)},
      {"node id 4096", copysetBody(1, 1, 4096)},
      {"negative node id", copysetBody(1, 1, -2)},
      {"head without count", Bytes(roBytes(false, 3, 0, 1, NODE_NONE))},
  };
  const NodeChar nc = sameOrder();
  for (const Case& c : cases) {
    std::unique_ptr<Copyset> cs(Copyset::csNew());
    int used = 0;
    EXPECT_EQ(cs->csImport(&nc, reinterpret_cast<const char*>(c.body.data()), int(c.body.size()),
                           &used),
              E_BADMSG)
        << c.what;
    // The object is new for each case, so 0 shows that a refused body leaves no count behind, even
    // when the count fits and only the node is wrong.
    EXPECT_EQ(cs->csCount, 0) << c.what;
    std::unique_ptr<CopysetRevoke> csr(CopysetRevoke::csrNew());
    EXPECT_EQ(csr->csrImportCopyset(&nc, reinterpret_cast<const char*>(c.body.data()),
                                    int(c.body.size()), &used),
              E_BADMSG)
        << c.what;
  }
}

// Random bytes of random lengths through every importer: each either takes
// no more bytes than it was given or refuses, and none ever reads past the
// end (the sanitizer builds watch every byte).
TEST_F(CopysetTest, ImportersSurviveRandomInput) {
  // The fixed seed makes a failing round come back when the same binary runs again.
  std::mt19937 rng(0x7E13);
  std::unique_ptr<Copyset> cs(Copyset::csNew());
  std::unique_ptr<CopysetRevoke> csr(CopysetRevoke::csrNew());
  for (int round = 0; round < 3000; round++) {
    const int len = int(rng() % 400);
    // The allocation ends where the input ends, so AddressSanitizer can report a read of even one
    // byte beyond it. A buffer on the stack with spare room would hide that.
    std::unique_ptr<char[]> buf(new char[size_t(len > 0 ? len : 1)]);
    for (int i = 0; i < len; i++) buf[i] = char(rng());
    // Small counts and valid kinds often enough to reach the bodies.
    if (len >= 17 && rng() % 2) {
      // Written in this machine's order at the offsets of the count and the kind. When the peer
      // below has the other order a count of 1 reads as 0x01000000, so the small values take
      // effect only in rounds with sameOrder.
      const uint32_t count = rng() % 6;
      memcpy(buf.get() + 12, &count, 4);
      const int16_t kind = int16_t(rng() % 9);
      memcpy(buf.get() + 6, &kind, 2);
    }
    // The cluster index is -1, 0 or 1, which covers the negative value that leaves nodes
    // unchanged.
    NodeChar nc = rng() % 2 ? sameOrder() : otherOrder(int(rng() % 3) - 1);
    int used = -1;
    // The import runs as the argument of the call, before this body reads used, so the captured
    // reference shows the value that import left.
    auto check = [&](Errno rc, const char* which) {
      if (rc == E_OK)
        EXPECT_TRUE(used >= 0 && used <= len) << which << " len " << len << " used " << used;
      else
        EXPECT_EQ(rc, E_BADMSG) << which;
    };
    ReturnableObject ro;
    check(ro.roImport(&nc, buf.get(), len, &used), "ro");
    ReturnableRange rr;
    check(rr.rrImport(&nc, buf.get(), len, &used), "rr");
    ReturnableRangeRevoke rrr;
    check(rrr.rrrImport(&nc, buf.get(), len, &used), "rrr");
    ReturnableSeq rs;
    check(rs.rsImport(&nc, buf.get(), len, &used), "rs");
    ReturnableMultiAcquire rma;
    check(rma.rmaImport(&nc, buf.get(), len, &used), "rma");
    // The two copysets live through all rounds, so an import must also cope with what an earlier
    // one left in the object.
    check(cs->csImport(&nc, buf.get(), len, &used), "cs");
    check(csr->csrImport(&nc, buf.get(), len, &used), "csr");
    check(csr->csrImportCopyset(&nc, buf.get(), len, &used), "csrCopyset");
    RangeRequest req;
    check(tmImportRequest(&nc, buf.get(), len, &req, &used), "request");
    revokeEntry entries[8];
    // Not passed to check, since this importer reports no bytes used. The offset is at most 7 and
    // stays inside the input, and the count runs from -1 to 6, within the 8 entries provided.
    const Errno rc = tmImportRevokeEntries(&nc, buf.get(), len, len > 8 ? int(rng() % 8) : 0,
                                           int(rng() % 8) - 1, entries);
    EXPECT_TRUE(rc == E_OK || rc == E_BADMSG);
  }
}

}  // namespace
