#pragma once
// What the command path needs of the layers above it: cluster management
// (quorum, the cluster manager, forwarding a request to another node, the
// node list) and the file-system layer (file systems by name, their
// managers). Those layers install their own links at start-up; until they
// do, the defaults answer for a node that is its own cluster and has no file
// system.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/IpAddr.h"
#include "classes/basic/NodeAddr.h"

class StripeGroup;
struct RpcContext;
struct InitMessage;

// Where a routed command runs.
struct CmdRoute {
  bool here = true;      // on this node
  NodeAddr node;         // else on this node
  IpAddr address;        // its address, as the program will see it connect
  StripeGroup* fs = nullptr;
};

// What "zvctl quorumState" reports.
struct CmdQuorumReport {
  bool joined = false;       // the joined quorum nodes form a quorum (or, with
                             // disk quorum, this node joined the group)
  bool diskQuorum = false;
  int quorum = 1;            // nodes needed
  int joinedQuorumNodes = 0;
  int nodes = 1;             // of the local node list
};

// Settings that a live change sends to every node.
enum class CmdPropagated { MaxFeatureLevelAllowed, Wait4RQLD, UseDiskLease };

// Node-to-node services that carry a forwarded request.
enum class CmdForwardService { ClusterManager, FileSystemManager };

class CmdClusterLink {
 public:
  virtual ~CmdClusterLink() = default;
  // Whether this node has joined its cluster group with quorum.
  virtual bool joinedWithQuorum();
  // The cluster manager of the named cluster (null: the local one), or of
  // the cluster that owns the file system of the id (46, 47). E_AGAIN when
  // no cluster manager is known; other errors end the command.
  virtual Errno clusterManagerRoute(int code, const char* name, CmdRoute* route);
  // Sends req (length bytes) to node; the reply's error, 233 when the node failed.
  virtual Errno forward(CmdForwardService service, NodeAddr node, const InitMessage& req,
                        int length);
  // For a request another node forwarded: whether that node belongs to the
  // local cluster, and the address a connect-back must go to.
  virtual bool fromLocalClusterNode(const RpcContext* ctx);
  virtual IpAddr senderAddress(const RpcContext* ctx);
  // This node's address on the node-to-node network, and its name.
  virtual IpAddr ownAddress();
  virtual const char* nodeName();

  virtual CmdQuorumReport quorumReport();
  // The report of "zvctl clusternodeinfo", on the dump output.
  virtual Errno printClusterNodeInfo();
  virtual Errno rereadNodeList();
  virtual Errno rereadContactNodes(const char* clusterName);
  virtual Errno propagate(CmdPropagated what, int value);
  // The tie-breaker disk list changed while disk quorum is in use.
  virtual Errno diskQuorumChange();
};

// What a file system records of its errors, for printErrnoMsg.
struct CmdFsErrors {
  Errno logRecoveryError = 0;
  Errno panicReason = 0;        // what made its data inaccessible
  bool reasonExplained = false;
  bool remountAdvice = false;   // text 55 rather than 54
};

class CmdFsLink {
 public:
  virtual ~CmdFsLink() = default;
  // The file system of name, held until release; prints its own error to fd
  // unless anyState (code 1, whose caller prints). 19 when none has the name.
  virtual Errno use(const char* name, bool anyState, int fd, StripeGroup** fs);
  virtual void release(StripeGroup* fs);
  // The manager of fs, given the previous attempt's error; *known tells
  // whether a manager is named at all when an error comes back.
  virtual Errno managerRoute(StripeGroup* fs, Errno previous, bool create, CmdRoute* route,
                             bool* known);
  // A manager operation around a command that runs here with fs.
  virtual Errno startManagerOp(StripeGroup* fs, int code);
  virtual void endManagerOp(StripeGroup* fs);
  // Makes this node ready as the manager of fs for a command that runs here
  // with it (the file system opened); its error, printed to fd where it
  // arose, ends the command.
  virtual Errno readyAsManager(StripeGroup* fs, int fd);
  // Looks the manager of the named file system up (quota commands).
  virtual void lookUpManager(const char* name);
  virtual CmdFsErrors errors(StripeGroup* fs);
  virtual void noteReasonExplained(StripeGroup* fs);
};

CmdClusterLink& cmdClusterLink();
CmdFsLink& cmdFsLink();
// Installed by the layers at start-up; null restores the default.
void setCmdClusterLink(CmdClusterLink* link);
void setCmdFsLink(CmdFsLink* link);
