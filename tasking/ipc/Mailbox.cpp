// The daemon's side of the kernel-to-daemon mailboxes: set-up, handler
// registration, the workers of classes 4 to 7, the daemon-to-kernel
// mailboxes of classes 0 to 3, termination and the dump.
//
// Lock order: as in tasking/ipc/Mailbox.h; the growth of the workers takes
// the class's free-list mutex alone, outside the queue mutex.

#include "tasking/ipc/Mailbox.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "classes/basic/Catalog.h"
#include "classes/basic/Console.h"
#include "classes/basic/DumpOutput.h"
#include "classes/basic/HiResTime.h"
#include "classes/basic/Trace.h"
#include "logger/ErrorLog.h"
#include "pagemgr/StoragePool.h"
#include "tasking/config/ConfigKeys.h"
#include "tasking/ipc/DiskIOParms.h"
#include "tasking/threads/Thread.h"
#include "tasking/linux/kxCalls.h"

// One entry per message type, private to the daemon process. registerHandler fills it before
// initializePhase2 sets wasInitialized, and workers then read it without a lock; only the
// invocation counts change afterwards, and those atomically.
Mailbox::HandlerEntry Mailbox::handlerP[N_MAILBOX_MSG_TYPES];
// Workers counted per class. startThreads sets it to 1, and later growth changes it under the
// class's free-list mutex, so that two workers cannot both claim the last place below the limit.
std::atomic<int> Mailbox::nMsgWorkerThreadsP[LAST_ALLOC_TYPE];
// Workers between two requests, counted around getOneMailboxMessage. A worker that leaves and
// finds the old value was 1 knows that no other one is idle.
std::atomic<int> Mailbox::nWaitingMsgWorkerThreadsP[LAST_ALLOC_TYPE];

