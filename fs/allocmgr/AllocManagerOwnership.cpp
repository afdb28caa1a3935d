// Ownership requests (message 9): a node that needs a particular region
// gets it, unowned or taken from its owner by a revoke (message 13). A
// region under revoke carries flag P until the owner's answer is handled;
// a second revoke of it waits.

#include <memory>

#include "cfgmgr/ClusterConfiguration.h"
#include "classes/basic/ByteOrder.h"
#include "classes/basic/Catalog.h"
#include "classes/basic/Console.h"
#include "classes/zvcomm/ZvcRpc.h"
#include "fs/allocmgr/AllocManager.h"
#include "fs/allocmgr/AllocMgrClient.h"
#include "stripe/StripeGroup.h"

namespace {

constexpr int RevokeFailedMsgSet = 8, RevokeFailedMsgNumber = 173;


}  // namespace

// Called with the manager's mutex held, which the wait gives up. The flag is tested again after
// each wakeup, since another waiter may have set it first. On an error P is not taken, so the
// caller must not complete it.
Errno AllocManager::waitForPendingRevoke(uint32_t regNo, bool set) {
  AllocManagerRegion& g = regions[regNo];
  while (amStatusBits(g.status) & AllocFlagP) {
    if (sgP->isPanicked()) return E_PANIC;
    if (recoveryState == RecoveryTerminated) return E_NOT_LEADER;
    sgP->allocMgrCond.wait(AMWaitRevoke, "AllocMgr waiting for pending revoke");
  }
  // P moves the region to no other list.
  if (set) g.status = amStatus(amStatusBits(g.status) | AllocFlagP);
  return E_OK;
}

// Must follow each successful wait that set P, or later revokes of the region would sleep on.
void AllocManager::completePendingRevoke(uint32_t regNo) {
  AllocManagerRegion& g = regions[regNo];
  g.status = amStatus(amStatusBits(g.status) & ~AllocFlagP);
  sgP->allocMgrCond.broadcast(0);
}

// Asks the current owner to give the region up, and repeats while the owner changes or the node
// does not yet accept this manager. The mutex is held on entry and return but not during the call,
// so callers must read the region's state again.
Errno AllocManager::sendRevokeOwnership(uint32_t regNo) {
  AllocManagerRegion& g = regions[regNo];
  for (;;) {
    if (g.owner == AllocNoNode) return E_OK;
    const uint32_t owner = g.owner;
    if (Errno rc = waitForPendingRevoke(regNo, true)) return rc;
    // The owner may have changed during the wait. P is already set by now, so it is given back
    // before starting over.
    if (g.owner != owner) {
      completePendingRevoke(regNo);
      continue;
    }
    allocMsgRevokeOwnership msg{};
    msg.hdr.type = allocMsgTypeRevokeOwnership;
    msg.hdr.length = sizeof msg;
    msg.hdr.amTime = nextTime();
    msg.region = regNo;
    nRevokes++;
    hist().revokes++;
    uint32_t uid[2] = {sgP->sgDesc.uid.words[0], sgP->sgDesc.uid.words[1]};
    NodeAddr dest(owner);
    ZvcReply r;
    // Other requests can use the manager while the owner answers; P alone keeps a second revoke
    // off this region.
    sgP->allocMgrMutex.release();
    zvcSendVa(sgP->clusterCfg(), zvcServiceVersion(AllocService, 1),
              uint8_t(allocMsgTypeRevokeOwnership), 1, &dest, &r, nullptr, int(sizeof uid), uid,
              int(sizeof msg), &msg, -1);
    sgP->allocMgrMutex.acquire();
    // Cleared before the answer is judged, so that no path below can leave P behind.
    completePendingRevoke(regNo);
    Errno err;
    if (r.status == zvc_node_failed) {
      err = E_NODE_FAILED;
    } else if (r.status != zvc_success) {
      err = r.error != E_OK ? r.error : E_NODE_FAILED;
    } else {
      char* rec = nullptr;
      err = AllocMgrClient::takeReply(&r, allocMsgTypeRevokeOwnership, AllocReplyRevokeLen, &rec);
      // The call itself succeeded; the owner's own verdict is at offset 16 of its record. It is
      // read before the reply data is freed.
      if (err == E_OK) err = Errno(int32_t(rd32(rec + 16)));
    }
    zvcFreeReplyData(1, &r);
    // An answer about an owner the region no longer has: again, for the
    // new one.
    if (g.owner != owner) continue;
    if (err == E_OK) {
      updateRegionStatus(regNo, amStatus(amStatusBits(g.status) | AllocFlagA), AllocNoNode);
      return E_OK;
    }
    // A panic at the owner counts as a failed node, which makes requestOwnership() treat the owner
    // as unreachable.
    if (err == E_NODE_FAILED || err == E_PANIC) return E_NODE_FAILED;
    if (err == E_CANCELED || err == E_INVAL) {
      char addr[NODEADDR_STRLEN];
      consprintf(stderr,
                 CatGets(RevokeFailedMsgSet, RevokeFailedMsgNumber,
                         "Allocation manager for %s failed to revoke ownership from node %s.\n"),
                 sgP->getFullName(), NodeAddr(owner).tostring(addr));
      sgP->SGPanic(__FILE__, __LINE__, err, err, 0);
      return E_PANIC;
    }
    if (err != E_NOT_A_MEMBER && err != E_NOT_LEADER) return err;
    // The node may simply not know this manager yet, so the revoke is sent again, but only while
    // this node still holds the role.
    if (!sgP->sgMgrData.isMgr()) return E_NOT_LEADER;
    if (sgP->isPanicked()) return E_PANIC;
    if (recoveryState == RecoveryTerminated) return E_NOT_LEADER;
  }
}

