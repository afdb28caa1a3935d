#pragma once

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
  // What the transport reads of a node.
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

class ClusterConfiguration {
 public:
  static ClusterConfiguration* findClusterByIndex(int index);
  static ClusterConfiguration* findClusterByID(uint64_t id);

  NodeInfo* addr2NodeInfo(NodeAddr a) const;
  NodeAddr findIpAddr(IpAddr ip) const;

  // The node records carry status and failure count; failure reports go to
  // the hooks.
  NodeInfo* addNode(NodeAddr a, IpAddr ip, const char* name);
  NodeStatus getNodeStatus(NodeAddr a) const;
  uint32_t getNodeFailureCount(NodeAddr a) const;
  bool hasFailed(NodeAddr a, uint32_t failureCount) const;
  int getTcpPort(NodeAddr a) const;
  bool authIsRequired() const { return false; }
  bool isEarlyMessage(uint32_t groupSeq) const;
  void refresh_clustfile() {}
  void ConnectionBroke(NodeAddr a);
  static void CheckLeaseLoss(uint64_t tickTime);

  static void (*connectionBrokeHook)(ClusterConfiguration* cc, NodeAddr a);
  static void (*checkLeaseLossHook)(uint64_t tickTime);
  std::atomic<bool (*)(const ClusterConfiguration* cc, uint32_t groupSeq)> isEarlyMessageHook{
      nullptr};

  uint64_t clusterId = 0;
  char clusterName[64] = {};
  uint32_t gid[2] = {};
  std::atomic<uint32_t> seq{0};    // current group sequence
  int32_t leaseDuration = 35;      // seconds
  std::atomic<bool> quorumLossInProgress{false};
  int32_t nNodes = 0;
  int clusterIndex = -1;
  NodeInfo* nodesPP[MAX_NODES] = {};
  NodeInfo* newNodesPP[MAX_NODES] = {};
  NodeInfo* nodeList = nullptr;
};

extern ClusterConfiguration* ClusterTablePP[MAX_CLUSTERS];
extern int nClusters;
