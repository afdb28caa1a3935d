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
  if (Errno rc = op.createLockedFile(sg, uid, purpose, lmXW, &f, nullptr, 0)) return rc;
  // A file cached for this step alone goes again at its end: the cache's
  // hold and the step's own.
  bool cachedHere = false;
  {
    ThMutexHolder h(&f->objMutex);
    if (!f->cached) {
      f->cached = 1;
      f->cacheObjHoldM();
      f->cacheObjHoldM();
      cachedHere = true;
    }
  }
  const Errno rc = step(op, f);
  if (!cachedHere) f->metadata.cleanFileAllocators();
  op.relFileLock();
  if (cachedHere) {
    (void)RemoveOpenFile(f, IS_STEAL);
    f->objMutex.acquire();
    f->cacheObjReleM();
  }
  return rc;
}
