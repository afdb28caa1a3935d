#pragma once
// The portability layer's services to the module code. On this machine the
// module runs inside vlexkernel (or inside a test process, in-process mode);
// "the caller" is the process whose device call the current thread serves.

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <shared_mutex>

#include "classes/basic/Errno.h"
#include "classes/basic/ExtCred.h"
#include "platform/cxi/cxiDevProto.h"
#include "platform/cxi/cxiRegions.h"

class HiResTime;

// ---- Tables the module fills at load; the layer owns them.
using QkIoctlFn = int (*)(unsigned op, uint64_t arg);
using OrvoOpFn = int (*)(int cmd);  // slot 0, the module routine; 1 to 60 the file operations
extern QkIoctlFn qk_ioctl_op[QK_IOCTL_SLOTS];
// Held shared by every call while it is dispatched and served, and
// exclusively by the unload while it empties the tables.
extern std::shared_timed_mutex qkTableLock;
// A shared hold of qkTableLock, at most one per thread: a second shared
// hold on the same thread is undefined, and on a lock that favours a
// waiting writer it would wait behind the unload that waits for the first.
// A call that runs under a hold (a device call ending a mount) uses the
// slots as held. Debug builds check both.
class cxiTablesShared {
 public:
  cxiTablesShared();
  ~cxiTablesShared();
  cxiTablesShared(const cxiTablesShared&) = delete;
  cxiTablesShared& operator=(const cxiTablesShared&) = delete;
  // Whether this thread holds the tables shared.
  static bool heldHere();

 private:
  std::shared_lock<std::shared_timed_mutex> lock_;
  bool heldBefore_;
};
// Whether the caller may make op and its case reads an argument block: one
// that did not come with the request is then fetched before the call is
// dispatched, with no table lock held, so that a caller slow to answer
// delays no unload. Filled by the module with the tables.
extern bool (*qk_wants_block)(unsigned op);
// Set while the unload waits for the calls in progress: calls of users
// other than root are refused (16) until it is over, and those in a copy
// exchange with their caller are cut off (DevServer), so that no
// unprivileged caller can hold it up.
extern std::atomic<bool> cxiUnloading;
extern void* orvo_ops[ORVO_OPS_SLOTS];

// The slots of orvo_ops the layer and the module name, and the types of the
// entry points the layer calls through them (the module's definitions are
// checked against these).
enum OrvoSlot : unsigned {
  OrvoSlotModule = 0,
  OrvoSlotMount = 1,
  OrvoSlotStatfs = 2,
  OrvoSlotSyncfs = 3,
  OrvoSlotFsync = 7,
  OrvoSlotMkdir = 9,
  OrvoSlotLink = 10,
  OrvoSlotOpen = 11,
  OrvoSlotInodeRead = 12,
  OrvoSlotInodeDelete = 13,
  OrvoSlotInodeFindActor = 14,
  OrvoSlotGetSnapIdPair = 15,
  OrvoSlotRemove = 16,
  OrvoSlotRename = 17,
  OrvoSlotRmdir = 18,
  OrvoSlotSetattr = 19,
  OrvoSlotSymlink = 20,
  OrvoSlotClose = 22,
  OrvoSlotFtrunc = 27,
  OrvoSlotRead = 28,
  OrvoSlotWrite = 29,
  OrvoSlotGetattr = 30,
  OrvoSlotAccess = 31,
  OrvoSlotReaddir = 32,
  OrvoSlotReadlink = 33,
  OrvoSlotCreate = 34,
  OrvoSlotMknod = 35,
  OrvoSlotRele = 36,
  OrvoSlotLookup = 37,
  OrvoSlotUncache = 40,
  OrvoSlotUnmount = 41,
  OrvoSlotFinishUnmount = 42,
  OrvoSlotReady = 47,
  OrvoSlotDaemonToDie = 54,
  OrvoSlotCleanup = 55,
  OrvoSlotUIDremapOn = 56,
  OrvoSlotSwapdEnqueue = 57,
};
struct orvoVfsData_t;
struct orvoNode_t;
struct cxiStatfs_t;
struct cxiVattr_t;
using OrvoMountFn = Errno (*)(void* kernelVfs, int pageSize, const char* fsName, const char* mountPoint,
                              const char* options, orvoVfsData_t** vfsPP, orvoNode_t** rootNodePP,
                              int64_t* rootInodeP, orvoVfsData_t* sharedVfs, int mountCmdSock, int mountId,
                              int readOnly, int flag);
