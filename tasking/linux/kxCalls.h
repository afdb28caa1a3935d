#pragma once
// Daemon-to-kernel device calls: one thin wrapper per op. Each sends its op
// number with its argument word or block and returns the module's answer;
// with the device not open it does nothing and returns 0 (unless noted).
// Results of -1 come with errno set from the module's error word.
// The command programs link the same layer.

#include <cstdint>

class DiskUID;
class HiResTime;
class StripeGroup;
struct BlockSizeInfo;
struct FileUID;
struct KxMountInfoIn;
struct KxMountList;
class MBIOParms;
struct MBDoDiskIOParms;
struct cxiDiskInfo_t;
struct cxiMemoryMapping_t;
struct cxiFlock_t;
struct RecLockSleeper;

// The device, held open by the daemon for good.
int kxOpenORVO();   // the descriptor, negative on failure
void kxCloseORVO();
int kxDeviceFd();   // fd_: negative while not open

// Op numbers, for the tests and the dumps.
enum KxOp : unsigned {
  KX_REGISTER_DAEMON = 1, KX_WAIT_CONDVAR = 2, KX_THREAD_INIT_OR_TERM = 3,
  KX_SIGNAL_OR_BROADCAST = 4, KX_GET_COND_WAITERS = 5, KX_ALLOC_EVENT_WORDS = 6,
  KX_INIT_KERNEL_MAILBOXES = 7, KX_ENABLE_IO = 8, KX_TERMINATE_MAILBOXES = 9,
  KX_STACK_ADDR_TO_THREAD_ID = 10, KX_TRACE = 11, KX_GET_DISK_INFO = 12,
  KX_REGISTER_SESSION_ID = 13, KX_REC_LOCK_RESET = 14, KX_SET_COMM_STATE = 15,
  KX_ACQUIRE_MUTEX = 16, KX_RELEASE_MUTEX = 17, KX_REGISTER_NODE_ADDR = 18,
  KX_INITIALIZE_REVOKE_TAB = 19, KX_REGISTER_OBJ_TYPE = 20, KX_SET_TRACE_LEVEL = 21,
  KX_KTRACE = 22, KX_POLL = 23, KX_GET_LOCAL_SGID_COUNTER = 24, KX_QUEUE_COMPLETED_IO = 25,
  KX_AWAIT_IO_COMPLETION = 26, KX_START_IO = 27, KX_GET_SIMPLE_LOCK = 28, KX_MAP_PRIVATE = 29,
  KX_SET_MOUNT_INFO_BY_ID = 30, KX_FREE_MAILBOX_STORAGE = 31, KX_REGISTER_SEG = 32,
  KX_BREAK_OPLOCK = 33, KX_GET_STRUCT_SIZE = 34, KX_GET_MAP_COUNT = 35, KX_DEFINE_SH_SEG = 36,
  KX_SEND_FLOCK = 38, KX_WAIT_FOR_FLOCK = 39, KX_COMMON_RECLOCK = 40, KX_DO_TRACE_DUMP = 41,
  KX_SET_NPAGES_AVAILABLE = 42, KX_CORE_DUMP = 43, KX_PIN_KERNEL_IO_BUFFER = 44,
  KX_UNPIN_KERNEL_IO_BUFFER = 45, KX_CLEAR_MOUNT_INFO = 46, KX_RETRY_RECOVER = 47,
  KX_UNPIN_ALL_KERNEL_IO_BUFFERS = 48, KX_RL_LOCK_REVOKE = 49, KX_RL_UNLOCK_REVOKE = 50,
  KX_SET_PAGEOUT_THREAD = 51, KX_CLEAR_PAGEOUT_THREAD = 52, KX_FATTR = 53, KX_FSATTR = 54,
  KX_ATTR = 55, KX_GET_ACL = 56, KX_PUT_ACL = 57, KX_FSTAT = 58, KX_STAT = 59,
  KX_ATOMVAR_INIT = 60, KX_VFS_STAT_CTL = 61, KX_MMAP_CONTROL = 62, KX_MMAP_INFO = 63,
  KX_CATALOG_GET_MOUNTS = 64, KX_GET_MOUNT_INFO_BY_ID = 65, KX_UNMOUNT = 66,
  KX_SAVE_THREAD_INFO = 67, KX_MMAP_FLUSH = 68, KX_INVALIDATE_OS_NODE = 69,
  KX_ALLOC_VINFO = 72, KX_CLEANUP_VINFO = 73, KX_MADVISE = 74, KX_UPDATE_OS_NODE = 75,
  KX_CALC_MAX_SHARED_SEGMENT = 82, KX_ALLOC_SHARED_MEMORY = 83, KX_FREE_SHARED_MEMORY = 84,
  KX_FREE_ALL_SHARED_MEMORY = 85, KX_INITIALIZE_NODE_HASH_TAB = 87, KX_NO_OP = 91,
  KX_INVALIDATE_SNAPSHOT = 92, KX_CLEANUP_STALE_NFS = 93, KX_GET_KERNEL_BOUNDARY = 94,
  KX_SET_MULTI_NODE = 95, KX_BLOCKING_MUTEX_STATS_CTL = 96, KX_FIND_CLOSE_NFS = 97,
  KX_GET_PRIV_LEVEL = 99, KX_INVALIDATE_VOLATILE_OS_NODES = 100,
  KX_THREAD_PTR_TO_THREAD_ID = 101, KX_DM_REMOVE_SESSION = 103, KX_DM_GET_SESSIONS = 104,
  KX_DM_UPDATE_SESSIONS = 105, KX_ATTACH_SHARED_MEMORY = 106, KX_DETACH_SHARED_MEMORY = 107,
  KX_XMEM_XFER = 108, KX_DMS = 109, KX_QUIESCE_OPERATIONS = 110, KX_RESUME_OPERATIONS = 111, KX_FCNTL_SHORT = 112, KX_FCNTL = 113,
  KX_OPLOCK_INIT = 115, KX_OPLOCK_TERM = 116, KX_OPLOCK_NOTIFY = 117, KX_GET_THREAD_ID = 119,
  KX_GET_TIME_OF_DAY = 120, KX_CHECK_BUILD_TIME = 122, KX_UMOUNT = 123,
  KX_SET_LOCK_TABLES = 124,
};

