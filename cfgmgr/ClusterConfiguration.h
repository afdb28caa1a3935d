#pragma once
// One known cluster: its node list and node records, the configuration
// manager, the group and election state. The transport reads the node
// records through the lookups at the top; cluster management (cfgmgr/cluster)
// fills and changes them.
//
// Lock order: bchMutex before gpdMutex before ccMutex before mgrMutex; secMutex
// before ccMutex; the GroupLeader mutex only briefly inside either.

#include <atomic>
#include <cstdint>
#include <string>

#include "classes/basic/DiskUID.h"
#include "classes/basic/Errno.h"
#include "classes/basic/HiResTime.h"
#include "classes/basic/IpAddr.h"
#include "classes/basic/NodeAddr.h"
#include "cfgmgr/ClusterInfo.h"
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
class UIDDomain;
struct ZvcReply;
class SGInfo;
struct SgNewHomeStats;
struct newHomeStats;
class MyLeaseState;
struct RpcContext;
struct GroupChange;
struct ZvcMsgHeader;
class PaxosDisk;
struct PaxosSector;
struct DBlock;
struct ChallengeResponse;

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

  // The disk-quorum election (cfgmgr/cluster/PaxosSet.cpp, DiskElect.cpp).
  // Lock order: paxosThMutex before diskPaxosMutex; the mutex above only
  // briefly inside either.
  Errno readQuorumDiskInfo();
  Errno openAndInitializeQuorumDisks(unsigned fence);
  Errno diskQuorumChange();
  bool isQuorum(unsigned mask) const;
  Errno readPaxos(PaxosSector* sectors, int* myIndex);
  Errno writeBallot(int type, const DBlock* block);
  Errno writeChallenge(const ChallengeResponse* cr);
  Errno diskPaxos(int instance, int value, int& leader, int& response, int& outInstance);
  Errno diskElect(bool joinedGroup, NodeArray& nodes);
  void stopChgThread();
  void startChallengeThread();
  static void startChallengeThreadBody(void* arg);
  Errno checkAndRespondChallenge(TickTime start, bool& responded, char** buffers);
  void closeQuorumDisksM();
  void dumpDiskQuorum();
  int challengeWait() const;
  int challengePeriod() const;

  PaxosDisk* qdP[11] = {};
  // The set's counts and the flags below are also read by the dump, which
  // takes no lock of the election.
  std::atomic<int> nQuorumDisks{-1}, nFiles{0}, nDisks{0}, minQuorumNodes{1};
  char* paxosBuf = nullptr;
  Errno quorumDiskError = 0;
  StaticThMutex paxosThMutex, diskPaxosMutex;
  StaticThCond paxosThCond;
  // chgRunning is also read without the mutex (the lease watch).
  std::atomic<bool> chgRunning{false};
  std::atomic<bool> chgStopReq{false}, chgFirstIterDone{false};
  std::atomic<bool> diskElectRunning{false}, quorumChangePending{false};
  std::atomic<int> myInstance{-1};
};

