// The start-up rows of cluster management, and server readiness: a node in
// a cluster is ready once it has joined its group.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cluster/ClusterMgmt.h"
#include "cfgmgr/cluster/Pinger.h"
#include "classes/basic/Catalog.h"
#include "classes/basic/Console.h"
#include "classes/basic/Environment.h"
#include "logger/ErrorLog.h"
#include "logger/ErrorLogEntry.h"
#include "tasking/config/ConfigKeys.h"

Errno clusterConfigInitStep() { return ClusterConfiguration::init(); }

// A missing pinger does not stop start-up: the step succeeds either way, and pingerP is null after
// a failure. In single mode it is never built.
Errno pingerInitStep() {
  if (cfgValues.clusterType == CLUSTER_SINGLE) return E_OK;
  Errno err = E_OK;
  pingerP = new Pinger(&err);
  // Without a raw socket the probe treats every node as reachable.
  if (err != E_OK) {
    consprintf(stderr, "Pinger not available: %s\n", strerror(err));
    delete pingerP;
    pingerP = nullptr;
  }
  return E_OK;
}

// Whatever the probe finds, the step itself reports success.
Errno probeClusterStep() {
  if (cfgValues.clusterType != CLUSTER_SINGLE && myClusterCfg != nullptr)
    myClusterCfg->ProbeCluster();
  return E_OK;
}

// The text is passed as an argument to "%s", so a percent sign in a translated message is not read
// as a format.
void JoinIncompatMsg() {
  const char* text = CatGets(
      1, 315,
      "A node join was rejected.  This could be due to\nincompatible daemon versions, failure to "
      "find the node\nin the configuration database, or no configuration manager found.\n");
  consprintf(stdout, "%s", text);
  LOGSPECIFIC(0, ELOG_ID_TORVEN, logGetTag(), "Reason Code %d, Failure Reason = %200s", 669, text);
}

// Settles the manager's address and hands it to the serverReady hook. In single mode that is the
// node's own address, or 0 without a configuration; in a cluster it is looked up from the
// primary's IP address.
Errno TryServerReady() {
  ClusterConfiguration* cc = myClusterCfg;
  NodeAddr mgr;
  if (cfgValues.clusterType == CLUSTER_SINGLE) {
    mgr = cc != nullptr ? cc->myAddr : NodeAddr(0);
    setEnvironment("QEMODE", "single");
  } else {
    const IpAddr primary = cfgValues.zvcPrimary;
    // With no usable primary address the hook is not run, yet the result is still E_OK, so success
    // alone does not mean readiness was announced.
    if (primary.addr == 0 || primary.addr == 0xFFFFFFFFu) return E_OK;
    mgr = cc != nullptr ? cc->findIpAddr(primary) : NodeAddr();
    if (mgr == NODE_NONE) {
      char ip[IPADDR_STRLEN];
      consprintf(stderr,
                 CatGets(1, 314, "Configuration manager node %s not found in the node list\n"),
                 IpAddr::tostring(primary, ip));
      return E_DQUOT;
    }
  }
  ClusterReadyArg* arg = static_cast<ClusterReadyArg*>(malloc(sizeof(ClusterReadyArg)));
  if (arg == nullptr) logShutdownCalled(1, __FILE__, __LINE__, E_NOMEM, 0, 0);
  *arg = ClusterReadyArg{cc, uint32_t(mgr)};
  if (daemonClusterHooks.serverReady != nullptr) daemonClusterHooks.serverReady(arg);
  return E_OK;
}

// Without a configuration there is nothing to change, and the call counts as done.
Errno clusterChangeMgr(ClusterConfiguration* cc, uint32_t manager) {
  return cc != nullptr ? cc->changeMgr(manager) : E_OK;
}
