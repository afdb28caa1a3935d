// The table of known file systems, the manager each one has, and the
// file-system manager service's appointment and quiesce requests.

#include "stripe/StripeGroup.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cluster/ClusterMgmt.h"
#include "cfgmgr/cluster/CCMsgs.h"
#include "classes/basic/Catalog.h"
#include "classes/basic/Console.h"
#include "classes/basic/DumpOutput.h"
#include "classes/basic/DumpSections.h"
#include "classes/basic/ErrnoText.h"
#include "classes/zvcomm/MsgTable.h"
#include "classes/zvcomm/RpcContext.h"
#include "classes/zvcomm/ServiceRegister.h"
#include "classes/zvcomm/ZvcRpc.h"
#include "logger/ErrorLog.h"

StripeGroup* StripeGroupCfg::table[MAX_STRIPE_GROUPS];
int StripeGroupCfg::nStripeGroups = 0;
StaticThMutex StripeGroupCfg::SGTableMutex;
StaticThCond StripeGroupCfg::SGTableCond;

namespace {

constexpr MutexName MutexNameSGTable = 68;
constexpr CondvarName CondvarNameSGTable = 27;

ClusterConfiguration* clusterOf(const StripeGroup* sg) {
  return sg->ccP != nullptr ? sg->ccP : myClusterCfg;
}

// Caller holds SGTableMutex.
StripeGroup* findM(const char* name, const ClusterConfiguration* cc) {
  for (int i = 0; i < StripeGroupCfg::nStripeGroups; i++) {
    StripeGroup* sg = StripeGroupCfg::table[i];
    if (strcmp(sg->name, name) == 0 && (cc == nullptr || clusterOf(sg) == cc)) return sg;
  }
  return nullptr;
}

void addM(const char* name) {
  if (StripeGroupCfg::nStripeGroups >= MAX_STRIPE_GROUPS || findM(name, nullptr) != nullptr)
    return;
  StripeGroup* sg = new StripeGroup;
  snprintf(sg->name, sizeof sg->name, "%s", name);
  sg->ccP = myClusterCfg;
  sg->mgrData.sgP = sg;
  StripeGroupCfg::table[StripeGroupCfg::nStripeGroups++] = sg;
}

// sgmMsgManage: u32 flags, name, u32 seq. This node becomes the manager.
Errno handleManage(RpcContext* ctx, char* data) {
  const int len = int(ctx->hdr.msg_len);
  if (data == nullptr || len < 4 + 2 + 4) return E_INVAL;
  const char* name = data + 4;
  const void* z = memchr(name, 0, size_t(len - 4));
  if (z == nullptr) return E_INVAL;
  const int nameLen = int(static_cast<const char*>(z) - name);
  if (nameLen == 0 || nameLen >= SG_NAME_MAX || len < 4 + nameLen + 1 + 4) return E_INVAL;
  const uint32_t seq = sw32(rd32(name + nameLen + 1), ctx->nodeChar.swap != 0);
  StripeGroup* sg = nullptr;
  if (Errno rc = StripeGroupCfg::useStripeGroupByName(&sg, name, 0, nullptr, 0)) return rc;
  ClusterConfiguration* cc = clusterOf(sg);
  {
    ThMutexHolder h(&cc->ccMutex);
    sg->mgrAddr = cc->myAddr;
    sg->mgrSeq = seq;
  }
  sg->EndUse();
  zvcSendReplyVa(ctx, nullptr, -1);
  return E_OK;
}

// sgmMsgQuiesce: name. The manager gives the file system up and asks for a
// new choice.
Errno handleQuiesce(RpcContext* ctx, char* data) {
  const int len = int(ctx->hdr.msg_len);
  if (data == nullptr || len < 2 || memchr(data, 0, size_t(len)) == nullptr) return E_INVAL;
  StripeGroup* sg = nullptr;
  if (Errno rc = StripeGroupCfg::useStripeGroupByName(&sg, data, 0, nullptr, 0)) return rc;
  ClusterConfiguration* cc = clusterOf(sg);
  Errno rc = sg->mgrAddr == cc->myAddr ? resignSGMgr(sg, 0, 1) : Errno(E_MGR_NOT_CFGMGR);
  sg->EndUse();
  if (rc != E_OK) return rc;
  zvcSendReplyVa(ctx, nullptr, -1);
  return E_OK;
}

constexpr ZvcMsgTable<SGM_NTYPES> sgmMsgTable = zvcMsgTable<SGM_NTYPES>(
    {
        ZVC_MSG(sgmMsgManage, handleManage, 0),
        ZVC_MSG(sgmMsgQuiesce, handleQuiesce, 0),
    },
    "sgmMsg");

void noMgrHook(ClusterConfiguration* cc, const char* name, uint32_t flag, NodeAddr oldMgr,
               Errno reason) {
  StripeGroup* sg = nullptr;
  if (StripeGroupCfg::useStripeGroupByName(&sg, name, 0, cc, 0) != E_OK) return;
  sg->mgrData.no_mgr(flag, oldMgr, reason);
  sg->EndUse();
}

void dumpStripe(const DumpRequest&) { StripeGroupCfg::dump(); }

}  // namespace

