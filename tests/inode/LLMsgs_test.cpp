// The messages of service 5: their bytes at the specified offsets from
// senders of either byte order, the length checks before any count is
// walked, and decoders that hold under damaged bodies.

#include "inode/LLMsgs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

// A body written field by field in a chosen byte order, as a sender of
// that order lays it out.
struct Body {
  std::vector<char> b;
  bool big;
  // The body starts as zeros, so a field or gap that a test does not put reads as zero.
  Body(size_t n, bool bigEndian) : b(n, 0), big(bigEndian) {}
  // The shift picks the byte for each position without regard to the host's own order. With width
  // 4, 0x01020304 is laid down as 01 02 03 04 for a big-endian sender and as 04 03 02 01
  // otherwise.
  void put(size_t off, uint64_t v, int width) {
    for (int i = 0; i < width; i++) {
      const int shift = big ? 8 * (width - 1 - i) : 8 * i;
      b[off + size_t(i)] = char(v >> shift);
    }
  }
  // Copies memory as it lies, for the parts that are not converted on the way: the uid and the
  // disk addresses.
  void bytes(size_t off, const void* p, size_t n) { memcpy(b.data() + off, p, n); }
  int len() const { return int(b.size()); }
  char* data() { return b.data(); }
};

constexpr bool HostBig = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

// Conversion is asked for only when the sender's order differs from the host's. The default
// version 900 is above 810, so a failure update needs its trailer, and cluster index -1 leaves
// lock nodes as sent.
LLPeer peer(bool big, int32_t version = 900, int32_t clusterIndex = -1) {
  LLPeer p;
  p.swap = big != HostBig;
  p.version = version;
  p.clusterIndex = clusterIndex;
  return p;
}

RepDiskAddr sampleAddr() {
  RepDiskAddr a;
  a.nReplicas = 2;
  // This sector needs 33 bits, so an address cut to 32 bits would not compare equal.
  a.addrs[0] = DiskAddr96::make(3, 0x123456789ull);
  a.addrs[1] = DiskAddr96::make(4, 0x42ull);
  return a;
}

// The common header fills the first 24 bytes. Bytes 12 to 15 stay zero, which puts the inode
// number at offset 16.
void putHdr(Body& m, uint32_t snapId, int64_t inodeNum) {
  const uint32_t uid[2] = {0x0A5B0000u, 1};
  m.bytes(0, uid, 8);
  m.put(8, snapId, 4);
  m.put(16, uint64_t(inodeNum), 8);
}

// The parameter is true for a big-endian sender. Whatever the host is, one of the two runs needs
// conversion and the other does not.
class LLMsgOrder : public ::testing::TestWithParam<bool> {};

TEST_P(LLMsgOrder, IndBlockUpdateFieldsAtTheirOffsets) {
  const bool big = GetParam();
  const RepDiskAddr a = sampleAddr();
  // Two entries of 32 bytes follow the 52 fixed bytes, at offsets 52 and 84; each is a 4-byte slot
  // with the address behind it.
  Body m(52 + 2 * 32, big);
  putHdr(m, 7, 2);
  m.put(24, 0x1122334455ull, 8);
  m.put(32, 3, 4);
  m.put(36, 2, 4);
  m.put(40, 0x100000001ull, 8);
  m.put(48, 2, 4);
  for (int i = 0; i < 2; i++) {
    m.put(52 + 32 * size_t(i), uint64_t(5 + i), 4);
    m.bytes(56 + 32 * size_t(i), &a, sizeof a);
  }
  // The import converts the body in place, so the fields may be read through the struct only after
  // it has succeeded.
  ASSERT_EQ(llImportMsg(llMsgIndBlockUpdate, m.data(), m.len(), peer(big), nullptr), E_OK);
  const auto* u = reinterpret_cast<const LLMsgIndBlockUpdate*>(m.data());
  EXPECT_EQ(u->hdr.snapId, 7u);
  EXPECT_EQ(u->hdr.inodeNum, 2);
  EXPECT_EQ(u->hdr.sgId[0], 0x0A5B0000u);  // the uid is never converted
  EXPECT_EQ(u->nFullBlocks, 0x1122334455ll);
  EXPECT_EQ(u->indirectionLevel, 3u);
  EXPECT_EQ(u->indLevel, 2);
  EXPECT_EQ(u->indIndex, 0x100000001ll);
  ASSERT_EQ(u->nEntries, 2u);
  EXPECT_EQ(u->entries[0].slot, 5u);
  EXPECT_EQ(u->entries[1].slot, 6u);
  EXPECT_TRUE(u->entries[1].addr == a);  // addresses travel as they lie
}

