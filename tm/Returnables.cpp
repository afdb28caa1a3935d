/*
 * Converts token replies between memory and their wire form. Each derived export writes the head
 * first and its own fields behind it; each derived import runs the head import, then goes on only
 * if the kind matches and a full head was consumed. Otherwise it still returns E_OK with the
 * derived fields untouched, so a caller tells what arrived from the kind and the consumed count.
 * Error and address fix-ups happen inside the head import, once for every record.
 */
#include "tm/Returnables.h"

#include "classes/basic/ErrnoConv.h"
#include "classes/zvcomm/NodeChar.h"

namespace {

// The wire head in memory: the fields at their wire offsets.
struct RoWire {
  int32_t err;
  int16_t mode;
  int16_t retObjType;
  uint32_t node;
};
// The layout's offsets are applied to this struct as well as to the wire bytes, so a shifted
// member would be stored in the wrong field.
static_assert(sizeof(RoWire) == RoWireBytes && offsetof(RoWire, mode) == 4 &&
              offsetof(RoWire, retObjType) == 6 && offsetof(RoWire, node) == 8);

const WireLayout<1> RoShortLayout = {4, {{0, 4, true}}};


// Six 8-byte numbers and one byte make 49, which behind the 12-byte head gives the record's 61.
const WireLayout<7> SeqLayout = {
    49,
    {{0, 8, true}, {8, 8, true}, {16, 8, true}, {24, 8, true}, {32, 8, true}, {40, 8, true},
     {48, 1, false}}};
const WireLayout<2> MultiEntryLayout = {16, {{0, 8, true}, {8, 1, false}}};
const WireLayout<1> SeqNumLayout = {8, {{0, 8, true}}};

// A derived record whose kind matches reads its fields behind the head;
// the bytes must be there.
bool derivedFits(int len, int wireBytes) { return len >= wireBytes; }

}  // namespace

const WireLayout<4> ReturnableObjectLayout = {
    12, {{0, 4, true}, {4, 2, true}, {6, 2, true}, {8, 4, true}}};

void remapReturnableObject(const NodeChar* nc, ReturnableObject* ro) {
  if (nc->osType != 1) ro->err = UlmoToLinuxErrno(ro->err);
}

void setciReturnableObject(const NodeChar* nc, ReturnableObject* ro) {
  const uint32_t a = ro->node;
  // With cluster index 2, address 0x00000005 becomes 0x02000005; NODE_NONE lies in the special
  // range and stays as it is.
  if (a < NODE_SPECIAL_MIN && nc->clusterIndex >= 0)
    ro->node = (a & 0x00FFFFFFu) | (static_cast<uint32_t>(nc->clusterIndex) << 24);
}

int ReturnableObject::roExport(char* out) const {
  const RoWire w{err, mode, retObjType, node};
  wirePut(ReturnableObjectLayout, &w, out);
  return RoWireBytes;
}

Errno ReturnableObject::roImport(const NodeChar* nc, const char* in, int len, int* consumed) {
  // This refusal leaves *consumed unset.
  if (in == nullptr || len < RoShortBytes) return E_BADMSG;
  // Lengths 4 to 11 all count as an error code alone: 8 bytes consume 4.
  if (len < RoWireBytes) {
    int32_t e;
    wireGet(RoShortLayout, in, nc->swap != 0, &e);
    err = e;
    remapReturnableObject(nc, this);
    *consumed = RoShortBytes;
    return E_OK;
  }
  RoWire w;
  wireGet(ReturnableObjectLayout, in, nc->swap != 0, &w);
  err = w.err;
  mode = w.mode;
  retObjType = w.retObjType;
  node = w.node;
  // Both fix-ups need values already in this node's byte order, so they follow wireGet.
  remapReturnableObject(nc, this);
  setciReturnableObject(nc, this);
  *consumed = RoWireBytes;
  return E_OK;
}

// The kind goes out as the caller left it; unless it is RETURNABLE_RANGE, rrImport at the other
// end stops after the head.
int ReturnableRange::rrExport(char* out) const {
  roExport(out);
  wirePut(ByteRangeDataLayout, &range, out + RoWireBytes);
  return WireBytes;
}

