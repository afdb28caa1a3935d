#pragma once
// Named mutexes whose 32-bit lock word may live in memory shared with the
// kernel side. Daemon threads and kernel threads run one lock-word protocol:
//
//   0                free
//   1                free, but a thread may still sleep on the mutex's event
//   mark | k | w     held: bits 31-2 the owner mark, bit 1 (k) set for a
//                    kernel holder, bit 0 (w) the waiter bit
//
// The owner mark is the holder's stack address when it runs on a stack of the
// daemon's fixed stack range, else a per-thread token (thread id << 2). The
// uncontended paths are one compare-and-swap each; only contention reaches
// the module's slow paths (kernext/KernelSync), where sleepers wait on a
// kernel wait event. Bit 0 belongs to the module: the daemon side only keeps
// it (1 -> mark | 1) or clears the word when the bit is not set.
//
// Lock order: a list head ("Mutex list") is taken alone, never around
// another mutex of this file.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "classes/basic/Errno.h"
#include "classes/basic/NameTable.h"
#include "tasking/sync/SyncLayout.h"

using MutexName = uint32_t;

// The rows of MutexNameTable that code names, each with its text; ThMutex.cpp
// checks every one against the table at compile time.
#define ORVO_MUTEX_NAMES(X) \
  X(MutexNameUnknown, 0, "Unknown") \
  X(MutexNameSuspendResume, 1, "Thread suspend/resume") \
  X(MutexNameTickTimeClass, 4, "TickTimeClassMutex") \
  X(MutexNameCCClient, 5, "Cluster configuration client") \
  X(MutexNameSGMgr, 6, "SG management mgr data") \
  X(MutexNameSGClientData, 7, "SG management client data") \
  X(MutexNameMutexList, 10, "Mutex list") \
  X(MutexNameMultiThreadWork, 12, "MultiThreadWorkMutex") \
  X(MutexNameSuspendIO, 18, "SuspendIOMutex") \
  X(MutexNameSigChildNotify, 21, "SigChildNotify class mutex") \
  X(MutexNamePXFileIO, 23, "PXFileIOMutex") \
  X(MutexNameStoragePool, 30, "StoragePool") \
  X(MutexNameRandomInteger, 31, "RandomInteger") \
  X(MutexNamePerfMonTable, 32, "PerfmonTable update") \
  X(MutexNameMsgRecord, 33, "MsgRecord") \
  X(MutexNamePendMsgTab, 34, "PendMsgTab") \
  X(MutexNameTcpConn, 35, "TcpConn") \
  X(MutexNameRcvPool, 36, "RcvPool") \
  X(MutexNameRcvWorker, 37, "RcvWorker") \
  X(MutexNameTcpConnTab, 38, "TcpConnTab") \
  X(MutexNameDiskSched, 40, "Disk scheduling") \
  X(MutexNameSharedHashTable, 45, "Shared Hash Table") \
  X(MutexNameRevokeTable, 46, "Revoke Table") \
  X(MutexNameInodeCacheObj, 47, "InodeCacheObj") \
  X(MutexNameLogFileClass, 48, "LogFile class") \
  X(MutexNameLogFileInstance, 49, "LogFile instance") \
  X(MutexNameUpdateLoggerClass, 50, "UpdateLogger class") \
  X(MutexNameMBPerfMonTable, 53, "MBPerfmonTableUpdateMutex") \
  X(MutexNamePageAllocator, 54, "Page allocator") \
  X(MutexNameChangeSGDesc, 56, "Change SG desc") \
  X(MutexNameMountSG, 57, "Mount/unmount SG") \
  X(MutexNameOpenCloseSGFS, 58, "Open/close SG FS") \
  X(MutexNameOpenSG, 59, "Open SG") \
  X(MutexNameInodeAllocationManager, 60, "Inode Allocation Manager") \
  X(MutexNameCmdConflict, 61, "ZV command conflict") \
  X(MutexNameDiskList, 62, "Disk open count") \
  X(MutexNameFreeMailbox, 63, "Free mailbox") \
  X(MutexNameSGTable, 68, "StripeGroupTable") \
  X(MutexNameMailboxQueue, 72, "Mailbox queue") \
  X(MutexNameAllocMgrServer, 76, "AllocMgrServerMutex") \
  X(MutexNameTest, 90, "Test mutex") \
  X(MutexNameDiskUID, 91, "Generate disk uid") \
  X(MutexNameTokenClass, 93, "aTokenClassMutex") \
  X(MutexNameClassTable, 94, "aClassTableLock") \
  X(MutexNameGlobalClassTable, 95, "aGlobalClassTableMutex") \
  X(MutexNameToken, 96, "aTokenMutex") \
  X(MutexNameLogWrapHelperClass, 97, "LogWrapHelper class mutex") \
  X(MutexNameLogWrapHelperThread, 100, "LogWrapHelper thread mutex") \
  X(MutexNameThreadState, 103, "Thread state mutex") \
  X(MutexNameUIDDomain, 110, "UID Domain Mutex") \
  X(MutexNameAllocCacheObj, 111, "AllocCacheObj") \
  X(MutexNameSGAllocMapAlloc, 25, "SGAllocMap alloc") \
  X(MutexNameSGAllocMapStats, 26, "SGAllocMap stats") \
  X(MutexNameSGAllocMapDealloc, 173, "SGAllocMapDeallocMutex") \
  X(MutexNameSGAllocMapSegment, 8, "SGAllocMapSegmentMutex") \
  X(MutexNameSGAllocMapClass, 98, "SGAllocMap class mutex") \
  X(MutexNameTcpReceiver, 117, "TcpReceiver") \
  X(MutexNameNewVfsUser, 125, "transitioning to newVfsUser mutex") \
  X(MutexNameGPD, 126, "ClusterConfigurationGPDMutex") \
  X(MutexNameReduceStorage, 130, "reduceStorageMutex") \
  X(MutexNameIAllocCacheObj, 136, "IAllocCacheObj") \
  X(MutexNameBufDescCacheObj, 137, "BufDescCacheObj") \
  X(MutexNamePrefetchList, 44, "Prefetch list") \
  X(MutexNameBufferDescClass, 83, "BufferDesc class mutex") \
  X(MutexNameFSDirtyList, 115, "FSDirtyListMutex") \
  X(MutexNameIndBlockCacheObj, 138, "IndBlockCacheObj") \
  X(MutexNameTarvel, 146, "Tarvel command mutex") \
  X(MutexNameNsdServerState, 147, "NsdServerState class mutex") \
  X(MutexNameNsdClient, 151, "NSD client mutex") \
  X(MutexNameNsdConfig, 153, "NSD config mutex") \
  X(MutexNameDiskLeaseWork, 154, "Disk Lease Work mutex") \
  X(MutexNameBCH, 155, "ClusterConfigurationBCHMutex") \
  X(MutexNameNsdState, 156, "NSD state mutex") \
  X(MutexNameSubpool, 159, "Subpool mutex") \
  X(MutexNameLLMetadata, 160, "LowLevelMetadata mutex") \
  X(MutexNameLLIndCache, 16, "LL indirect cache") \
  X(MutexNameLLAppendTrunc, 17, "LL append/trunc") \
  X(MutexNameLLRangeLock, 19, "LL range lock") \
  X(MutexNameLLIndList, 129, "LL file ind block desc list mutex") \
  X(MutexNameLLLockSync, 165, "LLLockSyncMutex") \
  X(MutexNameFileAllocPool, 166, "FileAllocPoolMutex") \
  X(MutexNameInodeScanInstance, 167, "InodeScanInstanceMutex") \
  X(MutexNamePointerArray, 168, "Pointer array alloc mutex") \
  X(MutexNamePyxSGData, 169, "Pyxolon SG data mutex") \
  X(MutexNamePinger, 176, "PingerMutex") \
  X(MutexNameEioDiskDesc, 177, "EioErr Disk Desc I/O mutex") \
  X(MutexNameGroupLeader, 178, "Group Leader mutex") \
  X(MutexNameSecurityLibrary, 180, "Security library mutex") \
  X(MutexNameSecurityConfig, 181, "Security configuration mutex") \
  X(MutexNameDiskPaxos, 182, "DiskPaxosMutex") \
  X(MutexNamePaxosTh, 183, "PaxosThMutex") \
  X(MutexNameTimeoutWatcher, 184, "TimeoutWatcherMutexvar") \
  X(MutexNameAuth, 186, "AuthMutex") \
  X(MutexNameSigAction, 187, "SigActionMutex") \
  X(MutexNameFiduClassPointer, 175, "fiduClassPointerMutex") \
  X(MutexNameFileAllocator, 27, "File allocator") \
  X(MutexNameFSGlobal, 14, "FS global") \
  X(MutexNameFileSystem, 101, "File System") \
  X(MutexNameInodeIOBuf, 15, "Inode I/O buffer") \
  X(MutexNameIndUpdateChain, 73, "Indirect update chain") \
  X(MutexNameInodePrefetch, 82, "InodePrefetchMutex") \
  X(MutexNameAtomicVar, 109, "Atomic variable mutex") \
  X(MutexNameIndBlockDescClass, 92, "indBlockDesc class mutex") \
  X(MutexNameBRLRevoke, 43, "BRL revoke") \
  X(MutexNameBRLockClass, 144, "BRLock class mutex") \
  X(MutexNameSGInodeMap, 29, "SGInodeMap") \
  X(MutexNameSGInodeMapHint, 142, "SG inode map hint mutex") \
  X(MutexNameExpandInodeFiles, 99, "Expand inode files") \
  X(MutexNameOpenInstance, 9, "OpenInstance")

