/*
 * Each constructor fills in the wait target on the calling thread's own Thread, and publish then
 * stamps the time and release-stores the text. The destructor undoes this for the same thread.
 */
#include "disk/ThreadWaitNote.h"

#include <cstdio>

#include "disk/DiskSched.h"
#include "platform/cxi/cxiDiskIO.h"
#include "tasking/threads/Thread.h"

ThreadWaitNote::ThreadWaitNote(const char* what, const char* diskName) : t_(Thread::currentThP()) {
  if (t_ == nullptr) return;
  snprintf(t_->waitTarget.diskName, sizeof t_->waitTarget.diskName, "%s", diskName);
  t_->waitTargetKind = WaitTargetDisk;
  publish(what);
}

ThreadWaitNote::ThreadWaitNote(const char* what, MBDoDiskIOParms* first) : t_(Thread::currentThP()) {
  if (t_ == nullptr) return;
  DiskSched::setAuxXtraMajMin(first);
  publish(what);
}

// The dumps read the record without a lock: the text goes last.
void ThreadWaitNote::publish(const char* what) {
  t_->waitStart = cxiDiskNow();
  __atomic_store_n(&t_->waitingFor, what, __ATOMIC_RELEASE);
}

ThreadWaitNote::~ThreadWaitNote() {
  if (t_ == nullptr) return;
  // The text is withdrawn before the target kind is reset, the reverse of the order used to
  // publish.
  __atomic_store_n(&t_->waitingFor, static_cast<const char*>(nullptr), __ATOMIC_RELEASE);
  t_->waitTargetKind = WaitTargetNone;
}
