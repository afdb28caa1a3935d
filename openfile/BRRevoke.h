#pragma once
// Byte-range revokes on the holding node: BR revokes are queued for up to
// 20 "Range revoke worker" threads, each of which decides what part of the
// range to give up from the file's open instances, locks it so that no
// local reader or writer still uses it, and gives the token up, which
// answers the requester. Fcntl revokes give their ranges up at once.
//
// Lock order: the class mutex "BRL revoke" guards the list and the counts
// and is never held while a revoke is handled; within one: the file's
// Inode lock (ro), then its mutex, then its byte-range lock.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/HiResTime.h"
#include "lockmgr/ClientToken.h"
#include "tm/TmMsgs.h"

class TokenClass;
struct RevokeReq;
struct RangeRevokeMsg;
struct OpenFile;

struct RangeRevokeRequest {
  TokenClass* tc;
  RevokeReq* rr;
  TokenID_t revId;
  int mode;
  ByteRange required;
  ByteRange desired;
  int64_t seq;
  uint32_t flags;
  HiResTime arrival;
  RangeRevokeRequest* next;  // the queue's (openfile/RevokeWorkQueue.h)
  uint8_t state;

  void rrrHandle();
  void dump(HiResTime now) const;
};

constexpr int MaxRangeRevokeWorkers = 20;

// The give-up range of a revoke of required within desired, from the
// file's open instances (the file's mutex held).
ByteRange brGiveUpRange(const OpenFile* f, ByteRange required, ByteRange desired, int mode);

// The ranges a revoke works on: the whole file when the request and the
// file's tree differ in share-exclusiveness, or the file has whole-file
// tokens (the file's mutex held).
void brRevokeRanges(const OpenFile* f, uint32_t flags, ByteRange* required, ByteRange* desired);

// The revoke's byte-range lock: required, widened to giveUp where that
// can be had without waiting; when it cannot (41), required alone,
// waiting for local users. *giveUp receives the range locked (the file's
// mutex not held).
Errno brLockForRevoke(OpenFile* f, ByteRange required, int mode, int64_t seq, void** lock,
                      ByteRange* giveUp);

// The handler of RangeRevokeMsg, for the token layer.
Errno RangeRevokeHandler(RangeRevokeMsg* msg);
// The class state and the handler's installation; pool 6 sized on a
// cluster of more than one node.
Errno BRLInitialize(bool multiNode);
// "Pending revoke requests:" with the counts, then the lock statistics.
void DumpRevokes();