int kxRegisterVLEXDaemon(int pid);
int kxWaitCondvar(void* condvar);
int kxThreadInitOrTerm(int step);
int kxSignalOrBroadcastCondvar(void* condvar, int broadcast, int waitRC);
// Op 4 posted (cxiDevPostBlock): the wake of a condition, whose answer
// nobody reads, served before the thread's next call.
int kxPostSignalOrBroadcastCondvar(void* condvar, int broadcast, int waitRC);
// buffer holds KX_COND_WAITERS_PER_BLOCK addresses: the most one block has.
constexpr int KX_COND_WAITERS_PER_BLOCK = 63;
int kxGetCondWaiters(int blockIndex, void* buffer);
int kxAllocEventWords(int count, void* firstP);
int kxInitKernelMailboxes();
int kxEnableIO(int enable);
int kxTerminateMailboxes();
int kxStackAddrToThreadID(const void* stackAddr, uint32_t* threadIdP);
int kxTrace(int word);
int kxRegisterVLEXSessionId(int id);
int kxRecLockReset();
int kxSetCommState(int up);
int kxAcquireMutex(void* lockWord, uintptr_t ownerMark);
int kxReleaseMutex(void* lockWord);
int kxRegisterNodeAddr(const uint32_t* nodeAddrP);
int kxInitializeRevokeTab(void* table);
// Where a token type's lock or byte-range object lies in its class's objects.
int kxRegisterObjType(uint16_t type, uint16_t objClass, int position, unsigned isBR);
int kxSetTraceLevel(int traceClass, int level);
int ktrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
int kxPoll(uint64_t w0, uint64_t w1, uint64_t w2);
int kxGetLocalSGIdCounter(const char* devName, const uint64_t* fsValueP);
int kxGetSimpleLock(uint32_t value, uint32_t* lockP);
int kxMapPrivate(void* addr, uint64_t length, int prot, uint32_t* gotP);
// Op 30: the mount's file system attached; value null means none, bsi may be null.
int kxSetMountInfoByID(int mountId, const uint64_t* value, const DiskUID* uid,
                       const KxMountInfoIn* rec, const BlockSizeInfo* bsi);
