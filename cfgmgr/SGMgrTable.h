#pragma once
// The configuration manager's table of file systems: one SGInfo per file
// system it knows (cfgmgr/cluster/SGMgr.h), with the count of entries that
// operations hold and the flag of a running takeover
// (cfgmgr/cluster/SGMgrAppoint.cpp, CCMgrTakeover.cpp).
//
// Lock: mgrMutex (cfgmgr/ClusterLocks.h), which also guards each entry's
// hold count and condition; mgrCond waits for a takeover to end and for
// the held entries to drain.

#include <cstdint>

#include "cfgmgr/ClusterLocks.h"
#include "tasking/sync/ThCond.h"

class SGInfo;

class SGMgrTable {
 public:
  void initMgrLocks();

  MgrMutex mgrMutex;
  StaticThCond mgrCond;
  SGInfo* sgInfoList = nullptr;
  int32_t nSGInfo = 0;  // entries ever made: the list is never longer
  int32_t pendingOps = 0;
  bool takeoverPending = false;
};
