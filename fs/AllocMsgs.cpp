/*
 * Converts received allocation records in place, from the sender's form to this host's, and
 * formats flag words and message names. Both import functions build a Receiver from the
 * connection's NodeChar, let takeHeader convert the header and set the usable length, then switch
 * on the message type. Each case checks the fixed length, converts the fixed fields, and only then
 * reads a count and walks the entries. That order matters: a count read before conversion could be
 * in the wrong byte order. Conversion is not repeatable, since a second pass over a swapped record
 * would swap it back.
 */
#include "fs/AllocMsgs.h"

#include <cstdio>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/ErrnoConv.h"
#include "classes/basic/WireRecord.h"
#include "classes/zvcomm/NodeChar.h"

namespace {

// In these tables the first number is the record size and each triple is offset, width and whether
// the field is swapped. Several describe a substructure from its own offset 0 and are applied at
// different places, so they must follow the structs in the header field by field.
constexpr WireLayout<3> HeaderLayout = {16, {{0, 4, true}, {4, 4, true}, {8, 8, true}}};
constexpr WireLayout<1> ErrLayout = {20, {{16, 4, true}}};
// The status word at 24 is marked false because it stays big-endian on every host. The size, 40,
// is also the stride used by regions().
constexpr WireLayout<8> RegionInfoLayout = {
    40,
    {{0, 4, true}, {4, 4, true}, {8, 8, true}, {16, 8, true}, {24, 4, false}, {28, 4, true},
     {32, 4, true}, {36, 4, true}}};
constexpr WireLayout<2> FreeInfoLayout = {16, {{0, 8, true}, {8, 8, true}}};
constexpr WireLayout<4> CStatusLayout = {16, {{0, 4, true}, {4, 4, true}, {8, 4, true}, {12, 4, true}}};
constexpr WireLayout<12> MStatusLayout = {
    56,
    {{0, 4, true}, {4, 4, true}, {8, 4, true}, {12, 4, true}, {16, 4, true}, {20, 4, true},
     {24, 4, true}, {28, 4, true}, {32, 4, true}, {36, 4, true}, {40, 8, true}, {48, 8, true}}};
constexpr WireLayout<5> ISegLayout = {20, {{0, 4, true}, {4, 4, true}, {8, 4, true}, {12, 4, true}, {16, 4, true}}};
constexpr WireLayout<3> DeallocElemLayout = {12, {{0, 4, true}, {4, 4, true}, {8, 4, true}}};
constexpr WireLayout<1> WordLayout = {4, {{0, 4, true}}};

// Fixed fields past the header, offsets from the record's start.
constexpr WireLayout<7> RequestRegionLayout = {
    40,
    {{16, 4, true}, {20, 2, true}, {22, 2, true}, {24, 4, true}, {28, 4, true}, {32, 4, true},
     {36, 4, true}}};
constexpr WireLayout<3> ReplyRequestRegionLayout = {32, {{20, 4, true}, {24, 4, true}, {28, 4, true}}};
constexpr WireLayout<1> CountAt16Layout = {20, {{16, 4, true}}};
constexpr WireLayout<1> CountAt20Layout = {24, {{20, 4, true}}};
constexpr WireLayout<2> TwoWordsAt16Layout = {24, {{16, 4, true}, {20, 4, true}}};
constexpr WireLayout<2> UpdateCountsLayout = {40, {{32, 4, true}, {36, 4, true}}};
constexpr WireLayout<3> FreeSpaceReplyLayout = {32, {{20, 4, true}, {24, 4, true}, {28, 4, true}}};
constexpr WireLayout<4> BeginRecoveryLayout = {32, {{16, 4, true}, {20, 4, true}, {24, 4, true}, {28, 4, true}}};
// The 30 bytes at 44 are a big-endian address and keep their order.
constexpr WireLayout<8> AllocBlockLayout = {
    80,
    {{16, 4, true}, {20, 4, true}, {24, 4, true}, {28, 4, true}, {32, 4, true}, {36, 4, true},
     {40, 4, true}, {44, 30, false}}};
constexpr WireLayout<1> PadAt20Layout = {24, {{20, 4, true}}};

static_assert(wireFieldsFit(RequestRegionLayout) && wireFieldsFit(AllocBlockLayout));
static_assert(wireFieldsFit(MStatusLayout) && wireFieldsFit(RegionInfoLayout));

template <size_t N>
void swapAt(const WireLayout<N>& layout, char* p) {
  wireSwap(layout, p);
}

// The view of one record during its import. rec is borrowed and changed in place even through
// const methods; len stays 0 until takeHeader has accepted the header, so fits() refuses any
// entries before that.
struct Receiver {
  bool swap;
  int clusterIndex;
  bool ulmo;
  char* rec;
  int len;

