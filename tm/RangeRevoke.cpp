// The arrival of a byte-range revoke: the file system and its token domain
// found, the request listed, the message handed to the open-file layer.

#include "tm/RangeRevoke.h"

#include "tm/Returnables.h"
#include "tm/RevokeReq.h"
#include "tm/TokenClass.h"

Errno (*rangeRevokeHandler)(RangeRevokeMsg* msg) = nullptr;

int HandleRangeRevoke(RpcContext* ctx, const RangeRequest& req, int64_t seq, char* reply) {
  TokenClass* tc = nullptr;
  int len = 0;
  RevokeReq* rr = receiveRevoke(ctx, &req.req, &tc, reply, &len);
  if (rr == nullptr) return len;
  RangeRevokeMsg msg{};
  msg.rr = rr;
  msg.tc = tc;
  msg.revId = req.req.tokenId;
  msg.reqAddr = tc->id2NodeAddr(req.req.node);
  msg.mode = req.req.mode;
  msg.msgNum = nextRevokeMsgNum();
  msg.flags = req.req.flags;
  msg.seq = seq;
  msg.required = ByteRange{static_cast<uint64_t>(req.required.start),
                           static_cast<uint64_t>(req.required.end)};
  msg.desired = ByteRange{static_cast<uint64_t>(req.desired.start),
                          static_cast<uint64_t>(req.desired.end)};
  for (int i = 0; i < 32; i++) msg.callerData[i] = req.callerData[i];
  if (rangeRevokeHandler == nullptr) {
    replyRevokeReq(rr, E_OPNOTSUPP);
    return -1;
  }
  rangeRevokeHandler(&msg);
  return -1;
}
