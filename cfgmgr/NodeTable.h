#pragma once
// The node table of one cluster: its node records by node index and by
// provisional address, the node list they form, this node's own record, the
// configuration manager, and the counts that the quorum rules take. It is
// the transport's directory of the cluster's nodes: the lookups that the
// transport makes take no lock (records are never freed while the table
// lives, and the slots are atomic); everything else changes under ccMutex.
// What a directory must do beyond its nodes (broken connections, early
// messages, authentication) is the cluster configuration's.
//
// Lock: ccMutex (cfgmgr/ClusterLocks.h). ccCond waits for a new
// configuration manager, for a running manager choice and for a re-read of
// the node list.

#include <atomic>
#include <cstdint>

#include "cfgmgr/ClusterLocks.h"
#include "cfgmgr/NodeList.h"
#include "classes/basic/Errno.h"
#include "classes/basic/HiResTime.h"
#include "classes/basic/IpAddr.h"
#include "classes/basic/NodeAddr.h"
#include "classes/zvcomm/NodeDirectory.h"
#include "tasking/sync/ThCond.h"

class NodeTable : public NodeDirectory {
 public:
  NodeTable() = default;
  // Frees the records this table made.
  ~NodeTable() override;
  NodeTable(const NodeTable&) = delete;
  NodeTable& operator=(const NodeTable&) = delete;

  void initTableLocks();

  // Lookups, lock-free.
  NodeInfo* addr2NodeInfo(NodeAddr a) const override;
  NodeAddr findIpAddr(IpAddr ip) const override;
  NodeAddr findIpAddr_m(IpAddr ip) const;
  NodeStatus getNodeStatus(NodeAddr a) const override;
  uint32_t getNodeFailureCount(NodeAddr a) const override;
  bool hasFailed(NodeAddr a, uint32_t failureCount) const override;
  int getTcpPort(NodeAddr a) const override;
  char* getNodeString(NodeAddr a, char* buf) const;
  bool isQuorumNode(NodeAddr a) const;
  // Whether a is a node of this table's own cluster.
  bool isLocalNode(NodeAddr a) const;
  bool isLocal() const { return clusterIndex == 0; }
  bool isCfgMgr() const { return cfgMgr == myAddr; }

  // Records. A node of another cluster that connected: created, never
  // changed (17 when one has its address, 12 when the table is full).
  Errno addForeignNode(IpAddr ip, int tcpPort, uint32_t flags, uint64_t id,
                       const char* hostName) override;
  // A node of another cluster that a join or probe names: created, or
  // updated when one has its address (12 when the table is full).
  Errno addForeignNodeM(IpAddr ip, int tcpPort, uint32_t flags, uint64_t id, const char* hostName);
  void dropUnprovenNode(NodeAddr a, IpAddr ip) override;
  // A committed node with status up; for directories that have no list.
  NodeInfo* addNode(NodeAddr a, IpAddr ip, const char* name);
  Errno mergeNodeInfoM(TmpNodeInfo* line);
  void updateCountsM();
  void updateNodeInfoM(NodeInfo* ni, uint64_t id, int nodeNumber, const char* name,
                       const IpAddr* xaddrs, int nx);
  NodeInfo* newNodeInfo();

  // Node status together with the RPC layer's view of the node.
  void markNodeFailedAndAbortRPCsM(NodeInfo* ni);
  void markNodeUpAndEnableRPCsM(NodeInfo* ni);
  // Whether this node carries the manager designation; whether a
  // manager-designated node came up since the last reset; the reset.
  bool IamPreferredAdminNode();
  bool getNewPreferred();
  void resetNewPreferred();
  // The nodes that are up or unknown, this one when includeSelf.
  void getBcastDests(NodeAddr* out, int* n, bool includeSelf);
  Errno getNodeAddr(int nodeNumber, NodeAddr* out, bool verbose);
  Errno getNodeNo(NodeAddr a, int* out, bool verbose);

  // Quorum rules (the configured quorum, else a majority of the quorum
  // nodes that are not new).
  int quorumNeeded() const;
  bool isQuorum(const NodeArray& nodes, bool mutexHeld);
  bool isNodeQuorumJoined(int* countP);

  CcMutex ccMutex;
  StaticThCond ccCond;

  SharedNodeAddr myAddr;  // read without ccMutex by connection hooks and dumps
  // Changed under ccMutex and, in the local cluster, the manager table's
  // mgrMutex, so that a holder of either sees it stay; read without either
  // by dumps and other threads.
  SharedNodeAddr cfgMgr;
  NodeInfo* myNodeInfoP = nullptr;
  // Changed under ccMutex; atomic for the lease and quorum checks that read
  // them without it.
  std::atomic<int32_t> nLocalNodes{0}, nNewNodes{0}, nQuorumNodes{0};
  // Set by the console and by the group protocol; read by every quorum check.
  std::atomic<int32_t> quorumOverride{-1};
  char domain[256] = {};
  bool domainKnown = false;
  bool refreshInProgress = false;
  bool attrsChanged = false;  // a re-read changed a designation
  bool listRead = false;
  // Changed under ccMutex; the transport looks nodes up without it.
  std::atomic<NodeInfo*> nodesPP[MAX_NODES] = {};
  std::atomic<NodeInfo*> newNodesPP[MAX_NODES] = {};
  NodeInfo* nodeList = nullptr;
  NodeInfo* allocList = nullptr;  // records this table made, freed with it
  // Records that dropUnprovenNode took out of a provisional slot, given to
  // the next node of that slot: lock-free readers may still hold them, so
  // they are never freed before the table, and a slot has at most one.
  NodeInfo* spareNodesPP[MAX_NODES] = {};
};

extern std::atomic<bool> IamAQuorumNode;
extern int32_t MyNodeNumber;
