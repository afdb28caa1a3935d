/*
 * Thread bodies that spin, keep sleeping or block for good, with a stack probe and a statistics
 * dump beside them. The spinning and sleeping bodies take their seconds inside the pointer itself,
 * so no argument memory has to outlive the caller. TestRecursion does not check its depth against
 * the stack; maxRecursionLevels computes the bound for it.
 */
#include "vlexd/TestThreads.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "classes/basic/DumpOutput.h"
#include "classes/basic/Trace.h"
#include "tasking/linux/VfsStats.h"
#include "tasking/linux/kxCalls.h"
#include "tasking/sync/ThCond.h"
#include "tasking/sync/ThMutex.h"
#include "tasking/threads/Thread.h"

namespace {

constexpr int RecursionFrameBytes = 2048;
// What a level costs beyond its array: the frame and the dump calls.
constexpr int RecursionLevelBytes = RecursionFrameBytes + 1024;
// Room that the command thread needs above the recursion.
constexpr int RecursionReserveBytes = 32768;

}  // namespace

void LoopThreadBody(void* seconds) {
  const unsigned n = static_cast<unsigned>(reinterpret_cast<intptr_t>(seconds));
  HiResTime start, now;
  kxGetTimeOfDay(&start);
  // The clock is read before the first test, so 0 seconds ends after one reading.
  do kxGetTimeOfDay(&now);
  while ((now - start).seconds < n);
}

void SynchTimeoutThreadBody(void* seconds) {
  const unsigned n = static_cast<unsigned>(reinterpret_cast<intptr_t>(seconds));
  for (;;) {
    Thread::delayFor(HiResTime(1u, 0u), 0, "delayed");
    Thread::freezeIfLongWait(HiResTime(n, 0u));
  }
}

void EEWatchDogHungThreadTestBody(void* flag) {
  if (flag != nullptr) return;
  // Never freed: the thread waits until the daemon ends.
  ThMutex* m = new ThMutex();
  ThCond* c = new ThCond(m, 0);
  m->acquire();
  // The wait needs m held, and the loop waits again should it ever return.
  for (;;) c->wait(0, "hungThread test thread condVar forever");
}

// A level is charged 3072 bytes, so a stack of 262144 would allow (262144 - 32768) / 3072 = 74
// levels.
int maxRecursionLevels() {
  return (ThreadStackSize - RecursionReserveBytes) / RecursionLevelBytes;
}

void TestRecursion(char* base, int maxLevel, int level) {
  if (traceOn(TRC_BASIC, 1)) _XTrace(0x3A8A0001, "entering TestRecursion");
  volatile char frame[RecursionFrameBytes];
  // Writing the whole volatile array makes each level really touch its 2048 bytes.
  memset(const_cast<char*>(frame), level, sizeof frame);
  char* here = const_cast<char*>(frame);
  // The stack grows downward, so base minus here is the depth in use.
  dprintf("Level %d: used %d bytes of stack at 0x%lX\n", level, static_cast<int>(base - here),
          reinterpret_cast<unsigned long>(here));
  if (level < maxLevel) {
    dprintf("calling level %d\n", level + 1);
    TestRecursion(base, maxLevel, level + 1);
    dprintf("Returned to level %d\n", level);
  }
  if (traceOn(TRC_BASIC, 1)) _XTrace(0x3A8A0002, "exitting TestRecursion");
}

void DumpVfsstats() {
  uint8_t record[VfsStatRecordBytes] = {};
  const int rc = kxVFSStatCtl(8, reinterpret_cast<uint64_t>(record), VfsStatRecordBytes);
  if (rc != 0) {
    dprintf("kxVFSStatCtl failed with error %d\n", rc);
    return;
  }
  printVfsStats(record, false, static_cast<int (*)(const char*, ...)>(dprintf));
}
