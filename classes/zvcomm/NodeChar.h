#pragma once
// What a receiver knows of the node at the other end of a connection, and one
// life of a node. Both are handed with every received message.

#include <cstdint>

#include "classes/basic/NodeAddr.h"

class NodeDirectory;

struct NodeChar {
  int32_t version = 0;    // the peer's communication version
  int32_t hdrSize = 32;   // the peer's message header size
  int32_t swap = 0;       // 1: the peer's integers have the other byte order
  int32_t osType = 1;     // 0 Ulmo, 1 Linux
  int32_t clusterIndex = 0;
};

struct NodeIncarnation {
  NodeAddr addr;
  uint32_t failureCount = 0;

  void init(NodeDirectory* cc, NodeAddr a);
  bool hasFailed(NodeDirectory* cc) const;
};
