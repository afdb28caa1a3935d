// Shared with the kernel side.

#include "lockmgr/ClientToken.h"

#include <cstdio>

#include "lockmgr/BRTree.h"

TokenClientCalls tokenClientCalls{};

const char* clientTokenStateName(int state) {
  static const char* const names[] = {"STABLE", "ACQUIRING", "RELINQUISHING", "COPYSET",
                                      "NO_CHANGE"};
  return state >= 0 && state <= CL_NO_CHANGE ? names[state] : "Unknown  state";
}

void ClientToken::ctInit(uint8_t type, ThMutex* mutex) {
  ctCond.init(mutex, CondvarNameClientToken);
  ctType = type;
  ctClear();
}

int ClientToken::ctToString(char* buf, size_t size) const {
  const int n = ctFlags != 0 ? snprintf(buf, size, "[%s] 0x%X", lmName(ctMode), ctFlags)
                             : snprintf(buf, size, "[%s]", lmName(ctMode));
  return n < 0 ? 0 : n;
}

bool ClientRangeToken::crtHasRanges() const { return crtTreeP != nullptr && !crtTreeP->isEmpty(); }
