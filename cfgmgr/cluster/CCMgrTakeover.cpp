// The takeover of the file-system manager table by a new configuration
// manager: every node reports the managers it knows, and the managers
// report themselves; what no manager reports is marked failed. Of two
// managers of one file system the one of the higher appointment sequence
// stays and the other is asked to resign once the takeover is over.
//
// Runs on the thread that called changeMgr, with takeoverPending set and no
// mutex held; entries are acquired with noWait so that it does not wait for
// itself.

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cluster/ClusterMgmt.h"
#include "cfgmgr/cluster/CCMsgs.h"
#include "cfgmgr/cluster/SGMgr.h"
#include "classes/zvcomm/MsgTable.h"
#include "classes/zvcomm/ZvcRpc.h"
#include "logger/ErrorLog.h"

namespace {

// One record of a takeover reply, checked against the bytes left.
struct TakeoverRec {
  const char* name;
  DiskUID id;
  NodeAddr mgr;
  uint32_t seq;
  const char* disp;  // DM_DISP_SIZE bytes, or null
};

// The length of the record at p (n bytes left), or -1 when it does not fit.
int decodeTakeoverRec(const char* p, int n, bool swap, TakeoverRec* out) {
  const void* z = memchr(p, 0, size_t(n));
  if (z == nullptr) return -1;
  const int nameLen = int(static_cast<const char*>(z) - p);
  if (nameLen == 0 || nameLen >= SG_NAME_MAX) return -1;
  int off = nameLen + 1;
  if (n - off < 20) return -1;
  out->name = p;
  memcpy(out->id.words, p + off, 8);
  out->mgr = sw32(rd32(p + off + 8), swap);
  out->seq = sw32(rd32(p + off + 12), swap);
  const bool hasDisp = rd32(p + off + 16) != 0;
  off += 20;
  out->disp = nullptr;
  if (hasDisp) {
    if (n - off < DM_DISP_SIZE) return -1;
    out->disp = p + off;
    off += DM_DISP_SIZE;
  }
  return off;
}

}  // namespace

Errno ClusterConfiguration::takeover_query(NodeAddr newMgr, int* n, char** buf, int* cap,
                                           int* len) {
  {
    ThMutexHolder h(&ccMutex);
    // The manager table reads cfgMgr under mgrMutex: every change takes it.
    ThMutexHolder m(&mgrMutex);
    cfgMgr = newMgr;
    ccCond.broadcast(0);
  }
  // The file-system layer's table mutex comes before ccMutex.
  if (fsClusterHooks.takeoverQuery != nullptr) fsClusterHooks.takeoverQuery(this, n, buf, cap, len);
  return E_OK;
}