int kxFreeMailboxStorage();
int kxRegisterVLEXSeg(int map);
int kxBreakOplockM(uint64_t w0, uint64_t w1, uint64_t w2, uint64_t w3);
int kxGetStructSize(int i);
int kxGetMapCount();
int kxDefineShSeg(void* addr, uint64_t size);
// Record locks (platform/cxi/cxiRecLock.h): an answer to a local sleeper,
// a copy of another node's request queued on a wait key, a command on a
// file's lock list (gnode names the file).
int kxSendFlock(uint64_t sleeper, const int32_t* seq, const cxiFlock_t* answer, const int32_t* result);
int kxWaitForFlock(const RecLockSleeper* image, uint64_t key, int mode, uint64_t stripeGroup);
int kxCommonReclock(int inode, uint64_t gnode, cxiFlock_t* lock, int cmd, uint64_t* key);
// A process's record-lock command (5, 6, 7) on inode of the daemon's file
// system stripeGroup, whose id words are fsWords (first word high); a test
// writes the conflicting lock, or type unlock, into *lock.
int kxFcntl(uint64_t stripeGroup, uint64_t fsWords, uint32_t inode, cxiFlock_t* lock, int cmd);
int kxDoTraceDump(int what);
int kxSetNPagesAvailable(int pages);
int kxCoreDump(uint64_t w0, uint64_t w1, uint64_t w2, uint64_t w3);
int kxPinKernelIOBuffer(void* addr, uint64_t length, void* handleP);
int kxUnpinKernelIOBuffer(uint64_t handle);
int kxClearMountInfo(const DiskUID* uid);
int kxRetryRecover(int queue);
int kxUnpinAllKernelIOBuffers();
int kxRLlockRevoke(uint64_t w0);
int kxRLunLockRevoke(uint64_t w0);
int kxSetPageoutThread();
int kxClearPageoutThread();
int kxFattr(uint64_t w0, uint64_t w1, uint64_t w2, uint64_t w3);
int kxFsattr(uint64_t w0, uint64_t w1);
int kxAttr(uint64_t w0, uint64_t w1, uint64_t w2, uint64_t w3);
int kxGetACL(uint64_t w0, uint64_t w1, uint64_t w2);
int kxPutACL(uint64_t w0, uint64_t w1, uint64_t w2);
int kxFstat(uint64_t w0, uint64_t w1);
int kxStat(uint64_t w0, uint64_t w1);
int kxAtomvarInit(void* mutex);
int kxVFSStatCtl(uint64_t w0, uint64_t w1, uint64_t w2);
int kxMmapControl(int command, int value);
int kxMmapInfo(uint64_t w0, uint64_t w1, uint64_t w2, uint64_t w3);
int kxCatalogGetMounts(KxMountList* list);
int kxGetMountInfoByID(uint64_t w0, uint64_t w1);
// Op 66: force is 1 for a forced unmount.
int kxUnmount(int mountId, int how, int force);
int kxSaveThreadInfo(uint64_t w0, uint64_t w1);
int kxMmapFlush(uint64_t w0);
int kxInvalidateOSNode(const StripeGroup* sg, const FileUID* uid, int flags);
int kxAllocVinfo(uint64_t arg);
int kxCleanupVinfo(uint64_t w0, uint64_t w1);
int kxMadvise(void* addr, uint64_t length, int advice);
int kxUpdateOSNode(const void* openFile, int flags);
int kxCalcMaxSharedSegment(uint32_t limit, uint32_t* maxP);
int kxAllocSharedMemory(cxiMemoryMapping_t* rec, int shared, int record);
int kxFreeSharedMemory(cxiMemoryMapping_t* rec, int shared);
int kxFreeAllSharedMemory();
int kxInitializeNodeHashTab(int size);
int kxNoOp(uint64_t w0, uint64_t w1);
int kxInvalidateSnapshot(const StripeGroup* sg, int snapIndex);
int kxCleanupStaleNFS();
int kxGetKernelBoundary(uint32_t* boundaryP);
int kxSetMultiNode(int multi, int type);
int kxBlockingMutexStatsCtl(uint64_t w0, uint64_t w1, uint64_t w2);
int kxFindCloseNFS(uint64_t w0);
int cxiGetPrivLevel();
int kxInvalidateVolatileOSNodes(const StripeGroup* sg, int flags);
int kxThreadPtrToThreadID(uint64_t w0, uint64_t w1);
int kxDmRemoveSession(uint64_t w0);
int kxDmGetSessions(uint64_t w0, uint64_t w1, uint64_t w2);
int kxDmUpdateSessions(uint64_t w0, uint64_t w1, uint64_t w2);
int kxAttachSharedMemory(cxiMemoryMapping_t* rec, int shared);
int kxDetachSharedMemory(cxiMemoryMapping_t* rec, int shared);
int kxXmemXfer(void* daemonBuf, int length, void* userAddr, const uint32_t* xmemP, int toUser);
int kxStartDMS(int timer, int time);
int kxStopDMS(int timer);
int kxQuiesceOperations(uint64_t w0);
int kxResumeOperations(uint64_t w0);
int kxOplockInit();
int kxOplockTerm();
int kxOplockNotify(uint64_t w0);
int kxGetThreadID();
// Operation 120: the kernel's time of day. With the device not open the
// time comes from this process's clock.
int kxGetTimeOfDay(HiResTime* t);
int kxCheckBuildTime(const char* date, const char* time);
int kxUMount(uint64_t w0, uint64_t w1, uint64_t w2, uint64_t w3);
int kxSetLockTables(int version);

// The per-request disk I/O calls (ops 25, 26, 27 and 12) run in the calling
// thread: kernext/kxDiskIO.h.

// No module operation on this platform.
int kxSetMaxspin(int n);
int kxSetDumpInfo(uint64_t w0, uint64_t w1);
int kxVfsUseTransition();

// This build's date and time for kxCheckBuildTime.
const char* kxBuildDate();
const char* kxBuildTime();