  uint32_t word(int off) const { return rd32(rec + off); }
  void setWord(int off, uint32_t v) const { wr32(rec + off, v); }
  template <size_t N>
  void conv(const WireLayout<N>& layout, int off) const {
    if (swap) swapAt(layout, rec + off);
  }
  // Needs the word already in host order, because the cluster index replaces its top byte.
  void node(int off) const { setWord(off, allocNodeWithIndex(word(off), clusterIndex)); }
  void boolean(int off) const { setWord(off, word(off) != 0); }
  // Run after conv, as the mapping looks up the number's value. Senders with a nonzero osType keep
  // their numbers unchanged.
  void error(int off) const {
    if (ulmo) setWord(off, uint32_t(UlmoToLinuxErrno(Errno(int32_t(word(off))))));
  }
  // n entries of size bytes from off fit in the record.
  bool fits(int off, int64_t n, int size) const { return n >= 0 && off + n * size <= len; }
  // Both bounds are tested before the first entry is touched. A negative n passes the maximum test
  // but is refused by fits().
  Errno regions(int off, int64_t n) const {
    if (n > AllocMaxRegionsPerMsg || !fits(off, n, 40)) return E_INVAL;
    for (int i = 0; i < n; i++) {
      conv(RegionInfoLayout, off + 40 * i);
      node(off + 40 * i + 4);
    }
    return E_OK;
  }
  template <size_t N>
  Errno entries(int off, int64_t n, int64_t max, const WireLayout<N>& layout) const {
    if (n > max || !fits(off, n, layout.size)) return E_INVAL;
    for (int i = 0; i < n; i++) conv(layout, off + layout.size * i);
    return E_OK;
  }
};

// Each connection value is loaded once, so the whole record is converted under the same answers.
Receiver receiverOf(const NodeChar* nc, char* rec) {
  return Receiver{nc->swap.load() != 0, nc->clusterIndex.load(), nc->osType.load() == 0, rec, 0};
}

// The header converted and its length checked against the bytes at hand.
Errno takeHeader(Receiver* r, int avail) {
  if (avail < int(sizeof(allocMsgHeader))) return E_INVAL;
  r->conv(HeaderLayout, 0);
  const uint32_t len = r->word(4);
  if (len < sizeof(allocMsgHeader) || len > uint32_t(avail)) return E_INVAL;
  r->len = int(len);
  return E_OK;
}

// Entries vary in size, so each must be checked and converted before the next can be found. With
// the first entry at 40 and d = 2, its disk records start at 88 and the next entry at 120. A
// refusal midway leaves the earlier entries converted.
Errno importUpdate(const Receiver& r) {
  r.conv(CStatusLayout, 16);
  r.conv(UpdateCountsLayout, 0);
  const int32_t n = int32_t(r.word(32));
  if (n < 0 || n > AllocMaxRegionsPerMsg) return E_INVAL;
  int off = sizeof(allocMsgUpdateRegion);
  for (int i = 0; i < n; i++) {
    if (!r.fits(off, 1, sizeof(allocMsgUpdateRegionData))) return E_INVAL;
    if (r.regions(off, 1) != E_OK) return E_INVAL;
    // The table's fields start at 16, hence the base of off + 24.
    r.conv(TwoWordsAt16Layout, off + 24);  // d and its zero word, at 40 and 44
    const int32_t d = int32_t(r.word(off + 40));
    off += sizeof(allocMsgUpdateRegionData);
    // This check must come before off moves past the disk records; it keeps off within len for the
    // next round.
    if (d < 0 || !r.fits(off, d, sizeof(freeInfoPerDisk))) return E_INVAL;
    for (int k = 0; k < d; k++) r.conv(FreeInfoLayout, off + 16 * k);
    off += 16 * d;
  }
  return E_OK;
}

}  // namespace

// Node 0x05000012 with index 2 becomes 0x02000012. A negative index leaves the address alone, as
// does a special address such as AllocNoNode.
uint32_t allocNodeWithIndex(uint32_t node, int clusterIndex) {
  if (clusterIndex < 0 || node >= AllocSpecialNodeBase) return node;
  return (node & 0x00FFFFFFu) | (uint32_t(clusterIndex) << 24);
}

