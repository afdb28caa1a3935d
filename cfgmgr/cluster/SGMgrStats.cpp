// Load statistics of file systems and nodes: the reports a node's resource
// monitor sends the configuration manager, what the configuration manager
// keeps of them, the choice of a new home for a manager, and the debugging
// migrations. A file system's figures speak for the node that manages it
// and are taken only from that node; a node's figures only from itself.

#include <algorithm>
#include <cstring>
#include <vector>

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cluster/CCMsgs.h"
#include "cfgmgr/cluster/ClusterMgmt.h"
#include "cfgmgr/cluster/SGMgr.h"
#include "classes/basic/DumpOutput.h"
#include "classes/zvcomm/ZvcRpc.h"
#include "logger/ErrorLog.h"

Errno ClusterConfiguration::updateSgStats(SgNewHomeStats* sg, newHomeStats* node, NodeAddr from) {
  Errno rc = E_OK;
  if (sg != nullptr && sg->tmSpace != 0) {
    DiskUID id;
    memcpy(id.words, sg->sgId, sizeof id.words);
    SGInfo* sgi = nullptr;
    if (acquireSGInfo(nullptr, &id, 0, &sgi, 0) == E_OK) {
      if (sgi->sgMgr == from)
        sgi->sgStats = *sg;
      else
        rc = E_NOT_LEADER;
      releaseSGInfo(sgi);
    }
  }
  if (node != nullptr) {
    ThMutexHolder h(&ccMutex);
    if (addr2NodeInfo(from) != nullptr)
      if (newHomeStats* n = homeStatsOf(from)) *n = *node;
  }
  return rc;
}

Errno ClusterConfiguration::findNewHomeFor(SgNewHomeStats* stats, NodeAddr from) {
  DiskUID id;
  memcpy(id.words, stats->sgId, sizeof id.words);
  SGInfo* sgi = nullptr;
  if (Errno rc = acquireSGInfo(nullptr, &id, 0, &sgi, 0)) return rc;
  if (from != NODE_NONE && sgi->sgMgr != from) {
    releaseSGInfo(sgi);
    return E_NOT_LEADER;
  }
  // The record is the file system's latest figures: the grades below
  // weigh the nodes against them.
  if (stats->tmSpace != 0) sgi->sgStats = *stats;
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

// Both go through the change-manager command's path, which ends the
// migration it starts (a migration state left behind would refuse each
// migration after it as pending).
Errno ClusterConfiguration::migrateSGMgr(char* name, NodeAddr target) {
  SGInfo* sgi = nullptr;
  if (Errno rc = acquireSGInfo(name, nullptr, 0, &sgi, 0)) return rc;
  releaseSGInfo(sgi);
  return migrateMgrCmd(-1, name, target, 0);
}

Errno ClusterConfiguration::migrateSGBest(char* name) {
  SGInfo* sgi = nullptr;
  if (Errno rc = acquireSGInfo(name, nullptr, 0, &sgi, 0)) return rc;
  const DiskUID id = sgi->sgId;
  releaseSGInfo(sgi);
  SgNewHomeStats s{};
  memcpy(s.sgId, id.words, sizeof s.sgId);
  if (tmClusterHooks.sgStats == nullptr) return E_NOENT;
  if (Errno rc = tmClusterHooks.sgStats(&s, id)) return rc;
  return findNewHomeFor(&s, NODE_NONE);
}

// ---- node side: the resource monitor's reports

namespace {

// One report to the configuration manager; nothing when none is known. The
// reply carries nothing: its failure count is the result.
int reportToCfgMgr(ClusterConfiguration* cc, uint8_t type, const uint32_t* flags,
                   const SgNewHomeStats* sg, const newHomeStats* node) {
  NodeAddr dest = cc->cfgMgr.get();
  if (dest == NODE_NONE) return 0;
  ZvcReply r;
  const int rc =
      flags != nullptr
          ? zvcSendVa(cc, zvcServiceVersion(CC_SERVICE, 1), type, 1, &dest, &r, nullptr, 4, flags,
                      int(sizeof *sg), sg, int(sizeof *node), node, -1)
          : zvcSendVa(cc, zvcServiceVersion(CC_SERVICE, 1), type, 1, &dest, &r, nullptr,
                      int(sizeof *sg), sg, -1);
  zvcFreeReplyData(1, &r);
  return rc;
}

constexpr uint32_t StatsOfFs = 1, StatsOfNode = 2;

}  // namespace

int ClusterConfiguration::findNewHomeForSG(SgNewHomeStats* stats) {
  return reportToCfgMgr(this, ccMsgNewHomeForSg, nullptr, stats, nullptr);
}

int ClusterConfiguration::setSgStats(SgNewHomeStats* sg, newHomeStats* node) {
  const uint32_t flags = StatsOfFs | StatsOfNode;
  return reportToCfgMgr(this, ccMsgUpdateSgStats, &flags, sg, node);
}

int ClusterConfiguration::sendSgStats(SgNewHomeStats* sg) {
  const uint32_t flags = StatsOfFs;
  const newHomeStats filler = freshHomeStats();
  return reportToCfgMgr(this, ccMsgUpdateSgStats, &flags, sg, &filler);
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
