#pragma once
// The buffers of a log and the position in them. Appending fills the active
// buffer sector by sector; a full buffer waits for the write-behind; a force
// writes the active one at once and goes on in the next. Replay reads
// through buffer 0, checked against buffer 1. With them the append right,
// which one appender or reserver holds at a time (across a whole compound
// record), the LSNs of what was appended, marked done and forced, and the
// append, force and write-size statistics.
//
// Lock: the log's mutex (the log band of tasking/sync/LockRanks.h). "Log
// write" waits for the append right, "LogFile buffer state" for a buffer's
// state to change. The dumps read the statistics without it; the force
// counters by thread are atomic.

#include <cstdint>

#include "log/LogFormat.h"
#include "tasking/sync/ThCond.h"

class Buffer;
class ThMutex;
struct LogExtent;

constexpr int MAX_LOG_BUFFERS = 3;
constexpr int LogMountBuffers = 3;
constexpr int LogBufferBytes = 65536;
constexpr int LogForceCounters = 273;  // by thread name; 272 and up share the last

struct LogBufDesc {
  enum BufState : int32_t {
    invalid = 0,
    unused = 1,
    active = 2,          // being filled: the current buffer
    full = 3,            // waiting for the write-behind
    writing = 4,
    activeRecovery = 5,  // being read
    error = 6,           // its write failed
  };
  BufState bufState = invalid;
  Buffer* bufP = nullptr;
  int64_t lowLsn = 0;       // LSN of its first sector
  int64_t lowDataLsn = 0;   // smallest LSN of a record with bytes in its first sector
  int32_t extentNum = -1;
  LogExtent* extentP = nullptr;
  int32_t extentOffset = 0;
  int32_t nSectors = 0;
  int32_t partialSec = 0;   // its last sector goes to a partial-sector slot
  // Once it is written (the buffers before it are first), the log is durable
  // up to this record: the last one complete in it when it was marked full.
  int64_t durableLsn = 0;
};
const char* logBufStateName(int state);

class LogBuffers {
 public:
  // The conditions wait on the log's mutex.
  void initBufferConds(ThMutex* logMutex);
  // The buffers go, before others are taken and at the end.
  void freeBuffers();
  // The histogram of write sizes of buffers of bufferBytes; false without
  // memory.
  bool allocHistogram(int bufferBytes, int sectorSize);
  void freeHistogram();

  // The buffer after buffer i, cyclically.
  int bufferAfter(int i) const { return (i + 1) % nBuffers; }

  // The append right: an appender counts itself in and waits its turn
  // (*waited set when it had to); the right given back goes first to the
  // reservers, who all look again, else to one appender.
  void takeAppendRightM(bool* waited);
  void giveAppendRightBackM(bool reserver);

  // A buffer write of n sectors, for the histogram.
  void countBufferWrite(int n) {
    if (histP != nullptr && n < histSize) histP[n]++;
  }
  // The force started by the calling thread, in the counters by thread.
  static void countForceStart();
  void resetBufferStats();
  static void resetGlobalStats();
  static void displayGlobalStats();

  LogBufDesc bdesc[MAX_LOG_BUFFERS];
  int32_t nBuffers = 0;
  int32_t sectorsPerBuffer = 0;
  int32_t curBufferIndex = 0;
  LogBufDesc* curDescP = nullptr;
  int32_t curSector = 0;
  LogSectorHeader* curSectorHdrP = nullptr;
  int32_t curOffset = 0;
  char* dataP = nullptr;  // the write or read position
  int32_t whichPartial = 0;
  int32_t appendOrReserveInProgress = 0;
  int32_t nAppendsInProgress = 0;
  int32_t nReservesInProgress = 0;
  ThCond logWriteCond;   // "Log write"
  ThCond bufStateCond;   // "LogFile buffer state"
  int32_t writebehindActive = 0;
  int32_t firstWritebehindBufferIndex = 0;
  int64_t lastRecLsn = 0;
  int64_t afterLastRecLsn = 0;
  int64_t lastSectorRecLsn = 0;
  int64_t lastDoneLsn = 0;
  int64_t highestForceLsn = 0;
  int64_t recordLsn_ = 0;  // appending: the LSN of the record being written
  LogBufDesc* compareDescP = nullptr;  // reading: the other replica's copy
  int32_t endOfLogReached = 0;
  int32_t nRecordsSpooled = 0;
  int64_t spoolStartLsn = 0;
  int32_t histSize = 0;
  int32_t* histP = nullptr;
  int32_t nAppendIOWaits = 0;
  int32_t nAppendRightWaits = 0;
  int32_t nAppendWrapWaits = 0;
  int32_t nAppendActiveWaits = 0;
  int32_t nForceCalls = 0;
  int32_t nForceWaitIO = 0;
  int32_t nForceStartIO = 0;

  static int32_t forceCountDetail[LogForceCounters];
};
