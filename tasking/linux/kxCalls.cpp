#include "tasking/linux/kxCalls.h"

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "classes/basic/Errno.h"
#include "classes/basic/HiResTime.h"
#include "classes/basic/TraceCommand.h"
#include "fs/FileIds.h"
#include "platform/cxi/cxiBuildStamp.h"
#include "platform/cxi/cxiDevice.h"
#include "platform/cxi/cxiMountRecords.h"
#include "platform/cxi/cxiRegions.h"
#include "tasking/linux/VfsStats.h"
#include "platform/cxi/cxiRecLock.h"

namespace {

std::atomic<int> fd_{-1};
std::atomic<bool> keepOpen{false};
std::atomic<uint32_t> ktraceCnt{0};

constexpr size_t KTRACE_MAX = 512;  // 511 characters and the terminator

struct BuildText {
  char date[16];
  char time[32];
  BuildText() { cxiSplitBuildStamp(date, sizeof date, time, sizeof time); }
};
const BuildText& buildText() {
  static BuildText b;
  return b;
}

uint64_t a(const void* p) { return reinterpret_cast<uint64_t>(p); }
uint64_t n(int64_t v) { return static_cast<uint64_t>(v); }

bool isOpen() { return fd_.load() >= 0; }

// The data of a call is what its handler will certainly copy of the
// caller's memory: what it reads (in) and the answer it writes back (out),
// sent with the request and returned with the reply.
DevData in(const void* p, size_t len) { return DevData{p, static_cast<uint32_t>(len), false}; }
DevData out(const void* p, size_t len) { return DevData{p, static_cast<uint32_t>(len), true}; }
DevData inString(const char* s) {
  // Page by page, as the kernel side reads it; a string that cannot be read
  // here, or is longer than a frame holds, is left to the kernel side's copy.
  char buf[DEV_FRAME_MAX];
  size_t len = 0;
  while (len < sizeof buf) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(s) + len;
    const size_t inPage = 4096 - (at & 4095);
    const size_t chunk = inPage < sizeof buf - len ? inPage : sizeof buf - len;
    if (!cxiReadOwn(s + len, buf + len, chunk)) break;
    if (const void* nul = memchr(buf + len, 0, chunk))
      return in(s, static_cast<const char*>(nul) - buf + 1);
    len += chunk;
  }
  return DevData{nullptr, 0, false};
}

int word(unsigned op, uint64_t w, DevDataList data = {}) {
  return isOpen() ? cxiDevCall(op, w, data) : 0;
}

int block(unsigned op, std::initializer_list<uint64_t> words, DevDataList data = {}) {
  if (!isOpen()) return 0;
  DevArgBlock b{};
  size_t i = 0;
  for (uint64_t w : words) b.w[i++] = w;
  return cxiDevCallBlock(op, b, data);
}

// The device-opening calls of the commands: without the device held open
// they open it for this one call.
int opening(unsigned op, std::initializer_list<uint64_t> words, DevDataList data = {}) {
  DevArgBlock b{};
  size_t i = 0;
  for (uint64_t w : words) b.w[i++] = w;
  if (keepOpen.load() && isOpen()) return cxiDevCallBlock(op, b, data);
  return cxiDevCallOnce(op, b, data);
}

// The base classes reach the kernel through these from the device's opening
// on; with the device closed again each answers as the base classes alone do.
void setBaseClassHooks() {
  HiResTime::setClockSource(kxGetTimeOfDay);
  traceKxSetTraceLevel = kxSetTraceLevel;
  traceKxTrace = kxTrace;
}

}  // namespace

int kxOpenORVO() {
  int fd = cxiDevOpen();
  if (fd >= 0) {
    keepOpen.store(true);
    fd_.store(fd);
    setBaseClassHooks();
  }
  return fd;
}

void kxCloseORVO() {
  keepOpen.store(false);
  fd_.store(-1);
  cxiDevClose();
}

int kxDeviceFd() { return fd_.load(); }

const char* kxBuildDate() { return buildText().date; }
const char* kxBuildTime() { return buildText().time; }

