#include "stripe/SGAllocState.h"

#include "tasking/config/ConfigKeys.h"

SGAllocState::SGAllocState()
    : allocMgrServerMutex(MutexNameAllocMgrServer),
      allocMgrServerCond(&allocMgrServerMutex, CondvarNameInitializedSSI),
      fileAllocPoolMutex(MutexNameFileAllocPool) {
  resetAllocatorCounts();
}

void SGAllocState::resetAllocatorCounts() {
  ThMutexHolder h(&fileAllocPoolMutex);
  alloc = SGAllocatorCounts{};
  alloc.metaMaxInUse = MetadataAllocatorMax;
  alloc.dataMaxInUse = cfgValues.maxFilesToCache * DataAllocatorPercent / 100;
}
