#pragma once
// A token domain (TokenClass): the token manager's state for one mounted
// file system on one node. On the node that serves the domain its hash
// table holds the server's tokens (TokenServer.h); on every node it carries
// the server's id, the queues, the prefetch and release tables and the
// statistics. The node keeps its domains in one class table of 512 slots,
// each with a shared-exclusive lock: a slot's shared hold keeps its domain
// from being emptied; its exclusive hold installs, re-initialises or
// empties it. Slots are never freed; a disabled domain stays in its slot
// and is re-initialised in place when its file system's domain is made
// again.
//
// Lock order: the token band of tasking/sync/LockRanks.h.

#include <cstdint>

#include "classes/basic/DiskUID.h"
#include "classes/basic/Errno.h"
#include "classes/basic/NodeAddr.h"
#include "tasking/sync/ThCond.h"
#include "tasking/sync/LockRanks.h"
#include "tasking/sync/ThSXLock.h"
#include "tm/TmMsgQueue.h"

class ClusterConfiguration;
class CopysetRevoke;
class StripeGroup;
class Thread;
class TokenHashTable;
class Token;
struct ClientNode;
struct multiEntry;
struct prefetchRequest;
struct Request;
struct RangeRequest;
struct ReturnableMultiAcquire;
struct TellInput;
struct TokenID_t;

// Recovery states.
enum : int32_t {
  tcActive = 1,
  tcRecovering = 2,
  tcDisabled = 3,
};

// Trash_Domain's flags: bit 0 quiesces, clear empties.
constexpr int TrashQuiesce = 1;
constexpr int TrashEmpty = 0;
// Emptying stops the daemon when tokens still remain in this pass while
// threads work in the domain, and gives up after the last.
constexpr int TrashAssertPass = 29;
constexpr int TrashLastPass = 30;

// The token manager's recovery phases, as the file system's manager runs
// them on every node of the file system: FailureCleanup's phase.
enum TmRecPhase : int32_t {
  TM_PHASE_BLOCK = 0,         // the nodes failed; recovering when one is the server
  TM_PHASE_UNBLOCK = 1,       // STM_Unblock, then the cache-size statistics reset
  TM_PHASE_TRANSFER = 2,      // this node's tokens reported to the new server
  TM_PHASE_CLEANUP_NODE = 3,  // STM_Unblock alone (a node's cleanup request)
  TM_PHASE_MIGRATE = 4,       // the server's tables discarded
  TM_PHASE_MIN_TRANSFER = 5,  // the transfer after a shrink of the file cache
};
constexpr int TmLastRecPhase = TM_PHASE_MIN_TRANSFER;
// tcFlags: the transfer runs after a shrink of the file cache (phase 5),
// which the new server's free-memory check leaves alone.
constexpr uint32_t TcMinTransferFlag = 1;
// FailureCleanup: the domain was disabled while the phase ran.
constexpr Errno TmDomainGone = -1;

constexpr int TmClassTableSlots = 512;
constexpr int TmWaitQueues = 64;

// Request tables: per entry six triples {type, preferred, fallback} for
// Inode, Mnode, DMAPI, SMBOpen, SMBOpLk and BR; release tables six pairs
// {type, mode}, mode 9 leaving the type unchanged.
constexpr int OptEntries = 64;
constexpr int ReleaseKinds = 6;
constexpr uint8_t ReleaseKeep = 9;
struct OptTriple {
  uint8_t type;
  uint8_t preferred;
  uint8_t fallback;
};
struct opt_list {
  OptTriple entry[OptEntries][6];
};
struct ReleasePair {
  uint8_t type;
  uint8_t mode;
};
struct req_list {
  ReleasePair kind[ReleaseKinds][6];
};
extern opt_list multi_req, multi_req_agr, multi_req_none;
extern req_list multi_rel;
// Fills entries 16 to 63 of the three request tables from 0 to 15.
void InitOptReqTab();
// "READ", "READ NO_BR", "UNUSED16" and so on.
void optEntryName(int entry, char* buf, int len);

struct TcNodeStats {
  int32_t ReqCount;
  int32_t StealCount;
  int32_t cliMaxFilesToCache;
};

struct TcClassSlot;

