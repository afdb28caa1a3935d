#pragma once
// Service 13, the token manager's messages: the numbers of its six types,
// the acquire-flag word, and the request records that travel to a token
// server or to the holders of a token. Every record travels in its sender's
// byte order (classes/basic/WireRecord.h); the receiver reverses the converted fields.
//
// Request (56 bytes), the head of every request record:
//    0  8  domain     DiskUID of the file system             not converted
//    8 24  tokenId    TokenID_t, below                        words 2, 3
//   32  2  mode       requested (revoke: wanted) mode, s16    converted
//   34  2  node       requester (revoker, failed node) id     converted
//   36  4  flags      acquire flags; bits 24-31 a table row   converted
//   40  8  seqNum     requester's sequence number, s64        converted
//   48  4  nRevokes   revokeEntry records after a revoke      converted
//   52  4  spare
// TokenID_t (24 bytes): key words 0-3 (words 0 and 1 the DiskUID, not
// converted; words 2 and 3 converted), majType at 16, minType at 17, spare
// 18-19, tokType at 20, spare 21-23.
// ByteRangeData (16): start and end, s64, converted.
// RangeRequest (120): Request, required at 56, desired at 72, 32 bytes of
// callerData at 88 (never converted).
// prefetchRequest (48): six s64 sequence numbers, one per sub-token index.
// MultiRequest (56): node s16 at 0, mode at 2, spare, flags at 4, seqNum at
// 8, tokenId at 16 (words 2, 3 converted), range at 40.
// revokeEntry (16): node s16 at 0 (0xFFFF: not addressed), mode at 2,
// spare 3-7, seqNum s64 at 8.
// ChangeCacheReq (4): node u16, pct u16. The cache-size message is a
// DiskUID (not converted), a u32 count, then that many ChangeCacheReq.
// actEntry (12): three u32 words (spare, stealCount, pctMaxFilesToCache).

#include <cstddef>
#include <cstdint>

#include "classes/basic/DiskUID.h"
#include "classes/basic/Errno.h"
#include "classes/basic/WireRecord.h"
#include "lockmgr/AcqFlags.h"

struct NodeChar;

constexpr uint16_t TM_SERVICE = 13;
constexpr uint16_t TM_VERSION = 1;

enum TmMsgType : uint8_t {
  tmMsgTellServer = 0,
  tmMsgRevoke = 1,
  tmMsgQueryServer = 2,
  tmMsgCleanup = 3,
  tmMsgMultiTellServer = 4,
  tmMsgChangeCacheSize = 5,
  TM_NTYPES = 6,
};

// Node ids of the token manager: below 4096; 0xFFFF in a list entry marks
// a deleted or empty entry.
constexpr int TmMaxNodes = 4096;
constexpr int16_t TmNoNode = -1;

// The table row that bits 24 to 31 name.
constexpr int ctmFlagsRow(uint32_t flags) { return static_cast<int>(flags >> 24); }

// The flag names without their prefix, as the trace prints them.
struct AcqFlagName {
  int bit;
  const char* name;
};
extern const AcqFlagName AcqFlagNameTable[21];

// Token types 0 to 12.
constexpr int TmTokTypes = 13;
// Types 7 and 8 carry byte ranges.
constexpr bool tmIsRangeType(int tokType) { return tokType == 7 || tokType == 8; }

struct TokenID_t {
  uint32_t key[4];
  uint8_t majType;
  uint8_t minType;
  uint8_t spare1[2];
  uint8_t tokType;
  uint8_t spare2[3];
};
static_assert(sizeof(TokenID_t) == 24 && offsetof(TokenID_t, majType) == 16 &&
              offsetof(TokenID_t, minType) == 17 && offsetof(TokenID_t, tokType) == 20);

// Sets majType and minType from tokType: 8 is the fcntl super token, 10 and
// 11 plain tokens, every other type the file's super token.
void tmSetTokenTypes(TokenID_t* id);

struct ByteRangeData {
  int64_t start;
  int64_t end;
};
static_assert(sizeof(ByteRangeData) == 16);

