#pragma once
// One known cluster: its node list and node records, the configuration
// manager, the group and election state. The transport reads the node
// records through the lookups at the top; cluster management (cfgmgr/cluster)
// fills and changes them.
//
// Lock order: bchMutex before gpdMutex before ccMutex; the GroupLeader mutex
// only briefly inside either.

#include <atomic>
#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/HiResTime.h"
#include "classes/basic/IpAddr.h"
#include "classes/basic/NodeAddr.h"
#include "classes/basic/TickTime.h"
#include "classes/zvcomm/NodeDirectory.h"
#include "tasking/sync/ThCond.h"
#include "tasking/sync/ThMutex.h"

// A ballot of the network election: ordered by seq, then by num.
struct BallotNum {
  int32_t num = -1;
  uint32_t seq = 0;
  bool operator==(const BallotNum& o) const { return num == o.num && seq == o.seq; }
  bool operator<(const BallotNum& o) const {
    return seq != o.seq ? seq < o.seq : num < o.num;
  }
  bool operator>(const BallotNum& o) const { return o < *this; }
  // "<%d:%u>"; buf holds 32 bytes.
  char* tostring(char* buf) const;
};

class NodeArray;
class ClusterConfiguration;
class MyLeaseState;
struct ZvcReply;
struct RpcContext;
struct GroupChange;

// The election state of one cluster configuration.
class GroupLeader {
 public:
  void initLocks();
  // Registers service 18.
  Errno init();
  // 0 won, 668 not, or an errno of the ballot file.
  Errno netElect(NodeArray& nodes);
  static Errno GroupLeaderHandler(RpcContext* ctx, char* data);
  bool latestElectedGid(const BallotNum& in, bool* lost, bool isLocal);
  void join(const BallotNum& b, bool isLocal);
  bool leave(bool mine, bool isLocal);
  void quorumLoss(bool isLocal);
  BallotNum getWonGid();
  BallotNum getGid();
  void dump();

  void startHandler(RpcContext* ctx, const BallotNum& newGid, int32_t proposer);
  void acceptHandler(RpcContext* ctx, const BallotNum& newGid);
  void joinHandler(const BallotNum& b);

  ClusterConfiguration* ccP = nullptr;
  StaticThMutex mutex;
  StaticThCond cond;
  BallotNum gid, maxGid, prevGid, wonGid;
  bool joined = false;
  NodeArray* acceptNodes = nullptr;
  int expectedCalls = 0;
  int32_t winningNum = -1;
};

// Raises b.seq to the counter file's value, adds 1 with increment, writes it
// back and syncs it. The file keeps four decimal characters while the
// counter fits; a larger counter is stored whole, so both forms read back.
Errno NextDiskBallot(BallotNum& b, bool increment);
Errno NextDiskBallotAt(const char* path, BallotNum& b, bool increment);

enum GpdStatus : int32_t {
  gpdNoQuorum = 0, gpdIdle = 1, gpdNull = 2, gpdJoin = 3, gpdLeave = 4, gpdAttr = 5,
};
const char* gpdStatusName(int s);

// One line of the node list, owned by its reader.
struct TmpNodeInfo {
  IpAddr iaddr = IpAddr(0x0100007Fu);
  int32_t tcpPort = 1191;
  uint8_t manager = 0, local = 0, quorum = 0, contactNode = 0, newNode = 0;
  int32_t nodeNumber = -1;
  uint16_t index = 0xFFFF;
  NodeAddr naddr;
  char name[64] = {};
  uint64_t clusterId = 0;
};

// The node list as parsed from the list command's output. Fails with 247
// for more than MAX_NODES lines and 12 without memory; empty output is the
// caller's to judge.
struct NodeListText {
  TmpNodeInfo* lines[MAX_NODES] = {};
  int count = 0;
  char domain[256] = {};
  ~NodeListText();
};
// Parses text; with a domain given (non-null), that suffix is removed from
// names, else the common suffix is found, returned in out->domain and removed.
Errno parseNodeList(const char* text, const char* domain, int32_t tcpPort, uint64_t clusterId,
                    NodeListText* out);

class ClusterConfiguration : public NodeDirectory {
 public:
  ClusterConfiguration() = default;
  // Frees the node records; the daemon's local configuration lives until exit.
  ~ClusterConfiguration();
  ClusterConfiguration(const ClusterConfiguration&) = delete;
  ClusterConfiguration& operator=(const ClusterConfiguration&) = delete;

