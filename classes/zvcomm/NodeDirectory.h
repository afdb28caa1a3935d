#pragma once
// The transport's view of a cluster: the words it reads as it sends and
// receives (the cluster's identity, its group sequence and lease, a quorum
// loss in progress) and the records of its nodes. Cluster management
// implements it (its node table, cfgmgr/NodeTable.h, and the cluster
// configuration built on that) and fills directoryHooks when the program
// starts; until then the transport knows no cluster.

#include <atomic>
#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/HiResTime.h"
#include "classes/basic/IpAddr.h"
#include "classes/basic/NodeAddr.h"
#include "classes/basic/TickTime.h"

constexpr int MAX_NODES = 4096;
constexpr int MAX_CLUSTERS = 32;
constexpr int MAX_XADDRS = 8;

// 0 unknown, 1 down, 2 up, 3 failed.
enum NodeStatus : int32_t { NodeUnknown = 0, NodeDown = 1, NodeUp = 2, NodeFailed = 3 };

// What the node that grants disk leases keeps of one node's requests and of
// the pings sent to it once it is overdue; cluster management changes it.
struct NodeLeaseState {
  TickTime lastRequestReceived;
  TickTime renewalTime;
  TickTime prevRequestReceived;
  TickTime lastLeaseGranted;
  bool listed = false;  // in the leader's renewal list
  int32_t pingsSent = 0, pingsMissed = 0;
};

// A node's address as its record holds it: cluster management changes it
// (a provisional address committed) under its configuration mutex, which
// the transport reads it without.
class SharedNodeAddr {
 public:
  SharedNodeAddr() = default;
  explicit SharedNodeAddr(NodeAddr a) : a_(a) {}
  SharedNodeAddr(const SharedNodeAddr&) = delete;
  SharedNodeAddr& operator=(const SharedNodeAddr&) = delete;
  SharedNodeAddr& operator=(NodeAddr a) {
    a_.store(a, std::memory_order_release);
    return *this;
  }
  operator NodeAddr() const { return get(); }
  NodeAddr get() const { return a_.load(std::memory_order_acquire); }
  bool isProvisional() const { return get().isProvisional(); }
  bool isSpecial() const { return get().isSpecial(); }
  int nodeNumber() const { return get().nodeNumber(); }
  char* tostring(char* buf) const { return get().tostring(buf); }
  friend bool operator==(const SharedNodeAddr& s, NodeAddr b) {
    return uint32_t(s.get()) == uint32_t(b);
  }

 private:
  std::atomic<NodeAddr> a_{NodeAddr()};
};

struct NodeInfo {
  enum GPNStatusEnum : int32_t { gpsNone = 0, gpsJoining = 1, gpsJoined = 2, gpsLeaving = 3 };
  enum : int32_t { TransNone = 0, JoinWait = 1, LeaveWait = 2 };

  NodeInfo* next = nullptr;
  NodeInfo* allocNext = nullptr;  // the configuration's list of records it made
  IpAddr iaddr = IpAddr(0x0100007Fu);  // 127.0.0.1
  SharedNodeAddr naddr;
  std::atomic<NodeStatus> status{NodeUnknown};
  // Times declared failed (committed addresses only); the transport reads it
  // without ccMutex.
  std::atomic<uint32_t> failureCount{0};
  int32_t tcpPort = 1191;
  char name[64] = {};
  IpAddr xaddrs[MAX_XADDRS];  // extra addresses, xcount of them
  int32_t xcount = 0;

  uint8_t manager = 0, local = 0, quorum = 0, contactNode = 0, newNode = 0;
  uint8_t newPreferred = 0, xaddrsKnown = 0, attrChanged = 0;
  // Set and cleared by the probe under bchMutex, read by the probe handler,
  // which holds gpdMutex and so cannot take bchMutex.
  std::atomic<uint8_t> probePending{0};
  int32_t nSGsManaged = 0;
  // Changed under ccMutex; the election and the Paxos disks read them
  // without it.
  std::atomic<int32_t> nodeNumber{-1};
  NodeAddr newNaddr;  // committed address the group protocol assigned, applied by commitAddrs
  HiResTime failureTime;  // zero: never failed
  int32_t gpnTrans = TransNone;
  int32_t gpnStatus = gpsNone;
  uint32_t joinSeqNo = 0;
  std::atomic<uint64_t> clusterId{0};
  NodeLeaseState leaseState;

  // Extra addresses: the count (less one when the last is the primary).
  int getXAddrCount() const;
  // true when anything changed. Cluster management changes the list under
  // its configuration mutex, which the transport may not take while it holds
  // a connection; the list is therefore also written under a leaf lock of
  // its own, under which copyXAddrs reads it.
  bool setXAddrs(const IpAddr* list, int n);
  // The extra addresses into out (MAX_XADDRS entries); returns their count.
  int copyXAddrs(IpAddr* out) const;
  bool cmpXAddrs(const IpAddr* list, int n) const;
};

struct NodeEntry {
  NodeAddr addr;
  uint32_t flags = 0;
};

