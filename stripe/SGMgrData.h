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
#include "stripe/SGLocks.h"
#include "stripe/SGTokenLink.h"
#include "tasking/sync/ThCond.h"

class StripeGroup;

// Log groups are numbered by their nodes' numbers in the cluster, below
// this.
constexpr int32_t MaxLogGroupNum = 65536;

struct SGLogData;
struct StripeGroupDesc;

// Makes one log file on disk (0-based) of a file system this node manages
// and has open for allocation, out filled as its log-table entry (group
// -1). Filled by the format layer at start-up; unset, no file is made.
extern Errno (*sgCreateLogFileHook)(StripeGroup* sg, int disk, SGLogData* out);

// The sought sector ranges of one disk for a file-id lookup
// (SGFileIdRanges.cpp): a list, newest first. Bounds are inclusive.
class RangeTree {
 public:
  RangeTree() = default;
  ~RangeTree();
  RangeTree(const RangeTree&) = delete;
  RangeTree& operator=(const RangeTree&) = delete;

  // 12 without memory.
  Errno addRange(long long start, long long end);
  // 17 when some range holds x, or meets [a, b]; else 0. Only on a tree
  // that holds a range.
  Errno findInRange(long long x) const { return findInRange(x, x); }
  Errno findInRange(long long a, long long b) const;
  int32_t count() const { return count_; }

 private:
  struct Range {
    long long start;
    long long end;
    Range* next;
  };
  Range* head_ = nullptr;
  int32_t count_ = 0;
};

// One disk's entry of a lookup: its number as disk addresses carry it
// (1-based), and its ranges.
struct FIDUDiskAddr {
  int32_t diskNum = -1;
  RangeTree* rangeTree = nullptr;
};

// What an indirect-block walk asks of a lookup about a run of stored
// addresses: entry i of entries covers sectorsPerEntry sectors from its
// sector on; with stopFlag the test ends before entry stopIndex.
struct diskAddr_par {
  int32_t inodeNum = -1;  // the file walked, for traces
  int32_t nEntries = 0;
  int32_t sectorsPerEntry = 0;
  int32_t stopFlag = 0;
  int64_t stopIndex = -1;
  DiskAddrContainer entries;
};

// Kinds of manager operations.
enum SGMgrOpKind : int {
  SGMgrOpExpandInodes = 3,
  SGMgrOpAllocMgr = 6,
  SGMgrOpSnapshotLL = 6,  // the snapshot inode-block requests share the kind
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
  ~SGMgrData();
  SGMgrData(const SGMgrData&) = delete;
  SGMgrData& operator=(const SGMgrData&) = delete;

  // The configuration manager appoints this node (sgmMsgManage): the role
  // holds a use of the file system until it resigns. afterManager: the file
  // system had a manager before, whose work this node's recovery (after a
  // node failure, or the takeover) takes over.
  Errno sg_manage(uint32_t seq, bool afterManager);
  // After an appointment in place of a manager that gave the file system
  // up, while it is in use here: the token service taken over on a thread
  // of its own, which holds a use meanwhile; mgrTakeover is
  // takeoverInProgress until endTakeover, so that a request this node
  // sends itself as the manager waits for it (sgm_rpc_start).
  Errno startTakeover();
  void handleSGTakeover();
  void endTakeover();
  // Gives the role up and tells the configuration manager; chooseNew asks
  // it for a successor.
  Errno sg_resign_mgr(Errno reason, unsigned chooseNew);
  // The configuration manager says the file system has no manager.
  void no_mgr(uint32_t flag, NodeAddr oldMgr, Errno reason);
  // This node lost quorum: a node that is not the manager forgets it.
  void handleQuorumLoss();
  // Whether this node is the file system's manager.
  bool isMgr() const;
  // Whether the manager role holds a use of the file system now.
  bool roleHoldsUse() const;
  // On the manager (SGLogAssign.cpp): node's log group and its replicas.
  // Groups are numbered by their nodes' numbers in the cluster, so that no
  // two nodes share one whatever manager gives it; a group the descriptor
  // lists is the node's again. A new group is formed of spare log files up
  // to the default metadata replicas, one per failure group as far as the
  // disks allow, the placement relaxed (same failure group, then same disk,
  // then a disk without metadata) when none fits; a node other than this
  // one (and this one with mayCreate) gets newly made log files before the
  // placement is relaxed. The manager's own group is formed before another
  // node's, files made for it when needed. The descriptor is written and
  // sent when its log table changed. 224 when no log can be had, the
  // descriptor write's error.
  Errno getLogGroup(NodeAddr node, int32_t* group, RepDiskAddr* da, bool mayCreate = false);
  // A new spare log file on disk (0-based), appended to the descriptor's
  // log table, which is written and sent; *index its entry. The caller
  // holds the assignment (logFileAssignmentInProgress) and not descMutex.
  // 224 when log files cannot be made here, the creation's or the write's
  // error.
  Errno newLogFile(int disk, int* index);
  // Forms node g's group of spares and (unless spareOnly) new files under
  // the assignment.
  Errno formLogGroup(int g, bool spareOnly, RepDiskAddr* da);
  // Makes spare log files until the loss of any one failure group (or,
  // within one, any one disk) would leave spares elsewhere for every
  // replica lost with it; under the assignment, which it takes. 0 also
  // when fewer than two disks can hold logs; 224 when the disks cannot
  // hold the spares asked for, a creation's or write's error.
  Errno makeSpareLogs();
  // Set under descMutex while one assignment makes or groups log files;
  // the next waits on the descriptor's condition.
  bool logFileAssignmentInProgress = false;
  // Takes the assignment once the running one ends; descMutex held.
  void beginLogAssignmentM();
  // Ends it and wakes the next; takes descMutex.
  void endLogAssignment();
  // The manager's state forgotten at the file system's last use; the
  // lookup ranges go separately (destroyFIDUDiskAddrList).
  void cleanup();
  void dump();
  // The configuration manager is told the file system's id, once an
  // appointment.
  void tellId();
  // The configuration manager is told, once an appointment, that this
  // manager's recovery has ended (a later failure of this manager is then
  // recovered again); never with a lock held. afterRecovery: called at the
  // end of a recovery, else when the role is first made ready, which
  // reports only an appointment that has nothing to recover.
  void reportRecovery(bool afterRecovery);

