// The file-system table: the lookups that create objects and hand out uses,
// the name forms of a file system of another cluster, the removal of an
// object whose last use ended, the snapshot of the objects in use, and the
// start-up row that wires the table to cluster management, the command path
// and the dump.

#include "stripe/StripeGroupCfg.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cluster/ClusterMgmt.h"
#include "cfgmgr/cmdconn/CmdLineErr.h"
#include "classes/basic/Console.h"
#include "classes/basic/DumpSections.h"
#include "classes/basic/LogAssert.h"
#include "classes/zvcomm/MsgTable.h"
#include "classes/zvcomm/RpcContext.h"
#include "lockmgr/ObjTypes.h"
#include "lockmgr/SharedHashTab.h"
#include "stripe/StripeGroup.h"
#include "tasking/config/ConfigKeys.h"
#include "tasking/linux/kxCalls.h"
#include "tasking/threads/Thread.h"

StripeGroup* StripeGroupCfg::stripeGroupP[MAX_STRIPE_GROUPS];
int StripeGroupCfg::nStripeGroups = 0;
ClusterTableMutex& StripeGroupCfg::SGTableMutex = ClusterConfiguration::SGTableMutex;
StaticThCond& StripeGroupCfg::SGTableCond = ClusterConfiguration::SGTableCond;
int StripeGroupCfg::nFailuresPending = 0;
SGLeaveMsg* StripeGroupCfg::SGLeaveMsgP = nullptr;

namespace {

constexpr int WaitSGCleanup = 28673;
constexpr int SGExceptionPoolSize = 10;

// A name split into its cluster (empty: the local one) and file system.
struct SGName {
  char cluster[sizeof(NodeDirectory::clusterName)] = {};
  char fs[SG_NAME_MAX] = {};
  bool hasCluster = false;
};

// "cluster:name" (the ':' before any '/'), "//cluster/name", or a name of
// the local cluster; "/dev/" before the file system's name is dropped.
Errno parseName(const char* text, SGName* out) {
  const char* fs = text;
  const char* cluster = nullptr;
  size_t clusterLen = 0;
  if (strncmp(text, "//", 2) == 0) {
    const char* c = text + 2;
    const char* slash = strchr(c, '/');
    if (slash == nullptr || slash == c || slash[1] == '\0') return E_INVAL;
    cluster = c;
    clusterLen = size_t(slash - c);
    fs = slash + 1;
  } else {
    const char* colon = strchr(text, ':');
    const char* slash = strchr(text, '/');
    if (colon != nullptr && (slash == nullptr || colon < slash)) {
      cluster = text;
      clusterLen = size_t(colon - text);
      fs = colon + 1;
    }
  }
  if (strncmp(fs, "/dev/", 5) == 0) fs += 5;
  if (fs[0] == '\0' || strlen(fs) >= sizeof out->fs || clusterLen >= sizeof out->cluster)
    return E_INVAL;
  memcpy(out->fs, fs, strlen(fs) + 1);
  if (cluster != nullptr && clusterLen > 0) {
    memcpy(out->cluster, cluster, clusterLen);
    out->cluster[clusterLen] = '\0';
    out->hasCluster = true;
  }
  return E_OK;
}

// A single-node configuration has no group to join.
bool groupJoined(const ClusterConfiguration* cc) {
  return cc->joined.load() || cfgValues.clusterType == CLUSTER_SINGLE;
}

void dumpStripe(const DumpRequest&) { StripeGroupCfg::dump(); }
void dumpSgmgr(const DumpRequest&) { StripeGroupCfg::dumpSGMgr(); }

void noMgrHook(ClusterConfiguration* cc, const char* name, uint32_t flag, NodeAddr oldMgr,
               Errno reason) {
  StripeGroup* sg = nullptr;
  if (StripeGroupCfg::useStripeGroupByName(&sg, name, 0, cc, -1) != E_OK) return;
  sg->sgMgrData.no_mgr(flag, oldMgr, reason);
  sg->EndUse();
}

}  // namespace

