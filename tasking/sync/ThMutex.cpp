#include "tasking/sync/ThMutex.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <sched.h>

#include <cstdio>
#include <ctime>
#include <string_view>

#include "classes/basic/DumpOutput.h"
#include "classes/basic/HiResTime.h"
#include "classes/basic/LogAssert.h"
#include "classes/basic/NameTable.h"
#include "kernext/KernelSync.h"
#ifdef _KERNEL
#include "platform/cxi/cxiKernel.h"
#endif
#include "platform/cxi/cxiAddrRanges.h"
#ifndef _KERNEL
#include "classes/basic/Console.h"
#include "platform/cxi/cxiDevice.h"
#include "tasking/linux/kxCalls.h"
#include "tasking/threads/Thread.h"
#endif

// Shared with the module: built for the daemon, and with _KERNEL for the
// module, whose threads all take the module's paths. The daemon's build
// keeps the choice at run time for the in-process mode, where module code
// runs on threads of a test process.

constexpr const char* MutexNameTable[MutexNameTableSize] = {
    /* 0 */ "Unknown",
    /* 1 */ "Thread suspend/resume",
    /* 2 */ "Inode scan stat",
    /* 3 */ "Temp buffer",
    /* 4 */ "TickTimeClassMutex",
    /* 5 */ "Cluster configuration client",
    /* 6 */ "SG management mgr data",
    /* 7 */ "SG management client data",
    /* 8 */ "SGAllocMapSegmentMutex",
    /* 9 */ "OpenInstance",
    /* 10 */ "Mutex list",
    /* 11 */ "Updating quota manager",
    /* 12 */ "MultiThreadWorkMutex",
    /* 13 */ "TriggerMutex",
    /* 14 */ "FS global",
    /* 15 */ "Inode I/O buffer",
    /* 16 */ "LL indirect cache",
    /* 17 */ "LL append/trunc",
    /* 18 */ "SuspendIOMutex",
    /* 19 */ "LL range lock",
    /* 20 */ "Repair SG",
    /* 21 */ "SigChildNotify class mutex",
    /* 22 */ "Quota file pos",
    /* 23 */ "PXFileIOMutex",
    /* 24 */ "Quota entry",
    /* 25 */ "SGAllocMap alloc",
    /* 26 */ "SGAllocMap stats",
    /* 27 */ "File allocator",
    /* 28 */ "",
    /* 29 */ "SGInodeMap",
    /* 30 */ "StoragePool",
    /* 31 */ "RandomInteger",
    /* 32 */ "PerfmonTable update",
    /* 33 */ "MsgRecord",
    /* 34 */ "PendMsgTab",
    /* 35 */ "TcpConn",
    /* 36 */ "RcvPool",
    /* 37 */ "RcvWorker",
    /* 38 */ "TcpConnTab",
    /* 39 */ "Gethostbyname_r",
    /* 40 */ "Disk scheduling",
    /* 41 */ "",
    /* 42 */ "",
    /* 43 */ "BRL revoke",
    /* 44 */ "Prefetch list",
    /* 45 */ "Shared Hash Table",
    /* 46 */ "Revoke Table",
    /* 47 */ "InodeCacheObj",
    /* 48 */ "LogFile class",
    /* 49 */ "LogFile instance",
    /* 50 */ "UpdateLogger class",
    /* 51 */ "",
    /* 52 */ "",
    /* 53 */ "MBPerfmonTableUpdateMutex",
    /* 54 */ "Page allocator",
    /* 55 */ "",
    /* 56 */ "Change SG desc",
    /* 57 */ "Mount/unmount SG",
    /* 58 */ "Open/close SG FS",
    /* 59 */ "Open SG",
    /* 60 */ "Inode Allocation Manager",
    /* 61 */ "ZV command conflict",
    /* 62 */ "Disk open count",
    /* 63 */ "Free mailbox",
    /* 64 */ "",
    /* 65 */ "Group services",
    /* 66 */ "",
    /* 67 */ "Online FSCK alloc map update",
    /* 68 */ "StripeGroupTable",
    /* 69 */ "AllocMsgQueue",
    /* 70 */ "",
    /* 71 */ "",
    /* 72 */ "Mailbox queue",
    /* 73 */ "Indirect update chain",
    /* 74 */ "Online Manager Quotacheck",
    /* 75 */ "Compute Share",
    /* 76 */ "AllocMgrServerMutex",
    /* 77 */ "AllocMgrClientMutex",
    /* 78 */ "",
    /* 79 */ "SGMountRPCPendingMutex",
    /* 80 */ "",
    /* 81 */ "",
    /* 82 */ "InodePrefetchMutex",
    /* 83 */ "BufferDesc class mutex",
    /* 84 */ "Change quorum mutex",
    /* 85 */ "ACL garbage collection",
    /* 86 */ "Mount list mutex",
    /* 87 */ "ACL info mutex",
    /* 88 */ "",
    /* 89 */ "Resource dependency table mutex",
    /* 90 */ "Test mutex",
    /* 91 */ "Generate disk uid",
    /* 92 */ "indBlockDesc class mutex",
    /* 93 */ "aTokenClassMutex",
    /* 94 */ "aClassTableLock",
    /* 95 */ "aGlobalClassTableMutex",
    /* 96 */ "aTokenMutex",
    /* 97 */ "LogWrapHelper class mutex",
    /* 98 */ "SGAllocMap class mutex",
    /* 99 */ "Expand inode files",
    /* 100 */ "LogWrapHelper thread mutex",
    /* 101 */ "File System",
    /* 102 */ "Page Array mutex",
    /* 103 */ "Thread state mutex",
    /* 104 */ "ACL init mutex",
    /* 105 */ "SG Descriptor I/O mutex",
    /* 106 */ "",
    /* 107 */ "",
    /* 108 */ "",
    /* 109 */ "Atomic variable mutex",
    /* 110 */ "UID Domain Mutex",
    /* 111 */ "AllocCacheObj",
    /* 112 */ "Quota hash table mutex",
    /* 113 */ "Online Client Quotacheck",
    /* 114 */ "DM Session",
    /* 115 */ "FSDirtyListMutex",
    /* 116 */ "SGMGR Disp mutex",
    /* 117 */ "TcpReceiver",
    /* 118 */ "DMAPI Event Queue mutex",
    /* 119 */ "KSVstat mutex",
    /* 120 */ "Events Exporter instance mutex",
    /* 121 */ "",
    /* 122 */ "",
    /* 123 */ "DMAPI unique sequence number mutex",
    /* 124 */ "Events Exporter linked list mutex",
    /* 125 */ "transitioning to newVfsUser mutex",
    /* 126 */ "ClusterConfigurationGPDMutex",
    /* 127 */ "DMAPI session mgr mutex",
    /* 128 */ "Data Shipping buffer queue mutex",
    /* 129 */ "LL file ind block desc list mutex",
    /* 130 */ "reduceStorageMutex",
    /* 131 */ "",
    /* 132 */ "",
    /* 133 */ "",
    /* 134 */ "EE WatchDog class mutex",
    /* 135 */ "Cfg Hung Thread instance mutex",
    /* 136 */ "IAllocCacheObj",
    /* 137 */ "BufDescCacheObj",
    /* 138 */ "IndBlockCacheObj",
    /* 139 */ "Fsck dup frag list mutex",
    /* 140 */ "Fsck inode problem list mutex",
    /* 141 */ "",
    /* 142 */ "SG inode map hint mutex",
    /* 143 */ "Parallel Work mutex",
    /* 144 */ "BRLock class mutex",
    /* 145 */ "Two node cluter: active state mutex",
    /* 146 */ "Tarvel command mutex",
    /* 147 */ "NsdServerState class mutex",
    /* 148 */ "Fsck class pointer mutex",
    /* 149 */ "",
    /* 150 */ "New-delete debug mutex",
    /* 151 */ "NSD client mutex",
    /* 152 */ "Refresh QRX",
    /* 153 */ "NSD config mutex",
    /* 154 */ "Disk Lease Work mutex",
    /* 155 */ "ClusterConfigurationBCHMutex",
    /* 156 */ "NSD state mutex",
    /* 157 */ "",
    /* 158 */ "",
    /* 159 */ "Subpool mutex",
    /* 160 */ "LowLevelMetadata mutex",
    /* 161 */ "",
    /* 162 */ "Pyxolon MDC Config mutex",
    /* 163 */ "Pyxolon Metanode Command mutex",
    /* 164 */ "",
    /* 165 */ "LLLockSyncMutex",
    /* 166 */ "FileAllocPoolMutex",
    /* 167 */ "InodeScanInstanceMutex",
    /* 168 */ "Pointer array alloc mutex",
    /* 169 */ "Pyxolon SG data mutex",
    /* 170 */ "",
    /* 171 */ "",
    /* 172 */ "",
    /* 173 */ "SGAllocMapDeallocMutex",
    /* 174 */ "SGAllocMapSegmentMutex",
    /* 175 */ "fiduClassPointerMutex",
    /* 176 */ "PingerMutex",
    /* 177 */ "EioErr Disk Desc I/O mutex",
    /* 178 */ "Group Leader mutex",
    /* 179 */ "OpenSSL mutex",
    /* 180 */ "Security library mutex",
    /* 181 */ "Security configuration mutex",
    /* 182 */ "DiskPaxosMutex",
    /* 183 */ "PaxosThMutex",
    /* 184 */ "TimeoutWatcherMutexvar",
    /* 185 */ "FsckCacheMutex",
    /* 186 */ "AuthMutex",
    /* 187 */ "SigActionMutex",
    /* 188 */ "Last mutex",
};