namespace {

MailboxSegmentWords* segP = nullptr;

// Null until initializePhase1 has stored the state's address in the segment; terminateAll,
// waitForTermination, dumpState and resetStats test for that, the message paths do not.
MailboxState* state() { return segP ? *segP->stateWordP : nullptr; }

// Number of records per class. For the worker classes it must not be below the limit in
// idleNameAndLimit: initializePhase2 makes one wait entry per record, and an idle worker without
// an entry fails the assertion in waitForWorkM.
int classCount(int c) {
  switch (c) {
    case MBDaemonIO: return 512;
    case MBDaemonDiskIO: return 1024;
    case MBDaemonErrIO: return 8;
    case MBDaemonErrDiskIO: return 8;
    case MBKernelWorker: return cfgValues.worker1Threads;
    case MBKernelDaemonToDie: return 1;
    case MBKernelSync: return 3;
    default: return cfgValues.dmapiWorkerThreads;
  }
}

// Gives the name a class's workers bear between requests and the most workers it may have. Only
// classes 4 to 7 have workers; for another class the assertion is logged and neither output is
// set.
void idleNameAndLimit(int c, ThreadName* name, int* limit) {
  switch (c) {
    case MBKernelWorker:
      *name = ThNameIdleMBWorker;
      *limit = cfgValues.worker1Threads;
      return;
    case MBKernelDaemonToDie:
      *name = ThNameTellDaemonToDie;
      *limit = 1;
      return;
    case MBKernelSync:
      *name = ThNameIdleSyncWorker;
      *limit = 3;
      return;
    case MBKernelDmEventBox:
      *name = ThNameIdleDmapiWorker;
      *limit = cfgValues.dmapiWorkerThreads;
      return;
    default:
      logAssertFailed(2, __FILE__, __LINE__, 0, 0, 0, nullptr, "\"Unknown\" == \"allocType\"");
  }
}

// Under the record's queue mutex.
void unlinkBusyM(MailboxState* s, Mailbox* mb) {
  // The list has no tail pointer, so a record with no predecessor must be the head to be unlinked
  // there. One that is on no list, with both links null and not the head, passes through
  // unchanged.
  Mailbox*& head = s->awaitingReply[mb->allocType];
  if (mb->prev)
    mb->prev->next = mb->next;
  else if (head == mb)
    head = mb->next;
  if (mb->next) mb->next->prev = mb->prev;
  mb->next = mb->prev = nullptr;
}

// Needs the class's free-list mutex, except during initializePhase2, when no worker runs yet.
// Freed records go to the tail while getFree takes from the head, so they are reused in turn.
void freeToListM(MailboxState* s, Mailbox* mb) {
  const int c = mb->allocType;
  s->freeList[c].pushTail(mb);
}

// Back on its free list, one waiter for a free mailbox woken.
void returnToFreeList(MailboxState* s, Mailbox* mb) {
  const int c = mb->allocType;
  // getOneMailboxMessage comes here holding the class's queue mutex, so the order is queue mutex
  // first, free-list mutex second. Taking them the other way round elsewhere could deadlock.
  ThMutexHolder h(&s->freeListMutex[c]);
  freeToListM(s, mb);
  s->freeCond[c].signal();
}

// The calling thread's word array, through which a worker and the functions its handler calls
// share the current request. Null on a thread that Thread does not know, so callers test it.
intptr_t* threadWords() {
  Thread* t = Thread::currentThP();
  return t ? t->perThreadGlobals : nullptr;
}

void startWorker(int c, int n) {
  ThreadName idle;
  int limit;
  idleNameAndLimit(c, &idle, &limit);
  // Class and worker number share the one thread argument, the class in the upper bits. Worker 2
  // of class 6 gets (6 << 16) | 2 = 393218, and msgHandlerBody recovers 6 by shifting right 16.
  void* arg = reinterpret_cast<void*>(static_cast<intptr_t>((c << 16) | n));
  Thread* t = newThread(idle, Mailbox::msgHandlerBody, arg, ThPoolNone);
  if (t == nullptr) {
    char buf[ThreadNameBufSize];
    fprintf(stderr, "Unable to start thread '%s'\n", ThreadName2String(idle, buf));
    // Without its first worker a class would never be served, so a failure here calls for
    // shutdown. The growth in msgHandlerBody instead carries on with the workers it has.
    logShutdownCalled(0, __FILE__, __LINE__, E_NOMEM, 0, 0);
  }
}

// The worker's wait for work: waiting flag set, entry at the head of the
// waiting list; the module clears the flag of the first waiting entry.
// Under the class's queue mutex; false when the mailboxes were terminated.
bool waitForWorkM(MailboxState* s, int c) {
  MailboxWorkerRec* w = s->freeWaitEntries[c];
  LOGASSERT(w != nullptr);
  // The entry moves from the free list to the head of the waiting list, so the worker that went
  // idle last is first in line.
  s->freeWaitEntries[c] = w->next;
  w->prev = nullptr;
  w->next = s->waitingWorkers[c];
  if (w->next) w->next->prev = w;
  s->waitingWorkers[c] = w;
  w->waiting = 1;
  // Both conditions are tested again after each wake-up, so a stray one does no harm. The wait
  // gives up the queue mutex, which lets a sender or terminateAll reach the entry.
  while (w->waiting && s->enabled.load(std::memory_order_acquire))
    w->cond.wait(0, "MB handler waiting for work");
  // The worker takes its own entry off the list; whoever woke it only cleared the flag. Others may
  // have joined or left meanwhile, so the entry can be anywhere in the list and its neighbours are
  // read afresh.
  if (w->prev)
    w->prev->next = w->next;
  else
    s->waitingWorkers[c] = w->next;
  if (w->next) w->next->prev = w->prev;
  w->waiting = 0;
  w->prev = nullptr;
  w->next = s->freeWaitEntries[c];
  s->freeWaitEntries[c] = w;
  return s->enabled.load(std::memory_order_acquire) != 0;
}

}  // namespace

const char* allocClass2Str(MailboxAllocType c) {
  static const char* const names[LAST_ALLOC_TYPE] = {
      "MBDaemonIO", "MBDaemonDiskIO", "MBDaemonErrIO", "MBDaemonErrDiskIO",
      "MBKernelWorker", "MBKernelDaemonToDie", "MBKernelSync", "MBKernelDmEventBox"};
  return c >= 0 && c < LAST_ALLOC_TYPE ? names[c] : "Unknown";
}

