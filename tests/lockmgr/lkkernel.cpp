// lkkernel: the kernel side's build of the lock layer in a process of its
// own, on a region that the test maps at the same address in both: it
// attaches the region's wait records, finds the test's object through the
// table anchors, and takes a lock on it against the test's.
//   lkkernel FD BASE LEN ANCHORS OFFSET
// maps the region of memory file FD at BASE, registers the test type's lock
// object at OFFSET, looks up key (.., 1, 0) in the test class's table and:
// finds ro refused without waiting ("busy"), waits for ro ("locked ro"),
// lets it go; then, after a line on its input, waits for ro again, which
// ends with "307" once the test turns waiting off as the daemon's death does.

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>

#include "kernext/KernelSync.h"
#include "lockmgr/LkObj.h"
#include "lockmgr/SharedHashTab.h"

extern SharedHashTab** kxSharedHashTables;

namespace {

unsigned long arg(char** argv, int i) { return strtoul(argv[i], nullptr, 0); }

void say(const char* text) {
  puts(text);
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return 64;
  void* base = reinterpret_cast<void*>(arg(argv, 2));
  const size_t len = arg(argv, 3);
  void* p = mmap(base, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED_NOREPLACE,
                 static_cast<int>(arg(argv, 1)), 0);
  if (p != base) return 3;
  KernelSynch::attachShared(static_cast<KernelSynchRegion*>(base), reinterpret_cast<uintptr_t>(base),
                            len);
  kxSharedHashTables = reinterpret_cast<SharedHashTab**>(arg(argv, 4));
  if (initObjTab(ocTest, otTest, static_cast<int>(arg(argv, 5)), 0) != E_OK) return 4;
  SharedHashTab* t = SharedHashTab::ofClass(ocTest);
  if (t == nullptr) return 5;
  const ObjKey key{{0x0A000001u, 0x5E000000u, 1, 0}};

  CacheObj* o = nullptr;
  if (t->lookupAndHold(&o, key, nullptr, 0) != E_OK) return 6;
  LkObj* lk = o->lkObjP(otTest);
  if (lk->modify_lock_vorle(o, lmNL, lmRO, LKF_NOWAIT) != E_WOULDBLOCK) return 7;
  say("busy");
  if (lk->modify_lock_vorle(o, lmNL, lmRO, 0) != E_OK) return 8;
  say("locked ro");
  lk->modify_lock_vorle(o, lmRO, lmNL, LKF_NOWAIT);
  o->cacheObjReleM();

  char line[16];
  if (fgets(line, sizeof line, stdin) == nullptr) return 11;  // the test took xw again
  if (t->lookupAndHold(&o, key, nullptr, 0) != E_OK) return 9;
  lk = o->lkObjP(otTest);
  say("waiting");
  const Errno rc = lk->modify_lock_vorle(o, lmNL, lmRO, 0);
  if (rc != E_DAEMON_DYING) return 10;
  say("307");  // without the mutex: nothing more is touched
  return 0;
}
