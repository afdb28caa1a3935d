#pragma once
// The log layer's mutexes and the one order in which they are taken: a
// thread that holds one of them takes only mutexes of a higher rank (debug
// builds check it, tasking/sync/LockOrder.h).
//
// The file system's mutexes (stripe/) and the cluster layer's table mutex
// come after all of them: a log holds its mutex across its calls into the
// file system (raising an exception, a panic, the replica checks, a
// migration's requests to the manager), a wrap helper's slot mutex is held
// while the slot takes a use of the file system, and neither is ever taken
// while the file system holds one of its own. The update loggers' flush
// routines and a log's buffer writes run with no mutex of this list held.

#include "tasking/sync/LockOrder.h"

enum LogLockRank : int {
  // LogFile::mutex ("LogFile instance"): every field of a log open for
  // appending, held across a whole migration.
  RankLogFile = 1,
  // LogWrapHelper::classMutex ("LogWrapHelper class mutex"): the wrap
  // buffers and the helpers' statistics; a log's mutex may be held.
  RankLogWrapHelper = 2,
  // A helper slot's mutex ("LogWrapHelper thread mutex"): the work it is
  // given. The class mutex is held around it only at start-up.
  RankLogWrapSlot = 3,
  // LogFile::classMutex ("LogFile class"): the list of logs and the
  // record-type registry.
  RankLogFileClass = 4,
  // UpdateLogger::classMutex ("UpdateLogger class"): every update logger and
  // every log's list of them. It is let go around each call into the log, so
  // no mutex above is taken under it.
  RankUpdateLogger = 5,
};

using LogFileMutex = RankedMutex<RankLogFile>;
using LogWrapHelperMutex = RankedMutex<RankLogWrapHelper>;
using LogWrapSlotMutex = RankedMutex<RankLogWrapSlot>;
using LogFileClassMutex = RankedMutex<RankLogFileClass>;
using UpdateLoggerMutex = RankedMutex<RankUpdateLogger>;
