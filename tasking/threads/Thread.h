#pragma once
// Daemon threads: one descriptor per operating-system thread, named from a
// fixed table, counted against a pool, parked as idle when its work returns
// and handed the next piece of work by newThread. The same class carries the
// waits that make a thread visible in the dumps: suspend/resume, delays, and
// waits on one descriptor (select/poll) with the socket calls built on them.
//
// Lock order: TH.threadStateMutex before TH.suspendResumeMutex. Every
// ThSXLock constructor and destructor takes the thread-state mutex, so no
// ThSXLock is built or destroyed while it is held.

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <ucontext.h>

#include <atomic>
#include <mutex>
#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/HiResTime.h"
#include "classes/basic/NameTable.h"
#include "tasking/sync/LockRanks.h"
#include "tasking/sync/ThCond.h"

class Thread;

// Index into the thread-name table; from 272 up a node-to-node message
// handler: 272 + (message type << 8) + service.
using ThreadName = uint32_t;

// The rows of ThreadNameTable that code names, each with its text; Thread.cpp
// checks every one against the table at compile time.
#define ORVO_THREAD_NAMES(X) \
  X(ThNameUnknown, 0, "Unknown") \
  X(ThNameIdle, 1, "Idle") \
  X(ThNameMain, 2, "Main") \
  X(ThNameLoop, 3, "Loop") \
  X(ThNameMsgQueueWorker, 5, "Msg queue worker") \
  X(ThNameOpenHandler, 6, "Open handler") \
  X(ThNameCloseHandler, 7, "Close handler") \
  X(ThNameCreateHandler, 8, "Create handler") \
  X(ThNameLinkHandler, 9, "Link handler") \
  X(ThNameMkdirHandler, 10, "Mkdir handler") \
  X(ThNameRmdirHandler, 11, "Rmdir handler") \
  X(ThNameRenameHandler, 12, "Rename handler") \
  X(ThNameRemoveHandler, 13, "Remove handler") \
  X(ThNameFsyncHandler, 15, "Fsync handler") \
  X(ThNameFtruncHandler, 16, "Ftrunc handler") \
  X(ThNameCmdSocketWatcher, 17, "Cmd Socket Watcher") \
  X(ThNameSymlinkHandler, 18, "Symlink handler") \
  X(ThNameSyncWatchdog, 19, "Sync watchdog") \
  X(ThNameSyncHandler, 29, "Sync handler") \
  X(ThNameUnmountHandler, 31, "Unmount handler") \
  X(ThNameMountHandler, 33, "Mount handler") \
  X(ThNameCreateMixHandler, 115, "Create Mix handler") \
  X(ThNameReduceStorageUse, 179, "ReduceStorageUseHandlerThread") \
  X(ThNameInodeDelete, 217, "InodeDeleteThread") \
  X(ThNameInodePrefetchWorker, 21, "InodePrefetchWorker") \
  X(ThNameZvctl, 23, "zvctl command") \
  X(ThNameZvcCallback, 25, "ZvcCallbackThread") \
  X(ThNameProbeCluster, 26, "ProbeClusterThread") \
  X(ThNameZvlsmgr, 27, "zvlsmgr command") \
  X(ThNameProbeRemoteCluster, 28, "Probe remote cluster") \
  X(ThNameLogWrapHelper, 35, "LogWrap Helper") \
  X(ThNameReceiveWorker, 41, "Receive worker") \
  X(ThNameTcpConnTabListen, 42, "TcpConnTab listen") \
  X(ThNameZvdsh, 44, "zvdsh command") \
  X(ThNameInodeRevokeWorker, 46, "Inode revoke worker") \
  X(ThNameDiskLease, 54, "Disk lease thread") \
  X(ThNameDaemonShutdown, 56, "Daemon shutdown") \
  X(ThNameCmdMsgHandler, 57, "Command msg handler") \
  X(ThNameDaemonStartup, 61, "Daemon startup") \
  X(ThNameStartServerReady, 63, "Start ServerReady handler") \
  X(ThNameZvcrfs, 64, "zvcrfs command") \
  X(ThNameGroupProtocolDriver, 65, "GroupProtocolDriverThread") \
  X(ThNameBrokenConnectionHandler, 66, "BrokenConnectionHandlerThread") \
  X(ThNameZvdelfs, 67, "zvdelfs command") \
  X(ThNameZvlsfs, 68, "zvlsfs command") \
  X(ThNameZvchfs, 69, "zvchfs command") \
  X(ThNameZvadddisk, 70, "zvadddisk command") \
  X(ThNameZvdeldisk, 71, "zvdeldisk command") \
  X(ThNameZvrpldisk, 72, "zvrpldisk command") \
  X(ThNameZvchdisk, 73, "zvchdisk command") \
  X(ThNameZvlsdisk, 74, "zvlsdisk command") \
  X(ThNameZvfsck, 75, "zvfsck command") \
  X(ThNameZvfsckCommand, 75, "zvfsck command") \
  X(ThNameZvrestripefs, 76, "zvrestripefs command") \
  X(ThNameVlexadmDump, 77, "vlexadm dump command") \
  X(ThNameZvdbfs, 78, "zvdbfs command") \
  X(ThNameMount, 79, "mount command") \
  X(ThNameZvdf, 80, "zvdf command") \
  X(ThNameZvstatus, 81, "zvstatus command") \
  X(ThNameZvquotaon, 82, "zvquotaon command") \
  X(ThNameZvquotaoff, 83, "zvquotaoff command") \
  X(ThNameZvlsquota, 84, "zvlsquota command") \
  X(ThNameZvrepquota, 85, "zvrepquota command") \
  X(ThNameZvedquota, 86, "zvedquota command") \
  X(ThNameZvcheckquota, 87, "zvcheckquota command") \
  X(ThNameNullHandler, 88, "Null handler") \
  X(ThNameSynchTimeout, 89, "Synch timeout") \
  X(ThNameBufferPoolHelper, 90, "Buffer pool helper") \
  X(ThNameConnectionHandler, 92, "Connection handler") \
  X(ThNameZvctlfs, 93, "zvctlfs command") \
  X(ThNameTcpConnTabReceive, 95, "TcpConnTab receive") \
  X(ThNameIdleMBWorker, 97, "Idle MB msg worker") \
  X(ThNameInodeScanPrefetchWorker, 98, "InodeScanPrefetchWorker") \
  X(ThNameIdleSyncWorker, 99, "Idle sync msg worker") \
  X(ThNameZvchmgr, 106, "zvchmgr command") \
  X(ThNameKernelLogGenIF, 107, "Kernel logGenIF handler") \
  X(ThNameKernelLogSpecIF, 108, "Kernel logSpecIF handler") \
  X(ThNameZvchpool, 111, "zvchpool command") \
  X(ThNameTestThread, 113, "Test thread") \
  X(ThNameTmMonitorStorage, 121, "TM monitor storage level") \
  X(ThNameRangeRevokeWorker, 52, "Range revoke worker") \
  X(ThNameFcntlRevokeWorker, 94, "fcntl revoke worker") \
  X(ThNameFcntlRemoteRetry, 101, "fcntl remote retry send") \
  X(ThNameByteRangeLock, 32, "Byte range lock handler") \
  X(ThNameZvdefragfs, 135, "zvdefragfs command") \
  X(ThNameIdleDmapiWorker, 139, "Idle dmapi eventbox worker") \
  X(ThNameFailureNotify, 156, "FailureNotifyThread") \
  X(ThNameTellDaemonToDie, 178, "Tell Daemon To Die") \
  X(ThNameNsdWorker, 192, "NSD I/O Worker") \
  X(ThNameZvcrsnapshot, 193, "zvcrsnapshot command") \
  X(ThNameZvdelsnapshot, 194, "zvdelsnapshot command") \
  X(ThNameZvressnapshot, 195, "zvressnapshot command") \
  X(ThNameUidRemapWorker, 199, "UID Remapping worker") \
  X(ThNameShHashLookup, 4, "SharedHashTab lookup handler") \
  X(ThNameShHashFetch, 34, "SharedHashTab fetch handler") \
  X(ThNameShHashRelease, 202, "SharedHashTab release handler") \
  X(ThNameShHashAcqToken, 203, "SharedHashTab acq token handler") \
  X(ThNameZvlssnapshot, 201, "zvlssnapshot handler") \
  X(ThNameZvdefquotaon, 210, "zvdefquotaon command") \
  X(ThNameZvdefquotaoff, 211, "zvdefquotaoff command") \
  X(ThNameZvdefedquota, 213, "zvdefedquota command") \
  X(ThNamePinger, 218, "PingerThread") \
  X(ThNameHandleQuorumLoss, 228, "HandleQuorumLoss thread") \
  X(ThNameTimeoutWatcher, 233, "ThCond::waitWithTimeout thread") \
  X(ThNamePyxRepair, 234, "Pyxolon zvpyxrepairfs command") \
  X(ThNameBufferPoolAdjustment, 236, "Buffer pool adjustment thread") \
  X(ThNameFileid, 238, "Fileid command") \
  X(ThNameAuth, 241, "Auth Thread") \
  X(ThNamePaxosChallenge, 242, "Paxos Challenge Thread") \
  X(ThNameNsdAccessInfo, 243, "Nsd Access Info command") \
  X(ThNameAllocRecoveryHelper, 239, "Alloc Recovery Helper Thread") \
  X(ThNameAllocReduceHelper, 240, "Alloc Reduce Helper Thread") \
  X(ThNameIallocMgrInit, 249, "Ialloc mgr init worker") \
  X(ThNameAllocSummaryWorker, 250, "Alloc summary file worker") \
  X(ThNameDaemonUmalloc, 214, "Daemon UMALLOC handler") \
  X(ThNameIsFileMapped, 176, "IsFileMapped handler") \
  X(ThNameRetrieveDiskAddr, 235, "Retrieve DiskAddr Thread") \
  X(ThNameGetInodeBlock, 215, "GetInodeBlockThread") \
  X(ThNameFreeInodeBlock, 216, "FreeInodeBlockThread") \
  X(ThNameFclearHandler, 14, "Fclear handler") \
  X(ThNameSetBuffgHandler, 20, "Set buffering handler") \
  X(ThNameSetReplicationHandler, 24, "Set replication handler") \
  X(ThNameDirectIOHandler, 47, "Direct I/O handler") \
  X(ThNameTossBuffersHandler, 53, "Toss buffers handler") \
  X(ThNameBRTHandler, 91, "BRT handler") \
  X(ThNameExpandLastBlockHandler, 96, "Expand last block handler") \
  X(ThNamePutACLHandler, 100, "Put ACL handler") \
  X(ThNameChownHandler, 102, "chown handler") \
  X(ThNameUpdateMtime, 104, "update Mtime") \
  X(ThNameFpreAllocHandler, 109, "FpreAlloc handler") \
  X(ThNameSetXAttrHandler, 123, "SetXAttr handler") \
  X(ThNameBRTRelinquish, 161, "BRT handler relinquish") \
  X(ThNameSnapshotCopyOnWrite, 198, "Snapshot CopyOnWrite handler") \
  X(ThNameInodeExpand, 256, "Inode expand worker") \
  X(ThNameBackgroundFileDeletion, 51, "Background file deletion") \
  X(ThNameCleanFile, 212, "Clean file") \
  X(ThNameRelinquishAttr, 264, "Relinquish Attr ByteRange handler")

