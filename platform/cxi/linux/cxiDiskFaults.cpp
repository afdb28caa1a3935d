// The fault rules of the disk layer and the write recorder.
//
// Lock order: faultLock is a leaf; no transfer runs while it is held.

#include "platform/cxi/cxiDiskFaults.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct Rule {
  int id;
  DiskFaultRule r;
  int hits;
};

struct Write {
  uint64_t devId;
  int64_t off;
  std::string bytes;
  bool durable;
  std::string before;
};

std::mutex faultLock;
std::condition_variable released;
std::vector<Rule> rules;
int nextId = 1;
int held = 0;
uint64_t releaseGen = 0;

bool recording = false;
uint64_t recordDev = 0;
std::string startImage;
std::vector<Write> writes;

// Rules and recorder, for the transfers' fast path.
std::atomic<int> active{0};

void updateActiveM() {
  active.store(static_cast<int>(rules.size()) + (recording ? 1 : 0), std::memory_order_relaxed);
}

bool matchesM(const DiskFaultRule& r, uint64_t devId, bool write, int64_t off, int64_t len) {
  if (r.devId != 0 && r.devId != devId) return false;
  if (!(r.ops & (write ? DiskFaultWrite : DiskFaultRead))) return false;
  if (r.count == 0) return false;
  if (r.kind != DiskFault::IOError && r.kind != DiskFault::Latency && r.kind != DiskFault::Hold &&
      !write)
    return false;
  return off < r.end && off + len > r.first;
}

}  // namespace

int cxiDiskFaultAdd(const DiskFaultRule& rule) {
  std::lock_guard<std::mutex> g(faultLock);
  rules.push_back(Rule{nextId, rule, 0});
  updateActiveM();
  return nextId++;
}

void cxiDiskFaultRemove(int id) {
  std::lock_guard<std::mutex> g(faultLock);
  for (auto it = rules.begin(); it != rules.end(); ++it)
    if (it->id == id) {
      rules.erase(it);
      break;
    }
  updateActiveM();
}

void cxiDiskFaultClear() {
  {
    std::lock_guard<std::mutex> g(faultLock);
    rules.clear();
    recording = false;
    writes.clear();
    startImage.clear();
    releaseGen++;
    updateActiveM();
  }
  released.notify_all();
}

int cxiDiskFaultHeld() {
  std::lock_guard<std::mutex> g(faultLock);
  return held;
}

void cxiDiskFaultRelease() {
  {
    std::lock_guard<std::mutex> g(faultLock);
    releaseGen++;
  }
  released.notify_all();
}

int cxiDiskFaultHits(int id) {
  std::lock_guard<std::mutex> g(faultLock);
  for (const Rule& r : rules)
    if (r.id == id) return r.hits;
  return 0;
}

bool cxiDiskFaultsActive() { return active.load(std::memory_order_relaxed) != 0; }

void cxiDiskFaultPlan(uint64_t devId, bool write, int64_t off, int64_t len, DiskXferPlan* plan) {
  int delayMs = 0;
  bool hold = false;
  uint64_t holdGen = 0;  // the release generation the hold was decided in
  {
    std::lock_guard<std::mutex> g(faultLock);
    holdGen = releaseGen;
    for (Rule& x : rules) {
      if (!matchesM(x.r, devId, write, off, len)) continue;
      x.hits++;
      if (x.r.count > 0) x.r.count--;
      switch (x.r.kind) {
        case DiskFault::IOError:
          if (plan->error == 0) plan->error = x.r.error;
          break;
        case DiskFault::DropWrite:
          plan->drop = true;
          break;
        case DiskFault::TornWrite:
          plan->tornBytes = x.r.tornBytes;
          plan->sectorSize = x.r.sectorSize;
          plan->tornFirst = x.r.first;
          plan->tornEnd = x.r.end;
          break;
        case DiskFault::Latency:
          delayMs += x.r.delayMs;
          break;
        case DiskFault::Hold:
          hold = true;
          break;
      }
    }
  }
  if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  if (hold) {
    // Tests wait for this line: the transfer is under way, and stays so
    // until its release.
    fprintf(stderr, "disk fault: %s of %lld bytes at byte %lld held\n", write ? "write" : "read",
            static_cast<long long>(len), static_cast<long long>(off));
    // A release after the decision ends the hold, even one made before
    // this wait begins.
    std::unique_lock<std::mutex> g(faultLock);
    held++;
    released.wait(g, [holdGen] { return releaseGen != holdGen; });
    held--;
  }
}

