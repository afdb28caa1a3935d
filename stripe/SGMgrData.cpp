// What this node keeps of a file system's manager: the appointment of this
// node and its resignation, the file system opened for the manager's first
// command, the configuration manager's word that there is no manager,
// quorum loss, the records a new configuration manager collects, and the
// file-system manager service's appointment and quiesce requests.
//
// The home cluster's ccMutex guards the manager's address, sequence number,
// change count and mgrTakeover.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cluster/CCMsgs.h"
#include "cfgmgr/cmdconn/CmdLineErr.h"
#include "classes/basic/Console.h"
#include "classes/basic/DumpOutput.h"
#include "classes/basic/ErrnoText.h"
#include "classes/basic/Trace.h"
#include "classes/zvcomm/MsgTable.h"
#include "classes/zvcomm/RpcContext.h"
#include "classes/zvcomm/ZvcRpc.h"
#include "disk/Disk.h"
#include "logger/ErrorLog.h"
#include "stripe/StripeGroup.h"
#include "tasking/threads/Thread.h"

namespace {

constexpr uint32_t ManageByNameOnly = 1;
// The file system had a manager before this one.
constexpr uint32_t ManageAfterManager = 2;
// The file system had a manager that gave it up: this one takes its
// services over.
constexpr uint32_t ManageTakeOver = 4;
constexpr ThreadName ThNameSGMgrTakeover = 39;  // "SG mgr takeover"
constexpr int DumpedMounts = 64;  // the registered nodes a dump lists
constexpr uint32_t TRC_RECOVERY_REPORTED = 0x312E0001u;  // appointment seq, result

const char* statusName(int s) {
  static const char* const names[] = {"state unknown",      "needs recovery",
                                      "recovering phase 1", "recovering phase 2",
                                      "recovering phase 3", "recovery failed",
                                      "recovered"};
  return s >= 0 && s < 7 ? names[s] : "??";
}

const char* takeoverName(int t) {
  static const char* const names[] = {"noTakeover", "takeoverNeeded", "takeoverInProgress"};
  return t >= 0 && t < 3 ? names[t] : "??";
}

// Only the configuration manager appoints and moves managers.
Errno checkCfgMgr(const RpcContext* ctx) {
  const auto* cc = static_cast<const ClusterConfiguration*>(ctx->ccP);
  if (cc == nullptr || cc != myClusterCfg || NodeAddr(ctx->hdr.sender_addr) != cc->cfgMgr.get())
    return zvcRefuse(ctx, "sender is not the configuration manager", E_NOT_LEADER);
  return E_OK;
}

void takeoverBody(void* arg) {
  auto* sg = static_cast<StripeGroup*>(arg);
  sg->sgMgrData.handleSGTakeover();
  sg->sgMgrData.endTakeover();
  sg->EndUse();
}

}  // namespace

// sgmMsgManage: u32 flags, name, u32 seq. This node becomes the manager.
Errno StripeGroupCfg::SGHandleManage(RpcContext* ctx, char* data) {
  if (Errno rc = checkCfgMgr(ctx)) return rc;
  const int len = int(ctx->hdr.msg_len);
  if (data == nullptr || len < 4 + 2 + 4) return zvcRefuse(ctx, "short appointment");
  const bool swap = ctx->nodeChar.swap != 0;
  const uint32_t flags = sw32(rd32(data), swap);
  const char* name = data + 4;
  const void* z = memchr(name, 0, size_t(len - 4));
  if (z == nullptr) return zvcRefuse(ctx, "unterminated file-system name");
  const int nameLen = int(static_cast<const char*>(z) - name);
  if (nameLen == 0 || nameLen >= SG_NAME_MAX) return zvcRefuse(ctx, "file-system name");
  if (len < 4 + nameLen + 1 + 4) return zvcRefuse(ctx, "appointment without sequence number");
  const uint32_t seq = sw32(rd32(name + nameLen + 1), swap);
  StripeGroup* sg = nullptr;
  const Errno found =
      (flags & ManageByNameOnly)
          ? StripeGroupCfg::useStripeGroupByName(&sg, name, UseSGCreate, nullptr, -1)
          : StripeGroupCfg::useAndVerifyStripeGroup(&sg, name, -1, 0);
  if (found != E_OK) return found;
  Errno rc = sg->sgMgrData.sg_manage(seq, (flags & ManageAfterManager) != 0);
  if (rc == E_OK) sg->sgMgrData.setTokenTakeoverDue((flags & ManageAfterManager) != 0);
  // The nodes that use the file system wait for this node's token service,
  // also when the file system is not in use here yet.
  if (rc == E_OK && (flags & ManageTakeOver)) rc = sg->sgMgrData.startTakeover();
  sg->EndUse();
  if (rc != E_OK) return rc;
  zvcSendReplyVa(ctx, nullptr, -1);
  return E_OK;
}

