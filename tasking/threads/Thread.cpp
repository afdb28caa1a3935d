/*
 * Keeps the daemon's threads: starts them, reuses them when their work ends, and gives them ways
 * to sleep, wait and be named. newThread counts the work in a pool, then wakes a thread from the
 * idle list or constructs a new one, whose startRoutine registers its stack and enters the endless
 * loop of callBody. They share TH, where threadStateMutex guards the pool limits, slots and idle
 * list, suspendResumeMutex the suspend counts, and a lock of its own the links of the thread list.
 * A thread whose work is done is suspended, not ended.
 */
#include "tasking/threads/Thread.h"

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <new>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/LogAssert.h"
#include "classes/basic/NameTable.h"
#include "classes/basic/Trace.h"
#include "platform/cxi/cxiAddrRanges.h"
#include "tasking/linux/kxCalls.h"

#ifdef ORVO_TSAN_BUILD
static_assert(kAddrMap.threadStacks.size == 256u << 20);
#else
static_assert(kAddrMap.threadStacks.size == 128u << 20);
#endif

namespace {

constexpr int GuardPageSize = 4096;
// The low 9 bits of a handle are the thread's slot in TH.slots, 0 to 511; the bits above them hold
// a sequence number.
constexpr int SlotBits = 9;
constexpr uint32_t SlotMask = (1u << SlotBits) - 1;
static_assert(MAX_ORVO_THREADS == 1 << SlotBits);

// A thread without a descriptor reads the key as this value.
void* const NoDescriptor = reinterpret_cast<void*>(2);

// Longest single sleep of a delay.
constexpr uint32_t MaxDelayStepSeconds = 2000;

// The top of the last frame given out, or the base of the area before the first; null until the
// area is mapped. It moves under threadStateMutex, which the Thread constructor holds when it asks
// for a frame.
char* stackNextFrame;
char* stackEnd;

// The constructor of TH points maxPoolSizeP, highestPoolSizeP and currentPoolSizeP at these three
// arrays, and the code reaches them only through those pointers.
int privateMaxPoolSize[ThPoolCount];
int privateHighestPoolSize[ThPoolCount];
int privateCurrentPoolSize[ThPoolCount];

// A pool's count of running work, changed under threadStateMutex; read
// and changed atomically because, while the daemon goes down, a thread may
// pass by that mutex when its holder seems parked.
int poolCount(int pool) { return __atomic_load_n(&TH.currentPoolSizeP[pool], __ATOMIC_RELAXED); }
void poolAdd(int pool, int delta) {
  __atomic_fetch_add(&TH.currentPoolSizeP[pool], delta, __ATOMIC_RELAXED);
}

bool isNever(const HiResTime& t) {
  return t.seconds == HiResTime::neverP->seconds && t.nanoseconds == HiResTime::neverP->nanoseconds;
}

bool earlier(const HiResTime& a, const HiResTime& b) {
  return a.seconds < b.seconds || (a.seconds == b.seconds && a.nanoseconds < b.nanoseconds);
}

// Rounds down to whole microseconds: 1999 ns becomes 1000, and anything below 1000 ns becomes no
// sleep at all, after which delayUntil reads the clock and goes round again.
void realDelaySleep(const HiResTime& interval) {
  // Microsecond resolution; an early wake-up by a signal is fine, the
  // caller's loop reads the clock again.
  timespec ts{static_cast<time_t>(interval.seconds),
              static_cast<long>(interval.nanoseconds / 1000 * 1000)};
  nanosleep(&ts, nullptr);
}

// Counts the names that belong to a pool by default; classInit uses it to give the start-up pool
// one place for each such name.
int countDefaultPool(ThreadPoolName pool) {
  int n = 0;
  for (const ThreadNameEntry& e : ThreadNameTable)
    if (e.defaultPool == pool) n++;
  return n;
}

}  // namespace

