// Snapshot copies of inode blocks asked of the file system's manager, the
// only node that changes the snapshots' inode files (service 5, types 5
// and 6), and the manager's handler of those requests.
//
// The handler takes a request only for a file system, snapshot and inode
// that exist here: anything else is refused with 22 and changes nothing. An
// older snapshot's inode file that the copy cannot open is answered with
// 228. Any other failure of the manager's own copy panics its file system
// and is answered with 231, so that the asker tries the next manager.

#include <algorithm>
#include <cstring>

#include "cfgmgr/ClusterConfiguration.h"
#include "classes/basic/DiskUID.h"
#include "classes/zvcomm/MsgTable.h"
#include "classes/zvcomm/RpcContext.h"
#include "classes/zvcomm/ZvcRpc.h"
#include "inode/LLOpenFile.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupCfg.h"
#include "tasking/config/ConfigKeys.h"
#include "tasking/threads/Thread.h"

namespace {

// A manager whose allocation is not ready yet (125: just appointed, it is
// still recovering the failed nodes' regions) is asked again after a pause,
// for as long as a takeover may take.
bool askAgainLater(Errno* rc, int* pauses) {
  if (*rc != E_CANCELED || *pauses >= std::max(int(cfgValues.takeovertimeout), 1)) return false;
  ++*pauses;
  Thread::delayFor(HiResTime(1u, 0u), 0, "snapshot request: manager getting ready");
  *rc = E_OK;
  return true;
}

// The request sent to the manager until one answers it (local: the
// operation when this node is the manager), driven by sgm_rpc_start.
template <class Local>
Errno askManager(LLOpenFile* f, uint8_t type, int inode, Local local) {
  StripeGroup* sg = f->sgP;
  ClusterConfiguration* cc = sg->clusterCfg();
  NodeAddr mgr = NODE_NONE;
  int gen = 0;
  int pauses = 0;
  Errno rc = E_OK;
  for (;;) {
    if ((rc = sg->sgMgrData.sgm_rpc_start(&mgr, &gen, rc, 0))) return rc;
    if (mgr == cc->myAddr) {
      if ((rc = local()) == E_OK) return E_OK;
      (void)askAgainLater(&rc, &pauses);
      continue;
    }
    LLMsgSnapshotUpdate m{};
    m.hdr.sgId[0] = sg->id.words[0];
    m.hdr.sgId[1] = sg->id.words[1];
    m.hdr.snapId = uint32_t(f->snapId);
    m.hdr.inodeNum = f->inodeNum;
    m.targetInode = inode;
    ZvcReply r;
    zvcSendVa(cc, zvcServiceVersion(LL_SERVICE, LL_VERSION), type, 1, &mgr, &r, nullptr,
              int(sizeof m), &m, -1);
    rc = r.status == zvc_success       ? Errno(E_OK)
         : r.status == zvc_node_failed ? Errno(E_NODE_FAILED)
         : r.error != E_OK             ? r.error
                                       : Errno(E_IO);
    zvcFreeReplyData(1, &r);
    if (rc == E_OK) return E_OK;
    (void)askAgainLater(&rc, &pauses);
  }
}

}  // namespace

Errno LLOpenFile::copyBlockToSnapshot(int inode) {
  return askManager(this, llMsgCopyInodeBlock, inode, [&] { return copyInodeBlock(inode); });
}

Errno LLOpenFile::moveBlockToSnapshot(int inode, LLOpenFile* target) {
  return askManager(this, llMsgCopyInodeBlock, inode,
                    [&] { return moveInodeBlock(inode, target); });
}

Errno LLOpenFile::checkInodeAddrAtSGMgr(int inode) {
  return askManager(this, llMsgCheckInodeAddr, inode,
                    [&] { return checkInodeAddr(inode, nullptr); });
}

Errno LLOpenFile::mhSnapshotUpdate(RpcContext* ctx, char* msg) {
  const uint8_t type = ctx->hdr.msg_type;
  LLPeer peer;
  peer.swap = ctx->nodeChar.swap.load() != 0;
  peer.version = ctx->nodeChar.version.load();
  peer.clusterIndex = ctx->nodeChar.clusterIndex.load();
  if (type != llMsgCopyInodeBlock && type != llMsgCheckInodeAddr)
    return zvcRefuse(ctx, "snapshot request of another type");
  if (llImportMsg(type, msg, int(ctx->hdr.msg_len), peer, nullptr) != E_OK)
    return zvcRefuse(ctx, "snapshot request whose length is not its type's");
  const auto* m = reinterpret_cast<const LLMsgSnapshotUpdate*>(msg);
  DiskUID uid;
  memcpy(uid.words, m->hdr.sgId, sizeof uid.words);
  StripeGroup* sg = nullptr;
  if (StripeGroupCfg::useStripeGroup(&sg, nullptr, &uid, 0, 0, -1) != E_OK || sg == nullptr)
    return zvcRefuse(ctx, "snapshot request for a file system not known here");
  Errno rc = sg->sgMgrData.sgm_rpc_mh_check(ctx->incarnation, ctx->ccP, 0);
  if (rc == E_OK) rc = sg->sgMgrData.sgm_op_start(SGMgrOpSnapshotLL, 0);
  const bool started = rc == E_OK;
  LLOpenFile* f = nullptr;
  if (rc == E_OK) {
    // Only an inode file has inode blocks: the live one, or a snapshot's
    // that the table still holds.
    if (m->hdr.inodeNum == INODENUM_INODE_FILE && m->hdr.snapId <= uint32_t(INT32_MAX)) {
      f = InodeToOpenFile(sg, INODENUM_INODE_FILE, int(m->hdr.snapId), 1);
    }
    if (f == nullptr) rc = zvcRefuse(ctx, "snapshot request naming no inode file");
  }
  if (f != nullptr) {
    // The inode file's own inode, and one past its records, have no block
    // to copy.
    const int64_t records = f->recordSize > 0 ? f->fileSize() / f->recordSize : 0;
    if (m->targetInode <= INODENUM_INODE_FILE || m->targetInode >= records) {
      rc = zvcRefuse(ctx, "snapshot request naming an inode outside the inode file");
    } else {
      const int inode = int(m->targetInode);
      rc = type == llMsgCopyInodeBlock ? f->copyInodeBlock(inode)
                                       : f->checkInodeAddr(inode, nullptr);
      // An older snapshot's inode file that cannot be had, or an allocation
      // not ready yet, is the request's answer: the manager's own file
      // system is sound.
      if (rc != E_OK && rc != E_NO_BLOCK_ADDR && rc != E_PANIC && rc != E_NOT_LEADER &&
          rc != E_INVAL && rc != E_SNAP_INODE_FILE && rc != E_CANCELED) {
        sg->SGPanic(__FILE__, __LINE__, rc, rc, 0);
        rc = E_NOT_LEADER;
      }
    }
  }
  if (started) sg->sgMgrData.sgm_op_end(SGMgrOpSnapshotLL, 0);
  sg->EndUse();
  if (rc != E_OK) return rc;
  zvcSendReplyVa(ctx, nullptr, -1);
  return E_OK;
}
