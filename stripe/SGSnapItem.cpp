// The manager's change of one snapshot entry of the descriptor: a
// snapshot's inode file moved to a new address (its repair) keeps its
// status and name; the descriptor is then written and sent like every other
// change, so that every node opens the snapshot's inode file at the new
// address.

#include <cstring>

#include "stripe/StripeGroup.h"

Errno StripeGroup::setSnapItem(int snapId, SGSnapStatus status, const RepDiskAddr& inodeFileDA,
                               const char* name) {
  {
    ThMutexHolder h(&descMutex);
    SGSnapData* s = nullptr;
    for (int i = 0; i < sgDesc.nSGSnapItems && i < sgDesc.maxSGSnapItems && s == nullptr; i++)
      if (sgDesc.snapDataP[i].snapId == snapId) s = &sgDesc.snapDataP[i];
    if (s == nullptr) return E_NOENT;
    if (name != nullptr && (s->snapDirNameP == nullptr || strcmp(name, s->snapDirNameP) != 0))
      return E_INVAL;
    s->snapStatus = status;
    s->snapInodeDA = inodeFileDA;
  }
  return writeSGDescAndBcast(0);
}