// False before initializePhase1, when the segment has no such word, and for any value of the word
// other than 1.
bool Mailbox::daemonAcceptsRequests() {
  return segP && segP->acceptingRequestsP &&
         segP->acceptingRequestsP->load(std::memory_order_acquire) == 1;
}

// First of the set-up steps: this call, then registerHandler for each type, then initializePhase2,
// then startThreads. The state must exist before registration, because handlers record their
// parameter sizes in it.
Errno Mailbox::initializePhase1(MailboxSegmentWords* seg) {
  for (HandlerEntry& h : handlerP) h = HandlerEntry{nullptr, 0, noReply, 0};
  segP = seg;
  Errno err = E_OK;
  void* mem = sharedAlloc(sizeof(MailboxState), mdLong, muGeneral, &err);
  if (mem == nullptr) return err ? err : E_NOMEM;
  memset(mem, 0, sizeof(MailboxState));
  MailboxState* s = new (mem) MailboxState;
  *seg->stateWordP = s;
  s->daemonPid = getpid();
  for (int c = 0; c < LAST_ALLOC_TYPE; c++) {
    s->freeListMutex[c].init(MutexNameFreeMailbox);
    s->freeCond[c].init(&s->freeListMutex[c], CondvarNameFreeMailbox);
    s->freeList[c] = MailboxQueue{};
    s->allocSuccesses[c] = s->allocFailures[c] = 0;
    s->pendingQueue[c] = MailboxQueue{};
    s->queueMutex[c].init(MutexNameMailboxQueue);
    s->awaitingReply[c] = nullptr;
    nMsgWorkerThreadsP[c] = 0;
    nWaitingMsgWorkerThreadsP[c] = 0;
  }
  for (uint32_t& w : s->spare) w = 0;
  return E_OK;
}

// Binds a type to its handler and raises the class's record size to the largest parameter size
// seen. Registering a type again is accepted with the same function and thread name. It must
// precede initializePhase2, which carves the records to that size; a larger type added later would
// not fit.
void Mailbox::registerHandler(MailboxMsgType msgType, MailboxAllocType allocType,
                              void (*rtnP)(Mailbox*), int paramSize, ThreadName threadName,
                              MailboxMsgDisposition disposition) {
  MailboxState* stateP = state();
  LOGASSERT(msgType >= 0 && msgType < N_MAILBOX_MSG_TYPES);
  HandlerEntry* hP = &handlerP[msgType];
  LOGASSERT(hP->rtnP == rtnP || hP->rtnP == NULL);
  LOGASSERT(hP->threadName == threadName || hP->threadName == ThNameUnknown);
  LOGASSERT(allocType >= 0 && allocType < LAST_ALLOC_TYPE);
  LOGASSERT(stateP != nullptr && stateP->wasInitialized == false);
  LOGASSERT((disposition != conditionalSendReply) || (allocType == MBKernelDmEventBox));
  LOGASSERT((allocType != MBKernelDmEventBox) || (msgType == MBdmDataEventSync) ||
            (msgType == MBdmNamespEventSync) || (msgType == MBdmMountEvent) ||
            (msgType == MBdmUserEventSync));
  hP->rtnP = rtnP;
  hP->threadName = threadName;
  hP->disposition = disposition;
  if (paramSize > stateP->mailboxMaxSize[allocType]) stateP->mailboxMaxSize[allocType] = paramSize;
}