namespace {
constexpr bool rowIs(MutexName n, std::string_view text) { return MutexNameTable[n] == text; }
}  // namespace
ORVO_MUTEX_NAMES(ORVO_NAMED_ROW_PIN)
static_assert(everyNameGiven(MutexNameTable),
              "MutexNameTable has fewer rows than MutexNameTableSize");

std::atomic<int> DaemonShuttingDown{0};
std::atomic<int> SharedSegmentValid{0};
uintptr_t KernelBoundary = kAddrMap.kernelRegion.base;

StaticThMutex* BaseMutexClass::listHeadsP = nullptr;
BaseMutexClass* BaseMutexClass::preSegmentMutexes[2] = {nullptr, nullptr};
std::atomic<int> BaseMutexClass::parkedThreads{0};

int teardownSeconds = 300;
void (*synchTeardownStuckHook)(const char* text) = nullptr;

ArchInfoT ArchInfo = {3, 0, 100};

const uintptr_t synchStackBase = kAddrMap.threadStacks.base;
const uintptr_t synchStackSize = kAddrMap.threadStacks.size;

constinit thread_local uint32_t synchThreadToken __attribute__((tls_model("initial-exec"))) = 0;

uint32_t synchMakeToken() {
  synchThreadToken = static_cast<uint32_t>(syscall(SYS_gettid)) << 2;
  return synchThreadToken;
}

