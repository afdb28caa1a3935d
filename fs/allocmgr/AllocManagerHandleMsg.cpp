// The allocation manager's handler of service 8: it finds the file system,
// makes sure this node may serve it, carries out each record against the
// manager and sends every reply record back in one reply. This node serves
// the cursor messages (16 and 17); the manager's other messages are
// answered 125 (not ready), as on a node without a manager.

#include <cstring>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/DiskUID.h"
#include "classes/zvcomm/MsgTable.h"
#include "classes/zvcomm/RpcContext.h"
#include "fs/allocmgr/AllocManager.h"
#include "fs/allocmgr/AllocService.h"
#include "openfile/FileSystem.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupCfg.h"

namespace {

bool served(uint32_t msgNumber) {
  return msgNumber == allocMsgTypeOpenCursor || msgNumber == allocMsgTypeCloseCursor;
}

// One converted record; its reply built at out (zeroed, sizeof
// allocReplyGeneric). The reply's error.
Errno carryOut(AllocManager* m, uint32_t sender, char* rec, char* out) {
  auto* g = reinterpret_cast<allocReplyGeneric*>(out);
  g->hdr.amTime = rd64(rec + 8);
  switch (rd32(rec)) {
    case allocMsgTypeCloseCursor: {
      auto* req = reinterpret_cast<allocMsgCloseCursor*>(rec);
      AMTime t = 0;
      const Errno rc = m->closeCursor(sender, req->hdr.amTime, req->cursor, req->keepAccess != 0, &t);
      g->hdr.amTime = t;
      return rc;
    }
  }
  return E_INVAL;
}

// The records of body behind the file system's id, answered into reply;
// the reply's bytes.
int walk(RpcContext* ctx, AllocManager* m, char* body, int len, char* reply) {
  int off = AllocMsgFsIdBytes, out = 0;
  const uint32_t sender = ctx->hdr.sender_addr;
  while (len - off >= int(sizeof(allocMsgHeader))) {
    char* rec = body + off;
    const Errno imported = allocImportRecord(&ctx->nodeChar, rec, len - off);
    const uint32_t type = rd32(rec), recLen = rd32(rec + 4);
    constexpr int replyLen = sizeof(allocReplyGeneric);
    if (out + replyLen > AllocReplyBufBytes) {
      zvcRefuse(ctx, "allocation batch whose replies pass the reply buffer");
      break;
    }
    char* rep = reply + out;
    memset(rep, 0, replyLen);
    Errno err = imported;
    if (imported == E_OK) err = carryOut(m, sender, rec, rep);
    if (err == E_INVAL) {
      zvcRefuse(ctx, "allocation record of a type not served here or past its end");
      wr64(rep + 8, rd64(rec + 8));
    }
    wr32(rep, type);
    wr32(rep + 4, uint32_t(replyLen));
    wr32(rep + 16, uint32_t(err));
    out += replyLen;
    // A length below a header cannot be stepped over; one past the
    // message ends it.
    if (recLen < sizeof(allocMsgHeader) || recLen > uint32_t(len - off)) break;
    off += int(recLen);
  }
  return out;
}

}  // namespace

Errno AllocManagerHandleMsg(RpcContext* ctx, char* body) {
  const uint32_t msg = ctx->hdr.msg_type;
  if (!served(msg)) return E_CANCELED;
  const int len = int(ctx->hdr.msg_len);
  if (body == nullptr || len < AllocMsgFsIdBytes)
    return zvcRefuse(ctx, "allocation message without a file system");
  DiskUID uid;
  memcpy(uid.words, body, sizeof uid.words);
  StripeGroup* sg = nullptr;
  if (Errno rc = StripeGroupCfg::useStripeGroup(&sg, nullptr, &uid, 0, 0, -1)) return rc;
  const int kind = (msg == allocMsgTypeUpdateRegion || msg == allocMsgTypeRecoverRegion ||
                    msg == allocMsgTypeRelinquishRegion)
                       ? SGMgrOpRegionUpdate
                       : SGMgrOpAllocMgr;
  Errno rc = sg->sgMgrData.sgm_op_start(kind, 0);
  if (rc != E_OK) {
    sg->EndUse();
    return rc;
  }
  AllocManager* m = nullptr;
  char* reply = nullptr;
  if (sg->fsP == nullptr || sg->fsP->allocMapP == nullptr ||
      __atomic_load_n(&sg->allocMgrP, __ATOMIC_ACQUIRE) == nullptr)
    rc = E_CANCELED;
  if (rc == E_OK) rc = sg->sgMgrData.sgm_rpc_mh_check(ctx->incarnation, ctx->ccP, 0);
  if (rc == E_OK) m = accessAllocManager(sg, false, &rc);
  if (rc == E_OK && (reply = allocReplyBufferGet(AllocReplyBufBytes)) == nullptr) rc = E_NOMEM;
  if (rc == E_OK) {
    const int out = walk(ctx, m, body, len, reply);
    zvcSendReplyVa(ctx, nullptr, out, reply, -1);
  }
  delete[] reply;
  if (m != nullptr) releaseAllocManager(sg, false);
  sg->sgMgrData.sgm_op_end(kind, 0);
  sg->EndUse();
  return rc;
}