using OrvoStatfsFn = Errno (*)(orvoVfsData_t* vfs, cxiStatfs_t* out);
using OrvoSyncfsFn = Errno (*)(orvoVfsData_t* vfs);
using OrvoUnmountFn = Errno (*)(orvoVfsData_t* vfs, int force);
// node null: the mount's root directory.
using OrvoGetattrFn = Errno (*)(orvoVfsData_t* vfs, orvoNode_t* node, cxiVattr_t* va, int flags);
// Whether cred may use node (null: the mount's root directory) for access
// (4 read, 2 write, 1 execute or search, 8 control; who 0): 0 or 13, by
// its mode bits or its ACL.
using OrvoAccessFn = Errno (*)(orvoVfsData_t* vfs, orvoNode_t* node, int access, int who, ext_cred_t* cred);
// Slot 32's fill routine: one entry (name, its length, its own offset, the
// inode number to show, the mode type of its kind); negative when it does
// not fit, and the entry is not consumed.
using OrvoFillDirFn = int (*)(void* buffer, const char* name, int nameLength, long long offset,
                              unsigned long inodeNumber, unsigned modeType);
// The entries of dir (null: the mount's root directory) from *offset; on
// success *offset is where the next call starts (0x7FFFFFFF at the end).
using OrvoReaddirFn = Errno (*)(orvoVfsData_t* vfs, orvoNode_t* dir, void* buffer, OrvoFillDirFn fill,
                                long long* offset, uint32_t context);
// name in dir (null: the mount's root directory) for the caller cred: 0
// with *node the found file's node and a counted reference on its OS
// inode, which the layer's put gives back, and *va its attributes. Slot
// 36 releases a node the operating system no longer uses.
using OrvoLookupFn = Errno (*)(orvoVfsData_t* vfs, orvoNode_t* dir, const char* name, ext_cred_t* cred,
                               orvoNode_t** node, cxiVattr_t* va);
using OrvoReleFn = Errno (*)(orvoVfsData_t* vfs, orvoNode_t* node);
// Slot 13: the operating system dropped node's inode for good; flags 0
// waits for the daemon, any other value does not.
using OrvoInodeDeleteFn = Errno (*)(orvoVfsData_t* vfs, orvoNode_t* node, unsigned int flags, ext_cred_t* cred);
// A regular file name made in dir (null: the mount's root directory) with
// mode (less umask) for cred, opened with openFlags (1 read, 2 write, 0x40
// create, 0x80 exclusive, 0x200 truncate, ...): 0 with *node its node (to
// be given back through slot 36), *va its attributes and, where vinfo is
// not null, *vinfo the open's record, which slot 22 closes.
using OrvoCreateFn = Errno (*)(orvoVfsData_t* vfs, orvoNode_t* dir, const char* name, unsigned mode,
                               unsigned umask, int openFlags, ext_cred_t* cred, orvoNode_t** node,
                               cxiVattr_t* va, void** vinfo);
// A directory name made in dir (null: the mount's root directory) with
// mode (less umask) for cred: 0 with, where node is not null, *node its
// node (to be given back through slot 36) and *va its attributes.
using OrvoMkdirFn = Errno (*)(orvoVfsData_t* vfs, orvoNode_t* dir, const char* name, unsigned mode,
                              unsigned umask, ext_cred_t* cred, orvoNode_t** node, cxiVattr_t* va);
// A device, fifo, socket or regular file name made in dir (null: the
// mount's root directory) with mode (less umask) and, for a device, rdev
// (major in bits 8-15, minor in bits 0-7) for cred: 0 with *node its node
// (to be given back through slot 36) and *va its attributes.
using OrvoMknodFn = Errno (*)(orvoVfsData_t* vfs, orvoNode_t* dir, const char* name, unsigned mode,
                              unsigned umask, uint64_t rdev, ext_cred_t* cred, orvoNode_t** node, cxiVattr_t* va);
// name removed from dir (null: the mount's root directory) for cred: of a
// file, node the file's (null: whichever the name names); of an empty
// directory, node the directory's.
using OrvoRemoveFn = Errno (*)(orvoVfsData_t* vfs, orvoNode_t* node, orvoNode_t* dir, const char* name,
                               ext_cred_t* cred);
