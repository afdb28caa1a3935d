#pragma once
// The allocation manager of a file system: one object on the file system's
// manager node that knows every allocation region (its owner, its free
// space, its failure groups and status), keeps the regions on lists by what
// they can offer, knows every node that allocates in the file system, and
// keeps the searches for free space that the nodes share (cursors).
//
// Lock: every field is guarded by the file system's allocMgrMutex (waits
// on allocMgrCond); the manager pointer in the file system is read and
// changed only under it, and the use count keeps the object alive while the
// mutex is dropped. A file-system-manager operation is begun before the
// mutex is taken.

#include <cstddef>
#include <cstdint>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/Errno.h"
#include "fs/AllocMsgs.h"

class AllocSummaryFile;
class StripeGroup;
struct RpcContext;
struct SysFileInstance;

using AMTime = uint64_t;
using AMRealTime = uint32_t;
// A mask of failure groups (bit = group mod 32) or of cursor slots.
using AMMask = uint32_t;
using AMCursorId = uint32_t;

constexpr uint32_t AMNoRegion = 0xFFFFFFFF;
constexpr int AMCursorSlots = 32;
constexpr AMCursorId AMCursorNone = 0;
constexpr AMCursorId AMCursorOpen = 0xFFFFFFFF;
// Node numbers from here up have no entry.
constexpr int AMMaxNodeIndex = 4096;

enum AMRecoveryState : int32_t {
  RecoveryRequired = 0,
  RecoveryPhaseOne = 1,
  RecoveryPhaseTwo = 2,
  RecoveryPhaseThree = 3,
  RecoveryComplete = 4,
  RecoveryTerminated = 5,
};
const char* amRecoveryStateName(int32_t s);

enum AMNodeStatus : int32_t {
  NodeNoChange = 0,
  NodeUnavailable = 1,
  NodeRecovering = 2,
  NodeRecoveryComplete = 3,
  NodeAllocatable = 4,
  NodeAllocShipping = 5,
};
const char* amNodeStatusName(int32_t s);

// Kinds and sizes of a search.
enum AMCursorKind : uint8_t {
  AMKindData = 1,
  AMKindMeta = 2,
  AMKindDisk = 4,
  AMKindRecovery = 8,
  AMKindFreeSpace = 16,
  AMKindRemote = 32,
};
enum AMCursorSize : uint8_t { AMSizeFull = 1, AMSizeSub = 2, AMSizeUnbal = 4 };
const char* amCursorKindName(int k);
const char* amCursorSizeName(int s);

// Wait reasons on allocMgrCond.
constexpr int AMWaitRecover = 8217;
constexpr int AMWaitRegionRecovery = 8218;
constexpr int AMWaitNodeRecovery = 8219;
constexpr int AMWaitFreeInfo = 8220;
constexpr int AMWaitFreeInfoRecovery = 8221;
constexpr int AMWaitCursor = 8222;
constexpr int AMWaitRevoke = 8223;

struct AllocManagerRegion {
  int64_t freeData = 0;
  int64_t freeMeta = 0;
  uint32_t owner = AllocNoNode;
  AllocFlags status = 0;  // big-endian, as everywhere
  AMMask dataFgs = 0;
  AMMask metaFgs = 0;
  AMMask cursorAccess = 0;
  uint32_t activePeriod = 0;
  uint32_t next = AMNoRegion;
  uint32_t prev = AMNoRegion;
};

struct AllocManagerList {
  uint32_t first = AMNoRegion;
  uint32_t last = AMNoRegion;
  int32_t* counter = nullptr;
  int32_t length = 0;  // regions on this list

  void append(AllocManagerRegion* table, uint32_t regNo);
  uint32_t dequeueHead(AllocManagerRegion* table);
  void dequeueItem(AllocManagerRegion* table, uint32_t regNo);
};

