#pragma once
// What the calling thread waits on while a disk is opened or a transfer
// runs, for the thread dumps: set for a scope, cleared at its end.

struct MBDoDiskIOParms;
class Thread;

class ThreadWaitNote {
 public:
  // Waiting on the disk of that name.
  ThreadWaitNote(const char* what, const char* diskName);
  // Waiting on the devices of a transfer's requests (at most two).
  ThreadWaitNote(const char* what, MBDoDiskIOParms* first);
  ~ThreadWaitNote();
  ThreadWaitNote(const ThreadWaitNote&) = delete;
  ThreadWaitNote& operator=(const ThreadWaitNote&) = delete;

 private:
  void publish(const char* what);
  Thread* t_;
};
