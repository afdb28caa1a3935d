// The configuration manager's side of the manager commands (listing and
// migration) and the sending side of remote commands. Output goes to the
// command's program.

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cluster/CCMsgs.h"
#include "cfgmgr/cluster/RemoteCmd.h"
#include "cfgmgr/cluster/SGMgr.h"
#include "cfgmgr/cmdconn/CmdLineErr.h"
#include "cfgmgr/cmdconn/CmdPrint.h"
#include "cfgmgr/cmdconn/EFOptions.h"
#include "classes/basic/ErrnoText.h"
#include "classes/zvcomm/ZvcRpc.h"
#include "logger/ErrorLog.h"

Errno mgrFsDefined(const char* name, int fd) {
  char options[EFOptionsLineMax];
  return getEFOptions(name, sizeof options, options, fd, 1, nullptr);
}

namespace {

// Output to the command's program, when there is one (fd >= 0).
template <typename... A>
void say(int fd, int set, int number, const char* format, A... args) {
  if (fd >= 0) cprintf(fd, set, number, format, args...);
}

void sayErrno(int fd, Errno err) {
  if (fd >= 0 && err != E_OK) printErrnoMsg(fd, err, nullptr);
}

bool pending(const SGInfo* s) { return s->migrateState != mrsNone; }

}  // namespace

namespace {

// Whether the migration can start: an answer other than E_AGAIN ends the
// command with it. Caller has exclusive access to sgi.
Errno checkMigration(ClusterConfiguration& cc, int client, const char* name, SGInfo* sgi,
                     NodeAddr target) {
  char t[64];
  if (pending(sgi)) {
    if (isManagerNode(sgi->migrateTarget))
      say(client, 1, 223, "Migrate to node %s already pending.\n",
          cc.getNodeString(sgi->migrateTarget, t));
    else
      say(client, 1, 222, "Migrate already pending.\n");
    return E_BUSY;
  }
  const bool hasMgr = isManagerNode(sgi->sgMgr);
  if (target == MIGRATE_NO_MGR) {
    if (hasMgr) {
      cc.sendNoMgr(0, sgi->sgMgr, E_NO_MGR, sgi->sgName);
      ThMutexHolder h(&cc.ccMutex);
      if (NodeInfo* ni = cc.addr2NodeInfo(sgi->sgMgr); ni != nullptr && ni->nSGsManaged > 0)
        ni->nSGsManaged--;
      sgi->sgMgr = NONE_APPOINTED;
    }
    return E_OK;
  }
  if (target != NODE_NONE) {
    const NodeInfo* ni = cc.addr2NodeInfo(target);
    if (ni == nullptr || ni->status != NodeUp) {
      say(client, 1, 228, "Failed to appoint node %s as manager for %s.\n",
          cc.getNodeString(target, t), name);
      return E_NODE_FAILED;
    }
    if (sgi->sgMgr == target) {
      say(client, 1, 224, "Node %s already manager for %s.\n", cc.getNodeString(target, t), name);
      return E_OK;
    }
  } else if (hasMgr) {
    NodeAddr best = NODE_NONE;
    if (sgi->choose_new_mgr(0, sgi->sgMgr, E_NODE_FAILED, sgi, &best) == E_OK &&
        best == sgi->sgMgr) {
      say(client, 1, 230, "Best choice node %s already manager for %s.\n",
          cc.getNodeString(best, t), name);
      return E_OK;
    }
  }
  return E_AGAIN;
}

// The manager is asked to give the file system up; the appointment that
// follows ends the migration. Whether the result was told to the client.
// Caller has exclusive access to sgi, given up while it waits.
bool migrateFromManager(ClusterConfiguration& cc, int client, SGInfo* sgi) {
  char m[64];
  sgi->migrateState = mrsWaitResign;
  say(client, 1, 225, "Sending migrate request to current manager node %s.\n",
      cc.getNodeString(sgi->sgMgr, m));
  NodeAddr dest = sgi->sgMgr;
  {
    ThMutexHolder h(&cc.mgrMutex);
    sgi->releseAccessM();
  }
  ZvcReply r;
  zvcSendVa(&cc, zvcServiceVersion(SGM_SERVICE, 1), sgmMsgQuiesce, 1, &dest, &r, nullptr,
            int(strlen(sgi->sgName)) + 1, sgi->sgName, -1);
  const Errno sendRc = r.status == zvc_success       ? E_OK
                       : r.status == zvc_node_failed ? E_NODE_FAILED
                                                     : (r.error != 0 ? r.error : E_IO);
  zvcFreeReplyData(1, &r);
  ThMutexHolder h(&cc.mgrMutex);
  // A resignation follows the request, or the node's failure. A node that
  // answers 231 is no manager: only a resignation already under way (the
  // migration moved on) still completes this one.
  const bool follows = sendRc == E_OK || sendRc == 666 || sendRc == E_NODE_FAILED ||
                       (sendRc == E_NOT_LEADER && sgi->migrateState != mrsWaitResign);
  if (!follows) {
    sgi->acquireAccessM();
    if (sgi->migrateState != mrsComplete) {
      sgi->migrateState = mrsComplete;
      sgi->migrateRC = sendRc;
    }
    return false;
  }
  while (sgi->migrateState != mrsComplete && cc.isCfgMgr())
    sgi->cond.wait(0, "waiting for SG mgr migrate");
  sgi->acquireAccessM();
  return true;
}

}  // namespace