namespace {

uint32_t markOf(const void* stackAddr) { return ownerMarkAt(stackAddr); }

#ifndef _KERNEL
int64_t monotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// 0 until the teardown's clock starts.
std::atomic<int64_t> teardownDeadline{0};

// The owner marks of a thread parked for good: its token, and the frame of
// the fixed stack range it runs on (empty for none). Written once by the
// thread itself before it sets ready, which publishes them, and with them
// everything the thread wrote before it parked.
struct ParkedHolder {
  std::atomic<uint32_t> ready;
  uint32_t token;
  uint32_t frameLow;
  uint32_t frameHigh;
};
// Every daemon thread, and as many of the process's others; the mutexes of a
// thread beyond them are waited for as a running holder's are.
constexpr int ParkedHolderSlots = 2 * MAX_ORVO_THREADS;
ParkedHolder parkedHolders[ParkedHolderSlots];

bool parkedHolder(uint32_t mark) {
  const int n = BaseMutexClass::parkedThreads.load(std::memory_order_acquire);
  for (int i = 0; i < n && i < ParkedHolderSlots; i++) {
    const ParkedHolder& p = parkedHolders[i];
    if (p.ready.load(std::memory_order_acquire) == 0) continue;
    if (mark == p.token || (mark >= p.frameLow && mark < p.frameHigh)) return true;
  }
  return false;
}

// The frame of the fixed stack range the calling thread runs on, as marks.
void ownFrame(uint32_t* low, uint32_t* high) {
  *low = *high = 0;
  Thread* t = Thread::currentThP();
  if (t == nullptr || t->stackLowP == nullptr) return;
  *low = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(t->stackLowP));
  *high = *low + ThreadStackFrameSize;
}