// Turns the sizes gathered by registerHandler into records, free lists, conditions and wait
// entries, and then starts the kernel side. It hands out no record before all of these are linked,
// which is why it can walk the free lists without their mutexes.
Errno Mailbox::initializePhase2() {
  MailboxState* s = state();
  LOGASSERT(s != nullptr);
  for (int c = 0; c < LAST_ALLOC_TYPE; c++) {
    s->nMailboxes[c] = classCount(c);
    // A record always holds its header, and an I/O record its completion queue.
    int least = static_cast<int>(sizeof(Mailbox));
    if (c == MBDaemonIO || c == MBDaemonErrIO) least = static_cast<int>(sizeof(MBIOParms));
    const int size = s->mailboxMaxSize[c] < least ? least : s->mailboxMaxSize[c];
    // Rounded up to a multiple of 8, so that each record in the array stays aligned for pointers:
    // 205 becomes (205 + 7) & ~7 = 208.
    s->mailboxMaxSize[c] = (size + 7) & ~7;
  }
  int nWorkerRecs = 0;
  for (int c = MBKernelWorker; c <= MBKernelDmEventBox; c++) nWorkerRecs += s->nMailboxes[c];
  // The wait entries come from the fixed array in the state. Configured thread counts that need
  // more of them are refused here, before any record is allocated.
  if (nWorkerRecs > MAX_MB_WORKER_RECORDS) return E_INVAL;

  for (int c = 0; c < LAST_ALLOC_TYPE; c++) {
    const int n = s->nMailboxes[c], size = s->mailboxMaxSize[c];
    Errno err = E_OK;
    char* mem = static_cast<char*>(sharedAlloc(n * size + 16, mdLong, muGeneral, &err));
    if (mem == nullptr) return err ? err : E_NOMEM;
    // Rounds up to a 16-byte boundary, which moves the start by at most 15 bytes; the 16 extra
    // bytes requested cover that. An address ending in 0x18 becomes one ending in 0x20.
    char* base = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(mem) + 15) & ~uintptr_t{15});
    memset(base, 0, static_cast<size_t>(n) * size);
    for (int i = 0; i < n; i++) {
      Mailbox* mb = new (base + static_cast<size_t>(i) * size) Mailbox;
      mb->allocType = c;
      freeToListM(s, mb);
    }
  }

  // Event words of the module for the daemon-to-kernel I/O classes.
  const int nEvents = s->nMailboxes[MBDaemonIO] + s->nMailboxes[MBDaemonErrIO];
  void* firstWord = nullptr;
  if (int rc = kxAllocEventWords(nEvents, &firstWord)) return rc < 0 ? E_NOMEM : rc;
  char* ev = static_cast<char*>(firstWord);
  for (int c : {MBDaemonIO, MBDaemonErrIO}) {
    // All records are still on their free lists, so this walk meets each one exactly once and uses
    // up the words counted above, 16 bytes apart. With a null first word each queue gets a null
    // pointer.
    for (Mailbox* mb = s->freeList[c].first; mb; mb = mb->link) {
      IOCompletionQueue& cq = static_cast<MBIOParms*>(static_cast<DaemonMailbox*>(mb))->cq;
      cq.eventWordP = ev;
      cq.waitSeq.store(0, std::memory_order_relaxed);
      cq.waiterFlag = 0;
      cq.head = cq.tail = nullptr;
      cq.count = 0;
      if (ev) ev += 16;
    }
  }

  for (int c = MBKernelWorker; c <= MBKernelDmEventBox; c++)
    for (Mailbox* mb = s->freeList[c].first; mb; mb = mb->link)
      mb->replyCond.init(&s->queueMutex[c], CondvarNameMailboxReply);

  // Chains the disk I/O records of both classes through next. Their free lists use link, so a
  // record can be on both chains at the same time.
  Mailbox** diskList = segP->diskIOMailboxListP;
  if (diskList) {
    *diskList = nullptr;
    for (int c : {MBDaemonDiskIO, MBDaemonErrDiskIO})
      for (Mailbox* mb = s->freeList[c].first; mb; mb = mb->link) {
        mb->next = *diskList;
        *diskList = mb;
      }
  }

  int rec = 0;
  for (int c = MBKernelWorker; c <= MBKernelDmEventBox; c++) {
    s->freeWaitEntries[c] = nullptr;
    s->waitingWorkers[c] = nullptr;
    for (int i = 0; i < s->nMailboxes[c]; i++) {
      // Entries are dealt out class by class from the one array, and each condition is tied to its
      // class's queue mutex. An entry therefore stays with its class for good.
      MailboxWorkerRec* w = &s->workers[rec++];
      w->cond.init(&s->queueMutex[c], CondvarNameMailboxWorkerWait);
      w->waiting = 0;
      w->prev = nullptr;
      w->next = s->freeWaitEntries[c];
      s->freeWaitEntries[c] = w;
    }
  }

  // Comes last, when the records and lists it may use are complete. Only after it succeeds does
  // wasInitialized close registration and let termination and the dump look at the state.
  if (int rc = kxInitKernelMailboxes()) return rc < 0 ? E_NOSYS : rc;
  s->wasInitialized = 1;
  return E_OK;
}

