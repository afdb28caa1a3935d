// The log-wrap helpers: a pool of wrap buffers and eight parked threads that
// a wrap wakes to help it write the objects pinning its log. A helper slot
// holds a use of the file system from the moment it is given work until its
// pass ends, so that the file system cannot go away under it.

#include "log/LogWrapHelper.h"

#include <cstdint>

#include "classes/basic/EnumNames.h"
#include "classes/basic/DumpOutput.h"
#include "disk/Buffer.h"
#include "log/LogFile.h"
#include "stripe/StripeGroup.h"
#include "tasking/threads/Thread.h"

LogWrapHelper LWH;
void (*logWrapHelperStartHook)(int slot) = nullptr;

namespace {

int perWrap(int n, int wraps) { return wraps > 0 ? (n + wraps / 2) / wraps : 0; }

bool onHelperThread() {
  Thread* t = Thread::currentThP();
  return t != nullptr && t->name == ThNameLogWrapHelper;
}

}  // namespace

Errno LogWrapHelper::classInit() {
  classMutex.BaseMutexClass::init(MutexNameLogWrapHelperClass);
  ThMutexHolder h(&classMutex);
  for (Buffer*& b : buffers) b = Buffer::newBuffer(LogWrapBufferBytes, BufLogWrap);
  nextBuffer = 0;
  for (int i = 0; i < LogWrapHelpers; i++) {
    Slot& s = slots[i];
    s.mutex.BaseMutexClass::init(MutexNameLogWrapHelperThread);
    s.cond.init(&s.mutex, CondvarNameLogWrapHelp);
    ThMutexHolder sh(&s.mutex);
    __atomic_store_n(&s.lfP, nullptr, __ATOMIC_RELAXED);
    s.taken = false;
    s.stop = false;
    s.thread = newThread(ThNameLogWrapHelper, LogFile::wraparoundHelperThreadBody,
                         reinterpret_cast<void*>(intptr_t(i)), ThPoolNonCritical);
  }
  active = 1;
  return E_OK;
}

void LogWrapHelper::classTerm() {
  if (!active) return;
  for (Slot& s : slots) {
    for (;;) {
      {
        ThMutexHolder h(&s.mutex);
        if (s.lfP == nullptr) {
          // Idle: the thread ends instead of waiting on.
          s.thread = nullptr;
          s.stop = true;
          s.cond.signal();
          break;
        }
      }
      Thread::delayFor(HiResTime(0u, 200000000u), WaitLogWrapHelperInactive,
                       "wait for log wrap helper thread to become inactive");
    }
  }
  ThMutexHolder h(&classMutex);
  active = 0;
  for (int i = nextBuffer; i < LogWrapBuffers; i++) {
    delete buffers[i];
    buffers[i] = nullptr;
  }
  nextBuffer = LogWrapBuffers;
}

Buffer* LogWrapHelper::newWrapBuf() {
  ThMutexHolder h(&classMutex);
  helpLogWrapTries++;
  Buffer* b = nullptr;
  if (nextBuffer < LogWrapBuffers) {
    b = buffers[nextBuffer];
    buffers[nextBuffer] = nullptr;
    nextBuffer++;
  }
  const bool helper = onHelperThread();
  if (b != nullptr) {
    buffersObtained++;
    if (nextBuffer > bufferHWM) bufferHWM = nextBuffer;
    if (!helper) AssistLogWrap++;
  } else {
    buffersUnavail++;
    if (!helper) WaitLogWrap++;
  }
  return b;
}

void LogWrapHelper::deleteWrapBuf(Buffer* b) {
  ThMutexHolder h(&classMutex);
  if (active && nextBuffer > 0) {
    buffers[--nextBuffer] = b;
    return;
  }
  delete b;
}