StripeGroup* StripeGroupCfg::findM(const char* name, const DiskUID* uid, int mountId,
                                   ClusterConfiguration* cc) {
  for (int i = 0; i < nStripeGroups; i++) {
    StripeGroup* sg = stripeGroupP[i];
    if (cc != nullptr && sg->ccP != cc) continue;
    if (name != nullptr) {
      if (strcmp(sg->nameP, name) == 0) return sg;
    } else if (uid != nullptr) {
      if (sg->id == *uid) return sg;
    } else if (sg->mountId() == mountId) {
      return sg;
    }
  }
  return nullptr;
}

Errno StripeGroupCfg::checkUpMember(const RpcContext* ctx, const char* what) {
  const auto* cc = static_cast<const ClusterConfiguration*>(ctx->ccP);
  if (cc == nullptr || cc != myClusterCfg || cc->getNodeStatus(NodeAddr(ctx->hdr.sender_addr)) != NodeUp)
    return zvcRefuse(ctx, what, E_PERM);
  return E_OK;
}

Errno StripeGroupCfg::useStripeGroup(StripeGroup** out, const char* name, const DiskUID* uid,
                                     int mountId, int flags, int localId) {
  *out = nullptr;
  if (name == nullptr && uid == nullptr && mountId == 0) return E_INVAL;
  SGName parsed;
  if (name != nullptr)
    if (Errno rc = parseName(name, &parsed)) return rc;
  const bool create = flags & UseSGCreate;
  const Errno notUsable = create ? Errno(E_CANCELED) : Errno(E_NODEV);
  ThMutexHolder h(&SGTableMutex);
  for (;;) {
    ClusterConfiguration* cc = nullptr;
    if (parsed.hasCluster &&
        (myClusterCfg == nullptr || strcmp(parsed.cluster, myClusterCfg->clusterName) != 0)) {
      // Joining a remote cluster releases the mutex meanwhile.
      if (Errno rc = ClusterConfiguration::findClusterByName(&cc, parsed.cluster, create ? 1 : 0))
        return rc;
    } else if (name != nullptr) {
      cc = myClusterCfg;
    }
    StripeGroup* sg = findM(name != nullptr ? parsed.fs : nullptr, uid, mountId, cc);
    if (sg != nullptr && cc == nullptr) cc = sg->ccP;
    if (sg == nullptr || sg->useCountNow() == 0) {
      if (cc == nullptr) return notUsable;
      if (cc == myClusterCfg && !groupJoined(cc)) return notUsable;
    }
    if (sg == nullptr) {
      if (!create || name == nullptr) return E_NODEV;
      if (nStripeGroups >= MAX_STRIPE_GROUPS) return E_2BIG;
      Errno err = E_OK;
      sg = new StripeGroup(parsed.fs, cc, &err);
      if (sg == nullptr) return E_NOMEM;
      if (err != E_OK) {
        delete sg;
        return err;
      }
      if (localId == -1) {
        const uint64_t clusterId = cc->clusterId;
        const int next = kxGetLocalSGIdCounter(parsed.fs, &clusterId);
        if (next >= 0) sg->localId = next;
      }
      stripeGroupP[nStripeGroups++] = sg;
    }
    if (localId != -1) sg->localId = localId;
    if (((flags & UseSGWaitCleanup) && sg->cleanupRunning()) ||
        ((flags & UseSGWaitPanicked) && sg->isPanicked()) || sg->finalCleanupRunningM()) {
      SGTableCond.wait(WaitSGCleanup, "waiting for SG cleanup");
      continue;
    }
    if (sg->useCountNow() > 0) {
      // A rejoin gave this node another address while the object is in
      // use: it is refused, and dropped at its last use to be made anew.
      if (sg->myAddr != cc->myAddr) {
        if (sg->keepObject || !sg->addrStale) {
          char was[NODEADDR_STRLEN], now[NODEADDR_STRLEN];
          consprintf(stderr, "File system %s refused: this node's address changed from %s to %s\n",
                     sg->nameP, sg->myAddr.tostring(was), cc->myAddr.get().tostring(now));
        }
        sg->addrStale = true;
        sg->keepObject = false;
        return E_STALE;
      }
    } else {
      cc->incrCCUseCount();
      sg->myAddr = cc->myAddr.get();
      sg->setRemovalDueM(false);
    }
    const NodeInfo* ni = cc->addr2NodeInfo(sg->myAddr);
    sg->myIpAddr = ni != nullptr ? ni->iaddr : IpAddr(0xFFFFFFFFu);
    sg->incrUseCount();
    *out = sg;
    return E_OK;
  }
}