TEST_P(LLMsgOrder, InodeStatUpdateFieldsAtTheirOffsets) {
  const bool big = GetParam();
  Body m(32, big);
  putHdr(m, 0, 0);
  // A single byte has no order. The two 16-bit counts behind it do, and a conversion of the wrong
  // width would move them.
  m.put(24, LLStatExposed | LLStatUnbalanced, 1);
  m.put(26, 2, 2);
  m.put(28, 1, 2);
  ASSERT_EQ(llImportMsg(llMsgInodeStatUpdate, m.data(), m.len(), peer(big), nullptr), E_OK);
  const auto* u = reinterpret_cast<const LLMsgInodeStatUpdate*>(m.data());
  EXPECT_EQ(u->statFlags, LLStatExposed | LLStatUnbalanced);
  EXPECT_EQ(u->currentMetadataReplicas, 2);
  EXPECT_EQ(u->currentDataReplicas, 1);
}

TEST_P(LLMsgOrder, FailureUpdateWithImageUpdatesAndTrailer) {
  const bool big = GetParam();
  const int inodeLen = 512;
  // The parts lie one after another: 40 fixed bytes, the image up to 552, one update up to 584 and
  // the 4-byte trailer, 588 bytes in all. Version 811 is the lowest that sends the trailer.
  Body m(size_t(40 + inodeLen + 32 + 4), big);
  putHdr(m, 0, 1);
  m.put(24, 9, 8);
  m.put(32, 1, 4);
  m.put(36, uint32_t(inodeLen), 4);
  for (int i = 0; i < inodeLen; i++) m.b[40 + size_t(i)] = char(i);
  m.put(size_t(40 + inodeLen), 17, 4);
  m.put(size_t(40 + inodeLen + 32), LLUpdKeepRangeLock | LLUpdListsAddrs, 4);
  // Starts at a value the message does not carry, so the check below fails if the trailer is not
  // handed back.
  uint32_t flags = 99;
  ASSERT_EQ(llImportMsg(llMsgFailureUpdate, m.data(), m.len(), peer(big, 811), &flags), E_OK);
  const auto* u = reinterpret_cast<const LLMsgFailureUpdate*>(m.data());
  EXPECT_EQ(u->indIndex, 9);
  EXPECT_EQ(u->nUpdates, 1u);
  EXPECT_EQ(u->inodeLength, uint32_t(inodeLen));
  // Byte 300 of the image holds 44. Had the image been swapped in 4-byte words, the 47 of byte 303
  // would stand here.
  EXPECT_EQ(m.b[40 + 300], char(300 & 0xFF));  // the image is not converted
  EXPECT_EQ(reinterpret_cast<const LLAddrUpdate*>(m.data() + 40 + inodeLen)->slot, 17u);
  EXPECT_EQ(flags, uint32_t(LLUpdKeepRangeLock | LLUpdListsAddrs));
}

