#include "stripe/SGAllocState.h"

#include "tasking/config/ConfigKeys.h"

namespace {

SGAllocatorCounts initialCounts() {
  SGAllocatorCounts c{};
  c.metaMaxInUse = SGAllocState::MetadataAllocatorMax;
  c.dataMaxInUse = cfgValues.maxFilesToCache * SGAllocState::DataAllocatorPercent / 100;
  return c;
}

}  // namespace

// No other thread sees the object yet: the table makes it with its own
// mutex held, inside which fileAllocPoolMutex is never taken.
SGAllocState::SGAllocState()
    : allocMgrMutex(MutexNameSGClientData),
      allocMgrCond(&allocMgrMutex, CondvarNameSGClientData),
      allocMgrServerMutex(MutexNameAllocMgrServer),
      allocMgrServerCond(&allocMgrServerMutex, CondvarNameInitializedSSI),
      fileAllocPoolMutex(MutexNameFileAllocPool),
      alloc(initialCounts()) {}

void SGAllocState::resetAllocatorCounts() {
  ThMutexHolder h(&fileAllocPoolMutex);
  alloc = initialCounts();
}
