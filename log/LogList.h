#pragma once
// The process-wide list of log objects, newest first, which the dumps walk.
//
// Lock: the class mutex ("LogFile class"), which the record-type registry
// takes too (the log band of tasking/sync/LockRanks.h).

#include "log/LogLocks.h"

class LogFile;

class LogList {
 public:
  static void initList();
  // fn for every log of the list, newest first, under the class mutex.
  static void forEachLog(void (*fn)(LogFile* lf));

  static LogFileClassMutex classMutex;
  static LogFile* listHeadP;
  LogFile* next = nullptr;
  LogFile* prev = nullptr;

 protected:
  // This log, constructed, joins the head of the list; destroyed, leaves it.
  void joinList();
  void leaveList();
};