Errno ReturnableRange::rrImport(const NodeChar* nc, const char* in, int len, int* consumed) {
  if (Errno rc = roImport(nc, in, len, consumed)) return rc;
  // A short reply leaves retObjType at its earlier value, so the kind alone could match with no
  // range bytes present; the consumed count rules that out.
  if (retObjType != RETURNABLE_RANGE || *consumed < RoWireBytes) return E_OK;
  // On this refusal the head's fields are already overwritten and *consumed is 12.
  if (!derivedFits(len, WireBytes)) return E_BADMSG;
  wireGet(ByteRangeDataLayout, in + RoWireBytes, nc->swap != 0, &range);
  *consumed = WireBytes;
  return E_OK;
}

int ReturnableRangeRevoke::rrrExport(char* out) const {
  roExport(out);
  wirePut(ByteRangeDataLayout, &range, out + RoWireBytes);
  // The range takes 16 bytes, so seqNum fills wire bytes 28 to 35.
  wirePut(SeqNumLayout, &seqNum, out + RoWireBytes + 16);
  return WireBytes;
}

Errno ReturnableRangeRevoke::rrrImport(const NodeChar* nc, const char* in, int len,
                                       int* consumed) {
  if (Errno rc = roImport(nc, in, len, consumed)) return rc;
  if (retObjType != RETURNABLE_RANGE_REVOKE || *consumed < RoWireBytes) return E_OK;
  if (!derivedFits(len, WireBytes)) return E_BADMSG;
  wireGet(ByteRangeDataLayout, in + RoWireBytes, nc->swap != 0, &range);
  wireGet(SeqNumLayout, in + RoWireBytes + 16, nc->swap != 0, &seqNum);
  *consumed = WireBytes;
  return E_OK;
}

namespace {

// Members sit at SeqLayout's offsets, releaseRow at 48; sizeof is larger through tail padding, so
// the wire length comes from the layout.
struct SeqWire {
  int64_t seqNum[6];
  uint8_t releaseRow;
};

}  // namespace

int ReturnableSeq::rsExport(char* out) const {
  roExport(out);
  SeqWire w{};
  for (int i = 0; i < 6; i++) w.seqNum[i] = seqNum[i];
  w.releaseRow = releaseRow;
  wirePut(SeqLayout, &w, out + RoWireBytes);
  return WireBytes;
}

Errno ReturnableSeq::rsImport(const NodeChar* nc, const char* in, int len, int* consumed) {
  if (Errno rc = roImport(nc, in, len, consumed)) return rc;
  if (retObjType != RETURNABLE_SEQ || *consumed < RoWireBytes) return E_OK;
  if (!derivedFits(len, WireBytes)) return E_BADMSG;
  SeqWire w;
  wireGet(SeqLayout, in + RoWireBytes, nc->swap != 0, &w);
  for (int i = 0; i < 6; i++) seqNum[i] = w.seqNum[i];
  releaseRow = w.releaseRow;
  *consumed = WireBytes;
  return E_OK;
}

int ReturnableMultiAcquire::rmaExport(char* out) {
  retObjType = RETURNABLE_MULTIACQUIRE;
  roExport(out);
  // Entries are 16 bytes apart: the last starts at 12 + 80 = 92 and ends at 108.
  for (int i = 0; i < 6; i++)
    wirePut(MultiEntryLayout, &entries[i], out + RoWireBytes + i * int(sizeof(multiEntry)));
  return WireBytes;
}

Errno ReturnableMultiAcquire::rmaImport(const NodeChar* nc, const char* in, int len,
                                        int* consumed) {
  if (Errno rc = roImport(nc, in, len, consumed)) return rc;
  if (retObjType != RETURNABLE_MULTIACQUIRE || *consumed < RoWireBytes) return E_OK;
  // Checked once for all six entries, so a truncated record changes none of them.
  if (!derivedFits(len, WireBytes)) return E_BADMSG;
  for (int i = 0; i < 6; i++)
    wireGet(MultiEntryLayout, in + RoWireBytes + i * int(sizeof(multiEntry)), nc->swap != 0,
            &entries[i]);
  *consumed = WireBytes;
  return E_OK;
}
