/*
 * Runs the items on the caller and its workers, which all go through one loop that holds the job's
 * mutex except while a step runs. init sets the range and must come before doit, which starts the
 * workers, joins the loop itself and then waits until nThreads is back to 0. A rendezvous falls to
 * the thread that takes its item when no step is running, otherwise to the one whose step ends
 * last.
 */
#include "tasking/threads/MultiThreadWork.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "classes/basic/Catalog.h"
#include "classes/basic/Console.h"
#include "classes/basic/EnumNames.h"
#include "tasking/linux/kxCalls.h"

namespace {

// Wait sites, as the traces name them.

constexpr int ProgressSet = 2;
constexpr int ProgressNumber = 15;
constexpr int ReportIntervalSeconds = 4;

// vsnprintf reports the full length, so a message of 300 characters is cut to the 255 that fit in
// text. A short write goes on from off and an interrupted one is repeated.
Errno writeCatalogText(int fd, int set, int number, const char* format, ...) {
  char text[256];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(text, sizeof text, CatGets(set, number, format), ap);
  va_end(ap);
  if (n < 0) return E_INVAL;
  if (n >= static_cast<int>(sizeof text)) n = sizeof text - 1;
  for (int off = 0; off < n;) {
    ssize_t w = ::write(fd, text + off, n - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    off += static_cast<int>(w);
  }
  return E_OK;
}

}  // namespace

MultiThreadWork::CmdPrintf MultiThreadWork::cmdPrintfP = writeCatalogText;
int (*MultiThreadWork::clockP)(HiResTime* now) = kxGetTimeOfDay;

MultiThreadWork::MultiThreadWork(StripeGroup* sg, int fd)
    : mutex(MutexNameMultiThreadWork),
      cond(&mutex, CondvarNameMultiThreadWork),
      sgP(sg),
      cmdFd(fd),
      endItem(0),
      nextItem(0),
      nDone(0),
      lastPercent(-1),
      lastReportTime(0),
      nThreads(0),
      error(E_OK),
      rendezvousEnabled(false),
      nInProgress(0),
      rendezvousItem(-1) {}

void MultiThreadWork::init(int firstItem, int end, unsigned rendezvous) {
  endItem = end;
  // nDone starts at firstItem, so the items below the range count as done: a range of 50 to 100
  // stands at 51 percent after its first step.
  nextItem = nDone = firstItem;
  rendezvousEnabled = rendezvous != 0;
  rendezvousItem = -1;
  lastPercent = -1;
  nInProgress = 0;
  nThreads = 0;
  error = E_OK;
  clockP(&lastReportTime);
}

Errno MultiThreadWork::doit(int n, ThreadName name) {
  mutex.acquire();
  int threads = endItem - nextItem < n ? endItem - nextItem : n;
  for (int i = 1; i < threads; i++) {
    // The mutex is held while the workers start, so none enters the loop before nThreads counts
    // them all. When newThread gives null, the job goes on with the threads it has, if need be the
    // caller alone.
    if (newThread(name, workerThreadBody, this, ThPoolNone) == nullptr) break;
    nThreads++;
  }
  nThreads++;
  workerMainM();
  nThreads--;
  while (nThreads > 0) waitM(WaitWorkerThreads, "waiting for worker threads");
  const Errno rc = error;
  mutex.release();
  return rc;
}

void MultiThreadWork::workerThreadBody(void* p) {
  auto* job = static_cast<MultiThreadWork*>(p);
  job->mutex.acquire();
  job->workerMainM();
  job->nThreads--;
  if (job->nThreads == 0) job->cond.broadcast(E_OK);
  job->mutex.release();
}

void MultiThreadWork::workerMainM() {
  initWorker();
  for (;;) {
    // A worker that starts late, or comes back, must not begin an item while
    // a rendezvous waits for the quiet moment.
    while (rendezvousItem != -1) waitM(WaitRendezvous, "waiting for rendezvous");
    if (error != E_OK || nextItem >= endItem) break;
    int item = nextItem++;

    if (rendezvousEnabled && doIsRendezvous(item)) {
      rendezvousItem = item;
      if (nInProgress > 0) {
        // The thread whose step finishes last performs this item.
        while (rendezvousItem != -1) waitM(WaitRendezvous, "waiting for rendezvous");
        continue;
      }
      // doRendezvous runs with the mutex held, unlike doOneStep, so no other worker can take an
      // item meanwhile.
      keepErrorM(doRendezvous(item));
      rendezvousItem = -1;
      cond.broadcast(E_OK);
      // The item's step needs its rendezvous.
      if (error != E_OK) break;
    }

    for (;;) {
      nInProgress++;
      mutex.release();
      const Errno rc = doOneStep(item);
      mutex.acquire();
      if (rc == E_OK) {
        nDone++;
        printPercentageCompleteM();
      } else {
        keepErrorM(rc);
      }
      nInProgress--;

      // Say items 4 and 5 are running when item 6 becomes the rendezvous: the thread that ends
      // first finds nInProgress at 1 and waits; the second finds 0, performs the rendezvous of 6
      // and goes round again for its step.
      if (rendezvousItem == -1) break;
      if (nInProgress > 0) {
        while (rendezvousItem != -1) waitM(WaitRendezvous, "waiting for rendezvous");
        break;
      }
      // Last step out: the pending rendezvous is ours, unless an error
      // already ended the job.
      item = rendezvousItem;
      if (error == E_OK) keepErrorM(doRendezvous(item));
      rendezvousItem = -1;
      cond.broadcast(E_OK);
      if (error != E_OK) break;
    }
  }
  termWorker();
}

void MultiThreadWork::printPercentageCompleteM() {
  if (cmdFd < 0) return;
  char timeText[32];
  if (nDone < endItem) {
    // The 64-bit product keeps nDone * 200 from overflowing above some 10 million items. With 1 of
    // 3 items done the result is 201 / 6 = 33.
    const int percent = static_cast<int>((static_cast<int64_t>(nDone) * 200 + 1) /
                                         (static_cast<int64_t>(endItem) * 2));
    if (percent <= lastPercent) return;
    HiResTime now;
    clockP(&now);
    if ((now - lastReportTime).seconds <= ReportIntervalSeconds) return;
    cmdPrintfP(cmdFd, ProgressSet, ProgressNumber, " %3d %% complete on %s\n", percent,
               consoleTime(timeText));
    lastPercent = percent;
    lastReportTime = now;
  } else if (lastPercent >= 0 && lastPercent < 100) {
    // The closing line is printed only after an earlier progress line, so a short job stays
    // silent.
    cmdPrintfP(cmdFd, ProgressSet, ProgressNumber, " %3d %% complete on %s\n", 100,
               consoleTime(timeText));
    lastPercent = 100;
  }
}