TEST_P(LLMsgOrder, LockRangeOrSetAndQueryReply) {
  const bool big = GetParam();
  Body m(40 + 8, big);
  const uint32_t uid[2] = {1, 2};
  m.bytes(0, uid, 8);
  m.put(8, 2, 8);
  m.put(16, 0, 4);
  m.put(20, 0x01000007u, 4);
  m.put(24, 1, 4);
  // A set size of -1 announces a range instead of a set: exactly two words follow, here 10 and 20.
  m.put(28, uint32_t(-1), 4);
  m.put(32, 5, 4);  // a boolean sent as 5
  m.put(36, 0, 4);
  m.put(40, 10, 4);
  m.put(44, 20, 4);
  ASSERT_EQ(llImportMsg(llMsgLockRangeOrSet, m.data(), m.len(), peer(big, 900, 3), nullptr), E_OK);
  const auto* l = reinterpret_cast<const LLMsgLockRangeOrSet*>(m.data());
  EXPECT_EQ(l->iNum, 2);
  EXPECT_EQ(l->LockNode, 0x03000007u);  // the receiver's numbering of the sender's cluster
  EXPECT_EQ(l->op, 1u);
  EXPECT_EQ(l->setSize, -1);
  EXPECT_EQ(l->migrate, 1u);
  uint32_t words[2];
  memcpy(words, m.data() + 40, 8);
  EXPECT_EQ(words[0], 10u);
  EXPECT_EQ(words[1], 20u);

  Body r(20 + 12, big);
  // This node must come through unchanged although the peer's cluster index is 0, while the next
  // one, 0x02000001, gets its top byte replaced and becomes 0x00000001.
  r.put(0, 0xFFFFFFFFu, 4);
  r.put(4, 0x02000001u, 4);
  r.put(8, 3, 4);
  r.put(12, 4, 4);
  r.put(16, 8, 4);
  for (int i = 0; i < 3; i++) r.put(20 + 4 * size_t(i), uint64_t(100 + i), 4);
  ASSERT_EQ(llImportQueryReply(r.data(), r.len(), peer(big, 900, 0)), E_OK);
  const auto* q = reinterpret_cast<const LLReplyQueryLlLock*>(r.data());
  EXPECT_EQ(q->lockRangeNode, 0xFFFFFFFFu);
  EXPECT_EQ(q->lockSetNode, 0x00000001u);
  EXPECT_EQ(q->lockSetSize, 3);
  EXPECT_EQ(q->lockTo, 8u);
  uint32_t last;
  // The third word of the set lies at 20 + 2 * 4 = 28, so this also shows that the conversion
  // reaches the end of the list.
  memcpy(&last, r.data() + 28, 4);
  EXPECT_EQ(last, 102u);
}

// A query has its own layout, with the inode number at 8 and the snapshot at 16, so putHdr does
// not fit it. The two snapshot requests share one 32-byte struct and differ only in their type.
TEST_P(LLMsgOrder, QueryAndSnapshotRequests) {
  const bool big = GetParam();
  Body q(20, big);
  q.put(8, 1, 8);
  q.put(16, 4, 4);
  ASSERT_EQ(llImportMsg(llMsgQueryLlLock, q.data(), q.len(), peer(big), nullptr), E_OK);
  EXPECT_EQ(reinterpret_cast<const LLMsgQueryLlLock*>(q.data())->inodeNum, 1);
  EXPECT_EQ(reinterpret_cast<const LLMsgQueryLlLock*>(q.data())->snapId, 4u);
  for (uint8_t t : {llMsgCopyInodeBlock, llMsgCheckInodeAddr}) {
    Body s(32, big);
    putHdr(s, 3, 0);
    s.put(24, 0x700000042ull, 8);
    ASSERT_EQ(llImportMsg(t, s.data(), s.len(), peer(big), nullptr), E_OK);
    EXPECT_EQ(reinterpret_cast<const LLMsgSnapshotUpdate*>(s.data())->targetInode, 0x700000042ll);
    EXPECT_EQ(reinterpret_cast<const LLMsgSnapshotUpdate*>(s.data())->hdr.snapId, 3u);
  }
}

INSTANTIATE_TEST_SUITE_P(BothOrders, LLMsgOrder, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "BigEndian" : "LittleEndian"; });

TEST(LLMsgs, WireIdsOfTheSevenTypes) {
  // The id is the service number 5 plus 256 times the type: type 6 gives 5 + 1536 = 1541.
  const uint32_t ids[LL_NTYPES] = {5, 261, 517, 773, 1029, 1285, 1541};
  for (int t = 0; t < LL_NTYPES; t++) EXPECT_EQ(llWireId(uint8_t(t)), ids[t]);
}

TEST(LLMsgs, SenderRecordOfATreeChangeIsItsFirst84Bytes) {
  LLMsgIndBlockUpdate m;
  EXPECT_EQ(m.indLevel, -1);  // no higher-level change recorded yet
  // The struct contains one entry, so its size is the 52 fixed bytes plus 32. Counting the fixed
  // part by sizeof would include an entry too many.
  EXPECT_EQ(int(sizeof m), LLMsgIndBlockUpdateBytes + 32);
}

// Each row: a body of the type whose fixed part announces counts, and the
// length it is given; every mismatch is 22.
struct LengthCase {
  const char* name;
  uint8_t type;
  uint32_t count;       // nEntries, nUpdates or setSize
  uint32_t inodeLength; // type 2
  int32_t version;
  int lenDelta;         // bytes added to (or taken from) the exact length
  Errno expected;
};

