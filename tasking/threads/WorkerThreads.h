#pragma once
// Starting a measurement's worker threads: as many as asked, or as many as
// the thread system gives.

#include "classes/basic/HiResTime.h"
#include "tasking/sync/ThCond.h"
#include "tasking/sync/ThMutex.h"
#include "tasking/threads/Thread.h"

// Starts up to n threads running body(arg) in pool, counting each in
// *nWorkers (the caller holds the mutex that guards it, so no worker sees
// the count before its own start is counted); the number started.
int startWorkerThreads(ThreadName name, void (*body)(void*), void* arg, ThreadPoolName pool, int n,
                       int* nWorkers);

// What a timed run of workers shares: the mutex guarding the counts, the
// condition the workers signal, the work not yet done and the workers still
// running.
struct TimedWorkers {
  ThMutex* mutex;
  ThCond* cond;
  int* toComplete;
  int* nWorkers;
  const char* waitWork;     // the waits' names, for the thread dumps
  const char* waitThreads;
};

// Starts n workers (saying on the command's output when fewer start), waits
// until the work is done, then until every worker has left; the time from
// the start until the work was done in *elapsed, the number started.
int runTimedWorkers(ThreadName name, void (*body)(void*), void* arg, int n, const TimedWorkers& w,
                    HiResTime* elapsed);
// A worker's last act: the last one to leave ends the run's wait for work
// that no worker is left to do.
void timedWorkerLeaves(const TimedWorkers& w);
