#pragma once
// What one cluster configuration keeps of the broken-connection handler and
// of the probe that follows a failure (cfgmgr/cluster/NodeFailure.cpp,
// Probe.cpp): its place on the handler's scan list, the work pending for it,
// and the probe thread's request, start and result. One handler thread
// scans every configuration.
//
// Lock: bchMutex (cfgmgr/ClusterLocks.h), one for all configurations;
// bchCond waits for the handler's work and for the probe thread.

#include "cfgmgr/ClusterLocks.h"
#include "classes/basic/Errno.h"
#include "classes/basic/HiResTime.h"
#include "tasking/sync/ThCond.h"

class ClusterConfiguration;

class ConnectionWatch {
 public:
  static void initWatchLocks();

  static BchMutex bchMutex;
  static StaticThCond bchCond;
  static bool bchThreadRunning;
  static ClusterConfiguration* bchScanHeadP;

  bool onBchScanList = false;
  bool bchPending = false;
  ClusterConfiguration* bchScanNext = nullptr;
  bool probeRequested = false;
  bool bchProbeRunning = false;
  Errno probeError = 0;
  HiResTime probeStartTime;
};
