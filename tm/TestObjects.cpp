/*
 * Hands out held test objects from a shared hash table that is set up on the first request.
 * testObjHold gets the table from testTable, whose one-time setup registers the object type and
 * its operations before a table can be made, then looks the key up and has the table create the
 * object when it is absent.
 */
#include "tm/TestObjects.h"

#include <cstddef>
#include <mutex>
#include <new>

#include "lockmgr/SharedHashTab.h"
#include "pagemgr/StoragePool.h"
#include "stripe/StripeGroup.h"

#pragma GCC diagnostic ignored "-Winvalid-offsetof"

namespace {

constexpr int TestBuckets = 1009;
constexpr int TestMaxFree = 32;

// The object is built in place in memory from sharedAlloc, so deleteEntry must undo both steps
// itself: destructor first, then sharedFree with the same muGeneral.
CacheObj* newEntry(SharedHashTab*) {
  void* p = sharedAlloc(sizeof(TestObj), mdLong, muGeneral);
  return p != nullptr ? new (p) TestObj() : nullptr;
}

void deleteEntry(SharedHashTab*, CacheObj* o) {
  static_cast<TestObj*>(o)->~TestObj();
  sharedFree(o, muGeneral);
}

// Nothing to read: a test object's contents are its key.
Errno fetch(SharedHashTab*, CacheObj*, uint16_t, LockModeEnum, int, void*, int) { return E_OK; }

constexpr SharedHashClassOps testOps = {fetch,   nullptr, newEntry, deleteEntry, nullptr,
                                        nullptr, nullptr, nullptr,  nullptr,     nullptr,
                                        nullptr, nullptr, nullptr};

std::once_flag made;

SharedHashTab* testTable() {
  std::call_once(made, [] {
    registerObjType(ocTest, otTest, offsetof(TestObj, lk), 0);
    SharedHashTab::setClassOps(ocTest, &testOps);
    if (SharedHashTab::ofClass(ocTest) == nullptr)
      new SharedHashTab(ocTest, 1, TestBuckets, TestMaxFree, 0);
  });
  return SharedHashTab::ofClass(ocTest);
}

}  // namespace

Errno testObjHold(StripeGroup* sg, uint32_t w2, uint32_t w3, TestObj** out) {
  *out = nullptr;
  SharedHashTab* t = testTable();
  if (t == nullptr) return E_NOMEM;
  // The file system's id fills the first two words, so the same w2 and w3 in two file systems name
  // two objects. tmHandleRevoke compares these words with the domain's id.
  const ObjKey key{{sg->id.words[0], sg->id.words[1], w2, w3}};
  CacheObj* o = nullptr;
  if (Errno rc = t->lookupAndHold(&o, key, sg, LO_CREAT)) return rc;
  auto* obj = static_cast<TestObj*>(o);
  // Set on every call, for an object found in the table as well as for a new one.
  obj->lk.status = lkValid;
  *out = obj;
  return E_OK;
}
