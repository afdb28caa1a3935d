/*
 * Hands the append right from one thread to the next and keeps the log's buffer and force
 * statistics. Appenders and reservers wait on one condition, and the counts of those in progress
 * decide whom a returned right wakes. The force counters are shared by all logs of the process and
 * indexed by thread name.
 */
#include "log/LogBuffers.h"

#include <cstring>
#include <new>

#include "classes/basic/DumpOutput.h"
#include "classes/basic/EnumNames.h"
#include "disk/Buffer.h"
#include "tasking/threads/Thread.h"

int32_t LogBuffers::forceCountDetail[LogForceCounters];

namespace {

constexpr int MsgHandlerCounter = LogForceCounters - 1;

// Caps the name to stay inside the array: 300 gives 272. A caller without a Thread counts under 0.
int forceCounterOfThisThread() {
  Thread* t = Thread::currentThP();
  const int name = t != nullptr ? int(t->name) : 0;
  return name < MsgHandlerCounter ? name : MsgHandlerCounter;
}

}  // namespace

const char* logBufStateName(int state) {
  // The order must follow LogBufDesc::BufState, whose values index it.
  static const char* const names[] = {"invalid", "unused",        "active", "full",
                                      "writing", "activeRecovery", "error"};
  return state >= 0 && state < int(sizeof names / sizeof names[0]) ? names[state] : "unknown";
}

void LogBuffers::initBufferConds(ThMutex* logMutex) {
  logWriteCond.init(logMutex, CondvarNameLogWrite);
  bufStateCond.init(logMutex, CondvarNameLogBufferState);
}

void LogBuffers::freeBuffers() {
  for (LogBufDesc& b : bdesc) {
    delete b.bufP;
    b.bufP = nullptr;
  }
}

// One slot for each sector count from 0 to a full buffer: 65536 bytes in 512-byte sectors give
// 129. An earlier histogram must be freed first, since histP is overwritten.
bool LogBuffers::allocHistogram(int bufferBytes, int sectorSize) {
  histSize = (bufferBytes + sectorSize - 1) / sectorSize + 1;
  histP = new (std::nothrow) int32_t[size_t(histSize)]();
  return histP != nullptr;
}

void LogBuffers::freeHistogram() {
  delete[] histP;
  histP = nullptr;
}

// Counts itself before waiting, so that whoever gives the right back sees a waiter. *waited is
// never cleared here.
void LogBuffers::takeAppendRightM(bool* waited) {
  nAppendsInProgress++;
  while (appendOrReserveInProgress) {
    *waited = true;
    logWriteCond.wait(WaitLogAppendRight, "wait for other append/reserve threads");
  }
  appendOrReserveInProgress = 1;
}

// The holder is still in its count, so it leaves before the tests: of three appenders two remain,
// and one is signalled. Reservers need the broadcast, as a single signal could wake an appender
// instead.
void LogBuffers::giveAppendRightBackM(bool reserver) {
  appendOrReserveInProgress = 0;
  (reserver ? nReservesInProgress : nAppendsInProgress)--;
  if (nReservesInProgress > 0)
    logWriteCond.broadcast(E_OK);
  else if (nAppendsInProgress > 0)
    logWriteCond.signal();
}

void LogBuffers::resetBufferStats() {
  nRecordsSpooled = 0;
  spoolStartLsn = afterLastRecLsn;
  if (histP != nullptr) memset(histP, 0, sizeof(int32_t) * size_t(histSize));
  nAppendIOWaits = nAppendRightWaits = nAppendWrapWaits = nAppendActiveWaits = 0;
  nForceCalls = nForceWaitIO = nForceStartIO = 0;
}

// ---- The force counters by thread

void LogBuffers::countForceStart() {
  __atomic_fetch_add(&forceCountDetail[forceCounterOfThisThread()], 1, __ATOMIC_RELAXED);
}

void LogBuffers::resetGlobalStats() { memset(forceCountDetail, 0, sizeof forceCountDetail); }

void LogBuffers::displayGlobalStats() {
  dprintf("\nForce start I/Os by thread:\n");
  char name[ThreadNameBufSize];
  for (int i = 0; i < LogForceCounters; i++) {
    // Loaded once, so the value tested is the value printed.
    const int n = __atomic_load_n(&forceCountDetail[i], __ATOMIC_RELAXED);
    if (n == 0) continue;
    dprintf("  %6d %s\n", n,
            i == MsgHandlerCounter ? "MsgHandlers" : ThreadName2String(ThreadName(i), name));
  }
}
