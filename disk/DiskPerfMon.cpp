// What every completed request feeds: the disk's totals and extremes, the
// node-wide histograms of its class of disks and its own histograms.
// No mutex: the busy flags guard the histograms against the monitor's
// commands.

#include "disk/Disk.h"
#include "disk/DiskFileSystem.h"
#include "disk/DiskSched.h"

namespace {

// Strict order, seconds first: 2 s 5 ns comes before 2 s 9 ns, and equal times are not before each
// other.
bool before(const HiResTime& a, const HiResTime& b) {
  return a.seconds < b.seconds || (a.seconds == b.seconds && a.nanoseconds < b.nanoseconds);
}

void account(uint32_t* n, uint64_t* total, HiResTime* service, HiResTime* response,
             HiResTime* minS, HiResTime* maxS, HiResTime* minR, HiResTime* maxR,
             const HiResTime& s, const HiResTime& r, uint64_t bytes) {
  *n += 1;
  *total += bytes;
  *service += s;
  *response += r;
  // The strict test leaves an extreme alone when the new time equals it.
  if (before(s, *minS)) *minS = s;
  if (before(*maxS, s)) *maxS = s;
  if (before(r, *minR)) *minR = r;
  if (before(*maxR, r)) *maxR = r;
}

QepmonRequestSizeRange* histOf(QepmonRequestSizeRange* readH, QepmonRequestSizeRange* writeH,
                               DiskOperation op) {
  return op == DiskRead ? readH : writeH;
}

}  // namespace

// finishStatsM calls this with the scheduler's mutex held, and passes 0 bytes for a failed
// request: the operation is counted but adds nothing to its queue's bytes.
void Disk::updateStats(DiskOperation op, int queueNum, int64_t bytes) {
  if (op == DiskRead)
    schedP->nReads++;
  else
    schedP->nWrites++;
  schedP->bytesTransferred[queueNum] += bytes;
}

void Disk::calcPerMonStats(const HiResTime& start, const HiResTime& end, const HiResTime* response,
                           uint64_t bytes, DiskOperation op) {
  Qepmon_Disk_Statistics& st = statistics;
  const HiResTime service = end - start;
  // Response also covers the time before the start. A request scheduled at 10 ms, started at 14
  // and ended at 20 has a service time of 6 ms and a response time of 10 ms. Without a response
  // the service time stands for both.
  const HiResTime resp = response != nullptr ? *response : service;
  if (op == DiskRead)
    account(&st.reads, &st.bytesRead, &st.serviceRead, &st.responseRead, &st.minServiceRead,
            &st.maxServiceRead, &st.minResponseRead, &st.maxResponseRead, service, resp, bytes);
  else
    account(&st.writes, &st.bytesWritten, &st.serviceWrite, &st.responseWrite,
            &st.minServiceWrite, &st.maxServiceWrite, &st.minResponseWrite, &st.maxResponseWrite,
            service, resp, bytes);

  Qepmon_HistogramControl* ctl = qepmonControl(sgP != nullptr ? QepmonCtlFsDisks : QepmonCtlOtherDisks);
  // Without a control the totals and extremes above are still updated; just the histograms are
  // skipped.
  if (ctl == nullptr) return;
  const uint64_t latency = qepmonLatencyUnits(service);
  const QepmonRetry r = ctl->retry[1];

  if (ctl->enabled) {
    const bool lock = ctl->lockingRequired != 0;
    // The wait is bounded by the retry settings. If the control stays busy, this sample is left
    // out of the node-wide histogram, but the disk's own is still tried.
    if (!lock || ctl->waitFor_histogramOperation(r.tries, r.intervalUs) == E_OK) {
      if (QepmonRequestSizeRange* h = histOf(ctl->readHist, ctl->writeHist, op)) h->count(bytes, latency);
      if (lock) ctl->unlock_histogramOperation();
    }
  }

  if (!st.histogramsEnabled) return;
  if (QepmonRequestSizeRange* h = histOf(st.readHist, st.writeHist, op)) {
    if (ctl->lockingRequired) {
      if (st.waitFor_diskHistogramOperation(r.tries, r.intervalUs) != E_OK) return;
      h->count(bytes, latency);
      st.unlock_diskHistogramOperation();
    } else {
      h->count(bytes, latency);
    }
    return;
  }
  // Made at the first request after a set-up that found the control busy.
  Qepmon_HistogramControl* made = st.control != nullptr ? st.control : ctl;
  // Lock order is the control, then the disk, released in reverse. If either lock is refused, the
  // request goes uncounted here and a later one tries again.
  if (made->lock_histogramOperation() != E_OK) return;
  if (st.lock_diskHistogramOperation() != E_OK) {
    made->unlock_histogramOperation();
    return;
  }
  // Tested again under both locks, since another request may have made the histograms after the
  // unlocked look above.
  if (st.readHist == nullptr && st.writeHist == nullptr) st.initializeDiskHistograms(made);
  if (QepmonRequestSizeRange* h = histOf(st.readHist, st.writeHist, op)) h->count(bytes, latency);
  st.unlock_diskHistogramOperation();
  made->unlock_histogramOperation();
}

// A null or disabled control leaves the disk's statistics as they are.
void Disk::setUpThenInitializeDiskHistograms(Qepmon_HistogramControl* control) {
  if (control == nullptr || !control->enabled) return;
  const QepmonRetry r = control->retry[0];
  if (control->waitFor_histogramOperation(r.tries, r.intervalUs) == E_OK) {
    statistics.initializeDiskHistograms(control);
    control->unlock_histogramOperation();
    return;
  }
  // The control stayed busy: remember it and mark histograms enabled, so that calcPerMonStats
  // makes them at a later request.
  statistics.control = control;
  statistics.histogramsEnabled = 1;
}
