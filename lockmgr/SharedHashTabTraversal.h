#pragma once
// A walk over every client token of one token domain across the shared
// hash tables, for the domain's cleanup and for its transfer to a new
// server. The object it stands on keeps a traverse count, which keeps it in
// its bucket (its last release waits) while the walk holds no mutex.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "lockmgr/CacheObj.h"

class SharedHashTab;
class TokenClass;

class SharedHashTabTraversal {
 public:
  explicit SharedHashTabTraversal(TokenClass* tc) : tc_(tc) {}
  ~SharedHashTabTraversal();
  SharedHashTabTraversal(const SharedHashTabTraversal&) = delete;
  SharedHashTabTraversal& operator=(const SharedHashTabTraversal&) = delete;

  // The next (object, token) of the domain: 0, or 2 past the last table
  // (both null then). A byte-range type stays current while *rangeCursor
  // is not 0 (the caller walks its ranges). A compacted entry that the
  // kernel still uses comes back expanded into expandBuffer: 12 without
  // one, 666 (the file system panicked) when it cannot be expanded.
  Errno nextTokenP(CacheObj** obj, ClientToken** token, uint64_t* rangeCursor,
                   CacheObj* expandBuffer);

 private:
  // The table's mutex held: steps off the current object.
  void leaveM();

  TokenClass* tc_;
  uint16_t curClass_ = 0;
  uint16_t curType_ = 0;
  SharedHashTab* curTable_ = nullptr;
  int32_t curBucket_ = -1;
  BaseCacheObj* curObj_ = nullptr;
};