  // A manager operation of a kind (SGMgrOpKind) begun and ended: 231 when
  // this node is not the manager, 666 once the file system panicked.
  Errno sgm_op_start(int kind, int flags);
  void sgm_op_end(int kind, int flags);
  // The check at the start of a manager-side handler: 231 not the manager,
  // 666 panicked, 248 when the sender's incarnation has failed.
  Errno sgm_rpc_mh_check(const NodeIncarnation& sender, NodeDirectory* cc, int flags);
  int32_t opsInProgress(int kind) const;
  // The retry driver of a request to the manager (SGMgrRpc.cpp), given the
  // previous attempt's result (0 before the first): 0 with the manager to
  // ask in *mgr and its appointment in *gen, or the final result: previous
  // itself unless it is 231, 233, 215, 323 or 666 (after which it waits
  // until another manager is known), 666 once the file system panicked
  // here, 212 when none can be appointed.
  Errno sgm_rpc_start(NodeAddr* mgr, int* gen, Errno previous, int flags);

  // Up to max of the nodes registered, copied under ccMutex; their count.
  int copyMounts(NodeAddr* out, int max) const;

  StripeGroup* sgP;
  int32_t status = 0;  // state unknown
  // takeoverNeeded or takeoverInProgress: the role holds a use.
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
  // The appointment's recovery was reported to the configuration manager;
  // a recovery of an earlier manager's work is still to come. Under ccMutex.
  bool recoveryReported = false;
  bool recoveryDue = false;
  // An offline check runs: replay does not assert on incomplete blocks.
  int32_t pfsckOffline = 0;
  // The online check's queued reports, and the mark that the manager failed
  // during that check (its reports are then not sent).
  AllocMsgQueues* allocMsgQueuesP = nullptr;
  int32_t allocMsgMgrFailed = 0;
  // Manager operations in progress by kind, changed atomically.
  int32_t opsRunning[SGMgrOpKinds] = {};

  // ---- The ranges of a file-id lookup (SGFileIdRanges.cpp). fiduMutex
  // guards the array and its use count; walks read the entries without it
  // while they hold a use, and entries are added before any walk starts.
  // The array of nDisks empty slots: 114 when one exists, 12 without
  // memory.
  Errno createFIDUDiskAddrList(int nDisks);
  // Disk diskNum's entry, made empty on first use; null outside 1 to
  // nFiduDisks, or without memory.
  FIDUDiskAddr* getFIDUReference(int diskNum);
  // Waits until no walk uses the ranges, then frees them all.
  void destroyFIDUDiskAddrList();
  // The ranges freed, fiduMutex held (or the object out of every other
  // thread's reach).
  void freeFiduRangesM();
  // A walk's use of the ranges taken (22 when there are none) and dropped.
  Errno setFiduRefCount();
  void resetFiduRefCount();
  // 17 when [sector, sector + nSectors - 1] meets a range of the disk, else
  // 0 (also for a disk without ranges or outside the array).
  Errno CheckDiskAddress(int inodeNum, int diskNum, long long sector, int nSectors);
  // 17 for the first entry of the run that is sought, its replica in *out
  // (a broken entry too, as a broken address, when broken ones are
  // sought); NULL and DITTO entries never are. Else 0.
  Errno CheckDiskAddress(diskAddr_par* par, fsDiskAddr* out);

  FIDUDiskAddr** diskListPP = nullptr;
  int32_t nFiduDisks = 0;
  int32_t fiduActive = 0;
  // Broken addresses count as sought.
  int32_t fiduWantBroken = 0;
  SGFiduMutex fiduMutex{MutexNameFiduClassPointer};
  ThCond fiduCond{&fiduMutex, CondvarNameFiduClassPointer};
  int32_t fiduUseCount = 0;
};

// Registers service 2, the file-system manager's, with the requests this
// node serves; at start-up.
Errno registerSGMgrService();
