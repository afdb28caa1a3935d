#pragma once
// This node's side of a cluster token of one cached object, as the lock
// layer keeps it: the base record of every lock object and byte-range
// object. Every field is guarded by the cached object's mutex. The
// exchanges with the token server belong to the token client above this
// layer, which installs them at start-up (TokenClientCalls); the lock layer
// reaches them only when its table uses tokens, which needs that client.

#include <cstddef>
#include <cstdint>

#include "classes/basic/Errno.h"
#include "lockmgr/AcqFlags.h"
#include "lockmgr/LockModes.h"
#include "tasking/sync/ThCond.h"
#include "tasking/sync/ThMutex.h"

// A byte range of a file, both ends inclusive; an end of all ones is the
// open end ("INF").
struct ByteRange {
  uint64_t start;
  uint64_t end;
};
constexpr uint64_t ByteRangeInf = ~0ull;
constexpr ByteRange zero2infinity{0, ByteRangeInf};

// Transition states.
enum ClientTokenState : uint8_t {
  CL_STABLE = 0,
  CL_ACQUIRING = 1,
  CL_RELINQUISHING = 2,
  CL_COPYSET = 3,
  CL_NO_CHANGE = 4,
};
const char* clientTokenStateName(int state);


constexpr size_t CtTextSize = 32;
// Flag bits.
constexpr uint8_t CTF_MULTIACQUIRE = 0x08;     // part of the multi-acquire in progress
constexpr uint8_t CTF_PREFETCHED_MODE = 0x10;  // prefetched, not yet used in exactly its mode
constexpr uint8_t CTF_PREFETCHED = 0x20;       // prefetched, not yet used
constexpr uint8_t CTF_SHARE_EXCL = 0x40;       // byte ranges: the whole tree is share-exclusive

// The release-table row that gives every token of an object up.
constexpr int ReleaseAllKind = 1;

class CacheObj;
struct BRTree;

class ClientToken {
 public:
  // Type, zero sequence number, mode, state and flags; ctCond on mutex.
  void ctInit(uint8_t type, ThMutex* mutex);
  void ctClear() {
    ctSeqNum = 0;
    ctMode = lmNL;
    ctState = CL_STABLE;
    ctFlags = 0;
  }
  void ctSetMode(uint8_t mode) { ctMode = mode; }
  void ctTransitionWake() { ctCond.broadcast(E_OK); }
  // "[mode]", or "[mode 0x%X]" with the flags when there are any; the
  // length.
  int ctToString(char* buf, size_t size) const;
  // The 16-bit form of a compacted object: ctMode << 8 | ctFlags; mode and
  // flags are cleared. Only a stable token outside a multi-acquire.
  int ctCompact(CacheObj* obj);
  void ctExpand(CacheObj* obj, int packed);
  // A packed token as text into buf (CtTextSize bytes): "-" for 0, else
  // "[mode]" or "[mode 0x%X]" with its flags; share modes by their names
  // when bit 0x4000 is set. The length.
  static int ctToString(char* buf, int packed);
  // The dump line of the token.
  void ctPrint() const;

  int64_t ctSeqNum;  // signed 64
  uint8_t ctMode;    // held from the token server
  uint8_t ctState;
  uint8_t ctFlags;
  uint8_t ctType;
  ThCond ctCond;  // "ClientToken condvar", on the cached object's mutex
};

// The classification of a client range tree.
enum CrtTreeState : int {
  TREE_NO_BR = 0,     // no tree, or no range
  TREE_WHOLE_RO = 1,  // the lowest range is the whole file, ro
  TREE_WHOLE_XW = 2,  // the lowest range is the whole file, xw
  TREE_PARTIAL = 3,   // anything else
};