int kxRegisterVLEXDaemon(int pid) { return word(KX_REGISTER_DAEMON, n(pid)); }
int kxWaitCondvar(void* condvar) { return word(KX_WAIT_CONDVAR, a(condvar)); }
int kxThreadInitOrTerm(int step) { return word(KX_THREAD_INIT_OR_TERM, n(step)); }
int kxSignalOrBroadcastCondvar(void* condvar, int broadcast, int waitRC) {
  return block(KX_SIGNAL_OR_BROADCAST, {a(condvar), n(broadcast), n(waitRC)});
}
int kxPostSignalOrBroadcastCondvar(void* condvar, int broadcast, int waitRC) {
  if (!isOpen()) return 0;
  return cxiDevPostBlock(KX_SIGNAL_OR_BROADCAST, DevArgBlock{{a(condvar), n(broadcast), n(waitRC), 0, 0}});
}
int kxGetCondWaiters(int blockIndex, void* buffer) {
  return block(KX_GET_COND_WAITERS, {n(blockIndex), a(buffer)},
               {out(buffer, KX_COND_WAITERS_PER_BLOCK * sizeof(void*))});
}
int kxAllocEventWords(int count, void* firstP) {
  return block(KX_ALLOC_EVENT_WORDS, {n(count), a(firstP)});
}
int kxInitKernelMailboxes() { return word(KX_INIT_KERNEL_MAILBOXES, 0); }
int kxEnableIO(int enable) { return word(KX_ENABLE_IO, n(enable)); }
int kxTerminateMailboxes() { return word(KX_TERMINATE_MAILBOXES, 0); }
int kxStackAddrToThreadID(const void* stackAddr, uint32_t* threadIdP) {
  return block(KX_STACK_ADDR_TO_THREAD_ID, {a(stackAddr), a(threadIdP)},
               {out(threadIdP, sizeof *threadIdP)});
}
int kxTrace(int w) { return block(KX_TRACE, {n(w), 0, 0, 0, 0}); }
int kxRegisterVLEXSessionId(int id) { return word(KX_REGISTER_SESSION_ID, n(id)); }
int kxRecLockReset() { return word(KX_REC_LOCK_RESET, 0); }
int kxSetCommState(int up) { return word(KX_SET_COMM_STATE, n(up)); }
int kxAcquireMutex(void* lockWord, uintptr_t ownerMark) {
  return block(KX_ACQUIRE_MUTEX, {a(lockWord), ownerMark});
}
int kxReleaseMutex(void* lockWord) { return word(KX_RELEASE_MUTEX, a(lockWord)); }
int kxRegisterNodeAddr(const uint32_t* nodeAddrP) {
  return word(KX_REGISTER_NODE_ADDR, a(nodeAddrP), {in(nodeAddrP, sizeof *nodeAddrP)});
}
int kxInitializeRevokeTab(void* table) { return word(KX_INITIALIZE_REVOKE_TAB, a(table)); }
int kxRegisterObjType(uint16_t type, uint16_t objClass, int position, unsigned isBR) {
  return block(KX_REGISTER_OBJ_TYPE, {type, objClass, n(position), isBR});
}
int kxSetTraceLevel(int traceClass, int level) {
  return block(KX_SET_TRACE_LEVEL, {n(traceClass), n(level)});
}

int ktrace(const char* format, ...) {
  char text[KTRACE_MAX];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);  // cuts at 511 characters
  va_end(ap);
  size_t len = strlen(text) + 1;
  uint32_t seq = ktraceCnt.fetch_add(1) + 1;
  int rc = -1;
  if (isOpen()) rc = block(KX_KTRACE, {len, a(text), seq}, {in(text, len)});
  if (rc != 0) {
    printf("dp %X:", static_cast<unsigned>(getpid()));
    fputs(text, stdout);
  }
  return rc;
}

