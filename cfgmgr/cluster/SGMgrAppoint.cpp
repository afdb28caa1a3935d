// The configuration manager's table of file-system managers: entries, the
// choice and appointment of a manager, resignations and recovery reports,
// and the node side that asks the configuration manager.
//
// An operation holds its entry with exclusive access (acquireSGInfo) and
// sends RPCs without ccMutex or mgrMutex; chooseNewInProgress (under
// ccMutex) keeps a second choice out meanwhile.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cluster/CCMsgs.h"
#include "cfgmgr/cluster/SGMgr.h"
#include "classes/basic/Catalog.h"
#include "classes/basic/Console.h"
#include "classes/basic/ErrnoText.h"
#include "classes/basic/SysPaths.h"
#include "classes/basic/Trace.h"
#include "cfgmgr/cmdconn/CmdLineErr.h"
#include "cfgmgr/cmdconn/CmdPrint.h"
#include "classes/basic/WireRecord.h"
#include "classes/zvcomm/MsgTable.h"
#include "classes/zvcomm/ZvcRpc.h"
#include "logger/ErrorLog.h"
#include "tasking/config/ConfigKeys.h"
#include "tasking/ipc/SigChildNotify.h"
#include "tasking/threads/Thread.h"

namespace {

// The file system's DiskUID words and the pad never change.
constexpr WireLayout<5> SgNewHomeStatsFields = {
    sizeof(SgNewHomeStats),
    {WIRE_FIELD(SgNewHomeStats, tmSpace), WIRE_FIELD(SgNewHomeStats, freeSpace),
     WIRE_FIELD(SgNewHomeStats, tmRequests), WIRE_FIELD(SgNewHomeStats, cpuUsage),
     WIRE_FIELD(SgNewHomeStats, totalTmRequests)}};
static_assert(wireFieldsFit(SgNewHomeStatsFields));
constexpr WireLayout<6> NewHomeStatsFields = {
    sizeof(newHomeStats),
    {WIRE_FIELD(newHomeStats, freeSpace), WIRE_FIELD(newHomeStats, pctFree),
     WIRE_FIELD(newHomeStats, cpuUsage), WIRE_FIELD(newHomeStats, tmRequests),
     WIRE_FIELD(newHomeStats, grade), WIRE_FIELD(newHomeStats, tmSpace)}};
static_assert(wireFieldsFit(NewHomeStatsFields));

constexpr int BCAST_MAX = MAX_NODES;
constexpr uint32_t TRC_RECOVERY_REPORT_ANSWERED = 0x312F0001u;  // manager, status, error

char* nodeText(ClusterConfiguration* cc, NodeAddr a, char* buf) {
  return cc->getNodeString(a, buf);
}

}  // namespace

newHomeStats freshHomeStats() {
  newHomeStats s{};
  s.cpuUsage = 100;
  return s;
}

void cnvSgNewHomeStats(SgNewHomeStats* s) { wireSwap(SgNewHomeStatsFields, s); }

void cnvNewHomeStats(newHomeStats* s) { wireSwap(NewHomeStatsFields, s); }

// ---- entries

SGInfo::SGInfo(ClusterConfiguration* cc, const char* name, const DiskUID* id, Errno* err)
    : ccP(cc), cond(&cc->mgrMutex, CondvarNameSGInfo) {
  LOGASSERT(name != nullptr && name[0] != '\0');
  sgName = strdup(name);
  if (id != nullptr) sgId = *id;
  memcpy(sgStats.sgId, sgId.words, sizeof sgStats.sgId);
  *err = sgName != nullptr ? E_OK : E_NOMEM;
}

SGInfo::~SGInfo() {
  free(sgName);
  free(dmDispP);
}

void SGInfo::acquireAccessM() {
  LOGASSERT(sgiHold >= 1);
  while (exAccess) cond.wait(0, "waiting for SGInfo access");
  LOGASSERT(exHolderP == nullptr);
  exAccess = true;
  exHolderP = Thread::currentThP();
}

void SGInfo::releseAccessM() {
  LOGASSERT(exAccess);
  LOGASSERT(exHolderP == Thread::currentThP());
  LOGASSERT(sgiHold >= 1);
  exAccess = false;
  exHolderP = nullptr;
  cond.broadcast(0);
}