// sgmMsgQuiesce: name. The manager gives the file system up and asks for a
// new choice.
Errno StripeGroupCfg::SGHandleQuiesce(RpcContext* ctx, char* data) {
  if (Errno rc = checkCfgMgr(ctx)) return rc;
  const int len = int(ctx->hdr.msg_len);
  if (data == nullptr || len < 2 || memchr(data, 0, size_t(len)) == nullptr)
    return zvcRefuse(ctx, "file-system name");
  StripeGroup* sg = nullptr;
  if (Errno rc = StripeGroupCfg::useStripeGroupByName(&sg, data, 0, nullptr, -1)) return rc;
  Errno rc = sg->sgMgrData.isMgr() ? Errno(E_OK) : Errno(E_NOT_LEADER);
  // The token state goes with the role: the next manager rebuilds the
  // server's tables from what every node reports.
  if (rc == E_OK && sgUpperHooks.migrateTokens != nullptr) {
    rc = sgUpperHooks.migrateTokens(sg);
    if (rc != E_OK && rc != E_PANIC) sg->SGPanic("tm/migrate", __LINE__, rc, 0, PanicMsgNone);
    if (rc != E_OK) rc = E_PANIC;
  }
  if (rc == E_OK) rc = sg->sgMgrData.sg_resign_mgr(0, 1);
  sg->EndUse();
  if (rc != E_OK) return rc;
  zvcSendReplyVa(ctx, nullptr, -1);
  return E_OK;
}

namespace {

// Only the types this layer serves have handlers.
constexpr ZvcMsgTable<SGM_NTYPES> sgmMsgTable = zvcMsgTable<SGM_NTYPES>(
    {
        ZVC_MSG(sgmMsgSGMount, StripeGroupCfg::SGHandleMount, 0),
        ZVC_MSG(sgmMsgSGUmount, StripeGroupCfg::SGHandleUmount, 0),
        ZVC_MSG(sgmMsgSGDiskFailed, StripeGroupCfg::SGHandleDiskFailed, 0),
        ZVC_MSG(sgmMsgSGDescUpdate, StripeGroupCfg::SGHandleDescUpdate, 0),
        ZVC_MSG(sgmMsgExeTMPhase, StripeGroupCfg::SGHandleExeTMPhase, 0),
        ZVC_MSG(sgmMsgManage, StripeGroupCfg::SGHandleManage, 0),
        ZVC_MSG(sgmMsgQuiesce, StripeGroupCfg::SGHandleQuiesce, 0),
    },
    "sgmMsg");

}  // namespace

bool SGMgrData::roleHoldsUse() const {
  if (sgP->ccP == nullptr) return false;
  ThMutexHolder h(&sgP->ccP->ccMutex);
  return mgrTakeover != noTakeover;
}

bool SGMgrData::isMgr() const {
  const ClusterConfiguration* cc = sgP->ccP;
  if (cc == nullptr) return false;
  ThMutexHolder h(&sgP->ccP->ccMutex);
  return sgP->mgrAddr == cc->myAddr;
}

Errno SGMgrData::sgm_op_start(int kind, int) {
  if (kind < 0 || kind >= SGMgrOpKinds) return E_INVAL;
  if (!isMgr()) return E_NOT_LEADER;
  if (sgP->isPanicked()) return E_PANIC;
  __atomic_add_fetch(&opsRunning[kind], 1, __ATOMIC_ACQ_REL);
  return E_OK;
}