int kxPoll(uint64_t w0, uint64_t w1, uint64_t w2) { return block(KX_POLL, {w0, w1, w2}); }
int kxGetLocalSGIdCounter(const char* devName, const uint64_t* fsValueP) {
  return block(KX_GET_LOCAL_SGID_COUNTER, {a(devName), a(fsValueP)},
               {inString(devName), in(fsValueP, sizeof *fsValueP)});
}
int kxGetSimpleLock(uint32_t value, uint32_t* lockP) {
  return block(KX_GET_SIMPLE_LOCK, {value, a(lockP)}, {out(lockP, sizeof *lockP)});
}
int kxMapPrivate(void* addr, uint64_t length, int prot, uint32_t* gotP) {
  return block(KX_MAP_PRIVATE, {a(addr), length, n(prot), a(gotP)});
}
int kxSetMountInfoByID(int mountId, const uint64_t* value, const DiskUID* uid,
                       const KxMountInfoIn* rec, const BlockSizeInfo* bsi) {
  return block(KX_SET_MOUNT_INFO_BY_ID, {n(mountId), a(value), a(uid), a(rec), a(bsi)},
               {in(value, value ? sizeof *value : 0), in(uid, uid ? KX_DISK_UID_BYTES : 0),
                in(rec, rec ? sizeof(KxMountInfoIn) : 0), in(bsi, bsi ? sizeof(BlockSizeInfo) : 0)});
}
int kxFreeMailboxStorage() { return word(KX_FREE_MAILBOX_STORAGE, 0); }
int kxRegisterVLEXSeg(int map) { return word(KX_REGISTER_SEG, n(map)); }
int kxBreakOplockM(uint64_t w0, uint64_t w1, uint64_t w2, uint64_t w3) {
  return block(KX_BREAK_OPLOCK, {w0, w1, w2, w3});
}
int kxGetStructSize(int i) { return word(KX_GET_STRUCT_SIZE, n(i)); }
int kxGetMapCount() { return word(KX_GET_MAP_COUNT, 0); }
int kxDefineShSeg(void* addr, uint64_t size) { return block(KX_DEFINE_SH_SEG, {a(addr), size}); }
int kxSendFlock(uint64_t sleeper, const int32_t* seq, const cxiFlock_t* answer, const int32_t* result) {
  if (answer == nullptr)
    return block(KX_SEND_FLOCK, {sleeper, a(seq), 0, a(result)},
                 {in(seq, sizeof *seq), in(result, sizeof *result)});
  return block(KX_SEND_FLOCK, {sleeper, a(seq), a(answer), a(result)},
               {in(seq, sizeof *seq), in(answer, sizeof *answer), in(result, sizeof *result)});
}
int kxWaitForFlock(const RecLockSleeper* image, uint64_t key, int mode, uint64_t stripeGroup) {
  return block(KX_WAIT_FOR_FLOCK, {a(image), key, n(mode), 0, stripeGroup},
               {in(image, sizeof *image)});
}
int kxCommonReclock(int inode, uint64_t gnode, cxiFlock_t* lock, int cmd, uint64_t* key) {
  // The module supplies the four zero words itself.
  if (key == nullptr)
    return block(KX_COMMON_RECLOCK, {n(inode), gnode, a(lock), n(cmd), 0},
                 {in(lock, sizeof *lock), out(lock, sizeof *lock)});
  return block(KX_COMMON_RECLOCK, {n(inode), gnode, a(lock), n(cmd), a(key)},
               {in(lock, sizeof *lock), out(lock, sizeof *lock), out(key, sizeof *key)});
}
int kxFcntl(uint64_t stripeGroup, uint64_t fsWords, uint32_t inode, cxiFlock_t* lock, int cmd) {
  // A set or unlock of whole words goes in the words, to a file the module
  // knows; only a test writes the lock back.
  if (cmd == 6 || cmd == 7) {
    cxiFlock_t l;
    memcpy(&l, lock, sizeof l);
    if (l.l_whence == 0 && l.l_sysid == 0 && l.l_kword == 0) {
      const uint64_t what = inode | (uint64_t(cmd) << 32) | (uint64_t(uint16_t(l.l_type)) << 40);
      const int rc = block(KX_FCNTL_SHORT, {fsWords, what, l.l_start, l.l_len, l.l_pid | (uint64_t(l.l_owner) << 32)});
      // A file the module does not hold yet: the full call names its file system.
      if (rc != E_NOENT) return rc;
    }
    return block(KX_FCNTL, {stripeGroup, fsWords, n(inode), a(lock), n(cmd)}, {in(lock, sizeof *lock)});
  }
  return block(KX_FCNTL, {stripeGroup, fsWords, n(inode), a(lock), n(cmd)},
               {in(lock, sizeof *lock), out(lock, sizeof *lock)});
}
int kxDoTraceDump(int what) { return block(KX_DO_TRACE_DUMP, {n(what)}); }
int kxSetNPagesAvailable(int pages) { return word(KX_SET_NPAGES_AVAILABLE, n(pages)); }
int kxCoreDump(uint64_t w0, uint64_t w1, uint64_t w2, uint64_t w3) {
  return block(KX_CORE_DUMP, {w0, w1, w2, w3});
}
// Page-pool memory needs no record of the kernel side's: it is the kernel
// side's own pool file, mapped there at the same address and locked for
// good. Its pin is made here, in the calling thread, and its handle names
// its first page (with the top bit, which no record's handle has).
constexpr uint32_t PoolPinTag = 0x80000000u;
int kxPinKernelIOBuffer(void* addr, uint64_t length, void* handleP) {
  if (isOpen() && length > 0 && cxiOwnPoolMemory(addr, length)) {
    *static_cast<uint32_t*>(handleP) = PoolPinTag | static_cast<uint32_t>(a(addr) >> 12);
    return 0;
  }
  return block(KX_PIN_KERNEL_IO_BUFFER, {a(addr), length, a(handleP)});
}
int kxUnpinKernelIOBuffer(uint64_t handle) {
  if (isOpen() && (handle & PoolPinTag) && cxiOwnPoolMemory(reinterpret_cast<void*>((handle & ~uint64_t(PoolPinTag)) << 12), 1))
    return 0;
  return word(KX_UNPIN_KERNEL_IO_BUFFER, handle);
}
int kxClearMountInfo(const DiskUID* uid) {
  return block(KX_CLEAR_MOUNT_INFO, {a(uid)}, {in(uid, uid ? KX_DISK_UID_BYTES : 0)});
}
int kxRetryRecover(int queue) { return block(KX_RETRY_RECOVER, {n(queue)}); }
int kxUnpinAllKernelIOBuffers() { return word(KX_UNPIN_ALL_KERNEL_IO_BUFFERS, 0); }
int kxRLlockRevoke(uint64_t w0) { return block(KX_RL_LOCK_REVOKE, {w0}); }
int kxRLunLockRevoke(uint64_t w0) { return block(KX_RL_UNLOCK_REVOKE, {w0}); }
int kxSetPageoutThread() { return word(KX_SET_PAGEOUT_THREAD, 0); }
int kxClearPageoutThread() { return word(KX_CLEAR_PAGEOUT_THREAD, 0); }
int kxFattr(uint64_t w0, uint64_t w1, uint64_t w2, uint64_t w3) {
  return opening(KX_FATTR, {w0, w1, w2, w3});
}
int kxFsattr(uint64_t w0, uint64_t w1) { return opening(KX_FSATTR, {w0, w1}); }
int kxAttr(uint64_t w0, uint64_t w1, uint64_t w2, uint64_t w3) {
  return opening(KX_ATTR, {w0, w1, w2, w3});
}
int kxGetACL(uint64_t w0, uint64_t w1, uint64_t w2) { return opening(KX_GET_ACL, {w0, w1, w2}); }
int kxPutACL(uint64_t w0, uint64_t w1, uint64_t w2) { return opening(KX_PUT_ACL, {w0, w1, w2}); }
int kxFstat(uint64_t w0, uint64_t w1) { return opening(KX_FSTAT, {w0, w1}); }
int kxStat(uint64_t w0, uint64_t w1) { return opening(KX_STAT, {w0, w1}); }
int kxAtomvarInit(void* mutex) { return word(KX_ATOMVAR_INIT, a(mutex)); }
int kxVFSStatCtl(uint64_t w0, uint64_t w1, uint64_t w2) {
  const void* record = reinterpret_cast<const void*>(w1);
  if ((w0 & VfsStatCopyBit) && w2 >= static_cast<uint64_t>(VfsStatRecordBytes))
    return opening(KX_VFS_STAT_CTL, {w0, w1, w2}, {out(record, VfsStatRecordBytes)});
  return opening(KX_VFS_STAT_CTL, {w0, w1, w2});
}
int kxMmapControl(int command, int value) {
  return block(KX_MMAP_CONTROL, {n(command), n(value), 0});
}
int kxMmapInfo(uint64_t w0, uint64_t w1, uint64_t w2, uint64_t w3) {
  return block(KX_MMAP_INFO, {w0, w1, w2, w3});
}
int kxCatalogGetMounts(KxMountList* list) {
  return word(KX_CATALOG_GET_MOUNTS, a(list), {out(list, sizeof(KxMountList))});
}
int kxGetMountInfoByID(uint64_t w0, uint64_t w1) {
  return block(KX_GET_MOUNT_INFO_BY_ID, {w0, w1});
}
int kxUnmount(int mountId, int how, int force) {
  return block(KX_UNMOUNT, {n(mountId), n(how), n(force)});
}
int kxSaveThreadInfo(uint64_t w0, uint64_t w1) { return block(KX_SAVE_THREAD_INFO, {w0, w1}); }
int kxMmapFlush(uint64_t w0) { return block(KX_MMAP_FLUSH, {w0}); }
int kxInvalidateOSNode(const StripeGroup* sg, const FileUID* uid, int flags) {
  return block(KX_INVALIDATE_OS_NODE, {a(sg), a(uid), n(flags)}, {in(uid, sizeof(FileUID))});
}
int kxAllocVinfo(uint64_t arg) { return word(KX_ALLOC_VINFO, arg); }
int kxCleanupVinfo(uint64_t w0, uint64_t w1) { return block(KX_CLEANUP_VINFO, {w0, w1}); }
int kxMadvise(void* addr, uint64_t length, int advice) {
  return block(KX_MADVISE, {a(addr), length, n(advice)});
}
int kxUpdateOSNode(const void* openFile, int flags) {
  return block(KX_UPDATE_OS_NODE, {a(openFile), n(flags)});
}
int kxCalcMaxSharedSegment(uint32_t limit, uint32_t* maxP) {
  return block(KX_CALC_MAX_SHARED_SEGMENT, {limit, a(maxP)}, {out(maxP, sizeof *maxP)});
}
int kxAllocSharedMemory(cxiMemoryMapping_t* rec, int shared, int record) {
  return block(KX_ALLOC_SHARED_MEMORY, {a(rec), n(shared), n(record), 0},
               {in(rec, sizeof *rec), out(rec, sizeof *rec)});
}
int kxFreeSharedMemory(cxiMemoryMapping_t* rec, int shared) {
  return block(KX_FREE_SHARED_MEMORY, {a(rec), n(shared)}, {in(rec, sizeof *rec), out(rec, sizeof *rec)});
}
int kxFreeAllSharedMemory() { return word(KX_FREE_ALL_SHARED_MEMORY, 0); }
int kxInitializeNodeHashTab(int size) { return word(KX_INITIALIZE_NODE_HASH_TAB, n(size)); }
int kxNoOp(uint64_t w0, uint64_t w1) { return block(KX_NO_OP, {w0, w1}); }
int kxInvalidateSnapshot(const StripeGroup* sg, int snapIndex) {
  return block(KX_INVALIDATE_SNAPSHOT, {a(sg), n(snapIndex)});
}
int kxCleanupStaleNFS() { return word(KX_CLEANUP_STALE_NFS, 0); }
int kxGetKernelBoundary(uint32_t* boundaryP) {
  return word(KX_GET_KERNEL_BOUNDARY, a(boundaryP), {out(boundaryP, sizeof *boundaryP)});
}
int kxSetMultiNode(int multi, int type) { return block(KX_SET_MULTI_NODE, {n(multi), n(type)}); }
int kxBlockingMutexStatsCtl(uint64_t w0, uint64_t w1, uint64_t w2) {
  return block(KX_BLOCKING_MUTEX_STATS_CTL, {w0, w1, w2});
}
int kxFindCloseNFS(uint64_t w0) { return block(KX_FIND_CLOSE_NFS, {w0}); }
int cxiGetPrivLevel() { return block(KX_GET_PRIV_LEVEL, {}); }
int kxInvalidateVolatileOSNodes(const StripeGroup* sg, int flags) {
  return block(KX_INVALIDATE_VOLATILE_OS_NODES, {a(sg), n(flags)});
}
int kxThreadPtrToThreadID(uint64_t w0, uint64_t w1) {
  return block(KX_THREAD_PTR_TO_THREAD_ID, {w0, w1});
}
int kxDmRemoveSession(uint64_t w0) { return block(KX_DM_REMOVE_SESSION, {w0}); }
int kxDmGetSessions(uint64_t w0, uint64_t w1, uint64_t w2) {
  return block(KX_DM_GET_SESSIONS, {w0, w1, w2});
}
int kxDmUpdateSessions(uint64_t w0, uint64_t w1, uint64_t w2) {
  return block(KX_DM_UPDATE_SESSIONS, {w0, w1, w2});
}
int kxAttachSharedMemory(cxiMemoryMapping_t* rec, int shared) {
  return block(KX_ATTACH_SHARED_MEMORY, {a(rec), n(shared), 0}, {in(rec, sizeof *rec), out(rec, sizeof *rec)});
}
int kxDetachSharedMemory(cxiMemoryMapping_t* rec, int shared) {
  return block(KX_DETACH_SHARED_MEMORY, {a(rec), n(shared)}, {in(rec, sizeof *rec), out(rec, sizeof *rec)});
}
int kxXmemXfer(void* daemonBuf, int length, void* userAddr, const uint32_t* xmemP, int toUser) {
  return block(KX_XMEM_XFER, {a(daemonBuf), n(length), a(userAddr), a(xmemP), n(toUser)});
}
int kxStartDMS(int timer, int time) { return block(KX_DMS, {n(timer), n(time)}); }
int kxStopDMS(int timer) { return block(KX_DMS, {n(timer), 0}); }
int kxQuiesceOperations(uint64_t w0) { return block(KX_QUIESCE_OPERATIONS, {w0}); }
int kxResumeOperations(uint64_t w0) { return block(KX_RESUME_OPERATIONS, {w0}); }
int kxOplockInit() { return block(KX_OPLOCK_INIT, {0}); }
int kxOplockTerm() { return block(KX_OPLOCK_TERM, {0}); }
int kxOplockNotify(uint64_t w0) { return block(KX_OPLOCK_NOTIFY, {w0}); }
int kxGetThreadID() { return word(KX_GET_THREAD_ID, 0); }

int kxGetTimeOfDay(HiResTime* t) {
  if (isOpen()) return cxiDevCall(KX_GET_TIME_OF_DAY, a(t));
  return HiResTime::processClock(t);
}

int kxCheckBuildTime(const char* date, const char* time) {
  return opening(KX_CHECK_BUILD_TIME, {a(date), a(time)}, {inString(date), inString(time)});
}
int kxUMount(uint64_t w0, uint64_t w1, uint64_t w2, uint64_t w3) {
  return opening(KX_UMOUNT, {w0, w1, w2, w3});
}
int kxSetLockTables(int version) { return block(KX_SET_LOCK_TABLES, {n(version), 0}); }

int kxSetMaxspin(int) { return isOpen() ? -1 : 0; }
int kxSetDumpInfo(uint64_t, uint64_t) { return isOpen() ? -1 : 0; }
int kxVfsUseTransition() { return -1; }
