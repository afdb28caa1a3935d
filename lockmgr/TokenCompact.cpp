// The token half of compacting a cached object into a stat-cache entry and
// expanding it again: each lock object's and byte-range object's state
// packed into a few bytes and restored without any token traffic. The
// object's mutex (or, for a compacted entry, the table's) is held.

#include "lockmgr/LkObj.h"
#include "lockmgr/SharedHashTab.h"

int LkObj::compactToken(CacheObj* obj, LkTokenState* ts) {
  ts->effToken = effToken;
  ts->unused = 0;
  const int packed = ctCompact(obj);
  ts->ctFlags = static_cast<uint8_t>(packed & 0xFF);
  ts->ctMode = static_cast<uint8_t>(packed >> 8);
  // Another node may take the token from the entry meanwhile: nothing local
  // may rely on it until the expansion restores it.
  if (tokensBetweenNodes()) effToken = lmNL;
  return packed;
}

namespace {

// A revoke answered from the entry carried the sequence number no further
// than the table's highest seen.
int64_t tableSeqNo(CacheObj* obj) {
  const SharedHashTab* t = obj->table();
  return t != nullptr ? t->maxAcqSeqNo : 0;
}

}  // namespace

void LkObj::expandToken(CacheObj* obj, const LkTokenState* ts) {
  ctSeqNum = tableSeqNo(obj);
  ctExpand(obj, ts->packed());
  effToken = ts->effToken;
}

Errno ClientRangeToken::expandToken(CacheObj* obj, const uint16_t* state) {
  ctSeqNum = tableSeqNo(obj);
  return crtExpand(obj, *state);
}