using OrvoRmdirFn = OrvoRemoveFn;
// srcName of srcDir, node's name, renamed to dstName of dstDir over dstNode
// (null: no file has dstName) for cred; a null directory is the mount's
// root.
using OrvoRenameFn = Errno (*)(orvoVfsData_t* vfs, orvoNode_t* node, orvoNode_t* srcDir, const char* srcName,
                               orvoNode_t* dstNode, orvoNode_t* dstDir, const char* dstName, ext_cred_t* cred);
// A symbolic link name made in dir (null: the mount's root directory)
// holding linkText (at most 1023 bytes) for cred; node and va as for slot 9.
using OrvoSymlinkFn = Errno (*)(orvoVfsData_t* vfs, orvoNode_t* dir, const char* name, const char* linkText,
                                ext_cred_t* cred, orvoNode_t** node, cxiVattr_t* va);
// The text of the symbolic link node into buf, at most bufLen bytes and no
// NUL added: 0 with *copied the bytes copied.
using OrvoReadlinkFn = Errno (*)(orvoVfsData_t* vfs, orvoNode_t* node, char* buf, size_t bufLen, size_t* copied);
// A hard link name in dir (null: the mount's root directory) to target for
// cred: 0 with, where node is not null, *node the target's node (to be
// given back through slot 36) and *va its attributes.
using OrvoLinkFn = Errno (*)(orvoVfsData_t* vfs, orvoNode_t* target, orvoNode_t* dir, const char* name,
                             ext_cred_t* cred, orvoNode_t** node, cxiVattr_t* va);
// Opens node, an existing file, with openFlags (as for slot 34) for cred:
// 0 with *vinfo the open's record, which slot 22 closes. openOptions bit 0
// skips the share lock of a reader; spare is not read.
using OrvoOpenFn = Errno (*)(orvoVfsData_t* vfs, orvoNode_t* node, int openFlags, int openOptions, void* spare,
                             void** vinfo, ext_cred_t* cred);
// Ends the open of the record vinfo (null: an open without one, nothing to
// end) of node; dmEvents lets it send close events.
using OrvoCloseFn = Errno (*)(orvoVfsData_t* vfs, orvoNode_t* node, int flags, void* vinfo, int dmEvents);
struct cxiUio_t;
// uio's bytes read from (or written to) node's file through the open's
// record vinfo, flags the open's (0x400 append, 0x1000 synchronous): 0
// with uio advanced by the bytes moved.
using OrvoReadFn = Errno (*)(orvoVfsData_t* vfs, orvoNode_t* node, int flags, cxiUio_t* uio, void* vinfo,
                             ext_cred_t* cred);
using OrvoWriteFn = OrvoReadFn;
using OrvoVfsFn = void (*)(orvoVfsData_t* vfs);
// Slot 19: one change of node's (null: the mount's root directory)
// attributes for cred, by command: OrvoSetMode (first the new mode's bits
// 07777), OrvoSetOwner (first the keep flags, second the uid, third the
// gid), the times (first, second, third: HiResTime* of the access,
// modification and change times, null where not given), OrvoSetSize.
using OrvoSetattrFn = Errno (*)(orvoVfsData_t* vfs, orvoNode_t* node, long command, long first, long second,
                                long third, ext_cred_t* cred);
enum : long {
  OrvoSetMode = 1,
  OrvoSetOwner = 2,
  OrvoSetTimes = 4,       // the given access and modification times: the owner's right
  OrvoSetGivenTimes = 8,  // each given time as given: anyone who may write
  OrvoSetTimesNow = 16,   // all three times now: anyone who may write
  OrvoSetSize = 32,
};
// OrvoSetOwner's flags.
enum : long { OrvoKeepOwner = 0x4, OrvoKeepGroup = 0x20 };
// The whole file of node (null: the mount's root directory) made stable for
// cred; flags are not read.
using OrvoFsyncFn = Errno (*)(orvoVfsData_t* vfs, orvoNode_t* node, int flags, ext_cred_t* cred);
// The size of node's file set to size for cred. vinfo: the caller's open
// of it (flags its open flags), or null for none: the file is then opened
// for the call. dmEvents: whether the call may raise DMAPI events.
using OrvoFtruncFn = Errno (*)(orvoVfsData_t* vfs, orvoNode_t* node, int flags, int64_t size, void* vinfo,
                               ext_cred_t* cred, int dmEvents);

