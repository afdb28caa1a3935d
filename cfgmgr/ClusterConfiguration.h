#pragma once

#include <atomic>
#include <cstdint>

#include "classes/basic/IpAddr.h"
#include "classes/basic/NodeAddr.h"
#include "classes/zvcomm/NodeDirectory.h"

class ClusterConfiguration : public NodeDirectory {
 public:
  static ClusterConfiguration* findClusterByIndex(int index);
  static ClusterConfiguration* findClusterByID(uint64_t id);

  NodeInfo* addr2NodeInfo(NodeAddr a) const override;
  NodeAddr findIpAddr(IpAddr ip) const override;

  // The node records carry status and failure count; failure reports go to
  // the hooks.
  NodeInfo* addNode(NodeAddr a, IpAddr ip, const char* name);
  NodeStatus getNodeStatus(NodeAddr a) const override;
  uint32_t getNodeFailureCount(NodeAddr a) const override;
  bool hasFailed(NodeAddr a, uint32_t failureCount) const override;
  int getTcpPort(NodeAddr a) const override;
  bool authIsRequired() const override { return false; }
  bool isEarlyMessage(uint32_t groupSeq) const override;
  void refresh_clustfile() override {}
  void ConnectionBroke(NodeAddr a) override;

  static void (*connectionBrokeHook)(ClusterConfiguration* cc, NodeAddr a);
  std::atomic<bool (*)(const ClusterConfiguration* cc, uint32_t groupSeq)> isEarlyMessageHook{
      nullptr};

  NodeInfo* nodesPP[MAX_NODES] = {};
  NodeInfo* newNodesPP[MAX_NODES] = {};
  NodeInfo* nodeList = nullptr;
};

extern ClusterConfiguration* ClusterTablePP[MAX_CLUSTERS];
extern int nClusters;
