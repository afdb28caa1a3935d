#pragma once
// Cluster fcntl record locks on the holding node: a revoke of a Fcntl
// token range is decided against the locks this node's kernel keeps for
// the file (given up, kept for a local lock with the requester told at
// once, or kept with a proxy sleeper that tells it when the lock goes).
// Answers and wake-ups go to the requesting node over service 10, whose
// handler hands them to this node's kernel.
//
// Lock order: the class mutex "BRL revoke" guards the queue and its counts
// and is never held while a revoke is handled; within one: the kernel's
// revoke lock (kxRLlockRevoke), then the file's mutex. The table of
// expected answers has a mutex of its own, taken alone.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/HiResTime.h"
#include "classes/basic/NodeAddr.h"
#include "classes/basic/WireRecord.h"
#include "lockmgr/CacheObj.h"
#include "lockmgr/ClientToken.h"
#include "platform/cxi/cxiRecLock.h"
#include "tm/TmMsgs.h"

class Mailbox;
class TokenClass;
class StripeGroup;
struct RevokeReq;
struct RangeRevokeMsg;
struct OpenFile;
struct RpcContext;
struct NodeChar;

// ---- Service 10.
constexpr uint16_t RECLOCK_SERVICE = 10;
constexpr uint16_t RECLOCK_VERSION = 1;
enum RecLockMsgType : uint8_t { RecLockPing = 0, RecLockFlock = 1, RecLockRetry = 2, RECLOCK_NTYPES };

// A lock record on the wire, in the sender's order.
struct cxiFlockCommon_t {
  uint16_t l_type;
  uint16_t l_whence;
  uint32_t l_sysid;
  int64_t l_pid;
  uint32_t l_reserved;
  uint32_t l_kword;
  uint64_t l_start;
  uint64_t l_len;
  uint64_t l_owner;
};
static_assert(sizeof(cxiFlockCommon_t) == 48);

// RecLockFlock (64 bytes) and RecLockRetry (its first 16): the requester's
// word and sequence, never converted, and the result.
struct RecLockAnswer {
  uint64_t uword;
  uint32_t rlseq;
  int32_t result;
  cxiFlockCommon_t lock;
};
static_assert(sizeof(RecLockAnswer) == 64);

constexpr int RecLockFlockBytes = 64;
constexpr int RecLockRetryBytes = 16;
extern const WireLayout<11> RecLockFlockLayout;
extern const WireLayout<3> RecLockRetryLayout;

// A received body of type RecLockFlock or RecLockRetry into *out, turned to
// this node's order when swap is set; 74 when it is shorter than its record.
Errno recLockImport(uint8_t type, bool swap, const char* data, int len, RecLockAnswer* out);
// This node's record of type into out (its size of bytes).
int recLockExport(uint8_t type, const RecLockAnswer& a, char* out);

// The caller's bytes of a Fcntl acquire: the requester's sleeper and the
// sequence of its wait, as its kernel gave them.
struct RecLockCallerBytes {
  uint64_t uword;
  uint32_t rlseq;
};

// ---- The holding node's revokes.

struct RecLockRevokeRequest {
  TokenClass* tcP;
  RevokeReq* revokeReqP;
  TokenID_t revId;
  ObjKey key;
  uint16_t tokType;
  int mode;
  ByteRange req;
  int64_t tmSeq;
  uint32_t flags;
  uint64_t uword;
  NodeAddr node;
  uint32_t rlseq;
  uint8_t state;              // the queue's (openfile/RevokeWorkQueue.h)
  RecLockRevokeRequest* next;
  HiResTime created;

  Errno handle();
};

constexpr int MaxRecLockRevokeWorkers = 10;
// The proxy sleepers one requesting node's waiting revokes may have here;
// a revoke past them is answered 11 (the requester asks again).
constexpr int MaxProxySleepersPerNode = 1024;

// The kernel's name of a file's lock list.
uint64_t recLockGnode(const ObjKey& key);

// The handler of Fcntl revokes (RangeRevokeMsg); 22 for a mode other than
// ro and xw.
Errno RecLockRevokeHandler(RangeRevokeMsg* msg);
// Service 10's registration.
Errno RecLockInit();
// The class state; pool 7 sized on a cluster of more than one node.
Errno RecLockInitialize(bool multiNode);
// Mailbox types 37 and 44: the module's retry of a remote waiter and its
// fcntl acquire (registered with the file-system layer's request types).
void HandleMBRemoteRetry(Mailbox* mb);
void HandleMBByteRange(Mailbox* mb);
// Every record lock of the file leaves the kernel, one owner per pass;
// the number of passes.
int RecLockReset(OpenFile* f);
// Gives back the Fcntl ranges in range that no local lock overlaps (the
// whole range without kernel lock state); *count the number given back.
// The file's mutex held, as every token call here.
void RecLockReclaimM(OpenFile* f, ByteRange range, int* count);
// A forced unmount: every record lock of the files of sg whose Fcntl
// tokens this node holds leaves the kernel, each under the file's inode
// lock (ro); 666 with the file system panicked when that lock cannot be had.
Errno RecLockUnmountReset(StripeGroup* sg);
// Every record lock and Fcntl range of the files of sg, as a local panic
// leaves them; then the kernel's acquires are posted to ask again.
void RecLockPanicCleanup(StripeGroup* sg);
// "Pending revoke requests:" of the record-lock revokes.
void RecLockDumpRevokes();
