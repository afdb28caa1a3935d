// Request-size and latency histograms, their controls and busy flags, and
// the per-disk statistics record.

#include "disk/DiskHistogram.h"

#include <unistd.h>

#include <cstring>

#include "pagemgr/StoragePool.h"

// Ascending order is required, because qepmonRangeFinder does a binary search on these lists. Each
// cut is an inclusive upper bound: a request of 4095 bytes falls in bucket 4, one of 4096 in
// bucket 5.
const uint64_t qepmonDefaultSizeCuts[QepmonDefaultSizeCuts] = {
    255, 511, 1023, 2047, 4095, 8191, 16383, 32767, 65535, 131071, 262143, 524287, 1048575,
    2097151, 4194303};
const uint64_t qepmonDefaultLatencyCuts[QepmonDefaultLatencyCuts] = {10,   100,  300,  1000,
                                                                     2000, 4000, 8000, 10000};

namespace {

Qepmon_HistogramControl* controls[QepmonControlCount];

// Allocates room for at least one cut even when n is 0, so a null result means only that the
// allocation failed.
uint64_t* copyCuts(const uint64_t* cuts, int n) {
  auto* p = static_cast<uint64_t*>(qepmon_sharedMalloc(sizeof(uint64_t) * (n > 0 ? n : 1)));
  if (p != nullptr && n > 0) memcpy(p, cuts, sizeof(uint64_t) * n);
  return p;
}

uint64_t* zeroedCounters(int n) {
  auto* p = static_cast<uint64_t*>(qepmon_sharedMalloc(sizeof(uint64_t) * n));
  if (p != nullptr) memset(p, 0, sizeof(uint64_t) * n);
  return p;
}

// Counts may be lost between racing updates, never torn.
void bump(uint64_t* counter) { __atomic_fetch_add(counter, 1, __ATOMIC_RELAXED); }
// Clears one counter at a time, so an update racing with a reset may survive in one bucket and be
// lost in another.
void zero(uint64_t* counters, int n) {
  for (int i = 0; i < n; i++) __atomic_store_n(&counters[i], 0, __ATOMIC_RELAXED);
}

// The strong exchange cannot fail spuriously, so E_BUSY means the flag really was held. Acquire
// pairs with the release store of the unlock methods.
Errno lockFlag(std::atomic<uint32_t>& flag) {
  uint32_t expect = 0;
  return flag.compare_exchange_strong(expect, 1, std::memory_order_acquire) ? E_OK : E_BUSY;
}

// Polls, sleeping after every failed try: 100 tries at 1000 us give up after at least 100 ms. With
// tries of 0 or less it returns E_OK without taking the flag.
Errno waitForFlag(std::atomic<uint32_t>& flag, int tries, int intervalUs) {
  if (tries <= 0) return E_OK;
  for (int i = 0; i < tries; i++) {
    if (lockFlag(flag) == E_OK) return E_OK;
    usleep(static_cast<useconds_t>(intervalUs));
  }
  return E_BUSY;
}

}  // namespace

void* qepmon_sharedMalloc(size_t n) {
  // The size is narrowed to int, so n must fit in one.
  return sharedAlloc(static_cast<int>(n), mdLong, muGeneral);
}

void qepmon_sharedFree(void* p) {
  if (p != nullptr) sharedFree(p, muGeneral);
}

uint64_t qepmonLatencyUnits(const HiResTime& service) {
  // Widened to 64 bits before the multiplication; the remainder below 100 us is dropped. For
  // example, 2 s and 350000 ns give 20000 + 3 = 20003.
  return uint64_t{service.seconds} * 10000 + service.nanoseconds / 100000;
}

// The initializer of error reads limits and counters, so the class must keep declaring those two
// ahead of it.
QepmonLatencyRange::QepmonLatencyRange(int nCuts, const uint64_t* cuts)
    : limits(copyCuts(cuts, nCuts)), counters(zeroedCounters(nCuts + 1)), nBuckets(nCuts + 1),
      error(limits != nullptr && counters != nullptr ? E_OK : E_NOMEM) {}

QepmonLatencyRange::~QepmonLatencyRange() {
  qepmon_sharedFree(limits);
  qepmon_sharedFree(counters);
}

