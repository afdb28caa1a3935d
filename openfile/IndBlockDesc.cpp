// The indirect-block descriptor and its table's class operations: objects
// made from and returned to the shared pool; a fetch is never asked of this
// table.

#include "openfile/IndBlockDesc.h"

#include <cstddef>
#include <new>

#include "bufmgr/Buffer.h"
#include "classes/basic/LogAssert.h"
#include "lockmgr/SharedHashTab.h"
#include "pagemgr/StoragePool.h"

#pragma GCC diagnostic ignored "-Winvalid-offsetof"

// Builds and destroys the cached descriptors of indirect blocks for the shared hash table, which
// reaches newEntry and deleteEntry through indBlockOps. A new descriptor starts with an invalid
// lock state, no owning file and no buffer. registerIndBlockClass gives the table both the lock
// object's offset and these operations.
indBlockDesc::indBlockDesc()
    : CacheObj(ocIndBlock), lk(this, otIndBlock), indLockMode(LockModeEnum(0)),
      links{nullptr, nullptr}, ofP(nullptr), llfileP(nullptr), indDirty(0), beingFlushed(0),
      beingDestroyed(0), bufferP(nullptr), assignedIndDA() {
  lk.status = lkInvalid;
}

indBlockDesc::~indBlockDesc() { delete bufferP; }

namespace {

Errno fetch(SharedHashTab*, CacheObj*, uint16_t, LockModeEnum, int, void*, int) {
  logAssertFailed(0, __FILE__, __LINE__, 0, 0, 0, nullptr, "IndBlockHashTab::fetch called");
}

CacheObj* newEntry(SharedHashTab*) {
  void* p = sharedAlloc(sizeof(indBlockDesc), mdLong, muFsIndBlockDesc);
  // The constructor runs only on memory that was obtained; an exhausted pool gives null.
  return p != nullptr ? new (p) indBlockDesc() : nullptr;
}

void deleteEntry(SharedHashTab*, CacheObj* o) {
  // The destructor is called by hand because the memory came from sharedAlloc. It reads bufferP to
  // delete the buffer, so it must run before the free.
  static_cast<indBlockDesc*>(o)->~indBlockDesc();
  sharedFree(o, muFsIndBlockDesc);
}

constexpr SharedHashClassOps indBlockOps = {fetch,   nullptr, newEntry, deleteEntry, nullptr,
                                            nullptr, nullptr, nullptr,  nullptr,     nullptr,
                                            nullptr, nullptr, nullptr};

}  // namespace

void registerIndBlockClass() {
  registerObjType(ocIndBlock, otIndBlock, offsetof(indBlockDesc, lk), 0);
  SharedHashTab::setClassOps(ocIndBlock, &indBlockOps);
}
