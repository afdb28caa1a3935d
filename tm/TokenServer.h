#pragma once
// The token server's tables: every object that some node holds a token on
// is a Token in its domain's TokenHashTable, with one SubToken per token
// type it covers and a ClientNodeList of the nodes that hold, or are
// changing, a mode of one of them.
//
// A token lives while any reference exists: its creator's, one per
// ClientNode in its list, one per queued request waiting on it, one for a
// sub-token in COPYSET and one for a byte-range sub-token with granted
// ranges. The last tRelease unhashes and destroys it.
//
// Locks (the order: tasking/sync/LockRanks.h): tMutex guards a
// token's sub-tokens and its client list; the domain's class lock guards the
// hash table, its traversal cursor and a count reaching zero.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "classes/basic/Errno.h"
#include "tasking/sync/ThCond.h"
#include "tasking/sync/LockRanks.h"
#include "tm/TmMsgs.h"

class BRTree;
class Thread;
class TokenClass;
class NodeDirectory;
struct NodeChar;
struct ZvcMsgHeader;

// Sub-token and per-node transition states.
enum SubTokenState : uint8_t {
  ST_STABLE = 0,
  ST_ACQUIRING = 1,
  ST_RELINQUISHING = 2,
  ST_COPYSET = 3,
  ST_NO_CHANGE = 4,
};

// stFlags.
enum : uint8_t {
  STF_BR_REF = 0x01,       // byte-range sub-token: one reference for its tree's ranges
  STF_LOCAL_WAIT = 0x02,   // a thread of this node waits on tCondvar
  STF_RECLAIM = 0x04,      // the running transition is the storage monitor's
  STF_BR_SX = 0x40,        // byte-range sub-token: the server tree is in sx form
  STF_QUEUED = 0x80,       // requests wait on a transition wait queue
};

constexpr int SubTokIndexes = 6;
constexpr uint8_t NoSubTokIndex = 14;
// By token type: 2 Inode 0, 3 Mnode 1, 4 DMAPI 2, 5 SMBOpen 3, 6 SMBOpLk 4,
// 7 and 8 BR 5, 10 and 11 0; the others no index.
extern const uint8_t SubTokTypeToIndex[TmTokTypes];
// The index a client's mode, state and sequence number of the token type
// are kept at: a type without an index of its own shares index 0.
int subTokIndex(int tokType);

struct SubToken {
  uint8_t stFlags;
  uint8_t typeState;  // type in bits 3-7, state in bits 0-2
  int16_t stTransNode;

  void init(int type);
  int type() const { return typeState >> 3; }
  int state() const { return typeState & 7; }
  void setState(int s) { typeState = static_cast<uint8_t>((typeState & ~7) | (s & 7)); }
  void stPrint() const;
};
static_assert(sizeof(SubToken) == 4);

struct BRSubToken : SubToken {
  BRTree* tree;
};

struct ClientNode {
  explicit ClientNode(int16_t node);
  static void* operator new(size_t size) noexcept;
  static void operator delete(void* p);

  bool clIsUnused() const;
  void clPrint() const;

  int64_t seqNum[SubTokIndexes];
  uint8_t mode[SubTokIndexes];
  uint8_t state[SubTokIndexes];
  int16_t nodeId;
  ClientNode* next;
};

// One row per order of a list's bucket array.
struct CnlParms {
  uint32_t growAt;
  uint8_t growTo;
  uint32_t shrinkBelow;
  uint8_t shrinkTo;
};
constexpr int CnlMaxOrder = 11;
extern const CnlParms cnlParms[CnlMaxOrder + 1];

class ClientNodeList {
 public:
  ClientNodeList();
  // Frees every node.
  ~ClientNodeList() { clEmptyList(); }
  ClientNodeList(const ClientNodeList&) = delete;
  ClientNodeList& operator=(const ClientNodeList&) = delete;

  ClientNode* clLocate(int16_t nodeId) const;
  void clInsert(ClientNode* node);
  // node must be in the list; it goes back to its subpool.
  void clRemoveNoReorg(ClientNode* node);
  void clResize();
  void clReorg(int order);
  // The nodes removed.
  int clEmptyList();
  void clPrint() const;

  ClientNode** headPP;
  ClientNode* inlineBucket;
  uint16_t size;
  uint8_t order;

 private:
  uint32_t mask() const { return (1u << order) - 1; }
};

class ClientNodeListTraversal {
 public:
  explicit ClientNodeListTraversal(const ClientNodeList* list)
      : list_(list), order_(list->order) {}
  // The next node, or null; the node returned may be removed before the
  // next call.
  ClientNode* traverseNext();

 private:
  const ClientNodeList* list_;
  uint8_t order_;
  uint32_t index_ = 0;
  ClientNode* next_ = nullptr;
};

constexpr int TokenKeyBytes = 10;