Errno ClusterConfiguration::migrateMgrCmd(int client, const char* name, NodeAddr target, int) {
  SGInfo* sgi = nullptr;
  Errno rc = acquireSGInfo(name, nullptr, 1, &sgi, 0);
  if (rc != E_OK) {
    sayErrno(client, rc);
    return rc;
  }
  rc = checkMigration(*this, client, name, sgi, target);
  if (rc != E_AGAIN) {
    releaseSGInfo(sgi);
    return rc;
  }
  sgi->migrateRC = 0;
  sgi->migrateClient = client;
  sgi->migrateTarget = target;
  bool reported;
  if (!isManagerNode(sgi->sgMgr)) {
    // The appointment tells the client.
    sgi->migrateState = mrsAppointment;
    sgi->choose_new_mgr(0, sgi->sgMgr, E_NODE_FAILED, sgi, nullptr);
    LOGASSERT(sgi->migrateState == mrsComplete);
    reported = true;
  } else {
    reported = migrateFromManager(*this, client, sgi);
  }
  rc = sgi->migrateRC;
  sgi->migrateClient = -1;
  sgi->migrateTarget = NODE_NONE;
  sgi->migrateState = mrsNone;
  releaseSGInfo(sgi);
  if (rc != E_OK && !reported) sayErrno(client, rc);
  return rc;
}

namespace {

struct MgrListEntry {
  std::string name;
  int node;  // -1 unknown, -2 none appointed, -3 none available
  NodeAddr mgr;
};

bool mgrInfoCmp(const MgrListEntry& a, const MgrListEntry& b) {
  return a.node != b.node ? a.node < b.node : a.name < b.name;
}

int entryNode(ClusterConfiguration* cc, NodeAddr mgr) {
  if (mgr == NONE_APPOINTED) return -2;
  if (mgr == MGR_FAILED) return -3;
  int n = -1;
  cc->getNodeNo(mgr, &n, false);
  return n >= 0 ? n : -3;
}

}  // namespace

