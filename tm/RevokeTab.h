#pragma once
// The revoke on the holding node: a revoke request per received revoke,
// queued on its token type's revoke table and carried out by the table's
// revoke workers, which wait (parked on the lock object, no thread held)
// for local holders the reduced token would not permit, call the type's
// revoke callback and reduce the token through the token client's
// relinquish, which answers the requester.
//
// Lock order: shared hash table mutex, a cached object's mutex, then the
// global revoke mutex ("Revoke Table"), which is never held while a request
// is handled.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/NodeAddr.h"
#include "lockmgr/CacheObj.h"
#include "lockmgr/RevokeQueue.h"
#include "tasking/sync/ThCond.h"
#include "tasking/sync/LockRanks.h"
#include "tm/TmMsgs.h"

class SharedHashTab;
class TokenClass;
class RevokeTab;
struct RevokeReq;

// A revoke as the message handler hands it on; valid only during the call.
struct RevokeMsg {
  RevokeReq* rr;        // to answer
  TokenClass* tc;       // the token domain
  TokenID_t tokenId;    // object key, then the types
  NodeAddr reqAddr;     // the requesting node
  int32_t reqMode;      // the mode it wants
  int32_t msgNum;
  uint32_t reqFlags;    // its acquire flags
  int64_t revSeqNum;    // never 0
};

// Accepts one revoke: queues it on its type's revoke table, or answers it
// at once (302 for a revoke already queued for the object; 22 for a type
// without a revoke table or a mode no token has; 666 after a panic of the
// file system).
Errno TokenRevokeHandler(RevokeMsg* msg);

// "New" .. "Done", else "???".
const char* revokeRequestStateName(int state);

// One accepted revoke, from acceptance until its answer; it holds its
// cached object and a use of the object's file system all that time. Lives
// in the shared pool.
struct RevokeRequest : RevokeQueueEntry {
  TokenClass* tc;
  RevokeReq* rr;  // to answer
  TokenID_t tokenId;
  ObjKey key;
  uint16_t type;
  CacheObj* obj;  // held by the request
  int32_t reqMode;
  uint32_t reqFlags;
  NodeAddr reqAddr;
  int64_t revSeqNum;
  int32_t waitCount;     // times it found conflicting local holders
  int32_t reserveOwned;  // its pending bits are the lock object's lock_reserve

  // On a worker: 1 when finished (state Done), 0 when parked on the lock
  // object. Takes and releases the object's mutex.
  int handle(RevokeTab* tab);
  void dump(const char* prefix) const;

 private:
  struct Pass;
  // The mode to keep of a held share mode against the one wanted.
  LockModeEnum shareModeKept(const LkObj* lk) const;
  // The answer to the requester with the object mutex released around it.
  void replyM(Errno rc);
  // The steps of handle, the object's mutex held: the mode the token goes
  // down to, the revoke (now, after the local holders, or parked), the
  // token given up to that mode, and the lock object left as it was found.
  LockModeEnum downgradeModeM(const LkObj* lk, bool compactable, bool* callNow) const;
  Errno revokeM(RevokeTab* tab, LkObj* lk, Pass& p);
  Errno relinquishM(LkObj* lk, Pass& p);
  int settleM(RevokeTab* tab, LkObj* lk, Errno err, const Pass& p);
};

// Most revoke workers of all tables together.
constexpr int MaxRevokeWorkers = 20;
// Thread pool 5's size on a multi-node cluster.
constexpr int RevokePoolThreads = 33;

// The revoke requests of one token type and the workers that carry them out.
// The queue's fields are guarded by revokeMutexP.
class RevokeTab : public RevokeQueue {
 public:
  // The revoke mutex, announced to the kernel side; on a multi-node cluster
  // thread pool 5 gets its size. Installs the lock layer's revoke hooks.
  // 12 when the shared pool has no room.
  static Errno Initialize();
  RevokeTab(SharedHashTab* table, uint16_t type);
  static void* operator new(size_t size) noexcept;
  static void operator delete(void* p);
  RevokeTab(const RevokeTab&) = delete;
  RevokeTab& operator=(const RevokeTab&) = delete;

  // The table of a token type, or null.
  static RevokeTab* ofType(int type);

  void startRevokeWorker();
  void startRevokeWorkerMutexHeld();
  void dump() const;

  static int32_t nRevokeWorkersTotal;

  SharedHashTab* table;
  uint16_t type;

 private:
  static void workerBody(void* tab);
  // The revoke mutex held: the worker should leave.
  bool surplusM() const;
};
