#pragma once
// The subpools of holder sets and byte-range trees, over pools of mapped
// memory of the test's own, as the token manager's start makes them.

#include <atomic>

#include "lockmgr/BRSubpools.h"
#include "lockmgr/BRTree.h"
#include "pagemgr/MappedRange.h"

class BRWorld {
 public:
  BRWorld() {
    list_.spInit(sizeof(HolderList), "HolderList", &token_.pool, muTmBitmapSubpool);
    bitmap_.spInit(sizeof(HolderBitmap), "HolderBitmap", &token_.pool, muTmBitmapSubpool);
    clientTree_.spInit(sizeof(BRTree), "Client BRTree", &shared_.pool, muTmClientRanges);
    clientNode_.spInit(sizeof(BRTreeNode), "Client BRTreeNode", &shared_.pool, muTmClientRanges);
    serverTree_.spInit(sizeof(BRTree), "Server BRTree", &token_.pool, muTmByteRanges);
    serverNode_.spInit(sizeof(BRTreeNode), "Server BRTreeNode", &token_.pool, muTmByteRanges);
    saved_ = brSubpools;
    brSubpools = BRSubpools{&list_, &bitmap_, &clientTree_, &clientNode_, &serverTree_, &serverNode_,
                            &nodes};
  }
  ~BRWorld() { brSubpools = saved_; }
  BRWorld(const BRWorld&) = delete;
  BRWorld& operator=(const BRWorld&) = delete;

  // Objects of each subpool in use: what a test has not given back.
  int listsInUse() const { return list_.inUse; }
  int bitmapsInUse() const { return bitmap_.inUse; }
  int nodesInUse() const { return clientNode_.inUse + serverNode_.inUse; }
  StorageSubpool& serverNodes() { return serverNode_; }

  std::atomic<uint32_t> nodes{0};

 private:
  MappedPool shared_{SharedPoolId, 64u << 20, 1 << 20};
  MappedPool token_{TokenPoolId, 64u << 20, 1 << 20};
  StorageSubpool list_{}, bitmap_{}, clientTree_{}, clientNode_{}, serverTree_{}, serverNode_{};
  BRSubpools saved_;
};
