#pragma once
// Service 8, version 1: the allocation service (records in fs/AllocMsgs.h).
// Its table names 19 message types: 0 to 2 go to the segment-ownership
// handler, 3 to 10, 16 and 17 to the allocation manager, and 11 to 15 and
// 18 to AllocClientHandleMsg, which every node that mounts a file system
// runs for what the manager and the other nodes send it.
//
// The client handler finds the file system by the 8-byte uid at the start
// of the body, checks the sender, walks the records behind the uid, carries
// each out through the file system's allocation client (AllocClientOps)
// and answers all of them with one reply of one record per request record.
// A record that is too short, of a type not served here, or whose counts
// run past its end is answered with 22; the records before it are carried
// out. A record whose length field is below a header ends the walk.

#include <cstddef>
#include <cstdint>

#include "classes/basic/Errno.h"
#include "fs/AllocMsgs.h"

class StripeGroup;
struct RpcContext;

// The registered names; 18 carries the name the service has always had.
enum AllocServiceType : uint8_t {
  allocMsgTyepFlushDealloc = allocMsgTypeFlushDealloc,
  ALLOC_NTYPES = 19,
};

// What the handler asks of a file system's allocation client. Each call
// is made with no map mutex and no region lock held.
class AllocClientOps {
 public:
  virtual ~AllocClientOps() = default;
  // The map's allocation flag: mode 0 shared behind waiting exclusive
  // requests, mode 2 shared even while exclusive requests wait.
  virtual void acquireAllocFlag(int mode) = 0;
  virtual void releaseAllocFlag() = 0;
  virtual void getAllocMgrAddr(uint32_t* addr, int32_t* changeCount) = 0;
  // The node's status words, read under the alloc mutex.
  virtual void getCStatus(allocCStatus* out) = 0;
  virtual Errno phase1Recovery(uint32_t mgr, uint64_t startMsg, uint32_t startTime,
                               uint64_t* recoveryTime) = 0;
  virtual Errno startPhase2Recovery(uint32_t mgr, uint64_t time, uint32_t freeSpace) = 0;
  virtual void updateAllocMStatus(const allocMStatus& s, uint32_t startHelpers) = 0;
  virtual Errno reduceRegions(uint64_t time, const allocMStatus& s, allocCStatus* out,
                              uint64_t* outTime) = 0;
  virtual Errno revokeOwnership(uint64_t time, uint32_t regNo, uint64_t* outTime) = 0;
  virtual Errno allocRemote(uint64_t time, const allocMsgAllocBlock& req, uint8_t outAddr[12],
                            uint64_t* outTime) = 0;
  virtual Errno deallocRemote(uint64_t time, uint32_t regNo, int32_t n,
                              deallocFuncshipElement* elems, uint64_t* outTime) = 0;
  virtual Errno flushDeallocQueue(uint32_t flags) = 0;
  // The handler's count of one message by its result (0, 125, 248, 666
  // or another error).
  virtual void countMessage(Errno rc) = 0;
  // The statistics of the messages handled, for the dump.
  virtual void displayStats(const char* fsName) = 0;
  // What shipped allocations are checked against.
  virtual int32_t diskCount() = 0;
  virtual int32_t subblocksPerBlock() = 0;
};

// The allocation client of a mounted file system, held for the caller until
// it is released, or null while it has no block allocation map: the map
// waits for the holds before it goes. The map's class start-up sets both.
using AllocClientFinder = AllocClientOps* (*)(StripeGroup* sg);
using AllocClientRelease = void (*)(AllocClientOps* ops);
void setAllocClientFinder(AllocClientFinder f, AllocClientRelease release = nullptr);
// The manager's handler of 3 to 10, 16 and 17 on the node that runs it; a
// node without one answers them with 125 (not ready).
using AllocManagerHandler = Errno (*)(RpcContext* ctx, char* body);
void setAllocManagerHandler(AllocManagerHandler h);

// Registers service 8 at start-up; the registration's error.
Errno init_alm_comm();

Errno AllocClientHandleMsg(RpcContext* ctx, char* body);

// What a handler of service 8 does with each record of a message.
class AllocRecordServer {
 public:
  virtual ~AllocRecordServer() = default;
  // The most bytes the reply to a record of this type takes.
  virtual int maxReplyLen(uint32_t type) = 0;
  // One converted record carried out, its reply built at rep (zeroed, with
  // room for maxReplyLen): the reply's error; *repLen its length.
  virtual Errno serve(char* rec, int recLen, char* rep, int* repLen) = 0;
};
// The records behind the file system's id of a message of len bytes, each
// converted and served, their replies laid end to end in reply (of
// AllocReplyBufBytes): the bytes of the replies. A record that does not
// convert is answered 22 with its own time; one whose length is below a
// header or past the message ends the walk, as does a reply that would
// pass the buffer.
int allocServeRecords(RpcContext* ctx, char* body, int len, char* reply, AllocRecordServer* s);

// Flags a FlushDealloc may carry; the others are dropped on receipt.
constexpr uint32_t AllocFlushFlagsAccepted = 0x1 | 0x2 | 0x10;
constexpr int AllocReplyBufBytes = 33792;
// How the handler gets its reply buffer (null: none to be had).
extern char* (*allocReplyBufferGet)(size_t bytes);
// A shipped allocation names its reference address with at most this many
// copies.
constexpr int AllocShipMaxRefCopies = 2;
