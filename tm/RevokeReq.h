#pragma once
// A revoke message this node received for a whole-object or byte-range
// token, kept until it is answered: the answer may go back long after the
// service-13 handler returned, from a revoke worker or from the token
// client's relinquish. A request belongs to its token domain's revoke list
// (head in TokenClass::revokeList, changed only under the class lock) from
// its arrival until it is answered, and is freed by whoever answers it.
// While listed and not held back it holds one use of its file system.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/zvcomm/RpcContext.h"

class StripeGroup;
class TokenClass;
struct Request;
struct revokeEntry;

struct RevokeReq {
  RpcContext ctx;   // the revoke message's context, for the late reply
  StripeGroup* sg;  // one use held until answered or held back
  int32_t rc;       // 0 when created, 666 when held back
  uint32_t flags;   // the requesting node's acquire flags
  uint8_t mode;     // the mode the requesting node wants
  RevokeReq* next;
  RevokeReq* prev;

  // At the head of the domain's list; both take the class lock.
  void Insert(TokenClass* tc);
  void Remove(TokenClass* tc);
  // Out of the list with the class lock held by the caller; the next one.
  RevokeReq* RemoveNext(TokenClass* tc);
  void dprint() const;
  void dprintList() const;
};

// Answers rr with rc and frees it, or, for 666 while its domain is live,
// holds it back in the list (rc 666, the use ended) for the domain's
// teardown to answer. Returns 0.
Errno replyRevokeReq(RevokeReq* rr, Errno rc);

// Sends len bytes of data as rr's answer, takes rr off its domain's list,
// ends its use of the file system and frees it.
void answerRevokeReq(RevokeReq* rr, const char* data, int len);

// The requests of a domain that a panic held back, taken off its list and
// answered 666; for the domain's teardown.
void answerHeldBackRevokes(TokenClass* tc);

// The service-13 revoke handler's work: -1 when the request was handed to
// the token type's revoke table and will be answered later, else the length
// of the answer written into reply (RoWireBytes at most). seqNum is the
// sequence number the server knows for this node (never 0).
int HandleRevokeRequest(RpcContext* ctx, Request* req, int64_t seqNum, char* reply);

// An arriving revoke's RevokeReq, listed on its domain (*tc) and holding a
// use of its file system; null with an early answer in reply (*len bytes)
// when the file system or its domain is unknown, or memory is short.
RevokeReq* receiveRevoke(RpcContext* ctx, const Request* req, TokenClass** tc, char* reply,
                         int* len);
// The next message number of a revoke handed on.
int32_t nextRevokeMsgNum();

// The sequence number that a revoke carries for node me: from its own
// holder entry when the revoke lists holders, else the request's. 22 when
// there is none or it is 0.
Errno revokeSeqNum(const Request& q, const revokeEntry* holders, int16_t me, int64_t* seq);

// Service 13 type 1: answers at once, or 306 when the answer comes later.
Errno tmHandleRevoke(RpcContext* ctx, char* data);