enum : MutexName {
  ORVO_MUTEX_NAMES(ORVO_NAMED_ROW_VALUE)
  MutexNameTableSize = 189,
};
extern const char* const MutexNameTable[MutexNameTableSize];
// The table's text, "Unknown" for a number outside it.
const char* mutexNameText(MutexName n);

// Process state that the start-up and shutdown code sets.
extern std::atomic<int> DaemonShuttingDown;
extern std::atomic<int> SharedSegmentValid;
// The first kernel address; mutexes at or above it are the module's.
extern uintptr_t KernelBoundary;

// The teardown's time bound, counted from the first thread that parks or
// waits for a mutex once the daemon is shutting down: a mutex whose holder
// neither lets it go nor parks by then stops the daemon (no thread may pass
// a lock another one is inside), and a parked thread still there a little
// later ends the process. 300 seconds; tests shorten it.
extern int teardownSeconds;
// Nanoseconds left until the teardown's deadline (negative once it passed);
// the first call fixes the deadline. Safe in a signal handler.
int64_t teardownNsLeft();
// The daemon's stop for a mutex that holds the teardown up; text names the
// mutex and its holder. Unset, the failure is an assertion.
extern void (*synchTeardownStuckHook)(const char* text);

class BaseMutexClass;

// A daemon thread's slow path goes through the device for obj: it lies in
// the shared window and this process does not hold its wait records.
bool synchViaDevice(const void* obj);
void publishBeforeRemoteRelease(BaseMutexClass* m);