// The length is worked out here apart from the decoder, in 64 bits so that 32 * 0xFFFFFFFF does
// not wrap. A negative set size counts as the two words of a range.
int64_t exactLength(const LengthCase& c) {
  switch (c.type) {
    case llMsgIndBlockUpdate: return 52 + 32 * int64_t(c.count);
    case llMsgFailureUpdate:
      return 40 + int64_t(c.inodeLength) + 32 * int64_t(c.count) + (c.version > 810 ? 4 : 0);
    case llMsgLockRangeOrSet: return 40 + 4 * (int32_t(c.count) < 0 ? 2 : int64_t(c.count));
  }
  return llMsgFixedBytes(c.type);
}

class LLMsgLength : public ::testing::TestWithParam<LengthCase> {};

TEST_P(LLMsgLength, ExactLengthOnly) {
  const LengthCase& c = GetParam();
  int64_t n = exactLength(c) + c.lenDelta;
  if (n < 0) n = 0;
  if (n > (1 << 22)) n = 64;  // a count past any body: a small body announcing it
  // The buffer is 64 bytes longer than the length passed on, so a body that is one byte short is
  // refused for its announced length, not for the size of the memory.
  std::vector<char> b(size_t(n) + 64, 0);
  // Writes a count in the host's order, and only if it lies wholly inside the announced body: at
  // 42 bytes the entry count at offset 48 is left out.
  auto put32 = [&](size_t off, uint32_t v) {
    if (off + 4 <= size_t(n)) memcpy(b.data() + off, &v, 4);
  };
  switch (c.type) {
    case llMsgIndBlockUpdate: put32(48, c.count); break;
    case llMsgFailureUpdate:
      put32(32, c.count);
      put32(36, c.inodeLength);
      break;
    case llMsgLockRangeOrSet: put32(28, c.count); break;
  }
  LLPeer p;
  p.version = c.version;
  EXPECT_EQ(llImportMsg(c.type, b.data(), int(n), p, nullptr), c.expected);
}

// The failure rows turn on the sender's version. With two updates and a 512-byte image the body is
// 40 + 512 + 64 = 616 bytes up to version 810 and 620 from 811 on, and each length is refused for
// the other version.
const LengthCase lengthCases[] = {
    {"IndExact", llMsgIndBlockUpdate, 3, 0, 900, 0, E_OK},
    {"IndNoEntries", llMsgIndBlockUpdate, 0, 0, 900, 0, E_OK},
    {"IndShort", llMsgIndBlockUpdate, 3, 0, 900, -1, E_INVAL},
    {"IndLong", llMsgIndBlockUpdate, 3, 0, 900, 1, E_INVAL},
    {"IndCountPastBody", llMsgIndBlockUpdate, 0xFFFFFFFFu, 0, 900, 0, E_INVAL},
    {"IndFixedShort", llMsgIndBlockUpdate, 0, 0, 900, -10, E_INVAL},
    {"StatExact", llMsgInodeStatUpdate, 0, 0, 900, 0, E_OK},
    {"StatShort", llMsgInodeStatUpdate, 0, 0, 900, -1, E_INVAL},
    {"StatLong", llMsgInodeStatUpdate, 0, 0, 900, 4, E_INVAL},
    {"FailWithTrailer", llMsgFailureUpdate, 2, 512, 811, 0, E_OK},
    {"FailOldSenderNoTrailer", llMsgFailureUpdate, 2, 512, 810, 0, E_OK},
    {"FailOldSenderWithTrailer", llMsgFailureUpdate, 2, 512, 810, 4, E_INVAL},
    {"FailMissingTrailer", llMsgFailureUpdate, 2, 512, 811, -4, E_INVAL},
    {"FailNoUpdates", llMsgFailureUpdate, 0, 512, 811, 0, E_OK},
    {"FailImagePastBody", llMsgFailureUpdate, 0, 0xFFFFFFF0u, 811, 0, E_INVAL},
    {"FailUpdatesPastBody", llMsgFailureUpdate, 0x7FFFFFFFu, 512, 811, 0, E_INVAL},
    {"LockRange", llMsgLockRangeOrSet, uint32_t(-1), 0, 900, 0, E_OK},
    {"LockEmptySet", llMsgLockRangeOrSet, 0, 0, 900, 0, E_OK},
    {"LockSet", llMsgLockRangeOrSet, 5, 0, 900, 0, E_OK},
    {"LockSetShort", llMsgLockRangeOrSet, 5, 0, 900, -4, E_INVAL},
    {"LockSetHuge", llMsgLockRangeOrSet, 0x7FFFFFFFu, 0, 900, 0, E_INVAL},
    {"QueryExact", llMsgQueryLlLock, 0, 0, 900, 0, E_OK},
    {"QueryLong", llMsgQueryLlLock, 0, 0, 900, 1, E_INVAL},
    {"CopyExact", llMsgCopyInodeBlock, 0, 0, 900, 0, E_OK},
    {"CheckShort", llMsgCheckInodeAddr, 0, 0, 900, -8, E_INVAL},
    {"TypePastTable", LL_NTYPES, 0, 0, 900, 40, E_INVAL},
};