enum : ThreadName {
  ORVO_THREAD_NAMES(ORVO_NAMED_ROW_VALUE)
  ThNameTableSize = 265,
  ThNameFirstMsgHandler = 272,
};

enum ThreadPoolName : uint32_t {
  ThPoolNone = 0,
  ThPoolNonCritical = 1,
  ThPoolDaemonStartup = 2,
  ThPoolMBHandler = 3,
  ThPoolRcvWorkers = 4,
  ThPoolRevokeWorkers = 5,
  ThPoolRangeRevokeWorkers = 6,
  ThPoolRecLockRevokeWorkers = 7,
  ThPoolPrefetchWorkers = 8,
  ThPoolSGException = 9,
  ThPoolNsdWorkers = 10,
};
constexpr int ThPoolCount = 11;

constexpr int MAX_ORVO_THREADS = 512;
constexpr uint32_t ThreadMagic = 0x84FA4CD3;
constexpr uint32_t ThreadMagicDead = 0xFFFFFFFF;
constexpr int ThreadStackSize = 0x40000;
// The thread sanitizer keeps about 900 KiB of static TLS at the top of every
// stack it is given, so its builds hand out larger frames (fewer of them).
#if defined(__SANITIZE_THREAD__)
#define ORVO_TSAN_BUILD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ORVO_TSAN_BUILD 1
#endif
#endif
#ifdef ORVO_TSAN_BUILD
constexpr int ThreadStackFrameSize = 0x200000;
#else
constexpr int ThreadStackFrameSize = ThreadStackSize;
#endif
constexpr int ThreadBufferSize = 1024;
constexpr int ThreadGlobalWords = 9;
// The words of perThreadGlobals that code names: the mailbox a handler
// serves, its quota mask, its allocation class, the context word (the
// sending kernel operation's context, or the context a thread sets for a
// call) and whether the handler replied.
enum : int {
  PTW_MAILBOX = 0,
  PTW_QUOTA_MASK = 3,
  PTW_CLASS = 4,
  PTW_CALLER_CONTEXT = 5,
  PTW_REPLIED = 8,
};

