#pragma once
// The storage subpools of holder sets and byte-range trees in the shared
// segment, made when the token manager starts (TMInit), and the count of
// tree nodes that every tree of the node keeps.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "pagemgr/StorageSubpool.h"

struct BRSubpools {
  StorageSubpool* holderList;    // "HolderList"
  StorageSubpool* holderBitmap;  // "HolderBitmap"
  StorageSubpool* clientTree;    // "Client BRTree"
  StorageSubpool* clientNode;    // "Client BRTreeNode"
  StorageSubpool* serverTree;    // "Server BRTree"
  StorageSubpool* serverNode;    // "Server BRTreeNode"
  std::atomic<uint32_t>* nodeCount;  // tree nodes of every tree; null: not counted
};
extern BRSubpools brSubpools;

// An object of the subpool, or null; and its return. Every tree, node and
// holder set is taken and given back here. The module's build takes none
// (null: 12 to an insert there), so it changes no tree that would need one.
void* brSubpoolAlloc(StorageSubpool* sp);
void brSubpoolFree(StorageSubpool* sp, void* obj);

// An object of the subpool; while it is exhausted the caller sleeps a second
// (the wait reason given) and tries again, without limit. Daemon only.
void* brSubpoolAllocWaiting(StorageSubpool* sp, size_t size, int reasonCode, const char* reason);
