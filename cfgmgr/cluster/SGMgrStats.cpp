// Load statistics of file systems and nodes on the configuration manager,
// the choice of a new home for a manager, and the debugging migration.

#include <algorithm>
#include <cstring>
#include <vector>

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cluster/CCMsgs.h"
#include "cfgmgr/cluster/SGMgr.h"
#include "classes/basic/DumpOutput.h"
#include "classes/zvcomm/ZvcRpc.h"
#include "logger/ErrorLog.h"

void ClusterConfiguration::updateSgStats(SgNewHomeStats* sg, newHomeStats* node, NodeAddr from) {
  if (sg != nullptr && sg->tmSpace != 0) {
    DiskUID id;
    memcpy(id.words, sg->sgId, sizeof id.words);
    SGInfo* sgi = nullptr;
    if (acquireSGInfo(nullptr, &id, 0, &sgi, 0) == E_OK) {
      sgi->sgStats = *sg;
      releaseSGInfo(sgi);
    }
  }
  if (node != nullptr) {
    ThMutexHolder h(&ccMutex);
    if (addr2NodeInfo(from) != nullptr)
      if (newHomeStats* n = homeStatsOf(from)) *n = *node;
  }
}

Errno ClusterConfiguration::findNewHomeFor(SgNewHomeStats* stats) {
  DiskUID id;
  memcpy(id.words, stats->sgId, sizeof id.words);
  SGInfo* sgi = nullptr;
  if (Errno rc = acquireSGInfo(nullptr, &id, 0, &sgi, 0)) return rc;
  NodeAddr target = NODE_NONE;
  {
    ThMutexHolder h(&ccMutex);
    while (chooseNewInProgress) ccCond.wait(0, "waiting for choose_new_mgr");
    chooseNewInProgress = true;
    findNodeStats(sgi, E_NODE_FAILED);
    std::vector<MgrCandidate> v;
    for (NodeInfo* ni = nodeList; ni != nullptr; ni = ni->next) {
      MgrCandidate c;
      c.addr = ni->naddr;
      c.quorum = ni->quorum != 0;
      c.manager = ni->manager != 0;
      c.nSGsManaged = ni->nSGsManaged;
      if (ni->status == NodeUp && ni->manager)
        if (const newHomeStats* n = homeStatsOf(ni->naddr)) c.grade = n->grade;
      v.push_back(c);
    }
    LOGASSERT(int(v.size()) <= nNodes);
    std::stable_sort(v.begin(), v.end(), [](const MgrCandidate& a, const MgrCandidate& b) {
      return choose_new_mgr_cmp_stat(a, b) < 0;
    });
    for (const MgrCandidate& c : v) {
      const NodeInfo* ni = addr2NodeInfo(c.addr);
      if (ni != nullptr && ni->status != NodeDown && ni->status != NodeStatus::NodeFailed) {
        target = c.addr;
        break;
      }
    }
    chooseNewInProgress = false;
    ccCond.broadcast(0);
  }
  std::string name = sgi->sgName;
  releaseSGInfo(sgi);
  return migrateMgrCmd(-1, name.c_str(), target, 0);
}

Errno ClusterConfiguration::migrateSGMgr(char* name, NodeAddr target) {
  SGInfo* sgi = nullptr;
  if (Errno rc = acquireSGInfo(name, nullptr, 0, &sgi, 0)) return rc;
  sgi->migrateTarget = target;
  sgi->migrateState = mrsWaitResign;
  NodeAddr mgr = sgi->sgMgr;
  releaseSGInfo(sgi);
  NodeAddr dest = mgr;
  ZvcReply r;
  zvcSendVa(this, zvcServiceVersion(SGM_SERVICE, 1), sgmMsgQuiesce, 1, &dest, &r, nullptr,
            int(strlen(name)) + 1, name, -1);
  const Errno rc = r.status == zvc_success ? E_OK : (r.error != 0 ? r.error : E_IO);
  zvcFreeReplyData(1, &r);
  return rc;
}

namespace {

// A snapshot of the record as it stands: the appointment work changes it
// under the record's own access, which a dump must not wait for.
struct SGInfoView {
  int32_t sgiHold;
  NodeAddr sgMgr;
  uint32_t seq;
  HiResTime appointedAt, failedAt;
  bool doneRecovery, exAccess;
  MigrateState migrateState;
  NodeAddr migrateTarget;
  const Thread* exHolderP;
  SgNewHomeStats sgStats;
};

__attribute__((no_sanitize("thread"))) SGInfoView viewOf(const SGInfo& s) {
  return {s.sgiHold,  s.sgMgr,        s.seq,           s.appointedAt, s.failedAt, s.doneRecovery,
          s.exAccess, s.migrateState, s.migrateTarget, s.exHolderP,   s.sgStats};
}

}  // namespace

void SGInfo::dump() const {
  const SGInfoView v = viewOf(*this);
  char id[32], mgr[64], t[64];
  sgId.asString(id, sizeof id);
  const char* m = v.sgMgr == NONE_APPOINTED ? "(none)"
                  : v.sgMgr == MGR_FAILED   ? "failed"
                                            : ccP->getNodeString(v.sgMgr, mgr);
  dprintf("  \"%s\"  id %s  cond 0x%lX  sgiHold %d  SG mgr %s seq %d\n", sgName, id,
          reinterpret_cast<unsigned long>(&cond), v.sgiHold, m, int(v.seq));
  if (v.sgMgr == MGR_FAILED)
    dprintf("  failed at %s\n", v.failedAt.asString(t, sizeof t));
  else if (v.sgMgr == NONE_APPOINTED)
    dprintf("  None appointed; done recovery=%s\n", v.doneRecovery ? "true" : "false");
  else
    dprintf("  Appointed at %s; done recovery=%s\n", v.appointedAt.asString(t, sizeof t),
            v.doneRecovery ? "true" : "false");
  if (v.migrateState != mrsNone) {
    static const char* const states[] = {"", "wait for resign", "appointment", "complete"};
    const char* target = v.migrateTarget == NODE_NONE        ? "(any)"
                         : v.migrateTarget == MIGRATE_NO_MGR ? "(none)"
                                                             : ccP->getNodeString(v.migrateTarget, t);
    dprintf("  Pending migrate: %s, target node %s\n",
            v.migrateState >= 1 && v.migrateState <= 3 ? states[v.migrateState] : "???", target);
  }
  if (v.exAccess)
    dprintf("  Exclusive access held by 0x%lX\n", reinterpret_cast<unsigned long>(v.exHolderP));
  dprintf("  sgStats: tmSpace %lld freeSpace %lld tmRequests %d cpuUsage %d totalTmRequests %d\n",
          (long long)v.sgStats.tmSpace, (long long)v.sgStats.freeSpace, int(v.sgStats.tmRequests),
          int(v.sgStats.cpuUsage), int(v.sgStats.totalTmRequests));
}

void ClusterConfiguration::dumpSGInfo() {
  ThMutexHolder h(&mgrMutex);
  if (!isCfgMgr() && !(cfgMgr == NODE_NONE && sgInfoList != nullptr)) return;
  dprintf("\nAssigned stripe group managers:\n");
  if (sgInfoList == nullptr) dprintf("  (none)\n");
  for (SGInfo* s = sgInfoList; s != nullptr; s = s->next) s->dump();
}