// A byte-range token: its ranges are a tree in the shared segment, with
// this node as their only holder. The operations here (ClientRangeCache.cpp)
// send nothing and run on the kernel side too; the cached object's mutex
// is held for all but crtToString.
class ClientRangeToken : public ClientToken {
 public:
  // A range is cached.
  bool crtHasRanges() const;
  // 0 when node holds range in at least mode (sx: ro on a share-exclusive
  // tree), 239 when not, 22 for a mode above 3 or a start after the end.
  Errno crtTestRange(CacheObj* obj, ByteRange range, int mode, int16_t node);
  int crtGetTreeState() const;
  int crtIsTreeEmpty() const;
  int crtGetNRanges() const;
  // The tree freed; nothing cached.
  void crtCleanup();
  // The 16-bit form of a compacted object (BrTokenState): ctFlags, and the
  // tree state in bits 8 to 15, TREE_PARTIAL when the object has a flag
  // of objFlagMask (cleared then). The tree is freed, the flags cleared.
  // Only a stable token outside a multi-acquire.
  int crtCompact(CacheObj* obj, int objFlagMask);
  // Back from it: a whole-file state rebuilds its one range for this node;
  // a partial one has lost its ranges and marks the object so that the next
  // acquire asks the server to forget them. 0, or 12 without a tree.
  Errno crtExpand(CacheObj* obj, int packed);
  // The same through the table: expandToken first takes the sequence
  // number of the table's highest seen.
  void compactToken(CacheObj* obj, uint16_t* state, int objFlagMask) {
    *state = static_cast<uint16_t>(crtCompact(obj, objFlagMask));
  }
  Errno expandToken(CacheObj* obj, const uint16_t* state);

  // While the acquire of sequence number seq runs, waits for its end.
  void crtWaitSeqNo(int64_t seq);
  // fn for each range of range that node holds in ro or xw, in increasing
  // order (the record-lock reclaim's walk).
  void crtTraverseRecLock(ByteRange range, int16_t node,
                          void (*fn)(uint64_t start, uint64_t end, int mode, void* arg), void* arg);
  // "-", "[state]" or "[state 0x%X]" of a packed token; the length.
  static int crtToString(char* buf, int packed);

  BRTree* crtTreeP;  // null when nothing is cached
};

// This node's id as the holder of obj's client ranges (the token domain's),
// -1 without one; the layer that knows the domains sets it.
extern int (*crtLocalNode)(CacheObj* obj);

// Whether node holds [range] in at least mode (0 nl < 1 ro < 2 xw) without
// a gap: 1 or 0; 0 without a tree.
int IsRangeCached(BRTree* tree, int16_t node, ByteRange range, int mode);
using BrObj = ClientRangeToken;
// The packed byte-range token of a compacted entry (crtCompact).
using BrTokenState = uint16_t;

// The token client's exchanges (the object's mutex held; they may release
// and take it again).
struct TokenClientCalls {
  Errno (*ctAcquire)(ClientToken* ct, CacheObj* obj, LockModeEnum mode, LockModeEnum* gotMode,
                     int flags, void* revokeReq);
  Errno (*ctReleaseTokens)(ClientToken* ct, CacheObj* obj, int kind, unsigned tell);
  // Gives a byte-range token up to nl over range.
  Errno (*crtGiveUp)(ClientRangeToken* crt, CacheObj* obj, ByteRange range);
  // Frees the tree of ranges.
  void (*crtCleanup)(ClientRangeToken* crt);
  // A use of cached ranges in mode, counted in obj's token class.
  void (*crtUse)(ClientRangeToken* crt, CacheObj* obj, int mode);
};
// A use of cached ranges without a token class to count it in: the
// prefetch mark of the mode cleared.
void crtNoteUse(ClientRangeToken* crt, int mode);
extern TokenClientCalls tokenClientCalls;

// ---- x86_64 layout: the kernel side works on these words in place. A
// derived record is laid out in order still, which is what the asserts pin.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(ClientToken, ctSeqNum) == 0);
static_assert(offsetof(ClientToken, ctMode) == 8);
static_assert(offsetof(ClientToken, ctState) == 9);
static_assert(offsetof(ClientToken, ctFlags) == 10);
static_assert(offsetof(ClientToken, ctType) == 11);
static_assert(offsetof(ClientToken, ctCond) == 16);
static_assert(sizeof(ClientToken) == 40);
static_assert(offsetof(ClientRangeToken, crtTreeP) == 40 && sizeof(ClientRangeToken) == 48);
#pragma GCC diagnostic pop