// A mark of the calling thread: a fatal handler that interrupted the holder,
// which never runs on.
bool ownMark(uint32_t mark) {
  if (mark == synchThreadToken) return true;
  uint32_t low, high;
  ownFrame(&low, &high);
  return mark >= low && mark < high;
}

// Spins first, for a holder between two steps, then yields, then sleeps a
// little: a holder on a busy machine may need long.
void teardownPause(unsigned round) {
  if (round < 64) {
    for (int i = 0; i < 32; i++) __builtin_ia32_pause();
  } else if (round < 128) {
    sched_yield();
  } else {
    timespec pause{0, round < 1024 ? 100000 : 1000000};
    nanosleep(&pause, nullptr);
  }
}

void recordMutexWait(BaseMutexClass* m) {
  if (Thread* t = Thread::currentThP()) {
    t->waitStart = HiResTime::now();
    t->waitMutex = m;
  }
}

void clearMutexWait() {
  if (Thread* t = Thread::currentThP()) t->waitMutex = nullptr;
}

// The daemon thread whose stack area holds mark. Dumps call it, a fatal
// signal's among them, where no lock can be taken: the list is read as it
// stands.
__attribute__((no_sanitize("thread"))) Thread* threadOfMark(uint32_t mark) {
  for (Thread* t = TH.threadList; t; t = t->next) {
    if (t->stackLowP && t->highStackP && mark >= reinterpret_cast<uintptr_t>(t->stackLowP) &&
        mark < reinterpret_cast<uintptr_t>(t->highStackP))
      return t;
  }
  return nullptr;
}
#endif

}  // namespace

void publishBeforeRemoteRelease(BaseMutexClass* m) {
  // The module frees the word from another process; a release here orders
  // this thread's writes before it for every checker that sees only us.
  m->lockWord.fetch_or(0, std::memory_order_release);
}

#ifndef _KERNEL
bool synchViaDevice(const void* obj) {
  return !KernelSynch::servedInPlace(obj) && cxiDevIsOpen() && !cxiInProcess();
}
#endif

const char* mutexNameText(MutexName n) {
  return n < MutexNameTableSize ? MutexNameTable[n] : MutexNameTable[0];
}

#ifdef _KERNEL
bool onKernelProcess() { return true; }
#else
bool synchKernelProcess = false;
thread_local int synchKernelThreadMark = -1;
void setKernelThread(bool yes) { synchKernelThreadMark = yes ? 1 : 0; }
void setKernelProcess(bool yes) { synchKernelProcess = yes; }
bool onKernelProcess() { return synchKernelProcess; }
#endif