void QepmonLatencyRange::reset() {
  if (counters != nullptr) zero(counters, nBuckets);
}

QepmonRequestSizeRange::QepmonRequestSizeRange(int nSizeCuts, const uint64_t* sizeCuts,
                                               int nLatencyCuts, const uint64_t* latencyCuts)
    : limits(copyCuts(sizeCuts, nSizeCuts)), counters(zeroedCounters(nSizeCuts + 1)),
      latency(nullptr), nBuckets(nSizeCuts + 1), error(E_OK) {
  latency = static_cast<QepmonLatencyRange**>(
      qepmon_sharedMalloc(sizeof(QepmonLatencyRange*) * nBuckets));
  // The destructor deletes every slot whenever the array exists, so the slots must be null even on
  // this early exit.
  if (limits == nullptr || counters == nullptr || latency == nullptr) {
    error = E_NOMEM;
    if (latency != nullptr) memset(latency, 0, sizeof(QepmonLatencyRange*) * nBuckets);
    return;
  }
  // Cleared before the loop, so that a break halfway leaves null in the slots not reached.
  memset(latency, 0, sizeof(QepmonLatencyRange*) * nBuckets);
  for (int i = 0; i < nBuckets; i++) {
    latency[i] = new QepmonLatencyRange(nLatencyCuts, latencyCuts);
    // The class's operator new is noexcept, so a failed allocation yields null here instead of an
    // exception.
    if (latency[i] == nullptr || latency[i]->error != E_OK) {
      error = E_NOMEM;
      break;
    }
  }
}

QepmonRequestSizeRange::~QepmonRequestSizeRange() {
  qepmon_sharedFree(limits);
  qepmon_sharedFree(counters);
  if (latency != nullptr)
    for (int i = 0; i < nBuckets; i++) delete latency[i];
  qepmon_sharedFree(latency);
}

void QepmonRequestSizeRange::reset() {
  if (counters != nullptr) zero(counters, nBuckets);
  if (latency != nullptr)
    for (int i = 0; i < nBuckets; i++)
      if (latency[i] != nullptr) latency[i]->reset();
}