struct Request {
  DiskUID domain;
  TokenID_t tokenId;
  int16_t mode;
  int16_t node;
  uint32_t flags;
  int64_t seqNum;
  int32_t nRevokes;
  uint32_t spare;
};
static_assert(sizeof(Request) == 56 && offsetof(Request, tokenId) == 8 &&
              offsetof(Request, mode) == 32 && offsetof(Request, node) == 34 &&
              offsetof(Request, flags) == 36 && offsetof(Request, seqNum) == 40 &&
              offsetof(Request, nRevokes) == 48);

struct RangeRequest {
  Request req;
  ByteRangeData required;
  ByteRangeData desired;
  uint8_t callerData[32];
};
static_assert(sizeof(RangeRequest) == 120 && offsetof(RangeRequest, required) == 56 &&
              offsetof(RangeRequest, desired) == 72 && offsetof(RangeRequest, callerData) == 88);

struct prefetchRequest {
  int64_t seqNum[6];
};
static_assert(sizeof(prefetchRequest) == 48);

struct MultiRequest {
  int16_t node;
  uint8_t mode;
  uint8_t spare;
  uint32_t flags;
  int64_t seqNum;
  TokenID_t tokenId;
  ByteRangeData range;
};
static_assert(sizeof(MultiRequest) == 56 && offsetof(MultiRequest, flags) == 4 &&
              offsetof(MultiRequest, seqNum) == 8 && offsetof(MultiRequest, tokenId) == 16 &&
              offsetof(MultiRequest, range) == 40);
constexpr uint32_t MultiRequestShareExcl = 0x40;

struct revokeEntry {
  int16_t node;
  uint8_t mode;
  uint8_t spare[5];
  int64_t seqNum;
};
static_assert(sizeof(revokeEntry) == 16 && offsetof(revokeEntry, seqNum) == 8);

struct ChangeCacheReq {
  uint16_t node;
  uint16_t pct;
};
static_assert(sizeof(ChangeCacheReq) == 4);

struct actEntry {
  uint32_t word[3];  // spare, stealCount, pctMaxFilesToCache
};
static_assert(sizeof(actEntry) == 12);

// The field tables of the records.
extern const WireLayout<13> RequestLayout;
extern const WireLayout<2> ByteRangeDataLayout;
extern const WireLayout<6> prefetchRequestLayout;
extern const WireLayout<13> MultiRequestLayout;
extern const WireLayout<3> revokeEntryLayout;
extern const WireLayout<2> ChangeCacheReqLayout;
extern const WireLayout<3> actEntryLayout;

// The sizes of the message bodies.
constexpr int TmRequestBytes = 56;
constexpr int TmRangeRequestBytes = 120;
constexpr int TmPrefetchBytes = 48;
constexpr int TmMultiRequestBytes = 56;
constexpr int TmRevokeEntryBytes = 16;
constexpr int TmChangeCacheHeadBytes = 12;

// Writes a request (and, for a byte-range type, its ranges and caller
// data) in this node's order; the bytes written.
int tmExportRequest(const RangeRequest& r, char* out);

// Reads the request at the head of a body of len bytes from a sender of
// nc's byte order: a Request, or a RangeRequest when the token type is 7 or
// 8 (its ranges then valid too); *consumed the bytes read. 74 when the body
// is shorter than its record, or names a token type above 12, a node id
// outside 0 to 4095, a negative revoke count or an invalid range.
Errno tmImportRequest(const NodeChar* nc, const char* body, int len, RangeRequest* out,
                      int* consumed);

// The revokeEntry list behind a revoke request: n entries at body + off of
// len bytes. 74 when they do not fit or name a node outside 0 to 4095
// (0xFFFF aside).
Errno tmImportRevokeEntries(const NodeChar* nc, const char* body, int len, int off, int n,
                            revokeEntry* out);

// The MultiRequest array of a multi-tell body: its count is len / 56 (the
// rest ignored). 74 for a record with a node id outside 0 to 4095 or a
// token type above 12.
Errno tmImportMultiRequest(const NodeChar* nc, const char* body, int index, MultiRequest* out);