// The owner value the calling thread writes into a lock word.
uint32_t daemonOwnerMark();
uint32_t kernelOwnerValue();

// The calling thread's token (thread id << 2), 0 until its first use.
extern constinit thread_local uint32_t synchThreadToken __attribute__((tls_model("initial-exec")));
uint32_t synchMakeToken();

// The daemon's fixed thread-stack range.
extern const uintptr_t synchStackBase;
extern const uintptr_t synchStackSize;

// The owner mark of a daemon thread whose stack holds sp.
inline uint32_t ownerMarkAt(const void* sp) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(sp);
  if (a - synchStackBase < synchStackSize) return static_cast<uint32_t>(a) & LOCK_MARK_MASK;
  const uint32_t t = synchThreadToken;
  return t != 0 ? t : synchMakeToken();
}

class StaticThMutex;

class BaseMutexClass : public MutexWords {
 public:
  void init(MutexName n);
  int tryAcquire();
  inline void release();
  void releaseSlow();
  void dump(int level);
  static void dumpState(int level);
  // At shared-segment creation: both list heads, and the two mutexes of the
  // thread system that exist before the segment join the daemon list.
  static void initMutexLists();
  [[noreturn]] static void waitForShutdown(void* obj, Errno err);
  // The calling thread parks for good (waitForShutdown, the park signal, a
  // fault): once the daemon is shutting down, a thread that acquires a mutex
  // it holds takes the mutex over and sees all it wrote before. Safe in a
  // signal handler.
  static void noteParkedForGood();

