// Service 6: whether an inode is being created on another node, asked by
// the manager before it deletes an inode that a failure left being
// created, and answered by each node's inode allocation map.

#include "fs/allocmgr/AllocMsgQueues.h"

#include <cstring>
#include <memory>
#include <new>

#include "cfgmgr/ClusterConfiguration.h"
#include "classes/basic/ByteOrder.h"
#include "classes/basic/DiskUID.h"
#include "classes/zvcomm/MsgTable.h"
#include "classes/zvcomm/RpcContext.h"
#include "fs/allocmgr/AllocMgrServer.h"
#include "ialloc/SGInodeMap.h"
#include "stripe/StripeGroup.h"

namespace {

// The check's own messages are served where a check runs.
Errno noCheckHere(RpcContext*, char*) { return E_NODEV; }

constexpr ZvcMsgTable<FSCK_NTYPES> fsckMsgTable = zvcMsgTable<FSCK_NTYPES>({
    ZVC_MSG(FSCKMsgQueryMem, noCheckHere, 0),
    ZVC_MSG(FSCKMsgAllocBitmap, noCheckHere, 0),
    ZVC_MSG(FSCKMsgStartMsg, noCheckHere, 0),
    ZVC_MSG(FSCKMsgEndMsg, noCheckHere, 0),
    ZVC_MSG(FSCKMsgTerminate, noCheckHere, 0),
    ZVC_MSG(FSCKMsgDoneInode, noCheckHere, 0),
    ZVC_MSG(FSCKMsgAllocMsgs, noCheckHere, 0),
    ZVC_MSG(FSCKDoFakeSync, noCheckHere, 0),
    ZVC_MSG(queryBeingCreated, FixIntransitMH, 0),
});

}  // namespace

Errno registerAllocMsgService() {
  iallocIntransitElsewhere = queryIntransitElsewhere;
  return zvcRegisterService(FSCK_SERVICE, 1, fsckMsgTable);
}

Errno FixIntransitMH(RpcContext* ctx, char* data) {
  if (data == nullptr || ctx->hdr.msg_len != uint32_t(QueryBeingCreatedBytes))
    return zvcRefuse(ctx, "queryBeingCreated of a length other than 16");
  const int64_t inode = int64_t(rdSw64(data + 8, ctx->nodeChar.swap != 0));
  DiskUID uid;
  memcpy(uid.words, data, sizeof uid.words);
  StripeGroup* sg = nullptr;
  Errno rc = E_OK;
  // A file system this node does not know it creates nothing in.
  if (StripeGroupCfg::useStripeGroup(&sg, nullptr, &uid, 0, 0, -1) == E_OK) {
    AllocMgrServer* server = sg->isPanicked() ? nullptr : allocMgrServerOf(sg);
    if (server != nullptr && server->imapP != nullptr) rc = server->imapP->isInTransit(inode);
    sg->EndUse();
  }
  if (rc != E_OK) return rc;
  zvcSendReplyVa(ctx, nullptr, -1);
  return E_OK;
}

Errno judgeIntransitReplies(int n, const ZvcReply* replies) {
  bool otherFailure = false;
  for (int i = 0; i < n; i++)
    if (replies[i].status != zvc_success && replies[i].status != zvc_node_failed)
      otherFailure = true;
  if (!otherFailure) return E_OK;
  Errno answer = E_OK;
  for (int i = 0; i < n; i++) {
    const ZvcReply& r = replies[i];
    if (r.status == zvc_success || r.status == zvc_node_failed) continue;
    if (r.status == zvc_handler_error && r.error == E_BUSY) return E_BUSY;
    // Not knowing is taken as being created: the deletion waits.
    if (r.error != E_NODE_FAILED) answer = E_BUSY;
  }
  return answer;
}

Errno queryIntransitElsewhere(StripeGroup* sg, int64_t inode) {
  std::unique_ptr<NodeAddr[]> dests(new (std::nothrow) NodeAddr[StripeGroup::SGMaxMountDests]);
  std::unique_ptr<ZvcReply[]> replies(new (std::nothrow) ZvcReply[StripeGroup::SGMaxMountDests]);
  if (dests == nullptr || replies == nullptr) return E_NOMEM;
  int n = 0;
  if (Errno rc = sg->getMountDests(dests.get(), &n)) return rc;
  if (n == 0) return E_OK;
  char body[QueryBeingCreatedBytes];
  memcpy(body, sg->sgDesc.uid.words, 8);
  wr64(body + 8, uint64_t(inode));
  zvcSendVa(sg->clusterCfg(), zvcServiceVersion(FSCK_SERVICE, 1), queryBeingCreated, n,
            dests.get(), replies.get(), nullptr, QueryBeingCreatedBytes, body, -1);
  const Errno rc = judgeIntransitReplies(n, replies.get());
  zvcFreeReplyData(n, replies.get());
  return rc;
}