struct AllocManagerNode {
  uint32_t node = AllocNoNode;
  int32_t state = NodeUnavailable;
  int32_t regions = 0;
  uint32_t freeRegions = 0;
  uint32_t active = 0;
  AMMask dataFgs = 0;
  AMMask metaFgs = 0;
  uint32_t activePeriod = 0;
  int32_t shipIndex = 0;
  AMTime time = 0;
  uint32_t working = 0;
  AMMask cursorsActive = 0;
  AMMask cursorAccess = 0;
};

// The node table, indexed by a node's number in the local cluster.
class AllocManagerNodeList {
 public:
  AllocManagerNodeList() = default;
  ~AllocManagerNodeList();
  AllocManagerNodeList(const AllocManagerNodeList&) = delete;
  AllocManagerNodeList& operator=(const AllocManagerNodeList&) = delete;

  // 2 slots; 12 without memory.
  Errno init();
  // The index of an address, -1 when it has none: a special address, a
  // number of AMMaxNodeIndex or more, or one the cluster does not know.
  static int nodeIndex(uint32_t addr);
  AllocManagerNode* find(uint32_t addr) const;
  // A new entry (Unavailable, 0 regions); 12 for an address without an
  // index or without memory.
  Errno insertNode(uint32_t addr, AllocManagerNode** out);
  // At least n slots; 12 without memory, the table left as it was.
  Errno expand(int n);
  void resetCursorAccess(bool one, AMCursorId id);
  void resetCursorActive(bool one, AMCursorId id);
  // The next node to ship allocations to, round the table from the
  // requester's last one: allocatable or holding free regions. AllocNoNode
  // when none, or the requester has no entry.
  uint32_t findShipTarget(uint32_t requester);
  // The next node round the table from the requester that is available, has
  // been given regions and has not been tried under the cursor.
  uint32_t findCursorTarget(uint32_t requester, AMCursorId cursor);

  int32_t nSlots = 0;
  AllocManagerNode** slots = nullptr;
};

struct AllocManagerCursor {
  uint16_t check = 0;
  uint8_t kind = 0;
  uint8_t size = 0;
  int32_t disk = -2;
  AMMask fgs = 0;
  int32_t users = 0;
  AMRealTime openTime = 0;
  AMRealTime activeTime = 0;
};

// One sync period of the history ring: its start, the figures at its end,
// and what the manager did in it.
struct AMHistRecord {
  AMRealTime start = 0;
  int32_t allocatingNodes = 0;
  int32_t activeNodes = 0;
  int32_t shippingNodes = 0;
  int32_t freeRegions = 0;
  int32_t unassignedRegions = 0;
  int32_t priorActiveRegions = 0;
  int32_t fullRegions = 0;
  int32_t assigned = 0;      // by region requests
  int32_t released = 0;      // by updates
  int32_t revokes = 0;
  int32_t queryAssigned = 0;
  int32_t queryOthers = 0;   // queries of regions another node owns
};
constexpr int AMHistRecords = 64;
// A sync starts a new period once this many seconds have passed.
constexpr int AMSyncPeriodSeconds = 60;

inline uint32_t amCursorSlot(AMCursorId id) { return id & 0xFFFF; }
inline AMMask amCursorBit(AMCursorId id) { return 1u << (amCursorSlot(id) % 32); }

class AllocManager {
 public:
  // On the file system's manager only (231 elsewhere); 12 without memory.
  // *err holds the outcome; a failed object is destroyed by its maker.
  AllocManager(StripeGroup* sg, Errno* err);
  ~AllocManager();
  AllocManager(const AllocManager&) = delete;
  AllocManager& operator=(const AllocManager&) = delete;

  // State 5, every waiter woken; allocMgrMutex taken here.
  void shutdown();
  // allocMgrMutex held.
  void getAllocMStatusM(allocMStatus* out);

  // ---- Regions (allocMgrMutex held).
  AllocManagerList* determineList(const AllocManagerRegion& r);
  // The region must be on no list.
  void updateAndEnqueueRegion(uint32_t regNo, bool updateSpace, AllocFlags status, uint32_t owner,
                              int64_t freeData, int64_t freeMeta, AMMask dataFgs,
                              AMMask metaFgs, AMMask cursorAccess);
  void updateRegionStatus(uint32_t regNo, AllocFlags status, uint32_t owner);
  void updateRegionStatusViaInfo(uint32_t regNo, const AllocRegionInfo& info, AMMask access);
  // The list the region is on.
  AllocManagerList* listOf(uint32_t regNo);