uint32_t daemonOwnerMark() {
  int here = 0;  // only its address is used: a point in this thread's stack
  return markOf(&here);
}

// A kernel holder is named by its thread id as the module knows it
// (cxiGetThreadId: the calling thread of the call being served), which the
// dumps and op 10 read back; a thread outside any call that has no kernel
// thread id of its own goes by its system id.
#ifdef _KERNEL
uint32_t kernelThreadId() { return cxiGetThreadId(); }
#else
uint32_t (*synchKernelThreadIdHook)() = nullptr;
uint32_t kernelThreadId() { return synchKernelThreadIdHook != nullptr ? synchKernelThreadIdHook() : 0; }
#endif

uint32_t kernelOwnerValue() {
  if (const uint32_t id = kernelThreadId()) return (id << 2) | LOCK_KERNEL;
  const uint32_t t = synchThreadToken;
  return (t != 0 ? t : synchMakeToken()) | LOCK_KERNEL;
}

// ---- BaseMutexClass

void BaseMutexClass::init(MutexName n) {
  lockWord.store(0, std::memory_order_relaxed);
  name = n;
  mutexEventWordP = nullptr;
  linkSelf();
}

int BaseMutexClass::tryAcquire() {
  uint32_t owner;
  if (onKernelThread()) {
    owner = kernelOwnerValue();
  } else {
    if (DaemonShuttingDown.load(std::memory_order_relaxed)) return 0;
    int here = 0;
    owner = markOf(&here);
  }
  uint32_t expect = 0;
  if (lockWord.compare_exchange_strong(expect, owner, std::memory_order_acquire)) return 1;
  expect = LOCK_WAITERS;
  return lockWord.compare_exchange_strong(expect, owner | LOCK_WAITERS, std::memory_order_acquire)
             ? 1
             : 0;
}

void BaseMutexClass::releaseSlow() {
  if (onKernelThread()) {
    KernelSynch::releaseSlow(this);
    return;
  }
#ifndef _KERNEL
  if (DaemonShuttingDown.load(std::memory_order_relaxed)) {
    // No kernel call while the daemon is torn down: the mutex is freed with
    // its waiter bit kept, as the next acquirer takes it; sleepers in the
    // kernel wake when waiting is switched off.
    uint32_t w = lockWord.load(std::memory_order_relaxed);
    while (!lockWord.compare_exchange_weak(w, w & LOCK_WAITERS, std::memory_order_release,
                                           std::memory_order_relaxed)) {
    }
    return;
  }
  uint32_t expect = lockWord.load(std::memory_order_relaxed) & LOCK_MARK_MASK;
  if (lockWord.compare_exchange_strong(expect, 0, std::memory_order_release)) return;
  Errno rc;
  if (synchViaDevice(this)) {
    publishBeforeRemoteRelease(this);
    rc = kxReleaseMutex(this);
  } else {
    rc = KernelSynch::kxReleaseMutex(this);
  }
  if (rc != E_OK) waitForShutdown(this, rc);
#endif
}

#ifndef _KERNEL
void BaseMutexClass::waitForShutdown(void* obj, Errno err) {
  Thread* t = Thread::currentThP();
  LOGASSERT_DATA((err == E_DAEMON_DEATH || err == E_INTR),
                 "WaitForShutdown called by thread 0x%X 0x%lX object 0x%lX err %d",
                 static_cast<unsigned>(syscall(SYS_gettid)), reinterpret_cast<unsigned long>(t),
                 reinterpret_cast<unsigned long>(obj), err);
  noteParkedForGood();
  for (;;) {
    timespec five{5, 0};
    nanosleep(&five, nullptr);
  }
}