class TokenClass {
 public:
  // With its file system's domain existing already the record is not
  // registered; with every slot taken it stays disabled. *err: tcInit's.
  TokenClass(int16_t server, StripeGroup* sg, opt_list* opt, req_list* req, Errno* err);
  ~TokenClass();
  TokenClass(const TokenClass&) = delete;
  TokenClass& operator=(const TokenClass&) = delete;
  static void* operator new(size_t size) noexcept;
  static void operator delete(void* p);

  Errno tcInit(int16_t server, StripeGroup* sg, opt_list* opt, req_list* req);
  void tcCleanup();

  // The recursive class lock.
  void tcLock();
  void tcUnlock();
  bool tcLockedByMe() const;
  // The class lock held: one wait for the end of recovery; callers loop.
  Errno tcAwaitRecovery();

  // A new token for the id, inserted and held once; null without memory.
  Token* tcGetToken(TokenID_t* id);
  // The existing token, held once, or null.
  Token* tcFindToken(TokenID_t* id);

  // One recovery phase for nodes (FailureCleanup.cpp): 0, an error,
  // TmDomainGone, or 22 for no phase.
  Errno FailureCleanup(int phase, const NodeAddr* nodes, int n);
  // The failed nodes forgotten: their queued requests answered 5, on the
  // server their holdings removed and the transitions they own ended; the
  // recovery queue's other requests run again and the domain is active.
  Errno STM_Unblock(const NodeAddr* nodes, int n);
  // Phases 2 and 5 (TokenTransfer.cpp): nodes[0] becomes the server, the
  // domain recovers, and every token this node holds is reported to it.
  Errno STM_Transfer(const NodeAddr* nodes, int n);

  // Quiesce: the domain disabled, its waiters woken. Empty: passes over its
  // tokens until none is left; 11 while its slot cannot be had
  // exclusively, -1 when handlers kept tokens through the last pass.
  Errno Trash_Domain(int flags);

  void setTokenPrefetchLevel();
  // The cluster of the domain's file system (this node's cluster when it
  // names none).
  ClusterConfiguration* getClusterCfgP() const;
  // This node's id in the domain's cluster.
  int16_t getnodeid();
  // -1 for an address that is no configured node.
  int16_t addr2NodeId(NodeAddr a);
  NodeAddr id2NodeAddr(int16_t id);

  void tcDumpStats();
  void tcDump(bool withLocks);

  // The server's side of a whole-object tell request (TellRequest.h): the
  // reply length, or MSG_QUEUED.
  int HandleTellRequest(const TellInput& in, char** reply);
  // The server's side of a byte-range tell request (types 7 and 8), its
  // ranges in rr: the reply length, or MSG_QUEUED.
  int HandleBRTellRequest(const TellInput& in, const RangeRequest& rr, char** reply);
  // Holder queries on the server (QueryRequest.h): the reply's length;
  // *reply may become a malloc'ed buffer of its own.
  int HandleQueryRequest(const Request& q, char** reply);
  int HandleBRQueryRequest(const RangeRequest& rr, char** reply);
  // The requester's node blocked and cleaned up (RoWireBytes of reply).
  int HandleCleanupRequest(const Request& q, char* reply);
  // A second tell: the holders' modes after the requester's revoke.
  Errno fixClientMode(Token* token, int type, const CopysetRevoke* csr);
  // The byte-range slot of a multi-release: the holder's ranges over the
  // whole file lowered to mode; the token's mutex held.
  void releaseSubTokenBR(Token* token, ClientNode* cn, int mode, int64_t seqNum);
  // Multi-release by the release table row of the request's flags.
  void releaseAllTokens(Token* token, const Request& q);
  // Multi-acquire after a grant: the prefetch row of the request's flags.
  void getMoreTokens(Token* token, ClientNode* cn, const Request& q, const prefetchRequest& pr,
                     ReturnableMultiAcquire* rma);
  void acquireSubToken(Token* token, ClientNode* cn, int idx, bool requested, int want,
                       int fallback, int64_t seq, multiEntry* result, NodeAddr* mnode);
  // The byte-range slot of a multi-acquire: the whole file in want, else in
  // fallback, when no other holder conflicts; the token's mutex held.
  void acquireSubTokenBR(Token* token, ClientNode* cn, int want, int fallback, int flags,
                         int64_t seq, multiEntry* result);

