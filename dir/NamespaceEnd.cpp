// The end of a namespace operation (NamespaceEnd.h).

#include "dir/NamespaceEnd.h"

#include "dir/LockTab.h"
#include "log/LogFile.h"
#include "openfile/FSOperation.h"
#include "stripe/StripeGroup.h"

void endNamespaceOp(LockTab& lt, FSOperation& fileOp, uint32_t dirInode, Errno rc, OpenFile** ofOut) {
  if (rc == E_OK && ofOut != nullptr) {
    fileOp.relAllBuffers(0);
    lt.del(int(dirInode));
    *ofOut = fileOp.detachLockedFile();
  }
  // Runs whatever rc is. del has to come before it, since an entry still in the table here is
  // released with the rest.
  lt.releaseAll();
}

Errno panicAfterLogging(StripeGroup* sg, Errno rc) {
  if (rc == E_PANIC) return rc;
  sg->SGPanic(rc, __FILE__, __LINE__);
  return E_PANIC;
}

Errno forceNamespaceOp(LogFile* lf, Errno rc, int options, int64_t lastLsn) {
  // Options 5 (4 + 1) go on to the force, 3 does not. A lastLsn of 0 leaves nothing to force.
  if (rc != E_OK || !(options & 4) || lastLsn == 0) return rc;
  ThMutexHolder h(&lf->mutex);
  return lf->forceHaveLock(lastLsn);
}