// Consecutive retries of a send that failed for lack of kernel buffers.
constexpr int maxSockWriteRetries = 10000;
// Room of the private vector that carries a cut writev on; node-to-node
// messages go out in at most this many pieces.
constexpr int MAX_ZVC_IOVCOUNT = 11;

enum ThreadState : uint32_t {
  ThStateAllocated = 0,
  ThStateRunning = 1,
  ThStateIdle = 2,
  ThStateFailed = 3,
};

// What a non-lock wait is for, as the dumps print it.
enum WaitTargetKind : uint32_t {
  WaitTargetNone = 0,
  WaitTargetDisk = 1,
  WaitTargetDevices = 2,
  WaitTargetNode = 3,
};

// The thread-name table: text and default pool per name.
struct ThreadNameEntry {
  const char* text;
  ThreadPoolName defaultPool;
};
extern const ThreadNameEntry ThreadNameTable[ThNameTableSize];

class Thread {
 public:
  Thread(ThreadName name, ThreadPoolName pool, void (*body)(void*), void* parm, unsigned create,
         Errno* err);
  ~Thread();
  static void* operator new(size_t size) noexcept;
  static void operator delete(void* p);
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // The calling thread's descriptor; null for a thread not created here.
  static Thread* currentThP();
  // The list's link lock, for walking the list while threads may be created.
  // False, with nothing taken, when the caller holds it already (a fatal
  // signal inside a link change); the park signal stays blocked meanwhile.
  static bool lockListLinks(sigset_t* before);
  // The same for the fatal stop: false, with nothing taken, also once the
  // lock's holder is one that stuck says will never run again (a thread
  // stopped for good in a fault's handler, inside a link change).
  static bool lockListLinksUnless(bool (*stuck)(pthread_t holder), sigset_t* before);
  static void unlockListLinks(const sigset_t& before);

