#pragma once
// A revoke of byte ranges (token types 7 and 8) arriving at this node: its
// RevokeReq is listed on the token domain and the message handed to the
// open-file layer's handler, which gives the ranges up and answers it.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/NodeAddr.h"
#include "lockmgr/ClientToken.h"
#include "tm/TmMsgs.h"

class TokenClass;
struct RevokeReq;
struct RpcContext;

struct RangeRevokeMsg {
  RevokeReq* rr;
  TokenClass* tc;
  TokenID_t revId;
  NodeAddr reqAddr;
  int32_t mode;  // 0 nl, 1 ro, 2 xw
  int32_t msgNum;
  uint32_t flags;
  int64_t seq;
  ByteRange required;
  ByteRange desired;
  uint8_t callerData[32];
};

// The handler of the open-file layer, set at start-up; it answers msg->rr.
extern Errno (*rangeRevokeHandler)(RangeRevokeMsg* msg);

// -1 when handed on (answered later), else the length of the early answer
// in reply (RoWireBytes at most).
int HandleRangeRevoke(RpcContext* ctx, const RangeRequest& req, int64_t seq, char* reply);
