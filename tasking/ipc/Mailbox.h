#pragma once
// Kernel-to-daemon mailboxes: the records that the daemon and the module
// share, and both sides' operations on them. The daemon lays the records out
// and serves them (tasking/ipc/Mailbox.cpp); the module takes, sends and
// frees them (kernext/KernelMailbox.cpp).
//
// The records pass only between our own processes of one node: native
// order, native pointers, the field order of the original layout with its
// 32-bit words for plain values. Their x86_64 layout is pinned at the end of
// this header; code derives every offset from the structs.
//
// Lock order: per class, the queue mutex before the free-list mutex: a
// worker puts a mailbox of disposition 3 back on its free list inside the
// queue-mutex section in which it takes its next request. No path takes the
// queue mutex while it holds the free-list mutex (termination only tries
// both); a handler runs with neither.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "classes/basic/Errno.h"
#include "tasking/sync/LockRanks.h"
#include "tasking/sync/ThCond.h"

using ThreadName = uint32_t;
class KernelOperation;

enum MailboxAllocType : int32_t {
  MBDaemonIO = 0,
  MBDaemonDiskIO = 1,
  MBDaemonErrIO = 2,
  MBDaemonErrDiskIO = 3,
  MBKernelWorker = 4,
  MBKernelDaemonToDie = 5,
  MBKernelSync = 6,
  MBKernelDmEventBox = 7,
  LAST_ALLOC_TYPE = 8,
};
const char* allocClass2Str(MailboxAllocType c);

// What the worker does with a mailbox once its handler returned.
enum MailboxMsgDisposition : int32_t {
  noReply = 0,
  sendReply = 1,
  conditionalSendReply = 2,
  freeMailbox = 3,
};

using MailboxMsgType = int32_t;
constexpr int N_MAILBOX_MSG_TYPES = 124;
// The synchronous data-management events, the only types of class 7.
enum : MailboxMsgType {
  MBdmDataEventSync = 67,
  MBdmNamespEventSync = 69,
  MBdmMountEvent = 72,
  MBdmUserEventSync = 73,
};

constexpr int N_IO_COUNTERS = 33;
// Classes 4 to 7 together: worker1Threads (at most 162) + 1 + 3 +
// dmapiWorkerThreads (at most 24), with room to spare.
constexpr int MAX_MB_WORKER_RECORDS = 192;

class Mailbox;
class KernelMailbox;
class DaemonMailbox;

struct MailboxQueue {
  Mailbox* first;
  Mailbox* last;
  int32_t count;
  int32_t pad;

  // Under the queue's mutex; both sides of the segment use these.
  inline void pushTail(Mailbox* mb);
  inline Mailbox* popHead();
};

// The header of every mailbox; a type's parameter record follows it.
class Mailbox {
 public:
  // ---- Daemon: set-up, registration, workers, teardown.
  // The segment words that locate the state (see MailboxSegmentWords).
  static Errno initializePhase1(struct MailboxSegmentWords* seg);
  // paramSize: the whole record of the type on this machine, header included.
  static void registerHandler(MailboxMsgType type, MailboxAllocType allocType,
                              void (*routine)(Mailbox*), int paramSize, ThreadName name,
                              MailboxMsgDisposition disposition);
  static Errno initializePhase2();
  static void startThreads();
  // The thread that reads the command queue; 12 when it cannot be started.
  static Errno startMsgQueueThread();
  static void msgHandlerBody(void* arg);
  static Errno getOneMailboxMessage(MailboxAllocType allocType, Mailbox* prev,
                                    MailboxMsgDisposition prevDisp, Mailbox** out);
  static Errno sendMsgReply(KernelMailbox* mb);
  static void terminateAll();
  static void waitForTermination();
  static void dumpState();
  static void resetStats();
  // Handlers answer 116 unless this holds.
  static bool daemonAcceptsRequests();
  // Whether the calling thread is a worker serving a kernel request now.
  static bool servingKernelRequest();
  // The calling thread's quota-exemption mask (bit 0: user limits not
  // enforced, bit 1: group limits), which a worker starts each request
  // with at 7; -1 for a thread that is not the daemon's.
  static void setQuotaMask(uint32_t mask);
  static int64_t quotaMask();