Errno StripeGroupCfg::useStripeGroupByName(StripeGroup** out, const char* name, int flags,
                                           ClusterConfiguration* cc, int localId) {
  if (cc == nullptr || cc == myClusterCfg || name == nullptr)
    return useStripeGroup(out, name, nullptr, 0, flags, localId);
  char qualified[sizeof(cc->clusterName) + SG_NAME_MAX + 1];
  snprintf(qualified, sizeof qualified, "%s:%s", cc->clusterName, name);
  return useStripeGroup(out, qualified, nullptr, 0, flags, localId);
}

Errno StripeGroupCfg::useAndVerifyStripeGroup(StripeGroup** out, const char* name, int conn,
                                              int flags) {
  StripeGroup* sg = nullptr;
  Errno rc = useStripeGroupByName(&sg, name, flags | UseSGCreate, nullptr, -1);
  if (rc != E_OK) {
    printErrnoMsg(conn, rc, nullptr);
    *out = nullptr;
    return rc;
  }
  if (sg->ccP == myClusterCfg) {
    ThMutexHolder h(&sg->openSGMutex());
    rc = sg->cacheMountOptions(conn, 0, 0);
  }
  if (rc != E_OK) {
    // The definition knows no such file system; other failures are
    // explained where they happen.
    if (rc == E_NODEV) printErrnoMsg(conn, rc, nullptr);
    sg->EndUse();
    *out = nullptr;
    return rc;
  }
  {
    ThMutexHolder h(&SGTableMutex);
    sg->keepObject = true;
  }
  *out = sg;
  return E_OK;
}

void StripeGroupCfg::removeSG(StripeGroup* sg) {
  LOGASSERT(sg->useCountNow() == 0 && !sg->keepObject && !sg->dumpPinnedM());
  for (int i = 0; i < nStripeGroups; i++) {
    if (stripeGroupP[i] != sg) continue;
    for (int j = i + 1; j < nStripeGroups; j++) stripeGroupP[j - 1] = stripeGroupP[j];
    stripeGroupP[--nStripeGroups] = nullptr;
    delete sg;
    return;
  }
  LOGASSERT(!sg->isFormatted());
}

int StripeGroupCfg::pinSGTable(StripeGroup** out) {
  ThMutexHolder h(&SGTableMutex);
  for (int i = 0; i < nStripeGroups; i++) {
    stripeGroupP[i]->pinForDumpM();
    out[i] = stripeGroupP[i];
  }
  return nStripeGroups;
}

void StripeGroupCfg::unpinSGTable(StripeGroup** sgs, int n) {
  ThMutexHolder h(&SGTableMutex);
  for (int i = 0; i < n; i++) {
    StripeGroup* sg = sgs[i];
    if (!sg->unpinForDumpM()) continue;
    // A use taken meanwhile decides again at its end.
    if (sg->useCountNow() == 0 && !sg->keepObject && !sg->cleanupRunning()) removeSG(sg);
  }
}

