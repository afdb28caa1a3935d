#pragma once
// The configuration manager's table of file-system managers: one SGInfo per
// file system, the appointment of managers, resignations, the takeover of
// the table by a new configuration manager, load statistics, and the node
// side that asks for a file system's manager.
//
// Exclusive access to an SGInfo (acquireSGInfo) is held across RPC round
// trips without mgrMutex (locks: cfgmgr/ClusterLocks.h).
//
// Records of service 1 served here (integers in the sender's byte order):
//   ccMsgQuerySGMgr (1)    u32 flag, name          -> u32 manager, u32 seq
//   ccMsgResignSGMgr (2)   u32 chooseNew, u32 reason, name -> u32 manager, u32 seq
//   ccMsgTakeoverQuery (3) none -> u32 n, n takeover records, u32 0 (no sessions)
//     takeover record: name NUL, DiskUID (8, not converted), u32 manager,
//     u32 seq, u32 disposition flag, [384 bytes of disposition table]
//   ccMsgNoMgr (4)         u32 flag, u32 old manager, u32 reason, name
//   ccMsgGetAllSGNames (5) none -> "name," ... NUL
//   ccMsgSGMgrRecovered (6) name -> 384-byte disposition table
//   ccMsgUpdateSgId (7)    DiskUID (8), name
//   ccMsgNewHomeForSg (8)  SgNewHomeStats
//   ccMsgNewHomeLocate (9) u32 kind -> newHomeStats
//   ccMsgUpdateSgStats (11) u32 flags, SgNewHomeStats, newHomeStats
// Service 2: sgmMsgSGMount (1) u32 mount flags, name (no reply data);
//   sgmMsgManage (26) u32 flags, name, u32 seq (no reply data);
//   sgmMsgQuiesce (27) name.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "classes/basic/DiskUID.h"
#include "classes/basic/Errno.h"
#include "classes/basic/HiResTime.h"
#include "classes/basic/NodeAddr.h"
#include "cfgmgr/cluster/CCService.h"
#include "cfgmgr/cluster/SGMService.h"
#include "tasking/sync/ThCond.h"

class ClusterConfiguration;
class Thread;
struct RpcContext;

constexpr uint32_t NONE_APPOINTED = 0xFFFFFFFFu;
constexpr uint32_t MGR_FAILED = 0xFFFFFFFEu;
constexpr uint32_t MIGRATE_NO_MGR = 0xFFFFFFFDu;  // migration target: leave without manager

inline bool isManagerNode(NodeAddr a) { return a != NONE_APPOINTED && a != MGR_FAILED; }

constexpr int DM_DISP_SIZE = 384;
constexpr int SG_NAME_MAX = 256;

// Load statistics of one file system (40 bytes).
struct SgNewHomeStats {
  uint32_t sgId[2];  // DiskUID words, never converted
  uint64_t tmSpace;  // 0: no statistics
  uint64_t freeSpace;
  uint32_t tmRequests;
  uint32_t cpuUsage;
  uint32_t totalTmRequests;
  uint32_t pad;
};
static_assert(sizeof(SgNewHomeStats) == 40 && offsetof(SgNewHomeStats, tmRequests) == 24);

// Load statistics of one node (32 bytes).
struct newHomeStats {
  uint64_t freeSpace;
  uint32_t pctFree;
  uint32_t cpuUsage;
  uint32_t tmRequests;
  int32_t grade;
  uint64_t tmSpace;
};
static_assert(sizeof(newHomeStats) == 32 && offsetof(newHomeStats, tmSpace) == 24);

void cnvSgNewHomeStats(SgNewHomeStats* s);
void cnvNewHomeStats(newHomeStats* s);
// ccMsgNewHomeLocate's kinds: a query, and a query that asks for token
// space first.
constexpr uint32_t NewHomeKindQuery = 1, NewHomeKindSpace = 2;
// A node's statistics before it reported any.
newHomeStats freshHomeStats();

