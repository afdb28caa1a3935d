/*
 * Defines the state that all configurations share for the broken-connection handler, and ties its
 * condition to its mutex.
 */
#include "cfgmgr/ConnectionWatch.h"

BchMutex ConnectionWatch::bchMutex;
StaticThCond ConnectionWatch::bchCond;
bool ConnectionWatch::bchThreadRunning = false;
ClusterConfiguration* ConnectionWatch::bchScanHeadP = nullptr;

void ConnectionWatch::initWatchLocks() {
  bchMutex.init(MutexNameBCH);
  bchCond.init(&bchMutex, CondvarNameBCH);
}