// Load and unload through the module routine (slot 0 of orvo_ops).
Errno orvo_init();
Errno orvo_clean();
void reset_orvo_operations();
void cxiExportModuleStruct(void* module);
Errno cxiInitVFS(void* arg);
Errno cxiInitDMS();
void cxiShutdownDMS();

// Serves one request: the caller's identity must be in place (see below).
void cxiServeRequest(const DevRequest& req, DevReply& rep);
// The in-process mode's entry: the calling thread is the caller.
void cxiInProcessEntry(const DevRequest& req, DevReply& rep);

// ---- The caller.
struct CxiCaller {
  int pid = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  int pidfd = -1;          // guards the pid against reuse
  int connFd = -1;         // the connection; -1 in-process
  uint32_t tid = 0;        // the calling thread's id
  uint32_t seq = 0;        // the call being served
  int errnoWord = 0;       // the module's error word for this call
  const DevRequest* req = nullptr;
  DevReply* rep = nullptr;
  // The argument block fetched from the caller before dispatch, and the
  // copy's result (the block then does not come with the request).
  const DevArgBlock* earlyBlock = nullptr;
  Errno earlyBlockRc = E_OK;
  int replyFd = -1;        // descriptor that goes back with the reply
  DevCallPage* page = nullptr;  // the connection's call page, once it has one
  bool posted = false;          // the call is posted: nobody waits to answer copies
  // The data pieces that came with the request (a checked list), and the
  // room behind the reply's header for the OUT pieces the call writes.
  const unsigned char* reqData = nullptr;
  uint32_t reqDataLen = 0;
  unsigned char* repData = nullptr;
  uint32_t repDataLen = 0;
  uint32_t repDataMax = 0;
  // Set when the caller's signal interrupted the call being served: the
  // serving thread is then also sent CXI_INTERRUPT_SIGNAL, so that any sleep
  // of its own ends with EINTR. watched: the server reads the connection for
  // interrupts, waits must not.
  std::atomic<bool> sigPending{false};
  bool watched = false;
  uint64_t pidIdentity = 0;  // of pidfd, for the daemon's pin; 0 until known
};
// True when the caller's signal interrupted the call this thread serves; an
// interruptible sleep that ends with EINTR checks it and returns 4.
bool cxiSigPending();
// The signal that carries a caller's interrupt to its serving thread.
#define CXI_INTERRUPT_SIGNAL (SIGRTMIN + 4)
// The caller whose call this thread serves; null outside a call.
CxiCaller* cxiCaller();
void cxiSetCaller(CxiCaller* c);

int cxiGetCallerPid();
// The calling thread is the layer's periodic flush thread, which marks
// itself once at its start.
bool cxiIsKupdateThread();
void cxiMarkKupdateThread();
bool cxiIsSuperUser();
void cxiSetErrno(int e);
int cxiGetErrno();
// A call's failure: the errno word set to e, and -1.
inline int cxiSysFail(int e) {
  cxiSetErrno(e);
  return -1;
}
// Calling thread's id inside a call; a kernel thread's own id otherwise.
uint32_t cxiGetThreadId();
// Kernel thread ids of vlexkernel's threads: numbers below 32768.
constexpr uint32_t CXI_MAX_KTID = 32767;
// The highest thread id a caller may have: the most pid_max can be set to.
constexpr uint32_t CXI_MAX_THREAD_ID = 4194304;
uint32_t cxiKernelThreadId();
void cxiSetKernelThreadId();    // gives the calling kernel thread its id
void cxiReleaseKernelThreadId();

// Runs fn(cookie) when the calling process ends (seen through its pidfd).
// The layer keeps a list; the module registers its daemon clean-up.
Errno cxiRegisterCleanup(void (*fn)(int cookie), int cookie);
// Runs at once the clean-ups of registered processes that have ended but
// that the watcher has not reached yet, and waits for those it is running.
void cxiRunEndedCleanups();
void cxiIncModuleCounter(int up);
int cxiModuleCount();

