// Every cached block of a file dropped, as the file leaves the cache or is
// destroyed: a clean block cleaned, a dirty one (allowed only when the
// caller ignores dirty data) committed where it holds new space, its
// logged updates settled, then discarded. The caller holds the file's
// flush flag.

#include "bufcache/BufferDesc.h"
#include "classes/basic/LogAssert.h"
#include "openfile/OpenFile.h"
#include "stripe/StripeGroup.h"

void discardFileData(OpenFile* f, int ignoreDirty, int log) {
  StripeGroup* sg = f->sgP;
  const bool panicked = sg == nullptr || sg->isPanicked();
  f->objMutex.acquire();
  while (BufferDesc* d = f->bufDescHeadP) {
    d->objMutex.acquire();
    d->cacheObjHoldM();
    d->objMutex.release();
    f->objMutex.release();
    (void)d->lockBlock(lmLX, 0);
    if (d->cached) {
      if (!panicked) LOGASSERT(!d->prefetched && !d->writebehind);
      if (d->isDirty() || d->addrDirty || d->synchedStale) {
        LOGASSERT(ignoreDirty);
        // The block is never written: its logged updates are done with, and
        // it leaves the log's list of blocks that wait for a write before
        // its done record goes.
        if (!panicked && (log || d->dataUpdate.listed())) (void)d->dataUpdate.doneUpdate(1);
        if (d->addrDirty && !panicked) (void)d->commitAssigned(0);
        d->discardBuffer();
      }
      d->cleanBuffer(0);
    }
    d->unlockBlock(lmLX);
    d->objMutex.acquire();
    d->cacheObjReleM();
    f->objMutex.acquire();
    // One that could not be locked stays listed: the walk ends there.
    if (f->bufDescHeadP == d) break;
  }
  f->objMutex.release();
}
