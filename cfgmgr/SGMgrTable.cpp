#include "cfgmgr/SGMgrTable.h"

namespace {

constexpr MutexName MutexNameSGMgr = 6;
constexpr CondvarName CondvarNameCCMgr = 3;

}  // namespace

void SGMgrTable::initMgrLocks() {
  mgrMutex.init(MutexNameSGMgr);
  mgrCond.init(&mgrMutex, CondvarNameCCMgr);
}
