#pragma once
// The module loaded into the test process with a daemon beside it: a shared
// pool over a mapped range stands for the segment's, the daemon registered,
// its segment registered with the module, mailboxes set up by the daemon's
// code and served by its workers. Kernel threads are std::threads marked as
// the module's.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "tests/pagemgr/MappedRange.h"
#include "kernext/KernelMailbox.h"
#include "kernext/KernelOperation.h"
#include "kernext/SegmentHold.h"
#include "kernext/kxGlobals.h"
#include "kernext/kxInProcess.h"
#include "pagemgr/StoragePool.h"
#include "tasking/config/ConfigKeys.h"
#include "tasking/ipc/Mailbox.h"
#include "tasking/threads/Thread.h"
#include "tasking/linux/kxCalls.h"
#include "tests/support/Eventually.h"

namespace mbtest {

using namespace std::chrono_literals;

// A word as the mutex that guards it lets it be read.
template <typename T>
T under(NotGlobalMutexClass& m, const T& v) {
  ThMutexHolder h(&m);
  return v;
}

// Workers still running; the class 5 worker counts in the non-critical pool.
inline int workerPoolSize() {
  ThMutexHolder h(&TH.threadStateMutex);
  return TH.currentPoolSizeP[ThPoolMBHandler] + TH.currentPoolSizeP[ThPoolNonCritical];
}

inline StaticThMutex* listHeads() {
  static StaticThMutex heads[2];
  return heads;
}

// A body run as a kernel thread of the module.
class KernelThread {
 public:
  explicit KernelThread(std::function<void()> body)
      : t_([body = std::move(body)] {
          setKernelThread(true);
          body();
        }) {}
  ~KernelThread() { join(); }
  void join() {
    if (t_.joinable()) t_.join();
  }

 private:
  std::thread t_;
};

// The segment words of a test: the real header comes with the segment.
struct TestSegment {
  MailboxState* stateP = nullptr;
  std::atomic<uint32_t> accepting{1};
  Mailbox* diskIOList = nullptr;
  Mailbox* orphans = nullptr;
  MailboxSegmentWords words{&stateP, &accepting, &diskIOList, &orphans};
};

class ModuleAndDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loaded once for the whole program: an unload ends every kernel wait,
    // and the daemon's idle threads with them.
    static const bool loaded = kext::kxLoadInProcess() == E_OK && kxOpenORVO() >= 0;
    ASSERT_TRUE(loaded);
    DaemonShuttingDown = 0;
    // Fresh lists: the mutexes of the last test went with its pool.
    BaseMutexClass::listHeadsP = listHeads();
    BaseMutexClass::initMutexLists();
    SharedSegmentValid = 1;
    ASSERT_EQ(kxThreadInitOrTerm(0), 0);
    ASSERT_EQ(kxRegisterVLEXDaemon(getpid()), 0);
    ASSERT_EQ(kxRegisterVLEXSessionId(7), 0);
    cxiBlockingMutexAcquire(&kext::SegmentLock);
    kext::segRegisterM();
    cxiBlockingMutexRelease(&kext::SegmentLock);
    ASSERT_TRUE(pool_.ok());
    registerStoragePool(&pool_.pool);
    kext::kxMailboxAttach(&seg_.words);
  }

  // Sets the mailboxes up with the handlers that register() adds and starts
  // the first worker of each class.
  void start(int workers, const std::function<void()>& registrations) {
    cfgValues.worker1Threads = workers;
    cfgValues.dmapiWorkerThreads = 2;
    ASSERT_EQ(Mailbox::initializePhase1(&seg_.words), E_OK);
    registrations();
    ASSERT_EQ(Mailbox::initializePhase2(), E_OK);
    Mailbox::startThreads();
    started_ = true;
  }

  void TearDown() override {
    if (started_) {
      Mailbox::terminateAll();
      EXPECT_TRUE(eventually([] { return workerPoolSize() == 0; }));
    }
    kext::kxMailboxAttach(nullptr);
    unregisterStoragePool(SharedPoolId);
    cxiBlockingMutexAcquire(&kext::SegmentLock);
    kext::segDeregisterM();
    kext::segDetachedM();
    cxiBlockingMutexRelease(&kext::SegmentLock);
    kext::VLEXSessionId = -1;
    kext::DaemonPID = -2;
    BaseMutexClass::initMutexLists();
  }

  MailboxState* state() { return seg_.stateP; }

  TestSegment seg_;
  MappedPool pool_{SharedPoolId, 16 << 20, 1 << 20};
  bool started_ = false;
};

}  // namespace mbtest
