#include "cfgmgr/SGMgrTable.h"

void SGMgrTable::initMgrLocks() {
  mgrMutex.init(MutexNameSGMgr);
  mgrCond.init(&mgrMutex, CondvarNameCCMgr);
}