// Swaps unconditionally, unlike Receiver::conv, so the caller decides whether the sender's order
// differs.
void cnvdeallocFuncshipElement(deallocFuncshipElement* e) { wireSwap(DeallocElemLayout, e); }

Errno allocImportRecord(const NodeChar* nc, char* rec, int avail) {
  Receiver r = receiverOf(nc, rec);
  if (takeHeader(&r, avail) != E_OK) return E_INVAL;
  auto need = [&](size_t bytes) { return size_t(r.len) >= bytes; };
  switch (r.word(0)) {
    case allocMsgTypeRequestRegion:
      if (!need(sizeof(allocMsgRequestRegion))) return E_INVAL;
      r.conv(RequestRegionLayout, 0);
      r.node(36);
      return E_OK;
    case allocMsgTypeQueryRegion:
      if (!need(20)) return E_INVAL;
      r.conv(CountAt16Layout, 0);
      return r.entries(20, r.word(16), AllocMaxRegionsPerMsg, WordLayout);
    case allocMsgTypeUpdateRegion:
    case allocMsgTypeRecoverRegion:
    case allocMsgTypeRelinquishRegion:
      if (!need(sizeof(allocMsgUpdateRegion))) return E_INVAL;
      return importUpdate(r);
    case allocMsgTypeRequestFreeSpace:
    case allocMsgTypeRequestOwnership:
    case allocMsgTypeCloseCursor:
      if (!need(24)) return E_INVAL;
      r.conv(TwoWordsAt16Layout, 0);
      // The flag is the second word for ownership and close requests, whose first word is a region
      // or cursor, and the first word for a free space request.
      r.boolean(r.word(0) == allocMsgTypeRequestOwnership || r.word(0) == allocMsgTypeCloseCursor
                    ? 20
                    : 16);
      return E_OK;
    case allocMsgTypeFlushDealloc:
      if (!need(24)) return E_INVAL;
      r.conv(TwoWordsAt16Layout, 0);
      return E_OK;
    case allocMsgTypeUpdateISegment:
      if (!need(20)) return E_INVAL;
      r.conv(CountAt16Layout, 0);
      return r.entries(20, r.word(16), AllocMaxRegionsPerMsg, ISegLayout);
    case allocMsgTypeBeginRecovery:
      if (!need(sizeof(allocMsgBeginRecovery))) return E_INVAL;
      r.conv(BeginRecoveryLayout, 0);
      r.conv(MStatusLayout, 32);
      r.boolean(16);
      r.boolean(20);
      return E_OK;
    case allocMsgTypeReduceRegions:
      if (!need(sizeof(allocMsgReduceRegions))) return E_INVAL;
      r.conv(MStatusLayout, 16);
      return E_OK;
    case allocMsgTypeRevokeOwnership:
      if (!need(sizeof(allocMsgRevokeOwnership))) return E_INVAL;
      r.conv(CountAt16Layout, 0);
      return E_OK;
    case allocMsgTypeAllocBlock:
      if (!need(sizeof(allocMsgAllocBlock))) return E_INVAL;
      r.conv(AllocBlockLayout, 0);
      r.boolean(40);
      return E_OK;
    case allocMsgTypeDeallocBlock:
      if (!need(24)) return E_INVAL;
      r.conv(TwoWordsAt16Layout, 0);
      return r.entries(24, int32_t(r.word(20)), AllocMaxDeallocElems, DeallocElemLayout);
  }
  // Types without a case end here, allocMsgTypeOpenCursor among them.
  return E_INVAL;
}

