#pragma once
// One known cluster: the local one, which lives as long as the daemon, or a
// remote one whose file systems this node uses. The configuration is made of
// components, each with its own state and its lock (the layer's lock order
// is cfgmgr/ClusterLocks.h):
//   NodeTable           the node records, the manager, the quorum counts  ccMutex
//   GroupState          the group and its protocol driver                 gpdMutex
//   ConnectionWatch     broken connections and the probe that follows     bchMutex
//   RemoteClusterState  a remote cluster's use and contact list           SGTableMutex
//   SGMgrTable          the configuration manager's file systems          mgrMutex
//   ClusterSecurity     keys and authorisation                            secMutex
// and the members below: the election state (GroupLeader, its own locks),
// the disk-lease state (MyLeaseState, under gpdMutex) and the UID domain.
// The methods that use several components are cluster management's
// (cfgmgr/cluster), which defines the class's virtual functions and so its
// table of them.

#include <atomic>
#include <utility>
#include <vector>
#include <cstdint>
#include <string>
#include <vector>

#include "cfgmgr/ClusterLocks.h"
#include "cfgmgr/ClusterSecurity.h"
#include "cfgmgr/ConnectionWatch.h"
#include "cfgmgr/GroupLeader.h"
#include "cfgmgr/GroupState.h"
#include "cfgmgr/NodeList.h"
#include "cfgmgr/NodeTable.h"
#include "cfgmgr/RemoteClusterState.h"
#include "cfgmgr/SGMgrTable.h"
#include "classes/basic/DiskUID.h"
#include "classes/basic/Errno.h"
#include "classes/basic/HiResTime.h"
#include "classes/basic/IpAddr.h"
#include "classes/basic/NodeAddr.h"
#include "classes/basic/TickTime.h"
#include "classes/zvcomm/NodeDirectory.h"
#include "tasking/sync/ThCond.h"

class UIDDomain;
struct ZvcReply;
class SGInfo;
struct SgNewHomeStats;
struct newHomeStats;
class MyLeaseState;
struct RpcContext;
struct GroupChange;

// One hung-thread report as the configuration manager keeps it.
struct HungThreadInfo {
  NodeAddr node;
  uint32_t word4 = 0;
  uint32_t thread = 0;      // the thread's handle on its node
  uint32_t threadName = 0;  // its ThreadName
  HiResTime since;          // when it was seen hung
  uint32_t hangType = 0;
  uint64_t word32 = 0;
};

