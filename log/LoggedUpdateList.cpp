/*
 * Splices loggers into and out of a doubly linked list sorted by firstUpdateLsn, taking no lock
 * itself, so the caller must hold it.
 */
#include "log/LoggedUpdateList.h"

#include "log/UpdateLogger.h"

// Inserted from the tail past every logger that began later, so that equal
// LSNs keep their order of arrival.
void LoggedUpdateList::listLoggerM(UpdateLogger* u, int64_t lsn) {
  u->firstUpdateLsn = lsn;
  // With 10, 20, 20, 30 listed, a new 20 steps back over 30 only and lands behind the second 20.
  UpdateLogger* after = loggedUpdatesTailP;
  while (after != nullptr && after->firstUpdateLsn > lsn) after = after->loggedPrev;
  u->loggedPrev = after;
  // A null after means the list is empty or all its loggers began later, so u becomes the head.
  u->loggedNext = after != nullptr ? after->loggedNext : loggedUpdatesHeadP;
  if (u->loggedNext != nullptr)
    u->loggedNext->loggedPrev = u;
  else
    loggedUpdatesTailP = u;
  if (after != nullptr)
    after->loggedNext = u;
  else
    loggedUpdatesHeadP = u;
  nLoggedUpdates++;
}

// u must be listed: with both links null and u not the sole entry, head and tail would become null
// and the list be lost.
void LoggedUpdateList::unlistLoggerM(UpdateLogger* u) {
  if (u->loggedPrev != nullptr)
    u->loggedPrev->loggedNext = u->loggedNext;
  else
    loggedUpdatesHeadP = u->loggedNext;
  if (u->loggedNext != nullptr)
    u->loggedNext->loggedPrev = u->loggedPrev;
  else
    loggedUpdatesTailP = u->loggedPrev;
  u->loggedPrev = u->loggedNext = nullptr;
  u->firstUpdateLsn = 0;
  nLoggedUpdates--;
}
