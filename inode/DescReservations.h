#pragma once
// Reservations of cached descriptors (block and indirect-block ones): an
// operation that needs several at once reserves them first, waiting while
// more than the limit would be reserved.

#include "tasking/sync/ThCond.h"
#include "tasking/sync/LockRanks.h"
#include "tasking/sync/ThMutex.h"

class DescReservations {
 public:
  DescReservations(int limit, MutexName mutexName, CondvarName condName, const char* waitReason)
      : limit_(limit), mutexName_(mutexName), condName_(condName), waitReason_(waitReason) {}
  // Once at start-up: the mutex and condition made, nothing reserved.
  void init();
  void get(int n);
  void release(int n);
  int reservedNow();
  int waiters();  // threads waiting for a reservation

 private:
  const int limit_;
  const MutexName mutexName_;
  const CondvarName condName_;
  const char* const waitReason_;
  RankedMutex<RankDescReservations>* mutex_ = nullptr;
  ThCond* cond_ = nullptr;
  int32_t reserved_ = 0;
};