SGInfo* ClusterConfiguration::findSGInfo(const char* name, const DiskUID* id, unsigned create) {
  LOGASSERT(isCfgMgr());
  SGInfo** tail = &sgInfoList;
  for (SGInfo* s = sgInfoList; s != nullptr; s = s->next) {
    tail = &s->next;
    if (s->migrateRC == E_FS_DELETED) continue;
    if (name != nullptr && name[0] != '\0') {
      if (strcmp(s->sgName, name) == 0) return s;
    } else if (id != nullptr && s->sgId.words[0] == id->words[0] &&
               s->sgId.words[1] == id->words[1]) {
      return s;
    }
  }
  if (!create || name == nullptr || name[0] == '\0') return nullptr;
  Errno err = E_OK;
  SGInfo* s = new (std::nothrow) SGInfo(this, name, id, &err);
  if (s == nullptr) return nullptr;
  if (err != E_OK) {
    delete s;
    return nullptr;
  }
  *tail = s;
  nSGInfo++;
  return s;
}

void ClusterConfiguration::delSGInfo(SGInfo* sgi) {
  for (SGInfo** p = &sgInfoList; *p != nullptr; p = &(*p)->next)
    if (*p == sgi) {
      *p = sgi->next;
      nSGInfo--;
      return;
    }
}

Errno ClusterConfiguration::acquireSGInfo(const char* name, const DiskUID* id, unsigned create,
                                          SGInfo** out, unsigned noWait) {
  LOGASSERT(this == myClusterCfg);
  *out = nullptr;
  ThMutexHolder h(&mgrMutex);
  while (isCfgMgr() && takeoverPending && !noWait) mgrCond.wait(0, "waiting for cc takeover");
  if (!isCfgMgr()) return E_NOT_LEADER;
  SGInfo* s = findSGInfo(name, id, create);
  if (s == nullptr) return create ? E_NOMEM : E_NOENT;
  s->sgiHold++;
  s->acquireAccessM();
  if (!isCfgMgr()) {
    s->releseAccessM();
    if (--s->sgiHold == 0) {
      delSGInfo(s);
      delete s;
    }
    return E_NOT_LEADER;
  }
  pendingOps++;
  *out = s;
  return E_OK;
}

void ClusterConfiguration::releaseSGInfo(SGInfo* sgi) {
  ThMutexHolder h(&mgrMutex);
  sgi->releseAccessM();
  if (--sgi->sgiHold == 0) {
    delSGInfo(sgi);
    delete sgi;
  }
  LOGASSERT(pendingOps > 0);
  if (--pendingOps == 0) mgrCond.broadcast(0);
}

std::vector<std::string> clusterFSNames() {
  std::vector<std::string> names;
  const std::string bin = sysPaths().bin("qecommon");
  char* argv[] = {const_cast<char*>(bin.c_str()), const_cast<char*>("getFSNames"), nullptr};
  pid_t pid = -1;
  FILE* f = SCN.pipeOpenArgv(argv, "r", &pid);
  if (f == nullptr) return names;
  char line[262];
  while (fgets(line, sizeof line, f) != nullptr) {
    line[strcspn(line, "\n")] = '\0';
    if (strncmp(line, "/dev/", 5) == 0 && line[5] != '\0') names.emplace_back(line + 5);
  }
  SCN.pipeClose(f, pid);
  return names;
}

void ClusterConfiguration::fillSGInfo() {
  for (const std::string& n : clusterFSNames())
    if (findSGInfo(n.c_str(), nullptr, 1) == nullptr) break;
}

// ---- choosing and appointing

int choose_new_mgr_cmp(const MgrCandidate& a, const MgrCandidate& b) {
  if (a.chooseRank != b.chooseRank) return a.chooseRank < b.chooseRank ? -1 : 1;
  if (a.quorum != b.quorum) return a.quorum ? -1 : 1;
  if (a.manager != b.manager) return a.manager ? -1 : 1;
  if (a.nSGsManaged != b.nSGsManaged) return a.nSGsManaged < b.nSGsManaged ? -1 : 1;
  if (a.grade != b.grade) return a.grade < b.grade ? -1 : 1;
  const int ia = a.addr.isProvisional() ? -1 : int(a.addr & 0xFFFFFFu);
  const int ib = b.addr.isProvisional() ? -1 : int(b.addr & 0xFFFFFFu);
  return ia < ib ? -1 : ia > ib ? 1 : 0;
}

int choose_new_mgr_cmp_stat(const MgrCandidate& a, const MgrCandidate& b) {
  MgrCandidate x = a, y = b;
  // Grade decides before the number of file systems managed.
  std::swap(x.nSGsManaged, x.grade);
  std::swap(y.nSGsManaged, y.grade);
  return choose_new_mgr_cmp(x, y);
}

