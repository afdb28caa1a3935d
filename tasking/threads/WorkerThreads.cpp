/*
 * Runs a measurement's threads and times their work. The starter raises the worker count for each
 * thread, then waits for two counts in turn to reach zero, the work left and the workers left, and
 * takes the time between the two waits. Workers lower the second count as they leave.
 */
#include "tasking/threads/WorkerThreads.h"

#include "classes/basic/DumpOutput.h"

int startWorkerThreads(ThreadName name, void (*body)(void*), void* arg, ThreadPoolName pool, int n,
                       int* nWorkers) {
  int started = 0;
  for (; started < n; started++) {
    ++*nWorkers;
    if (newThread(name, body, arg, pool) == nullptr) {
      --*nWorkers;
      break;
    }
  }
  return started;
}

int runTimedWorkers(ThreadName name, void (*body)(void*), void* arg, int n, const TimedWorkers& w,
                    HiResTime* elapsed) {
  const HiResTime start = HiResTime::now();
  w.mutex->acquire();
  const int started = startWorkerThreads(name, body, arg, ThPoolNone, n, w.nWorkers);
  if (started < n) dprintf("WARNING: No more threads available. Only %d threads created\n", started);
  // With no thread started, nobody would bring this count down and the wait below would not end.
  if (started == 0) *w.toComplete = 0;
  while (*w.toComplete > 0) w.cond->wait(0, w.waitWork);
  *elapsed = HiResTime::now() - start;
  while (*w.nWorkers > 0) w.cond->wait(0, w.waitThreads);
  w.mutex->release();
  return started;
}

void timedWorkerLeaves(const TimedWorkers& w) {
  w.mutex->acquire();
  if (--*w.nWorkers == 0) {
    *w.toComplete = 0;
    // One broadcast serves both waits, as both counts are 0 by now.
    w.cond->broadcast(0);
  }
  w.mutex->release();
}
