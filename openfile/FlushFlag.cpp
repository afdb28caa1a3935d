// A file's flush flag: one thread at a time writes the file's inode and
// buffers back, under the file's mutex and the flag's condition.

#include <pthread.h>

#include "classes/basic/LogAssert.h"
#include "openfile/OpenFile.h"

// Gives one thread at a time the right to flush a file, recorded as a flag and its holder's thread
// id, both changed under objMutex. With mutexHeld 0 that mutex is taken and dropped inside the
// call; otherwise the caller keeps it throughout.
Errno OpenFile::AcquireFlushFlag(unsigned mutexHeld, unsigned noWait) {
  if (!mutexHeld) objMutex.acquire();
  while (inodeFlushFlag) {
    if (noWait) {
      if (!mutexHeld) objMutex.release();
      return E_WOULDBLOCK;
    }
    // The flag is tested again after each wake-up, since another thread may have taken it first.
    flushFlagCond.wait(0, "waiting for the flush flag");
  }
  inodeFlushFlag = 1;
  inodeFlushHolder = uint64_t(pthread_self());
  if (!mutexHeld) objMutex.release();
  return E_OK;
}

Errno OpenFile::AcquireFlushFlagUnlessOwned(unsigned mutexHeld, bool* took) {
  if (!mutexHeld) objMutex.acquire();
  *took = false;
  Errno rc = E_OK;
  // A thread that already holds the flag would wait for itself in AcquireFlushFlag, so it gets
  // E_OK with took false and leaves the release to its earlier acquire.
  if (!inodeFlushFlag || inodeFlushHolder != uint64_t(pthread_self())) {
    rc = AcquireFlushFlag(1, 0);
    *took = rc == E_OK;
  }
  if (!mutexHeld) objMutex.release();
  return rc;
}

void OpenFile::ReleaseFlushFlag(unsigned mutexHeld) {
  if (!mutexHeld) objMutex.acquire();
  LOGASSERT(inodeFlushFlag);
  inodeFlushFlag = 0;
  inodeFlushHolder = 0;
  flushFlagCond.signal();
  if (!mutexHeld) objMutex.release();
}

void OpenFile::WaitFlushFlag(unsigned mutexHeld) {
  if (AcquireFlushFlag(mutexHeld, 0) == E_OK) ReleaseFlushFlag(mutexHeld);
}

Errno OpenFile::tossBuffers(const ByteRange& range) {
  if (Errno rc = AcquireFlushFlag(0, 0)) return rc;
  const Errno rc =
      fileInodeCalls.flushBuffers != nullptr ? fileInodeCalls.flushBuffers(this, TossFlags, range, nullptr) : Errno(E_OK);
  ReleaseFlushFlag(0);
  return rc;
}