int32_t mgrGrade(const SgNewHomeStats& s, const newHomeStats& n) {
  int32_t g = 0;
  if (s.tmSpace == 0) {
    if (n.cpuUsage > 50) g++;
    if (n.pctFree < 50) g++;
    return g;
  }
  const uint64_t onePercent = uint64_t(int64_t(int32_t(uint32_t(s.freeSpace / 100))));
  const uint32_t requestPercent = s.totalTmRequests / 100;
  if (n.freeSpace - s.tmSpace - onePercent < s.freeSpace) g++;
  if (s.tmRequests + n.tmRequests + requestPercent > s.totalTmRequests)
    g++;
  else if (n.cpuUsage > s.cpuUsage / 2)
    g++;
  return g;
}

newHomeStats* ClusterConfiguration::homeStatsOf(NodeAddr a) {
  if (homeStats == nullptr) {
    homeStats = new (std::nothrow) newHomeStats[MAX_NODES];
    if (homeStats == nullptr) return nullptr;
    for (int i = 0; i < MAX_NODES; i++) homeStats[i] = freshHomeStats();
  }
  const uint32_t idx = a & 0xFFFFFFu;
  return a.isSpecial() || idx >= uint32_t(MAX_NODES) ? nullptr : &homeStats[idx];
}

namespace {

// The candidates of the local node list, ranked; caller holds ccMutex.
std::vector<MgrCandidate> candidatesM(ClusterConfiguration* cc, const SGInfo* sgi,
                                      NodeAddr prevMgr) {
  std::vector<MgrCandidate> v;
  const bool migrating = sgi->migrateState != mrsNone && sgi->migrateState != mrsComplete;
  for (NodeInfo* ni = cc->nodeList; ni != nullptr; ni = ni->next) {
    if (ni->clusterId != cc->clusterId) continue;
    MgrCandidate c;
    c.addr = ni->naddr;
    c.quorum = ni->quorum != 0;
    c.manager = ni->manager != 0;
    c.nSGsManaged = ni->nSGsManaged;
    if (ni->naddr == prevMgr) c.chooseRank = 1;
    if (migrating && ni->naddr == sgi->migrateTarget) c.chooseRank = -1;
    v.push_back(c);
  }
  LOGASSERT(int(v.size()) <= cc->nNodes);
  return v;
}

void gradeM(ClusterConfiguration* cc, const SGInfo* sgi, std::vector<MgrCandidate>& v) {
  for (MgrCandidate& c : v) {
    const NodeInfo* ni = cc->addr2NodeInfo(c.addr);
    if (ni == nullptr || ni->status != NodeUp || !ni->manager) continue;
    if (const newHomeStats* n = cc->homeStatsOf(c.addr)) c.grade = mgrGrade(sgi->sgStats, *n);
  }
}

void sortCandidates(std::vector<MgrCandidate>& v, bool byStats) {
  std::stable_sort(v.begin(), v.end(), [byStats](const MgrCandidate& a, const MgrCandidate& b) {
    return (byStats ? choose_new_mgr_cmp_stat(a, b) : choose_new_mgr_cmp(a, b)) < 0;
  });
}

// The migrating command's program, while one waits (fd >= 0).
void clientPrint(int fd, int set, int number, const char* format, const char* a, const char* b) {
  if (fd >= 0) cprintf(fd, set, number, format, a, b);
}

void clientErrno(int fd, Errno err) {
  if (fd >= 0 && err != E_OK) printErrnoMsg(fd, err, nullptr);
}

}  // namespace

void ClusterConfiguration::findNodeStats(SGInfo* sgi, Errno reason) {
  LOGASSERT(chooseNewInProgress);
  if (reason == E_OK) {
    std::vector<NodeAddr> dests;
    for (NodeInfo* ni = nodeList; ni != nullptr; ni = ni->next)
      if (ni->manager && ni->status == NodeUp && ni->clusterId == clusterId)
        dests.push_back(ni->naddr);
    std::vector<ZvcReply> replies(dests.size());
    ccMutex.release();
    if (!dests.empty()) {
      uint32_t kind = 1;
      zvcSendVa(this, zvcServiceVersion(CC_SERVICE, 1), ccMsgNewHomeLocate, int(dests.size()),
                dests.data(), replies.data(), nullptr, 4, &kind, -1);
    }
    ccMutex.acquire();
    for (size_t i = 0; i < dests.size(); i++) {
      const ZvcReply& r = replies[i];
      if (r.status != zvc_success) continue;
      // A peer's short or long record is ignored, never trusted.
      if (r.replyLen != int(sizeof(newHomeStats)) || r.replyP == nullptr) {
        zvcRefuseReply(dests[i], CC_SERVICE, ccMsgNewHomeLocate, "statistics of a bad length",
                       r.replyLen);
        continue;
      }
      newHomeStats s;
      memcpy(&s, r.replyP, sizeof s);
      if (r.replierP != nullptr && r.replierP->swap) cnvNewHomeStats(&s);
      if (addr2NodeInfo(dests[i]) == nullptr) continue;
      if (newHomeStats* h = homeStatsOf(dests[i])) *h = s;
    }
    zvcFreeReplyData(int(dests.size()), replies.data());
  }
  setNodeGrade(sgi);
}

