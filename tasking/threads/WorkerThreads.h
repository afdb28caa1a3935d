#pragma once
// Starting a measurement's worker threads: as many as asked, or as many as
// the thread system gives.

#include "tasking/threads/Thread.h"

// Starts up to n threads running body(arg) in pool, counting each in
// *nWorkers (the caller holds the mutex that guards it, so no worker sees
// the count before its own start is counted); the number started.
int startWorkerThreads(ThreadName name, void (*body)(void*), void* arg, ThreadPoolName pool, int n,
                       int* nWorkers);