void SGMgrData::sgm_op_end(int kind, int) {
  if (kind < 0 || kind >= SGMgrOpKinds) return;
  __atomic_sub_fetch(&opsRunning[kind], 1, __ATOMIC_ACQ_REL);
}

int32_t SGMgrData::opsInProgress(int kind) const {
  if (kind < 0 || kind >= SGMgrOpKinds) return 0;
  return __atomic_load_n(&opsRunning[kind], __ATOMIC_ACQUIRE);
}

Errno SGMgrData::sgm_rpc_mh_check(const NodeIncarnation& sender, NodeDirectory* cc, int) {
  if (!isMgr()) return E_NOT_LEADER;
  if (sgP->isPanicked()) return E_PANIC;
  if (cc != nullptr && sender.hasFailed(cc)) return E_NOT_A_MEMBER;
  return E_OK;
}

Errno SGMgrData::sg_manage(uint32_t seq, bool afterManager) {
  StripeGroup* sg = sgP;
  if (sg->isPanicked()) return E_PANIC;
  ClusterConfiguration* cc = sg->ccP;
  if (cc == nullptr || cc != myClusterCfg) return E_NOT_LEADER;
  bool hold = false;
  {
    ThMutexHolder h(&cc->ccMutex);
    sg->mgrAddr = cc->myAddr;
    sg->mgrSeq = seq;
    sg->mgrChangeCount++;
    recoveryReported = false;
    recoveryDue = afterManager;
    // The role holds a use until the resignation.
    if (mgrTakeover == noTakeover) {
      mgrTakeover = takeoverNeeded;
      hold = true;
    }
    cc->ccCond.broadcast(0);
  }
  if (hold) sg->BeginUse();
  return E_OK;
}

// The appointment leaves the file system closed; a command that needs the
// manager opens it (openSG is serialised by openSGMutex and does nothing
// once open). A failed open leaves it closed for the next command to try;
// some failures, such as a seed disk that cannot be fenced, print nothing
// of their own, so the command is told the error here.
Errno StripeGroup::SGMgrInit(int conn) {
  if (isPanicked()) return E_PANIC;
  if (!sgMgrData.isMgr()) return E_NOT_LEADER;
  Errno rc = openSG(conn, OpenSGReadDesc);
  // Open before this node took the role: the open made no allocation
  // manager.
  if (rc == E_OK && sgUpperHooks.startAllocManager != nullptr) {
    rc = sgUpperHooks.startAllocManager(this);
    if (rc == E_NOT_LEADER) rc = E_OK;
  }
  if (rc != E_OK) printErrnoMsg(conn, rc, this);
  if (rc == E_OK) {
    sgMgrData.tellId();
    sgMgrData.reportRecovery(false);
  }
  return rc;
}

// Once an appointment's open has read the id, the configuration manager
// learns it: the load figures of the file system name it by id.
void SGMgrData::tellId() {
  StripeGroup* sg = sgP;
  ClusterConfiguration* cc = sg->ccP;
  if (cc == nullptr || cc != myClusterCfg) return;
  {
    ThMutexHolder h(&cc->ccMutex);
    if (sg->mgrAddr != cc->myAddr || sg->id == DiskUID() || (idTold && idToldSeq == sg->mgrSeq))
      return;
    idTold = true;
    idToldSeq = sg->mgrSeq;
  }
  if (updateSgId(sg) != E_OK) {
    ThMutexHolder h(&cc->ccMutex);
    idTold = false;
  }
}

void SGMgrData::reportRecovery(bool afterRecovery) {
  StripeGroup* sg = sgP;
  ClusterConfiguration* cc = sg->ccP;
  if (cc == nullptr || cc != myClusterCfg) return;
  uint32_t seq;
  {
    ThMutexHolder h(&cc->ccMutex);
    if (sg->mgrAddr != cc->myAddr || recoveryReported || (recoveryDue && !afterRecovery)) return;
    recoveryReported = true;
    recoveryDue = false;
    seq = sg->mgrSeq;
  }
  const Errno rc = recoveredSgmgr(sg);
  TRACE(TRC_FS, 2, TRC_RECOVERY_REPORTED, seq, uint32_t(rc));
  if (rc == E_OK) return;
  // A report that could not be sent goes at the role's next use.
  ThMutexHolder h(&cc->ccMutex);
  if (sg->mgrSeq == seq && sg->mgrAddr == cc->myAddr) recoveryReported = false;
}