  static ClusterConfiguration* findClusterByIndex(int index);
  static ClusterConfiguration* findClusterByID(uint64_t id);

  // Lookups the transport uses; lock-free (records are never freed).
  NodeInfo* addr2NodeInfo(NodeAddr a) const override;
  NodeAddr findIpAddr(IpAddr ip) const override;
  NodeAddr findIpAddr_m(IpAddr ip) const;
  NodeStatus getNodeStatus(NodeAddr a) const override;
  uint32_t getNodeFailureCount(NodeAddr a) const override;
  bool hasFailed(NodeAddr a, uint32_t failureCount) const override;
  int getTcpPort(NodeAddr a) const override;
  bool authIsRequired() const override { return false; }
  bool isEarlyMessage(uint32_t groupSeq) const override;
  // The node list again (a node not in it connected); 0 or the read's error.
  // Runs refreshNodeList once cluster management has set the hook.
  Errno refresh_clustfile(int refresh);
  void refresh_clustfile() override { refresh_clustfile(1); }
  Errno refreshNodeList(int refresh);
  static Errno (*refreshHookP)(ClusterConfiguration* cc, int refresh);
  void ConnectionBroke(NodeAddr a) override;

  // A committed node with status up; for transport tests that have no list.
  NodeInfo* addNode(NodeAddr a, IpAddr ip, const char* name);

  static void (*connectionBrokeHook)(ClusterConfiguration* cc, NodeAddr a);
  std::atomic<bool (*)(const ClusterConfiguration* cc, uint32_t groupSeq)> isEarlyMessageHook{
      nullptr};

  // Start-up of the local cluster.
  static Errno init();
  Errno init_nodes();
  Errno init_cc_comm();
  void initLocks();

  // Node list.
  Errno read_clustfile(int refresh);
  Errno mergeNodeInfoM(TmpNodeInfo* line);
  void updateCountsM();
  void updateNodeInfoM(NodeInfo* ni, uint64_t id, int nodeNumber, const char* name,
                       const IpAddr* xaddrs, int nx);
  // The list command's output, or its failure; tests replace it.
  static Errno (*nodeListCommandP)(int refresh, char** textOut);

  // Node status.
  void markNodeFailedAndAbortRPCsM(NodeInfo* ni);
  void markNodeUpAndEnableRPCsM(NodeInfo* ni);
  void getBcastDests(NodeAddr* out, int* n, bool includeSelf);
  Errno getNodeAddr(int nodeNumber, NodeAddr* out, bool verbose);
  Errno getNodeNo(NodeAddr a, int* out, bool verbose);
  char* getNodeString(NodeAddr a, char* buf) const;
  bool isQuorumNode(NodeAddr a) const;
  bool isCfgMgr() const { return cfgMgr == myAddr; }

  // Quorum.
  int quorumNeeded() const;
  bool isQuorum(const NodeArray& nodes, bool mutexHeld);
  bool isNodeQuorumJoined(int* countP);
  Errno printClusterNodeInfo(int fd);

  // Configuration manager.
  Errno changeMgr(NodeAddr newMgr);
  Errno wait_for_mgr();
  void commitAddrsM();

  // Service 1.
  static Errno CCHandleMsg(RpcContext* ctx, char* data);
  Errno handleCCMsg(RpcContext* ctx, char* data);

  // Group protocol.
  void FormGroup(const NodeArray& nodes);
  Errno newLeaderElected(NodeArray& nodes);
  void StartGroupProtocolM();
  void RunGroupProtocol();
  void SetGroupProtocolIdleM();
  Errno gpdMsgHandlerBegin(NodeAddr sender, const BallotNum& ballot, int phase);
  void gpdMsgHandlerEnd(bool recovery);
  void finishPendingProtocolM(RpcContext* ctx, GroupChange* gc, bool joining);
  Errno gpnStatusUpdateM(int status, const GroupChange* gc, const NodeAddr* list);
  void StartQuorumLossShutdownM();
  void HandleQuorumLoss();
  Errno RunLeaveProtocolM(int nSame, int nFail);
  Errno RunNullProtocol();
  Errno RunAttrProtocol();