// ---- Memory of the caller. A bad address is an error, never a fault.
// The registered daemon's memory is read and written directly; every other
// caller's side of the connection serves the copies of its own memory while
// the call is in progress, so that no process but the one holding the
// connection is ever touched.
//
// The module pins the caller whose daemon registration it accepts (root,
// known by its pidfd; a registration of another process's pid pins nobody)
// and unpins it when the registration ends (pid: only when it is the one
// pinned; 0 for whichever).
void cxiPinDaemon();
void cxiUnpinDaemon(int pid);
// One copy served by the caller's side (the device server's frames).
Errno cxiCopyThroughCaller(CxiCaller* c, bool toCaller, uint64_t addr, void* buf, size_t len);
Errno cxiCopyIn(const void* userAddr, void* kernelBuf, size_t len);
Errno cxiCopyOut(const void* kernelBuf, void* userAddr, size_t len);
// Copies a NUL-terminated string of at most maxLen - 1 characters; the
// length without the NUL goes to lenP. 36 when no NUL comes in time.
Errno cxiCopyInstr(const void* userAddr, char* kernelBuf, size_t maxLen, size_t* lenP);
// The argument block of the call being served (it travels in the request).
Errno cxiCopyInArgBlock(uint64_t arg, DevArgBlock* block);
// Reads or writes the layer's own memory; a fault is reported, not taken.
Errno cxiSafeGetInt(const int* p, int* out);
Errno cxiSafeGetLong(const long* p, long* out);
Errno cxiSafePutLong(long* p, long v);

// The calling process's environment (NUL-terminated entries): its size in
// bytes, 0 for none; the copy writes at most *lenP bytes of whole entries
// and sets *lenP to what it wrote.
constexpr int CXI_USER_ENV_MAX = 65536;
int cxiGetUserEnvironmentSize();
Errno cxiGetUserEnvironment(char* buf, int* lenP);

void* cxiMallocPinned(size_t len);
// Large kernel allocations (the module's tables): a request above a
// sixty-fourth of the machine's memory fails, as a kernel's does beyond what
// it can back. A limit set through cxiSetBigMallocLimit makes every larger
// request fail too, as a kernel short of memory does; 0 lifts it.
void* cxiBigMalloc(size_t len);
void cxiBigFree(void* p);
void cxiSetBigMallocLimit(size_t most);
void cxiFreePinned(void* p);

// ---- Blocking mutexes and wait events.
struct cxiBlockingMutex_t {
  pthread_mutex_t m;
  int lockClass;
  int holder;  // the holding thread's system id; 0 when free
  int rank;    // 0: unranked
  const char* name;
};
void cxiBlockingMutexInit(cxiBlockingMutex_t* mp, int lockClass);
// A ranked mutex: a thread that holds ranked blocking mutexes takes only
// one of a higher rank; a debug build asserts it, naming both.
void cxiBlockingMutexInitRanked(cxiBlockingMutex_t* mp, int lockClass, int rank, const char* name);
// The ranked blocking mutexes the calling thread holds (debug builds; 0 in
// a release build).
int cxiBlockingMutexesHeld();
void cxiBlockingMutexAcquire(cxiBlockingMutex_t* mp);
void cxiBlockingMutexRelease(cxiBlockingMutex_t* mp);
void cxiBlockingMutexTerm(cxiBlockingMutex_t* mp);
bool cxiBlockingMutexHeldByCaller(cxiBlockingMutex_t* mp);

struct cxiWaitElement_t;
struct cxiWaitEvent_t {
  cxiWaitElement_t* head;
  cxiWaitElement_t* tail;
};
static_assert(sizeof(cxiWaitEvent_t) == 16, "wait events are 16 bytes");
constexpr int CXI_WAIT_INTERRUPTIBLE = 1;

void cxiWaitEventInit(cxiWaitEvent_t* ev);
// Gives mp up while asleep and holds it again on return: 0, 4 when the
// caller's signal interrupted an interruptible wait, or the waker's code.
int cxiWaitEventWait(cxiWaitEvent_t* ev, cxiBlockingMutex_t* mp, int flags);
void cxiWaitEventSignal(cxiWaitEvent_t* ev);
void cxiWaitEventBroadcast(cxiWaitEvent_t* ev);
void cxiWaitEventBroadcastRC(cxiWaitEvent_t* ev, int rc);
bool cxiWaitEventHasWaiters(cxiWaitEvent_t* ev);