Errno ClusterConfiguration::listMgrCmd(int client, char* progName, int nDevices, char** devices) {
  std::vector<MgrListEntry> list;
  {
    ThMutexHolder h(&mgrMutex);
    while (isCfgMgr() && takeoverPending) mgrCond.wait(0, "waiting for cc takeover");
    if (!isCfgMgr()) return E_NOT_LEADER;
    if (nDevices > 0) {
      for (int i = 0; i < nDevices; i++) {
        const char* d = strncmp(devices[i], "/dev/", 5) == 0 ? devices[i] + 5 : devices[i];
        const SGInfo* s = findSGInfo(d, nullptr, 0);
        list.push_back({d, s == nullptr ? -1 : entryNode(this, s->sgMgr),
                        s == nullptr ? NodeAddr(NONE_APPOINTED) : s->sgMgr});
      }
    } else {
      for (const SGInfo* s = sgInfoList; s != nullptr; s = s->next)
        if (s->migrateRC != E_FS_DELETED)
          list.push_back({s->sgName, entryNode(this, s->sgMgr), s->sgMgr});
    }
  }
  if (nDevices > 0) {
    std::vector<MgrListEntry> kept;
    for (MgrListEntry& e : list) {
      if (e.node == -1) {
        const Errno rc = mgrFsDefined(e.name.c_str(), client);
        if (rc != E_OK) continue;
        e.node = -2;
      }
      kept.push_back(e);
    }
    list.swap(kept);
  } else {
    std::sort(list.begin(), list.end(), mgrInfoCmp);
  }
  if (list.empty()) {
    if (nDevices > 0 && devices[0][0] == '-') {
      const char* base = strrchr(progName, '/');
      say(client, 1, 216, "Usage: %s [Device[ Device...]]\n", base != nullptr ? base + 1 : progName);
    }
    return E_OK;
  }
  char me[64], t[64];
  say(client, 1, 218,
      "file system      manager node       [from %s]\n---------------- ------------------\n",
      getNodeString(myAddr, me));
  for (const MgrListEntry& e : list) {
    if (e.node == -2)
      say(client, 1, 220, "%-16s (none appointed)\n", e.name.c_str());
    else if (e.node == -3)
      say(client, 1, 221, "%-16s (none available)\n", e.name.c_str());
    else
      say(client, 1, 219, "%-16s %-18s\n", e.name.c_str(), getNodeString(e.mgr, t));
  }
  return E_OK;
}

namespace {

// The node's host name up to the first '.', or its address text.
std::string shortName(ClusterConfiguration* cc, NodeAddr a) {
  const NodeInfo* ni = cc->addr2NodeInfo(a);
  if (ni != nullptr && ni->name[0] != '\0') {
    std::string n(ni->name);
    return n.substr(0, std::min(n.find('.'), size_t(127)));
  }
  char t[NODEADDR_STRLEN];
  return a.tostring(t);
}

}  // namespace

Errno ClusterConfiguration::qeRemote(int fd, NodeAddr* nodes, int nNodes, uint64_t, int flags,
                                     const char* command) {
  std::vector<NodeAddr> dests;
  if (nNodes > 0) {
    dests.assign(nodes, nodes + nNodes);
  } else if (flags & 6) {
    std::vector<NodeAddr> all(MAX_NODES);
    int n = 0;
    getBcastDests(all.data(), &n, true);
    for (int i = 0; i < n; i++)
      if ((flags & 4) || isLocalNode(all[size_t(i)])) dests.push_back(all[size_t(i)]);
  }
  if (dests.empty()) return E_OK;
  std::vector<ZvcReply> replies(dests.size());
  const uint32_t f = uint32_t(flags) & 1u;
  zvcSendVa(this, zvcServiceVersion(CC_SERVICE, 1), ccMsgQERemote, int(dests.size()), dests.data(),
            replies.data(), nullptr, 4, &f, int(strlen(command)) + 1, command, -1);
  int total = 0;
  for (size_t i = 0; i < dests.size(); i++) {
    const ZvcReply& r = replies[i];
    const std::string name = shortName(this, dests[i]);
    if (r.status != zvc_success || r.replyP == nullptr || r.replyLen < 4) {
      say(fd, 0, 0, "%s: rc %d\n", name.c_str(), 127);
      // Why the node did not run it.
      char why[256];
      if (r.status == zvc_handler_error && r.error != 0)
        say(fd, 0, 0, "%s: refused: %s", name.c_str(), errnoText(r.error, why, sizeof why));
      else if (r.status == zvc_node_failed)
        say(fd, 0, 0, "%s: not reachable\n", name.c_str());
      continue;
    }
    if (f & 1) continue;
    const int32_t status = int32_t(sw32(rd32(r.replyP), r.replierP != nullptr && r.replierP->swap));
    total += status;
    if (status != 0) say(fd, 0, 0, "%s: rc %d\n", name.c_str(), int(status));
    // The output is at most one reply's bytes, whether or not its NUL arrived.
    std::string out(r.replyP + 4, strnlen(r.replyP + 4, size_t(r.replyLen - 4)));
    size_t start = 0;
    while (start < out.size()) {
      size_t nl = out.find('\n', start);
      if (nl == std::string::npos) nl = out.size();
      if (nl > start) say(fd, 0, 0, "%s: %s\n", name.c_str(), out.substr(start, nl - start).c_str());
      start = nl + 1;
    }
  }
  zvcFreeReplyData(int(dests.size()), replies.data());
  return Errno(total);
}
