/*
 * Counts the replicas of an allocated address that lie on disks whose pass number equals curPass;
 * indexes outside diskPass count as not taking part.
 */
#include "stripe/DefragData.h"

#include "fs/fsDiskAddr.h"
#include "stripe/SGDescriptor.h"

bool defragData::isThisPass(int i) const {
  return i >= 0 && size_t(i) < diskPass.size() && diskPass[size_t(i)] == curPass;
}

int defragData::hasDiskBeingDefraged(const fsDiskAddr* a) const {
  if (a == nullptr || !a->isALLOC()) return 0;
  int n = 0;
  for (int r = 0; r < a->nReplicas && r < MAX_REPLICAS; r++)
    if (isThisPass(SGDescriptor::diskIndexOf(a->addrs[r]))) n++;
  return n;
}