// Starts a kernel process (a thread of vlexkernel with a kernel thread id);
// returns that id, or -1.
int cxiStartKProc(const char* name, void (*fn)(void*), void* arg);
void cxiSleep(int milliseconds);
// The kernel's panic: the message on the console, and the process ends at
// once with CXI_PANIC_EXIT (vlexkernel stops serving; its mounts go with
// it, as a panicked machine's do). The module stops the node's I/O first.
constexpr int CXI_PANIC_EXIT = 70;
[[noreturn]] void cxiPanic(const char* message);
void cxiGetTOD(HiResTime* t);
// The largest file size the operating system's file layer serves.
int64_t cxiGetMaxFileSize();

// ---- Shared memory regions (their records: cxiRegions.h).
// A memory file of len bytes for handing to callers, close-on-exec, its size
// sealed for good (no shrink, no growth, no seal added): whoever holds it may
// write it, but never cut a mapping of it under another process. -1 with
// errno set when it cannot be made.
int cxiSizedMemoryFile(const char* name, uint64_t len);
// The kernel side's list (made on first use); null when it cannot be made.
CxiRegionList* cxiKernelRegionList();
Errno cxiReplyKernelRegion();

Errno cxiAllocSharedMemory(cxiMemoryMapping_t* rec, int shared);
// Whether [addr, addr + len) lies inside one region handed out (and where that
// region is): an address a caller passes is followed only when it does.
bool cxiRegionHolds(uint64_t addr, uint64_t len, uint64_t* baseP = nullptr,
                    uint64_t* lenP = nullptr);
Errno cxiFreeSharedMemory(cxiMemoryMapping_t* rec, int shared);
Errno cxiAttachSharedMemory(cxiMemoryMapping_t* rec, int shared);
Errno cxiDetachSharedMemory(cxiMemoryMapping_t* rec, int shared);
// Frees every region still handed out (those the module did not record).
void cxiFreeAllSharedMemory();
int cxiSharedRegionCount();
Errno cxiCalcMaxSharedSegment(uint32_t limit, uint32_t* maxP);
uint64_t cxiGetKernelBoundary();
Errno cxiXmemXfer(char* daemonBuf, int length, char* userAddr, uint32_t* xmem, int toUser);

// ---- The daemon's page pool (ops 29 and 74, cxiLayerCalls.h): memory files
// mapped at the daemon's addresses. vlexkernel reserves the page-pool range
// at its start; without the reservation (in-process mode) each piece is
// mapped where nothing else is.
Errno cxiReservePagePool();
// Every piece goes: its addresses back to the reservation, its pages to the
// system once no process maps them.
void cxiFreePagePool();
int cxiPagePoolChunks();
// Whether [addr, addr + len) lies inside one piece of the pool mapped here:
// an address the daemon names is followed only when it does.
bool cxiPagePoolHolds(const void* addr, uint64_t len);

// ---- SMB oplock break queue and the dead-man timers of the disk lease.
Errno cxiInitBreakQ();
Errno cxiTermBreakQ();
Errno cxiSendBreakMsg(void* msg);
// Arms timer index to expire delay milliseconds from now; probe(index) tells
// at expiry how many disk transfers are still in progress.
Errno cxiStartDMS(int index, int delay, int (*probe)(int));
Errno cxiStopDMS(int index);
bool cxiDMSArmed(int index);
// What the module does when a timer expires, given the transfers then in
// progress under its index.
void cxiSetDMSHandler(void (*expired)(int index, int nIOs));

// ---- Daemon buffers pinned for kernel I/O, and the daemon's pageout thread.
// A pin handle names one buffer of the calling process; 0 is never one.
// cxiKibdProbe checks that both ends of the buffer are there to read: it
// copies from the caller, so it comes before any hold or lock is taken.
Errno cxiKibdProbe(const void* addr, int len);
Errno cxiKibdPin(void* addr, int len, uint32_t* handleP);
Errno cxiKibdUnpin(uint32_t handle);
void cxiKibdUnpinAll();
// The pins of a process that has ended.
void cxiKibdUnpinProcess(int pid);
int cxiKibdPinCount();
// Marks the calling thread (the caller's, inside a call) as the pageout thread.
Errno cxiSetPageoutThread();
Errno cxiClearPageoutThread();
uint32_t cxiPageoutThread();  // 0 when none is marked