// A set of nodes with a flag word each; its owner guards it.
class NodeArray {
 public:
  NodeArray() = default;
  ~NodeArray();
  NodeArray(const NodeArray&) = delete;
  NodeArray& operator=(const NodeArray&) = delete;

  int find(NodeAddr a) const;
  int getN(NodeAddr a) const { return count - (find(a) >= 0 ? 1 : 0); }
  // 114 when present without update; 12 without memory.
  Errno add(NodeAddr a, uint32_t flags = 0, bool update = false, int* indexOut = nullptr);
  // 2 when absent unless ignoreMissing.
  Errno rm(NodeAddr a, bool ignoreMissing = false);
  void clear();
  int getNByFlag(uint32_t mask) const;
  NodeAddr addrAt(int i) const { return entries[i].addr; }

  int count = 0;
  int capacity = 0;
  NodeEntry* entries = nullptr;
};

class NodeDirectory;
struct secureConn_t;

// What the transport calls in cluster management beyond one cluster's
// records, filled by cluster management at start-up; an entry left unset
// does nothing.
struct DirectoryHooks {
  // The clusters cluster management keeps: by index (0 is this node's own)
  // and by id.
  NodeDirectory* (*byIndex)(int index) = nullptr;
  NodeDirectory* (*byId)(uint64_t id) = nullptr;
  // The receiver thread's tick: cluster management checks its disk lease.
  void (*checkLeaseLoss)(uint64_t tickTime) = nullptr;
};
extern DirectoryHooks directoryHooks;

class NodeDirectory : public NodeAddrDirectory {
 public:
  // The clusters of directoryHooks; null when none is known.
  static NodeDirectory* findClusterByIndex(int index);
  static NodeDirectory* findClusterByID(uint64_t id);
  static void CheckLeaseLoss(uint64_t tickTime);

  virtual NodeInfo* addr2NodeInfo(NodeAddr a) const = 0;
  virtual NodeStatus getNodeStatus(NodeAddr a) const = 0;
  virtual uint32_t getNodeFailureCount(NodeAddr a) const = 0;
  virtual bool hasFailed(NodeAddr a, uint32_t failureCount) const = 0;
  virtual int getTcpPort(NodeAddr a) const = 0;
  // Whether connections of this cluster authenticate with TLS; the context
  // their sessions come from, and whether the peer's key of a session is
  // one this cluster trusts.
  virtual bool authIsRequired() const = 0;
  // A TLS session on sock from the cluster's context, made while the
  // context cannot be replaced (the session keeps its own hold on it).
  virtual Errno openTlsSession(int sock, secureConn_t** sc) {
    (void)sock;
    *sc = nullptr;
    return E_SEC_LIBRARY;
  }
  // peer: the address the session came from, whose proven key is kept.
  virtual bool isAuthorized(void* sslConn, IpAddr peer) {
    (void)sslConn;
    (void)peer;
    return false;
  }
  // A message of a group sequence this node has not reached yet, from
  // sender, that waits until this node reaches it.
  virtual bool isEarlyMessage(uint32_t groupSeq, NodeAddr sender) const = 0;
  // Reads the node list again for a connecting node that it does not hold
  // (the node may be new); outside requests cannot make it read the list
  // at will, nor stop the daemon through it.
  virtual void rereadForUnknownPeer() = 0;
  virtual void ConnectionBroke(NodeAddr a) = 0;
  // Records a node of another cluster that connected to this one (flags 1
  // manager, 2 local, 4 quorum, 8 new); 17 when a node has that address
  // already (its record stays as it is), 12 when no record can be made.
  virtual Errno addForeignNode(IpAddr ip, int tcpPort, uint32_t flags, uint64_t id,
                               const char* hostName) {
    (void)ip, (void)tcpPort, (void)flags, (void)id, (void)hostName;
    return E_NOMEM;
  }
  // Removes the record that addForeignNode made for the node at a (address
  // ip) once its connection failed before the peer authenticated: a
  // stranger leaves no record behind. A record that anything else has
  // taken up since stays.
  virtual void dropUnprovenNode(NodeAddr a, IpAddr ip) { (void)a, (void)ip; }

  uint32_t nodeIpAddr(NodeAddr a) const final;

  uint64_t clusterId = 0;
  char clusterName[64] = {};
  uint32_t gid[2] = {};
  // Cluster management changes the group id through setGid; the transport's
  // threads read the pair whole with groupId, without its locks.
  void setGid(uint32_t g0, uint32_t g1) {
    gid[0] = g0;
    gid[1] = g1;
    gidShared.store(uint64_t(g0) << 32 | g1, std::memory_order_release);
  }
  void groupId(uint32_t out[2]) const {
    const uint64_t v = gidShared.load(std::memory_order_acquire);
    out[0] = uint32_t(v >> 32);
    out[1] = uint32_t(v);
  }
  std::atomic<uint32_t> seq{0};    // current group sequence
  int32_t leaseDuration = 35;      // seconds
  std::atomic<bool> quorumLossInProgress{false};
  int32_t nNodes = 0;
  int clusterIndex = -1;

 private:
  std::atomic<uint64_t> gidShared{0};
};