// Starts one worker for each of classes 4 to 7; more follow on demand. It must run after
// initializePhase2, because an idle worker takes its wait entry from the list built there.
void Mailbox::startThreads() {
  Thread::changeThreadPoolSize(ThPoolMBHandler,
                               cfgValues.worker1Threads + 3 + cfgValues.dmapiWorkerThreads);
  for (int c = MBKernelWorker; c <= MBKernelDmEventBox; c++) {
    // Counted before it runs: a request queued already may make it start
    // the next worker at once.
    nMsgWorkerThreadsP[c] = 1;
    startWorker(c, 0);
  }
}

Errno Mailbox::startMsgQueueThread() {
  return newThread(ThNameMsgQueueWorker, Thread::processMsgQBody, nullptr, ThPoolNone) != nullptr
             ? E_OK
             : E_NOMEM;
}

// A worker's whole life: fetch a request, perhaps start another worker, run the handler, and carry
// the finished record into the next fetch. There it is answered or freed under the same hold of
// the queue mutex that takes the next request. It ends when the mailboxes are terminated.
void Mailbox::msgHandlerBody(void* arg) {
  const int packed = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  const int c = packed >> 16;
  ThreadName idleName;
  int limit;
  idleNameAndLimit(c, &idleName, &limit);
  Thread* self = Thread::currentThP();
  if (intptr_t* w = threadWords()) w[PTW_CLASS] = c;

  Mailbox* prev = nullptr;
  MailboxMsgDisposition prevDisp = noReply;
  for (;;) {
    Thread::changeName(idleName);
    if (self) self->state = ThStateIdle;
    nWaitingMsgWorkerThreadsP[c].fetch_add(1);
    Mailbox* mb = nullptr;
    const Errno rc = getOneMailboxMessage(static_cast<MailboxAllocType>(c), prev, prevDisp, &mb);
    const int wasWaiting = nWaitingMsgWorkerThreadsP[c].fetch_sub(1);
    if (self) self->state = ThStateRunning;
    if (rc == E_DAEMON_DEATH) return;
    LOGASSERT_DATA(rc == 0, "rc %d", rc);

    // The last idle worker took work: one more, unless the class is full.
    if (wasWaiting == 1 && nMsgWorkerThreadsP[c].load() < limit) {
      MailboxState* s = state();
      ThMutexHolder h(&s->freeListMutex[c]);
      const int n = nMsgWorkerThreadsP[c].load();
      if (n < limit) {
        void* wargs = reinterpret_cast<void*>(static_cast<intptr_t>((c << 16) | n));
        if (newThread(idleName, msgHandlerBody, wargs, ThPoolNone) != nullptr) {
          // Counted only once the thread exists, so a failed start leaves the place open for a
          // later attempt. The mutex held here keeps the new worker from growing the class before
          // it is counted.
          nMsgWorkerThreadsP[c].fetch_add(1);
          TRACE(TRC_MB, 3, TRC_MB_WORKER_START, static_cast<uint32_t>(c), static_cast<uint32_t>(n + 1));
        }
      }
    }

    // The type comes from a record in the segment: one the daemon has no
    // handler for is answered unserved, so that its sender waits no longer.
    const MailboxMsgType type = mb->msgType;
    HandlerEntry* h = type >= 0 && type < N_MAILBOX_MSG_TYPES ? &handlerP[type] : nullptr;
    if (h == nullptr || h->rtnP == nullptr) {
      TRACE(TRC_MB, 1, TRC_MB_NO_HANDLER, static_cast<uint32_t>(c), static_cast<uint32_t>(type));
      logGenIF(0, __FILE__, __LINE__, E_INVAL, type, "kernel request of a type without handler",
               nullptr, 0);
      prev = mb;
      prevDisp = mb->replyPending ? sendReply : freeMailbox;
      continue;
    }
    // Several workers may run the same type at once, hence the atomic add. Relaxed order is enough
    // for a number that only dumpState reports.
    __atomic_fetch_add(&h->count, 1, __ATOMIC_RELAXED);
    Thread::changeName(h->threadName);
    if (intptr_t* w = threadWords()) {
      w[PTW_MAILBOX] = reinterpret_cast<intptr_t>(mb);
      // Set anew for each request, so that a mask one handler stored with setQuotaMask does not
      // carry over to the next request of this thread.
      w[PTW_QUOTA_MASK] = 7;
      w[PTW_CALLER_CONTEXT] = mb->callerContext;
      w[PTW_REPLIED] = 0;
    }
    h->rtnP(mb);

    intptr_t* w = threadWords();
    if (w) w[PTW_MAILBOX] = 0;
    // sendMsgReply has answered already: the record is no longer this worker's, so nothing of it
    // may be passed to the next fetch.
    if (w && (w[PTW_REPLIED] & 1)) {
      prev = nullptr;
      prevDisp = noReply;
    } else {
      prev = mb;
      prevDisp = h->disposition;
    }
  }
}

