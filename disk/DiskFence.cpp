#include "disk/DiskFence.h"

#include "classes/basic/LogAssert.h"

Errno FenceDisk(Disklist* list, DiskFileSystem*, int) {
  if (list == nullptr || list->count <= 0) return E_OK;
  LOGASSERT(list->count <= MaxFenceDisks);
  LOGASSERT(list->fence.NoNodes < MaxFenceNodes && list->unfence.NoNodes < MaxFenceNodes);
  for (int i = 0; i < list->count; i++) list->results[i] = E_OK;
  return E_OK;
}