bool cxiDiskRecording(uint64_t devId) {
  std::lock_guard<std::mutex> g(faultLock);
  return recording && (recordDev == 0 || recordDev == devId);
}

void cxiDiskRecordWrite(uint64_t devId, int64_t off, const char* data, int64_t len,
                        bool durable, const char* before) {
  std::lock_guard<std::mutex> g(faultLock);
  if (!recording || (recordDev != 0 && recordDev != devId)) return;
  writes.push_back(Write{devId, off, std::string(data, static_cast<size_t>(len)), durable,
                         before != nullptr ? std::string(before, static_cast<size_t>(len)) : std::string()});
}

bool cxiDiskRecorderStart(uint64_t devId, const std::string& imagePath) {
  std::ifstream in(imagePath, std::ios::binary);
  if (!in) return false;
  std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::lock_guard<std::mutex> g(faultLock);
  startImage = std::move(image);
  writes.clear();
  recordDev = devId;
  recording = true;
  updateActiveM();
  return true;
}

void cxiDiskRecorderStartAll() {
  std::lock_guard<std::mutex> g(faultLock);
  startImage.clear();
  writes.clear();
  recordDev = 0;
  recording = true;
  updateActiveM();
}

bool cxiDiskRecordedWrite(int i, uint64_t* devId, int64_t* off, std::string* bytes) {
  std::lock_guard<std::mutex> g(faultLock);
  if (i < 0 || i >= static_cast<int>(writes.size())) return false;
  *devId = writes[size_t(i)].devId;
  *off = writes[size_t(i)].off;
  *bytes = writes[size_t(i)].bytes;
  return true;
}

bool cxiDiskRecordedBefore(int i, std::string* bytes) {
  std::lock_guard<std::mutex> g(faultLock);
  if (i < 0 || i >= static_cast<int>(writes.size())) return false;
  *bytes = writes[size_t(i)].before;
  return bytes->size() == writes[size_t(i)].bytes.size();
}

int cxiDiskRecorderWrites() {
  std::lock_guard<std::mutex> g(faultLock);
  return static_cast<int>(writes.size());
}

namespace {

bool writeImage(int n, bool durableOnly, const std::string& outPath) {
  std::string image;
  {
    std::lock_guard<std::mutex> g(faultLock);
    if (n < 0 || n > static_cast<int>(writes.size())) return false;
    image = startImage;
    for (int i = 0; i < n; i++) {
      const Write& w = writes[i];
      if (durableOnly && !w.durable) continue;
      const size_t end = static_cast<size_t>(w.off) + w.bytes.size();
      if (image.size() < end) image.resize(end, '\0');
      memcpy(&image[static_cast<size_t>(w.off)], w.bytes.data(), w.bytes.size());
    }
  }
  std::ofstream out(outPath, std::ios::binary | std::ios::trunc);
  out.write(image.data(), static_cast<std::streamsize>(image.size()));
  return static_cast<bool>(out);
}

}  // namespace

bool cxiDiskRecorderReplay(int n, const std::string& outPath) {
  return writeImage(n, false, outPath);
}

bool cxiDiskRecorderCrashImage(int n, const std::string& outPath) {
  return writeImage(n, true, outPath);
}

void cxiDiskRecorderStop() {
  std::lock_guard<std::mutex> g(faultLock);
  recording = false;
  updateActiveM();
}
