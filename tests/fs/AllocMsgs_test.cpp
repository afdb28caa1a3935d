// The records of the allocation service: their stored layout in both byte
// orders, the conversions a receiver applies, and records whose counts run
// past their end.

#include "fs/AllocMsgs.h"

#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "classes/basic/ByteOrder.h"
#include "classes/zvcomm/NodeChar.h"

namespace {

// The defaults change nothing: index -1 leaves node addresses as sent, and osType 1 leaves error
// numbers alone. A test sets the one it exercises.
NodeChar peer(bool swap, int clusterIndex = -1, int osType = 1) {
  NodeChar nc;
  nc.swap = swap;
  nc.clusterIndex = clusterIndex;
  nc.osType = osType;
  return nc;
}

// Record bytes built field by field in either order.
struct Bytes {
  explicit Bytes(bool big, size_t n = 0) : be(big), b(n, 0) {}
  Bytes& u16(size_t off, uint16_t v) {
    // Growing has to come first, since resize can move the bytes that &b[off] points to.
    grow(off + 2);
    be ? putBE16(&b[off], v) : wr16(&b[off], v);
    return *this;
  }
  Bytes& u32(size_t off, uint32_t v) {
    grow(off + 4);
    be ? putBE32(&b[off], v) : wr32(&b[off], v);
    return *this;
  }
  Bytes& u64(size_t off, uint64_t v) {
    grow(off + 8);
    be ? putBE64(&b[off], v) : wr64(&b[off], v);
    return *this;
  }
  Bytes& raw(size_t off, const std::vector<uint8_t>& v) {
    grow(off + v.size());
    memcpy(&b[off], v.data(), v.size());
    return *this;
  }
  // Gives the vector its full length at once, so fields a test does not set read as zero. The same
  // len is stored in the record, and the body starts at offset 16.
  Bytes& header(uint32_t type, uint32_t len, uint64_t t = 0x1122334455667788ull) {
    grow(len);
    return u32(0, type).u32(4, len).u64(8, t);
  }
  void grow(size_t n) {
    if (b.size() < n) b.resize(n, 0);
  }
  char* data() { return reinterpret_cast<char*>(b.data()); }
  int size() const { return int(b.size()); }
  bool be;
  std::vector<uint8_t> b;
};

// Reads without swapping, so a record built in the other order shows its real values here only
// after the import.
uint32_t at32(Bytes& r, int off) { return rd32(r.data() + off); }

// Both orders: a receiver of the other order swaps, one of the same does not.
TEST(AllocMsgsTest, RequestRegionInBothOrders) {
  for (bool otherOrder : {false, true}) {
    SCOPED_TRACE(otherOrder);
    // One flag picks both the byte order of the record and the peer's swap, so the values expected
    // below are the same in both rounds.
    Bytes r(otherOrder);
    r.header(allocMsgTypeRequestRegion, 40)
        .u32(16, 0xFFFFFFFF)
        .u16(20, 2)
        .u16(22, 4)
        .u32(24, 0x00000005)
        .u32(28, 16)
        .u32(32, uint32_t(-1))
        .u32(36, 0x0A000102);
    const NodeChar nc = peer(otherOrder, 3);
    ASSERT_EQ(allocImportRecord(&nc, r.data(), r.size()), E_OK);
    allocMsgRequestRegion m;
    memcpy(&m, r.data(), sizeof m);
    EXPECT_EQ(m.hdr.type, 3u);
    EXPECT_EQ(m.hdr.length, 40u);
    EXPECT_EQ(m.hdr.amTime, 0x1122334455667788ull);
    EXPECT_EQ(m.cursor, 0xFFFFFFFFu);
    EXPECT_EQ(m.allocType, 2);
    EXPECT_EQ(m.size, 4);
    EXPECT_EQ(m.fgMask, 5u);
    EXPECT_EQ(m.maxRegions, 16u);
    EXPECT_EQ(m.diskIndex, -1);
    EXPECT_EQ(m.lastShipNode, 0x03000102u);  // the cluster index in the top byte
  }
  // The big-endian bytes of the record, pinned.
  Bytes r(true);
  r.header(allocMsgTypeRequestRegion, 40, 1).u16(20, 2).u16(22, 1).u32(36, 0x0A000102);
  const std::vector<uint8_t> want = {0, 0, 0, 3, 0, 0, 0, 40, 0, 0, 0, 0, 0, 0, 0, 1,
                                     0, 0, 0, 0, 0, 2, 0, 1};
  EXPECT_EQ(std::vector<uint8_t>(r.b.begin(), r.b.begin() + 24), want);
  EXPECT_EQ(r.b[36], 0x0A);
  // And little-endian, as such a sender's struct lies in memory.
  if (std::endian::native != std::endian::little) return;
  // From here the struct's own memory is compared, which also pins its field offsets; on a host of
  // the other order these bytes would differ, hence the return above.
  allocMsgRequestRegion m{};
  m.hdr = {allocMsgTypeRequestRegion, 40, 1};
  m.allocType = 2;
  m.size = 1;
  m.lastShipNode = 0x0A000102;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&m);
  const std::vector<uint8_t> little = {3, 0, 0, 0, 40, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0,
                                       0, 0, 0, 0, 2, 0, 1, 0};
  EXPECT_EQ(std::vector<uint8_t>(p, p + 24), little);
  EXPECT_EQ(std::vector<uint8_t>(p + 36, p + 40), (std::vector<uint8_t>{2, 1, 0, 0x0A}));
}