Errno SGMgrData::sg_resign_mgr(Errno reason, unsigned chooseNew) {
  StripeGroup* sg = sgP;
  ClusterConfiguration* cc = sg->ccP;
  if (sgUpperHooks.stopAllocManager != nullptr) sgUpperHooks.stopAllocManager(sg);
  bool held;
  {
    ThMutexHolder h(&cc->ccMutex);
    held = mgrTakeover != noTakeover;
    mgrTakeover = noTakeover;
    // A question about the manager still out was answered with this node.
    if (sg->mgrAddr == cc->myAddr) {
      sg->mgrAddr = NONE_APPOINTED;
      sg->mgrChangeCount++;
    }
  }
  const Errno rc = resignSGMgr(sg, reason, chooseNew);
  {
    ThMutexHolder h(&cc->ccMutex);
    sg->mgrChangeCount++;
    cc->ccCond.broadcast(0);
  }
  if (held) sg->EndUse();
  return rc;
}

Errno SGMgrData::startTakeover() {
  StripeGroup* sg = sgP;
  // Requests this node sends itself as the manager wait for the takeover's
  // end: until then the role's services (allocation, tokens) are not up.
  {
    ThMutexHolder h(&sg->ccP->ccMutex);
    if (mgrTakeover == takeoverNeeded) mgrTakeover = takeoverInProgress;
  }
  sg->BeginUse();
  if (newThread(ThNameSGMgrTakeover, takeoverBody, sg, ThPoolNonCritical) != nullptr) return E_OK;
  endTakeover();
  sg->EndUse();
  sg->SGPanic("stripe/takeover", __LINE__, E_NOMEM, 0, PanicMsgNone);
  return E_NOMEM;
}

void SGMgrData::endTakeover() {
  ClusterConfiguration* cc = sgP->ccP;
  ThMutexHolder h(&cc->ccMutex);
  // A resignation meanwhile has ended the role already.
  if (mgrTakeover == takeoverInProgress) mgrTakeover = takeoverNeeded;
  cc->ccCond.broadcast(0);
}

// The token service taken over from the manager that gave the file system
// up; the open makes this node's domain when the file system was not in
// use here. A resignation meanwhile leaves it to the next manager.
void SGMgrData::handleSGTakeover() {
  StripeGroup* sg = sgP;
  Errno rc = sg->SGMgrInit(-1);
  if (rc == E_OK && sgUpperHooks.takeOverTokens != nullptr) rc = sgUpperHooks.takeOverTokens(sg);
  if (rc == E_OK) reportRecovery(true);
  if (rc != E_OK && rc != E_NOT_LEADER && rc != E_PANIC && isMgr())
    sg->SGPanic("stripe/takeover", __LINE__, rc, 0, PanicMsgNone);
}

void SGMgrData::no_mgr(uint32_t flag, NodeAddr oldMgr, Errno reason) {
  StripeGroup* sg = sgP;
  ClusterConfiguration* cc = sg->ccP;
  const bool deleted = reason == E_FS_DELETED || reason == E_FS_RENAMED;
  // The manager gave the role up without fault and asked for no successor
  // (the end of a create): nothing failed, and the next use asks the
  // configuration manager, which appoints one.
  const bool standDown = flag == 0 && reason == E_OK;
  if (deleted) {
    ThMutexHolder t(&StripeGroupCfg::SGTableMutex);
    sg->keepObject = false;
  }
  bool held;
  {
    ThMutexHolder h(&cc->ccMutex);
    held = mgrTakeover != noTakeover;
    mgrTakeover = noTakeover;
    if (!standDown && !(deleted && oldMgr == sg->mgrAddr) && !noMgrReported) {
      char et[256];
      consprintf(stderr, "File system %s has no manager: %s", sg->nameP,
                 errnoText(reason != 0 ? reason : E_NO_MGR, et, sizeof et));
      noMgrReported = true;
    }
    sg->mgrAddr = standDown ? NONE_APPOINTED : MGR_FAILED;
    lastNoMgrReason = reason;
    sg->mgrChangeCount++;
    cc->ccCond.broadcast(0);
  }
  if (sgUpperHooks.stopAllocManager != nullptr) sgUpperHooks.stopAllocManager(sg);
  // A role this node still held is void.
  if (held) sg->EndUse();
}