// Finishes the previous record as its disposition says, then takes the oldest pending request or
// waits for one. After termination it returns E_DAEMON_DEATH at once, leaving the previous record
// unanswered.
Errno Mailbox::getOneMailboxMessage(MailboxAllocType c, Mailbox* prev,
                                    MailboxMsgDisposition disp, Mailbox** out) {
  MailboxState* s = state();
  ThMutexHolder h(&s->queueMutex[c]);
  *out = nullptr;
  if (!s->enabled.load(std::memory_order_acquire)) return E_DAEMON_DEATH;
  if (prev) {
    switch (disp) {
      case sendReply:
        static_cast<KernelMailbox*>(prev)->replyM();
        break;
      case freeMailbox:
        returnToFreeList(s, prev);
        break;
      // Only the DMAPI event boxes may answer conditionally, and no handler
      // of this daemon takes them.
      case conditionalSendReply:
      case noReply:
        break;
      default:
        logAssertFailed(2, __FILE__, __LINE__, 0, 0, 0, nullptr, "\"bad mb\" == \"disposition\"");
    }
  }
  for (;;) {
    if (Mailbox* mb = s->pendingQueue[c].popHead()) {
      *out = mb;
      TRACE(TRC_MB, 4, TRC_MB_GETONE_END, static_cast<uint32_t>(c), static_cast<uint32_t>(mb->msgType));
      return E_OK;
    }
    // A wake-up does not reserve a request: another worker may have taken it first, so the loop
    // looks at the queue again and may go back to waiting.
    if (!waitForWorkM(s, c)) return E_DAEMON_DEATH;
  }
}

// Needs the class's queue mutex. replyPending is cleared before the broadcast, so a waiter that
// tests it under that mutex sees the answer. The record is not put on a free list here.
Errno KernelMailbox::replyM() {
  MailboxState* s = state();
  unlinkBusyM(s, this);
  replyPending = 0;
  replyCond.broadcast(E_OK);
  return E_OK;
}

// True while a handler runs on this thread for a request not yet answered: the word is cleared
// after the handler returns and also by sendMsgReply.
bool Mailbox::servingKernelRequest() {
  const intptr_t* w = threadWords();
  return w != nullptr && w[PTW_MAILBOX] != 0;
}

void Mailbox::setQuotaMask(uint32_t mask) {
  if (intptr_t* w = threadWords()) w[PTW_QUOTA_MASK] = intptr_t(mask);
}

// -1 means that the thread has no words at all; otherwise it is the worker's starting value or
// what setQuotaMask last stored.
int64_t Mailbox::quotaMask() {
  const intptr_t* w = threadWords();
  return w != nullptr ? int64_t(w[PTW_QUOTA_MASK]) : -1;
}

// Lets a handler answer before it returns and then go on working. It must be called on the
// worker's own thread, since the note that stops the second answer goes into the calling thread's
// words.
Errno Mailbox::sendMsgReply(KernelMailbox* mb) {
  MailboxState* s = state();
  ThMutexHolder h(&s->queueMutex[mb->allocType]);
  if (!s->enabled.load(std::memory_order_acquire)) return E_DAEMON_DEATH;
  mb->replyM();
  // The worker must not answer the record again: the kernel side may
  // already have reused it for another request.
  if (intptr_t* w = threadWords()) {
    w[PTW_MAILBOX] = 0;
    w[PTW_REPLIED] |= 1;
  }
  return E_OK;
}