TEST(AllocMsgsTest, RegionInfoKeepsItsFlagsAndIndexesItsOwner) {
  // The index replaces the top byte of the owner's address, unless the index is -1 or the owner is
  // one of the special values 0xFF800000 and 0xFFFFFFFF, which stay whole. 0xFF7FFFFF, one below
  // the first of them, is still an address and becomes 0x027FFFFF. Index 0 is a real index and is
  // applied like the others.
  const struct {
    uint32_t owner, want;
    int index;
  } owners[] = {
      {0x0A000005, 0x02000005, 2},  {0xFFFFFFFF, 0xFFFFFFFF, 2}, {0xFF800000, 0xFF800000, 2},
      {0xFF7FFFFF, 0x027FFFFF, 2},  {0x0A000005, 0x0A000005, -1}, {0x0A000005, 0x00000005, 0},
  };
  for (const auto& o : owners) {
    SCOPED_TRACE(o.owner);
    Bytes r(true);
    const std::vector<uint8_t> flags = {0x00, 0x10, 0x13, 0x71};
    r.header(allocMsgTypeQueryRegion, 24 + 40).u32(16, 0).u32(20, 1);
    r.u32(24, 77).u32(28, o.owner).u64(32, 1000).u64(40, uint64_t(-2)).raw(48, flags).u32(52, 3);
    const NodeChar nc = peer(true, o.index);
    ASSERT_EQ(allocImportReply(&nc, allocMsgTypeQueryRegion, r.data(), r.size()), E_OK);
    allocReplyQueryRegion rep;
    memcpy(&rep, r.data(), size_t(r.size()));
    EXPECT_EQ(rep.n, 1u);
    EXPECT_EQ(rep.regions[0].region, 77u);
    EXPECT_EQ(rep.regions[0].owner, o.want);
    EXPECT_EQ(rep.regions[0].freeData, 1000);
    EXPECT_EQ(rep.regions[0].freeMeta, -2);
    EXPECT_EQ(rep.regions[0].dataFgMask, 3u);
    // The four status flags are single bytes. Swapped as a word, like the fields around them, they
    // would arrive in reverse order and the text below would come out wrong.
    EXPECT_EQ(memcmp(&rep.regions[0].status, flags.data(), 4), 0);
    char text[16];
    allocFlagsText(rep.regions[0].status, text);
    EXPECT_STREQ(text, ".D.....R.10703");
  }
  EXPECT_EQ(allocNodeWithIndex(0x0A000005, 7), 0x07000005u);
}

