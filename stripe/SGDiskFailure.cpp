// Failed disks marked down in the descriptor of every node: a node that
// has the file system open marks them here and reports them to the
// file-system manager (sgmMsgSGDiskFailed); the manager marks them down in
// the descriptor, writes it and broadcasts it (SGDescBcast.cpp). While a
// report is out, DescUpdatePending holds back the replicated writes that
// found a disk down, so that they go on with the new descriptor.

#include <cstring>

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cluster/SGMService.h"
#include "classes/basic/ByteOrder.h"
#include "classes/basic/Trace.h"
#include "classes/zvcomm/MsgTable.h"
#include "classes/zvcomm/RpcContext.h"
#include "classes/zvcomm/ZvcRpc.h"
#include "stripe/StripeGroup.h"

namespace {

constexpr uint32_t TRC_DISK_REPORT = 0x3B120001u;  // manager, first disk, result

}  // namespace

bool StripeGroup::markDisksDownM(int n, const int* indices) {
  bool changed = false;
  for (int i = 0; i < n; i++) {
    if (!validDiskIndex(indices[i])) continue;
    SGDiskData* r = sgDesc.diskDataPP[indices[i]];
    if (r == nullptr || r->status == DiskNotInUse || r->availability == AvailUnavailable) continue;
    if (r->availability == AvailOK)
      __atomic_store_n(&r->failureConfigVersion, int32_t(sgDesc.configVersion), __ATOMIC_RELAXED);
    // Replicated I/O reads it without the mutex.
    __atomic_store_n(&r->availability, AvailUnavailable, __ATOMIC_RELAXED);
    noteDiskStatusChangeM();
    changed = true;
  }
  if (changed) sgDesc.calcStripeGroupParms2();
  descUpdateCond.broadcast(E_OK);
  return changed;
}

Errno StripeGroup::changeDiskStates(int n, const int* indices) {
  {
    ThMutexHolder h(&descMutex);
    if (!markDisksDownM(n, indices)) return E_OK;
    sgDesc.diskDataVersion++;
  }
  return writeSGDescAndBcast(0);
}

Errno StripeGroup::reportFailedDisks(int n, const int* indices) {
  ClusterConfiguration* cc = clusterCfg();
  const NodeAddr mgr = knownManager();
  // Before the file system is open here (a disk that fails while the
  // descriptor is searched for) only this node's copy is marked.
  const bool opened = isOpen();
  const bool remote = opened && cc != nullptr && cc == myClusterCfg && isManagerNode(mgr) &&
                      mgr != cc->myAddr;
  if (!remote) {
    if (opened && cc != nullptr && mgr == cc->myAddr && sgMgrData.isMgr())
      return changeDiskStates(n, indices);
    ThMutexHolder h(&descMutex);
    markDisksDownM(n, indices);
    return E_OK;
  }
  {
    ThMutexHolder h(&descMutex);
    markDisksDownM(n, indices);
    reportsOut++;
    DescUpdateFlags |= DescUpdatePending;
  }
  uint32_t words[2] = {0, uint32_t(n)};
  Errno rc = E_OK;
  for (int attempt = 0; attempt < 2; attempt++) {
    NodeAddr to = mgr;
    ZvcReply r;
    zvcSendVa(cc, zvcServiceVersion(SGM_SERVICE, 1), sgmMsgSGDiskFailed, 1, &to, &r, nullptr,
              int(sizeof sgDesc.uid.words), sgDesc.uid.words, 8, words, 4 * n, indices, -1);
    rc = r.status == zvc_success       ? Errno(E_OK)
         : r.status == zvc_node_failed ? Errno(E_NODE_FAILED)
         : r.error != 0                ? r.error
                                       : Errno(E_IO);
    zvcFreeReplyData(1, &r);
    // A manager appointed since this node registered does not know it yet.
    if (rc != E_NOT_A_MEMBER || attempt > 0) break;
    if (SGMount() != E_OK) break;
  }
  TRACE(TRC_FS, 1, TRC_DISK_REPORT, uint32_t(mgr), uint32_t(indices[0]), uint32_t(rc));
  {
    ThMutexHolder h(&descMutex);
    if (--reportsOut == 0) DescUpdateFlags &= ~DescUpdatePending;
    descUpdateCond.broadcast(E_OK);
  }
  return rc;
}

// uid, u32 set-suspended, i32 n, n x i32 disk index.
Errno StripeGroupCfg::SGHandleDiskFailed(RpcContext* ctx, char* data) {
  auto* cc = static_cast<ClusterConfiguration*>(ctx->ccP);
  const NodeAddr sender(ctx->hdr.sender_addr);
  if (Errno rc = checkUpMember(ctx, "disk failure from a node that is not an up member")) return rc;
  const int len = int(ctx->hdr.msg_len);
  if (data == nullptr || len < 16) return zvcRefuse(ctx, "short disk-failure report");
  const bool swap = ctx->nodeChar.swap != 0;
  const int32_t n = int32_t(rdSw32(data + 12, swap));
  if (n < 1 || n > SGMaxDisks || len != 16 + 4 * n)
    return zvcRefuse(ctx, "disk-failure report's count");
  DiskUID uid;
  memcpy(uid.words, data, sizeof uid.words);
  int indices[SGMaxDisks];
  for (int i = 0; i < n; i++) indices[i] = int32_t(rdSw32(data + 16 + 4 * i, swap));
  StripeGroup* sg = nullptr;
  if (Errno rc = useStripeGroup(&sg, nullptr, &uid, 0, 0, -1)) return rc;
  Errno rc = E_OK;
  bool registered;
  {
    ThMutexHolder h(&cc->ccMutex);
    registered = sg->sgMgrData.mounts.find(sender) >= 0;
  }
  if (!sg->sgMgrData.isMgr()) {
    rc = E_NOT_LEADER;
  } else if (!registered) {
    rc = E_NOT_A_MEMBER;
  } else if ((rc = sg->SGMgrInit(-1)) == E_OK) {
    {
      ThMutexHolder h(&sg->descMutex);
      for (int i = 0; i < n && rc == E_OK; i++)
        if (!sg->validDiskIndex(indices[i])) rc = E_INVAL;
    }
    if (rc == E_OK) rc = sg->changeDiskStates(n, indices);
  }
  sg->EndUse();
  if (rc != E_OK) return rc;
  zvcSendReplyVa(ctx, nullptr, -1);
  return E_OK;
}