void ClusterConfiguration::setNodeGrade(SGInfo* sgi) {
  for (NodeInfo* ni = nodeList; ni != nullptr; ni = ni->next) {
    if (ni->status != NodeUp || !ni->manager) continue;
    if (newHomeStats* n = homeStatsOf(ni->naddr)) n->grade = mgrGrade(sgi->sgStats, *n);
  }
}

namespace {

// A migration waiting for this choice ends with its result, told to its
// client. Caller holds ccMutex.
void endMigrationM(SGInfo& sgi, Errno rc, NodeAddr appointed) {
  char t[64];
  if (rc != E_OK)
    clientPrint(sgi.migrateClient, 1, 229, "Failed to appoint new manager for %s.\n", sgi.sgName,
                "");
  else
    clientPrint(sgi.migrateClient, 1, 227, "Node %s appointed as manager for %s.\n",
                nodeText(sgi.ccP, appointed, t), sgi.sgName);
  ThMutexHolder h(&sgi.ccP->mgrMutex);
  sgi.migrateState = mrsComplete;
  sgi.migrateRC = rc;
  sgi.cond.broadcast(0);
}

}  // namespace

Errno SGInfo::choose_new_mgr(unsigned flag, NodeAddr prevMgr, Errno reason, SGInfo* statsSG,
                             NodeAddr* chosen) {
  ClusterConfiguration* cc = ccP;
  if (chosen == nullptr) {
    doneRecovery = false;
    appointedAt = HiResTime();
  }
  cc->ccMutex.acquire();
  while (cc->chooseNewInProgress) cc->ccCond.wait(0, "waiting for choose_new_mgr");
  cc->chooseNewInProgress = true;
  cc->findNodeStats(statsSG, reason);
  std::vector<MgrCandidate> v = candidatesM(cc, this, prevMgr);
  gradeM(cc, statsSG, v);
  sortCandidates(v, false);
  Errno rc = v.empty() ? Errno(E_NO_MGR) : Errno(E_OK);
  NodeAddr appointed = NODE_NONE;
  char t1[64];
  for (size_t i = 0; i < v.size(); i++) {
    const NodeAddr node = v[i].addr;
    const NodeInfo* ni = cc->addr2NodeInfo(node);
    const bool isTarget = migrateState != mrsNone && migrateState != mrsComplete &&
                          node == migrateTarget;
    if (ni == nullptr || ni->status == NodeDown || ni->status == NodeStatus::NodeFailed) {
      rc = E_NODE_FAILED;
    } else if (node == prevMgr && reason != E_OK) {
      rc = reason;
    } else if (chosen != nullptr) {
      *chosen = node;
      cc->chooseNewInProgress = false;
      cc->ccCond.broadcast(0);
      cc->ccMutex.release();
      return E_OK;
    } else {
      cc->ccMutex.release();
      rc = appoint_mgr(node, flag, prevMgr);
      cc->ccMutex.acquire();
    }
    if (rc == E_OK) {
      appointed = node;
      break;
    }
    if (isTarget) {
      clientPrint(migrateClient, 1, 228, "Failed to appoint node %s as manager for %s.\n",
                  nodeText(cc, node, t1), sgName);
      clientErrno(migrateClient, rc);
    }
    if (i + 1 == v.size()) rc = E_NO_MGR;
  }
  if (rc == E_OK) {
    if (NodeInfo* ni = cc->addr2NodeInfo(appointed)) ni->nSGsManaged++;
    lastAppointed = appointed;
    if (chosen == nullptr) {
      statsSG->appointedAt = HiResTime::now();
      if (statsSG->migrateState != mrsNone) statsSG->doneRecovery = true;
    }
  }
  if (migrateState != mrsNone && migrateState != mrsComplete) endMigrationM(*this, rc, appointed);
  cc->chooseNewInProgress = false;
  cc->ccCond.broadcast(0);
  cc->ccMutex.release();
  return rc;
}