  // Where the segment header keeps the two list heads ([0] daemon, [1]
  // kernel); the segment code points this at them before initMutexLists.
  static StaticThMutex* listHeadsP;
  // The two mutexes initMutexLists links in; the thread system sets them.
  static BaseMutexClass* preSegmentMutexes[2];
  // Threads parked for good.
  static std::atomic<int> parkedThreads;

  bool isHeld() const { return (lockWord.load(std::memory_order_relaxed) & LOCK_MARK_MASK) != 0; }
  void linkSelf() { prev = next = this; }
  void linkAfterM(BaseMutexClass* head);
  void linkBeforeM(BaseMutexClass* head);
  void unlinkM();
};

class NotGlobalMutexClass : public BaseMutexClass {
 public:
  inline void acquire();
  // The form of code shared with the module: 0, or 307 on a kernel thread
  // when waiting is disabled and the mutex was not free (not held then).
  inline Errno kAcquire();

 private:
  void acquireSlow(uint32_t mark);
  void acquireDuringTeardown(uint32_t mark);
  Errno kAcquireKernel();
};

// The uncontended paths: one compare-and-swap each.
inline void BaseMutexClass::release() {
  uint32_t expect = lockWord.load(std::memory_order_relaxed) & ~LOCK_WAITERS;
  if (lockWord.compare_exchange_strong(expect, 0, std::memory_order_release)) return;
  releaseSlow();
}

inline void NotGlobalMutexClass::acquire() {
  int here = 0;  // only its address is used: a point in this thread's stack
  const uint32_t mark = ownerMarkAt(&here);
  uint32_t expect = 0;
  if (lockWord.compare_exchange_strong(expect, mark, std::memory_order_acquire)) return;
  acquireSlow(mark);
}

inline Errno NotGlobalMutexClass::kAcquire() {
#ifndef _KERNEL
  if (!onKernelThread()) {
    acquire();
    return E_OK;
  }
#endif
  return kAcquireKernel();
}

class ThMutex : public NotGlobalMutexClass {
 public:
  ThMutex() { init(MutexNameUnknown); }
  explicit ThMutex(MutexName n);
  ~ThMutex();
  ThMutex(const ThMutex&) = delete;
  ThMutex& operator=(const ThMutex&) = delete;

  // The list head that this mutex belongs to, by address.
  void getListMutex(StaticThMutex** out);

 protected:
  struct NoLink {};
  explicit ThMutex(NoLink) {}
  void construct(MutexName n);
};

class StaticThMutex : public ThMutex {
 public:
  StaticThMutex() : ThMutex(NoLink{}) {}
  void init(MutexName n) { construct(n); }
};

// The module reads a mutex as its words (SyncLayout.h).
static_assert(sizeof(ThMutex) == sizeof(MutexWords));
static_assert(sizeof(StaticThMutex) == sizeof(MutexWords));
static_assert(std::is_standard_layout_v<ThMutex> && std::is_standard_layout_v<StaticThMutex>);

// Holds a mutex for a scope, through the acquire and release of its own
// class (a RankedMutex's are checked, LockOrder.h).
template <typename M>
class ThMutexHolder {
 public:
  explicit ThMutexHolder(M* m) : m_(m) { m_->acquire(); }
  ~ThMutexHolder() { m_->release(); }
  ThMutexHolder(const ThMutexHolder&) = delete;
  ThMutexHolder& operator=(const ThMutexHolder&) = delete;

 private:
  M* m_;
};

// Platform words of the lock code (dumps, the spin limit).
struct ArchInfoT {
  uint32_t processorType;  // 3 on this platform
  uint32_t reserved;
  uint32_t maxspin;
};
extern ArchInfoT ArchInfo;
void SetSysdepMutexValues(void** a, void* b);
void InitAtomicOps();
const char* processorTypeName(uint32_t type);

struct ThreadStats {
  static void dumpStats();
};
