#pragma once
// Performance histograms of disk requests: per request size, a latency
// histogram under each size bucket, node-wide per class of disks and
// optionally per disk, with the busy flags that let the monitor's commands
// replace or reset histograms while I/O completes. Updates take no mutex:
// the busy flags are the only synchronisation, and counts lost to racing
// updates are accepted. All memory comes from shared pool 2.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/HiResTime.h"

void* qepmon_sharedMalloc(size_t n);
void qepmon_sharedFree(void* p);  // null is a no-op

constexpr int QepmonRequestRanges_Maximum = 15;
constexpr int QepmonLatencyRanges_Maximum = 15;
constexpr int QepmonRanges_AbsoluteMaximum = 100;

// Default cuts: request sizes 2^k - 1 bytes for k = 8 to 22; latencies in
// units of 100 us from 1 ms to 1 s.
constexpr int QepmonDefaultSizeCuts = 15;
constexpr int QepmonDefaultLatencyCuts = 8;
extern const uint64_t qepmonDefaultSizeCuts[QepmonDefaultSizeCuts];
extern const uint64_t qepmonDefaultLatencyCuts[QepmonDefaultLatencyCuts];

// n cuts make n + 1 buckets: bucket i counts values above cut i - 1 and at
// most cut i; bucket n everything above the last cut.
class QepmonLatencyRange {
 public:
  static void* operator new(size_t n) noexcept { return qepmon_sharedMalloc(n); }
  static void operator delete(void* p) { qepmon_sharedFree(p); }
  QepmonLatencyRange(int nCuts, const uint64_t* cuts);
  ~QepmonLatencyRange();
  void reset();

  uint64_t* limits;
  uint64_t* counters;
  int32_t nBuckets;
  Errno error;  // 12 when an allocation failed
};

class QepmonRequestSizeRange {
 public:
  static void* operator new(size_t n) noexcept { return qepmon_sharedMalloc(n); }
  static void operator delete(void* p) { qepmon_sharedFree(p); }
  QepmonRequestSizeRange(int nSizeCuts, const uint64_t* sizeCuts, int nLatencyCuts,
                         const uint64_t* latencyCuts);
  ~QepmonRequestSizeRange();
  void reset();
  // The smallest index whose limit is at least value; nLimits when none is.
  static int qepmonRangeFinder(uint64_t value, const uint64_t* limits, int nLimits);
  // One request of bytes that took latency (units of 100 us).
  void count(uint64_t bytes, uint64_t latency);

  uint64_t* limits;
  uint64_t* counters;
  QepmonLatencyRange** latency;  // one per size bucket
  int32_t nBuckets;
  Errno error;
};

// Tries and interval (microseconds) of a busy-flag wait.
struct QepmonRetry {
  int32_t tries;
  int32_t intervalUs;
};

class Qepmon_HistogramControl {
 public:
  static void* operator new(size_t n) noexcept { return qepmon_sharedMalloc(n); }
  static void operator delete(void* p) { qepmon_sharedFree(p); }
  // Bit 0 goes to flagWord; bit 1 installs the node-wide default cuts, bit 2
  // (without bit 1) the per-disk ones.
  explicit Qepmon_HistogramControl(int flags);
  ~Qepmon_HistogramControl();
  Qepmon_HistogramControl(const Qepmon_HistogramControl&) = delete;
  Qepmon_HistogramControl& operator=(const Qepmon_HistogramControl&) = delete;
  // Copies a cut list only into an empty slot.
  void installDefaultRanges(const uint64_t* sizeCuts, int nSize, const uint64_t* latencyCuts,
                            int nLatency);

  Errno lock_histogramOperation();  // 0, or 16 when already busy
  Errno waitFor_histogramOperation(int tries, int intervalUs);
  void unlock_histogramOperation() { busy.store(0, std::memory_order_release); }
  void force_set_histogramOperation() { busy.store(1, std::memory_order_release); }

  QepmonRequestSizeRange* readHist = nullptr;
  QepmonRequestSizeRange* writeHist = nullptr;
  uint64_t* sizeCuts = nullptr;
  uint64_t* latencyCuts = nullptr;
  int32_t nSizeCuts = 0;
  int32_t nLatencyCuts = 0;
  uint32_t flagWord = 0;
  uint32_t enabled = 0;
  std::atomic<uint32_t> busy{0};
  uint32_t lockingRequired = 0;
  // Set-up, updates, teardown.
  QepmonRetry retry[3] = {{100, 1000}, {100, 1000}, {2000, 1000}};
  uint32_t spare[2] = {0, 0};
};

// The five controls of the daemon's global file-system object, made with
// flags 2, 2, 3, 4 and 5.
enum QepmonControlIndex : int {
  QepmonCtlFsDisks = 1,      // disks of a file system
  QepmonCtlOtherDisks = 2,   // served NSD disks, tiebreakers
  QepmonCtlPerDisk = 3,      // handed to setUpThenInitializeDiskHistograms
  QepmonControlCount = 5,
};
Errno qepmonInitControls();
void qepmonTermControls();
// Null while the controls are not set up.
Qepmon_HistogramControl* qepmonControl(int index);

// The statistics of one disk (inside each Disk).
class Qepmon_Disk_Statistics {
 public:
  Qepmon_Disk_Statistics();
  ~Qepmon_Disk_Statistics();
  Qepmon_Disk_Statistics(const Qepmon_Disk_Statistics&) = delete;
  Qepmon_Disk_Statistics& operator=(const Qepmon_Disk_Statistics&) = delete;

  void initializeDiskHistograms(Qepmon_HistogramControl* c);
  void resetDiskHistograms();
  // Hands both histograms to the caller, who frees them.
  void zapDiskHistograms(QepmonRequestSizeRange** readP, QepmonRequestSizeRange** writeP);
  // Totals and extremes back to their starting values.
  void resetTotals();

  Errno lock_diskHistogramOperation();
  Errno waitFor_diskHistogramOperation(int tries, int intervalUs);
  void unlock_diskHistogramOperation() { busy.store(0, std::memory_order_release); }
  void force_set_diskHistogramOperation() { busy.store(1, std::memory_order_release); }

  uint32_t reads = 0, writes = 0;
  uint64_t bytesRead = 0, bytesWritten = 0;
  HiResTime serviceRead, serviceWrite;
  HiResTime responseRead, responseWrite;
  HiResTime minServiceRead, minServiceWrite;
  HiResTime maxServiceRead, maxServiceWrite;
  HiResTime minResponseRead, minResponseWrite;
  HiResTime maxResponseRead, maxResponseWrite;
  Qepmon_HistogramControl* control = nullptr;
  QepmonRequestSizeRange* readHist = nullptr;
  QepmonRequestSizeRange* writeHist = nullptr;
  uint32_t histogramsEnabled = 0;
  std::atomic<uint32_t> busy{0};
};

// Latency of a service time in the histograms' unit of 100 us.
uint64_t qepmonLatencyUnits(const HiResTime& service);