TEST(AllocMsgsTest, ConversionsOfEachRecord) {
  // AllocBlock: words swapped, the boolean made 1, the address untouched.
  {
    std::vector<uint8_t> addr(30);
    for (size_t i = 0; i < addr.size(); i++) addr[i] = uint8_t(i + 1);
    Bytes r(true);
    // The boolean is sent as 0x100, whose low byte is zero: code that narrows it to a byte instead
    // of comparing the word with zero would read false.
    r.header(allocMsgTypeAllocBlock, 80).u32(20, 1).u32(28, uint32_t(-1)).u32(32, 4).u32(40, 0x100).raw(44, addr);
    const NodeChar nc = peer(true, 1);
    ASSERT_EQ(allocImportRecord(&nc, r.data(), r.size()), E_OK);
    allocMsgAllocBlock m;
    memcpy(&m, r.data(), sizeof m);
    EXPECT_EQ(m.allocType, 1);
    EXPECT_EQ(m.diskIndex, -1);
    EXPECT_EQ(m.amount, 4);
    EXPECT_EQ(m.replica, 1u);
    EXPECT_EQ(std::vector<uint8_t>(m.refAddr, m.refAddr + 30), addr);
    Bytes rep(true);
    rep.header(allocMsgTypeAllocBlock, 32).u32(16, 0).raw(20, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    ASSERT_EQ(allocImportReply(&nc, allocMsgTypeAllocBlock, rep.data(), rep.size()), E_OK);
    EXPECT_EQ(rep.b[20], 1);
    EXPECT_EQ(rep.b[31], 12);
  }
  // Booleans of the other records.
  {
    const struct {
      uint32_t type;
      int len, boolOff;
    } rows[] = {{allocMsgTypeRequestOwnership, 24, 20},
                {allocMsgTypeCloseCursor, 24, 20},
                {allocMsgTypeRequestFreeSpace, 24, 16},
                {allocMsgTypeBeginRecovery, 88, 16},
                {allocMsgTypeBeginRecovery, 88, 20}};
    for (const auto& row : rows) {
      SCOPED_TRACE(row.type);
      for (bool swap : {false, true}) {
        Bytes r(swap);
        // A set bit in a middle byte has to become a plain 1 even when nothing is swapped, so the
        // boolean step must not depend on the peer's swap flag.
        r.header(row.type, uint32_t(row.len)).u32(size_t(row.boolOff), 0x00010000);
        const NodeChar nc = peer(swap);
        ASSERT_EQ(allocImportRecord(&nc, r.data(), r.size()), E_OK);
        EXPECT_EQ(at32(r, row.boolOff), 1u);
      }
    }
  }
  // The manager's status of a recovery start, its i64 swapped as such.
  {
    Bytes r(true);
    // 1 << 40 shows whether the eight bytes are swapped as one value: swapped as two 32-bit halves
    // on a little-endian host, it would come out as 256.
    r.header(allocMsgTypeBeginRecovery, 88).u32(24, 12345).u32(32, 9).u32(68, 4).u64(72, 1ull << 40).u64(80, 5);
    const NodeChar nc = peer(true);
    ASSERT_EQ(allocImportRecord(&nc, r.data(), r.size()), E_OK);
    allocMsgBeginRecovery m;
    memcpy(&m, r.data(), sizeof m);
    EXPECT_EQ(m.startTime, 12345u);
    EXPECT_EQ(m.mstatus.usableRegions, 9u);
    EXPECT_EQ(m.mstatus.freeInodes, 4u);
    EXPECT_EQ(m.mstatus.freeData, int64_t(1) << 40);
    EXPECT_EQ(m.mstatus.freeMeta, 5);
  }
  // Dealloc elements.
  {
    Bytes r(true);
    // Two elements of 12 bytes follow the 24-byte head, in the order disk index, subblock count,
    // first subblock; the second one starts at 36.
    r.header(allocMsgTypeDeallocBlock, 24 + 24).u32(16, 3).u32(20, 2).u32(24, 1).u32(28, 8).u32(32, 64).u32(36, 2);
    const NodeChar nc = peer(true);
    ASSERT_EQ(allocImportRecord(&nc, r.data(), r.size()), E_OK);
    allocMsgDeallocBlock m;
    memcpy(&m, r.data(), 48);
    EXPECT_EQ(m.n, 2);
    EXPECT_EQ(m.elems[0].nSubblocks, 8u);
    EXPECT_EQ(m.elems[0].firstSubblock, 64u);
    EXPECT_EQ(m.elems[1].diskIndex, 2u);
    // This conversion is given no peer and swaps unconditionally, so the decision to swap lies
    // with its caller, and a second call would undo the first.
    deallocFuncshipElement e{0x01000000, 0x02000000, 0x03000000};
    cnvdeallocFuncshipElement(&e);
    EXPECT_EQ(e.diskIndex, 1u);
    EXPECT_EQ(e.firstSubblock, 3u);
  }
}

// Update entries of different per-disk counts follow one another; the
// receiver walks them with the converted counts.
TEST(AllocMsgsTest, UpdateEntriesOfVariableLength) {
  // 48 fixed bytes and 16 for the figures of a disk: 48 + 3 * 16 = 96.
  EXPECT_EQ(allocUpdateEntryLen(0), 48);
  EXPECT_EQ(allocUpdateEntryLen(3), 96);
  Bytes r(true);
  const int len = 40 + 48 + (48 + 32);
  r.header(allocMsgTypeUpdateRegion, len).u32(16, 4).u32(32, 2).u32(36, 2);
  r.u32(40, 10).u32(44, 0x0A000001).u32(80, 0);               // entry 0, d = 0
  // Entry 1 starts at 40 + 48 = 88 only because entry 0 has no per-disk figures, and its own count
  // lies 40 bytes in, at 128. A count has to be swapped before it is used to find the next entry:
  // left as sent, a 2 would read as 0x02000000.
  r.u32(88, 11).u32(92, 0xFFFFFFFF).u32(128, 2);               // entry 1, d = 2
  r.u64(136, 7).u64(144, 70).u64(152, 8).u64(160, 80);
  const NodeChar nc = peer(true, 1);
  ASSERT_EQ(allocImportRecord(&nc, r.data(), r.size()), E_OK);
  EXPECT_EQ(at32(r, 16), 4u);
  EXPECT_EQ(at32(r, 40), 10u);
  EXPECT_EQ(at32(r, 44), 0x01000001u);
  EXPECT_EQ(at32(r, 88), 11u);
  EXPECT_EQ(at32(r, 92), 0xFFFFFFFFu);
  EXPECT_EQ(at32(r, 128), 2u);
  EXPECT_EQ(rd64(r.data() + 144), 70u);
  EXPECT_EQ(rd64(r.data() + 160), 80u);
}

TEST(AllocMsgsTest, RecordLengths) {
  EXPECT_EQ(allocReplyRequestRegionLen(0), 32);
  // 32 bytes and 40 a region: 32 + 128 * 40 = 5152. The query below is 20 bytes and 4 a region, so
  // 24 for one.
  EXPECT_EQ(allocReplyRequestRegionLen(128), 5152);
  EXPECT_EQ(allocMsgQueryRegionLen(1), 24);
  EXPECT_EQ(allocWireType(allocMsgTypeFlushDealloc), 18u * 256 + 8);
  EXPECT_STREQ(allocMsgName(18), "allocMsgTyepFlushDealloc");
  EXPECT_EQ(allocMsgName(19), nullptr);
  // A request-region reply with no regions still carries cursor and target.
  Bytes r(true);
  // The error 320 does not stop the conversion: cursor and target are still swapped, and the
  // target gets the peer's index 4.
  r.header(allocMsgTypeRequestRegion, 32).u32(16, 320).u32(20, 9).u32(24, 0x0A000003).u32(28, 0);
  const NodeChar nc = peer(true, 4);
  ASSERT_EQ(allocImportReply(&nc, allocMsgTypeRequestRegion, r.data(), r.size()), E_OK);
  EXPECT_EQ(at32(r, 16), 320u);
  EXPECT_EQ(at32(r, 20), 9u);
  EXPECT_EQ(at32(r, 24), 0x04000003u);
}

TEST(AllocMsgsTest, RepliersErrorsAreMapped) {
  // Numbers from a peer of osType 0 are translated: its 45 becomes this host's EDEADLK, while 233
  // and 320 pass through unchanged. From osType 1 even 45 stays as sent.
  const struct {
    int osType;
    uint32_t sent;
    int want;
  } rows[] = {{0, 45, EDEADLK}, {0, 22, EINVAL}, {0, 233, 233}, {0, 320, 320}, {1, 45, 45}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.osType) + " " + std::to_string(row.sent));
    Bytes r(false);
    // The reply is 80 bytes and a 4-byte error for an entry, here at offset 80; that one is mapped
    // just like the error of the whole reply at 16.
    r.header(allocMsgTypeUpdateRegion, 84).u32(16, row.sent).u32(20, 1).u32(80, row.sent);
    const NodeChar nc = peer(false, -1, row.osType);
    ASSERT_EQ(allocImportReply(&nc, allocMsgTypeUpdateRegion, r.data(), r.size()), E_OK);
    EXPECT_EQ(int(at32(r, 16)), row.want);
    EXPECT_EQ(int(at32(r, 80)), row.want);
  }
}

