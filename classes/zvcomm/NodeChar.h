#pragma once
// What a receiver knows of the node at the other end of a connection, and one
// life of a node. Both are handed with every received message.

#include <atomic>
#include <cstdint>

#include "classes/basic/NodeAddr.h"

class NodeDirectory;

// A connection's own NodeChar is set again at every accept or connect,
// under the connection's mutex, while workers still decode messages and
// replies that came before: each field is read whole without that mutex.
struct NodeChar {
  std::atomic<int32_t> version{0};    // the peer's communication version
  std::atomic<int32_t> hdrSize{32};   // the peer's message header size
  std::atomic<int32_t> swap{0};       // 1: the peer's integers have the other byte order
  std::atomic<int32_t> osType{1};     // 0 Ulmo, 1 Linux
  std::atomic<int32_t> clusterIndex{0};

  NodeChar() = default;
  NodeChar(const NodeChar& o) { *this = o; }
  NodeChar& operator=(const NodeChar& o) {
    constexpr auto r = std::memory_order_relaxed;
    version.store(o.version.load(r), r);
    hdrSize.store(o.hdrSize.load(r), r);
    swap.store(o.swap.load(r), r);
    osType.store(o.osType.load(r), r);
    clusterIndex.store(o.clusterIndex.load(r), r);
    return *this;
  }
};

struct NodeIncarnation {
  NodeAddr addr;
  uint32_t failureCount = 0;

  void init(NodeDirectory* cc, NodeAddr a);
  bool hasFailed(NodeDirectory* cc) const;
};
