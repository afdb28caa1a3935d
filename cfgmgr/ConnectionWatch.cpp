#include "cfgmgr/ConnectionWatch.h"

namespace {

constexpr MutexName MutexNameBCH = 155;
constexpr CondvarName CondvarNameBCH = 84;

}  // namespace

BchMutex ConnectionWatch::bchMutex;
StaticThCond ConnectionWatch::bchCond;
bool ConnectionWatch::bchThreadRunning = false;
ClusterConfiguration* ConnectionWatch::bchScanHeadP = nullptr;

void ConnectionWatch::initWatchLocks() {
  bchMutex.init(MutexNameBCH);
  bchCond.init(&bchMutex, CondvarNameBCH);
}
