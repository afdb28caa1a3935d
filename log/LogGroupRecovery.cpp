// On the file system's manager after node failures (the recovery phase that
// follows the wait for the failed nodes' leases): every log group of the
// descriptor whose log was last appended to by a node that is not up is
// replayed, so that its updates reach the disks before they are used again.

#include <new>

#include "cfgmgr/ClusterConfiguration.h"
#include "classes/basic/LogAssert.h"
#include "classes/basic/Trace.h"
#include "log/LogRecovery.h"

namespace {

constexpr uint32_t TRC_LOG_GROUP_REPLAY = 0x3C7E0101u;  // group, user node, result

struct LogGroup {
  int32_t num;
  RepDiskAddr addr;
};

// The descriptor's log groups, each with its replicas, this node's own
// left out; null without memory.
LogGroup* collectGroups(StripeGroup* sg, int* count) {
  ThMutexHolder h(&sg->descMutex);
  const StripeGroupDesc& d = sg->sgDesc;
  const int items = d.logDataP != nullptr && d.nLogDataItems > 0 ? d.nLogDataItems : 0;
  LogGroup* out = new (std::nothrow) LogGroup[size_t(items) + 1];
  if (out == nullptr) return nullptr;
  int n = 0;
  for (int i = 0; i < items; i++) {
    const SGLogData& l = d.logDataP[i];
    if (l.logGroupNum < 0 || l.logGroupNum == sg->sgMgrData.logGroupNum) continue;
    int g = 0;
    while (g < n && out[g].num != l.logGroupNum) g++;
    if (g == n) out[n++] = LogGroup{l.logGroupNum, RepDiskAddr()};
    if (out[g].addr.nReplicas < MAX_REPLICAS) out[g].addr.append(l.da);
  }
  *count = n;
  return out;
}

// The log awaits replay and its last user is a node that is not up. Only
// the descriptors are read: a log whose user is up may be appended to
// right now, and nothing here may write it. A probe that cannot read the
// log ends the recovery with its error, the log left as it was.
Errno ownedByFailedNode(StripeGroup* sg, const LogGroup& g, bool* owned) {
  *owned = false;
  LogFile probe;
  LogFile::RecoveryNeed need;
  if (Errno rc = probe.probeForRecovery(sg, g.num, g.addr, &need)) return rc;
  if (need != LogFile::logDirty) return E_OK;
  const NodeAddr user = LogFile::lastUserAddr(sg, probe.desc.getUser());
  *owned = uint32_t(user) != uint32_t(sg->myAddr) && sg->ccP->getNodeStatus(user) != NodeUp;
  return E_OK;
}

}  // namespace

Errno recoverFailedLogGroups(StripeGroup* sg) {
  if (!sg->sgMgrData.isMgr()) return E_OK;
  int n = 0;
  LogGroup* groups = collectGroups(sg, &n);
  if (groups == nullptr) return E_NOMEM;
  Errno result = E_OK;
  for (int i = 0; i < n && result == E_OK; i++) {
    bool owned = false;
    result = ownedByFailedNode(sg, groups[i], &owned);
    if (result == E_OK && !owned) continue;
    if (result == E_OK) result = recoverLog(sg, groups[i].num, groups[i].addr);
    TRACE(TRC_LOG, 1, TRC_LOG_GROUP_REPLAY, uint32_t(groups[i].num), uint32_t(result));
  }
  delete[] groups;
  return result;
}