// Takes one record, waiting while the class has none. Termination is tested on each pass, so the
// broadcast of terminateAll ends the wait with E_DAEMON_DEATH. allocFailures counts passes that
// found nothing, so one call can add several.
Errno DaemonMailbox::getFree(MailboxAllocType c, DaemonMailbox** out) {
  MailboxState* s = state();
  *out = nullptr;
  ThMutexHolder h(&s->freeListMutex[c]);
  for (;;) {
    if (!s->enabled.load(std::memory_order_acquire)) return E_DAEMON_DEATH;
    if (Mailbox* mb = s->freeList[c].popHead()) {
      s->allocSuccesses[c] += 1;
      *out = static_cast<DaemonMailbox*>(mb);
      return E_OK;
    }
    s->allocFailures[c] += 1;
    s->freeCond[c].wait(0, "DaemonMailbox::getFree wait for free mailbox");
  }
}

// Takes n records together or none: it holds nothing while it waits, so two callers cannot each
// keep part of a set and block the other. n must not exceed the class's record count, or the wait
// lasts until termination. A batch counts as one success.
Errno DaemonMailbox::getNFree(MailboxAllocType c, int n, MailboxQueue* q) {
  MailboxState* s = state();
  *q = MailboxQueue{};
  ThMutexHolder h(&s->freeListMutex[c]);
  for (;;) {
    if (!s->enabled.load(std::memory_order_acquire)) return E_DAEMON_DEATH;
    if (s->freeList[c].count >= n) break;
    s->allocFailures[c] += 1;
    s->freeCond[c].wait(0, "DaemonMailbox::getNFree wait for n free mailboxes");
  }
  for (int i = 0; i < n; i++) q->pushTail(s->freeList[c].popHead());
  s->allocSuccesses[c] += 1;
  return E_OK;
}

void DaemonMailbox::dFree() {
  MailboxState* s = state();
  ThMutexHolder h(&s->freeListMutex[allocType]);
  freeToListM(s, this);
  // Wakes all waiters rather than one, because they may need different numbers: the one record
  // could satisfy a getFree while a getNFree woken alone would just wait again.
  s->freeCond[allocType].broadcast(E_OK);
}

void Mailbox::terminateAll() {
  MailboxState* s = state();
  if (s == nullptr || !s->wasInitialized) return;
  // Stored before the mutexes are taken. A worker that still saw the old value holds its queue
  // mutex until it waits, so the sweep below finds it; one that comes later sees 0 and does not
  // wait.
  s->enabled.store(0, std::memory_order_release);
  // Waiting workers see the flag only when woken.
  for (int c = MBKernelWorker; c <= MBKernelDmEventBox; c++) {
    ThMutexHolder h(&s->queueMutex[c]);
    // Walking the list is sound although workers unlink their own entries: they need this mutex to
    // leave the wait.
    for (MailboxWorkerRec* w = s->waitingWorkers[c]; w; w = w->next)
      if (w->waiting) {
        w->waiting = 0;
        w->cond.broadcast(E_OK);
      }
  }
  for (int c = 0; c < LAST_ALLOC_TYPE; c++) {
    ThMutexHolder h(&s->freeListMutex[c]);
    s->freeCond[c].broadcast(E_OK);
  }
  kxTerminateMailboxes();
  kxEnableIO(0);
}

// Returns as soon as the counters add up to 0. Otherwise it makes two rounds of 30 delays, with
// the console message between them, and then returns even if I/O is still in progress.
void Mailbox::waitForTermination() {
  MailboxState* s = state();
  if (s == nullptr || !s->wasInitialized) return;
  for (int round = 0;; round++) {
    for (int i = 0; i < 30; i++) {
      uint32_t sum = 0;
      for (auto& n : s->nIOsInProgress) sum += n.load();
      if (sum == 0) return;
      Thread::delayFor(HiResTime(1u, 0u), 0, "waiting for I/O in progress to finish");
    }
    if (round == 0)
      consprintfUnlocked(2, "%s",
                         CatGets(18, 22, "Waiting for resources to be reclaimed before exiting.\n"));
    else
      return;
  }
}