  // ---- Module: a request of disposition 3; the daemon owns it after 0.
  Errno sendToDaemon();

  char* parms() { return reinterpret_cast<char*>(this) + sizeof(Mailbox); }

  struct HandlerEntry {
    void (*rtnP)(Mailbox*);
    ThreadName threadName;
    MailboxMsgDisposition disposition;
    uint32_t count;
  };
  static HandlerEntry handlerP[N_MAILBOX_MSG_TYPES];
  static std::atomic<int> nMsgWorkerThreadsP[LAST_ALLOC_TYPE];
  static std::atomic<int> nWaitingMsgWorkerThreadsP[LAST_ALLOC_TYPE];

  int32_t msgType;         // MailboxMsgType
  uint32_t callerContext;  // cxiContext_t of the sending kernel operation
  int32_t allocType;       // MailboxAllocType, set when the daemon builds the record
  uint32_t pad0;
  Mailbox* link;           // free list or pending queue
  Mailbox* next;           // busy list; class 1 and 3: the segment's disk-I/O list
  Mailbox* prev;
  ThCond replyCond;        // bound to the class's queue mutex (classes 4 to 7)
  uint32_t replyPending;   // 1 while the sender waits
  uint32_t pad1;
};

void MailboxQueue::pushTail(Mailbox* mb) {
  mb->link = nullptr;
  if (last)
    last->link = mb;
  else
    first = mb;
  last = mb;
  count += 1;
}

Mailbox* MailboxQueue::popHead() {
  Mailbox* mb = first;
  if (!mb) return nullptr;
  first = mb->link;
  if (!first) last = nullptr;
  count -= 1;
  mb->link = nullptr;
  return mb;
}

// A mailbox as the module sends it.
class KernelMailbox : public Mailbox {
 public:
  // Module side: 0, 307, 41 (none free, may not wait), 678 (class 7 wait
  // ended by data management) or the class mutex's failure; null through
  // mbOut on failure.
  static Errno getFree(KernelOperation* op, MailboxAllocType c, unsigned int mayWait,
                       KernelMailbox** mbOut, MailboxMsgType type);
  void kFree();
  Errno sendToDaemonWithReply();

  // Daemon side, queue mutex held: answered, the sender woken.
  Errno replyM();
};

// A daemon-to-kernel mailbox (classes 0 to 3), for the daemon's disk I/O.
class DaemonMailbox : public Mailbox {
 public:
  static Errno getFree(MailboxAllocType c, DaemonMailbox** out);
  static Errno getNFree(MailboxAllocType c, int n, MailboxQueue* q);
  void dFree();
};

// A class 0 or 2 mailbox is a transfer record (MBIOParms,
// tasking/ipc/DiskIOParms.h): its completion queue holds the module's kernel
// event word and the module's words that go with it.

// One worker's wait record (classes 4 to 7).
struct MailboxWorkerRec {
  ThCond cond;  // bound to the class's queue mutex
  MailboxWorkerRec* next;
  MailboxWorkerRec* prev;
  uint32_t waiting;  // 1 while the worker waits for work
  uint32_t pad;
};

struct MailboxState {
  uint32_t wasInitialized;
  std::atomic<uint32_t> nIOsInProgress[N_IO_COUNTERS];
  int32_t daemonPid;
  std::atomic<uint32_t> enabled;  // mailboxes active: set by the module, cleared at termination
  int32_t mailboxMaxSize[LAST_ALLOC_TYPE];
  int32_t nMailboxes[LAST_ALLOC_TYPE];  // class 4's is also the limit of usage rights
  RankedMutex<RankMailboxFree> freeListMutex[LAST_ALLOC_TYPE];
  StaticThCond freeCond[LAST_ALLOC_TYPE];
  MailboxQueue freeList[LAST_ALLOC_TYPE];
  int32_t allocSuccesses[LAST_ALLOC_TYPE];
  int32_t allocFailures[LAST_ALLOC_TYPE];
  RankedMutex<RankMailboxQueue> queueMutex[LAST_ALLOC_TYPE];
  MailboxQueue pendingQueue[LAST_ALLOC_TYPE];
  MailboxWorkerRec workers[MAX_MB_WORKER_RECORDS];
  MailboxWorkerRec* freeWaitEntries[LAST_ALLOC_TYPE];
  MailboxWorkerRec* waitingWorkers[LAST_ALLOC_TYPE];
  Mailbox* awaitingReply[LAST_ALLOC_TYPE];
  int32_t dmHeldCount[4];  // class 7 boxes held by types 69, 67, 72, 73
  uint32_t spare[5];
};

