#pragma once
// What this node keeps as a file system's manager data (SGMgrData.cpp): the
// appointment of this node and its resignation, the configuration manager's
// word that there is no manager, the node's log group at the manager, the
// nodes that mount the file system, and the link to the token domain that
// the manager serves (SGTokenLink.h). The manager's node address, sequence
// number and change count live in StripeGroupMgrInfo (mgrAddr, mgrSeq,
// mgrChangeCount).
//
// Lock: the home cluster's ccMutex guards the manager's address, sequence
// number and change count, and mgrTakeover; it comes after SGTableMutex. The log group changes only on the thread that migrates this
// node's log.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/NodeAddr.h"
#include "classes/zvcomm/NodeChar.h"
#include "classes/zvcomm/NodeDirectory.h"
#include "fs/fsDiskAddr.h"
#include "stripe/SGTokenLink.h"

class StripeGroup;

// Kinds of manager operations.
enum SGMgrOpKind : int {
  SGMgrOpExpandInodes = 3,
  SGMgrOpAllocMgr = 6,
  SGMgrOpRegionUpdate = 7,
  SGMgrOpKinds = 8,
};

enum SGMgrTakeover : int32_t { noTakeover = 0, takeoverNeeded = 1, takeoverInProgress = 2 };

// The allocation reports of an online file-system check queued on this
// node; the check sets them on the manager's data while it runs.
class AllocMsgQueues {
 public:
  // Sends every queued report now.
  virtual Errno FlushAll() = 0;

 protected:
  ~AllocMsgQueues() = default;
};

class SGMgrData : public SGTokenLink {
 public:
  explicit SGMgrData(StripeGroup* sg) : sgP(sg) {}
  SGMgrData(const SGMgrData&) = delete;
  SGMgrData& operator=(const SGMgrData&) = delete;

  // The configuration manager appoints this node (sgmMsgManage): the role
  // holds a use of the file system until it resigns.
  Errno sg_manage(uint32_t seq);
  // After an appointment in place of a manager that gave the file system
  // up, while it is in use here: the token service taken over on a thread
  // of its own, which holds a use meanwhile.
  Errno startTakeover();
  void handleSGTakeover();
  // Gives the role up and tells the configuration manager; chooseNew asks
  // it for a successor.
  Errno sg_resign_mgr(Errno reason, unsigned chooseNew);
  // The configuration manager says the file system has no manager.
  void no_mgr(uint32_t flag, NodeAddr oldMgr, Errno reason);
  // This node lost quorum: a node that is not the manager forgets it.
  void handleQuorumLoss();
  // Whether this node is the file system's manager.
  bool isMgr() const;
  void cleanup();
  void dump();
  // The configuration manager is told the file system's id, once an
  // appointment.
  void tellId();

  // A manager operation of a kind (SGMgrOpKind) begun and ended: 231 when
  // this node is not the manager, 666 once the file system panicked.
  Errno sgm_op_start(int kind, int flags);
  void sgm_op_end(int kind, int flags);
  // The check at the start of a manager-side handler: 231 not the manager,
  // 666 panicked, 248 when the sender's incarnation has failed.
  Errno sgm_rpc_mh_check(const NodeIncarnation& sender, NodeDirectory* cc, int flags);
  int32_t opsInProgress(int kind) const;

  // Up to max of the nodes registered, copied under ccMutex; their count.
  int copyMounts(NodeAddr* out, int max) const;

  StripeGroup* sgP;
  int32_t status = 0;  // state unknown
  int32_t mgrTakeover = noTakeover;
  int32_t mgrRestricted = 0;
  int32_t FenceDone = 0;
  NodeArray mounts;  // the nodes registered with this manager, under ccMutex
  int32_t logGroupNum = -1;
  RepDiskAddr logFileInodeDA;
  Errno lastNoMgrReason = 0;
  bool noMgrReported = false;
  // The appointment (its sequence) whose id the configuration manager was
  // told, under ccMutex.
  bool idTold = false;
  uint32_t idToldSeq = 0;
  // An offline check runs: replay does not assert on incomplete blocks.
  int32_t pfsckOffline = 0;
  // The online check's queued reports, and the mark that the manager failed
  // during that check (its reports are then not sent).
  AllocMsgQueues* allocMsgQueuesP = nullptr;
  int32_t allocMsgMgrFailed = 0;
  // Manager operations in progress by kind, changed atomically.
  int32_t opsRunning[SGMgrOpKinds] = {};
};

// Registers service 2, the file-system manager's, with the requests this
// node serves; at start-up.
Errno registerSGMgrService();