enum MigrateState : int32_t { mrsNone = 0, mrsWaitResign = 1, mrsAppointment = 2, mrsComplete = 3 };

// The configuration manager's record of one file system.
class SGInfo {
 public:
  // err: 12 when the name cannot be copied; the name must not be empty.
  SGInfo(ClusterConfiguration* cc, const char* name, const DiskUID* id, Errno* err);
  ~SGInfo();
  SGInfo(const SGInfo&) = delete;
  SGInfo& operator=(const SGInfo&) = delete;

  void acquireAccessM();
  void releseAccessM();
  // With chosen null it appoints; otherwise it only names the best node.
  Errno choose_new_mgr(unsigned flag, NodeAddr prevMgr, Errno reason, SGInfo* statsSG,
                       NodeAddr* chosen);
  Errno appoint_mgr(NodeAddr node, unsigned flag, NodeAddr prevMgr);
  void dump() const;

  ClusterConfiguration* ccP;
  char* sgName = nullptr;
  DiskUID sgId;
  int32_t sgiHold = 1;
  bool exAccess = false;
  Thread* exHolderP = nullptr;
  ThCond cond;
  NodeAddr sgMgr = NONE_APPOINTED;
  uint32_t seq = 0;
  NodeAddr lastAppointed = NODE_NONE;
  HiResTime appointedAt;  // zero: never
  HiResTime failedAt;
  bool doneRecovery = true;
  MigrateState migrateState = mrsNone;
  Errno migrateRC = 0;
  int migrateClient = -1;
  NodeAddr migrateTarget = NODE_NONE;
  char* dmDispP = nullptr;  // the disposition table, when one was reported
  SGInfo* next = nullptr;
  SgNewHomeStats sgStats{};
};

// What a node knows of one file system's manager; the file-system layer's
// StripeGroup carries it. The home cluster's ccMutex guards mgrAddr, mgrSeq
// and mgrChangeCount, which every change of the manager here raises: an
// answer to a question asked before the last change is older than what
// this node knows, and is not stored.
class StripeGroupMgrInfo {
 public:
  char name[SG_NAME_MAX] = {};
  DiskUID id;
  ClusterConfiguration* ccP = nullptr;
  NodeAddr mgrAddr = NONE_APPOINTED;
  uint32_t mgrSeq = 0;
  int32_t mgrChangeCount = 0;
  bool keepObject = false;
};

// The file systems the cluster defines ("qecommon getFSNames"), without
// their "/dev/" prefix; empty when the script cannot run.
std::vector<std::string> clusterFSNames();

// Node side: any node.
Errno querySGMgr(StripeGroupMgrInfo* sg, unsigned flag);
Errno resignSGMgr(StripeGroupMgrInfo* sg, Errno reason, unsigned chooseNew);
// Sent without waiting for the answer: a manager reports from the
// recovery of a node failure, whose phase the group's leader waits for,
// and the configuration manager may be among the nodes that recovery is
// for. E_OK once sent (or, on the configuration manager, taken).
Errno recoveredSgmgr(StripeGroupMgrInfo* sg);
Errno updateSgId(const StripeGroupMgrInfo* sg);
void getAllSGNames(int* n, char** names);

// Rank order of manager candidates (negative: a before b).
struct MgrCandidate {
  NodeAddr addr;
  int32_t chooseRank = 0;  // -1 migration target, 1 previous manager
  bool quorum = false;
  bool manager = false;
  int32_t nSGsManaged = 0;
  int32_t grade = 0;
};
int choose_new_mgr_cmp(const MgrCandidate& a, const MgrCandidate& b);
int choose_new_mgr_cmp_stat(const MgrCandidate& a, const MgrCandidate& b);
// The penalty points of a node with statistics n for a file system with s.
int32_t mgrGrade(const SgNewHomeStats& s, const newHomeStats& n);

// Whether the cluster defines a file system of that name: 0, or the error
// of the administration script told on fd (the console when fd is -1).
Errno mgrFsDefined(const char* name, int fd);
