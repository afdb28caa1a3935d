/*
 * Converts token requests between their structs and the bytes of a message, and checks what
 * arrives. Layout tables give the offset, width and byte-order treatment of each field, and
 * wirePut and wireGet walk them. The import functions convert first and validate the converted
 * values afterwards, returning E_BADMSG for a record that is too short or out of range. A
 * request's token type decides whether byte ranges follow its 56-byte head.
 */
#include "tm/TmMsgs.h"

#include "classes/zvcomm/NodeChar.h"

const AcqFlagName AcqFlagNameTable[21] = {
    {CTM_A_EXACT, "EXACT"},
    {CTM_A_GIVEUP, "GIVEUP"},
    {CTM_A_SECOND_TELL_REQUEST, "SECOND_TELL_REQUEST"},
    {CTM_A_RESET_STATE, "RESET_STATE"},
    {CTM_A_OPLOCK_READER, "OPLOCK_READER"},
    {CTM_A_METANODE_DO_REVOKE, "METANODE_DO_REVOKE"},
    {CTM_A_RECOVERY_REQ, "RECOVERY_REQ"},
    {CTM_A_RECLOCK_SETLK, "RECLOCK_SETLK"},
    {CTM_A_RELINQUISH, "RELINQUISH"},
    {CTM_A_BUSY, "BUSY"},
    {CTM_A_NO_RELINQUISH, "NO_RELINQUISH"},
    {CTM_A_QUERY, "QUERY"},
    {CTM_A_METANODE_ACQUIRE, "METANODE_ACQUIRE"},
    {CTM_A_DONT_MULTICAST, "DONT_MULTICAST"},
    {CTM_A_MULTIRELEASE, "MULTIRELEASE"},
    {CTM_A_MULTIACQUIRE, "MULTIACQUIRE"},
    {CTM_A_BR_SHARE_EXCL, "BR_SHARE_EXCL"},
    {CTM_A_BR_DELETE_OLD_BR, "BR_DELETE_OLD_BR"},
    {CTM_A_VOLUNTARY_RELINQUISH, "VOLUNTARY_RELINQUISH"},
    {CTM_A_OPLOCK_WRITER, "OPLOCK_WRITER"},
    {CTM_A_BEING_DESTROYED, "BEING_DESTROYED"},
};

// Type 3, for example, becomes majType 1 and minType 7, while type 10 becomes 0 and 10.
// getSubToken relies on majType 0 to pick the base sub-token.
void tmSetTokenTypes(TokenID_t* id) {
  const int t = id->tokType;
  if (t == 10 || t == 11) {
    id->majType = 0;
    id->minType = static_cast<uint8_t>(t);
  } else {
    id->majType = 1;
    id->minType = t == 8 ? 8 : 7;
  }
}

// The token id starts at 8, so its majType sits at 8 + 16 = 24 and its tokType at 8 + 20 = 28.
// Bytes no entry covers travel as zeros, so a new field needs an entry here as well as in the
// struct.
const WireLayout<13> RequestLayout = {
    56,
    {{0, 8, false},
     {8, 4, false},
     {12, 4, false},
     {16, 4, true},
     {20, 4, true},
     {24, 1, false},
     {25, 1, false},
     {28, 1, false},
     {32, 2, true},
     {34, 2, true},
     {36, 4, true},
     {40, 8, true},
     {48, 4, true}}};
const WireLayout<2> ByteRangeDataLayout = {16, {{0, 8, true}, {8, 8, true}}};
const WireLayout<6> prefetchRequestLayout = {
    48, {{0, 8, true}, {8, 8, true}, {16, 8, true}, {24, 8, true}, {32, 8, true}, {40, 8, true}}};
const WireLayout<13> MultiRequestLayout = {
    56,
    {{0, 2, true},
     {2, 1, false},
     {4, 4, true},
     {8, 8, true},
     {16, 4, false},
     {20, 4, false},
     {24, 4, true},
     {28, 4, true},
     {32, 1, false},
     {33, 1, false},
     {36, 1, false},
     {40, 8, true},
     {48, 8, true}}};
