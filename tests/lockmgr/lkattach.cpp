// lkattach: a process of a running node that reaches the daemon's shared
// segment, as the kernel side reaches it, and works on cached objects
// there, for the tests.
//   plant     makes a table of the test class in the segment with two
//             objects (key words 2 of 1 and 2), takes xw on the first,
//             prints "planted obj=ADDR lk=ADDR obj2=ADDR", then on the line
//             "unlock" lets the lock go and prints "unlocked"; it ends at
//             the end of its input
//   lock      finds the first object through the segment's anchor, finds
//             ro refused without waiting ("busy"), takes ro waiting for the
//             planter's xw, prints "locked ro" and lets it go

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "lockmgr/LkObj.h"
#include "lockmgr/SharedHashTab.h"
#include "platform/cxi/cxiDevice.h"
#include "tasking/linux/kxCalls.h"
#include "tasking/segment/SharedSegment.h"

#pragma GCC diagnostic ignored "-Winvalid-offsetof"

namespace {

struct PlantedObj : CacheObj {
  PlantedObj() : CacheObj(ocTest), lk(this, otTest) {}
  LkObj lk;
};

CacheObj* make(SharedHashTab*) {
  void* p = sharedAlloc(sizeof(PlantedObj), mdLong, muGeneral);
  return p != nullptr ? new (p) PlantedObj() : nullptr;
}
void destroy(SharedHashTab*, CacheObj* o) {
  static_cast<PlantedObj*>(o)->~PlantedObj();
  sharedFree(o, muGeneral);
}
Errno fetch(SharedHashTab*, CacheObj*, uint16_t, LockModeEnum, int, void*, int) { return E_OK; }
const SharedHashClassOps ops = {fetch,   nullptr, make,    destroy, nullptr, nullptr, nullptr,
                                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// More of the daemon's pools, as the daemon gets them.
Errno piece(int kBytes, char** addrP) {
  cxiMemoryMapping_t rec{nullptr, static_cast<uint32_t>(kBytes), -1, 0};
  if (kxAllocSharedMemory(&rec, 1, 0) != 0 || rec.vaddr == nullptr) return E_NOMEM;
  *addrP = rec.vaddr;
  return E_OK;
}

ObjKey key(uint32_t w2) { return ObjKey{{0x0A000001u, 0x5E000000u, w2, 0}}; }

bool attach() {
  if (cxiReserveAddressSpace() != E_OK || kxOpenORVO() < 0 || cxiMapShSeg() != 0) return false;
  registerStoragePool(&SharedSegmentBase->sharedPool);
  setSharedPieceSource(piece);
  initObjTab(ocTest, otTest, offsetof(PlantedObj, lk), 0);
  SharedHashTab::setClassOps(ocTest, &ops);
  return true;
}

int plant() {
  auto* t = new SharedHashTab(ocTest, 0, 101, 4, 0);
  CacheObj* o = nullptr;
  CacheObj* o2 = nullptr;
  if (t->lookupAndHold(&o, key(1), nullptr, LO_CREAT) != E_OK) return 4;
  auto* p = static_cast<PlantedObj*>(o);
  p->cached = 1;
  p->lk.status = lkValid;
  LockModeEnum got;
  if (p->lk.lock_vorle_m(o, lmXW, &got, 0, 0) != E_OK) return 5;
  o->objMutex.release();
  if (t->lookupAndHold(&o2, key(2), nullptr, LO_CREAT) != E_OK) return 6;
  o2->objMutex.release();
  printf("planted obj=%lx lk=%lx obj2=%lx\n", reinterpret_cast<unsigned long>(o),
         reinterpret_cast<unsigned long>(&p->lk), reinterpret_cast<unsigned long>(o2));
  fflush(stdout);
  char line[64];
  while (fgets(line, sizeof line, stdin) != nullptr) {
    if (strncmp(line, "unlock", 6) == 0) {
      p->lk.unlock_vorle(o, lmXW);
      puts("unlocked");
      fflush(stdout);
    }
  }
  return 0;
}

int lockRo() {
  SharedHashTab* t = SharedHashTab::ofClass(ocTest);
  if (t == nullptr) return 7;
  CacheObj* o = nullptr;
  if (t->lookupAndHold(&o, key(1), nullptr, 0) != E_OK) return 8;
  auto* p = static_cast<PlantedObj*>(o);
  LockModeEnum got;
  if (p->lk.lock_vorle_m(o, lmRO, &got, LKF_NOWAIT, 0) != E_WOULDBLOCK) return 10;
  puts("busy");
  fflush(stdout);
  const Errno rc = p->lk.lock_vorle_m(o, lmRO, &got, 0, 0);
  o->objMutex.release();
  if (rc != E_OK || got != lmRO) return 9;
  puts("locked ro");
  fflush(stdout);
  p->lk.unlock_vorle(o, lmRO);
  o->objMutex.acquire();
  o->cacheObjReleM();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  if (!attach()) {
    puts("nomap");
    return 3;
  }
  if (strcmp(argv[1], "plant") == 0) return plant();
  if (strcmp(argv[1], "lock") == 0) return lockRo();
  return 64;
}