void StripeGroup::EndUse() {
  ThMutexHolder h(&StripeGroupCfg::SGTableMutex);
  if (useCount > 0) useCount--;
}

void SGMgrData::no_mgr(uint32_t, NodeAddr oldMgr, Errno reason) {
  StripeGroup* sg = sgP;
  ClusterConfiguration* cc = clusterOf(sg);
  const bool deleted = reason == E_FS_DELETED || reason == E_FS_RENAMED;
  if (!(deleted && oldMgr == sg->mgrAddr) && !errorReported) {
    char et[256];
    consprintf(stderr, "File system %s has no manager: %s", sg->name,
               errnoText(reason != 0 ? reason : E_NO_MGR, et, sizeof et));
    errorReported = true;
  }
  ThMutexHolder h(&cc->ccMutex);
  if (deleted) sg->keepObject = false;
  sg->mgrAddr = MGR_FAILED;
  lastNoMgrReason = reason;
  mgrChanges++;
  cc->ccCond.broadcast(0);
}

Errno StripeGroupCfg::useStripeGroupByName(StripeGroup** fs, const char* name, int,
                                           ClusterConfiguration* cluster, int) {
  *fs = nullptr;
  if (name == nullptr) return 19;
  if (strncmp(name, "/dev/", 5) == 0) name += 5;
  ThMutexHolder h(&SGTableMutex);
  StripeGroup* sg = findM(name, cluster);
  if (sg == nullptr) return 19;  // ENODEV
  sg->useCount++;
  *fs = sg;
  return E_OK;
}

void StripeGroupCfg::takeover_query(ClusterConfiguration* cc, int* n, char** buf, int* cap,
                                    int* len) {
  ThMutexHolder h(&SGTableMutex);
  for (int i = 0; i < nStripeGroups; i++) {
    const StripeGroup* sg = table[i];
    if (clusterOf(sg) != cc || !isManagerNode(sg->mgrAddr)) continue;
    const int nameLen = int(strlen(sg->name)) + 1;
    const int need = nameLen + 8 + 12;
    while (*len + need > *cap) {
      char* bigger = static_cast<char*>(realloc(*buf, size_t(*cap) + 2048));
      if (bigger == nullptr) logShutdownCalled(1, __FILE__, __LINE__, E_NOMEM, 0, 0);
      *buf = bigger;
      *cap += 2048;
    }
    char* p = *buf + *len;
    memcpy(p, sg->name, size_t(nameLen));
    memcpy(p + nameLen, sg->id.words, 8);
    wr32(p + nameLen + 8, sg->mgrAddr);
    wr32(p + nameLen + 12, sg->mgrSeq);
    wr32(p + nameLen + 16, 0);  // no disposition table
    *len += need;
    (*n)++;
  }
}

void StripeGroupCfg::dump() {
  ThMutexHolder h(&SGTableMutex);
  dprintf("\nStripe group table: %d file systems\n", nStripeGroups);
  for (int i = 0; i < nStripeGroups; i++) {
    const StripeGroup* sg = table[i];
    ClusterConfiguration* cc = clusterOf(sg);
    NodeAddr mgr;
    uint32_t seq, changes;
    bool keep;
    Errno reason;
    {
      ThMutexHolder c(&cc->ccMutex);
      mgr = sg->mgrAddr;
      seq = sg->mgrSeq;
      keep = sg->keepObject;
      changes = sg->mgrData.mgrChanges;
      reason = sg->mgrData.lastNoMgrReason;
    }
    char t[64];
    const char* m = mgr == NONE_APPOINTED ? "(none)"
                    : mgr == MGR_FAILED   ? "failed"
                                          : cc->getNodeString(mgr, t);
    dprintf("  \"%s\" manager %s seq %u keepObject %d noMgrNotices %u lastReason %d\n", sg->name,
            m, seq, keep ? 1 : 0, changes, int(reason));
  }
}

Errno StripeGroupCfg::init() {
  SGTableMutex.init(MutexNameSGTable);
  SGTableCond.init(&SGTableMutex, CondvarNameSGTable);
  std::vector<std::string> names = clusterFSNames();
  {
    ThMutexHolder h(&SGTableMutex);
    for (const std::string& n : names) addM(n.c_str());
  }
  if (Errno rc = zvcRegisterService(SGM_SERVICE, 1, sgmMsgTable)) return rc;
  fsClusterHooks.noMgr = noMgrHook;
  fsClusterHooks.takeoverQuery = takeover_query;
  registerDumpSection(
      {DumpOrderStripe, {"stripe"}, DumpMatchWhole, "stripe", true, false, dumpStripe, false});
  return E_OK;
}
