#include "tasking/threads/WorkerThreads.h"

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