void LogWrapHelper::startHelper(LogFile* lf, int64_t lsn) {
  int started = 0;
  for (Slot& s : slots) {
    ThMutexHolder h(&s.mutex);
    if (s.thread == nullptr || s.lfP != nullptr) continue;
    lf->sgP->BeginUse();
    __atomic_store_n(&s.lfP, lf, __ATOMIC_RELAXED);
    s.lsn = lsn;
    s.cond.signal();
    started++;
  }
  ThMutexHolder h(&classMutex);
  LogWraps++;
  if (started == 0) helperStartsUnavail++;
  if (started > helperHWM) helperHWM = started;
}

LogFile* LogWrapHelper::waitForWork(int slot, int64_t* lsn) {
  Slot& s = slots[slot];
  LogFile* lf;
  {
    ThMutexHolder h(&s.mutex);
    // The slot goes idle only once its work is done: work given before the
    // thread first came here is still to do, and its use still to end.
    if (s.taken) __atomic_store_n(&s.lfP, nullptr, __ATOMIC_RELAXED);
    s.taken = false;
    while (s.lfP == nullptr) {
      if (s.stop) return nullptr;
      s.cond.wait(WaitLogWrapWork, "waiting for log wrap work");
    }
    lf = s.lfP;
    *lsn = s.lsn;
    s.taken = true;
  }
  ThMutexHolder h(&classMutex);
  helpersStarted++;
  return lf;
}

bool LogWrapHelper::helping(const LogFile* lf) {
  for (Slot& s : slots) {
    ThMutexHolder h(&s.mutex);
    if (s.lfP == lf) return true;
  }
  return false;
}

void LogFile::wraparoundHelperThreadBody(void* arg) {
  const int slot = int(reinterpret_cast<intptr_t>(arg));
  if (logWrapHelperStartHook != nullptr) logWrapHelperStartHook(slot);
  for (;;) {
    int64_t lsn = 0;
    LogFile* lf = LWH.waitForWork(slot, &lsn);
    if (lf == nullptr) return;
    StripeGroup* sg = lf->sgP;
    {
      ThMutexHolder h(&lf->mutex);
      lf->helpLogWrap(lsn);
    }
    // The slot still names the log until it waits again: no new work is
    // given it before its use ends.
    sg->EndUse();
  }
}

void LogWrapHelper::display() {
  if (!active) return;
  dprintf("\nDump of LogWrapHelper: Anchor 0x%lX\n", reinterpret_cast<unsigned long>(this));
  dprintf("  LogWraps %d helpLogWrapTries %d AssistLogWrap %d WaitLogWrap %d\n", LogWraps,
          helpLogWrapTries, AssistLogWrap, WaitLogWrap);
  dprintf("  Buffers: Max %d HWM %d Obtained %d Unavail %d PerWrap %d nextBuffer %d\n",
          LogWrapBuffers, bufferHWM, buffersObtained, buffersUnavail,
          perWrap(buffersObtained, LogWraps), nextBuffer);
  dprintf("  Threads: Max %d HWM %d Started  %d Unavail %d PerWrap %d MaxPerWrap %d\n",
          LogWrapHelpers, helperHWM, helpersStarted, helperStartsUnavail,
          perWrap(helpersStarted, LogWraps), LogWrapHelpers);
  for (int i = 0; i < LogWrapBuffers; i++) {
    dprintf("  %c Buffer%d 0x%.8lX", i == nextBuffer ? '>' : ' ', i,
            reinterpret_cast<unsigned long>(buffers[i]));
    if (i < LogWrapHelpers) {
      const Slot& s = slots[i];
      const LogFile* lf = __atomic_load_n(&s.lfP, __ATOMIC_RELAXED);
      dprintf(" Thread%d 0x%lX %s", i, reinterpret_cast<unsigned long>(s.thread),
              lf != nullptr && lf->sgP != nullptr && lf->sgP->getFullName() != nullptr
                  ? lf->sgP->getFullName()
                  : "inactive");
    }
    dprintf("\n");
  }
}

void LogWrapHelper::resetStats() {
  ThMutexHolder h(&classMutex);
  LogWraps = helpLogWrapTries = buffersObtained = buffersUnavail = 0;
  WaitLogWrap = AssistLogWrap = bufferHWM = 0;
  helpersStarted = helperStartsUnavail = helperHWM = 0;
}