  // ---- Nodes (allocMgrMutex held). state NodeNoChange leaves it; with
  // set, regions becomes the count, else it is added; status may be null.
  Errno updateNode(uint32_t node, int32_t state, bool active, bool set, int32_t regions,
                   const allocCStatus* status, AMTime time);

  // ---- Cursors (allocMgrMutex held but for closeCursor).
  AMCursorId findCursorId(int32_t disk, int kind, int size, AMMask fgs,
                          AllocManagerCursor** out);
  Errno doOpenCursor(uint32_t node, int32_t disk, int kind, int size, AMMask fgs,
                     AMCursorId* out);
  void doCloseCursor(AllocManagerNode* n, AMCursorId id, bool keepAccess);
  bool validCursorId(AMCursorId id) const;
  // Message 17.
  Errno closeCursor(uint32_t node, AMTime time, AMCursorId id, bool keepAccess, AMTime* outTime);
  void updateNodeCursorAccess(uint32_t node, AMMask mask);
  void checkRegionCursorAccess(uint32_t regNo);
  void checkNodeCursorAccess(uint32_t node, AMMask data, AMMask meta);
  void resetRegionCursorAccess(bool one, AMCursorId id);

  // ---- Region assignment: messages 3 to 7 and 10 (allocMgrMutex taken
  // here; requestRegion and queryRegions may drop it inside a recovery).
  // out has room for AllocMaxRegionsPerMsg entries.
  Errno requestRegion(uint32_t requester, AMTime time, AMCursorId cursor, uint32_t lastTried,
                      int kind, int size, AMMask fgs, int32_t disk, uint32_t max, AMTime* outTime,
                      AMCursorId* outCursor, uint32_t* shipTarget, int* n, AllocRegionInfo* out);
  Errno queryRegions(uint32_t node, AMTime time, int n, const uint32_t* regNos, AMTime* outTime,
                     AllocRegionInfo* out);
  // entries: n converted entries of allocMsgUpdateRegionData with their
  // per-disk records, length bytes; errs has room for n.
  Errno updateRegion(uint32_t node, AMTime time, uint32_t msgNo, const allocCStatus& cs, int n,
                     uint32_t nDisks, const char* entries, int length, int32_t* errs,
                     allocMStatus* ms, AMTime* outTime);
  Errno updateISegment(uint32_t node, AMTime time, int n, const InodeSegmentInfo* segs,
                       AMTime* outTime);
  // allocMgrMutex held: the region as the replies carry it; a number
  // without a region, no owner and zeros.
  AllocRegionInfo regionInfo(uint32_t regNo) const;
  static AllocRegionInfo unknownRegion(uint32_t regNo);
  // The file system's free inodes, as the inode-allocation server counts
  // them.
  void refreshFreeInodes();
  // allocMgrMutex held: the best region of a list for a search, taken off
  // it; AMNoRegion when none qualifies.
  uint32_t findBestItem(AllocManagerList* l, AMCursorId cursor, bool dataSide, AMMask mask,
                        uint32_t flags);
  AMMask getMaxFGMask(int kind, int32_t disk);
  Errno getAllocShipTarget(uint32_t requester, AMCursorId cursor, uint32_t lastTried,
                           uint32_t* out);
  Errno doUpdateRegions(uint32_t node, const AllocRegionInfo& info, int d,
                        const freeInfoPerDisk* perDisk, AMMask* data, AMMask* meta);

