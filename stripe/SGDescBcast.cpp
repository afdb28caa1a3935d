// A descriptor the manager changed: written to a quorum of its replicas,
// then sent to the other nodes (sgmMsgSGDescUpdate), each of which merges
// it into the file system it has open (StripeGroupDesc::update). The
// manager does not keep the list of the nodes that have the file system
// open across a takeover, so the update goes to every node that is up; one
// without the file system open has nothing to merge.
//
// A node short of memory answers 12 with its copy unchanged (or 11): the
// update is sent to it again, for as long as a minute. Only a node that
// still has not taken it, or answers anything else, keeps a copy known to
// be wrong, and that panics the file system.

#include <cstring>
#include <memory>
#include <new>

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cluster/SGMService.h"
#include "classes/basic/AllocFaults.h"
#include "classes/basic/ByteOrder.h"
#include "classes/basic/Console.h"
#include "classes/basic/Trace.h"
#include "classes/zvcomm/MsgTable.h"
#include "classes/zvcomm/RpcContext.h"
#include "classes/zvcomm/ZvcRpc.h"
#include "stripe/StripeGroup.h"
#include "tasking/threads/Thread.h"

namespace {

constexpr uint32_t TRC_DESC_BCAST = 0x3B130001u;  // version, destinations
constexpr uint32_t TRC_DESC_MERGE = 0x3B130002u;  // sender, version, result
constexpr uint32_t TRC_DESC_RESEND = 0x3B130003u;  // version, nodes to send to again
// The flags word and at least one byte of descriptor follow the uid.
constexpr int UpdateHeaderBytes = 8 + 4;
constexpr int ResendPauseMs = 250;
constexpr int ResendForMs = 60000;
constexpr int WaitDescResend = 28674;

// An answer after which the same update is sent again.
bool takesItLater(const ZvcReply& r) {
  return r.status == zvc_handler_error && (r.error == E_NOMEM || r.error == E_AGAIN);
}

}  // namespace

Errno StripeGroup::writeSGDescAndBcast(int flags) {
  ClusterConfiguration* cc = clusterCfg();
  std::unique_ptr<char[]> buf;
  int len = 0;
  uint32_t version;
  {
    ThMutexHolder h(&descMutex);
    // A version that a failed write left raised is written again as it is.
    // The allocation map reads the version without this mutex.
    if (sgDesc.configVersion == sgDesc.configVersionOnDisk)
      __atomic_add_fetch(&sgDesc.configVersion, 1u, __ATOMIC_RELAXED);
    if (Errno rc = sgDesc.writeSGDesc(this, flags)) return rc;
    version = sgDesc.configVersion;
    if (cc == nullptr || cc != myClusterCfg || !sgMgrData.isMgr()) return E_OK;
    len = sgDesc.calcSize(0);
    buf.reset(new (std::nothrow) char[size_t(len > 0 ? len : 1)]);
    if (buf == nullptr) return E_NOMEM;
    // Nor is it sent.
    swapLocalDiskSettingsM();
    const Errno encoded = sgDesc.writeToBuf(buf.get(), len, len, 0);
    swapLocalDiskSettingsM();
    if (encoded != E_OK) return encoded;
  }
  std::unique_ptr<NodeAddr[]> dests(new (std::nothrow) NodeAddr[MAX_NODES]);
  std::unique_ptr<ZvcReply[]> replies(new (std::nothrow) ZvcReply[MAX_NODES]);
  if (dests == nullptr || replies == nullptr) return E_NOMEM;
  int n = 0;
  {
    ThMutexHolder h(&cc->ccMutex);
    for (NodeInfo* ni = cc->nodeList; ni != nullptr && n < MAX_NODES; ni = ni->next)
      if (ni != cc->myNodeInfoP && ni->status == NodeUp) dests[n++] = ni->naddr;
  }
  TRACE(TRC_FS, 2, TRC_DESC_BCAST, version, uint32_t(n));
  const uint32_t updateFlags = 0;
  Errno rc = E_OK;
  for (int waited = 0; n > 0 && rc == E_OK; waited += ResendPauseMs) {
    zvcSendVa(cc, zvcServiceVersion(SGM_SERVICE, 1), sgmMsgSGDescUpdate, n, dests.get(),
              replies.get(), nullptr, int(sizeof sgDesc.uid.words), sgDesc.uid.words, 4,
              &updateFlags, len, buf.get(), -1);
    const bool lastTry = waited >= ResendForMs;
    int again = 0;
    for (int i = 0; i < n && rc == E_OK; i++) {
      if (replies[i].status == zvc_success || replies[i].status == zvc_node_failed) continue;
      if (takesItLater(replies[i]) && !lastTry) {
        dests[again++] = dests[i];
        continue;
      }
      // A node that has the file system open and did not take the new
      // descriptor would go on using the old one.
      char t[64];
      consprintf(stderr, "File system %s: node %s did not take descriptor version %u: error %d\n",
                 getFullName(), cc->getNodeString(dests[i], t), version, int(replies[i].error));
      rc = E_PANIC;
    }
    zvcFreeReplyData(n, replies.get());
    n = again;
    if (n > 0 && rc == E_OK) {
      TRACE(TRC_FS, 2, TRC_DESC_RESEND, version, uint32_t(n));
      Thread::delayFor(HiResTime(0u, uint32_t(ResendPauseMs) * 1000000u), WaitDescResend,
                       "waiting to send a descriptor update again");
    }
  }
  if (rc != E_OK) SGPanic("stripe/SGDescBcast", __LINE__, E_PANIC, 0, PanicMsgNone);
  return rc;
}