// Indexed by ThreadName, so the position of a row is its number and no row can be moved or
// dropped. newThread takes the pool of the row when its caller passes ThPoolNone.
constexpr ThreadNameEntry ThreadNameTable[ThNameTableSize] = {
    {"Unknown", ThPoolNone},  // 0
    {"Idle", ThPoolNone},  // 1
    {"Main", ThPoolDaemonStartup},  // 2
    {"Loop", ThPoolNonCritical},  // 3
    {"SharedHashTab lookup handler", ThPoolNone},  // 4
    {"Msg queue worker", ThPoolDaemonStartup},  // 5
    {"Open handler", ThPoolNone},  // 6
    {"Close handler", ThPoolNone},  // 7
    {"Create handler", ThPoolNone},  // 8
    {"Link handler", ThPoolNone},  // 9
    {"Mkdir handler", ThPoolNone},  // 10
    {"Rmdir handler", ThPoolNone},  // 11
    {"Rename handler", ThPoolNone},  // 12
    {"Remove handler", ThPoolNone},  // 13
    {"Fclear handler", ThPoolNone},  // 14
    {"Fsync handler", ThPoolNone},  // 15
    {"Ftrunc handler", ThPoolNone},  // 16
    {"Cmd Socket Watcher", ThPoolNonCritical},  // 17
    {"Symlink handler", ThPoolNone},  // 18
    {"Sync watchdog", ThPoolDaemonStartup},  // 19
    {"Set buffering handler", ThPoolNone},  // 20
    {"InodePrefetchWorker", ThPoolNonCritical},  // 21
    {"Unused inode prefetch", ThPoolNonCritical},  // 22
    {"zvctl command", ThPoolNone},  // 23
    {"Set replication handler", ThPoolNone},  // 24
    {"ZvcCallbackThread", ThPoolRcvWorkers},  // 25
    {"ProbeClusterThread", ThPoolDaemonStartup},  // 26
    {"zvlsmgr command", ThPoolNone},  // 27
    {"Probe remote cluster", ThPoolNonCritical},  // 28
    {"Sync handler", ThPoolNone},  // 29
    {"", ThPoolNone},  // 30
    {"Unmount handler", ThPoolNone},  // 31
    {"Byte range lock handler", ThPoolNone},  // 32
    {"Mount handler", ThPoolNone},  // 33
    {"SharedHashTab fetch handler", ThPoolNone},  // 34
    {"LogWrap Helper", ThPoolNonCritical},  // 35
    {"SG mgr log migrate", ThPoolNonCritical},  // 36
    {"RecoveryTestThread", ThPoolNonCritical},  // 37
    {"SG async recovery", ThPoolNonCritical},  // 38
    {"SG mgr takeover", ThPoolNonCritical},  // 39
    {"DS prefetch handler", ThPoolNone},  // 40
    {"Receive worker", ThPoolRcvWorkers},  // 41
    {"TcpConnTab listen", ThPoolDaemonStartup},  // 42
    {"Nsd ServerRedrive OnLease", ThPoolDaemonStartup},  // 43
    {"zvdsh command", ThPoolNone},  // 44
    {"Test revoke worker", ThPoolRevokeWorkers},  // 45
    {"Inode revoke worker", ThPoolRevokeWorkers},  // 46
    {"Direct I/O handler", ThPoolNone},  // 47
    {"Alloc revoke worker", ThPoolRevokeWorkers},  // 48
    {"Inode alloc revoke worker", ThPoolRevokeWorkers},  // 49
    {"Mnode revoke worker", ThPoolRevokeWorkers},  // 50
    {"Background file deletion", ThPoolNone},  // 51
    {"Range revoke worker", ThPoolRangeRevokeWorkers},  // 52
    {"Toss buffers handler", ThPoolNone},  // 53
    {"Disk lease thread", ThPoolDaemonStartup},  // 54
    {"Log test", ThPoolNonCritical},  // 55
    {"Daemon shutdown", ThPoolNonCritical},  // 56
    {"Command msg handler", ThPoolNonCritical},  // 57
    {"Propagate sgDesc worker", ThPoolNonCritical},  // 58
    {"Open disk", ThPoolNonCritical},  // 59
    {"Dealloc helper", ThPoolNonCritical},  // 60
    {"Daemon startup", ThPoolDaemonStartup},  // 61
    {"VLEX group recovery", ThPoolDaemonStartup},  // 62
    {"Start ServerReady handler", ThPoolDaemonStartup},  // 63
    {"zvcrfs command", ThPoolNone},  // 64
    {"GroupProtocolDriverThread", ThPoolDaemonStartup},  // 65
    {"BrokenConnectionHandlerThread", ThPoolDaemonStartup},  // 66
    {"zvdelfs command", ThPoolNone},  // 67
    {"zvlsfs command", ThPoolNone},  // 68
    {"zvchfs command", ThPoolNone},  // 69
    {"zvadddisk command", ThPoolNone},  // 70
    {"zvdeldisk command", ThPoolNone},  // 71
    {"zvrpldisk command", ThPoolNone},  // 72
    {"zvchdisk command", ThPoolNone},  // 73
    {"zvlsdisk command", ThPoolNone},  // 74
    {"zvfsck command", ThPoolNone},  // 75
    {"zvrestripefs command", ThPoolNone},  // 76
    {"vlexadm dump command", ThPoolNone},  // 77
    {"zvdbfs command", ThPoolNone},  // 78
    {"mount command", ThPoolNone},  // 79
    {"zvdf command", ThPoolNone},  // 80
    {"zvstatus command", ThPoolNone},  // 81
    {"zvquotaon command", ThPoolNone},  // 82
    {"zvquotaoff command", ThPoolNone},  // 83
    {"zvlsquota command", ThPoolNone},  // 84
    {"zvrepquota command", ThPoolNone},  // 85
    {"zvedquota command", ThPoolNone},  // 86
    {"zvcheckquota command", ThPoolNone},  // 87
    {"Null handler", ThPoolNone},  // 88
    {"Synch timeout", ThPoolNonCritical},  // 89
    {"Buffer pool helper", ThPoolDaemonStartup},  // 90
    {"BRT handler", ThPoolNone},  // 91
    {"Connection handler", ThPoolNone},  // 92
    {"zvctlfs command", ThPoolNone},  // 93
    {"fcntl revoke worker", ThPoolRecLockRevokeWorkers},  // 94
    {"TcpConnTab receive", ThPoolDaemonStartup},  // 95
    {"Expand last block handler", ThPoolNone},  // 96
    {"Idle MB msg worker", ThPoolMBHandler},  // 97
    {"InodeScanPrefetchWorker", ThPoolNonCritical},  // 98
    {"Idle sync msg worker", ThPoolMBHandler},  // 99
    {"Put ACL handler", ThPoolNone},  // 100
    {"fcntl remote retry send", ThPoolNone},  // 101
    {"chown handler", ThPoolNone},  // 102
    {"SG ACL garbage collector", ThPoolNonCritical},  // 103
    {"update Mtime", ThPoolNone},  // 104
    {"Two node quorum time out thread", ThPoolDaemonStartup},  // 105
    {"zvchmgr command", ThPoolNone},  // 106
    {"Kernel logGenIF handler", ThPoolNone},  // 107
    {"Kernel logSpecIF handler", ThPoolNone},  // 108
    {"FpreAlloc handler", ThPoolNone},  // 109
    {"Expand Inode files worker", ThPoolNonCritical},  // 110
    {"zvchpool command", ThPoolNone},  // 111
    {"parallel zvrestripefs worker", ThPoolNonCritical},  // 112
    {"Test thread", ThPoolNonCritical},  // 113
    {"DS xfer handler", ThPoolNone},  // 114
    {"Create Mix handler", ThPoolNone},  // 115
    {"PFSCK parallel worker", ThPoolNonCritical},  // 116
    {"DM create session handler", ThPoolNone},  // 117
    {"DM destroy session handler", ThPoolNone},  // 118
    {"DM set disp handler", ThPoolNone},  // 119
    {"DM set eventlist handler", ThPoolNone},  // 120
    {"TM monitor storage level", ThPoolDaemonStartup},  // 121
    {"Clean buffer", ThPoolNone},  // 122
    {"SetXAttr handler", ThPoolNone},  // 123
    {"DM get eventlist handler", ThPoolNone},  // 124
    {"DM get all disp handler", ThPoolNone},  // 125
    {"DM get all sessions handler", ThPoolNone},  // 126
    {"DM check access right handler", ThPoolNone},  // 127
    {"DM Respond event handler", ThPoolNone},  // 128
    {"DM Get events handler", ThPoolNone},  // 129
    {"DM Find eventmsg handler", ThPoolNone},  // 130
    {"DM Create Userevent handler", ThPoolNone},  // 131
    {"DM Is Mounted SG handler", ThPoolNone},  // 132
    {"Events exporter listener", ThPoolDaemonStartup},  // 133
    {"Events exporter sender", ThPoolNonCritical},  // 134
    {"zvdefragfs command", ThPoolNone},  // 135
    {"DM Get All Tokens handler", ThPoolNone},  // 136
    {"DM Set DM attr handler", ThPoolNone},  // 137
    {"DM Get DM attr handler", ThPoolNone},  // 138
    {"Idle dmapi eventbox worker", ThPoolMBHandler},  // 139
    {"DM Sync data eventbox worker", ThPoolNone},  // 140
    {"DM ASync data eventbox worker", ThPoolNone},  // 141
    {"DM Sync namesp eventbox worker", ThPoolNone},  // 142
    {"DM ASync namesp eventbox worker", ThPoolNone},  // 143
    {"DM Cancel eventbox worker", ThPoolNone},  // 144
    {"DM Mount eventbox worker", ThPoolNone},  // 145
    {"DM Sync user eventbox worker", ThPoolNone},  // 146
    {"DM ASync user eventbox worker", ThPoolNone},  // 147
    {"DM request right", ThPoolNone},  // 148
    {"DM release right", ThPoolNone},  // 149
    {"DM upgrade right", ThPoolNone},  // 150
    {"DM downgrade right", ThPoolNone},  // 151
    {"DM query right", ThPoolNone},  // 152
    {"DM Remove DM attr handler", ThPoolNone},  // 153
    {"DM set region handler", ThPoolNone},  // 154
    {"DM get region handler", ThPoolNone},  // 155
    {"FailureNotifyThread", ThPoolDaemonStartup},  // 156
    {"DM get disps for mount handler", ThPoolNone},  // 157
    {"DM setReturnOnDestroy handler", ThPoolNone},  // 158
    {"DM get all dmattr handler", ThPoolNone},  // 159
    {"TM Monitor Resources", ThPoolDaemonStartup},  // 160
    {"BRT handler relinquish", ThPoolNone},  // 161
    {"DM LkObj revoke worker", ThPoolRevokeWorkers},  // 162
    {"DM get bulkattr handler", ThPoolNone},  // 163
    {"DM get bulkall handler", ThPoolNone},  // 164
    {"DM sync by handle handler", ThPoolNone},  // 165
    {"Idle prefetch/writebehind worker", ThPoolPrefetchWorkers},  // 166
    {"Prefetch worker", ThPoolNone},  // 167
    {"Writebehind worker", ThPoolNone},  // 168
    {"DM get diratts handler", ThPoolNone},  // 169
    {"DM Timeout Watchdog", ThPoolNonCritical},  // 170
    {"DS start handler", ThPoolNone},  // 171
    {"DS stop handler", ThPoolNone},  // 172
    {"DS abort handler", ThPoolNone},  // 173
    {"DM get allocinfo handler", ThPoolNone},  // 174
    {"DM get mountinfo handler", ThPoolNone},  // 175
    {"IsFileMapped handler", ThPoolNone},  // 176
    {"DM move event handler", ThPoolNone},  // 177
    {"Tell Daemon To Die", ThPoolNonCritical},  // 178
    {"ReduceStorageUseHandlerThread", ThPoolNone},  // 179
    {"dmGetSessLocAndInfoHandlerThread", ThPoolNone},  // 180
    {"EE WatchDog Thread", ThPoolDaemonStartup},  // 181
    {"DM set fileattr handler", ThPoolNone},  // 182
    {"SG Exception RedriveOnLease", ThPoolSGException},  // 183
    {"SG Exception LocalPanic", ThPoolSGException},  // 184
    {"SG Exception ForcedUnmount", ThPoolSGException},  // 185
    {"SG Exception RemoteFailure", ThPoolSGException},  // 186
    {"SG Exception QuiesceResign", ThPoolSGException},  // 187
    {"SG Exception QuiesceQuota", ThPoolSGException},  // 188
    {"SG Exception EndUse", ThPoolSGException},  // 189
    {"SG Exception LogAlmostFull", ThPoolSGException},  // 190
    {"SG Exception LogBufferFull", ThPoolSGException},  // 191
    {"NSD I/O Worker", ThPoolNsdWorkers},  // 192
    {"zvcrsnapshot command", ThPoolNone},  // 193
    {"zvdelsnapshot command", ThPoolNone},  // 194
    {"zvressnapshot command", ThPoolNone},  // 195
    {"SMBOpen LkObj revoke worker", ThPoolRevokeWorkers},  // 196
    {"SMBOpLk LkObj revoke worker", ThPoolRevokeWorkers},  // 197
    {"Snapshot CopyOnWrite handler", ThPoolNone},  // 198
    {"UID Remapping worker", ThPoolMBHandler},  // 199
    {"PerDiskInfo Thread", ThPoolNonCritical},  // 200
    {"zvlssnapshot handler", ThPoolNone},  // 201
    {"SharedHashTab release handler", ThPoolNone},  // 202
    {"SharedHashTab acq token handler", ThPoolNone},  // 203
    {"File block read fetch handler", ThPoolNone},  // 204
    {"File block write fetch handler", ThPoolNone},  // 205
    {"Dir block read fetch handler", ThPoolNone},  // 206
    {"Symlink read fetch handler", ThPoolNone},  // 207
    {"ACL block fetch handler", ThPoolNone},  // 208
    {"Xattr block fetch handler", ThPoolNone},  // 209
    {"zvdefquotaon command", ThPoolNone},  // 210
    {"zvdefquotaoff command", ThPoolNone},  // 211
    {"Clean file", ThPoolNone},  // 212
    {"zvdefedquota command", ThPoolNone},  // 213
    {"Daemon UMALLOC handler", ThPoolNone},  // 214
    {"GetInodeBlockThread", ThPoolNone},  // 215
    {"FreeInodeBlockThread", ThPoolNone},  // 216
    {"InodeDeleteThread", ThPoolNone},  // 217
    {"PingerThread", ThPoolDaemonStartup},  // 218
    {"Pyxolon GetCookies Thread", ThPoolNone},  // 219
    {"Pyxolon GetLockedMap Thread", ThPoolNone},  // 220
    {"Pyxolon GetMaxLeases Thread", ThPoolNone},  // 221
    {"Pyxolon GetVersion Thread", ThPoolNone},  // 222
    {"Pyxolon GetVolByCookie Thread", ThPoolNone},  // 223
    {"Pyxolon GetVolCookie Thread", ThPoolNone},  // 224
    {"Pyxolon Init Thread", ThPoolNone},  // 225
    {"Pyxolon SetFileSize Thread", ThPoolNone},  // 226
    {"Pyxolon UnlockMap Thread", ThPoolNone},  // 227
    {"HandleQuorumLoss thread", ThPoolDaemonStartup},  // 228
    {"CSKey Change Thread", ThPoolRcvWorkers},  // 229
    {"File block random read fetch handler", ThPoolNone},  // 230
    {"File block random write fetch handler", ThPoolNone},  // 231
    {"Pyxolon Instance list cleanup thread", ThPoolNonCritical},  // 232
    {"ThCond::waitWithTimeout thread", ThPoolDaemonStartup},  // 233
    {"Pyxolon zvpyxrepairfs command", ThPoolNone},  // 234
    {"Retrieve DiskAddr Thread", ThPoolNone},  // 235
    {"Buffer pool adjustment thread", ThPoolNonCritical},  // 236
    {"VLEX group recovery phase 3", ThPoolNonCritical},  // 237
    {"Fileid command", ThPoolNone},  // 238
    {"Alloc Recovery Helper Thread", ThPoolNonCritical},  // 239
    {"Alloc Reduce Helper Thread", ThPoolNonCritical},  // 240
    {"Auth Thread", ThPoolNonCritical},  // 241
    {"Paxos Challenge Thread", ThPoolDaemonStartup},  // 242
    {"Nsd Access Info command", ThPoolNone},  // 243
    {"Local Disk Discovery Thread", ThPoolNonCritical},  // 244
    {"NSD Local Access Discovery Thread", ThPoolNone},  // 245
    {"Write sgDesc worker", ThPoolNonCritical},  // 246
    {"Log open worker", ThPoolNonCritical},  // 247
    {"Write disk desc worker", ThPoolNonCritical},  // 248
    {"Ialloc mgr init worker", ThPoolNonCritical},  // 249
    {"Alloc summary file worker", ThPoolNonCritical},  // 250
    {"Alloc map format worker", ThPoolNonCritical},  // 251
    {"Alloc map rewrite worker", ThPoolNonCritical},  // 252
    {"Alloc region recovery worker", ThPoolNonCritical},  // 253
    {"Ialloc map format worker", ThPoolNonCritical},  // 254
    {"Inode file format worker", ThPoolNonCritical},  // 255
    {"Inode expand worker", ThPoolNonCritical},  // 256
    {"Disk invalidate worker", ThPoolNonCritical},  // 257
    {"Disk descriptor worker", ThPoolNonCritical},  // 258
    {"Delete snapshot worker", ThPoolNonCritical},  // 259
    {"Restore snapshot worker", ThPoolNonCritical},  // 260
    {"List snapshot worker", ThPoolNonCritical},  // 261
    {"Check inode worker", ThPoolNonCritical},  // 262
    {"Make disk worker", ThPoolNonCritical},  // 263
    {"Relinquish Attr ByteRange handler", ThPoolNonCritical},  // 264
};