class Token {
 public:
  // Type: the base sub-token's (the Inode type for a super token).
  Token(const TokenID_t* id, int type);
  ~Token();
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;

  bool isSuper() const { return key[8] == 1; }
  void tHash(class TokenHashTable* table);
  void tUnhash(class TokenHashTable* table);
  void tHold() { tRefCount.fetch_add(1, std::memory_order_acq_rel); }
  // The caller holds the domain's class lock.
  void tRelease(TokenClass* tc);
  void tLock() { tMutex.acquire(); }
  void tUnlock() { tMutex.release(); }
  void tPrint() const;
  // The sub-tokens: 1 for a plain token, 6 for a super token.
  int nSubTokens() const { return isSuper() ? SubTokIndexes : 1; }
  SubToken* subTokenAt(int i);
  // The key's three words of the hash and of a wait queue.
  uint32_t keyWord(int i) const;

  Token* next;
  Token* prev;
  std::atomic<int32_t> tRefCount;
  uint8_t key[12];  // words 2 and 3 of the ObjKey, majType, minType, two zeros
  RankedMutex<RankTokenServer> tMutex;  // "aTokenMutex": everything below
  ThCond tCondvar;  // "Token condvar"
  ClientNodeList clients;
  SubToken base;
};

class SuperToken : public Token {
 public:
  explicit SuperToken(const TokenID_t* id, Errno* err);
  ~SuperToken();
  static void* operator new(size_t size) noexcept;
  static void operator delete(void* p);

  SubToken mnode;
  BRSubToken br;
  SubToken dmapi;
  SubToken smbOpen;
  SubToken smbOpLk;
};

// The calling thread as an owner of a traversal or a class lock: its
// Thread, or a mark of its own for a thread that has none.
Thread* tmCurrentThread();

// A plain token from the token-memory pool.
void* tokenAlloc(size_t size);
void tokenFree(void* p);

SubToken* getSubToken(Token* token, const TokenID_t* id);

// The ten key bytes of an id.
void tokenKeyOf(const TokenID_t* id, uint8_t out[TokenKeyBytes]);
bool TokenCompare(const TokenID_t* id, const Token* t);

class TokenHashTable {
 public:
  // About n tokens: from 32768 buckets up, doubling while below n; a
  // failing bucket array is halved down to 2048 before the daemon stops.
  explicit TokenHashTable(int n);
  ~TokenHashTable();
  TokenHashTable(const TokenHashTable&) = delete;
  TokenHashTable& operator=(const TokenHashTable&) = delete;
  static void* operator new(size_t size) noexcept { return tokenAlloc(size); }
  static void operator delete(void* p) { tokenFree(p); }

  uint32_t TokenHashFunc(const uint8_t key[TokenKeyBytes]) const;
  Token* thtLocate(const TokenID_t* id) const;

  // Object traversals: refused (null) while another thread owns the
  // table's traversal.
  Token* FirstObj(int i);
  Token* FirstObjTid(int i);
  Token* NextObj();
  Token* NextObjInd();
  void LastObjTid();
  // Trash traversals: taken even from another owner.
  Token* FirstTrash(int i);
  Token* NextTrash();
  void LastTrash();
  Token* thtFindNext(int i, Token* token, bool held);

  Token** thtBucketsPP;
  Token* cursor;
  int32_t thtCurIndex;
  Thread* thtThreadP;
  uint32_t count;
  uint32_t mask;
  uint32_t shift;

 private:
  friend class Token;
  bool ownedByOther() const;
  // From bucket i on: the first token, with the cursor past it.
  Token* stepFrom(uint32_t i, bool acrossBuckets);
};

// The state changes of a sub-token (the caller holds tMutex).
void stChangeState(SubToken* st, TokenClass* tc, Token* token, int newState, int16_t nodeId);
// Whether a request of node nodeId may go on with this sub-token: 0 go
// on; -1 queued (for another node); 5 the domain is disabled; 85 the domain
// went into recovery during a wait; 242 not newer than the request last
// accepted from the node; an error of EnqueueMsg.
constexpr Errno MSG_QUEUED = -1;
// A node id that no node has: every holder conflicts with it, and the
// storage monitor's requests queue as it during its reclaim.
constexpr int16_t TmNobody = 4097;
// The calling thread is "TM monitor storage level".
bool tmOnStorageMonitor();
Errno stAwaitStable(SubToken* st, Token* token, const ZvcMsgHeader* header,
                    const NodeChar* nodeChar, NodeDirectory* cc, int16_t nodeId,
                    const Request* request, const char* body, TokenClass* tc, int flags);
void wakeToken(SubToken* st, TokenClass* tc, Token* token);
void cleanToken(SubToken* st, TokenClass* tc, Token* token);
void cleanTokenBR(BRSubToken* st, TokenClass* tc, Token* token);
