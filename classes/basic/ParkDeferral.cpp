#include "classes/basic/ParkDeferral.h"

namespace {

// Regions this thread is in, and whether a park waits for their end.
thread_local int regionsOpen = 0;
thread_local bool parkDeferred = false;

}  // namespace

void (*ParkDeferral::hook)() = nullptr;

ParkDeferral::Region::Region() { ++regionsOpen; }

ParkDeferral::Region::~Region() {
  if (--regionsOpen == 0 && parkDeferred && hook != nullptr) {
    parkDeferred = false;
    hook();
  }
}

bool ParkDeferral::defer() {
  if (regionsOpen == 0) return false;
  parkDeferred = true;
  return true;
}