void BaseMutexClass::noteParkedForGood() {
  // The teardown's clock runs from its first park at the latest.
  (void)teardownNsLeft();
  const int slot = parkedThreads.fetch_add(1, std::memory_order_relaxed);
  if (slot >= ParkedHolderSlots) return;
  ParkedHolder& p = parkedHolders[slot];
  p.token = synchThreadToken != 0 ? synchThreadToken : synchMakeToken();
  ownFrame(&p.frameLow, &p.frameHigh);
  p.ready.store(1, std::memory_order_release);
}

int64_t teardownNsLeft() {
  const int64_t now = monotonicNs();
  int64_t deadline = teardownDeadline.load(std::memory_order_relaxed);
  if (deadline == 0) {
    const int64_t mine = now + static_cast<int64_t>(teardownSeconds) * 1000000000;
    deadline = teardownDeadline.compare_exchange_strong(deadline, mine) ? mine : deadline;
  }
  return deadline - now;
}
#endif

void BaseMutexClass::linkAfterM(BaseMutexClass* head) {
  prev = head;
  next = head->next;
  head->next->prev = this;
  head->next = this;
}

void BaseMutexClass::linkBeforeM(BaseMutexClass* head) {
  next = head;
  prev = head->prev;
  head->prev->next = this;
  head->prev = this;
}

void BaseMutexClass::unlinkM() {
  if (next == nullptr || next == this) return;
  prev->next = next;
  next->prev = prev;
  linkSelf();
}

void BaseMutexClass::initMutexLists() {
  LOGASSERT(listHeadsP != nullptr);
  listHeadsP[0].BaseMutexClass::init(MutexNameMutexList);
  listHeadsP[1].BaseMutexClass::init(MutexNameMutexList);
  for (BaseMutexClass* m : preSegmentMutexes) {
    if (m == nullptr) continue;
    m->unlinkM();
    m->linkAfterM(&listHeadsP[0]);
  }
}

#ifndef _KERNEL
namespace {

// Who holds a mutex whose lock word is w (held), as the dumps say it.
__attribute__((no_sanitize("thread"))) void describeHolder(uint32_t w, char* out, size_t size) {
  const uint32_t mark = w & LOCK_MARK_MASK;
  if (w & LOCK_KERNEL) {
    int tid = 0;
    if (KernelSynch::kxStackAddrToThreadID(mark, &tid) != E_OK) tid = 0;
    snprintf(out, size, "held by kernel thread %d with stack at 0x%lX", tid,
             static_cast<unsigned long>(mark));
    return;
  }
  Thread* t = threadOfMark(mark);
  if (t == nullptr) {
    // A thread off the fixed stack range marks with its token; only an
    // exact token match names it.
    int dist = 0;
    t = Thread::stack2ThP(reinterpret_cast<char*>(static_cast<uintptr_t>(mark)), &dist);
    if (dist != 0) t = nullptr;
  }
  if (t == nullptr) {
    snprintf(out, size, "held by unknown daemon thread with stack at 0x%lX",
             static_cast<unsigned long>(mark));
    return;
  }
  char nameBuf[ThreadNameBufSize];
  const int offset = t->highStackP && mark >= reinterpret_cast<uintptr_t>(t->stackLowP)
                         ? -static_cast<int>(reinterpret_cast<uintptr_t>(t->highStackP) - mark)
                         : 0;
  snprintf(out, size, "held by thread %d, '%s' at 0x%lX, stack offset %d", t->kernelThreadId,
           ThreadName2String(t->name, nameBuf), reinterpret_cast<unsigned long>(t), offset);
}

// The teardown cannot go on without a second thread inside the mutex: the
// daemon stops instead, and says which mutex and holder held it up.
[[noreturn]] void teardownStuck(const BaseMutexClass* m, uint32_t w) {
  char holder[192];
  describeHolder(w, holder, sizeof holder);
  char text[384];
  snprintf(text, sizeof text,
           "Mutex '%s' at 0x%lX %s, lockWord 0x%08lX: neither released nor parked within the "
           "teardown's %d seconds",
           mutexNameText(m->name), reinterpret_cast<unsigned long>(m), holder,
           static_cast<unsigned long>(w), teardownSeconds);
  consprintfUnlocked(2, "%s\n", text);
  if (synchTeardownStuckHook != nullptr) synchTeardownStuckHook(text);
  logAssertFailed(2, __FILE__, __LINE__, E_DAEMON_DEATH, 0, 0, text,
                  "mutex released or its holder parked within the teardown's time");
}

}  // namespace

