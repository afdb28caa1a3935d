#pragma once
// A holding node's queue of revokes with its pool of worker threads, shared
// by the byte-range and the fcntl revokes. A request is queued ready; a
// worker takes the first ready one, runs it without the queue's mutex, and
// frees it. A worker is started while fewer run than requests wait or run
// (up to the pool's limit); a worker ends once more run than are queued,
// one always staying.
//
// Req has `uint8_t state` (RevokeReady, RevokeProcessing, RevokeDone) and
// `Req* next`, both the queue's, read and written under its mutex.

#include <cstdint>

#include "classes/basic/AllocFaults.h"
#include "classes/basic/DumpOutput.h"
#include "classes/basic/Errno.h"
#include "classes/basic/LogAssert.h"
#include "logger/ErrorLog.h"
#include "tasking/sync/ThCond.h"
#include "tasking/sync/LockRanks.h"
#include "tasking/sync/ThMutex.h"
#include "stripe/StripeGroup.h"
#include "tasking/threads/Thread.h"

enum : uint8_t { RevokeReady = 0, RevokeProcessing = 1, RevokeDone = 2 };

inline const char* revokeStateName(int s) {
  switch (s) {
    case RevokeReady:
      return "ready";
    case RevokeProcessing:
      return "processing";
    case RevokeDone:
      return "done";
    default:
      return "unknown";
  }
}

template <typename Req>
class RevokeWorkQueue {
 public:
  struct Workers {
    ThreadName thread;
    ThreadPoolName pool;
    int max;
    int waitCode;
    const char* waitText;
    void (*run)(Req*);  // one request, without the queue's mutex
  };

  explicit RevokeWorkQueue(const Workers& w) : w_(w) {}

  // Queued with a use of sg, which run ends, so that a close or panic
  // meanwhile leaves the file system in place; the allocation-failure test
  // mode's count of the revoke goes on on the worker that takes it.
  void addHolding(Req* r, StripeGroup* sg) {
    if (sg != nullptr) sg->BeginUse();
    allocHandOver(r);
    add(r);
  }

  void add(Req* r) {
    ThMutexHolder h(&mutex_);
    r->state = RevokeReady;
    r->next = nullptr;
    if (tail_ != nullptr)
      tail_->next = r;
    else
      head_ = r;
    tail_ = r;
    ready_++;
    if (ready_ > readyHigh_) readyHigh_ = ready_;
    total_++;
    startWorkersM();
  }

  // The queued requests, each through line under the mutex, then the counts.
  template <typename Line>
  void dump(Line line) {
    ThMutexHolder h(&mutex_);
    dprintf("Pending revoke requests:\n");
    if (head_ == nullptr) dprintf("  (none)\n");
    for (const Req* r = head_; r != nullptr; r = r->next) line(*r);
    dprintf("\nrevoke requests: ready %d (highest %d) processing %d\n", ready_, readyHigh_,
            processing_);
    dprintf("revoke workers: %d (highest %d, max %d)\n", workers_, workersHigh_, w_.max);
  }

 private:
  static void workerBody(void* arg) { static_cast<RevokeWorkQueue*>(arg)->work(); }

  void work() {
    mutex_.acquire();
    while (workers_ <= 1 || workers_ <= total_) {
      Req* r = head_;
      while (r != nullptr && r->state != RevokeReady) r = r->next;
      if (r == nullptr) {
        cond_.wait(w_.waitCode, w_.waitText);
        continue;
      }
      r->state = RevokeProcessing;
      ready_--;
      processing_++;
      mutex_.release();
      // The test mode's count of the revoke's run goes on here.
      allocTakeOver(r);
      w_.run(r);
      allocRunEnd();
      mutex_.acquire();
      r->state = RevokeDone;
      processing_--;
      total_--;
      Req** pp = &head_;
      Req* prev = nullptr;
      while (*pp != nullptr && *pp != r) {
        prev = *pp;
        pp = &(*pp)->next;
      }
      LOGASSERT(*pp != nullptr);
      *pp = r->next;
      if (tail_ == r) tail_ = prev;
      delete r;
    }
    workers_--;
    mutex_.release();
  }

  void startWorkersM() {
    while (workers_ < ready_ + processing_ && workers_ < w_.max) {
      if (newThread(w_.thread, workerBody, this, w_.pool) == nullptr) {
        // Without any worker the queue would never be served.
        if (workers_ == 0) logShutdownCalled(1, __FILE__, __LINE__, E_NOMEM, 0, 0);
        break;
      }
      workers_++;
      if (workers_ > workersHigh_) workersHigh_ = workers_;
    }
    cond_.signal();
  }

  const Workers w_;
  RankedMutex<RankBRLRevoke> mutex_{MutexNameBRLRevoke};
  ThCond cond_{&mutex_, CondvarNameBRLRevoke};
  Req* head_ = nullptr;
  Req* tail_ = nullptr;
  int ready_ = 0, readyHigh_ = 0, processing_ = 0, total_ = 0, workers_ = 0, workersHigh_ = 0;
};
