#pragma once
// A node of this or of a remote cluster, as one 32-bit word: the high byte
// indexes the cluster (0 local), the low 24 bits hold the node number. Bit 16
// marks a provisional address, held until the group protocol gives the node
// its index. Values from 0xFF800000 up are special and are kept whole.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/IpAddr.h"

class NodeAddrDirectory;

constexpr uint32_t NODE_NONE = 0xFFFFFFFFu;
constexpr uint32_t NODE_SPECIAL_MIN = 0xFF800000u;
constexpr uint32_t NODE_PROVISIONAL_BIT = 0x10000u;

// Room for "<255:-8388608>" or a dotted address, and the terminator.
constexpr int NODEADDR_STRLEN = 24;

class NodeAddr {
 public:
  constexpr NodeAddr() = default;
  constexpr NodeAddr(uint32_t a) : addr(a) {}
  constexpr operator uint32_t() const { return addr; }

  constexpr bool isSpecial() const { return addr >= NODE_SPECIAL_MIN; }
  constexpr bool isProvisional() const {
    return !isSpecial() && (addr & NODE_PROVISIONAL_BIT) != 0;
  }
  constexpr int clusterIndex() const { return static_cast<int>(addr >> 24); }
  // A special address comes back whole, as a negative number.
  constexpr int nodeNumber() const {
    return isSpecial() ? static_cast<int>(addr) : static_cast<int>(addr & 0xFFFFFF);
  }

  // The node's IP address when its cluster knows it, else "<%d:%d>" with the
  // cluster index and the node number; buf holds NODEADDR_STRLEN bytes.
  char* tostring(char* buf) const;

  // A dotted address or host name of a node of cc. 125 without cc, 2 when
  // no node has that address; the errors of IpAddr::parse pass through.
  Errno parse(const NodeAddrDirectory* cc, const char* text);

  uint32_t addr = NODE_NONE;
};
static_assert(sizeof(NodeAddr) == 4);

// The nodes of one cluster as node addresses need them. The transport's node
// directory extends it and cluster management implements that; cluster
// management also sets clusterOf when the program starts.
class NodeAddrDirectory {
 public:
  virtual ~NodeAddrDirectory() = default;
  // The node's IP address, 0xFFFFFFFF when it has none.
  virtual uint32_t nodeIpAddr(NodeAddr a) const = 0;
  // The node with that address, NODE_NONE when none has it.
  virtual NodeAddr findIpAddr(IpAddr ip) const = 0;

  // The cluster of that index, null when none is known (and while unset).
  static const NodeAddrDirectory* (*clusterOf)(int clusterIndex);
};