Errno SGInfo::appoint_mgr(NodeAddr node, unsigned flag, NodeAddr prevMgr) {
  const uint32_t candidateSeq = uint32_t(random());
  uint32_t flags = flag ? 1u : 0u;
  if (prevMgr != NODE_NONE) {
    flags |= 2;
    const NodeInfo* pi = ccP->addr2NodeInfo(prevMgr);
    if (prevMgr != MGR_FAILED && (pi == nullptr || pi->status != NodeStatus::NodeFailed)) flags |= 4;
  }
  NodeAddr dest = node;
  ZvcReply r;
  zvcSendVa(ccP, zvcServiceVersion(SGM_SERVICE, 1), sgmMsgManage, 1, &dest, &r, nullptr, 4, &flags,
            int(strlen(sgName)) + 1, sgName, 4, &candidateSeq, -1);
  Errno rc;
  if (r.status == zvc_success)
    // The manager answers with no data; anything else is a confused peer.
    rc = r.replyLen == 0 ? E_OK : E_INVAL;
  else if (r.status == zvc_node_failed)
    rc = E_NODE_FAILED;
  else
    rc = r.error != 0 ? r.error : E_IO;
  zvcFreeReplyData(1, &r);
  if (rc != E_OK) return rc;
  sgMgr = node;
  seq = candidateSeq;
  char t[64];
  consprintf(stdout, CatGets(1, 227, "Node %s appointed as manager for %s.\n"),
             ccP->getNodeString(node, t), sgName);
  return E_OK;
}

// ---- manager-side operations

Errno ClusterConfiguration::query_sgmgr(const char* name, unsigned flag, unsigned createIfUnknown,
                                        NodeAddr* mgr, int* seqOut) {
  SGInfo* sgi = nullptr;
  Errno rc = acquireSGInfo(name, nullptr, createIfUnknown, &sgi, 0);
  // A node of another cluster gets an entry only for a file system this
  // cluster defines.
  if (rc == E_NOENT && !createIfUnknown) {
    rc = mgrFsDefined(name, -1);
    if (rc == E_OK) rc = acquireSGInfo(name, nullptr, 1, &sgi, 0);
  }
  if (rc != E_OK) return rc;
  if (!isManagerNode(sgi->sgMgr)) {
    if (sgi->sgMgr == NONE_APPOINTED) sgi->failedAt = HiResTime::now();
    rc = sgi->choose_new_mgr(flag, sgi->sgMgr, 0, sgi, nullptr);
  }
  *mgr = sgi->sgMgr;
  *seqOut = int(sgi->seq);
  releaseSGInfo(sgi);
  return rc;
}

void ClusterConfiguration::sendNoMgr(uint32_t flag, NodeAddr oldMgr, Errno reason,
                                     const char* name) {
  std::vector<NodeAddr> dests(BCAST_MAX);
  int n = 0;
  getBcastDests(dests.data(), &n, true);
  if (n == 0) return;
  std::vector<ZvcReply> replies(static_cast<size_t>(n));
  uint32_t words[3] = {flag, oldMgr, uint32_t(reason)};
  const int rc = zvcSendVa(this, zvcServiceVersion(CC_SERVICE, 1), ccMsgNoMgr, n, dests.data(),
                           replies.data(), nullptr, 12, words, int(strlen(name)) + 1, name, -1);
  if ((rc >> 16) != 0)
    logGenIF(1, __FILE__, __LINE__, E_IO, rc, "ccMsgNoMgr broadcast failures", nullptr, 0);
  zvcFreeReplyData(n, replies.data());
}