void StripeGroupCfg::takeSGTableSnapshot(ClusterConfiguration* cc, StripeGroup*** array,
                                         int* count) {
  ThMutexHolder h(&SGTableMutex);
  StripeGroup** a = new (std::nothrow) StripeGroup*[MAX_STRIPE_GROUPS];
  LOGASSERT(a != nullptr);
  int n = 0;
  for (int i = 0; i < nStripeGroups; i++) {
    StripeGroup* sg = stripeGroupP[i];
    if (sg->useCountNow() <= 0 || (cc != nullptr && sg->ccP != cc)) continue;
    sg->incrUseCount();
    a[n++] = sg;
  }
  *array = a;
  *count = n;
}

int StripeGroupCfg::hasFSMountedInDaemon(const char* clusterName) {
  ThMutexHolder h(&SGTableMutex);
  int n = 0;
  for (int i = 0; i < nStripeGroups; i++) {
    const StripeGroup* sg = stripeGroupP[i];
    const char* name = sg->ccP != nullptr ? sg->ccP->clusterName : "";
    if (strcmp(name, clusterName) == 0 && sg->isMountedHere()) n++;
  }
  return n;
}

int32_t StripeGroupCfg::minDataBytesPerFullBlock = INT32_MAX;
int32_t StripeGroupCfg::maxDataBytesPerFullBlock = 0;
int32_t StripeGroupCfg::minBlockSize = INT32_MAX;
int32_t StripeGroupCfg::maxBlockSize = 0;

void StripeGroupCfg::noteBlockSizes(const StripeGroupDesc& d) {
  ThMutexHolder h(&SGTableMutex);
  minDataBytesPerFullBlock = std::min(minDataBytesPerFullBlock, d.dataBytesPerFullBlock);
  maxDataBytesPerFullBlock = std::max(maxDataBytesPerFullBlock, d.dataBytesPerFullBlock);
  minBlockSize = std::min(minBlockSize, d.fullBlockSize);
  maxBlockSize = std::max(maxBlockSize, d.fullBlockSize);
}

// The panic is that of a file system whose object could not be expanded in
// a traversal.
void StripeGroupCfg::installLockLayerCalls() {
  cacheFsCalls.inNormalUse = [](StripeGroup* sg) { return sg->inNormalUse(); };
  cacheFsCalls.tokenDomain = [](StripeGroup* sg) { return sg->sgMgrData.tokenDomain(); };
  cacheFsCalls.approxMtime = [](StripeGroup* sg) { return sg->keepsApproxMtime(); };
  cacheFsCalls.fsOfKey = [](StripeGroup* sg, uint16_t objClass, const ObjKey& key) {
    ThMutexHolder h(&SGTableMutex);
    for (int i = 0; i < MAX_STRIPE_GROUPS; i++) {
      if (stripeGroupP[i] != sg) continue;
      // A file block's first key word: the complement of its snapshot and
      // the file system's local number, 16 bits each.
      if (objClass == ocData) return (~key.w[0] & 0xFFFF) == (uint32_t(sg->localId) & 0xFFFF);
      return sg->id.words[0] == key.w[0] && sg->id.words[1] == key.w[1];
    }
    return false;
  };
  cacheFsCalls.panic = [](StripeGroup* sg, Errno err) {
    sg->SGPanic("lockmgr/SharedHashTabTraversal", 0, err, 0, PanicMsgNone);
  };
}

Errno StripeGroupCfg::init() {
  Thread::changeThreadPoolSize(ThPoolSGException, SGExceptionPoolSize);
  installLockLayerCalls();
  if (Errno rc = registerSGMgrService()) return rc;
  fsClusterHooks.noMgr = noMgrHook;
  fsClusterHooks.takeoverQuery = takeover_query;
  fsClusterHooks.hasFSMounted = [](const char* cluster) {
    return hasFSMountedInDaemon(cluster) > 0;
  };
  registerDumpSection(
      {DumpOrderSgmgr, {"sgmgr"}, DumpMatchWhole, "sgmgr", true, false, dumpSgmgr, false});
  registerDumpSection(
      {DumpOrderStripe, {"stripe"}, DumpMatchWhole, "stripe", true, false, dumpStripe, false});
  return E_OK;
}