  // Join.
  Errno RunJoinProtocol(int nSame, int nJoin, bool retry);
  static Errno CCHandleGroupJoinPhase0(RpcContext* ctx, char* data);
  static Errno CCHandleGroupJoinPhaseN(RpcContext* ctx, char* data);
  Errno handleGroupJoin(RpcContext* ctx, GroupChange* gc, uint32_t leaseFlag, int l1, char* p1,
                        int l2, char* p2, int l3, char* p3);
  void JoinFinalM(RpcContext* ctx, GroupChange* gc, uint32_t leaseFlag);

  // Probe and election.
  void ProbeCluster();
  Errno RunProbeCluster();
  Errno RunElection(NodeArray& responders);
  static Errno CCHandleProbeCluster(RpcContext* ctx, char* data);

  // Disk leases (cfgmgr/cluster/LeaseChecks.cpp).
  static Errno diskLeaseInit();
  static void RunLeaseChecks(void*);
  void checkAndRenewLease(TickTime now);
  TickTime checkForLeaseRenewalTimeoutsM(TickTime now);
  void renewLeaseM(NodeAddr leader, TickTime now);
  static void CCHandleLeaseReply(void* arg, NodeDirectory* cc, int n, NodeAddr* dests,
                                 ZvcReply* replies);
  static Errno CCHandleDiskLease(RpcContext* ctx, char* data);
  static Errno CCHandleChangeDiskLease(RpcContext* ctx, char* data);
  Errno processLeaseRequest(RpcContext* ctx, int secs);
  // 0, 714 (expired, no wait) or 668 (quorum loss while waiting).
  Errno checkLeaseForIO(uint32_t wait);
  bool leasesEnabled() const;
  void quorumChangedM(int q);
  void setUseDiskLease(uint32_t value);
  int propagateUseDiskLease(uint32_t value);
  void changeLease(int option);
  static void changeLeases(int option, int clusterIndex);
  void retryRemountM();
  // Failure of nodes found by this leader (cfgmgr/cluster/FailureDetection.cpp).
  void NodeFailedM(uint32_t seq, int n, NodeAddr* list);

  // Dumps.
  static void DumpAll();
  void dump();
  void dumpNode(const NodeInfo* ni);

  bool isLocal() const { return clusterIndex == 0; }

  uint32_t pendingSeq = 0;
  int32_t nLocalNodes = 0, nNewNodes = 0, nQuorumNodes = 0;
  int32_t quorumOverride = -1;
  NodeAddr myAddr;
  NodeAddr cfgMgr;
  NodeInfo* myNodeInfoP = nullptr;
  char domain[256] = {};
  bool domainKnown = false;
  bool refreshInProgress = false;
  bool listRead = false;
  NodeInfo* nodesPP[MAX_NODES] = {};
  NodeInfo* newNodesPP[MAX_NODES] = {};
  NodeInfo* nodeList = nullptr;
  NodeInfo* allocList = nullptr;  // records this configuration made, freed with it
  NodeInfo* newNodeInfo();

  // Group state, under gpdMutex.
  std::atomic<int32_t> gpdStatus{gpdNoQuorum};
  int32_t phase = 0;
  bool gpdThread1Running = false;
  bool gpdHandlerActive = false;
  bool gpdRecoveryActive = false;
  bool nullPending = false;
  std::atomic<NodeAddr> groupLeader{NodeAddr()};
  std::atomic<bool> joined{false};
  std::atomic<bool> iAmGroupLeader{false};

  // Probe state, under bchMutex.
  bool probeRequested = false;
  bool bchProbeRunning = false;
  Errno probeError = 0;
  HiResTime probeStartTime;

  StaticThMutex ccMutex, gpdMutex;
  StaticThCond ccCond, gpdMsgHandlerCond;
  static StaticThMutex bchMutex;
  static StaticThCond bchCond;
  GroupLeader electState;
  // Lives as long as the configuration (made by init).
  MyLeaseState* leaseState = nullptr;
  bool fsStillMounted = false;
};

extern ClusterConfiguration* ClusterTablePP[MAX_CLUSTERS];
extern int nClusters;
extern ClusterConfiguration* myClusterCfg;
extern bool IamAQuorumNode;
extern int32_t MyNodeNumber;

// NodeStatus names as the dumps print them.
const char* nodeStatusName(int s);