Errno ClusterConfiguration::resign_sgmgr(const char* name, NodeAddr from, unsigned chooseNew,
                                         NodeAddr* newMgr, int* seqOut, Errno reason) {
  SGInfo* sgi = nullptr;
  Errno rc = acquireSGInfo(name, nullptr, 0, &sgi, 0);
  if (rc != E_OK) return rc;
  if (sgi->sgMgr != from) {
    releaseSGInfo(sgi);
    return E_INVAL;
  }
  sgi->sgMgr = NONE_APPOINTED;
  {
    ThMutexHolder h(&ccMutex);
    if (NodeInfo* ni = addr2NodeInfo(from); ni != nullptr && ni->nSGsManaged > 0)
      ni->nSGsManaged--;
  }
  char t[64];
  getNodeString(from, t);
  consprintf(stderr, CatGets(1, 226, "Node %s resigned as manager for %s.\n"), t, name);
  if (reason != E_OK) {
    char et[256];
    consprintf(stderr, "%s", errnoText(reason, et, sizeof et));
  }
  if (sgi->migrateState == mrsWaitResign) {
    clientPrint(sgi->migrateClient, 1, 226, "Node %s resigned as manager for %s.\n", t, name);
    clientErrno(sgi->migrateClient, reason);
    // The migration's command reads it under mgrMutex while it waits
    // without access to the entry.
    ThMutexHolder h(&mgrMutex);
    sgi->migrateState = mrsAppointment;
  }
  const HiResTime now = HiResTime::now();
  if (sgi->doneRecovery) {
    sgi->failedAt = now;
  } else if (double(sgi->failedAt) + cfgValues.takeovertimeout < double(now)) {
    rc = E_NO_MGR;  // the failed manager's successor never finished its recovery
  }
  if (reason == 225 || reason == 214 || reason == 228) rc = E_NO_MGR;
  if (rc != E_OK || !chooseNew) {
    if (sgi->migrateState != mrsNone && sgi->migrateState != mrsComplete) {
      clientPrint(sgi->migrateClient, 1, 229, "Failed to appoint new manager for %s.\n", name, "");
      clientErrno(sgi->migrateClient, rc);
      ThMutexHolder h(&mgrMutex);
      sgi->migrateRC = rc != E_OK ? rc : E_NO_MGR;
      sgi->migrateState = mrsComplete;
      sgi->cond.broadcast(0);
    }
  } else {
    rc = sgi->choose_new_mgr(0, from, reason, sgi, nullptr);
  }
  if (!chooseNew || rc != E_OK) {
    sendNoMgr(chooseNew, from, reason, name);
    sgi->sgMgr = NONE_APPOINTED;
  }
  *newMgr = sgi->sgMgr;
  *seqOut = int(sgi->seq);
  if (reason == E_FS_DELETED || reason == E_FS_RENAMED) {
    ThMutexHolder h(&mgrMutex);
    sgi->migrateRC = E_FS_DELETED;
    sgi->sgiHold--;  // the list's reference: the entry goes at release
  }
  releaseSGInfo(sgi);
  return rc;
}

Errno ClusterConfiguration::recovered_sgmgr(const char* name, NodeAddr from, char* dmDispOut) {
  SGInfo* sgi = nullptr;
  Errno rc = acquireSGInfo(name, nullptr, 0, &sgi, 0);
  if (rc != E_OK) return rc;
  if (sgi->sgMgr != from) {
    rc = E_INVAL;
  } else {
    sgi->doneRecovery = true;
    if (sgi->dmDispP != nullptr && dmDispOut != nullptr)
      memcpy(dmDispOut, sgi->dmDispP, DM_DISP_SIZE);
    char t[64];
    consprintf(stdout, CatGets(1, 240, "Node %s completed take over for %s.\n"),
               getNodeString(from, t), name);
  }
  releaseSGInfo(sgi);
  return rc;
}

Errno ClusterConfiguration::update_sgid(const char* name, NodeAddr from, DiskUID id) {
  SGInfo* sgi = nullptr;
  Errno rc = acquireSGInfo(name, nullptr, 0, &sgi, 0);
  if (rc != E_OK) return rc;
  if (sgi->sgMgr != from)
    rc = E_INVAL;
  else
    sgi->sgId = id;
  releaseSGInfo(sgi);
  return rc;
}

std::vector<std::string> ClusterConfiguration::get_all_sg_names() {
  ThMutexHolder h(&mgrMutex);
  std::vector<std::string> names;
  for (SGInfo* s = sgInfoList; s != nullptr; s = s->next) names.emplace_back(s->sgName);
  return names;
}

// ---- node side