  // ---- Ownership (message 9; allocMgrMutex taken here, dropped while a
  // revoke, message 13, is out).
  Errno requestOwnership(uint32_t node, AMTime time, uint32_t regNo, bool wait, AMTime* outTime,
                         AllocRegionInfo* out);
  // allocMgrMutex held.
  Errno sendRevokeOwnership(uint32_t regNo);
  // Waits while the region is under revoke (flag P), then sets P when set.
  Errno waitForPendingRevoke(uint32_t regNo, bool set);
  void completePendingRevoke(uint32_t regNo);

  // ---- Recovery (allocMgrMutex held but for recover and recoveredNodes,
  // which take it). recoverRegions drops it while the nodes answer.
  Errno recover();
  Errno startRecovery(uint32_t node);
  // Under allocMgrMutex: the recovery a request needs before it is
  // served, run again while nodes refuse it for not knowing this manager.
  Errno recoverForRequest(uint32_t node);
  Errno recoverRegions(uint32_t node, bool freeSpace);
  Errno recoveredNodes(int n, const uint32_t* list);
  // list may hold AllocNoNode, which stands for the unowned regions.
  void doRecoveredNodes(int n, const uint32_t* list);
  Errno checkForFailedNode(uint32_t regNo, bool force, bool wait);
  void markNodeFailed(uint32_t node);
  void configChange();
  // The failure groups of the disks usable for data and for metadata.
  void computeMaxFgs();
  void setRecoveryState(int32_t s);
  bool configChanged() const;

  // ---- Free-space figures (message 8; allocMgrMutex taken here, dropped
  // while the nodes scan): per disk, summed over every region by a
  // collection the first request starts, cached for later ones. out has
  // room for the file system's disks; *disks says how many it got.
  Errno requestFreeInfo(uint32_t node, AMTime time, bool cachedOk, AMRealTime* completed,
                        int* disks, freeInfoPerDisk* out, int* broken, AMTime* outTime);
  // allocMgrMutex held. The next region for a scanning node, taken off its
  // list; AMNoRegion when none is left; 11 when a region first has to be
  // revoked from a node that takes no part.
  Errno findRegionForFreeInfo(uint32_t node, bool first, uint32_t* regNo);
  // allocMgrMutex held: a region's update while a collection runs.
  void updateFreeInfo(uint32_t regNo, const AllocRegionInfo& info, int d,
                      const freeInfoPerDisk* perDisk);
  Errno findRegionToRevoke();
  void deleteFreeInfoData();
  void addWorkingNode(uint32_t node);
  void removeWorkingNode(uint32_t node);
  bool isNodeWorking(uint32_t node) const;

  // ---- The sync period (allocMgrMutex taken here): at most once a
  // minute the counters age, recovery moves on, regions are balanced.
  // Always 0.
  Errno sync();
  // allocMgrMutex held: the current history record closed, the next opened.
  void newHistPeriod();
  AMHistRecord& hist() { return histRing[histIndex]; }
  // allocMgrMutex held: a reduction (message 12) when assigned regions
  // are many and available ones few; once per period.
  void doRegionControl();
  // allocMgrMutex held, dropped while the nodes answer: 218 when none
  // answered, else the first error of applying an answer.
  Errno sendReduceRegions();

  // The manager's clock, in seconds; shift moves it for tests of the
  // period.
  AMRealTime now() const;
  int64_t clockShift = 0;

  // The dump; level > 0 adds one line per region. The caller holds
  // allocMgrMutex when it could get it without waiting (locked): the
  // free-space sums, which a collection frees, print only then.
  void display(int level, bool locked);

  AMTime nextTime() { return ++amTime; }

  StripeGroup* sgP;
  int32_t useCount = 0;
  AMTime startMsg = 0;
  AMRealTime startTime = 0;
  int32_t recoveryState = RecoveryRequired;
  AMRealTime stateTime = 0;
  uint32_t statePeriod = 0;
  int32_t config = 0;
  AMRealTime recoveryStarted = 0;
  AMRealTime recoveryEnded = 0;
  int32_t regionControl = 0;
  uint32_t regionControlPeriod = 0;
  AMTime amTime = 0;
  int64_t freeData = 0;
  int64_t freeMeta = 0;
  int32_t freeInodes = 0;
  AMMask maxDataFgs = 0;
  AMMask maxMetaFgs = 0;
  AMMask freeDataFgs = 0;
  AMMask freeMetaFgs = 0;

