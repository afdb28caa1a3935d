// The disk-lease thread: one for every cluster configuration. Every few
// seconds it leaves the remote clusters that nobody has used for a while.

#include "cfgmgr/ClusterConfiguration.h"
#include "tasking/threads/Thread.h"

namespace {

constexpr ThreadName ThNameDiskLease = 54;
constexpr uint32_t CheckSeconds = 5;

}  // namespace

void ClusterConfiguration::RunLeaseChecks() {
  for (;;) {
    leaveIdleRemoteClusters();
    // A sleep, not a timed wait: the time-out watcher sleeps to its earliest
    // deadline, so a long timed wait would hold up the shorter ones of others.
    Thread::delayFor(HiResTime(CheckSeconds, 0u), 0, "RunLeaseChecks waiting for next check time");
  }
}

Errno ClusterConfiguration::diskLeaseInit() {
  Thread* t = newThread(
      ThNameDiskLease, [](void*) { RunLeaseChecks(); }, nullptr, ThPoolDaemonStartup);
  return t != nullptr ? E_OK : E_NOMEM;
}
