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
#include "classes/basic/NameTable.h"
#include "tasking/sync/ThMutex.h"

using CondvarName = uint16_t;

// The rows of CondvarNameTable that code names, each with its text; ThCond.cpp
// checks every one against the table at compile time.
#define ORVO_CONDVAR_NAMES(X) \
  X(CondvarNameUnknown, 0, "Unknown") \
  X(CondvarNameSuspendResume, 1, "Thread suspend/resume") \
  X(CondvarNameCCMgr, 3, "Cluster configuration mgr") \
  X(CondvarNameSGClientData, 6, "SG management client data") \
  X(CondvarNameCCClient, 4, "Cluster configuration client") \
  X(CondvarNameReceiverReady, 9, "Receiver Thread Ready") \
  X(CondvarNameSharedHashTab, 13, "SharedHashTabCond") \
  X(CondvarNameMsgRecord, 16, "MsgRecord") \
  X(CondvarNameTcpConnect, 17, "TcpConn connect") \
  X(CondvarNameRcvWorker, 18, "RcvWorker") \
  X(CondvarNameDiskQuiesce, 19, "Disk quiesce") \
  X(CondvarNameRevokeTable, 23, "Revoke Table") \
  X(CondvarNameLkObj, 24, "LkObj") \
  X(CondvarNameSGTable, 27, "StripeGroupTable") \
  X(CondvarNameCmdConflict, 28, "ZV cmd conflict") \
  X(CondvarNameLogWrite, 33, "Log write") \
  X(CondvarNameLogBufferState, 34, "LogFile buffer state") \
  X(CondvarNamePhysLogIOInactive, 35, "Physical log IO inactive") \
  X(CondvarNameLogNotFull, 36, "Log not full") \
  X(CondvarNameLogMigrate, 38, "Log migrate") \
  X(CondvarNameBufferMemState, 47, "Buffer memState changing") \
  X(CondvarNameInitializedSSI, 48, "Initialized SSI") \
  X(CondvarNameOpenCloseSGFS, 51, "Open/close SG FS") \
  X(CondvarNameTokenClass, 52, "aTokenClassThCond") \
  X(CondvarNameClassTable, 53, "aClassTableThCond") \
  X(CondvarNameGlobalClassTable, 54, "aGlobalClassTableThCond") \
  X(CondvarNameClientToken, 55, "ClientToken condvar") \
  X(CondvarNameSyncFS, 58, "sync FS") \
  X(CondvarNameUpdateLoggerInstance, 61, "UpdateLoggerInstanceCondVar") \
  X(CondvarNameInodeFlushFlag, 45, "wait for inodeFlushFlag") \
  X(CondvarNameLLRangeLock, 11, "LL range lock") \
  X(CondvarNameLLLockSync, 111, "LLLockSyncCond") \
  X(CondvarNameInodePrefetch, 77, "InodePrefetchCondvar") \
  X(CondvarNameIndDescReservation, 78, "wait for ind block desc reservation") \
  X(CondvarNameBufDescReservation, 42, "wait for buffer desc reservation") \
  X(CondvarNameIndBlockAccess, 44, "wait for access to indirect block") \
  X(CondvarNameAllocRegionWait, 122, "SGAllocMapRegionWaitCondVar") \
  X(CondvarNameAllocAcquireRegion, 120, "SGAllocMapAcquireRegionCondVar") \
  X(CondvarNameAllocAcquirePending, 127, "SGAllocMapAcquirePendingCondVar") \
  X(CondvarNameAllocRegionFreeInfo, 135, "SGAllocMapRegionFreeInfoCondVar") \
  X(CondvarNameAllocCursor, 133, "SGAllocMapCursorCondVar") \
  X(CondvarNameAllocCursorSearch, 138, "AllocCursorSearchCondVar") \
  X(CondvarNameFiduClassPointer, 123, "fiduClassPointerCondVar") \
  X(CondvarNameTest, 64, "test condvar") \
  X(CondvarNameQuotaClientInit, 65, "wait on quota client initialization") \
  X(CondvarNameNewVfsUser, 69, "transitioning to newVfsUser threads") \
  X(CondvarNameGPDFailureNotify, 70, "GPDFailurNotifyCondvar") \
  X(CondvarNameSuspendIO, 71, "SuspendIOCond") \
  X(CondvarNameSGInfo, 74, "SGInfoCondvar") \
  X(CondvarNameMultiThreadWork, 79, "wait for worker threads") \
  X(CondvarNameSigChildClient, 82, "SigChildNotify client condvar") \
  X(CondvarNameLogWrapHelp, 83, "wait for LogWrap to ask for help") \
  X(CondvarNameBCH, 84, "ClusterConfigurationBCHCond") \
  X(CondvarNameMailboxWorkerWait, 91, "Mailbox worker wait") \
  X(CondvarNameFreeMailbox, 92, "Free mailbox") \
  X(CondvarNameMailboxReply, 93, "Mailbox reply") \
  X(CondvarNameTarvel, 94, "Tarvel command") \
  X(CondvarNameNsdQueue, 95, "NSD queue") \
  X(CondvarNameNsdConfig, 100, "NSD config") \
  X(CondvarNameStartDiskLease, 101, "Start disk lease condvar") \
  X(CondvarNameNsdServer, 103, "NSD server") \
  X(CondvarNameSubpool, 104, "Subpool") \
  X(CondvarNameSigChildTable, 110, "SigChildNotify Table condvar") \
  X(CondvarNameInodeScanInstance, 113, "InodeScanInstanceCond") \
  X(CondvarNamePointerArray, 114, "Pointer array alloc condvar") \
  X(CondvarNameTcpUse, 115, "TcpConn use") \
  X(CondvarNameToken, 116, "Token condvar") \
  X(CondvarNameOpenSnapFile, 117, "OpenSnapFileCond") \
  X(CondvarNameDescUpdate, 124, "DescUpdateCond") \
  X(CondvarNamePinger, 125, "PingerCond") \
  X(CondvarNameGroupLeader, 129, "GroupLeaderCondvar") \
  X(CondvarNameGPDMsgHandler, 130, "GPDMsgHandlerCondvar") \
  X(CondvarNamePaxosTh, 131, "PaxosThCondvar") \
  X(CondvarNameTimeoutWatcher, 132, "TimeoutWatcherCondvar") \
  X(CondvarNameUIDDomain, 134, "UID Domain Condvar") \
  X(CondvarNameLeaseWait, 136, "Lease Wait condvar") \
  X(CondvarNameAuth, 137, "AuthCondvar") \
  X(CondvarNameBRLRevoke, 22, "BRL revoke") \
  X(CondvarNameBRLock, 57, "byte range lock") \
  X(CondvarNameBRLockFreeList, 88, "BRLock free list") \
  X(CondvarNameInodeExpansion, 56, "wait for inode files expansion to finish") \
  X(CondvarNameOpenInstance, 7, "OpenInstance req seq") \
  X(CondvarNamePrefetchWorker, 14, "Prefetch worker") \
  X(CondvarNamePendingVfsMount, 80, "wait for pending vfs mount")

enum : CondvarName {
  ORVO_CONDVAR_NAMES(ORVO_NAMED_ROW_VALUE)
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
