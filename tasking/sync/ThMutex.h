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
#include "tasking/sync/SyncLayout.h"

using MutexName = uint32_t;

// The rows of MutexNameTable that code names; ThMutex.cpp pins each to its text.
enum : MutexName {
  MutexNameUnknown = 0,
  MutexNameSuspendResume = 1,
  MutexNameTickTimeClass = 4,
  MutexNameMutexList = 10,
  MutexNameMultiThreadWork = 12,
  MutexNameSuspendIO = 18,
  MutexNameSigChildNotify = 21,
  MutexNameStoragePool = 30,
  MutexNameRandomInteger = 31,
  MutexNamePerfMonTable = 32,
  MutexNameMsgRecord = 33,
  MutexNamePendMsgTab = 34,
  MutexNameRcvPool = 36,
  MutexNameRcvWorker = 37,
  MutexNameTcpConnTab = 38,
  MutexNameSharedHashTable = 45,
  MutexNameRevokeTable = 46,
  MutexNameInodeCacheObj = 47,
  MutexNameLogFileClass = 48,
  MutexNameLogFileInstance = 49,
  MutexNameUpdateLoggerClass = 50,
  MutexNameMBPerfMonTable = 53,
  MutexNamePageAllocator = 54,
  MutexNameChangeSGDesc = 56,
  MutexNameMountSG = 57,
  MutexNameOpenCloseSGFS = 58,
  MutexNameOpenSG = 59,
  MutexNameCmdConflict = 61,
  MutexNameFreeMailbox = 63,
  MutexNameMailboxQueue = 72,
  MutexNameAllocMgrServer = 76,
  MutexNameTest = 90,
  MutexNameTokenClass = 93,
  MutexNameClassTable = 94,
  MutexNameGlobalClassTable = 95,
  MutexNameToken = 96,
  MutexNameDiskUID = 91,
  MutexNameLogWrapHelperClass = 97,
  MutexNameLogWrapHelperThread = 100,
  MutexNameThreadState = 103,
  MutexNameAllocCacheObj = 111,
  MutexNameTcpReceiver = 117,
  MutexNameNewVfsUser = 125,
  MutexNameReduceStorage = 130,
  MutexNameIAllocCacheObj = 136,
  MutexNameBufDescCacheObj = 137,
  MutexNameIndBlockCacheObj = 138,
  MutexNameNsdServerState = 147,
  MutexNameNsdClient = 151,
  MutexNameNsdConfig = 153,
  MutexNameNsdState = 156,
  MutexNameSubpool = 159,
  MutexNameLLMetadata = 160,
  MutexNameFileAllocPool = 166,
  MutexNamePointerArray = 168,
  MutexNamePyxSGData = 169,
  MutexNameTimeoutWatcher = 184,
  MutexNameAuth = 186,
  MutexNameSigAction = 187,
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

  // Where the segment header keeps the two list heads ([0] daemon, [1]
  // kernel); the segment code points this at them before initMutexLists.
  static StaticThMutex* listHeadsP;
  // The two mutexes initMutexLists links in; the thread system sets them.
  static BaseMutexClass* preSegmentMutexes[2];
  // Threads parked by waitForShutdown, for the diagnostics.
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