// The row's name becomes part of the test's name, so it has to be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, LLMsgLength, ::testing::ValuesIn(lengthCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The top byte is replaced by the receiver's index unless that is -1. 0xFF7FFFFF is still
// converted, while 0xFF800000 and 0xFFFFFFFF keep their value whatever the index.
TEST(LLMsgs, LockNodeClusterByte) {
  EXPECT_EQ(llLockNodeForCluster(0x01000005u, 3), 0x03000005u);
  EXPECT_EQ(llLockNodeForCluster(0x01000005u, -1), 0x01000005u);
  EXPECT_EQ(llLockNodeForCluster(0xFF800000u, 3), 0xFF800000u);
  EXPECT_EQ(llLockNodeForCluster(0xFFFFFFFFu, 0), 0xFFFFFFFFu);
  EXPECT_EQ(llLockNodeForCluster(0xFF7FFFFFu, 0), 0x007FFFFFu);
}

TEST(LLMsgs, QueryReplyWithBadSetSizeRefused) {
  // In a reply a negative size is an error, unlike in a lock request. Size 1 gets only the 20
  // fixed bytes and lacks its word; 0x7FFFFFFF times 4 does not fit in 32 bits and must not wrap
  // into an acceptable length.
  for (int32_t size : {-1, 1, int32_t(0x7FFFFFFF)}) {
    std::vector<char> b(24, 0);
    memcpy(b.data() + 8, &size, 4);
    EXPECT_EQ(llImportQueryReply(b.data(), size == 1 ? 20 : 24, LLPeer{}), E_INVAL) << size;
  }
}

// Random bodies of every type and order: a decoder reads nothing past the
// body, and what it takes matches the length its counts announce.
TEST(LLMsgs, FuzzedBodiesOfEveryType) {
  std::mt19937 rng(20261231);
  for (int round = 0; round < 20000; round++) {
    // One value past the last type is drawn too, so unknown types take part.
    const uint8_t type = uint8_t(rng() % (LL_NTYPES + 1));
    const int len = int(rng() % 700);
    // Exactly len bytes, so that a read past them is seen by the sanitizers.
    std::unique_ptr<char[]> body(new char[size_t(len) + 1]);
    for (int i = 0; i < len; i++) body[size_t(i)] = char(rng());
    // Small counts now and then, so that bodies of the right length occur.
    if (len >= 52 && rng() % 2 == 0) {
      const uint32_t small = rng() % 8;
      // The count's offset depends on the type, and the test for 52 bytes above covers the
      // highest, 48 + 4. The count is in host order, so it stays small only in rounds without a
      // swap; swapped, 3 becomes 0x03000000.
      memcpy(body.get() + (type == llMsgIndBlockUpdate ? 48 : type == llMsgLockRangeOrSet ? 28 : 32), &small, 4);
      if (type == llMsgFailureUpdate) {
        const uint32_t image = rng() % 64;
        memcpy(body.get() + 36, &image, 4);
      }
    }
    LLPeer p;
    p.swap = rng() % 2 == 0;
    p.version = rng() % 2 == 0 ? 810 : 811;
    p.clusterIndex = int32_t(rng() % 4) - 1;
    uint32_t flags = 0;
    if (llImportMsg(type, body.get(), len, p, &flags) == E_OK) {
      // After a successful import the counts are in host order, so the length can be computed from
      // the body again and must equal the one given.
      EXPECT_EQ(llMsgLength(type, body.get(), type == llMsgFailureUpdate && p.version > 810), len);
    }
    // The body may already have been converted by the call above. That does not matter, as the
    // result is ignored and only the reads count.
    llImportQueryReply(body.get(), len, p);
  }
}

}  // namespace