// A mutex's words are read as they stand, without the lock that serves it
// (also from a fatal signal's dump); the race checker is told so.
__attribute__((no_sanitize("thread"))) void BaseMutexClass::dump(int level) {
  const uint32_t w = lockWord.load(std::memory_order_relaxed);
  const uint32_t mark = w & LOCK_MARK_MASK;
  if (mark == 0 && mutexEventWordP == nullptr && level < 2) return;
  dprintf("  '%s' at 0x%lX (0x%lX) :\n", mutexNameText(name), reinterpret_cast<unsigned long>(this),
          reinterpret_cast<unsigned long>(&lockWord));
  if (mark != 0) {
    char holder[192];
    describeHolder(w, holder, sizeof holder);
    dprintf("    %s\n", holder);
  }
  dprintf("    lockWord 0x%08lX mutexEventWordP 0x%lX\n", static_cast<unsigned long>(w),
          reinterpret_cast<unsigned long>(mutexEventWordP));
}

void BaseMutexClass::dumpState(int level) {
  dprintf(level <= 1 ? "\nDump of mutexes that are held or awaited:\n" : "\nDump of all mutexes:\n");
  if (!SharedSegmentValid.load() || listHeadsP == nullptr) {
    dprintf("  Shared segment invalid, mutexes not dumped\n");
    return;
  }
  for (int i = 0; i < 2; i++) {
    StaticThMutex* head = &listHeadsP[i];
    head->acquire();
    for (BaseMutexClass* m = head->next; m != head; m = m->next) m->dump(level);
    head->release();
  }
}
#endif

// ---- NotGlobalMutexClass

#ifndef _KERNEL
void NotGlobalMutexClass::acquireSlow(uint32_t mark) {
  uint32_t expect = 0;
  if (lockWord.compare_exchange_strong(expect, mark, std::memory_order_acquire)) return;
  // Free, with sleepers still marked: taken as any free lock, also while
  // the daemon is torn down, so that the cleanup sees what the last holder
  // wrote.
  expect = LOCK_WAITERS;
  if (lockWord.compare_exchange_strong(expect, mark | LOCK_WAITERS, std::memory_order_acquire))
    return;
  if (DaemonShuttingDown.load(std::memory_order_relaxed)) {
    acquireDuringTeardown(mark);
    return;
  }
  recordMutexWait(this);
  Errno rc;
  do {
    rc = synchViaDevice(this) ? kxAcquireMutex(this, mark) : KernelSynch::kxAcquireMutex(this, mark);
  } while (rc == E_INTR);
  if (rc != E_OK) waitForShutdown(this, rc);
  // The module may have installed our mark from another process: this load
  // pairs with what the last holder here published before its release, for
  // every checker that sees only this process.
  lockWord.load(std::memory_order_acquire);
  clearMutexWait();
}
#endif

#ifndef _KERNEL
// No thread may block in the kernel while the daemon is torn down, nor enter
// a mutex another thread is inside: the mutex is waited for here, for as long
// as its holder runs. A holder parked for good never lets go; its mutex is
// taken over, and what it wrote is seen. One held by a kernel thread is
// waited for too: that thread runs outside the daemon's teardown.
void NotGlobalMutexClass::acquireDuringTeardown(uint32_t mark) {
  bool recorded = false;
  for (unsigned round = 0;; round++) {
    uint32_t w = lockWord.load(std::memory_order_relaxed);
    const uint32_t holder = w & LOCK_MARK_MASK;
    if (holder == 0 || (!(w & LOCK_KERNEL) && (parkedHolder(holder) || ownMark(holder)))) {
      if (lockWord.compare_exchange_strong(w, mark | (w & LOCK_WAITERS), std::memory_order_acquire))
        break;
      continue;
    }
    if (!recorded) {
      recordMutexWait(this);
      recorded = true;
    }
    if (teardownNsLeft() < 0) teardownStuck(this, w);
    teardownPause(round);
  }
  if (recorded) clearMutexWait();
}
#endif