namespace {

// The configuration manager to ask: waits while it is the one already tried,
// for as long as a manager takeover may take; NODE_NONE when none came.
NodeAddr cfgMgrToAsk(ClusterConfiguration* cc, NodeAddr tried) {
  ThMutexHolder h(&cc->ccMutex);
  const int limit = std::max(int(cfgValues.takeovertimeout), 1);
  const HiResTime deadline = HiResTime::now() + HiResTime(uint32_t(limit), 0u);
  while (cc->cfgMgr == tried && tried != NODE_NONE) {
    const HiResTime now = HiResTime::now();
    if (!(double(now) < double(deadline))) return NODE_NONE;
    HiResTime step(1u, 0u);
    cc->ccCond.waitTimed(0, "waiting for new cc mgr", &step);
  }
  return cc->cfgMgr;
}

// The two reply words of messages 1 and 2.
Errno replyWords(const ZvcReply& r, int clusterIndex, NodeAddr* mgr, uint32_t* seq) {
  if (r.replyLen != 8 || r.replyP == nullptr) return E_INVAL;
  const bool swap = r.replierP != nullptr && r.replierP->swap;
  *mgr = setciAddr(sw32(rd32(r.replyP), swap), clusterIndex);
  *seq = sw32(rd32(r.replyP + 4), swap);
  return E_OK;
}

// The manager's change count as the question goes out.
int32_t changesBeforeAsking(ClusterConfiguration* cc, const StripeGroupMgrInfo* sg) {
  ThMutexHolder h(&cc->ccMutex);
  return sg->mgrChangeCount;
}

// Stores an answer of the configuration manager asked; caller holds ccMutex.
// An answer to a question asked before this node last learned of a change
// may be older than what it knows (a late reply, a second asker's): it is
// not stored, and false asks the question again, unless it says what this
// node knows already.
bool storeAnswerM(ClusterConfiguration* cc, StripeGroupMgrInfo* sg, int32_t askedAt, NodeAddr mgr,
                  uint32_t seq) {
  if (sg->mgrChangeCount != askedAt) return sg->mgrAddr == mgr && sg->mgrSeq == seq;
  sg->mgrAddr = mgr;
  sg->mgrSeq = seq;
  sg->mgrChangeCount++;
  cc->ccCond.broadcast(0);
  return true;
}

}  // namespace

Errno querySGMgr(StripeGroupMgrInfo* sg, unsigned flag) {
  ClusterConfiguration* cc = sg->ccP != nullptr ? sg->ccP : myClusterCfg;
  NodeAddr tried = NODE_NONE;
  for (;;) {
    const NodeAddr asked = cfgMgrToAsk(cc, tried);
    if (asked == NODE_NONE) return E_NO_MGR;
    const int32_t askedAt = changesBeforeAsking(cc, sg);
    NodeAddr mgr = NONE_APPOINTED;
    uint32_t seq = 0;
    if (asked == cc->myAddr) {
      int s = 0;
      const Errno rc = cc->query_sgmgr(sg->name, flag, 1, &mgr, &s);
      if (rc == E_NOT_LEADER) {
        tried = asked;
        continue;
      }
      if (rc != E_OK) return rc;
      seq = uint32_t(s);
    } else {
      NodeAddr dest = asked;
      ZvcReply r;
      uint32_t f = flag;
      zvcSendVa(cc, zvcServiceVersion(CC_SERVICE, 1), ccMsgQuerySGMgr, 1, &dest, &r, nullptr, 4,
                &f, int(strlen(sg->name)) + 1, sg->name, -1);
      Errno rc = E_OK;
      if (r.status == zvc_node_failed) {
        zvcFreeReplyData(1, &r);
        tried = asked;
        continue;
      }
      if (r.status != zvc_success)
        rc = r.error != 0 ? r.error : E_IO;
      else
        rc = replyWords(r, cc->clusterIndex, &mgr, &seq);
      zvcFreeReplyData(1, &r);
      if (rc == E_NOT_LEADER) {
        tried = asked;
        continue;
      }
      if (rc != E_OK) return rc;
    }
    ThMutexHolder h(&cc->ccMutex);
    if (cc->cfgMgr == asked && storeAnswerM(cc, sg, askedAt, mgr, seq)) return E_OK;
    tried = NODE_NONE;
  }
}

Errno resignSGMgr(StripeGroupMgrInfo* sg, Errno reason, unsigned chooseNew) {
  ClusterConfiguration* cc = sg->ccP != nullptr ? sg->ccP : myClusterCfg;
  const NodeAddr asked = cfgMgrToAsk(cc, NODE_NONE);
  if (asked == NODE_NONE) return E_NO_MGR;
  const int32_t askedAt = changesBeforeAsking(cc, sg);
  NodeAddr mgr = NONE_APPOINTED;
  uint32_t seq = 0;
  Errno rc;
  if (asked == cc->myAddr) {
    int s = 0;
    rc = cc->resign_sgmgr(sg->name, cc->myAddr, chooseNew, &mgr, &s, reason);
    seq = uint32_t(s);
  } else {
    NodeAddr dest = asked;
    ZvcReply r;
    uint32_t words[2] = {chooseNew, uint32_t(reason)};
    zvcSendVa(cc, zvcServiceVersion(CC_SERVICE, 1), ccMsgResignSGMgr, 1, &dest, &r, nullptr, 8,
              words, int(strlen(sg->name)) + 1, sg->name, -1);
    if (r.status == zvc_node_failed)
      rc = E_NODE_FAILED;
    else if (r.status != zvc_success)
      rc = r.error != 0 ? r.error : E_IO;
    else
      rc = replyWords(r, cc->clusterIndex, &mgr, &seq);
    zvcFreeReplyData(1, &r);
  }
  bool askAgain = false;
  if (chooseNew && rc == E_OK) {
    ThMutexHolder h(&cc->ccMutex);
    if (cc->cfgMgr != asked)
      rc = E_NOT_LEADER;
    else
      askAgain = !storeAnswerM(cc, sg, askedAt, mgr, seq);
  }
  if (rc == E_NODE_FAILED || rc == E_NOT_LEADER || rc == E_NOENT || rc == E_INVAL)
    rc = chooseNew ? querySGMgr(sg, 0) : E_OK;
  else if (askAgain)
    rc = querySGMgr(sg, 0);
  return rc;
}

