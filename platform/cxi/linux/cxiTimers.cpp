// The oplock break queue and the dead-man timers.
//
// Lock order: breakLock and dmsLock are leaves.

#include <ctime>
#include <deque>
#include <mutex>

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
std::mutex dmsLock;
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

Errno cxiStartDMS(int index, int delay, int (*probe)(int)) {
  if (index < 0 || index >= DMS_TIMERS || delay < 0) return E_INVAL;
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
