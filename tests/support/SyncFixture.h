#pragma once
// Shared set-up of the synchronisation tests: list heads in place of the
// segment header's, and helpers that run a body as a daemon or kernel thread.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <cstdio>
#include <string>
#include <vector>

#include "classes/basic/DumpOutput.h"
#include "kernext/KernelSync.h"
#include "tasking/sync/ThCond.h"
#include "tasking/sync/ThMutex.h"
#include "tests/support/Eventually.h"

namespace synctest {

using namespace std::chrono_literals;

inline StaticThMutex* testListHeads() {
  static StaticThMutex heads[2];
  return heads;
}

// Lists on, waiting on, not shutting down.
inline void syncTestSetUp() {
  DaemonShuttingDown = 0;
  if (BaseMutexClass::listHeadsP == nullptr) {
    BaseMutexClass::listHeadsP = testListHeads();
    BaseMutexClass::initMutexLists();
  }
  SharedSegmentValid = 1;
  KernelSynch::kxThreadInitOrTerm(0);
}

// A thread of the given side; joined by the destructor.
class SideThread {
 public:
  SideThread(bool kernel, std::function<void()> body)
      : t_([kernel, body = std::move(body)] {
          setKernelThread(kernel);
          body();
        }) {}
  ~SideThread() { join(); }
  void join() {
    if (t_.joinable()) t_.join();
  }

 private:
  std::thread t_;
};

// Sleepers on a mutex's kernel wait event.
inline int mutexSleepers(BaseMutexClass& m) { return KernelSynch::mutexSleepers(&m); }
inline int condSleepers(ThCond& c) { return KernelSynch::condSleepers(&c); }

// Every line a dump function prints through the dump output.
inline std::vector<std::string> dumpLines(const std::function<void()>& dump) {
  FILE* f = tmpfile();
  setThreadDumpStream(f);
  dump();
  setThreadDumpStream(nullptr);
  fflush(f);
  rewind(f);
  std::vector<std::string> lines;
  char buf[512];
  while (fgets(buf, sizeof buf, f)) lines.emplace_back(buf);
  fclose(f);
  return lines;
}

// An address as the dumps print it.
inline std::string hex(const void* p) {
  char b[32];
  snprintf(b, sizeof b, "0x%lX", reinterpret_cast<unsigned long>(p));
  return b;
}

}  // namespace synctest