void Mailbox::dumpState() {
  MailboxState* s = state();
  dprintf("Dump of mailbox message system: stateP at 0x%lX\n", reinterpret_cast<unsigned long>(s));
  if (s == nullptr || !s->wasInitialized) {
    dprintf("  Mailbox system not initialized\n");
    return;
  }
  auto name = [](int c) { return allocClass2Str(static_cast<MailboxAllocType>(c)); };
  dprintf("  Mailbox counts and sizes:\n");
  for (int c = 0; c < LAST_ALLOC_TYPE; c++)
    dprintf("    class %s: nMailboxes %d mailboxMaxSize %d\n", name(c), s->nMailboxes[c],
            s->mailboxMaxSize[c]);
  uint32_t sum = 0;
  // Index of the last nonzero counter, so trailing zeros are not printed: counters 0 3 0 1 0 0
  // give last = 3, a sum of 4 and the list 0 3 0 1. With all at zero the list is empty.
  int last = -1;
  for (int i = 0; i < N_IO_COUNTERS; i++) {
    const uint32_t n = s->nIOsInProgress[i].load();
    sum += n;
    if (n) last = i;
  }
  dprintf("  nIOsInProgress %d (", static_cast<int>(sum));
  for (int i = 0; i <= last; i++) dprintf(" %d", static_cast<int>(s->nIOsInProgress[i].load()));
  dprintf(")\n");
  // The counts change under their class's mutexes, as workers and the
  // module take and give mailboxes: each is read under its own, one at a
  // time, never while printing.
  struct {
    int32_t successes, failures, free, pending;
  } counts[LAST_ALLOC_TYPE] = {};
  for (int c = 0; c < LAST_ALLOC_TYPE; c++) {
    ThMutexHolder h(&s->freeListMutex[c]);
    counts[c].successes = s->allocSuccesses[c];
    counts[c].failures = s->allocFailures[c];
    counts[c].free = s->freeList[c].count;
  }
  // Only the worker classes have requests queued to the daemon; the pending numbers of the others
  // stay 0 and are not printed.
  for (int c = MBKernelWorker; c <= MBKernelDmEventBox; c++) {
    ThMutexHolder h(&s->queueMutex[c]);
    counts[c].pending = s->pendingQueue[c].count;
  }
  dprintf("  Mailbox allocation successes/failures:\n");
  for (int c = 0; c < LAST_ALLOC_TYPE; c++)
    dprintf("    class %s: %d/%d\n", name(c), counts[c].successes, counts[c].failures);
  dprintf("  Size of free mailbox lists:\n");
  for (int c = 0; c < LAST_ALLOC_TYPE; c++) dprintf("    class %s: %d\n", name(c), counts[c].free);
  dprintf("  Number of mailboxes queued to daemon from kernel:\n");
  for (int c = MBKernelWorker; c <= MBKernelDmEventBox; c++)
    dprintf("    class %s: %d\n", name(c), counts[c].pending);
  dprintf("\nCount of mailbox message handler invocations\n");
  char buf[ThreadNameBufSize];
  for (int t = 0; t < N_MAILBOX_MSG_TYPES; t++)
    if (const uint32_t n = __atomic_load_n(&handlerP[t].count, __ATOMIC_RELAXED))
      dprintf("  %8u  type %3d  %s\n", n, t, ThreadName2String(handlerP[t].threadName, buf));
}

void Mailbox::resetStats() {
  MailboxState* s = state();
  if (s && s->wasInitialized)
    for (int c = 0; c < LAST_ALLOC_TYPE; c++) {
      ThMutexHolder h(&s->freeListMutex[c]);
      s->allocSuccesses[c] = s->allocFailures[c] = 0;
    }
  // Cleared even when the mailbox state does not exist, since the handler table belongs to the
  // process and not to the segment.
  for (HandlerEntry& h : handlerP) __atomic_store_n(&h.count, 0u, __ATOMIC_RELAXED);
}
