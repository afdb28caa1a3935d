#pragma once
// The transport's view of a cluster: the words it reads as it sends and
// receives (the cluster's identity, its group sequence and lease, a quorum
// loss in progress) and the records of its nodes. Cluster management
// implements it (ClusterConfiguration) and names its clusters with
// setClusterLookup when the program starts; until then the transport knows
// no cluster.

#include <atomic>
#include <cstdint>

#include "classes/basic/IpAddr.h"
#include "classes/basic/NodeAddr.h"

constexpr int MAX_NODES = 4096;
constexpr int MAX_CLUSTERS = 32;

// 0 unknown, 1 down, 2 up, 3 failed.
enum NodeStatus : int32_t { NodeUnknown = 0, NodeDown = 1, NodeUp = 2, NodeFailed = 3 };

struct NodeInfo {
  NodeInfo* next = nullptr;
  IpAddr iaddr;
  NodeAddr naddr;
  // What the transport reads of a node's state.
  std::atomic<NodeStatus> status{NodeUnknown};
  uint32_t failureCount = 0;
  int32_t tcpPort = 1191;
  char name[64] = {};
  IpAddr xaddrs[8];  // extra addresses for the subnet rules
  int32_t xcount = 0;
};

// A set of nodes with one flag each.
class NodeArray {
 public:
  void add(NodeAddr a, bool flag) {
    if (count < MAX_NODES) {
      nodes[count] = a;
      flags[count++] = flag;
    }
  }
  int count = 0;
  NodeAddr nodes[MAX_NODES];
  bool flags[MAX_NODES] = {};
};

class NodeDirectory : public NodeAddrDirectory {
 public:
  // The clusters cluster management keeps: by index (0 is this node's own)
  // and by id; null when none is known.
  static NodeDirectory* findClusterByIndex(int index);
  static NodeDirectory* findClusterByID(uint64_t id);
  static void setClusterLookup(NodeDirectory* (*byIndex)(int index),
                               NodeDirectory* (*byId)(uint64_t id));

  // The receiver thread's tick: cluster management checks its disk lease.
  static void CheckLeaseLoss(uint64_t tickTime);
  static void (*checkLeaseLossHook)(uint64_t tickTime);

  virtual NodeInfo* addr2NodeInfo(NodeAddr a) const = 0;
  virtual NodeStatus getNodeStatus(NodeAddr a) const = 0;
  virtual uint32_t getNodeFailureCount(NodeAddr a) const = 0;
  virtual bool hasFailed(NodeAddr a, uint32_t failureCount) const = 0;
  virtual int getTcpPort(NodeAddr a) const = 0;
  virtual bool authIsRequired() const = 0;
  // A message of a group sequence this node has not reached yet.
  virtual bool isEarlyMessage(uint32_t groupSeq) const = 0;
  // Reads the node list again (a connecting node may be new).
  virtual void refresh_clustfile() = 0;
  virtual void ConnectionBroke(NodeAddr a) = 0;

  uint32_t nodeIpAddr(NodeAddr a) const final;

  uint64_t clusterId = 0;
  char clusterName[64] = {};
  uint32_t gid[2] = {};
  std::atomic<uint32_t> seq{0};    // current group sequence
  int32_t leaseDuration = 35;      // seconds
  std::atomic<bool> quorumLossInProgress{false};
  int32_t nNodes = 0;
  int clusterIndex = -1;
};
