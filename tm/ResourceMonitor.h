#pragma once
// The resource monitor: every pass samples the requests of each domain this
// node serves into a ring of ten intervals and computes the request rates,
// the token space and the daemon's share of a processor, which the
// new-home figures report. The body of the thread "TM Monitor Resources";
// nothing in the daemon starts it, so the totals stay 0 while it does not
// run.

#include <cstdint>

#include "cfgmgr/cluster/SGMgr.h"

class TokenClass;

class ResourceMonitor {
 public:
  static constexpr int RingSlots = 10;
  // One pass: interval the seconds since the last (I), cpuTicks the
  // daemon's processor ticks (user and system) so far, ticksPerSec the
  // clock's ticks a second (at least 1).
  void pass(double interval, uint64_t cpuTicks, int64_t ticksPerSec);

  int sampleIndex() const { return index_; }
  bool ringFull() const { return ringFull_; }
  // The domain to move first: the first one, then any with a lower share
  // and a request rate not below the candidate's.
  TokenClass* candidate() const { return candidate_; }
  // The record of the last domain the pass visited.
  bool recordPending() const { return pending_; }
  const SgNewHomeStats& pendingRecord() const { return record_; }

 private:
  int index_ = 0;
  bool ringFull_ = false;
  uint64_t nodeRing_[RingSlots + 1] = {};
  uint64_t cpuRing_[RingSlots + 1] = {};
  uint64_t lastCpuTicks_ = 0;
  TokenClass* candidate_ = nullptr;
  bool pending_ = false;
  SgNewHomeStats record_ = {};
};

void monitorResources(void*);
