#pragma once
// The test class's cached objects (object class 1 "Test", one lock object
// of token type 1 "Test"): objects of a file system keyed by two words of
// the caller's, for the console's token tests and token benchmark. The
// table is made at the first use, not at start: a process of the node may
// have planted a table of the class itself, and then that one serves.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "lockmgr/CacheObj.h"
#include "lockmgr/LkObj.h"

class StripeGroup;

struct TestObj : CacheObj {
  TestObj() : CacheObj(ocTest), lk(this, otTest) {}
  LkObj lk;
};

// The object of (w2, w3) in the file system sg, made when absent, held and
// with its mutex held; its lock object valid. It never counts as cached:
// there are no contents to keep, and the last hold of any holder (a revoke
// request's among them) may release it. 12 when no object can be had.
Errno testObjHold(StripeGroup* sg, uint32_t w2, uint32_t w3, TestObj** out);