Errno NotGlobalMutexClass::kAcquireKernel() {
  const uint32_t owner = kernelOwnerValue();
  uint32_t expect = 0;
  if (lockWord.compare_exchange_strong(expect, owner, std::memory_order_acquire)) return E_OK;
  return KernelSynch::kAcquireSlow(this, owner);
}

// ---- ThMutex

ThMutex::ThMutex(MutexName n) : NotGlobalMutexClass() { construct(n); }

void ThMutex::construct(MutexName n) {
  BaseMutexClass::init(n);
  if (listHeadsP == nullptr) return;
  if (onKernelThread()) {
    // The module lists its mutexes at the tail of the kernel list.
    StaticThMutex* head = &listHeadsP[1];
    if (head->kAcquire() != E_OK) return;
    linkBeforeM(head);
    head->release();
    return;
  }
#ifndef _KERNEL
  if (!SharedSegmentValid.load()) return;
  StaticThMutex* head;
  getListMutex(&head);
  head->acquire();
  linkAfterM(head);
  head->release();
#endif
}

ThMutex::~ThMutex() {
  if (onKernelThread()) {
    if (next == nullptr || next == this) return;
    StaticThMutex* head = &listHeadsP[1];
    if (head->kAcquire() == E_OK) {
      unlinkM();
      head->release();
      return;
    }
    // Waiting is off: take the list when it is free, and never leave a
    // dead mutex on it for the dumps to follow.
    for (int i = 0; i < 1000 && !head->tryAcquire(); i++) sched_yield();
    const bool held = head->isHeld();
    unlinkM();
    if (held) head->release();
    return;
  }
#ifndef _KERNEL
  if (DaemonShuttingDown.load(std::memory_order_relaxed)) return;
  if (!SharedSegmentValid.load() || listHeadsP == nullptr) {
    unlinkM();
    return;
  }
  // Whether this mutex is on the list is read under the list's mutex too:
  // a neighbour leaving the list rewrites its links.
  StaticThMutex* head;
  getListMutex(&head);
  head->acquire();
  unlinkM();
  head->release();
#endif
}

void ThMutex::getListMutex(StaticThMutex** out) {
  // The daemon's heap and stacks lie above 4 GiB here, so only the module's
  // own region counts as kernel memory.
  const uintptr_t a = reinterpret_cast<uintptr_t>(this);
  const bool kernel = a >= KernelBoundary && a - KernelBoundary < kAddrMap.kernelRegion.size;
  *out = kernel ? &listHeadsP[1] : &listHeadsP[0];
}

// ---- Platform words and statistics

void SetSysdepMutexValues(void** a, void* b) {
  ArchInfo.reserved = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(a));
  ArchInfo.maxspin = b ? *static_cast<uint32_t*>(b) : 1;
}

void InitAtomicOps() {}

const char* processorTypeName(uint32_t type) {
  switch (type) {
    case 3: return "i386";
    case 4: return "ia64";
    case 5: return "ppc64";
    case 6: return "x86_64";
    default: return "??";
  }
}

void ThreadStats::dumpStats() {
  dprintf("Thread statistics:\n");
  dprintf("  Processor type %s LINUX maxspin %d\n", processorTypeName(ArchInfo.processorType),
          static_cast<int>(ArchInfo.maxspin));
  dprintf("\nnot compiled with PTHREAD_STATS\n");
}
