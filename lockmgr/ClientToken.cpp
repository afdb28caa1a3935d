// Shared with the kernel side.

#include "lockmgr/ClientToken.h"

#include <cstdio>

#include "classes/basic/LogAssert.h"
#include "classes/basic/NameTable.h"
#include "lockmgr/BRTree.h"

// Sets up a token's local record, packs its mode and flags into 16 bits for a compacted object,
// unpacks them and turns either form into text. ctCompact, ctExpand and the packed ctToString must
// agree on that layout. The call table starts out all null, so crtTestRange tests crtUse before
// calling it.
TokenClientCalls tokenClientCalls{};

const char* clientTokenStateName(int state) {
  static constexpr const char* names[] = {"STABLE", "ACQUIRING", "RELINQUISHING", "COPYSET",
                                          "NO_CHANGE"};
  static_assert(namesCount(names, CL_NO_CHANGE + 1));
  return state >= 0 && state <= CL_NO_CHANGE ? names[state] : "Unknown  state";
}

void ClientToken::ctInit(uint8_t type, ThMutex* mutex) {
  ctCond.init(mutex, CondvarNameClientToken);
  ctType = type;
  ctClear();
}

namespace {

// "[mode]", or "[mode 0x%X]" with flags.
int tokenText(char* buf, size_t size, const char* mode, int flags) {
  // snprintf returns the length of the full text, so the result can reach size or more when buf
  // was too short.
  const int n = flags != 0 ? snprintf(buf, size, "[%s 0x%X]", mode, flags)
                           : snprintf(buf, size, "[%s]", mode);
  return n < 0 ? 0 : n;
}

}  // namespace

// The dumps call it without the object's mutex (as they stand): the race
// checker is told so.
__attribute__((no_sanitize("thread"))) int ClientToken::ctToString(char* buf, size_t size) const {
  return tokenText(buf, size, lmName(ctMode), ctFlags);
}

int ClientToken::ctCompact(CacheObj* obj) {
  // The packed form has no room for ctState or ctSeqNum, so a transition under way would be lost.
  if (ctState != CL_STABLE || (ctFlags & CTF_MULTIACQUIRE) != 0)
    logAssertFailed(2, __FILE__, __LINE__, ctState, ctFlags, 0,
                    logAssertData("ctCompact cachedObjP 0x%lX state %s flags 0x%X mode %s\n",
                                  reinterpret_cast<unsigned long>(obj),
                                  clientTokenStateName(ctState), ctFlags, lmName(ctMode)),
                    "(ctState == CL_STABLE && (ctFlags & CTF_MULTIACQUIRE) == 0)");
  // Mode 3 with flags 0x20 becomes 0x0320, which ctExpand splits at the same byte.
  const int packed = ctMode << 8 | ctFlags;
  ctMode = lmNL;
  ctFlags = 0;
  return packed;
}

void ClientToken::ctExpand(CacheObj*, int packed) {
  ctFlags = static_cast<uint8_t>(packed & 0xFF);
  ctMode = static_cast<uint8_t>((packed >> 8) & 0xFF);
}

int ClientToken::ctToString(char* buf, int packed) {
  if (packed == 0) return snprintf(buf, CtTextSize, "-");
  // The mode byte names a share mode only when the packed value says so.
  const int byte = (packed >> 8) & 0xFF;
  // This bit is 0x40 of the mode byte and stays in what lmName gets: 0x4120 passes 0x41.
  const bool share = (packed & 0x4000) != 0;
  return tokenText(buf, CtTextSize, share || byte <= lmLX ? lmName(byte) : "??", packed & 0xFF);
}

// A tree can exist and be empty, which counts as no ranges.
bool ClientRangeToken::crtHasRanges() const { return crtTreeP != nullptr && !crtTreeP->isEmpty(); }