// Disk-quorum mode: tiebreaker disks decide the group leader.
extern bool minQ;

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
  // Authentication: unless the cipher list is "EMPTY" (any case). Read
  // without secMutex by the transport; kept with the cipher list.
  bool authIsRequired() const override { return authRequired.load(); }
  bool authIsRequiredM() const;
  // Connections never have to encrypt their data.
  bool securityIsRequired() const { return false; }
  void* tlsContext() override;
  bool isAuthorized(void* sslConn) override;
  // Adds a cluster whose key this node trusts, under ccMutex.
  Errno addClusterInfoM(const char* name, uint64_t id, int port, int keyLen, const char* key);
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
  // A node number, IP address or host name of this cluster; non-zero when
  // the text names no node (told on the connection fd when it is >= 0).
  int parseNodeAddr(const char* text, NodeAddr* out, int fd);
  // Pings the n nodes and waits up to timeout for their answers; results[i]
  // becomes non-zero when node i answered.
  void pingSend(int n, const NodeAddr* nodes, int* results, HiResTime timeout);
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

  // Service 1 (cfgmgr/cluster/CCServiceTable.cpp): the table handler of the
  // types its dispatcher serves, and the dispatcher.
  static Errno CCHandleMsg(RpcContext* ctx, char* data);
  Errno handleCCMsg(RpcContext* ctx, char* data);
  static Errno CCHandleAssert(RpcContext* ctx, char* data);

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
  // caller 1: a thread the probe and broken-connection work may wait for;
  // 0: the probe thread itself.
  void HandleQuorumLoss(int caller = 1);
  void TakeoverGroupM();
  void gpdMsgHandlerSwitchToRecovery();

  // Null, leave and attribute protocols; the leader's side holds gpdMutex.
  Errno RunLeaveProtocolM(int nSame, int nFail);
  Errno RunNullProtocolM(int nSame);
  Errno RunAttrProtocolM(int nAttr, int nAttrNew);
  static Errno CCHandleGroupNull(RpcContext* ctx, char* data);
  Errno handleGroupNull(RpcContext* ctx, GroupChange* gc);
  static Errno CCHandleGroupLeave(RpcContext* ctx, char* data);
  Errno handleGroupLeave(RpcContext* ctx, GroupChange* gc, NodeAddr* list, int age);
  Errno sendNodeChangeMsg();
  Errno updateNodeAttrs(RpcContext* ctx, uint32_t n, const char* entries);

  // Failure detection, failure notices and expel.
  void RunBrokenConnectionHandler(unsigned wait);
  void BrokenConnectionHandler();
  void checkLeaseLoss();
  void NodeFailed(uint32_t seq, int n, const NodeAddr* list);
  void NodeFailedM(uint32_t seq, int n, const NodeAddr* list);
  void SetNodeStatusAndRPCsM(NodeInfo* ni, NodeStatus s);
  void RunFailureNotify();
  static Errno CCHandleFailureNotify(RpcContext* ctx, char* data);
  Errno handleFailureNotify(GroupChange* gc, NodeAddr* list, int age);
  static Errno CCHandleExpelRequest(RpcContext* ctx, char* data);
  void handleExpelRequest(RpcContext* ctx, uint32_t seq, int n, NodeAddr* list);
  // Phase 2 of node-failure recovery, on the configuration manager.
  Errno DoNodeFailureRecovery();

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

  // Remote clusters (RemoteCluster.cpp). The table mutex guards
  // ClusterTablePP, nClusters, the use counts, leavePending and the
  // contact-list flag; it comes before bchMutex.
  static Errno findClusterByName(ClusterConfiguration** out, const char* name, int join);
  static Errno useClusterByName(ClusterConfiguration** out, const char* name);
  static void endUse(ClusterConfiguration* cc);
  static Errno AddCluster(const char* name, char* contacts, int port, int refreshMethod,
                          ClusterConfiguration** out);
  Errno addContacts(char* contacts, int port, int refreshMethod);
  Errno addForeignNode(IpAddr ip, int tcpPort, uint32_t flags, uint64_t id,
                       const char* hostName) override;
  Errno addForeignNodeM(IpAddr ip, int tcpPort, uint32_t flags, uint64_t id, const char* hostName);
  static void refresh_contacts(const char* name);
  void writeContactAddrCache();
  void readContactAddrCache();
  void incrCCUseCount();
  void decrCCUseCount();
  // Letters, digits, ".", "_" and "-", not starting with ".": the name
  // builds file names.
  static bool isSafeClusterName(const char* name);
  // The probe of a remote cluster ("Probe remote cluster").
  void startProbeClusterThread();
  Errno RunRemoteProbe();
  Errno probeRemoteNode(NodeInfo* ni, IpAddr* leader);
  bool waitRemoteJoin(unsigned ms, const char* why);
  // The probe a remote configuration runs; tests replace it.
  static Errno (*remoteProbeP)(ClusterConfiguration* cc);
  // Leaves every remote cluster unused for remoteIdleSeconds.
  static void leaveIdleRemoteClusters();
  static StaticThMutex SGTableMutex;
  static StaticThCond SGTableCond;
  static bool getContactListPending;
  static int remoteIdleSeconds;
  // The administration script's contact list; set by the daemon.
  static void (*getContactListP)(const char* name, char** names, int* tcpPort, int* refreshMethod);
  // Leaves a remote cluster (quorum loss with leavePending set).
  static void (*leaveClusterHookP)(ClusterConfiguration* cc);

  // UID remapping: the cluster's domain (under ccMutex), shared by the
  // clusters of one domain name.
  void setupUidDomain(const char* name);
  static UIDDomain* findUidDomainByName(const char* name);
  int getUidDomainLen() const;
  // Sends a remapping request to this cluster's configuration manager; the
  // reply stays in *reply (freed with zvcFreeReplyData). 212 without a manager.
  Errno sendUidRemapRPC(uint8_t type, int len1, char* p1, int len2, char* p2, ZvcReply* reply);
  UIDDomain* uidDomain = nullptr;
  // File-system managers (the configuration manager's table; mgrMutex).
  SGInfo* findSGInfo(const char* name, const DiskUID* id, unsigned create);
  Errno acquireSGInfo(const char* name, const DiskUID* id, unsigned create, SGInfo** out,
                      unsigned noWait);
  void releaseSGInfo(SGInfo* sgi);
  void delSGInfo(SGInfo* sgi);
  void fillSGInfo();
  Errno query_sgmgr(const char* name, unsigned flag, unsigned createIfUnknown, NodeAddr* mgr,
                    int* seq);
  Errno resign_sgmgr(const char* name, NodeAddr from, unsigned chooseNew, NodeAddr* newMgr,
                     int* seq, Errno reason);
  Errno recovered_sgmgr(const char* name, NodeAddr from, char* dmDispOut);
  Errno update_sgid(const char* name, NodeAddr from, DiskUID id);
  void get_all_sg_names(int* n, char** names, NodeAddr* mgrs);
  // Tells every node that is up or unknown, this one included.
  void sendNoMgr(uint32_t flag, NodeAddr oldMgr, Errno reason, const char* name);
  Errno cc_mgr_takeover();
  Errno takeover_query(NodeAddr newMgr, int* n, char** buf, int* cap, int* len);

  // Load statistics and migration.
  void updateSgStats(SgNewHomeStats* sg, newHomeStats* node, NodeAddr from);
  void findNodeStats(SGInfo* sgi, Errno reason);
  void setNodeGrade(SGInfo* sgi);
  Errno findNewHomeFor(SgNewHomeStats* stats);
  Errno migrateMgrCmd(int client, const char* name, NodeAddr target, int flags);
  Errno listMgrCmd(int client, char* progName, int nDevices, char** devices);
  Errno migrateSGMgr(char* name, NodeAddr target);
  Errno qeRemote(int fd, NodeAddr* nodes, int nNodes, uint64_t tag, int flags,
                 const char* command);
  // Cluster authorisation: the keys this cluster trusts and its TLS context.
  // A new cipher list, under secMutex (12 without memory).
  Errno setCipherListM(const char* list);
  Errno makeSecurityAvailableM(const char* keyFile);
  Errno makeSecurityAvailable(const char* keyFile);
  // The local cluster's security state at start-up, and its own record.
  Errno initSecurity();
  Errno readKnownCluster();
  // The cipher list a group join brings, set in the TLS context; 720 when
  // the context refuses it.
  Errno takeGroupCipherList(const char* list);
  Errno reReadAuthorizedKeys();
  static Errno reReadKnownClusters();
  // Command 45 (zvauth): 721 without the TLS library, -1 when a re-read
  // failed.
  static Errno runZVAuth(int fd);
  // Whether file systems of the cluster are mounted in this daemon; the
  // file-system layer sets it (none while unset).
  static bool (*hasFSMountedHookP)(const char* clusterName);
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

  // Dumps.
  // groupHeld: the configuration whose gpdMutex the caller holds (a hook
  // run by the group protocol), or none.
  static void DumpAll(const ClusterConfiguration* groupHeld = nullptr);
  void dump(const ClusterConfiguration* groupHeld = nullptr);
  void dumpNode(const NodeInfo* ni);
  void dumpSGInfo();

  bool isLocal() const { return clusterIndex == 0; }
  // Whether a is a node of this configuration's own node list.
  bool isLocalNode(NodeAddr a) const;

  uint32_t ccPyxolonExport = 0;

  uint32_t pendingSeq = 0;
  int32_t nLocalNodes = 0, nNewNodes = 0, nQuorumNodes = 0;
  int32_t quorumOverride = -1;
  SharedNodeAddr myAddr;  // read without ccMutex by connection hooks and dumps
  SharedNodeAddr cfgMgr;  // read without ccMutex by dumps and other threads
  NodeInfo* myNodeInfoP = nullptr;
  char domain[256] = {};
  bool domainKnown = false;
  bool refreshInProgress = false;
  bool attrsChanged = false;  // a re-read changed a designation (under ccMutex)
  bool listRead = false;
  // Changed under ccMutex; the transport looks nodes up without it.
  std::atomic<NodeInfo*> nodesPP[MAX_NODES] = {};
  std::atomic<NodeInfo*> newNodesPP[MAX_NODES] = {};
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
  bool gpdLeaveRestart = false;
  bool gpdNotifyNeeded = false;
  bool gpdThread2Running = false;
  std::atomic<NodeAddr> groupLeader{NodeAddr()};
  std::atomic<bool> joined{false};
  std::atomic<bool> iAmGroupLeader{false};

  // Probe state, under bchMutex.
  bool probeRequested = false;
  bool bchProbeRunning = false;
  Errno probeError = 0;
  HiResTime probeStartTime;

  // Remote cluster state.
  int32_t contactListRefreshMethod = 0;
  int32_t ccUseCount = 0;
  // Set under SGTableMutex; read by the probe and quorum-loss threads.
  std::atomic<bool> leavePending{false};
  bool fsStillMounted = false;
  HiResTime lastContactRefresh;
  HiResTime unusedSince;
  // File-system manager table, under mgrMutex.
  SGInfo* sgInfoList = nullptr;
  int32_t nSGInfo = 0;
  int32_t pendingOps = 0;
  bool takeoverPending = false;
  // Under ccMutex: one manager choice at a time, and the nodes' statistics
  // by node index.
  bool chooseNewInProgress = false;
  newHomeStats* homeStats = nullptr;
  newHomeStats* homeStatsOf(NodeAddr a);
  StaticThMutex mgrMutex;
  StaticThCond mgrCond;
  // Security, under secMutex; clusterInfoList under ccMutex. Both key lists
  // also change only under keyListMutex: the receiver thread checks a peer's
  // key holding transport locks that rank below secMutex and ccMutex, so
  // isAuthorized reads them under keyListMutex alone. It is taken last and
  // nothing is taken inside it.
  StaticThMutex secMutex;
  StaticThMutex keyListMutex;
  char* cipherList = nullptr;
  void* secCtx = nullptr;
  ClusterInfoList authorizedKeys;
  ClusterInfoList clusterInfoList;
  std::atomic<bool> authRequired{false};
  // Broken-connection scans, under bchMutex.
  bool onBchScanList = false;
  bool bchPending = false;
  ClusterConfiguration* bchScanNext = nullptr;
  static bool bchThreadRunning;
  static ClusterConfiguration* bchScanHeadP;

  StaticThMutex ccMutex, gpdMutex;
  StaticThCond ccCond, gpdMsgHandlerCond, gpdFailureNotifyCond;
  static StaticThMutex bchMutex;
  static StaticThCond bchCond;
  GroupLeader electState;
  // Lives as long as the configuration (made by init).
  MyLeaseState* leaseState = nullptr;
};

extern ClusterConfiguration* ClusterTablePP[MAX_CLUSTERS];
extern int nClusters;
extern ClusterConfiguration* myClusterCfg;
extern bool IamAQuorumNode;
extern int32_t MyNodeNumber;

// The node names of a list for messages ("name", "name (in cluster)", or the
// index of an address without a node), separated by blanks.
std::string FormatNodeNames(ClusterConfiguration* cc, const NodeArray& nodes);

// NodeStatus names as the dumps print them.
const char* nodeStatusName(int s);