class ClusterConfiguration : public NodeTable,
                             public GroupState,
                             public ConnectionWatch,
                             public RemoteClusterState,
                             public SGMgrTable,
                             public ClusterSecurity {
 public:
  ClusterConfiguration() = default;
  // The daemon's local configuration lives until exit.
  ~ClusterConfiguration() override;
  ClusterConfiguration(const ClusterConfiguration&) = delete;
  ClusterConfiguration& operator=(const ClusterConfiguration&) = delete;

  static ClusterConfiguration* findClusterByIndex(int index);
  static ClusterConfiguration* findClusterByID(uint64_t id);

  // What the transport asks of the cluster beyond its nodes.
  bool authIsRequired() const override { return authRequired.load(); }
  Errno openTlsSession(int sock, secureConn_t** sc) override { return openSessionOn(sock, sc); }
  bool isAuthorized(void* sslConn, IpAddr peer) override;
  // Connections never have to encrypt their data.
  bool securityIsRequired() const { return false; }
  bool isEarlyMessage(uint32_t groupSeq, NodeAddr sender) const override;
  // The node list again; 0 or the read's error.
  Errno refresh_clustfile(int refresh) { return refreshNodeList(refresh); }
  // A list read for a connecting peer that no longer holds this node is
  // refused, not obeyed.
  Errno refreshNodeList(int refresh, bool forPeer = false);
  // At most one read per PeerRereadSeconds, however many strangers call.
  void rereadForUnknownPeer() override;
  static constexpr uint32_t PeerRereadSeconds = 10;
  std::atomic<uint64_t> lastPeerReread_{0};  // steady-clock seconds, 0 never
  void ConnectionBroke(NodeAddr a) override;

  // Start-up of the local cluster.
  static Errno init();
  Errno init_nodes();
  Errno init_cc_comm();
  void initLocks();

  // Node list.
  Errno read_clustfile(int refresh, bool forPeer = false);
  // The list command's output, or its failure; tests replace it.
  static Errno (*nodeListCommandP)(int refresh, char** textOut);

  // Node status and lookups beyond the node table.
  // A node number, IP address or host name of this cluster; non-zero when
  // the text names no node (told on the connection fd when it is >= 0).
  int parseNodeAddr(const char* text, NodeAddr* out, int fd);
  // Pings the n nodes and waits up to timeout for their answers; results[i]
  // becomes non-zero when node i answered.
  void pingSend(int n, const NodeAddr* nodes, int* results, HiResTime timeout);
  Errno printClusterNodeInfo(int fd);

  // Configuration manager.
  Errno changeMgr(NodeAddr newMgr);
  Errno wait_for_mgr();
  void commitAddrsM();
  // The (old, new) address pairs that commits made since the last call, for
  // the layers that keep node addresses of their own.
  void takeAddrChanges(std::vector<std::pair<NodeAddr, NodeAddr>>* out);
  std::vector<std::pair<NodeAddr, NodeAddr>> addrChanges;  // under ccMutex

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
  Errno gpdMsgHandlerBegin(NodeAddr sender, const BallotNum& ballot, int phase);
  void finishPendingProtocolM(RpcContext* ctx, GroupChange* gc, bool joining);
  void requeueFailedJoinM();
  Errno gpnStatusUpdateM(int status, const GroupChange* gc, const NodeAddr* list);
  void StartQuorumLossShutdownM();
  // caller 1: a thread the probe and broken-connection work may wait for;
  // 0: the probe thread itself.
  void HandleQuorumLoss(int caller = 1);
  void TakeoverGroupM();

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

  // Remote clusters (cfgmgr/cluster/RemoteCluster.cpp, RemoteProbe.cpp).
  static Errno findClusterByName(ClusterConfiguration** out, const char* name, int join);
  static Errno useClusterByName(ClusterConfiguration** out, const char* name);
  static void endUse(ClusterConfiguration* cc);
  static Errno AddCluster(const char* name, char* contacts, int port, int refreshMethod,
                          ClusterConfiguration** out);
  Errno addContacts(char* contacts, int port, int refreshMethod);
  static void refresh_contacts(const char* name);
  void writeContactAddrCache();
  void readContactAddrCache();
  // The probe of a remote cluster ("Probe remote cluster").
  void startProbeClusterThread();
  Errno RunRemoteProbe();
  Errno probeRemoteNode(NodeInfo* ni, IpAddr* leader);
  bool waitRemoteJoin(unsigned ms, const char* why);
  // The probe a remote configuration runs; tests replace it.
  static Errno (*remoteProbeP)(ClusterConfiguration* cc);
  // Leaves every remote cluster unused for remoteIdleSeconds.
  static void leaveIdleRemoteClusters();
  // How a remote cluster is left (its quorum loss with leavePending set);
  // tests replace it.
  static void (*leaveClusterP)(ClusterConfiguration* cc);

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
  // The table's file systems, copied under mgrMutex.
  std::vector<std::string> get_all_sg_names();
  // Tells every node that is up or unknown, this one included.
  void sendNoMgr(uint32_t flag, NodeAddr oldMgr, Errno reason, const char* name);
  Errno cc_mgr_takeover();
  // One node's takeover reply taken into the table. Of two nodes that claim
  // one file system the one of the higher appointment sequence is kept;
  // the other claimant joins *losers as (name, node), to be asked to resign.
  Errno takeTakeoverReply(NodeAddr from, const ZvcReply& r,
                          std::vector<std::pair<std::string, NodeAddr>>* losers);
  Errno takeover_query(NodeAddr newMgr, int* n, char** buf, int* cap, int* len);

  // Load statistics and migration. One manager choice at a time, and the
  // nodes' statistics by node index, both under ccMutex.
  // A file system's record is taken only from its manager (231 otherwise;
  // a node's record is stored all the same).
  Errno updateSgStats(SgNewHomeStats* sg, newHomeStats* node, NodeAddr from);
  void findNodeStats(SGInfo* sgi, Errno reason);
  void setNodeGrade(SGInfo* sgi);
  // Moves the manager to the best node by the stored figures and stats;
  // when from is a node, it must be the file system's manager (231).
  Errno findNewHomeFor(SgNewHomeStats* stats, NodeAddr from);
  Errno migrateMgrCmd(int client, const char* name, NodeAddr target, int flags);
  Errno listMgrCmd(int client, char* progName, int nDevices, char** devices);
  // Debugging migrations on the configuration manager: to a node, and to
  // the best node by this node's figures of the file system.
  Errno migrateSGMgr(char* name, NodeAddr target);
  Errno migrateSGBest(char* name);
  // Node side, the resource monitor's reports to the configuration manager
  // (nothing sent when none is known): a file system to move
  // (ccMsgNewHomeForSg), a file system's and this node's figures, and a
  // file system's alone (ccMsgUpdateSgStats). Each returns the RPC's
  // failure count.
  int findNewHomeForSG(SgNewHomeStats* stats);
  int setSgStats(SgNewHomeStats* sg, newHomeStats* node);
  int sendSgStats(SgNewHomeStats* sg);
  Errno qeRemote(int fd, NodeAddr* nodes, int nNodes, uint64_t tag, int flags,
                 const char* command);
  bool chooseNewInProgress = false;
  newHomeStats* homeStats = nullptr;
  newHomeStats* homeStatsOf(NodeAddr a);

  // Cluster authorisation beyond the keys (cfgmgr/cluster/ClusterAuth.cpp).
  // The local cluster's security state at start-up, and its own record.
  Errno initSecurity();
  Errno readKnownCluster();
  // The cipher list a group join brings, set in the TLS context; 720 when
  // the context refuses it.
  Errno takeGroupCipherList(const char* list);
  Errno reReadAuthorizedKeys();
  // The records of clusters none of whose nodes is in the group any more
  // go, with their keys; this cluster's and the configuration's own stay.
  // Caller holds ccMutex.
  void dropUnusedClusterInfoM();
  static Errno reReadKnownClusters();
  // Command 45 (zvauth): 721 without the TLS library, -1 when a re-read
  // failed.
  static Errno runZVAuth(int fd);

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

  // The hung-thread watchdog's reports (cfgmgr/cluster/HungThreadReports.cpp):
  // the latest of each node, under ccMutex.
  static Errno handleCCMsgUpdateHTInfo(RpcContext* ctx, char* data);
  void dumpHungThreads();
  std::vector<HungThreadInfo> hungThreads;

  uint32_t ccPyxolonExport = 0;
  GroupLeader electState;
  // Lives as long as the configuration (made by init).
  MyLeaseState* leaseState = nullptr;
};

extern ClusterConfiguration* ClusterTablePP[MAX_CLUSTERS];
// Entries below it are set before it grows (release): a reader that loads it
// (acquire) finds them filled without the table's lock.
extern std::atomic<int> nClusters;
extern ClusterConfiguration* myClusterCfg;

// The node names of a list for messages ("name", "name (in cluster)", or the
// index of an address without a node), separated by blanks.
std::string FormatNodeNames(ClusterConfiguration* cc, const NodeArray& nodes);