namespace {
constexpr bool rowIs(ThreadName n, std::string_view text) {
  return ThreadNameTable[n].text == text;
}
// An initialiser list shorter than the array leaves null texts at its end, which ThreadName2String
// would hand to its callers; the assertion below stops the build instead.
constexpr bool everyRowGiven() {
  for (const auto& e : ThreadNameTable)
    if (e.text == nullptr) return false;
  return true;
}
}  // namespace
ORVO_THREAD_NAMES(ORVO_NAMED_ROW_PIN)
static_assert(everyRowGiven(), "ThreadNameTable has fewer rows than ThNameTableSize");

const char* (*threadMsgNameHook)(uint16_t service, uint8_t type) = nullptr;

// delayUntil sleeps and reads the time through these two pointers, so a replacement clock needs a
// sleeper that moves it on, or the delay does not end.
void (*Thread::delaySleeper)(const HiResTime& interval) = realDelaySleep;
int (*Thread::delayClock)(HiResTime* now) = kxGetTimeOfDay;

ThreadGlobalState TH;

// Maps the whole area at a fixed address. MAP_FIXED_NOREPLACE makes mmap fail where something is
// mapped already instead of replacing it, and MAP_NORESERVE keeps frames that are not in use from
// reserving swap space.
void saveStackStorage() {
  if (stackEnd != nullptr) return;
  void* wantP = reinterpret_cast<void*>(kAddrMap.threadStacks.base);
  void* p = mmap(wantP, kAddrMap.threadStacks.size, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
  LOGASSERT(p == wantP);
  stackNextFrame = static_cast<char*>(wantP);
  stackEnd = reinterpret_cast<char*>(kAddrMap.threadStacks.end());
}

// Returns the top of the frame, from which the constructor subtracts the frame size to find its
// low end. A frame whose top would reach stackEnd is not given out.
char* get_next_stack_frame() {
  if (stackEnd == nullptr) saveStackStorage();
  // Frames are handed out once (idle threads keep theirs); past the area's
  // end there is none, and the pointer stays where it is.
  char* const next = stackNextFrame + ThreadStackFrameSize;
  if (next >= stackEnd) return nullptr;
  stackNextFrame = next;
  return next;
}

ThreadGlobalState::ThreadGlobalState() {
  // Every class traces fully until the configuration sets the real levels.
  for (int c = 0; c < TRC_NCLASSES; c++)
    if (c != TRC_USER1 && c != TRC_USER2) TraceFlagsP[c] = 9;

  int rc = pthread_key_create(&threadKey, nullptr);
  LOGASSERT(rc == 0);
  rc = pthread_key_create(&kernelThreadIdKey, nullptr);
  LOGASSERT(rc == 0);
  pthread_setspecific(threadKey, NoDescriptor);
  pthread_setspecific(kernelThreadIdKey, NoDescriptor);
  // Set only after both keys exist, because currentThP reads threadKey as soon as this is true.
  keysCreated = true;

  // The mutex, the pools and the empty slots must be ready before the main descriptor is built
  // below, because the Thread constructor takes the mutex and a slot through TH.
  threadStateMutex.init(MutexNameThreadState);
  nThreads = 0;
  sequenceNum.store(1);
  maxPoolSizeP = privateMaxPoolSize;
  highestPoolSizeP = privateHighestPoolSize;
  currentPoolSizeP = privateCurrentPoolSize;
  for (int p = 0; p < ThPoolCount; p++)
    maxPoolSizeP[p] = highestPoolSizeP[p] = currentPoolSizeP[p] = 0;
  // With every pool at 0, this gives ThPoolNonCritical all 512 places.
  Thread::rebalanceThreadPools();
  mainP = nullptr;
  threadList = nullptr;
  idleList = nullptr;
  nextSlot = 0;
  for (Thread*& s : slots) s = nullptr;
  suspendResumeMutex.init(MutexNameSuspendResume);
  initialised = false;

  Errno err = E_OK;
  // A create argument of 0 makes a descriptor for the thread that is already running: no stack
  // frame is taken and no thread started. It counts in TH.nThreads but not in a pool.
  mainP = new Thread(ThNameMain, ThPoolDaemonStartup, nullptr, nullptr, 0, &err);
  LOGASSERT(mainP != NULL);
  LOGASSERT(err == E_OK);
  // The device is not open yet; registerStack learns the kernel thread id.
  mainP->pthread = pthread_self();
  mainP->ownerToken = synchMakeToken();
  mainP->resetGlobals();
}

// Because this is noexcept, a new expression that gets null skips the constructor and yields null,
// which newThread tests for.
void* Thread::operator new(size_t size) noexcept { return ::operator new(size, std::nothrow); }

void Thread::operator delete(void* p) {
  static_cast<Thread*>(p)->magic = ThreadMagicDead;
  ::operator delete(p);
}

// Builds a descriptor, lists it and, when create is set, starts its thread. Failure is told
// through err alone; by then the slot and the list entry have been undone, so newThread can delete
// the object without unlistM.
Thread::Thread(ThreadName name, ThreadPoolName pool, void (*body)(void*), void* parm,
               unsigned create, Errno* err)
    : magic(ThreadMagic),
      next(nullptr),
      prev(nullptr),
      idleNext(nullptr),
      name(name),
      pool(pool),
      handle(0),
      parm(parm),
      body(body),
      state(ThStateRunning),
      reason("Initial reason"),
      suspendCount(0),
      selectFd(-1),
      exitRoutine(nullptr),
      exitParm(nullptr),
      waitMutex(nullptr),
      waitCond(nullptr),
      waitStart(0, 0),
      delayEnd(*HiResTime::neverP),
      waitingFor(nullptr),
      waitTargetKind(WaitTargetNone),
      prevWaitTargetKind(WaitTargetNone),
      pthread(0),
      unblockParkAtStart(false),
      kernelThreadId(-1),
      highStackP(nullptr),
      stackLowP(nullptr),
      perThreadGlobals{},
      buffers{},
      randomBatchP(nullptr),
      waitingForBuf_{} {
  *err = E_OK;
  suspendCond.init(&TH.suspendResumeMutex, CondvarNameSuspendResume);
  clearWaitTarget();
  buffers[0] = static_cast<char*>(malloc(ThreadBufferSize));
  buffers[1] = static_cast<char*>(malloc(ThreadBufferSize));
  if (buffers[0] == nullptr || buffers[1] == nullptr) {
    *err = E_NOMEM;
    return;
  }

  TH.threadStateMutex.acquire();
  LOGASSERT(TH.nThreads < MAX_ORVO_THREADS);
  int slot = -1;
  // The search begins after the slot used last and wraps round, so a slot that was just freed is
  // not the first to be taken again.
  for (int i = TH.nextSlot; i < MAX_ORVO_THREADS && slot < 0; i++)
    if (TH.slots[i] == nullptr) slot = i;
  for (int i = 0; i < TH.nextSlot && slot < 0; i++)
    if (TH.slots[i] == nullptr) slot = i;
  if (slot < 0) {
    TH.threadStateMutex.release();
    *err = E_NOMEM;
    return;
  }
  TH.slots[slot] = this;
  TH.nextSlot = (slot + 1) % MAX_ORVO_THREADS;
  handle = slot;
  newHandle();
  pthread_attr_t attr;
  if (create) {
    char* stack_addr = get_next_stack_frame();
    if (stack_addr == nullptr) {
      // Every frame is taken: the caller gets no thread, as with a full pool.
      TRACE(TRC_THREAD, 1, TRC_THREAD_CREATE_FAILED, name, static_cast<uint32_t>(E_NOMEM));
      TH.slots[slot] = nullptr;
      TH.threadStateMutex.release();
      *err = E_NOMEM;
      return;
    }
    stackLowP = stack_addr - ThreadStackFrameSize;
    // The lowest page of the frame is made inaccessible, so a stack that grows too far faults
    // there instead of running into the frame below. That leaves ThreadStackFrameSize less 4096
    // bytes for use.
    int rc = mprotect(stackLowP, GuardPageSize, PROT_NONE);
    LOGASSERT(rc == 0);
    rc = pthread_attr_init(&attr);
    LOGASSERT(rc == 0);
    rc = pthread_attr_setstack(&attr, stackLowP, ThreadStackFrameSize);
    LOGASSERT(rc == 0);
  }
  TH.nThreads++;
  int rc = 0;
  {
    // Held until pthread is set: the cleanup signals the listed threads by it.
    sigset_t before;
    lockListLinks(&before);
    next = TH.threadList;
    if (next != nullptr) next->prev = this;
    TH.threadList = this;
    // The new thread inherits the signal mask of this moment, in which SIGUSR1 is blocked. The
    // flag tells startRoutine to unblock it when the starter had it unblocked.
    unblockParkAtStart = sigismember(&before, SIGUSR1) == 0;
    // The new thread may run at once, but callBody stops at threadStateMutex until this
    // constructor has released it.
    if (create) rc = pthread_create(&pthread, &attr, startRoutine, this);
    unlockListLinks(before);
  }
  if (create) {
    pthread_attr_destroy(&attr);
    if (rc != 0) {
      TRACE(TRC_THREAD, 1, TRC_THREAD_CREATE_FAILED, name, static_cast<uint32_t>(rc));
      pthread = 0;
      *err = rc;
      unlistM();
    }
  }
  TH.threadStateMutex.release();
}

// Frees the buffers only; a descriptor that is still listed must be taken out with unlistM first.
Thread::~Thread() {
  free(buffers[0]);
  free(buffers[1]);
  buffers[0] = buffers[1] = nullptr;
}

// Undoes the listing done by the constructor. threadStateMutex must be held, because the slot and
// nThreads change here along with the links.
void Thread::unlistM() {
  TH.slots[handle & SlotMask] = nullptr;
  {
    sigset_t before;
    // False means that this thread holds the link lock already, and the release is then left to
    // whoever took it.
    const bool linked = lockListLinks(&before);
    if (prev != nullptr)
      prev->next = next;
    else if (TH.threadList == this)
      TH.threadList = next;
    if (next != nullptr) next->prev = prev;
    next = prev = nullptr;
    if (linked) unlockListLinks(before);
  }
  TH.nThreads--;
}

bool Thread::lockListLinks(sigset_t* before) { return lockListLinksUnless(nullptr, before); }

// Takes the lock over the next and prev links. False means it was not taken, either because this
// thread has it already or because stuck said that its holder will not give it back. The signal
// mask is then as it was before, and unlockListLinks must not be called.
bool Thread::lockListLinksUnless(bool (*stuck)(pthread_t holder), sigset_t* before) {
  sigset_t park;
  sigemptyset(&park);
  sigaddset(&park, SIGUSR1);
  // Blocked before the lock is tried, so that no SIGUSR1 handler can run on the holder between
  // taking the lock and giving it back.
  pthread_sigmask(SIG_BLOCK, &park, before);
  const pthread_t self = pthread_self();
  if (pthread_equal(TH.listLinkOwner.load(), self)) {
    pthread_sigmask(SIG_SETMASK, before, nullptr);
    return false;
  }
  if (stuck == nullptr) {
    TH.listLinkMutex.lock();
  } else {
    // A holder that runs gives the lock back (it holds it across a thread's
    // creation only); one stopped for good never does.
    while (!TH.listLinkMutex.try_lock()) {
      const pthread_t holder = TH.listLinkOwner.load();
      // The owner reads as zero between another thread's locking and its store below; there is
      // nobody to ask about then, so the loop tries again.
      if (holder != pthread_t{} && stuck(holder)) {
        pthread_sigmask(SIG_SETMASK, before, nullptr);
        return false;
      }
      sched_yield();
    }
  }
  TH.listLinkOwner.store(self);
  return true;
}

void Thread::unlockListLinks(const sigset_t& before) {
  // The owner is cleared before the unlock, or the store could wipe out the entry of the next
  // holder. The mask comes back last, so that a pending SIGUSR1 is delivered once the lock is
  // free.
  TH.listLinkOwner.store(pthread_t{});
  TH.listLinkMutex.unlock();
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// Keeps the kind of the wait just ended in prevWaitTargetKind; a second call in a row turns that
// into WaitTargetNone too. The constructor also relies on this to give waitTarget its first
// contents.
void Thread::clearWaitTarget() {
  prevWaitTargetKind = waitTargetKind;
  waitTargetKind = WaitTargetNone;
  memset(&waitTarget, 0, sizeof waitTarget);
  waitTarget.node = 0xFFFFFFFF;
}

// Keeps the slot and puts a new sequence number above it, so a handle read earlier no longer
// matches: slot 5 with sequence 3 gives 5 + 3 * 512 = 1541. The shift keeps 23 bits of the
// sequence, so the numbers repeat after 8388608 steps.
void Thread::newHandle() {
  // Renames run without the thread-state mutex, hence the atomic sequence.
  uint32_t seq = TH.sequenceNum.fetch_add(1, std::memory_order_relaxed);
  handle = (handle & SlotMask) + (seq << SlotBits);
}

// callBody runs this before each piece of work, so a reused thread does not see what the work
// before it left. Words 3 and 4 are the two that do not start at zero.
void Thread::resetGlobals() {
  for (intptr_t& w : perThreadGlobals) w = 0;
  perThreadGlobals[3] = 3;
  perThreadGlobals[4] = -1;
}

// Null means that the thread has no descriptor, whether its key was never set or holds
// NoDescriptor. Code that can run on such a thread has to test for it.
Thread* Thread::currentThP() {
  // Objects built before TH (other files' statics) ask before the keys exist.
  if (!TH.keysCreated) return nullptr;
  void* v = pthread_getspecific(TH.threadKey);
  return v == nullptr || v == NoDescriptor ? nullptr : static_cast<Thread*>(v);
}

// Must run on the thread t itself, because pthread_setspecific sets a value for the calling thread
// alone. From here on currentThP finds t.
void Thread::registerStack(char* top, int, Thread* t) {
  int kernelId = kxGetThreadID();
  t->highStackP = top;
  t->ownerToken = synchMakeToken();
  // The other threads get theirs in callBody, under threadStateMutex.
  if (t == TH.mainP) t->kernelThreadId = kernelId;
  pthread_setspecific(TH.threadKey, t);
  pthread_setspecific(TH.kernelThreadIdKey,
                      reinterpret_cast<void*>(static_cast<intptr_t>(kernelId)));
}

void* Thread::startRoutine(void* arg) {
  Thread* t = static_cast<Thread*>(arg);
  if (t->unblockParkAtStart) {
    sigset_t park;
    sigemptyset(&park);
    sigaddset(&park, SIGUSR1);
    pthread_sigmask(SIG_UNBLOCK, &park, nullptr);
  }
  TRACE(TRC_THREAD, 3, TRC_THREAD_START, t->name, t->handle);
  // No new work starts once the daemon is going down. newThread counted the
  // work in its pool and listed the thread as running: both are undone, and
  // the descriptor (which the starter may still hold) is marked failed.
  if (DaemonShuttingDown.load(std::memory_order_relaxed)) {
    // While the daemon goes down its thread list is walked without the
    // mutex (which then refuses), so the thread stays listed, marked failed,
    // and parks for good as every thread does then; its work is no longer
    // counted in its pool.
    TH.threadStateMutex.acquire();
    poolAdd(t->pool, -1);
    t->state = ThStateFailed;
    TH.threadStateMutex.release();
    for (;;) pause();
  }
  // The registered top lies in this frame, so data kept here sits above it.
  char top;
  registerStack(&top, ThreadStackFrameSize, t);
  // callBody never returns, so the frame that holds top lives as long as the thread does.
  callBody(t);
}

// Completes the set-up begun by the constructor of TH, then hands this thread to mainRoutine,
// whose return counts as a failure.
void Thread::classInit(void (*mainRoutine)(int), int arg) {
  Errno err = kxThreadInitOrTerm(0);
  LOGASSERT(err == E_OK);
  // The table has 24 rows with this default pool, so with the other pools still at 0,
  // ThPoolNonCritical drops from 512 places to 488.
  changeThreadPoolSize(ThPoolDaemonStartup, countDefaultPool(ThPoolDaemonStartup));
  TH.initialised = true;
  mainRoutine(arg);
  logAssertFailed(2, __FILE__, __LINE__, 0, 0, 0, nullptr, "\"main routine\" == \"returned\"");
}

// Runs the thread's first work, then parks it on the idle list and runs whatever newThread gives
// it next. body and parm are read under threadStateMutex, the mutex under which newThread replaces
// them.
void Thread::callBody(Thread* t) {
  kxSetPageoutThread();
  int kernelId =
      static_cast<int>(reinterpret_cast<intptr_t>(pthread_getspecific(TH.kernelThreadIdKey)));
  TH.threadStateMutex.acquire();
  t->kernelThreadId = kernelId;
  for (;;) {
    void (*work)(void*) = t->body;
    void* workParm = t->parm;
    TH.threadStateMutex.release();
    t->resetGlobals();
    work(workParm);

    // The rename comes before the thread is on the idle list; done later, it could overwrite the
    // name that newThread gives with the next work.
    changeName(ThNameIdle);
    TH.threadStateMutex.acquire();
    poolAdd(t->pool, -1);
    t->idleNext = TH.idleList;
    TH.idleList = t;
    TH.threadStateMutex.release();

    // By now newThread can already have picked this thread, but the new work waits until the exit
    // routine is over. The pointer is cleared before the call, so the routine is not run again
    // after the next work.
    if (t->exitRoutine != nullptr) {
      void (*routine)(void*) = t->exitRoutine;
      t->exitRoutine = nullptr;
      routine(t->exitParm);
    }

    t->state = ThStateIdle;
    // If newThread resumed the thread before it got here, suspendCount is -1, rises to 0 and
    // suspend returns without waiting, so the wake-up is not lost.
    suspend(0, "Idle thread waiting for work");
    t->state = ThStateRunning;
    TH.threadStateMutex.acquire();
  }
}

// Starts body(parm) on an idle or a new thread; null means that the pool is full or that no thread
// could be made. Short work may be over before the caller looks at the descriptor, which can then
// belong to other work.
Thread* newThread(ThreadName name, void (*body)(void*), void* parm, ThreadPoolName pool) {
  LOGASSERT(pool < ThPoolCount);
  TH.threadStateMutex.acquire();
  // A name outside the table, such as a message handler's, stays in ThPoolNone and is held to the
  // limit of that entry.
  if (pool == ThPoolNone)
    pool = name < ThNameTableSize ? ThreadNameTable[name].defaultPool : ThPoolNone;
  if (poolCount(pool) >= TH.maxPoolSizeP[pool]) {
    TH.threadStateMutex.release();
    TRACE(TRC_THREAD, 1, TRC_THREAD_POOL_FULL, name, static_cast<uint32_t>(pool));
    return nullptr;
  }
  // The place is taken before the mutex is released, so two callers cannot both get the last one.
  // The failure path at the end gives it back, but leaves the highest count as it is.
  poolAdd(pool, 1);
  if (poolCount(pool) > TH.highestPoolSizeP[pool]) TH.highestPoolSizeP[pool] = poolCount(pool);

  if (Thread* t = TH.idleList) {
    TH.idleList = t->idleNext;
    t->idleNext = nullptr;
    t->body = body;
    t->parm = parm;
    t->pool = pool;
    t->name = name;
    t->newHandle();
    TH.threadStateMutex.release();
    // The thread can start the work at once, so its fields are complete before this call, and
    // threadStateMutex is already free for callBody to take.
    Thread::resume(t);
    return t;
  }
  TH.threadStateMutex.release();

  Errno err = E_OK;
  Thread* t = new Thread(name, pool, body, parm, 1, &err);
  if (t != nullptr && err == E_OK) return t;
  if (t != nullptr) {
    t->magic = ThreadMagicDead;
    t->state = ThStateFailed;
    delete t;
  }
  TH.threadStateMutex.acquire();
  poolAdd(pool, -1);
  TH.threadStateMutex.release();
  return nullptr;
}

void Thread::changeName(ThreadName name) {
  Thread* t = currentThP();
  if (t != nullptr) t->changeThName(name);
}

// A rename changes the handle as well, so one read before it no longer matches the thread.
void Thread::changeThName(ThreadName n) {
  name = n;
  newHandle();
}

// A thread keeps one routine, and a second call replaces the first. callBody runs it on the same
// thread once the current work has returned; without a descriptor the call does nothing.
void Thread::atexit(void (*routine)(void*), void* parm) {
  Thread* t = currentThP();
  if (t == nullptr) return;
  t->exitRoutine = routine;
  t->exitParm = parm;
}

void Thread::cede(int, const char*) {
  if (!DaemonShuttingDown.load(std::memory_order_relaxed)) sched_yield();
}

// Adds one to the calling thread's count and waits while it is above 0. The loop tests the count
// again after each wake-up, so a stray one does not let the thread go.
void Thread::suspend(int, const char* why) {
  Thread* t = currentThP();
  LOGASSERT(t != NULL);
  TH.suspendResumeMutex.acquire();
  t->suspendCount++;
  t->reason = why;
  while (t->suspendCount > 0) t->suspendCond.wait(0, why);
  t->reason = "";
  TH.suspendResumeMutex.release();
}

// Takes one off without looking, so a resume that comes before its suspend is kept as -1 and
// cancels it; callBody relies on that. Only the step to exactly 0 signals.
void Thread::resume(Thread* t) {
  TH.suspendResumeMutex.acquire();
  t->suspendCount--;
  if (t->suspendCount == 0) t->suspendCond.signal();
  TH.suspendResumeMutex.release();
}

// Takes one off only when the count is above 0, so unlike resume it leaves no credit that would
// make a later suspend return at once. The test and the change share one hold of the mutex.
bool Thread::resumeSuspended(Thread* t) {
  ThMutexHolder h(&TH.suspendResumeMutex);
  if (t->suspendCount <= 0) return false;
  if (--t->suspendCount == 0) t->suspendCond.signal();
  return true;
}

// Sleeps in steps of at most 2000 seconds, so a delay of 5000 is slept as 2000, 2000 and 1000. The
// clock is read after each step, and an early wake-up only adds another step. A time already past
// returns without a sleep.
void Thread::delayUntil(HiResTime until, int, const char* why, const HiResTime* now) {
  Thread* t = currentThP();
  HiResTime k;
  delayClock(&k);
  if (t != nullptr) {
    t->delayEnd = until;
    t->waitStart = k;
    t->reason = why;
  }
  // delayFor passes in the reading from which it computed the end, so the whole delay is measured
  // from that one reading.
  HiResTime current = now != nullptr ? *now : k;
  while (earlier(current, until)) {
    const HiResTime longest(MaxDelayStepSeconds, 0);
    HiResTime step = until - current;
    if (earlier(longest, step)) step = longest;
    delaySleeper(step);
    HiResTime after;
    delayClock(&after);
    // A clock that went backwards must not stretch the delay.
    current = earlier(after, current) ? current + step : after;
  }
  if (t != nullptr) {
    t->reason = "";
    t->delayEnd = *HiResTime::neverP;
  }
}

// Walks the thread list unlocked, as the diagnostics do (ThreadDiag.cpp); the
// mutex dump names a lock's holder with it.
constexpr int NoDistance = 0x7FFFFFFF;

// Finds the thread for an address by its token or else by the nearest registered stack top above
// it. With tops at 0x5000 and 0x9000, the address 0x4000 is 0x1000 and 0x5000 away, so the first
// wins. With no match the result is null and *distP is NoDistance.
__attribute__((no_sanitize("thread"))) Thread* Thread::stack2ThP(char* addr, int* distP) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(addr);
  // A lock word's owner mark off the fixed stack range is the holder's
  // token, never an address in some thread's stack.
  const bool onStackRange = a - synchStackBase < synchStackSize;
  Thread* best = nullptr;
  uintptr_t bestDist = NoDistance;
  for (Thread* t = TH.threadList; t != nullptr; t = t->next) {
    if (!onStackRange && t->ownerToken != 0 && a == t->ownerToken) {
      *distP = 0;
      return t;
    }
    // A distance that does not fit the answer is no stack of that thread.
    const uintptr_t top = reinterpret_cast<uintptr_t>(t->highStackP);
    // A thread that has not registered its stack has a null top and does not pass this test.
    if (top > a && top - a < bestDist) {
      best = t;
      bestDist = top - a;
    }
  }
  *distP = static_cast<int>(bestDist);
  return best;
}

void Thread::delayFor(HiResTime interval, int reasonCode, const char* why) {
  HiResTime k;
  delayClock(&k);
  delayUntil(k + interval, reasonCode, why, &k);
}

namespace {

constexpr int MaxWaitFd = 30000;

// The common wait of select and poll: 0 ready, 110 time-out, 233 error or
// hang-up on the descriptor, or the errno of a failed poll call.
Errno waitForFd(int fd, short events, HiResTime* timeout) {
  bool haveDeadline = timeout != nullptr && !isNever(*timeout);
  HiResTime deadline;
  // The deadline is fixed once, so that interruptions do not lengthen the wait.
  if (haveDeadline) deadline = HiResTime::now() + *timeout;
  for (bool first = true;; first = false) {
    timespec limit{};
    timespec* limitP = nullptr;
    if (haveDeadline) {
      // The first wait takes the timeout as given, a wait after an
      // interruption what is left of it, to the nanosecond.
      HiResTime remaining = first ? *timeout : deadline - HiResTime::now();
      if (remaining.seconds == 0 && remaining.nanoseconds == 0) return E_TIMEDOUT;
      limit = timespec{static_cast<time_t>(remaining.seconds),
                       static_cast<long>(remaining.nanoseconds)};
      limitP = &limit;
    }
    pollfd p{fd, events, 0};
    int rc = ::ppoll(&p, 1, limitP, nullptr);
    if (rc < 0) {
      // A signal does not end the wait; the loop works out the time left and polls again.
      if (errno == EINTR) continue;
      return errno;
    }
    if (rc == 0) {
      if (haveDeadline) return E_TIMEDOUT;
      continue;
    }
    // Error events win over readiness: a descriptor with both data and a hang-up gives
    // E_NODE_FAILED, which is why Thread::read tries a recv after that answer too.
    return (p.revents & (POLLERR | POLLHUP | POLLNVAL)) ? E_NODE_FAILED : E_OK;
  }
}

}  // namespace

// Waits for input in mode 1, output in mode 2 and error events alone in mode 3, with the
// descriptor shown in selectFd meanwhile. Ready, timed out and E_NODE_FAILED are ordinary answers;
// of the other errors only EBADF passes the assertion.
Errno Thread::select(int fd, int mode, HiResTime* timeout) {
  if (fd >= MaxWaitFd) return EBADF;
  LOGASSERT(mode >= 1 && mode <= 3);
  short events = mode == 1 ? POLLIN : mode == 2 ? POLLOUT : POLLERR;
  Thread* t = currentThP();
  if (t != nullptr) t->selectFd = fd;
  Errno rc = waitForFd(fd, events, timeout);
  if (t != nullptr) t->selectFd = -1;
  if (rc == E_OK || rc == E_TIMEDOUT || rc == E_NODE_FAILED) return rc;
  LOGASSERT_DATA(rc == EBADF, "select on fd %d failed with errno %d", fd, rc);
  return rc;
}

// Takes the event bits of the system's poll and, unlike select, hands on every error without an
// assertion. The text lies in the descriptor and not on the stack, as waitingFor points at it for
// the length of the wait.
Errno Thread::poll(int fd, int events, HiResTime* timeout) {
  if (fd >= MaxWaitFd) return EBADF;
  Thread* t = currentThP();
  if (t != nullptr) {
    snprintf(t->waitingForBuf_, sizeof t->waitingForBuf_, "poll on fd %d", fd);
    t->waitStart = HiResTime::now();
    // Dumps read the text without a lock; publish it once it is complete.
    __atomic_store_n(&t->waitingFor, static_cast<const char*>(t->waitingForBuf_), __ATOMIC_RELEASE);
  }
  Errno rc = waitForFd(fd, static_cast<short>(events), timeout);
  if (t != nullptr) {
    __atomic_store_n(&t->waitingFor, nullptr, __ATOMIC_RELEASE);
    t->clearWaitTarget();
  }
  return rc;
}

// pthread_kill returns its error number instead of setting errno, so the result can be passed on
// as it stands.
Errno Thread::wakeup() { return pthread_kill(pthread, SIGUSR1); }

// Gives ThPoolNonCritical whatever the other pools leave of the 512 places: if they are set to 24
// and 100, it gets 388. The assertion fails when that is less than the work now running there.
// Except in the constructor of TH, threadStateMutex must be held.
void Thread::rebalanceThreadPools() {
  int others = 0;
  for (int p = 0; p < ThPoolCount; p++)
    if (p != ThPoolNonCritical) others += TH.maxPoolSizeP[p];
  TH.maxPoolSizeP[ThPoolNonCritical] = MAX_ORVO_THREADS - others;
  LOGASSERT(TH.currentPoolSizeP[ThPoolNonCritical] <= TH.maxPoolSizeP[ThPoolNonCritical]);
}

// A size given for ThPoolNonCritical itself does not last, as rebalanceThreadPools works it out
// anew from the other pools.
void Thread::changeThreadPoolSize(ThreadPoolName pool, int n) {
  LOGASSERT(pool < ThPoolCount);
  TH.threadStateMutex.acquire();
  TH.maxPoolSizeP[pool] = n;
  rebalanceThreadPools();
  TH.threadStateMutex.release();
}

// Numbers fall in three ranges: the table, a gap that reads as the Unknown row, and the message
// handlers. buf is filled only for the last, so callers must use the returned pointer and not buf.
const char* ThreadName2String(ThreadName name, char* buf) {
  if (name < ThNameTableSize) return ThreadNameTable[name].text;
  if (name < ThNameFirstMsgHandler) return ThreadNameTable[ThNameUnknown].text;
  // The low byte of the offset is the service and the next byte the type: an offset of 0x0312 is
  // service 0x12, type 3.
  uint32_t msg = name - ThNameFirstMsgHandler;
  const char* msgName = threadMsgNameHook != nullptr
                            ? threadMsgNameHook(static_cast<uint16_t>(msg & 0xFF),
                                             static_cast<uint8_t>((msg >> 8) & 0xFF))
                            : "unknown service";
  if (buf == nullptr) return msgName;
  snprintf(buf, ThreadNameBufSize, "Msg handler %s", msgName);
  return buf;
}

// Swaps the bytes of the caller's own value, so it must be applied once to each; a second call
// brings the first order back.
void cnvThreadName(ThreadName* name) { swapInPlace(*name); }

void cnvThreadHandle(int* handle) {
  swapInPlace(*handle);
}
