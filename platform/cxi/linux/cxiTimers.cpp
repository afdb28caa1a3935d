// The oplock break queue and the dead-man timers: one watcher thread fires
// each armed timer at its deadline.
//
// Lock order: breakLock and dmsLock are leaves; the watcher calls the probe
// and the module's handler without dmsLock.

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/cxi/cxiKernel.h"

namespace {

constexpr int DMS_TIMERS = 32;

std::mutex breakLock;
bool breakQueueUp = false;
std::deque<void*> breakQueue;

struct DeadMan {
  bool armed;
  timespec deadline;
  int (*probe)(int);
};
std::mutex& dmsLock = *new std::mutex;
DeadMan timers[DMS_TIMERS];

}  // namespace

Errno cxiInitBreakQ() {
  std::lock_guard<std::mutex> g(breakLock);
  breakQueueUp = true;
  return E_OK;
}

Errno cxiTermBreakQ() {
  std::lock_guard<std::mutex> g(breakLock);
  breakQueueUp = false;
  breakQueue.clear();
  return E_OK;
}

Errno cxiSendBreakMsg(void* msg) {
  std::lock_guard<std::mutex> g(breakLock);
  if (!breakQueueUp) return E_INVAL;
  // No SMB server of this node takes breaks off the queue; keep it short.
  if (breakQueue.size() >= 1024) breakQueue.pop_front();
  breakQueue.push_back(msg);
  return E_OK;
}

namespace {

// Never destroyed: a watcher still waiting at exit would hang the destructor.
std::condition_variable& dmsChanged = *new std::condition_variable;
bool dmsRunning = false;
bool dmsWatching = false;  // the watcher thread has not ended yet
void (*dmsExpired)(int index, int nIOs) = nullptr;

bool before(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

// Fires each armed timer at its deadline: the probe counts the transfers
// still in progress and the module's handler acts on it, without dmsLock.
void dmsWatch() {
  std::unique_lock<std::mutex> g(dmsLock);
  while (dmsRunning) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    int due = -1;
    timespec next{};
    bool any = false;
    for (int i = 0; i < DMS_TIMERS; i++) {
      if (!timers[i].armed) continue;
      if (!before(now, timers[i].deadline)) {
        due = i;
        break;
      }
      if (!any || before(timers[i].deadline, next)) next = timers[i].deadline;
      any = true;
    }
    if (due >= 0) {
      timers[due].armed = false;
      int (*probe)(int) = timers[due].probe;
      void (*expired)(int, int) = dmsExpired;
      g.unlock();
      const int n = probe != nullptr ? probe(due) : 0;
      if (expired != nullptr) expired(due, n);
      g.lock();
      continue;
    }
    if (!any) {
      dmsChanged.wait(g);
    } else {
      const auto wait = std::chrono::seconds(next.tv_sec - now.tv_sec) +
                        std::chrono::nanoseconds(next.tv_nsec - now.tv_nsec);
      dmsChanged.wait_for(g, wait);
    }
  }
  dmsWatching = false;
  dmsChanged.notify_all();
}

}  // namespace

void cxiSetDMSHandler(void (*expired)(int index, int nIOs)) {
  std::lock_guard<std::mutex> g(dmsLock);
  dmsExpired = expired;
}

Errno cxiInitDMS() {
  std::lock_guard<std::mutex> g(dmsLock);
  if (dmsRunning) return E_OK;
  for (DeadMan& t : timers) t.armed = false;
  if (dmsWatching) return E_BUSY;  // the last watcher is still ending
  dmsRunning = dmsWatching = true;
  // Detached: a module that is never unloaded leaves it running at exit.
  std::thread(dmsWatch).detach();
  return E_OK;
}

void cxiShutdownDMS() {
  std::unique_lock<std::mutex> g(dmsLock);
  if (!dmsRunning) return;
  dmsRunning = false;
  for (DeadMan& t : timers) t.armed = false;
  dmsChanged.notify_all();
  dmsChanged.wait(g, [] { return !dmsWatching; });
}

Errno cxiStartDMS(int index, int delay, int (*probe)(int)) {
  if (index < 0 || index >= DMS_TIMERS || delay < 0) return E_INVAL;
  {
    std::lock_guard<std::mutex> g(dmsLock);
    DeadMan& t = timers[index];
    clock_gettime(CLOCK_MONOTONIC, &t.deadline);
    t.deadline.tv_sec += delay / 1000;
    t.deadline.tv_nsec += (delay % 1000) * 1000000L;
    if (t.deadline.tv_nsec >= 1000000000L) {
      t.deadline.tv_sec++;
      t.deadline.tv_nsec -= 1000000000L;
    }
    t.probe = probe;
    t.armed = true;
  }
  dmsChanged.notify_all();
  return E_OK;
}

Errno cxiStopDMS(int index) {
  if (index < 0 || index >= DMS_TIMERS) return E_INVAL;
  std::lock_guard<std::mutex> g(dmsLock);
  timers[index].armed = false;
  return E_OK;
}

bool cxiDMSArmed(int index) {
  if (index < 0 || index >= DMS_TIMERS) return false;
  std::lock_guard<std::mutex> g(dmsLock);
  return timers[index].armed;
}