  uint32_t nRegions = 0;
  AllocManagerRegion* regions = nullptr;

  // Region counters.
  int32_t nAvail = 0;
  int32_t nUnavail = 0;
  int32_t nAssigned = 0;
  int32_t nFull = 0;
  int32_t nFree = 0;
  int32_t nActive = 0;
  int32_t nPrior = 0;

  AllocManagerList recoverList;
  AllocManagerList dataBlockList[7];
  AllocManagerList metaBlockList[7];
  AllocManagerList unbalBlockList[3];
  AllocManagerList activeList;
  AllocManagerList fullList;
  AllocManagerList failedList;
  AllocManagerList brokenList;

  // Node counters.
  int32_t nNodes = 0;
  int32_t nAllocating = 0;
  int32_t nShipping = 0;
  int32_t nUnavailNodes = 0;
  int32_t nRecovering = 0;
  int32_t nActiveNodes = 0;
  int32_t nPriorNodes = 0;
  AllocManagerNodeList nodes;

  AllocManagerCursor cursors[AMCursorSlots];
  int32_t nCursorsActive = 0;
  int32_t maxCursorsActive = 0;
  int32_t maxCursorUsers = 0;
  int32_t nOpenReqs = 0;
  int32_t nOpenDisks = 0;
  int32_t nCursorWaits = 0;
  int32_t nOpens = 0;
  int32_t nCloseReqs = 0;
  int32_t nCloseAccess = 0;
  int32_t nCloseInvalid = 0;
  int32_t nCloseInactive = 0;
  int32_t nRegionReqs = 0;
  int32_t nRegionInvalid = 0;
  int32_t nRegionEAgain = 0;
  int32_t nRegionShip = 0;
  int32_t nRegionNoSpace = 0;
  int32_t nQueryGiven = 0;
  int32_t nOwnershipReqs = 0;
  int32_t nRevokes = 0;
  int32_t nQueryOthers = 0;
  int32_t nUpdateBroken = 0;
  int32_t nUpdateStale = 0;

  // Recovery counters.
  int32_t nInitialRecoveries = 0;
  int32_t nFreeSpaceRecoveries = 0;
  int32_t nCompletedRecoveries = 0;
  int32_t nConfigChanges = 0;
  int32_t nNodeFailures = 0;
  int32_t nFailedOwnerRegions = 0;
  int32_t nReclaimed = 0;
  int32_t nRecoveredNodes = 0;

  // The free-space collection and its cache.
  struct FreeInfo {
    int32_t running = 0;
    int32_t collectorWaiting = 0;
    int32_t revokeWanted = 0;
    // A working node that asked for its own region back: revoked too.
    uint32_t revokeFrom = AllocNoNode;
    AMRealTime start = 0;
    int32_t nDisks = 0;
    int32_t config = 0;
    freeInfoPerDisk* sums = nullptr;
    uint32_t* handOut = nullptr;  // one bit a region still to give out
    uint32_t* missing = nullptr;  // one bit a region without figures yet
    uint32_t index = 0;
    int32_t broken = 0;
    int32_t workingNodes = 0;
    int32_t waits = 0;
    int32_t stalls = 0;  // waits that ended the working nodes' part
    AMRealTime waitStart = 0;
    int64_t waitTotal = 0;
    AMRealTime lastDuration = 0;
    freeInfoPerDisk* cache = nullptr;
    AMRealTime cacheStart = 0;
    AMRealTime cacheDone = 0;
    int32_t cacheBroken = 0;
    uint32_t cachePeriod = 0;
    int32_t cacheConfig = 0;
    int32_t requests = 0, waited = 0, reused = 0, older = 0, collections = 0;
    int32_t recoveries = 0, revokeReqs = 0, tryAgain = 0, errors = 0;
  } fi;
  bool freeInfoCacheValid() const;
  // The collection's run, by the request that started it.
  Errno collectFreeInfo();