Errno StripeGroup::mergeDescUpdate(const StripeGroupDesc& desc) {
  // An open in progress reads the descriptor the manager wrote first.
  ThMutexHolder oh(&openSGMutex());
  if (!isOpen()) return E_OK;
  ThMutexHolder h(&descMutex);
  Errno rc = E_OK;
  // One that crossed a newer update on its way is left.
  if (int32_t(desc.configVersion - sgDesc.configVersion) > 0) rc = sgDesc.update(desc, this);
  descUpdateCond.broadcast(E_OK);
  return rc;
}

// uid, u32 update flags, the encoded descriptor.
Errno StripeGroupCfg::SGHandleDescUpdate(RpcContext* ctx, char* data) {
  AllocPathScope counted(AllocPath::DescUpdate);
  auto* cc = static_cast<ClusterConfiguration*>(ctx->ccP);
  const NodeAddr sender(ctx->hdr.sender_addr);
  if (Errno rc = checkUpMember(ctx, "descriptor from a node that is not an up member")) return rc;
  const int len = int(ctx->hdr.msg_len);
  if (data == nullptr || len <= UpdateHeaderBytes) return zvcRefuse(ctx, "short descriptor update");
  const int descLen = len - UpdateHeaderBytes;
  if (descLen > PrimaryDescAllocBytes()) return zvcRefuse(ctx, "descriptor update's length");
  // Updates that wait for a commit are not sent by this system's managers.
  if (rdSw32(data + 8, ctx->nodeChar.swap != 0) != 0)
    return zvcRefuse(ctx, "descriptor update's flags");
  DiskUID uid;
  memcpy(uid.words, data, sizeof uid.words);
  StripeGroup* sg = nullptr;
  if (StripeGroupCfg::useStripeGroup(&sg, nullptr, &uid, 0, 0, -1) != E_OK) {
    zvcSendReplyVa(ctx, nullptr, -1);
    return E_OK;
  }
  // Closed here, the file system reads the descriptor from its disks when
  // it opens: there is nothing to merge.
  if (!sg->isOpen()) {
    sg->EndUse();
    zvcSendReplyVa(ctx, nullptr, -1);
    return E_OK;
  }
  Errno rc = E_OK;
  // A manager appointed since this node last heard of one is asked for.
  if (sg->knownManager() != sender) querySGMgr(sg, 0);
  if (sg->knownManager() != sender) {
    rc = zvcRefuse(ctx, "descriptor from a node that is not the file system's manager",
                   E_NOT_LEADER);
    sg->EndUse();
    return rc;
  }
  // Too big for a thread's stack.
  std::unique_ptr<StripeGroupDesc> desc(new (std::nothrow) StripeGroupDesc);
  if (desc == nullptr) {
    rc = E_NOMEM;
  } else if ((rc = desc->readFromBuf(data + UpdateHeaderBytes, descLen, -1, sg)) == E_NOMEM) {
    // Short of memory, not a bad record: the manager sends it again.
  } else if (rc != E_OK || memcmp(desc->uid.words, uid.words, sizeof uid.words) != 0) {
    sg->EndUse();
    return zvcRefuse(ctx, "descriptor update that does not decode");
  } else {
    rc = sg->mergeDescUpdate(*desc);
  }
  TRACE(TRC_FS, 2, TRC_DESC_MERGE, uint32_t(sender), desc != nullptr ? desc->configVersion : 0,
        uint32_t(rc));
  if (rc != E_OK && rc != E_NOMEM) {
    char t[64];
    consprintf(stderr, "File system %s: descriptor from %s not merged: error %d\n",
               sg->getFullName(), cc->getNodeString(sender, t), int(rc));
    // The copy here is neither the old one nor the manager's.
    sg->SGPanic("stripe/SGDescBcast", __LINE__, rc, 0, PanicMsgNone);
  }
  sg->EndUse();
  if (rc != E_OK) return rc;
  zvcSendReplyVa(ctx, nullptr, -1);
  return E_OK;
}