// Where the segment keeps the words that the mailboxes use. Each process
// fills one from its view of the segment header (mailboxSegmentWords in
// tasking/segment/Shared.h); the state's own address
// goes into *stateWordP at set-up, 0 while there is none.
struct MailboxSegmentWords {
  MailboxState** stateWordP;
  std::atomic<uint32_t>* acceptingRequestsP;  // 1 while the daemon accepts requests
  Mailbox** diskIOMailboxListP;               // every class 1 and 3 mailbox, through next
  Mailbox** orphanedDmEventBoxesP;            // class 7 boxes whose session went away
};

// Index of a class-7 type in the held counts, -1 for the others.
inline int dmHeldIndex(MailboxMsgType t) {
  switch (t) {
    case MBdmNamespEventSync: return 0;
    case MBdmDataEventSync: return 1;
    case MBdmMountEvent: return 2;
    case MBdmUserEventSync: return 3;
    default: return -1;
  }
}

// ---- x86_64 layout.
static_assert(sizeof(MailboxQueue) == 24);
static_assert(offsetof(Mailbox, msgType) == 0);
static_assert(offsetof(Mailbox, callerContext) == 4);
static_assert(offsetof(Mailbox, allocType) == 8);
static_assert(offsetof(Mailbox, link) == 16);
static_assert(offsetof(Mailbox, next) == 24);
static_assert(offsetof(Mailbox, prev) == 32);
static_assert(offsetof(Mailbox, replyCond) == 40);
static_assert(offsetof(Mailbox, replyPending) == 64);
static_assert(sizeof(Mailbox) == 72 && sizeof(Mailbox) % 8 == 0);
static_assert(sizeof(KernelMailbox) == sizeof(Mailbox) && sizeof(DaemonMailbox) == sizeof(Mailbox));
static_assert(sizeof(MailboxWorkerRec) == 48);
static_assert(offsetof(MailboxWorkerRec, waiting) == 40);
static_assert(offsetof(MailboxState, nIOsInProgress) == 4);
static_assert(offsetof(MailboxState, daemonPid) == 136);
static_assert(offsetof(MailboxState, enabled) == 140);
static_assert(offsetof(MailboxState, mailboxMaxSize) == 144);
static_assert(offsetof(MailboxState, nMailboxes) == 176);
static_assert(offsetof(MailboxState, freeListMutex) == 208);
static_assert(offsetof(MailboxState, freeCond) == 464);
static_assert(offsetof(MailboxState, freeList) == 656);
static_assert(offsetof(MailboxState, allocSuccesses) == 848);
static_assert(offsetof(MailboxState, allocFailures) == 880);
static_assert(offsetof(MailboxState, queueMutex) == 912);
static_assert(offsetof(MailboxState, pendingQueue) == 1168);
static_assert(offsetof(MailboxState, workers) == 1360);
static_assert(offsetof(MailboxState, freeWaitEntries) == 10576);
static_assert(offsetof(MailboxState, waitingWorkers) == 10640);
static_assert(offsetof(MailboxState, awaitingReply) == 10704);
static_assert(offsetof(MailboxState, dmHeldCount) == 10768);
static_assert(sizeof(MailboxState) == 10808);
static_assert(std::atomic<uint32_t>::is_always_lock_free && sizeof(std::atomic<uint32_t>) == 4);
