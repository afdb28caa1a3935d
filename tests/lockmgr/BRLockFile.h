#pragma once
// A file of the byte-range lock tests as the two sides see it in the shared
// region: its cached object, its byte-range token and its locks.

#include "lockmgr/BRLock.h"
#include "lockmgr/CacheObj.h"

struct BRLockFile : CacheObj {
  BRLockFile() : CacheObj(ocTest), brl(this, &token) {
    token.ctInit(otBR, &objMutex);
    token.crtTreeP = nullptr;
  }
  ClientRangeToken token;
  BRL brl;
};
