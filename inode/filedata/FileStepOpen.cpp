#include "inode/filedata/FileStepOpen.h"

#include "openfile/FSOperation.h"
#include "openfile/FileCache.h"
#include "openfile/OpenFile.h"
#include "stripe/StripeGroup.h"

Errno runFileStep(StripeGroup* sg, FileUID uid, int purpose,
                  const std::function<Errno(FSOperation& op, OpenFile* f)>& step) {
  if (sg == nullptr || sg->fsP == nullptr) return E_DISK_STOPPED;
  FSOperation op;
  OpenFile* f = nullptr;
  unsigned created = 0;
  if (Errno rc = op.createLockedFile(sg, uid, purpose, lmXW, &f, &created, 0)) return rc;
  // A file cached for this step alone goes again at its end, under the
  // step's own hold.
  if (created) {
    ThMutexHolder h(&f->objMutex);
    f->cacheObjHoldM();
  }
  const Errno rc = step(op, f);
  if (!created) f->metadata.cleanFileAllocators();
  op.relFileLock();
  if (created) {
    (void)RemoveOpenFile(f, IS_STEAL);
    f->objMutex.acquire();
    f->cacheObjReleM();
  }
  return rc;
}