const WireLayout<3> revokeEntryLayout = {16, {{0, 2, true}, {2, 1, false}, {8, 8, true}}};
const WireLayout<2> ChangeCacheReqLayout = {4, {{0, 2, true}, {2, 2, true}}};
const WireLayout<3> actEntryLayout = {12, {{0, 4, true}, {4, 4, true}, {8, 4, true}}};

namespace {

bool nodeIdOk(int16_t node) { return node >= 0 && node < TmMaxNodes; }

bool rangeOk(const ByteRangeData& r) {
  // Compared as unsigned, an end of -1 is the largest offset: 0 to -1 is valid, -1 to 0 is not.
  // Equal ends pass.
  return static_cast<uint64_t>(r.start) <= static_cast<uint64_t>(r.end);
}

}  // namespace

// out needs room for 120 bytes when the type is 7 or 8, otherwise for 56.
int tmExportRequest(const RangeRequest& r, char* out) {
  wirePut(RequestLayout, &r.req, out);
  if (!tmIsRangeType(r.req.tokenId.tokType)) return TmRequestBytes;
  wirePut(ByteRangeDataLayout, &r.required, out + offsetof(RangeRequest, required));
  wirePut(ByteRangeDataLayout, &r.desired, out + offsetof(RangeRequest, desired));
  memcpy(out + offsetof(RangeRequest, callerData), r.callerData, sizeof r.callerData);
  return TmRangeRequestBytes;
}

// On an error *out may be partly filled and must not be used. *consumed may already be 56 when the
// range part is what fails.
Errno tmImportRequest(const NodeChar* nc, const char* body, int len, RangeRequest* out,
                      int* consumed) {
  if (body == nullptr || len < TmRequestBytes) return E_BADMSG;
  const bool swap = nc->swap != 0;
  *out = RangeRequest{};
  wireGet(RequestLayout, body, swap, &out->req);
  const Request& q = out->req;
  // The type must be known good before it selects the record length. nRevokes is only kept from
  // being negative here; tmImportRevokeEntries checks it against the body.
  if (q.tokenId.tokType >= TmTokTypes || !nodeIdOk(q.node) || q.nRevokes < 0) return E_BADMSG;
  *consumed = TmRequestBytes;
  if (!tmIsRangeType(q.tokenId.tokType)) return E_OK;
  // A type 7 request of 100 bytes passes the first length test and fails this one.
  if (len < TmRangeRequestBytes) return E_BADMSG;
  wireGet(ByteRangeDataLayout, body + offsetof(RangeRequest, required), swap, &out->required);
  wireGet(ByteRangeDataLayout, body + offsetof(RangeRequest, desired), swap, &out->desired);
  memcpy(out->callerData, body + offsetof(RangeRequest, callerData), sizeof out->callerData);
  if (!rangeOk(out->required) || !rangeOk(out->desired)) return E_BADMSG;
  *consumed = TmRangeRequestBytes;
  return E_OK;
}

// out must have room for n entries. With len 88 and off 56, two entries end exactly at 88 and fit;
// a third would end at 104 and is refused.
Errno tmImportRevokeEntries(const NodeChar* nc, const char* body, int len, int off, int n,
                            revokeEntry* out) {
  // In 64 bits: a count near INT32_MAX must not wrap.
  if (n < 0 || off < 0 || int64_t(off) + int64_t(n) * TmRevokeEntryBytes > len) return E_BADMSG;
  for (int i = 0; i < n; i++) {
    wireGet(revokeEntryLayout, body + off + i * TmRevokeEntryBytes, nc->swap != 0, &out[i]);
    if (out[i].node != TmNoNode && !nodeIdOk(out[i].node)) return E_BADMSG;
  }
  return E_OK;
}

// There is no length argument, so the caller must keep index below len / 56. Index 2 reads bytes
// 112 to 167.
Errno tmImportMultiRequest(const NodeChar* nc, const char* body, int index, MultiRequest* out) {
  wireGet(MultiRequestLayout, body + index * TmMultiRequestBytes, nc->swap != 0, out);
  if (!nodeIdOk(out->node) || out->tokenId.tokType >= TmTokTypes) return E_BADMSG;
  if (tmIsRangeType(out->tokenId.tokType) && !rangeOk(out->range)) return E_BADMSG;
  return E_OK;
}
