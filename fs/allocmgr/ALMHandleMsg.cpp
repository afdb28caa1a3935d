// The handler of the segment-ownership messages (service 8, types 0 to 2).
// No node of this system sends them; each is checked and answered with an
// empty reply.

#include "fs/allocmgr/ALMHandleMsg.h"

#include <cstring>
#include <memory>
#include <new>

#include "classes/basic/DiskUID.h"
#include "classes/zvcomm/MsgTable.h"
#include "classes/zvcomm/RpcContext.h"
#include "fs/allocmgr/AllocMgrServer.h"
#include "fs/allocmgr/AlmMsgs.h"
#include "inode/FileSystem.h"
#include "stripe/StripeGroup.h"

namespace {

// Message 0 goes on only on the manager, from a sender it accepts, with the
// file system's maps and server in place; its operation brackets the reply.
Errno serverSegments(RpcContext* ctx, StripeGroup* sg) {
  if (Errno rc = sg->sgMgrData.sgm_rpc_mh_check(ctx->incarnation, ctx->ccP, 0)) return rc;
  AllocMgrServer* server = allocMgrServerOf(sg);
  // The file system's objects are published atomically while it opens.
  FileSystem* fs = __atomic_load_n(&sg->fsP, __ATOMIC_ACQUIRE);
  if (server == nullptr || fs == nullptr ||
      __atomic_load_n(&fs->allocMapP, __ATOMIC_ACQUIRE) == nullptr || server->imapP == nullptr)
    return E_CANCELED;
  if (Errno rc = sg->sgMgrData.sgm_op_start(SGMgrOpAllocMgr, 0)) return rc;
  zvcSendReplyVa(ctx, nullptr, -1);
  sg->sgMgrData.sgm_op_end(SGMgrOpAllocMgr, 0);
  return E_OK;
}

}  // namespace

Errno ALMHandleMsg(RpcContext* ctx, char* body) {
  const uint8_t type = ctx->hdr.msg_type;
  const int len = int(ctx->hdr.msg_len);
  const bool swap = ctx->nodeChar.swap != 0;
  if (type > almMsgDeallocFuncship) return zvcRefuse(ctx, "segment-ownership message type");
  if (body == nullptr || len < AllocMsgFsIdBytes)
    return zvcRefuse(ctx, "segment-ownership message without a file system");
  std::unique_ptr<char[]> buf;
  if (type == almMsgServerSegments) {
    buf.reset(new (std::nothrow) char[AlmServerSegmentsBufBytes]);
    if (buf == nullptr) return E_NOMEM;
    if (almImportServerSegments(body, len, swap, buf.get()) != E_OK)
      return zvcRefuse(ctx, "server segments whose counts run past the message");
  } else if (type == almMsgOwnerDealloc) {
    if (almImportOwnerDealloc(body, len, swap) != E_OK)
      return zvcRefuse(ctx, "owner dealloc whose count runs past the message");
  }
  DiskUID uid;
  memcpy(uid.words, body, sizeof uid.words);
  StripeGroup* sg = nullptr;
  if (StripeGroupCfg::useStripeGroup(&sg, nullptr, &uid, 0, 0, -1) != E_OK) return E_NOT_LEADER;
  Errno rc = E_OK;
  if (sg->isPanicked())
    rc = E_PANIC;
  else if (type == almMsgServerSegments)
    rc = serverSegments(ctx, sg);
  else
    zvcSendReplyVa(ctx, nullptr, -1);
  sg->EndUse();
  return rc;
}