// Halves [lo, hi] until one index is left. With the default latency cuts, 250 probes 2000, 300 and
// 100 and ends at index 2 (limit 300); 20000 exceeds them all and returns 8, the last bucket.
int QepmonRequestSizeRange::qepmonRangeFinder(uint64_t value, const uint64_t* limits,
                                              int nLimits) {
  int lo = 0, hi = nLimits;  // the answer lies in [lo, hi]
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    if (limits[mid] == value) return mid;
    if (limits[mid] < value)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

void QepmonRequestSizeRange::count(uint64_t bytes, uint64_t latencyUnits) {
  if (error != E_OK) return;
  // There is one cut fewer than buckets, so the largest result, nBuckets - 1, is still a valid
  // counter index.
  const int b = qepmonRangeFinder(bytes, limits, nBuckets - 1);
  bump(&counters[b]);
  QepmonLatencyRange* l = latency[b];
  if (l == nullptr || l->error != E_OK) return;
  // The second search picks the latency bucket under that size: with the default cuts, 4096 bytes
  // in 250 units count in size bucket 5, latency bucket 2.
  bump(&l->counters[qepmonRangeFinder(latencyUnits, l->limits, l->nBuckets - 1)]);
}

Qepmon_HistogramControl::Qepmon_HistogramControl(int flags) : flagWord(flags & 1) {
  // The node-wide and the per-disk default cuts are the same lists.
  if ((flags & 2) || (flags & 4))
    installDefaultRanges(qepmonDefaultSizeCuts, QepmonDefaultSizeCuts, qepmonDefaultLatencyCuts,
                         QepmonDefaultLatencyCuts);
}

Qepmon_HistogramControl::~Qepmon_HistogramControl() {
  delete readHist;
  delete writeHist;
  qepmon_sharedFree(sizeCuts);
  qepmon_sharedFree(latencyCuts);
}

void Qepmon_HistogramControl::installDefaultRanges(const uint64_t* size, int nSize,
                                                   const uint64_t* lat, int nLat) {
  // The count is set only once the copy exists, so a list that could not be allocated stays null
  // with a count of 0.
  if (sizeCuts == nullptr && (sizeCuts = copyCuts(size, nSize)) != nullptr) nSizeCuts = nSize;
  if (latencyCuts == nullptr && (latencyCuts = copyCuts(lat, nLat)) != nullptr) nLatencyCuts = nLat;
}

Errno Qepmon_HistogramControl::lock_histogramOperation() { return lockFlag(busy); }

Errno Qepmon_HistogramControl::waitFor_histogramOperation(int tries, int intervalUs) {
  return waitForFlag(busy, tries, intervalUs);
}

// Can be called again: controls already made are kept, so a call after E_NOMEM resumes at the
// first empty slot.
Errno qepmonInitControls() {
  static const int flags[QepmonControlCount] = {2, 2, 3, 4, 5};
  for (int i = 0; i < QepmonControlCount; i++) {
    if (controls[i] != nullptr) continue;
    controls[i] = new Qepmon_HistogramControl(flags[i]);
    if (controls[i] == nullptr) return E_NOMEM;
  }
  return E_OK;
}

void qepmonTermControls() {
  for (Qepmon_HistogramControl*& c : controls) {
    delete c;
    // Lets qepmonControl return null again and qepmonInitControls build a new control.
    c = nullptr;
  }
}

Qepmon_HistogramControl* qepmonControl(int index) {
  return index >= 0 && index < QepmonControlCount ? controls[index] : nullptr;
}

Qepmon_Disk_Statistics::Qepmon_Disk_Statistics() { resetTotals(); }

// Waits on the control's busy flag, not the disk's own, with the retry values for updates. The
// histograms are deleted only while that flag is held.
Qepmon_Disk_Statistics::~Qepmon_Disk_Statistics() {
  if (control != nullptr) {
    const QepmonRetry r = control->retry[1];
    const bool held = control->waitFor_histogramOperation(r.tries, r.intervalUs) == E_OK;
    resetTotals();
    if (held) {
      delete readHist;
      delete writeHist;
      control->unlock_histogramOperation();
    }
  }
  readHist = writeHist = nullptr;
}

void Qepmon_Disk_Statistics::resetTotals() {
  reads = writes = 0;
  bytesRead = bytesWritten = 0;
  serviceRead = serviceWrite = responseRead = responseWrite = HiResTime(0);
  // Minimums cannot start at zero, since no measured time would ever be lower.
  minServiceRead = minServiceWrite = minResponseRead = minResponseWrite = realNever;
  maxServiceRead = maxServiceWrite = maxResponseRead = maxResponseWrite = HiResTime(0);
}

// Copies the enabled setting and the cuts, so later changes to the control do not reach this disk.
// Existing histograms are overwritten, not freed; take them out with zapDiskHistograms first.
// Allocation failure is not returned: check for a null pointer or a nonzero error.
void Qepmon_Disk_Statistics::initializeDiskHistograms(Qepmon_HistogramControl* c) {
  control = c;
  histogramsEnabled = c->enabled;
  busy.store(0, std::memory_order_release);
  readHist = new QepmonRequestSizeRange(c->nSizeCuts, c->sizeCuts, c->nLatencyCuts, c->latencyCuts);
  writeHist = new QepmonRequestSizeRange(c->nSizeCuts, c->sizeCuts, c->nLatencyCuts, c->latencyCuts);
}

void Qepmon_Disk_Statistics::resetDiskHistograms() {
  if (readHist != nullptr) readHist->reset();
  if (writeHist != nullptr) writeHist->reset();
}

void Qepmon_Disk_Statistics::zapDiskHistograms(QepmonRequestSizeRange** readP,
                                               QepmonRequestSizeRange** writeP) {
  *readP = readHist;
  *writeP = writeHist;
  // Cleared so that the destructor does not delete histograms the caller now owns.
  readHist = writeHist = nullptr;
}

Errno Qepmon_Disk_Statistics::lock_diskHistogramOperation() { return lockFlag(busy); }

Errno Qepmon_Disk_Statistics::waitFor_diskHistogramOperation(int tries, int intervalUs) {
  return waitForFlag(busy, tries, intervalUs);
}