void SGMgrData::handleQuorumLoss() {
  ClusterConfiguration* cc = sgP->ccP;
  ThMutexHolder h(&cc->ccMutex);
  if (sgP->mgrAddr == cc->myAddr) return;
  sgP->mgrAddr = MGR_FAILED;
  sgP->mgrChangeCount++;
  cc->ccCond.broadcast(0);
}

int SGMgrData::copyMounts(NodeAddr* out, int max) const {
  if (sgP->ccP == nullptr) return 0;
  ThMutexHolder h(&sgP->ccP->ccMutex);
  int n = 0;
  for (; n < mounts.count && n < max; n++) out[n] = mounts.addrAt(n);
  return n;
}

void SGMgrData::cleanup() {
  if (sgP->ccP != nullptr) {
    ThMutexHolder h(&sgP->ccP->ccMutex);
    mounts.clear();
  } else {
    mounts.clear();
  }
  logGroupNum = -1;
  logFileInodeDA = RepDiskAddr{};
  FenceDone = 0;
  mgrRestricted = 0;
  status = 0;
}

// The fields as they stand; the appointment changes them under ccMutex.
__attribute__((no_sanitize("thread"))) void SGMgrData::dump() {
  const StripeGroup* sg = sgP;
  // Copied here: an open may set the id meanwhile, and the text is made
  // outside this unlocked reader.
  const DiskUID uid = sg->id;
  char id[32];
  uid.asString(id, sizeof id);
  dprintf("  \"%s\" id %s: status %s, fsck %s seq %d\n", sg->nameP, id, statusName(status),
          "not active", int(sg->mgrSeq));
  dprintf("     mgrTakeover %s mgrRestricted %d\n", takeoverName(mgrTakeover), mgrRestricted);
  dprintf("     mounts:  ");
  NodeAddr shown[DumpedMounts];
  const int n = copyMounts(shown, DumpedMounts);
  for (int i = 0; i < n; i++) {
    char t[64];
    dprintf(" %s", sg->ccP->getNodeString(shown[i], t));
  }
  dprintf("\n");
  dprintf("     log status not known\n");
}

// ---- Records for a new configuration manager

void StripeGroupCfg::takeover_query(ClusterConfiguration* cc, int* n, char** buf, int* cap,
                                    int* len) {
  ThMutexHolder h(&SGTableMutex);
  for (int i = 0; i < nStripeGroups; i++) {
    const StripeGroup* sg = stripeGroupP[i];
    if (sg->ccP != cc) continue;
    NodeAddr mgr;
    uint32_t seq;
    {
      ThMutexHolder c(&cc->ccMutex);
      mgr = sg->mgrAddr;
      seq = sg->mgrSeq;
    }
    if (!isManagerNode(mgr)) continue;
    const int nameLen = int(strlen(sg->nameP)) + 1;
    const int need = nameLen + 8 + 12;
    while (*len + need > *cap) {
      char* bigger = static_cast<char*>(realloc(*buf, size_t(*cap) + 2048));
      if (bigger == nullptr) logShutdownCalled(1, __FILE__, __LINE__, E_NOMEM, 0, 0);
      *buf = bigger;
      *cap += 2048;
    }
    char* p = *buf + *len;
    memcpy(p, sg->nameP, size_t(nameLen));
    memcpy(p + nameLen, sg->id.words, 8);
    wr32(p + nameLen + 8, mgr);
    wr32(p + nameLen + 12, seq);
    wr32(p + nameLen + 16, 0);  // no disposition table
    *len += need;
    (*n)++;
  }
}

Errno registerSGMgrService() {
  return zvcRegisterService(SGM_SERVICE, 1, sgmMsgTable);
}
