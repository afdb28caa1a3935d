#pragma once
// The token server's own subpools in the token-memory pool, made when the
// token manager starts (TMInit): super tokens and client nodes.

#include <cstddef>

#include "pagemgr/StorageSubpool.h"

struct TmSubpools {
  StorageSubpool* superToken;  // "SuperToken"
  StorageSubpool* clientNode;  // "ClientNode"
};
extern TmSubpools tmSubpools;

// An object of the subpool, or null when it is exhausted.
void* tmSubpoolAlloc(StorageSubpool* sp, size_t size);
