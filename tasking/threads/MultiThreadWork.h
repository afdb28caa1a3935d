#pragma once
// A numbered range of work items run on several threads: the calling thread
// and up to n - 1 extra workers take items one at a time in order. The first
// error stops further items; progress goes to the command's connection; a
// rendezvous item waits until every earlier item's step has finished, and no
// later item starts before it is over.
//
// Lock order: the job's mutex before the thread-state mutex (workers are
// started with it held). Steps run without it.

#include "classes/basic/Errno.h"
#include "classes/basic/HiResTime.h"
#include "tasking/sync/LockRanks.h"
#include "tasking/sync/ThCond.h"
#include "tasking/threads/Thread.h"

class StripeGroup;

class MultiThreadWork {
 public:
  MultiThreadWork(StripeGroup* sg, int cmdFd);
  virtual ~MultiThreadWork() = default;
  MultiThreadWork(const MultiThreadWork&) = delete;
  MultiThreadWork& operator=(const MultiThreadWork&) = delete;

  virtual Errno doOneStep(int item) = 0;
  virtual bool doIsRendezvous(int) { return false; }
  virtual Errno doRendezvous(int) { return E_OK; }
  virtual void initWorker() {}
  virtual void termWorker() {}

  void init(int firstItem, int endItem, unsigned rendezvous);
  // The first error of any step, 0 when all succeeded.
  Errno doit(int n, ThreadName name);

  static void workerThreadBody(void* job);
  void workerMainM();
  void printPercentageCompleteM();

  // Prints a catalogue message on a command connection (cprintf's form);
  // the built-in one writes the catalogue text, formatted here, to fd as
  // it stands. The daemon's command connection installs its own, which
  // frames the text as a record the program reads.
  using CmdPrintf = Errno (*)(int fd, int set, int number, const char* format, ...);
  static CmdPrintf cmdPrintfP;
  // The clock of the progress lines; tests replace it.
  static int (*clockP)(HiResTime* now);

  RankedMutex<RankMultiThreadWork> mutex;
  ThCond cond;
  StripeGroup* sgP;
  int cmdFd;  // negative for none
  int endItem;
  int nextItem;
  int nDone;
  int lastPercent;
  HiResTime lastReportTime;
  int nThreads;
  Errno error;
  bool rendezvousEnabled;
  int nInProgress;
  int rendezvousItem;  // -1 for none

 private:
  void keepErrorM(Errno rc) {
    if (error == E_OK) error = rc;
  }
  void waitM(int reasonCode, const char* reason) { cond.wait(reasonCode, reason); }
};