  int32_t tcLockNest;
  Thread* owner;
  RankedMutex<RankTokenClass> classMutex;  // "aTokenClassMutex"
  ThCond classCond;     // "aTokenClassThCond": waiters for the end of recovery
  TokenHashTable* hashTable;
  tmMsgQueue_t recoveryQueue;
  tmMsgQueue_t waitQueues[TmWaitQueues];
  void* revokeList;  // RevokeReq received by this node
  int32_t tcPctMaxFilesToCache;
  bool recoveringNodes[4096];  // the failed nodes, by id
  StripeGroup* sg;
  DiskUID domainId;  // the file system's
  int16_t server;    // node id of the token server
  uint32_t tcServerChangeCounter;
  uint32_t tcFlags;
  opt_list* prefetchTable;
  req_list* releaseTable;
  int32_t tcRecoveryState;
  int32_t tcThreads;
  uint32_t samples[11];
  uint64_t acquires, totalHits, totalPrefetches, revokes, nTellServers;
  uint32_t nTokens, ServerRanges, ClientRanges;
  uint64_t ClientReclaims, ServerReclaims, totalRequests, requestsAtLastSample;
  uint32_t lastIntervalRequests;
  uint64_t tryFastTrack, gotFastTrack;
  uint32_t typeHits[13], typePrefetches[13], typeRevokesBeforeUse[13];
  uint32_t entryUsed[OptEntries], entryItemsCached[OptEntries];
  TcNodeStats nodeStats[4096];
  TcClassSlot* slot;

  // One line per client token this node caches for the domain, between a
  // begin and an end line, walked as the transfer walks them.
  void dumpClientTokens();

 private:
  Token* queryTokenOf(const Request& q, TokenID_t* id, char** reply, int* early);
  // Phase 4: off the server only recovering; on it, every token discarded.
  Errno migrate();
  Errno quiesce();
  Errno emptyPass(int pass);
  void wakeClientTokens();
};

// The class lock for a scope.
class TokenClassLock {
 public:
  explicit TokenClassLock(TokenClass* tc) : tc_(tc) { tc_->tcLock(); }
  ~TokenClassLock() { tc_->tcUnlock(); }
  TokenClassLock(const TokenClassLock&) = delete;
  TokenClassLock& operator=(const TokenClassLock&) = delete;

 private:
  TokenClass* tc_;
};

// One slot of the class table.
struct TcClassSlot {
  TcClassSlot() : lock(MutexNameClassTable, CondvarNameClassTable) {}
  TokenClass* tc = nullptr;
  ThSXLock lock;  // "aClassTableLock"/"aClassTableThCond"
};

// Global token-manager state.
extern RankedMutex<RankGlobalClassTable> GlobalClassTableMutex;  // the wait queues
extern StaticThCond GlobalClassTableCond;
extern tmMsgQueue_t GlobalWaitQueue;
extern TcClassSlot* TokenClassTable;  // TmClassTableSlots slots; null before TMInit
extern int32_t TokenClassTableUsed;   // slots ever used

// Token-manager start-up: 0 or 12.
Errno TMInit();

// The file system's active domain, created or re-initialised; null on failure.
TokenClass* AddNewDomain(StripeGroup* sg, NodeAddr server);
// The domain of a file system with its slot held shared (the caller
// releases it with Domain2TClassRelease), or null.
TokenClass* Domain2TClass(const DiskUID& id);
void Domain2TClassRelease(TokenClass* tc);

// Token manager message 3 to the domain's server: a request for domain id
// from node with flags. 12 when the message cannot be built; a send error
// when it could not be sent; else 0 with the error of the server's answer
// in *replyErr.
Errno tmSendCleanup(TokenClass* tc, int16_t node, uint32_t flags, Errno* replyErr);

// The dumps: "tokenmgr" (selector: the whole dump word, or null), the
// domains, and the request statistics.
void tmDump(bool withLocks, const char* selector);
void tmDomains();
void tmDumpStats(bool header);
// The "tokenmgr" command of the debug console.
void DoTokenMgrCmd(const char* text);