// Loops until the region is granted or an error ends it, judging the region afresh on each pass.
// The caller gets a new time on failure as well.
Errno AllocManager::requestOwnership(uint32_t node, AMTime, uint32_t regNo, bool wait,
                                     AMTime* outTime, AllocRegionInfo* out) {
  ThMutexHolder h(&sgP->allocMgrMutex);
  nOwnershipReqs++;
  *out = unknownRegion(regNo);
  Errno result = recoverForRequest(node);
  // Checked before the loop, which uses the number as an index.
  if (result == E_OK && regNo >= nRegions) result = E_INVAL;
  bool unreachable = false;
  while (result == E_OK) {
    AllocManagerRegion& g = regions[regNo];
    if (g.owner != AllocNoNode) {
      // After a revoke that could not reach the owner, unreachable forces the owner to be marked
      // failed even if the configuration still shows it up. Without wait this ends in E_AGAIN.
      if ((result = checkForFailedNode(regNo, unreachable, wait)) != E_OK) break;
    }
    // Read only after the check above, which can change the flags or sleep; an earlier copy would
    // write old flags back.
    const uint32_t s = amStatusBits(g.status);
    if ((g.owner == AllocNoNode || g.owner == node) && !(s & AllocFlagP)) {
      const bool changed = g.owner != node;
      // As for a query: a failed region without an owner has nobody to
      // wait for.
      updateRegionStatus(regNo, amStatus((s | AllocFlagA) & ~(AllocFlagB | (changed ? AllocFlagF : 0))),
                         node);
      *out = regionInfo(regNo);
      // A node that already owned the region is granted it again without touching its node entry.
      if (changed) {
        updateNode(node, NodeAllocatable, false, false, 0, nullptr, 0);
        updateNodeCursorAccess(node, g.cursorAccess);
      }
      break;
    }
    if ((s & AllocFlagP) && !wait) {
      result = E_AGAIN;
      break;
    }
    // E_OK does not grant the region yet: the next pass does, if it is still free.
    const Errno rc = sendRevokeOwnership(regNo);
    if (rc == E_NODE_FAILED) {
      unreachable = true;
    } else if (rc != E_OK) {
      result = rc;
    } else if (sgP->isPanicked()) {
      result = E_PANIC;
    } else if (recoveryState == RecoveryTerminated) {
      result = E_NOT_LEADER;
    }
  }
  *outTime = nextTime();
  return result;
}