  static void classInit(void (*mainRoutine)(int), int arg);
  [[noreturn]] static void callBody(Thread* t);
  static void registerStack(char* top, int size, Thread* t);
  static void unregisterStack() {}

  static void changeName(ThreadName name);
  void changeThName(ThreadName name);
  static void atexit(void (*routine)(void*), void* parm);

  static void cede(int reasonCode, const char* reason);
  static void suspend(int reasonCode, const char* reason);
  static void resume(Thread* t);
  // Resumes t only when it is suspended; false, and nothing changes, when not.
  static bool resumeSuspended(Thread* t);
  static void delayUntil(HiResTime until, int reasonCode, const char* reason,
                         const HiResTime* now);
  static void delayFor(HiResTime interval, int reasonCode, const char* reason);

  // mode 1 readable, 2 writable, 3 error.
  static Errno select(int fd, int mode, HiResTime* timeout);
  static Errno poll(int fd, int events, HiResTime* timeout);
  Errno wakeup();

  static void changeThreadPoolSize(ThreadPoolName pool, int n);
  static void rebalanceThreadPools();

  // Diagnostics (ThreadDiag.cpp; stack2ThP, which the mutex dump needs, in
  // Thread.cpp). The lookups walk the thread list unlocked.
  static Thread* tid2ThP(int kernelThreadId);
  // Also maps an owner mark that is a thread's token, at distance 0.
  static Thread* stack2ThP(char* addr, int* distP);
  static Thread* ptr2ThP(char* p);
  static void dumpState(int level, ucontext_t* uc);
  static void dumpStackUsage();
  static void LongWaiters(HiResTime minWait, unsigned lock);
  static void freezeIfLongWait(HiResTime limit);

  // Socket calls that never block inside the kernel: every wait goes through
  // select/poll, with the timeout applied to each wait on its own.
  static int socket(int domain, int type, int protocol);
  static int read(int fd, char* buf, int n, HiResTime* timeout);
  static int write(int fd, char* buf, int n, int* retries, HiResTime* timeout);
  static Errno writev(int fd, iovec* iov, int count, int* retries, HiResTime* timeout);
  static Errno connect(int fd, sockaddr* addr, unsigned len, unsigned report,
                       HiResTime* timeout);
  static int coAccept(int fd, sockaddr* addr, unsigned* len);

  // The message-queue thread: reads the command queue and acts on each
  // message until the queue is gone (tasking/ipc/MsgQueue.cpp).
  static void processMsgQBody(void* unused);

  // The sleep and the clock behind delays; tests replace them to run long
  // delays without waiting.
  static void (*delaySleeper)(const HiResTime& interval);
  static int (*delayClock)(HiResTime* now);

