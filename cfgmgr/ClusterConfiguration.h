#pragma once

#include <cstdint>

#include "classes/basic/IpAddr.h"
#include "classes/basic/NodeAddr.h"

constexpr int MAX_NODES = 4096;
constexpr int MAX_CLUSTERS = 32;

struct NodeInfo {
  NodeInfo* next = nullptr;
  IpAddr iaddr;
  NodeAddr naddr;
};

class ClusterConfiguration {
 public:
  static ClusterConfiguration* findClusterByIndex(int index);

  NodeInfo* addr2NodeInfo(NodeAddr a) const;
  NodeAddr findIpAddr(IpAddr ip) const;

  int clusterIndex = -1;
  NodeInfo* nodesPP[MAX_NODES] = {};
  NodeInfo* newNodesPP[MAX_NODES] = {};
  NodeInfo* nodeList = nullptr;
};

extern ClusterConfiguration* ClusterTablePP[MAX_CLUSTERS];
extern int nClusters;
