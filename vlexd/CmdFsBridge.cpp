// The command path's view of the file-system layer: file systems by name
// and the node that manages each, asked of the configuration manager.

#include "vlexd/CmdFsBridge.h"

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cluster/SGMgr.h"
#include "cfgmgr/cmdconn/CmdLineErr.h"
#include "cfgmgr/cmdconn/CmdLinks.h"
#include "stripe/StripeGroup.h"

namespace {

// Errors after which the manager must be asked again.
bool asksAgain(Errno e) {
  return e == E_PANIC || e == E_NOT_LEADER || e == E_NODE_FAILED || e == E_CONFIG_INVALID ||
         e == E_SGDESC_BLOCK_SIZE;
}

class FsBridge : public CmdFsLink {
 public:
  // A file system of the cluster's definition gets an object on first use.
  Errno use(const char* name, bool anyState, int fd, StripeGroup** fs) override {
    // An option where the device belongs names none.
    if (name[0] == '-') return CmdFsLink::use(name, anyState, fd, fs);
    if (anyState) return StripeGroupCfg::useStripeGroupByName(fs, name, UseSGCreate, nullptr, -1);
    return StripeGroupCfg::useAndVerifyStripeGroup(fs, name, fd, 0);
  }

  void release(StripeGroup* fs) override {
    if (fs != nullptr) fs->EndUse();
  }

  Errno readyAsManager(StripeGroup* fs, int fd) override { return fs->SGMgrInit(fd); }

  Errno managerRoute(StripeGroup* fs, Errno previous, bool, CmdRoute* route,
                     bool* known) override {
    *route = CmdRoute{};
    *known = false;
    if (previous != E_OK && !asksAgain(previous)) return previous;
    ClusterConfiguration* cc = fs->clusterCfg();
    if (cc == nullptr) return E_NO_MGR;
    if (previous != E_OK || !isManagerNode(fs->knownManager()))
      if (Errno rc = querySGMgr(fs, 0)) return rc;
    const NodeAddr mgr = fs->knownManager();
    if (!isManagerNode(mgr)) return E_NO_MGR;
    *known = true;
    route->fs = fs;
    if (mgr == cc->myAddr) return E_OK;
    const NodeInfo* ni = cc->addr2NodeInfo(mgr);
    if (ni == nullptr) return E_NO_MGR;
    route->here = false;
    route->node = mgr;
    route->address = ni->iaddr;
    return E_OK;
  }

  // A file system without a known manager gets one from the configuration
  // manager; what comes back is not looked at.
  void lookUpManager(const char* name) override {
    StripeGroup* fs = nullptr;
    if (StripeGroupCfg::useStripeGroupByName(&fs, name, UseSGCreate, nullptr, -1) != E_OK) return;
    ClusterConfiguration* cc = fs->clusterCfg();
    if (cc != nullptr && !isManagerNode(fs->knownManager())) querySGMgr(fs, 0);
    fs->EndUse();
  }

  CmdFsErrors errors(StripeGroup* fs) override {
    CmdFsErrors e;
    if (fs == nullptr || !fs->isPanicked()) return e;
    e.panicReason = fs->firstPanicReason();
    e.reasonExplained = fs->panicMsgWasPrinted();
    e.remountAdvice = fs->isMountedHere();
    return e;
  }

  void noteReasonExplained(StripeGroup* fs) override {
    if (fs != nullptr) fs->notePanicMsgPrinted();
  }
};

}  // namespace

void installCmdFsBridge() {
  static FsBridge bridge;
  setCmdFsLink(&bridge);
}