  // ---- The allocation summary file (AllocSumFile.cpp).
  // 2 when the descriptor has none; the file opened by inode number with
  // records of a block; the summary object made when missing (12).
  Errno QVSOpenAllocSumFile(StripeGroup* sg, SysFileInstance** out, int openFlags);
  // At recovery: every block read into the region table (haveMutex: the
  // caller holds allocMgrMutex). 0 when there is nothing to read.
  Errno QVSReadAllocSumFile(StripeGroup* sg, unsigned haveMutex);
  // The file made when the descriptor has none, refilled from the map when
  // the last read failed; allocMgrMutex not held.
  Errno QVSCreateAllocSumFile(StripeGroup* sg);
  // allocMgrMutex held (dropped while the blocks are written): every block
  // rewritten from the region table; nothing with skip.
  Errno QVSSyncAllocSumFile(StripeGroup* sg, unsigned skip);
  // One block of the file: read into the table (op 0), or built from the
  // map (1) or the table (2) and written.
  Errno CRW_SumFile(StripeGroup* sg, SysFileInstance* oi, int block, int op);
  Errno readSumFileRecord(StripeGroup* sg, SysFileInstance* oi, int block);
  // Block b of the file (a block of bytes) taken into the summary object
  // and the region table; 22 (state 3) for a block that does not match.
  Errno applySumFileBlock(int b, const char* block);
  // The blocks of the file on up to 8 workers.
  Errno runSumFileWork(StripeGroup* sg, SysFileInstance* oi, int op);
  int sumFileBlocks() const;

  AllocSummaryFile* sumFile = nullptr;
  int32_t sumFileState = 0;  // AllocSumState

  uint32_t syncPeriod = 0;
  int64_t syncStarted = 0;
  AMHistRecord histRing[AMHistRecords];
  int32_t histIndex = 0;
  int32_t nReductions = 0;

 private:
  void counterForState(int32_t state, int delta);
  // The wait of a search for a free cursor slot: 666, 231, or 0 to retry.
  Errno waitForCursorM();
  // The dump's parts, in its order: the state and totals, the region lists
  // (a line per region when level > 0), the nodes, the cursors, the free-
  // space collection (its sums and lists when locked).
  void displayState();
  void displayLists(int level);
  void displayNodes();
  void displayCursors();
  void displayFreeInfo(bool locked);
};

// ---- The file system's manager, through the stripe group.

// Under allocMgrMutex: a manager made unless there is one or the file
// system has no regions yet (*made tells); its construction error (the
// half-built one destroyed).
Errno startAllocManager(StripeGroup* sg, bool* made = nullptr);
// Shuts the manager down and lets it go: the last release destroys it.
void stopAllocManager(StripeGroup* sg);
// With beginOp set a file-system-manager operation is begun first (its
// error returned). The manager with its use count raised, or null with 231
// when there is none or it is shut down.
AllocManager* accessAllocManager(StripeGroup* sg, bool beginOp, Errno* err);
void releaseAllocManager(StripeGroup* sg, bool endOp);
// The manager's sync period; 0 without a manager.
Errno syncAllocManager(StripeGroup* sg);
// Without a manager: zeroes with one allocating node.
void getAllocManagerStatus(StripeGroup* sg, allocMStatus* out);
// Hooks the manager into the appointment, the resignation, service 8 and
// the dump; at start-up.
void allocManagerClassInit();
// The dump of every file system's manager; level > 0 with regions.
void AllocMgrDump(int level);
// Service 8's handler of the manager's messages on this node.
Errno AllocManagerHandleMsg(RpcContext* ctx, char* body);
// The manager's recovery, on thread "Alloc Recovery Helper Thread"; 12 when
// the thread cannot be made.
Errno recoverAllocManager(StripeGroup* sg);
// The logs of failed nodes are replayed: their regions reclaimed.
Errno notifyAllocManager(StripeGroup* sg, int n, const uint32_t* nodes);