// Counts that run past the record, or above what the record holds, are
// refused before any entry is touched.
TEST(AllocMsgsTest, CountsPastTheRecordAreRefused) {
  // Rows of 129 and 577 are long enough for their entries, such as 32 + 40 * 129 = 5192 for the
  // region reply, so only the limit on the count can refuse them. The rows that run past the end
  // have a modest count and too little room: 72 bytes hold one region, and two need 112. A count
  // of -1, taken as signed, would pass a test against the upper limit alone.
  const struct {
    const char* name;
    bool reply;
    uint32_t type;
    int len, countOff;
    uint32_t count;
  } rows[] = {
      {"query of 129", false, allocMsgTypeQueryRegion, 532 + 4, 16, 129},
      {"query past its end", false, allocMsgTypeQueryRegion, 24, 16, 2},
      {"inode segments past the end", false, allocMsgTypeUpdateISegment, 40, 16, 2},
      {"inode segments of 129", false, allocMsgTypeUpdateISegment, 2600, 16, 129},
      {"dealloc of 577", false, allocMsgTypeDeallocBlock, 24 + 12 * 577, 20, 577},
      {"dealloc of -1", false, allocMsgTypeDeallocBlock, 36, 20, uint32_t(-1)},
      {"update of 129", false, allocMsgTypeUpdateRegion, 40 + 48 * 129, 32, 129},
      {"update entries past the end", false, allocMsgTypeUpdateRegion, 40 + 48, 32, 2},
      {"region reply of 129", true, allocMsgTypeRequestRegion, 5192, 28, 129},
      {"region reply past the end", true, allocMsgTypeRequestRegion, 72, 28, 2},
      {"query reply past the end", true, allocMsgTypeQueryRegion, 64, 20, 2},
      {"update reply of 129", true, allocMsgTypeUpdateRegion, 596, 20, 129},
      {"free space reply past the end", true, allocMsgTypeRequestFreeSpace, 48, 28, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Bytes r(true);
    r.header(row.type, uint32_t(row.len)).u32(size_t(row.countOff), row.count);
    const NodeChar nc = peer(true);
    const Errno rc = row.reply ? allocImportReply(&nc, row.type, r.data(), r.size())
                               : allocImportRecord(&nc, r.data(), r.size());
    EXPECT_EQ(rc, E_INVAL);
  }
  // A per-disk count that runs past the record.
  Bytes u(true);
  // There is room for the figures of one disk, while a count of 2 needs 32 bytes: the entry would
  // end at 120 in a record of 104.
  u.header(allocMsgTypeUpdateRegion, 40 + 48 + 16).u32(32, 1).u32(80, 2);
  const NodeChar nc = peer(true);
  EXPECT_EQ(allocImportRecord(&nc, u.data(), u.size()), E_INVAL);
  // A length beyond the bytes at hand, or below the header; an unknown type.
  Bytes s(false);
  s.header(allocMsgTypeRevokeOwnership, 20);
  EXPECT_EQ(allocImportRecord(&nc, s.data(), 19), E_INVAL);
  s.u32(4, 8);
  EXPECT_EQ(allocImportRecord(&nc, s.data(), 20), E_INVAL);
  Bytes t(false);
  t.header(allocMsgTypeOpenCursor, 24);
  // This peer shares the record's byte order, so the length reads correctly and the refusal comes
  // from the type.
  const NodeChar same = peer(false);
  EXPECT_EQ(allocImportRecord(&same, t.data(), 24), E_INVAL);
  EXPECT_EQ(at32(t, 0), uint32_t(allocMsgTypeOpenCursor));  // still readable for the 22 reply
}

}  // namespace
