#pragma once
// The resource monitor: every pass samples the requests of each domain this
// node serves into a ring of ten intervals and computes the request rates,
// the token space and the daemon's share of a processor, which the
// new-home figures report; it sends each domain's figures and the node's
// to the configuration manager, and with automatic load balancing asks it
// to move the manager of the domain that gets the least of the file
// caches. The body of the thread "TM Monitor Resources";
// nothing in the daemon starts it, so the totals stay 0 while it does not
// run.

#include <cstdint>

#include "cfgmgr/cluster/SGMgr.h"

class TokenClass;

// Where a pass sends its reports and what it asks of the cluster: the
// local cluster configuration's calls by default.
struct MonitorReports {
  int (*sendSgStats)(SgNewHomeStats* sg);
  int (*setSgStats)(SgNewHomeStats* sg, newHomeStats* node);
  int (*findNewHomeForSG)(SgNewHomeStats* sg);
  bool (*preferredAdminNode)();
  bool (*newPreferredKnown)();
  void (*resetNewPreferred)();
  // The configuration key "autoSgLoadBalance".
  bool (*autoLoadBalance)();
};
const MonitorReports& clusterMonitorReports();

class ResourceMonitor {
 public:
  static constexpr int RingSlots = 10;
  explicit ResourceMonitor(const MonitorReports& reports = clusterMonitorReports())
      : reports_(reports) {}
  // One pass: interval the seconds since the last (I), cpuTicks the
  // daemon's processor ticks (user and system) so far, ticksPerSec the
  // clock's ticks a second (at least 1).
  void pass(double interval, uint64_t cpuTicks, int64_t ticksPerSec);

  int sampleIndex() const { return index_; }
  bool ringFull() const { return ringFull_; }
  // The domain to move first: the first one, then any with a lower share
  // and a request rate not below the candidate's.
  TokenClass* candidate() const { return candidate_; }

 private:
  const MonitorReports& reports_;
  int index_ = 0;
  bool ringFull_ = false;
  uint64_t nodeRing_[RingSlots + 1] = {};
  uint64_t cpuRing_[RingSlots + 1] = {};
  uint64_t lastCpuTicks_ = 0;
  TokenClass* candidate_ = nullptr;
  // The candidate's figures, taken while its domain was held.
  SgNewHomeStats candidateRecord_ = {};
  int32_t candidateShare_ = 0;
  // A domain's record waits for the next domain, or for the node's report.
  bool pending_ = false;
  SgNewHomeStats record_ = {};
};

void monitorResources(void*);
