#pragma once
// Named condition variables, each bound to one ThMutex. Waits and wake-ups
// go through the module's synchronisation code (kernext/KernelSync), which
// keeps the sleepers; waitCount lets signal and broadcast skip it when nobody
// waits. Timed waits are ended by one thread, the time-out watcher, which
// broadcasts 110 on the condition variable at the deadline.
//
// Lock order: a waiter's bound mutex before TimeoutWatcherMutex while it
// enters its entry; nobody holds both otherwise: the watcher releases its
// own mutex before it takes a bound mutex to broadcast, and a waiter hands
// its entry back with its bound mutex released.

#include <cstdint>
#include <type_traits>

#include "classes/basic/Errno.h"
#include "classes/basic/HiResTime.h"
#include "tasking/sync/ThMutex.h"

using CondvarName = uint16_t;

// The rows of CondvarNameTable that code names; ThCond.cpp pins each to its text.
enum : CondvarName {
  CondvarNameUnknown = 0,
  CondvarNameSuspendResume = 1,
  CondvarNameReceiverReady = 9,
  CondvarNameSharedHashTab = 13,
  CondvarNameMsgRecord = 16,
  CondvarNameRcvWorker = 18,
  CondvarNameRevokeTable = 23,
  CondvarNameLkObj = 24,
  CondvarNameCmdConflict = 28,
  CondvarNameLogWrite = 33,
  CondvarNameLogBufferState = 34,
  CondvarNamePhysLogIOInactive = 35,
  CondvarNameLogNotFull = 36,
  CondvarNameLogMigrate = 38,
  CondvarNameBufferMemState = 47,
  CondvarNameInitializedSSI = 48,
  CondvarNameOpenCloseSGFS = 51,
  CondvarNameTokenClass = 52,
  CondvarNameClassTable = 53,
  CondvarNameGlobalClassTable = 54,
  CondvarNameClientToken = 55,
  CondvarNameUpdateLoggerInstance = 61,
  CondvarNameTest = 64,
  CondvarNameQuotaClientInit = 65,
  CondvarNameNewVfsUser = 69,
  CondvarNameSuspendIO = 71,
  CondvarNameMultiThreadWork = 79,
  CondvarNameSigChildClient = 82,
  CondvarNameLogWrapHelp = 83,
  CondvarNameMailboxWorkerWait = 91,
  CondvarNameFreeMailbox = 92,
  CondvarNameMailboxReply = 93,
  CondvarNameNsdQueue = 95,
  CondvarNameNsdConfig = 100,
  CondvarNameNsdServer = 103,
  CondvarNameSubpool = 104,
  CondvarNameSigChildTable = 110,
  CondvarNamePointerArray = 114,
  CondvarNameToken = 116,
  CondvarNameOpenSnapFile = 117,
  CondvarNameDescUpdate = 124,
  CondvarNameTimeoutWatcher = 132,
  CondvarNameAuth = 137,
  CondvarNameTableSize = 140,
};
extern const char* const CondvarNameTable[CondvarNameTableSize];
const char* condvarNameText(CondvarName n);

class BaseCondvarClass : public CondvarWords {
 public:
  void init(ThMutex* m, CondvarName n) {
    name = n;
    waitCount = 0;
    mutex = m;
    condvarEventWordP = nullptr;
  }
};

class ThCond : public BaseCondvarClass {
 public:
  ThCond() = default;
  ThCond(ThMutex* m, CondvarName n) { init(m, n); }
  ThCond(const ThCond&) = delete;
  ThCond& operator=(const ThCond&) = delete;

  // The caller holds the mutex; returns the waker's Errno (0 for a signal).
  Errno wait(int reasonCode, const char* reason);
  // The shared-code forms. On a kernel thread: 0 or the broadcast's Errno
  // with the mutex held, 307 without it; kInterruptibleWait ends with 4
  // (mutex held) when a signal reaches the thread.
  Errno kWait(int reasonCode, const char* reason);
  Errno kInterruptibleWait(int reasonCode, const char* reason);
  // Ends at the latest near now + *timeout with 110; *timeout gets what was
  // left (0 when expired). No timeout, or the never value: a plain wait.
  Errno waitTimed(int reasonCode, const char* reason, HiResTime* timeout);

  void signal();
  void broadcast(Errno err);

  static void dumpState();
  // The console's signal of the condition variable at addr: only while a
  // daemon thread waits on it, and only when its mutex can be had without
  // waiting (*mutexP: that mutex). The waiter cannot leave its wait
  // meanwhile, so neither the condition nor its mutex is freed under it.
  enum class ConsoleSignal { NotWaited, MutexBusy, Signalled };
  static ConsoleSignal signalWaitedUpon(const void* addr, ThMutex** mutexP);

 private:
  Errno kernelWait(bool interruptible);
  void wake(int which, Errno err);
};

class StaticThCond : public ThCond {
 public:
  void init(ThMutex* m, CondvarName n) { BaseCondvarClass::init(m, n); }
};

// The module reads a condition variable as its words (SyncLayout.h).
static_assert(sizeof(ThCond) == sizeof(CondvarWords));
static_assert(sizeof(StaticThCond) == sizeof(CondvarWords));
static_assert(std::is_standard_layout_v<ThCond>);

// The time-out watcher (ThNameTimeoutWatcher).
void StartTimeoutWatcherThread();
void StopTimeoutWatcherThread();
// Timed waits in progress; for the diagnostics.
int timedWaitsInProgress();
