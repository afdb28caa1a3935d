#pragma once
// The asking side of holder queries: which nodes hold a token, for callers
// that must message them (TokenQuery.cpp).

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/NodeAddr.h"
#include "lockmgr/CacheObj.h"

class TokenClass;
struct TokenID_t;

struct HolderSet {
  static constexpr int MaxHolders = 4096;
  struct Holder {
    NodeAddr node;
    int32_t mode;
  };
  int32_t count = 0;
  Holder holders[MaxHolders];
};

// The holders of the token by the domain's server, appended to *holders:
// 0; 22 for a byte-range type or an answer that is not a holder list; 5
// when the domain is disabled meanwhile; 12 without memory; a send error.
// A server change or recovery is waited out and the query asked again.
Errno QueryHolders(TokenClass* tc, TokenID_t* id, HolderSet* holders);

// The holders' addresses of the object's token of type into dests (room
// for maxDests), this node left out unless includeSelf: 0, 12, 7 when
// there are more holders than room (none is listed then: a caller must not
// take a part for the whole), or the query's error.
Errno GetTokenDests(TokenClass* tc, const ObjKey& key, unsigned short type, NodeAddr* dests,
                    int maxDests, int* nDests, unsigned includeSelf);

// Every holder of the object's token of type for an update after a node
// failure (failedNode NODE_NONE for none). *nDests -1 tells the caller
// not to rely on the list: a holder conflicts with wa, there is no holder
// that permits wa while flag is 0, or, with no failed node given, more
// than one holder permits wa (the server's answer then is not what a
// single writer would leave).
Errno GetCURecovDests(TokenClass* tc, unsigned flag, NodeAddr failedNode, const ObjKey& key,
                      unsigned short type, NodeAddr* dests, int* nDests);
