/*
 * Hands out objects from fixed-size subpools, turning an allocation error into null.
 */
#include "tm/TmSubpools.h"

#include "classes/basic/LogAssert.h"

TmSubpools tmSubpools{};

void* tmSubpoolAlloc(StorageSubpool* sp, size_t size) {
  LOGASSERT(size <= static_cast<size_t>(sp->objSize));
  void* p = nullptr;
  return sp->spAllocE(&p) == E_OK ? p : nullptr;
}
