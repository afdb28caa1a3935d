// Reservations of cached descriptors.

#include "inode/DescReservations.h"

#include "classes/basic/LogAssert.h"

// Counts reservations against a limit under one mutex. init must come before the other methods;
// calling it again keeps the mutex and condition but zeroes the count.
void DescReservations::init() {
  if (mutex_ == nullptr) {
    mutex_ = new RankedMutex<RankDescReservations>(mutexName_);
    cond_ = new ThCond(mutex_, condName_);
  }
  reserved_ = 0;
}

void DescReservations::get(int n) {
  ThMutexHolder h(mutex_);
  while (reserved_ + n > limit_) cond_->wait(0, waitReason_);
  reserved_ += n;
}

void DescReservations::release(int n) {
  ThMutexHolder h(mutex_);
  LOGASSERT(reserved_ >= n);
  reserved_ -= n;
  // Waiters may want different counts, so each is woken to test its own.
  cond_->broadcast(E_OK);
}

int DescReservations::reservedNow() {
  ThMutexHolder h(mutex_);
  return reserved_;
}

int DescReservations::waiters() {
  ThMutexHolder h(mutex_);
  return cond_->waitCount;
}