namespace {

// A recovery report on its way; its answer (a disposition table, which no
// file system here has) is only let go.
struct RecoveryReport {
  NodeAddr dest;
  ZvcReply reply;
};

void recoveryReportAnswered(void* arg, NodeDirectory*, int, NodeAddr*, ZvcReply*) {
  auto* r = static_cast<RecoveryReport*>(arg);
  TRACE(TRC_FS, 2, TRC_RECOVERY_REPORT_ANSWERED, uint32_t(r->dest), uint32_t(r->reply.status),
        uint32_t(r->reply.error));
  zvcFreeReplyData(1, &r->reply);
  delete r;
}

}  // namespace

Errno recoveredSgmgr(StripeGroupMgrInfo* sg) {
  ClusterConfiguration* cc = sg->ccP != nullptr ? sg->ccP : myClusterCfg;
  const NodeAddr asked = cfgMgrToAsk(cc, NODE_NONE);
  if (asked == NODE_NONE) return E_CANCELED;
  if (asked == cc->myAddr) return cc->recovered_sgmgr(sg->name, cc->myAddr, nullptr);
  auto* r = new (std::nothrow) RecoveryReport;
  if (r == nullptr) return E_NOMEM;
  r->dest = asked;
  zvcSendWithCallback(cc, zvcServiceVersion(CC_SERVICE, 1), ccMsgSGMgrRecovered, 1, &r->dest,
                      &r->reply, recoveryReportAnswered, r, int(strlen(sg->name)) + 1, sg->name, -1);
  return E_OK;
}

Errno updateSgId(const StripeGroupMgrInfo* sg) {
  ClusterConfiguration* cc = sg->ccP != nullptr ? sg->ccP : myClusterCfg;
  const NodeAddr asked = cfgMgrToAsk(cc, NODE_NONE);
  if (asked == NODE_NONE) return E_CANCELED;
  if (asked == cc->myAddr) return cc->update_sgid(sg->name, cc->myAddr, sg->id);
  NodeAddr dest = asked;
  ZvcReply r;
  zvcSendVa(cc, zvcServiceVersion(CC_SERVICE, 1), ccMsgUpdateSgId, 1, &dest, &r, nullptr, 8,
            sg->id.words, int(strlen(sg->name)) + 1, sg->name, -1);
  const Errno rc = r.status == zvc_success ? E_OK : (r.error != 0 ? r.error : E_IO);
  zvcFreeReplyData(1, &r);
  return rc;
}

void getAllSGNames(int* n, char** names) {
  ClusterConfiguration* cc = myClusterCfg;
  *n = 0;
  if (cc == nullptr) return;
  const NodeAddr asked = cfgMgrToAsk(cc, NODE_NONE);
  if (asked == NODE_NONE) return;
  if (asked == cc->myAddr) {
    for (const std::string& name : cc->get_all_sg_names()) {
      if ((names[*n] = strdup(name.c_str())) == nullptr) break;
      (*n)++;
    }
    return;
  }
  NodeAddr dest = asked;
  ZvcReply r;
  zvcSendVa(cc, zvcServiceVersion(CC_SERVICE, 1), ccMsgGetAllSGNames, 1, &dest, &r, nullptr, -1);
  if (r.status == zvc_success && r.replyP != nullptr && r.replyLen > 0 &&
      memchr(r.replyP, 0, size_t(r.replyLen)) != nullptr) {
    for (char* p = r.replyP; *p != '\0';) {
      char* comma = strchr(p, ',');
      if (comma == nullptr) break;
      *comma = '\0';
      if ((names[*n] = strdup(p)) == nullptr) break;
      (*n)++;
      p = comma + 1;
    }
  }
  zvcFreeReplyData(1, &r);
}
