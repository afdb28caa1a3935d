/*
 * Keeps the log objects in a doubly linked list threaded through the objects themselves, with the
 * class mutex held for every walk and change.
 */
#include "log/LogList.h"

#include "log/LogFile.h"

LogFileClassMutex LogList::classMutex;
LogFile* LogList::listHeadP = nullptr;

void LogList::initList() { classMutex.BaseMutexClass::init(MutexNameLogFileClass); }

void LogList::forEachLog(void (*fn)(LogFile* lf)) {
  ThMutexHolder h(&classMutex);
  // The link is read after fn returns, so fn must not destroy lf.
  for (LogFile* lf = listHeadP; lf != nullptr; lf = lf->next) fn(lf);
}

void LogList::joinList() {
  LogFile* self = static_cast<LogFile*>(this);
  ThMutexHolder h(&classMutex);
  next = listHeadP;
  if (listHeadP != nullptr) listHeadP->prev = self;
  listHeadP = self;
}

void LogList::leaveList() {
  ThMutexHolder h(&classMutex);
  if (prev != nullptr) prev->next = next;
  if (next != nullptr) next->prev = prev;
  if (listHeadP == static_cast<LogFile*>(this)) listHeadP = next;
}
