#pragma once
// The runtime and cluster set-up that every transport test node program
// makes before it joins: mutex lists, thread system, time-out watcher, and a
// node table of the given node addresses (node i is i + 1), which the
// caller lists as cluster 0.

#include <arpa/inet.h>

#include "classes/basic/IpAddr.h"
#include "classes/zvcomm/RpcContext.h"
#include "kernext/KernelSync.h"
#include "tasking/config/ConfigKeys.h"
#include "tasking/sync/ThCond.h"
#include "tasking/threads/Thread.h"
#include "cfgmgr/NodeTable.h"

inline void setUpTestNode(NodeTable& cc, int me, int n, char** addrs, int workerPool,
                          int poolSize) {
  static StaticThMutex heads[2];
  DaemonShuttingDown = 0;
  BaseMutexClass::listHeadsP = heads;
  BaseMutexClass::initMutexLists();
  SharedSegmentValid = 1;
  KernelSynch::kxThreadInitOrTerm(0);
  char top;
  Thread::registerStack(&top, ThreadStackSize, TH.mainP);
  Thread::changeThreadPoolSize(ThPoolDaemonStartup, 16);
  if (poolSize > 0) {
    Thread::changeThreadPoolSize(ThPoolRcvWorkers, poolSize);
    Thread::changeThreadPoolSize(ThPoolNonCritical, poolSize);
  }
  StartTimeoutWatcherThread();

  cfgValues.clusterType = CLUSTER_LC;
  cfgValues.zvcWorkerPool = workerPool;
  cfgValues.listenOnAllInterfaces = 1;
  cfgValues.zvcTcpPort = 1191;
  cc.clusterIndex = 0;
  cc.clusterId = 0xC1;
  for (int i = 0; i < n; i++) cc.addNode(NodeAddr(uint32_t(i + 1)), inet_addr(addrs[i]), nullptr);
  myNodeAddr = NodeAddr(uint32_t(me + 1));
}
