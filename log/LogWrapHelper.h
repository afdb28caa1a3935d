#pragma once
// The helpers of log wraps: eight "LogWrap Helper" threads that join a
// running wrap and write objects that pin the log, each with one of sixteen
// 4096-byte wrap buffers made at start-up, so that a wrap allocates none.
//
// Locks: the class mutex guards the buffers and the statistics, a slot's
// mutex the slot's work; a log's mutex may be held around both
// (the log band of tasking/sync/LockRanks.h).

#include <cstdint>

#include "classes/basic/Errno.h"
#include "log/LogLocks.h"
#include "tasking/sync/ThCond.h"
#include "tasking/sync/ThMutex.h"

class Buffer;
class LogFile;
class Thread;

constexpr int LogWrapBuffers = 16;
constexpr int LogWrapHelpers = 8;
constexpr int LogWrapBufferBytes = 4096;

class LogWrapHelper {
 public:
  // At start-up: the buffers and the helper threads. 0 always; a buffer or
  // thread that cannot be had leaves its slot empty.
  Errno classInit();
  // At shutdown: waits for the helpers to go idle, ends them and frees the
  // buffers.
  void classTerm();
  // A wrap buffer, or null when none is free.
  Buffer* newWrapBuf();
  void deleteWrapBuf(Buffer* b);
  // Gives every idle helper the wrap of lf to lsn; caller holds lf's mutex.
  void startHelper(LogFile* lf, int64_t lsn);
  // A helper thread waits here for work, its slot idle once the work it
  // took before is done; its log, *lsn its target; null when the helper is
  // to end.
  LogFile* waitForWork(int slot, int64_t* lsn);
  // Some helper still works on lf.
  bool helping(const LogFile* lf);
  void display();
  void resetStats();

  struct Slot {
    LogWrapSlotMutex mutex;
    StaticThCond cond;  // "wait for LogWrap to ask for help"
    Thread* thread = nullptr;
    LogFile* lfP = nullptr;
    int64_t lsn = 0;
    bool taken = false;  // the thread has taken lfP's work and not yet waited again
    bool stop = false;
  };

  LogWrapHelperMutex classMutex;
  int active = 0;
  int nextBuffer = LogWrapBuffers;
  Buffer* buffers[LogWrapBuffers] = {};
  int32_t LogWraps = 0, helpLogWrapTries = 0, buffersObtained = 0, buffersUnavail = 0;
  int32_t WaitLogWrap = 0, AssistLogWrap = 0, bufferHWM = 0;
  int32_t helpersStarted = 0, helperStartsUnavail = 0, helperHWM = 0;
  Slot slots[LogWrapHelpers];
};

// The one helper object of the daemon.
extern LogWrapHelper LWH;

// Run by each helper thread before it first waits for work (null: none);
// a test holds a helper there to give it work it has not yet waited for.
extern void (*logWrapHelperStartHook)(int slot);