  uint32_t magic;
  Thread* next;
  Thread* prev;
  Thread* idleNext;
  ThreadName name;
  ThreadPoolName pool;
  uint32_t handle;  // slot in the low 9 bits, sequence number above
  void* parm;
  void (*body)(void*);
  uint32_t state;
  const char* reason;
  ThCond suspendCond;  // bound to TH.suspendResumeMutex
  int suspendCount;  // > 0 suspended, < 0 resumed before it suspended
  int selectFd;
  void (*exitRoutine)(void*);
  void* exitParm;

  // Wait record: written by the thread itself, read unlocked by the dumps.
  BaseMutexClass* waitMutex;
  ThCond* waitCond;  // atomic where the console signals it (ThCond.cpp)
  // Holds of another thread on this one's condition wait: while one is
  // held the thread does not leave the wait, so the condition it waits on
  // and that condition's mutex stay alive.
  std::atomic<int> waitPins{0};
  HiResTime waitStart;
  HiResTime delayEnd;
  const char* waitingFor;
  uint32_t waitTargetKind;
  uint32_t prevWaitTargetKind;
  union {
    char diskName[64];
    uint64_t devices[2];
    uint32_t node;  // NodeAddr; -1 when none
  } waitTarget;

  pthread_t pthread;
  // The creator held the park signal blocked only for the link lock.
  bool unblockParkAtStart;
  int kernelThreadId;
  char* highStackP;
  char* stackLowP;  // lowest byte of its stack area, the guard page; null for Main
  intptr_t perThreadGlobals[ThreadGlobalWords];
  char* buffers[2];
  void* randomBatchP;  // the thread's batch of random numbers, if any
  // What it writes as owner mark while off the fixed stack range; 0 unknown.
  uint32_t ownerToken = 0;

 private:
  friend struct ThreadGlobalState;
  friend Thread* newThread(ThreadName, void (*)(void*), void*, ThreadPoolName);
  static void* startRoutine(void* arg);
  void newHandle();
  void resetGlobals();
  // Off the thread list and its slot; the thread-state mutex is held.
  void unlistM();
  void clearWaitTarget();
  char waitingForBuf_[48];
};

Thread* newThread(ThreadName name, void (*body)(void*), void* parm, ThreadPoolName pool);

struct ThreadGlobalState {
  ThreadGlobalState();
  // Stack addresses map to threads by the descriptors alone here.
  static void InitStackMap() {}

  // Not ranked: the fault and dump signal handlers try it, and a handler
  // that ran between the checker's two steps would break its table.
  StaticThMutex threadStateMutex;    // name 103: lists, slots, pools, nThreads
  // Not ranked: a suspended thread sleeps on it, and the fault handler's
  // dump, which takes ranked mutexes, may run on that thread.
  StaticThMutex suspendResumeMutex;  // name 1: every thread's suspendCount
  // A leaf lock of the list's links alone. Unlike the state mutex it still
  // works while the daemon shuts down, when the cleanup walks the list and
  // threads may still be created. Its holder keeps the park signal blocked,
  // so no holder is ever parked and the cleanup can wait for it. Not
  // ranked: the fault handler takes it.
  std::mutex listLinkMutex;
  std::atomic<pthread_t> listLinkOwner;
  int nThreads;
  std::atomic<uint32_t> sequenceNum;
  // Per pool: limit, highest count ever, current count. They point at the
  // thread statistics' place (private arrays until the segment holds them).
  int* maxPoolSizeP;
  int* highestPoolSizeP;
  int* currentPoolSizeP;
  Thread* mainP;
  Thread* threadList;
  Thread* idleList;
  int nextSlot;
  Thread* slots[MAX_ORVO_THREADS];
  pthread_key_t threadKey;
  pthread_key_t kernelThreadIdKey;
  bool keysCreated;  // false until the keys exist (static construction order)
  bool initialised;
};
extern ThreadGlobalState TH;

// Texts of message-handler names come from node communication, which sets
// this when its service tables exist.
extern const char* (*threadMsgNameHook)(uint16_t service, uint8_t type);

// buf, when given, holds at least ThreadNameBufSize bytes.
constexpr int ThreadNameBufSize = 96;
const char* ThreadName2String(ThreadName name, char* buf);
void cnvThreadName(ThreadName* name);
void cnvThreadHandle(int* handle);

// The daemon's thread-stack area: frames of ThreadStackFrameSize from a fixed
// range; each call returns the top of the next frame, null when none is left.
void saveStackStorage();
char* get_next_stack_frame();
