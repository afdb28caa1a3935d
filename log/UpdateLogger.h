#pragma once
// The tie of a cached metadata object to the log: the LSNs of its logged
// updates that are not on disk yet. While it has any, the object stands on
// its log's logged-update list, ascending by the LSN at which its first
// such update began, and pins the log's tail there; a wrap writes it (its
// flush routine) before the tail passes it, after forcing the log up to its
// last update.
//
// Lock order: the class mutex ("UpdateLogger class") guards every logger and
// every log's list; it is released around each call into the log.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "tasking/sync/ThCond.h"
#include "tasking/sync/ThMutex.h"

class Buffer;
class LogFile;

class UpdateLogger {
 public:
  // Writes the object to disk, using the buffer as scratch.
  using FlushRoutine = Errno (*)(void* arg, Buffer* scratch);

  UpdateLogger(FlushRoutine flush, void* arg, CondvarName condName);
  ~UpdateLogger();
  UpdateLogger(const UpdateLogger&) = delete;
  UpdateLogger& operator=(const UpdateLogger&) = delete;

  static Errno classInit();

  // Around one logged change of the object: begin puts it on the log's list
  // (from the log's next LSN) unless it stands there; end gives the LSNs of
  // the records written (firstLsn 0: none), flags bit 0: force the log up to
  // the last before the object is written.
  Errno beginUpdate(LogFile* lf);
  void endUpdate(int64_t firstLsn, int64_t lastLsn, unsigned flags);

  // The log wrap's pass over the loggers that pin lf below lsn, writing
  // each. The main pass (helper 0) writes them in LSN order and returns 0 or
  // the first error; a helper pass writes whatever is not busy and returns
  // 115 when it finds nothing more, or the first error.
  static Errno LogWrapRtn(LogFile* lf, int64_t lsn, Buffer* scratch, int helper);

  bool listed() const { return firstUpdateLsn != 0; }

  static StaticThMutex classMutex;

  ThCond cond;
  LogFile* lfP = nullptr;
  int32_t holdCount = 0;
  FlushRoutine flushRtn;
  void* flushArg;
  bool forceBeforeFlush = false;
  bool updateInProgress = false;
  bool writeInProgress = false;
  bool listedByUpdate = false;
  int64_t firstUpdateLsn = 0;  // nonzero exactly while on the list
  int64_t lastUpdateLsn = 0;
  int64_t doneLsn = 0;
  UpdateLogger* loggedPrev = nullptr;
  UpdateLogger* loggedNext = nullptr;

 private:
  void listM(int64_t lsn);
  void unlistM();
  Errno flushForLogWrapM(Buffer* scratch);
};