// The layout is picked by reqType, not by the type in the reply's own header. A reply carrying an
// error must still hold all the fixed fields of its type.
Errno allocImportReply(const NodeChar* nc, uint32_t reqType, char* rec, int avail) {
  Receiver r = receiverOf(nc, rec);
  if (takeHeader(&r, avail) != E_OK) return E_INVAL;
  if (r.len < AllocReplyHeadBytes) return E_INVAL;
  r.conv(ErrLayout, 0);
  r.error(16);
  auto need = [&](size_t bytes) { return size_t(r.len) >= bytes; };
  switch (reqType) {
    case allocMsgTypeRequestRegion:
      if (!need(32)) return E_INVAL;
      r.conv(ReplyRequestRegionLayout, 0);
      r.node(24);
      return r.regions(32, int32_t(r.word(28)));
    case allocMsgTypeQueryRegion:
      if (!need(24)) return E_INVAL;
      r.conv(CountAt20Layout, 0);
      return r.regions(24, r.word(20));
    case allocMsgTypeUpdateRegion:
    case allocMsgTypeRecoverRegion:
    case allocMsgTypeRelinquishRegion: {
      if (!need(80)) return E_INVAL;
      r.conv(CountAt20Layout, 0);
      r.conv(MStatusLayout, 24);
      const uint32_t n = r.word(20);
      if (r.entries(80, n, AllocMaxRegionsPerMsg, WordLayout) != E_OK) return E_INVAL;
      // Each region has its own error, mapped like the one at 16 once entries() has swapped it.
      for (uint32_t i = 0; i < n; i++) r.error(80 + 4 * i);
      return E_OK;
    }
    case allocMsgTypeRequestFreeSpace:
      if (!need(32)) return E_INVAL;
      r.conv(FreeSpaceReplyLayout, 0);
      // The maximum here only follows from the record's length; fits() sets the exact limit,
      // counting the 32 fixed bytes.
      return r.entries(32, r.word(28), r.len / 16, FreeInfoLayout);
    case allocMsgTypeRequestOwnership:
      if (!need(sizeof(allocReplyRequestOwnership))) return E_INVAL;
      r.conv(PadAt20Layout, 0);
      return r.regions(24, 1);
    case allocMsgTypeBeginRecovery:
    case allocMsgTypeReduceRegions:
      if (!need(sizeof(allocReplyBeginRecovery))) return E_INVAL;
      r.conv(PadAt20Layout, 0);
      r.conv(CStatusLayout, 24);
      return E_OK;
    case allocMsgTypeAllocBlock:
      return need(sizeof(allocReplyAllocBlock)) ? E_OK : E_INVAL;
    case allocMsgTypeRevokeOwnership:
      return E_OK;
    case allocMsgTypeUpdateISegment:
    case allocMsgTypeDeallocBlock:
    case allocMsgTypeOpenCursor:
    case allocMsgTypeCloseCursor:
    case allocMsgTypeFlushDealloc:
      return need(sizeof(allocReplyGeneric)) ? E_OK : E_INVAL;
  }
  return E_INVAL;
}

// Nine letters or dots, then five digits taken from the low ten bits. Each field is at most 7, so
// the text is 14 characters and fits with its terminator. A host value of 0xC13 gives
// "A.F......30100".
void allocFlagsText(AllocFlags f, char out[16]) {
  const uint32_t v = getBE32(&f);
  auto c = [&](uint32_t bit, char letter) { return (v & bit) ? letter : '.'; };
  snprintf(out, 16, "%c%c%c%c%c%c%c%c%c%1d%1d%1d%1d%1d", c(AllocFlagA, 'A'), c(AllocFlagD, 'D'),
           c(AllocFlagF, 'F'), c(AllocFlagC, 'C'), c(AllocFlagP, 'P'), c(AllocFlagB, 'B'),
           c(AllocFlagS, 'S'), c(AllocFlagR, 'R'), c(AllocFlagQ, 'Q'), int(v & 7), int((v >> 3) & 1),
           int((v >> 4) & 7), int((v >> 7) & 1), int((v >> 8) & 3));
}

// The index is the message number, so the order must match AllocMsgType, with entry 3 the first of
// its types.
const char* allocMsgName(uint32_t n) {
  static const char* const names[] = {
      "almMsgServerSegments", "almMsgOwnerDealloc", "almMsgDeallocFuncship",
      "allocMsgTypeRequestRegion", "allocMsgTypeQueryRegion", "allocMsgTypeUpdateRegion",
      "allocMsgTypeRecoverRegion", "allocMsgTypeRelinquishRegion", "allocMsgTypeRequestFreeSpace",
      "allocMsgTypeRequestOwnership", "allocMsgTypeUpdateISegment", "allocMsgTypeBeginRecovery",
      "allocMsgTypeReduceRegions", "allocMsgTypeRevokeOwnership", "allocMsgTypeAllocBlock",
      "allocMsgTypeDeallocBlock", "allocMsgTypeOpenCursor", "allocMsgTypeCloseCursor",
      "allocMsgTyepFlushDealloc"};
  return n < sizeof names / sizeof names[0] ? names[n] : nullptr;
}
