/*
 * Serialises setenv calls and environment holds on one mutex: a hold polls try_lock up to 1000
 * times, pausing a millisecond after each failure, and its destructor unlocks only what it
 * acquired.
 */
#include "classes/basic/Environment.h"

#include <time.h>

#include <cstdlib>
#include <mutex>

namespace {

std::mutex& environmentMutex() {
  static std::mutex m;
  return m;
}

}  // namespace

void setEnvironment(const char* name, const char* value) {
  std::lock_guard<std::mutex> g(environmentMutex());
  setenv(name, value, 1);
}

EnvironmentHold::EnvironmentHold() {
  const timespec pause{0, 1000000};
  for (int tries = 0; tries < 1000 && !held; tries++) {
    held = environmentMutex().try_lock();
    if (!held) nanosleep(&pause, nullptr);
  }
}

EnvironmentHold::~EnvironmentHold() {
  if (held) environmentMutex().unlock();
}