namespace {

// What this node recorded while it was manager before is stale: the table
// is rebuilt from the reports alone.
void forgetManagers(ClusterConfiguration& cc) {
  ThMutexHolder c(&cc.ccMutex);
  for (NodeInfo* ni = cc.nodeList; ni != nullptr; ni = ni->next) ni->nSGsManaged = 0;
  ThMutexHolder m(&cc.mgrMutex);
  for (SGInfo* s = cc.sgInfoList; s != nullptr; s = s->next) s->sgMgr = NONE_APPOINTED;
}

using Losers = std::vector<std::pair<std::string, NodeAddr>>;

// One file system a node reported: an entry for it, and the node as its
// manager when the node reports itself. Two nodes that both claim it (an
// appointment the previous configuration manager made while the old
// manager never heard of its end): the claim of the higher appointment
// sequence, which every new configuration manager picks alike, stands and
// the other claimant is a loser. 231 once this node is no longer the
// configuration manager.
Errno takeReport(ClusterConfiguration& cc, NodeAddr from, const TakeoverRec& rec, Losers* losers) {
  SGInfo* sgi = nullptr;
  Errno rc = cc.acquireSGInfo(rec.name, &rec.id, 1, &sgi, 1);
  if (rc == E_NOT_LEADER) return rc;
  if (rc != E_OK) logShutdownCalled(1, __FILE__, __LINE__, rc, 0, 0);
  const NodeAddr prev = sgi->sgMgr;
  // A node that names itself twice is one claim.
  if (rec.mgr == from && prev != from) {
    const bool first = prev == NONE_APPOINTED;
    const bool wins = first || rec.seq > sgi->seq;
    if (!first) {
      const NodeAddr loser = wins ? prev : from;
      logGenIF(1, __FILE__, __LINE__, E_INVAL, int32_t(uint32_t(loser)),
               "second manager reported in takeover", rec.name, 0);
      losers->emplace_back(rec.name, loser);
    }
    if (wins) {
      sgi->sgMgr = from;
      sgi->seq = rec.seq;
      sgi->appointedAt = HiResTime::now();
      if (rec.disp != nullptr) {
        if (sgi->dmDispP == nullptr) sgi->dmDispP = static_cast<char*>(malloc(DM_DISP_SIZE));
        if (sgi->dmDispP != nullptr) memcpy(sgi->dmDispP, rec.disp, DM_DISP_SIZE);
      }
      ThMutexHolder h(&cc.ccMutex);
      if (NodeInfo* ni = cc.addr2NodeInfo(prev); !first && ni != nullptr && ni->nSGsManaged > 0)
        ni->nSGsManaged--;
      if (NodeInfo* ni = cc.addr2NodeInfo(from)) ni->nSGsManaged++;
    }
  }
  cc.releaseSGInfo(sgi);
  return E_OK;
}

// A claimant that lost is asked to give the file system up, as a migration
// asks a manager: it resigns, is refused since the table names the other
// node, and learns that node from its next query.
void askToResign(ClusterConfiguration& cc, const std::string& name, NodeAddr node) {
  NodeAddr dest = node;
  ZvcReply r;
  zvcSendVa(&cc, zvcServiceVersion(SGM_SERVICE, 1), sgmMsgQuiesce, 1, &dest, &r, nullptr,
            int(name.size()) + 1, name.c_str(), -1);
  if (r.status != zvc_success)
    logGenIF(1, __FILE__, __LINE__, r.error != 0 ? r.error : E_IO, int32_t(uint32_t(node)),
             "second manager did not resign", name.c_str(), 0);
  zvcFreeReplyData(1, &r);
}

}  // namespace

// The records of one node's reply, each checked before it is taken.
Errno ClusterConfiguration::takeTakeoverReply(NodeAddr from, const ZvcReply& r, Losers* losers) {
  if (r.status != zvc_success || r.replyP == nullptr || r.replyLen < 4) return E_OK;
  const bool swap = r.replierP != nullptr && r.replierP->swap;
  const int ci = r.replierP != nullptr ? r.replierP->clusterIndex.load() : 0;
  const uint32_t count = sw32(rd32(r.replyP), swap);
  int off = 4;
  for (uint32_t k = 0; k < count; k++) {
    TakeoverRec rec;
    const int l = decodeTakeoverRec(r.replyP + off, r.replyLen - off, swap, &rec);
    if (l < 0) {
      zvcRefuseReply(from, CC_SERVICE, ccMsgTakeoverQuery, "malformed takeover record", int32_t(k));
      return E_OK;
    }
    off += l;
    rec.mgr = setciAddr(rec.mgr, ci);
    if (Errno rc = takeReport(*this, from, rec, losers)) return rc;
  }
  return E_OK;
}

Errno ClusterConfiguration::cc_mgr_takeover() {
  forgetManagers(*this);
  std::vector<NodeAddr> dests(MAX_NODES);
  int nDests = 0;
  getBcastDests(dests.data(), &nDests, true);
  std::vector<ZvcReply> replies(static_cast<size_t>(nDests));
  if (nDests > 0)
    zvcSendVa(this, zvcServiceVersion(CC_SERVICE, 1), ccMsgTakeoverQuery, nDests, dests.data(),
              replies.data(), nullptr, -1);
  Errno result = E_OK;
  Losers losers;
  for (int i = 0; i < nDests && result == E_OK; i++)
    result = takeTakeoverReply(dests[size_t(i)], replies[size_t(i)], &losers);
  zvcFreeReplyData(nDests, replies.data());
  {
    // What no manager reported has failed.
    ThMutexHolder h(&mgrMutex);
    for (SGInfo* s = sgInfoList; s != nullptr; s = s->next)
      if (s->sgMgr == NONE_APPOINTED) {
        s->sgMgr = MGR_FAILED;
        s->failedAt = HiResTime::now();
      }
    takeoverPending = false;
    mgrCond.broadcast(0);
  }
  // The losers' resignations come back to this table, which serves them
  // only now that the takeover is over.
  if (result == E_OK)
    for (const auto& [name, node] : losers) askToResign(*this, name, node);
  return result;
}
