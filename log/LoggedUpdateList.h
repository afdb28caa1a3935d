#pragma once
// The update loggers that pin a log: each of them has logged updates that
// are not on disk yet. They stand ascending by the LSN at which the first of
// those updates began, equal LSNs in the order they came, so that the head
// pins the log's tail and a wrap writes them from there.
//
// Lock: UpdateLogger's class mutex ("UpdateLogger class") guards the list
// and the loggers' links and first LSNs (the log band of
// tasking/sync/LockRanks.h).

#include <cstdint>

class UpdateLogger;

class LoggedUpdateList {
 public:
  // u joins the list with the first LSN lsn (not 0); u stands on no list.
  void listLoggerM(UpdateLogger* u, int64_t lsn);
  void unlistLoggerM(UpdateLogger* u);

  UpdateLogger* loggedUpdatesHeadP = nullptr;
  UpdateLogger* loggedUpdatesTailP = nullptr;
  int32_t nLoggedUpdates = 0;
};
