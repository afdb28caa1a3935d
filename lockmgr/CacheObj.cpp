// Shared with the kernel side, which gives an object's last hold to the
// daemon instead of releasing it itself.

#include "lockmgr/CacheObj.h"


#include <cstdio>

#include "classes/basic/ByteOrder.h"
#include "lockmgr/LkObj.h"
#include "lockmgr/SharedHashTab.h"

// Ends holds on a cached object, counts its tokens and prints its key. The inline cacheObjReleM
// comes here for a compacted entry or when no second hold is left; a last hold goes on to
// releaseLastHold, or through this hook on the kernel side.
void (*kShHashReleaseHook)(CacheObj* obj) = nullptr;

namespace {

// The object mutex's name by class.
MutexName objMutexName(uint16_t oclass) {
  switch (oclass) {
    case ocTest:
      return MutexNameTest;
    case ocFile:
      return MutexNameInodeCacheObj;
    case ocData:
      return MutexNameBufDescCacheObj;
    case ocInodeAlloc:
      return MutexNameIAllocCacheObj;
    case ocIndBlock:
      return MutexNameIndBlockCacheObj;
    case ocAllocRegion:
      return MutexNameAllocCacheObj;
    default:
      return MutexNameUnknown;
  }
}

}  // namespace

CacheObj::CacheObj(uint16_t oclass) : BaseCacheObj{}, objMutex(objMutexName(oclass)) {
  // Class in the high four bits, list in the low four: class 2 on no list is 0x2F.
  listAndClass = static_cast<uint8_t>((oclass << 4) | LruNone);
}

void CacheObj::cacheObjReleSlowM() {
  if (isCompacted()) {
    SharedHashTab::ofClass(objClass())->tabMutex.release();
    return;
  }
  // The count is left at 1, so whoever takes the last hold over finds it still counted.
  if (holdCount == 1) {
#ifdef _KERNEL
    objMutex.release();
    if (kShHashReleaseHook != nullptr) kShHashReleaseHook(this);
#else
    releaseLastHold();
#endif
    return;
  }
  holdCount--;
  objMutex.release();
}

int CacheObj::countTokens() const {
  // Not zero, so hasTokens is true for a compacted entry, whose lock objects are not there to
  // read.
  if (isCompacted()) return -1;
  int n = 0;
  for (int i = 0; i < lkObjCount(); i++)
    if (lkObjAt(i)->ctMode != lmNL) n++;
  for (int i = 0; i < brObjCount(); i++)
    if (brObjAt(i)->crtHasRanges()) n++;
  if (cacheObjFlags & CO_FCNTL_HELD) n++;
  if (cacheObjFlags & CO_BR_HELD) n++;
  return n;
}

char* objKeyToString(const ObjKey& key, char* buf, size_t size) {
  snprintf(buf, size, "%08X:%08X:%08X:%08X", fromBE32(key.w[0]), fromBE32(key.w[1]), key.w[2],
           key.w[3]);
  return buf;
}
